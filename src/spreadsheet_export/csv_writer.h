#pragma once

#include <QByteArray>
#include <QString>

#include "spreadsheet_export/sheet_writer.h"

namespace tarnwick::spreadsheet::detail {

// Comma-separated UTF-8 text with a byte order mark and CRLF line ends, as
// spreadsheet programs open it without an import step.
class CsvWriter final : public SheetWriter {
public:
    CsvWriter(const QString& path, const QString& shownPath);
    ~CsvWriter() override;

    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    void header(const QStringList& names) override;
    void row(const sqlite::Stmt& source, int columns) override;
    void finish() override;

private:
    void appendText(const QByteArray& text);
    void appendTime(const QString& text);
    void endLine();
    void put(const QByteArray& bytes);
    void writeOut();
    [[noreturn]] void fail(int error);

    // Written with the system's calls, not QFile's: a write cut short by a
    // full disk is then told with the system's reason, where QFile says
    // "Unknown error".
    int fd_ = -1;
    QString shownPath_;
    QByteArray line_;
    QByteArray buffer_;
};

} // namespace tarnwick::spreadsheet::detail
