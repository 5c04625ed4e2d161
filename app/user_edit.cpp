// Adding, changing and removing users by name: see user_edit.h.
#include "app/user_edit.h"

#include "engine/path_resolution.h"
#include "platform/file_owner.h"
#include "platform/sysutils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <utility>

namespace {

bool HoldsControlCharacter(const std::string& Text) {
    return std::any_of(Text.begin(), Text.end(), [](char C) {
        // Without the cast a plain char may be signed, and the bytes of a UTF-8 "ä" (195, 164)
        // would come out negative, below 32, and be refused as control characters.
        const auto Byte = static_cast<unsigned char>(C);
        return Byte < 32 || Byte == 127;
    });
}

std::string TooLong(const char* What, int Max) {
    return std::string("the ") + What + " is longer than " + std::to_string(Max) + " bytes";
}

bool IsDrivePath(const std::string& Path) {
    return Path.size() >= 2 && Path[1] == ':' &&
           ((Path[0] >= 'A' && Path[0] <= 'Z') || (Path[0] >= 'a' && Path[0] <= 'z'));
}

std::string WithClosingBackslash(std::string Path) {
    if (!Path.empty() && Path.back() != '\\') Path += '\\';
    return Path;
}

// A host folder is named by the drive whose folder lies deepest: the shortest drive path.
TFolderCheck DrivePathOf(const std::string& HostFolder, const TUserEditContext& Context) {
    // The cleaned path has no "..", doubled slashes or closing slash: "/srv/x/../ftp/" is looked
    // up as "/srv/ftp".
    const QString Clean = QDir::cleanPath(QString::fromUtf8(HostFolder));
    std::vector<std::string> Paths = Context.Drives.DrivePathsOf(Clean.toUtf8().toStdString());
    if (Paths.empty())
        return {{},
                TFolderProblem::Unreachable,
                "no drive reaches " + HostFolder + ": map one in [Drives] of " +
                    Context.SettingsFile};
    // With C: on /srv and D: on /srv/ftp, the host folder /srv/ftp/anna can be spelled C:\ftp\anna
    // or D:\anna, and the second wins. Spellings of equal length keep the order DrivePathsOf gave
    // them, so the choice is repeatable.
    std::stable_sort(Paths.begin(), Paths.end(), [](const std::string& A, const std::string& B) {
        return A.size() < B.size();
    });
    return {Paths.front(), TFolderProblem::None, {}};
}

// The program folder holds FTPUSERS.DAT with every password in it, and the settings folder the
// settings that could turn the protections off: no user may reach either, neither as the
// folder itself nor from one above it, nor through a symbolic link.
std::string ProgramFolderRefusal(const std::string& Path, const TUserEditContext& Context) {
    const QString Settings = QString::fromUtf8(Context.SettingsFile);
    const struct {
        std::string Host;
        const char* What;
    } Folders[] = {
        {Context.DataFolder, "the program folder %s, which holds the passwords"},
        {Settings.isEmpty() ? std::string()
                            : QFileInfo(Settings).absolutePath().toUtf8().toStdString(),
         "the folder %s of the settings file"},
    };
    // An entry without a host folder, as when no settings file is named, is passed over. Each text
    // must hold one "%s": replace would throw if find came back empty-handed.
    for (const auto& Folder : Folders) {
        if (Folder.Host.empty()) continue;
        const auto Refusal = [&](const std::string& Named) {
            std::string What = Folder.What;
            What.replace(What.find("%s"), 2, Named);
            return "the folder " + Path + " reaches " + What;
        };
        for (const std::string& Drive : Context.Drives.DrivePathsOf(Folder.Host))
            if (PathIsInside(Drive, Path)) return Refusal(Drive);
        if (PathLeadsToFolder(Context.Drives, Path, Folder.Host)) return Refusal(Folder.Host);
    }
    return {};
}

// An empty name marks a free record, so a user must never get one; a name of blanks only is
// refused with it. Trim serves the test alone: the name is stored as typed. The limit counts
// bytes, so an "ä" in UTF-8 uses two.
std::string CheckName(const std::string& Name) {
    if (Trim(Name).empty()) return "the name is empty";
    if (HoldsControlCharacter(Name)) return "the name holds a control character";
    if (Name.size() > static_cast<std::size_t>(TFtpUserRec::NameMax))
        return TooLong("name", TFtpUserRec::NameMax);
    return {};
}

// The length is refused here because SetField would cut a longer password without a word, and the
// user could not log in with the one that was typed.
std::string CheckPassword(const std::string& Password) {
    if (Password.empty()) return "the password is empty";
    if (Password.size() > static_cast<std::size_t>(TFtpUserRec::PasswordMax))
        return TooLong("password", TFtpUserRec::PasswordMax);
    return {};
}

// Names are compared byte for byte, so "Anna" and "anna" are two users. Of several records with
// one name the first is found. Asked for the empty name, it gives the first free record, which is
// how EditUserTable finds room for a new user; -1 means none.
int FindUser(const TUserTable& Table, const std::string& Name) {
    for (std::size_t I = 0; I < Table.size(); ++I)
        if (Table[I].Name() == Name) return static_cast<int>(I);
    return -1;
}

TUserEditResult Refused(std::string Text) {
    return {false, std::move(Text), {}, -1};
}

// One table serves both directions, so each word UserVerbWord gives is read back by UserVerbOf as
// the same verb. A new verb needs its entry here, or it becomes "" one way and nullopt the other.
constexpr std::pair<TUserVerb, const char*> VerbWords[] = {{TUserVerb::Add, "add"},
                                                           {TUserVerb::Set, "set"},
                                                           {TUserVerb::Remove, "remove"},
                                                           {TUserVerb::List, "list"},
                                                           {TUserVerb::Anonymous, "anonymous"}};

} // namespace

const char* UserVerbWord(TUserVerb Verb) {
    for (const auto& [Known, Word] : VerbWords)
        if (Known == Verb) return Word;
    return "";
}

std::optional<TUserVerb> UserVerbOf(const std::string& Word) {
    for (const auto& [Verb, Known] : VerbWords)
        if (Word == Known) return Verb;
    return std::nullopt;
}

TUserEditContext UserEditContext(TDriveMap Drives, const QString& DataFolder,
                                 const QString& SettingsFile) {
    // The data folder is made absolute here, since ProgramFolderRefusal compares it with host
    // paths. The settings file stays as given for the messages, and its folder is made absolute
    // only where it is compared.
    return {std::move(Drives), QDir(DataFolder).absolutePath().toUtf8().toStdString(),
            SettingsFile.toUtf8().toStdString()};
}

// Brings the typed folder into the form that is stored, then measures it and tests what it
// reaches. Callers must go by Problem, not by Path: a folder refused for reaching a program folder
// still carries its path.
TFolderCheck CheckFolder(const std::string& Typed, const TUserEditContext& Context) {
    if (HoldsControlCharacter(Typed))
        return {{}, TFolderProblem::ControlCharacter, "the folder holds a control character"};
    TFolderCheck Check;
    if (IsDrivePath(Typed)) {
        Check.Path = WithClosingBackslash(Typed);
        // "c:\srv" has become "c:\srv\" and now becomes "C:\srv\". The letter is raised before the
        // look-up, so the drive map is asked for the same letter that is stored.
        Check.Path[0] = UpperCase(Check.Path.substr(0, 1))[0];
        if (!Context.Drives.HostFolder(Check.Path[0]))
            return {{},
                    TFolderProblem::UnmappedDrive,
                    "drive " + Check.Path.substr(0, 2) + " is not mapped in [Drives] of " +
                        Context.SettingsFile};
    } else if (!Typed.empty() && Typed[0] == '/') {
        Check = DrivePathOf(Typed, Context);
        // Returned at once, or the assignment to Refusal further down would wipe out the reason
        // that no drive reaches the folder.
        if (Check.Problem != TFolderProblem::None) return Check;
    } else {
        return {{},
                TFolderProblem::NoDrive,
                "the folder needs a drive, as in C:\\srv\\ftp\\anna, or must be an absolute "
                "path such as /srv/ftp/anna"};
    }
    // Measured on the finished drive path, after a closing backslash was added or a host path
    // translated, because that is what goes into the record; SetField would cut off the excess and
    // point the user at another folder.
    if (Check.Path.size() > static_cast<std::size_t>(TFtpUserRec::PathMax))
        return {{}, TFolderProblem::TooLong, TooLong("folder", TFtpUserRec::PathMax)};
    Check.Refusal = ProgramFolderRefusal(Check.Path, Context);
    if (!Check.Refusal.empty()) Check.Problem = TFolderProblem::ProgramFolder;
    return Check;
}

// A user whose folder is not there meets a 550 at every login.
std::string MissingFolderRefusal(const std::string& Path, const TUserEditContext& Context,
                                 bool Create) {
    const auto Host = TWinFileSystem(Context.Drives).ResolvedHostPath(Path);
    if (!Host) return {};
    const QString Folder = QString::fromUtf8(*Host);
    // A plain file of that name does not count as a folder: without Create it is reported as
    // missing, and with Create mkpath fails on it.
    if (QFileInfo(Folder).isDir()) return {};
    if (!Create) return "the folder " + *Host + " does not exist (--create makes it)";
    if (!QDir().mkpath(Folder)) return "cannot make the folder " + *Host;
    // mkpath leaves the mode to the umask of the process, so the mode is set explicitly
    // afterwards.
    QFile::setPermissions(Folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                      QFileDevice::ExeGroup);
    // The owner of the users' file stands for the server's user. When root runs the command, a
    // folder left to root with this mode would shut the server out.
    const std::optional<TFileOwner> Owner = OwnerToKeep(Context.DataFolder + "/FTPUSERS.DAT");
    if (Owner && MayLeaveTo(*Owner)) LeaveTo(*Host, *Owner);
    return {};
}

std::string RightsRefusal(const std::string& Rights) {
    if (Rights == "r" || Rights == "w" || Rights == "a") return {};
    return "the rights are r (download), w (upload) or a (all), not \"" + Rights + "\"";
}

bool PathLeadsToFolder(const TDriveMap& Drives, const std::string& Path,
                       const std::string& HostFolder) {
    // Path is resolved through the drive map and its links, the protected folder through
    // canonicalFilePath, so both sides are compared as real host paths. canonicalFilePath is empty
    // for a folder that does not exist, hence the test before it.
    const auto Reached = TWinFileSystem(Drives).ResolvedHostPath(Path);
    const QFileInfo Folder(QString::fromUtf8(HostFolder));
    if (!Reached || !Folder.exists()) return false;
    const std::string Target = Folder.canonicalFilePath().toUtf8().toStdString();
    // The slash is part of the comparison so that only whole folder names match: "/srv/ftp/" is
    // not the start of "/srv/ftpdata", though "/srv/ftp" is. The root needs its own case, as "/"
    // plus a slash would match nothing.
    return *Reached == "/" || Target == *Reached ||
           Target.compare(0, Reached->size() + 1, *Reached + "/") == 0;
}

// Needs neither table nor drives, so a caller can refuse a request before it has either. The
// password is not looked at here; EditUserTable checks it.
std::string RequestRefusal(const TUserRequest& Request) {
    if (Request.Verb == TUserVerb::List) return {};
    if (Request.Verb == TUserVerb::Anonymous)
        return Request.Name == "on" || Request.Name == "off"
                   ? std::string()
                   : "anonymous login is on or off, not \"" + Request.Name + "\"";
    if (std::string Refusal = CheckName(Request.Name); !Refusal.empty()) return Refusal;
    if (Request.Rights) return RightsRefusal(*Request.Rights);
    return {};
}

TUserEditResult EditUserTable(TUserTable& Table, const TUserRequest& Request,
                              const TUserEditContext& Context) {
    if (Request.Verb == TUserVerb::List) return Refused("a listing changes nothing");
    if (Request.Verb == TUserVerb::Anonymous)
        return Refused("anonymous login is a setting, not a user");
    if (const std::string Refusal = RequestRefusal(Request); !Refusal.empty())
        return Refused(Refusal);
    if (Request.Password)
        if (const std::string Refusal = CheckPassword(*Request.Password); !Refusal.empty())
            return Refused(Refusal);
    std::string Folder;
    if (Request.Folder) {
        const TFolderCheck Check = CheckFolder(*Request.Folder, Context);
        if (Check.Problem != TFolderProblem::None) return Refused(Check.Refusal);
        Folder = Check.Path;
    }

    // Looked up before any folder is made: adding a name that exists, or setting one that does
    // not, must leave no new folder behind.
    const int Existing = FindUser(Table, Request.Name);
    const bool Known = Existing >= 0;
    // Nothing is made for a change that is refused anyway.
    if (Request.Folder && (Request.Verb == TUserVerb::Add ? !Known : Known))
        if (const std::string Refusal =
                MissingFolderRefusal(Folder, Context, Request.CreateFolder);
            !Refusal.empty())
            return Refused(Refusal);
    const std::string Who = "user " + Request.Name;
    switch (Request.Verb) {
    case TUserVerb::Add: {
        if (Existing >= 0) return Refused(Who + " exists already");
        if (!Request.Folder) return Refused("a new user needs a folder");
        if (!Request.Password) return Refused("a new user needs a password");
        const int Free = FindUser(Table, "");
        if (Free < 0)
            return Refused("all " + std::to_string(UserRecordCount) + " records are taken");
        TFtpUserRec& Record = Table[static_cast<std::size_t>(Free)];
        Record.SetName(Request.Name);
        Record.SetPassword(*Request.Password);
        Record.SetPath(Folder);
        // Without rights given, a new user may only download, the same "r" that GetUserRights
        // answers for an unknown name.
        Record.SetRights(Request.Rights.value_or("r"));
        return {true, Who + " added", "added", Free};
    }
    case TUserVerb::Set: {
        if (Existing < 0) return Refused("there is no " + Who);
        TFtpUserRec& Record = Table[static_cast<std::size_t>(Existing)];
        // Only the fields present in the request are written; the others keep their old values.
        if (Request.Password) Record.SetPassword(*Request.Password);
        if (Request.Folder) Record.SetPath(Folder);
        if (Request.Rights) Record.SetRights(*Request.Rights);
        return {true, Who + " changed", "changed", Existing};
    }
    case TUserVerb::Remove: {
        if (Existing < 0) return Refused("there is no " + Who);
        // The record is freed in place and the others do not move up, so their indexes stay valid.
        // The next user added takes the first free record.
        Table[static_cast<std::size_t>(Existing)].MakeFree();
        return {true, Who + " removed", "removed", Existing};
    }
    case TUserVerb::List:
    case TUserVerb::Anonymous:
        break;
    }
    // List and Anonymous were refused at the top; this return only gives every path through the
    // function a value.
    return Refused("a listing changes nothing");
}

std::vector<TUserListing> ListUsers(const TUserTable& Table) {
    std::vector<TUserListing> Result;
    // Free records are left out, so a position in the result is not a record index. Passwords are
    // not copied into the listing.
    for (const TFtpUserRec& Record : Table)
        if (!Record.Name().empty())
            Result.push_back({Record.Name(), Record.Path(), Record.Rights()});
    return Result;
}
