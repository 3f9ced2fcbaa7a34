#pragma once

// The window the fault tests run, beside the frames and store checks they
// share with the station's (sequence_frames.h).

#include <cstdint>
#include <memory>

#include <QAbstractItemModelTester>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include "immutable_flag.h"
#include "message_boxes.h"
#include "pty.h"
#include "record_table.h"
#include "sequence_frames.h"
#include "store/record_store.h"
#include "ui/tarnwick.h"
#include "window_controls.h"

namespace tarnwick::test {

// The window started on a pseudo-terminal as Com 1, with its store in the
// given directory (a temporary one by default).
struct RunningWindow {
    QTemporaryDir tmp;
    QString dir;
    Pty instrument;
    ScopedComPort com1 {1, instrument.slavePath()};
    MessageBoxAnswerer boxes;
    // The instrument at the line's rate; it sends once started.
    FrameFeeder feeder {instrument, kLineFramesPerSecond};
    std::unique_ptr<Tarnwick> window;

    explicit RunningWindow(const QString& programDirectory = QString())
        : dir(programDirectory.isEmpty() ? tmp.path() : programDirectory)
    {
        // The delete question is answered by deleteAll, not by the answerer.
        boxes.leaveAlone(QStringLiteral("deleteQuestion"));
    }
    void start()
    {
        window = std::make_unique<Tarnwick>(dir);
        window->start();
        window->show();
    }
    // Starts the window as the fault tests want it: failed commits retried
    // 100 ms apart, the grid's model checked by a tester for as long as it
    // lives. True when the port opened.
    bool startListening()
    {
        start();
        test::recordStore(*window)->setRetryInterval(100);
        QAbstractItemModel* model = test::DataGrid1(*window)->model();
        new QAbstractItemModelTester(model, QAbstractItemModelTester::FailureReportingMode::QtTest, model);
        return test::serialLine(*window)->isOpen();
    }
    // Starts the feeder; true once rows of its frames are stored.
    bool feedUntilStored(std::int64_t rows)
    {
        feeder.start();
        return QTest::qWaitFor([&] { return rowsIn(store()) >= rows; }, 30000);
    }
    // Clicks the delete button and answers its question with Delete.
    void deleteAll()
    {
        test::cmdProductDel(*window)->click();
        auto* question = window->findChild<QMessageBox*>(QStringLiteral("deleteQuestion"));
        if (auto* confirm = question ? question->findChild<QPushButton*>(QStringLiteral("confirmDelete")) : nullptr)
            confirm->click();
    }
    QString store() const { return storePath(dir); }
    // Every section of the status line, whole, whether the window has room
    // for it or not.
    QString status() const { return test::statusLine(*window)->fullText(); }
};

} // namespace tarnwick::test
