// Speed limits. Downloads are paced by the system at the rate each one may have; uploads stop
// reading while their bytes are ahead of the rate, so the client's window closes meanwhile.
#pragma once

#include "engine/limits.h"

#include <chrono>
#include <cstdint>

// Bytes taken against a rate: how far they are ahead of it, and so how long the next must wait.
class TRateBucket {
public:
    // Counts Bytes at Now against BytesPerSecond (0: no limit); the wait before more may come.
    std::chrono::milliseconds Take(std::int64_t Bytes, std::int64_t BytesPerSecond,
                                   TFtpClock::time_point Now);

private:
    double FAhead = 0; // bytes beyond what the rate allowed until FAt
    TFtpClock::time_point FAt{};
};

// The rate one transfer may have under a limit of each session and one of the whole server
// shared by Transfers at once; 0 when neither limits it.
std::int64_t TransferRate(std::int64_t SessionRate, std::int64_t ServerRate, std::size_t Transfers);
