// A server whose drive C: is a temporary folder, with bob's home C:\home\ in it, and helpers for
// data connections in both modes.
#pragma once

#include "tests/support/server_fixture.h"

#include <QTemporaryDir>

#include <cstdint>
#include <ctime>
#include <string>

// PASV, PORT, EPSV, EPRT.
enum class TDataMode { Passive, Active, ExtendedPassive, ExtendedActive };

// Runs a suite parameterised by TDataMode once over PASV and once over PORT.
#define INSTANTIATE_IN_BOTH_MODES(Suite)                                                           \
    INSTANTIATE_TEST_SUITE_P(BothModes, Suite,                                                     \
                             testing::Values(TDataMode::Passive, TDataMode::Active),               \
                             [](const auto& Info) { return DataModeName(Info.param); })
// And once more over EPSV and over EPRT each.
#define INSTANTIATE_IN_EVERY_MODE(Suite)                                                           \
    INSTANTIATE_TEST_SUITE_P(EveryMode, Suite,                                                     \
                             testing::Values(TDataMode::Passive, TDataMode::Active,                \
                                             TDataMode::ExtendedPassive,                           \
                                             TDataMode::ExtendedActive),                           \
                             [](const auto& Info) { return DataModeName(Info.param); })
std::string DataModeName(TDataMode Mode);
// PASV or EPSV: the client connects.
inline bool IsPassive(TDataMode Mode) {
    return Mode == TDataMode::Passive || Mode == TDataMode::ExtendedPassive;
}

// The closing reply of a transfer whose client reset the data connection: the reset's number is
// the system's own, Winsock's on Windows.
#ifdef _WIN32
inline const std::string ResetReply = "426 Connection closed; transfer aborted. Error #10054";
#else
inline const std::string ResetReply = "426 Connection closed; transfer aborted. Error #104";
#endif

class TransferFixture : public ServerFixture {
protected:
    void SetUp() override;

    // Host path of a path below the temporary drive root ("home/a.txt").
    std::string HostPath(const std::string& Relative) const;
    void WriteFile(const std::string& Relative, const std::string& Content);
    std::string ReadFile(const std::string& Relative) const;
    bool Exists(const std::string& Relative) const;
    // Whether Content has reached the file, also while an upload still writes it. On Windows
    // the upload keeps everyone else out of the file: there its size tells, and the bytes can be
    // read once the upload has ended.
    bool HasArrived(const std::string& Relative, const std::string& Content) const;
    void MakeDir(const std::string& Relative);
    void SetModified(const std::string& Relative, std::time_t When);

    // Prepares a data connection: PASV (and connects Data at once when ConnectNow), or PORT
    // with Listener. Returns false (and fails the test) when the server does not agree.
    bool PrepareData(TTestClient& Control, TDataMode Mode, TTestClient& Data,
                     TTestListener& Listener, bool ConnectNow = false);
    // After the transfer command: makes sure Data is connected (accepts in active mode).
    bool AttachData(TDataMode Mode, TTestClient& Data, TTestListener& Listener,
                    std::uint16_t PassivePort);
    // PrepareData, then Command ("RETR name", "STOR name"), whose reply must be the 150 for
    // that name, then AttachData: the transfer is running when this returns true.
    bool StartTransfer(TTestClient& Control, TDataMode Mode, const std::string& Command,
                       TTestClient& Data, TTestListener& Listener);
    // Sends Command over a fresh data connection and returns what arrived on it; the replies
    // that followed on the control connection go into Replies.
    std::string Download(TTestClient& Control, TDataMode Mode, const std::string& Command,
                         std::vector<std::string>* Replies = nullptr);
    // Sends Command and Content over a fresh data connection; returns the replies.
    std::vector<std::string> Upload(TTestClient& Control, TDataMode Mode,
                                    const std::string& Command, const std::string& Content);

    std::uint16_t LastPassivePort = 0;
    // Data connections (and the listeners the helpers make) over IPv6 rather than IPv4.
    bool UseIPv6 = false;
#ifndef _WIN32
    QTemporaryDir Root;
#endif
};

// The port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)." reply, or 0.
std::uint16_t PassivePortOf(const std::string& Reply);
// The port of a "229 Entering Extended Passive Mode (|||port|)" reply, or 0.
std::uint16_t ExtendedPassivePortOf(const std::string& Reply);
// Bytes of every value, the same for the same seed.
std::string RandomBytes(std::size_t Size, unsigned Seed = 7);
// "PORT 127,0,0,1,p1,p2" for a loopback port.
std::string PortCommandFor(std::uint16_t Port);
