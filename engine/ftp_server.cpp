#include "engine/ftp_server.h"
#include "platform/transfer_pool.h"

#include "engine/ftp_replies.h"
#include "engine/transfers.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <memory>

// The server's hidden window: posted notifications arrive here in posting order, always after
// the handler that posted them has returned.
class TNotifyWindow : public QObject {
public:
    explicit TNotifyWindow(TFtpServer* Server) : QObject(Server), FServer(Server) {}

    class TNotification : public QEvent {
    public:
        TNotification(int Msg, QObject* Target) : QEvent(EventType()), Msg(Msg), Target(Target) {}
        const int Msg;
        // Cleared by Qt when the target is destroyed, so a late notification finds nothing.
        const QPointer<QObject> Target;
    };

    // registerEventType gives out a new number at each call, so the number is taken once and kept.
    // The constructor and event() must see the same one, or a notification would not be
    // recognized.
    static QEvent::Type EventType() {
        static const auto Type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return Type;
    }

protected:
    // The type check makes the static_cast below valid; other events go on to QObject. The target
    // passed on is null if the object died while the notification was queued, and WndProc copes
    // with that.
    bool event(QEvent* Event) override {
        if (Event->type() != EventType()) return QObject::event(Event);
        const auto* Notification = static_cast<TNotification*>(Event);
        FServer->WndProc(Notification->Msg, Notification->Target.data());
        return true;
    }

private:
    TFtpServer* FServer;
};

TFtpServer::TFtpServer(QObject* Owner) : QObject(Owner) {
    FNotifyWindow = new TNotifyWindow(this);
    FServerWSocket = new TWSocket(this);
    FServerWSocket->Name = "ServerWSocket";
    // The factory AcceptClient calls for each connection. The session it returns must be a heap
    // object owned by the given parent, since the end of a session deletes it.
    ClientClass = [](QObject* SessionOwner) { return new TFtpCtrlSocket(SessionOwner); };
    RegisterCommands();
}

TFtpServer::~TFtpServer() {
    // The listener closes without OnStop; queued notifications die with NotifyWindow, and the
    // sessions, as Qt children, go with the server.
    FDestroying = true;
    // The listener is a Qt child, destroyed only after this body and the server's own members are
    // gone. Its callbacks hold a plain pointer to the server, so they are taken off while that
    // pointer is still good.
    if (FServerWSocket) {
        FServerWSocket->OnChangeState = nullptr;
        FServerWSocket->OnSessionAvailable = nullptr;
    }
}

QObject* TFtpServer::NotifyWindow() const {
    return FNotifyWindow;
}

// Returns at once; WndProc runs from the event loop later. Qt owns the event from here on and
// deletes it after delivery.
void TFtpServer::PostNotification(int Msg, QObject* Target) {
    QCoreApplication::postEvent(FNotifyWindow, new TNotifyWindow::TNotification(Msg, Target));
}

// ---------------------------------------------------------------- start and stop

void TFtpServer::Start() {
    if (FServerWSocket->State() == wsListening) return;
    FShuttingDown = false;
    FServerWSocket->SetPort(FtpServicePort(Port));
    FServerWSocket->SetProto("tcp");
    FServerWSocket->SetAddr(Addr);
    // A burst of clients waits in the queue instead of being dropped.
    FServerWSocket->ListenBacklog = TCustomWSocket::MaxListenBacklog();
    FServerWSocket->OnSessionAvailable = [this](TCustomWSocket*, std::uint16_t) {
        AcceptClient(*FServerWSocket, false);
    };
    FServerWSocket->OnChangeState = [this](TCustomWSocket* Sender, TSocketState OldState,
                                           TSocketState NewState) {
        ServerWSocketChangeState(Sender, OldState, NewState);
    };
    // The implicit port first: whoever hears of the start (OnStart) finds both listening.
    ListenForImplicitTls();
    try {
        FServerWSocket->Listen();
    } catch (...) {
        if (FImplicitWSocket) FImplicitWSocket->Close();
        throw;
    }
    // Sessions of an earlier run may still use the pool: it stays as first made.
    if (TransferThreads > 0 && !FTransferPool)
        FTransferPool = std::make_shared<TTransferPool>(TransferThreads);
    StartTimeoutSweep();
}

void TFtpServer::ListenForImplicitTls() {
    if (!Tls || ImplicitTlsPort.empty()) return;
    if (!FImplicitWSocket) {
        FImplicitWSocket = new TWSocket(this);
        FImplicitWSocket->Name = "ImplicitTlsWSocket";
        FImplicitWSocket->OnSessionAvailable = [this](TCustomWSocket*, std::uint16_t) {
            AcceptClient(*FImplicitWSocket, true);
        };
    }
    FImplicitWSocket->SetPort(FtpServicePort(ImplicitTlsPort));
    FImplicitWSocket->SetAddr(Addr);
    FImplicitWSocket->ListenBacklog = TCustomWSocket::MaxListenBacklog();
    FImplicitWSocket->Listen();
}

// Ends the listening only: sessions already accepted run on until DisconnectAll or
// ShutDownSessions. The implicit TLS listener goes first, so it has been told to close before the
// main one raises OnStop.
void TFtpServer::Stop() {
    if (FImplicitWSocket) FImplicitWSocket->Close();
    FServerWSocket->Close();
}

void TFtpServer::DisconnectAll() {
    // Ends because Disconnect takes the front session off the list itself, without waiting for the
    // posted notification.
    while (!FClientList.empty())
        Disconnect(FClientList.front());
}

// Takes the session off the books at once, while the object lives on until MSG_SESSION_ENDED is
// handled. The ForgetSession there then finds nothing to remove, and the host still gets its
// OnClientDisconnect.
void TFtpServer::Disconnect(TFtpCtrlSocket* Client) {
    if (!IsLiveSession(Client)) return;
    // While the session can still be told: an upload cut off is reported as failed.
    Client->DataChannel.Cut("disconnected by the server");
    Client->Close();
    ForgetSession(Client);
}

// Says goodbye to each session, then waits for the list to empty or for Grace to run out,
// whichever is first. Done is called once, from the event loop and never from inside this call.
// The listeners are not touched here.
void TFtpServer::ShutDownSessions(std::chrono::milliseconds Grace, std::function<void()> Done) {
    FShuttingDown = true;
    FShutDownDone = std::move(Done);
    // A copy: the host's events may end sessions on the way.
    const std::vector<TFtpCtrlSocket*> Clients = FClientList;
    for (TFtpCtrlSocket* Client : Clients) {
        // Liveness is asked first: it only compares the pointer, while State() needs an object
        // that still exists.
        if (!IsLiveSession(Client) || Client->State() != wsConnected) continue;
        Client->DataChannel.Cut("server shutting down");
        // Nothing the client sent along is served after the 421.
        Client->HoldCommands();
        SendAnswer(Client, FtpMsgShuttingDown);
        // Asked again because SendAnswer runs a host event and may itself drop a client with too
        // long a backlog.
        if (IsLiveSession(Client) && Client->State() == wsConnected) CloseWhenSent(Client);
    }
    if (!FShutDownTimer) {
        FShutDownTimer = new QTimer(this);
        FShutDownTimer->setSingleShot(true);
        connect(FShutDownTimer, &QTimer::timeout, this, [this] {
            // A client that reads nothing does not hold up the end.
            DisconnectAll();
            QTimer::singleShot(0, this, [this] { FinishShutDown(); });
        });
    }
    // Starting a running timer begins the wait anew, so a second call gives the sessions the full
    // new Grace.
    FShutDownTimer->start(Grace);
    // With no session there is no MSG_SESSION_ENDED to finish the shutdown, so the empty case is
    // looked for here.
    QTimer::singleShot(0, this, [this] {
        if (FClientList.empty()) FinishShutDown();
    });
}

// May be reached from the grace timer, the last session's end and the check for an empty list. The
// first to arrive takes Done, the others find it null and return.
void TFtpServer::FinishShutDown() {
    if (!FShutDownDone) return;
    FShutDownTimer->stop();
    // Moved into a local because Done may delete the server, and a function must not be destroyed
    // while it runs. A moved-from std::function has no defined content, so the member is then set
    // to null for the check above.
    const std::function<void()> Done = std::move(FShutDownDone);
    FShutDownDone = nullptr;
    Done();
}

void TFtpServer::LimitsChanged() {
    StartTimeoutSweep();
    // Downloads under way take the new rates at once, also none.
    BalanceDownloadRates();
}

bool TFtpServer::Active() const {
    return FServerWSocket->State() == wsListening;
}

// Asks the socket for the port it is really bound to, not the Port setting. Gives 0 when the
// server is not listening or the socket cannot tell.
std::uint16_t TFtpServer::ListeningPort() const {
    if (!Active()) return 0;
    try {
        return FServerWSocket->GetSockName().Port;
    } catch (const ESocketException&) {
        return 0;
    }
}

std::int32_t TFtpServer::ClientCount() const {
    return static_cast<std::int32_t>(FClientList.size());
}

// The destructor sets FDestroying so that a listener closing at that time raises no OnStop.
void TFtpServer::ServerWSocketChangeState(TCustomWSocket*, TSocketState, TSocketState NewState) {
    if (FDestroying) return;
    if (NewState == wsListening)
        TriggerStart();
    else if (NewState == wsClosed)
        TriggerStop();
}

// ---------------------------------------------------------------- sessions

bool TFtpServer::IsLiveSession(const TFtpCtrlSocket* Client) const {
    // Looks the pointer up without following it, so the question may be asked about a session that
    // has been deleted.
    return FLiveSessions.contains(Client);
}

// May be called twice for one session; the second call finds it gone from the set and stops. The
// list erase relies on AcceptClient having put the session in both containers: find must not come
// back with end().
void TFtpServer::ForgetSession(TFtpCtrlSocket* Client) {
    if (FLiveSessions.erase(Client) == 0) return;
    FClientList.erase(std::find(FClientList.begin(), FClientList.end(), Client));
}

void TFtpServer::AcceptClient(TWSocket& Listener, bool ImplicitTls) {
    TSocketHandle Handle = NoSocketHandle;
    try {
        Handle = Listener.Accept();
    } catch (const ESocketException&) {
        // A failed accept (out of descriptors, a connection reset in the backlog) drops that
        // one connection; the listener keeps serving everyone else.
        ++FClientNumber;
        return;
    }
    ++FClientNumber;
    TFtpCtrlSocket* Client = ClientClass(this);
    FClientList.push_back(Client);
    FLiveSessions.insert(Client);
    const std::string Number = std::to_string(FClientNumber);
    Client->Name = "ClientWSocket" + Number;
    Client->DataChannel.Socket->Name = "DataWSocket" + Number;
    Client->Banner = Banner;
    Client->PathStyle = PathStyle;
    Client->SetHSocket(Handle);
    Client->OnCommand = [this](TFtpCtrlSocket* Sender, char* CmdBuf, std::int32_t CmdLen) {
        ClientCommand(Sender, CmdBuf, CmdLen);
    };
    Client->OnSessionClosed = [this](TCustomWSocket* Sender, std::uint16_t Code) {
        ClientSessionClosed(Sender, Code);
    };
    TriggerClientConnect(Client, 0);
    if (!IsLiveSession(Client) || Client->State() != wsConnected) return;
    if (const char* Refusal = AdmissionRefusal(*Client)) {
        Client->Banner = Refusal;
        Client->StartSession();
        Client->Close();
    } else if (ImplicitTls) {
        // The greeting comes over TLS, as everything after it; so do the data connections.
        Client->ProtectData = true;
        Client->HoldCommands();
        Client->OnTlsReady = [this](TCustomWSocket* Sender, std::uint16_t) {
            auto* Secured = static_cast<TFtpCtrlSocket*>(Sender);
            TriggerClientSecured(Secured);
            Secured->StartSession();
            Secured->ResumeCommands();
        };
        try {
            Client->StartTls(*Tls, true);
        } catch (const ESocketException&) {
            Client->Close();
        }
    } else {
        Client->StartSession();
    }
}

void TFtpServer::ClientSessionClosed(TCustomWSocket* Sender, std::uint16_t) {
    auto* Client = static_cast<TFtpCtrlSocket*>(Sender);
    // A transfer ends before its session does: an upload cut off is reported as failed, not
    // as written. A download that has handed over its last byte closes as it would have.
    const TDataChannel& Channel = Client->DataChannel;
    if (Channel.Busy() && Channel.State() != TDataState::Ending)
        FailTransfer(*this, *Client, "control connection closed");
    // The socket is still inside its own closing handler, so deleting the session has to wait for
    // the posted notification.
    PostNotification(MSG_SESSION_ENDED, Sender);
}

// Closes now if nothing is queued. Otherwise it goes round: OnDataSent posts MSG_CLOSE_CONTROL,
// which calls this again, and the queue is checked afresh in case another reply was added
// meanwhile.
void TFtpServer::CloseWhenSent(TFtpCtrlSocket* Client) {
    if (Client->AllSent()) {
        // At the end of the server the last reply must not be lost to input left unread: the
        // connection closes once the client has closed its side, or at the end of the grace.
        if (FShuttingDown)
            Client->EndSending();
        else
            Client->Close();
        return;
    }
    // Listened for only now: a reply that leaves at once then costs no event.
    Client->CloseRequested = true;
    Client->OnDataSent = [this](TCustomWSocket* Sender, std::uint16_t Code) {
        ClientDataSent(Sender, Code);
    };
}

void TFtpServer::ClientDataSent(TCustomWSocket* Sender, std::uint16_t) {
    auto* Client = static_cast<TFtpCtrlSocket*>(Sender);
    if (!Client->CloseRequested) return;
    // Cleared before posting, so further data-sent events add no second notification for the same
    // request.
    Client->CloseRequested = false;
    PostNotification(MSG_CLOSE_CONTROL, Client);
}

// Finds the session through the data socket's Qt parent. The comparison turns away a socket that
// is no longer the session's current one, so a late notification cannot close its successor.
TFtpCtrlSocket* TFtpServer::DataSocketOwner(QObject* Data) const {
    if (!Data) return nullptr;
    auto* Client = dynamic_cast<TFtpCtrlSocket*>(Data->parent());
    return Client && Client->DataChannel.Socket == Data ? Client : nullptr;
}

// Carries out the posted steps. A target destroyed in the meantime arrives as null, fails the cast
// or the owner lookup, and the message is dropped.
void TFtpServer::WndProc(int Msg, QObject* Target) {
    switch (Msg) {
    case MSG_CLOSE_CONTROL: {
        if (auto* Client = dynamic_cast<TFtpCtrlSocket*>(Target)) CloseWhenSent(Client);
        return;
    }
    case MSG_SESSION_ENDED: {
        auto* Client = dynamic_cast<TFtpCtrlSocket*>(Target);
        if (!Client) return;
        // Taken out of Qt's child list and destroyed here, whatever the host's event does.
        std::unique_ptr<TFtpCtrlSocket> Doomed(Client);
        // Done before the host's event, so ClientCount no longer includes this session when
        // OnClientDisconnect asks.
        ForgetSession(Client);
        // An exception from the host's handler must not travel into Qt's event loop; swallowing it
        // also lets the shutdown check below still run.
        try {
            TriggerClientDisconnect(Client, 0);
        } catch (...) {
        }
        // Not from here: Done may end the server, and with it this session.
        if (FShutDownDone && FClientList.empty())
            QTimer::singleShot(0, this, [this] { FinishShutDown(); });
        return;
    }
    case MSG_ABORT_DATA: {
        TFtpCtrlSocket* Client = DataSocketOwner(Target);
        if (!Client) return;
        Client->DataChannel.Socket->ShutDown(wsShutdownBoth);
        Client->DataChannel.Socket->Close();
        return;
    }
    case MSG_CLOSE_DATA: {
        if (TFtpCtrlSocket* Client = DataSocketOwner(Target)) Client->DataChannel.CloseEnded();
        return;
    }
    default:
        return;
    }
}

// Answer is a copy because the host may rewrite it before it goes out. The session may have been
// dropped on return, so a caller that goes on using it has to check.
void TFtpServer::SendAnswer(TFtpCtrlSocket* Client, std::string Answer) {
    try {
        TriggerAnswerToClient(Client, Answer);
        Client->SendLine(Answer);
    } catch (...) {
        // a reply that cannot be sent is dropped
    }
    // A client that sends commands and never reads the answers would pile them up here.
    if (Limits.MaxReplyBacklog > 0 && Client->QueuedBytes() > Limits.MaxReplyBacklog &&
        Client->State() == wsConnected)
        DropClient(Client, TFtpLimit::ReplyBacklog, nullptr);
}

// ---------------------------------------------------------------- triggers

void TFtpServer::TriggerStart() {
    if (OnStart) OnStart(this);
}

void TFtpServer::TriggerStop() {
    if (OnStop) OnStop(this);
}

void TFtpServer::TriggerAuthenticate(TFtpCtrlSocket* Client, const std::string& UserName,
                                     const std::string& Password, bool& Authenticated) {
    // Without a handler nobody logs in.
    if (OnAuthenticate)
        OnAuthenticate(this, Client, UserName, Password, Authenticated);
    else
        Authenticated = false;
}

// Without a handler Allowed keeps the value the caller gave it, so the default is the caller's
// decision. The validate events below work the same way.
void TFtpServer::TriggerChangeDirectory(TFtpCtrlSocket* Client, const std::string& Directory,
                                        bool& Allowed) {
    if (OnChangeDirectory) OnChangeDirectory(this, Client, Directory, Allowed);
}

void TFtpServer::TriggerMakeDirectory(TFtpCtrlSocket* Client, const std::string& Directory,
                                      bool& Allowed) {
    if (OnMakeDirectory) OnMakeDirectory(this, Client, Directory, Allowed);
}

void TFtpServer::TriggerAnswerToClient(TFtpCtrlSocket* Client, std::string& Answer) {
    if (OnAnswerToClient) OnAnswerToClient(this, Client, Answer);
}

void TFtpServer::TriggerClientConnect(TFtpCtrlSocket* Client, std::uint16_t Error) {
    if (OnClientConnect) OnClientConnect(this, Client, Error);
}

void TFtpServer::TriggerClientDisconnect(TFtpCtrlSocket* Client, std::uint16_t Error) {
    if (OnClientDisconnect) OnClientDisconnect(this, Client, Error);
}

// Keyword, Params and Answer are references: what the handler writes into them is what the caller
// goes on with.
void TFtpServer::TriggerClientCommand(TFtpCtrlSocket* Client, std::string& Keyword,
                                      std::string& Params, std::string& Answer) {
    if (OnClientCommand) OnClientCommand(this, Client, Keyword, Params, Answer);
}

void TFtpServer::TriggerStorSessionConnected(TFtpCtrlSocket* Client, TWSocket* Data,
                                             std::uint16_t Error) {
    if (OnStorSessionConnected) OnStorSessionConnected(this, Client, Data, Error);
}

void TFtpServer::TriggerStorSessionClosed(TFtpCtrlSocket* Client, TWSocket* Data,
                                          std::uint16_t Error) {
    if (OnStorSessionClosed) OnStorSessionClosed(this, Client, Data, Error);
}

// FilePath is a reference as well, so the host can send the upload to another path as well as
// forbid it.
void TFtpServer::TriggerValidatePut(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    if (OnValidatePut) OnValidatePut(this, Client, FilePath, Allowed);
}

void TFtpServer::TriggerValidateReplace(TFtpCtrlSocket* Client, std::string& FilePath,
                                        bool& Allowed) {
    if (OnValidateReplace) OnValidateReplace(this, Client, FilePath, Allowed);
}

void TFtpServer::TriggerValidateDele(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    if (OnValidateDele) OnValidateDele(this, Client, FilePath, Allowed);
}

void TFtpServer::TriggerRetrSessionConnected(TFtpCtrlSocket* Client, TWSocket* Data,
                                             std::uint16_t Error) {
    if (OnRetrSessionConnected) OnRetrSessionConnected(this, Client, Data, Error);
}

void TFtpServer::TriggerRetrSessionClosed(TFtpCtrlSocket* Client, TWSocket* Data,
                                          std::uint16_t Error) {
    if (OnRetrSessionClosed) OnRetrSessionClosed(this, Client, Data, Error);
}

void TFtpServer::TriggerValidateGet(TFtpCtrlSocket* Client, std::string& FilePath, bool& Allowed) {
    if (OnValidateGet) OnValidateGet(this, Client, FilePath, Allowed);
}

void TFtpServer::TriggerStorDataAvailable(TFtpCtrlSocket* Client, TWSocket* Data, char* Buf,
                                          std::int32_t Len, std::uint16_t Error) {
    if (OnStorDataAvailable) OnStorDataAvailable(this, Client, Data, Buf, Len, Error);
}

void TFtpServer::TriggerRetrDataSent(TFtpCtrlSocket* Client, TWSocket* Data, std::uint16_t Error) {
    if (OnRetrDataSent) OnRetrDataSent(this, Client, Data, Error);
}

void TFtpServer::TriggerGeneratedDirectory(TFtpCtrlSocket* Client, const std::string& Directory,
                                           bool& Generated) {
    if (OnGeneratedDirectory) OnGeneratedDirectory(this, Client, Directory, Generated);
}

void TFtpServer::TriggerActionDone(TFtpCtrlSocket* Client, TFtpAction Action,
                                   const std::string& Path, const std::string& NewPath,
                                   bool Succeeded) {
    if (OnActionDone) OnActionDone(this, Client, Action, Path, NewPath, Succeeded);
    if (OnTransferDone && (Action == TFtpAction::Download || Action == TFtpAction::Upload)) {
        const TDataChannel& Channel = Client->DataChannel;
        const TFtpTransfer Transfer{
            Path,
            Action == TFtpAction::Download ? TDataDirection::Send : TDataDirection::Receive,
            Channel.TransferBytes(),
            Channel.TransferStart(),
            TFtpClock::now(),
            Succeeded};
        OnTransferDone(this, Client, Transfer);
    }
}

void TFtpServer::TriggerBuildFactsListing(TFtpCtrlSocket* Client, std::string& Directory) {
    if (OnBuildFactsListing) OnBuildFactsListing(this, Client, Directory);
}

void TFtpServer::TriggerGetRights(TFtpCtrlSocket* Client, std::uint8_t& Rights) {
    if (OnGetRights) OnGetRights(this, Client, Rights);
}

void TFtpServer::TriggerLimitReached(TFtpCtrlSocket* Client, TFtpLimit Limit) {
    if (OnLimitReached) OnLimitReached(this, Client, Limit);
}

void TFtpServer::TriggerClientSecured(TFtpCtrlSocket* Client) {
    if (OnClientSecured) OnClientSecured(this, Client);
}

void TFtpServer::TriggerBuildDirectory(TFtpCtrlSocket* Client, std::string& Directory,
                                       bool Detailed) {
    if (OnBuildDirectory) OnBuildDirectory(this, Client, Directory, Detailed);
}

void TFtpServer::TriggerAlterDirectory(TFtpCtrlSocket* Client, std::string& Directory,
                                       bool Detailed) {
    if (OnAlterDirectory) OnAlterDirectory(this, Client, Directory, Detailed);
}
