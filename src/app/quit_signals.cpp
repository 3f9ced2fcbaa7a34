#include "app/quit_signals.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace tarnwick {

namespace {

int pipeEnds[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int signalNumber)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: a full pipe already holds a request to quit.
    [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent)
{
    if (pipeEnds[0] < 0 && ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        int first = 0;
        while (::read(pipeEnds[0], &byte, 1) == 1) {
            if (first == 0)
                first = byte;
        }
        // A burst of signals is one request; so is every signal after it.
        if (first != 0 && !requested_) {
            requested_ = true;
            emit quitRequested(first);
        }
    });
    // The handler stays for the rest of the process, also once this object
    // is gone: a signal that came while the program was saving its last rows
    // and closing its store would otherwise end it by the default action,
    // with the log left behind. The pipe stays open for the same reason.
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals)
        ::sigaction(s, &action, nullptr);
}

QuitSignals::~QuitSignals() = default;

} // namespace tarnwick
