#include "engine/ftp_ctrl_socket.h"

#include "engine/ftp_replies.h"

#include <cstring>

namespace {
constexpr std::int32_t DefaultRcvSize = 2048;

// The receive buffer a session gave back last: the next session that reads takes it instead of
// going to the allocator, so a session that is sent command after command does not allocate
// for each, while idle sessions still hold none.
struct TSpareRcvBuffer {
    std::unique_ptr<char[]> Buffer;
    std::int32_t Size = 0;
};
thread_local TSpareRcvBuffer SpareRcvBuffer;

std::unique_ptr<char[]> TakeRcvBuffer(std::int32_t Size) {
    if (SpareRcvBuffer.Buffer && SpareRcvBuffer.Size == Size)
        return std::move(SpareRcvBuffer.Buffer);
    return std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(Size));
}

void GiveBackRcvBuffer(std::unique_ptr<char[]> Buffer, std::int32_t Size) {
    SpareRcvBuffer.Buffer = std::move(Buffer);
    SpareRcvBuffer.Size = Size;
}
} // namespace

TFtpCtrlSocket::TFtpCtrlSocket(QObject* Owner) : TCustomWSocket(Owner), DataChannel(*this) {
    SetRcvSize(DefaultRcvSize);
}

TFtpCtrlSocket::~TFtpCtrlSocket() = default;

void TFtpCtrlSocket::SetRcvSize(std::int32_t Value) {
    if (FRcvCount != 0) throw EFtpCtrlSocketException("Data in buffer, can't change size");
    FRcvBuffer.reset(); // the next bytes take a buffer of the new size
    FRcvSize = Value;
}

void TFtpCtrlSocket::StartSession() {
    ConnectedAt = Now();
    LastCommandAt = 0;
    CommandCount = 0;
    FtpState = ftpcWaitingUserCode;
    SendStr(Banner + "\r\n");
}

void TFtpCtrlSocket::SendLine(const std::string& Text) {
    std::string Line;
    Line.reserve(Text.size() + 2);
    Line += Text;
    Line += "\r\n";
    SendStr(Line);
}

void TFtpCtrlSocket::HoldCommands() {
    FHeld = true;
    PauseReceiving();
}

void TFtpCtrlSocket::ResumeCommands() {
    if (!FHeld) return;
    FHeld = false;
    ResumeReceiving();
    if (State() != wsConnected) return;
    // What arrived before the hold is served now; the rest when it is read.
    DispatchBufferedLines();
    ReleaseEmptyRcvBuffer();
}

std::string TFtpCtrlSocket::GetPeerAddr() {
    return PeerAddrCache;
}

void TFtpCtrlSocket::SetHSocket(TSocketHandle Value) {
    TCustomWSocket::SetHSocket(Value);
    // From the connection, not the greeting: on the implicit port the handshake comes first,
    // and is timed too.
    ConnectedSince = IdleSince = TFtpClock::now();
    // Replies are single writes that the client waits for: never hold one back.
    SetNoDelay(true);
    PeerAddrCache = TCustomWSocket::GetPeerAddr();
}

void TFtpCtrlSocket::TriggerSessionConnected(std::uint16_t Error) {
    PeerAddrCache = TCustomWSocket::GetPeerAddr();
    TCustomWSocket::TriggerSessionConnected(Error);
}

void TFtpCtrlSocket::TriggerCommand(char* CmdBuf, std::int32_t CmdLen) {
    if (OnCommand) OnCommand(this, CmdBuf, CmdLen);
}

bool TFtpCtrlSocket::TriggerDataAvailable(std::uint16_t) {
    const std::int32_t Free = FRcvSize - FRcvCount - 1;
    if (Free <= 0) {
        // No room at all (a buffer of less than 2 bytes): keep the connection drained.
        char Discard[256];
        Receive(Discard, sizeof Discard);
        return true;
    }
    // The buffer is only held while part of a line waits for its end: idle sessions stay small.
    if (!FRcvBuffer) FRcvBuffer = TakeRcvBuffer(FRcvSize);
    char* Buffer = FRcvBuffer.get();
    const int Len = Receive(Buffer + FRcvCount, Free);
    if (Len <= 0) {
        ReleaseEmptyRcvBuffer();
        return true;
    }
    FRcvCount += Len;
    Buffer[FRcvCount] = '\0';
    if (FSkippingLine) SkipOverlongLine();
    DispatchBufferedLines();
    if (FRcvCount >= FRcvSize - 1 && State() == wsConnected && !FHeld) {
        // The buffer is full and holds no LF: refuse the line once and drop it up to its end.
        SendLine(FtpMsgLineTooLong);
        FSkippingLine = true;
        FRcvCount = 0;
    }
    ReleaseEmptyRcvBuffer();
    return true;
}

void TFtpCtrlSocket::ReleaseEmptyRcvBuffer() {
    if (FRcvCount == 0 && FRcvBuffer) GiveBackRcvBuffer(std::move(FRcvBuffer), FRcvSize);
}

void TFtpCtrlSocket::SkipOverlongLine() {
    char* Buffer = FRcvBuffer.get();
    const void* Lf = std::memchr(Buffer, '\n', static_cast<std::size_t>(FRcvCount));
    if (!Lf) {
        FRcvCount = 0;
        Buffer[0] = '\0';
        return;
    }
    const std::int32_t After = static_cast<std::int32_t>(static_cast<const char*>(Lf) - Buffer) + 1;
    std::memmove(Buffer, Buffer + After, static_cast<std::size_t>(FRcvCount - After + 1));
    FRcvCount -= After;
    FSkippingLine = false;
}

void TFtpCtrlSocket::DispatchBufferedLines() {
    char* Buffer = FRcvBuffer.get();
    while (FRcvCount > 0 && !FHeld) {
        const void* Lf = std::memchr(Buffer, '\n', static_cast<std::size_t>(FRcvCount));
        if (!Lf) return;
        const std::int32_t I = static_cast<std::int32_t>(static_cast<const char*>(Lf) - Buffer);
        Buffer[I] = '\0';
        LastCommandAt = Now();
        IdleSince = TFtpClock::now();
        ++CommandCount;
        if (I >= 1 && Buffer[I - 1] == '\r') {
            Buffer[I - 1] = '\0';
            TriggerCommand(Buffer, I - 1);
            Buffer[I - 1] = '\r';
        } else {
            TriggerCommand(Buffer, I);
        }
        Buffer[I] = '\n';
        if (I == FRcvCount - 1 || State() != wsConnected || FDropRest) {
            FDropRest = false;
            // Nothing after this line, nobody left to answer the rest, or a rest not to serve.
            FRcvCount = 0;
            Buffer[0] = '\0';
            return;
        }
        std::memmove(Buffer, Buffer + I + 1, static_cast<std::size_t>(FRcvCount - I));
        FRcvCount -= I + 1;
    }
}
