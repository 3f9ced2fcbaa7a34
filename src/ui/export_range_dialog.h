#pragma once

#include <QDate>
#include <QDialog>

#include "spreadsheet_export/time_range.h"

class QDateTimeEdit;
class QDialogButtonBox;
class QLabel;
class QRadioButton;

namespace tarnwick {

// Asks which records an export writes: all of them, or those received in a
// time range (both ends included), which starts as the whole of today.
// Opened with open(), never exec(): the window's event loop goes on.
class ExportRangeDialog : public QDialog {
    Q_OBJECT
public:
    explicit ExportRangeDialog(const QDate& today, QWidget* parent = nullptr);

    // All records (an empty range) or the chosen one, by the stored time text.
    spreadsheet::TimeRange range() const;

private:
    void updateControls();

    QRadioButton* all_ = nullptr;
    QRadioButton* between_ = nullptr;
    QDateTimeEdit* from_ = nullptr;
    QDateTimeEdit* to_ = nullptr;
    QLabel* reason_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

} // namespace tarnwick
