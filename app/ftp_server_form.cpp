// The main window: components, its part of the start-up and the close, the activity log and
// the server's state as the host reports them.
#include "app/ftp_server_form.h"

#include "platform/tls.h"

#include "app/indicator_image.h"
#include "app/message_box.h"
#include "app/sessions_view.h"
#include "app/status_line.h"
#include "app/tray_icon.h"
#include "app/settings_dialog.h"
#include "app/settings_table.h"
#include "app/user_admin_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Used by the constructor alone, as the left edge until WMStartup moves the window to its saved
// place.
constexpr int DesignLeft = 267;

// FormShow posts this type and event() compares against it, so both must take it from here. Qt
// leaves the numbers from QEvent::User up to QEvent::MaxUser to applications, and the sum has to
// stay in that range.
QEvent::Type StartupEventType() {
    return static_cast<QEvent::Type>(QEvent::User + MSG_STARTUP);
}

// A listing is no transfer of a user's file.
int RunningTransfers(const TFtpServer& Server) {
    // Counts sessions, not files: with three sessions, one idle, one sending a listing and one
    // downloading a file, the result is 1.
    return static_cast<int>(std::count_if(
        Server.ClientList().begin(), Server.ClientList().end(), [](const TFtpCtrlSocket* Client) {
            return Client->DataChannel.Busy() && !Client->DataChannel.TargetPath.empty();
        }));
}

// "2 Sitzungen verbunden, 1 Übertragung läuft. " then Question; empty without a session.
QString SessionsQuestion(const TFtpServer& Server, const QString& Question) {
    const int Sessions = Server.ClientCount();
    if (Sessions == 0) return {};
    QString Text =
        QString::number(Sessions) + (Sessions == 1 ? " Sitzung" : " Sitzungen") + " verbunden";
    // The part about transfers is left out at zero: three idle sessions give "3 Sitzungen
    // verbunden. " and the question. MayQuit takes the empty text returned above as leave to go on
    // without asking.
    if (const int Transfers = RunningTransfers(Server); Transfers > 0)
        Text += ", " + QString::number(Transfers) +
                (Transfers == 1 ? " Übertragung läuft" : " Übertragungen laufen");
    return Text + ". " + Question;
}

} // namespace

// Host is kept by reference and must outlive the window. The widgets are created before the
// signals are connected because the slots write to them. The signals' arguments are dropped where
// a slot takes none; such slots ask the server for its state instead.
TFtpServerForm::TFtpServerForm(TFtpHost& Host, QWidget* Parent) : QMainWindow(Parent), Host(Host) {
    setObjectName("FtpServerForm");
    setWindowTitle(DesignCaption);
    move(DesignLeft, DefaultWindowTop);
    resize(DefaultWindowWidth, DefaultWindowHeight);
    CreateComponents();
    CreateMenu();
    connect(&Host.Log(), &TLogSink::LineAppended, this, &TFtpServerForm::ShowLogLine);
    connect(&Host, &TFtpHost::ServerStateChanged, this, &TFtpServerForm::ShowServerState);
    connect(&Host, &TFtpHost::ClientCountChanged, this, &TFtpServerForm::UpdateClientCount);
    // FEnding goes up before close(), so that closeEvent neither asks a question nor sends the
    // window to the tray: an end the host has ordered cannot be refused here.
    connect(&Host, &TFtpHost::CloseRequested, this, [this] {
        FEnding = true;
        close();
    });
    connect(&Host, &TFtpHost::RaiseRequested, this, [this] {
        showNormal();
        raise();
        activateWindow();
    });
    InfoMemo->clear();
    // The cap ShowLogLine applies to both FLogLines and the blocks of InfoMemo.
    KeptLogLines = ReadLogLines(Host.SettingsFilePath());
    // Both lamps lie on the same spot and ShowServerState shows exactly one of them, so they look
    // like one lamp that changes its colour.
    RedImage->move(GreenImage->pos());
    // No signal has reported a state yet, so lamps and menu items are set once by hand.
    ShowServerState();
}

// Builds the widgets under Qt parents, which delete them. The children of StatusPanel have fixed
// positions and no layout, so a longer text there means moving its neighbours by hand.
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
    StartAtLoginCheckBox = new QCheckBox("Mit dem Anmelden starten", StatusPanel);
    StartAtLoginCheckBox->setObjectName("StartAtLoginCheckBox");
    // Placed from the right edge of the box before it, which is only right once that box has had
    // its adjustSize().
    StartAtLoginCheckBox->move(StartMinimizedCheckBox->geometry().right() + 24, 12);
    StartAtLoginCheckBox->adjustSize();
    // Set before toggled is connected: showing the present state must not call SetStartAtLogin as
    // if the user had clicked.
    StartAtLoginCheckBox->setChecked(StartsAtLogin());
    connect(StartAtLoginCheckBox, &QCheckBox::toggled, this, [](bool On) { SetStartAtLogin(On); });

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
    SessionsTable = new TSessionsTable(Host.Server(), Host.Log(), MainTabs);
    auto* LogPage = new QWidget(MainTabs);
    LogPage->setObjectName("LogPage");
    auto* LogLayout = new QVBoxLayout(LogPage);
    LogLayout->setContentsMargins(0, 0, 0, 0);
    LogLayout->setSpacing(2);
    LogFilterEdit = new QLineEdit(LogPage);
    LogFilterEdit->setObjectName("LogFilterEdit");
    LogFilterEdit->setPlaceholderText("Filter: nur Zeilen mit diesem Text");
    LogFilterEdit->setClearButtonEnabled(true);
    FilteredLog = new QPlainTextEdit(LogPage);
    FilteredLog->setObjectName("FilteredLog");
    FilteredLog->setReadOnly(true);
    FilteredLog->setFont(Courier);
    FilteredLog->setPalette(Silver);
    FilteredLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    LogStack = new QStackedWidget(LogPage);
    // The stack takes both views over as their new parent. The first one added is the one shown,
    // so the page opens on the unfiltered log.
    LogStack->addWidget(InfoMemo);
    LogStack->addWidget(FilteredLog);
    LogLayout->addWidget(LogFilterEdit);
    LogLayout->addWidget(LogStack, 1);
    connect(LogFilterEdit, &QLineEdit::textChanged, this, [this] { ShowFilteredLog(); });
    MainTabs->addTab(LogPage, "Protokoll");
    MainTabs->addTab(SessionsTable, "Sitzungen");

    Layout->addWidget(StatusPanel);
    Layout->addWidget(MainTabs, 1);

    StatusLine = new TStatusLine(Host, this);
    statusBar()->addWidget(StatusLine, 1);

    // The callbacks for start, stop and quit are the same methods the menu uses, so the tray asks
    // the same questions about running sessions.
    Tray = new TTrayIcon(Host,
                         {[this] {
                              showNormal();
                              raise();
                              activateWindow();
                          },
                          [this] { StartServerClick(); }, [this] { StopServerClick(); },
                          [this] { QuitClick(); }},
                         this);
}

void TFtpServerForm::CreateMenu() {
    // Adds one menu item and ties it to a method of this class. Click is captured by value because
    // the connection outlives this call. HandleExceptions sits inside the slot because Qt does not
    // support exceptions that leave a slot and pass through its event loop.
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
    ShareFolderAction = Item(FileMenu, "ShareFolderAction", "Ordner freigeben …",
                             &TFtpServerForm::ShareFolderClick);
    FileMenuSeparator = FileMenu->addSeparator();
    FileMenuSeparator->setObjectName("FileMenuSeparator");
    QuitAction = Item(FileMenu, "QuitAction", "Beenden", &TFtpServerForm::QuitClick);
    ToolsMenu = menuBar()->addMenu("&Tools");
    ToolsMenu->setObjectName("ToolsMenu");
    ClearDisplayAction =
        Item(ToolsMenu, "ClearDisplayAction", "Lösche Display", &TFtpServerForm::ClearDisplayClick);
    UserAdminAction =
        Item(ToolsMenu, "UserAdminAction", "Benutzerverwaltung", &TFtpServerForm::UserAdminClick);
    // This action sits in the menu bar itself, while Item adds to a QMenu, so the name and the
    // guarded connection are made by hand.
    AboutAction = menuBar()->addAction("Über");
    AboutAction->setObjectName("AboutAction");
    connect(AboutAction, &QAction::triggered, this,
            [this] { HandleExceptions([this] { AboutClick(); }); });
}

// FormShow posts the start-up event instead of calling WMStartup, so the second half of the
// start-up runs from the event loop, after the show event has been handled.
bool TFtpServerForm::event(QEvent* Event) {
    if (Event->type() == StartupEventType()) {
        // A window closed before its start-up finished stays closed, its server stopped.
        if (!FClosed) WMStartup();
        return true;
    }
    return QMainWindow::event(Event);
}

void TFtpServerForm::showEvent(QShowEvent* Event) {
    QMainWindow::showEvent(Event);
    // The window system's show events (un-minimizing) are no showing of the window.
    if (Event->spontaneous()) return;
    FormShow();
}

// Three ways lead here. The close box is a spontaneous event and may hide the window in the tray.
// "Beenden" sets FQuitting, which rules out the tray but still asks through MayQuit. An end
// ordered by the host or a logoff sets FEnding and skips both. An ignored event leaves the window
// unclosed.
void TFtpServerForm::closeEvent(QCloseEvent* Event) {
    // The close box, with the setting and a tray: the window goes there, the server runs on.
    if (!FClosed && !FEnding && !FQuitting && Event->spontaneous() && Tray->Shown() &&
        ReadCloseToTray(Host.SettingsFilePath())) {
        hide();
        Event->ignore();
        return;
    }
    if (!FClosed && !FEnding && !MayQuit()) {
        Event->ignore();
        return;
    }
    // From here on event() drops a start-up event that is still queued, so a server that has just
    // been stopped is not started again.
    FClosed = true;
    FormClose();
    Event->accept();
}

// The first half of the start-up. When either step of the host fails, no start-up event is posted,
// and WMStartup, which starts the server, does not follow.
void TFtpServerForm::FormShow() {
    if (!Host.BeginStartUp()) return;
    setWindowTitle(StartingCaption);
    // Out of sight until the start-up has finished.
    move(-width(), y());
    if (!Host.TakePortSetting()) return;

    // Read only after the host's steps, which fill it from the settings. The values wait in the
    // Saved fields because the window is out of sight now; WMStartup applies them.
    const TWindowPlace& Place = Host.WindowPlace;
    SavedTop = Place.Top;
    SavedLeft = Place.Left;
    SavedWidth = Place.Width;
    SavedHeight = Place.Height;
    const QSize Screen = QGuiApplication::primaryScreen()->size();
    // Pulls a window that would stick out back to the edge and keeps its size: on a screen 1920
    // wide, left 1800 and width 400 reach 2200, so left becomes 1520.
    if (Screen.width() < SavedLeft + SavedWidth) SavedLeft = Screen.width() - SavedWidth;
    if (Screen.height() < SavedTop + SavedHeight) SavedTop = Screen.height() - SavedHeight;

    // WMStartup reads the check box, not Place, so it has to be set before the event is posted.
    // FormClose hands its state back to the host.
    StartMinimizedCheckBox->setChecked(Place.RunMinimized);
    QCoreApplication::postEvent(this, new QEvent(StartupEventType()));
}

// The second half of the start-up. The place is set before the window is hidden or minimized, so
// that it comes back there when shown later.
void TFtpServerForm::WMStartup() {
    move(SavedLeft, SavedTop);
    resize(SavedWidth, SavedHeight);
    // In the tray where there is one, else minimized.
    if (StartMinimizedCheckBox->isChecked()) {
        // Without a tray icon a hidden window would leave the user nothing to click to get it
        // back, hence the minimizing.
        if (Tray->Shown())
            hide();
        else
            showMinimized();
    }
    if (!Host.OpenForTheRun()) return;
    setWindowTitle(RunningCaption);
    // Paints the new state at once: Serve runs before control returns to the event loop, and until
    // then no ordinary update would be drawn.
    repaint();
    Host.Serve();
}

void TFtpServerForm::EndBeforeLogoff() {
    if (FClosed) return;
    // Nobody waits for an answer now: the users are saved as at any close.
    FEnding = true;
    // The caller must not go on before the sessions have ended, yet their sockets and timers need
    // an event loop, so a local one runs here.
    QEventLoop Wait;
    // The shut-down closes the window when every session has gone, or its grace is over.
    connect(&Host, &TFtpHost::CloseRequested, &Wait, &QEventLoop::quit, Qt::QueuedConnection);
    // A second longer than the host's own grace, 3 + 1 = 4 seconds, so that the host normally
    // finishes first and the logoff is not held up if CloseRequested fails to come.
    QTimer::singleShot(ShutDownGrace + std::chrono::seconds(1), &Wait, &QEventLoop::quit);
    Host.ShutDown();
    // If ShutDown asked for the close at once, the constructor's slot has already closed the
    // window and there is nothing to wait for. The quit connection is queued because a quit before
    // exec() would have no effect.
    if (!FClosed) Wait.exec();
    // Covers the case where the time ran out; with FEnding set this closes without a question.
    close();
}

// The place must reach the host before Close, which writes the settings. The values go by
// position, top before left, so y() comes before x().
void TFtpServerForm::FormClose() {
    // The window's place is the host's to write.
    Host.KeepWindowPlace({y(), x(), width(), height(), StartMinimizedCheckBox->isChecked()});
    Host.Close();
}

void TFtpServerForm::ShowServerState() {
    const bool Listening = Host.Server().Active();
    GreenImage->setVisible(Listening);
    RedImage->setVisible(!Listening);
    StartServerAction->setEnabled(!Listening);
    StopServerAction->setEnabled(Listening);
}

void TFtpServerForm::UpdateClientCount() {
    // Asks the server for the count: 0 gives "Kein User im System", 3 gives "3 User".
    const std::int32_t Count = Host.Server().ClientCount();
    ClientCountLabel->setText(Count == 0 ? QString("Kein User im System")
                                         : QString::number(Count) + " User");
}

// Rebuilds the filtered view from FLogLines, not from InfoMemo, so text the user typed into the
// memo is not searched and stays as it is. An empty filter just brings the memo back.
void TFtpServerForm::ShowFilteredLog() {
    const QString Filter = LogFilterEdit->text();
    LogStack->setCurrentWidget(Filter.isEmpty() ? InfoMemo : FilteredLog);
    if (Filter.isEmpty()) return;
    QStringList Shown;
    for (const QString& Line : FLogLines)
        if (Line.contains(Filter, Qt::CaseInsensitive)) Shown << Line;
    FilteredLog->setPlainText(Shown.join('\n'));
    FilteredLog->moveCursor(QTextCursor::End);
}

void TFtpServerForm::ShowLogLine(const QString& Text) {
    FLogLines << Text;
    // With a cap of 1000, the 1001st line removes one from the front. This list feeds
    // ShowFilteredLog, so a filter finds no line older than these.
    if (FLogLines.size() > KeptLogLines) FLogLines.remove(0, FLogLines.size() - KeptLogLines);
    // The same test as in ShowFilteredLog, so a line added now and a view rebuilt later agree.
    if (const QString Filter = LogFilterEdit->text();
        !Filter.isEmpty() && Text.contains(Filter, Qt::CaseInsensitive))
        FilteredLog->appendPlainText(Text);
    // An appended line is no edit of the user's: Ctrl+Z must not take log lines away, and the
    // undo history must not grow with every line. What the user types stays undoable until then.
    QTextDocument* Document = InfoMemo->document();
    Document->setUndoRedoEnabled(false);
    InfoMemo->appendPlainText(Text);
    // The oldest lines go, or a flood of sessions would fill the memory. Not through the
    // document's own block limit: that turns undo off for good, also for what the user types.
    if (const int Surplus = Document->blockCount() - KeptLogLines; Surplus > 0) {
        // The cursor starts at the top and selects whole blocks with their line ends: at 1003
        // blocks and a cap of 1000 it reaches the start of the fourth block, and no empty line
        // stays behind. Lines the user typed count as blocks too.
        QTextCursor Oldest(Document);
        Oldest.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, Surplus);
        Oldest.removeSelectedText();
    }
    // Switched on only after the trimming, or Ctrl+Z would bring the removed lines back.
    Document->setUndoRedoEnabled(true);
}

void TFtpServerForm::ImagesDblClick() {
    if (!Host.Server().Active())
        Host.StartServer();
    else if (MayStop())
        Host.StopServer();
}

void TFtpServerForm::StartServerClick() {
    Host.StartServer();
}

void TFtpServerForm::StopServerClick() {
    if (MayStop()) Host.StopServer();
}

// The user administration can refuse first, then any connected session raises the question, even
// an idle one. MayStop is more lenient.
bool TFtpServerForm::MayQuit() {
    if (UserAdmin && !UserAdmin->MayClose()) return false;
    const QString Question = SessionsQuestion(Host.Server(), "Trotzdem beenden?");
    return Question.isEmpty() ||
           AskQuestion(this, Question, {TAnswer::Quit, TAnswer::Cancel}) == TAnswer::Quit;
}

bool TFtpServerForm::MayStop() {
    // Idle sessions do not hold up a stop: four clients without a transfer are disconnected
    // without a question.
    if (RunningTransfers(Host.Server()) == 0) return true;
    return AskQuestion(this, SessionsQuestion(Host.Server(), "Server trotzdem stoppen?"),
                       {TAnswer::Stop, TAnswer::Cancel}) == TAnswer::Stop;
}

void TFtpServerForm::QuitClick() {
    FQuitting = true;
    // Hidden in the tray it closes all the same.
    close();
    // Taken back because the user may have cancelled: the window then stays open, and its close
    // box must be able to send it to the tray again.
    FQuitting = false;
}

// The kept lines go together with both views, otherwise typing a filter would bring cleared lines
// back.
void TFtpServerForm::ClearDisplayClick() {
    InfoMemo->clear();
    FLogLines.clear();
    FilteredLog->clear();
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

void TFtpServerForm::SettingsClick() {
    // "--port 0" is named by the port the system chose.
    const TFtpServer& Server = Host.Server();
    // Without an override this is empty, and with one but no running server it is the override as
    // given. With both it is the real port: "0" becomes "50123" if the system picked that one.
    const std::string Overriding = Host.PortOverride.empty() || !Server.Active()
                                       ? Host.PortOverride
                                       : std::to_string(Server.ListeningPort());
    auto* Dialog = new TSettingsDialog(Host.SettingsFilePath(), Overriding, this,
                                       Server.Tls ? Server.Tls->Sha1Fingerprint() : std::string());
    // open() returns at once and the dialog lives on after this method, so it is on the heap and
    // deletes itself when closed.
    Dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(Dialog, &QDialog::accepted, this, [this, Dialog] {
        // Fetched before anything else runs, so that SettingsAccepted, which may show a message,
        // does not need the dialog any more.
        const bool PortChanged = Dialog->PortChanged();
        HandleExceptions([this, PortChanged] { SettingsAccepted(PortChanged); });
    });
    Dialog->open();
}

namespace {

// Cancelling either the folder or the rights gives nothing, and ShareFolderClick then changes
// nothing.
std::optional<TFtpServerForm::TShareChoice> AskForShare(QWidget* Parent) {
    const QString Folder = QFileDialog::getExistingDirectory(Parent, "Ordner freigeben");
    if (Folder.isEmpty()) return std::nullopt;
    const QStringList Rights = {"r – nur herunterladen", "w – nur neue Dateien hochladen",
                                "a – herunterladen, hochladen, ersetzen und löschen"};
    bool Chosen = false;
    const QString Right = QInputDialog::getItem(Parent, "Ordner freigeben",
                                                "Was dürfen Besucher von " + Folder + "?", Rights,
                                                0, false, &Chosen);
    if (!Chosen) return std::nullopt;
    // The first letter of the chosen text is the right itself, "w" from "w – nur neue Dateien
    // hochladen", so the texts must go on starting with it. The list is not editable, so no other
    // text can arrive.
    return TFtpServerForm::TShareChoice{Folder, Right.left(1).toStdString()};
}

} // namespace

void TFtpServerForm::ShareFolderClick() {
    // A ChooseShare that has been set takes the place of the two dialogs.
    const std::optional<TShareChoice> Choice = (ChooseShare ? ChooseShare : AskForShare)(this);
    if (!Choice) return;
    const QString Refusal = Host.ShareFolder(QDir(Choice->Folder).absolutePath(), Choice->Rights);
    if (!Refusal.isEmpty())
        ShowMessage(this, TMessageKind::Error,
                    "Der Ordner " + Choice->Folder + " kann nicht freigegeben werden: " + Refusal);
}

void TFtpServerForm::SettingsAccepted(bool PortChanged) {
    const std::optional<TListenRefusal> Refusal = Host.TakeSettings(PortChanged);
    if (!Refusal) return;
    const TFtpServer& Server = Host.Server();
    // Read after the refusal, when the listener has stayed where it was, so this is still the old
    // port; it is empty when the server is not listening.
    const std::string OldPort =
        Server.Active() ? std::to_string(Server.ListeningPort()) : std::string();
    ShowMessage(this, TMessageKind::Error,
                ListenRefusalText(*Refusal, OldPort, QCoreApplication::applicationFilePath()));
}
