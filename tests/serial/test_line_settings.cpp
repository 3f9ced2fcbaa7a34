/*
 * Checks the text form of serial line settings, four comma-separated fields for baud rate, parity,
 * data bits and stop bits, in both directions. A test slot with a matching _data function runs
 * once per table row. Valid rows compare the parsed fields and then go through toString() and
 * parse() again; malformed rows must throw a ControlError whose message names the bad part and
 * quotes the input.
 */
#include <QtTest>

#include "common/control_error.h"
#include "serial/line_settings.h"

using tarnwick::ControlError;
using tarnwick::LineSettings;
using Parity = LineSettings::Parity;
using StopBits = LineSettings::StopBits;

// Makes the two enums known to Qt's meta-type system, through which the data tables store typed
// cells and QFETCH checks a column's type.
Q_DECLARE_METATYPE(LineSettings::Parity)
Q_DECLARE_METATYPE(LineSettings::StopBits)

class TestLineSettings : public QObject {
    Q_OBJECT
private slots:
    void parsesValidText_data();
    void parsesValidText();
    void rejectsMalformedText_data();
    void rejectsMalformedText();
    void defaultIsNineSixHundredNoParity();
};

void TestLineSettings::parsesValidText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("baud");
    QTest::addColumn<Parity>("parity");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<StopBits>("stopBits");
    // What toString() must give back. It differs from text only in the upper-case and the blanks
    // rows, as case and blanks are not kept.
    QTest::addColumn<QString>("canonical");

    QTest::newRow("instrument line") << "19200,e,8,1" << 19200 << Parity::Even << 8 << StopBits::One << "19200,e,8,1";
    QTest::newRow("no parity") << "9600,n,8,1" << 9600 << Parity::None << 8 << StopBits::One << "9600,n,8,1";
    QTest::newRow("odd, seven bits, two stops")
        << "1200,o,7,2" << 1200 << Parity::Odd << 7 << StopBits::Two << "1200,o,7,2";
    QTest::newRow("mark") << "300,m,8,1" << 300 << Parity::Mark << 8 << StopBits::One << "300,m,8,1";
    QTest::newRow("space") << "300,s,8,1" << 300 << Parity::Space << 8 << StopBits::One << "300,s,8,1";
    // The stop bits field is not always a whole number, so it cannot be read as an int.
    QTest::newRow("five bits, one and a half stops")
        << "110,n,5,1.5" << 110 << Parity::None << 5 << StopBits::OneAndHalf << "110,n,5,1.5";
    QTest::newRow("upper-case parity") << "19200,E,8,1" << 19200 << Parity::Even << 8 << StopBits::One << "19200,e,8,1";
    QTest::newRow("blanks around fields")
        << " 19200 , e , 8 , 1 " << 19200 << Parity::Even << 8 << StopBits::One << "19200,e,8,1";
    QTest::newRow("fast line") << "115200,n,8,1" << 115200 << Parity::None << 8 << StopBits::One << "115200,n,8,1";
}

void TestLineSettings::parsesValidText()
{
    QFETCH(QString, text);
    QFETCH(int, baud);
    QFETCH(Parity, parity);
    QFETCH(int, dataBits);
    QFETCH(StopBits, stopBits);
    QFETCH(QString, canonical);

    const LineSettings s = LineSettings::parse(text);
    QCOMPARE(s.baudRate, baud);
    QCOMPARE(s.parity, parity);
    QCOMPARE(s.dataBits, dataBits);
    QCOMPARE(s.stopBits, stopBits);
    QCOMPARE(s.toString(), canonical);
    QCOMPARE(LineSettings::parse(s.toString()), s);
}

void TestLineSettings::rejectsMalformedText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("mentions"); // the message must point at the bad part

    // With a wrong number of fields no single one can be blamed, so the message must show the
    // expected layout instead.
    QTest::newRow("empty") << ""
                           << "baud,parity";
    QTest::newRow("three fields") << "19200,e,8"
                                  << "baud,parity";
    QTest::newRow("five fields") << "19200,e,8,1,1"
                                 << "baud,parity";
    QTest::newRow("baud not a number") << "fast,e,8,1"
                                       << "baud rate";
    QTest::newRow("baud zero") << "0,e,8,1"
                               << "baud rate";
    QTest::newRow("baud negative") << "-9600,e,8,1"
                                   << "baud rate";
    // Does not fit a 32-bit int, whose largest value is 2147483647; it must be refused, not
    // wrapped round.
    QTest::newRow("baud too large") << "99999999999,e,8,1"
                                    << "baud rate";
    // The leading comma still leaves four fields, so this is a bad baud rate and not a bad count.
    QTest::newRow("baud missing") << ",e,8,1"
                                  << "baud rate";
    QTest::newRow("unknown parity") << "19200,x,8,1"
                                    << "parity";
    // Parity is exactly one letter: a word is refused even though its first letter would be valid.
    QTest::newRow("parity word") << "19200,even,8,1"
                                 << "parity";
    QTest::newRow("parity missing") << "19200,,8,1"
                                    << "parity";
    QTest::newRow("four data bits") << "19200,e,4,1"
                                    << "data bits";
    QTest::newRow("nine data bits") << "19200,e,9,1"
                                    << "data bits";
    QTest::newRow("data bits not a number") << "19200,e,x,1"
                                            << "data bits";
    QTest::newRow("stop bits 3") << "19200,e,8,3"
                                 << "stop bits";
    QTest::newRow("stop bits 0") << "19200,e,8,0"
                                 << "stop bits";
    QTest::newRow("stop bits missing") << "19200,e,8,"
                                       << "stop bits";
}

void TestLineSettings::rejectsMalformedText()
{
    QFETCH(QString, text);
    QFETCH(QString, mentions);
    try {
        LineSettings::parse(text);
        // Reached only if parse() did not throw; QFAIL records the failure and leaves the
        // function.
        QFAIL("malformed text was accepted");
    } catch (const ControlError& e) {
        QVERIFY2(e.message().contains(mentions), qPrintable(e.message()));
        QVERIFY2(e.message().contains(text), qPrintable(e.message()));
    }
}

void TestLineSettings::defaultIsNineSixHundredNoParity()
{
    // Settings that were never parsed must already describe a complete line.
    QCOMPARE(LineSettings {}.toString(), QStringLiteral("9600,n,8,1"));
}

QTEST_APPLESS_MAIN(TestLineSettings)
#include "test_line_settings.moc"
