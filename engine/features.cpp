// What the server tells clients of itself: FEAT, OPTS and HELP.
#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "platform/sysutils.h"

#include <string_view>

namespace {

// The facts of MLSD and MLST, in the order FEAT names them.
constexpr std::string_view MlstFactNames[] = {"type", "size", "modify", "perm"};

// OPTS MLST: the known facts among those asked for, each followed by ";".
std::string ChosenFacts(const std::string& Asked) {
    std::string Chosen;
    for (const std::string_view Fact : MlstFactNames) {
        std::size_t Start = 0;
        while (Start <= Asked.size()) {
            std::size_t End = Asked.find(';', Start);
            if (End == std::string::npos) End = Asked.size();
            if (UpperCase(Asked.substr(Start, End - Start)) == UpperCase(std::string(Fact))) {
                Chosen += std::string(Fact) + ";";
                break;
            }
            Start = End + 1;
        }
    }
    return Chosen;
}

} // namespace

void CommandFEAT(TFtpCommand& C) {
    // What is implemented, and only that.
    std::string Mlst = " MLST ";
    for (const std::string_view Fact : MlstFactNames) {
        Mlst += Fact;
        if (C.Client.MlstFacts.find(std::string(Fact) + ";") != std::string::npos) Mlst += '*';
        Mlst += ';';
    }
    // TLS only when there is a certificate to offer.
    const std::string Tls = C.Server.Tls ? " AUTH TLS\r\n" : "";
    const std::string Protection = C.Server.Tls ? " PBSZ\r\n PROT\r\n" : "";
    C.Answer = std::string(FtpMsgFeatures) + "\r\n" + Tls + " EPRT\r\n EPSV\r\n MDTM\r\n MFMT\r\n" +
               Mlst + "\r\n" + Protection + " REST STREAM\r\n SIZE\r\n TVFS\r\n UTF8\r\n" +
               FtpMsgFeaturesEnd;
}

void CommandOPTS(TFtpCommand& C) {
    const std::size_t Blank = C.Params.find(' ');
    const std::string Option = UpperCase(C.Params.substr(0, Blank));
    const std::string Value =
        Blank == std::string::npos ? std::string() : Trim(C.Params.substr(Blank));
    if (Option == "UTF8" && UpperCase(Value) == "ON") {
        // Names on the disk are UTF-8 already.
        C.Answer = FtpMsgUtf8On;
    } else if (Option == "MLST") {
        C.Client.MlstFacts = ChosenFacts(Value);
        C.Answer = FtpReply(FtpMsgMlstOpts, {C.Client.MlstFacts});
    } else {
        C.Answer = FtpMsgOptionUnknown;
    }
}

void CommandHELP(TFtpCommand& C) {
    std::string Keywords;
    int InLine = 0;
    const auto Add = [&](const TFtpSrvCommandTableItem& Item) {
        if (Item.Keyword.empty()) return;
        Keywords += InLine == 0 ? "\r\n " : " ";
        Keywords += Item.Keyword;
        InLine = (InLine + 1) % 10;
    };
    for (const TFtpSrvCommandTableItem& Item : C.Server.Commands().Rows())
        Add(Item);
    for (const TFtpSrvCommandTableItem& Item : C.Server.Commands().Extensions())
        Add(Item);
    C.Answer = std::string(FtpMsgHelp) + Keywords + "\r\n" + FtpMsgHelpEnd;
}
