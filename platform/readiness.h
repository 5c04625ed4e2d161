// Every socket of a thread in one set, reached from Qt's event loop through a single notifier.
// On Linux the set is an epoll set with a notifier on its descriptor: a wake-up costs what is
// ready, not what is open. Before the loop sleeps after serving a read, the set is polled for a
// moment, so that a peer that answers at once is served without waking a sleeping thread; see
// PollBeforeSleep. On Windows every watched socket signals one event (WSAEventSelect), a
// notifier on the event wakes the loop, and WSAPoll tells which sockets are ready.
#pragma once

#include "platform/socket_handle.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#ifdef _WIN32
class QWinEventNotifier;
#else
class QSocketNotifier;
#endif

class TReadiness {
public:
    // One handle's interest and whom to tell; level-triggered, like a socket notifier.
    class TWatch {
    public:
        TWatch(TSocketHandle Handle, std::function<void()> OnRead, std::function<void()> OnWrite)
            : FHandle(Handle), FOnRead(std::move(OnRead)), FOnWrite(std::move(OnWrite)) {}
        // Served after the other handles that are ready at the same time.
        void ServeLast() { FLast = true; }

    private:
        friend class TReadiness;
        const TSocketHandle FHandle;
        const std::function<void()> FOnRead;
        const std::function<void()> FOnWrite;
        bool FRead = false;
        bool FWrite = false;
        bool FInSet = false;
        bool FForgotten = false;
        bool FLast = false;
    };

    static TReadiness& OfThisThread();
    ~TReadiness();
    TReadiness(const TReadiness&) = delete;
    TReadiness& operator=(const TReadiness&) = delete;

    // Reports readability and writability of the watch's handle from now on, as asked.
    void Want(TWatch& Watch, bool Read, bool Write);
    // Ends a watch before its handle is closed; a report already fetched for it is dropped.
    void Forget(std::unique_ptr<TWatch> Watch);

private:
    TReadiness();
    void Dispatch();
    void Serve(TWatch& Watch, std::uint32_t Ready);
#ifdef _WIN32
    // Looks at the set again on the next turn of the loop.
    void PostCheck();

    void* FEvent = nullptr; // a HANDLE, signalled by every socket in the set
    // A child of the application, so it goes before the event dispatcher does.
    QPointer<QWinEventNotifier> FNotifier;
    std::vector<TWatch*> FWatched; // those in the set
    bool FCheckPosted = false;
#else
    void PollBeforeSleep();
    void AdaptPoll();

    int FSet = -1;
    // A child of the application, so it goes before the event dispatcher does.
    QPointer<QSocketNotifier> FNotifier;
    bool FServedRead = false; // in this turn of the loop
    std::int64_t FPollNs = 0; // how long the next poll before sleeping lasts
    std::int64_t FPollStartNs = 0; // of a poll that found nothing, until the loop wakes
#endif
    int FDispatching = 0; // nested when a handler runs an event loop
    // Watches forgotten during a dispatch, kept until it ends: their reports may follow.
    std::vector<std::unique_ptr<TWatch>> FForgotten;
};
