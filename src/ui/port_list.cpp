#include "ui/port_list.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QWheelEvent>

namespace tarnwick {

// The open list is a popup of its own and scrolls there; this is the closed one.
void PortList::wheelEvent(QWheelEvent* event) { event->ignore(); }

// The open list takes its keys in the popup; these reach the closed one.
void PortList::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        // With any modifier: the open list moves its highlight without a
        // pick; Return or a click picks.
        showPopup();
        event->accept();
        return;
    case Qt::Key_Space:
    case Qt::Key_F4:
    case Qt::Key_Select:
        // These open the list, or do nothing.
        QComboBox::keyPressEvent(event);
        return;
    default:
        // A letter would pick the next port named with it at once; Return
        // and Escape go on to the window, as the list leaves them.
        event->ignore();
        return;
    }
}

// Text from an input method would pick a port as a letter does.
void PortList::inputMethodEvent(QInputMethodEvent* event) { event->ignore(); }

} // namespace tarnwick
