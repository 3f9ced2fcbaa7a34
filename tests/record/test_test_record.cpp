/*
 * Checks how five raw readings and a reception time become the fields of a record. A table of
 * readings goes through testRecordFields(), and the time text is compared with fixed dates and
 * with the running clock. The clock test depends on main, which sets a fixed time zone before any
 * test runs.
 */
#include <ctime>

#include <QCoreApplication>
#include <QDateTime>
#include <QTest>
#include <QTimeZone>

#include "record/test_record.h"

using namespace tarnwick;

class TestTestRecord : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the five raw readings and then the expected fields. The fourth reading has no
    // number of its own in the record: it decides the result.
    void fieldsFromReadings_data()
    {
        QTest::addColumn<QList<int>>("readings");
        QTest::addColumn<int>("reading0");
        QTest::addColumn<double>("reading1");
        QTest::addColumn<int>("reading2");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("reading4");
        // 123 is in tenths and becomes 12.3; the 0 in fourth place becomes PASS.
        QTest::newRow("example frame") << QList<int> {257, 123, 2, 0, 16} << 257 << 12.3 << 2 << "PASS" << 16;
        QTest::newRow("tenths of 5") << QList<int> {0, 5, 0, 0, 0} << 0 << 0.5 << 0 << "PASS" << 0;
        QTest::newRow("reading1 zero") << QList<int> {1, 0, 1, 0, 1} << 1 << 0.0 << 1 << "PASS" << 1;
        // The largest 16-bit value must stay positive: 65535 in tenths is 6553.5.
        QTest::newRow("reading1 max") << QList<int> {65535, 65535, 65535, 0, 65535} << 65535 << 6553.5 << 65535
                                      << "PASS" << 65535;
        QTest::newRow("reading3 one") << QList<int> {0, 0, 0, 1, 0} << 0 << 0.0 << 0 << "FAIL" << 0;
        QTest::newRow("reading3 two") << QList<int> {0, 0, 0, 2, 0} << 0 << 0.0 << 0 << "FAIL" << 0;
        // 256 has a low byte of 0, so a test of that byte alone would wrongly give PASS.
        QTest::newRow("reading3 256") << QList<int> {0, 0, 0, 256, 0} << 0 << 0.0 << 0 << "FAIL" << 0;
    }

    void fieldsFromReadings()
    {
        QFETCH(QList<int>, readings);
        Readings slotValues {};
        for (int i = 0; i < readings.size(); ++i)
            slotValues[std::size_t(i)] = readings[i];
        // One-digit hour, minute and second show that each is padded to two digits: 9:05:07
        // becomes 090507.
        const QDateTime when(QDate(2026, 12, 22), QTime(9, 5, 7));
        const TestRecordFields fields = testRecordFields(slotValues, receptionTimeText(when));
        QCOMPARE(fields[0].toString(), QStringLiteral("20261222090507"));
        // The stored type is checked separately because toInt() would also convert a double or a
        // text without complaint.
        QCOMPARE(fields[1].typeId(), QMetaType::Int);
        QTEST(fields[1].toInt(), "reading0");
        QCOMPARE(fields[2].typeId(), QMetaType::Double);
        QTEST(fields[2].toDouble(), "reading1");
        QTEST(fields[3].toInt(), "reading2");
        QTEST(fields[4].toString(), "result");
        QTEST(fields[5].toInt(), "reading4");
    }

    void timeTextIsFourteenDigitsOnTheTwentyFourHourClock()
    {
        const QString before = receptionTimeText(QDateTime::currentDateTime());
        const QString now = currentReceptionTimeText();
        const QString after = receptionTimeText(QDateTime::currentDateTime());
        // With a fixed width and the largest unit first, comparing the texts compares the times.
        // Taking one before and one after allows for the second changing in between.
        QVERIFY2(now >= before && now <= after, qPrintable(now));
        QCOMPARE(receptionTimeText(QDateTime(QDate(2027, 1, 2), QTime(23, 59, 59))), QStringLiteral("20270102235959"));
        QCOMPARE(receptionTimeText(QDateTime(QDate(2027, 1, 2), QTime(0, 0, 0))), QStringLiteral("20270102000000"));
        QCOMPARE(receptionTimeText(QDateTime(QDate(2026, 12, 22), QTime(8, 5, 9))), QStringLiteral("20261222080509"));
    }

    // main runs the test in a zone 5 h 45 min east of UTC, so local time and
    // UTC give different texts.
    void receptionTimeIsLocalTimeNotUtc()
    {
        constexpr qint64 kOffset = 5 * 3600 + 45 * 60;
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const QString now = currentReceptionTimeText();
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        QStringList local;
        QStringList utc;
        // Collects the text of each second the call may have fallen in, usually one or two. Local
        // time is worked out by adding 20700 seconds to UTC, so the expected value does not rely
        // on the zone conversion under test.
        for (qint64 t = before; t <= after; ++t) {
            const QDateTime inUtc = QDateTime::fromSecsSinceEpoch(t, Qt::UTC);
            utc << inUtc.toString(QStringLiteral("yyyyMMddHHmmss"));
            local << inUtc.addSecs(kOffset).toString(QStringLiteral("yyyyMMddHHmmss"));
        }
        QVERIFY2(local.contains(now), qPrintable(now + QStringLiteral(" is not local time ") + local.join(u',')));
        QVERIFY2(!utc.contains(now), qPrintable(now + QStringLiteral(" is UTC")));
        // Confirms that the zone set in main is really in force; without it the two checks above
        // would prove little.
        QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), int(kOffset));
    }
};

// Written out instead of using QTEST_MAIN so that the zone is set before Qt handles any time. In a
// POSIX zone rule the offset counts westward, hence the minus sign for a zone east of UTC.
int main(int argc, char** argv)
{
    // POSIX zone rules need no time zone database: 5:45 east of UTC, no summer time.
    qputenv("TZ", "TWK-05:45");
    ::tzset();
    QCoreApplication app(argc, argv);
    TestTestRecord test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_test_record.moc"
