// Wrong passwords, counted per address across all of its connections: their answers come one
// delay after another, and too many ban the address and close every connection it has.
#pragma once

#include "engine/limits.h"

#include <QPointer>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

class QTimer;
class TFtpCtrlSocket;
class TFtpServer;

class TLoginGuard {
public:
    explicit TLoginGuard(TFtpServer& Server);
    ~TLoginGuard();

    // A wrong password from the session: counted for it and its address, and answered at once
    // in Answer or later by the held session; too many close the connection, too many from
    // the address ban it.
    void Failed(TFtpCtrlSocket& Client, std::string& Answer);
    // The address is banned now: it logs in no more, whatever the password.
    bool Banned(const std::string& Address) const;
    // Whether a connection from the address is refused at once.
    bool RefusesAddress(const std::string& Address, TFtpClock::time_point Now) const;
    // The reply that refuses it: the administrator's ban or the wrong passwords'.
    const char* BanReply(const std::string& Address, TFtpClock::time_point Now) const;
    // The administrator bans Address for Time: it connects no more, and every connection it
    // has gets the 421 and closes.
    void BanAddress(const std::string& Address, std::chrono::milliseconds Time);
    // Forgets what has run out (the sweep's every second).
    void Sweep(TFtpClock::time_point Now);

private:
    // A wrong-password answer waiting its turn at its address.
    struct TDelayedAnswer {
        QPointer<TFtpCtrlSocket> Client;
        std::chrono::milliseconds Delay;
        bool Close; // the connection closes after it
    };
    // The answers of one address: the first one's delay runs on Timer, the next one's after it.
    struct TAnswerLine {
        std::deque<TDelayedAnswer> Waiting;
        std::unique_ptr<QTimer> Timer;
    };

    void StartNextDelay(TAnswerLine& Line);
    bool StillWaiting(const TDelayedAnswer& Answer) const;
    void AnswerInTurn(TAnswerLine& Line);
    // The host is told, the session serves nothing more and closes once its answer has gone.
    void CloseAfterLoginFailures(TFtpCtrlSocket& Client);
    // Banning's address has just been banned: the host is told, every connection from there
    // gets the 421 and closes; answers still waiting are not given.
    void CloseBannedAddress(TFtpCtrlSocket& Banning);
    void CloseConnectionsOf(const std::string& Address, const char* Reply);

    TFtpServer& FServer;
    TBanList FBans;
    // The administrator's bans, until when; whatever the ban settings say.
    std::unordered_map<std::string, TFtpClock::time_point> FAdminBans;
    // Per address that has a wrong-password answer waiting; emptied lines go at the sweep.
    std::unordered_map<std::string, TAnswerLine> FAnswerLines;
};
