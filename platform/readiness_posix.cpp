#include "platform/readiness.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

// Reports per wake-up; more wait for the next turn of the loop, so timers and other
// notifiers are not starved.
constexpr int MaxReportsPerWakeUp = 256;

// Waking a sleeping thread is most of a command's round trip on loopback, and more on a
// virtual machine. The poll before sleeping adapts as the kernel's guest halt-polling does: it
// grows while the loop's sleeps end within the longest poll and shrinks while they outlast it,
// so where peers do not answer that fast (any real network) it falls to nothing.
constexpr std::int64_t LongestPollNs = 100'000;
constexpr std::int64_t ShortestPollNs = 10'000;

std::int64_t NowNs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

TReadiness& TReadiness::OfThisThread() {
    static thread_local TReadiness Registry;
    return Registry;
}

TReadiness::TReadiness() : FSet(epoll_create1(EPOLL_CLOEXEC)) {
    if (FSet < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
}

TReadiness::~TReadiness() {
    delete FNotifier.data(); // still there only when no application owns it
    ::close(FSet);
}

void TReadiness::Want(TWatch& Watch, bool Read, bool Write) {
    if (Watch.FRead == Read && Watch.FWrite == Write && Watch.FInSet == (Read || Write)) return;
    Watch.FRead = Read;
    Watch.FWrite = Write;
    // Without interest the handle leaves the set: a hang-up would be reported regardless.
    if (!Read && !Write) {
        if (Watch.FInSet) epoll_ctl(FSet, EPOLL_CTL_DEL, Watch.FHandle, nullptr);
        Watch.FInSet = false;
        return;
    }
    epoll_event Event{};
    Event.events = (Read ? EPOLLIN | EPOLLRDHUP : 0u) | (Write ? EPOLLOUT : 0u);
    Event.data.ptr = &Watch;
    if (epoll_ctl(FSet, Watch.FInSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, Watch.FHandle, &Event) != 0)
        throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
    Watch.FInSet = true;
    if (!FNotifier) {
        FNotifier = new QSocketNotifier(FSet, QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(FNotifier, &QSocketNotifier::activated, FNotifier, [this] { Dispatch(); });
        if (auto* Loop = QAbstractEventDispatcher::instance()) {
            QObject::connect(Loop, &QAbstractEventDispatcher::aboutToBlock, FNotifier,
                             [this] { PollBeforeSleep(); });
            QObject::connect(Loop, &QAbstractEventDispatcher::awake, FNotifier, [this] { AdaptPoll(); });
        }
    }
}

void TReadiness::Forget(std::unique_ptr<TWatch> Watch) {
    if (!Watch) return;
    if (Watch->FInSet) epoll_ctl(FSet, EPOLL_CTL_DEL, Watch->FHandle, nullptr);
    Watch->FInSet = false;
    Watch->FForgotten = true;
    if (FDispatching > 0) FForgotten.push_back(std::move(Watch));
}

void TReadiness::Dispatch() {
    epoll_event Events[MaxReportsPerWakeUp];
    const int Count = epoll_wait(FSet, Events, MaxReportsPerWakeUp, 0);
    ++FDispatching;
    for (const bool Last : {false, true})
        for (int I = 0; I < Count; ++I) {
            auto* Watch = static_cast<TWatch*>(Events[I].data.ptr);
            if (Watch->FLast == Last) Serve(*Watch, Events[I].events);
        }
    // A handler may have run a nested loop that dispatched as well.
    if (--FDispatching == 0) FForgotten.clear();
}

void TReadiness::Serve(TWatch& Watch, std::uint32_t Ready) {
    const bool Broken = (Ready & (EPOLLERR | EPOLLHUP)) != 0;
    // A handler may end its own watch, or another one that is further down the list.
    if (!Watch.FForgotten && Watch.FRead && (Ready & (EPOLLIN | EPOLLRDHUP) || Broken)) {
        // What a peer sent is answered now, and the peer may answer that at once; a report
        // served last (a worker's) is not a peer's.
        if (!Watch.FLast) FServedRead = true;
        Watch.FOnRead();
    }
    if (!Watch.FForgotten && Watch.FWrite && (Ready & EPOLLOUT || Broken)) Watch.FOnWrite();
}

void TReadiness::PollBeforeSleep() {
    if (!FServedRead) return;
    FServedRead = false;
    const std::int64_t Start = NowNs();
    epoll_event Event;
    // Only looks: what comes is served by the loop's own turn, in its order.
    if (FPollNs > 0)
        do {
            if (epoll_wait(FSet, &Event, 1, 0) > 0) return;
        } while (NowNs() - Start < FPollNs);
    FPollStartNs = Start;
}

void TReadiness::AdaptPoll() {
    if (FPollStartNs == 0) return;
    const std::int64_t Slept = NowNs() - FPollStartNs;
    FPollStartNs = 0;
    if (Slept <= LongestPollNs)
        FPollNs = std::min(std::max(FPollNs * 2, ShortestPollNs), LongestPollNs);
    else
        FPollNs = FPollNs / 2 < ShortestPollNs ? 0 : FPollNs / 2;
}
