// The trend window (QCustomPlot) on a store of a million rows (or --rows):
// from show() over all records until every plot has painted the result
// (split into the result's arrival and its painting), the resident memory
// the window adds at its peak, and the cost of a live redraw at the figures
// the plots are made for: four plots of 3,000 points, as 1,500 columns
// reduce to, with 10,000 FAIL marks on each, or with the band that takes
// their place past 10,000. Targets: drawn within 300 ms of showing at
// 1,000,000 rows, within 1 s at 10,000,000, under 30 MB; a redraw well
// inside the 250 ms between two at the line rate.

#include <cmath>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTimer>

#include <qcustomplot.h>

#include "ui/trend_window.h"

#include "bench_util.h"

using namespace bench;
using namespace tarnwick;

namespace {

bool resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

void replotAll(TrendWindow& window)
{
    for (int i = 0; i < trend::kPlottedCount; ++i)
        window.readingPlot(i)->replot(QCustomPlot::rpImmediateRefresh);
    window.yieldPlot()->replot(QCustomPlot::rpImmediateRefresh);
}

} // namespace

int main(int argc, char** argv)
{
    useOffscreenUnlessSet();
    const Options options(argc, argv, {"rows", "rounds", "dir"});
    QApplication app(argc, argv);
    const auto rows = std::int64_t(options.number("rows", 1000000));
    const int rounds = int(options.number("rounds", 5));
    const QString base = workBase(options);

    heading(QStringLiteral("trend window: %1 rows, all records, %2 rounds").arg(rows).arg(rounds));
    line(machineLine());
    const QString source = templateStore(base, rows);
    const QString dir = freshDirectory(base, QStringLiteral("tarnwick-bench-trend-window"));
    const QString path = QDir(dir).filePath(QStringLiteral("record.db"));
    copyStore(source, path);

    std::vector<double> open, toResult, painted, peak, redraw, bandRedraw;
    for (int round = 0; round < rounds; ++round) {
        const double before = residentMiB();
        const bool reset = resetPeak();
        auto* window = new TrendWindow(path);
        window->resize(1600, 1000);
        window->findChild<QPushButton*>(QStringLiteral("trendAll"))->click();
        QEventLoop loop;
        QObject::connect(window, &TrendWindow::drawn, &loop, &QEventLoop::quit);
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        const auto t0 = Clock::now();
        window->show();
        loop.exec();
        const auto arrived = Clock::now();
        replotAll(*window);
        open.push_back(msBetween(t0, Clock::now()));
        toResult.push_back(msBetween(t0, arrived));
        painted.push_back(msBetween(arrived, Clock::now()));
        peak.push_back(reset ? peakResidentMiB() - before : -1);
        if (round == 0 && window->result()) {
            const auto& r = *window->result();
            line(QStringLiteral("drawn: %1 rows, %2 buckets of %3 s, %4 FAIL (%5), %6 hours")
                     .arg(r.rows)
                     .arg(r.buckets.size())
                     .arg(r.width)
                     .arg(r.failRows)
                     .arg(r.marksComplete ? QStringLiteral("marked") : QStringLiteral("a band"))
                     .arg(r.hours.size()));
        }

        // The live figure: 3,000 points and 10,000 FAIL marks on each plot.
        for (int i = 0; i < trend::kPlottedCount; ++i) {
            QVector<double> keys(3000), values(3000), markKeys(10000), markValues(10000);
            for (int k = 0; k < 3000; ++k) {
                keys[k] = k * 2.0;
                values[k] = std::sin(k * 0.01 * (i + 1)) * 100 + k % 7;
            }
            for (int k = 0; k < 10000; ++k) {
                markKeys[k] = k * 0.6;
                markValues[k] = std::sin(k * 0.006 * (i + 1)) * 100;
            }
            window->readingLine(i)->setData(keys, values, true);
            window->failMarks(i)->setData(markKeys, markValues, true);
            window->readingPlot(i)->xAxis->setRange(0, 6000);
            window->readingPlot(i)->yAxis->setRange(-110, 110);
        }
        const auto t1 = Clock::now();
        replotAll(*window);
        redraw.push_back(msBetween(t1, Clock::now()));

        // Past 10,000 FAILs the marks give way to the band: here every
        // other one of 3,000 columns holds a FAIL, the most separate
        // stretches of band the plots can show.
        for (int i = 0; i < trend::kPlottedCount; ++i) {
            QVector<double> bandKeys, bandValues;
            for (int k = 0; k < 3000; k += 2) {
                bandKeys.push_back(k * 2.0 + 1);
                bandValues.push_back(110);
            }
            window->failMarks(i)->data()->clear();
            window->failBand(i)->setWidth(2);
            window->failBand(i)->setBaseValue(-110);
            window->failBand(i)->setData(bandKeys, bandValues, true);
        }
        const auto t2 = Clock::now();
        replotAll(*window);
        bandRedraw.push_back(msBetween(t2, Clock::now()));
        window->close(); // deletes itself
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    line(QStringLiteral("show() to all plots painted:          %1").arg(describe(summarize(open))));
    line(QStringLiteral("  of which show() to the result set:  %1").arg(describe(summarize(toResult))));
    line(QStringLiteral("  and the result painted:              %1").arg(describe(summarize(painted))));
    line(QStringLiteral("peak memory added by the window:       %1").arg(describe(summarize(peak), "MiB")));
    line(QStringLiteral("redraw, 4 x (3,000 points + 10,000 marks): %1").arg(describe(summarize(redraw))));
    line(QStringLiteral("redraw, 4 x (3,000 points + a band of 1,500 stretches): %1")
             .arg(describe(summarize(bandRedraw))));
    const double target = rows >= 10000000 ? 1000 : 300;
    line(QStringLiteral("RESULT trend window drawn median %1 ms (target %2 ms), peak +%3 MiB (target 30 MB)")
             .arg(summarize(open).median, 0, 'f', 1)
             .arg(target)
             .arg(summarize(peak).median, 0, 'f', 1));
    return 0;
}
