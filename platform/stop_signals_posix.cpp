// The stop signals over POSIX signals: see stop_signals.h.
#include "platform/stop_signals.h"

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// For each watched signal the socket its handler writes a byte to; the event loop reads the
// other end and calls that signal's function. The sockets stay open as long as the process: a
// handler may write at any time.
volatile sig_atomic_t WriteEnds[NSIG];

void OnSignal(int Signal) {
    const int SavedErrno = errno;
    const char Byte = 1;
    [[maybe_unused]] const ssize_t Written = write(WriteEnds[Signal], &Byte, 1);
    errno = SavedErrno;
}

bool Watch(QObject* Context, std::initializer_list<int> Signals, std::function<void()> Call) {
    int Pair[2];
    // Never blocking: a handler that found the socket full would hang the process.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, Pair) != 0) return false;
    auto* Notifier = new QSocketNotifier(Pair[1], QSocketNotifier::Read, Context);
    QObject::connect(Notifier, &QSocketNotifier::activated, Context,
                     [Call = std::move(Call), ReadEnd = Pair[1]] {
                         char Byte = 0;
                         if (read(ReadEnd, &Byte, 1) == 1) Call();
                     });
    struct sigaction Action {};
    Action.sa_handler = OnSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    for (const int Signal : Signals) {
        WriteEnds[Signal] = Pair[0];
        sigaction(Signal, &Action, nullptr);
    }
    return true;
}

} // namespace

bool WatchStopSignals(QObject* Context, std::function<void()> Stop) {
    if (!Watch(Context, {SIGINT, SIGTERM}, std::move(Stop))) return false;
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

bool WatchHangUpSignal(QObject* Context, std::function<void()> HangUp) {
    return Watch(Context, {SIGHUP}, std::move(HangUp));
}
