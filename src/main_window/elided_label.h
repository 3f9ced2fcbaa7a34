#pragma once

#include <QLabel>

namespace tarnwick {

// A one-line label that shows as much of its text as its width allows, cut
// with an ellipsis, and never widens the window for a long text. Setting the
// same text again changes nothing, so a line refreshed a few times a second
// costs a layout only when its words change.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
};

} // namespace tarnwick
