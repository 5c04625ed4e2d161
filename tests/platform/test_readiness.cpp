// The readiness registry: reports reach the watch they were fetched for, never one that took
// over its handle number, a handle without interest stays quiet, and one served last waits
// for the others ready with it; a peer that answers at once, caught before the loop sleeps,
// is served in the loop's own order.
#include "platform/readiness.h"
#include "tests/support/event_loop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "platform/win32_sockets.h"

#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

// Windows has no socket pair: a loopback connection stands for one.
void MakePair(TSocketHandle (&Ends)[2]) {
    StartWinsock();
    const SOCKET Listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int Size = sizeof Address;
    ::bind(Listener, reinterpret_cast<sockaddr*>(&Address), Size);
    ::listen(Listener, 1);
    getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Size);
    Ends[1] = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(::connect(Ends[1], reinterpret_cast<sockaddr*>(&Address), Size), 0);
    Ends[0] = ::accept(Listener, nullptr, nullptr);
    closesocket(Listener);
    for (const TSocketHandle End : Ends) {
        u_long On = 1;
        ioctlsocket(End, FIONBIO, &On);
    }
}

void CloseEnd(TSocketHandle End) {
    closesocket(End);
}

bool WaitReadable(TSocketHandle End, int TimeoutMs) {
    WSAPOLLFD Ready{End, POLLRDNORM, 0};
    return WSAPoll(&Ready, 1, TimeoutMs) == 1;
}

#else

void MakePair(TSocketHandle (&Ends)[2]) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, Ends), 0);
}

void CloseEnd(TSocketHandle End) {
    close(End);
}

bool WaitReadable(TSocketHandle End, int TimeoutMs) {
    pollfd Ready{End, POLLIN, 0};
    return poll(&Ready, 1, TimeoutMs) == 1;
}

#endif

bool SendByte(TSocketHandle End, char Byte = 'x') {
    return ::send(End, &Byte, 1, 0) == 1;
}

struct Pair {
    Pair() { MakePair(Ends); }
    ~Pair() {
        for (const TSocketHandle End : Ends)
            if (End != NoSocketHandle) CloseEnd(End);
    }
    void Ring() const { ASSERT_TRUE(SendByte(Ends[1])); }
    void Drain() const {
        char Byte;
        while (::recv(Ends[0], &Byte, 1, 0) == 1) {
        }
    }
    TSocketHandle Ends[2] = {NoSocketHandle, NoSocketHandle};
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
        CloseEnd(Other.Ends[0]);
        Other.Ends[0] = NoSocketHandle;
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
    CloseEnd(Peer.Ends[1]);
    Peer.Ends[1] = NoSocketHandle;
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

TEST(Readiness, APeerAnsweringAtOnceIsServedAfterWhatTheHandlerPosted) {
    TReadiness& Registry = TReadiness::OfThisThread();
    Pair Peer;
    constexpr int Rounds = 200;
    // The peer answers each byte as soon as it has it, quicker than the loop could sleep.
    std::thread Echo([End = Peer.Ends[1]] {
        for (int I = 0; I < Rounds; ++I) {
            char Byte;
            if (!WaitReadable(End, 5000) || ::recv(End, &Byte, 1, 0) != 1 || !SendByte(End, Byte))
                return;
        }
    });
    // A loop of its own that may sleep, as the program's does.
    QEventLoop Loop;
    QTimer::singleShot(5000, &Loop, &QEventLoop::quit);
    std::vector<std::string> Order;
    int Reads = 0;
    auto Watch = std::make_unique<TReadiness::TWatch>(
        Peer.Ends[0],
        [&] {
            Peer.Drain();
            Order.push_back("read");
            const bool Last = ++Reads == Rounds;
            QMetaObject::invokeMethod(
                &Loop,
                [&, Last] {
                    Order.push_back("posted");
                    if (Last) Loop.quit();
                },
                Qt::QueuedConnection);
            if (!Last) {
                EXPECT_TRUE(SendByte(Peer.Ends[0]));
            }
        },
        [] {});
    Registry.Want(*Watch, true, false);
    ASSERT_TRUE(SendByte(Peer.Ends[0]));
    Loop.exec();
    Registry.Forget(std::move(Watch));
    Echo.join();
    ASSERT_EQ(Order.size(), 2u * Rounds);
    for (std::size_t I = 0; I < Order.size(); ++I)
        ASSERT_EQ(Order[I], I % 2 == 0 ? "read" : "posted") << "at " << I;
}
