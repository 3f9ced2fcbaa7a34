#pragma once

#include <QObject>
#include <QStringList>

class QTimer;

namespace tarnwick::test {

// Answers every message box the program shows, modal or not, with its first
// button, and remembers what each said; a test never leaves one waiting.
class MessageBoxAnswerer : public QObject {
    Q_OBJECT
public:
    MessageBoxAnswerer();

    struct Seen {
        QString title;
        QString text;
        int buttons = 0;
        bool hasIcon = false;
    };
    // Boxes of this object name are left for the test to answer itself.
    void leaveAlone(const QString& objectName) { leftAlone_ << objectName; }

    const QList<Seen>& seen() const { return seen_; }
    int count() const { return int(seen_.size()); }

private:
    void answer();
    QTimer* timer_;
    QList<Seen> seen_;
    QStringList leftAlone_;
};

} // namespace tarnwick::test
