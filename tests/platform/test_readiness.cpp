// The readiness registry: reports reach the watch they were fetched for, never one that took
// over its handle number, a handle without interest stays quiet, and one served last waits
// for the others ready with it.
#include "platform/readiness.h"
#include "tests/support/event_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Pair {
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, Ends), 0); }
    ~Pair() {
        for (int End : Ends)
            if (End >= 0) close(End);
    }
    void Ring() const { ASSERT_EQ(write(Ends[1], "x", 1), 1); }
    void Drain() const {
        char Byte;
        while (read(Ends[0], &Byte, 1) == 1) {
        }
    }
    int Ends[2] = {-1, -1};
};

} // namespace

TEST(Readiness, AWatchForgottenByAnEarlierHandlerHearsNothingEvenWhenItsNumberIsTaken) {
    TReadiness& Registry = TReadiness::OfThisThread();
    Pair First, Second;
    int FirstCalls = 0, SecondCalls = 0, SuccessorCalls = 0;
    std::unique_ptr<TReadiness::TWatch> SecondWatch, SuccessorWatch;
    std::unique_ptr<Pair> Successor;
    // Whichever of the two is reported first ends the other, closes its handle and puts a new
    // one in its place, which may get the very same number.
    const auto Replace = [&](Pair& Other, std::unique_ptr<TReadiness::TWatch>& OtherWatch) {
        Registry.Forget(std::move(OtherWatch));
        close(Other.Ends[0]);
        Other.Ends[0] = -1;
        Successor = std::make_unique<Pair>();
        SuccessorWatch = std::make_unique<TReadiness::TWatch>(
            Successor->Ends[0],
            [&] {
                ++SuccessorCalls;
                Successor->Drain();
            },
            [] {});
        Registry.Want(*SuccessorWatch, true, false);
    };
    std::unique_ptr<TReadiness::TWatch> FirstWatch;
    FirstWatch = std::make_unique<TReadiness::TWatch>(
        First.Ends[0],
        [&] {
            ++FirstCalls;
            First.Drain();
            if (!Successor) Replace(Second, SecondWatch);
        },
        [] {});
    SecondWatch = std::make_unique<TReadiness::TWatch>(
        Second.Ends[0],
        [&] {
            ++SecondCalls;
            Second.Drain();
            if (!Successor) Replace(First, FirstWatch);
        },
        [] {});
    Registry.Want(*FirstWatch, true, false);
    Registry.Want(*SecondWatch, true, false);
    First.Ring();
    Second.Ring();
    ASSERT_TRUE(WaitUntil([&] { return FirstCalls + SecondCalls > 0; }));
    PumpEvents(50);
    EXPECT_EQ(FirstCalls + SecondCalls, 1);
    EXPECT_EQ(SuccessorCalls, 0); // nothing was sent to it
    Successor->Ring();
    EXPECT_TRUE(WaitUntil([&] { return SuccessorCalls == 1; }));
    Registry.Forget(std::move(FirstWatch));
    Registry.Forget(std::move(SecondWatch));
    Registry.Forget(std::move(SuccessorWatch));
}

TEST(Readiness, ReportsRepeatUntilTheDataIsTakenAndStopWithTheInterest) {
    TReadiness& Registry = TReadiness::OfThisThread();
    Pair Peer;
    int Reads = 0, Writes = 0;
    auto Watch = std::make_unique<TReadiness::TWatch>(
        Peer.Ends[0], [&] { ++Reads; }, [&] { ++Writes; });
    Registry.Want(*Watch, true, false);
    Peer.Ring();
    ASSERT_TRUE(WaitUntil([&] { return Reads >= 3; })); // level-triggered: not taken, told again
    EXPECT_EQ(Writes, 0);
    // Without interest not even the peer's hang-up is reported, which no one would take.
    Registry.Want(*Watch, false, false);
    close(Peer.Ends[1]);
    Peer.Ends[1] = -1;
    const int Before = Reads;
    PumpEvents(50);
    EXPECT_EQ(Reads, Before);
    Registry.Want(*Watch, false, true);
    EXPECT_TRUE(WaitUntil([&] { return Writes > 0; }));
    Registry.Forget(std::move(Watch));
}

TEST(Readiness, AWatchServedLastComesAfterTheOthersReadyWithIt) {
    TReadiness& Registry = TReadiness::OfThisThread();
    Pair Early, Late;
    std::vector<std::string> Order;
    auto LastWatch = std::make_unique<TReadiness::TWatch>(
        Early.Ends[0],
        [&] {
            Order.push_back("last");
            Early.Drain();
        },
        [] {});
    LastWatch->ServeLast();
    auto OtherWatch = std::make_unique<TReadiness::TWatch>(
        Late.Ends[0],
        [&] {
            Order.push_back("other");
            Late.Drain();
        },
        [] {});
    Registry.Want(*LastWatch, true, false);
    Registry.Want(*OtherWatch, true, false);
    // Ready first, so the system lists it first.
    Early.Ring();
    Late.Ring();
    ASSERT_TRUE(WaitUntil([&] { return Order.size() == 2; }));
    EXPECT_EQ(Order, (std::vector<std::string>{"other", "last"}));
    Registry.Forget(std::move(LastWatch));
    Registry.Forget(std::move(OtherWatch));
}
