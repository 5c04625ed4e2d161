// The engine's socket: a non-blocking TCP connection or listener (IPv4 and IPv6) whose events
// arrive through Qt's event loop. It is made of three parts: the transport (transport.h), TLS
// over it (tls_layer.h) and the work handed to the transfer pool's workers (offload.h); what is
// decided stays here, on the socket's thread: the send queue, the read loop and the events.
#pragma once

#include "platform/exception.h"
#include "platform/offload.h"
#include "platform/transport.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TTransferPool;
class TTlsContext;
class TTlsLayer;

enum TSocketState {
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed
};

enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };

class TCustomWSocket : public QObject, private TTransport::TEvents, private TOffload::TOwner {
public:
    using TSessionEvent = std::function<void(TCustomWSocket* Sender, std::uint16_t Error)>;
    // Bytes: of the file a worker sends, handed to the connection since the last report.
    using TFileProgressEvent = std::function<void(TCustomWSocket* Sender, std::int64_t Bytes)>;
    using TChangeStateEvent =
        std::function<void(TCustomWSocket* Sender, TSocketState OldState, TSocketState NewState)>;

    explicit TCustomWSocket(QObject* Owner = nullptr);
    ~TCustomWSocket() override;

    // Component name ("ServerWSocket", "ClientWSocket1", "DataWSocket1").
    std::string Name;

    // Settings, accepted only while the socket is closed. Port is a decimal number; Addr an
    // IPv4 or IPv6 address, "::" listening on both (IPv4 alone where there is no IPv6).
    const std::string& Addr() const { return FAddr; }
    void SetAddr(const std::string& Value);
    const std::string& Port() const { return FPort; }
    void SetPort(const std::string& Value);
    const std::string& Proto() const { return FProto; }
    void SetProto(const std::string& Value);
    TSocketLingerOnOff LingerOnOff = wsLingerNoSet;
    int LingerTimeout = 0;
    int ListenBacklog = 5;

    TSocketState State() const { return FState; }
    TSocketHandle HSocket() const { return FTransport->Handle(); }
    // Adopts an accepted connection: the socket becomes wsConnected.
    virtual void SetHSocket(TSocketHandle Value);
    // True when the socket's own send queue is empty.
    bool AllSent() const {
        return FSendQueue.size() == FSendOffset && FFileLeft == 0 && !FOffload.HoldsSend();
    }
    // Sends of this socket from now on move their bytes (and encrypt them) on Pool's threads;
    // every event still comes on this thread, in the same order. Null: on this thread.
    void SetTransferPool(std::shared_ptr<TTransferPool> Pool) { FOffload.SetPool(std::move(Pool)); }
    // The bytes of Send that the system has not taken yet.
    std::size_t QueuedBytes() const { return FSendQueue.size() - FSendOffset; }

    void Listen();
    TSocketHandle Accept();
    void Connect();
    void Close();
    // Closes at once, dropping whatever is queued; session-closed fires once.
    void Abort();
    void ShutDown(TSocketShutdown How);
    // Once everything queued has left (AllSent): ends the sending side, under TLS with
    // close_notify, and from then on drops whatever still comes until the peer closes too;
    // then the socket closes, with session-closed. Closing with input unread would reset the
    // connection instead, and the peer could lose what is still on its way to it.
    void EndSending();

    // Queues the bytes; what the kernel does not take now goes out on write readiness.
    // Returns the count queued, or -1 when the socket is not connected or the send failed.
    int Send(const void* Data, int Len);
    int SendStr(const std::string& Text) {
        return Send(Text.data(), static_cast<int>(Text.size()));
    }
    // Queues Len bytes of an open file, from its current offset on, to go out without passing
    // through a buffer; the file's offset advances as they go, and the handle must stay
    // open until data-sent or the close. Returns Len; 0 when nothing was queued because the
    // queue is not empty, the file is at its end or cannot be sent this way (the caller then
    // reads and sends the bytes itself); -1 as Send.
    std::int64_t SendFile(TFileHandle FileHandle, std::int64_t Len);
    // SendFile hands the file to a worker, which keeps it as long as the socket takes its
    // bytes: a caller may queue a whole file at once, and OnFileProgress tells how it goes.
    bool SendsFilesOnWorkers() const;
    // Reads at most Len bytes: the count, 0 when the peer has closed, -1 when nothing is there.
    int Receive(void* Buffer, int Len);
    // As Receive, but the bytes go straight into an open file at its current offset without
    // passing through a buffer. When the file does not take all of them, FileFailed is set and
    // what it did not take is dropped, as with a failed write.
    int ReceiveIntoFile(TFileHandle FileHandle, int Len, bool& FileFailed);
    // Whether ReceiveIntoFile can serve this connection: protected data only with workers,
    // which decrypt it, other data where the system moves it into files.
    bool CanReceiveIntoFile() const {
        return FTls ? FOffload.HasPool() : FTransport->ReceivesIntoFiles();
    }
    // The bytes ReceiveIntoFile has put into files over this socket's life, those moved on a
    // worker counted once it has reported.
    std::int64_t BytesIntoFiles() const { return FBytesIntoFiles; }

    // Keeps a connected socket from reading until ResumeReceiving; a peer close is still seen
    // as long as no data is waiting.
    void PauseReceiving();
    void ResumeReceiving();

    // TLS from now on, this side the server (also when it made the connection). What is
    // queued goes out in clear first; nothing is read as data until the handshake is done, then
    // OnTlsReady reports it, always from the event loop. A failed handshake closes the socket with
    // its error. Control: the connection whose TLS sessions later data connections resume.
    void StartTls(TTlsContext& Context, bool Control);
    // The handshake has been started, or is done.
    bool TlsStarted() const { return FTls != nullptr; }
    bool TlsOpen() const;
    // "TLSv1.3 TLS_AES_256_GCM_SHA384", empty without TLS.
    std::string TlsDescription() const;
    // This connection resumed a TLS session that Control made or marked (TTlsConnection).
    bool TlsResumes(const TCustomWSocket& Control) const;
    // The TLS sessions this connection gives from now on carry Mark (TTlsConnection).
    void TlsMarkTickets(const std::array<unsigned char, 16>& Mark);

    // Sends small writes at once instead of coalescing them (TCP_NODELAY).
    void SetNoDelay(bool Enabled);
    // Sends at most this many bytes a second (0: no limit), paced by the system; false where
    // it cannot.
    bool SetSendRate(std::uint64_t BytesPerSecond);
    // The largest listen backlog to ask for; the system caps it at its own limit.
    static int MaxListenBacklog() { return TTransport::MaxListenBacklog(); }

    virtual std::string GetPeerAddr();
    // Local address of the socket (getsockname); raises on failure.
    TSocketAddress GetSockName();

    TSessionEvent OnSessionAvailable;
    TSessionEvent OnSessionConnected;
    TSessionEvent OnSessionClosed;
    TSessionEvent OnDataAvailable;
    TSessionEvent OnDataSent;
    // Of a file sent on a worker (SendsFilesOnWorkers), at most every few milliseconds while it
    // goes and once more before data-sent; the counts add up to what the file gave.
    TFileProgressEvent OnFileProgress;
    TSessionEvent OnTlsReady;
    TChangeStateEvent OnChangeState;

    // The address helpers of the transport (transport.h).
    static int ResolvePort(const std::string& Port) { return TTransport::ResolvePort(Port); }
    static std::string CanonicalAddress(const std::string& Text) {
        return TTransport::CanonicalAddress(Text);
    }
    static bool IsPrivateNetworkAddress(const std::string& Text) {
        return TTransport::IsPrivateNetworkAddress(Text);
    }
    // The peer address of a handle not adopted by any socket, or "error".
    static std::string PeerAddrOfHandle(TSocketHandle Handle) {
        return TTransport::PeerAddressOf(Handle);
    }
    // Closes a handle that no socket has adopted.
    static void CloseHandle(TSocketHandle Handle) { TTransport::CloseHandle(Handle); }

protected:
    // Returns true when the data was consumed; otherwise the layer reads and discards it.
    virtual bool TriggerDataAvailable(std::uint16_t Error);
    virtual void TriggerSessionConnected(std::uint16_t Error);
    virtual void TriggerSessionClosed(std::uint16_t Error);
    virtual void TriggerDataSent(std::uint16_t Error);
    virtual void TriggerSessionAvailable(std::uint16_t Error);
    virtual void TriggerChangeState(TSocketState OldState, TSocketState NewState);
    virtual void TriggerTlsReady(std::uint16_t Error);

    bool event(QEvent* Event) override;

private:
    // What becomes of what the peer sends.
    enum class TInput : std::uint8_t {
        Reading,
        Paused,  // PauseReceiving: only the peer's close is seen, while nothing waits
        Dropping // EndSending: dropped until the peer closes too
    };
    // What the receive calls of one round of the read loop found; a later call keeps the
    // strongest.
    enum class TReadOutcome : std::uint8_t {
        None,    // the handler read nothing
        More,    // more may be there at once
        Drained, // the connection is empty for now, or a worker brings the next turn
        Ended,   // the peer has closed
        Failed   // with FReadError
    };

    void ChangeState(TSocketState NewState);
    void CheckClosed(const char* What, const std::string& Old, const std::string& Value);
    void ApplyLinger();
    void AttachHandle(TSocketState NewState);
    void SetReadNotify(bool Enabled) { FTransport->WantRead(Enabled); }
    void SetWriteNotify(bool Enabled) { FTransport->WantWrite(Enabled); }
    // The connection's bytes go through TLS once it has begun.
    TByteChannel& Io();
    void InternalClose(std::uint16_t Error, bool FireClosed);
    void NoteRead(TReadOutcome Outcome);
    // The return of Receive for what a receive call found, noted for the read loop.
    int Received(const TIoResult& Got);
    // The transport's readiness.
    void Readable() override { HandleReadReady(); }
    void Writable() override { HandleWriteReady(); }
    void HandleReadReady();
    // Reads and drops what comes after EndSending; closes at the peer's end.
    void DropInput();
    void HandleWriteReady();
    void FinishConnect(int Error);
    bool FlushSendQueue();
    void ContinueHandshake();
    // Reads again through the loop: decrypted bytes wait inside TLS, which no readiness shows.
    void PostReadAgain();
    void PostDataSent();
    // Hands the held send to a worker; reading waits for it.
    void StartOffload();
    // Hands what waits in the send queue to a worker; false when nothing waits.
    bool OffloadSendQueue();
    // After a worker's report: what waits to be sent goes next; false when nothing does.
    bool StartWaitingSend();
    void ResumeReading();
    // ReceiveIntoFile with workers: the block moves on one; its report enables reading again,
    // or closes at the end of the stream.
    int StartReceiveIntoFile(TFileHandle FileHandle, int Len, bool& FileFailed);
    void StartReadAhead();
    // The workers' reports (offload.h).
    void Sent(const TOffload::TSent& Report) override;
    void FileProgress(std::uint64_t Bytes) override;
    void ReceivedIntoFile(const TOffload::TReceived& Report) override;
    void ReadAhead(const TOffload::TReadAhead& Report) override;
    // Runs an event handler; an exception that escapes it aborts the socket.
    template <typename F> bool Guarded(F&& Call);

    std::string FAddr = "0.0.0.0";
    std::string FPort;
    std::string FProto = "tcp";
    TSocketState FState = wsClosed;
    const std::unique_ptr<TTransport> FTransport;
    std::unique_ptr<TTlsLayer> FTls; // from StartTls on
    TOffload FOffload;
    unsigned FGeneration = 0; // changes with every handle, so stale posted events are dropped
    bool FDestroying = false;
    TInput FInput = TInput::Reading;
    TReadOutcome FLastRead = TReadOutcome::None;
    int FReadError = 0;
    // A TLS read needs the socket to be writable first.
    bool FTlsReadWaitsForWrite = false;
    int FPendingConnectError = 0;
    std::string FSendQueue;
    std::size_t FSendOffset = 0;
    // A file part queued behind FSendQueue by SendFile.
    TFileHandle FFileHandle = NoFileHandle;
    std::size_t FFileLeft = 0;
    std::int64_t FBytesIntoFiles = 0;
};

class TWSocket : public TCustomWSocket {
public:
    using TCustomWSocket::TCustomWSocket;
};
