/*
 * Hands jobs from one thread to workers and brings their reports back to it. Run queues a job, a
 * worker takes it in Work and moves it to FReports, and a write to the eventfd wakes the readiness
 * loop, which calls Deliver. FLock guards both queues, FRunning and FStopping, and is not held
 * while a job's functions run. The pool must be built and destroyed on the same thread, since its
 * watch is registered with that thread.
 */
#include "platform/transfer_pool.h"

#include <algorithm>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

TTransferPool::TTransferPool(unsigned Threads) : FWakeUp(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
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
    for (std::thread& Thread : FThreads)
        Thread.join();
    TReadiness::OfThisThread().Forget(std::move(FWatch));
    ::close(FWakeUp);
}

void TTransferPool::Run(const void* Owner, std::function<void()> Work,
                        std::function<void()> Report) {
    {
        const std::lock_guard Guard(FLock);
        FJobs.push_back({Owner, std::move(Work), std::move(Report)});
    }
    FWake.notify_one();
}

void TTransferPool::Forget(const void* Owner) {
    std::unique_lock Guard(FLock);
    const auto OfOwner = [Owner](const TJob& Job) { return Job.Owner == Owner; };
    // A job is in FJobs or FRunning until its report is queued, so this wait leaves no gap; called
    // from the owner's own work it would never end.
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
            if (FJobs.empty()) return;
            Job = std::move(FJobs.front());
            FJobs.pop_front();
            FRunning.push_back(Job.Owner);
        }
        Job.Work();
        {
            const std::lock_guard Guard(FLock);
            // Removes one entry only, as several jobs of one owner may run at once.
            FRunning.erase(std::find(FRunning.begin(), FRunning.end(), Job.Owner));
            FReports.push_back(std::move(Job));
        }
        FJobEnded.notify_all();
        const std::uint64_t One = 1;
        (void)!::write(FWakeUp, &One, sizeof One);
    }
}

void TTransferPool::Deliver() {
    // One read empties the counter, however many reports were signalled, hence the new write below
    // while more are left.
    std::uint64_t Count = 0;
    (void)!::read(FWakeUp, &Count, sizeof Count);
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
    if (More) {
        const std::uint64_t One = 1;
        (void)!::write(FWakeUp, &One, sizeof One);
    }
    Job.Report();
}
