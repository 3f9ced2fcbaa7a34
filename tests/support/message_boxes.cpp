/*
 * A 10 ms timer looks through the top-level windows and presses the first button of a visible
 * message box. Modal boxes are reached too, since timers keep firing in their nested event loops.
 */
#include "message_boxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

namespace tarnwick::test {

MessageBoxAnswerer::MessageBoxAnswerer() : timer_(new QTimer(this))
{
    connect(timer_, &QTimer::timeout, this, &MessageBoxAnswerer::answer);
    timer_->start(10);
}

void MessageBoxAnswerer::answer()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible() || box->property("answered").toBool() || leftAlone_.contains(box->objectName()))
            continue;
        // Marked before the click, which may run events and bring the timer back to this box.
        box->setProperty("answered", true);
        seen_.append({box->windowTitle(), box->text(), int(box->buttons().size()), box->icon() != QMessageBox::NoIcon});
        if (!box->buttons().isEmpty())
            box->buttons().first()->click();
        else
            box->done(0);
    }
}

} // namespace tarnwick::test
