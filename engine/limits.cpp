// The limits at work: who is admitted, what a wrong password costs, the timeouts, and the end
// of a session that reached one.
#include "engine/limits.h"

#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"

#include <QTimer>

#include <algorithm>
#include <memory>

// ---------------------------------------------------------------- the ban list

bool TBanList::CountFailure(const std::string& Address, TFtpClock::time_point Now,
                            const TFtpLimits& Limits) {
    TRecord& Record = FRecords[Address];
    const bool BannedBefore = Now < Record.BannedUntil;
    Record.Failures.push_back(Now);
    while (Now - Record.Failures.front() > Limits.BanWindow)
        Record.Failures.pop_front();
    // Only the last failures within the window count; more need not be kept.
    const std::size_t Kept =
        static_cast<std::size_t>(std::max(Limits.BanFailures, MaxLoginDelayDoublings) + 1);
    while (Record.Failures.size() > Kept)
        Record.Failures.pop_front();
    if (Limits.BanFailures <= 0 || BannedBefore ||
        static_cast<std::int32_t>(Record.Failures.size()) <= Limits.BanFailures)
        return false;
    Record.BannedUntil = Now + Limits.BanTime;
    Record.Failures.clear();
    return true;
}

std::int32_t TBanList::Failures(const std::string& Address) const {
    const auto Found = FRecords.find(Address);
    return Found == FRecords.end() ? 0 : static_cast<std::int32_t>(Found->second.Failures.size());
}

bool TBanList::Banned(const std::string& Address, TFtpClock::time_point Now) const {
    const auto Found = FRecords.find(Address);
    return Found != FRecords.end() && Now < Found->second.BannedUntil;
}

void TBanList::Prune(TFtpClock::time_point Now, const TFtpLimits& Limits) {
    std::erase_if(FRecords, [&](const auto& Entry) {
        const TRecord& Record = Entry.second;
        return Now >= Record.BannedUntil &&
               (Record.Failures.empty() || Now - Record.Failures.back() > Limits.BanWindow);
    });
}

// ---------------------------------------------------------------- admission

bool TFtpServer::Banned(const std::string& Address) const {
    return Limits.BanFailures > 0 && FBans.Banned(Address, TFtpClock::now());
}

const char* TFtpServer::AdmissionRefusal(TFtpCtrlSocket& Client) {
    if (FShuttingDown) return FtpMsgShuttingDown;
    if (MaxClients > 0 && MaxClients < ClientCount()) return FtpMsgTooManyUsers;
    const std::string& Address = Client.PeerAddrCache;
    if (Banned(Address)) {
        TriggerLimitReached(&Client, TFtpLimit::BannedAddress);
        return FtpMsgAddressBanned;
    }
    if (Limits.MaxClientsPerAddress > 0) {
        // The new session is among them.
        const auto Sessions =
            std::count_if(FClientList.begin(), FClientList.end(), [&](const TFtpCtrlSocket* Other) {
                return Other->State() == wsConnected && Other->PeerAddrCache == Address;
            });
        if (Sessions > Limits.MaxClientsPerAddress) {
            TriggerLimitReached(&Client, TFtpLimit::AddressBusy);
            return FtpMsgTooManyFromAddress;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- wrong passwords

void TFtpServer::LoginFailed(TFtpCtrlSocket& Client, std::string& Answer) {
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
        SendAnswer(&Client, FtpMsgLoginIncorrect);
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
        connect(Line.Timer.get(), &QTimer::timeout, this, [this, &Line] { AnswerInTurn(Line); });
    }
    Line.Waiting.push_back({&Client, Delay, Close});
    if (!Line.Timer->isActive()) StartNextDelay(Line);
}

void TFtpServer::StartNextDelay(TAnswerLine& Line) {
    // Those that went away meanwhile cost no time.
    while (!Line.Waiting.empty() && !StillWaiting(Line.Waiting.front()))
        Line.Waiting.pop_front();
    if (!Line.Waiting.empty()) Line.Timer->start(Line.Waiting.front().Delay);
}

bool TFtpServer::StillWaiting(const TDelayedAnswer& Answer) const {
    return Answer.Client && IsLiveSession(Answer.Client) && Answer.Client->State() == wsConnected;
}

void TFtpServer::AnswerInTurn(TAnswerLine& Line) {
    if (Line.Waiting.empty()) return;
    const TDelayedAnswer Due = Line.Waiting.front();
    Line.Waiting.pop_front();
    // The next delay runs before this session serves what it sent along, which may be a
    // wrong password again: that one waits its turn.
    StartNextDelay(Line);
    if (!StillWaiting(Due)) return;
    SendAnswer(Due.Client, FtpMsgLoginIncorrect);
    if (Due.Close)
        CloseAfterLoginFailures(*Due.Client);
    else
        Due.Client->ResumeCommands();
}

void TFtpServer::CloseAfterLoginFailures(TFtpCtrlSocket& Client) {
    TriggerLimitReached(&Client, TFtpLimit::LoginFailures);
    // No guess that came along with the last one is served; the close follows once the
    // answer has drained.
    Client.HoldCommands();
    PostNotification(MSG_CLOSE_CONTROL, &Client);
}

void TFtpServer::CloseBannedAddress(TFtpCtrlSocket& Banning) {
    const std::string Address = Banning.PeerAddrCache;
    TriggerLimitReached(&Banning, TFtpLimit::AddressBanned);
    if (const auto Found = FAnswerLines.find(Address); Found != FAnswerLines.end()) {
        Found->second.Waiting.clear();
        Found->second.Timer->stop();
    }
    // A copy: the host's events may end sessions on the way.
    const std::vector<TFtpCtrlSocket*> Clients = FClientList;
    for (TFtpCtrlSocket* Client : Clients) {
        if (!IsLiveSession(Client) || Client->State() != wsConnected ||
            Client->PeerAddrCache != Address)
            continue;
        Client->DataChannel.Cut("address banned");
        Client->HoldCommands();
        SendAnswer(Client, FtpMsgAddressBanned);
        PostNotification(MSG_CLOSE_CONTROL, Client);
    }
}

// ---------------------------------------------------------------- the end of a session

void TFtpServer::DropClient(TFtpCtrlSocket* Client, TFtpLimit Limit, const char* LastWords) {
    try {
        TriggerLimitReached(Client, Limit);
    } catch (...) {
        // the session ends all the same
    }
    // Whatever the system takes now still reaches the client; the rest would wait for it.
    if (LastWords) Client->SendLine(LastWords);
    Client->Close();
}

// ---------------------------------------------------------------- timeouts

void TFtpServer::StartTimeoutSweep() {
    using std::chrono::milliseconds;
    milliseconds Shortest = milliseconds::max();
    for (const milliseconds Timeout :
         {Limits.LoginTimeout, Limits.IdleTimeout, Limits.DataConnectTimeout, Limits.StallTimeout})
        if (Timeout.count() > 0) Shortest = std::min(Shortest, Timeout);
    // Wrong passwords and bans that have run out are forgotten on the way.
    if (Limits.BanFailures > 0 || Limits.LoginFailureDelay.count() > 0)
        Shortest = std::min(Shortest, milliseconds(1000));
    if (Shortest == milliseconds::max()) {
        if (FSweepTimer) FSweepTimer->stop();
        return;
    }
    if (!FSweepTimer) {
        FSweepTimer = new QTimer(this);
        connect(FSweepTimer, &QTimer::timeout, this, [this] { SweepTimeouts(); });
    }
    // One timer for all sessions, a pass over them costs little; a timeout fires at most a
    // quarter of itself late, and never more than a second.
    FSweepTimer->start(std::clamp(Shortest / 4, milliseconds(10), milliseconds(1000)));
}

void TFtpServer::SweepTimeouts() {
    const TFtpClock::time_point Now = TFtpClock::now();
    FBans.Prune(Now, Limits);
    // A line whose last delay is over has nobody waiting in it.
    std::erase_if(FAnswerLines, [](const auto& Entry) { return !Entry.second.Timer->isActive(); });
    // A copy: the host's handlers may end sessions on the way.
    const std::vector<TFtpCtrlSocket*> Clients = FClientList;
    for (TFtpCtrlSocket* Client : Clients)
        if (IsLiveSession(Client) && Client->State() == wsConnected) CheckTimeouts(*Client, Now);
}

void TFtpServer::CheckTimeouts(TFtpCtrlSocket& Client, TFtpClock::time_point Now) {
    const auto Over = [Now](TFtpClock::time_point Since, std::chrono::milliseconds Limit) {
        return Limit.count() > 0 && Now - Since >= Limit;
    };
    TDataChannel& Channel = Client.DataChannel;
    // A running transfer keeps its session busy, however long it takes.
    if (Channel.Busy()) Client.IdleSince = Now;
    if (!Client.EverLoggedIn && Over(Client.ConnectedSince, Limits.LoginTimeout)) {
        DropClient(&Client, TFtpLimit::LoginTimeout, FtpMsgLoginTimeout);
        return;
    }
    if (Over(Client.IdleSince, Limits.IdleTimeout)) {
        DropClient(&Client, TFtpLimit::IdleTimeout, FtpMsgIdleTimeout);
        return;
    }
    switch (Channel.State()) {
    case TDataState::Listening:
    case TDataState::Waiting:
    case TDataState::Connecting:
        if (!Over(Channel.LastProgress, Limits.DataConnectTimeout)) return;
        TriggerLimitReached(&Client, TFtpLimit::DataConnectTimeout);
        Channel.Cut("data connection timed out");
        return;
    case TDataState::Open:
        if (!Over(Channel.LastProgress, Limits.StallTimeout)) return;
        TriggerLimitReached(&Client, TFtpLimit::TransferStalled);
        Channel.Cut("transfer timed out");
        return;
    default:
        return;
    }
}
