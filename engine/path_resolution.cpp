#include "engine/path_resolution.h"

#include "engine/commands.h"
#include "engine/ftp_server.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Substring from Pos on, empty when the text is shorter.
std::string From(const std::string& Text, std::size_t Pos) {
    return Pos < Text.size() ? Text.substr(Pos) : std::string();
}

char UpperChar(char C) {
    return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C;
}

char FirstChar(const std::string& Text) {
    return Text.empty() ? '\0' : Text[0];
}

bool SameDriveLetter(const std::string& A, const std::string& B) {
    return UpperChar(FirstChar(A)) == UpperChar(FirstChar(B));
}

bool EndsWithBackslash(const std::string& Text) {
    return !Text.empty() && Text.back() == '\\';
}

[[noreturn]] void Refuse(const char* Message) {
    throw Exception(Message);
}

[[noreturn]] void RefusePath(const std::string& Message) {
    throw EFtpPathRefused(Message);
}

void RefuseTooLong(const std::string& Path) {
    if (Path.size() > MaxPathLength)
        throw Exception("Path too long (more than " + std::to_string(MaxPathLength) + " bytes)");
}

// Drive plus Rest (which begins with a backslash), or the home plus Rest when that lies
// outside the home; see path_resolution.h.
std::string FromRootOrHome(const TFtpCtrlSocket& Client, const std::string& Drive,
                           const std::string& Rest) {
    const std::string FromRoot = Drive + Rest;
    if (PathIsInside(FromRoot, Client.HomePath)) return FromRoot;
    return NormalisePath(Client.HomePath) + Rest.substr(1);
}

bool IsLetter(char C) {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

} // namespace

// ---------------------------------------------------------------- the client's view

namespace {

// A backslash in a name is U+F05C in a local path (see win_fs.cpp), where it would separate.
constexpr std::string_view BackslashStandIn = "\xEF\x81\x9C";

std::string Replaced(std::string Text, std::string_view What, std::string_view By) {
    for (std::size_t At = 0; (At = Text.find(What, At)) != std::string::npos; At += By.size())
        Text.replace(At, What.size(), By);
    return Text;
}

// The path below the home, "" for the home itself; nothing for a path outside it.
std::optional<std::string> BelowHome(const TFtpCtrlSocket& Client, const std::string& Local) {
    const std::string Home = NormalisePath(Client.HomePath);
    if (Local.size() + 1 == Home.size() && UpperCase(Local + "\\") == UpperCase(Home))
        return std::string();
    if (Local.size() < Home.size() || UpperCase(Local.substr(0, Home.size())) != UpperCase(Home))
        return std::nullopt;
    return Local.substr(Home.size());
}

// The components of a client's path from the home, each as a local name.
std::vector<std::string> HomeComponents(const std::string& Text) {
    std::vector<std::string> Parts;
    std::size_t Start = 0;
    while (Start <= Text.size()) {
        std::size_t End = Text.find('/', Start);
        if (End == std::string::npos) End = Text.size();
        Parts.push_back(Replaced(Text.substr(Start, End - Start), "\\", BackslashStandIn));
        Start = End + 1;
    }
    return Parts;
}

// From the home: Given relative to the current folder, or to the home when it begins with
// "/"; a ".." that would climb above the home stays there. Keeps the ".." it takes, so that
// the folders it steps out of can be checked; Folder: ends in a backslash.
std::string HomeViewPath(const TFtpCtrlSocket& Client, const std::string& Given, bool Folder) {
    const std::string Home = NormalisePath(Client.HomePath);
    std::string Result = Home;
    std::size_t Depth = 0;
    if (Given.empty() || Given[0] != '/') {
        const std::string Current = BelowHome(Client, NormalisePath(Client.CurrentDir)).value_or("");
        Result += Current;
        Depth = static_cast<std::size_t>(std::count(Current.begin(), Current.end(), '\\'));
    }
    const std::vector<std::string> Parts = HomeComponents(Given);
    for (std::size_t I = 0; I < Parts.size(); ++I) {
        const std::string& Part = Parts[I];
        const bool Last = I + 1 == Parts.size();
        if (Part.empty() || Part == ".") continue;
        if (Part == "..") {
            if (Depth == 0) continue;
            --Depth;
        } else {
            ++Depth;
        }
        Result += Part;
        if (!Last || Folder) Result += '\\';
    }
    // "sub/" names the folder, as "sub" would.
    if (!Folder && !Given.empty() && Given.back() == '/' && Result.back() != '\\') Result += '\\';
    return Result;
}

} // namespace

std::string ClientPath(const TFtpCtrlSocket& Client, const std::string& Local) {
    if (Client.PathStyle == TPathStyle::Drive) return Local;
    const std::optional<std::string> Below = BelowHome(Client, Local);
    // Nothing outside the home is named to the client as the host has it.
    if (!Below) return "/";
    std::string Path = Replaced(BackslashesToSlashes(*Below), BackslashStandIn, "\\");
    // Not "/" + Path: GCC 12 warns falsely of an overlapping copy there.
    Path.insert(0, 1, '/');
    return Path;
}

std::optional<std::string> ClientName(const TFtpCtrlSocket& Client, const std::string& Name) {
    if (Client.PathStyle == TPathStyle::Drive || Name.find(BackslashStandIn) == std::string::npos)
        return std::nullopt;
    return Replaced(Name, BackslashStandIn, "\\");
}

std::string ClientSlashedPath(const TFtpCtrlSocket& Client, const std::string& Local) {
    if (Client.PathStyle == TPathStyle::Drive) return BackslashesToSlashes(Local);
    return ClientPath(Client, Local);
}

std::string ClientMessage(const TFtpCtrlSocket& Client, std::string Message,
                          const std::string& Local) {
    if (Client.PathStyle == TPathStyle::Drive || Local.empty()) return Message;
    return Replaced(std::move(Message), Local, ClientPath(Client, Local));
}

// ---------------------------------------------------------------- drive paths

std::string FromLastDrive(const std::string& Path) {
    for (std::size_t I = Path.size(); I-- > 1;) {
        const bool DriveComponent = Path[I - 1] == '\\' && IsLetter(Path[I]) &&
                                    I + 1 < Path.size() && Path[I + 1] == ':' &&
                                    (I + 2 == Path.size() || Path[I + 2] == '\\');
        if (DriveComponent) return Path.substr(I);
    }
    return Path;
}

std::string SlashesToBackslashes(std::string Text) {
    std::replace(Text.begin(), Text.end(), '/', '\\');
    return Text;
}

std::string BackslashesToSlashes(std::string Text) {
    std::replace(Text.begin(), Text.end(), '\\', '/');
    return Text;
}

std::string QuotedPathName(const TFtpCtrlSocket& Client, const std::string& Path) {
    std::string Name;
    for (const char C : ClientSlashedPath(Client, Path)) {
        Name += C;
        if (C == '"') Name += '"';
    }
    return Name;
}

bool IsUncPath(const std::string& Text) {
    return Text.size() >= 2 && Text[0] == '\\' && Text[1] == '\\';
}

std::string DrivePart(const std::string& Path) {
    if (Path.size() >= 2 && Path[1] == ':') return Path.substr(0, 2);
    if (IsUncPath(Path)) {
        // Server and share: up to the backslash that follows the share name.
        const std::size_t AfterServer = Path.find('\\', 2);
        if (AfterServer == std::string::npos) return Path;
        const std::size_t AfterShare = Path.find('\\', AfterServer + 1);
        return AfterShare == std::string::npos ? Path : Path.substr(0, AfterShare);
    }
    return std::string();
}

std::string NormalisePath(const std::string& Path) {
    const std::string Drive = DrivePart(Path);
    std::vector<std::string> Parts;
    const std::string Rest = From(Path, Drive.size());
    std::size_t Start = 0;
    while (Start <= Rest.size()) {
        std::size_t End = Rest.find('\\', Start);
        if (End == std::string::npos) End = Rest.size();
        const std::string Part = Rest.substr(Start, End - Start);
        if (Part == "..") {
            if (!Parts.empty()) Parts.pop_back();
        } else if (!Part.empty() && Part != ".") {
            Parts.push_back(Part);
        }
        Start = End + 1;
    }
    std::string Result = Drive + "\\";
    for (const std::string& Part : Parts)
        Result += Part + "\\";
    return Result;
}

bool PathIsInside(const std::string& Path, const std::string& Folder) {
    const std::string P = UpperCase(NormalisePath(Path));
    const std::string F = UpperCase(NormalisePath(Folder));
    return P.compare(0, F.size(), F) == 0;
}

namespace {

// As CurrentDirFor, for drive paths: "." and ".." anywhere, normalised once the folder is set.
std::string DriveCurrentDirFor(const TFtpCtrlSocket& Client, const std::string& Given) {
    const std::string& Current = Client.CurrentDir;
    const std::string Value = FromLastDrive(Given);
    if (Value == Current) return Current;
    std::string Drive = DrivePart(Value);
    // A network share is nothing the drive map can reach.
    if (IsUncPath(Drive)) Refuse("Cannot accept UNC path");
    const bool DriveGiven = !Drive.empty();
    std::string Rest;
    if (!DriveGiven) {
        Drive = DrivePart(Current);
        Rest = Value;
    } else {
        Rest = From(Value, 2);
    }
    if (Rest.find(':') != std::string::npos) Refuse("Invalid directory name syntax");

    if (Rest == "..") {
        Rest = From(Current, 2);
        const std::size_t Slash =
            Rest.size() >= 2 ? Rest.rfind('\\', Rest.size() - 2) : std::string::npos;
        Rest = Slash == std::string::npos ? std::string() : Rest.substr(0, Slash + 1);
    } else if (!Rest.empty() && Rest[0] != '\\') {
        if (!SameDriveLetter(Drive, Current))
            Refuse("Cannot accept path not relative to current directory");
        Rest = Rest == "." ? From(Current, 2) : From(Current, 2) + Rest;
    }
    if (Rest.empty()) Rest = SameDriveLetter(Drive, Current) ? From(Current, 2) : "\\";
    if (!EndsWithBackslash(Rest)) Rest += '\\';
    const bool FromTop = !DriveGiven && !Value.empty() && Value[0] == '\\';
    return FromTop ? FromRootOrHome(Client, Drive, Rest) : Drive + Rest;
}

} // namespace

std::string CurrentDirFor(const TFtpCtrlSocket& Client, const std::string& Given) {
    if (Given.find('\0') != std::string::npos) Refuse("Invalid directory name syntax");
    if (Client.PathStyle == TPathStyle::Home) return HomeViewPath(Client, Given, true);
    return DriveCurrentDirFor(Client, SlashesToBackslashes(Given));
}

void AssignCurrentDir(TFtpCtrlSocket& Client, const std::string& Given) {
    std::string Folder = NormalisePath(CurrentDirFor(Client, Given));
    RefuseTooLong(Folder);
    Client.CurrentDir = std::move(Folder);
}

void EnterHome(TFtpCtrlSocket& Client) {
    AssignCurrentDir(Client, Client.PathStyle == TPathStyle::Home ? "/" : Client.HomePath);
}

std::string BuildFilePath(const TFtpCtrlSocket& Client, const std::string& FileArg) {
    if (Client.PathStyle == TPathStyle::Home) {
        // A 0 byte would cut the name short below us.
        if (FileArg.find('\0') != std::string::npos) RefusePath("No permission");
        std::string Result = NormalisePath(HomeViewPath(Client, FileArg, false));
        // A file keeps its name: only a folder named as one ends in a backslash.
        const bool NamesFolder =
            FileArg.empty() || FileArg.back() == '/' || HomeComponents(FileArg).back() == "." ||
            HomeComponents(FileArg).back() == "..";
        if (!NamesFolder && Result.size() > 3) Result.pop_back();
        RefuseTooLong(Result);
        // Built below the home, so only a home that is no drive path can fail this.
        if (!IsInsideHome(Client, Result)) RefusePath("No permission");
        return Result;
    }
    const std::string& Dir = Client.CurrentDir;
    const std::string Name = FromLastDrive(SlashesToBackslashes(FileArg));
    // A 0 byte would cut the name short below us, maybe outside the home.
    if (Name.find('\0') != std::string::npos) RefusePath("No permission");

    std::string Result;
    if (IsUncPath(Name)) {
        Result = Name; // outside every home on a drive
    } else {
        const bool DriveGiven = Name.size() >= 2 && Name[1] == ':';
        std::string Drive;
        std::string Path;
        if (DriveGiven) {
            Drive = UpperCase(Name.substr(0, 2));
            Path = Name.substr(2);
        } else {
            Drive = Dir.substr(0, std::min<std::size_t>(2, Dir.size()));
            Path = Name;
        }
        if (!Path.empty() && Path[0] == '\\')
            Result = DriveGiven ? Drive + Path : FromRootOrHome(Client, Drive, Path);
        else if (Drive != Dir.substr(0, std::min<std::size_t>(2, Dir.size())))
            RefusePath("No current dir for '" + Drive + "'");
        else
            Result = Dir + Path;
    }
    RefuseTooLong(Result);
    if (!IsInsideHome(Client, Result)) RefusePath("No permission");
    return Result;
}

bool IsInsideHome(const TFtpCtrlSocket& Client, const std::string& Path) {
    return PathIsInside(Path, Client.HomePath);
}

// ---------------------------------------------------------------- confinement on the host

TWinFileSystem SessionFiles(const TFtpServer& Server, const TFtpCtrlSocket& Client,
                            const std::string& Path) {
    if (!IsInsideHome(Client, Path)) return Server.FileSystem;
    return Server.FileSystem.Beneath(Client.HomePath, Server.AllowLinksOutOfHome);
}

void CheckHostConfinement(const TFtpServer& Server, const TFtpCtrlSocket& Client,
                          const std::string& Path) {
    // BuildFilePath refuses such a path; a current folder outside the home is the host's to
    // allow (CWD asks it).
    if (!IsInsideHome(Client, Path)) return;
    // The test above is on names; what the path reaches on the host, links followed, must lie
    // beneath the folder the home reaches, and be none of the program's own files.
    if (!SessionFiles(Server, Client, Path).Reaches(Path)) RefusePath("No permission");
}

std::string ConfinedFilePath(const TFtpServer& Server, const TFtpCtrlSocket& Client,
                             const std::string& FileArg) {
    std::string Path = BuildFilePath(Client, FileArg);
    CheckHostConfinement(Server, Client, Path);
    return Path;
}

std::string TFtpCommand::FilePathOf(const std::string& FileArg) const {
    return ConfinedFilePath(Server, Client, FileArg);
}

TWinFileSystem TFtpCommand::Files(const std::string& Path) const {
    return SessionFiles(Server, Client, Path);
}
