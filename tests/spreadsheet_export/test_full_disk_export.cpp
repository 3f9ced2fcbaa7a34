// An export onto a disk that fills up: the operator is told the system's
// reason in the program's language, nothing else reaches stderr, and no
// file is left or replaced. The built program's --export is run, as a
// script runs it, into a small tmpfs of the test's own.

#include <cerrno>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "record_fixture.h"
#include "running_program.h"

#ifndef TARNWICK_EXECUTABLE
#error "TARNWICK_EXECUTABLE must name the built program"
#endif

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Set by main: this process has mount points of its own, so a tmpfs mounted
// here is seen by nobody else and goes away with the process, however it ends.
bool privateMounts = false;

bool enterPrivateMountNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// More than the small disk holds in either format.
constexpr int kRows = 20000;

// Takes every free block of the file system at dir, to the last byte.
void fill(const QString& dir)
{
    QFile file(QDir(dir).filePath(QStringLiteral("filler")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(4096, 'f');
    while (file.write(block) == block.size()) {
    }
    while (file.write("f", 1) == 1) {
    }
}

} // namespace

class FullDiskExportTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir programDir_;
    QString program_;

private slots:
    void initTestCase()
    {
        QVERIFY(programDir_.isValid());
        program_ = RunningProgram::copyInto(QStringLiteral(TARNWICK_EXECUTABLE), programDir_.path());
        QVERIFY2(!program_.isEmpty(), "cannot copy the program");
        sqlite::Db db = createRecordDb(programDir_.filePath(QStringLiteral("record.db")));
        insertGenerated(db, 0, kRows);
    }

    void reasonInTheProgramsLanguage_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("filled"); // no byte free, or some but too few
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("saying");
        const QString english = QStringLiteral("No space left on device");
        const QString chinese = QStringLiteral("磁盘上没有剩余空间");
        for (const QString& name : {QStringLiteral("out.csv"), QStringLiteral("out.xlsx")}) {
            const QString en = name.endsWith(QLatin1String(".csv")) ? QStringLiteral("Cannot write ")
                                                                    : QStringLiteral("Cannot write the workbook ");
            const QString zh = name.endsWith(QLatin1String(".csv")) ? QStringLiteral("无法写入 ")
                                                                    : QStringLiteral("无法写入工作簿 ");
            for (const bool filled : {true, false}) {
                const char* room = filled ? "no byte free" : "too little room";
                QTest::addRow("%s, %s, English", qPrintable(name), room) << name << "en" << filled << english << en;
                QTest::addRow("%s, %s, Chinese", qPrintable(name), room) << name << "zh" << filled << chinese << zh;
            }
        }
    }

    void reasonInTheProgramsLanguage()
    {
        QFETCH(QString, name);
        QFETCH(QString, language);
        QFETCH(bool, filled);
        QFETCH(QString, reason);
        QFETCH(QString, saying);
        if (!privateMounts)
            QSKIP("mounting a small tmpfs needs a private mount namespace (CAP_SYS_ADMIN), which this process "
                  "could not enter");
        QTemporaryDir mountPoint;
        QVERIFY(mountPoint.isValid());
        const QByteArray where = QFile::encodeName(mountPoint.path());
        if (::mount("tmpfs", where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0)
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs: %1").arg(qt_error_string(errno))));
        auto unmount = qScopeGuard([&] { ::umount2(where.constData(), MNT_DETACH); });

        QFile ini(programDir_.filePath(QStringLiteral("tarnwick.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[ui]\nlanguage=" + language.toLatin1() + "\n");
        ini.close();
        // An older export of that name, which a failed one leaves as it was.
        const QString target = mountPoint.filePath(name);
        QFile older(target);
        QVERIFY(older.open(QIODevice::WriteOnly));
        older.write("older export");
        older.close();
        if (filled)
            fill(mountPoint.path());
        const QStringList before = QDir(mountPoint.path()).entryList(QDir::Files | QDir::Hidden);

        QProcess process;
        process.setWorkingDirectory(programDir_.path());
        process.start(program_, {QStringLiteral("--export"), target});
        QVERIFY2(process.waitForStarted(30000), qPrintable(process.errorString()));
        QVERIFY(process.waitForFinished(120000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);

        // One line, the program's own: nothing a library printed before it.
        const QString err = QString::fromUtf8(process.readAllStandardError());
        const QStringList lines = err.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(QStringLiteral("tarnwick: ") + saying + target), qPrintable(err));
        QVERIFY2(lines[0].contains(reason), qPrintable(err));
        for (const char* other : {"Unknown error", "ZIP_ERRNO", "Zip", "[ERROR]"})
            QVERIFY2(!lines[0].contains(QLatin1String(other)), qPrintable(err));

        QCOMPARE(QDir(mountPoint.path()).entryList(QDir::Files | QDir::Hidden), before);
        QCOMPARE(readAll(target), QByteArray("older export"));
    }
};

int main(int argc, char** argv)
{
    // Before any thread exists: the namespace is the calling thread's alone.
    privateMounts = enterPrivateMountNamespace();
    QCoreApplication app(argc, argv);
    FullDiskExportTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_full_disk_export.moc"
