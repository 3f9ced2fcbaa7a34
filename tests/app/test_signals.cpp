// The real program, ended by SIGTERM, SIGINT or SIGHUP (a kill, Ctrl+C, a
// logout) while it runs with its port open: it must end as closing its
// window ends it, with the port's lock file gone and record.db alone
// holding every row, however many signals come, and with every frame the
// line had delivered when the quit came.

#include <csignal>

#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "db/sqlite_db.h"
#include "fault_fixture.h"
#include "pty.h"
#include "running_program.h"

#ifndef TARNWICK_EXECUTABLE
#error "TARNWICK_EXECUTABLE must name the built program"
#endif

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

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

} // namespace

class TestSignals : public QObject {
    Q_OBJECT

private slots:
    void signalEndsTheProgramAsClosingTheWindowDoes_data();
    void signalEndsTheProgramAsClosingTheWindowDoes();
};

void TestSignals::signalEndsTheProgramAsClosingTheWindowDoes_data()
{
    QTest::addColumn<QList<int>>("signalNumbers");
    // tail: bytes sent after the last frame, just before the quit; a frame
    // left unfinished is discarded, every whole one is stored.
    QTest::addColumn<QByteArray>("tail");
    QTest::newRow("SIGTERM") << QList<int> {SIGTERM} << QByteArray();
    QTest::newRow("SIGINT") << QList<int> {SIGINT} << QByteArray();
    QTest::newRow("SIGHUP") << QList<int> {SIGHUP} << QByteArray();
    QTest::newRow("three SIGHUPs") << QList<int> {SIGHUP, SIGHUP, SIGHUP} << QByteArray();
    QTest::newRow("SIGINT, SIGTERM and SIGHUP") << QList<int> {SIGINT, SIGTERM, SIGHUP} << QByteArray();
    QTest::newRow("after half a frame") << QList<int> {SIGTERM} << QByteArray::fromHex("FE0102030405");
}

void TestSignals::signalEndsTheProgramAsClosingTheWindowDoes()
{
    QFETCH(QList<int>, signalNumbers);
    QFETCH(QByteArray, tail);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = RunningProgram::copyInto(QStringLiteral(TARNWICK_EXECUTABLE), dir.path());
    QVERIFY(!program.isEmpty());
    const QString store = dir.filePath(QStringLiteral("record.db"));

    RunningProgram run(program);
    QVERIFY2(run.start(), qPrintable(run.errorString()));
    Pty& pty = run.instrument();
    const qint64 pid = run.pid();
    QVERIFY2(run.waitForPort(), "the program ended at start-up or never set its port up");

    // Probe frames until a row shows the program listens past its start-up
    // discard; then a run of numbered frames, all stored.
    for (int attempt = 0; attempt < 20 && rowsIn(store) <= 0; ++attempt) {
        QVERIFY(pty.write(sequenceFrame(kProbe)));
        QTest::qWait(200);
    }
    QTRY_VERIFY(rowsIn(store) > 0);
    QTest::qWait(200);
    const std::int64_t probes = rowsIn(store);
    const QString lockFile = lockFileOf(pty.slavePath());
    const bool lockFileUsed = lockedBy(lockFile, pid);

    // A burst, and the quit right after it: the frames are in the terminal,
    // not yet in the program, when the signals come.
    constexpr std::uint32_t sent = 1000;
    QVERIFY(pty.write(sequenceFrames(0, sent) + tail));
    for (int signalNumber : signalNumbers) {
        QCOMPARE(::kill(pid_t(pid), signalNumber), 0);
        QThread::msleep(2);
    }
    QVERIFY(run.process().waitForFinished(30000));
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process().exitCode(), 0);

    // Port closed: its lock file is gone with it.
    if (lockFileUsed)
        QVERIFY2(!lockedBy(lockFile, pid), qPrintable(lockFile));
    else
        qInfo("the port took no lock file in /var/lock here; only the store is checked");
    // Nothing left beside it: a copy of record.db alone is the whole store.
    QVERIFY(!QFileInfo::exists(store + QStringLiteral("-wal")));
    QVERIFY(!QFileInfo::exists(store + QStringLiteral("-shm")));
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
