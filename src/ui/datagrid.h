#pragma once

#include <cstdint>
#include <stdexcept>

#include <QTableView>

namespace tarnwick {

class RecordStore;
class RecordTableModel;

// A step on the grid that cannot be done: no such column, no data source.
class GridError : public std::runtime_error {
public:
    explicit GridError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) { }
    const QString& message() const noexcept { return message_; }

private:
    QString message_;
};

// The data grid: a read-only view bound to the record store. Its columns come
// from the store's table and are rebuilt whenever the table is read anew.
// It shows the newest rows when it opens and whenever the table is read anew;
// while the view shows the last row, rows that arrive keep it there. A row
// whose verdict is FAIL is marked across its width, selected or not.
class DataGrid : public QTableView {
    Q_OBJECT
public:
    explicit DataGrid(QWidget* parent = nullptr);

    void setDataSource(RecordStore* store);

    RecordTableModel* recordModel() const { return model_; }

    // Ctrl+C puts the selected rows on the clipboard as tab-separated text
    // under a header line, the visible columns only, so they paste into a
    // spreadsheet as rows. Beyond this many rows the copy would hold the
    // window (and the port with it) for seconds; copyTooLarge says so instead.
    static constexpr std::int64_t kMaxCopyRows = 100000;
    void copySelection();

signals:
    void copied(std::int64_t rows);
    void copyTooLarge(std::int64_t rows);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    void followFromNow();
    void fitTimeColumn();
    // The lowest row drawn whole in the viewport; -1 without rows.
    int newestRowInView() const;
    QRect rowRect(int row) const;

    RecordTableModel* model_ = nullptr;
    // Whether the view shows the last row, so that rows arriving keep it there.
    bool followEnd_ = true;
    // Whether the current row was the last one when rows arrived: it stays on
    // the last row as the view follows them.
    bool currentAtEnd_ = false;
};

// Field 0 is the database's own; the grid keeps it out of view. Run after
// every re-read of the table, since the grid rebuilds its columns.
void HideFirstColumn(DataGrid& grid);

} // namespace tarnwick
