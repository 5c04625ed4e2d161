#include "platform/offload.h"

#include "platform/tls_layer.h"
#include "platform/transfer_pool.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

namespace {

// A worker waits this long for a full socket before it hands the rest back: a client that
// reads keeps its worker, one that does not frees it for others.
constexpr int WorkerWriteWaitMs = 2;

// A worker that has the pool to itself keeps a whole file while its socket takes it; the owner
// hears of the bytes at most this often on the way. While other work runs or waits, it sends a
// block of this size and makes way.
using TWorkerClock = std::chrono::steady_clock;
constexpr auto ProgressEvery = std::chrono::milliseconds(5);
constexpr std::size_t SharedBlock = 1024 * 1024;

// What a read-ahead decrypts at most; under TLS an upload's buffer of its own.
constexpr std::size_t ReadAheadSize = 256 * 1024;

// Under TLS a file is read and encrypted from a buffer, a part at a time.
constexpr std::size_t EncryptedFilePart = 256 * 1024;


// At most Size bytes of File from its offset on: the count, 0 at its end, -1 when it fails.
long ReadSome(TFileHandle File, char* Buffer, std::size_t Size) {
#ifdef _WIN32
    DWORD Got = 0;
    if (!ReadFile(File, Buffer, static_cast<DWORD>(std::min<std::size_t>(Size, 1u << 30)), &Got,
                  nullptr))
        return -1;
    return static_cast<long>(Got);
#else
    ssize_t Got = 0;
    do
        Got = ::read(File, Buffer, Size);
    while (Got < 0 && errno == EINTR);
    return static_cast<long>(Got);
#endif
}

bool WriteAll(TFileHandle File, const char* Bytes, std::size_t Size) {
    while (Size > 0) {
#ifdef _WIN32
        DWORD Put = 0;
        if (!WriteFile(File, Bytes, static_cast<DWORD>(std::min<std::size_t>(Size, 1u << 30)), &Put,
                       nullptr))
            return false;
#else
        const ssize_t Put = ::write(File, Bytes, Size);
        if (Put < 0 && errno == EINTR) continue;
#endif
        if (Put <= 0) return false;
        Bytes += Put;
        Size -= static_cast<std::size_t>(Put);
    }
    return true;
}

} // namespace

// A file part, then bytes. The worker sends what the socket takes without waiting long, and
// leaves the rest for the next run.
struct TOffload::TSendJob {
    TFileHandle File = NoFileHandle;
    std::size_t FileLeft = 0;
    std::string Bytes;
    std::size_t Offset = 0;
    TByteChannel* Io = nullptr;
    TTransport* Transport = nullptr;
    TTransferPool* Pool = nullptr;
    // On the worker: has the owner told of FileSent (PostProgress) once the last such report
    // has reached it.
    std::function<void()> PostProgress;
    // The file's bytes handed to the connection, counted on the worker; the owner's thread
    // reads them while it runs.
    std::atomic<std::uint64_t> FileSent{0};
    std::atomic<bool> ProgressPosted{false};
    // Set by the owner's Stop: the worker lets go at once.
    std::atomic<bool> Stopping{false};
    std::uint64_t FileReported = 0; // of FileSent, on the owner's thread
    // What the worker found, read on the owner's thread once it has reported.
    int Error = 0;
    bool FileRefused = false;
    bool Waits = false;
    bool MadeWay = false;
    TWorkerClock::time_point Posted;
    std::size_t SentThisRun = 0;

    bool Left() const { return FileLeft > 0 || Offset < Bytes.size(); }

    void Moved(std::size_t Count) {
        SentThisRun += Count;
        FileSent.fetch_add(Count, std::memory_order_relaxed);
        const auto Now = TWorkerClock::now();
        if (Now - Posted < ProgressEvery || ProgressPosted.exchange(true)) return;
        Posted = Now;
        PostProgress();
    }

    // The worker hands the connection back as if the socket were full: it is asked to stop,
    // or it has sent a block while other work runs or waits. Many transfers at once then take
    // turns block by block, as when the owner handed over every block: kept busy for whole
    // files, the workers would leave the thread that answers commands waiting for a core.
    bool MakesWay() const {
        return Stopping.load(std::memory_order_relaxed) ||
               (SentThisRun >= SharedBlock && Pool->Shared());
    }

    void Run() {
        int Failure = 0;
        bool Full = false, Refused = false, FileSent = false;
        Posted = TWorkerClock::now();
        SentThisRun = 0;
        MadeWay = false;
        // Where files cannot go as they are (TLS that the kernel does not do), the part is read
        // and sent from a buffer below.
        const bool SendsFiles = Io->SendsFiles();
        while (FileLeft > 0 && SendsFiles && !Full && Failure == 0) {
            const std::size_t Part = Pool->Shared() ? std::min(FileLeft, SharedBlock) : FileLeft;
            const TIoResult Sent = Io->SendFile(File, Part);
            FileLeft -= Sent.Count;
            FileSent = FileSent || Sent.Count > 0;
            if (Sent.Count > 0) Moved(Sent.Count);
            if (FileLeft > 0 && MakesWay()) {
                Full = MadeWay = true;
            } else if (Sent.Waits()) {
                Full = !Transport->WritableWithin(WorkerWriteWaitMs);
            } else if (Sent.Status == TIoStatus::Failed) {
                Failure = Sent.Error;
            } else if (Sent.Status == TIoStatus::Refused) {
                // The file ended early or failed: the next read of it finds out.
                Refused = !FileSent;
                FileLeft = 0;
            }
        }
        for (;;) {
            SendBytes(Failure, Full);
            if (FileLeft == 0 || Full || Failure != 0) break;
            if (MakesWay()) {
                Full = MadeWay = true;
                break;
            }
            Bytes.resize(std::min(FileLeft, EncryptedFilePart));
            Offset = 0;
            const long Got = ReadSome(File, Bytes.data(), Bytes.size());
            if (Got <= 0) {
                Bytes.clear();
                Refused = !FileSent;
                FileLeft = 0;
                break;
            }
            Bytes.resize(static_cast<std::size_t>(Got));
            FileLeft -= static_cast<std::size_t>(Got);
            FileSent = true;
            Moved(static_cast<std::size_t>(Got));
        }
        Error = Failure;
        FileRefused = FileRefused || Refused;
        Waits = Full;
    }

    void SendBytes(int& Failure, bool& Full) {
        while (Offset < Bytes.size() && !Full && Failure == 0) {
            const TIoResult Sent = Io->Send(Bytes.data() + Offset, Bytes.size() - Offset);
            Offset += Sent.Count;
            if (Sent.Waits())
                Full = Stopping.load(std::memory_order_relaxed) ||
                       !Transport->WritableWithin(WorkerWriteWaitMs);
            else if (Sent.Status == TIoStatus::Failed)
                Failure = Sent.Error;
        }
    }
};

// Block after block from the socket into the file: through a kernel pipe, or under TLS
// decrypted into a buffer and written from there.
struct TOffload::TReceiveJob {
    TTransport* Transport = nullptr;
    TTlsLayer* Tls = nullptr;
    TFileHandle File = NoFileHandle;
    std::size_t Len = 0;
    std::string Buffer;    // TLS: what was decrypted before comes first, then the buffer is reused
    std::size_t Ready = 0; // of Buffer, to be written before anything is read
    bool ReadMore = true;
    TReceived Found;

    void Run() {
        if (Tls)
            RunTls();
        else
            RunSplice();
    }

    void RunSplice() {
        for (int Round = 0; Round < ReceiveIntoFileRounds && !Found.FileFailed; ++Round) {
            std::size_t Stored = 0;
            const TIoResult Got = Transport->ReceiveIntoFile(File, Len, Stored);
            Found.Written += Stored;
            Found.FileFailed = Stored < Got.Count;
            if (!More(Got)) return;
        }
    }

    void RunTls() {
        if (!WriteAll(File, Buffer.data(), Ready)) {
            Found.FileFailed = true;
            return;
        }
        Found.Written += Ready;
        if (!ReadMore) return;
        Buffer.resize(ReadAheadSize);
        for (std::size_t Total = 0; Total < ReceiveIntoFileRounds * Len;) {
            const TIoResult Got = Tls->Receive(Buffer.data(), Buffer.size());
            if (!WriteAll(File, Buffer.data(), Got.Count)) {
                Found.FileFailed = true;
                return;
            }
            Found.Written += Got.Count;
            Total += Got.Count;
            if (!More(Got)) return;
        }
    }

    // Notes how a receive ended; true when more may be there at once.
    bool More(const TIoResult& Got) {
        Found.Ended = Got.Status == TIoStatus::End;
        if (Got.Status == TIoStatus::Failed) Found.Error = Got.Error;
        Found.WaitsForWrite = Got.Status == TIoStatus::WaitWrite;
        return Got.Status == TIoStatus::Done;
    }
};

// Records of a protected data connection decrypted for the data handler.
struct TOffload::TReadAheadJob {
    TTlsLayer* Tls = nullptr;
    std::string Bytes;
    TIoResult Got;

    void Run() {
        Bytes.resize(ReadAheadSize);
        Got = Tls->Receive(Bytes.data(), Bytes.size());
        Bytes.resize(Got.Count);
    }
};

TOffload::~TOffload() {
    Stop();
}

void TOffload::SetPool(std::shared_ptr<TTransferPool> Pool) {
    FPool = std::move(Pool);
}

template <typename Job>
void TOffload::Run(TJob Kind, std::shared_ptr<Job> Work, void (TOffload::*Done)()) {
    FRunning = Kind;
    // Stop forgets the report of a job that has not reported yet.
    FPool->Run(
        this, [Work = std::move(Work)] { Work->Run(); },
        [this, Done] {
            FRunning = TJob::None;
            (this->*Done)();
        });
}

void TOffload::Stop() {
    if (FSend) FSend->Stopping = true;
    if (FRunning != TJob::None) FPool->Forget(this);
    FRunning = TJob::None;
    FSend.reset();
    FFileRefused = false;
    FReceive.reset();
    FReceiveFailed = false;
    FReading.reset();
    FReadAhead.clear();
    FReadAheadOffset = 0;
    FAfterReadAhead = {0, TIoStatus::WaitRead};
    FIntoFile = false;
}

// ---------------------------------------------------------------- sending

void TOffload::HoldBytes(std::string Bytes, std::size_t From) {
    FSend = std::make_shared<TSendJob>();
    FSend->Bytes = std::move(Bytes);
    FSend->Offset = From;
}

void TOffload::HoldFile(TFileHandle File, std::size_t Size) {
    FSend = std::make_shared<TSendJob>();
    FSend->File = File;
    FSend->FileLeft = Size;
    FSend->PostProgress = [this, Pool = FPool.get()] {
        Pool->Post(this, [this] { ProgressDone(); });
    };
}

void TOffload::StartSend(TByteChannel& Io, TTransport& Transport) {
    FSend->Io = &Io;
    FSend->Transport = &Transport;
    FSend->Pool = FPool.get();
    Run(TJob::Send, FSend, &TOffload::SendDone);
}

std::uint64_t TOffload::TakeFileProgress() {
    const std::uint64_t Sent = FSend->FileSent.load(std::memory_order_relaxed);
    return Sent - std::exchange(FSend->FileReported, Sent);
}

void TOffload::ProgressDone() {
    if (!FSend) return;
    // Cleared first: bytes moved from now on are posted again.
    FSend->ProgressPosted = false;
    if (const std::uint64_t Bytes = TakeFileProgress()) FOwner.FileProgress(Bytes);
}

void TOffload::SendDone() {
    const bool Waits = FSend->Waits && FSend->Left();
    const TSent Sent{FSend->Error, Waits, TakeFileProgress(), Waits && FSend->MadeWay};
    if (Sent.Error == 0 && !Sent.Waits) {
        FFileRefused = FSend->FileRefused;
        FSend.reset();
    }
    FOwner.Sent(Sent);
}

bool TOffload::TakeFileRefusal() {
    return std::exchange(FFileRefused, false);
}

// ---------------------------------------------------------------- receiving into a file

void TOffload::StartReceive(TTransport& Transport, TTlsLayer* Tls, TFileHandle File,
                            std::size_t Size) {
    FReceive = std::make_shared<TReceiveJob>();
    FReceive->Transport = &Transport;
    FReceive->File = File;
    FReceive->Len = Size;
    if (Tls) {
        // What a read-ahead decrypted and nobody took yet goes first; the end or an error
        // found already follows once it is written.
        FIntoFile = true;
        FReceive->Tls = Tls;
        FReceive->Buffer = std::move(FReadAhead);
        FReceive->Buffer.erase(0, FReadAheadOffset);
        FReceive->Ready = FReceive->Buffer.size();
        FReadAhead.clear();
        FReadAheadOffset = 0;
        FReceive->ReadMore = FAfterReadAhead.Status == TIoStatus::WaitRead;
        FReceive->Found.Ended = FAfterReadAhead.Status == TIoStatus::End;
        FReceive->Found.Error = FAfterReadAhead.Error;
        FAfterReadAhead = {0, TIoStatus::WaitRead};
    }
    Run(TJob::Receive, FReceive, &TOffload::ReceiveDone);
}

void TOffload::ReceiveDone() {
    const std::shared_ptr<TReceiveJob> Job = std::move(FReceive);
    FReceiveFailed = Job->Found.FileFailed;
    FReadAhead = std::move(Job->Buffer); // its storage serves the next read
    FReadAhead.clear();
    FOwner.ReceivedIntoFile(Job->Found);
}

bool TOffload::TakeReceiveFailure() {
    return std::exchange(FReceiveFailed, false);
}

// ---------------------------------------------------------------- reading ahead

bool TOffload::ReadsAhead() const {
    return FPool && !FIntoFile && FReadAheadOffset == FReadAhead.size() &&
           FAfterReadAhead.Status == TIoStatus::WaitRead;
}

void TOffload::StartReadAhead(TTlsLayer& Tls) {
    FReading = std::make_shared<TReadAheadJob>();
    FReading->Tls = &Tls;
    Run(TJob::ReadAhead, FReading, &TOffload::ReadAheadDone);
}

void TOffload::ReadAheadDone() {
    const std::shared_ptr<TReadAheadJob> Job = std::move(FReading);
    FReadAhead = std::move(Job->Bytes);
    FReadAheadOffset = 0;
    const bool Ends = Job->Got.Status == TIoStatus::End || Job->Got.Status == TIoStatus::Failed;
    FAfterReadAhead =
        Ends ? TIoResult{0, Job->Got.Status, Job->Got.Error} : TIoResult{0, TIoStatus::WaitRead};
    const bool Arrived = !FReadAhead.empty() || Ends;
    FOwner.ReadAhead({Arrived, Job->Got.Status == TIoStatus::WaitWrite});
}

TIoResult TOffload::Serve(char* Buffer, std::size_t Size) {
    FIntoFile = false;
    const std::size_t Left = FReadAhead.size() - FReadAheadOffset;
    if (Left > 0) {
        const std::size_t Part = std::min(Size, Left);
        std::memcpy(Buffer, FReadAhead.data() + FReadAheadOffset, Part);
        FReadAheadOffset += Part;
        // Emptied with nothing after it: the next bytes come with the next read-ahead.
        const bool Drained =
            FReadAheadOffset == FReadAhead.size() && FAfterReadAhead.Status == TIoStatus::WaitRead;
        return {Part, Drained ? TIoStatus::WaitRead : TIoStatus::Done};
    }
    return FAfterReadAhead;
}
