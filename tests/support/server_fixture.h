// A running server on a free loopback port, with helpers to reach it.
#pragma once

#include "engine/ftp_server.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class ServerFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::uint16_t Port() const;
    // Connects and reads the greeting; fails the test when there is none.
    void Connect(TTestClient& Client);
    // Connects and logs in as "bob" / "secret", whom the fixture's host accepts.
    void Login(TTestClient& Client);
    // The only live session (fails the test otherwise).
    TFtpCtrlSocket* OnlySession() const;

    std::unique_ptr<TFtpServer> Server;
    // The home directory the fixture's host gives to bob.
    std::string BobHome = "C:\\TEMP\\";
};

// One command line and the reply it must get.
struct Exchange {
    std::string Line;
    std::string Answer;
};

// Sends each line in turn and checks its reply.
void Converse(TTestClient& Client, const std::vector<Exchange>& Script);
