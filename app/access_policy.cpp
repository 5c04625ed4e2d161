// The access policy: who may log in, which folders a session may enter, and what it may
// download, upload, delete or create. Every decision but directory creation is logged.
#include "app/ftp_server_form.h"

#include "engine/path_resolution.h"
#include "platform/sysutils.h"

bool AnonymousAllowed = false;

namespace {

// A record's folder covers a path below it; an empty folder covers nothing. The path is
// normalised as the engine's home test does it, so ".." cannot climb out of the folder.
bool Covers(const TFtpUserRec& Record, const std::string& Path) {
    const std::string Folder = Record.Path();
    return !Folder.empty() && PathIsInside(Path, Folder);
}

} // namespace

const TFtpUserRec* TFtpServerForm::AnonymousRecord() const {
    for (const TFtpUserRec& Record : UserTable)
        if (UpperCase(Record.Name()) == "ANONYMOUS") return &Record;
    return nullptr;
}

std::string TFtpServerForm::SessionRights(TFtpCtrlSocket* Client) const {
    if (!AnonymousAllowed) return UpperCase(GetUserRights(Client->UserName));
    // Anonymous sessions came in through the anonymous record, whatever name they gave.
    const TFtpUserRec* Anonymous = AnonymousRecord();
    return Anonymous ? UpperCase(Anonymous->Rights()) : std::string();
}

bool TFtpServerForm::InsideUserPath(TFtpCtrlSocket* Client, const std::string& Path) const {
    if (AnonymousAllowed) {
        const TFtpUserRec* Anonymous = AnonymousRecord();
        return Anonymous && Covers(*Anonymous, Path);
    }
    for (const TFtpUserRec& Record : UserTable)
        if (Record.Name() == Client->UserName && Covers(Record, Path)) return true;
    return false;
}

void TFtpServerForm::FtpServer1Authenticate(TFtpServer*, TFtpCtrlSocket* Client,
                                            const std::string& UserName,
                                            const std::string& Password, bool& Authenticated) {
    const std::string Who = LogStamp() + " User: " + UserName + " IP: " + Client->GetPeerAddr();
    if (AnonymousAllowed) {
        const TFtpUserRec* Anonymous = AnonymousRecord();
        Authenticated = Anonymous != nullptr;
        if (!Anonymous) {
            AppendLog(Who + " tried to log in but no path specified");
            return;
        }
        Client->HomePath = Anonymous->Path();
        AppendLog(Who + " logged in.");
        return;
    }
    Authenticated = false;
    // The anonymous record admits nobody while anonymous login is off, not even with its
    // own password.
    if (UpperCase(UserName) != "ANONYMOUS") {
        for (const TFtpUserRec& Record : UserTable) {
            if (Record.Name() == UserName && Record.Password() == Password) {
                Authenticated = true;
                Client->HomePath = Record.Path();
                break;
            }
        }
    }
    // The free slots have empty names and passwords.
    if (Trim(UserName).empty()) Authenticated = false;
    AppendLog(Who + (Authenticated ? " logged in." : " rejected."));
}

void TFtpServerForm::FtpServer1ChangeDirectory(TFtpServer*, TFtpCtrlSocket* Client,
                                               const std::string&, bool& Allowed) {
    // The server has already made the new directory current.
    Allowed = InsideUserPath(Client, Client->CurrentDir);
    if (Allowed)
        AppendLog(LogStamp() + " User: " + Client->UserName + " entered " + Client->CurrentDir);
    else
        AppendLog(LogStamp() + " User: " + Client->UserName + " IP: " + Client->GetPeerAddr() +
                  " tried to enter " + Client->CurrentDir + " but has no permission");
}

void TFtpServerForm::FtpServer1ValidateGet(TFtpServer*, TFtpCtrlSocket* Client,
                                           std::string& FilePath, bool& Allowed) {
    const std::string Rights = SessionRights(Client);
    Allowed = Rights == "R" || Rights == "A";
    const std::string Who = LogStamp() + " User: " + Client->UserName;
    if (Allowed)
        AppendLog(Who + " loaded " + FilePath + " from Server");
    else
        AppendLog(Who + "  tried to load " + FilePath + " but has no permission");
}

void TFtpServerForm::FtpServer1ValidatePut(TFtpServer*, TFtpCtrlSocket* Client,
                                           std::string& FilePath, bool& Allowed) {
    const std::string Rights = SessionRights(Client);
    Allowed = Rights == "W" || Rights == "A";
    const std::string Who = LogStamp() + " User: " + Client->UserName;
    if (Allowed)
        AppendLog(Who + " wrote " + FilePath + " on Server");
    else
        AppendLog(Who + "  tried to write " + FilePath + " but has no permission");
}

void TFtpServerForm::FtpServer1ValidateDele(TFtpServer*, TFtpCtrlSocket* Client,
                                            std::string& FilePath, bool& Allowed) {
    Allowed = SessionRights(Client) == "A";
    const std::string Who = LogStamp() + " User: " + Client->UserName;
    if (Allowed)
        AppendLog(Who + " deleted " + FilePath);
    else
        AppendLog(Who + "  tried to delete " + FilePath + " but has no permission");
}

void TFtpServerForm::FtpServer1MakeDirectory(TFtpServer*, TFtpCtrlSocket* Client,
                                             const std::string&, bool& Allowed) {
    const std::string Rights = SessionRights(Client);
    Allowed = Rights == "W" || Rights == "A";
}
