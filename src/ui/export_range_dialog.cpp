/*
 * Asks which records to export: all of them, or those received between two times. Changes to the
 * choice or the times run updateControls(), which enables the time fields and blocks the Export
 * button, with a reason, while the range runs backwards. range() turns the controls into the
 * result, and the check uses it too, so the bounds judged are the bounds handed out.
 */
#include "ui/export_range_dialog.h"

#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "record/test_record.h"
#include "ui/time_entry_edit.h"

namespace tarnwick {

namespace {

QDateTimeEdit* timeEdit(const QDateTime& value, const QString& name, QWidget* parent)
{
    auto* edit = new TimeEntryEdit(value, parent);
    edit->setObjectName(name);
    edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    edit->setCalendarPopup(true);
    return edit;
}

} // namespace

ExportRangeDialog::ExportRangeDialog(const QDate& today, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("exportRangeDialog"));
    setWindowTitle(tr("Export records"));

    all_ = new QRadioButton(tr("All records"), this);
    all_->setObjectName(QStringLiteral("allRecords"));
    all_->setChecked(true);
    between_ = new QRadioButton(tr("Records received in a time range"), this);
    between_->setObjectName(QStringLiteral("timeRange"));

    from_ = timeEdit(QDateTime(today, QTime(0, 0, 0)), QStringLiteral("rangeFrom"), this);
    // The range starts out as the whole of today, up to the last second the display format can
    // show.
    to_ = timeEdit(QDateTime(today, QTime(23, 59, 59)), QStringLiteral("rangeTo"), this);
    auto* times = new QFormLayout;
    times->setContentsMargins(24, 0, 0, 0);
    times->addRow(tr("From:"), from_);
    times->addRow(tr("To:"), to_);

    // Said where the operator looks, as the export button goes grey; its
    // room is kept, so the dialog does not jump as it comes and goes.
    reason_ = new QLabel(tr("The range ends before it starts: set \"To\" to the time of \"From\" or later."), this);
    reason_->setObjectName(QStringLiteral("rangeReason"));
    reason_->setWordWrap(true);
    QSizePolicy kept = reason_->sizePolicy();
    kept.setRetainSizeWhenHidden(true);
    reason_->setSizePolicy(kept);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Only the label changes; the button keeps its accept role and is still found as Ok.
    buttons_->button(QDialogButtonBox::Ok)->setText(tr("Export"));
    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(all_);
    layout->addWidget(between_);
    layout->addLayout(times);
    layout->addWidget(reason_);
    layout->addWidget(buttons_);

    // Watching one radio button is enough: the two share a parent and exclude each other, so
    // choosing all_ toggles between_ off.
    connect(between_, &QRadioButton::toggled, this, &ExportRangeDialog::updateControls);
    connect(from_, &QDateTimeEdit::dateTimeChanged, this, &ExportRangeDialog::updateControls);
    connect(to_, &QDateTimeEdit::dateTimeChanged, this, &ExportRangeDialog::updateControls);
    // No signal has reached the slot yet, so this call sets the opening state: time fields
    // disabled, reason hidden, Export enabled.
    updateControls();
}

spreadsheet::TimeRange ExportRangeDialog::range() const
{
    // A default TimeRange stands for all records, whatever the disabled time fields still hold.
    if (!between_->isChecked())
        return {};
    return {receptionTimeText(from_->dateTime()), receptionTimeText(to_->dateTime())};
}

void ExportRangeDialog::updateControls()
{
    const bool ranged = between_->isChecked();
    from_->setEnabled(ranged);
    to_->setEnabled(ranged);
    // A range that ends before it starts holds no record.
    const spreadsheet::TimeRange chosen = range();
    // Equal bounds pass, leaving a range of a single second; with all records chosen the times are
    // not judged.
    const bool backwards = ranged && chosen.from > chosen.to;
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(!backwards);
    reason_->setVisible(backwards);
}

} // namespace tarnwick
