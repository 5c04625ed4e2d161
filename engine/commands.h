// The built-in command handlers, one group per file; the command table (command_table.cpp)
// names them and applies their login and argument gates before any of them runs.
#pragma once

#include "platform/win_fs.h"

#include <string>

class TFtpCtrlSocket;
class TFtpServer;

// One command being served: the server, the session, the words of the line, and the answer
// the handler puts together (the dispatcher sends it).
struct TFtpCommand {
    TFtpServer& Server;
    TFtpCtrlSocket& Client;
    std::string& Keyword;
    std::string& Params;
    std::string& Answer;

    // The local path of a file argument, confined to the session's home; raises otherwise
    // (path_resolution.cpp).
    std::string FilePathOf(const std::string& FileArg) const;
    // The file system as the session may use it for Path (path_resolution.cpp).
    TWinFileSystem Files(const std::string& Path) const;
};

using TFtpCommandFunction = void (*)(TFtpCommand& Command);

// login_commands.cpp
void CommandUSER(TFtpCommand& Command);
void CommandPASS(TFtpCommand& Command);
void CommandQUIT(TFtpCommand& Command);
void CommandNOOP(TFtpCommand& Command);
void CommandSYST(TFtpCommand& Command);
void CommandSTRU(TFtpCommand& Command);
void CommandMODE(TFtpCommand& Command);
void CommandALLO(TFtpCommand& Command);

// navigation.cpp
void CommandCWD(TFtpCommand& Command);
void CommandCDUP(TFtpCommand& Command);
void CommandPWD(TFtpCommand& Command);

// file_commands.cpp
void CommandDELE(TFtpCommand& Command);
void CommandSIZE(TFtpCommand& Command);
void CommandRNFR(TFtpCommand& Command);
void CommandRNTO(TFtpCommand& Command);
void CommandMKD(TFtpCommand& Command);
void CommandRMD(TFtpCommand& Command);
void CommandMDTM(TFtpCommand& Command);
void CommandMFMT(TFtpCommand& Command);
void CommandSITE(TFtpCommand& Command);

// features.cpp
void CommandFEAT(TFtpCommand& Command);
void CommandOPTS(TFtpCommand& Command);
void CommandHELP(TFtpCommand& Command);

// listings.cpp
void CommandLIST(TFtpCommand& Command);
void CommandNLST(TFtpCommand& Command);
void CommandMLSD(TFtpCommand& Command);
void CommandMLST(TFtpCommand& Command);
void CommandSTAT(TFtpCommand& Command);

// data_channel.cpp
void CommandPORT(TFtpCommand& Command);
void CommandPASV(TFtpCommand& Command);
void CommandEPRT(TFtpCommand& Command);
void CommandEPSV(TFtpCommand& Command);

// downloads.cpp
void CommandRETR(TFtpCommand& Command);
void CommandREST(TFtpCommand& Command);
void CommandTYPE(TFtpCommand& Command);

// uploads.cpp
void CommandSTOR(TFtpCommand& Command);
void CommandAPPE(TFtpCommand& Command);
void CommandSTOU(TFtpCommand& Command);

// abort.cpp
void CommandABOR(TFtpCommand& Command);

// tls_commands.cpp
void CommandAUTH(TFtpCommand& Command);
void CommandPBSZ(TFtpCommand& Command);
void CommandPROT(TFtpCommand& Command);
void CommandCCC(TFtpCommand& Command);
