/*
 * Gives tests a server with a drive C: of its own and plays the client's part in file transfers.
 * The file helpers reach the server's tree from the host's side, through HostPath and FsPath. A
 * transfer takes three steps: PrepareData agrees on the data connection, the transfer command
 * draws its 150, and AttachData connects or accepts if that has not happened yet. StartTransfer
 * stops there with the transfer running, while Download and Upload go on to the closing reply.
 * LastPassivePort carries the port from the first step to the last.
 */
#include "tests/support/transfer_fixture.h"

#include "tests/support/event_loop.h"

#include <QtGlobal>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

// A UTF-8 path as the system's file calls take it (on Windows not the ANSI code page, and in
// the long form, which the run-time library does not make of a path beyond 260 characters).
std::filesystem::path FsPath(const std::string& Utf8) {
#ifdef _WIN32
    std::string Long = "\\\\?\\" + Utf8;
    std::replace(Long.begin(), Long.end(), '/', '\\');
    return std::filesystem::path(std::u8string(Long.begin(), Long.end()));
#else
    return std::filesystem::path(std::u8string(Utf8.begin(), Utf8.end()));
#endif
}

} // namespace

void TransferFixture::SetUp() {
#ifdef _WIN32
    // Windows has its own drives: the homes go on a C: that this run has to itself.
    if (qEnvironmentVariable("FTPSERV_TEST_OWN_DRIVE_C") != "1")
        GTEST_SKIP() << "needs a C: drive of its own (tools/windows/wine-run gives one)";
#else
    // A failed assertion, like the skip above, leaves SetUp at once: neither ServerFixture::SetUp
    // nor the test body runs, but googletest still calls TearDown.
    ASSERT_TRUE(Root.isValid());
#endif
    ServerFixture::SetUp();
#ifndef _WIN32
    TDriveMap Map;
    Map.Map('C', Root.path().toStdString());
    Server->FileSystem.SetDriveMap(Map);
#endif
    BobHome = "C:\\home\\";
    MakeDir("home");
}

std::string TransferFixture::HostPath(const std::string& Relative) const {
#ifdef _WIN32
    return "C:/" + Relative;
#else
    return Root.path().toStdString() + "/" + Relative;
#endif
}

void TransferFixture::WriteFile(const std::string& Relative, const std::string& Content) {
    std::ofstream File(FsPath(HostPath(Relative)), std::ios::binary | std::ios::trunc);
    File << Content;
}

// A missing file and an empty one both give an empty string; Exists tells them apart.
std::string TransferFixture::ReadFile(const std::string& Relative) const {
    std::ifstream File(FsPath(HostPath(Relative)), std::ios::binary);
    std::ostringstream Content;
    Content << File.rdbuf();
    return Content.str();
}

bool TransferFixture::Exists(const std::string& Relative) const {
    std::error_code Error;
    return std::filesystem::exists(FsPath(HostPath(Relative)), Error);
}

bool TransferFixture::HasArrived(const std::string& Relative, const std::string& Content) const {
#ifdef _WIN32
    std::error_code Error;
    const auto Size = std::filesystem::file_size(FsPath(HostPath(Relative)), Error);
    return !Error && Size == Content.size();
#else
    // Without Exists, an upload of empty Content would count as arrived before its file was made.
    return Exists(Relative) && ReadFile(Relative) == Content;
#endif
}

// Makes one level only, so the parent must exist; a folder already there is left as it is.
void TransferFixture::MakeDir(const std::string& Relative) {
    std::error_code Error;
    std::filesystem::create_directory(FsPath(HostPath(Relative)), Error);
}

void TransferFixture::SetModified(const std::string& Relative, std::time_t When) {
#ifdef _WIN32
    // The run-time library's call opens no folder: the system's, with the flag that lets it.
    const HANDLE Entry = CreateFileW(FsPath(HostPath(Relative)).c_str(), FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (Entry == INVALID_HANDLE_VALUE) return;
    // 100-nanosecond steps since 1601.
    const std::uint64_t Ticks = (static_cast<std::uint64_t>(When) + 11644473600ULL) * 10000000ULL;
    const FILETIME Time{static_cast<DWORD>(Ticks), static_cast<DWORD>(Ticks >> 32)};
    SetFileTime(Entry, nullptr, nullptr, &Time);
    CloseHandle(Entry);
#else
    std::error_code Error;
    // file_clock may count from another epoch than time_t, hence the way through system_clock.
    const auto Time = std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(When));
    std::filesystem::last_write_time(FsPath(HostPath(Relative)), Time, Error);
#endif
}

std::uint16_t PassivePortOf(const std::string& Reply) {
    unsigned H1, H2, H3, H4, P1, P2;
    // sscanf counts conversions, so all six numbers are required but the closing ")." is not
    // checked. H1 to H4 are read only to get to the port.
    if (std::sscanf(Reply.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", &H1, &H2, &H3,
                    &H4, &P1, &P2) != 6)
        return 0;
    // High byte first: P1 = 195 and P2 = 80 give 195 * 256 + 80 = 50000.
    return static_cast<std::uint16_t>(P1 * 256 + P2);
}

std::uint16_t ExtendedPassivePortOf(const std::string& Reply) {
    unsigned Port = 0;
    if (std::sscanf(Reply.c_str(), "229 Entering Extended Passive Mode (|||%u|)", &Port) != 1)
        return 0;
    return static_cast<std::uint16_t>(Port);
}

std::string PortCommandFor(std::uint16_t Port) {
    return "PORT 127,0,0,1," + std::to_string(Port / 256) + "," + std::to_string(Port % 256);
}

bool TransferFixture::PrepareData(TTestClient& Control, TDataMode Mode, TTestClient& Data,
                                  TTestListener& Listener, bool ConnectNow) {
    // The active modes leave Data unconnected and ignore ConnectNow; the server connects to
    // Listener, which must already have its port. PORT can name only an IPv4 address, so over IPv6
    // the active mode is EPRT.
    if (Mode == TDataMode::Active || Mode == TDataMode::ExtendedActive) {
        const std::string Command = Mode == TDataMode::Active
                                        ? PortCommandFor(Listener.Port())
                                        : (UseIPv6 ? "EPRT |2|::1|" : "EPRT |1|127.0.0.1|") +
                                              std::to_string(Listener.Port()) + "|";
        const std::string Expected = Mode == TDataMode::Active ? "200 Port command successful."
                                                               : "200 EPRT command successful.";
        const std::string Reply = Control.Command(Command);
        EXPECT_EQ(Reply, Expected);
        return Reply == Expected;
    }
    const std::string Reply = Control.Command(Mode == TDataMode::Passive ? "PASV" : "EPSV");
    LastPassivePort =
        Mode == TDataMode::Passive ? PassivePortOf(Reply) : ExtendedPassivePortOf(Reply);
    EXPECT_NE(LastPassivePort, 0) << Reply;
    // EXPECT_NE records the failure but does not return, so callers depend on this false to stop.
    if (LastPassivePort == 0) return false;
    // The wait watches the first session in the server's list, so Control has to be that one.
    if (ConnectNow) {
        EXPECT_TRUE(Data.Connect(LastPassivePort, 5000, 0, UseIPv6));
        // Let the server accept before the transfer command arrives.
        WaitUntil(
            [&] {
                return Server->ClientList().front()->DataChannel.State() == TDataState::Accepted;
            },
            2000);
    }
    return true;
}

bool TransferFixture::AttachData(TDataMode Mode, TTestClient& Data, TTestListener& Listener,
                                 std::uint16_t PassivePort) {
    // Already connected by PrepareData with ConnectNow.
    if (Data.IsOpen()) return true;
    if (Mode == TDataMode::Active || Mode == TDataMode::ExtendedActive)
        return Listener.Accept(Data);
    return Data.Connect(PassivePort, 5000, 0, UseIPv6);
}

bool TransferFixture::StartTransfer(TTestClient& Control, TDataMode Mode,
                                    const std::string& Command, TTestClient& Data,
                                    TTestListener& Listener) {
    if (!PrepareData(Control, Mode, Data, Listener)) return false;
    // substr(5) drops a four-letter verb and its space: "RETR a.txt" expects "150 Opening data
    // connection for a.txt." A bare "LIST" would make substr throw.
    EXPECT_EQ(Control.Command(Command),
              "150 Opening data connection for " + Command.substr(5) + ".");
    return AttachData(Mode, Data, Listener, LastPassivePort);
}

std::string TransferFixture::Download(TTestClient& Control, TDataMode Mode,
                                      const std::string& Command,
                                      std::vector<std::string>* Replies) {
    TTestClient Data;
    TTestListener Listener(UseIPv6);
    if (!PrepareData(Control, Mode, Data, Listener)) return "<no data connection>";
    const std::string First = Control.Command(Command);
    if (Replies) Replies->push_back(First);
    // Unlike in StartTransfer, a refusal is a result here and not a test failure; the reply itself
    // is in Replies.
    if (First.rfind("150", 0) != 0) return "<refused>";
    if (!AttachData(Mode, Data, Listener, LastPassivePort)) return "<no data connection>";
    const std::string Content = Data.ReadAll();
    // Taking the closing reply off the control connection also keeps it from being read as the
    // answer to the next command.
    const std::string Last = Control.ReadLine();
    if (Replies) Replies->push_back(Last);
    return Content;
}

// The number of replies tells how far it got: none without an agreed data connection, one if the
// command was refused or the connection failed, two after a full run.
std::vector<std::string> TransferFixture::Upload(TTestClient& Control, TDataMode Mode,
                                                 const std::string& Command,
                                                 const std::string& Content) {
    std::vector<std::string> Replies;
    TTestClient Data;
    TTestListener Listener(UseIPv6);
    if (!PrepareData(Control, Mode, Data, Listener)) return Replies;
    Replies.push_back(Control.Command(Command));
    if (Replies.back().rfind("150", 0) != 0) return Replies;
    if (!AttachData(Mode, Data, Listener, LastPassivePort)) return Replies;
    Data.Send(Content);
    // Closing the data connection marks the end of the file; the server's closing reply depends on
    // it.
    Data.Close();
    Replies.push_back(Control.ReadLine());
    return Replies;
}

// These become googletest parameter names, so they must be distinct and hold only letters, digits
// and underscores.
std::string DataModeName(TDataMode Mode) {
    switch (Mode) {
    case TDataMode::Passive:
        return "Passive";
    case TDataMode::Active:
        return "Active";
    case TDataMode::ExtendedPassive:
        return "ExtendedPassive";
    case TDataMode::ExtendedActive:
        return "ExtendedActive";
    }
    return "?";
}

std::string RandomBytes(std::size_t Size, unsigned Seed) {
    // The standard fixes mt19937's sequence, so a seed gives the same bytes on each platform. The
    // cast keeps the low eight bits of each number.
    std::mt19937 Generator(Seed);
    std::string Bytes(Size, '\0');
    for (char& Byte : Bytes)
        Byte = static_cast<char>(Generator());
    return Bytes;
}
