// The command table and the dispatcher that turns one command line into one answer.
#include "engine/ftp_server.h"
#include "platform/sysutils.h"

// Fills the server's command table and turns each received line into an answer. Registration binds
// handler member functions to this server and stores them by keyword. For each line, ClientCommand
// removes the Telnet bytes, splits off an upper-case keyword, lets the command trigger answer
// first, and otherwise runs the first matching table entry. Registration has to come before
// dispatch, since a keyword not in the table gets a 500 reply.
void TFtpServer::RegisterCommands() {
    using H = void (TFtpServer::*)(TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    struct Entry {
        const char* Keyword;
        H Handler;
    };
    static const Entry Commands[] = {
        {"PORT", &TFtpServer::CommandPORT}, {"STOR", &TFtpServer::CommandSTOR},
        {"RETR", &TFtpServer::CommandRETR}, {"CWD", &TFtpServer::CommandCWD},
        {"XPWD", &TFtpServer::CommandXPWD}, {"PWD", &TFtpServer::CommandPWD},
        {"USER", &TFtpServer::CommandUSER}, {"PASS", &TFtpServer::CommandPASS},
        {"LIST", &TFtpServer::CommandLIST}, {"NLST", &TFtpServer::CommandNLST},
        {"TYPE", &TFtpServer::CommandTYPE}, {"SYST", &TFtpServer::CommandSYST},
        {"QUIT", &TFtpServer::CommandQUIT}, {"DELE", &TFtpServer::CommandDELE},
        {"SIZE", &TFtpServer::CommandSIZE}, {"REST", &TFtpServer::CommandREST},
        {"RNFR", &TFtpServer::CommandRNFR}, {"RNTO", &TFtpServer::CommandRNTO},
        {"MKD", &TFtpServer::CommandMKD},   {"RMD", &TFtpServer::CommandRMD},
        {"ABOR", &TFtpServer::CommandABOR}, {"PASV", &TFtpServer::CommandPASV},
        {"NOOP", &TFtpServer::CommandNOOP}, {"CDUP", &TFtpServer::CommandCDUP},
        {"APPE", &TFtpServer::CommandAPPE}, {"STRU", &TFtpServer::CommandSTRU},
        {"XMKD", &TFtpServer::CommandMKD},  {"XRMD", &TFtpServer::CommandRMD},
    };
    for (const Entry& Command : Commands) {
        const H Handler = Command.Handler;
        AddCommand(Command.Keyword, [this, Handler](TFtpCtrlSocket* Client, std::string& Keyword,
                                                    std::string& Params, std::string& Answer) {
            (this->*Handler)(Client, Keyword, Params, Answer);
        });
    }
}

void TFtpServer::AddCommand(const std::string& Keyword, TFtpCommandHandler Handler) {
    // Checked before the write, so a full table throws and keeps its entries and count unchanged.
    if (FCommandTableCount >= FtpCommandTableSize) throw FtpServerException("Too many command");
    FCommandTable[static_cast<std::size_t>(FCommandTableCount)] = {Keyword, std::move(Handler)};
    ++FCommandTableCount;
}

namespace {

bool IsKeywordChar(char C) {
    return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

// IAC IAC stands for one 255 byte; IAC and any other byte are a Telnet command and go.
std::string StripTelnet(const char* CmdBuf, std::int32_t CmdLen) {
    std::string Line;
    Line.reserve(static_cast<std::size_t>(CmdLen));
    for (std::int32_t I = 0; I < CmdLen; ++I) {
        // Unsigned, because where char is signed the byte 255 would read as -1 and never match.
        const auto Byte = static_cast<unsigned char>(CmdBuf[I]);
        if (Byte != 255) {
            Line += static_cast<char>(Byte);
            continue;
        }
        // Skips the byte after IAC: 'A' 255 255 'B' keeps one 255, while 255 244 'A' leaves just
        // 'A'. An IAC ending the line is dropped.
        ++I;
        if (I < CmdLen && static_cast<unsigned char>(CmdBuf[I]) == 255) Line += '\xFF';
    }
    return Line;
}

} // namespace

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
        // The keyword ends at the first character that is no letter or digit, blank or not:
        // "cwd/pub" gives CWD and "/pub". Blanks inside or after the parameters stay.
        std::string Keyword = UpperCase(Line.substr(KeywordStart, I - KeywordStart));
        while (I < Line.size() && IsBlank(Line[I]))
            ++I;
        std::string Params = Line.substr(I);

        TriggerClientCommand(Client, Keyword, Params, Answer);
        // An answer set by the trigger replaces the table lookup, even for a keyword the table
        // knows.
        if (!Answer.empty()) {
            SendAnswer(Client, std::move(Answer));
            return;
        }
        // A line such as "*x" has no keyword, so the reply quotes the parameters instead.
        if (Keyword.empty()) {
            SendAnswer(Client, "500 '" + Params + "': command not understood.");
            return;
        }
        for (std::int32_t Index = 0; Index < FtpCommandTableSize; ++Index) {
            TFtpSrvCommandTableItem& Item = FCommandTable[static_cast<std::size_t>(Index)];
            // The loop covers unfilled slots too, and calling an empty handler would throw.
            if (Item.Keyword != Keyword || !Item.Handler) continue;
            Item.Handler(Client, Keyword, Params, Answer);
            SendAnswer(Client, std::move(Answer));
            return;
        }
        SendAnswer(Client, "500 '" + Keyword + "': command not understood.");
    } catch (const std::exception& E) {
        // Exceptions from the trigger or a handler become the reply, with their text after the
        // 501.
        SendAnswer(Client, std::string("501 ") + E.what());
    }
}
