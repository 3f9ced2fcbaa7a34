#include "ui/time_entry_edit.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>

namespace tarnwick {

TimeEntryEdit::TimeEntryEdit(const QDateTime& value, QWidget* parent) : QDateTimeEdit(value, parent)
{
    lineEdit()->installEventFilter(this);
}

void TimeEntryEdit::selectFirstSection()
{
    setCurrentSectionIndex(0);
    setSelectedSection(sectionAt(0));
    movedOn_ = false;
}

void TimeEntryEdit::focusInEvent(QFocusEvent* event)
{
    QDateTimeEdit::focusInEvent(event);
    switch (event->reason()) {
    case Qt::MouseFocusReason:
        // The press goes on to place the cursor; the field is set once the
        // button is let go.
        enteredByClick_ = true;
        break;
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
        // Back from another window or the calendar: the operator goes on
        // where they were.
        break;
    default:
        // Shift+Tab would start at the seconds; a whole time starts at the year.
        selectFirstSection();
        break;
    }
}

void TimeEntryEdit::focusOutEvent(QFocusEvent* event)
{
    enteredByClick_ = false;
    movedOn_ = false;
    QDateTimeEdit::focusOutEvent(event);
}

bool TimeEntryEdit::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == lineEdit() && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !lineEdit()->hasSelectedText()) {
        // A plain click leaves the cursor between two digits, where a typed
        // digit makes a number the section refuses; a drag's selection stays.
        if (enteredByClick_)
            selectFirstSection();
        else
            setSelectedSection(currentSection());
        enteredByClick_ = false;
    }
    return QDateTimeEdit::eventFilter(watched, event);
}

void TimeEntryEdit::keyPressEvent(QKeyEvent* event)
{
    const QString typed = event->text();
    const bool digit = typed.size() == 1 && typed.at(0).isDigit();
    const bool separator = typed.size() == 1 && (typed.at(0).isPunct() || typed.at(0) == u' ');
    if (event->key() == Qt::Key_Home && !(event->modifiers() & Qt::ShiftModifier)) {
        selectFirstSection();
        return;
    }
    // With all of it selected (Ctrl+A), the field's own editing would take
    // the typed digits for its whole text and refuse them.
    if ((digit || separator) && lineEdit()->hasSelectedText() && lineEdit()->selectedText() == lineEdit()->text())
        selectFirstSection();
    if (separator && movedOn_) {
        movedOn_ = false;
        return;
    }
    const int section = currentSectionIndex();
    QDateTimeEdit::keyPressEvent(event);
    movedOn_ = digit && currentSectionIndex() != section;
}

} // namespace tarnwick
