// Wrong passwords per address: see login_guard.h.
#include "engine/login_guard.h"

#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"

#include <QTimer>

#include <algorithm>

TLoginGuard::TLoginGuard(TFtpServer& Server) : FServer(Server) {}

TLoginGuard::~TLoginGuard() = default;

bool TLoginGuard::Banned(const std::string& Address) const {
    return RefusesAddress(Address, TFtpClock::now());
}

bool TLoginGuard::RefusesAddress(const std::string& Address, TFtpClock::time_point Now) const {
    return BanReply(Address, Now) != nullptr;
}

const char* TLoginGuard::BanReply(const std::string& Address, TFtpClock::time_point Now) const {
    if (const auto Found = FAdminBans.find(Address); Found != FAdminBans.end() && Now < Found->second)
        return FtpMsgAddressBannedByAdministrator;
    if (FServer.Limits.BanFailures > 0 && FBans.Banned(Address, Now)) return FtpMsgAddressBanned;
    return nullptr;
}

void TLoginGuard::Sweep(TFtpClock::time_point Now) {
    FBans.Prune(Now, FServer.Limits);
    std::erase_if(FAdminBans, [Now](const auto& Entry) { return Now >= Entry.second; });
    // A line whose last delay is over has nobody waiting in it.
    std::erase_if(FAnswerLines, [](const auto& Entry) { return !Entry.second.Timer->isActive(); });
}

void TLoginGuard::Failed(TFtpCtrlSocket& Client, std::string& Answer) {
    const TFtpLimits& Limits = FServer.Limits;
    ++Client.LoginFailures;
    const std::string& Address = Client.PeerAddrCache;
    const bool Close =
        Limits.MaxLoginFailures > 0 && Client.LoginFailures >= Limits.MaxLoginFailures;
    const bool Delayed = Limits.LoginFailureDelay.count() > 0;
    // Counted for the address, across all its connections: guessing on many of them at once
    // gets no further than on one.
    const bool BansNow = (Limits.BanFailures > 0 || Delayed) &&
                         FBans.CountFailure(Address, TFtpClock::now(), Limits);
    if (!Delayed) {
        if (!Close && !BansNow) {
            Answer = FtpMsgLoginIncorrect;
            return;
        }
        // The answer goes first; held from here on, so the dispatcher sends nothing itself.
        FServer.SendAnswer(&Client, FtpMsgLoginIncorrect);
        if (BansNow)
            CloseBannedAddress(Client);
        else
            CloseAfterLoginFailures(Client);
        return;
    }
    // Its answer would still wait: it ends with the connection, as those of the others.
    if (BansNow) {
        CloseBannedAddress(Client);
        return;
    }
    // Guessing costs time, twice as much with every wrong password, and the address's answers
    // are given one delay after the other; nobody else waits with it.
    const std::int32_t Failures = std::max(Client.LoginFailures, FBans.Failures(Address));
    const auto Delay =
        Limits.LoginFailureDelay * (1 << std::min(Failures - 1, MaxLoginDelayDoublings));
    Client.HoldCommands();
    TAnswerLine& Line = FAnswerLines[Address];
    if (!Line.Timer) {
        Line.Timer = std::make_unique<QTimer>();
        Line.Timer->setSingleShot(true);
        QObject::connect(Line.Timer.get(), &QTimer::timeout, &FServer,
                         [this, &Line] { AnswerInTurn(Line); });
    }
    Line.Waiting.push_back({&Client, Delay, Close});
    if (!Line.Timer->isActive()) StartNextDelay(Line);
}

void TLoginGuard::StartNextDelay(TAnswerLine& Line) {
    // Those that went away meanwhile cost no time.
    while (!Line.Waiting.empty() && !StillWaiting(Line.Waiting.front()))
        Line.Waiting.pop_front();
    if (!Line.Waiting.empty()) Line.Timer->start(Line.Waiting.front().Delay);
}

bool TLoginGuard::StillWaiting(const TDelayedAnswer& Answer) const {
    return Answer.Client && FServer.IsLiveSession(Answer.Client) && Answer.Client->State() == wsConnected;
}

void TLoginGuard::AnswerInTurn(TAnswerLine& Line) {
    if (Line.Waiting.empty()) return;
    const TDelayedAnswer Due = Line.Waiting.front();
    Line.Waiting.pop_front();
    // The next delay runs before this session serves what it sent along, which may be a
    // wrong password again: that one waits its turn.
    StartNextDelay(Line);
    if (!StillWaiting(Due)) return;
    FServer.SendAnswer(Due.Client, FtpMsgLoginIncorrect);
    if (Due.Close)
        CloseAfterLoginFailures(*Due.Client);
    else
        Due.Client->ResumeCommands();
}

void TLoginGuard::CloseAfterLoginFailures(TFtpCtrlSocket& Client) {
    FServer.TriggerLimitReached(&Client, TFtpLimit::LoginFailures);
    // No guess that came along with the last one is served; the close follows once the
    // answer has drained.
    Client.HoldCommands();
    FServer.PostNotification(MSG_CLOSE_CONTROL, &Client);
}

void TLoginGuard::CloseBannedAddress(TFtpCtrlSocket& Banning) {
    const std::string Address = Banning.PeerAddrCache;
    FServer.TriggerLimitReached(&Banning, TFtpLimit::AddressBanned);
    if (const auto Found = FAnswerLines.find(Address); Found != FAnswerLines.end()) {
        Found->second.Waiting.clear();
        Found->second.Timer->stop();
    }
    CloseConnectionsOf(Address, FtpMsgAddressBanned);
}

void TLoginGuard::BanAddress(const std::string& Address, std::chrono::milliseconds Time) {
    TFtpClock::time_point& Until = FAdminBans[Address];
    Until = std::max(Until, TFtpClock::now() + Time);
    if (const auto Found = FAnswerLines.find(Address); Found != FAnswerLines.end()) {
        Found->second.Waiting.clear();
        Found->second.Timer->stop();
    }
    CloseConnectionsOf(Address, FtpMsgAddressBannedByAdministrator);
}

void TLoginGuard::CloseConnectionsOf(const std::string& Address, const char* Reply) {
    // A copy: the host's events may end sessions on the way.
    const std::vector<TFtpCtrlSocket*> Clients = FServer.ClientList();
    for (TFtpCtrlSocket* Client : Clients) {
        if (!FServer.IsLiveSession(Client) || Client->State() != wsConnected ||
            Client->PeerAddrCache != Address)
            continue;
        Client->DataChannel.Cut("address banned");
        Client->HoldCommands();
        FServer.SendAnswer(Client, Reply);
        FServer.PostNotification(MSG_CLOSE_CONTROL, Client);
    }
}

