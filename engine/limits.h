// What protects the server from clients that stay too long, guess passwords or do not read:
// the limits the host sets, what the server did when one was reached, and the addresses it
// refuses after too many wrong passwords.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

using TFtpClock = std::chrono::steady_clock;

// Every limit is off at 0.
struct TFtpLimits {
    // Sessions from one address at a time.
    std::int32_t MaxClientsPerAddress = 0;
    // The answer to a wrong password waits LoginFailureDelay, twice as long for each further
    // one from the address within BanWindow (or on the connection). An address has one such
    // answer waiting at a time, on all its connections: the next one's delay starts when that
    // one is over. After MaxLoginFailures wrong passwords on one connection it closes.
    std::int32_t MaxLoginFailures = 0;
    std::chrono::milliseconds LoginFailureDelay{0};
    // An address with more than BanFailures wrong passwords within BanWindow is refused for
    // BanTime, and its connections are closed.
    std::int32_t BanFailures = 0;
    std::chrono::milliseconds BanWindow{0};
    std::chrono::milliseconds BanTime{0};
    // From the connection to the first login.
    std::chrono::milliseconds LoginTimeout{0};
    // Without a command and without a transfer.
    std::chrono::milliseconds IdleTimeout{0};
    // A data connection that is awaited (PASV, EPSV) or being made (PORT, EPRT).
    std::chrono::milliseconds DataConnectTimeout{0};
    // A transfer that moves no byte.
    std::chrono::milliseconds StallTimeout{0};
    // Bytes of replies queued for a client that does not read them; beyond this it is
    // disconnected.
    std::size_t MaxReplyBacklog = 0;
    // Bytes a second, 0 for no limit: all downloads and all uploads of the server together,
    // and those of each session.
    std::int64_t MaxDownloadRate = 0;
    std::int64_t MaxUploadRate = 0;
    std::int64_t SessionDownloadRate = 0;
    std::int64_t SessionUploadRate = 0;
};

// What the server did when a limit was reached (OnLimitReached).
enum class TFtpLimit : std::uint8_t {
    AddressBusy,        // refused: MaxClientsPerAddress sessions from the address already
    BannedAddress,      // refused: the address is banned
    AddressBanned,      // the address has just been banned, its connections are closed
    LoginFailures,      // closed after MaxLoginFailures wrong passwords
    LoginTimeout,       // closed: no login in time
    IdleTimeout,        // closed: no command for too long
    DataConnectTimeout, // the awaited data connection was given up
    TransferStalled,    // a transfer that moved nothing was aborted
    ReplyBacklog,       // closed: the client did not read its replies
};

// The delay after a wrong password doubles this often at most (64 times LoginFailureDelay).
inline constexpr std::int32_t MaxLoginDelayDoublings = 6;

// The addresses that gave wrong passwords, and those banned for it.
class TBanList {
public:
    // Counts a wrong password from Address; true when this one bans it.
    bool CountFailure(const std::string& Address, TFtpClock::time_point Now,
                      const TFtpLimits& Limits);
    // The wrong passwords from Address within the ban window when the last one was counted,
    // as many as a ban or the longest delay needs.
    std::int32_t Failures(const std::string& Address) const;
    bool Banned(const std::string& Address, TFtpClock::time_point Now) const;
    // Forgets failures and bans that have run out, so the list does not grow with every
    // address that ever failed.
    void Prune(TFtpClock::time_point Now, const TFtpLimits& Limits);

private:
    struct TRecord {
        std::deque<TFtpClock::time_point> Failures; // within the window, oldest first
        TFtpClock::time_point BannedUntil{};
    };
    std::unordered_map<std::string, TRecord> FRecords;
};
