#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace tarnwick::test {

// Zip entries read with the unzip tool.
QByteArray zipEntry(const QString& archive, const QString& entry);
// The first bytes of an entry, for entries too large to read whole.
QByteArray zipEntryHead(const QString& archive, const QString& entry, qsizetype bytes);
// True when unzip finds every entry's checksum right.
bool zipIntact(const QString& archive);

// One cell as the sheet XML has it.
struct XlsxCell {
    QString type; // the t= attribute: "" (number), "inlineStr", "s", "str", "b"
    int style = 0; // the s= attribute: an index into the cell formats
    QString value; // the number's text, or the string itself
    bool present = false;

    bool isNumber() const { return present && (type.isEmpty() || type == QLatin1String("n")); }
    bool isText() const
    {
        return present
            && (type == QLatin1String("inlineStr") || type == QLatin1String("s") || type == QLatin1String("str"));
    }
    double number() const { return value.toDouble(); }
};

struct XlsxSheet {
    QMap<int, QMap<int, XlsxCell>> rows; // row index -> column index -> cell, 0-based
    QString parseError; // empty when the XML was well-formed

    int rowCount() const { return rows.isEmpty() ? 0 : rows.lastKey() + 1; }
    XlsxCell cell(int row, int column) const { return rows.value(row).value(column); }
    QStringList rowTexts(int row) const; // the values of one row, "" for absent cells
};

// A workbook read back from its parts; for sheets small enough to hold in memory.
class XlsxWorkbook {
public:
    explicit XlsxWorkbook(const QString& path);

    const QString& path() const { return path_; }
    QStringList sheetNames() const { return sheetNames_; }
    int sheetCount() const { return int(sheetNames_.size()); }
    // Sheet n (0-based) as stored in xl/worksheets/sheet<n+1>.xml.
    XlsxSheet sheet(int index) const;
    // The number format code of a cell format; built-in formats read "builtin:<id>".
    QString numberFormat(int style) const;
    // The column widths of sheet n: first column (0-based) -> width.
    QMap<int, double> columnWidths(int index) const;

private:
    QString path_;
    QStringList sheetNames_;
    QStringList sharedStrings_;
    QList<int> styleNumFmt_;
    QHash<int, QString> numFmts_;
};

// Excel's serial number of a local date and time (1900 date system, after February 1900).
double excelSerial(int year, int month, int day, int hour, int minute, int second);

} // namespace tarnwick::test
