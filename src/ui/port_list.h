#pragma once

#include <QComboBox>

namespace tarnwick {

// The port list. The wheel over the closed list does nothing: a notch while
// the mouse passes over it would switch the port in the middle of a
// transfer. A port is picked by opening the list and choosing, or with the
// keyboard.
class PortList : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent* event) override;
};

} // namespace tarnwick
