// The bulk work of one connection on the transfer pool's workers (transfer_pool.h): what is to
// be sent, files among it (read and encrypted there under TLS), the blocks of an upload into
// its file, and TLS records decrypted ahead of the data handler. One job runs at a time; while
// it runs, the connection's transport and TLS are the worker's, and nothing on the owner's
// thread touches them. Each job reports to its owner, on the owner's thread.
#pragma once

#include "platform/transport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TTlsLayer;
class TTransferPool;

// Rounds of an upload's job on a worker while the socket has full blocks, as the read loop of
// the owner's thread would serve them: one ReceiveIntoFile there may take this many blocks.
inline constexpr int ReceiveIntoFileRounds = 16;

class TOffload {
public:
    enum class TJob : std::uint8_t { None, Send, Receive, ReadAhead };

    // Waits: the socket was full, and the rest, still held, goes once it is writable.
    // FileBytes: of the held file, handed to the connection since the last report. MadeWay:
    // the worker let go for other work, not for a full socket.
    struct TSent {
        int Error = 0;
        bool Waits = false;
        std::uint64_t FileBytes = 0;
        bool MadeWay = false;
    };
    struct TReceived {
        std::size_t Written = 0;    // into the file
        bool FileFailed = false;    // the file took less than came; the rest was dropped
        bool Ended = false;         // the peer closed after what it sent
        int Error = 0;              // of the connection
        bool WaitsForWrite = false; // TLS: the next read needs the socket to be writable
    };
    // Arrived: bytes, the end or an error wait to be served (Serve).
    struct TReadAhead {
        bool Arrived = false;
        bool WaitsForWrite = false;
    };
    // Whom the jobs report to.
    class TOwner {
    public:
        virtual void Sent(const TSent& Report) = 0;
        // While a worker sends a held file: Bytes more of it went, at most every few
        // milliseconds.
        virtual void FileProgress(std::uint64_t Bytes) = 0;
        virtual void ReceivedIntoFile(const TReceived& Report) = 0;
        virtual void ReadAhead(const TReadAhead& Report) = 0;

    protected:
        ~TOwner() = default;
    };

    explicit TOffload(TOwner& Owner) : FOwner(Owner) {}
    ~TOffload();
    TOffload(const TOffload&) = delete;
    TOffload& operator=(const TOffload&) = delete;

    void SetPool(std::shared_ptr<TTransferPool> Pool);
    bool HasPool() const { return FPool != nullptr; }
    TJob Running() const { return FRunning; }
    // Nothing of this connection runs or reports after this, and nothing is held any more.
    void Stop();

    // A send is in its hands: running, or waiting for the socket or for the job that runs.
    bool HoldsSend() const { return FSend != nullptr; }
    void HoldBytes(std::string Bytes, std::size_t From);
    void HoldFile(TFileHandle File, std::size_t Size);
    // A worker sends what the connection takes now, and reports.
    void StartSend(TByteChannel& Io, TTransport& Transport);
    // The file of the last send failed before any byte of it went: true once, so that the next
    // file is refused as one that failed at once would have been.
    bool TakeFileRefusal();

    // A block of an upload into File, at most Size bytes a round: through the kernel, or under
    // TLS decrypted, what the read-ahead holds first.
    void StartReceive(TTransport& Transport, TTlsLayer* Tls, TFileHandle File, std::size_t Size);
    // The file failed in the last block: true once, for the handler's next call to learn it.
    bool TakeReceiveFailure();

    // The next protected read is a read-ahead: nothing decrypted waits here, nor the end or an
    // error, and the handler does not have the data decrypted into a file.
    bool ReadsAhead() const;
    void StartReadAhead(TTlsLayer& Tls);
    // What the read-ahead holds, as a receive gives it: WaitRead once it is emptied, the end
    // or the failure once they are the next thing. The data handler reads it from now on.
    TIoResult Serve(char* Buffer, std::size_t Size);

private:
    struct TSendJob;
    struct TReceiveJob;
    struct TReadAheadJob;
    template <typename Job>
    void Run(TJob Kind, std::shared_ptr<Job> Work, void (TOffload::*Done)());
    void SendDone();
    void ProgressDone();
    // The held file's bytes sent and not reported yet.
    std::uint64_t TakeFileProgress();
    void ReceiveDone();
    void ReadAheadDone();

    TOwner& FOwner;
    std::shared_ptr<TTransferPool> FPool;
    TJob FRunning = TJob::None;
    std::shared_ptr<TSendJob> FSend;
    bool FFileRefused = false;
    std::shared_ptr<TReceiveJob> FReceive;
    bool FReceiveFailed = false;
    std::shared_ptr<TReadAheadJob> FReading;
    // Decrypted by the last read-ahead, for Serve, and what follows it: a wait for the next
    // read-ahead, the end or a failure.
    std::string FReadAhead;
    std::size_t FReadAheadOffset = 0;
    TIoResult FAfterReadAhead{0, TIoStatus::WaitRead};
    bool FIntoFile = false; // the data handler has protected data decrypted into its file
};
