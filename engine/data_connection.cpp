// The data connection of a session: PORT, PASV, claiming it for a transfer, and its resets.
#include "engine/ftp_server.h"
#include "platform/sysutils.h"

// Works like a cursor: each call consumes one field and its comma and leaves Position at the next
// field, so repeated calls on the same Position walk the argument from left to right. At the end
// of the text, or on an empty field, no digit is read and the result is 0, not an exception.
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

void TFtpServer::CommandPORT(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdPort, Answer)) return;
    try {
        std::size_t Position = 0;
        std::string Address;
        for (int I = 0; I < 4; ++I) {
            if (I > 0) Address += '.';
            Address += std::to_string(NextPortNumber(Position, Params));
        }
        const std::int32_t High = NextPortNumber(Position, Params);
        const std::int32_t Low = NextPortNumber(Position, Params);
        // Widened to 64 bits before multiplying, because High can be any 32-bit value and the
        // product must not overflow before the range check sees it.
        const std::int64_t PortNumber = static_cast<std::int64_t>(High) * 256 + Low;
        // Only the client itself may be the target: anything else would let a client make
        // us connect to third parties (the bounce attack), or to privileged ports.
        if (Address != Client->PeerAddrCache || PortNumber < 1024 || PortNumber > 65535) {
            Answer = "501 Invalid PORT command.";
            return;
        }
        Client->DataAddr = Address;
        Client->DataPortName = std::to_string(PortNumber);
        Answer = "200 Port command successful.";
    } catch (const std::exception&) {
        Answer = "501 Invalid PORT command.";
    }
}

void TFtpServer::CommandPASV(TFtpCtrlSocket* Client, std::string&, std::string&,
                             std::string& Answer) {
    if (Client->FtpState != ftpcReady) {
        Answer = FtpMsgNotLogged;
        return;
    }
    TWSocket* Data = Client->DataWSocket;
    try {
        const TSocketAddress Control = Client->GetSockName();
        // A transfer still running here ends now, with its own closing reply.
        Data->Close();
        Data->SetAddr("0.0.0.0");
        // Port 0 lets the system pick a free port; the number is known only after Listen, so it is
        // read back from the socket below.
        Data->SetPort("0");
        Data->SetProto("tcp");
        Data->OnSessionAvailable = [this](TCustomWSocket* Sender, std::uint16_t Error) {
            ClientPassiveSessionAvailable(Sender, Error);
        };
        // Cleared only after the Close above, so that a transfer cut short there still has its
        // closed handler.
        Data->OnSessionConnected = nullptr;
        Data->OnSessionClosed = nullptr;
        Data->OnDataAvailable = nullptr;
        Data->Listen();
        const std::uint16_t PassivePort = Data->GetSockName().Port;
        // The reply carries the address of the control connection and the port as two bytes: port
        // 50000 goes out as 195,80, since 195 * 256 + 80 = 50000.
        Answer = "227 Entering Passive Mode (" + std::to_string(Control.Bytes[0]) + "," +
                 std::to_string(Control.Bytes[1]) + "," + std::to_string(Control.Bytes[2]) + "," +
                 std::to_string(Control.Bytes[3]) + "," + std::to_string(PassivePort / 256) + "," +
                 std::to_string(PassivePort % 256) + ").";
        // These three flags together mean listening, with no transfer waiting and no client
        // connected. ClaimDataConnection and ClientPassiveSessionAvailable choose their path by
        // them.
        Client->PassiveMode = true;
        Client->PassiveStartPending = false;
        Client->PassiveConnected = false;
    } catch (const std::exception& E) {
        Answer = std::string("500 PASV exception: '") + E.what() + "'.";
        // A second failure while closing is swallowed so that the answer built above still reaches
        // the client.
        try {
            Data->Close();
        } catch (...) {
        }
    }
}

void TFtpServer::ClientPassiveSessionAvailable(TCustomWSocket* Sender, std::uint16_t) {
    TFtpCtrlSocket* Client = DataSocketOwner(Sender);
    if (!Client) return;
    TWSocket* Data = Client->DataWSocket;
    TSocketHandle Handle = INVALID_SOCKET;
    try {
        Handle = Data->Accept();
    } catch (const ESocketException&) {
        return; // the listener keeps waiting for the client
    }
    // Only the client may take the passive port; anyone else could steal the transfer.
    if (TCustomWSocket::PeerAddrOfHandle(Handle) != Client->PeerAddrCache) {
        // The accepted handle belongs to no socket object yet, so it has to be closed here; the
        // listener stays open for the real client.
        TCustomWSocket::CloseHandle(Handle);
        return;
    }
    // One socket object serves first as listener and then as data connection. The listener is
    // closed without a closed handler, since its end is not the end of a transfer, and only then
    // can the object take over the accepted handle.
    Data->OnSessionClosed = nullptr;
    Data->Close();
    Data->OnSessionAvailable = nullptr;
    if (Client->PassiveStartPending)
        AttachHandlerSet(Client, Client->ClaimedDirection);
    else
        AttachHandlerSet(Client, ddNone);
    Data->LingerOnOff = wsLingerOff;
    Data->LingerTimeout = 0;
    Data->SetHSocket(Handle);
    // Early bytes wait for the transfer that claims the connection.
    if (!Client->PassiveStartPending) Data->PauseReceiving();
    Client->PassiveConnected = true;
    // A transfer that claimed the port before the client came is started from here; otherwise
    // ClaimDataConnection starts it later.
    if (Client->PassiveStartPending && Data->OnSessionConnected) Data->OnSessionConnected(Data, 0);
}

void TFtpServer::ClientPassiveIdleClosed(TCustomWSocket* Sender, std::uint16_t) {
    // The client gave up its passive connection before any transfer claimed it: the next
    // transfer command must not wait for a connection that will never come.
    TFtpCtrlSocket* Client = DataSocketOwner(Sender);
    if (!Client) return;
    // With PassiveMode off, the next claim takes the active branch of ClaimDataConnection.
    Client->PassiveMode = false;
    Client->PassiveConnected = false;
    Client->PassiveStartPending = false;
}

// OnSessionClosed is not cleared with the others because each case below replaces it.
void TFtpServer::AttachHandlerSet(TFtpCtrlSocket* Client, TFtpDataDirection Direction) {
    TWSocket* Data = Client->DataWSocket;
    Data->OnSessionConnected = nullptr;
    Data->OnDataAvailable = nullptr;
    Data->OnDataSent = nullptr;
    switch (Direction) {
    case ddSend:
        Data->OnSessionConnected = [this](TCustomWSocket* S, std::uint16_t E) {
            ClientRetrSessionConnected(S, E);
        };
        Data->OnSessionClosed = [this](TCustomWSocket* S, std::uint16_t E) {
            ClientRetrSessionClosed(S, E);
        };
        Data->OnDataSent = [this](TCustomWSocket* S, std::uint16_t E) { ClientRetrDataSent(S, E); };
        break;
    case ddUpload:
        Data->OnSessionConnected = [this](TCustomWSocket* S, std::uint16_t E) {
            ClientStorSessionConnected(S, E);
        };
        Data->OnSessionClosed = [this](TCustomWSocket* S, std::uint16_t E) {
            ClientStorSessionClosed(S, E);
        };
        Data->OnDataAvailable = [this](TCustomWSocket* S, std::uint16_t E) {
            ClientStorDataAvailable(S, E);
        };
        break;
    case ddNone:
        Data->OnSessionClosed = [this](TCustomWSocket* S, std::uint16_t E) {
            ClientPassiveIdleClosed(S, E);
        };
        break;
    }
}

// A passive connection that is made but unclaimed does not count: its socket is connected, but
// ClaimedDirection is still ddNone.
bool TFtpServer::TransferInProgress(TFtpCtrlSocket* Client) const {
    const TSocketState State = Client->DataWSocket->State();
    return Client->DataSessionOpen || Client->PassiveStartPending || State == wsConnecting ||
           (State == wsConnected && Client->ClaimedDirection != ddNone);
}

void TFtpServer::ClaimDataConnection(TFtpCtrlSocket* Client, TFtpDataDirection Direction) {
    TWSocket* Data = Client->DataWSocket;
    Client->ClaimedDirection = Direction;
    Client->ConnectError = 0;
    if (Client->PassiveMode) {
        AttachHandlerSet(Client, Direction);
        if (Client->PassiveConnected) {
            Data->ResumeReceiving();
            // Set only while the connected handler runs inside the claiming command, and cleared
            // on both ways out, so a later event cannot find a stale client here.
            FClaimingClient = Client;
            try {
                Data->OnSessionConnected(Data, 0);
            } catch (...) {
                FClaimingClient = nullptr;
                throw;
            }
            FClaimingClient = nullptr;
        } else {
            // Nothing more to do now: ClientPassiveSessionAvailable sees this flag when the client
            // connects and runs the handlers attached above.
            Client->PassiveStartPending = true;
        }
        return;
    }
    if (Direction == ddSend) Data->Close();
    Data->SetProto("tcp");
    Data->SetAddr(Client->DataAddr);
    Data->SetPort(Client->DataPortName);
    // Attached before Connect, so the outcome of the attempt finds its handlers in place.
    AttachHandlerSet(Client, Direction);
    Data->LingerOnOff = wsLingerOff;
    Data->LingerTimeout = 0;
    Data->Connect();
}

void TFtpServer::DataConnectionOpened(TFtpCtrlSocket* Client) {
    Client->DataSessionOpen = true;
    // Passive mode serves exactly one transfer.
    Client->PassiveMode = false;
}

// Returns the session to the unclaimed state. PassiveMode is left alone here; DataConnectionOpened
// or ReleaseDataConnection clears it.
void TFtpServer::DataConnectionClosedResets(TFtpCtrlSocket* Client) {
    Client->DataSessionOpen = false;
    Client->PassiveStartPending = false;
    Client->PassiveConnected = false;
    Client->RestartOffset = 0;
    Client->DataPortName = "ftp-data";
    Client->ClaimedDirection = ddNone;
    // The stream is dropped only when this flag is set; otherwise XferStream stays as it is.
    if (Client->StreamOpened) {
        Client->XferStream.reset();
        Client->StreamOpened = false;
    }
}

void TFtpServer::ReleaseDataConnection(TFtpCtrlSocket* Client) {
    TWSocket* Data = Client->DataWSocket;
    // Detached before Close so that no transfer handler runs for it, which is why the resets are
    // called by hand below.
    Data->OnSessionClosed = nullptr;
    Data->OnDataAvailable = nullptr;
    Data->OnDataSent = nullptr;
    Data->Close();
    DataConnectionClosedResets(Client);
    Client->PassiveMode = false;
}
