// TLS on the control and data connections (RFC 4217): AUTH, PBSZ, PROT and CCC.
#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "platform/sysutils.h"

void CommandAUTH(TFtpCommand& C) {
    const std::string Mechanism = UpperCase(Trim(C.Params));
    if (Mechanism != "TLS" && Mechanism != "TLS-C" && Mechanism != "SSL") {
        C.Answer = FtpReply(FtpMsgAuthUnknown, {C.Params});
        return;
    }
    if (!C.Server.Tls) {
        C.Answer = FtpMsgTlsUnavailable;
        return;
    }
    if (C.Client.TlsStarted()) {
        C.Answer = FtpMsgTlsAlready;
        return;
    }
    C.Server.SendAnswer(&C.Client, FtpMsgAuthOk);
    C.Server.SecureClient(C.Client);
}

void TFtpServer::SecureClient(TFtpCtrlSocket& Client) {
    // Whoever was logged in logs in again, over TLS; what came along with AUTH in clear could
    // have been put there by anyone on the way, and is no command of the protected session.
    Client.FtpState = ftpcWaitingUserCode;
    Client.ProtectionBufferSet = false;
    Client.ProtectData = false;
    Client.HoldCommands();
    Client.DropLinesAfterThis();
    Client.OnTlsReady = [this](TCustomWSocket* Sender, std::uint16_t) {
        auto* Secured = static_cast<TFtpCtrlSocket*>(Sender);
        TriggerClientSecured(Secured);
        Secured->ResumeCommands();
    };
    try {
        Client.StartTls(*Tls, true);
    } catch (const ESocketException&) {
        Client.Close();
    }
}

void CommandPBSZ(TFtpCommand& C) {
    if (!C.Client.TlsOpen()) {
        C.Answer = FtpMsgPbszBeforeAuth;
        return;
    }
    // TLS has no buffer size to agree on: 0 whatever the client asked for.
    C.Client.ProtectionBufferSet = true;
    C.Answer = FtpMsgPbszOk;
}

void CommandPROT(TFtpCommand& C) {
    if (!C.Client.TlsOpen()) {
        C.Answer = FtpMsgProtBeforeAuth;
        return;
    }
    if (!C.Client.ProtectionBufferSet) {
        C.Answer = FtpMsgProtBeforePbsz;
        return;
    }
    const std::string Level = UpperCase(Trim(C.Params));
    if (Level == "P" || Level == "C") {
        C.Client.ProtectData = Level == "P";
        C.Answer = FtpReply(FtpMsgProtOk, {Level});
    } else if (Level == "S" || Level == "E") {
        C.Answer = FtpReply(FtpMsgProtUnsupported, {Level});
    } else {
        C.Answer = FtpReply(FtpMsgProtUnknown, {C.Params});
    }
}

void CommandCCC(TFtpCommand& C) {
    // A control connection in clear again would show the next password to everyone.
    C.Answer = FtpMsgCccRefused;
}
