// The data connection of a session: PORT and PASV, claiming the connection for a transfer,
// handing its socket events to that transfer, and the resets at its close.
#include "engine/data_channel.h"

#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "engine/transfers.h"
#include "platform/sysutils.h"
#include "platform/tls.h"

#include <algorithm>

std::int32_t NextPortNumber(std::size_t& Position, const std::string& Argument) {
    while (Position < Argument.size() && IsBlank(Argument[Position]))
        ++Position;
    std::uint32_t Value = 0; // wraps like the 32-bit original instead of overflowing
    while (Position < Argument.size() && Argument[Position] >= '0' && Argument[Position] <= '9')
        Value = Value * 10 + static_cast<std::uint32_t>(Argument[Position++] - '0');
    while (Position < Argument.size() && IsBlank(Argument[Position]))
        ++Position;
    if (Position < Argument.size()) {
        if (Argument[Position] != ',') throw Exception("unexpected char");
        ++Position;
    }
    return static_cast<std::int32_t>(Value);
}

std::optional<TEprtArgument> ParseEprtArgument(const std::string& Argument) {
    if (Argument.size() < 7) return std::nullopt;
    const char Delimiter = Argument[0];
    if (Delimiter < 33 || Delimiter > 126 || (Delimiter >= '0' && Delimiter <= '9'))
        return std::nullopt;
    // Three fields, each closed by the delimiter, and nothing behind the last.
    std::string Fields[3];
    std::size_t From = 1;
    for (std::string& Field : Fields) {
        const std::size_t To = Argument.find(Delimiter, From);
        if (To == std::string::npos) return std::nullopt;
        Field = Argument.substr(From, To - From);
        From = To + 1;
    }
    if (From != Argument.size()) return std::nullopt;
    const auto Decimal = [](const std::string& Text) {
        return !Text.empty() && Text.size() <= 5 &&
               Text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!Decimal(Fields[0]) || !Decimal(Fields[2]) || Fields[1].empty()) return std::nullopt;
    return TEprtArgument{Fields[0], Fields[1], Fields[2]};
}

namespace {

// Only the client itself may be the target of an active connection, on a port of 1024 and
// more: anything else would let a client make us connect to third parties (the bounce
// attack), or to privileged ports. Sets the target of the next active connection when it is
// one of those; false otherwise.
bool TargetClientPort(TFtpCtrlSocket& Client, const std::string& Address, std::int64_t PortNumber) {
    if (Address != Client.PeerAddrCache || PortNumber < 1024 || PortNumber > 65535) return false;
    Client.DataChannel.DataAddr = Address;
    Client.DataChannel.DataPortName = std::to_string(PortNumber);
    return true;
}

// After EPSV ALL only EPSV prepares a data connection (RFC 2428).
bool RefusedAfterEpsvAll(TFtpCommand& C) {
    if (!C.Client.DataChannel.EpsvAll) return false;
    C.Answer = FtpMsgOnlyEpsv;
    return true;
}

std::string NoPassivePort(const TFtpServer& Server) {
    return FtpReply(FtpMsgNoPassivePort, {std::to_string(Server.PassivePorts.First()),
                                          std::to_string(Server.PassivePorts.Last())});
}

// The control connection runs over IPv6 (an IPv4 client of a dual-stack socket does not).
bool ControlIsIPv6(TFtpCtrlSocket& Client) {
    return Client.GetSockName().IsIPv6();
}

} // namespace

// ---------------------------------------------------------------- PORT, PASV, EPRT, EPSV

void CommandPORT(TFtpCommand& C) {
    if (RefusedAfterEpsvAll(C)) return;
    try {
        std::size_t Position = 0;
        std::string Address;
        for (int I = 0; I < 4; ++I) {
            if (I > 0) Address += '.';
            Address += std::to_string(NextPortNumber(Position, C.Params));
        }
        const std::int32_t High = NextPortNumber(Position, C.Params);
        const std::int32_t Low = NextPortNumber(Position, C.Params);
        const std::int64_t PortNumber = static_cast<std::int64_t>(High) * 256 + Low;
        C.Answer =
            TargetClientPort(C.Client, Address, PortNumber) ? FtpMsgPortOk : FtpMsgPortInvalid;
    } catch (const std::exception&) {
        C.Answer = FtpMsgPortInvalid;
    }
}

void CommandEPRT(TFtpCommand& C) {
    if (RefusedAfterEpsvAll(C)) return;
    const std::optional<TEprtArgument> Target = ParseEprtArgument(C.Params);
    if (!Target) {
        C.Answer = FtpMsgEprtInvalid;
        return;
    }
    if (Target->Protocol != "1" && Target->Protocol != "2") {
        C.Answer = FtpReply(FtpMsgProtocolNotSupported, {"1,2"});
        return;
    }
    std::string Address = TCustomWSocket::CanonicalAddress(Target->Address);
    const bool IPv6Address = Address.find(':') != std::string::npos;
    // A client whose data socket listens on every interface may name none of them (lftp
    // does on loopback): it can only mean its own address.
    if (Address == "::" || Address == "0.0.0.0") Address = C.Client.PeerAddrCache;
    const bool Targeted = !Address.empty() && IPv6Address == (Target->Protocol == "2") &&
                          TargetClientPort(C.Client, Address, std::stoll(Target->Port));
    C.Answer = Targeted ? FtpMsgEprtOk : FtpMsgEprtInvalid;
}

void CommandPASV(TFtpCommand& C) {
    if (RefusedAfterEpsvAll(C)) return;
    TDataChannel& Channel = C.Client.DataChannel;
    try {
        const TSocketAddress Control = C.Client.GetSockName();
        if (Control.IsIPv6()) {
            C.Answer = FtpMsgPasvIPv6;
            return;
        }
        const std::uint16_t Port = Channel.ListenPassive(C.Server, false);
        if (Port == 0) {
            C.Answer = NoPassivePort(C.Server);
            return;
        }
        // Behind a router the local address is none the client can reach; a client on a
        // network of our own reaches it, and may not reach the router's outside address.
        const std::string& Outside = C.Server.PassiveAddress;
        std::string Numbers =
            Outside.empty() || TCustomWSocket::IsPrivateNetworkAddress(C.Client.PeerAddrCache)
                ? Control.Host
                : Outside;
        std::replace(Numbers.begin(), Numbers.end(), '.', ',');
        for (const int Byte : {Port / 256, Port % 256}) {
            Numbers += ',';
            Numbers += std::to_string(Byte);
        }
        C.Answer = FtpReply(FtpMsgPassive, {Numbers});
    } catch (const std::exception& E) {
        C.Answer = FtpReply(FtpMsgPasvFailed, {E.what()});
    }
}

void CommandEPSV(TFtpCommand& C) {
    TDataChannel& Channel = C.Client.DataChannel;
    try {
        const bool IPv6 = ControlIsIPv6(C.Client);
        if (UpperCase(C.Params) == "ALL") {
            Channel.EpsvAll = true;
            C.Answer = FtpMsgEpsvAll;
            return;
        }
        // The data connection takes the control connection's protocol.
        if (!C.Params.empty() && C.Params != "1" && C.Params != "2") {
            C.Answer = C.Params.find_first_not_of("0123456789") == std::string::npos
                           ? FtpReply(FtpMsgProtocolNotSupported, {IPv6 ? "2" : "1"})
                           : std::string(FtpMsgEpsvInvalid);
            return;
        }
        if (!C.Params.empty() && (C.Params == "2") != IPv6) {
            C.Answer = FtpReply(FtpMsgProtocolNotSupported, {IPv6 ? "2" : "1"});
            return;
        }
        const std::uint16_t Port = Channel.ListenPassive(C.Server, IPv6);
        C.Answer = Port == 0 ? NoPassivePort(C.Server)
                             : FtpReply(FtpMsgExtendedPassive, {std::to_string(Port)});
    } catch (const std::exception& E) {
        C.Answer = FtpReply(FtpMsgPasvFailed, {E.what()});
    }
}

// ---------------------------------------------------------------- the channel

TDataChannel::TDataChannel(TFtpCtrlSocket& Session)
    : Socket(new TWSocket(&Session)), FSession(Session) {
    Socket->Name = "DataWSocket";
}

TDataChannel::~TDataChannel() {
    // The socket goes with the session, after this, without running its handlers; an
    // upload's target, held exclusively, is closed with the stream now.
    Socket->OnSessionConnected = nullptr;
    Socket->OnSessionClosed = nullptr;
    Socket->OnDataAvailable = nullptr;
    Socket->OnDataSent = nullptr;
    Socket->OnSessionAvailable = nullptr;
}

bool TDataChannel::Busy() const {
    return FState == TDataState::Waiting || FState == TDataState::Connecting ||
           FState == TDataState::Open || FState == TDataState::Ending;
}

bool TDataChannel::Prepared() const {
    return FState == TDataState::Listening || FState == TDataState::Accepted ||
           (FState == TDataState::Idle && !DataPortName.empty());
}

std::uint16_t TDataChannel::ListenPassive(TFtpServer& Server, bool IPv6) {
    try {
        // A transfer still running, or still waiting for its connection, ends now, and its
        // closing reply says that it was cut short (a finished download's says it was sent).
        if (Busy() && FState != TDataState::Ending) {
            XferResult = "transfer aborted";
            AbortRequested = true;
        }
        Socket->Close();
        Socket->SetAddr(IPv6 ? "::" : "0.0.0.0");
        Socket->SetProto("tcp");
        Socket->OnSessionAvailable = [this, &Server](TCustomWSocket*, std::uint16_t) {
            PassiveSessionAvailable(Server);
        };
        Socket->OnSessionConnected = nullptr;
        Socket->OnSessionClosed = nullptr;
        Socket->OnDataAvailable = nullptr;
        if (!ListenOnPassivePort(Server.PassivePorts)) {
            FState = TDataState::Idle;
            return 0;
        }
        FState = TDataState::Listening;
        LastProgress = TFtpClock::now();
        return Socket->GetSockName().Port;
    } catch (...) {
        FState = TDataState::Idle;
        try {
            Socket->Close();
        } catch (...) {
        }
        throw;
    }
}

bool TDataChannel::ListenOnPassivePort(TPassivePorts& Ports) {
    if (Ports.AnyPort()) {
        Socket->SetPort("0");
        Socket->Listen();
        return true;
    }
    // Each port of the range once, starting after the last one handed out; a port whose
    // listener has gone is free again, also while its data connection runs.
    for (int Tried = 0; Tried < Ports.Count(); ++Tried) {
        Socket->SetPort(std::to_string(Ports.Next()));
        try {
            Socket->Listen();
            return true;
        } catch (const ESocketException& E) {
            if (!E.AddressInUse()) throw;
        }
    }
    return false;
}

void TPassivePorts::SetRange(std::uint16_t First, std::uint16_t Last) {
    FFirst = First;
    FLast = First == 0 ? 0 : std::max(First, Last);
    FNext = FFirst;
}

std::uint16_t TPassivePorts::Next() {
    const std::uint16_t Port = FNext;
    FNext = FNext >= FLast ? FFirst : static_cast<std::uint16_t>(FNext + 1);
    return Port;
}

void TDataChannel::PassiveSessionAvailable(TFtpServer& Server) {
    TSocketHandle Handle = NoSocketHandle;
    try {
        Handle = Socket->Accept();
    } catch (const ESocketException&) {
        return; // the listener keeps waiting for the client
    }
    // Only the client may take the passive port; anyone else could steal the transfer.
    if (TCustomWSocket::PeerAddrOfHandle(Handle) != FSession.PeerAddrCache) {
        TCustomWSocket::CloseHandle(Handle);
        return;
    }
    Socket->OnSessionClosed = nullptr;
    Socket->Close();
    Socket->OnSessionAvailable = nullptr;
    const bool Claimed = FState == TDataState::Waiting;
    if (Claimed)
        AttachTransfer(Server);
    else
        AttachIdle();
    Socket->LingerOnOff = wsLingerOff;
    Socket->LingerTimeout = 0;
    Socket->SetHSocket(Handle);
    if (Claimed) {
        TransportConnected(Server, 0, false);
        return;
    }
    // Early bytes wait for the transfer that claims the connection.
    Socket->PauseReceiving();
    FState = TDataState::Accepted;
}

void TDataChannel::StartTransfer(TFtpServer& Server, TDataDirection Direction) {
    FDirection = Direction;
    AbortRequested = false;
    XferResult = "Transfer Ok";
    ConnectError = 0;
    LastProgress = TFtpClock::now();
    FProtected = FSession.ProtectData && Server.Tls;
    if (FState == TDataState::Listening || FState == TDataState::Accepted) {
        AttachTransfer(Server);
        if (FState == TDataState::Accepted) {
            Socket->ResumeReceiving();
            FState = TDataState::Waiting;
            TransportConnected(Server, 0, true);
        } else {
            FState = TDataState::Waiting;
        }
        return;
    }
    if (Direction == TDataDirection::Send) Socket->Close();
    Socket->SetProto("tcp");
    Socket->SetAddr(DataAddr);
    Socket->SetPort(DataPortName);
    AttachTransfer(Server);
    Socket->LingerOnOff = wsLingerOff;
    Socket->LingerTimeout = 0;
    Socket->Connect();
    FState = TDataState::Connecting;
}

void TDataChannel::AttachTransfer(TFtpServer& Server) {
    Socket->SetTransferPool(Server.TransferPool());
    Socket->OnSessionConnected = [this, &Server](TCustomWSocket*, std::uint16_t Error) {
        TransportConnected(Server, Error, false);
    };
    Socket->OnSessionClosed = [this, &Server](TCustomWSocket*, std::uint16_t Error) {
        Closed(Server, Error);
    };
    Socket->OnDataAvailable = nullptr;
    Socket->OnDataSent = nullptr;
    Socket->OnFileProgress = nullptr;
    if (FDirection == TDataDirection::Send) {
        Socket->OnDataSent = [this, &Server](TCustomWSocket*, std::uint16_t Error) {
            DownloadDataSent(Server, FSession, Error);
        };
        Socket->OnFileProgress = [this, &Server](TCustomWSocket*, std::int64_t Bytes) {
            DownloadFileProgress(Server, FSession, Bytes);
        };
    } else {
        Socket->OnDataAvailable = [this, &Server](TCustomWSocket*, std::uint16_t Error) {
            UploadDataAvailable(Server, FSession, Error);
        };
    }
}

void TDataChannel::AttachIdle() {
    Socket->OnSessionConnected = nullptr;
    Socket->OnDataAvailable = nullptr;
    Socket->OnDataSent = nullptr;
    Socket->OnFileProgress = nullptr;
    // The client gave up its passive connection before any transfer claimed it: the next
    // transfer command must not wait for a connection that will never come.
    Socket->OnSessionClosed = [this](TCustomWSocket*, std::uint16_t) { FState = TDataState::Idle; };
}

// A client that keeps several control connections (rclone) holds the latest ticket of any of
// them, which may come from the handshake of one still logging in as the same user.
bool TDataChannel::ResumesSessionOfClient(const TFtpServer& Server) const {
    if (Socket->TlsResumes(FSession)) return true;
    for (const TFtpCtrlSocket* Other : Server.ClientList())
        if (Other != &FSession && Other->PeerAddrCache == FSession.PeerAddrCache &&
            !FSession.UserName.empty() && Other->UserName == FSession.UserName &&
            Socket->TlsResumes(*Other))
            return true;
    return false;
}

void TDataChannel::TransportConnected(TFtpServer& Server, std::uint16_t Error, bool InsideCommand) {
    if (Error != 0 || !FProtected) {
        Connected(Server, Error, InsideCommand);
        return;
    }
    // Under PROT P the transfer waits for the handshake; until then the connection is still
    // being made, for the timeout too. A failed handshake closes it, and the close ends the
    // transfer.
    Socket->OnTlsReady = [this, &Server](TCustomWSocket*, std::uint16_t) {
        if (Server.RequireTlsResumption && !ResumesSessionOfClient(Server)) {
            XferResult = "the TLS session of the control connection was not resumed";
            AbortRequested = true;
            Server.PostNotification(MSG_ABORT_DATA, Socket);
            return;
        }
        Connected(Server, 0, false);
    };
    try {
        Socket->StartTls(*Server.Tls, false);
    } catch (const ESocketException& E) {
        XferResult = E.Message();
        AbortRequested = true;
        Server.PostNotification(MSG_ABORT_DATA, Socket);
    }
}

void TDataChannel::Connected(TFtpServer& Server, std::uint16_t Error, bool InsideCommand) {
    // Open also when the attempt failed: the platform closes the socket right after, and the
    // close ends the transfer.
    FState = TDataState::Open;
    LastProgress = TFtpClock::now();
    if (FDirection == TDataDirection::Send)
        DownloadConnected(Server, FSession, Error);
    else
        UploadConnected(Server, FSession, Error, InsideCommand);
}

void TDataChannel::Closed(TFtpServer& Server, std::uint16_t Error) {
    const std::uint16_t FailedConnect = ConnectError;
    ConnectError = 0;
    ResetAfterClose();
    if (FDirection == TDataDirection::Send)
        DownloadClosed(Server, FSession, Error, FailedConnect);
    else
        UploadClosed(Server, FSession, Error, FailedConnect);
    // A host's stream is the host's until its closed event has run, not longer.
    ReleaseStream();
}

void TDataChannel::PostEnd(TFtpServer& Server) {
    if (FState != TDataState::Open) return;
    FState = TDataState::Ending;
    Server.PostNotification(MSG_CLOSE_DATA, Socket);
}

void TDataChannel::CloseEnded() {
    // Only the download that posted it: an ABOR or PASV in between has closed that one.
    if (FState == TDataState::Ending) Socket->Close();
}

void TDataChannel::Cut(const std::string& Reason) {
    if (FState == TDataState::Ending) {
        Socket->Close();
        return;
    }
    if (Busy()) {
        XferResult = Reason;
        AbortRequested = true;
        Socket->Close(); // its closed handler gives the closing reply
        return;
    }
    Socket->Close();
    FState = TDataState::Idle;
}

void TDataChannel::ResetAfterClose() {
    FState = TDataState::Idle;
    RestartOffset = 0;
    // The next transfer asks for a connection of its own (no connect to a default port).
    DataAddr.clear();
    DataPortName.clear();
    if (FStreamOwner == TStreamOwner::Engine) ReleaseStream();
}

void TDataChannel::Release() {
    Socket->OnSessionClosed = nullptr;
    Socket->OnDataAvailable = nullptr;
    Socket->OnDataSent = nullptr;
    Socket->Close();
    ResetAfterClose();
    // Nor is there a closed event for a host's stream.
    ReleaseStream();
}

std::int64_t TDataChannel::TransferBytes() const {
    return FTransferBytes + Socket->BytesIntoFiles() - FFileBytesBefore;
}

void TDataChannel::StartCount() {
    FTransferBytes = 0;
    UploadRate = {};
    RateCounted = 0;
    RateLimit = 0;
    FFileBytesBefore = Socket->BytesIntoFiles();
    FTransferStart = TFtpClock::now();
    TransferSize = -1;
}

void TDataChannel::UseStream(std::unique_ptr<TStream> Stream, TStreamOwner Owner) {
    FXferStream = std::move(Stream);
    FStreamOwner = Owner;
}

void TDataChannel::ReleaseStream() {
    FXferStream.reset();
    UploadTarget.reset();
    FStreamOwner = TStreamOwner::Engine;
}

char* TDataChannel::XferBuffer() {
    if (!FXferBuffer) FXferBuffer = std::make_unique_for_overwrite<char[]>(XferSize());
    return FXferBuffer.get();
}
