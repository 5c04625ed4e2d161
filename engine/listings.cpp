// Directory listings: LIST (Unix-style lines) and NLST (bare names), built in memory.
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"

#include <cstdio>
#include <ctime>

namespace {

const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

// Clients such as wget and ncftp always send ls options ("LIST -a", "NLST -CF"); the words
// that begin with "-" at the start of the argument are options, the rest is the path.
std::string SkipListOptions(const std::string& Params) {
    std::size_t I = 0;
    while (I < Params.size() && Params[I] == '-') {
        while (I < Params.size() && !IsBlank(Params[I])) ++I;
        while (I < Params.size() && IsBlank(Params[I])) ++I;
    }
    return Params.substr(I);
}

int LocalYearNow() {
    const std::time_t Seconds = std::time(nullptr);
    std::tm Local{};
    localtime_r(&Seconds, &Local);
    return Local.tm_year + 1900;
}

} // namespace

void TFtpServer::CommandLIST(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    if (Client->FtpState != ftpcReady) {
        Answer = FtpMsgNotLogged;
        return;
    }
    Client->CurrentCmd = cmdList;
    PrepareDirectoryList(Client, true, Params, Answer);
}

void TFtpServer::CommandNLST(TFtpCtrlSocket* Client, std::string&, std::string& Params,
                             std::string& Answer) {
    if (Client->FtpState != ftpcReady) {
        Answer = FtpMsgNotLogged;
        return;
    }
    Client->CurrentCmd = cmdNlst;
    PrepareDirectoryList(Client, false, Params, Answer);
}

void TFtpServer::PrepareDirectoryList(TFtpCtrlSocket* Client, bool Detailed,
                                      std::string& Params, std::string& Answer) {
    if (TransferInProgress(Client)) {
        Answer = FtpMsgTransferRunning;
        return;
    }
    Client->XferStream.reset();
    Client->StreamOpened = false;
    bool EngineStream = false;
    try {
        Params = SkipListOptions(SlashesToBackslashes(Params));
        TriggerBuildDirectory(Client, Params, Detailed);
        if (!Client->XferStream) {
            Client->XferStream = std::make_unique<TMemoryStream>();
            Client->StreamOpened = EngineStream = true;
            BuildDirectoryList(Client, Params, Detailed, *Client->XferStream);
            TriggerAlterDirectory(Client, Params, Detailed);
            Client->XferStream->Seek(0, soBeginning);
        }
        Client->TargetPath.clear();
        Answer = "150 Opening data connection for directory list.";
        StartSendDataSession(Client);
    } catch (const std::exception& E) {
        Answer = std::string("451 Failed: ") + E.what() + ".";
        if (EngineStream) {
            Client->XferStream.reset();
            Client->StreamOpened = false;
        }
    }
}

void TFtpServer::BuildDirectoryList(TFtpCtrlSocket* Client, const std::string& Directory,
                                    bool Detailed, TStream& Stream) {
    const int CurrentYear = LocalYearNow();
    std::string Pattern;
    if (Directory.empty()) {
        Pattern = Client->CurrentDir + "*.*";
        CheckHostConfinement(Client, Pattern);
    } else {
        Pattern = FilePathOf(Client, Directory);
    }
    if (!Pattern.empty() && Pattern.back() == '\\') Pattern += "*.*";

    std::string Listing;
    FileSystem.Enumerate(Pattern, [&](const TSearchRec& Entry) {
        if (Detailed)
            Listing += FormatListingLine(Entry, CurrentYear);
        else
            Listing += Entry.Name + "\r\n";
    });
    if (Listing.empty()) Listing = Pattern + " not found\r\n";
    Stream.WriteString(Listing);
}

std::string TFtpServer::FormatListingLine(const TSearchRec& Entry, int CurrentYear) {
    if (Entry.Attr & (faHidden | faVolumeID)) return std::string();
    char Permissions[] = "-rw-rw-rw-";
    if (Entry.Attr & faDirectory) Permissions[0] = 'd';
    if (Entry.Attr & faReadOnly) Permissions[2] = Permissions[5] = Permissions[8] = '-';
    const std::size_t Dot = Entry.Name.rfind('.');
    const std::string Extension =
        Dot == std::string::npos ? std::string() : UpperCase(Entry.Name.substr(Dot));
    if (Extension == ".EXE" || Extension == ".COM" || Extension == ".BAT")
        Permissions[3] = Permissions[6] = Permissions[9] = 'x';

    const std::tm& Time = Entry.LocalTime;
    const int Month = Time.tm_mon >= 0 && Time.tm_mon < 12 ? Time.tm_mon : 0;
    char Line[128];
    int Length = std::snprintf(Line, sizeof Line, "%s   1 ftp      ftp  %11lld %s %2.2d ",
                               Permissions, static_cast<long long>(Entry.Size),
                               MonthNames[Month], Time.tm_mday);
    if (Time.tm_year + 1900 == CurrentYear)
        Length += std::snprintf(Line + Length, sizeof Line - static_cast<std::size_t>(Length),
                                "%2.2d:%2.2d ", Time.tm_hour, Time.tm_min);
    else
        Length += std::snprintf(Line + Length, sizeof Line - static_cast<std::size_t>(Length),
                                "%5d ", Time.tm_year + 1900);
    return std::string(Line, static_cast<std::size_t>(Length)) + Entry.Name + "\r\n";
}
