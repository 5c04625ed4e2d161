/*
 * Workers take jobs off one queue in the order they came; a finished job moves to a second queue,
 * whose reports run one at a time on the thread that built the pool. Whoever queues a report
 * raises a wake-up handle, which that thread's readiness registry sees as readable and answers
 * with Deliver. One mutex guards both queues, the list of running owners and the stop flag, while
 * work and reports run outside it. Construction and destruction belong on the same thread, since
 * both use its registry.
 */
#include "platform/transfer_pool.h"

#ifdef _WIN32
#include "platform/win32_sockets.h"

#include <winsock2.h>
#else
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>

namespace {

#ifdef _WIN32

TSocketHandle NewWakeUp() {
    StartWinsock();
    const SOCKET Handle =
        WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    sockaddr_in Self{};
    Self.sin_family = AF_INET;
    Self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int Size = sizeof Self;
    u_long On = 1;
    ::bind(Handle, reinterpret_cast<sockaddr*>(&Self), Size);
    // Port 0 let the system choose, so the address is read back before the socket is connected to
    // itself.
    getsockname(Handle, reinterpret_cast<sockaddr*>(&Self), &Size);
    ::connect(Handle, reinterpret_cast<sockaddr*>(&Self), Size);
    ioctlsocket(Handle, FIONBIO, &On);
    return Handle;
}

// A full socket drops the datagram, and stays readable all the same.
void RaiseWakeUp(TSocketHandle WakeUp) {
    ::send(WakeUp, "", 1, 0);
}

void ClearWakeUp(TSocketHandle WakeUp) {
    char Byte;
    while (::recv(WakeUp, &Byte, 1, 0) > 0) {
    }
}

void CloseWakeUp(TSocketHandle WakeUp) {
    closesocket(WakeUp);
}

#else

TSocketHandle NewWakeUp() {
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void RaiseWakeUp(TSocketHandle WakeUp) {
    const std::uint64_t One = 1;
    (void)!::write(WakeUp, &One, sizeof One);
}

// One read takes the whole counter: three raises before it leave 3, and the read sets it back to
// 0.
void ClearWakeUp(TSocketHandle WakeUp) {
    std::uint64_t Count = 0;
    (void)!::read(WakeUp, &Count, sizeof Count);
}

void CloseWakeUp(TSocketHandle WakeUp) {
    ::close(WakeUp);
}

#endif

} // namespace

TTransferPool::TTransferPool(unsigned Threads) : FWakeUp(NewWakeUp()) {
    FWatch = std::make_unique<TReadiness::TWatch>(
        FWakeUp, [this] { Deliver(); }, [] {});
    FWatch->ServeLast();
    TReadiness::OfThisThread().Want(*FWatch, true, false);
    for (unsigned I = 0; I < Threads; ++I)
        FThreads.emplace_back([this] { Work(); });
}

TTransferPool::~TTransferPool() {
    {
        const std::lock_guard Guard(FLock);
        FStopping = true;
    }
    FWake.notify_all();
    // Joined before the handle closes, because a worker still raises it after its last job.
    for (std::thread& Thread : FThreads)
        Thread.join();
    TReadiness::OfThisThread().Forget(std::move(FWatch));
    CloseWakeUp(FWakeUp);
}

void TTransferPool::Run(const void* Owner, std::function<void()> Work,
                        std::function<void()> Report) {
    {
        const std::lock_guard Guard(FLock);
        FJobs.push_back({Owner, std::move(Work), std::move(Report)});
        FOthers.store(FJobs.size() + FRunning.size(), std::memory_order_relaxed);
    }
    FWake.notify_one();
}

void TTransferPool::Post(const void* Owner, std::function<void()> Report) {
    {
        const std::lock_guard Guard(FLock);
        FReports.push_back({Owner, {}, std::move(Report)});
    }
    RaiseWakeUp(FWakeUp);
}

void TTransferPool::Forget(const void* Owner) {
    std::unique_lock Guard(FLock);
    const auto OfOwner = [Owner](const TJob& Job) { return Job.Owner == Owner; };
    // Must not be called from Owner's own work, which would wait for itself to end.
    FJobEnded.wait(Guard, [&] {
        return std::none_of(FJobs.begin(), FJobs.end(), OfOwner) &&
               std::find(FRunning.begin(), FRunning.end(), Owner) == FRunning.end();
    });
    std::erase_if(FReports, OfOwner);
}

void TTransferPool::Work() {
    for (;;) {
        TJob Job;
        {
            std::unique_lock Guard(FLock);
            FWake.wait(Guard, [this] { return FStopping || !FJobs.empty(); });
            // Stopping alone does not end a worker: queued jobs run out first.
            if (FJobs.empty()) return;
            Job = std::move(FJobs.front());
            FJobs.pop_front();
            FRunning.push_back(Job.Owner);
        }
        Job.Work();
        {
            const std::lock_guard Guard(FLock);
            // Erases one entry only: an owner with two running jobs is listed twice.
            FRunning.erase(std::find(FRunning.begin(), FRunning.end(), Job.Owner));
            FOthers.store(FJobs.size() + FRunning.size(), std::memory_order_relaxed);
            FReports.push_back(std::move(Job));
        }
        FJobEnded.notify_all();
        RaiseWakeUp(FWakeUp);
    }
}

void TTransferPool::Deliver() {
    // Cleared before the queue is looked at, so a report queued later raises the handle anew.
    ClearWakeUp(FWakeUp);
    // One report per turn of the loop, served after the sockets that are ready: a command
    // that came meanwhile is answered before the next block is handed over.
    TJob Job;
    bool More = false;
    {
        const std::lock_guard Guard(FLock);
        if (FReports.empty()) return;
        Job = std::move(FReports.front());
        FReports.pop_front();
        More = !FReports.empty();
    }
    // The clear above also took the signals of the reports still queued; three of them thus take
    // three turns.
    if (More) RaiseWakeUp(FWakeUp);
    Job.Report();
}
