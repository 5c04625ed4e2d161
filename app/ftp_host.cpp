// The host: the server's events and what they log, the start-up and the end of a run, the data
// folder's owner, the settings in force and their reload.
#include "app/ftp_host.h"

#include "app/certificate.h"
#include "app/message_box.h"
#include "app/passive_address.h"
#include "app/settings_table.h"
#include "app/transfer_line.h"
#include "platform/sysutils.h"
#include "platform/terminal.h"
#include "platform/transport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

// Waiting blocks the calling thread, so this is also how long a start can hang on a beacon that
// does not answer.
constexpr int SecondCopyProbeMs = 1000;
// What a second copy with a window sends the first.
constexpr char RaiseWord[] = "raise\n";

// The comma goes in front of a part once there is text: "a" and "b" give "a, b", and an empty list
// gives an empty string.
std::string Joined(const std::vector<std::string>& Parts) {
    std::string Text;
    for (const std::string& Part : Parts)
        Text += (Text.empty() ? "" : ", ") + Part;
    return Text;
}

} // namespace

// Prepares a server but does not listen; that waits for StartServer. The port is the built-in
// default until TakePortSetting has read the file's.
TFtpHost::TFtpHost(QObject* Parent) : QObject(Parent), FServer(std::make_unique<TFtpServer>()) {
    DataFolder = DefaultDataFolder();
    FServer->Port = DefaultPort;
    FServer->Banner = "220 Hollimer FTP Server ready";
    FServer->MaxClients = 0;
    FServer->UserData = 0;
    FPassiveAddress = new TPassiveAddress(
        *FServer, [this](const std::string& Line) { FLog.AppendStamped(Line); }, this);
    AssignServerEvents();
    FIniFileName = IniFileNameOf(QCoreApplication::applicationFilePath());
    FSettingsFilePath = ConfigFolder() + "/" + FIniFileName;
    // The drive map and the address are in place before anything can start the server, also
    // when the rest of the start-up fails and the server is started from the menu.
    FServer->FileSystem.SetDriveMap(ReadDriveMap(FSettingsFilePath));
    TIniFile Ini(FSettingsFilePath);
    // Kept as the file has it, beside the address in force: ReloadSettings compares the two
    // readings of the file to tell whether the listener must move.
    FAddrSetting = ReadSetting(Ini, SettingOf("Data", "Addr"));
    FServer->Addr = FAddrSetting;
    ApplyServerSettings();
}

// The server goes first, while everything its handlers reach is still whole.
TFtpHost::~TFtpHost() {
    FServer.reset();
}

// ---------------------------------------------------------------- the server's events

void TFtpHost::AssignServerEvents() {
    // The handlers hold a bare pointer to this host, so the server must not outlive it.
    TFtpServer& Server = *FServer;
    Server.OnStart = std::bind_front(&TFtpHost::FtpServerStart, this);
    Server.OnStop = std::bind_front(&TFtpHost::FtpServerStop, this);
    Server.OnClientConnect = std::bind_front(&TFtpHost::FtpServerClientConnect, this);
    Server.OnClientDisconnect = std::bind_front(&TFtpHost::FtpServerClientDisconnect, this);
    // The four connection handlers and OnRetrDataSent hand over their error number, and
    // DataSessionLine drops a zero. A line with "closed" or "connected" therefore appears only
    // when something went wrong.
    Server.OnStorSessionConnected = [this](TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                           std::uint16_t Error) {
        DataSessionLine(Client, " Data session failed to open. Error #", Error);
    };
    Server.OnStorSessionClosed = [this](TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                        std::uint16_t Error) {
        DataSessionLine(Client, " Data session closed. Error #", Error);
    };
    Server.OnRetrSessionConnected = [this](TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                           std::uint16_t Error) {
        DataSessionLine(Client, " Data session connected. Error #", Error);
    };
    Server.OnRetrSessionClosed = [this](TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                        std::uint16_t Error) {
        DataSessionLine(Client, " Data session closed. Error #", Error);
        // Done whatever the error number, so a broken retrieval releases the client's hold as a
        // finished one does.
        FVirtualFolder.Release(*Client);
    };
    Server.OnRetrDataSent = [this](TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                   std::uint16_t Error) {
        DataSessionLine(Client, " Data sent. Error #", Error);
    };

    // The access policy decides and logs its refusals; what was done is logged once it is.
    Server.OnAuthenticate = [this](TFtpServer*, TFtpCtrlSocket* Client, const std::string& UserName,
                                   const std::string& Password, bool& Authenticated) {
        Authenticated = Logged(FPolicy.Authenticate(*Client, UserName, Password));
    };
    Server.OnChangeDirectory = [this](TFtpServer*, TFtpCtrlSocket* Client, const std::string&,
                                      bool& Allowed) {
        Allowed = Logged(FPolicy.EnterDirectory(*Client));
    };
    Server.OnValidateGet = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                  bool& Allowed) {
        Allowed = Logged(FPolicy.Download(*Client, FilePath));
        // Asked only after the policy has agreed, so a refused download makes the virtual folder
        // supply nothing.
        if (Allowed) AppendLogLine(FVirtualFolder.SupplyFile(*Client, FilePath));
    };
    Server.OnValidatePut = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                  bool& Allowed) {
        Allowed = Logged(FPolicy.Upload(*Client, FilePath));
    };
    Server.OnValidateReplace = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                      bool& Allowed) {
        Allowed = Logged(FPolicy.Replace(*Client, FilePath));
    };
    Server.OnValidateDele = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                   bool& Allowed) {
        Allowed = Logged(FPolicy.Delete(*Client, FilePath));
    };
    Server.OnMakeDirectory = [this](TFtpServer*, TFtpCtrlSocket* Client,
                                    const std::string& Directory, bool& Allowed) {
        Allowed = Logged(FPolicy.MakeDirectory(*Client, Directory));
    };
    Server.OnActionDone = [this](TFtpServer*, TFtpCtrlSocket* Client, TFtpAction Action,
                                 const std::string& Path, const std::string& NewPath,
                                 bool Succeeded) {
        // The same handler serves success and failure; Succeeded only picks the wording.
        FLog.AppendStamped(FPolicy.ActionLine(*Client, Action, Path, NewPath, Succeeded));
    };
    Server.OnTransferDone = [this](TFtpServer*, TFtpCtrlSocket* Client,
                                   const TFtpTransfer& Transfer) {
        FLog.AppendStamped("! " + TransferLine(Transfer, Client->UserName, Client->GetPeerAddr()));
    };

    Server.OnGeneratedDirectory = [this](TFtpServer*, TFtpCtrlSocket*, const std::string& Directory,
                                         bool& Generated) {
        Generated = FVirtualFolder.Generates(Directory);
    };
    Server.OnBuildDirectory = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string&,
                                     bool Detailed) {
        // The string offered by the server stays unnamed because the listing is supplied through
        // the session itself.
        AppendLogLine(FVirtualFolder.SupplyListing(*Client, Detailed));
    };
    Server.OnBuildFactsListing = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string&) {
        AppendLogLine(FVirtualFolder.SupplyFactsListing(*Client));
    };
    Server.OnGetRights = [this](TFtpServer*, TFtpCtrlSocket* Client, std::uint8_t& Rights) {
        // Comes from the policy that also decides the actions, and is asked for each time, so the
        // rights shown follow an edit of the user table.
        Rights = FPolicy.Rights(*Client);
    };
    Server.OnLimitReached = std::bind_front(&TFtpHost::FtpServerLimitReached, this);
    Server.OnClientSecured = [this](TFtpServer*, TFtpCtrlSocket* Client) {
        FLog.AppendStamped("! " + Client->GetPeerAddr() + " switched to " +
                           Client->TlsDescription());
    };
}

// Writes the line and passes the verdict on, so that a handler can do both in one expression. A
// login brings a line whether it is accepted or not; an allowed file action brings none.
bool TFtpHost::Logged(const TPolicyDecision& Decision) {
    if (!Decision.LogLine.empty()) FLog.AppendStamped(Decision.LogLine);
    return Decision.Allowed;
}

// For lines that go in without a date stamp; an empty one means there is nothing to tell.
void TFtpHost::AppendLogLine(const std::string& Line) {
    if (!Line.empty()) FLog.Append(Line);
}

void TFtpHost::FtpServerStart(TFtpServer*) {
    emit ServerStateChanged(FServer->Active());
    FLog.AppendStamped("! Velbrost FTP Server started");
    // Called from the start event because it asks the listeners which ports they took.
    LogStartLines();
}

void TFtpHost::FtpServerStop(TFtpServer*) {
    emit ServerStateChanged(FServer->Active());
    FLog.AppendStamped("! Velbrost FTP Server stopped");
}

void TFtpHost::FtpServerClientConnect(TFtpServer*, TFtpCtrlSocket* Client, std::uint16_t) {
    // A successful login replaces it.
    Client->HomePath = "C:\\virtual";
    FLog.AppendStamped("! " + Client->GetPeerAddr() + " connected");
    emit ClientCountChanged(FServer->ClientCount());
}

void TFtpHost::FtpServerClientDisconnect(TFtpServer*, TFtpCtrlSocket* Client, std::uint16_t) {
    FLog.AppendStamped("! User: " + Client->UserName + " IP: " + Client->GetPeerAddr() +
                       " disconnected");
    emit ClientCountChanged(FServer->ClientCount());
}

// Limits met before a login are reported by address, the others with the user's name as well. A
// new TFtpLimit needs its own case, or its line holds nothing but the mark.
void TFtpHost::FtpServerLimitReached(TFtpServer* Sender, TFtpCtrlSocket* Client, TFtpLimit Limit) {
    const TFtpLimits& Limits = Sender->Limits;
    // Whole seconds, the rest cut off: 1500 ms reads as "1".
    const auto Seconds = [](std::chrono::milliseconds Time) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Time).count());
    };
    const std::string Address = Client->GetPeerAddr();
    const std::string Session = "User: " + Client->UserName + " IP: " + Address;
    std::string Line;
    switch (Limit) {
    case TFtpLimit::AddressBusy:
        Line = Address + " refused: too many connections from this address";
        break;
    // The two ban cases are easily mixed up: this one turns away a connection from an address
    // already banned, the next one reports that the ban has just been imposed.
    case TFtpLimit::BannedAddress:
        Line = Address + " refused: banned after failed logins";
        break;
    case TFtpLimit::AddressBanned:
        Line = Address + " banned for " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::minutes>(Limits.BanTime).count()) +
               " minutes after more than " + std::to_string(Limits.BanFailures) +
               " failed logins, its connections closed";
        break;
    case TFtpLimit::LoginFailures:
        Line = Session + " disconnected after " + std::to_string(Client->LoginFailures) +
               " failed logins";
        break;
    case TFtpLimit::LoginTimeout:
        Line = Address + " disconnected: no login within " + Seconds(Limits.LoginTimeout) + " s";
        break;
    case TFtpLimit::IdleTimeout:
        Line = Session + " disconnected: no command for " + Seconds(Limits.IdleTimeout) + " s";
        break;
    case TFtpLimit::DataConnectTimeout:
        Line = Session + " data connection not made within " + Seconds(Limits.DataConnectTimeout) +
               " s";
        break;
    case TFtpLimit::TransferStalled:
        Line =
            Session + " transfer aborted: nothing moved for " + Seconds(Limits.StallTimeout) + " s";
        break;
    case TFtpLimit::ReplyBacklog:
        Line = Session + " disconnected: does not read its replies";
        break;
    }
    FLog.AppendStamped("! " + Line);
}

void TFtpHost::DataSessionLine(TFtpCtrlSocket* Client, const char* Text, std::uint16_t Error) {
    // Zero is the normal end and leaves no line. Text starts with a space because it follows the
    // address directly.
    if (Error != 0)
        FLog.Append("! " + Client->GetPeerAddr() + Text +
                    std::to_string(TTransport::SystemErrorNumber(Error)));
}

void TFtpHost::LogStartLines() {
    const std::string& Addr = FServer->Addr;
    const std::string Addresses = Addr == "::"        ? "every IPv6 and IPv4 address"
                                  : Addr == "0.0.0.0" ? "every IPv4 address"
                                                      : Addr;
    // Stays empty without an implicit TLS listener, and also when the socket's name cannot be
    // read: the line then leaves that part out and the start goes on.
    std::string Implicit;
    // The port it took, also when any free one was asked for ("0").
    if (TWSocket* Listener = FServer->ImplicitTlsWSocket()) try {
            Implicit = ", implicit FTPS on port " + std::to_string(Listener->GetSockName().Port);
        } catch (const ESocketException&) {
        }
    const TUserTable& Table = FUsers.Table();
    // Free slots have blank names, so the size of the table is not the number of users.
    const auto Users = std::count_if(Table.begin(), Table.end(),
                                     [](const TFtpUserRec& R) { return !Trim(R.Name()).empty(); });
    const std::string Folder = QDir(DataFolder).absolutePath().toUtf8().toStdString();
    // The port is asked of the server and not taken from the setting, which may be "0" or a
    // service name.
    FLog.AppendStamped("! Listening on port " + std::to_string(FServer->ListeningPort()) + " (" +
                       Addresses + ")" + Implicit + ", data folder " + Folder + ", " +
                       std::to_string(Users) + (Users == 1 ? " user" : " users") +
                       " in FTPUSERS.DAT");
    // With a share anybody can log in, so the hint about an empty user table would be wrong then.
    if (!FShareHostFolder.empty()) {
        LogShare();
    } else if (Users == 0) {
        FLog.AppendStamped("! No users yet, so nobody can log in: add one with \"ftpserv user "
                           "add NAME --folder FOLDER\" or under Tools > Benutzerverwaltung, or "
                           "share a folder with \"ftpserv --share FOLDER\"");
    }
}

// ---------------------------------------------------------------- what it serves

void TFtpHost::LogShare() {
    // The letters are compared in lower case, and whatever is neither "a" nor "w" is described as
    // read-only.
    const std::string What = FShareRights == "a"   ? "to read and write"
                             : FShareRights == "w" ? "for uploads only"
                                                   : "read-only";
    FLog.AppendStamped("! Sharing " + FShareHostFolder + " " + What +
                       " for this run: log in with any name and any password");
}

// Returns an empty string when the folder is shared, otherwise the reason why not. A refusal comes
// before anything is changed, so an earlier share stays as it was.
QString TFtpHost::ShareFolder(const QString& HostFolder, const std::string& Rights) {
    // The same rules as a user's folder: a drive must reach it, and the data folder (with
    // FTPUSERS.DAT and the TLS key) must not be reachable from it.
    const QString Data = QDir(DataFolder).absolutePath();
    const TFolderCheck Check = CheckFolder(HostFolder.toUtf8().toStdString(), EditContext());
    switch (Check.Problem) {
    case TFolderProblem::None:
        break;
    case TFolderProblem::Unreachable:
        return "no drive of " + FSettingsFilePath + " [Drives] reaches it";
    case TFolderProblem::ProgramFolder:
        return "it holds the data folder " + Data + ", with every password in it";
    default:
        return QString::fromUtf8(Check.Refusal);
    }
    // A non-empty value also marks this as a sharing run: LogStartLines and Close both go by it.
    FShareHostFolder = HostFolder.toUtf8().toStdString();
    FShareRights = Rights;
    // The policy gets the drive path found by the check, the form in which sessions name folders;
    // the host path is kept for the log lines.
    FPolicy.SetShare(Check.Path, Rights);
    // Shared from the window while the server runs: from the next login on.
    if (FInitialized) LogShare();
    // Before the start-up no line is written here, because LogStartLines will announce the share
    // when the server starts.
    emit ShareChanged();
    return {};
}

std::string TFtpHost::UserFilePath() const {
    return QDir(DataFolder).filePath("FTPUSERS.DAT").toUtf8().toStdString();
}

// Built afresh for each use, so that a check goes by the drive map in force.
TUserEditContext TFtpHost::EditContext() const {
    return UserEditContext(FServer->FileSystem.DriveMap(), DataFolder, FSettingsFilePath);
}

// Two guards: the file system is told the single files, and the policy is told the folders that no
// login may lead into. StartServer calls this before it listens, because the certificate names can
// have changed since the last start.
void TFtpHost::ProtectProgramFiles() {
    const QDir Data(DataFolder);
    // An absolute path does not depend on the working directory, and unlike a canonical one it can
    // be had for a file that does not exist yet, such as a certificate still to be made.
    const auto Host = [](const QString& Path) {
        return QFileInfo(Path).absoluteFilePath().toUtf8().toStdString();
    };
    std::vector<std::string> Files = {
        Host(Data.filePath("FTPUSERS.DAT")),
        Host(QString::fromUtf8(DataFolderLockPath(DataFolder))),
        Host(FSettingsFilePath),
        Host(Data.filePath(OwnCertificateName)),
        Host(Data.filePath(OwnKeyName)),
    };
    // Files named in the settings can lie anywhere, so they are added one by one. The program's
    // own pair stays in the list beside them, as an earlier key may still be in the data folder.
    for (const std::string& Named : {FTlsSettings.CertificateFile, FTlsSettings.KeyFile})
        if (!Named.empty()) Files.push_back(Host(QString::fromUtf8(Named)));
    FServer->FileSystem.ProtectHostFiles(Files);
    FPolicy.SetProgramFolders(
        FServer->FileSystem.DriveMap(),
        {Host(Data.absolutePath()), Host(QFileInfo(FSettingsFilePath).absolutePath())});
}

// Returns at once when already listening. A socket that fails comes out as an Exception whose text
// is meant for the user, which Step and MoveListener rely on.
void TFtpHost::StartServer() {
    // A server that listens already keeps listening, and its light stays green.
    if (FServer->Active()) return;
    // Whatever folder a user has, FTPUSERS.DAT, the settings and the key stay out of reach.
    ProtectProgramFiles();
    try {
        FServer->Start();
    } catch (const ESocketException& Error) {
        // The state is sent on failure too, before the exception leaves, so that whoever shows it
        // does not keep an outdated one.
        emit ServerStateChanged(FServer->Active());
        throw Exception(ListenFailure(Error));
    }
    emit ServerStateChanged(FServer->Active());
}

// Reads the port and address from the server, so it must be called while the values that failed
// are still set there.
std::string TFtpHost::ListenFailure(const ESocketException& Error) const {
    const std::string Port = FtpServicePort(FServer->Port);
    const std::string Where =
        "port " + Port + (FServer->Addr == DefaultListenAddress ? "" : " at " + FServer->Addr);
    const std::string Settings = FSettingsFilePath.toUtf8().toStdString();
    // The code is an errno value. The three cases with a known remedy name it; for the rest the
    // socket's own message has to do.
    switch (Error.Code()) {
    case EADDRINUSE:
        return "cannot listen on " + Where + ": another program uses it; choose another port " +
               "with --port or [Data] Port in " + Settings;
    case EACCES:
        return "cannot listen on " + Where + ": ports below 1024 need privileges. Use a port " +
               "from 1024 up (--port 2121), let the program bind low ports (sudo setcap " +
               "cap_net_bind_service=+ep " +
               QCoreApplication::applicationFilePath().toUtf8().toStdString() +
               "), or run it as the installed service (systemctl start ftpserv)";
    case EADDRNOTAVAIL:
        return "cannot listen on " + Where + ": " + FServer->Addr +
               " is no address of this machine; see [Data] Addr in " + Settings;
    default:
        return "cannot listen on " + Where + ": " + Error.Message();
    }
}

// Stop comes first, so that no new client arrives while the present ones are being disconnected.
// MoveListener calls Stop without DisconnectAll, because there the sessions are meant to stay.
void TFtpHost::StopServer() {
    FServer->Stop();
    FServer->DisconnectAll();
}

// ---------------------------------------------------------------- the start-up

bool TFtpHost::Step(const std::function<void()>& Body) {
    // An exception in Body ends here and becomes a false, which tells the caller to leave out the
    // steps that follow.
    if (HandleExceptions(Body)) return true;
    StartUpFailed();
    return false;
}

// When the run is not to end, the program stays open with FStartFailed set, and the server can
// still be started from the menu.
void TFtpHost::StartUpFailed() {
    FStartFailed = true;
    // Queued, so that the close does not run inside the start-up step that has just failed.
    if (EndWhenStartFails)
        QMetaObject::invokeMethod(
            this, [this] { emit CloseRequested(); }, Qt::QueuedConnection);
}

// The folder is claimed before anything else: a second copy must not open the log file or load the
// user table of the first.
bool TFtpHost::BeginStartUp() {
    if (FInitialized || !ClaimDataFolder()) return false;
    return Step([this] {
        // Opened first, so that the faults and notes written next also reach the file.
        if (KeepLogFile) OpenLogFile();
        // Named before anything listens, so no listener ever meets a value it cannot take.
        for (const std::string& Fault : SettingFaults(FSettingsFilePath))
            FLog.AppendStamped(Fault);
        // Notes gathered while claiming the folder, when there was no log file to take them yet.
        for (const std::string& Note : FSettingsNotes)
            FLog.AppendStamped(Note);
        FSettingsNotes.clear();
        FPassiveAddress->Start(FPassiveAddressSetting);
        FUsers.SetFilePath(UserFilePath());
        FUsers.Load();
        // Set only once the user table has been loaded. Close and Reload go by it, so a run whose
        // table failed does not write settings back or reload.
        FInitialized = true;
        WindowPlace = ReadWindowPlace(FSettingsFilePath);
    });
}

void TFtpHost::OpenLogFile() {
    TIniFile Ini(FSettingsFilePath);
    // A negative number of days counts as 0.
    const int Days = std::max(0, std::stoi(ReadSetting(Ini, SettingOf("Log", "KeepDays"))));
    FLogFile = std::make_unique<TLogFile>(DataFolder, Days);
    // The lines reach the file through this connection, so the ones written before it are not in
    // there. A file that cannot be opened is reported and does not stop the start-up.
    connect(&FLog, &TLogSink::LineAppended, this,
            [this](const QString& Line) { FLogFile->Write(Line); });
    if (!FLogFile->Error().isEmpty())
        FLog.AppendStamped("! The log is not kept in " + FLogFile->FilePath().toUtf8().toStdString() +
                           ": " + FLogFile->Error().toUtf8().toStdString());
}

bool TFtpHost::TakePortSetting() {
    return Step([this] {
        {
            // The inner block ends this TIniFile before the same file is opened again for writing.
            TIniFile Ini(FSettingsFilePath);
            FPortSetting = ReadSetting(Ini, SettingOf("Data", "Port"));
        }
        // With --port the file's value is not listened on, so a bad one does not stop the start.
        if (PortOverride.empty() && !IsPortSetting(FPortSetting))
            throw Exception(FSettingsFilePath.toUtf8().toStdString() +
                            " [Data] Port=" + FPortSetting + ": not a port number (1-65535)");
        // The file gets its own value back and not the override, which counts for this run alone.
        TIniFile(FSettingsFilePath).WriteString("Data", "Port", FPortSetting);
        FServer->Port = PortOverride.empty() ? FPortSetting : PortOverride;
    });
}

bool TFtpHost::OpenForTheRun() {
    // Without a lock (a folder where none can be made) the beacon is all that tells.
    if (AnotherCopyRuns()) {
        RefuseSecondCopy();
        return false;
    }
    // Only after the probe above, which would otherwise find this copy's own beacon.
    OpenCopyBeacon();
    OpenUserChannel();
    return true;
}

// A failed certificate leaves Tls empty and the start goes on; a failed listener throws, and Step
// reports it.
bool TFtpHost::Serve() {
    return Step([this] {
        // Not before: a second copy makes no certificate, and says nothing of it.
        FServer->Tls = LoadCertificate(FTlsSettings, DataFolder, [this](const std::string& Line) {
            FLog.AppendStamped(Line);
        });
        // Comes after the certificate, so that the server has its TLS context before the first
        // client can connect.
        StartServer();
        emit ClientCountChanged(FServer->ClientCount());
    });
}

void TFtpHost::StartUpAlone() {
    // Connected before the first step, since a failing step asks for the close through this
    // signal.
    connect(this, &TFtpHost::CloseRequested, this, [this] {
        Close();
        QCoreApplication::quit();
    });
    if (!BeginStartUp() || !TakePortSetting()) return;
    // The second half waits for the event loop, because quitting has no effect before a loop runs.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A run ended before its start-up finished stays ended, its server stopped.
            if (!FClosed && OpenForTheRun()) Serve();
        },
        Qt::QueuedConnection);
}

// Copies on the same folder must arrive at the same name, even through different links, hence the
// canonical path. That path is empty for a missing folder, so the absolute one stands in.
QString TFtpHost::CopyBeaconName() const {
    const QFileInfo Folder(DataFolder);
    const QString FullPath = Folder.exists() ? Folder.canonicalFilePath() : Folder.absoluteFilePath();
    const QByteArray Hash = QCryptographicHash::hash(FullPath.toUtf8(), QCryptographicHash::Sha256);
    // 32 hex digits and the 8 characters in front make 40, whatever the length of the folder's
    // path; local socket names have a length limit.
    return "ftpserv-" + QString::fromLatin1(Hash.toHex().left(32));
}

// A connection is answer enough. It is dropped on return without a word sent, which the other copy
// does not take as a request to raise its window.
bool TFtpHost::AnotherCopyRuns() const {
    QLocalSocket Probe;
    Probe.connectToServer(CopyBeaconName());
    return Probe.waitForConnected(SecondCopyProbeMs);
}

void TFtpHost::RaiseOtherCopy() const {
    QLocalSocket Request;
    Request.connectToServer(CopyBeaconName());
    // Without a beacon there is no window to reach, and the caller carries on without it.
    if (!Request.waitForConnected(SecondCopyProbeMs)) return;
    Request.write(RaiseWord);
    // The socket goes away on return, so the word must be out before that.
    Request.waitForBytesWritten(SecondCopyProbeMs);
}

void TFtpHost::OpenCopyBeacon() {
    FCopyBeacon = new QLocalServer(this);
    // Must be set before listening; it lets only the same user's processes connect.
    FCopyBeacon->setSocketOptions(QLocalServer::UserAccessOption);
    connect(FCopyBeacon, &QLocalServer::newConnection, this, [this] {
        // One signal can stand for several waiting callers, so the queue is emptied each time.
        while (QLocalSocket* Caller = FCopyBeacon->nextPendingConnection()) {
            connect(Caller, &QLocalSocket::readyRead, this, [this, Caller] {
                if (Caller->readAll().contains(RaiseWord)) emit RaiseRequested();
            });
            // Each caller is deleted when it hangs up, or every probe would leave a socket behind
            // for the rest of the run.
            connect(Caller, &QLocalSocket::disconnected, Caller, &QObject::deleteLater);
        }
    });
    // No copy answered, so a socket left behind by one that crashed is stale. Without the
    // beacon this copy runs all the same; a later copy just cannot find it.
    QLocalServer::removeServer(CopyBeaconName());
    FCopyBeacon->listen(CopyBeaconName());
}

// True means go on, which is not the same as having the lock: OpenUserChannel asks Locked() for
// that. Calling it again while the lock is held does nothing.
bool TFtpHost::ClaimDataFolder() {
    if (FDataFolderLock.Locked()) return true;
    // Only the default folder is created; one chosen elsewhere is taken as it is.
    if (DataFolder == DefaultDataFolder()) MakeDataFolder(DataFolder);
    switch (FDataFolderLock.TryLock(DataFolderLockPath(DataFolder))) {
    case TFileLock::TResult::Locked:
        return true;
    case TFileLock::TResult::Failed:
        // A folder we may not create the lock in: this copy runs as before there was a lock.
        FSettingsNotes.push_back("! No lock on the data folder " +
                                 DataFolder.toUtf8().toStdString() + ": " +
                                 FDataFolderLock.Error());
        return true;
    case TFileLock::TResult::Busy:
        break;
    }
    RefuseSecondCopy();
    return false;
}

void TFtpHost::RefuseSecondCopy() {
    const std::string InUse = DataFolderInUse(DataFolder);
    // Written in both cases, for a copy started from a terminal or by a service as well.
    WriteText(stderr, "ftpserv: " + InUse + "\n");
    FStartFailed = true;
    if (!EndWhenStartFails) {
        // Started from the desktop, where nobody reads standard error: the running copy's
        // window comes to the front, and a box says why this one goes.
        RaiseOtherCopy();
        ShowMessage(nullptr, TMessageKind::Information,
                    QString("Der Server läuft schon: %1. Sein Fenster ist nach vorn geholt.")
                        .arg(QString::fromStdString(InUse)));
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The signal goes first: a handler that calls quit asks for status 0, and the exit
            // after it puts 1 in its place.
            emit CloseRequested();
            // Outside the program's own loop (a test driving events) there is no status to give.
            if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(1);
        },
        Qt::QueuedConnection);
}

void TFtpHost::OpenUserChannel() {
    // Without the lock another copy may own the folder: its commands are not ours to take.
    if (!FDataFolderLock.Locked() || FUserChannel) return;
    // Each request is handed to Answer, and what that returns goes back as the reply.
    FUserChannel = new TUserChannel(
        DataFolder, [this](const TUserRequest& Request) { return Answer(Request); }, this);
    // A channel that cannot be opened costs the administration command only; the server runs on.
    if (const std::string Error = FUserChannel->Error(); !Error.empty())
        FLog.AppendStamped("! The administration command cannot reach this server: " + Error);
}

// The one place where administration commands are carried out. A reply holds whether it worked, a
// text, and for a list the users.
TUserReply TFtpHost::Answer(const TUserRequest& Request) {
    if (Request.Verb == TUserVerb::List) return {true, {}, ListUsers(FUsers.Table())};
    if (Request.Verb == TUserVerb::Anonymous) {
        // Checked before anything changes, as the code below takes any name other than "on" for
        // "off".
        if (const std::string Refusal = RequestRefusal(Request); !Refusal.empty())
            return {false, Refusal, {}};
        // The switch is thrown for this run even when the file cannot be written. The reply is
        // then still a success, but says that it lasts until the server ends.
        const std::string Error = SetAnonymousLogin(Request.Name == "on");
        FLog.AppendStamped("! Anonymous login " + Request.Name + " by the administration command");
        if (!Error.empty())
            return {true,
                    "anonymous login " + Request.Name + " until the server ends: " +
                        FSettingsFilePath.toUtf8().toStdString() + " cannot be written: " + Error,
                    {}};
        return {true, "anonymous login " + Request.Name, {}};
    }
    // The edit gets the same context that ShareFolder checks with, so one set of folder rules
    // serves both.
    const TUserEditResult Result = FUsers.Edit(Request, EditContext());
    if (!Result.Done) return {false, Result.Text, {}};
    FLog.AppendStamped("! User " + Request.Name + " " + Result.Action +
                       " by the administration command");
    return {true, Result.Text, {}};
}

void TFtpHost::ReleaseDataFolder() {
    // The channel closes before the lock is let go, or this copy could still take a command for a
    // folder that another one has claimed.
    if (FUserChannel) FUserChannel->Close();
    FDataFolderLock.Unlock();
}

// ---------------------------------------------------------------- the end

void TFtpHost::Close() {
    // Read by the queued half of StartUpAlone, which then opens no beacon and starts no server.
    FClosed = true;
    // Nothing keeps the run from ending. A user table that cannot be saved is reported, or
    // every edit since the start would be lost without a word; the rest of the close goes on.
    try {
        // A run that only shares a folder leaves the file as it found it, or without one.
        if (FShareHostFolder.empty() || FUsers.Unsaved()) FUsers.Save();
    } catch (const std::exception& Error) {
        // Reported and not passed on, so that the server is still stopped and the lock released.
        ShowException(Error);
    }
    try {
        // The server is stopped before the settings are written. An exception from either is
        // swallowed, because the steps below must run in any case.
        StopServer();
        // Settings that were never read (the user file failed) keep their values.
        if (FInitialized) WriteSettings();
    } catch (...) {
    }
    // A closed run is no running copy any more.
    if (FCopyBeacon) FCopyBeacon->close();
    // Last, since another copy may load the user table as soon as the lock is free, and by now it
    // has been saved.
    ReleaseDataFolder();
}

void TFtpHost::ShutDown() {
    // A second request while the sessions are finishing changes nothing; the first one's callback
    // ends the run.
    if (FShuttingDown) return;
    FShuttingDown = true;
    // Sessions get the grace period to finish, and the run ends in the callback, not on return
    // from here.
    FServer->ShutDownSessions(ShutDownGrace, [this] {
        emit CloseRequested();
        // Also ends a message box that is waiting for a click.
        QCoreApplication::quit();
    });
}

void TFtpHost::KeepWindowPlace(const TWindowPlace& Place) {
    WindowPlace = Place;
    // Without this mark WriteSettings leaves the [Window] values alone, so a run that never had a
    // window does not overwrite the stored place.
    FWindowPlaceKept = true;
}

void TFtpHost::WriteSettings() {
    TIniFile Ini(FSettingsFilePath);
    if (FWindowPlaceKept) {
        Ini.WriteInteger("Window", "Top", WindowPlace.Top);
        Ini.WriteInteger("Window", "Left", WindowPlace.Left);
        Ini.WriteInteger("Window", "Width", WindowPlace.Width);
        Ini.WriteInteger("Window", "Height", WindowPlace.Height);
        Ini.WriteInteger("Window", "RunMinimized", WindowPlace.RunMinimized ? 1 : 0);
    }
    // The setting and not the server's port is written, so neither --port nor a port picked by the
    // system gets into the file.
    Ini.WriteString("Data", "Port", FPortSetting);
}

// ---------------------------------------------------------------- the settings in force

void TFtpHost::ApplyServerSettings() {
    FServerSettings = ReadServerSettings(FSettingsFilePath);
    // The thread count and the implicit TLS port are taken here alone, when the host is made; a
    // reload keeps the values in force.
    FServer->TransferThreads = FServerSettings.TransferThreads;
    // Required before anything can start the server: without a certificate nobody logs in.
    FTlsSettings = ReadTlsSettings(FSettingsFilePath);
    FServer->ImplicitTlsPort = FTlsSettings.ImplicitPort;
    ApplyLiveSettings();
}

// Hands FServerSettings and FTlsSettings on to the server and the policy, so callers must have
// filled in both first. It is used at construction, after a reload and for the anonymous switch.
void TFtpHost::ApplyLiveSettings() {
    const TServerSettings& Settings = FServerSettings;
    FServer->MaxClients = Settings.MaxClients;
    FServer->Limits = Settings.Limits;
    FServer->AllowLinksOutOfHome = Settings.AllowLinksOutOfHome;
    FServer->PathStyle = Settings.PathStyle;
    FPolicy.SetWriteMayReplace(Settings.WriteMayReplace);
    // Compared before the new value is stored, and signalled only after the policy has it, so a
    // listener that asks the policy gets the new answer.
    const bool AnonymousSwitched = FAnonymousLogin != Settings.AnonymousLogin;
    FAnonymousLogin = Settings.AnonymousLogin;
    FPolicy.SetAnonymousAllowed(Settings.AnonymousLogin);
    if (AnonymousSwitched) emit AnonymousLoginChanged(Settings.AnonymousLogin);
    FServer->RequireTls = FTlsSettings.Require;
    FServer->RequireTlsResumption = FTlsSettings.RequireReuse;
    // A text that is no range sets 0 and 0, and does not leave the former range in force.
    const auto Range = ParsePortRange(Settings.PassivePorts);
    FServer->PassivePorts.SetRange(Range ? Range->first : 0, Range ? Range->second : 0);
    // Only noted here. BeginStartUp and ReloadSettings start the address work, the latter just
    // when the setting has changed.
    FPassiveAddressSetting = Settings.PassiveAddress;
}

// The running server is switched first, then the file. The result is the error of saving, empty
// when the file was written.
std::string TFtpHost::SetAnonymousLogin(bool On) {
    FServerSettings.AnonymousLogin = On;
    ApplyLiveSettings();
    TIniFile Ini(FSettingsFilePath);
    Ini.WriteInteger("Users", "Anonymous", On ? 1 : 0);
    return Ini.Save();
}

void TFtpHost::Reload() {
    // Nothing has been read before the start-up, and nothing is served any more at the end.
    if (!FInitialized || FShuttingDown) return;
    // The two halves are independent: a user table that cannot be read is logged inside, and the
    // settings are still reloaded.
    ReloadUserTable();
    ReloadSettings();
}

// Returns a value only when the listener was refused its new address or port, with the data of
// that refusal.
std::optional<TListenRefusal> TFtpHost::TakeSettings(bool PortChanged) {
    if (FShuttingDown) return std::nullopt;
    // Both must be remembered now, because the override is cleared and ReloadSettings overwrites
    // the port setting.
    const std::string OldPortSetting = FPortSetting;
    const std::string OldOverride = PortOverride;
    // The port typed is the port meant: it takes the place of this run's --port.
    if (PortChanged) PortOverride.clear();
    const std::optional<TListenRefusal> Refusal = ReloadSettings();
    // A port the server could not listen on is not kept, or the next start would try it again:
    // the file and the run are back on the port served.
    if (Refusal && PortChanged) {
        // Say the server runs on 2121 and the port typed is refused: MoveListener has gone back to
        // 2121, and here the setting, the override and the file follow it. Otherwise the close
        // would write the refused port.
        FPortSetting = OldPortSetting;
        PortOverride = OldOverride;
        TIniFile(FSettingsFilePath).WriteString("Data", "Port", FPortSetting);
    }
    return Refusal;
}

void TFtpHost::ReloadUserTable() {
    std::string Changes;
    try {
        // A failure leaves through the catch, so the line about changes is written only for a
        // reload that succeeded.
        Changes = FUsers.Reload();
    } catch (const std::exception& Error) {
        FLog.AppendStamped(
            std::string("! Reloading FTPUSERS.DAT failed, the users in force stay: ") +
            Error.what());
        return;
    }
    FLog.AppendStamped("! Reloaded FTPUSERS.DAT: " + Changes);
}

// Reads the file beside the values in force, logs the differences, applies what can change during
// a run, and moves the listener last, when everything else is already in place.
std::optional<TListenRefusal> TFtpHost::ReloadSettings() {
    // Taken before anything is replaced; the comparison further down needs the old values.
    const std::vector<TSettingValue> Before =
        SettingValues(FServerSettings, FTlsSettings, FPortSetting, FAddrSetting,
                      FServer->FileSystem.DriveMap(), PortOverride.empty());
    TServerSettings Server = ReadServerSettings(FSettingsFilePath);
    TTlsSettings Tls = ReadTlsSettings(FSettingsFilePath);
    std::string Port, Addr;
    {
        TIniFile Ini(FSettingsFilePath);
        Port = ReadSetting(Ini, SettingOf("Data", "Port"));
        Addr = ReadSetting(Ini, SettingOf("Data", "Addr"));
    }
    // A port that is none leaves the listener where it is, and the file's value for the user
    // to mend.
    if (PortOverride.empty() && !IsPortSetting(Port)) {
        // A stopped server has no listening port, so its setting is named instead.
        const std::string Where =
            FServer->Active() ? std::to_string(FServer->ListeningPort()) : FServer->Port;
        FLog.AppendStamped("! " + FIniFileName.toUtf8().toStdString() + " [Data] Port=" + Port +
                           ": not a port (1 to 65535 or ftp); staying on port " + Where);
        // From here on the bad port looks like no change: it is not listed as one, and the
        // listener stays put.
        Port = FPortSetting;
    }
    // Built before the values for the next start are put back below, or a new certificate or
    // thread count would not show up as a change.
    const std::vector<TSettingValue> After = SettingValues(
        Server, Tls, Port, Addr, ReadDriveMap(FSettingsFilePath), PortOverride.empty());
    const std::vector<std::string> Live = SettingChanges(Before, After, true);
    const std::vector<std::string> Later = SettingChanges(Before, After, false);
    for (const std::string& Fault : SettingFaults(FSettingsFilePath))
        FLog.AppendStamped(Fault);

    // What counts only at the next start keeps the value in force until then.
    Server.TransferThreads = FServerSettings.TransferThreads;
    // The certificate pair and the implicit port are put back together, so that FTlsSettings goes
    // on describing the TLS set-up the run started with.
    Tls.CertificateFile = FTlsSettings.CertificateFile;
    Tls.KeyFile = FTlsSettings.KeyFile;
    Tls.ImplicitPort = FTlsSettings.ImplicitPort;
    // Must be asked before FServerSettings is replaced, after which both sides would be equal.
    const bool PassiveAddressChanged = Server.PassiveAddress != FServerSettings.PassiveAddress;
    FServerSettings = Server;
    FTlsSettings = Tls;
    ApplyLiveSettings();
    // The server is told only now that ApplyLiveSettings has given it the new limits.
    FServer->LimitsChanged();
    if (PassiveAddressChanged) FPassiveAddress->Start(FPassiveAddressSetting);

    if (!Live.empty()) FLog.AppendStamped("! Reloaded ftpserv.ini: " + Joined(Live));
    if (!Later.empty())
        FLog.AppendStamped("! Reloaded ftpserv.ini, for the next start: " + Joined(Later));
    if (Live.empty() && Later.empty()) FLog.AppendStamped("! Reloaded ftpserv.ini: no change");

    // The port as the file has it is what the close writes back, whatever is listened on.
    const bool PortMoves = PortOverride.empty() && Port != FPortSetting;
    FPortSetting = Port;
    // The address is compared with the file's last value, not with the one served, so a refused
    // address is not tried again by a reload that finds nothing new. A new address moves the
    // listener under --port too, on that same port.
    if (Addr != FAddrSetting || PortMoves) {
        FAddrSetting = Addr;
        return MoveListener(Addr, PortOverride.empty() ? Port : PortOverride);
    }
    return std::nullopt;
}

// Tries the new place and returns to the old one if that fails. The result tells of the failed
// attempt, and is empty when the move worked or the server was stopped.
std::optional<TListenRefusal> TFtpHost::MoveListener(const std::string& Addr,
                                                     const std::string& Port) {
    const std::string OldAddr = FServer->Addr;
    // Back on the port clients know, also when the system chose it ("0").
    const std::string OldPort =
        FServer->Active() ? std::to_string(FServer->ListeningPort()) : FServer->Port;
    FServer->Addr = Addr;
    FServer->Port = Port;
    // A server stopped from the menu takes them at its next start.
    if (!FServer->Active()) return std::nullopt;
    // The old listener must be gone first: where only the address changes, both would want the
    // same port.
    FServer->Stop();
    // A log entry is one line, so each line break becomes a colon and a space. The replacement
    // contains no break, so the search comes to an end.
    const auto OneLine = [](std::string Text) {
        for (std::size_t At; (At = Text.find("\r\n")) != std::string::npos;)
            Text.replace(At, 2, ": ");
        return Text;
    };
    TListenRefusal Refusal{Addr, Port, 0, {}};
    try {
        // Start is called directly, not through StartServer, which would turn the socket error
        // into text and lose its code.
        FServer->Start();
        emit ServerStateChanged(FServer->Active());
        return std::nullopt;
    } catch (const ESocketException& Error) {
        Refusal.Code = Error.Code();
        Refusal.Message = Error.Message();
        // Logged before the old values return, because ListenFailure reads the address and port
        // from the server.
        FLog.AppendStamped("! Cannot listen on " + Addr + " port " + Port + " (" +
                           OneLine(ListenFailure(Error)) + "), back on " + OldAddr + " port " +
                           OldPort);
    }
    FServer->Addr = OldAddr;
    FServer->Port = OldPort;
    try {
        // If the old place cannot be had again either, that is logged and the server stays
        // stopped. The caller still gets the refusal of the new place.
        StartServer();
    } catch (const std::exception& Error) {
        FLog.AppendStamped("! Cannot listen on " + OldAddr + " port " + OldPort + " (" +
                           OneLine(Error.what()) + ")");
    }
    return Refusal;
}
