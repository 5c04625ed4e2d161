/*
 * Shares out and enforces transfer speed limits. Downloads get a rate computed from how many are
 * open and handed to their sockets, while uploads are measured after the fact: bytes already moved
 * go into a bucket per channel and one on the server, and the longer wait pauses the socket until
 * a timer resumes it. Throughout, a rate of 0 means unlimited.
 */
#include "engine/rate_limit.h"

#include "engine/data_channel.h"
#include "engine/ftp_ctrl_socket.h"
#include "engine/ftp_server.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <vector>

// The debt drains at the rate since the last call, then Bytes are added. At 1000 B/s, 500 bytes
// give a 500 ms wait; 300 more after 200 ms leave 500 - 200 + 300 = 600, so 600 ms.
std::chrono::milliseconds TRateBucket::Take(std::int64_t Bytes, std::int64_t BytesPerSecond,
                                            TFtpClock::time_point Now) {
    if (BytesPerSecond <= 0) {
        FAhead = 0;
        FAt = Now;
        return std::chrono::milliseconds::zero();
    }
    // A bucket never used has no earlier time to measure from, so nothing drains on its first
    // call.
    const double Elapsed = FAt == TFtpClock::time_point{}
                               ? 0.0
                               : std::chrono::duration<double>(Now - FAt).count();
    // Time that passed idle is no credit for a burst later.
    FAhead = std::max(0.0, FAhead - Elapsed * static_cast<double>(BytesPerSecond)) +
             static_cast<double>(Bytes);
    FAt = Now;
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(FAhead * 1000.0 / static_cast<double>(BytesPerSecond)));
}

std::int64_t TransferRate(std::int64_t SessionRate, std::int64_t ServerRate, std::size_t Transfers) {
    // At least 1, since a share rounded down to 0 would read as no limit.
    const std::int64_t Share =
        ServerRate > 0 ? std::max<std::int64_t>(1, ServerRate / static_cast<std::int64_t>(
                                                                   std::max<std::size_t>(1, Transfers)))
                       : 0;
    if (SessionRate <= 0) return Share;
    return Share > 0 ? std::min(SessionRate, Share) : SessionRate;
}

// ---------------------------------------------------------------- the server's transfers

namespace {

bool Downloads(const TDataChannel& Channel) {
    return Channel.Socket && Channel.State() == TDataState::Open &&
           Channel.Direction() == TDataDirection::Send;
}

} // namespace

void TFtpServer::BalanceDownloadRates() {
    std::vector<TDataChannel*> Channels;
    for (TFtpCtrlSocket* Client : FClientList)
        if (Downloads(Client->DataChannel)) Channels.push_back(&Client->DataChannel);
    // The share depends on the final count, hence collecting before setting.
    const std::int64_t Rate =
        TransferRate(Limits.SessionDownloadRate, Limits.MaxDownloadRate, Channels.size());
    for (TDataChannel* Channel : Channels) {
        // Where the system cannot pace, the download goes unlimited and shows no limit.
        const bool Paced = Channel->Socket->SetSendRate(static_cast<std::uint64_t>(Rate));
        Channel->RateLimit = Paced ? Rate : 0;
    }
}

bool TFtpServer::HoldUploadForRate(TFtpCtrlSocket& Client) {
    TDataChannel& Channel = Client.DataChannel;
    Channel.RateLimit = TransferRate(Limits.SessionUploadRate, Limits.MaxUploadRate, 1);
    if (Channel.RateLimit <= 0) return false;
    const TFtpClock::time_point Now = TFtpClock::now();
    const std::int64_t Counted = Channel.TransferBytes();
    // Remembering the count charges each byte once.
    const std::int64_t Moved = Counted - std::exchange(Channel.RateCounted, Counted);
    // Both buckets must be charged, whichever wait wins.
    const std::chrono::milliseconds Wait =
        std::max(Channel.UploadRate.Take(Moved, Limits.SessionUploadRate, Now),
                 FUploadRate.Take(Moved, Limits.MaxUploadRate, Now));
    if (Wait <= std::chrono::milliseconds::zero()) return false;
    QPointer<TWSocket> Socket = Channel.Socket;
    Socket->PauseReceiving();
    // The socket is the timer's context: gone with it, nothing is resumed.
    QTimer::singleShot(Wait, Socket, [Socket] { Socket->ResumeReceiving(); });
    return true;
}
