#include "ui/port_list.h"

#include <QWheelEvent>

namespace tarnwick {

// The open list is a popup of its own and scrolls there; this is the closed one.
void PortList::wheelEvent(QWheelEvent* event) { event->ignore(); }

} // namespace tarnwick
