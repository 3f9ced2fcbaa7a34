// The real program, ended by SIGTERM, SIGINT or SIGHUP (a kill, Ctrl+C, a
// logout) while it runs with its port open: it must end as closing its
// window ends it, with the port's lock file gone and record.db alone
// holding every row.

#include <csignal>

#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "fault_fixture.h"
#include "pty.h"
#include "sqlite_db.h"

#ifndef TARNWICK_EXECUTABLE
#error "TARNWICK_EXECUTABLE must name the built program"
#endif

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

bool portConfigured(const Pty& pty)
{
    termios tio {};
    return ::tcgetattr(pty.slaveFd(), &tio) == 0 && (tio.c_iflag & PARMRK);
}

// The serial port's lock file, as the port library names it.
QString lockFileOf(const QString& device)
{
    QString name = device;
    name.remove(QStringLiteral("/dev/"));
    name.replace(u'/', u'_');
    return QStringLiteral("/var/lock/LCK..") + name;
}

// Whether a lock file names pid as its owner (its first line).
bool lockedBy(const QString& lockFile, qint64 pid)
{
    QFile file(lockFile);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.readLine().trimmed().toLongLong() == pid;
}

std::int64_t rowsIn(const QString& path)
{
    try {
        return storedRows(path);
    } catch (const ControlError&) {
        return -1;
    }
}

} // namespace

class TestSignals : public QObject {
    Q_OBJECT

private slots:
    void signalEndsTheProgramAsClosingTheWindowDoes_data();
    void signalEndsTheProgramAsClosingTheWindowDoes();
};

void TestSignals::signalEndsTheProgramAsClosingTheWindowDoes_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestSignals::signalEndsTheProgramAsClosingTheWindowDoes()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The program keeps record.db beside itself, so a copy runs on a store of its own.
    const QString program = dir.filePath(QStringLiteral("tarnwick"));
    QVERIFY(QFile::copy(QStringLiteral(TARNWICK_EXECUTABLE), program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString store = dir.filePath(QStringLiteral("record.db"));

    Pty pty;
    QVERIFY(pty.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARNWICK_COM1"), pty.slavePath());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(dir.path());
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, {});
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
    auto reap = qScopeGuard([&child] {
        if (child.state() != QProcess::NotRunning) {
            ::kill(pid_t(child.processId()), SIGKILL);
            child.waitForFinished(10000);
        }
    });
    const qint64 pid = child.processId();
    QTRY_VERIFY_WITH_TIMEOUT(portConfigured(pty) || child.state() != QProcess::Running, 30000);
    QCOMPARE(child.state(), QProcess::Running);

    // Probe frames until a row shows the program listens past its start-up
    // discard; then a run of numbered frames, all stored.
    constexpr std::uint32_t kProbe = 0xFFFFFFFFu;
    for (int attempt = 0; attempt < 20 && rowsIn(store) <= 0; ++attempt) {
        QVERIFY(pty.write(sequenceFrame(kProbe)));
        QTest::qWait(200);
    }
    QTRY_VERIFY(rowsIn(store) > 0);
    QTest::qWait(200);
    const std::int64_t probes = rowsIn(store);
    constexpr std::uint32_t sent = 300;
    QVERIFY(pty.write(sequenceFrames(0, sent)));
    QTRY_COMPARE_WITH_TIMEOUT(rowsIn(store), probes + sent, 10000);
    const QString lockFile = lockFileOf(pty.slavePath());
    const bool lockFileUsed = lockedBy(lockFile, pid);

    QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    // Port closed: its lock file is gone with it.
    if (lockFileUsed)
        QVERIFY2(!lockedBy(lockFile, pid), qPrintable(lockFile));
    else
        qInfo("the port took no lock file in /var/lock here; only the store is checked");
    // Nothing left in the log: a copy of record.db alone is the whole store.
    QVERIFY(!QFileInfo::exists(store + QStringLiteral("-wal")) || QFileInfo(store + QStringLiteral("-wal")).size() == 0);
    const QString copy = dir.filePath(QStringLiteral("copy.db"));
    QVERIFY(QFile::copy(store, copy));
    std::vector<std::int64_t> seqs = sequenceInStore(copy);
    QCOMPARE(std::int64_t(seqs.size()), probes + sent);
    seqs.erase(seqs.begin(), seqs.begin() + probes);
    QCOMPARE(sequenceMismatch(seqs), QString());
    QCOMPARE(std::int64_t(seqs.size()), std::int64_t(sent));
    QCOMPARE(integrityCheck(copy), QStringLiteral("ok"));
}

QTEST_GUILESS_MAIN(TestSignals)
#include "test_signals.moc"
