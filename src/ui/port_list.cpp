#include "ui/port_list.h"

#include <QKeyEvent>
#include <QWheelEvent>

namespace tarnwick {

// The open list is a popup of its own and scrolls there; this is the closed one.
void PortList::wheelEvent(QWheelEvent* event) { event->ignore(); }

void PortList::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        // The open list moves its highlight without a pick; Return or a click picks.
        if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
            showPopup();
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    QComboBox::keyPressEvent(event);
}

} // namespace tarnwick
