#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include "spreadsheet_export/sheet_writer.h"

namespace tarnwick::spreadsheet::detail {

// Comma-separated UTF-8 text with a byte order mark and CRLF line ends, as
// spreadsheet programs open it without an import step.
class CsvWriter final : public SheetWriter {
public:
    CsvWriter(const QString& path, const QString& shownPath);

    void header(const QStringList& names) override;
    void row(const sqlite::Stmt& source, int columns) override;
    void finish() override;

private:
    void appendText(const QByteArray& text);
    void appendTime(const QString& text);
    void endLine();
    void put(const QByteArray& bytes);
    [[noreturn]] void fail();

    QFile file_;
    QString shownPath_;
    QByteArray line_;
};

} // namespace tarnwick::spreadsheet::detail
