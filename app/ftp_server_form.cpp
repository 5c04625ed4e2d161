// The main window: components, its part of the start-up and the close, the activity log and
// the server's state as the host reports them.
#include "app/ftp_server_form.h"

#include "platform/tls.h"

#include "app/indicator_image.h"
#include "app/message_box.h"
#include "app/sessions_view.h"
#include "app/settings_dialog.h"
#include "app/settings_table.h"
#include "app/user_admin_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShowEvent>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int DesignLeft = 267;

QEvent::Type StartupEventType() {
    return static_cast<QEvent::Type>(QEvent::User + MSG_STARTUP);
}

} // namespace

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
    connect(&Host, &TFtpHost::CloseRequested, this, &QWidget::close);
    connect(&Host, &TFtpHost::RaiseRequested, this, [this] {
        showNormal();
        raise();
        activateWindow();
    });
    InfoMemo->clear();
    KeptLogLines = ReadLogLines(Host.SettingsFilePath());
    RedImage->move(GreenImage->pos());
    ShowServerState();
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
    SessionsTable = new TSessionsTable(Host.Server(), MainTabs);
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

void TFtpServerForm::closeEvent(QCloseEvent* Event) {
    FClosed = true;
    FormClose();
    Event->accept();
}

void TFtpServerForm::FormShow() {
    if (!Host.BeginStartUp()) return;
    setWindowTitle(StartingCaption);
    // Out of sight until the start-up has finished.
    move(-width(), y());
    if (!Host.TakePortSetting()) return;

    const TWindowPlace& Place = Host.WindowPlace;
    SavedTop = Place.Top;
    SavedLeft = Place.Left;
    SavedWidth = Place.Width;
    SavedHeight = Place.Height;
    const QSize Screen = QGuiApplication::primaryScreen()->size();
    if (Screen.width() < SavedLeft + SavedWidth) SavedLeft = Screen.width() - SavedWidth;
    if (Screen.height() < SavedTop + SavedHeight) SavedTop = Screen.height() - SavedHeight;

    StartMinimizedCheckBox->setChecked(Place.RunMinimized);
    QCoreApplication::postEvent(this, new QEvent(StartupEventType()));
}

void TFtpServerForm::WMStartup() {
    if (StartMinimizedCheckBox->isChecked()) showMinimized();
    move(SavedLeft, SavedTop);
    resize(SavedWidth, SavedHeight);
    if (!Host.OpenForTheRun()) return;
    setWindowTitle(RunningCaption);
    repaint();
    Host.Serve();
}

void TFtpServerForm::EndBeforeLogoff() {
    if (FClosed) return;
    QEventLoop Wait;
    // The shut-down closes the window when every session has gone, or its grace is over.
    connect(&Host, &TFtpHost::CloseRequested, &Wait, &QEventLoop::quit, Qt::QueuedConnection);
    QTimer::singleShot(ShutDownGrace + std::chrono::seconds(1), &Wait, &QEventLoop::quit);
    Host.ShutDown();
    if (!FClosed) Wait.exec();
    close();
}

void TFtpServerForm::FormClose() {
    // The window's place is the host's to write.
    Host.WindowPlace = {y(), x(), width(), height(), StartMinimizedCheckBox->isChecked()};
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
    const std::int32_t Count = Host.Server().ClientCount();
    ClientCountLabel->setText(Count == 0 ? QString("Kein User im System")
                                         : QString::number(Count) + " User");
}

void TFtpServerForm::ShowLogLine(const QString& Text) {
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

void TFtpServerForm::ImagesDblClick() {
    if (Host.Server().Active())
        Host.StopServer();
    else
        Host.StartServer();
}

void TFtpServerForm::StartServerClick() {
    Host.StartServer();
}

void TFtpServerForm::StopServerClick() {
    Host.StopServer();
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

void TFtpServerForm::SettingsClick() {
    // "--port 0" is named by the port the system chose.
    const TFtpServer& Server = Host.Server();
    const std::string Overriding = Host.PortOverride.empty() || !Server.Active()
                                       ? Host.PortOverride
                                       : std::to_string(Server.ListeningPort());
    auto* Dialog = new TSettingsDialog(Host.SettingsFilePath(), Overriding, this,
                                       Server.Tls ? Server.Tls->Sha1Fingerprint() : std::string());
    Dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(Dialog, &QDialog::accepted, this, [this, Dialog] {
        const bool PortChanged = Dialog->PortChanged();
        HandleExceptions([this, PortChanged] { SettingsAccepted(PortChanged); });
    });
    Dialog->open();
}

void TFtpServerForm::SettingsAccepted(bool PortChanged) {
    const std::optional<TListenRefusal> Refusal = Host.TakeSettings(PortChanged);
    if (!Refusal) return;
    const TFtpServer& Server = Host.Server();
    const std::string OldPort =
        Server.Active() ? std::to_string(Server.ListeningPort()) : std::string();
    ShowMessage(this, TMessageKind::Error,
                ListenRefusalText(*Refusal, OldPort, QCoreApplication::applicationFilePath()));
}
