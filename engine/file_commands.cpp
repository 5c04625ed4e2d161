// File and directory management: DELE, SIZE, RNFR, RNTO, MKD/XMKD and RMD/XRMD.
#include "engine/ftp_server.h"
#include "platform/sysutils.h"

namespace {

// An argument is empty when nothing but blanks follows the keyword.
bool IsEmptyArgument(const std::string& Params) {
    return Params.find_first_not_of(' ') == std::string::npos;
}

} // namespace

void TFtpServer::CommandDELE(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdDele, Answer)) return;
    std::string FilePath = FilePathOf(Client, Params);
    bool Allowed = true;
    TriggerValidateDele(Client, FilePath, Allowed);
    if (!Allowed)
        Answer = "500 Cannot DELE.";
    else if (IsEmptyArgument(Params))
        Answer = "501 Syntax error in parameter.";
    else if (!FileSystem.FileExists(FilePath))
        Answer = "550 '" + FilePath + "': no such file or directory.";
    else if (FileSystem.DeleteFile(FilePath))
        Answer = "250 File '" + FilePath + "' deleted.";
    else
        Answer = "450 File '" + FilePath + "' can't be deleted.";
}

void TFtpServer::CommandSIZE(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdSize, Answer)) return;
    const std::string FilePath = FilePathOf(Client, Params);
    if (IsEmptyArgument(Params)) {
        Answer = "501 Syntax error in parameter.";
        return;
    }
    try {
        const std::int64_t Size = FileSystem.FileSizeOf(FilePath);
        Answer = Size < 0 ? std::string("550 Command failed: File not found.")
                          : "213 " + std::to_string(Size);
    } catch (const std::exception& E) {
        Answer = std::string("550 Command failed: ") + E.what() + ".";
    }
}

void TFtpServer::CommandRNFR(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdRnfr, Answer)) return;
    const std::string FilePath = FilePathOf(Client, Params);
    if (IsEmptyArgument(Params)) {
        Answer = "501 Syntax error is parameter.";
    } else if (FileSystem.FileExists(FilePath)) {
        Client->RenameFrom = FilePath;
        Answer = "350 File exists, ready for destination name.";
    } else {
        Answer = "550 '" + FilePath + "': no such file or directory.";
    }
}

void TFtpServer::CommandRNTO(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdRnto, Answer)) return;
    const std::string FilePath = FilePathOf(Client, Params);
    if (IsEmptyArgument(Params)) {
        Answer = "501 Syntax error in parameter.";
        return;
    }
    if (FileSystem.FileExists(FilePath)) {
        Answer = "553 '" + FilePath + "': file already exists.";
        return;
    }
    if (!FileSystem.FileExists(Client->RenameFrom)) {
        Answer = "550 '" + Client->RenameFrom + "': no such file or directory.";
        return;
    }
    std::string TakenAway = Client->RenameFrom;
    bool Allowed = true;
    TriggerValidateDele(Client, TakenAway, Allowed);
    if (!Allowed) {
        Answer = "450 File '" + Client->RenameFrom + "' can't be renamed.";
        return;
    }
    Client->RenameTo = FilePath;
    if (FileSystem.RenameFile(Client->RenameFrom, Client->RenameTo))
        Answer = "250 File '" + Client->RenameFrom + "' renamed to '" + Client->RenameTo + "'.";
    else
        Answer = "450 File '" + Client->RenameFrom + "' can't be renamed.";
}

void TFtpServer::CommandMKD(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                            std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdMkd, Answer)) return;
    try {
        const std::string Path = FilePathOf(Client, Params);
        bool Allowed = true;
        TriggerMakeDirectory(Client, Path, Allowed);
        if (!Allowed)
            Answer = "550 '" + Path + "': can't create directory.";
        else if (IsEmptyArgument(Params))
            Answer = "501 Syntax error in parameter.";
        else if (FileSystem.FileExists(Path))
            Answer = "550 '" + Path + "': file or directory already exists.";
        else if (FileSystem.CreateDir(Path))
            Answer = "257 '" + Path + "': directory created.";
        else
            Answer = "550 '" + Path + "': can't create directory.";
    } catch (const std::exception& E) {
        Answer = std::string("550 '") + E.what() + "': can't create directory.";
    }
}

void TFtpServer::CommandRMD(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                            std::string& Answer) {
    if (!BeginLoggedInCommand(Client, cmdRmd, Answer)) return;
    std::string FilePath = FilePathOf(Client, Params);
    bool Allowed = true;
    TriggerValidateDele(Client, FilePath, Allowed);
    if (!Allowed)
        Answer = "550 '" + FilePath + "': can't remove directory.";
    else if (IsEmptyArgument(Params))
        Answer = "501 Syntax error in parameter.";
    else if (!FileSystem.EntryMatches(FilePath))
        Answer = "550 '" + FilePath + "': no such directory.";
    else if (FileSystem.RemoveDir(FilePath))
        Answer = "250 '" + FilePath + "': directory removed.";
    else
        Answer = "550 '" + FilePath + "': can't remove directory.";
}
