/*
 * Checks the decoder that turns a terminal's PARMRK stream back into the bytes on the line, with
 * one mark per byte for a line error. In such a stream 0xFF 0xFF is one good 0xFF, and 0xFF 0x00
 * followed by a byte is that byte received with an error. One table serves two tests, whole and
 * cut into chunks, because the decoder keeps an unfinished sequence between calls and decode()
 * appends to its outputs.
 */
#include <vector>

#include <QtTest>

#include "pty.h"
#include "serial/parmrk_decoder.h"

using tarnwick::ParmrkDecoder;

namespace {

using tarnwick::test::bytes;

// Gives failed comparisons a readable pattern: false, true, false becomes ".x.".
QString markString(const std::vector<bool>& marks)
{
    QString s;
    for (bool m : marks)
        s.append(m ? QLatin1Char('x') : QLatin1Char('.'));
    return s;
}

} // namespace

class TestParmrkDecoder : public QObject {
    Q_OBJECT
private slots:
    void decodesStream_data();
    void decodesStream();
    void decodesWhateverTheChunking_data() { decodesStream_data(); }
    void decodesWhateverTheChunking();
    void resetForgetsCutSequence();
};

void TestParmrkDecoder::decodesStream_data()
{
    QTest::addColumn<QByteArray>("marked"); // as the terminal delivers it
    QTest::addColumn<QByteArray>("expected"); // the bytes on the line
    QTest::addColumn<QString>("marks"); // '.' good, 'x' line error

    QTest::newRow("plain bytes") << bytes({0x01, 0xFE, 0xFD, 0x00}) << bytes({0x01, 0xFE, 0xFD, 0x00}) << "....";
    QTest::newRow("doubled 0xFF") << bytes({0xFF, 0xFF}) << bytes({0xFF}) << ".";
    QTest::newRow("two 0xFF in a row") << bytes({0xFF, 0xFF, 0xFF, 0xFF}) << bytes({0xFF, 0xFF}) << "..";
    QTest::newRow("parity error") << bytes({0x10, 0xFF, 0x00, 0x41, 0x20}) << bytes({0x10, 0x41, 0x20}) << ".x.";
    // The third byte of a mark is taken as it is, so this 0xFF does not start a new sequence.
    QTest::newRow("parity error on 0xFF") << bytes({0xFF, 0x00, 0xFF}) << bytes({0xFF}) << "x";
    QTest::newRow("break") << bytes({0x33, 0xFF, 0x00, 0x00, 0x34}) << bytes({0x33, 0x00, 0x34}) << ".x.";
    QTest::newRow("zero after doubled 0xFF is data")
        << bytes({0xFF, 0xFF, 0x00, 0x05}) << bytes({0xFF, 0x00, 0x05}) << "...";
    QTest::newRow("frame holding 0xFF readings")
        << bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFD})
        << bytes({0xFE, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFD}) << "............";
    // No valid sequence starts like this; both bytes are kept and only the 0xFF is marked.
    QTest::newRow("stray 0xFF distrusted") << bytes({0xFF, 0x41}) << bytes({0xFF, 0x41}) << "x.";
}

void TestParmrkDecoder::decodesStream()
{
    QFETCH(QByteArray, marked);
    QFETCH(QByteArray, expected);
    QFETCH(QString, marks);

    ParmrkDecoder decoder;
    QByteArray out;
    std::vector<bool> outMarks;
    const std::size_t bad = decoder.decode(marked, out, outMarks);
    QCOMPARE(out.toHex(' '), expected.toHex(' '));
    QCOMPARE(markString(outMarks), marks);
    QCOMPARE(qsizetype(bad), marks.count(QLatin1Char('x')));
    // Each row ends on a complete sequence, so nothing may be held back.
    QVERIFY(!decoder.pending());
}

void TestParmrkDecoder::decodesWhateverTheChunking()
{
    QFETCH(QByteArray, marked);
    QFETCH(QByteArray, expected);
    QFETCH(QString, marks);

    // Every split into two chunks, and one byte at a time.
    for (qsizetype cut = 0; cut <= marked.size(); ++cut) {
        // A new decoder for each cut, so nothing carries over. The first and last cuts also try an
        // empty chunk.
        ParmrkDecoder decoder;
        QByteArray out;
        std::vector<bool> outMarks;
        decoder.decode(marked.left(cut), out, outMarks);
        decoder.decode(marked.mid(cut), out, outMarks);
        QCOMPARE(out.toHex(' '), expected.toHex(' '));
        QCOMPARE(markString(outMarks), marks);
    }
    ParmrkDecoder decoder;
    QByteArray out;
    std::vector<bool> outMarks;
    for (char c : marked)
        decoder.decode(&c, 1, out, outMarks);
    QCOMPARE(out.toHex(' '), expected.toHex(' '));
    QCOMPARE(markString(outMarks), marks);
}

void TestParmrkDecoder::resetForgetsCutSequence()
{
    ParmrkDecoder decoder;
    QByteArray out;
    std::vector<bool> marks;
    // 0x01 comes out at once, while 0xFF 0x00 waits for its third byte.
    decoder.decode(bytes({0x01, 0xFF, 0x00}), out, marks);
    QVERIFY(decoder.pending());
    decoder.reset();
    QVERIFY(!decoder.pending());
    // The byte after the discarded stretch is plain data, not the tail of a mark.
    decoder.decode(bytes({0x42}), out, marks);
    // Without the reset, 0x42 would have completed the mark and come out as a line error.
    QCOMPARE(out.toHex(' '), bytes({0x01, 0x42}).toHex(' '));
    QCOMPARE(markString(marks), QStringLiteral(".."));
}

QTEST_APPLESS_MAIN(TestParmrkDecoder)
#include "test_parmrk_decoder.moc"
