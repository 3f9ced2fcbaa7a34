#include "ui/time_entry_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>

namespace tarnwick {

namespace {

// Shift, Ctrl and the like arrive as key events of their own (X sends a
// press and a release for each), between the characters they change.
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
    case Qt::Key_Multi_key:
        return true;
    default:
        return false;
    }
}

} // namespace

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

bool TimeEntryEdit::pasteWholeTime(const QString& pasted)
{
    const QString text = pasted.trimmed();
    QDateTime time;
    for (const QString& format : {displayFormat(), QStringLiteral("yyyyMMddHHmmss")}) {
        time = QDateTime::fromString(text, format);
        if (time.isValid())
            break;
    }
    if (!time.isValid() || time < minimumDateTime() || time > maximumDateTime())
        return false;
    setDateTime(time);
    selectFirstSection();
    return true;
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
    if (watched == lineEdit() && event->type() == QEvent::MouseButtonRelease) {
        const Qt::MouseButton button = static_cast<QMouseEvent*>(event)->button();
        // The field's own editing would insert a whole time into the part
        // under the cursor, making a text it refuses.
        if (button == Qt::MiddleButton && QApplication::clipboard()->supportsSelection()
            && pasteWholeTime(QApplication::clipboard()->text(QClipboard::Selection))) {
            enteredByClick_ = false;
            return true;
        }
        if (button == Qt::LeftButton && !lineEdit()->hasSelectedText()) {
            // A plain click leaves the cursor between two digits, where a typed
            // digit makes a number the section refuses; a drag's selection stays.
            if (enteredByClick_)
                selectFirstSection();
            else
                setSelectedSection(currentSection());
            enteredByClick_ = false;
        }
    }
    return QDateTimeEdit::eventFilter(watched, event);
}

void TimeEntryEdit::keyPressEvent(QKeyEvent* event)
{
    if (isModifierKey(event->key())) {
        // Neither typed nor moved: the separator that follows still counts.
        QDateTimeEdit::keyPressEvent(event);
        return;
    }
    if (event->matches(QKeySequence::Paste) && pasteWholeTime(QApplication::clipboard()->text()))
        return;
    const QString typed = event->text();
    const bool digit = typed.size() == 1 && typed.at(0).isDigit();
    const bool separator = typed.size() == 1 && (typed.at(0).isPunct() || typed.at(0) == u' ');
    if (event->key() == Qt::Key_Home && !(event->modifiers() & Qt::ShiftModifier)) {
        selectFirstSection();
        return;
    }
    if ((digit || separator) && lineEdit()->hasSelectedText()) {
        // With all of it selected (Ctrl+A), or more than a part of it (a
        // drag over the time), the field's own editing would take the typed
        // digit for all that is selected and refuse it: the typing starts at
        // the first part selected instead.
        const int start = lineEdit()->selectionStart();
        const QString selected = lineEdit()->selectedText();
        if (selected == lineEdit()->text()) {
            selectFirstSection();
        } else {
            lineEdit()->setCursorPosition(start);
            setSelectedSection(currentSection());
            // A part the field selected itself, after a digit filled the one before, stays as it was.
            if (lineEdit()->selectionStart() != start || lineEdit()->selectedText() != selected)
                movedOn_ = false;
        }
    }
    if (separator && movedOn_) {
        movedOn_ = false;
        return;
    }
    const int section = currentSectionIndex();
    QDateTimeEdit::keyPressEvent(event);
    movedOn_ = digit && currentSectionIndex() != section;
}

} // namespace tarnwick
