// The log line that follows a finished or failed download or upload: its own bytes, how long it
// took and its rate.
#pragma once

#include "engine/server_events.h"

#include <cstdint>
#include <string>

// "User: bob IP: 127.0.0.1 download C:\ftp\big.bin: 268,435,456 bytes in 0.14 s, 1,830.2 MB/s",
// with ", failed" behind it for a transfer that failed; MB are 1,000,000 bytes.
std::string TransferLine(const TFtpTransfer& Transfer, const std::string& UserName,
                         const std::string& PeerAddr);
// 268435456 as "268,435,456".
std::string GroupedDigits(std::int64_t Value);
