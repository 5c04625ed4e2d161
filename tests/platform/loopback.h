// A loopback connection for the tests of the transport and what runs over it: the test
// client's end, and a transport that adopted the other.
#pragma once

#include "platform/exception.h"
#include "platform/transport.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

// Readiness reports of a transport, to these handlers.
struct Handlers : TTransport::TEvents {
    Handlers(std::function<void()> OnReadable, std::function<void()> OnWritable)
        : OnReadable(std::move(OnReadable)), OnWritable(std::move(OnWritable)) {}
    void Readable() override { OnReadable(); }
    void Writable() override { OnWritable(); }
    const std::function<void()> OnReadable;
    const std::function<void()> OnWritable;
};

struct Loopback {
    // The server's transport reports readiness to these.
    explicit Loopback(
        std::function<void()> OnReadable = [] {}, std::function<void()> OnWritable = [] {})
        : Events(std::move(OnReadable), std::move(OnWritable)), Server(TTransport::Create(Events)) {
        Listener->Listen("127.0.0.1", "0", 5);
        EXPECT_TRUE(Client.Connect(Listener->LocalAddress().Port));
        TSocketHandle Handle = NoSocketHandle;
        EXPECT_TRUE(WaitUntil([&] {
            try {
                Handle = Listener->Accept();
            } catch (const ESocketException&) {
            }
            return Handle != NoSocketHandle;
        }));
        Server->Adopt(Handle);
    }
    Handlers Quiet{[] {}, [] {}};
    const std::unique_ptr<TTransport> Listener = TTransport::Create(Quiet);
    Handlers Events;
    const std::unique_ptr<TTransport> Server;
    TTestClient Client;
};

inline void PrintTo(const TIoResult& R, std::ostream* Out) {
    *Out << "{" << R.Count << ", " << static_cast<int>(R.Status) << ", " << R.Error << "}";
}
