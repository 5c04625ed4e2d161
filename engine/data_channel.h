// The one data connection of a session: where it connects (PORT) or listens (PASV), which
// transfer has claimed it, and what that transfer reads from or writes to.
#pragma once

#include "engine/limits.h"
#include "engine/rate_limit.h"
#include "platform/streams.h"
#include "platform/win_fs.h"
#include "platform/wsocket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class TFtpCtrlSocket;
class TFtpServer;

enum class TDataState : std::uint8_t {
    Idle,       // nothing open: a transfer connects to the address of the last PORT
    Listening,  // PASV answered; nobody has connected and no transfer has claimed the port
    Accepted,   // the client has connected to the passive port; no transfer has claimed it yet
    Waiting,    // a transfer waits for the client to connect to the passive port
    Connecting, // a transfer is connecting to the address of the last PORT
    Open,       // a transfer runs on the connection
    Ending,     // a download has handed over its last byte; the close is posted
};

// Which way the bytes of a transfer flow.
enum class TDataDirection : std::uint8_t { Send, Receive };

// Who releases a transfer's stream: the engine, when the data connection closes and before
// the closing reply; or the host that supplied it, in its closed event (what it leaves there
// is dropped right after that event).
enum class TStreamOwner : std::uint8_t { Engine, Host };

// The ports PASV and EPSV listen on: any of the system's choice, or those of a range that a
// firewall can be opened for, taken in turn.
class TPassivePorts {
public:
    // First 0: any port.
    void SetRange(std::uint16_t First, std::uint16_t Last);
    bool AnyPort() const { return FFirst == 0; }
    std::uint16_t First() const { return FFirst; }
    std::uint16_t Last() const { return FLast; }
    int Count() const { return AnyPort() ? 0 : FLast - FFirst + 1; }
    // The next port of the range to try.
    std::uint16_t Next();

private:
    std::uint16_t FFirst = 0;
    std::uint16_t FLast = 0;
    std::uint16_t FNext = 0;
};

class TDataChannel {
public:
    // The session owns the channel; the channel's socket is a Qt child of the session.
    explicit TDataChannel(TFtpCtrlSocket& Session);
    ~TDataChannel();
    TDataChannel(const TDataChannel&) = delete;
    TDataChannel& operator=(const TDataChannel&) = delete;

    // The data socket ("DataWSocket" plus the session's number).
    TWSocket* const Socket;

    TDataState State() const { return FState; }
    // A transfer has claimed the connection and has not ended yet.
    bool Busy() const;
    // A PORT or PASV waits for the next transfer; each transfer takes one.
    bool Prepared() const;

    // Where the next active connection goes: the last PORT, until a transfer has used it.
    std::string DataAddr;
    std::string DataPortName;

    // After EPSV ALL only EPSV prepares a data connection (RFC 2428).
    bool EpsvAll = false;

    // PASV and EPSV: listens, on IPv6 or IPv4, on a port of the server's passive ports and
    // returns it; 0 when every port of their range is in use. A transfer still running ends
    // first, aborted. Raises when it cannot listen.
    std::uint16_t ListenPassive(TFtpServer& Server, bool IPv6);
    // Claims the connection for a transfer in Direction: a passive connection already made
    // serves it at once, one still awaited when the client connects; otherwise the connection
    // to the PORT address is made. Raises when that cannot even be tried.
    void StartTransfer(TFtpServer& Server, TDataDirection Direction);
    // Lets go of the connection without its closed handler, so without a closing reply.
    void Release();
    // The last byte of a download is out: the connection closes once the loop comes round.
    void PostEnd(TFtpServer& Server);
    // Handles that posted close.
    void CloseEnded();
    // Ends what the channel does (a timeout, the end of the session): a transfer ends with a
    // 426 that gives Reason, a download whose last byte is out with its 226; a passive port
    // no transfer has claimed closes without a word.
    void Cut(const std::string& Reason);
    // When the channel last moved a byte, began to wait for a connection or began a transfer.
    TFtpClock::time_point LastProgress{};

    // The transfer that claimed the connection.
    TDataDirection Direction() const { return FDirection; }
    bool Append = false;            // an upload through APPE, not STOR
    std::string TargetPath;         // the local file; empty for a listing
    // The file an upload writes, found by its command; opened once its bytes can come.
    std::unique_ptr<TFileTarget> UploadTarget;
    std::int64_t RestartOffset = 0; // REST, for the next transfer only
    std::int64_t ByteCount = 0;     // sent by downloads, over the whole session
    // The current or last transfer, for the host's view and log: what it moved and since when.
    // A download counts what it handed to the connection, an upload what reached its file or
    // its host, also from worker threads.
    std::int64_t TransferBytes() const;
    TFtpClock::time_point TransferStart() const { return FTransferStart; }
    // What a download is to send from where it starts; -1 when it is not known.
    std::int64_t TransferSize = -1;
    // A transfer command has come: the count starts afresh, so one refused before any byte
    // moved reports none.
    void StartCount();
    void Count(std::int64_t Bytes) { FTransferBytes += Bytes; }
    // An upload's bytes against the session's rate, and those of them already counted there.
    TRateBucket UploadRate;
    std::int64_t RateCounted = 0;
    // The bytes a second the transfer may have now; 0 without a limit.
    std::int64_t RateLimit = 0;
    std::string XferResult; // why the transfer ended early
    bool AbortRequested = false;
    std::uint16_t ConnectError = 0; // of a connection attempt that failed, for the closing reply

    // The stream the transfer reads from or writes to.
    TStream* XferStream() const { return FXferStream.get(); }
    TStreamOwner StreamOwner() const { return FStreamOwner; }
    void UseStream(std::unique_ptr<TStream> Stream, TStreamOwner Owner);
    void ReleaseStream();

    // The block buffer of the transfers, XferSize bytes, allocated by the first transfer so
    // that idle sessions stay small.
    char* XferBuffer();
    static constexpr std::int32_t XferSize() { return 256 * 1024; }
    // Blocks of files the engine opened itself go out with sendfile, not through the buffer,
    // so they can be larger: fewer trips through the event loop per byte, while a block still
    // takes well under a millisecond on loopback and commands are answered between blocks.
    static constexpr std::int32_t SendFileBlockSize() { return 1024 * 1024; }
    // A file handed whole to a worker (SendsFilesOnWorkers): what of it has gone, and the
    // data-sent events fired for its blocks so far.
    std::int64_t WholeFileSent = 0;
    std::int64_t WholeFileBlocks = 0;

private:
    // False when every port of the range is in use.
    bool ListenOnPassivePort(TPassivePorts& Ports);
    void PassiveSessionAvailable(TFtpServer& Server);
    // The socket's handlers for the claiming transfer, or for a passive connection no
    // transfer has claimed yet.
    void AttachTransfer(TFtpServer& Server);
    void AttachIdle();
    // The claiming transfer's connection is made (Error 0) or could not be made; under PROT P
    // the TLS handshake follows.
    void TransportConnected(TFtpServer& Server, std::uint16_t Error, bool InsideCommand);
    // The protected connection resumed a TLS session of this client, not a stranger's.
    bool ResumesSessionOfClient(const TFtpServer& Server) const;
    // The claiming transfer's connection is open (Error 0) or could not be made.
    void Connected(TFtpServer& Server, std::uint16_t Error, bool InsideCommand);
    void Closed(TFtpServer& Server, std::uint16_t Error);
    void ResetAfterClose();

    TFtpCtrlSocket& FSession;
    TDataState FState = TDataState::Idle;
    TDataDirection FDirection = TDataDirection::Send;
    std::unique_ptr<TStream> FXferStream;
    TStreamOwner FStreamOwner = TStreamOwner::Engine;
    // The claiming transfer runs over TLS (PROT P).
    bool FProtected = false;
    std::unique_ptr<char[]> FXferBuffer;
    std::int64_t FTransferBytes = 0;
    // The socket's bytes into files when the count started.
    std::int64_t FFileBytesBefore = 0;
    TFtpClock::time_point FTransferStart{};
};

// Reads one number of a PORT argument from Position on and steps over the comma after it;
// raises "unexpected char" for anything else.
std::int32_t NextPortNumber(std::size_t& Position, const std::string& Argument);

// The parts of an EPRT argument such as "|1|132.235.1.2|6275|" (RFC 2428; any delimiter that
// is printable and no digit); nothing when the argument has not that form. Protocol and
// Port are decimal numbers here, nothing more is checked.
struct TEprtArgument {
    std::string Protocol;
    std::string Address;
    std::string Port;
};
std::optional<TEprtArgument> ParseEprtArgument(const std::string& Argument);
