// The limits at work: who is admitted, what a wrong password costs, the timeouts, and the end
// of a session that reached one.
#include "engine/limits.h"

#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"

#include <QTimer>

#include <algorithm>

// ---------------------------------------------------------------- the ban list

bool TBanList::CountFailure(const std::string& Address, TFtpClock::time_point Now,
                            const TFtpLimits& Limits) {
    TRecord& Record = FRecords[Address];
    const bool BannedBefore = Now < Record.BannedUntil;
    Record.Failures.push_back(Now);
    while (Now - Record.Failures.front() > Limits.BanWindow)
        Record.Failures.pop_front();
    // Only the last failures within the window count; more need not be kept.
    while (static_cast<std::int32_t>(Record.Failures.size()) > Limits.BanFailures + 1)
        Record.Failures.pop_front();
    if (BannedBefore || static_cast<std::int32_t>(Record.Failures.size()) <= Limits.BanFailures)
        return false;
    Record.BannedUntil = Now + Limits.BanTime;
    Record.Failures.clear();
    return true;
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

const char* TFtpServer::AdmissionRefusal(TFtpCtrlSocket& Client) {
    if (FShuttingDown) return FtpMsgShuttingDown;
    if (MaxClients > 0 && MaxClients < ClientCount()) return FtpMsgTooManyUsers;
    const std::string& Address = Client.PeerAddrCache;
    if (Limits.BanFailures > 0 && FBans.Banned(Address, TFtpClock::now())) {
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
    const TFtpClock::time_point Now = TFtpClock::now();
    bool Close = Limits.MaxLoginFailures > 0 && Client.LoginFailures >= Limits.MaxLoginFailures;
    if (Limits.BanFailures > 0) {
        if (FBans.CountFailure(Client.PeerAddrCache, Now, Limits))
            TriggerLimitReached(&Client, TFtpLimit::AddressBanned);
        // A banned address guesses no further on the connections it still has.
        Close = Close || FBans.Banned(Client.PeerAddrCache, Now);
    }
    // The answer goes first; the close follows once it has drained, and no guess that came
    // along with this one is served before it.
    const auto CloseAfterAnswer = [this, &Client] {
        TriggerLimitReached(&Client, TFtpLimit::LoginFailures);
        Client.HoldCommands();
        PostNotification(MSG_CLOSE_CONTROL, &Client);
    };
    if (Limits.LoginFailureDelay.count() <= 0) {
        if (!Close) {
            Answer = FtpMsgLoginIncorrect;
            return;
        }
        // Held from here on, so the dispatcher sends nothing itself.
        SendAnswer(&Client, FtpMsgLoginIncorrect);
        CloseAfterAnswer();
        return;
    }
    // Guessing costs time, twice as much with every wrong password; the session waits on a
    // timer of its own, so nobody else waits with it.
    const auto Delay = Limits.LoginFailureDelay * (1 << std::min(Client.LoginFailures - 1, 6));
    Client.HoldCommands();
    QTimer::singleShot(Delay, &Client, [this, &Client, Close, CloseAfterAnswer] {
        SendAnswer(&Client, FtpMsgLoginIncorrect);
        if (Close)
            CloseAfterAnswer();
        else
            Client.ResumeCommands();
    });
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
    // Bans that have run out are forgotten on the way.
    if (Limits.BanFailures > 0) Shortest = std::min(Shortest, milliseconds(1000));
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
    if (Limits.BanFailures > 0) FBans.Prune(Now, Limits);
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
