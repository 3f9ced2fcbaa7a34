/*
 * Runs a copy of the program as a child process with a pseudo-terminal as its port, and kills it
 * at the latest on destruction. The constructor takes a copy of the test's environment, and
 * changes to it count only until start() hands it to the process. Readiness is read from the
 * terminal's settings, not from the program's output.
 */
#include "running_program.h"

#include <csignal>

#include <termios.h>

#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace tarnwick::test {

QString RunningProgram::copyInto(const QString& executable, const QString& folder)
{
    const QString program = folder + QStringLiteral("/tarnwick");
    if (!QFile::copy(executable, program)
        || !QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return QString();
    return program;
}

RunningProgram::RunningProgram(const QString& program)
    : program_(program), env_(QProcessEnvironment::systemEnvironment())
{
    env_.insert(QStringLiteral("TARNWICK_COM1"), pty_.slavePath());
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Rescue stores that cannot go beside the store go to the user's state
    // folder: the test's own, not the user's.
    env_.insert(QStringLiteral("XDG_STATE_HOME"), QFileInfo(program).path() + QStringLiteral("/state"));
}

RunningProgram::~RunningProgram() { kill(); }

void RunningProgram::unsetEnvironment(const QString& name) { env_.remove(name); }

void RunningProgram::setEnvironment(const QString& name, const QString& value) { env_.insert(name, value); }

bool RunningProgram::start()
{
    if (!pty_.isValid())
        return false;
    process_.setProcessEnvironment(env_);
    process_.setWorkingDirectory(QFileInfo(program_).path());
    // The channel named is passed on and the other is held for reading, so capture must be asked
    // for before start().
    process_.setProcessChannelMode(captureErrors_ ? QProcess::ForwardedOutputChannel : QProcess::ForwardedErrorChannel);
    process_.start(program_, {});
    return process_.waitForStarted(10000);
}

QString RunningProgram::errorOutput()
{
    // Reading drains the process's buffer, so the pieces add up in errors_ and each call returns
    // everything so far.
    errors_ += process_.readAllStandardError();
    return QString::fromUtf8(errors_);
}

QString RunningProgram::errorString() const
{
    return pty_.isValid() ? process_.errorString() : QStringLiteral("no pseudo-terminal");
}

bool RunningProgram::portConfigured() const
{
    termios tio {};
    // Settings belong to the terminal, not to one descriptor, so the program's show here; Pty's
    // raw mode cleared PARMRK, so finding it set means the port was configured since.
    return ::tcgetattr(pty_.slaveFd(), &tio) == 0 && (tio.c_iflag & PARMRK);
}

bool RunningProgram::waitForPort(int timeoutMs)
{
    // Ended or not, the answer is read below.
    (void)QTest::qWaitFor([this] { return portConfigured() || !isRunning(); }, timeoutMs);
    return portConfigured() && isRunning();
}

void RunningProgram::kill()
{
    // With no process the id is 0, and kill(0, SIGKILL) would hit the test's own process group.
    if (process_.state() != QProcess::NotRunning) {
        ::kill(pid_t(process_.processId()), SIGKILL);
        process_.waitForFinished(10000);
    }
}

} // namespace tarnwick::test
