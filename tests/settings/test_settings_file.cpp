#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "settings_file.h"

using namespace tarnwick;

class TestSettingsFile : public QObject {
    Q_OBJECT
private slots:
    void roundTripsEverySection();
    void missingFileReadsAsUnset();
    void damagedFileKeepsWhatCanBeRead();
    void damagedFileIsSavedOver();
    void unwritablePlacesSayWhy_data();
    void unwritablePlacesSayWhy();
    void savingOneSectionKeepsTheOthers();
};

void TestSettingsFile::roundTripsEverySection()
{
    QTemporaryDir dir;
    SettingsFile file(SettingsFile::pathIn(dir.path()));
    QCOMPARE(file.path(), QDir(dir.path()).filePath(QStringLiteral("tarnwick.ini")));

    PortSettings ports;
    ports.com[0] = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
    ports.com[2] = QStringLiteral("/dev/ttyS0");
    QCOMPARE(file.savePorts(ports), QString());
    QCOMPARE(file.saveCentral({QStringLiteral("host=db.example port=5433 dbname=line"), QStringLiteral("station-7")}), QString());
    QCOMPARE(file.saveUi({QStringLiteral("zh")}), QString());

    const SettingsFile again(file.path());
    QCOMPARE(again.ports(), ports);
    QCOMPARE(again.central().conninfo, QStringLiteral("host=db.example port=5433 dbname=line"));
    QCOMPARE(again.central().station, QStringLiteral("station-7"));
    QCOMPARE(again.ui().language, QStringLiteral("zh"));
    QCOMPARE(again.readProblem(), QString());

    // The file is plain ini with the sections an operator edits by hand.
    QFile raw(file.path());
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray text = raw.readAll();
    QVERIFY(text.contains("[ports]"));
    QVERIFY(text.contains("com1=/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0"));
    QVERIFY(!text.contains("com2="));
    QVERIFY(text.contains("[central]"));
    QVERIFY(text.contains("[ui]"));
}

void TestSettingsFile::missingFileReadsAsUnset()
{
    QTemporaryDir dir;
    const SettingsFile file(SettingsFile::pathIn(dir.path()));
    QCOMPARE(file.ports(), PortSettings {});
    QCOMPARE(file.central(), CentralSettings {});
    QCOMPARE(file.ui(), UiSettings {});
    QCOMPARE(file.readProblem(), QString());
    QVERIFY(!QFile::exists(file.path()));
}

void TestSettingsFile::damagedFileKeepsWhatCanBeRead()
{
    QTemporaryDir dir;
    const QString path = SettingsFile::pathIn(dir.path());
    QFile raw(path);
    QVERIFY(raw.open(QIODevice::WriteOnly));
    raw.write("[ports]\ncom2=/dev/ttyUSB7\n\x01\x02garbage without an equals sign\n[ui\nlanguage\n"
              "[ui]\nlanguage= EN \n");
    raw.close();

    const SettingsFile file(path);
    QCOMPARE(file.ports().com[1], QStringLiteral("/dev/ttyUSB7"));
    QCOMPARE(file.ports().com[0], QString());
    QCOMPARE(file.ui().language, QStringLiteral("en"));
}

void TestSettingsFile::damagedFileIsSavedOver()
{
    QTemporaryDir dir;
    SettingsFile file(SettingsFile::pathIn(dir.path()));
    QFile raw(file.path());
    QVERIFY(raw.open(QIODevice::WriteOnly));
    raw.write("[ports]\ncom2=/dev/ttyUSB7\n\x01\x02garbage without an equals sign\n");
    raw.close();

    PortSettings ports = file.ports();
    ports.com[0] = QStringLiteral("/dev/ttyUSB1");
    QCOMPARE(file.savePorts(ports), QString());
    QCOMPARE(file.ports(), ports);
    QCOMPARE(file.readProblem(), QString());
}

void TestSettingsFile::unwritablePlacesSayWhy_data()
{
    QTest::addColumn<QString>("blocker");
    // Root may write any folder, so the blockers are ones no user gets past.
    QTest::newRow("folder is a file") << QStringLiteral("folder");
    QTest::newRow("ini is a folder") << QStringLiteral("ini");
}

void TestSettingsFile::unwritablePlacesSayWhy()
{
    QFETCH(QString, blocker);
    QTemporaryDir dir;
    QString path;
    if (blocker == QLatin1String("folder")) {
        QFile file(dir.filePath(QStringLiteral("plain")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        path = SettingsFile::pathIn(file.fileName());
    } else {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("tarnwick.ini")));
        path = SettingsFile::pathIn(dir.path());
    }
    SettingsFile file(path);
    PortSettings ports;
    ports.com[0] = QStringLiteral("/dev/ttyUSB0");
    const QString problem = file.savePorts(ports);
    QVERIFY2(problem.contains(QDir::toNativeSeparators(path)), qPrintable(problem));
    // Reading such a place still works, as unset.
    QCOMPARE(file.ports(), PortSettings {});
}

void TestSettingsFile::savingOneSectionKeepsTheOthers()
{
    QTemporaryDir dir;
    SettingsFile file(SettingsFile::pathIn(dir.path()));
    QFile raw(file.path());
    QVERIFY(raw.open(QIODevice::WriteOnly));
    raw.write("[central]\nconninfo=service=line\n[ui]\nlanguage=zh\n");
    raw.close();

    PortSettings ports;
    ports.com[3] = QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
    QCOMPARE(file.savePorts(ports), QString());
    QCOMPARE(file.central().conninfo, QStringLiteral("service=line"));
    QCOMPARE(file.ui().language, QStringLiteral("zh"));
    QCOMPARE(file.ports(), ports);
}

QTEST_GUILESS_MAIN(TestSettingsFile)
#include "test_settings_file.moc"
