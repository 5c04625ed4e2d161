// The signals as events of the loop: each calls its own function, and only once the loop
// comes round, never inside the handler.
#include "platform/stop_signals.h"
#include "tests/support/event_loop.h"

#include <QObject>

#include <gtest/gtest.h>

#include <csignal>

#ifndef _WIN32
TEST(StopSignals, EachSignalCallsItsOwnFunctionFromTheLoop) {
    QObject Context;
    int Stops = 0;
    int HangUps = 0;
    ASSERT_TRUE(WatchStopSignals(&Context, [&] { ++Stops; }));
    ASSERT_TRUE(WatchHangUpSignal(&Context, [&] { ++HangUps; }));
    const struct {
        int Signal;
        int Stops;
        int HangUps;
    } Cases[] = {{SIGHUP, 0, 1}, {SIGTERM, 1, 1}, {SIGINT, 2, 1}, {SIGHUP, 2, 2}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Signal);
        const int StopsBefore = Stops;
        const int HangUpsBefore = HangUps;
        ASSERT_EQ(std::raise(Case.Signal), 0);
        EXPECT_EQ(Stops, StopsBefore) << "called inside the handler";
        EXPECT_EQ(HangUps, HangUpsBefore) << "called inside the handler";
        EXPECT_TRUE(WaitUntil([&] { return Stops == Case.Stops && HangUps == Case.HangUps; }));
        PumpEvents(20);
        EXPECT_EQ(Stops, Case.Stops);
        EXPECT_EQ(HangUps, Case.HangUps);
    }
}
#else
// A console event reaches every process of the console, the test's runner too, so none is sent
// here: what is watched, and that nothing is called before an event comes.
TEST(StopSignals, TheConsoleEventsAreWatchedAndThereIsNoHangUp) {
    QObject Context;
    int Stops = 0;
    ASSERT_TRUE(WatchStopSignals(&Context, [&] { ++Stops; }));
    EXPECT_FALSE(WatchHangUpSignal(&Context, [] {})) << "Windows has no hang-up";
    PumpEvents(20);
    EXPECT_EQ(Stops, 0);
}
#endif
