#pragma once

#include <QLabel>

namespace tarnwick {

// A label that shows every line of its text inside its box. The form's box
// was sized for a Windows Song font without leading; the Linux CJK fonts
// carry almost half an em of it, which would push the last lines out of
// view. Lines are spaced to fit, never closer than one em.
class InstructionLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

    qreal lineAdvance() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace tarnwick
