// The real program, killed with SIGKILL while frames stream in faster than
// the line could carry them, started again on what it left behind.

#include <cerrno>
#include <csignal>
#include <random>

#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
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

// The instrument is played ten times faster than the line's pace.
constexpr double kFramesPerSecond = 10 * kLineFramesPerSecond;

int envInt(const char* name, int fallback)
{
    const QByteArray v = qgetenv(name);
    bool ok = false;
    const int n = v.toInt(&ok);
    return ok && n > 0 ? n : fallback;
}

} // namespace

class TestKilled : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void rowsSurviveKillAtRandomMoments();

private:
    QTemporaryDir dir_;
    QString program_;
    QString store_;
    std::mt19937 rng_;
};

void TestKilled::initTestCase()
{
    QVERIFY(dir_.isValid());
    // The program keeps record.db beside itself, so a copy runs on a store of its own.
    program_ = RunningProgram::copyInto(QStringLiteral(TARNWICK_EXECUTABLE), dir_.path());
    QVERIFY(!program_.isEmpty());
    store_ = dir_.filePath(QStringLiteral("record.db"));
    const std::uint32_t seed = faultSeed();
    qInfo("seed %u (TARNWICK_FAULT_SEED repeats it)", seed);
    rng_.seed(seed);
}

void TestKilled::rowsSurviveKillAtRandomMoments()
{
    const int rounds = envInt("TARNWICK_KILL_ROUNDS", 4);
    std::int64_t nextSeq = 0; // sequence rows in the store so far
    std::int64_t totalRows = 0; // with the probe rows

    for (int round = 0; round < rounds; ++round) {
        RunningProgram run(program_);
        QVERIFY2(run.start(), qPrintable(run.errorString()));
        Pty& pty = run.instrument();
        QProcess& child = run.process();
        const QByteArray where = "round " + QByteArray::number(round) + ": ";

        QVERIFY2(run.waitForPort(), (where + "the program ended at start-up or never set its port up").constData());

        // Probe until one probe row shows that the program has its port open
        // and past its start-up discard.
        sqlite::Db reader = sqlite::Db::open(store_, sqlite::Db::Mode::ReadOnly);
        bool listening = false;
        for (int attempt = 0; attempt < 10 && !listening; ++attempt) {
            QVERIFY(pty.write(sequenceFrame(kProbe)));
            QElapsedTimer wait;
            wait.start();
            while (!listening && wait.elapsed() < 2000) {
                try {
                    listening = rowCount(reader) > totalRows;
                } catch (const sqlite::Error&) {
                }
                if (!listening)
                    QThread::msleep(5);
            }
        }
        QVERIFY2(listening, (where + "no row for a frame sent once the port was open").constData());

        // Stream, watching from outside what is committed, until the kill.
        const int killAfterMs = 100 + int(rng_() % 1100);
        QByteArray outgoing;
        std::uint32_t queued = 0;
        std::int64_t written = 0;
        std::int64_t visible = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < killAfterMs) {
            const auto due = std::uint32_t(double(clock.nsecsElapsed()) / 1e9 * kFramesPerSecond) + 1;
            if (due > queued) {
                outgoing += sequenceFrames(std::uint32_t(nextSeq) + queued, due - queued);
                queued = due;
            }
            // Never wait on the terminal: a program that stops reading must not stop the test.
            const ssize_t n = ::write(pty.masterFd(), outgoing.constData(), size_t(outgoing.size()));
            if (n > 0) {
                outgoing.remove(0, n);
                written += n;
            }
            try {
                visible = std::max(visible, rowCount(reader));
            } catch (const sqlite::Error&) {
            }
            QThread::msleep(2);
        }
        QVERIFY2(child.state() == QProcess::Running, (where + "the program ended before the kill").constData());
        QCOMPARE(::kill(pid_t(child.processId()), SIGKILL), 0);
        QVERIFY(child.waitForFinished(10000));
        reader = sqlite::Db();

        QCOMPARE(integrityCheck(store_), QStringLiteral("ok"));
        const std::vector<std::int64_t> all = sequenceInStore(store_);
        const std::vector<std::int64_t> seqs = withoutProbes(all);
        QVERIFY2(std::int64_t(all.size()) >= visible,
                 qPrintable(QStringLiteral("round %1: %2 rows were visible before the kill, %3 after")
                                .arg(round)
                                .arg(visible)
                                .arg(all.size())));
        const QString mismatch = sequenceMismatch(seqs);
        QVERIFY2(mismatch.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(mismatch)));
        const std::int64_t received = std::int64_t(seqs.size()) - nextSeq;
        QVERIFY(received >= 0);
        QVERIFY(received <= written / 12);
        qInfo("round %d: killed after %d ms; %lld of %lld frames written were stored, %lld rows were visible", round,
              killAfterMs, qlonglong(received), qlonglong(written / 12), qlonglong(visible));
        nextSeq = std::int64_t(seqs.size());
        totalRows = std::int64_t(all.size());
    }
    QVERIFY(nextSeq > 0);
}

QTEST_GUILESS_MAIN(TestKilled)
#include "test_killed.moc"
