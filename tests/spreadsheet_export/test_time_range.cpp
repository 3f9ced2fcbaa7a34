/*
 * Checks how typed time texts become the bounds of a range, written as 14-digit strings of year,
 * month, day, hour, minute and second. One table feeds single texts through parseRangeEnd for both
 * ends; the other feeds pairs through parseTimeRange and checks the bounds together with the error
 * text. Qt Test pairs each test slot with the slot of the same name plus "_data" and runs the test
 * once per row, so the cases share no state and a failing row does not stop the rest.
 */
#include <QTest>

#include "spreadsheet_export/time_range.h"

using namespace tarnwick::spreadsheet;

class TimeRangeTest : public QObject {
    Q_OBJECT

private slots:
    // Each row streams its values in the order of the addColumn calls, and all three must be
    // present. A refused text has "" in both result columns, since it must fail for either end.
    void rangeEnds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("from"); // "" when the text is refused
        QTest::addColumn<QString>("to");
        QTest::newRow("date") << "2026-12-22"
                              << "20261222000000"
                              << "20261222235959";
        // A text names a span as long as its smallest given unit, and the two ends are its first
        // and last second. Here 08:30 gives 083000 as a start and 083059 as an end; with seconds
        // given, both ends are equal.
        QTest::newRow("minute") << "2026-12-22T08:30"
                                << "20261222083000"
                                << "20261222083059";
        QTest::newRow("second") << "2026-12-22T08:30:15"
                                << "20261222083015"
                                << "20261222083015";
        QTest::newRow("midnight") << "2026-01-01T00:00:00"
                                  << "20260101000000"
                                  << "20260101000000";
        QTest::newRow("last second of a year") << "2026-12-31T23:59:59"
                                               << "20261231235959"
                                               << "20261231235959";
        // 2024 is a leap year and 2023 is not, so this row and the next show that the day is
        // checked against the real calendar and not just against 31.
        QTest::newRow("leap day") << "2024-02-29"
                                  << "20240229000000"
                                  << "20240229235959";
        QTest::newRow("no leap day") << "2023-02-29"
                                     << ""
                                     << "";
        QTest::newRow("month 13") << "2026-13-01"
                                  << ""
                                  << "";
        QTest::newRow("day 0") << "2026-12-00"
                               << ""
                               << "";
        QTest::newRow("hour 24") << "2026-12-22T24:00"
                                 << ""
                                 << "";
        QTest::newRow("minute 60") << "2026-12-22T08:60"
                                   << ""
                                   << "";
        // Seconds stop at 59, so a leap second is refused too.
        QTest::newRow("second 60") << "2026-12-22T08:30:60"
                                   << ""
                                   << "";
        QTest::newRow("year alone") << "2026"
                                    << ""
                                    << "";
        QTest::newRow("month alone") << "2026-12"
                                     << ""
                                     << "";
        QTest::newRow("hour alone") << "2026-12-22T08"
                                    << ""
                                    << "";
        QTest::newRow("one-digit month") << "2026-1-22"
                                         << ""
                                         << "";
        QTest::newRow("space for T") << "2026-12-22 08:30"
                                     << ""
                                     << "";
        // The output format is not accepted as input: a result cannot be passed through the parser
        // again.
        QTest::newRow("stored form") << "20261222083000"
                                     << ""
                                     << "";
        QTest::newRow("zone") << "2026-12-22T08:30:00Z"
                              << ""
                              << "";
        QTest::newRow("fraction") << "2026-12-22T08:30:00.5"
                                  << ""
                                  << "";
        QTest::newRow("trailing space") << "2026-12-22 "
                                        << ""
                                        << "";
        // The year is in full-width digits, which Unicode also classes as decimal digits. Only
        // ASCII digits may pass, so a check with QChar::isDigit alone would break this row.
        QTest::newRow("other digits") << QString::fromUtf8("２０２６-12-22") << ""
                                      << "";
        QTest::newRow("quote") << "2026-12-22'"
                               << ""
                               << "";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
    }

    // A refusal arrives as an empty optional, which value_or turns into an empty string to match
    // the "" in the table. QCOMPARE leaves the function on a mismatch, so the To end is compared
    // only once From has matched.
    void rangeEnds()
    {
        QFETCH(QString, text);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QCOMPARE(parseRangeEnd(text, RangeEnd::From).value_or(QString()), from);
        QCOMPARE(parseRangeEnd(text, RangeEnd::To).value_or(QString()), to);
    }

    // An empty input leaves that side open and is no error here, although parseRangeEnd refuses an
    // empty text.
    void ranges_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("rangeFrom");
        QTest::addColumn<QString>("rangeTo");
        QTest::addColumn<QString>("error"); // a part of the message, "" for none
        QTest::newRow("all") << ""
                             << ""
                             << ""
                             << ""
                             << "";
        // The same date on both sides covers the whole day, because the end is widened to 235959.
        QTest::newRow("one day") << "2026-12-22"
                                 << "2026-12-22"
                                 << "20261222000000"
                                 << "20261222235959"
                                 << "";
        QTest::newRow("from only") << "2026-12-22T08:00"
                                   << ""
                                   << "20261222080000"
                                   << ""
                                   << "";
        QTest::newRow("to only") << ""
                                 << "2026-12-22T08:00"
                                 << ""
                                 << "20261222080059"
                                 << "";
        QTest::newRow("one second") << "2026-12-22T08:00:05"
                                    << "2026-12-22T08:00:05"
                                    << "20261222080005"
                                    << "20261222080005"
                                    << "";
        QTest::newRow("from after to") << "2026-12-23"
                                       << "2026-12-22"
                                       << ""
                                       << ""
                                       << "after";
        // Both texts lie in the same minute, so the order check has to look at the seconds: 080030
        // is after 080010.
        QTest::newRow("from after to within a minute") << "2026-12-22T08:00:30"
                                                       << "2026-12-22T08:00:10"
                                                       << ""
                                                       << ""
                                                       << "after";
        QTest::newRow("bad from") << "22.12.2026"
                                  << ""
                                  << ""
                                  << ""
                                  << "--from 22.12.2026";
        // The start is valid here, yet both bounds are expected empty: an error leaves no
        // half-filled range. The message must name the option and repeat the text as typed.
        QTest::newRow("bad to") << "2026-12-22"
                                << "tomorrow"
                                << ""
                                << ""
                                << "--to tomorrow";
    }

    void ranges()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, rangeFrom);
        QFETCH(QString, rangeTo);
        QFETCH(QString, error);
        const ParsedRange parsed = parseTimeRange(from, to);
        QCOMPARE(parsed.range.from, rangeFrom);
        QCOMPARE(parsed.range.to, rangeTo);
        // The branch is needed because every string contains the empty string, so contains("")
        // would pass even with an unexpected error. For failing rows only a fragment is matched,
        // which leaves the rest of the wording free to change.
        if (error.isEmpty())
            QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
        else
            QVERIFY2(parsed.error.contains(error), qPrintable(parsed.error));
    }
};

// Supplies main() with a QCoreApplication, so the test runs without a display. The moc include
// after it is needed because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TimeRangeTest)
#include "test_time_range.moc"
