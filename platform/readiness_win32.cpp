// Readiness on Windows: every socket in the set signals the thread's one event, and a Qt
// notifier on the event posts its wake-up to the loop; there WSAPoll tells what is ready. The
// wake-up and the looks again that follow it are posted events, served in their order with
// what the handlers post, so a peer that answers at once comes after what its handler posted.
#include "platform/readiness.h"

#include "platform/win32_text.h"

#include <winsock2.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QWinEventNotifier>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// Reports per wake-up; more wait for the next turn of the loop, so timers and other
// notifiers are not starved.
constexpr int MaxReportsPerWakeUp = 256;

// A socket signals the event when something new happens to it: Winsock records an event once
// and records it again only after the call that takes it (a recv for FD_READ, a send that
// would block for FD_WRITE). What stays ready without such a call is found by looking again.
long NetworkEvents(bool Read, bool Write) {
    return (Read ? FD_READ | FD_ACCEPT | FD_CLOSE : 0) |
           (Write ? FD_WRITE | FD_CONNECT | FD_CLOSE : 0);
}

[[noreturn]] void Fail(const char* What) {
    throw std::runtime_error(std::string(What) + ": " +
                             SystemErrorText(static_cast<unsigned long>(WSAGetLastError())));
}

} // namespace

TReadiness& TReadiness::OfThisThread() {
    static thread_local TReadiness Registry;
    return Registry;
}

TReadiness::TReadiness() : FEvent(WSACreateEvent()) {
    if (FEvent == WSA_INVALID_EVENT) Fail("WSACreateEvent");
}

TReadiness::~TReadiness() {
    delete FNotifier.data(); // still there only when no application owns it
    WSACloseEvent(FEvent);
}

void TReadiness::Want(TWatch& Watch, bool Read, bool Write) {
    if (Watch.FRead == Read && Watch.FWrite == Write && Watch.FInSet == (Read || Write)) return;
    Watch.FRead = Read;
    Watch.FWrite = Write;
    // Without interest the socket leaves the set: a hang-up would be reported regardless.
    if (WSAEventSelect(Watch.FHandle, FEvent, NetworkEvents(Read, Write)) != 0)
        Fail("WSAEventSelect");
    if (!Read && !Write) {
        if (Watch.FInSet) FWatched.erase(std::find(FWatched.begin(), FWatched.end(), &Watch));
        Watch.FInSet = false;
        return;
    }
    if (!Watch.FInSet) FWatched.push_back(&Watch);
    Watch.FInSet = true;
    if (!FNotifier) {
        FNotifier = new QWinEventNotifier(FEvent, QCoreApplication::instance());
        // Not served here: an activation may be one that a look already served, and a look now
        // would come before what that look's handlers posted.
        QObject::connect(FNotifier, &QWinEventNotifier::activated, FNotifier, [this] {
            WSAResetEvent(FEvent);
            PostCheck();
        });
    }
    // What the socket has already, such as the room to write, signals nothing new.
    PostCheck();
}

void TReadiness::Forget(std::unique_ptr<TWatch> Watch) {
    if (!Watch) return;
    if (Watch->FInSet) {
        WSAEventSelect(Watch->FHandle, FEvent, 0);
        FWatched.erase(std::find(FWatched.begin(), FWatched.end(), Watch.get()));
    }
    Watch->FInSet = false;
    Watch->FForgotten = true;
    if (FDispatching > 0) FForgotten.push_back(std::move(Watch));
}

void TReadiness::PostCheck() {
    if (FCheckPosted || !FNotifier) return;
    FCheckPosted = true;
    QMetaObject::invokeMethod(
        FNotifier,
        [this] {
            FCheckPosted = false;
            Dispatch();
        },
        Qt::QueuedConnection);
}

void TReadiness::Dispatch() {
    // What happens from now on signals the event again.
    WSAResetEvent(FEvent);
    std::vector<WSAPOLLFD> Polled;
    Polled.reserve(FWatched.size());
    for (const TWatch* Watch : FWatched)
        Polled.push_back(
            {Watch->FHandle,
             static_cast<SHORT>((Watch->FRead ? POLLRDNORM : 0) | (Watch->FWrite ? POLLWRNORM : 0)),
             0});
    // Handlers change the set; the watches polled stay, the forgotten ones until the end.
    const std::vector<TWatch*> Watches = FWatched;
    if (Polled.empty() || WSAPoll(Polled.data(), static_cast<ULONG>(Polled.size()), 0) <= 0) return;
    ++FDispatching;
    int Reports = 0;
    for (const bool Last : {false, true})
        for (std::size_t I = 0; I < Polled.size() && Reports < MaxReportsPerWakeUp; ++I)
            if (Polled[I].revents != 0 && Watches[I]->FLast == Last) {
                Serve(*Watches[I], static_cast<std::uint32_t>(Polled[I].revents));
                ++Reports;
            }
    // A handler may have run a nested loop that dispatched as well.
    if (--FDispatching == 0) FForgotten.clear();
    // Level-triggered: what is still ready is reported again.
    PostCheck();
}

void TReadiness::Serve(TWatch& Watch, std::uint32_t Ready) {
    const bool Broken = (Ready & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    // A handler may end its own watch, or another one that is further down the list.
    if (!Watch.FForgotten && Watch.FRead && (Ready & POLLRDNORM || Broken)) Watch.FOnRead();
    if (!Watch.FForgotten && Watch.FWrite && (Ready & POLLWRNORM || Broken)) Watch.FOnWrite();
}
