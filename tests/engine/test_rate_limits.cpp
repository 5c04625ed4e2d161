// Speed limits on loopback: a download paced by the system and an upload held back stay within
// a few percent of their rate (and are not slowed far below it), each session's and the whole
// server's, on the main thread and on workers. Every run is bounded.
#include "engine/rate_limit.h"
#include "tests/support/event_loop.h"
#include "tests/support/transfer_fixture.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t Rate = 4 << 20;           // bytes a second
constexpr std::size_t Size = 24 << 20;           // six seconds at the rate
// For 24 MiB at 4 MiB a second these bounds accept a run of about 5.7 to 12 seconds.
constexpr double Over = 1.05, Under = 0.5;       // the rate is a limit: above it only a little

double Seconds(Clock::time_point Since) {
    return std::chrono::duration<double>(Clock::now() - Since).count();
}

// The parameter is the number of transfer threads, so each TEST_P below runs once without workers
// and once with two.
class RateLimits : public TransferFixture, public testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        // The thread count is changed while the server is stopped, and the restart puts it to use.
        // The assertion ends a test early if listening failed.
        Server->Stop();
        Server->TransferThreads = GetParam();
        Server->Start();
        ASSERT_TRUE(Server->Active());
    }
    // The pointer to member lets each test pick the one limit it is about, leaving the others as
    // they were. The field is written before LimitsChanged, so the server is told once the new
    // value is in place.
    void Limit(std::int64_t TFtpLimits::*Which) {
        Server->Limits.*Which = Rate;
        Server->LimitsChanged();
    }
    // Downloads are paced by the system, which Winsock does not do.
    static bool SystemPaces() {
#ifdef _WIN32
        return false;
#else
        return true;
#endif
    }
    static void ExpectRate(double Bytes, double Seconds, double Allowed) {
        // Inside this function Seconds is the parameter, which hides the function of the same
        // name.
        const double Measured = Bytes / Seconds;
        EXPECT_LE(Measured, Allowed * Over) << Measured / Allowed << " of the rate";
        EXPECT_GE(Measured, Allowed * Under) << Measured / Allowed << " of the rate";
    }
};

} // namespace

TEST(RateBucket, BytesAheadOfTheRateWaitAndIdleTimeIsNoCredit) {
    TRateBucket Bucket;
    const TFtpClock::time_point Start{};
    // The times handed to the bucket are made up, so the test covers seconds of pacing without
    // sleeping and gives the same result on a slow machine.
    const auto At = [&](int Ms) { return Start + std::chrono::milliseconds(1000 + Ms); };
    // Take answers with the milliseconds to wait: 1000 bytes at 1000 a second are paid off at 1000
    // ms. Taking 0 bytes only asks what is left, which is 500 at 500 ms and nothing at 5000. The
    // four idle seconds before the next 1000 bytes do not shorten their wait.
    EXPECT_EQ(Bucket.Take(1000, 1000, At(0)).count(), 1000) << "a second's bytes at once";
    EXPECT_EQ(Bucket.Take(0, 1000, At(500)).count(), 500);
    EXPECT_EQ(Bucket.Take(0, 1000, At(5000)).count(), 0);
    EXPECT_EQ(Bucket.Take(1000, 1000, At(5000)).count(), 1000) << "no credit from idling";
    EXPECT_EQ(Bucket.Take(1 << 30, 0, At(5000)).count(), 0) << "no limit";
    // A rate of 0 means no limit. Otherwise the result is the smaller of the session's own rate
    // and an equal share of the server's: 300 among 3 transfers gives 100, but a session rate of
    // 50 stays 50.
    EXPECT_EQ(TransferRate(0, 0, 3), 0);
    EXPECT_EQ(TransferRate(100, 0, 3), 100);
    EXPECT_EQ(TransferRate(0, 300, 3), 100);
    EXPECT_EQ(TransferRate(50, 300, 3), 50);
}

TEST_P(RateLimits, ADownloadKeepsToTheSessionsRate) {
    if (!SystemPaces()) GTEST_SKIP() << "Winsock paces no socket: downloads are not limited there";
    WriteFile("home/big.bin", RandomBytes(Size, 3));
    Limit(&TFtpLimits::SessionDownloadRate);
    TTestClient Client, Data;
    TTestListener Listener;
    Login(Client);
    // The clock starts before the transfer is set up, so the measured rate can come out slightly
    // low but not too high.
    const auto Start = Clock::now();
    ASSERT_TRUE(StartTransfer(Client, TDataMode::Passive, "RETR big.bin", Data, Listener));
    const std::string Received = Data.ReadAll(30000);
    const double Took = Seconds(Start);
    // ExpectRate is given Size, not the bytes counted, so a download cut short would pass for a
    // fast one without this check.
    EXPECT_EQ(Received.size(), Size);
    EXPECT_EQ(Client.ReadLine(10000), "226 File sent ok");
    ExpectRate(static_cast<double>(Size), Took, Rate);
}

TEST_P(RateLimits, AnUploadKeepsToTheSessionsRate) {
    Limit(&TFtpLimits::SessionUploadRate);
    const std::string Sent = RandomBytes(Size, 4);
    TTestClient Client;
    Login(Client);
    const auto Start = Clock::now();
    EXPECT_EQ(Upload(Client, TDataMode::Passive, "STOR up.bin", Sent),
              (std::vector<std::string>{"150 Opening data connection for up.bin.",
                                        "226 File received ok"}));
    ExpectRate(static_cast<double>(Size), Seconds(Start), Rate);
    EXPECT_TRUE(ReadFile("home/up.bin") == Sent);
}

TEST_P(RateLimits, TwoDownloadsShareTheServersRate) {
    if (!SystemPaces()) GTEST_SKIP() << "Winsock paces no socket: downloads are not limited there";
    // Two halves of 12 MiB add up to Size, so the joint rate can be held against the same bounds
    // as a single transfer.
    WriteFile("home/a.bin", RandomBytes(Size / 2, 5));
    WriteFile("home/b.bin", RandomBytes(Size / 2, 6));
    Limit(&TFtpLimits::MaxDownloadRate);
    TTestClient ClientA, ClientB, DataA, DataB;
    TTestListener ListenerA, ListenerB;
    Login(ClientA);
    Login(ClientB);
    const auto Start = Clock::now();
    ASSERT_TRUE(StartTransfer(ClientA, TDataMode::Passive, "RETR a.bin", DataA, ListenerA));
    ASSERT_TRUE(StartTransfer(ClientB, TDataMode::Passive, "RETR b.bin", DataB, ListenerB));
    std::size_t Got = 0;
    bool EndA = false, EndB = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The pairs hold pointers, so the copies made by the loop still update EndA and EndB.
            // Draining each side briefly in turn keeps both downloads moving, and an empty read
            // counts as the end only once the connection is closed too.
            for (auto [Data, End] : {std::pair{&DataA, &EndA}, std::pair{&DataB, &EndB}}) {
                if (*End) continue;
                const std::string Part = Data->Drain(5);
                Got += Part.size();
                *End = Part.empty() && !Data->IsOpen();
            }
            return Got == Size;
        },
        30000));
    ExpectRate(static_cast<double>(Size), Seconds(Start), Rate);
}

// Zero threads keeps the transfer on the main thread. The lambda turns the number into a readable
// suffix for the test name.
INSTANTIATE_TEST_SUITE_P(Threads, RateLimits, testing::Values(0u, 2u),
                         [](const testing::TestParamInfo<unsigned>& Info) {
                             return Info.param == 0 ? std::string("OnTheMainThread")
                                                    : std::string("OnWorkers");
                         });
