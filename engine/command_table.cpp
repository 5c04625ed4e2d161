// The command table and the dispatcher that turns one command line into one answer.
#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"

namespace {

constexpr bool LoggedIn = true; // served only after a successful PASS
constexpr bool AnyState = false;
constexpr bool Transfer = true; // needs the data channel free
constexpr bool NoTransfer = false;
constexpr const char* AnyArgument = nullptr;

struct TCommandRow {
    const char* Keyword;
    TFtpCommandFunction Handler;
    bool NeedsLogin;
    bool StartsTransfer;
    const char* EmptyArgumentAnswer;
};

// The built-in commands, in the order of the table. A keyword is looked up from the top, so
// a host's AddCommand cannot shadow one of these.
// clang-format off
constexpr TCommandRow BuiltInCommands[] = {
    // keyword handler      login     data channel  an empty argument is answered with
    {"PORT", CommandPORT,  LoggedIn, NoTransfer,   AnyArgument},
    {"STOR", CommandSTOR,  LoggedIn, Transfer,     AnyArgument},
    {"RETR", CommandRETR,  LoggedIn, Transfer,     AnyArgument},
    {"CWD",  CommandCWD,   LoggedIn, NoTransfer,   AnyArgument},
    {"XPWD", CommandPWD,   LoggedIn, NoTransfer,   AnyArgument},
    {"PWD",  CommandPWD,   LoggedIn, NoTransfer,   AnyArgument},
    {"USER", CommandUSER,  AnyState, NoTransfer,   AnyArgument},
    {"PASS", CommandPASS,  AnyState, NoTransfer,   AnyArgument}, // has its own order: USER first
    {"LIST", CommandLIST,  LoggedIn, Transfer,     AnyArgument},
    {"NLST", CommandNLST,  LoggedIn, Transfer,     AnyArgument},
    {"TYPE", CommandTYPE,  LoggedIn, NoTransfer,   AnyArgument},
    {"SYST", CommandSYST,  LoggedIn, NoTransfer,   AnyArgument},
    {"QUIT", CommandQUIT,  AnyState, NoTransfer,   AnyArgument},
    {"DELE", CommandDELE,  LoggedIn, NoTransfer,   FtpMsgSyntaxError},
    {"SIZE", CommandSIZE,  LoggedIn, NoTransfer,   FtpMsgSyntaxError},
    {"REST", CommandREST,  LoggedIn, NoTransfer,   AnyArgument},
    {"RNFR", CommandRNFR,  LoggedIn, NoTransfer,   FtpMsgRnfrSyntaxError},
    {"RNTO", CommandRNTO,  LoggedIn, NoTransfer,   FtpMsgSyntaxError},
    {"MKD",  CommandMKD,   LoggedIn, NoTransfer,   FtpMsgSyntaxError},
    {"RMD",  CommandRMD,   LoggedIn, NoTransfer,   FtpMsgSyntaxError},
    {"ABOR", CommandABOR,  AnyState, NoTransfer,   AnyArgument},
    {"PASV", CommandPASV,  LoggedIn, NoTransfer,   AnyArgument},
    {"NOOP", CommandNOOP,  AnyState, NoTransfer,   AnyArgument},
    {"CDUP", CommandCDUP,  LoggedIn, NoTransfer,   AnyArgument},
    {"APPE", CommandAPPE,  LoggedIn, Transfer,     AnyArgument},
    {"STRU", CommandSTRU,  AnyState, NoTransfer,   AnyArgument},
    {"XMKD", CommandMKD,   LoggedIn, NoTransfer,   FtpMsgSyntaxError},
    {"XRMD", CommandRMD,   LoggedIn, NoTransfer,   FtpMsgSyntaxError},
};

// The extensions of RFC 2389 (FEAT, OPTS), RFC 2428 (EPRT, EPSV), RFC 3659 (MDTM, MLSD,
// MLST), MFMT, RFC 4217 (AUTH, PBSZ, PROT, CCC), and the commands of RFC 959 beyond the first
// table (MODE, ALLO, STAT, STOU, SITE). A table of their own: the first keeps its 32 rows, four
// of them the host's, which come before these (a host's SITE is its own).
constexpr TCommandRow ExtensionCommands[] = {
    // keyword handler      login     data channel  an empty argument is answered with
    {"FEAT", CommandFEAT,  AnyState, NoTransfer,   AnyArgument},
    {"OPTS", CommandOPTS,  AnyState, NoTransfer,   FtpMsgSyntaxError},
    {"HELP", CommandHELP,  AnyState, NoTransfer,   AnyArgument},
    {"EPRT", CommandEPRT,  LoggedIn, NoTransfer,   FtpMsgSyntaxError},
    {"EPSV", CommandEPSV,  LoggedIn, NoTransfer,   AnyArgument},
    {"MLSD", CommandMLSD,  LoggedIn, Transfer,     AnyArgument},
    {"MLST", CommandMLST,  LoggedIn, NoTransfer,   AnyArgument},
    {"MDTM", CommandMDTM,  LoggedIn, NoTransfer,   FtpMsgSyntaxError},
    {"MFMT", CommandMFMT,  LoggedIn, NoTransfer,   FtpMsgSyntaxError},
    {"AUTH", CommandAUTH,  AnyState, NoTransfer,   FtpMsgSyntaxError},
    {"PBSZ", CommandPBSZ,  AnyState, NoTransfer,   FtpMsgSyntaxError},
    {"PROT", CommandPROT,  AnyState, NoTransfer,   FtpMsgSyntaxError},
    {"CCC",  CommandCCC,   AnyState, NoTransfer,   AnyArgument},
    {"MODE", CommandMODE,  LoggedIn, NoTransfer,   FtpMsgSyntaxError},
    {"ALLO", CommandALLO,  LoggedIn, NoTransfer,   AnyArgument},
    {"STAT", CommandSTAT,  LoggedIn, NoTransfer,   AnyArgument},
    {"STOU", CommandSTOU,  LoggedIn, Transfer,     AnyArgument},
    {"SITE", CommandSITE,  LoggedIn, NoTransfer,   FtpMsgSyntaxError},
};
// clang-format on

bool IsKeywordChar(char C) {
    return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

// An argument is empty when nothing but blanks follows the keyword.
bool IsEmptyArgument(const std::string& Params) {
    return Params.find_first_not_of(' ') == std::string::npos;
}

// IAC IAC stands for one 255 byte; IAC and any other byte are a Telnet command and go.
std::string StripTelnet(const char* CmdBuf, std::int32_t CmdLen) {
    std::string Line;
    Line.reserve(static_cast<std::size_t>(CmdLen));
    for (std::int32_t I = 0; I < CmdLen; ++I) {
        const auto Byte = static_cast<unsigned char>(CmdBuf[I]);
        if (Byte != 255) {
            Line += static_cast<char>(Byte);
            continue;
        }
        ++I;
        if (I < CmdLen && static_cast<unsigned char>(CmdBuf[I]) == 255) Line += '\xFF';
    }
    return Line;
}

} // namespace

void TFtpServer::RegisterCommands() {
    const auto Item = [this](const TCommandRow& Row) {
        const TFtpCommandFunction Run = Row.Handler;
        return TFtpSrvCommandTableItem{
            Row.Keyword,
            [this, Run](TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                        std::string& Answer) {
                TFtpCommand Command{*this, *Client, Keyword, Params, Answer};
                Run(Command);
            },
            Row.NeedsLogin, Row.StartsTransfer, Row.EmptyArgumentAnswer};
    };
    for (const TCommandRow& Row : BuiltInCommands)
        FCommands.Add(Item(Row));
    for (const TCommandRow& Row : ExtensionCommands)
        FCommands.AddExtension(Item(Row));
}

const TFtpSrvCommandTableItem* TFtpCommandTable::Find(const std::string& Keyword) const {
    for (const TFtpSrvCommandTableItem& Item : FRows)
        if (Item.Keyword == Keyword && Item.Handler) return &Item;
    for (const TFtpSrvCommandTableItem& Item : FExtensions)
        if (Item.Keyword == Keyword) return &Item;
    return nullptr;
}

void TFtpCommandTable::Add(TFtpSrvCommandTableItem Row) {
    if (FCount >= FtpCommandTableSize) throw FtpServerException("Too many command");
    FRows[static_cast<std::size_t>(FCount)] = std::move(Row);
    ++FCount;
}

void TFtpServer::AddCommand(const std::string& Keyword, TFtpCommandHandler Handler) {
    FCommands.Add({Keyword, std::move(Handler)});
}

void TFtpServer::ClientCommand(TFtpCtrlSocket* Client, char* CmdBuf, std::int32_t CmdLen) {
    std::string Answer;
    try {
        const std::string Line = StripTelnet(CmdBuf, CmdLen);
        std::size_t I = 0;
        while (I < Line.size() && IsBlank(Line[I]))
            ++I;
        const std::size_t KeywordStart = I;
        while (I < Line.size() && IsKeywordChar(Line[I]))
            ++I;
        std::string Keyword = UpperCase(Line.substr(KeywordStart, I - KeywordStart));
        // One space ends the keyword; every byte after it is the argument, so a name may
        // begin or end with spaces.
        if (I < Line.size() && IsBlank(Line[I])) ++I;
        std::string Params = Line.substr(I);
        // A rename's new name comes right after its old one, or there is no rename.
        if (Keyword != "RNFR" && Keyword != "RNTO") Client->RenameFrom.clear();

        TriggerClientCommand(Client, Keyword, Params, Answer);
        if (!Answer.empty()) {
            SendAnswer(Client, std::move(Answer));
            return;
        }
        if (Keyword.empty()) {
            SendAnswer(Client, FtpReply(FtpMsgNotUnderstood, {Params}));
            return;
        }
        if (const TFtpSrvCommandTableItem* Found = FCommands.Find(Keyword)) {
            const TFtpSrvCommandTableItem& Item = *Found;
            // The gates: before the login a gated command says only that; a second transfer
            // leaves the running one alone, and a transfer needs a PORT or PASV of its own;
            // an empty argument is refused before the host is asked about it.
            if (Item.NeedsLogin && Client->FtpState != ftpcReady)
                Answer = FtpMsgNotLogged;
            else if (Item.StartsTransfer && Client->DataChannel.Busy())
                Answer = FtpMsgTransferRunning;
            else if (Item.StartsTransfer && !Client->DataChannel.Prepared())
                Answer = FtpMsgNoDataConnection;
            else if (Item.StartsTransfer && RequireTls && !Client->ProtectData)
                Answer = FtpMsgProtRequired;
            else if (Item.EmptyArgumentAnswer && IsEmptyArgument(Params))
                Answer = Item.EmptyArgumentAnswer;
            else
                Item.Handler(Client, Keyword, Params, Answer);
            // A handler that held the session answers later itself.
            if (!Client->CommandsHeld()) SendAnswer(Client, std::move(Answer));
            return;
        }
        SendAnswer(Client, FtpReply(FtpMsgNotUnderstood, {Keyword}));
    } catch (const EFtpPathRefused& E) {
        SendAnswer(Client, FtpReply(FtpMsgRefused, {E.what()}));
    } catch (const std::exception& E) {
        SendAnswer(Client, FtpReply(FtpMsgFailed, {E.what()}));
    }
}
