// The limits at work: who is admitted, the ban list, the timeouts, and the end of a session
// that reached one.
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

const char* TFtpServer::AdmissionRefusal(TFtpCtrlSocket& Client) {
    if (FShuttingDown) return FtpMsgShuttingDown;
    if (MaxClients > 0 && MaxClients < ClientCount()) return FtpMsgTooManyUsers;
    const std::string& Address = Client.PeerAddrCache;
    if (const char* Reply = FLoginGuard.BanReply(Address, TFtpClock::now())) {
        TriggerLimitReached(&Client, TFtpLimit::BannedAddress);
        return Reply;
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
    // Wrong passwords and bans that have run out are forgotten on the way, and the downloads
    // share a server's rate anew as they come and go.
    if (Limits.BanFailures > 0 || Limits.LoginFailureDelay.count() > 0 || Limits.MaxDownloadRate > 0)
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
    FLoginGuard.Sweep(Now);
    if (Limits.MaxDownloadRate > 0) BalanceDownloadRates();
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
