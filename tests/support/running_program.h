#pragma once

#include <QProcess>
#include <QString>

#include "pty.h"

namespace tarnwick::test {

// The built program as the operator runs it: from a folder of its own (it
// keeps record.db and tarnwick.ini beside itself), with a pseudo-terminal as
// Com 1 and no screen. A run still going when the object goes is killed, so a
// failed test leaves no program behind.
class RunningProgram {
public:
    // Copies executable into folder as "tarnwick"; the copy's path, or an
    // empty string when it cannot be copied.
    static QString copyInto(const QString& executable, const QString& folder);

    explicit RunningProgram(const QString& program);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Leaves a variable of the test's environment out of the program's.
    void unsetEnvironment(const QString& name);
    // Sets a variable of the program's environment (before start).
    void setEnvironment(const QString& name, const QString& value);
    // Keeps what the program writes to stderr for errorOutput, instead of
    // passing it to the test's log.
    void captureErrorOutput() { captureErrors_ = true; }
    QString errorOutput();
    // Starts it in its own folder; what it says goes to the test's log.
    bool start();
    QString errorString() const;
    // Waits until the program has set its port up (it turns on parity
    // marking when it opens it); false when it ended first or time ran out.
    bool waitForPort(int timeoutMs = 30000);
    // SIGKILL, then waits for it to be gone.
    void kill();

    Pty& instrument() { return pty_; }
    QProcess& process() { return process_; }
    qint64 pid() const { return process_.processId(); }
    bool isRunning() const { return process_.state() == QProcess::Running; }

private:
    bool portConfigured() const;

    QString program_;
    Pty pty_;
    QProcess process_;
    QProcessEnvironment env_;
    bool captureErrors_ = false;
    QByteArray errors_;
};

} // namespace tarnwick::test
