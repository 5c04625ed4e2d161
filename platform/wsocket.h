// Non-blocking TCP sockets (IPv4 and IPv6) whose readiness arrives through Qt's event loop.
#pragma once

#include "platform/exception.h"
#include "platform/transport.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/readiness.h"

class TTransferPool;
class TTlsConnection;
class TTlsContext;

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

class TCustomWSocket : public QObject {
public:
    using TSessionEvent = std::function<void(TCustomWSocket* Sender, std::uint16_t Error)>;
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
    TSocketHandle HSocket() const { return FHSocket; }
    // Adopts an accepted connection: the socket becomes wsConnected.
    virtual void SetHSocket(TSocketHandle Value);
    // True when the socket's own send queue is empty.
    bool AllSent() const { return FSendQueue.size() == FSendOffset && FFileLeft == 0 && !FOffload; }
    // Sends of this socket from now on move their bytes (and encrypt them) on Pool's threads;
    // every event still comes on this thread, in the same order. Null: on this thread.
    void SetTransferPool(std::shared_ptr<TTransferPool> Pool) { FPool = std::move(Pool); }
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
    // through a buffer; the file's offset advances as they go, and the descriptor must stay
    // open until data-sent or the close. Returns Len; 0 when nothing was queued because the
    // queue is not empty, the file is at its end or cannot be sent this way (the caller then
    // reads and sends the bytes itself); -1 as Send.
    int SendFile(int FileHandle, int Len);
    // Reads at most Len bytes: the count, 0 when the peer has closed, -1 when nothing is there.
    int Receive(void* Buffer, int Len);
    // As Receive, but the bytes go straight into an open file at its current offset without
    // passing through a buffer. When the file does not take all of them, FileFailed is set and
    // what it did not take is dropped, as with a failed write.
    int ReceiveIntoFile(int FileHandle, int Len, bool& FileFailed);
    // Whether ReceiveIntoFile can serve this connection: protected data only with workers,
    // which decrypt it.
    bool CanReceiveIntoFile() const { return !FTls || FPool != nullptr; }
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
    void ChangeState(TSocketState NewState);
    [[noreturn]] void RaiseSocketError(const std::string& Operation, int Code);
    void CheckClosed(const char* What, const std::string& Old, const std::string& Value);
    void ApplyLinger();
    void AttachHandle(TSocketHandle Handle, TSocketState NewState);
    void SetReadNotify(bool Enabled);
    void SetWriteNotify(bool Enabled);
    void UpdateWatch();
    void InternalClose(std::uint16_t Error, bool FireClosed);
    void CloseSplicePipe();
    // The outcome of a receive call that got nothing, for the read-ready loop.
    int NothingReceived(long Result);
    int ReceiveTls(char* Buffer, std::size_t Size);
    void HandleReadReady();
    // Reads and drops what comes after EndSending; closes at the peer's end.
    void DropInput();
    void HandleWriteReady();
    void FinishConnect(int Error);
    bool FlushSendQueue();
    // One write of the connection, through TLS when it is on; as send(), with errno EAGAIN
    // when it must wait.
    long WriteOut(const char* Bytes, std::size_t Size);
    // One part of a queued file; as sendfile().
    long SendFilePart(int File, std::size_t Size);
    void ContinueHandshake();
    // Reads again through the loop: decrypted bytes wait inside TLS, which no readiness shows.
    void PostReadAgain();
    void PostDataSent();
    // Hands what is to be sent to the pool; the worker sends what the socket takes now and
    // reports back, and the rest waits for writability like any other send.
    void StartOffload();
    // Work on the pool, then Finish here, on the same handle only.
    void RunOnPool(std::function<void()> Work, void (TCustomWSocket::*Finish)());
    void FinishOffload();
    void ResumeReading();
    // Hands what waits in the send queue to the pool; false when nothing waits.
    bool OffloadSendQueue();
    void WaitForOffload();
    // ReceiveIntoFile on the pool: the block moves on a worker; its report enables reading
    // again, or closes at the end of the stream.
    int StartReceiveIntoFile(int FileHandle, int Len, bool& FileFailed);
    void FinishReceiveIntoFile();
    // TLS records decrypted on the pool, then served to Receive here.
    void StartReadAhead();
    void FinishReadAhead();
    // Runs an event handler; an exception that escapes it aborts the socket.
    template <typename F> bool Guarded(F&& Call);

    std::string FAddr = "0.0.0.0";
    std::string FPort;
    std::string FProto = "tcp";
    TSocketState FState = wsClosed;
    TSocketHandle FHSocket = INVALID_SOCKET;
    unsigned FGeneration = 0; // changes with every handle, so stale posted events are dropped
    std::unique_ptr<TReadiness::TWatch> FWatch; // of FHSocket, made at the first interest
    bool FWantRead = false;
    bool FWantWrite = false;
    std::string FSendQueue;
    std::size_t FSendOffset = 0;
    // A file part queued behind FSendQueue by SendFile.
    int FFileHandle = -1;
    std::size_t FFileLeft = 0;
    // The kernel pipe ReceiveIntoFile moves bytes through; made at its first use.
    int FSplicePipe[2] = {-1, -1};
    bool FDestroying = false;
    bool FReadPaused = false;
    bool FReceiveCalled = false;
    bool FPeerClosed = false;
    bool FSendEnded = false; // EndSending: only the peer's close is awaited
    // Set when a read found the socket empty, or took less than it asked for.
    bool FDrained = false;
    int FReadError = 0;
    int FPendingConnectError = 0;
    std::unique_ptr<TTlsConnection> FTls;
    std::shared_ptr<TTransferPool> FPool;
    struct TOffload;
    // A send in the pool's hands: the handle and the TLS connection are the worker's while
    // it runs, and nothing here touches them.
    std::shared_ptr<TOffload> FOffload;
    bool FOffloadRunning = false;
    // The file of the last offloaded part failed before any byte went: the next SendFile
    // says so, as one that failed at once would have.
    bool FSendFileRefused = false;
    struct TFileReceive;
    std::shared_ptr<TFileReceive> FReceiving; // an upload block in a worker's hands
    bool FReceiveFileFailed = false;
    std::int64_t FBytesIntoFiles = 0;
    struct TTlsReadAhead;
    std::shared_ptr<TTlsReadAhead> FReading; // records being decrypted in a worker's hands
    static constexpr std::size_t ReadAheadSize = 256 * 1024;
    std::string FReadAhead; // decrypted, for Receive
    bool FIntoFile = false; // the data handler has protected data decrypted into its file
    std::size_t FReadAheadOffset = 0;
    bool FReadAheadEnded = false;
    int FReadAheadError = 0;
    // Bytes at the front of the queue that were queued before TLS began: they go in clear.
    std::size_t FClearLeft = 0;
    // A TLS read needs the socket to be writable first.
    bool FTlsReadWaitsForWrite = false;
};

class TWSocket : public TCustomWSocket {
public:
    using TCustomWSocket::TCustomWSocket;
};
