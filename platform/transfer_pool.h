// Worker threads for the bulk work of transfers: the system calls that move a block and its
// encryption. Each piece of work reports back on the thread that made the pool, through its
// readiness registry, so everything that decides stays on that thread.
#pragma once

#include "platform/readiness.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TTransferPool {
public:
    explicit TTransferPool(unsigned Threads);
    // Lets the work that was handed over finish, then ends the threads; reports not yet
    // delivered are dropped.
    ~TTransferPool();
    TTransferPool(const TTransferPool&) = delete;
    TTransferPool& operator=(const TTransferPool&) = delete;

    // Runs Work on a worker, then Report on the pool's own thread, unless Owner was forgotten
    // meanwhile.
    void Run(const void* Owner, std::function<void()> Work, std::function<void()> Report);
    // From Owner's work while it runs: Report runs on the pool's own thread, before the report
    // of that work, unless Owner was forgotten meanwhile.
    void Post(const void* Owner, std::function<void()> Report);
    // From work while it runs: other work runs or waits too. Long work then makes way often, so
    // that the threads the system has to share are not all kept busy by it.
    bool Shared() const { return FOthers.load(std::memory_order_relaxed) > 1; }
    // Nothing of Owner runs or reports after this returns: its work is waited for (work never
    // waits for a peer, and what it sends was promised), its reports are dropped.
    void Forget(const void* Owner);
    unsigned Threads() const { return static_cast<unsigned>(FThreads.size()); }

private:
    struct TJob {
        const void* Owner;
        std::function<void()> Work;
        std::function<void()> Report;
    };
    void Work();
    void Deliver();

    std::mutex FLock;
    std::condition_variable FWake;
    std::condition_variable FJobEnded;
    std::deque<TJob> FJobs;
    // FJobs.size() + FRunning.size(), read without the lock.
    std::atomic<std::size_t> FOthers{0};
    std::vector<const void*> FRunning;
    std::deque<TJob> FReports;
    bool FStopping = false;
    // Readable while reports are waiting: an eventfd, or on Windows, where readiness watches
    // sockets alone, a datagram socket that sends to itself.
    TSocketHandle FWakeUp = NoSocketHandle;
    std::unique_ptr<TReadiness::TWatch> FWatch;
    std::vector<std::thread> FThreads;
};
