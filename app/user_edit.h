// Changes to the user table made by name, as the administration command asks for them: the
// same rules as the administration grid, and some the grid leaves to the administrator's eye.
// Shared by the server that owns the data folder and the command that edits a stopped one.
#pragma once

#include "app/user_table.h"
#include "platform/win_fs.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

// Anonymous switches anonymous login, [Users] Anonymous of the settings, rather than a user.
enum class TUserVerb { Add, Set, Remove, List, Anonymous };

// "add", "set", "remove", "list" and "anonymous", on the command line and on the server's
// channel.
const char* UserVerbWord(TUserVerb Verb);
std::optional<TUserVerb> UserVerbOf(const std::string& Word);

struct TUserRequest {
    TUserVerb Verb = TUserVerb::List;
    std::string Name; // for Anonymous: "on" or "off"
    // As typed: a drive path, or a host path to be named through the drive map.
    std::optional<std::string> Folder;
    std::optional<std::string> Rights;
    std::optional<std::string> Password;
    // A folder that does not exist is made (else refused).
    bool CreateFolder = false;
};

// What the edit needs to know of the server it is made for.
struct TUserEditContext {
    TDriveMap Drives;
    std::string DataFolder;   // host path of the folder holding FTPUSERS.DAT
    std::string SettingsFile; // where the drive map comes from, for the messages
};
// The context of a server on DataFolder with these drives and this settings file: the host's,
// and the administration command's for a server that is not running.
TUserEditContext UserEditContext(TDriveMap Drives, const QString& DataFolder,
                                 const QString& SettingsFile);

struct TUserEditResult {
    bool Done = false;
    // "user frank added", or why nothing changed ("there is no user frank").
    std::string Text;
    // What was done: "added", "changed" or "removed".
    std::string Action;
    // The record changed (0 to 249), when one was.
    int Record = -1;
};

// Why a folder is refused, for a caller with messages of its own.
enum class TFolderProblem {
    None,
    ControlCharacter,
    NoDrive,
    Unreachable,
    UnmappedDrive,
    TooLong,
    ProgramFolder
};

struct TFolderCheck {
    std::string Path; // the drive path to store, when the folder is allowed
    TFolderProblem Problem = TFolderProblem::None;
    std::string Refusal;
};

// A folder as typed: a drive path (the letter made upper case, a closing backslash added), or
// a host path named through the drive map; refused when no drive reaches it, its drive is not
// mapped, it is too long or it reaches the program folder.
TFolderCheck CheckFolder(const std::string& Typed, const TUserEditContext& Context);
// Why a user may not have the drive path Path as folder: it does not exist and Create is false,
// or making it failed; empty when it exists or was made. A folder is made for its owner and
// group (0750), and left to whoever owns the users' file (the server's user) when that may be.
std::string MissingFolderRefusal(const std::string& Path, const TUserEditContext& Context,
                                 bool Create);
// Why Rights are none of r, w and a; empty when they are one.
std::string RightsRefusal(const std::string& Rights);

// Whether the drive path Path, every symbolic link on the way followed, leads to the host
// folder HostFolder or to a folder above it. A path that names it by a drive's spelling (as
// TDriveMap::DrivePathsOf gives them) needs no link and is PathIsInside's to catch.
bool PathLeadsToFolder(const TDriveMap& Drives, const std::string& Path,
                       const std::string& HostFolder);

// Why the request is refused whatever the table and the server: its name, rights or password.
// Empty when they are fine.
std::string RequestRefusal(const TUserRequest& Request);

// Applies an add, set or remove to Table; a refused change leaves it as it was.
TUserEditResult EditUserTable(TUserTable& Table, const TUserRequest& Request,
                              const TUserEditContext& Context);

struct TUserListing {
    std::string Name;
    std::string Folder;
    std::string Rights;
};
// The records with a name, in the order of the table.
std::vector<TUserListing> ListUsers(const TUserTable& Table);
