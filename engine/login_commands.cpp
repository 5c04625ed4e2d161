// The login and session commands: USER, PASS, QUIT, NOOP, SYST, STRU, MODE and ALLO.
#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"
#include "platform/tls.h"

namespace {

// Without TLS, when it is required, no name or password crosses the network for nothing.
bool RefusedWithoutTls(TFtpCommand& C) {
    if (!C.Server.RequireTls || C.Client.TlsOpen()) return false;
    C.Answer = FtpMsgTlsRequired;
    return true;
}

} // namespace

void CommandUSER(TFtpCommand& C) {
    if (RefusedWithoutTls(C)) return;
    C.Client.UserName = Trim(C.Params);
    // A logged-in session is logged out until the next successful PASS.
    C.Client.FtpState = ftpcWaitingPassword;
    C.Answer = FtpReply(FtpMsgUserOk, {C.Client.UserName});
}

void CommandPASS(TFtpCommand& C) {
    if (RefusedWithoutTls(C)) return;
    if (C.Client.FtpState != ftpcWaitingPassword) {
        C.Answer = FtpMsgUserFirst;
        return;
    }
    // Until its ban ends an address logs in no more, with any password: the host is not asked
    // and nothing is counted (its connections are closing).
    if (C.Server.LoginGuard().Banned(C.Client.PeerAddrCache)) {
        C.Client.FtpState = ftpcWaitingUserCode;
        C.Answer = FtpMsgLoginIncorrect;
        return;
    }
    // The password goes to the host and nowhere else: the session does not keep it.
    bool Authenticated = true;
    C.Server.TriggerAuthenticate(&C.Client, C.Client.UserName, Trim(C.Params), Authenticated);
    if (!Authenticated) {
        C.Client.FtpState = ftpcWaitingUserCode;
        C.Server.LoginGuard().Failed(C.Client, C.Answer);
        return;
    }
    C.Client.FtpState = ftpcReady;
    C.Client.EverLoggedIn = true;
    C.Client.LoginFailures = 0;
    // Clients that keep several control connections resume any of their sessions for a data
    // connection: the tickets from now on stand for this user at this address.
    if (C.Server.Tls && C.Client.TlsOpen())
        C.Client.TlsMarkTickets(
            C.Server.Tls->MarkOf(C.Client.UserName + '\0' + C.Client.PeerAddrCache));
    EnterHome(C.Client);
    C.Answer = FtpReply(FtpMsgLoggedIn, {C.Client.UserName});
}

void CommandQUIT(TFtpCommand& C) {
    C.Answer = FtpMsgGoodbye;
    // Closed once the answer has drained, never from inside the handler.
    C.Server.PostNotification(MSG_CLOSE_CONTROL, &C.Client);
}

void CommandNOOP(TFtpCommand& C) {
    C.Answer = FtpReply(FtpMsgNoop, {C.Params});
}

void CommandSYST(TFtpCommand& C) {
    C.Answer = FtpMsgSystem;
}

void CommandSTRU(TFtpCommand& C) {
    C.Answer = FtpReply(FtpMsgStruIgnored, {C.Params});
}

void CommandMODE(TFtpCommand& C) {
    // Stream mode only, the one every client uses.
    if (UpperCase(Trim(C.Params)) == "S")
        C.Answer = FtpMsgModeOk;
    else
        C.Answer = FtpReply(FtpMsgModeUnknown, {C.Params});
}

void CommandALLO(TFtpCommand& C) {
    // Nothing needs to be reserved before an upload here.
    C.Answer = FtpMsgAlloIgnored;
}
