/*
 * Carries SIGINT and SIGTERM out of the signal handler, where little may be called, into Qt's
 * event loop through a socket pair. The pair and its notifier are set up before the handlers are
 * installed, so a signal that arrives at once already has a socket to write to.
 */
#include "platform/stop_signals.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The handler only writes a byte; the event loop reads it and calls Stop.
int SignalPair[2] = {-1, -1};

void OnStopSignal(int) {
    // The handler may interrupt code that is about to read errno after a failed call, so write
    // must not change it.
    const int SavedErrno = errno;
    const char Byte = 1;
    [[maybe_unused]] const ssize_t Written = write(SignalPair[0], &Byte, 1);
    errno = SavedErrno;
}

} // namespace

bool WatchStopSignals(QObject* Context, std::function<void()> Stop) {
    if (SignalPair[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPair) != 0)
        return false;
    auto* Notifier = new QSocketNotifier(SignalPair[1], QSocketNotifier::Read, Context);
    QObject::connect(Notifier, &QSocketNotifier::activated, Context, [Stop = std::move(Stop)] {
        char Byte = 0;
        [[maybe_unused]] const ssize_t Read = read(SignalPair[1], &Byte, 1);
        Stop();
    });
    struct sigaction Action {};
    Action.sa_handler = OnStopSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &Action, nullptr);
    sigaction(SIGTERM, &Action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}
