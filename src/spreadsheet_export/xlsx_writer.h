#pragma once

#include <cstdint>
#include <vector>

#include <xlsxwriter.h>

#include <QByteArray>
#include <QString>

#include "spreadsheet_export/sheet_writer.h"

namespace tarnwick::spreadsheet::detail {

// An Excel workbook streamed row by row (the library's constant-memory
// mode); a new sheet, with the header again, once one is full.
class XlsxWriter final : public SheetWriter {
public:
    XlsxWriter(const QString& path, const QString& shownPath, std::uint64_t rowsPerSheet, std::uint64_t total);
    ~XlsxWriter() override;

    XlsxWriter(const XlsxWriter&) = delete;
    XlsxWriter& operator=(const XlsxWriter&) = delete;

    std::uint64_t sheets() const { return sheets_; }

    void header(const QStringList& names) override;
    void row(const sqlite::Stmt& source, int columns) override;
    // Writes the workbook out; for a large one this takes a while.
    void finish() override;

private:
    void startSheet();
    void writeNumber(lxw_row_t r, lxw_col_t c, double number);
    void writeText(lxw_row_t r, lxw_col_t c, const QByteArray& utf8, lxw_format* format = nullptr);
    void check(lxw_error error) const;
    void checkScratch(int error) const;
    [[noreturn]] void failScratch(int error) const;
    void closeScratchFiles();

    QString shownPath_;
    std::uint64_t rowsPerSheet_;
    QByteArray tmpdir_;
    QByteArray fileName_;
    lxw_workbook* book_ = nullptr;
    lxw_worksheet* sheet_ = nullptr;
    std::vector<lxw_worksheet*> allSheets_;
    lxw_format* headerFormat_ = nullptr;
    lxw_format* dateFormat_ = nullptr;
    lxw_format* tenthsFormat_ = nullptr;
    std::vector<QByteArray> header_;
    std::uint64_t next_ = 0; // row index on the current sheet
    std::uint64_t sheets_ = 0;
};

} // namespace tarnwick::spreadsheet::detail
