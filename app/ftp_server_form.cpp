// The main window: components, start-up and close, the activity log and the server's state.
#include "app/ftp_server_form.h"

#include "app/certificate.h"

#include "app/indicator_image.h"
#include "app/message_box.h"
#include "app/sessions_view.h"
#include "app/settings.h"
#include "app/transfer_line.h"
#include "app/user_admin_window.h"
#include "app/user_channel.h"
#include "app/user_edit.h"
#include "platform/sysutils.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShowEvent>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

constexpr int DesignLeft = 267;
constexpr int DesignTop = 244;
constexpr int DesignWidth = 392;
constexpr int DesignHeight = 273;
constexpr int MinimumWidth = 310;
constexpr int MinimumHeight = 250;
constexpr int SecondCopyProbeMs = 1000;
// How long the end waits for clients to take their 421 and close.
constexpr auto ShutDownGrace = std::chrono::seconds(3);

std::string Joined(const std::vector<std::string>& Parts) {
    std::string Text;
    for (const std::string& Part : Parts)
        Text += (Text.empty() ? "" : ", ") + Part;
    return Text;
}

QEvent::Type StartupEventType() {
    return static_cast<QEvent::Type>(QEvent::User + MSG_STARTUP);
}

} // namespace

TFtpServerForm::TFtpServerForm(QWidget* Parent)
    : QMainWindow(Parent), FtpServer(std::make_unique<TFtpServer>()) {
    setObjectName("FtpServerForm");
    setWindowTitle(DesignCaption);
    move(DesignLeft, DesignTop);
    resize(DesignWidth, DesignHeight);
    DataFolder = QCoreApplication::applicationDirPath();
    CreateComponents();
    CreateMenu();
    FtpServer->Port = DefaultPort;
    FtpServer->Banner = "220 Hollimer FTP Server ready";
    FtpServer->MaxClients = 0;
    FtpServer->UserData = 0;
    PassiveAddress = new TPassiveAddress(
        *FtpServer, [this](const std::string& Line) { AppendLog(LogStamp() + " " + Line); }, this);
    AssignServerEvents();
    connect(&Log, &TLogSink::LineAppended, this, &TFtpServerForm::ShowLogLine);
    FormCreate();
}

// The server goes first, while the window its handlers write to is still whole.
TFtpServerForm::~TFtpServerForm() {
    FtpServer.reset();
}

void TFtpServerForm::CreateComponents() {
    auto* Client = new QWidget(this);
    setCentralWidget(Client);
    auto* Layout = new QVBoxLayout(Client);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);

    StatusPanel = new QFrame(Client);
    StatusPanel->setObjectName("StatusPanel");
    StatusPanel->setFrameShape(QFrame::Panel);
    StatusPanel->setFrameShadow(QFrame::Raised);
    StatusPanel->setFixedHeight(41);
    GreenImage = new TIndicatorImage(QColor(0, 200, 0), StatusPanel);
    GreenImage->setObjectName("GreenImage");
    GreenImage->move(16, 12);
    GreenImage->OnDblClick = [this] { ImagesDblClick(); };
    RedImage = new TIndicatorImage(QColor(220, 0, 0), StatusPanel);
    RedImage->setObjectName("RedImage");
    RedImage->OnDblClick = [this] { ImagesDblClick(); };
    ClientCountLabel = new QLabel("Kein User im System", StatusPanel);
    ClientCountLabel->setObjectName("ClientCountLabel");
    ClientCountLabel->setGeometry(44, 12, 185, 17);
    StartMinimizedCheckBox = new QCheckBox("Starte Minimiert", StatusPanel);
    StartMinimizedCheckBox->setObjectName("StartMinimizedCheckBox");
    StartMinimizedCheckBox->move(236, 12);
    StartMinimizedCheckBox->adjustSize();

    MainTabs = new QTabWidget(Client);
    MainTabs->setObjectName("MainTabs");
    InfoMemo = new QPlainTextEdit(MainTabs);
    InfoMemo->setObjectName("InfoMemo");
    QFont Courier("Courier New", 8);
    Courier.setStyleHint(QFont::TypeWriter);
    InfoMemo->setFont(Courier);
    QPalette Silver = InfoMemo->palette();
    Silver.setColor(QPalette::Base, QColor(192, 192, 192));
    InfoMemo->setPalette(Silver);
    InfoMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    InfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    InfoMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    SessionsTable = new TSessionsTable(*FtpServer, MainTabs);
    MainTabs->addTab(InfoMemo, "Protokoll");
    MainTabs->addTab(SessionsTable, "Sitzungen");

    Layout->addWidget(StatusPanel);
    Layout->addWidget(MainTabs, 1);
}

void TFtpServerForm::CreateMenu() {
    auto Item = [this](QMenu* Menu, const char* Name, const char* Text,
                       void (TFtpServerForm::*Click)()) {
        QAction* Action = Menu->addAction(Text);
        Action->setObjectName(Name);
        connect(Action, &QAction::triggered, this,
                [this, Click] { HandleExceptions([this, Click] { (this->*Click)(); }); });
        return Action;
    };
    menuBar()->setObjectName("MainMenu");
    FileMenu = menuBar()->addMenu("Datei");
    FileMenu->setObjectName("FileMenu");
    StartServerAction =
        Item(FileMenu, "StartServerAction", "&Start Server", &TFtpServerForm::StartServerClick);
    StopServerAction =
        Item(FileMenu, "StopServerAction", "S&top Server", &TFtpServerForm::StopServerClick);
    SettingsAction =
        Item(FileMenu, "SettingsAction", "Einstellungen", &TFtpServerForm::SettingsClick);
    FileMenuSeparator = FileMenu->addSeparator();
    FileMenuSeparator->setObjectName("FileMenuSeparator");
    QuitAction = Item(FileMenu, "QuitAction", "Beenden", &TFtpServerForm::QuitClick);
    ToolsMenu = menuBar()->addMenu("&Tools");
    ToolsMenu->setObjectName("ToolsMenu");
    ClearDisplayAction =
        Item(ToolsMenu, "ClearDisplayAction", "Lösche Display", &TFtpServerForm::ClearDisplayClick);
    UserAdminAction =
        Item(ToolsMenu, "UserAdminAction", "Benutzerverwaltung", &TFtpServerForm::UserAdminClick);
    AboutAction = menuBar()->addAction("Über");
    AboutAction->setObjectName("AboutAction");
    connect(AboutAction, &QAction::triggered, this,
            [this] { HandleExceptions([this] { AboutClick(); }); });
}

void TFtpServerForm::AssignServerEvents() {
    TFtpServer& Server = *FtpServer;
    Server.OnStart = std::bind_front(&TFtpServerForm::FtpServerStart, this);
    Server.OnStop = std::bind_front(&TFtpServerForm::FtpServerStop, this);
    Server.OnClientConnect = std::bind_front(&TFtpServerForm::FtpServerClientConnect, this);
    Server.OnClientDisconnect = std::bind_front(&TFtpServerForm::FtpServerClientDisconnect, this);
    Server.OnStorSessionConnected =
        std::bind_front(&TFtpServerForm::FtpServerStorSessionConnected, this);
    Server.OnStorSessionClosed = std::bind_front(&TFtpServerForm::FtpServerStorSessionClosed, this);
    Server.OnRetrSessionConnected =
        std::bind_front(&TFtpServerForm::FtpServerRetrSessionConnected, this);
    Server.OnRetrSessionClosed = std::bind_front(&TFtpServerForm::FtpServerRetrSessionClosed, this);
    Server.OnRetrDataSent = std::bind_front(&TFtpServerForm::FtpServerRetrDataSent, this);

    // The access policy decides and logs its refusals; what was done is logged once it is.
    Server.OnAuthenticate = [this](TFtpServer*, TFtpCtrlSocket* Client, const std::string& UserName,
                                   const std::string& Password, bool& Authenticated) {
        Authenticated = Logged(Policy.Authenticate(*Client, UserName, Password));
    };
    Server.OnChangeDirectory = [this](TFtpServer*, TFtpCtrlSocket* Client, const std::string&,
                                      bool& Allowed) {
        Allowed = Logged(Policy.EnterDirectory(*Client));
    };
    Server.OnValidateGet = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                  bool& Allowed) {
        Allowed = Logged(Policy.Download(*Client, FilePath));
        if (Allowed) AppendLogLine(VirtualFolder.SupplyFile(*Client, FilePath));
    };
    Server.OnValidatePut = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                  bool& Allowed) {
        Allowed = Logged(Policy.Upload(*Client, FilePath));
    };
    Server.OnValidateReplace = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                      bool& Allowed) {
        Allowed = Logged(Policy.Replace(*Client, FilePath));
    };
    Server.OnValidateDele = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string& FilePath,
                                   bool& Allowed) {
        Allowed = Logged(Policy.Delete(*Client, FilePath));
    };
    Server.OnMakeDirectory = [this](TFtpServer*, TFtpCtrlSocket* Client,
                                    const std::string& Directory, bool& Allowed) {
        Allowed = Logged(Policy.MakeDirectory(*Client, Directory));
    };
    Server.OnActionDone = [this](TFtpServer*, TFtpCtrlSocket* Client, TFtpAction Action,
                                 const std::string& Path, const std::string& NewPath,
                                 bool Succeeded) {
        AppendLog(LogStamp() + " " + Policy.ActionLine(*Client, Action, Path, NewPath, Succeeded));
    };
    Server.OnTransferDone = [this](TFtpServer*, TFtpCtrlSocket* Client,
                                   const TFtpTransfer& Transfer) {
        AppendLog(LogStamp() + " ! " +
                  TransferLine(Transfer, Client->UserName, Client->GetPeerAddr()));
    };

    Server.OnGeneratedDirectory = [this](TFtpServer*, TFtpCtrlSocket*, const std::string& Directory,
                                         bool& Generated) {
        Generated = VirtualFolder.Generates(Directory);
    };
    Server.OnBuildDirectory = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string&,
                                     bool Detailed) {
        AppendLogLine(VirtualFolder.SupplyListing(*Client, Detailed));
    };
    Server.OnBuildFactsListing = [this](TFtpServer*, TFtpCtrlSocket* Client, std::string&) {
        AppendLogLine(VirtualFolder.SupplyFactsListing(*Client));
    };
    Server.OnGetRights = [this](TFtpServer*, TFtpCtrlSocket* Client, std::uint8_t& Rights) {
        Rights = Policy.Rights(*Client);
    };
    Server.OnLimitReached = std::bind_front(&TFtpServerForm::FtpServerLimitReached, this);
    Server.OnClientSecured = [this](TFtpServer*, TFtpCtrlSocket* Client) {
        AppendLog(LogStamp() + " ! " + Client->GetPeerAddr() + " switched to " +
                  Client->TlsDescription());
    };
}

bool TFtpServerForm::Logged(const TPolicyDecision& Decision) {
    if (!Decision.LogLine.empty()) AppendLog(LogStamp() + " " + Decision.LogLine);
    return Decision.Allowed;
}

void TFtpServerForm::AppendLogLine(const std::string& Line) {
    if (!Line.empty()) AppendLog(Line);
}

void TFtpServerForm::FormCreate() {
    IniFileName = IniFileNameOf(QCoreApplication::applicationFilePath());
    SettingsFilePath = ConfigFolder() + "/" + IniFileName;
    // The drive map and the address are in place before anything can start the server, also
    // when the rest of the start-up fails and the server is started from the menu.
    FtpServer->FileSystem.SetDriveMap(ReadDriveMap(SettingsFilePath));
    FAddrSetting = TIniFile(SettingsFilePath).ReadString("Data", "Addr", DefaultListenAddress);
    FtpServer->Addr = FAddrSetting;
    ApplyServerSettings();
    InfoMemo->clear();
    KeptLogLines = ReadLogLines(SettingsFilePath);
    RedImage->move(GreenImage->pos());
    ShowServerState();
}

bool TFtpServerForm::event(QEvent* Event) {
    if (Event->type() == StartupEventType()) {
        // A window closed before its start-up finished stays closed, its server stopped.
        if (FClosed) return true;
        if (!HandleExceptions([this] { WMStartup(); })) StartupFailed();
        return true;
    }
    return QMainWindow::event(Event);
}

void TFtpServerForm::showEvent(QShowEvent* Event) {
    QMainWindow::showEvent(Event);
    // The window system's show events (un-minimizing) are no showing of the window.
    if (Event->spontaneous()) return;
    if (!HandleExceptions([this] { FormShow(); })) StartupFailed();
}

void TFtpServerForm::closeEvent(QCloseEvent* Event) {
    FClosed = true;
    FormClose();
    // A closed window is no running copy any more.
    if (FCopyBeacon) FCopyBeacon->close();
    ReleaseDataFolder();
    Event->accept();
}

void TFtpServerForm::ApplyServerSettings() {
    FServerSettings = ReadServerSettings(SettingsFilePath);
    FtpServer->TransferThreads = FServerSettings.TransferThreads;
    // Required before anything can start the server: without a certificate nobody logs in.
    FTlsSettings = ReadTlsSettings(SettingsFilePath);
    FtpServer->ImplicitTlsPort = FTlsSettings.ImplicitPort;
    ApplyLiveSettings();
}

void TFtpServerForm::ApplyLiveSettings() {
    const TServerSettings& Settings = FServerSettings;
    FtpServer->MaxClients = Settings.MaxClients;
    FtpServer->Limits = Settings.Limits;
    FtpServer->AllowLinksOutOfHome = Settings.AllowLinksOutOfHome;
    Policy.SetWriteMayReplace(Settings.WriteMayReplace);
    FtpServer->RequireTls = FTlsSettings.Require;
    FtpServer->RequireTlsResumption = FTlsSettings.RequireReuse;
    const auto Range = ParsePortRange(Settings.PassivePorts);
    FtpServer->PassivePorts.SetRange(Range ? Range->first : 0, Range ? Range->second : 0);
    if (!Range && !Settings.PassivePorts.empty())
        FSettingsNotes.push_back("! PassivePorts " + Settings.PassivePorts +
                                 " is no range such as 50000-50100: any port is used");
    FPassiveAddressSetting = Settings.PassiveAddress;
}

void TFtpServerForm::FormShow() {
    if (Initialized) return;
    if (!ClaimDataFolder()) return;
    for (const std::string& Note : FSettingsNotes)
        AppendLog(LogStamp() + " " + Note);
    PassiveAddress->Start(FPassiveAddressSetting);
    LoadUserTable();
    Initialized = true;
    setWindowTitle(StartingCaption);
    // Out of sight until the start-up has finished.
    move(-width(), y());
    int RunMinimized = 0;
    {
        TIniFile Ini(SettingsFilePath);
        SavedTop = Ini.ReadInteger("Window", "Top", y());
        SavedLeft = Ini.ReadInteger("Window", "Left", x());
        SavedWidth = Ini.ReadInteger("Window", "Width", width());
        SavedHeight = Ini.ReadInteger("Window", "Height", height());
        RunMinimized = Ini.ReadInteger("Window", "RunMinimized", 0);
    }
    ReadPortSetting();
    if (PortOverride.empty() && !IsPortSetting(ServerPort))
        throw Exception(SettingsFilePath.toLocal8Bit().toStdString() +
                        " [Data] Port=" + ServerPort + ": not a port number (1-65535)");
    WritePortSetting();
    FtpServer->Port = PortOverride.empty() ? ServerPort : PortOverride;

    if (SavedLeft < 0) SavedLeft = 0;
    if (SavedTop < 0) SavedTop = 0;
    if (SavedWidth < MinimumWidth) SavedWidth = MinimumWidth;
    if (SavedHeight < MinimumHeight) SavedHeight = MinimumHeight;
    const QSize Screen = QGuiApplication::primaryScreen()->size();
    if (Screen.width() < SavedLeft + SavedWidth) SavedLeft = Screen.width() - SavedWidth;
    if (Screen.height() < SavedTop + SavedHeight) SavedTop = Screen.height() - SavedHeight;

    StartMinimizedCheckBox->setChecked(RunMinimized != 0);
    QCoreApplication::postEvent(this, new QEvent(StartupEventType()));
}

void TFtpServerForm::WMStartup() {
    if (StartMinimizedCheckBox->isChecked()) showMinimized();
    move(SavedLeft, SavedTop);
    resize(SavedWidth, SavedHeight);
    if (AnotherCopyRuns()) {
        // Nobody sees this copy go; a run without a display learns why on standard error.
        std::fputs("ftpserv: Server already running. Shutdown.\n", stderr);
        close();
        return;
    }
    setWindowTitle(RunningCaption);
    OpenCopyBeacon();
    OpenUserChannel();
    repaint();
    // Not before: a second copy makes no certificate, and says nothing of it.
    FtpServer->Tls = LoadCertificate(FTlsSettings, DataFolder, [this](const std::string& Line) {
        AppendLog(LogStamp() + " " + Line);
    });
    StartServer();
    UpdateClientCount();
}

void TFtpServerForm::FormClose() {
    // Nothing keeps the window from closing. A user table that cannot be saved is reported, or
    // every edit since the start would be lost without a word; the rest of the close goes on.
    try {
        // A run that only shares a folder leaves the file as it found it, or without one.
        if (FShareHostFolder.empty() || Users.Unsaved()) SaveUserTable();
    } catch (const std::exception& Error) {
        ShowException(Error);
    }
    try {
        StopServer();
        // Settings that were never read (the user file failed) keep their values.
        if (Initialized) WriteSettings();
    } catch (...) {
    }
}

void TFtpServerForm::ShutDown() {
    if (FShuttingDown) return;
    FShuttingDown = true;
    FtpServer->ShutDownSessions(ShutDownGrace, [this] {
        close();
        // Also ends a message box that is waiting for a click.
        QCoreApplication::quit();
    });
}

void TFtpServerForm::WriteSettings() {
    TIniFile Ini(SettingsFilePath);
    Ini.WriteInteger("Window", "Top", y());
    Ini.WriteInteger("Window", "Left", x());
    Ini.WriteInteger("Window", "Width", width());
    Ini.WriteInteger("Window", "Height", height());
    Ini.WriteInteger("Window", "RunMinimized", StartMinimizedCheckBox->isChecked() ? 1 : 0);
    Ini.WriteString("Data", "Port", ServerPort);
}

void TFtpServerForm::StartupFailed() {
    FStartFailed = true;
    if (CloseWhenStartFails)
        QMetaObject::invokeMethod(
            this, [this] { close(); }, Qt::QueuedConnection);
}

QString TFtpServerForm::CopyBeaconName() const {
    const QFileInfo Settings(SettingsFilePath);
    const QString FullPath =
        Settings.exists() ? Settings.canonicalFilePath() : Settings.absoluteFilePath();
    const QByteArray Hash = QCryptographicHash::hash(FullPath.toUtf8(), QCryptographicHash::Sha256);
    return "ftpserv-" + QString::fromLatin1(Hash.toHex().left(32));
}

bool TFtpServerForm::AnotherCopyRuns() const {
    QLocalSocket Probe;
    Probe.connectToServer(CopyBeaconName());
    return Probe.waitForConnected(SecondCopyProbeMs);
}

void TFtpServerForm::OpenCopyBeacon() {
    FCopyBeacon = new QLocalServer(this);
    FCopyBeacon->setSocketOptions(QLocalServer::UserAccessOption);
    connect(FCopyBeacon, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* Probe = FCopyBeacon->nextPendingConnection())
            Probe->deleteLater();
    });
    // No copy answered, so a socket left behind by one that crashed is stale. Without the
    // beacon this copy runs all the same; a later copy just cannot find it.
    QLocalServer::removeServer(CopyBeaconName());
    FCopyBeacon->listen(CopyBeaconName());
}

bool TFtpServerForm::ClaimDataFolder() {
    if (FDataFolderLock.Locked()) return true;
    switch (FDataFolderLock.TryLock(DataFolderLockPath(DataFolder))) {
    case TFileLock::TResult::Locked:
        return true;
    case TFileLock::TResult::Failed:
        // A folder we may not create the lock in: this copy runs as before there was a lock.
        FSettingsNotes.push_back("! No lock on the data folder " +
                                 DataFolder.toLocal8Bit().toStdString() + ": " +
                                 FDataFolderLock.Error());
        return true;
    case TFileLock::TResult::Busy:
        break;
    }
    // A copy with the same settings says what it always said.
    const bool SameSettings = AnotherCopyRuns();
    if (SameSettings)
        std::fputs("ftpserv: Server already running. Shutdown.\n", stderr);
    else
        std::fprintf(stderr, "ftpserv: %s\n", DataFolderInUse(DataFolder).c_str());
    FStartFailed = !SameSettings;
    QMetaObject::invokeMethod(
        this,
        [this] {
            close();
            // Outside the program's own loop (a test driving events) there is no status to give.
            if (FStartFailed && QThread::currentThread()->loopLevel() > 0)
                QCoreApplication::exit(1);
        },
        Qt::QueuedConnection);
    return false;
}

void TFtpServerForm::OpenUserChannel() {
    // Without the lock another copy may own the folder: its commands are not ours to take.
    if (!FDataFolderLock.Locked() || FUserChannel) return;
    FUserChannel = new TUserChannel(*this, this);
    if (const std::string Error = FUserChannel->Error(); !Error.empty())
        AppendLog(LogStamp() + " ! The administration command cannot reach this server: " + Error);
}

void TFtpServerForm::ReleaseDataFolder() {
    if (FUserChannel) FUserChannel->Close();
    FDataFolderLock.Unlock();
}

void TFtpServerForm::ProtectProgramFiles() {
    const QDir Data(DataFolder);
    const auto Host = [](const QString& Path) {
        return QFileInfo(Path).absoluteFilePath().toLocal8Bit().toStdString();
    };
    std::vector<std::string> Files = {
        Host(Data.filePath("FTPUSERS.DAT")),
        Host(QString::fromLocal8Bit(DataFolderLockPath(DataFolder))),
        Host(SettingsFilePath),
        Host(Data.filePath(OwnCertificateName)),
        Host(Data.filePath(OwnKeyName)),
    };
    for (const std::string& Named : {FTlsSettings.CertificateFile, FTlsSettings.KeyFile})
        if (!Named.empty()) Files.push_back(Host(QString::fromLocal8Bit(Named)));
    FtpServer->FileSystem.ProtectHostFiles(Files);
    Policy.SetProgramFolders(FtpServer->FileSystem.DriveMap(),
                             {Host(Data.absolutePath()),
                              Host(QFileInfo(SettingsFilePath).absolutePath())});
}

void TFtpServerForm::StartServer() {
    // A server that listens already keeps listening, and its light stays green.
    if (FtpServer->Active()) return;
    // Whatever folder a user has, FTPUSERS.DAT, the settings and the key stay out of reach.
    ProtectProgramFiles();
    try {
        FtpServer->Start();
    } catch (const ESocketException& Error) {
        ShowServerState();
        throw Exception(ListenFailure(Error));
    }
    ShowServerState();
}

void TFtpServerForm::ShowServerState() {
    const bool Listening = FtpServer->Active();
    GreenImage->setVisible(Listening);
    RedImage->setVisible(!Listening);
    StartServerAction->setEnabled(!Listening);
    StopServerAction->setEnabled(Listening);
}

std::string TFtpServerForm::ListenFailure(const ESocketException& Error) const {
    const std::string Port = FtpServicePort(FtpServer->Port);
    const std::string Where =
        "port " + Port + (FtpServer->Addr == DefaultListenAddress ? "" : " at " + FtpServer->Addr);
    const std::string Settings = SettingsFilePath.toLocal8Bit().toStdString();
    switch (Error.Code()) {
    case EADDRINUSE:
        return "cannot listen on " + Where + ": another program uses it; choose another port " +
               "with --port or [Data] Port in " + Settings;
    case EACCES:
        return "cannot listen on " + Where + ": ports below 1024 need privileges. Use a port " +
               "from 1024 up (--port 2121), let the program bind low ports (sudo setcap " +
               "cap_net_bind_service=+ep " +
               QCoreApplication::applicationFilePath().toLocal8Bit().toStdString() +
               "), or run it as the installed service (systemctl start ftpserv)";
    case EADDRNOTAVAIL:
        return "cannot listen on " + Where + ": " + FtpServer->Addr +
               " is no address of this machine; see [Data] Addr in " + Settings;
    default:
        return "cannot listen on " + Where + ": " + Error.Message();
    }
}

void TFtpServerForm::StopServer() {
    FtpServer->Stop();
    FtpServer->DisconnectAll();
}

void TFtpServerForm::UpdateClientCount() {
    const std::int32_t Count = FtpServer->ClientCount();
    ClientCountLabel->setText(Count == 0 ? QString("Kein User im System")
                                         : QString::number(Count) + " User");
}

void TFtpServerForm::AppendLog(const std::string& Line) {
    Log.Append(Line);
}

void TFtpServerForm::ShowLogLine(const QString& Text) {
    // Nobody reads a window without a display: standard output (the journal) keeps the lines.
    if (LogToStdout) return;
    // An appended line is no edit of the user's: Ctrl+Z must not take log lines away, and the
    // undo history must not grow with every line. What the user types stays undoable until then.
    QTextDocument* Document = InfoMemo->document();
    Document->setUndoRedoEnabled(false);
    InfoMemo->appendPlainText(Text);
    // The oldest lines go, or a flood of sessions would fill the memory. Not through the
    // document's own block limit: that turns undo off for good, also for what the user types.
    if (const int Surplus = Document->blockCount() - KeptLogLines; Surplus > 0) {
        QTextCursor Oldest(Document);
        Oldest.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, Surplus);
        Oldest.removeSelectedText();
    }
    Document->setUndoRedoEnabled(true);
}

std::string TFtpServerForm::LogStamp() {
    return TLogSink::Stamp();
}

void TFtpServerForm::ReadPortSetting() {
    TIniFile Ini(SettingsFilePath);
    ServerPort = Ini.ReadString("Data", "Port", DefaultPort);
}

void TFtpServerForm::WritePortSetting() {
    TIniFile Ini(SettingsFilePath);
    Ini.WriteString("Data", "Port", ServerPort);
}

std::string TFtpServerForm::UserFilePath() const {
    return QDir(DataFolder).filePath("FTPUSERS.DAT").toLocal8Bit().toStdString();
}

void TFtpServerForm::LoadUserTable() {
    Users.SetFilePath(UserFilePath());
    Users.Load();
}

void TFtpServerForm::SaveUserTable() {
    Users.Save();
}

void TFtpServerForm::ImagesDblClick() {
    if (FtpServer->Active())
        StopServer();
    else
        StartServer();
}

void TFtpServerForm::StartServerClick() {
    StartServer();
}

void TFtpServerForm::StopServerClick() {
    StopServer();
}

void TFtpServerForm::QuitClick() {
    close();
}

void TFtpServerForm::ClearDisplayClick() {
    InfoMemo->clear();
}

void TFtpServerForm::UserAdminClick() {
    if (!UserAdmin) return;
    UserAdmin->show();
    UserAdmin->raise();
    UserAdmin->activateWindow();
}

void TFtpServerForm::AboutClick() {
    ShowMessage(this, TMessageKind::Information,
                "Hollimer FTP-Server\nVersion 1.0\nQt-Ausgabe für Linux und Windows");
}

void TFtpServerForm::FtpServerStart(TFtpServer*) {
    ShowServerState();
    AppendLog(LogStamp() + " ! Velbrost FTP Server started");
    LogStartLines();
}

void TFtpServerForm::LogStartLines() {
    const std::string& Addr = FtpServer->Addr;
    const std::string Addresses = Addr == "::"        ? "every IPv6 and IPv4 address"
                                  : Addr == "0.0.0.0" ? "every IPv4 address"
                                                      : Addr;
    std::string Implicit;
    // The port it took, also when any free one was asked for ("0").
    if (TWSocket* Listener = FtpServer->ImplicitTlsWSocket()) try {
            Implicit = ", implicit FTPS on port " + std::to_string(Listener->GetSockName().Port);
        } catch (const ESocketException&) {
        }
    const auto Users =
        std::count_if(this->Users.Table().begin(), this->Users.Table().end(),
                      [](const TFtpUserRec& R) { return !Trim(R.Name()).empty(); });
    const std::string Folder = QDir(DataFolder).absolutePath().toLocal8Bit().toStdString();
    AppendLog(LogStamp() + " ! Listening on port " + std::to_string(FtpServer->ListeningPort()) +
              " (" + Addresses + ")" + Implicit + ", data folder " + Folder + ", " +
              std::to_string(Users) + (Users == 1 ? " user" : " users") + " in FTPUSERS.DAT");
    if (!FShareHostFolder.empty()) {
        const std::string What = FShareRights == "a"   ? "to read and write"
                                 : FShareRights == "w" ? "for uploads only"
                                                       : "read-only";
        AppendLog(LogStamp() + " ! Sharing " + FShareHostFolder + " " + What +
                  " for this run: log in with any name and any password");
    } else if (Users == 0) {
        AppendLog(LogStamp() + " ! No users yet, so nobody can log in: add one with \"ftpserv " +
                  "user add NAME --folder FOLDER\" or under Tools > Benutzerverwaltung, or " +
                  "share a folder with \"ftpserv --share FOLDER\"");
    }
}

QString TFtpServerForm::ShareFolder(const QString& HostFolder, const std::string& Rights) {
    // The same rules as a user's folder: a drive must reach it, and the data folder (with
    // FTPUSERS.DAT and the TLS key) must not be reachable from it.
    const QString Data = QDir(DataFolder).absolutePath();
    const TFolderCheck Check =
        CheckFolder(HostFolder.toLocal8Bit().toStdString(),
                    {FtpServer->FileSystem.DriveMap(), Data.toLocal8Bit().toStdString(),
                     SettingsFilePath.toLocal8Bit().toStdString()});
    switch (Check.Problem) {
    case TFolderProblem::None:
        break;
    case TFolderProblem::Unreachable:
        return "no drive of " + SettingsFilePath + " [Drives] reaches it";
    case TFolderProblem::ProgramFolder:
        return "it holds the data folder " + Data + ", with every password in it";
    default:
        return QString::fromLocal8Bit(Check.Refusal);
    }
    FShareHostFolder = HostFolder.toLocal8Bit().toStdString();
    FShareRights = Rights;
    Policy.SetShare(Check.Path, Rights);
    return {};
}

void TFtpServerForm::FtpServerStop(TFtpServer*) {
    ShowServerState();
    AppendLog(LogStamp() + " ! Velbrost FTP Server stopped");
}

void TFtpServerForm::FtpServerClientConnect(TFtpServer*, TFtpCtrlSocket* Client, std::uint16_t) {
    // A successful login replaces it.
    Client->HomePath = "C:\\virtual";
    AppendLog(LogStamp() + " ! " + Client->GetPeerAddr() + " connected");
    UpdateClientCount();
}

void TFtpServerForm::FtpServerClientDisconnect(TFtpServer*, TFtpCtrlSocket* Client, std::uint16_t) {
    AppendLog(LogStamp() + " ! User: " + Client->UserName + " IP: " + Client->GetPeerAddr() +
              " disconnected");
    UpdateClientCount();
}

void TFtpServerForm::FtpServerLimitReached(TFtpServer* Sender, TFtpCtrlSocket* Client,
                                           TFtpLimit Limit) {
    const TFtpLimits& Limits = Sender->Limits;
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
    AppendLog(LogStamp() + " ! " + Line);
}

void TFtpServerForm::DataSessionLine(TFtpCtrlSocket* Client, const char* Text,
                                     std::uint16_t Error) {
    if (Error != 0) AppendLog("! " + Client->GetPeerAddr() + Text + std::to_string(Error));
}

void TFtpServerForm::FtpServerStorSessionConnected(TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                                   std::uint16_t Error) {
    DataSessionLine(Client, " Data session failed to open. Error #", Error);
}

void TFtpServerForm::FtpServerStorSessionClosed(TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                                std::uint16_t Error) {
    DataSessionLine(Client, " Data session closed. Error #", Error);
}

void TFtpServerForm::FtpServerRetrDataSent(TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                           std::uint16_t Error) {
    DataSessionLine(Client, " Data sent. Error #", Error);
}

void TFtpServerForm::FtpServerRetrSessionConnected(TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                                   std::uint16_t Error) {
    DataSessionLine(Client, " Data session connected. Error #", Error);
}

void TFtpServerForm::FtpServerRetrSessionClosed(TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                                std::uint16_t Error) {
    DataSessionLine(Client, " Data session closed. Error #", Error);
    VirtualFolder.Release(*Client);
}

void TFtpServerForm::Reload() {
    // Nothing has been read before the start-up, and nothing is served any more at the end.
    if (!Initialized || FShuttingDown) return;
    ReloadUserTable();
    ReloadSettings();
}

void TFtpServerForm::ReloadUserTable() {
    std::string Changes;
    try {
        Changes = Users.Reload();
    } catch (const std::exception& Error) {
        AppendLog(LogStamp() +
                  " ! Reloading FTPUSERS.DAT failed, the users in force stay: " + Error.what());
        return;
    }
    AppendLog(LogStamp() + " ! Reloaded FTPUSERS.DAT: " + Changes);
}

std::optional<TListenRefusal> TFtpServerForm::ReloadSettings() {
    const std::vector<TSettingValue> Before =
        SettingValues(FServerSettings, FTlsSettings, ServerPort, FAddrSetting,
                      FtpServer->FileSystem.DriveMap(), PortOverride.empty());
    TServerSettings Server = ReadServerSettings(SettingsFilePath);
    TTlsSettings Tls = ReadTlsSettings(SettingsFilePath);
    std::string Port, Addr;
    {
        TIniFile Ini(SettingsFilePath);
        Port = Ini.ReadString("Data", "Port", "ftp");
        Addr = Ini.ReadString("Data", "Addr", DefaultListenAddress);
    }
    const std::vector<TSettingValue> After = SettingValues(
        Server, Tls, Port, Addr, ReadDriveMap(SettingsFilePath), PortOverride.empty());
    const std::vector<std::string> Live = SettingChanges(Before, After, true);
    const std::vector<std::string> Later = SettingChanges(Before, After, false);

    // What counts only at the next start keeps the value in force until then.
    Server.TransferThreads = FServerSettings.TransferThreads;
    Tls.CertificateFile = FTlsSettings.CertificateFile;
    Tls.KeyFile = FTlsSettings.KeyFile;
    Tls.ImplicitPort = FTlsSettings.ImplicitPort;
    const bool PassiveAddressChanged = Server.PassiveAddress != FServerSettings.PassiveAddress;
    FServerSettings = Server;
    FTlsSettings = Tls;
    ApplyLiveSettings();
    FtpServer->LimitsChanged();
    if (PassiveAddressChanged) PassiveAddress->Start(FPassiveAddressSetting);

    if (!Live.empty()) AppendLog(LogStamp() + " ! Reloaded ftpserv.ini: " + Joined(Live));
    if (!Later.empty())
        AppendLog(LogStamp() + " ! Reloaded ftpserv.ini, for the next start: " + Joined(Later));
    if (Live.empty() && Later.empty()) AppendLog(LogStamp() + " ! Reloaded ftpserv.ini: no change");
    for (const std::string& Note : FSettingsNotes)
        AppendLog(LogStamp() + " " + Note);
    FSettingsNotes.clear();

    // The port as the file has it is what the close writes back, whatever is listened on.
    const bool PortMoves = PortOverride.empty() && Port != ServerPort;
    ServerPort = Port;
    if (Addr != FAddrSetting || PortMoves) {
        FAddrSetting = Addr;
        return MoveListener(Addr, PortOverride.empty() ? Port : PortOverride);
    }
    return std::nullopt;
}

std::optional<TListenRefusal> TFtpServerForm::MoveListener(const std::string& Addr,
                                                           const std::string& Port) {
    const std::string OldAddr = FtpServer->Addr;
    // Back on the port clients know, also when the system chose it ("0").
    const std::string OldPort =
        FtpServer->Active() ? std::to_string(FtpServer->ListeningPort()) : FtpServer->Port;
    FtpServer->Addr = Addr;
    FtpServer->Port = Port;
    // A server stopped from the menu takes them at its next start.
    if (!FtpServer->Active()) return std::nullopt;
    FtpServer->Stop();
    const auto OneLine = [](std::string Text) {
        for (std::size_t At; (At = Text.find("\r\n")) != std::string::npos;)
            Text.replace(At, 2, ": ");
        return Text;
    };
    TListenRefusal Refusal{Addr, Port, 0, {}};
    try {
        FtpServer->Start();
        ShowServerState();
        return std::nullopt;
    } catch (const ESocketException& Error) {
        Refusal.Code = Error.Code();
        Refusal.Message = Error.Message();
        AppendLog(LogStamp() + " ! Cannot listen on " + Addr + " port " + Port + " (" +
                  OneLine(ListenFailure(Error)) + "), back on " + OldAddr + " port " + OldPort);
    }
    FtpServer->Addr = OldAddr;
    FtpServer->Port = OldPort;
    try {
        StartServer();
    } catch (const std::exception& Error) {
        AppendLog(LogStamp() + " ! Cannot listen on " + OldAddr + " port " + OldPort + " (" +
                  OneLine(Error.what()) + ")");
    }
    return Refusal;
}
