#include "platform/transfer_pool.h"

#include <algorithm>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

TTransferPool::TTransferPool(unsigned Threads) : FWakeUp(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    FWatch = std::make_unique<TReadiness::TWatch>(
        FWakeUp, [this] { Deliver(); }, [] {});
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
            FRunning.erase(std::find(FRunning.begin(), FRunning.end(), Job.Owner));
            FReports.push_back(std::move(Job));
        }
        FJobEnded.notify_all();
        const std::uint64_t One = 1;
        (void)!::write(FWakeUp, &One, sizeof One);
    }
}

void TTransferPool::Deliver() {
    std::uint64_t Count = 0;
    (void)!::read(FWakeUp, &Count, sizeof Count);
    std::size_t Waiting = 0;
    {
        const std::lock_guard Guard(FLock);
        Waiting = FReports.size();
    }
    // One at a time, as many as there were: a report may forget the owner of the next, and
    // those that come meanwhile wait for the next turn of the loop.
    for (; Waiting > 0; --Waiting) {
        TJob Job;
        {
            const std::lock_guard Guard(FLock);
            if (FReports.empty()) return;
            Job = std::move(FReports.front());
            FReports.pop_front();
        }
        Job.Report();
    }
}
