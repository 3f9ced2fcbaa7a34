#pragma once

#include <array>

#include <QWidget>

#include "ui/status_line.h"

class QShortcut;

namespace tarnwick {

class ElidedLabel;

// The status line: one section for each part of the station's state, in two
// rows that are always there, so that the line keeps its height. The first
// row holds the notice, alone in red, then the server's state; the second
// the port, the records, the yield, then the frames counted and discarded.
// Where a row is too narrow, its last sections give way first, then what is
// left is cut with an ellipsis; the port never takes the room of the counts.
// The whole text is the tooltip and the accessible description; Ctrl+I shows
// it from the keyboard and puts the focus here. A click on the notice,
// Escape here or Ctrl+K acknowledge it. New texts only move and repaint the
// sections: no layout beyond this widget.
class StatusPanel : public QWidget {
    Q_OBJECT
public:
    // In the order the line reads as text (fullText()).
    enum Section {
        Notice,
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
    // The operator has seen the notice and dismissed it.
    void acknowledged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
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
};

} // namespace tarnwick
