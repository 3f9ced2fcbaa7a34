#pragma once

#include <QWidget>

namespace tarnwick {

// A one-line text that shows as much as its width allows, cut with an
// ellipsis, and never widens the window. A new text only repaints it: no
// layout anywhere, as a line refreshed a few times a second should cost
// nothing else. Colour and weight come from the palette and font (a style
// sheet sets both).
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    // The text as shown, ellipsis included.
    QString text() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QRect textRect() const;
    QString full_;
};

} // namespace tarnwick
