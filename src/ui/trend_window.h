#pragma once

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <QPointer>
#include <QWidget>

#include "settings/settings_file.h"
#include "trend/nearest_record.h"
#include "trend/time_cursor.h"
#include "trend/trend_reader.h"
#include "trend/trend_reducer.h"

class QCPBars;
class QCPGraph;
class QCPItemStraightLine;
class QCustomPlot;
class QDateTimeEdit;
class QKeyEvent;
class QLabel;
class QPushButton;

namespace tarnwick {

// The trend: every plotted reading against its time of reception, each in
// a plot of its own on one time axis, the FAIL records marked in red, and
// the yield hour by hour below them. It builds the plots and feeds them the
// reader's results (src/trend/); it reads the store only through the reader.
class TrendWindow : public QWidget {
    Q_OBJECT
public:
    enum class Span {
        LastHour,
        LastEightHours,
        Today,
        All,
        Typed
    };

    // readings: the names, units and limits from tarnwick.ini's [readings].
    explicit TrendWindow(const QString& storePath, const ReadingsSettings& readings = {}, QWidget* parent = nullptr);
    ~TrendWindow() override;

    // The store committed rows: the plots grow by them (at most four times a second).
    void recordsAdded();
    // The store was emptied or opened anew: read again.
    void storeReset();

    // What the plots hold, for the operator's eyes and the tests.
    QCustomPlot* readingPlot(int plotted) const { return plots_[plotted]; }
    QCustomPlot* yieldPlot() const { return yield_; }
    QCPGraph* failMarks(int plotted) const { return marks_[plotted]; }
    QCPGraph* readingLine(int plotted) const { return lines_[plotted]; }
    // The values beyond the reading's limits, each marked.
    QCPGraph* outsideMarks(int plotted) const { return outside_[plotted]; }
    // Past kMarkLimit FAIL records, the columns that hold one, as a red band.
    QCPBars* failBand(int plotted) const { return band_[plotted]; }
    std::shared_ptr<const trend::TrendResult> result() const { return result_; }
    Span span() const { return span_; }
    // The record under the pointer, as the tooltip shows it, or the one
    // nearest the keyboard's cursor.
    QLabel* hoveredRecord() const { return hovered_; }
    // The keyboard's cursor drawn on a plot; null while there is none.
    QCPItemStraightLine* cursorLine(QCustomPlot* plot) const;

signals:
    // A result was drawn.
    void drawn();

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void retranslate();
    void choose(Span span);
    void readAgain();
    void draw(std::shared_ptr<const trend::TrendResult> result);
    void showFailure(const QString& reason);
    void setView(double lower, double upper);
    void viewWhole();
    void viewMoved(double lower, double upper);
    void hover(QCustomPlot* plot, const QPoint& pos);
    std::optional<QString> hourText(double key) const;
    void showRecord(const trend::FoundRecord& record);
    void showText(const QString& text);
    void showNoRecord();
    // The keys that zoom and move the time axis, and the cursor's; false for any other.
    bool keyOnPlot(QCustomPlot* plot, const QKeyEvent* event);
    void moveCursor(QCustomPlot* plot, double columns);
    void clearCursor();
    void drawCursor();
    void lookUpCursor();
    trend::TrendRange rangeOf(Span span) const;
    // The plotted reading a plot shows (its index in plots_); -1 for the yield's.
    int plottedOf(const QCustomPlot* plot) const;
    int columns() const;

    QString storePath_;
    ReadingsSettings readings_;
    trend::TrendReader reader_;
    std::shared_ptr<const trend::TrendResult> result_;
    Span span_ = Span::LastHour;

    QPushButton* lastHour_ = nullptr;
    QPushButton* lastEightHours_ = nullptr;
    QPushButton* today_ = nullptr;
    QPushButton* all_ = nullptr;
    QPushButton* typed_ = nullptr;
    // The five above with the span each chooses, in the order they stand.
    std::array<std::pair<QPushButton*, Span>, 5> spanButtons_ {};
    QLabel* fromLabel_ = nullptr;
    QLabel* toLabel_ = nullptr;
    QDateTimeEdit* from_ = nullptr;
    QDateTimeEdit* to_ = nullptr;
    QPushButton* showTyped_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* offerAll_ = nullptr;
    QLabel* invalid_ = nullptr;
    QLabel* hovered_ = nullptr;

    QCustomPlot* plots_[trend::kPlottedCount] = {};
    QCPGraph* lines_[trend::kPlottedCount] = {};
    QCPGraph* marks_[trend::kPlottedCount] = {};
    QCPGraph* outside_[trend::kPlottedCount] = {};
    QCPBars* band_[trend::kPlottedCount] = {};
    QCustomPlot* yield_ = nullptr;
    QCPBars* passBars_ = nullptr;
    QCPBars* failBars_ = nullptr;
    // The yield axis' label's length in its font, in pixels.
    int yieldLabelLength_ = 0;

    // The record nearest the pointer, looked up in the store off this thread.
    trend::RecordFinder finder_;
    QPointer<QCustomPlot> hoverPlot_;
    QPoint hoverPos_;
    // Whether the answer on its way is for the cursor, which shows no tooltip.
    bool forCursor_ = false;

    // The keyboard's cursor: its time, the plot whose record it shows, and
    // its line on each plot (the readings', then the yield's), made while
    // it is shown so that a plot holds only the items it draws.
    trend::TimeCursor cursor_;
    QPointer<QCustomPlot> cursorPlot_;
    QCPItemStraightLine* cursorLines_[trend::kPlottedCount + 1] = {};

    // The time axis: the whole range of the last result, and whether the
    // operator's view is at its end (then it follows new records).
    double wholeLower_ = 0, wholeUpper_ = 1;
    bool following_ = true;
    bool settingView_ = false;
};

} // namespace tarnwick
