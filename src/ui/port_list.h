#pragma once

#include <QComboBox>

namespace tarnwick {

// The port list. No key and no wheel on the closed list switches the port:
// the wheel and a letter do nothing there, and the keys that browse (the
// arrows, Home, End, Page Up and Down) open the list rather than picking the
// next port: a notch while the mouse passes over it, or a keystroke while
// browsing, would switch the port in the middle of a transfer. A port is
// picked by opening the list and choosing, with a click or Return.
class PortList : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

protected:
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
};

} // namespace tarnwick
