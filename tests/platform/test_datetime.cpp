#include "platform/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// The local time computed from scratch, bracketing a call of Now().
TDateTime Reference() {
    const auto Clock = std::chrono::system_clock::now();
    const std::time_t Seconds = std::chrono::system_clock::to_time_t(Clock);
    std::tm Local{};
#ifdef _WIN32
    localtime_s(&Local, &Seconds);
#else
    localtime_r(&Seconds, &Local);
#endif
    const auto Millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock.time_since_epoch()).count() %
        1000;
    return EncodeDateTime(Local) + static_cast<double>(Millis) / 86400000.0;
}

constexpr double Millisecond = 1.0 / 86400000.0;

} // namespace

// Now() keeps the conversion of its current second: calls in the same second and after later
// seconds must both still tell the time.
TEST(DateTime, NowFollowsTheClockWithinAndAcrossSeconds) {
    for (int Step = 0; Step < 3; ++Step) {
        for (int Call = 0; Call < 1000; ++Call) {
            const TDateTime Before = Reference();
            const TDateTime Value = Now();
            const TDateTime After = Reference();
            ASSERT_GE(Value, Before - Millisecond);
            ASSERT_LE(Value, After + Millisecond);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
}
