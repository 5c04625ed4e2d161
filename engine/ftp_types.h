// Types shared by the engine: login states, exceptions, posted notifications and port names.
#pragma once

#include "platform/exception.h"

#include <cstdint>
#include <string>

// How paths are named to a client: from its home ("/" is the home, "/sub/" a folder in it), or
// as the drive paths they are ("C:/ftp/sub/").
enum class TPathStyle : std::uint8_t { Home, Drive };

enum TFtpCtrlState : std::uint8_t {
    ftpcInvalid,
    ftpcWaitingUserCode,
    ftpcWaitingPassword,
    ftpcReady,
    ftpcWaitingAnswer
};

// Raised by the server component.
class FtpServerException : public Exception {
public:
    using Exception::Exception;
};

// Raised by a session.
class EFtpCtrlSocketException : public Exception {
public:
    using Exception::Exception;
};

// The server's posted notifications (the host's start-up message reuses the first number).
constexpr int WM_USER = 0x0400;
constexpr int MSG_CLOSE_CONTROL = WM_USER + 1;
constexpr int MSG_SESSION_ENDED = WM_USER + 2;
constexpr int MSG_ABORT_DATA = WM_USER + 3;
constexpr int MSG_CLOSE_DATA = WM_USER + 4;

// The port of the service name "ftp" (21); anything else as it is.
inline std::string FtpServicePort(const std::string& Port) {
    return Port == "ftp" ? "21" : Port;
}
