// The stop signals of Windows: the console's control events (Ctrl+C, Ctrl+Break, its window
// closed, the user logging off, the system shutting down), each delivered as an event of the
// loop, as SIGINT and SIGTERM are on POSIX.
#include "platform/stop_signals.h"

#include <QMetaObject>
#include <QObject>

#include <mutex>

#include <windows.h>

namespace {

class TStopReceiver;

// The system calls the handler on a thread of its own: it finds the receiver under this lock,
// which the receiver takes as it goes.
std::mutex ReceiverLock;
TStopReceiver* Receiver = nullptr;

// Lives on the loop's thread, a child of the context; Stop runs there.
class TStopReceiver : public QObject {
public:
    TStopReceiver(QObject* Context, std::function<void()> Stop)
        : QObject(Context), FStop(std::move(Stop)) {
        const std::lock_guard Lock(ReceiverLock);
        Receiver = this;
    }
    ~TStopReceiver() override {
        const std::lock_guard Lock(ReceiverLock);
        if (Receiver == this) Receiver = nullptr;
    }
    // From any thread.
    void Post() {
        QMetaObject::invokeMethod(this, [this] { FStop(); }, Qt::QueuedConnection);
    }

private:
    std::function<void()> FStop;
};

BOOL WINAPI OnControlEvent(DWORD Event) {
    {
        const std::lock_guard Lock(ReceiverLock);
        // Nobody listens any more: the system's default, the process ends.
        if (!Receiver) return FALSE;
        Receiver->Post();
    }
    if (Event == CTRL_C_EVENT || Event == CTRL_BREAK_EVENT) return TRUE;
    // After a close, a logoff or a shutdown the system ends the process as soon as the handler
    // returns, so it does not: the loop stops the run meanwhile and the process exits, or the
    // system ends it when its time is up.
    Sleep(INFINITE);
    return TRUE;
}

} // namespace

bool WatchStopSignals(QObject* Context, std::function<void()> Stop) {
    static const bool Installed = SetConsoleCtrlHandler(OnControlEvent, TRUE) != 0;
    if (!Installed) return false;
    new TStopReceiver(Context, std::move(Stop));
    return true;
}

bool WatchHangUpSignal(QObject*, std::function<void()>) {
    // Windows has no hang-up: a console closed is a stop event.
    return false;
}
