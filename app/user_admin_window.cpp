// The user administration window: the grid of accounts, the anonymous-login switch, and taking
// both over into the user table with "Aktualisieren".
#include "app/user_admin_window.h"

#include "app/ftp_server_form.h"
#include "app/message_box.h"
#include "app/user_edit.h"
#include "engine/path_resolution.h"

#include <QCheckBox>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include <algorithm>

namespace {

constexpr int DesignWidth = 647;
constexpr int DesignHeight = 352;
constexpr int MemoHeight = 175;
constexpr int GridHeight = 120;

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
    return QString::fromLocal8Bit(Bytes);
}

// A cell's text in the file's encoding, cut to at most Max bytes without splitting a
// character: a half character would make a name or password nobody can type.
std::string CutTo(QString Text, int Max) {
    QByteArray Bytes = Text.toLocal8Bit();
    while (Bytes.size() > Max) {
        const bool Pair = Text.size() >= 2 && Text.back().isLowSurrogate();
        Text.chop(Pair ? 2 : 1);
        Bytes = Text.toLocal8Bit();
    }
    return Bytes.toStdString();
}

} // namespace

// Cell editors: a password editor starts empty, hides what is typed, and changes the cell only
// when something was typed into it.
class TGridDelegate : public QStyledItemDelegate {
public:
    explicit TGridDelegate(TUserAdminWindow* Window)
        : QStyledItemDelegate(Window), FWindow(Window) {}

    QWidget* createEditor(QWidget* Parent, const QStyleOptionViewItem& Option,
                          const QModelIndex& Index) const override {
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
        QStyledItemDelegate::setEditorData(Editor, Index);
    }

    void setModelData(QWidget* Editor, QAbstractItemModel* Model,
                      const QModelIndex& Index) const override {
        if (Index.column() != TUserAdminWindow::ColPasswords) {
            QStyledItemDelegate::setModelData(Editor, Model, Index);
            return;
        }
        auto* Line = qobject_cast<QLineEdit*>(Editor);
        if (Line && Line->property(TypedProperty).toBool())
            FWindow->PasswordTyped(Index.row(), Line->text());
    }

    // What is typed into a cell still being edited counts as typed.
    void CommitOpenEditor() {
        if (FOpenEditor && FOpenEditor->isVisible()) emit commitData(FOpenEditor);
    }

private:
    TUserAdminWindow* FWindow;
    mutable QPointer<QWidget> FOpenEditor;
};

TUserAdminWindow::TUserAdminWindow(TFtpServerForm& Host, QWidget* Parent)
    : QWidget(Parent, Qt::Window), FHost(Host) {
    setObjectName("UserAdminWindow");
    setWindowTitle("FTP User");
    // Closing the main window ends the program, even while this window is open.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(DesignWidth, DesignHeight);
    // The design's font size: the help text fits its 175 pixels, the caption its button.
    QFont Small = font();
    Small.setPointSize(8);
    setFont(Small);

    HelpText = new QTextEdit(this);
    HelpText->setObjectName("HelpText");
    HelpText->setReadOnly(true);
    HelpText->setFrameShape(QFrame::NoFrame);
    HelpText->document()->setDocumentMargin(2);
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

    AnonymousCheckBox = new QCheckBox("Anonymous login erlaubt", this);
    AnonymousCheckBox->setObjectName("AnonymousCheckBox");
    AnonymousCheckBox->adjustSize();

    UpdateButton = new QPushButton("Aktualisieren", this);
    UpdateButton->setObjectName("UpdateButton");
    connect(UpdateButton, &QPushButton::clicked, this,
            [this] { HandleExceptions([this] { UpdateButtonClick(); }); });

    UserGrid = new QTableWidget(UserRecordCount, 4, this);
    UserGrid->setObjectName("UserGrid");
    UserGrid->verticalHeader()->hide();
    UserGrid->verticalHeader()->setMinimumSectionSize(1);
    UserGrid->verticalHeader()->setDefaultSectionSize(20);
    UserGrid->horizontalHeader()->setDefaultSectionSize(100);
    UserGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    QPalette Teal = UserGrid->horizontalHeader()->palette();
    Teal.setColor(QPalette::Button, QColor(0, 128, 128));
    Teal.setColor(QPalette::ButtonText, Qt::white);
    UserGrid->horizontalHeader()->setPalette(Teal);
    UserGrid->setEditTriggers(QAbstractItemView::AllEditTriggers);
    UserGrid->setSelectionMode(QAbstractItemView::ContiguousSelection);
    FDelegate = new TGridDelegate(this);
    UserGrid->setItemDelegate(FDelegate);
    for (int Row = 0; Row < UserRecordCount; ++Row)
        for (int Col = 0; Col < 4; ++Col)
            UserGrid->setItem(Row, Col, new QTableWidgetItem);

    PlaceComponents();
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
    return FHost.FtpServer->FileSystem.DriveMap().DrivePathsOf(Folder.toLocal8Bit().toStdString());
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

void TUserAdminWindow::resizeEvent(QResizeEvent* Event) {
    QWidget::resizeEvent(Event);
    PlaceComponents();
}

void TUserAdminWindow::PlaceComponents() {
    HelpText->setGeometry(0, 0, width(), MemoHeight);
    AnonymousCheckBox->move(0, 184);
    UpdateButton->setGeometry(562, 178, 75, 25);
    UserGrid->setGeometry(0, height() - GridHeight, width(), GridHeight);
    FormResize();
}

void TUserAdminWindow::SetColumnWidths() {
    const int Width = UserGrid->width() / 4 - 6;
    for (int Col = 0; Col < 4; ++Col)
        UserGrid->setColumnWidth(Col, Width);
}

void TUserAdminWindow::FormShow() {
    UserGrid->setHorizontalHeaderLabels({Titles[0], Titles[1], Titles[2], Titles[3]});
    SetColumnWidths();
    for (int Index = 0; Index < UserRecordCount; ++Index)
        ShowRecord(Index);
}

void TUserAdminWindow::ShowRecord(int Index) {
    const TFtpUserRec& Record = FHost.UserTable[static_cast<std::size_t>(Index)];
    UserGrid->item(Index, ColNames)->setText(FromLocal(Record.Name()));
    UserGrid->item(Index, ColPasswords)
        ->setText(Record.Password().empty() ? QString() : QString(PasswordMask));
    UserGrid->item(Index, ColPaths)->setText(FromLocal(Record.Path()));
    UserGrid->item(Index, ColRights)->setText(FromLocal(Record.Rights()));
    FTypedPasswords[static_cast<std::size_t>(Index)].reset();
}

void TUserAdminWindow::FormResize() {
    SetColumnWidths();
}

void TUserAdminWindow::PasswordTyped(int Row, const QString& Password) {
    FTypedPasswords[static_cast<std::size_t>(Row)] = Password.toLocal8Bit().toStdString();
    UserGrid->item(Row, ColPasswords)
        ->setText(Password.isEmpty() ? QString() : QString(PasswordMask));
}

void TUserAdminWindow::UpdateButtonClick() {
    FDelegate->CommitOpenEditor();
    FHost.Policy.SetAnonymousAllowed(AnonymousCheckBox->isChecked());
    TakeOverRows();
    // The table on disk is always the one in force, so a crash loses no edit. A failed write
    // is reported; the table in memory stays in force.
    FHost.SaveUserTable();
}

void TUserAdminWindow::TakeOverRows() {
    const std::vector<std::string> Program = ProgramFolders();
    const std::string DataFolder = FHost.DataFolder.toLocal8Bit().toStdString();
    for (int I = 1; I <= UserRecordCount; ++I) {
        QTableWidgetItem* PathCell = UserGrid->item(I - 1, ColPaths);
        if (!PathCell->text().isEmpty() && !PathCell->text().endsWith('\\'))
            PathCell->setText(PathCell->text() + '\\');
        const std::string Path = CutTo(PathCell->text(), TFtpUserRec::PathMax);
        // The program folder holds FTPUSERS.DAT with every password in it: no user may reach
        // it, neither as the folder itself nor from a folder above it, nor through a link.
        const bool Reaches =
            !Path.empty() &&
            (std::any_of(Program.begin(), Program.end(),
                         [&](const std::string& Folder) { return PathIsInside(Folder, Path); }) ||
             PathLeadsToFolder(FHost.FtpServer->FileSystem.DriveMap(), Path, DataFolder));
        if (Reaches) {
            ShowMessage(this, TMessageKind::Information,
                        "Der Pfad des Users " + Cell(ColNames, I) +
                            " verweist auf den eigenen Programmordner." +
                            " Da hier auch die Steuerdateien liegen stellt dies ein "
                            "Sicherheitsrisiko dar." +
                            " Ändern Sie bitte den Pfad. Vorgang abgebrochen!");
            return;
        }
        TFtpUserRec& Record = FHost.UserTable[static_cast<std::size_t>(I - 1)];
        Record.SetName(CutTo(Cell(ColNames, I), TFtpUserRec::NameMax));
        if (const auto& Typed = FTypedPasswords[static_cast<std::size_t>(I - 1)])
            Record.SetPassword(CutTo(FromLocal(*Typed), TFtpUserRec::PasswordMax));
        Record.SetPath(Path);
        Record.SetRights(CutTo(Cell(ColRights, I), TFtpUserRec::RightsMax));
    }
}
