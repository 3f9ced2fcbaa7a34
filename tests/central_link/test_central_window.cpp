// The window with a server configured in tarnwick.ini: the status line tells
// the server's state and the rows waiting for it; with none configured the
// window and record.db are as they always were.

#include <QFile>
#include <QLabel>
#include <QtTest>

#include "db/sqlite_db.h"
#include "message_boxes.h"
#include "pty.h"
#include "record_table.h"
#include "server_fixture.h"
#include "settings_text.h"
#include "station/station.h"
#include "store/record_store.h"
#include "ui/elided_label.h"
#include "ui/tarnwick.h"
#include "window_controls.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

QStringList tablesOf(const QString& dir)
{
    sqlite::Db db = sqlite::Db::open(storePath(dir), sqlite::Db::Mode::ReadOnly);
    sqlite::Stmt read(db, QStringLiteral("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"));
    QStringList names;
    while (read.step())
        names << read.column(0).toString();
    return names;
}

struct Window {
    QTemporaryDir dir;
    Pty instrument;
    ScopedComPort com1 {1, instrument.slavePath()};
    MessageBoxAnswerer boxes;
    std::unique_ptr<Tarnwick> window;

    // settings: tarnwick.ini as the engineer wrote it; none when empty.
    explicit Window(const QByteArray& settings = {})
    {
        if (!settings.isEmpty())
            QVERIFY(writeSettings(dir.path(), settings));
        window = std::make_unique<Tarnwick>(dir.path());
        window->start();
        window->show();
    }
    QString status() const { return test::statusLine(*window)->fullText(); }
    // The server's reasons in its words and libpq's: the tooltip only.
    QString details() const { return test::statusLine(*window)->toolTip(); }
    void send(int frames)
    {
        for (int i = 0; i < frames; ++i)
            instrument.write(frame(quint16(i), 1, 2, 0, 4));
    }
};

} // namespace

class TestCentralWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qunsetenv("TARNWICK_CENTRAL");
        TARNWICK_START_TEST_SERVER(cluster_);
    }

    void init()
    {
        // A case that failed with the server stopped leaves it so.
        QVERIFY2(cluster_.running(), qPrintable(cluster_.error()));
    }

    void statusLineFollowsTheServer()
    {
        Window w(centralSettings(cluster_.conninfo(), QStringLiteral("window-station")));
        w.send(30);
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records"), std::int64_t(30), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(w.status().endsWith(QStringLiteral("Server: up to date")), 30000);

        QVERIFY2(cluster_.stop(), qPrintable(cluster_.error()));
        w.send(20);
        // libpq's words in the tooltip only; a short phrase on the line.
        QTRY_VERIFY2_WITH_TIMEOUT(
            test::statusLine(*w.window)->toolTip().contains(QStringLiteral("Server unreachable: "))
                && test::statusLine(*w.window)->toolTip().endsWith(QStringLiteral("(retrying), 20 row(s) waiting")),
            qPrintable(test::statusLine(*w.window)->toolTip()), 30000);
        QCOMPARE(test::statusSection(*w.window, StatusPanel::Server)->fullText(),
                 QStringLiteral("Server unreachable (retrying), 20 row(s) waiting"));
        QVERIFY(cluster_.start());
        QTRY_VERIFY_WITH_TIMEOUT(w.status().endsWith(QStringLiteral("Server: up to date")), 30000);
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records"), std::int64_t(50));
        QCOMPARE(w.boxes.count(), 0);
    }

    // The station as the program runs it, with its own intervals: its row of
    // station_status moves on while nothing is sent, well within the 10 s
    // an engineer may count on (it is written every 5 s).
    void healthRowMovesOnWhileIdle()
    {
        Window w(centralSettings(cluster_.conninfo(), QStringLiteral("idle-station")));
        w.send(5);
        QTRY_COMPARE_WITH_TIMEOUT(stationRows("idle-station"), std::int64_t(5), 30000);
        const QString first = QStringLiteral("SELECT updated_at FROM station_status WHERE station = 'idle-station'");
        QTRY_VERIFY_WITH_TIMEOUT(!cluster_.query(first).empty(), 30000);
        const QString since = cluster_.query(first).at(0).at(0);
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number(QStringLiteral("SELECT count(*) FROM station_status WHERE station = "
                                                                 "'idle-station' AND updated_at > '%1'")
                                                      .arg(since)),
                                  std::int64_t(1), 30000);
    }

    void replacedStoreIsForwardedToo()
    {
        // The file renamed under the running program: it opens a new store at
        // the path, and the forwarder follows it there.
        Window w(centralSettings(cluster_.conninfo(), QStringLiteral("moved-station")));
        w.send(10);
        QTRY_COMPARE_WITH_TIMEOUT(stationRows("moved-station"), std::int64_t(10), 30000);
        QVERIFY(QFile::rename(storePath(w.dir.path()), w.dir.filePath(QStringLiteral("moved.db"))));
        w.send(7);
        QTRY_COMPARE_WITH_TIMEOUT(stationRows("moved-station"), std::int64_t(17), 30000);
        QCOMPARE(cluster_.number("SELECT count(DISTINCT store) FROM station_records WHERE station = 'moved-station'"),
                 std::int64_t(2));
        QTRY_VERIFY_WITH_TIMEOUT(w.status().contains(QStringLiteral("Server: up to date")), 30000);
    }

    // Other records under the station's numbers on the server: its own go
    // all the same, and the status line tells until the operator has seen it.
    void otherRecordsOnTheServerAreTold()
    {
        Window w(centralSettings(cluster_.conninfo(), QStringLiteral("held-station")));
        w.send(5);
        QTRY_COMPARE_WITH_TIMEOUT(stationRows("held-station"), std::int64_t(5), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(w.status().endsWith(QStringLiteral("Server: up to date")), 30000);
        QString store;
        {
            sqlite::Db db = sqlite::Db::open(storePath(w.dir.path()), sqlite::Db::Mode::ReadOnly);
            sqlite::Stmt read(db, QStringLiteral("SELECT store FROM central_store"));
            QVERIFY(read.step());
            store = read.column(0).toString();
        }
        // Under the key the station's own rows get: the month of its clock.
        cluster_.query(QStringLiteral("INSERT INTO station_records (station, store, seq, time_text, reading0, month) "
                                      "SELECT 'held-station', '%1', g, 'other', -1, '%2' FROM generate_series(6, 8) g")
                           .arg(store, QDate::currentDate().toString(QStringLiteral("yyyy-MM-01"))));
        w.send(5);
        QTRY_COMPARE_WITH_TIMEOUT(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'held-station' "
                                                  "AND time_text IS DISTINCT FROM 'other'"),
                                  std::int64_t(10), 30000);
        const QString notice = QStringLiteral("The server held other records under this station's numbers");
        QTRY_VERIFY2_WITH_TIMEOUT(w.status().contains(notice), qPrintable(w.status()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(w.status().endsWith(QStringLiteral("Server: up to date")), 30000);
        QVERIFY2(w.status().contains(notice), qPrintable(w.status()));
        QTest::keyClick(test::DataGrid1(*w.window), Qt::Key_K, Qt::ControlModifier);
        QTRY_VERIFY2_WITH_TIMEOUT(!w.status().contains(notice), qPrintable(w.status()), 30000);
    }

    void noServerNoChange()
    {
        Window w;
        w.send(3);
        QTRY_VERIFY_WITH_TIMEOUT(w.status().split(QStringLiteral("  |  ")).contains(QStringLiteral("records: 3")),
                                 30000);
        QVERIFY2(!w.status().contains(QStringLiteral("Server")), qPrintable(w.status()));
        QCOMPARE(w.window->centralLink(), nullptr);
        QCOMPARE(tablesOf(w.dir.path()), QStringList {QStringLiteral("data")});
    }

    // A store that has been forwarded keeps its rows for the server while the
    // setting is gone, and says so; with the setting back they are sent.
    void forwardedStoreKeepsItsRowsWithTheSettingGone()
    {
        {
            Window w(centralSettings(cluster_.conninfo(), QStringLiteral("gone-station")));
            w.send(4);
            QTRY_COMPARE_WITH_TIMEOUT(stationRows("gone-station"), std::int64_t(4), 30000);
            w.window.reset();
            QVERIFY(QFile::remove(w.dir.filePath(QStringLiteral("tarnwick.ini"))));
            // The same folder, now without the setting.
            w.window = std::make_unique<Tarnwick>(w.dir.path());
            w.window->start();
            w.window->show();
            w.send(3);
            QTRY_VERIFY_WITH_TIMEOUT(w.status().split(QStringLiteral("  |  ")).contains(QStringLiteral("records: 7")),
                                     30000);
            QTRY_VERIFY2_WITH_TIMEOUT(
                w.details().contains(QStringLiteral("records were forwarded before"))
                    && w.status().endsWith(QStringLiteral("record(s) waiting for a usable server setting")),
                qPrintable(w.status()), 30000);
            w.window.reset();
            QCOMPARE(storedRows(storePath(w.dir.path())), std::int64_t(7));
            QVERIFY(writeSettings(w.dir.path(), centralSettings(cluster_.conninfo(), QStringLiteral("gone-station"))));
            w.window = std::make_unique<Tarnwick>(w.dir.path());
            w.window->start();
            QTRY_COMPARE_WITH_TIMEOUT(stationRows("gone-station"), std::int64_t(7), 30000);
            QCOMPARE(cluster_.number(
                         "SELECT count(DISTINCT (store, seq)) FROM station_records WHERE station = 'gone-station'"),
                     std::int64_t(7));
        }
    }

    void passwordInTheSettingIsRefused()
    {
        Window w(
            centralSettings(cluster_.conninfo() + QStringLiteral(" password=secret"), QStringLiteral("pw-station")));
        w.send(3);
        QTRY_VERIFY_WITH_TIMEOUT(w.status().split(QStringLiteral("  |  ")).contains(QStringLiteral("records: 3")),
                                 30000);
        QVERIFY2(w.status().contains(QStringLiteral("Server not used: "))
                     && w.details().contains(QStringLiteral("~/.pgpass")),
                 qPrintable(w.details()));
        QCOMPARE(tablesOf(w.dir.path()), QStringList {QStringLiteral("data")});
        QCOMPARE(cluster_.number("SELECT count(*) FROM station_records WHERE station = 'pw-station'"), std::int64_t(0));
    }

    // tarnwick.ini as docs/server.md shows it: a libpq host list naming a primary and
    // its standby, and a station name with commas, semicolons and quotes.
    void settingIsTakenAsWritten_data()
    {
        QTest::addColumn<QString>("conninfo"); // @dir: the server's socket folder, @port: its port
        QTest::addColumn<QString>("said");
        QTest::addColumn<bool>("forwarded");
        QTest::newRow("host list, the primary asked for")
            << "host=@dir/gone,@dir port=@port,@port dbname=postgres user=tarnwick target_session_attrs=read-write"
            << "Server: up to date" << true;
        // As an older version rewrote that line: the status line says what to do.
        QTest::newRow("line an older version rewrote")
            << "\"host=@dir/gone\", \"@dir port=@port\", \"@port dbname=postgres user=tarnwick "
               "target_session_attrs=read-write\""
            << "write it again as one line, as README shows" << false;
    }
    void settingIsTakenAsWritten()
    {
        QFETCH(QString, conninfo);
        QFETCH(QString, said);
        QFETCH(bool, forwarded);
        conninfo.replace(QStringLiteral("@dir"), cluster_.path())
            .replace(QStringLiteral("@port"), QString::number(cluster_.port()));
        const QString station = QStringLiteral("press 4; line 2, \"A\" \\ B");
        Window w("; line 2\n[central]\nconninfo=" + conninfo.toUtf8() + "\nstation=" + station.toUtf8() + "\n");
        w.send(5);
        QTRY_VERIFY_WITH_TIMEOUT(w.status().split(QStringLiteral("  |  ")).contains(QStringLiteral("records: 5")),
                                 30000);
        if (forwarded)
            QTRY_COMPARE_WITH_TIMEOUT(
                cluster_.number(
                    QStringLiteral("SELECT count(*) FROM station_records WHERE station = '%1'").arg(station)),
                std::int64_t(5), 30000);
        QTRY_VERIFY2_WITH_TIMEOUT(w.details().contains(said), qPrintable(w.details()), 30000);
        if (!forwarded) {
            QVERIFY2(w.status().contains(QStringLiteral("Server not used: ")), qPrintable(w.status()));
            QCOMPARE(tablesOf(w.dir.path()), QStringList {QStringLiteral("data")});
        }
    }

    // Rows the server lost are sent again, perhaps all between two looks of
    // the window: once they are, the status line says so until the operator
    // has seen it. Last: it empties the table under the other cases.
    void rowsSentAgainAreToldUntilSeen()
    {
        Window w(centralSettings(cluster_.conninfo(), QStringLiteral("resent-station")));
        w.send(10);
        QTRY_COMPARE_WITH_TIMEOUT(stationRows("resent-station"), std::int64_t(10), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(w.status().endsWith(QStringLiteral("Server: up to date")), 30000);
        bool ok = false;
        cluster_.query(QStringLiteral("TRUNCATE station_records"), &ok);
        QVERIFY2(ok, qPrintable(cluster_.error()));
        w.send(5);
        QTRY_COMPARE_WITH_TIMEOUT(stationRows("resent-station"), std::int64_t(15), 30000);
        const QString told = QStringLiteral("Server had lost 10 record(s); they were sent again");
        ElidedLabel* notice = test::statusSection(*w.window, StatusPanel::Notice);
        QTRY_VERIFY2_WITH_TIMEOUT(notice->isVisible() && notice->fullText() == told, qPrintable(w.status()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(w.status().endsWith(QStringLiteral("Server: up to date")), 30000);
        QCOMPARE(notice->fullText(), told);
        QTest::mouseClick(notice, Qt::LeftButton, {}, notice->rect().center());
        QTRY_VERIFY(!notice->isVisible());
        QVERIFY2(!w.status().contains(told), qPrintable(w.status()));
    }

private:
    std::int64_t stationRows(const char* station)
    {
        return cluster_.number(
            QStringLiteral("SELECT count(*) FROM station_records WHERE station = '%1'").arg(QLatin1String(station)));
    }

    PgCluster cluster_;
};

QTEST_MAIN(TestCentralWindow)
#include "test_central_window.moc"
