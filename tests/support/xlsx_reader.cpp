/*
 * Reads .xlsx files back for checks by running the unzip tool on one archive entry at a time and
 * walking the XML with a stream reader. The workbook's constructor loads the sheet names, shared
 * strings and number formats once, while the sheet cells and column widths are unpacked anew on
 * each call. Shared strings and formats are therefore those of the file at construction; a file
 * rewritten later needs a new workbook object. An entry that cannot be read comes back as empty
 * bytes, which the parsers take as nothing to list.
 */
#include "xlsx_reader.h"

#include <QDate>
#include <QProcess>
#include <QXmlStreamReader>

namespace tarnwick::test {

namespace {

// Runs unzip to its end and returns what it wrote to standard output, even when it failed. The
// exit code is -1 when unzip did not start or crashed; a caller that passes no exitCode cannot
// tell a missing entry from an empty one.
QByteArray runUnzip(const QStringList& arguments, int* exitCode = nullptr)
{
    QProcess unzip;
    // Keeps unzip's messages on standard error out of the entry's bytes.
    unzip.setProcessChannelMode(QProcess::SeparateChannels);
    unzip.start(QStringLiteral("unzip"), arguments);
    if (!unzip.waitForStarted()) {
        if (exitCode)
            *exitCode = -1;
        return {};
    }
    unzip.closeWriteChannel();
    QByteArray output;
    while (unzip.state() != QProcess::NotRunning) {
        unzip.waitForReadyRead(-1);
        output += unzip.readAllStandardOutput();
    }
    // Output that arrived between the last read and the exit is still buffered and would be lost
    // without this read.
    output += unzip.readAllStandardOutput();
    if (exitCode)
        *exitCode = unzip.exitStatus() == QProcess::NormalExit ? unzip.exitCode() : -1;
    return output;
}

// "AB12" -> column 27, row 11 (0-based).
bool parseRef(QStringView ref, int* row, int* column)
{
    int c = 0;
    qsizetype i = 0;
    while (i < ref.size() && ref[i] >= u'A' && ref[i] <= u'Z') {
        // Letters are base-26 digits with A as 1, not 0: for "AB", A gives 1, then B gives 1 * 26
        // + 2 = 28, which is index 27 once 1 is taken off.
        c = c * 26 + (ref[i].unicode() - u'A' + 1);
        ++i;
    }
    bool ok = false;
    const int r = ref.mid(i).toInt(&ok);
    // Both parts are required: "12" has no letters and "AB" leaves no number. The outputs are
    // written only on success.
    if (i == 0 || !ok)
        return false;
    *row = r - 1;
    *column = c - 1;
    return true;
}

// The text of an element holding runs (<is>, <si>): every <t> inside it.
QString readRuns(QXmlStreamReader& xml)
{
    QString text;
    // Copied, because the view that name() returns does not outlive the next readNext(). The
    // reader is left on this element's end tag, so the caller's loop goes on right behind it.
    const QString end = xml.name().toString();
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("t"))
            text += xml.readElementText(QXmlStreamReader::IncludeChildElements);
        else if (xml.isEndElement() && xml.name() == end)
            break;
    }
    return text;
}

} // namespace

QByteArray zipEntry(const QString& archive, const QString& entry)
{
    return runUnzip({QStringLiteral("-p"), archive, entry});
}

QByteArray zipEntryHead(const QString& archive, const QString& entry, qsizetype bytes)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), archive, entry});
    if (!unzip.waitForStarted())
        return {};
    QByteArray head;
    // Stops as soon as enough has come, so a huge entry is not unpacked to its end; a shorter
    // entry ends the loop when unzip exits.
    while (head.size() < bytes && unzip.state() != QProcess::NotRunning) {
        unzip.waitForReadyRead(-1);
        head += unzip.readAllStandardOutput();
    }
    head += unzip.readAllStandardOutput();
    unzip.kill();
    unzip.waitForFinished();
    // Output comes in chunks, so head may hold more than was asked for.
    return head.left(bytes);
}

bool zipIntact(const QString& archive)
{
    int code = -1;
    // Only exit code 0 counts as intact: a warning from unzip or a failed start gives false as
    // well.
    runUnzip({QStringLiteral("-tq"), archive}, &code);
    return code == 0;
}

QStringList XlsxSheet::rowTexts(int row) const
{
    QStringList texts;
    const QMap<int, XlsxCell> cells = rows.value(row);
    // Sized by the last cell present, so gaps are filled: cells in columns 0 and 3 give four
    // texts, the middle two empty. A row that is not stored gives an empty list.
    const int columns = cells.isEmpty() ? 0 : cells.lastKey() + 1;
    for (int c = 0; c < columns; ++c)
        texts << cells.value(c).value;
    return texts;
}

XlsxWorkbook::XlsxWorkbook(const QString& path) : path_(path)
{
    QXmlStreamReader book(zipEntry(path, QStringLiteral("xl/workbook.xml")));
    while (!book.atEnd()) {
        book.readNext();
        if (book.isStartElement() && book.name() == QLatin1String("sheet"))
            sheetNames_ << book.attributes().value(QLatin1String("name")).toString();
    }

    const QByteArray shared = zipEntry(path, QStringLiteral("xl/sharedStrings.xml"));
    QXmlStreamReader strings(shared);
    while (!strings.atEnd()) {
        strings.readNext();
        if (strings.isStartElement() && strings.name() == QLatin1String("si"))
            sharedStrings_ << readRuns(strings);
    }

    QXmlStreamReader styles(zipEntry(path, QStringLiteral("xl/styles.xml")));
    // xf elements also stand under cellStyleXfs, but a cell's s= counts only those in cellXfs.
    // Taking both would shift every index.
    bool inCellXfs = false;
    while (!styles.atEnd()) {
        styles.readNext();
        if (styles.isStartElement()) {
            const auto attrs = styles.attributes();
            if (styles.name() == QLatin1String("numFmt"))
                numFmts_.insert(attrs.value(QLatin1String("numFmtId")).toInt(),
                                attrs.value(QLatin1String("formatCode")).toString());
            else if (styles.name() == QLatin1String("cellXfs"))
                inCellXfs = true;
            else if (inCellXfs && styles.name() == QLatin1String("xf"))
                styleNumFmt_ << attrs.value(QLatin1String("numFmtId")).toInt();
        } else if (styles.isEndElement() && styles.name() == QLatin1String("cellXfs")) {
            inCellXfs = false;
        }
    }
}

XlsxSheet XlsxWorkbook::sheet(int index) const
{
    XlsxSheet sheet;
    const QByteArray data = zipEntry(path_, QStringLiteral("xl/worksheets/sheet%1.xml").arg(index + 1));
    if (data.isEmpty()) {
        sheet.parseError = QStringLiteral("no such sheet");
        return sheet;
    }
    QXmlStreamReader xml(data);
    int row = -1;
    int column = -1;
    XlsxCell cell;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (xml.name() == QLatin1String("c")) {
                const auto attrs = xml.attributes();
                // Starts afresh, so a cell without a value does not inherit the previous cell's.
                cell = XlsxCell {};
                cell.present = true;
                cell.type = attrs.value(QLatin1String("t")).toString();
                cell.style = attrs.value(QLatin1String("s")).toInt();
                if (!parseRef(attrs.value(QLatin1String("r")), &row, &column)) {
                    sheet.parseError = QStringLiteral("cell without a reference");
                    return sheet;
                }
            } else if (xml.name() == QLatin1String("v")) {
                cell.value = xml.readElementText();
            } else if (xml.name() == QLatin1String("is")) {
                cell.value = readRuns(xml);
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("c")) {
            // The value so far is an index: "3" becomes the fourth shared string, and an index out
            // of range an empty text. The type stays "s", so isText() still holds.
            if (cell.type == QLatin1String("s"))
                cell.value = sharedStrings_.value(cell.value.toInt());
            sheet.rows[row][column] = cell;
        }
    }
    // Cells read before the error stay in rows, so parseError has to be looked at as well.
    if (xml.hasError())
        sheet.parseError = xml.errorString();
    return sheet;
}

QString XlsxWorkbook::numberFormat(int style) const
{
    // A style out of range gets id -1 and reads "builtin:-1".
    const int id = styleNumFmt_.value(style, -1);
    if (numFmts_.contains(id))
        return numFmts_.value(id);
    return QStringLiteral("builtin:%1").arg(id);
}

QMap<int, double> XlsxWorkbook::columnWidths(int index) const
{
    QMap<int, double> widths;
    QXmlStreamReader xml(zipEntry(path_, QStringLiteral("xl/worksheets/sheet%1.xml").arg(index + 1)));
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QLatin1String("col")) {
            const auto attrs = xml.attributes();
            // A col element may span several columns, but only its first gets an entry: min="2"
            // max="4" gives key 1 alone.
            widths.insert(attrs.value(QLatin1String("min")).toInt() - 1,
                          attrs.value(QLatin1String("width")).toDouble());
        } else if (xml.isStartElement() && xml.name() == QLatin1String("sheetData")) {
            // The col elements come before sheetData, so the cells need not be parsed.
            break;
        }
    }
    return widths;
}

double excelSerial(int year, int month, int day, int hour, int minute, int second)
{
    // Day 0 is 30 December 1899 because Excel counts a 29 February 1900 that never was: 1 March
    // 1900 comes out as 61, as in Excel.
    const qint64 days = QDate(1899, 12, 30).daysTo(QDate(year, month, day));
    // The time is a fraction of the day: 12:00:00 is 43200 / 86400.0 = 0.5.
    return double(days) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

} // namespace tarnwick::test
