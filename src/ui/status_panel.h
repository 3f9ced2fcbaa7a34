#pragma once

#include <array>
#include <cstdint>

#include <QWidget>

#include "ui/status_line.h"

class QShortcut;
class QTimer;

namespace tarnwick {

class ElidedLabel;

// The status line: one section for each part of the station's state, in two
// rows that are always there, so that the line keeps its height. The first
// row holds the notice, alone in red, a passing message of the window's
// ("6 rows copied."), then the server's state, which keeps a place of its
// own however long the notice; the second the port, the records, the yield,
// then the frames counted and discarded. Where a row is too narrow, its last
// sections give way first, then what is left is cut with an ellipsis; the
// port never takes the room of the counts. The whole text is the tooltip and
// the accessible description; Ctrl+I shows it from the keyboard, follows
// the line while shown, and puts the focus here. A click on the notice,
// Escape here (once no tooltip is open) or Ctrl+K acknowledge the notice
// shown. New texts only move and repaint the sections: no layout beyond
// this widget.
class StatusPanel : public QWidget {
    Q_OBJECT
public:
    // In the order the line reads as text (fullText()).
    enum Section {
        Notice,
        Message,
        Port,
        Records,
        Frames,
        Discarded,
        Yield,
        Server,
        SectionCount
    };

    explicit StatusPanel(QWidget* parent = nullptr);

    void setSections(const StatusSections& sections);
    // Shows text in the first row for timeoutMs; the sections stay.
    void showMessage(const QString& text, int timeoutMs);
    const StatusSections& sections() const { return sections_; }
    // Every section's text whole, joined in the order shown.
    QString fullText() const;
    // What is shown of each section (ellipses included), the hidden ones left out.
    QString text() const;
    ElidedLabel* section(Section which) const { return labels_[which]; }
    // Shows the whole text where the line is, as its tooltip would.
    void showDetails();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // The operator has read the notice shown, which is notice.
    void acknowledged(std::uint64_t notice);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void acknowledge();
    void placeSections();
    int gap() const;

    StatusSections sections_;
    std::array<ElidedLabel*, SectionCount> labels_ {};
    QShortcut* showShortcut_ = nullptr;
    QShortcut* acknowledgeShortcut_ = nullptr;
    QTimer* messageTimer_ = nullptr;
    // Where the tooltip was last shown from here: it follows the line there
    // while it stays open.
    QPoint tooltipAt_;
    // Escape's press found a tooltip open, which it closes and nothing else.
    bool escapeClosesTooltip_ = false;
};

} // namespace tarnwick
