#include "ui/status_panel.h"

#include <algorithm>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTimer>
#include <QToolTip>

#include "ui/appearance.h"
#include "ui/elided_label.h"

namespace tarnwick {

namespace {

constexpr int kMargin = 2;

// The rows as shown, left to right.
constexpr std::array kFirstRow {StatusPanel::Notice, StatusPanel::Message, StatusPanel::Server};
constexpr std::array kSecondRow {StatusPanel::Port, StatusPanel::Records, StatusPanel::Yield, StatusPanel::Frames,
                                 StatusPanel::Discarded};

const QString& textOf(const StatusSections& s, StatusPanel::Section which)
{
    static const QString none;
    switch (which) {
    case StatusPanel::Notice:
        return s.notice;
    case StatusPanel::Message:
        return none; // the window's, not the station's
    case StatusPanel::Port:
        return s.port;
    case StatusPanel::Records:
        return s.records;
    case StatusPanel::Frames:
        return s.frames;
    case StatusPanel::Discarded:
        return s.discarded;
    case StatusPanel::Yield:
        return s.yield;
    case StatusPanel::Server:
    case StatusPanel::SectionCount:
        break;
    }
    return s.server;
}

} // namespace

StatusPanel::StatusPanel(QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Reached by a click and by Ctrl+I, so that Escape can dismiss the
    // notice; Tab keeps to the window's controls.
    setFocusPolicy(Qt::ClickFocus);
    setAccessibleName(tr("Status"));
    static const char* const names[SectionCount] = {"statusNotice", "statusMessage",   "statusPort",  "statusRecords",
                                                    "statusFrames", "statusDiscarded", "statusYield", "statusServer"};
    for (int i = 0; i < SectionCount; ++i) {
        labels_[i] = new ElidedLabel(this);
        labels_[i]->setObjectName(QLatin1String(names[i]));
        labels_[i]->hide();
    }
    ElidedLabel* notice = labels_[Notice];
    QFont bold = notice->font();
    bold.setBold(true);
    notice->setFont(bold);
    notice->installEventFilter(this);

    showShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_I), this);
    showShortcut_->setContext(Qt::WindowShortcut);
    connect(showShortcut_, &QShortcut::activated, this, &StatusPanel::showDetails);
    acknowledgeShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), this);
    acknowledgeShortcut_->setContext(Qt::WindowShortcut);
    connect(acknowledgeShortcut_, &QShortcut::activated, this, &StatusPanel::acknowledge);
    messageTimer_ = new QTimer(this);
    messageTimer_->setSingleShot(true);
    connect(messageTimer_, &QTimer::timeout, this, [this] {
        labels_[Message]->setFullText(QString());
        labels_[Message]->setAccessibleName(QString());
        placeSections();
    });
}

void StatusPanel::showMessage(const QString& text, int timeoutMs)
{
    labels_[Message]->setFullText(text);
    labels_[Message]->setAccessibleName(text);
    messageTimer_->start(timeoutMs);
    placeSections();
}

void StatusPanel::setSections(const StatusSections& sections)
{
    // An open tooltip of this line shows what it says now, not what it said
    // when it opened.
    const QString noticeTipBefore = labels_[Notice]->toolTip();
    const QString tipBefore = toolTip();
    const bool tipOpen = QToolTip::isVisible();
    const QString tipShown = tipOpen ? QToolTip::text() : QString();
    sections_ = sections;
    for (int i = 0; i < SectionCount; ++i) {
        if (Section(i) == Message)
            continue;
        const QString& text = textOf(sections_, Section(i));
        labels_[i]->setFullText(text);
        if (labels_[i]->accessibleName() != text)
            labels_[i]->setAccessibleName(text);
    }
    ElidedLabel* notice = labels_[Notice];
    // Only the notice's own colour: the other sections keep the bar's.
    const QColor colour = sections_.noticeIsAlarm ? kAlarm : palette().color(QPalette::WindowText);
    if (notice->palette().color(QPalette::WindowText) != colour) {
        QPalette p = notice->palette();
        p.setColor(QPalette::WindowText, colour);
        notice->setPalette(p);
    }
    const QString noticeTip = sections_.noticeAcknowledgeable ? sections_.details + QStringLiteral("\n\n")
            + tr("Click here, or press Esc or Ctrl+K, once you have read the notice.")
                                                              : QString();
    if (notice->toolTip() != noticeTip)
        notice->setToolTip(noticeTip);
    const Qt::CursorShape cursor = sections_.noticeAcknowledgeable ? Qt::PointingHandCursor : Qt::ArrowCursor;
    if (notice->cursor().shape() != cursor)
        notice->setCursor(cursor);
    if (toolTip() != sections_.details) {
        setToolTip(sections_.details);
        setAccessibleDescription(sections_.details);
    }
    placeSections();
    if (tipOpen && !tipShown.isEmpty()) {
        if (tipShown == tipBefore && tipShown != toolTip())
            QToolTip::showText(tooltipAt_, toolTip(), this);
        else if (tipShown == noticeTipBefore && tipShown != notice->toolTip())
            QToolTip::showText(tooltipAt_, notice->toolTip().isEmpty() ? toolTip() : notice->toolTip(), this);
    }
}

// Takes every section that has text, even one hidden for want of room, and unshortened.
QString StatusPanel::fullText() const
{
    QStringList parts;
    for (int i = 0; i < SectionCount; ++i)
        if (!labels_[i]->fullText().isEmpty())
            parts << labels_[i]->fullText();
    return parts.join(kStatusSeparator);
}

// Takes only what can be seen, as the labels show it. While the window is hidden no label counts
// as visible, and the result is empty.
QString StatusPanel::text() const
{
    QStringList parts;
    for (int i = 0; i < SectionCount; ++i) {
        const QString shown = labels_[i]->isVisible() ? labels_[i]->text() : QString();
        if (!shown.isEmpty())
            parts << shown;
    }
    return parts.join(kStatusSeparator);
}

void StatusPanel::showDetails()
{
    setFocus(Qt::ShortcutFocusReason);
    tooltipAt_ = mapToGlobal(QPoint(0, 0));
    QToolTip::showText(tooltipAt_, sections_.details, this);
}

void StatusPanel::acknowledge()
{
    if (sections_.noticeAcknowledgeable)
        emit acknowledged(sections_.noticeId);
}

int StatusPanel::gap() const { return 2 * fontMetrics().horizontalAdvance(QLatin1Char(' ')) + 1; }

void StatusPanel::placeSections()
{
    const QRect area = contentsRect();
    const int total = area.width();
    const int rowHeight = area.height() / 2;
    std::array<int, SectionCount> natural {};
    std::array<int, SectionCount> given {};
    for (int i = 0; i < SectionCount; ++i) {
        const QString& text = labels_[i]->fullText();
        natural[i] = text.isEmpty() ? 0 : labels_[i]->fontMetrics().horizontalAdvance(text) + 2 * kMargin + 1;
    }
    // Each row in its order; what is left of a row's width goes to its
    // sections in turn, and each section shown costs its gap too (the
    // last one's is a margin). A section is not begun with less than a
    // few letters.
    const int fewLetters = 6 * fontMetrics().averageCharWidth();
    auto fill = [&](int left, std::initializer_list<std::pair<Section, int>> wants) {
        for (const auto& [s, cap] : wants) {
            const int wanted = std::min(natural[s], cap) - given[s];
            if (wanted <= 0)
                continue;
            const int gapCost = given[s] == 0 ? gap() : 0;
            if (given[s] == 0 && left - gapCost < std::min(natural[s], fewLetters))
                continue;
            const int add = std::min(wanted, left - gapCost);
            given[s] += add;
            left -= add + gapCost;
        }
        return left;
    };
    // The first row: the notice, whole where it can be, and a message, but
    // the server keeps a place of its own, of its phrase or of two fifths of
    // the row; what is left goes to the server, then to the message.
    const int serverPlace = natural[Server] > 0 ? std::min(natural[Server], total * 2 / 5) + gap() : 0;
    const int left = fill(total - serverPlace, {{Notice, total}, {Message, total}});
    fill(left + serverPlace, {{Server, total}, {Message, total}});
    // The second: what the operator must see, the port not taking the
    // room of the counts, then the rest.
    fill(total,
         {{Port, total * 2 / 5}, {Records, total}, {Yield, total}, {Port, total}, {Frames, total}, {Discarded, total}});
    // The separators between sections are this widget's own paint: only a
    // section moved, resized, shown or hidden moves them. A section whose
    // text changed in place repaints itself alone.
    bool moved = false;
    auto place = [&](const auto& row, int top) {
        int x = area.left();
        bool first = true;
        for (Section s : row) {
            ElidedLabel* label = labels_[s];
            if (given[s] <= 0) {
                moved = moved || !label->isHidden();
                label->hide();
                continue;
            }
            if (!first)
                x += gap();
            first = false;
            const QRect where(x, top, given[s], rowHeight);
            moved = moved || label->isHidden() || label->geometry() != where;
            label->setGeometry(where);
            label->show();
            x += given[s];
        }
    };
    place(kFirstRow, area.top());
    place(kSecondRow, area.top() + rowHeight);
    if (moved)
        update();
}

QSize StatusPanel::sizeHint() const { return QSize(200, minimumSizeHint().height()); }

QSize StatusPanel::minimumSizeHint() const
{
    // Two rows, always: the line keeps its height when a notice comes or
    // goes, so the grid above never moves.
    const int height = std::max(fontMetrics().height(), labels_[Notice]->fontMetrics().height());
    // The taller of the plain and the bold font sets both rows. The zero width lets the window be
    // made as narrow as its other contents allow.
    return QSize(0, 2 * (height + 2 * kMargin));
}

void StatusPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeSections();
}

void StatusPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A thin line between two sections shown.
    QColor line = palette().color(QPalette::WindowText);
    line.setAlpha(110);
    painter.setPen(line);
    auto separate = [&](const auto& row) {
        const ElidedLabel* previous = nullptr;
        for (Section s : row) {
            const ElidedLabel* label = labels_[s];
            if (!label->isVisible())
                continue;
            if (previous) {
                // Halfway across the gap: with the left label ending at 99 and the next starting
                // at 109, the line is at 104. Hidden labels are passed over, so it always
                // separates two neighbours in view.
                const int x = (previous->geometry().right() + label->geometry().left() + 1) / 2;
                painter.drawLine(x, label->geometry().top() + 3, x, label->geometry().bottom() - 3);
            }
            previous = label;
        }
    };
    separate(kFirstRow);
    separate(kSecondRow);
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.backgroundColor = palette().color(QPalette::Window);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

bool StatusPanel::event(QEvent* event)
{
    // The tooltip closes itself at any key press before the press reaches
    // this widget; the shortcut check that comes first still finds it open.
    if (event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
        escapeClosesTooltip_ = QToolTip::isVisible();
    if (event->type() == QEvent::ToolTip)
        tooltipAt_ = static_cast<QHelpEvent*>(event)->globalPos();
    return QWidget::event(event);
}

void StatusPanel::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        const bool tooltipOpen = escapeClosesTooltip_ || QToolTip::isVisible();
        escapeClosesTooltip_ = false;
        if (tooltipOpen) {
            QToolTip::hideText();
            event->accept();
            return;
        }
        if (sections_.noticeAcknowledgeable) {
            emit acknowledged(sections_.noticeId);
            event->accept();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void StatusPanel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange) {
        // The notice has a font set of its own, so it is made bold again from the new one to
        // follow its family and size. The height may change with it, hence updateGeometry() before
        // the sections are placed.
        QFont bold = font();
        bold.setBold(true);
        labels_[Notice]->setFont(bold);
        updateGeometry();
        placeSections();
    }
    QWidget::changeEvent(event);
}

bool StatusPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == labels_[Notice] && event->type() == QEvent::ToolTip)
        tooltipAt_ = static_cast<QHelpEvent*>(event)->globalPos();
    if (watched == labels_[Notice] && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        acknowledge();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tarnwick
