// The user administration window: the grid of accounts, the anonymous-login switch, and taking
// both over into the user table with "Aktualisieren".
#include "app/user_admin_window.h"

#include "app/ftp_host.h"
#include "app/message_box.h"
#include "app/settings_table.h"
#include "app/user_edit.h"
#include "platform/exception.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShowEvent>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>
#include <memory>
#include <utility>

namespace {

// The help text is never taller than in the design; the grid takes the rest.
constexpr int MemoHeight = 175;
const QColor MissingColour(255, 200, 120);
const QColor InvalidColour(255, 150, 150);

const char* const HelpLines[] = {
    "Sie befinden sich hier in der Velbrost FTP Server Benutzerverwaltung.",
    "Tragen Sie bitte im unteren Teil dieses Fenster alle Benutzer ein, die Zugriff auf",
    "Ihren FTP-Server haben sollen. Beachten Sie bitte das sowohl die Namen,",
    "als auch die Passwörter zwischen Groß und Kleinschreibung unterscheiden.",
    "In das Feld Pfad geben Sie bitte den jeweiligen Pfad für den Benutzer an, der",
    "freigegeben werden soll. ",
    "Möchten Sie das sich jeder auf Ihrem FTP-Server einloggen kann, dann ",
    "aktivieren Sie bitte das Feld \"anonymous login erlaubt\", und tragen Sie bitte",
    "in eine Zeile unter User \"anonymous\" ein und den entsprechenden Pfad den",
    "sich alle User teilen sollen. Unter Rechte sind folgende Werte erlaubt: r für nur lesen, ",
    ("w für nur schreiben und a für lesen,schreiben und löschen.Jetzt noch auf Aktualisieren "
     "klicken, und"),
    "das wars. Viel Spaß mit Ihrem Velbrost FTP-Server wünscht Ihnen Ihr",
    "Velbrost-Team",
};

const char* const Titles[] = {"Username", "Passwort", "Pfad", "Rechte"};

// Set on a password editor once the administrator has typed into it.
constexpr const char* TypedProperty = "typed";

QString FromLocal(const std::string& Bytes) {
    return QString::fromUtf8(Bytes);
}

// A cell's text in the file's encoding, cut to at most Max bytes without splitting a
// character: a half character would make a name or password nobody can type.
std::string CutTo(QString Text, int Max) {
    QByteArray Bytes = Text.toUtf8();
    while (Bytes.size() > Max) {
        const bool Pair = Text.size() >= 2 && Text.back().isLowSurrogate();
        Text.chop(Pair ? 2 : 1);
        Bytes = Text.toUtf8();
    }
    return Bytes.toStdString();
}

// One letter of r, w, a, in either case, as the access policy reads them.
bool RightsAllowed(const QString& Rights) {
    return RightsRefusal(Rights.toLower().toStdString()).empty();
}

// A record without a name is free, whatever its rights byte says: its row shows none.
QString ShownRights(const TFtpUserRec& Record) {
    return Record.Name().empty() ? QString() : FromLocal(Record.Rights());
}

bool FolderExists(const TDriveMap& Drives, const std::string& DrivePath) {
    const auto Host = TWinFileSystem(Drives).ResolvedHostPath(DrivePath);
    return Host && QFileInfo(QString::fromUtf8(*Host)).isDir();
}

void Mark(QTableWidgetItem* Item, bool Marked, const QColor& Colour, const char* Tip) {
    Item->setData(Qt::BackgroundRole, Marked ? QVariant(Colour) : QVariant());
    Item->setData(Qt::ToolTipRole, Marked ? QVariant(QString::fromUtf8(Tip)) : QVariant());
}

} // namespace

// Cell editors: a password editor starts empty, hides what is typed, and changes the cell only
// when something was typed into it; a rights editor offers r, w and a and takes nothing else.
class TGridDelegate : public QStyledItemDelegate {
public:
    explicit TGridDelegate(TUserAdminWindow* Window)
        : QStyledItemDelegate(Window), FWindow(Window) {}

    QWidget* createEditor(QWidget* Parent, const QStyleOptionViewItem& Option,
                          const QModelIndex& Index) const override {
        if (Index.column() == TUserAdminWindow::ColRights) {
            auto* Combo = new QComboBox(Parent);
            Combo->addItems({"r", "w", "a"});
            Combo->setEditable(true);
            Combo->setInsertPolicy(QComboBox::NoInsert);
            // Completion would turn a typed "A" into the offered "a".
            Combo->setCompleter(nullptr);
            Combo->setValidator(
                new QRegularExpressionValidator(QRegularExpression("[rwaRWA]"), Combo));
            // A choice from the list is a choice made. The box says "activated" also when
            // its text loses the focus, which is when the grid is closing this editor already:
            // then it is no longer the cell's.
            auto* Self = const_cast<TGridDelegate*>(this);
            const QPersistentModelIndex Cell(Index);
            connect(Combo, &QComboBox::activated, Combo, [Self, Combo, Cell] {
                if (Self->FWindow->UserGrid->indexWidget(Cell) != Combo) return;
                emit Self->commitData(Combo);
                emit Self->closeEditor(Combo);
            });
            FOpenEditor = Combo;
            return Combo;
        }
        QWidget* Editor = QStyledItemDelegate::createEditor(Parent, Option, Index);
        FOpenEditor = Editor;
        auto* Line = qobject_cast<QLineEdit*>(Editor);
        if (Index.column() == TUserAdminWindow::ColPasswords && Line) {
            Line->setEchoMode(QLineEdit::Password);
            QObject::connect(Line, &QLineEdit::textEdited, Line,
                             [Line] { Line->setProperty(TypedProperty, true); });
        }
        return Editor;
    }

    void setEditorData(QWidget* Editor, const QModelIndex& Index) const override {
        if (Index.column() == TUserAdminWindow::ColPasswords) return;
        if (auto* Combo = qobject_cast<QComboBox*>(Editor)) {
            // A stored value that is none of the three is not offered for keeping.
            const QString Stored = Index.data().toString();
            Combo->setEditText(RightsAllowed(Stored) ? Stored : QString());
            return;
        }
        QStyledItemDelegate::setEditorData(Editor, Index);
    }

    void setModelData(QWidget* Editor, QAbstractItemModel* Model,
                      const QModelIndex& Index) const override {
        if (auto* Combo = qobject_cast<QComboBox*>(Editor)) {
            if (RightsAllowed(Combo->currentText())) Model->setData(Index, Combo->currentText());
            return;
        }
        if (Index.column() != TUserAdminWindow::ColPasswords) {
            QStyledItemDelegate::setModelData(Editor, Model, Index);
            if (Index.column() == TUserAdminWindow::ColNames) FWindow->NameTyped(Index.row());
            if (Index.column() == TUserAdminWindow::ColPaths) FWindow->NameByDrive(Index.row());
            return;
        }
        auto* Line = qobject_cast<QLineEdit*>(Editor);
        if (Line && Line->property(TypedProperty).toBool())
            FWindow->PasswordTyped(Index.row(), Line->text());
    }

    bool eventFilter(QObject* Editor, QEvent* Event) override {
        // Delete on whole selected rows empties them, also from the editor the grid keeps open.
        if (Event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(Event)->key() == Qt::Key_Delete && FWindow->ClearSelectedRows())
            return true;
        return QStyledItemDelegate::eventFilter(Editor, Event);
    }

    // What is typed into a cell still being edited counts as typed.
    void CommitOpenEditor() {
        if (FOpenEditor && FOpenEditor->isVisible()) emit commitData(FOpenEditor);
    }

private:
    TUserAdminWindow* FWindow;
    mutable QPointer<QWidget> FOpenEditor;
};

TUserAdminWindow::TUserAdminWindow(TFtpHost& Host, QWidget* Parent)
    : QWidget(Parent, Qt::Window), FHost(Host) {
    setObjectName("UserAdminWindow");
    setWindowTitle("FTP User");
    // Closing the main window ends the program, even while this window is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    const TUserAdminPlace Place = ReadUserAdminPlace(Host.SettingsFilePath());
    resize(Place.Width, Place.Height);
    // The design's font size: the help text fits its 175 pixels, the caption its button.
    QFont Small = font();
    Small.setPointSize(8);
    setFont(Small);

    HelpText = new QTextEdit(this);
    HelpText->setObjectName("HelpText");
    HelpText->setReadOnly(true);
    HelpText->setFrameShape(QFrame::NoFrame);
    HelpText->document()->setDocumentMargin(2);
    HelpText->setMaximumHeight(MemoHeight);
    HelpText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QPalette Silver = HelpText->palette();
    Silver.setColor(QPalette::Base, QColor(192, 192, 192));
    HelpText->setPalette(Silver);
    QStringList Lines;
    for (const char* Line : HelpLines)
        Lines << QString::fromUtf8(Line);
    HelpText->setPlainText(Lines.join('\n'));
    QTextCursor Everything(HelpText->document());
    Everything.select(QTextCursor::Document);
    QTextBlockFormat Centred;
    Centred.setAlignment(Qt::AlignHCenter);
    Everything.mergeBlockFormat(Centred);

    HelpButton = new QToolButton(this);
    HelpButton->setObjectName("HelpButton");
    HelpButton->setText("Hilfe");
    HelpButton->setCheckable(true);
    HelpButton->setChecked(true);
    HelpButton->setToolTip("Hilfetext ein- oder ausblenden");
    connect(HelpButton, &QToolButton::toggled, HelpText, &QWidget::setVisible);

    AnonymousCheckBox = new QCheckBox("Anonymous login erlaubt", this);
    AnonymousCheckBox->setObjectName("AnonymousCheckBox");
    AnonymousCheckBox->setChecked(Host.AnonymousLogin());
    // Switched elsewhere (a reload, the administration command): shown at once.
    connect(&Host, &TFtpHost::AnonymousLoginChanged, AnonymousCheckBox, &QCheckBox::setChecked);

    UpdateButton = new QPushButton("Aktualisieren", this);
    UpdateButton->setObjectName("UpdateButton");
    connect(UpdateButton, &QPushButton::clicked, this,
            [this] { HandleExceptions([this] { UpdateButtonClick(); }); });
    NewUserButton = new QPushButton("Neu", this);
    NewUserButton->setObjectName("NewUserButton");
    NewUserButton->setToolTip("Den ersten freien Eintrag bearbeiten");
    connect(NewUserButton, &QPushButton::clicked, this, [this] {
        if (!EditFreeRow())
            ShowMessage(this, TMessageKind::Information,
                        "Alle " + QString::number(UserRecordCount) + " Einträge sind belegt.");
    });
    DeleteUserButton = new QPushButton("Löschen", this);
    DeleteUserButton->setObjectName("DeleteUserButton");
    DeleteUserButton->setToolTip("Die gewählten Einträge leeren (übernommen mit Aktualisieren)");
    connect(DeleteUserButton, &QPushButton::clicked, this, &TUserAdminWindow::DeleteRows);
    ChooseFolderButton = new QPushButton("Ordner wählen …", this);
    ChooseFolderButton->setObjectName("ChooseFolderButton");
    ChooseFolderButton->setToolTip("Den Ordner des gewählten Eintrags auf der Platte wählen");
    connect(ChooseFolderButton, &QPushButton::clicked, this, [this] {
        if (UserGrid->currentRow() >= 0) PickFolder(UserGrid->currentRow());
    });
    ChooseFolder = [](QWidget* Parent) {
        return QFileDialog::getExistingDirectory(Parent, "Ordner des Users wählen");
    };

    UserGrid = new QTableWidget(UserRecordCount, 4, this);
    UserGrid->setObjectName("UserGrid");
    UserGrid->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    UserGrid->verticalHeader()->hide();
    UserGrid->verticalHeader()->setMinimumSectionSize(1);
    UserGrid->verticalHeader()->setDefaultSectionSize(20);
    UserGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // The folder is the long one: it takes what the other columns leave.
    UserGrid->horizontalHeader()->setSectionResizeMode(ColPaths, QHeaderView::Stretch);
    UserGrid->setColumnWidth(ColNames, Place.NameColumn);
    UserGrid->setColumnWidth(ColPasswords, Place.PasswordColumn);
    UserGrid->setColumnWidth(ColRights, Place.RightsColumn);
    QPalette Teal = UserGrid->horizontalHeader()->palette();
    Teal.setColor(QPalette::Button, QColor(0, 128, 128));
    Teal.setColor(QPalette::ButtonText, Qt::white);
    UserGrid->horizontalHeader()->setPalette(Teal);
    UserGrid->setEditTriggers(QAbstractItemView::AllEditTriggers);
    UserGrid->setSelectionMode(QAbstractItemView::ContiguousSelection);
    UserGrid->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(UserGrid, &QWidget::customContextMenuRequested, this, &TUserAdminWindow::ShowGridMenu);
    UserGrid->installEventFilter(this);
    FDelegate = new TGridDelegate(this);
    UserGrid->setItemDelegate(FDelegate);
    for (int Row = 0; Row < UserRecordCount; ++Row)
        for (int Col = 0; Col < 4; ++Col)
            UserGrid->setItem(Row, Col, new QTableWidgetItem);
    connect(UserGrid, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* Item) {
        if (!FMarking) MarkRow(Item->row());
    });
    // A change made elsewhere (the administration command) shows at once; the other rows keep
    // what was typed into them.
    connect(&Host.Users(), &TUserStore::RecordChanged, this, [this](int Index) {
        if (isVisible() && !FTakingOver) ShowRecord(Index);
    });
    connect(&Host.Users(), &TUserStore::TableChanged, this, [this] {
        if (!isVisible() || FTakingOver) return;
        for (int Index = 0; Index < UserRecordCount; ++Index)
            ShowRecord(Index);
    });

    // Quitting with the window open keeps its size as closing it does.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (isVisible()) KeepPlace();
    });

    // The controls in a row above; the help text and the grid share the rest, the grid
    // taking whatever the window grows by.
    auto* Controls = new QHBoxLayout;
    Controls->setContentsMargins(4, 4, 4, 4);
    Controls->addWidget(HelpButton);
    Controls->addWidget(AnonymousCheckBox);
    Controls->addStretch(1);
    Controls->addWidget(NewUserButton);
    Controls->addWidget(DeleteUserButton);
    Controls->addWidget(ChooseFolderButton);
    Controls->addWidget(UpdateButton);
    auto* Column = new QVBoxLayout(this);
    Column->setContentsMargins(0, 0, 0, 0);
    Column->setSpacing(0);
    Column->addLayout(Controls);
    Column->addWidget(HelpText);
    Column->addWidget(UserGrid, 1);
}

QString TUserAdminWindow::Cell(int Col, int Row) const {
    if (Row == 0) {
        const QTableWidgetItem* Title = UserGrid->horizontalHeaderItem(Col);
        return Title ? Title->text() : QString();
    }
    return UserGrid->item(Row - 1, Col)->text();
}

std::vector<std::string> TUserAdminWindow::ProgramFolders() const {
    const QString Folder = QDir(FHost.DataFolder).absolutePath();
    return FHost.Server().FileSystem.DriveMap().DrivePathsOf(Folder.toUtf8().toStdString());
}

void TUserAdminWindow::showEvent(QShowEvent* Event) {
    QWidget::showEvent(Event);
    // The window system's show events (un-minimizing) are no showing of the window.
    if (Event->spontaneous()) return;
    if (!FShownBefore) {
        FShownBefore = true;
        const QRect Screen = screen()->availableGeometry();
        move(Screen.x() + (Screen.width() - width()) / 2,
             Screen.y() + (Screen.height() - height()) / 2);
    }
    HandleExceptions([this] { FormShow(); });
}

void TUserAdminWindow::closeEvent(QCloseEvent* Event) {
    if (!MayClose()) {
        Event->ignore();
        return;
    }
    KeepPlace();
    Event->accept();
}

void TUserAdminWindow::KeepPlace() {
    TIniFile Ini(FHost.SettingsFilePath());
    Ini.WriteInteger("UserAdmin", "Width", width());
    Ini.WriteInteger("UserAdmin", "Height", height());
    Ini.WriteInteger("UserAdmin", "NameColumn", UserGrid->columnWidth(ColNames));
    Ini.WriteInteger("UserAdmin", "PasswordColumn", UserGrid->columnWidth(ColPasswords));
    Ini.WriteInteger("UserAdmin", "RightsColumn", UserGrid->columnWidth(ColRights));
    // A size that cannot be written is worth no message: the next close tries again.
    Ini.Save();
}

bool TUserAdminWindow::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == UserGrid && Event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(Event)->key() == Qt::Key_Delete && ClearSelectedRows())
        return true;
    return QWidget::eventFilter(Watched, Event);
}

void TUserAdminWindow::FormShow() {
    UserGrid->setHorizontalHeaderLabels({Titles[0], Titles[1], Titles[2], Titles[3]});
    // Five rows at least, under titles of the height they have now: in a small window the
    // help text gives way first.
    UserGrid->setMinimumHeight(UserGrid->horizontalHeader()->sizeHint().height() +
                               5 * UserGrid->verticalHeader()->defaultSectionSize() +
                               2 * UserGrid->frameWidth());
    for (int Index = 0; Index < UserRecordCount; ++Index)
        ShowRecord(Index);
}

void TUserAdminWindow::ShowRecord(int Index) {
    const TFtpUserRec& Record = FHost.Users().Record(Index);
    UserGrid->item(Index, ColNames)->setText(FromLocal(Record.Name()));
    UserGrid->item(Index, ColPasswords)
        ->setText(Record.Password().empty() ? QString() : QString(PasswordMask));
    UserGrid->item(Index, ColPaths)->setText(FromLocal(Record.Path()));
    UserGrid->item(Index, ColRights)->setText(ShownRights(Record));
    FTypedPasswords[static_cast<std::size_t>(Index)].reset();
    // The same text changes no cell, but its folder may have come into being meanwhile.
    MarkRow(Index);
}

void TUserAdminWindow::MarkRow(int Row) {
    FMarking = true;
    const bool Named = !UserGrid->item(Row, ColNames)->text().isEmpty();
    QTableWidgetItem* Rights = UserGrid->item(Row, ColRights);
    Mark(Rights, Named && !RightsAllowed(Rights->text()), InvalidColour, BadRightsTip);
    QTableWidgetItem* Path = UserGrid->item(Row, ColPaths);
    bool Missing = false;
    if (!Path->text().isEmpty()) {
        const TUserEditContext Context = FHost.EditContext();
        const TFolderCheck Check = CheckFolder(Path->text().toUtf8().toStdString(), Context);
        Missing = !Check.Path.empty() && !FolderExists(Context.Drives, Check.Path);
    }
    Mark(Path, Missing, MissingColour, MissingFolderTip);
    FMarking = false;
}

void TUserAdminWindow::NameByDrive(int Row) {
    QTableWidgetItem* Path = UserGrid->item(Row, ColPaths);
    if (!Path->text().startsWith('/')) return;
    const TFolderCheck Check =
        CheckFolder(Path->text().toUtf8().toStdString(), FHost.EditContext());
    // One no drive reaches stays as typed, for Aktualisieren to refuse it by that name.
    if (!Check.Path.empty()) Path->setText(FromLocal(Check.Path));
}

void TUserAdminWindow::NameTyped(int Row) {
    // A new user reads, as one added by the administration command.
    QTableWidgetItem* Rights = UserGrid->item(Row, ColRights);
    if (!UserGrid->item(Row, ColNames)->text().isEmpty() && Rights->text().isEmpty())
        Rights->setText("r");
}

void TUserAdminWindow::PasswordTyped(int Row, const QString& Password) {
    FTypedPasswords[static_cast<std::size_t>(Row)] = Password.toUtf8().toStdString();
    UserGrid->item(Row, ColPasswords)
        ->setText(Password.isEmpty() ? QString() : QString(PasswordMask));
}

void TUserAdminWindow::ClearRow(int Row) {
    // The open editor goes first: closing it later would write its text over the emptied cell.
    UserGrid->setCurrentItem(nullptr);
    UserGrid->item(Row, ColNames)->setText(QString());
    UserGrid->item(Row, ColPaths)->setText(QString());
    UserGrid->item(Row, ColRights)->setText(QString());
    PasswordTyped(Row, QString());
}

bool TUserAdminWindow::ClearSelectedRows() {
    std::vector<int> Rows;
    for (int Row = 0; Row < UserRecordCount; ++Row)
        if (UserGrid->selectionModel()->isRowSelected(Row, QModelIndex())) Rows.push_back(Row);
    for (int Row : Rows)
        ClearRow(Row);
    return !Rows.empty();
}

void TUserAdminWindow::ShowGridMenu(const QPoint& Where) {
    const int Row = UserGrid->rowAt(Where.y());
    if (Row < 0) return;
    auto* Menu = new QMenu(this);
    Menu->setObjectName("GridMenu");
    Menu->setAttribute(Qt::WA_DeleteOnClose);
    connect(Menu->addAction("Ordner wählen …"), &QAction::triggered, this,
            [this, Row] { PickFolder(Row); });
    connect(Menu->addAction("Zeile löschen"), &QAction::triggered, this,
            [this, Row] { ClearRow(Row); });
    Menu->popup(UserGrid->viewport()->mapToGlobal(Where));
}

void TUserAdminWindow::PickFolder(int Row) {
    const QString Folder = ChooseFolder(this);
    if (Folder.isEmpty()) return;
    // The open editor goes first: closing it later would write its text over the folder.
    UserGrid->setCurrentItem(nullptr);
    // A host path, shown in drive form as if it had been typed.
    UserGrid->item(Row, ColPaths)->setText(QDir::cleanPath(Folder));
    NameByDrive(Row);
}

bool TUserAdminWindow::EditFreeRow() {
    for (int Row = 0; Row < UserRecordCount; ++Row) {
        if (!Cell(ColNames, Row + 1).isEmpty() || !Cell(ColPaths, Row + 1).isEmpty()) continue;
        QTableWidgetItem* Name = UserGrid->item(Row, ColNames);
        UserGrid->scrollToItem(Name);
        UserGrid->setCurrentItem(Name);
        UserGrid->setFocus();
        UserGrid->editItem(Name);
        return true;
    }
    return false;
}

void TUserAdminWindow::DeleteRows() {
    std::vector<int> Rows;
    for (const QModelIndex& Index : UserGrid->selectionModel()->selectedIndexes())
        Rows.push_back(Index.row());
    if (Rows.empty() && UserGrid->currentRow() >= 0) Rows.push_back(UserGrid->currentRow());
    std::sort(Rows.begin(), Rows.end());
    Rows.erase(std::unique(Rows.begin(), Rows.end()), Rows.end());
    for (int Row : Rows)
        ClearRow(Row);
}

bool TUserAdminWindow::Unsaved() {
    FDelegate->CommitOpenEditor();
    if (AnonymousCheckBox->isChecked() != FHost.Policy().AnonymousAllowed()) return true;
    for (int Row = 0; Row < UserRecordCount; ++Row) {
        const TFtpUserRec& Record = FHost.Users().Record(Row);
        if (FTypedPasswords[static_cast<std::size_t>(Row)] ||
            Cell(ColNames, Row + 1) != FromLocal(Record.Name()) ||
            Cell(ColPaths, Row + 1) != FromLocal(Record.Path()) ||
            Cell(ColRights, Row + 1) != ShownRights(Record))
            return true;
    }
    return false;
}

bool TUserAdminWindow::MayClose() {
    // A hidden window shows the table in force again when it is shown.
    if (!isVisible() || !Unsaved()) return true;
    switch (AskQuestion(this,
                        "In der Benutzerverwaltung sind Änderungen, die noch nicht mit "
                        "Aktualisieren übernommen sind. Speichern?",
                        {TAnswer::Save, TAnswer::Discard, TAnswer::Cancel})) {
    case TAnswer::Save:
        // A refused row or a file that cannot be written has been shown; the window stays.
        return HandleExceptions([this] { UpdateButtonClick(); }) && !Unsaved();
    case TAnswer::Discard:
        DiscardEdits();
        return true;
    default:
        return false;
    }
}

void TUserAdminWindow::DiscardEdits() {
    // The open editor goes first, or closing it would write its text back.
    UserGrid->setCurrentItem(nullptr);
    AnonymousCheckBox->setChecked(FHost.Policy().AnonymousAllowed());
    for (int Index = 0; Index < UserRecordCount; ++Index)
        ShowRecord(Index);
}

void TUserAdminWindow::UpdateButtonClick() {
    FDelegate->CommitOpenEditor();
    const std::string SettingsError = FHost.SetAnonymousLogin(AnonymousCheckBox->isChecked());
    TakeOverRows();
    // The table on disk is always the one in force, so a crash loses no edit. A failed write
    // is reported; the table in memory stays in force.
    FHost.Users().Save();
    if (!SettingsError.empty())
        throw Exception("Datei " + FHost.SettingsFilePath().toUtf8().toStdString() +
                        " kann nicht geschrieben werden: " + SettingsError);
}

namespace {

// Why the grid refuses a row's folder, in the administrator's words.
QString FolderRefusal(const TFolderCheck& Check, const QString& Name, const QString& Typed,
                      const QString& SettingsFile) {
    switch (Check.Problem) {
    case TFolderProblem::ProgramFolder:
        return "Der Pfad des Users " + Name + " verweist auf den eigenen Programmordner." +
               " Da hier auch die Steuerdateien liegen stellt dies ein Sicherheitsrisiko dar." +
               " Ändern Sie bitte den Pfad. Vorgang abgebrochen!";
    case TFolderProblem::Unreachable:
        return "Kein Laufwerk erreicht den Ordner " + Typed + ": ordnen Sie in [Drives] der " +
               SettingsFile + " eines zu.";
    case TFolderProblem::UnmappedDrive:
        return "Das Laufwerk " + Typed.left(2).toUpper() + " im Pfad des Users " + Name +
               " ist keinem Ordner zugeordnet: ordnen Sie es in [Drives] der " + SettingsFile +
               " zu.";
    case TFolderProblem::NoDrive:
        return "Der Pfad " + Typed + " des Users " + Name +
               " braucht ein Laufwerk wie C:\\srv\\ftp\\anna oder ist ein absoluter Pfad wie "
               "/srv/ftp/anna.";
    case TFolderProblem::TooLong:
        return "Der Pfad des Users " + Name + " ist länger als " +
               QString::number(TFtpUserRec::PathMax) + " Bytes.";
    case TFolderProblem::ControlCharacter:
        return "Der Pfad des Users " + Name + " enthält ein Steuerzeichen.";
    case TFolderProblem::None:
        break;
    }
    return {};
}

} // namespace

void TUserAdminWindow::TakeOverRows() {
    const TUserEditContext Context = FHost.EditContext();
    auto Table = std::make_unique<TUserTable>(FHost.Users().Table());
    QString Refusal;
    QStringList Missing;
    std::vector<std::pair<int, std::string>> MissingFolders; // row and drive path
    for (int I = 1; I <= UserRecordCount; ++I) {
        const QString Name = Cell(ColNames, I);
        // A free record keeps whatever rights it has; a user's must mean something.
        if (!Name.isEmpty() && !RightsAllowed(Cell(ColRights, I))) {
            Refusal = "Die Rechte des Users " + Name + " sind ungültig: erlaubt sind r, w oder a.";
            break;
        }
        QTableWidgetItem* PathCell = UserGrid->item(I - 1, ColPaths);
        std::string Path;
        if (!PathCell->text().isEmpty()) {
            const TFolderCheck Check =
                CheckFolder(PathCell->text().toUtf8().toStdString(), Context);
            if (Check.Problem != TFolderProblem::None) {
                Refusal = FolderRefusal(Check, Name, PathCell->text(), FHost.IniFileName());
                break;
            }
            Path = Check.Path;
            PathCell->setText(FromLocal(Path));
            if (!FolderExists(Context.Drives, Path)) {
                Missing << "Der Ordner " + PathCell->text() + " des Users " + Name + " fehlt.";
                MissingFolders.emplace_back(I - 1, Path);
            }
        }
        TFtpUserRec& Record = (*Table)[static_cast<std::size_t>(I - 1)];
        // A row that shows no rights and no name is free: an emptied user's record becomes one
        // as the program makes them, a free one keeps its rights byte.
        std::string Rights = CutTo(Cell(ColRights, I), TFtpUserRec::RightsMax);
        if (Name.isEmpty() && Rights.empty())
            Rights = Record.Name().empty() ? Record.Rights() : "r";
        // Only what changed is set, so a record left alone is saved byte for byte as read.
        const std::string NewName = CutTo(Name, TFtpUserRec::NameMax);
        if (Record.Name() != NewName) Record.SetName(NewName);
        if (const auto& Typed = FTypedPasswords[static_cast<std::size_t>(I - 1)])
            Record.SetPassword(CutTo(FromLocal(*Typed), TFtpUserRec::PasswordMax));
        if (Record.Path() != Path) Record.SetPath(Path);
        if (Record.Rights() != Rights) Record.SetRights(Rights);
    }
    // The rows above a refused one are taken over; the grid keeps what was typed in the rest.
    FTakingOver = true;
    FHost.Users().SetTable(*Table);
    FTakingOver = false;
    if (!Refusal.isEmpty()) ShowMessage(this, TMessageKind::Information, Refusal);
    if (Missing.isEmpty()) return;
    if (AskQuestion(this,
                    Missing.join('\n') +
                        "\nDer Eintrag ist übernommen; angemeldet findet der User den Ordner "
                        "erst, wenn er angelegt ist.",
                    {TAnswer::MakeFolder, TAnswer::DontMake}) != TAnswer::MakeFolder)
        return;
    QStringList Failed;
    for (const auto& [Row, Path] : MissingFolders) {
        if (!MissingFolderRefusal(Path, Context, true).empty())
            Failed << "Der Ordner " + FromLocal(Path) + " kann nicht angelegt werden.";
        MarkRow(Row);
    }
    Failed.removeDuplicates();
    if (!Failed.isEmpty()) ShowMessage(this, TMessageKind::Error, Failed.join('\n'));
}
