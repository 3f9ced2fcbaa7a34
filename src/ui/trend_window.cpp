#include "ui/trend_window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QDateTimeEdit>
#include <QEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QToolTip>
#include <QVBoxLayout>

#include <qcustomplot.h>

#include "record/record_layout.h"
#include "record/record_text.h"
#include "record/record_time.h"
#include "ui/grid_text.h"
#include "ui/time_entry_edit.h"

namespace tarnwick {

using trend::WallSeconds;

namespace {

const char* const kReadingNames[trend::kPlottedCount] = {"reading0", "reading1", "reading2", "reading4"};
const QColor kFailColor(220, 0, 0);
const QColor kLimitColor(230, 130, 0);
const QColor kFocusTint(232, 240, 255);
const QColor kCursorColor(90, 0, 140);

// The plots' keys are the wall clock's seconds since 1970-01-01 00:00:00,
// read by the date ticker as UTC, so that the axis shows the clock's own
// figures whatever the zone's offset was when a row was written.
WallSeconds epochWall()
{
    static const WallSeconds epoch = trend::wallSeconds(ReceptionTime {1970, 1, 1, 0, 0, 0});
    return epoch;
}
double keyOf(WallSeconds t) { return double(t - epochWall()); }

// A FAIL mark: a red disc. Drawn once and copied to each mark where a device
// pixel is a pixel: drawn anew at each of thousands of marks on four plots,
// four times a second at the line rate, the discs were most of what the
// open trend cost. The library centres a copied picture by its device
// pixels, so on a scaled screen each disc is drawn as before.
QCPScatterStyle failMarkStyle(qreal devicePixelRatio)
{
    constexpr double kDiameter = 6;
    const QCPScatterStyle disc(QCPScatterStyle::ssDisc, kFailColor, kFailColor, kDiameter);
    if (devicePixelRatio != 1.0)
        return disc;
    // The disc and its outline's antialiased edge.
    constexpr int kSide = 8;
    QPixmap picture(kSide, kSide);
    picture.fill(Qt::transparent);
    QCPPainter painter(&picture);
    painter.setAntialiasing(true);
    disc.applyTo(&painter, QPen(kFailColor));
    disc.drawShape(&painter, kSide / 2.0, kSide / 2.0);
    painter.end();
    QCPScatterStyle copied(picture);
    copied.setSize(kDiameter); // the library thins marks by their size
    return copied;
}
WallSeconds wallOf(const QDateTime& local)
{
    const auto t = readReceptionTime(receptionTimeText(local));
    return t ? trend::wallSeconds(*t) : epochWall();
}
QString timeText(double key)
{
    const ReceptionTime t = trend::receptionTimeAt(WallSeconds(std::llround(key)) + epochWall());
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(t.year, 4, 10, QLatin1Char('0'))
        .arg(t.month, 2, 10, QLatin1Char('0'))
        .arg(t.day, 2, 10, QLatin1Char('0'))
        .arg(t.hour, 2, 10, QLatin1Char('0'))
        .arg(t.minute, 2, 10, QLatin1Char('0'))
        .arg(t.second, 2, 10, QLatin1Char('0'));
}
// Reading 1 is stored with its decimal, and shown with it as the grid shows it.
double shown(int, double stored) { return stored; }

QDateTimeEdit* timeEdit(const QDateTime& value, const QString& name, QWidget* parent)
{
    auto* edit = new TimeEntryEdit(value, parent);
    edit->setObjectName(name);
    edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    edit->setCalendarPopup(true);
    return edit;
}

// Past kMarkLimit FAIL records, the band: every column of time that holds
// one, over the band's whole height. Painted as one image a pixel high
// stretched over that height rather than as a bar for each column: Qt's
// raster engine hands every tall fill to its thread pool and waits for it,
// and over a million rows the band's thousands of bars took more than half
// a second of the first draw in waking threads (bench_trend_window). A
// column narrower than a pixel still takes a whole one, so none is lost.
class FailBand : public QCPBars {
public:
    using QCPBars::QCPBars;

protected:
    void draw(QCPPainter* painter) override
    {
        const QCPAxis* keyAxis = mKeyAxis.data();
        if (!keyAxis || !mValueAxis || mDataContainer->isEmpty())
            return;
        const QRect area = keyAxis->axisRect()->rect();
        if (area.width() <= 0 || area.height() <= 0)
            return;
        QCPBarsDataContainer::const_iterator begin, end;
        getVisibleDataBounds(begin, end);
        QImage row(area.width(), 1, QImage::Format_ARGB32_Premultiplied);
        row.fill(Qt::transparent);
        auto* pixels = reinterpret_cast<QRgb*>(row.scanLine(0));
        const QRgb color = qPremultiply(mBrush.color().rgba());
        double top = area.bottom() + 1, bottom = area.top();
        for (auto it = begin; it != end; ++it) {
            // The band's key axis is the plot's time axis, across.
            const QRectF bar = getBarRect(it->key, it->value);
            const int left = std::clamp(int(std::floor(bar.left())) - area.left(), 0, area.width() - 1);
            const int right = std::clamp(int(std::ceil(bar.right())) - area.left(), left + 1, area.width());
            if (bar.right() < area.left() || bar.left() > area.right() + 1)
                continue;
            std::fill(pixels + left, pixels + right, color);
            top = std::min(top, bar.top());
            bottom = std::max(bottom, bar.bottom());
        }
        top = std::max(top, double(area.top()));
        bottom = std::min(bottom, double(area.bottom() + 1));
        if (bottom <= top)
            return;
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter->drawImage(QRectF(area.left(), top, area.width(), bottom - top), row);
        painter->restore();
    }
};

QPushButton* spanButton(const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setCheckable(true);
    return button;
}

} // namespace

TrendWindow::TrendWindow(const QString& storePath, const ReadingsSettings& readings, QWidget* parent)
    : QWidget(parent, Qt::Window), storePath_(storePath), readings_(readings)
{
    setObjectName(QStringLiteral("trendWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    buildControls();
    retranslate();

    connect(&reader_, &trend::TrendReader::reduced, this,
            [this](std::shared_ptr<const trend::TrendResult> result) { draw(std::move(result)); });
    connect(&reader_, &trend::TrendReader::failed, this,
            [this](trend::TrendError::Kind, const QString& reason) { showFailure(reason); });
    connect(&finder_, &trend::RecordFinder::found, this, &TrendWindow::showRecord);
    connect(&finder_, &trend::RecordFinder::nothingNear, this, &TrendWindow::showNoRecord);
    connect(&finder_, &trend::RecordFinder::failed, this, &TrendWindow::showNoRecord);

    // The screen's free area, as the main window fits it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect room = screen->availableGeometry();
        resize(QSize(1000, 800).boundedTo(room.size() * 9 / 10));
    }
    choose(Span::LastHour);
}

TrendWindow::~TrendWindow() = default;

void TrendWindow::buildControls()
{
    lastHour_ = spanButton(QStringLiteral("trendLastHour"), this);
    lastEightHours_ = spanButton(QStringLiteral("trendLastEightHours"), this);
    today_ = spanButton(QStringLiteral("trendToday"), this);
    all_ = spanButton(QStringLiteral("trendAll"), this);
    typed_ = spanButton(QStringLiteral("trendTyped"), this);
    // One of them is checked, which choose() sees to: in a button group
    // Tab would reach only the checked one, as in a group of radio buttons.
    spanButtons_ = {{{lastHour_, Span::LastHour},
                     {lastEightHours_, Span::LastEightHours},
                     {today_, Span::Today},
                     {all_, Span::All},
                     {typed_, Span::Typed}}};
    for (const auto& [button, span] : spanButtons_)
        connect(button, &QPushButton::clicked, this, [this, span = span] { choose(span); });

    const QDate today = QDate::currentDate();
    fromLabel_ = new QLabel(this);
    toLabel_ = new QLabel(this);
    from_ = timeEdit(QDateTime(today, QTime(0, 0, 0)), QStringLiteral("trendFrom"), this);
    to_ = timeEdit(QDateTime(today, QTime(23, 59, 59)), QStringLiteral("trendTo"), this);
    fromLabel_->setBuddy(from_);
    toLabel_->setBuddy(to_);
    showTyped_ = new QPushButton(this);
    showTyped_->setObjectName(QStringLiteral("trendShowTyped"));
    connect(showTyped_, &QPushButton::clicked, this, [this] { choose(Span::Typed); });
    auto typedChanged = [this] { showTyped_->setEnabled(from_->dateTime() <= to_->dateTime()); };
    connect(from_, &QDateTimeEdit::dateTimeChanged, this, typedChanged);
    connect(to_, &QDateTimeEdit::dateTimeChanged, this, typedChanged);

    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("trendNote"));
    offerAll_ = new QPushButton(this);
    offerAll_->setObjectName(QStringLiteral("trendOfferAll"));
    offerAll_->hide();
    connect(offerAll_, &QPushButton::clicked, this, [this] { choose(Span::All); });
    invalid_ = new QLabel(this);
    invalid_->setObjectName(QStringLiteral("trendInvalidTimes"));
    invalid_->hide();
    hovered_ = new QLabel(this);
    hovered_->setObjectName(QStringLiteral("trendHoveredRecord"));
    hovered_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* spanRow = new QHBoxLayout;
    for (const auto& spanButton : spanButtons_)
        spanRow->addWidget(spanButton.first);
    spanRow->addSpacing(12);
    spanRow->addWidget(fromLabel_);
    spanRow->addWidget(from_);
    spanRow->addWidget(toLabel_);
    spanRow->addWidget(to_);
    spanRow->addWidget(showTyped_);
    spanRow->addStretch();

    auto* noteRow = new QHBoxLayout;
    noteRow->addWidget(note_);
    noteRow->addWidget(offerAll_);
    noteRow->addWidget(invalid_);
    noteRow->addStretch();

    auto* column = new QVBoxLayout(this);
    column->addLayout(spanRow);
    column->addLayout(noteRow);

    auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
    ticker->setTimeZone(QTimeZone::utc());
    ticker->setDateTimeFormat(QStringLiteral("HH:mm:ss\nyyyy-MM-dd"));

    auto makePlot = [&](const QString& name) {
        auto* plot = new QCustomPlot(this);
        plot->setObjectName(name);
        plot->setFocusPolicy(Qt::StrongFocus);
        plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
        plot->axisRect()->setRangeDrag(Qt::Horizontal);
        plot->axisRect()->setRangeZoom(Qt::Horizontal);
        plot->xAxis->setTicker(ticker);
        plot->setMouseTracking(true);
        // QCustomPlot paints its top layer into a buffer of its own, as big
        // as the plot, to repaint it alone; nothing here is drawn there,
        // and the five buffers were 5 MiB of the window's memory.
        if (QCPLayer* overlay = plot->layer(QStringLiteral("overlay")))
            overlay->setMode(QCPLayer::lmLogical);
        // Replotted plots paint in the window's next pass, all five and the
        // note together, not each in a pass of its own at once.
        plot->setPlottingHint(QCP::phImmediateRefresh, false);
        // Only the last plot names the times; the others share its axis.
        plot->xAxis->setTickLabels(false);
        connect(plot->xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
                [this](const QCPRange& r) { viewMoved(r.lower, r.upper); });
        connect(plot, &QCustomPlot::mouseDoubleClick, this, [this](QMouseEvent*) { viewWhole(); });
        connect(plot, &QCustomPlot::mouseMove, this, [this, plot](QMouseEvent* e) { hover(plot, e->pos()); });
        plot->installEventFilter(this);
        column->addWidget(plot, 1);
        return plot;
    };

    for (int i = 0; i < trend::kPlottedCount; ++i) {
        plots_[i] = makePlot(QStringLiteral("trendPlot%1").arg(i));
        lines_[i] = plots_[i]->addGraph();
        lines_[i]->setPen(QPen(QColor(0, 70, 160)));
        marks_[i] = plots_[i]->addGraph();
        marks_[i]->setLineStyle(QCPGraph::lsNone);
        marks_[i]->setScatterStyle(failMarkStyle(devicePixelRatioF()));
        band_[i] = new FailBand(plots_[i]->xAxis, plots_[i]->yAxis);
        band_[i]->setPen(Qt::NoPen);
        band_[i]->setBrush(QColor(kFailColor.red(), kFailColor.green(), kFailColor.blue(), 70));
        band_[i]->setWidthType(QCPBars::wtPlotCoords);
        outside_[i] = plots_[i]->addGraph();
        outside_[i]->setLineStyle(QCPGraph::lsNone);
        outside_[i]->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCircle, kLimitColor, 9));
        // The limits, as dashed lines across the plot.
        const ReadingSettings& setting = readings_.readings[std::size_t(i)];
        for (const std::optional<double>& limit : {setting.low, setting.high}) {
            if (!limit)
                continue;
            auto* line = new QCPItemStraightLine(plots_[i]);
            line->setPen(QPen(kLimitColor, 1, Qt::DashLine));
            line->point1->setCoords(0, *limit);
            line->point2->setCoords(1, *limit);
        }
    }
    yield_ = makePlot(QStringLiteral("trendYield"));
    yield_->xAxis->setTickLabels(true);
    passBars_ = new QCPBars(yield_->xAxis, yield_->yAxis);
    failBars_ = new QCPBars(yield_->xAxis, yield_->yAxis);
    passBars_->setBrush(QColor(60, 160, 60));
    passBars_->setPen(Qt::NoPen);
    failBars_->setBrush(kFailColor);
    failBars_->setPen(Qt::NoPen);
    passBars_->moveAbove(failBars_);
    passBars_->setWidth(3600 * 0.8);
    failBars_->setWidth(3600 * 0.8);
    // The value axis' label is drawn along the axis and cut where the plot
    // ends: the yield's plot, its two lines of times below it, was shorter
    // than its label in both languages. Its least height is the label's
    // length (measured in retranslate(), the only place it changes) with
    // whatever the plot takes around its axis, as last laid out: every
    // replot, each live one too, lays out, so this only compares.
    connect(yield_, &QCustomPlot::afterLayout, this, [this] {
        const int around = std::max(0, yield_->height() - yield_->axisRect()->height());
        const int least = yieldLabelLength_ + around;
        if (yield_->minimumHeight() != least)
            yield_->setMinimumHeight(least);
    });
    column->addWidget(hovered_);
}

void TrendWindow::retranslate()
{
    setWindowTitle(tr("Trend"));
    lastHour_->setText(tr("Last hour"));
    lastEightHours_->setText(tr("Last 8 hours"));
    today_->setText(tr("Today"));
    all_->setText(tr("All records"));
    typed_->setText(tr("Time range"));
    fromLabel_->setText(tr("From:"));
    toLabel_->setText(tr("To:"));
    showTyped_->setText(tr("Show"));
    offerAll_->setText(tr("Show all records"));
    for (int i = 0; i < trend::kPlottedCount; ++i) {
        const ReadingSettings& setting = readings_.readings[std::size_t(i)];
        const QString name = setting.name.isEmpty() ? QString::fromLatin1(kReadingNames[i]) : setting.name;
        const QString label = setting.unit.isEmpty() ? name : tr("%1 (%2)").arg(name, setting.unit);
        plots_[i]->yAxis->setLabel(label);
        plots_[i]->setAccessibleName(tr("Plot of %1").arg(label));
    }
    yield_->yAxis->setLabel(tr("PASS / FAIL per hour"));
    yieldLabelLength_ = QFontMetrics(yield_->yAxis->labelFont()).horizontalAdvance(yield_->yAxis->label());
    yield_->setAccessibleName(tr("Yield per hour"));
    const QString keys = tr("Plus and minus zoom the time axis, the arrow keys move it, Home shows the whole range, "
                            "End its end. Shift with an arrow key puts a cursor on the plots and moves it by a pixel, "
                            "with Ctrl too by a tenth of the view; the line below the plots shows the record nearest "
                            "it; Escape removes it.");
    for (QCustomPlot* p : plots_)
        p->setAccessibleDescription(keys);
    yield_->setAccessibleDescription(keys);
    passBars_->setName(tr("PASS"));
    failBars_->setName(tr("FAIL"));
    // The buttons' names are their texts; set, so that a reader says them
    // whatever the style draws.
    for (QPushButton* b : {lastHour_, lastEightHours_, today_, all_, typed_, showTyped_, offerAll_})
        b->setAccessibleName(b->text());
    from_->setAccessibleName(tr("From"));
    to_->setAccessibleName(tr("To"));
    hovered_->setAccessibleName(tr("Record at the pointer or the cursor"));
    if (result_)
        draw(result_);
}

void TrendWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    QWidget::changeEvent(event);
}

bool TrendWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Leave && watched == hoverPlot_) {
        // An answer still on its way is for a place the pointer has left;
        // the line below the plots goes back to the cursor's record, if any.
        finder_.cancel();
        hoverPlot_.clear();
        showNoRecord();
        lookUpCursor();
    }
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        // A plot draws no focus frame of its own: the one the keys act on is tinted.
        if (auto* plot = qobject_cast<QCustomPlot*>(watched)) {
            plot->axisRect()->setBackground(event->type() == QEvent::FocusIn ? QBrush(kFocusTint)
                                                                             : QBrush(Qt::NoBrush));
            plot->replot(QCustomPlot::rpQueuedReplot);
            // Tabbed to, the plot's own record at the cursor is shown.
            if (event->type() == QEvent::FocusIn && cursor_.at()
                && static_cast<QFocusEvent*>(event)->reason() != Qt::MouseFocusReason) {
                cursorPlot_ = plot;
                if (!hoverPlot_)
                    lookUpCursor();
            }
        }
    }
    if (event->type() == QEvent::KeyPress) {
        if (auto* plot = qobject_cast<QCustomPlot*>(watched); plot && keyOnPlot(plot, static_cast<QKeyEvent*>(event)))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool TrendWindow::keyOnPlot(QCustomPlot* plot, const QKeyEvent* event)
{
    // As the wheel and a drag do, on every plot at once.
    const auto moveView = [this](trend::ViewKey key) {
        const QCPRange view = plots_[0]->xAxis->range();
        const trend::AxisView to = trend::viewAfter(key, {view.lower, view.upper}, wholeUpper_);
        viewMoved(to.lower, to.upper);
        return true;
    };
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        return moveView(trend::ViewKey::ZoomIn);
    case Qt::Key_Minus:
        return moveView(trend::ViewKey::ZoomOut);
    case Qt::Key_Left:
    case Qt::Key_Right:
        // With Shift the cursor moves, by a pixel (with Ctrl too, a tenth of the view).
        if (event->modifiers() & Qt::ShiftModifier) {
            const double columns = event->modifiers() & Qt::ControlModifier ? plot->axisRect()->width() / 10.0 : 1.0;
            moveCursor(plot, event->key() == Qt::Key_Left ? -columns : columns);
            return true;
        }
        return moveView(event->key() == Qt::Key_Left ? trend::ViewKey::StepBack : trend::ViewKey::StepOn);
    case Qt::Key_PageUp:
        return moveView(trend::ViewKey::PageBack);
    case Qt::Key_PageDown:
        return moveView(trend::ViewKey::PageOn);
    case Qt::Key_Home:
        viewWhole();
        return true;
    case Qt::Key_End:
        return moveView(trend::ViewKey::End);
    case Qt::Key_Escape:
        if (!cursor_.at())
            return false;
        clearCursor();
        return true;
    default:
        return false;
    }
}

trend::TrendRange TrendWindow::rangeOf(Span span) const
{
    const QDateTime now = QDateTime::currentDateTime();
    switch (span) {
    case Span::LastHour:
        return {wallOf(now) - 3600, std::nullopt};
    case Span::LastEightHours:
        return {wallOf(now) - 8 * 3600, std::nullopt};
    case Span::Today:
        return {wallOf(QDateTime(now.date(), QTime(0, 0, 0))), std::nullopt};
    case Span::All:
        return {};
    case Span::Typed:
        return {wallOf(from_->dateTime()), wallOf(to_->dateTime())};
    }
    return {};
}

// A column of time per pixel of the plots' width; asked before the window
// is first laid out too, when only its own width is known.
int TrendWindow::columns() const
{
    const int laidOut = plots_[0]->axisRect()->width();
    return std::max(200, laidOut > 0 && plots_[0]->isVisible() ? laidOut : width() - 80);
}

void TrendWindow::choose(Span span)
{
    span_ = span;
    for (const auto& [button, its] : spanButtons_)
        button->setChecked(its == span);
    result_.reset();
    following_ = true;
    // A cursor stands for a time of the range it was put in.
    clearCursor();
    readAgain();
}

void TrendWindow::readAgain() { reader_.start(storePath_, rangeOf(span_), columns()); }

void TrendWindow::recordsAdded() { reader_.extend(); }

void TrendWindow::storeReset() { readAgain(); }

void TrendWindow::draw(std::shared_ptr<const trend::TrendResult> result)
{
    result_ = std::move(result);
    const trend::TrendResult& r = *result_;

    for (int i = 0; i < trend::kPlottedCount; ++i) {
        // Each bucket as a stroke from its least to its greatest value, so
        // that no peak is lost, joined by its first and last.
        QVector<double> keys, values;
        keys.reserve(int(r.buckets.size()) * 4);
        values.reserve(int(r.buckets.size()) * 4);
        for (std::size_t b = 0; b < r.buckets.size(); ++b) {
            const trend::ReadingExtent& e = r.buckets[b].readings[i];
            if (e.count == 0)
                continue;
            const double key = keyOf(r.origin + WallSeconds(b) * r.width) + r.width / 2.0;
            for (double v : {e.first, e.min, e.max, e.last}) {
                keys.push_back(key);
                values.push_back(shown(i, v));
            }
        }
        lines_[i]->setData(keys, values, true);

        // Past a limit: the bucket's extreme beyond it, marked.
        const ReadingSettings& setting = readings_.readings[std::size_t(i)];
        QVector<double> outKeys, outValues;
        if (setting.low || setting.high) {
            for (std::size_t b = 0; b < r.buckets.size(); ++b) {
                const trend::ReadingExtent& e = r.buckets[b].readings[i];
                if (e.count == 0)
                    continue;
                const double key = keyOf(r.origin + WallSeconds(b) * r.width) + r.width / 2.0;
                if (setting.low && e.min < *setting.low) {
                    outKeys.push_back(key);
                    outValues.push_back(e.min);
                }
                if (setting.high && e.max > *setting.high) {
                    outKeys.push_back(key);
                    outValues.push_back(e.max);
                }
            }
        }
        outside_[i]->setData(outKeys, outValues, true);

        QVector<double> markKeys, markValues;
        markKeys.reserve(int(r.marks.size()));
        markValues.reserve(int(r.marks.size()));
        for (const trend::FailMark& m : r.marks) {
            markKeys.push_back(keyOf(m.time));
            markValues.push_back(shown(i, m.values[i]));
        }
        marks_[i]->setData(markKeys, markValues);
        // The scale is the readings', not the band's: bars always take in
        // their base value, so the band sits out the rescale.
        band_[i]->setVisible(false);
        plots_[i]->yAxis->rescale(true);
        band_[i]->setVisible(true);
        QCPRange y = plots_[i]->yAxis->range();
        for (const std::optional<double>& limit : {setting.low, setting.high})
            if (limit)
                y.expand(*limit);
        const double pad = std::max(1e-9, y.size() * 0.05);
        plots_[i]->yAxis->setRange(y.lower - pad, y.upper + pad);

        // Too many FAILs to mark one by one: every column holding one, the
        // plot's whole height, so that none is lost from sight. A bar's
        // value is its height above its base.
        QVector<double> bandKeys, bandValues;
        if (!r.marksComplete) {
            for (std::size_t b = 0; b < r.buckets.size(); ++b) {
                if (r.buckets[b].fail == 0)
                    continue;
                bandKeys.push_back(keyOf(r.origin + WallSeconds(b) * r.width) + r.width / 2.0);
                bandValues.push_back(y.size() + 2 * pad);
            }
        }
        band_[i]->setWidth(double(r.width));
        band_[i]->setBaseValue(y.lower - pad);
        band_[i]->setData(bandKeys, bandValues, true);
    }

    QVector<double> hourKeys, pass, fail;
    for (const trend::HourCount& h : r.hours) {
        hourKeys.push_back(keyOf(h.hour) + 1800);
        pass.push_back(double(h.pass));
        fail.push_back(double(h.fail));
    }
    passBars_->setData(hourKeys, pass, true);
    failBars_->setData(hourKeys, fail, true);
    yield_->yAxis->rescale(true);
    yield_->yAxis->setRangeLower(0);

    // The whole range: its ends where they are set, else the rows' own.
    const double previousUpper = wholeUpper_;
    wholeLower_ = r.range.from ? keyOf(*r.range.from) : (r.earliest ? keyOf(*r.earliest) : 0);
    wholeUpper_ = r.range.to ? keyOf(*r.range.to) : (r.latest ? keyOf(*r.latest) + 1 : wholeLower_ + 3600);
    if (wholeUpper_ <= wholeLower_)
        wholeUpper_ = wholeLower_ + 60;
    const QCPRange view = plots_[0]->xAxis->range();
    if (following_ || view.upper >= previousUpper)
        viewWhole();
    else
        setView(view.lower, view.upper);

    const bool lastHourEmpty = span_ == Span::LastHour && r.rows == 0;
    if (lastHourEmpty)
        note_->setText(tr("No record was received in the last hour."));
    else if (!r.marksComplete)
        note_->setText(tr("%n record(s) in range, %1 FAIL: too many to mark one by one, shown as a band.", nullptr,
                          int(std::min<std::uint64_t>(r.rows, INT32_MAX)))
                           .arg(r.failRows));
    else
        note_->setText(tr("%n record(s) in range.", nullptr, int(std::min<std::uint64_t>(r.rows, INT32_MAX))));
    offerAll_->setVisible(lastHourEmpty);
    invalid_->setVisible(r.invalidTimes > 0);
    invalid_->setText(tr("%n record(s) without a valid time of reception are not drawn.", nullptr,
                         int(std::min<std::uint64_t>(r.invalidTimes, INT32_MAX))));

    for (QCustomPlot* p : plots_)
        p->replot(QCustomPlot::rpQueuedReplot);
    yield_->replot(QCustomPlot::rpQueuedReplot);
    // New records may be nearer the cursor, and an emptied store holds none.
    if (!hoverPlot_)
        lookUpCursor();
    emit drawn();
}

void TrendWindow::showFailure(const QString& reason)
{
    note_->setText(tr("The records cannot be read for the trend: %1").arg(reason));
    offerAll_->hide();
}

void TrendWindow::viewWhole()
{
    following_ = true;
    setView(wholeLower_, wholeUpper_);
}

void TrendWindow::setView(double lower, double upper)
{
    settingView_ = true;
    for (QCustomPlot* p : plots_) {
        p->xAxis->setRange(lower, upper);
        p->replot(QCustomPlot::rpQueuedReplot);
    }
    yield_->xAxis->setRange(lower, upper);
    yield_->replot(QCustomPlot::rpQueuedReplot);
    settingView_ = false;
}

void TrendWindow::viewMoved(double lower, double upper)
{
    if (settingView_)
        return;
    // Moved by the operator: every plot goes along, and the view follows
    // new records only while it reaches the end of the range.
    following_ = upper >= wholeUpper_;
    setView(lower, upper);
}

void TrendWindow::hover(QCustomPlot* plot, const QPoint& pos)
{
    if (!result_)
        return;
    const double key = plot->xAxis->pixelToCoord(pos.x());
    if (plot == yield_) {
        if (const std::optional<QString> hour = hourText(key))
            QToolTip::showText(plot->mapToGlobal(pos), *hour, plot);
        else
            QToolTip::hideText();
        return;
    }
    // The record itself, from the store: the reduction keeps only a few
    // of each column's records, and a column may hold thousands.
    const int plotted = plottedOf(plot);
    if (plotted < 0)
        return;
    trend::PlotPoint point;
    point.plotted = plotted;
    point.time = key + double(epochWall());
    point.value = plot->yAxis->pixelToCoord(pos.y());
    point.pixelsPerSecond = std::abs(plot->xAxis->coordToPixel(1) - plot->xAxis->coordToPixel(0));
    point.pixelsPerValue = std::abs(plot->yAxis->coordToPixel(1) - plot->yAxis->coordToPixel(0));
    hoverPlot_ = plot;
    hoverPos_ = pos;
    forCursor_ = false;
    finder_.find(storePath_, result_, point);
}

// The hour's counts and yield at key, as the yield plot's tooltip says them.
std::optional<QString> TrendWindow::hourText(double key) const
{
    if (!result_)
        return std::nullopt;
    for (const trend::HourCount& h : result_->hours) {
        if (key >= keyOf(h.hour) && key < keyOf(h.hour) + 3600) {
            const double total = double(h.pass + h.fail);
            return tr("%1: PASS %2, FAIL %3, yield %4 %")
                .arg(timeText(keyOf(h.hour)))
                .arg(h.pass)
                .arg(h.fail)
                .arg(total > 0 ? QString::number(100.0 * double(h.pass) / total, 'f', 1) : QStringLiteral("-"));
        }
    }
    return std::nullopt;
}

int TrendWindow::plottedOf(const QCustomPlot* plot) const
{
    for (int i = 0; i < trend::kPlottedCount; ++i)
        if (plots_[i] == plot)
            return i;
    return -1;
}

QCPItemStraightLine* TrendWindow::cursorLine(QCustomPlot* plot) const
{
    if (const int plotted = plottedOf(plot); plotted >= 0)
        return cursorLines_[plotted];
    return plot == yield_ ? cursorLines_[trend::kPlottedCount] : nullptr;
}

void TrendWindow::moveCursor(QCustomPlot* plot, double columns)
{
    const QCPRange view = plot->xAxis->range();
    // A pixel of the plot the keys act on: the plots' axes need not be
    // equally wide, their value axes' labels differing.
    const trend::TimeCursor::Moved moved = cursor_.move({view.lower, view.upper, plot->axisRect()->width()}, columns);
    if (moved.viewShift != 0)
        viewMoved(view.lower + moved.viewShift, view.upper + moved.viewShift);
    cursorPlot_ = plot;
    drawCursor();
    lookUpCursor();
}

void TrendWindow::clearCursor()
{
    if (!cursor_.at())
        return;
    cursor_.clear();
    cursorPlot_.clear();
    drawCursor();
    // The line below the plots is the pointer's while it is on a plot.
    if (!hoverPlot_) {
        finder_.cancel();
        showNoRecord();
    }
}

void TrendWindow::drawCursor()
{
    const std::optional<double> at = cursor_.at();
    for (int k = 0; k <= trend::kPlottedCount; ++k) {
        QCustomPlot* plot = k < trend::kPlottedCount ? plots_[k] : yield_;
        QCPItemStraightLine*& line = cursorLines_[k];
        if (!at) {
            if (line)
                plot->removeItem(line);
            line = nullptr;
        } else {
            if (!line) {
                line = new QCPItemStraightLine(plot);
                line->setPen(QPen(kCursorColor, 1));
                // Crisp on its pixel column, where the keys put it.
                line->setAntialiased(false);
            }
            line->point1->setCoords(*at, 0);
            line->point2->setCoords(*at, 1);
        }
        plot->replot(QCustomPlot::rpQueuedReplot);
    }
}

// The record nearest the cursor in time on its plot, from the store as the
// hover's is; on the yield plot the cursor's hour.
void TrendWindow::lookUpCursor()
{
    const std::optional<double> at = cursor_.at();
    if (!at || !result_ || !cursorPlot_)
        return;
    forCursor_ = true;
    if (cursorPlot_ == yield_) {
        finder_.cancel();
        if (const std::optional<QString> hour = hourText(*at))
            showText(*hour);
        else
            showNoRecord();
        return;
    }
    if (const int plotted = plottedOf(cursorPlot_); plotted >= 0)
        finder_.find(storePath_, result_, trend::pointInTime(plotted, *at + double(epochWall())));
}

void TrendWindow::showRecord(const trend::FoundRecord& record)
{
    // Each field as the grid shows it: the model's text for the time and
    // reading 1, then the cell's text for every field.
    const QLocale inCells = cellLocale(locale());
    QStringList parts;
    for (int f = 0; f < int(record.fields.size()) && f < int(record.names.size()); ++f) {
        const QVariant shown = shownField(f + record::kFirstRecordField, record.fields.at(f));
        parts << QStringLiteral("%1 %2").arg(record.names.at(f), cellText(shown, inCells));
    }
    const QString text = parts.join(QStringLiteral("   "));
    showText(text);
    if (hoverPlot_ && !forCursor_)
        QToolTip::showText(hoverPlot_->mapToGlobal(hoverPos_), text, hoverPlot_);
}

void TrendWindow::showText(const QString& text)
{
    hovered_->setText(text);
    // The label's name says what it is; a screen reader reads the record
    // in its description, which changes with it.
    hovered_->setAccessibleDescription(text);
}

void TrendWindow::showNoRecord()
{
    showText(QString());
    QToolTip::hideText();
}

} // namespace tarnwick
