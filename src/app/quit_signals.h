#pragma once

#include <QObject>

class QSocketNotifier;

namespace tarnwick {

// SIGTERM, SIGINT and SIGHUP (a kill, Ctrl+C, a logout) end the program as
// closing its window does, so that the port is closed and the store's last
// rows are committed and copied into record.db. The handler only writes a
// byte to a pipe; the event loop reads it and asks once to quit, however many
// signals come, in whatever order.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

signals:
    void quitRequested(int signalNumber);

private:
    QSocketNotifier* notifier_ = nullptr;
    bool requested_ = false;
};

} // namespace tarnwick
