// Turning client arguments into local paths confined to the session's home directory.
#pragma once

#include "platform/exception.h"
#include "platform/win_fs.h"

#include <optional>
#include <string>

class TFtpCtrlSocket;
class TFtpServer;

// A path the session may not reach ("No permission"), or on a drive it has no folder on.
class EFtpPathRefused : public Exception {
public:
    using Exception::Exception;
};

// The longest local path a session may name, so that no name a client builds up grows without
// bound.
constexpr std::size_t MaxPathLength = 4096;

// A local path as the session's client names it: "/sub/a.txt" from the home, or as it is
// ("C:\\ftp\\sub\\a.txt") with drive paths.
std::string ClientPath(const TFtpCtrlSocket& Client, const std::string& Local);
// A name of a listing as the client sees it, when that is not the name itself (a backslash in
// it stands as itself from the home).
std::optional<std::string> ClientName(const TFtpCtrlSocket& Client, const std::string& Name);
// The same, with slashes for drive paths too ("C:/ftp/sub/"), as PWD and CWD answer.
std::string ClientSlashedPath(const TFtpCtrlSocket& Client, const std::string& Local);
// Message with every Local in it named as the client names it.
std::string ClientMessage(const TFtpCtrlSocket& Client, std::string Message,
                          const std::string& Local);

std::string SlashesToBackslashes(std::string Text);
std::string BackslashesToSlashes(std::string Text);
// A local path as a 257 reply names it: as the client names it, each double quote doubled.
std::string QuotedPathName(const TFtpCtrlSocket& Client, const std::string& Path);
bool IsUncPath(const std::string& Text);
// "C:" for C:\x, "\\srv\share" for \\srv\share\x, empty otherwise.
std::string DrivePart(const std::string& Path);
// Drive part, a backslash, and the remaining components each followed by a backslash, with
// empty and "." components dropped and each ".." removing the component before it.
std::string NormalisePath(const std::string& Path);
// True when the normalised Path begins with the normalised Folder, ignoring ASCII case.
bool PathIsInside(const std::string& Path, const std::string& Folder);

// A path that begins with a backslash but names no drive is taken from the drive's root, as
// ever, unless that lies outside the home: then it is taken from the home. Clients that
// name the home "/" (gvfs, ncftp, the path of a URL) reach it that way; no path that reached
// something before means anything else now.

// A client that takes "C:/ftp/" for a relative path joins it to its current folder, as in
// "C:/ftp/C:/ftp/sub" or "/C:/ftp/sub", and means the drive path at the end. No name can
// hold a colon, so a drive in the middle of a path starts it afresh, as Windows joins paths.
std::string FromLastDrive(const std::string& Path);

// The folder CWD Given names, as given: with any "." and ".." in it; raises when it names none.
// From the home, "/" is the home, and a ".." never climbs above it.
std::string CurrentDirFor(const TFtpCtrlSocket& Client, const std::string& Given);
// The validating setter of the session's current directory, which it keeps normalised (no "."
// or ".." in it); raises and leaves it unchanged.
void AssignCurrentDir(TFtpCtrlSocket& Client, const std::string& Value);
// The home becomes the current folder (at the login).
void EnterHome(TFtpCtrlSocket& Client);
// The local path of a file or pattern argument; raises EFtpPathRefused outside the home.
std::string BuildFilePath(const TFtpCtrlSocket& Client, const std::string& FileArg);
bool IsInsideHome(const TFtpCtrlSocket& Client, const std::string& Path);

// The file system as the session may use it for Path: every operation kept beneath the home
// when the path lies inside it by name, so that no link leads out of it and none of the
// program's own files is reached, whatever changes on the disk meanwhile (unless the server
// lets links lead anywhere). A folder outside the home is the host's to allow (CWD asks it).
TWinFileSystem SessionFiles(const TFtpServer& Server, const TFtpCtrlSocket& Client,
                            const std::string& Path);
// Raises EFtpPathRefused "No permission" for a path inside the home that the session's file
// system does not reach (see TWinFileSystem::Reaches), so the refusal is answered as such
// before anything is tried.
void CheckHostConfinement(const TFtpServer& Server, const TFtpCtrlSocket& Client,
                          const std::string& Path);
// BuildFilePath, then the host test.
std::string ConfinedFilePath(const TFtpServer& Server, const TFtpCtrlSocket& Client,
                             const std::string& FileArg);
