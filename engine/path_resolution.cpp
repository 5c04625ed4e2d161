#include "engine/path_resolution.h"

#include "engine/commands.h"
#include "engine/ftp_server.h"
#include "platform/sysutils.h"

#include <algorithm>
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

bool HasDotBackslash(const std::string& Text) {
    return Text.find(".\\") != std::string::npos;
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

std::string QuotedPathName(const std::string& Path) {
    std::string Name;
    for (const char C : BackslashesToSlashes(Path)) {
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

std::string CurrentDirFor(const TFtpCtrlSocket& Client, const std::string& Given) {
    const std::string& Current = Client.CurrentDir;
    const std::string Value = FromLastDrive(Given);
    if (Value == Current) return Current;
    // A 0 byte would cut the name short below us.
    if (Value.find('\0') != std::string::npos) Refuse("Invalid directory name syntax");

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

    bool Relative = false;
    if (Rest == "..") {
        Rest = From(Current, 2);
        const std::size_t Slash =
            Rest.size() >= 2 ? Rest.rfind('\\', Rest.size() - 2) : std::string::npos;
        Rest = Slash == std::string::npos ? std::string() : Rest.substr(0, Slash + 1);
    } else if (!Rest.empty() && Rest[0] != '\\') {
        Relative = true;
        if (!SameDriveLetter(Drive, Current))
            Refuse("Cannot accept path not relative to current directory");
        if (HasDotBackslash(Rest)) Refuse("Cannot accept relative path using dot notation");
        Rest = Rest == "." ? From(Current, 2) : From(Current, 2) + Rest;
    }
    if (!Relative && HasDotBackslash(Rest))
        Refuse("Cannot accept relative path using dot notation");
    if (Rest.empty()) Rest = SameDriveLetter(Drive, Current) ? From(Current, 2) : "\\";
    if (!EndsWithBackslash(Rest)) Rest += '\\';
    const bool FromTop = !DriveGiven && !Value.empty() && Value[0] == '\\';
    return FromTop ? FromRootOrHome(Client, Drive, Rest) : Drive + Rest;
}

void AssignCurrentDir(TFtpCtrlSocket& Client, const std::string& Given) {
    std::string Folder = NormalisePath(CurrentDirFor(Client, Given));
    RefuseTooLong(Folder);
    Client.CurrentDir = std::move(Folder);
}

std::string BuildFilePath(const TFtpCtrlSocket& Client, const std::string& FileArg) {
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
