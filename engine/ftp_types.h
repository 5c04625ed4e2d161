// Types shared by the engine: login states, command codes, exceptions and posted notifications.
#pragma once

#include "platform/exception.h"

#include <cstdint>

enum TFtpCtrlState : std::uint8_t {
    ftpcInvalid,
    ftpcWaitingUserCode,
    ftpcWaitingPassword,
    ftpcReady,
    ftpcWaitingAnswer
};

enum TFtpCmdCode : std::uint8_t {
    cmdPort,
    cmdStor,
    cmdRetr,
    cmdCwd,
    cmdXpwd,
    cmdPwd,
    cmdUser,
    cmdPass,
    cmdList,
    cmdRmd,
    cmdType,
    cmdSyst,
    cmdQuit,
    cmdDele,
    cmdRnfr,
    cmdMkd,
    cmdRnto,
    cmdNoop,
    cmdNlst,
    cmdCdup,
    cmdSize,
    cmdRest,
    cmdAppe,
    cmdStru
};

// Which way the data of the transfer that claimed the data connection flows.
enum TFtpDataDirection : std::uint8_t { ddNone, ddSend, ddUpload };

enum TFtpOption : std::uint8_t { AcceptUncPath = 1 };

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
