#pragma once

// The built program as the exit tests run it: a copy in a folder of its own
// (or one the test gives, such as a small file system), in English, with
// what it writes to stderr kept for the test, ended by SIGTERM.

#include <csignal>
#include <memory>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "running_program.h"
#include "sequence_frames.h"

namespace tarnwick::test {

struct ProgramRun {
    QTemporaryDir tmp;
    QString folder;
    QString program;
    std::unique_ptr<RunningProgram> run;

    explicit ProgramRun(const QString& programFolder = QString())
        : folder(programFolder.isEmpty() ? tmp.path() : programFolder)
    {
    }

    // Copies executable into the folder (once) with a tarnwick.ini in
    // English, and makes the run that start starts; the test may set its
    // environment before.
    bool prepare(const QString& executable)
    {
        if (program.isEmpty()) {
            program = RunningProgram::copyInto(executable, folder);
            QFile ini(QDir(folder).filePath(QStringLiteral("tarnwick.ini")));
            if (program.isEmpty() || !ini.open(QIODevice::WriteOnly) || ini.write("[ui]\nlanguage=en\n") < 0)
                return false;
        }
        run = std::make_unique<RunningProgram>(program);
        run->captureErrorOutput();
        return true;
    }
    // Starts it and waits for its port; with untilStored, probe frames are
    // then sent until one is stored, past the start-up's discard.
    bool start(bool untilStored = true)
    {
        if (!run || !run->start() || !run->waitForPort())
            return false;
        if (!untilStored)
            return true;
        for (int attempt = 0; attempt < 50 && rowsIn(store()) <= 0; ++attempt) {
            if (!run->instrument().write(sequenceFrame(kProbe)))
                return false;
            QTest::qWait(200);
        }
        return QTest::qWaitFor([this] { return rowsIn(store()) > 0; }, 10000);
    }
    QString store() const { return QDir(folder).filePath(QStringLiteral("record.db")); }
    bool quit()
    {
        return ::kill(pid_t(run->pid()), SIGTERM) == 0 && run->process().waitForFinished(60000)
            && run->process().exitStatus() == QProcess::NormalExit;
    }
    int exitCode() const { return run->process().exitCode(); }
};

} // namespace tarnwick::test
