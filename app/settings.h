// The settings file: where it lives, the defaults of its values and the types they are read
// into, and the reading and writing of its lines; the table of settings (settings_table.h)
// reads it.
#pragma once

#include "engine/ftp_types.h"
#include "engine/limits.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// [Data] Port: a number from 1 to 65535, or "ftp" for 21.
inline constexpr const char* DefaultPort = "ftp";
bool IsPortSetting(const std::string& Port);

// [Data] Addr, where the server listens: IPv6 and IPv4 on every interface ("0.0.0.0": IPv4
// only; an address: that one).
inline constexpr const char* DefaultListenAddress = "::";

// The defaults of [Data] PassiveAddress and PassivePorts are empty: the local address, and
// any port. A PassiveAddress that is a host name is looked up at the start and then this often.
inline constexpr int PassiveAddressLookupMinutes = 5;

// [Data] PathStyle: how clients see paths: "home", from their own folder ("/" is the user's
// folder), or "drive", as the drive paths they are ("C:/srv/ftp/").
inline constexpr const char* DefaultPathStyle = "home";

// [Limits]; 0 turns each off.
inline constexpr int DefaultMaxClients = 0;
// Well above what a client opens for parallel transfers, far below a flood from one address.
inline constexpr int DefaultMaxClientsPerAddress = 16;
inline constexpr int DefaultMaxLoginFailures = 3;
inline constexpr int DefaultLoginFailureDelay = 1; // seconds, doubled for each further one
inline constexpr int DefaultBanFailures = 10;
inline constexpr int DefaultBanWindow = 10;          // minutes
inline constexpr int DefaultBanTime = 15;            // minutes
inline constexpr int DefaultLoginTimeout = 60;       // seconds
inline constexpr int DefaultIdleTimeout = 900;       // seconds
inline constexpr int DefaultDataConnectTimeout = 60; // seconds
inline constexpr int DefaultStallTimeout = 300;      // seconds
// Speed limits in KB/s (1024 bytes), 0: none; the whole server's and each session's.
inline constexpr int DefaultMaxDownloadRate = 0;
inline constexpr int DefaultMaxUploadRate = 0;
inline constexpr int DefaultSessionDownloadRate = 0;
inline constexpr int DefaultSessionUploadRate = 0;
// [Data] TransferThreads: the threads that move the bytes of transfers; absent or negative:
// one per core, 0: none (all on the main thread).
inline constexpr int DefaultTransferThreads = -1;

// [Window] LogLines: the activity log lines the window keeps, the oldest going first; 0 or
// less: this many.
inline constexpr int DefaultLogLines = 10000;
// The close box puts the window in the tray (where the desktop has one) instead of quitting.
inline constexpr bool DefaultCloseToTray = false;
// Days of the activity log a run with windows keeps in the data folder; 0: no log file.
inline constexpr int DefaultLogKeepDays = 7;
// [Window] Top, Left, Width, Height and RunMinimized: where the main window was at its close,
// and whether it starts minimized. A first start opens it at the screen's left edge.
inline constexpr int DefaultWindowTop = 244;
inline constexpr int DefaultWindowLeft = 0;
// Wide enough for a log line; on a 1024 x 768 screen below the default top.
inline constexpr int DefaultWindowWidth = 960;
inline constexpr int DefaultWindowHeight = 500;
inline constexpr int MinimumWindowWidth = 310;
inline constexpr int MinimumWindowHeight = 250;
inline constexpr bool DefaultRunMinimized = false;
struct TWindowPlace {
    int Top = DefaultWindowTop;
    int Left = DefaultWindowLeft;
    int Width = DefaultWindowWidth;
    int Height = DefaultWindowHeight;
    bool RunMinimized = DefaultRunMinimized;
};

// [UserAdmin] Width, Height, NameColumn, PasswordColumn and RightsColumn: the size of the
// Benutzerverwaltung and the widths of its Username, Passwort and Rechte columns at its close;
// the Pfad column takes the rest, at the first size room for C:\srv\ftp\anna\ and more.
inline constexpr int DefaultUserAdminWidth = 647;
inline constexpr int DefaultUserAdminHeight = 352;
inline constexpr int DefaultNameColumnWidth = 130;
inline constexpr int DefaultPasswordColumnWidth = 100;
inline constexpr int DefaultRightsColumnWidth = 60;
struct TUserAdminPlace {
    int Width = DefaultUserAdminWidth;
    int Height = DefaultUserAdminHeight;
    int NameColumn = DefaultNameColumnWidth;
    int PasswordColumn = DefaultPasswordColumnWidth;
    int RightsColumn = DefaultRightsColumnWidth;
};

// Not a setting: the replies queued for a client that does not read them.
inline constexpr std::size_t ReplyBacklogLimit = 1024 * 1024;

// [Security] AllowLinksOutOfHome: symbolic links in a user's folder may lead out of it.
inline constexpr bool DefaultAllowLinksOutOfHome = false;
// [Security] WriteMayReplace: rights "w" may also replace, append to and resume existing files,
// not only make new ones.
inline constexpr bool DefaultWriteMayReplace = false;

// [Users] Anonymous: any name and password log in to the folder of the user "anonymous"
// (Benutzerverwaltung's "Anonymous login erlaubt", ftpserv user anonymous on|off).
inline constexpr bool DefaultAnonymousLogin = false;

// [TLS]: the certificate and key (PEM; empty: one made beside FTPUSERS.DAT at the first
// start, see certificate.h), whether TLS is required, whether data connections must resume
// their control connection's TLS session, and the port of implicit FTPS (empty: none).
inline constexpr bool DefaultRequireTls = false;
inline constexpr bool DefaultRequireTlsReuse = true;
struct TTlsSettings {
    std::string CertificateFile;
    std::string KeyFile;
    bool Require = DefaultRequireTls;
    bool RequireReuse = DefaultRequireTlsReuse;
    std::string ImplicitPort;
};

// What the server takes from [Data], [Limits], [Security] and [Users] at the start.
struct TServerSettings {
    std::int32_t MaxClients = DefaultMaxClients;
    TFtpLimits Limits;
    bool AllowLinksOutOfHome = DefaultAllowLinksOutOfHome;
    bool WriteMayReplace = DefaultWriteMayReplace;
    bool AnonymousLogin = DefaultAnonymousLogin;
    TPathStyle PathStyle = TPathStyle::Home;
    std::string PassiveAddress; // as written: an address or a host name
    std::string PassivePorts;   // as written: "50000-50100"
    unsigned TransferThreads = 0;
};
// The first and last port of "50000-50100" (blanks allowed); nothing for anything else.
std::optional<std::pair<std::uint16_t, std::uint16_t>> ParsePortRange(const std::string& Text);

// The folder of FTPUSERS.DAT and the certificate when --data-dir names none: the program's
// folder when the user may write there and it is no folder programs are installed in (a
// portable copy); else the user's own, $XDG_DATA_HOME/ftpserv (~/.local/share/ftpserv) or
// %APPDATA%\Hollimer FTP Server.
QString DefaultDataFolder();
// Makes the default data folder when it is missing, for its user alone.
void MakeDataFolder(const QString& Folder);
// The help text of --data-dir, naming that default.
QString DataDirHelp();
// The folder of ftpserv.ini: $XDG_CONFIG_HOME, else ~/.config on Linux and the default data
// folder on Windows. Read anew on every call, so a test can point it at a folder of its own.
QString ConfigFolder();

// The executable's file name without folder and without ".exe", in lower case, plus ".ini";
// ftpservw (the Windows program without a console) has ftpserv's.
QString IniFileNameOf(const QString& ExecutablePath);

// The INI-file service: reads give the default for a missing key or an unreadable file, and
// every write reaches the file at the latest when the object goes. A write changes only the
// line of its key (see ini_text.h), and the file is written aside and renamed into place.
class TIniFile {
public:
    explicit TIniFile(const QString& FilePath);
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    // A value that is not an integer counts as missing.
    int ReadInteger(const QString& Section, const QString& Key, int Default);
    std::string ReadString(const QString& Section, const QString& Key, const std::string& Default);
    void WriteInteger(const QString& Section, const QString& Key, int Value);
    void WriteString(const QString& Section, const QString& Key, const std::string& Value);
    // Writes what was written since the last save; empty when it could, else why not.
    std::string Save();
    const QString& FilePath() const { return FFilePath; }

private:
    QString FFilePath;
    std::string FText; // as read, or as last saved
    // Written but not saved yet, in order, and each the value later reads give.
    std::vector<std::pair<QString, std::string>> FPending;
};
