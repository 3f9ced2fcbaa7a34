#pragma once

#include <QCache>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>

class QPainter;

namespace tarnwick {

// A grid cell's text drawn once and copied where the same cell comes again.
// At the line's rate every row in view is new at every tick, yet most of
// their cells repeat: a second's rows share their time, and the verdict is
// one of two words. Drawing text (its layout and each glyph's blend) was
// most of the grid's paint.
//
// A copy is made only where it is the same picture pixel for pixel: on a
// raster image moved by whole pixels from the painter's coordinates, one
// device pixel a pixel, over a cell of one colour; the copy is the text
// drawn on that colour in an image of the same format and resolution, and
// the colour is part of what finds it again. Anywhere else the text is drawn
// as it always was.
class CellTextCache {
public:
    // Draws text as painter->drawText(textRect, flags, text) does, in the
    // painter's pen and font; cell holds textRect and is the part copied.
    void draw(QPainter* painter, const QRect& cell, const QRect& textRect, int flags, const QString& text);

    // Off, every cell's text is drawn anew: the picture to compare with.
    static void setCopying(bool on);

    struct Key {
        QString text;
        int flags = 0;
        QSize cell;
        QPoint textAt; // textRect's corner within the cell
        QSize textSize;
        QFont font;
        QRgb pen = 0;
        uint background = 0;
        int format = 0;
        int dpiX = 0;
        int dpiY = 0;
        int hints = 0;
        bool operator==(const Key&) const = default;
    };

private:
    // About 2 MB of copies: two ticks of a grid's repeated cells and more.
    QCache<Key, QImage> copies_ {2 * 1024 * 1024};
};

size_t qHash(const CellTextCache::Key& key, size_t seed = 0);

} // namespace tarnwick
