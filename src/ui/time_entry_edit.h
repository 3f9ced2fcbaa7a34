#pragma once

#include <QDateTimeEdit>

namespace tarnwick {

// A date and time field that takes a whole date and time typed from the
// keyboard ("2026-12-24 08:00:00" or "20261224080000") however the operator
// came into it. Entering the field (Tab, Shift+Tab, a click), Home and
// Ctrl+A put the next digit into the year, so what is typed fills the field
// from its start; a click into a field already entered picks the section
// under it, to change that part alone. A whole time pasted (Ctrl+V, the
// selection's middle click) replaces the field's.
class TimeEntryEdit : public QDateTimeEdit {
public:
    explicit TimeEntryEdit(const QDateTime& value, QWidget* parent = nullptr);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void selectFirstSection();
    // Takes a whole time pasted in one of the two forms typed; false for
    // anything else, which the field's own editing inserts.
    bool pasteWholeTime(const QString& pasted);

    // The click that gave the field focus has not been let go yet.
    bool enteredByClick_ = false;
    // The last digit filled its section and moved on to the next one: the
    // separator typed after it is already behind the cursor.
    bool movedOn_ = false;
};

} // namespace tarnwick
