#include "ui/cell_text_cache.h"

#include <cmath>
#include <memory>

#include <QHashFunctions>
#include <QPaintEngine>
#include <QPainter>

namespace tarnwick {

size_t qHash(const CellTextCache::Key& key, size_t seed)
{
    return qHashMulti(seed, key.text, key.flags, key.cell.width(), key.cell.height(), key.background, key.pen);
}

namespace {

bool copying = true;

bool wholePixels(qreal v) { return v == std::floor(v); }

// The image the painter draws into, where its pixels can be read and a copy
// of them is the same picture: else null.
QImage* rasterTarget(QPainter* painter)
{
    QPaintEngine* engine = painter->paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster || !engine->paintDevice())
        return nullptr;
    if (engine->paintDevice()->devType() != QInternal::Image)
        return nullptr;
    auto* image = static_cast<QImage*>(engine->paintDevice());
    switch (image->format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        break;
    default:
        return nullptr;
    }
    if (image->devicePixelRatio() != 1.0 || painter->device()->devicePixelRatio() != 1)
        return nullptr;
    const QTransform& t = painter->deviceTransform();
    if (t.type() > QTransform::TxTranslate || !wholePixels(t.dx()) || !wholePixels(t.dy()))
        return nullptr;
    if (painter->opacity() != 1.0 || painter->compositionMode() != QPainter::CompositionMode_SourceOver)
        return nullptr;
    return image;
}

// The one colour of the area, as stored; false where it holds more than one.
bool oneColour(const QImage& image, const QRect& area, uint* colour)
{
    const uint first = reinterpret_cast<const uint*>(image.constScanLine(area.top()))[area.left()];
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const uint* line = reinterpret_cast<const uint*>(image.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x)
            if (line[x] != first)
                return false;
    }
    *colour = first;
    return true;
}

} // namespace

void CellTextCache::setCopying(bool on) { copying = on; }

void CellTextCache::draw(QPainter* painter, const QRect& cell, const QRect& textRect, int flags, const QString& text)
{
    QImage* target = copying ? rasterTarget(painter) : nullptr;
    const QTransform& t = painter->deviceTransform();
    const QRect onTarget = cell.translated(int(t.dx()), int(t.dy()));
    uint background = 0;
    const bool plainPen = painter->pen().style() == Qt::SolidLine && painter->pen().brush().style() == Qt::SolidPattern;
    if (!target || !plainPen || cell.isEmpty() || !target->rect().contains(onTarget)
        || !oneColour(*target, onTarget, &background)) {
        painter->drawText(textRect, flags, text);
        return;
    }
    const QPaintDevice* device = painter->device();
    Key key {text,
             flags,
             cell.size(),
             textRect.topLeft() - cell.topLeft(),
             textRect.size(),
             painter->font(),
             painter->pen().color().rgba(),
             background,
             int(target->format()),
             device->logicalDpiX(),
             device->logicalDpiY(),
             int(painter->renderHints())};
    if (const QImage* copy = copies_.object(key)) {
        painter->drawImage(cell.topLeft(), *copy);
        return;
    }
    auto copy = std::make_unique<QImage>(cell.size(), target->format());
    // The resolution the painter's font is sized for, so that the glyphs are the same.
    copy->setDotsPerMeterX(qRound(key.dpiX / 0.0254));
    copy->setDotsPerMeterY(qRound(key.dpiY / 0.0254));
    if (copy->isNull() || copy->logicalDpiX() != key.dpiX || copy->logicalDpiY() != key.dpiY) {
        painter->drawText(textRect, flags, text);
        return;
    }
    copy->fill(background);
    {
        QPainter drawing(copy.get());
        drawing.setRenderHints(painter->renderHints());
        drawing.setPen(painter->pen());
        drawing.setFont(painter->font());
        drawing.drawText(QRect(key.textAt, textRect.size()), flags, text);
    }
    painter->drawImage(cell.topLeft(), *copy);
    const qsizetype bytes = copy->sizeInBytes();
    copies_.insert(std::move(key), copy.release(), bytes);
}

} // namespace tarnwick
