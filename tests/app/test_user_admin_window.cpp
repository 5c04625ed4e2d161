// The user administration window driven like an administrator would: typing into the grid,
// clicking "Aktualisieren", hiding and showing; and anonymous mode switched on in it and used
// by a real client.
#include "app/user_admin_window.h"
#include "tests/app/window_fixture.h"
#include "tests/support/event_loop.h"
#include "tests/support/test_client.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>

namespace {

// Kept as one constant because several tests need the same plain text twice: once to store it in
// bob's record, and again to search the grid for it or to check that an untouched password cell
// left it in force.
const std::string BobPassword = "b0b-s3cr3t";

// Fixture for the window tests. Form owns the host with the user table in force, and Admin is the
// window built over that host. Type() and ClickAktualisieren() go in through the widgets,
// Admin->Cell() reads what the grid shows, and Record() reads what the host has taken over, so a
// test can tell an edit that is merely typed from one that counts. A test that needs another start
// drops Admin, then Form, and builds both again.
class AdminWindow : public WindowFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Drive C is a folder of the test, so the program folder is C:\data\.
        DriveC = Temp.path();
        // Written before NewForm() because a form takes its drive map from the settings at its
        // start. Without the C entry the paths below would not lead into the temporary folder.
        WriteSettings("[Drives]\nC=" + DriveC.toStdString() + "\n");
        // The folders have to exist on the disk: a user's folder that is not there makes
        // Aktualisieren ask whether to create it, which would get in the way of tests about
        // something else.
        for (const char* Folder : {"ftp/bob", "ftp/carol", "ftp/last"})
            ASSERT_TRUE(QDir(DriveC).mkpath(Folder));
        Form = NewForm();
        // Free records as the program makes them without a file.
        TUserTable Free{};
        for (TFtpUserRec& Record : Free)
            Record.SetRights("r");
        // Replaces the whole table, so it has to come before the named users are put in; the other
        // way round it would wipe them.
        Form->Host.Users().SetTable(Free);
        StartingRows();
        // The last of the 250 records is taken so that tests can notice a loop or an edit that
        // stops one row short of the end.
        SetUser(Form->Host.Users(), 250, "last", "l4st-pw", "C:\\ftp\\last\\", "w");
        Admin = std::make_unique<TUserAdminWindow>(Form->Host);
    }

    // Bob and carol above a free third row, as a case of a table test starts from.
    void StartingRows() {
        SetUser(Form->Host.Users(), 1, "bob", BobPassword, "C:\\ftp\\bob\\", "r");
        SetUser(Form->Host.Users(), 2, "carol", "c4r0l-pw", "C:\\ftp\\carol\\", "a");
        // An empty name is what makes the record free. The table tests type "below" into this row
        // to see whether Aktualisieren got past row 2, so the name has to be emptied again between
        // cases.
        SetUser(Form->Host.Users(), 3, "", "", "", "r");
    }

    // The window works on Form->Host, so it has to be gone before the form that owns the host.
    void TearDown() override {
        Admin.reset();
        Form.reset();
        HostFixture::TearDown();
    }

    // Showing also refills the grid from the table, so records set with SetUser() while the window
    // was hidden appear from here on. A failed ASSERT in this helper returns from the helper
    // alone; the calling test runs on.
    void Show() {
        Admin->show();
        ASSERT_TRUE(WaitUntil([&] { return Admin->isVisible(); }));
    }

    // The editor that is open in the grid now.
    QLineEdit* OpenEditor() const {
        // The search goes down through nested children, so the line edit inside the combo box of
        // the rights column is found as well as a plain cell editor. The visibility test passes
        // over an editor that is closed but not yet deleted, which Qt leaves to the event loop.
        for (QLineEdit* Editor : Admin->UserGrid->viewport()->findChildren<QLineEdit*>())
            if (Editor->isVisible()) return Editor;
        return nullptr;
    }

    // Opens the cell's editor and types Text over whatever it holds; Enter finishes it unless
    // the edit is to stay open.
    void Type(int Row, int Col, const QString& Text, bool Finish = true) {
        QTableWidget* Grid = Admin->UserGrid;
        // Row is the user's number, counted from 1 as in SetUser() and Record(), while the grid's
        // items count from 0: Type(3, ...) edits the item in row 2.
        QTableWidgetItem* Item = Grid->item(Row - 1, Col);
        Grid->scrollToItem(Item);
        // Becoming the current cell opens its editor already.
        Grid->setCurrentItem(Item);
        // Making a cell current opens nothing when it was current already, as after a second
        // Type() into the same cell, so the editor is then asked for explicitly. Asking while one
        // is open would make Qt print a warning that editing failed.
        if (!OpenEditor()) Grid->editItem(Item);
        QLineEdit* Editor = OpenEditor();
        ASSERT_NE(Editor, nullptr) << "no editor in row " << Row << ", column " << Col;
        // Selects what the editor holds so that the first key typed replaces it instead of being
        // added to it.
        QTest::keyClick(Editor, Qt::Key_A, Qt::ControlModifier);
        // keyClicks() sends no key for an empty text. The editor of a password cell starts out
        // empty, so without some key a cleared password could not be told from a cell that was
        // merely opened.
        if (Text.isEmpty()) {
            // A key and its removal: typed, and empty.
            QTest::keyClicks(Editor, "x");
            QTest::keyClick(Editor, Qt::Key_Backspace);
        } else {
            QTest::keyClicks(Editor, Text);
        }
        // Leaves the typed text in the editor, not yet in the grid's item. Tests use this to check
        // that the button or the closing of the window collects it by itself.
        if (!Finish) return;
        QTest::keyClick(Editor, Qt::Key_Return);
        // The grid takes the text over once the key has been handled.
        ASSERT_TRUE(WaitUntil([&] { return !OpenEditor(); }));
    }

    void ClickAktualisieren() { QTest::mouseClick(Admin->UpdateButton, Qt::LeftButton); }

    // Reads the host's table, not the grid. Number counts from 1, so Record(250) is the last
    // entry, at index 249. The reference leads into the current form's table and must not be kept
    // across a restart of Form.
    const TFtpUserRec& Record(int Number) const { return Form->Host.Users().Record(Number - 1); }

    // Every text the grid holds in any role, for searching passwords in it.
    QString EverythingTheGridHolds() const {
        // Joins 250 rows by 4 columns by 4 roles, 4000 texts in all. The bar after each one keeps
        // the end of one text and the start of the next from forming a match that no single cell
        // holds.
        QString All;
        const QTableWidget* Grid = Admin->UserGrid;
        for (int Row = 0; Row < Grid->rowCount(); ++Row)
            for (int Col = 0; Col < Grid->columnCount(); ++Col)
                for (int Role : {Qt::DisplayRole, Qt::EditRole, Qt::ToolTipRole, Qt::UserRole})
                    All += Grid->model()->index(Row, Col).data(Role).toString() + "|";
        return All;
    }

    // The host folder that the settings map to C:, so a test creates "ftp/dave" under it and types
    // C:\ftp\dave into the grid.
    QString DriveC;
    // Declared before Admin so that, members being destroyed in reverse order, the window also
    // goes first when the fixture is destroyed with both still set.
    std::unique_ptr<TFtpServerForm> Form;
    std::unique_ptr<TUserAdminWindow> Admin;
};

// The four columns fill the grid's width, the Pfad column taking what the others leave, with
// no horizontal scroll bar.
void ExpectColumnsFill(const QTableWidget* Grid) {
    int Sum = 0;
    for (int Col = 0; Col < 4; ++Col)
        Sum += Grid->columnWidth(Col);
    // The viewport is the grid's inner area, without the row header and the vertical scroll bar,
    // so this is the width the columns really have to share. A sum above it would bring up the
    // horizontal scroll bar, and one below it would leave a gap on the right.
    EXPECT_EQ(Sum, Grid->viewport()->width());
    for (int Col :
         {TUserAdminWindow::ColNames, TUserAdminWindow::ColPasswords, TUserAdminWindow::ColRights})
        EXPECT_GT(Grid->columnWidth(TUserAdminWindow::ColPaths), Grid->columnWidth(Col));
    EXPECT_FALSE(Grid->horizontalScrollBar()->isVisible());
}

// The place marker is filled with the user's name by QString::arg(), and the tests compare the
// finished text as a whole, so a changed word in the window has to be changed here too.
const char* const ProgramFolderMessage =
    "Der Pfad des Users %1 verweist auf den eigenen Programmordner. Da hier auch die "
    "Steuerdateien liegen stellt dies ein Sicherheitsrisiko dar. Ändern Sie bitte den Pfad. "
    "Vorgang abgebrochen!";

} // namespace

// The texts and fixed properties are checked on the hidden window. Positions and sizes come after
// Show(), because the layout gives the widgets their final geometry when the window is shown.
TEST_F(AdminWindow, ComponentsAsDesigned) {
    EXPECT_TRUE(Admin->isHidden()) << "created hidden";
    EXPECT_EQ(Admin->windowTitle(), "FTP User");
    EXPECT_EQ(Admin->size(), QSize(647, 352));
    for (const char* Name : {"HelpText", "AnonymousCheckBox", "UpdateButton", "UserGrid"})
        EXPECT_NE(Admin->findChild<QWidget*>(Name), nullptr) << Name;

    const QStringList Lines = Admin->HelpText->toPlainText().split('\n');
    // An ASSERT, because the lines up to index 12 are read below and a shorter text would be read
    // past its end.
    ASSERT_EQ(Lines.size(), 13);
    EXPECT_EQ(Lines[0], "Sie befinden sich hier in der Velbrost FTP Server Benutzerverwaltung.");
    EXPECT_EQ(Lines[3], "als auch die Passwörter zwischen Groß und Kleinschreibung unterscheiden.");
    EXPECT_EQ(Lines[5], "freigegeben werden soll. ");
    EXPECT_EQ(Lines[6], "Möchten Sie das sich jeder auf Ihrem FTP-Server einloggen kann, dann ");
    EXPECT_EQ(Lines[7], "aktivieren Sie bitte das Feld \"anonymous login erlaubt\", und tragen "
                        "Sie bitte");
    EXPECT_EQ(Lines[9], "sich alle User teilen sollen. Unter Rechte sind folgende Werte erlaubt: "
                        "r für nur lesen, ");
    EXPECT_EQ(Lines[10], "w für nur schreiben und a für lesen,schreiben und löschen.Jetzt noch "
                         "auf Aktualisieren klicken, und");
    EXPECT_EQ(Lines[11], "das wars. Viel Spaß mit Ihrem Velbrost FTP-Server wünscht Ihnen Ihr");
    EXPECT_FALSE(Lines[12].isEmpty()) << "signature";
    EXPECT_TRUE(Admin->HelpText->isReadOnly());
    EXPECT_EQ(Admin->HelpText->alignment(), Qt::AlignHCenter);

    EXPECT_EQ(Admin->AnonymousCheckBox->text(), "Anonymous login erlaubt");
    EXPECT_FALSE(Admin->AnonymousCheckBox->isChecked());
    EXPECT_EQ(Admin->UpdateButton->text(), "Aktualisieren");
    EXPECT_EQ(Admin->HelpButton->text(), "Hilfe");

    const QTableWidget* Grid = Admin->UserGrid;
    EXPECT_EQ(Grid->rowCount(), 250);
    EXPECT_EQ(Grid->columnCount(), 4);
    EXPECT_EQ(Grid->verticalHeader()->defaultSectionSize(), 20);
    // With every trigger on, moving to another cell is enough to open its editor. Type() and the
    // tests that call setCurrentItem() have to reckon with that.
    EXPECT_EQ(Grid->editTriggers(), QAbstractItemView::AllEditTriggers);

    Show();
    // Centred on the test's 1024 x 768 screen.
    EXPECT_EQ(Admin->pos(), QPoint((1024 - 647) / 2, (768 - 352) / 2));
    // Cell() takes the column first and then the row, the reverse of Type(). Row 0 is the header,
    // so user 1 is in row 1 here as well.
    for (int Col = 0; Col < 4; ++Col)
        EXPECT_EQ(Admin->Cell(Col, 0),
                  (QStringList{"Username", "Passwort", "Pfad", "Rechte"}[Col]));
    // The help text at most as tall as in the design, the grid below it to the bottom edge.
    EXPECT_EQ(Admin->HelpText->height(), 175);
    // QRect's bottom() is the last pixel row inside the rectangle, y + height - 1. One more is the
    // first free row, which is where the grid has to start if there is to be no gap and no
    // overlap.
    EXPECT_EQ(Grid->y(), Admin->HelpText->geometry().bottom() + 1);
    EXPECT_EQ(Grid->geometry().bottom(), Admin->height() - 1) << "along the bottom edge";
    EXPECT_EQ(Grid->width(), 647);
    ExpectColumnsFill(Grid);
    // Remembered to see where extra height goes: the window grows from 352 to 400, and the grid
    // has to grow by the same 48 pixels while the help text stays at 175.
    const int GridHeight = Grid->height();
    Admin->resize(800, 400);
    // The layout follows a resize of a visible window through the event loop, so the new width has
    // to arrive before the columns are measured.
    ASSERT_TRUE(WaitUntil([&] { return Grid->width() == 800; }));
    ExpectColumnsFill(Grid);
    EXPECT_EQ(Admin->HelpText->height(), 175);
    EXPECT_EQ(Grid->height(), GridHeight + 400 - 352) << "the grid takes the extra room";
    EXPECT_EQ(Grid->geometry().bottom(), 400 - 1);

    // Hidden and shown again, it stays where the administrator left it.
    Admin->move(10, 20);
    // The centred place was (188, 208), from 377 / 2 and 416 / 2 in whole numbers. Moved to (10,
    // 20), the window would visibly jump back if showing centred it each time.
    Admin->hide();
    Show();
    EXPECT_EQ(Admin->pos(), QPoint(10, 20));
}

TEST_F(AdminWindow, TheMenuItemShowsItWithoutBlockingTheMainWindow) {
    // The form gets a plain pointer for its menu action to show. The window still belongs to the
    // fixture's unique_ptr.
    Form->UserAdmin = Admin.get();
    Form->UserAdminAction->trigger();
    ASSERT_TRUE(WaitUntil([&] { return Admin->isVisible(); }));
    EXPECT_FALSE(Admin->isModal());
    EXPECT_EQ(Admin->windowModality(), Qt::NonModal);
    // Qt ends the program once the last visible window with this attribute closes. With it set
    // here, an administration window left open would keep the program running after the main
    // window was closed.
    EXPECT_FALSE(Admin->testAttribute(Qt::WA_QuitOnClose))
        << "closing the main window must still end the program";
    Admin->close();
    EXPECT_TRUE(Admin->isHidden());
    EXPECT_NE(Form->UserAdmin, nullptr) << "closing only hides it";
}

TEST_F(AdminWindow, TheGridShowsTheTableWithPasswordsMasked) {
    Show();
    EXPECT_EQ(Admin->Cell(0, 1), "bob");
    EXPECT_EQ(Admin->Cell(1, 1), TUserAdminWindow::PasswordMask);
    EXPECT_EQ(Admin->Cell(2, 1), "C:\\ftp\\bob\\");
    EXPECT_EQ(Admin->Cell(3, 1), "r");
    EXPECT_EQ(Admin->Cell(0, 3), "");
    EXPECT_EQ(Admin->Cell(1, 3), "") << "an empty password shows no mask";
    EXPECT_EQ(Admin->Cell(0, 250), "last");

    // The roles are searched as well as the shown text, because a password kept under the edit or
    // user role could still be read from the model although the cell displays the mask.
    EXPECT_FALSE(EverythingTheGridHolds().contains(QString::fromStdString(BobPassword)));
    // The editor of a password cell starts empty and hides what is typed.
    Admin->UserGrid->editItem(Admin->UserGrid->item(0, TUserAdminWindow::ColPasswords));
    QLineEdit* Editor = OpenEditor();
    ASSERT_NE(Editor, nullptr);
    EXPECT_EQ(Editor->text(), "");
    EXPECT_EQ(Editor->echoMode(), QLineEdit::Password);
    // Escape drops the edit, so opening bob's password cell does not count as a change of his
    // password.
    QTest::keyClick(Editor, Qt::Key_Escape);

    Type(2, TUserAdminWindow::ColPasswords, "n3w-p4ss");
    EXPECT_EQ(Admin->Cell(1, 2), TUserAdminWindow::PasswordMask);
    EXPECT_FALSE(EverythingTheGridHolds().contains("n3w-p4ss"));
    // The password goes from the window into the table at this click. The grid is searched before
    // and after it, since the typed text could turn up while it is waiting or when the row is
    // shown again.
    ClickAktualisieren();
    EXPECT_EQ(Record(2).Password(), "n3w-p4ss");
    EXPECT_FALSE(EverythingTheGridHolds().contains("n3w-p4ss"));
}

// Free records may differ in their bytes, and saving must not tidy them up. The table is built
// with four kinds of them, saved through one edit of row 2, and the file is then compared byte for
// byte outside that record.
TEST_F(AdminWindow, AFreeRowShowsNoRightsAndIsSavedByteForByte) {
    Admin.reset();
    Form.reset();
    TUserTable Table{};
    for (TFtpUserRec& Free : Table)
        Free.MakeFree();
    SetUser(Table, 1, "bob", BobPassword, "C:\\ftp\\bob\\", "r");
    Table[3].Bytes = {};      // all zero, as another program may leave one
    Table[4].Bytes[20] = 'x'; // left over behind an empty name
    Table[5].SetRights("w");  // a free record with other rights
    // Starting from a file matters here: a table that did not come from one is not written back,
    // and there would be nothing to compare.
    Form = StartedForm(Table);
    Admin = std::make_unique<TUserAdminWindow>(Form->Host);
    // Read after the start and before the edit, so that a difference later on can only come from
    // Aktualisieren.
    const std::string Before = ReadBytes(UserFile());
    Show();
    EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColRights, 1), "r");
    // Table[3], Table[4] and Table[5] are rows 4, 5 and 6. Rows 2 and 250 are free records as
    // MakeFree() leaves them, one directly after a user and one at the very end.
    for (int Number : {2, 4, 5, 6, 250}) {
        SCOPED_TRACE(Number);
        for (int Col = 0; Col < 4; ++Col)
            EXPECT_EQ(Admin->Cell(Col, Number), "") << "column " << Col;
    }
    // The name turns the free row into a user, and its rights cell goes from empty to "r" at once,
    // before anything is taken over.
    Type(2, TUserAdminWindow::ColNames, "erik");
    EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColRights, 2), "r") << "a new user's rights";
    Type(2, TUserAdminWindow::ColPaths, "C:\\ftp\\bob");
    ClickAktualisieren();
    EXPECT_TRUE(Messages.empty());
    const std::string After = ReadBytes(UserFile());
    ASSERT_EQ(After.size(), Before.size());
    EXPECT_EQ(Record(2).Name(), "erik");
    EXPECT_EQ(Record(2).Rights(), "r");
    // The file is a run of records of UserRecordSize bytes. The first slice is record 1 and the
    // second begins at record 3, so the edited record 2 is the one part left out.
    EXPECT_EQ(After.substr(0, UserRecordSize), Before.substr(0, UserRecordSize));
    EXPECT_EQ(After.substr(2 * UserRecordSize), Before.substr(2 * UserRecordSize))
        << "every record left alone is saved as it was";
}

// Puts many kinds of edit into one click, each in a row of its own, so that the records can be
// checked independently: a new user, texts that are too long, an empty path, the last row, a
// cleared password and an editor still open.
TEST_F(AdminWindow, AktualisierenTakesTheRowsOver) {
    ASSERT_TRUE(QDir(DriveC).mkpath("ftp/dave"));
    Show();
    // Ten characters over the 50 that a name or password holds; the record is expected to keep the
    // first 50.
    const QString SixtyCharacters = QString(60, 'n');
    Type(3, TUserAdminWindow::ColNames, "dave");
    Type(3, TUserAdminWindow::ColPaths, "C:\\ftp\\dave");
    // The rights editor takes one letter: the "w" and "x" are not typed.
    Type(3, TUserAdminWindow::ColRights, "rwx");
    Type(3, TUserAdminWindow::ColPasswords, "d4v3-pw");
    Type(4, TUserAdminWindow::ColNames, SixtyCharacters);
    Type(4, TUserAdminWindow::ColPasswords, QString(60, 'w'));
    Type(5, TUserAdminWindow::ColNames, "empty-path");
    // The capital letter is accepted by the editor and is stored as typed, not turned into a small
    // one.
    Type(250, TUserAdminWindow::ColRights, "A");
    // Clearing a password is typing an empty one.
    Type(2, TUserAdminWindow::ColPasswords, "");
    EXPECT_EQ(Admin->Cell(1, 2), "");
    // Still open when the button is clicked: what is typed counts.
    Type(1, TUserAdminWindow::ColRights, "a", false);
    ClickAktualisieren();

    EXPECT_TRUE(Messages.empty()) << (Messages.empty() ? "" : Messages[0].Text.toStdString());
    EXPECT_EQ(Admin->Cell(2, 3), "C:\\ftp\\dave\\") << "the grid shows the backslash";
    EXPECT_EQ(Record(3).Name(), "dave");
    EXPECT_EQ(Record(3).Password(), "d4v3-pw");
    EXPECT_EQ(Record(3).Path(), "C:\\ftp\\dave\\");
    EXPECT_EQ(Record(3).Rights(), "r");
    EXPECT_EQ(Record(4).Name(), std::string(50, 'n'));
    EXPECT_EQ(Record(4).Password(), std::string(50, 'w'));
    EXPECT_EQ(Record(5).Path(), "") << "an empty path stays empty";
    EXPECT_EQ(Record(250).Name(), "last");
    EXPECT_EQ(Record(250).Rights(), "A") << "the last row is editable";
    EXPECT_EQ(Record(2).Password(), "");
    EXPECT_EQ(Record(1).Rights(), "a");
    EXPECT_EQ(Record(1).Password(), BobPassword) << "an untouched password cell keeps it";
    // The grid shows the mask in the password cells after the first click. Two more clicks prove
    // that the mask is not taken for a new password and written over the stored one.
    ClickAktualisieren();
    ClickAktualisieren();
    EXPECT_EQ(Record(1).Password(), BobPassword);
    EXPECT_EQ(Record(3).Password(), "d4v3-pw");
    EXPECT_FALSE(QFile::exists(UserFile())) << "a table that never came from the file is kept "
                                               "from writing over it";
}

TEST_F(AdminWindow, ACutNeverSplitsACharacter) {
    Show();
    // 49 ASCII letters and a two-byte letter: the letter does not fit in 50 bytes.
    const QString Name = QString(49, 'a') + QString::fromUtf8("ä");
    // setText() goes past the cell's editor and whatever that would keep out, so the cutting in
    // Aktualisieren itself is tested. The name is 49 + 2 = 51 bytes: a plain cut at 50 would leave
    // half of the last letter, so the whole letter has to go.
    Admin->UserGrid->item(0, TUserAdminWindow::ColNames)->setText(Name);
    // A free record keeps its rights as they are; a user's would be refused.
    Admin->UserGrid->item(4, TUserAdminWindow::ColRights)->setText(QString::fromUtf8("äb"));
    ClickAktualisieren();
    EXPECT_EQ(Record(1).Name(), std::string(49, 'a'));
    // The text was three bytes, two for the umlaut and one for "b". The rights hold two, so here
    // the two-byte letter just fits and the "b" is cut off.
    EXPECT_EQ(Record(5).Rights(), "ä"); // two bytes
}

TEST_F(AdminWindow, TheProgramFolderAndItsParentsAreRefused) {
    struct Case {
        std::string Path;
        bool Refused;
    } Cases[] = {
        {"C:\\data", true},
        {"c:\\DATA\\", true},
        {"C:\\", true},
        {"C:", true},
        {"c:\\data\\.\\", true},
        {"C:\\ftp\\..\\data\\", true},
        {"C:\\data\\sub\\", false},
        {"C:\\database\\", false},
        {"", false},
        {"C:\\config\\", true}, // the folder of the settings file
    };
    // The two accepted folders are created so that their cases end without a question about a
    // folder that does not exist.
    for (const char* Folder : {"data/sub", "database"})
        ASSERT_TRUE(QDir(DriveC).mkpath(Folder));
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Path);
        // Messages gathers over the whole test, and each case counts its own from zero.
        Messages.clear();
        Show();
        // Edits above, in and below the row under test show how far Aktualisieren got: rows are
        // taken over from the top, and the first refused one stops it.
        Type(1, TUserAdminWindow::ColRights, "a");
        Type(2, TUserAdminWindow::ColPaths, QString::fromStdString(C.Path));
        Type(3, TUserAdminWindow::ColNames, "below");
        ClickAktualisieren();
        if (C.Refused) {
            ASSERT_EQ(Messages.size(), 1u);
            EXPECT_EQ(Messages[0].Kind, TMessageKind::Information);
            EXPECT_EQ(Messages[0].Text, QString(ProgramFolderMessage).arg("carol"));
            EXPECT_EQ(Record(1).Rights(), "a") << "rows above are taken over";
            EXPECT_EQ(Record(2).Path(), "C:\\ftp\\carol\\") << "the refused row is not";
            EXPECT_EQ(Record(3).Name(), "") << "nor the rows below";
        } else {
            EXPECT_TRUE(Messages.empty());
            EXPECT_EQ(Record(3).Name(), "below");
        }
        StartingRows(); // for the next case
        // Hiding throws away what a refused case left in the grid, so the next Show() starts from
        // the rows just put back into the table.
        Admin->hide();
    }
}

TEST_F(AdminWindow, TheProgramFolderIsFoundOnEveryDriveThatReachesIt) {
    // D is the program folder itself, E reaches it through a symbolic link, F is elsewhere.
    ASSERT_TRUE(QFile::link(DriveC, Temp.filePath("link")));
    ASSERT_TRUE(QDir().mkpath(Temp.filePath("f")));
    WriteSettings("[Drives]\nC=" + DriveC.toStdString() + "\nD=" + DataDir.toStdString() +
                  "\nE=" + Temp.filePath("link").toStdString() +
                  "\nF=" + Temp.filePath("f").toStdString() + "\n");
    // The assignment below destroys the old form, so the window that works on its host has to go
    // first.
    Admin.reset();
    Form = NewForm();
    SetUser(Form->Host.Users(), 1, "bob", BobPassword, "C:\\ftp\\bob\\", "r");
    Admin = std::make_unique<TUserAdminWindow>(Form->Host);
    std::vector<std::string> Folders = Admin->ProgramFolders();
    // Sorted so that the comparison does not depend on the order in which the drives are gone
    // through.
    std::sort(Folders.begin(), Folders.end());
    // F is absent because its folder does not contain the program folder. D is the program folder
    // itself, so its root alone is named, while C and E reach it one level down.
    EXPECT_EQ(Folders, (std::vector<std::string>{"C:\\data\\", "D:\\", "E:\\data\\"}));

    Show();
    // A drive root whose text has nothing in common with C:\data\. It can be recognised only
    // through the drive map, and the small drive letter has to match as well.
    Type(1, TUserAdminWindow::ColPaths, "d:\\");
    ClickAktualisieren();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Text, QString(ProgramFolderMessage).arg("bob"));

    // Without a drive map, C: is the host root.
    UseConfigFolder("no-drives");
    Admin.reset();
    Form = NewForm();
    Admin = std::make_unique<TUserAdminWindow>(Form->Host);
    // The path on the host with its slashes turned round and C: in front: a folder /tmp/t/data
    // becomes C:\tmp\t\data\.
    const std::string Expected =
        ("C:" + QDir(DataDir).absolutePath().replace('/', '\\') + "\\").toStdString();
    Folders = Admin->ProgramFolders();
    EXPECT_NE(std::find(Folders.begin(), Folders.end(), Expected), Folders.end()) << Expected;
}

TEST_F(AdminWindow, AFolderThatLeadsToTheProgramFolderThroughALinkIsRefused) {
    // C:\ftp\up\ is a link to C:\, so FTPUSERS.DAT would be C:\ftp\up\data\FTPUSERS.DAT.
    ASSERT_TRUE(QDir().mkpath(Temp.filePath("ftp")));
    ASSERT_TRUE(QFile::link(DriveC, Temp.filePath("ftp/up")));
    ASSERT_TRUE(QFile::link(DataDir, Temp.filePath("ftp/data-link")));
    // The first link leads to a parent of the program folder and the second straight to the folder
    // itself. Neither path names it in a way that comparing texts would catch, so the links have
    // to be followed.
    for (const char* Path : {"C:\\ftp\\up\\", "C:\\ftp\\data-link\\"}) {
        SCOPED_TRACE(Path);
        Messages.clear();
        Show();
        Type(2, TUserAdminWindow::ColPaths, Path);
        ClickAktualisieren();
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_EQ(Messages[0].Text, QString(ProgramFolderMessage).arg("carol"));
        EXPECT_EQ(Record(2).Path(), "C:\\ftp\\carol\\");
        Admin->hide();
    }
}

// The box has two states to keep apart: what it shows and what the host's policy allows. A click
// changes the first, and Aktualisieren carries it over to the second.
TEST_F(AdminWindow, TheCheckBoxCountsOnlyWithAktualisieren) {
    Show();
    QTest::mouseClick(Admin->AnonymousCheckBox, Qt::LeftButton);
    // An ASSERT, because a click that missed the box would let the next check pass without testing
    // anything.
    ASSERT_TRUE(Admin->AnonymousCheckBox->isChecked());
    EXPECT_FALSE(Form->Host.Policy().AnonymousAllowed());
    ClickAktualisieren();
    EXPECT_TRUE(Form->Host.Policy().AnonymousAllowed());
    QTest::mouseClick(Admin->AnonymousCheckBox, Qt::LeftButton);
    EXPECT_TRUE(Form->Host.Policy().AnonymousAllowed());
    // Hiding and showing leaves the box as it was.
    Admin->hide();
    Show();
    // Unlike the rows typed into the grid, which hiding discards, the box keeps its state. Here it
    // is off while the policy is still on, so a box refilled from the policy would show up as
    // ticked.
    EXPECT_FALSE(Admin->AnonymousCheckBox->isChecked());
    ClickAktualisieren();
    EXPECT_FALSE(Form->Host.Policy().AnonymousAllowed());
}

TEST_F(AdminWindow, TheCheckBoxIsKeptInTheSettingsAtAktualisierenAndReadAtTheNextStart) {
    Show();
    QTest::mouseClick(Admin->AnonymousCheckBox, Qt::LeftButton);
    // The key is absent until the first Aktualisieren; ticking the box writes nothing.
    EXPECT_EQ(Setting("Users/Anonymous"), "<missing>");
    ClickAktualisieren();
    EXPECT_EQ(Setting("Users/Anonymous"), "1");
    EXPECT_TRUE(Messages.empty());

    // The next run's window shows it, and its server lets anonymous visitors in.
    Admin.reset();
    Form.reset();
    // A new form on the same settings file stands for the next start of the program, so the tick
    // can reach the new window only through that file.
    Form = NewForm();
    Admin = std::make_unique<TUserAdminWindow>(Form->Host);
    EXPECT_TRUE(Admin->AnonymousCheckBox->isChecked());
    EXPECT_TRUE(Form->Host.Policy().AnonymousAllowed());

    // A reload of a file switched meanwhile shows in the box; Aktualisieren writes it back off.
    StartUp(*Form);
    // The drive line is repeated so that the reload finds C: still mapped; the value that changes
    // is the one under Users.
    WriteSettings("[Drives]\nC=" + DriveC.toStdString() + "\n[Users]\nAnonymous=0\n");
    Form->Host.Reload();
    EXPECT_FALSE(Admin->AnonymousCheckBox->isChecked());
    EXPECT_FALSE(Form->Host.Policy().AnonymousAllowed());
    Show();
    QTest::mouseClick(Admin->AnonymousCheckBox, Qt::LeftButton);
    ClickAktualisieren();
    EXPECT_EQ(Setting("Users/Anonymous"), "1");
    QTest::mouseClick(Admin->AnonymousCheckBox, Qt::LeftButton);
    ClickAktualisieren();
    // Switching the mode off writes "0" and does not remove the key, which would read as
    // "<missing>".
    EXPECT_EQ(Setting("Users/Anonymous"), "0");
}

TEST_F(AdminWindow, HidingDiscardsEditsThatWereNotTakenOver) {
    Show();
    Type(1, TUserAdminWindow::ColNames, "robert");
    Type(1, TUserAdminWindow::ColPasswords, "typed-then-hidden");
    Type(2, TUserAdminWindow::ColPaths, "C:\\elsewhere\\");
    Admin->hide();
    // Changed while the window is hidden, so the new name can appear only if showing fills the
    // grid from the table again.
    SetUser(Form->Host.Users(), 3, "meanwhile", "", "C:\\m\\", "r");
    Show();
    EXPECT_EQ(Admin->Cell(0, 1), "bob");
    EXPECT_EQ(Admin->Cell(1, 1), TUserAdminWindow::PasswordMask);
    EXPECT_EQ(Admin->Cell(2, 2), "C:\\ftp\\carol\\");
    EXPECT_EQ(Admin->Cell(0, 3), "meanwhile");
    // The click comes with nothing typed since the window was shown again. A password remembered
    // outside the grid's cells would be written into bob's record here.
    ClickAktualisieren();
    EXPECT_EQ(Record(1).Name(), "bob");
    EXPECT_EQ(Record(1).Password(), BobPassword) << "the typed password went with the hiding";
}

// Anonymous mode switched on in the window, used by a real client over a socket.
TEST_F(AdminWindow, AnonymousModeFromTheWindowAdmitsAnyNameWithTheAnonymousRights) {
    Admin.reset();
    Form.reset();
    // bob's own record has the rights "a" and the anonymous one has "w". With different rights and
    // folders, the replies and the log show whose record a visitor works under.
    TUserTable Table{};
    SetUser(Table, 1, "bob", BobPassword, "C:\\ftp\\bob\\", "a");
    SetUser(Table, 2, "Anonymous", "", "C:\\ftp\\pub\\", "w");
    Form = StartedForm(Table);
    ASSERT_TRUE(Form->Host.Server().Active());
    Admin = std::make_unique<TUserAdminWindow>(Form->Host);
    Form->UserAdmin = Admin.get();
    Form->UserAdminAction->trigger();
    ASSERT_TRUE(WaitUntil([&] { return Admin->isVisible(); }));
    QTest::mouseClick(Admin->AnonymousCheckBox, Qt::LeftButton);

    TTestClient Client;
    ASSERT_TRUE(Client.Connect(ListeningPort(*Form)));
    EXPECT_EQ(Client.ReadLine(), "220 Hollimer FTP Server ready");
    // The name is not in the table, yet the reply is the same as for a known user. The refusal
    // comes with the password.
    EXPECT_EQ(Client.Command("USER guest"), "331 Password required for guest.");
    EXPECT_EQ(Client.Command("PASS guest@example.org"), "530 Login incorrect.")
        << "the check box alone changes nothing";

    // The client stays connected across the click, so the new policy has to reach a session that
    // was opened before it.
    ClickAktualisieren();
    EXPECT_EQ(Client.Command("USER bob"), "331 Password required for bob.");
    // This is not bob's password. Once anonymous mode is on, even the name of a known user gets in
    // with any password, though with the anonymous record's rights and folder.
    EXPECT_EQ(Client.Command("PASS anything"), "230 User bob logged in.");
    // Its home is the anonymous folder, as the log line of the refused RETR below names it.
    EXPECT_EQ(Client.Command("PWD"), "257 \"/\" is current directory.");
    // bob's own "a" would allow it; the anonymous record's "w" does not.
    EXPECT_EQ(Client.Command("PASV").substr(0, 4), "227 ");
    EXPECT_EQ(Client.Command("RETR x.txt"), "550 Cannot RETR.");
    EXPECT_EQ(Client.Command("QUIT"), "221 Goodbye.");
    // The client waits for the end of the session before the log is read, so that the lines of its
    // commands have been written by then.
    EXPECT_TRUE(Client.WaitClosed());
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> User: bob IP: 127.0.0.1 logged in."));
    EXPECT_TRUE(LogHasLine(*Form, "<stamp> User: bob  tried to load C:\\ftp\\pub\\x.txt but has no "
                                  "permission"));
}

// The administration command changes a user of the running server: an open window shows that
// row at once, and what was typed into another row and not yet taken over stays.
TEST_F(AdminWindow, AChangeByTheAdministrationCommandIsShownAtOnce) {
    // The command is answered by a running server, so the fixture's form is replaced by one
    // started on a user file.
    Admin.reset();
    Form.reset();
    TUserTable Table{};
    SetUser(Table, 1, "bob", "b0b", "C:\\ftp\\bob\\", "r");
    Form = StartedForm(Table);
    ASSERT_TRUE(Form->Host.Server().Active());
    Admin = std::make_unique<TUserAdminWindow>(Form->Host);
    Form->UserAdmin = Admin.get();
    Show();
    // An edit in row 5 that is typed but not taken over. Refilling the whole grid after the
    // command would lose it; refreshing the changed row alone keeps it.
    Admin->UserGrid->item(4, TUserAdminWindow::ColNames)->setText("eve");

    ASSERT_TRUE(QDir(DriveC).mkpath("ftp/frank"));
    TUserReply Reply;
    ASSERT_EQ(Ask(AddRequest("frank", "C:\\ftp\\frank", "fr4nk-pw"), Reply), TAskResult::Answered);
    EXPECT_TRUE(Reply.Done);
    // The new user goes into the first free record, which is number 2 as bob has number 1.
    EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColNames, 2), "frank");
    EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColPasswords, 2), TUserAdminWindow::PasswordMask);
    EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColPaths, 2), "C:\\ftp\\frank\\");
    EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColNames, 5), "eve");
}

TEST_F(AdminWindow, AnEditIsOnDiskTheMomentAktualisierenIsClicked) {
    Admin.reset();
    Form.reset();
    ASSERT_TRUE(QDir(DriveC).mkpath("ftp/dave"));
    TUserTable Table{};
    for (TFtpUserRec& Free : Table)
        Free.SetRights("r");
    SetUser(Table, 1, "bob", BobPassword, "C:\\ftp\\bob\\", "r");
    Form = StartedForm(Table);
    ASSERT_TRUE(Form->Host.Server().Active());
    Admin = std::make_unique<TUserAdminWindow>(Form->Host);
    Show();
    Type(2, TUserAdminWindow::ColNames, "dave");
    Type(2, TUserAdminWindow::ColPasswords, "d4v3-pw");
    Type(2, TUserAdminWindow::ColPaths, "C:\\ftp\\dave");
    Type(2, TUserAdminWindow::ColRights, "a");
    ClickAktualisieren();
    EXPECT_TRUE(Messages.empty());
    // What a restart after kill -9 finds: the file as it is now, with the window never closed.
    TUserTable OnDisk{};
    // Loaded into a table of its own straight from the file, so what is checked is the disk and
    // not the memory of the running form.
    LoadUserTable(OnDisk, UserFile().toStdString());
    EXPECT_EQ(OnDisk[0].Name(), "bob");
    EXPECT_EQ(OnDisk[0].Password(), BobPassword);
    EXPECT_EQ(OnDisk[1].Name(), "dave");
    EXPECT_EQ(OnDisk[1].Password(), "d4v3-pw");
    EXPECT_EQ(OnDisk[1].Path(), "C:\\ftp\\dave\\");
    EXPECT_EQ(OnDisk[1].Rights(), "a");

    // A file that cannot be replaced: the failure is reported, and the edit is in force anyway.
    ASSERT_TRUE(QFile::remove(UserFile()));
    // A folder under the file's name makes the write fail, because a file cannot be put in the
    // place of a folder.
    ASSERT_TRUE(QDir().mkpath(UserFile()));
    Type(3, TUserAdminWindow::ColNames, "erin");
    Type(3, TUserAdminWindow::ColPasswords, "3r1n-pw");
    ClickAktualisieren();
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Kind, TMessageKind::Error);
    EXPECT_TRUE(Messages[0].Text.contains("FTPUSERS.DAT")) << Messages[0].Text.toStdString();
    // A real login shows that the new row reached the running server although saving it failed:
    // the table is changed first, and a failed write does not undo that.
    TTestClient Client;
    ASSERT_TRUE(Client.Connect(ListeningPort(*Form)));
    EXPECT_EQ(Client.ReadLine(), "220 Hollimer FTP Server ready");
    EXPECT_EQ(Client.Command("USER erin"), "331 Password required for erin.");
    EXPECT_EQ(Client.Command("PASS 3r1n-pw"), "230 User erin logged in.");
}

TEST_F(AdminWindow, TheRightsEditorOffersOnlyRWA) {
    Show();
    QTableWidget* Grid = Admin->UserGrid;
    Grid->setCurrentItem(Grid->item(1, TUserAdminWindow::ColRights));
    if (!OpenEditor()) Grid->editItem(Grid->item(1, TUserAdminWindow::ColRights));
    // The editor of this column is a combo box with a line edit inside. OpenEditor() returns that
    // line edit, so the box itself is looked for separately.
    auto* Combo = Grid->viewport()->findChild<QComboBox*>();
    ASSERT_NE(Combo, nullptr);
    QStringList Offered;
    for (int I = 0; I < Combo->count(); ++I)
        Offered << Combo->itemText(I);
    EXPECT_EQ(Offered, (QStringList{"r", "w", "a"}));
    EXPECT_EQ(Combo->currentText(), "a") << "the stored value";

    QLineEdit* Line = Combo->lineEdit();
    ASSERT_NE(Line, nullptr);
    // The line is emptied before each try. If it still held a letter, the next one could be
    // refused for being the second and not for being no right.
    for (const char* Refused : {"x", "1", " "}) {
        QTest::keyClick(Line, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(Line, Qt::Key_Backspace);
        QTest::keyClicks(Line, Refused);
        EXPECT_EQ(Line->text(), "") << Refused << " is no right";
    }
    // The line is empty after the loop, so "w" goes in and the "r" after it finds the one place
    // taken.
    QTest::keyClicks(Line, "wr");
    EXPECT_EQ(Line->text(), "w") << "one letter only";
    // Picks "r" from the list, so the row ends with another value than the "w" just typed and the
    // "a" it started with.
    Combo->setCurrentIndex(0);
    QTest::keyClick(Line, Qt::Key_Return);
    ASSERT_TRUE(WaitUntil([&] { return !OpenEditor(); }));
    EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColRights, 2), "r");
    ClickAktualisieren();
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(Record(2).Rights(), "r");
}

TEST_F(AdminWindow, StoredRightsThatAreNoneOfRWAAreMarkedAndRefused) {
    // Two letters that are valid one by one, a letter that is no right, and no rights at all. The
    // empty value is refused here because the row has a name; in a free row it would be left
    // alone.
    for (const char* Rights : {"rw", "x", ""}) {
        SCOPED_TRACE(Rights);
        Messages.clear();
        // A folder that is missing too: the row is refused, not warned about.
        SetUser(Form->Host.Users(), 2, "carol", "c4r0l-pw", "C:\\ftp\\gone\\", Rights);
        Show();
        // Fetched after Show(), when the grid has been filled with the rights just set.
        const QTableWidgetItem* Cell = Admin->UserGrid->item(1, TUserAdminWindow::ColRights);
        EXPECT_EQ(Cell->toolTip(), TUserAdminWindow::BadRightsTip);
        EXPECT_TRUE(Cell->background().style() != Qt::NoBrush) << "marked";
        EXPECT_TRUE(Admin->UserGrid->item(0, TUserAdminWindow::ColRights)->toolTip().isEmpty());
        Type(1, TUserAdminWindow::ColRights, "w");
        Type(3, TUserAdminWindow::ColNames, "below");
        ClickAktualisieren();
        ASSERT_EQ(Messages.size(), 1u);
        EXPECT_EQ(Messages[0].Text,
                  "Die Rechte des Users carol sind ungültig: erlaubt sind r, w oder a.");
        EXPECT_EQ(Record(1).Rights(), "w") << "rows above are taken over";
        EXPECT_EQ(Record(2).Rights(), Rights) << "the refused row is not";
        EXPECT_EQ(Record(3).Name(), "") << "nor the rows below";
        Admin->hide();
        // The refused pass still took over row 1 with "w", so bob is put back for the next one.
        // Row 3 was never reached and needs no reset.
        SetUser(Form->Host.Users(), 1, "bob", BobPassword, "C:\\ftp\\bob\\", "r");
    }
    // Fixed in the grid, the row goes through, and so does a stored capital letter.
    SetUser(Form->Host.Users(), 2, "carol", "c4r0l-pw", "C:\\ftp\\carol\\", "x");
    SetUser(Form->Host.Users(), 3, "upper", "", "C:\\ftp\\carol\\", "A");
    Messages.clear();
    Show();
    Type(2, TUserAdminWindow::ColRights, "a");
    // The mark goes as soon as a valid letter is in the cell, before Aktualisieren.
    EXPECT_TRUE(Admin->UserGrid->item(1, TUserAdminWindow::ColRights)->toolTip().isEmpty());
    ClickAktualisieren();
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(Record(2).Rights(), "a");
    EXPECT_EQ(Record(3).Rights(), "A");
}

TEST_F(AdminWindow, AFolderIsTakenAsADrivePathOrRefusedWithItsReason) {
    ASSERT_TRUE(QDir(DriveC).mkpath("srv/ftp/frank"));
    const QString Ini = QFileInfo(SettingsFile()).fileName();
    // The text of C's own folder with "-elsewhere/x" added. It begins with the same characters but
    // is a neighbour and not a subfolder, so a comparison by prefix alone would wrongly give it a
    // path on C:.
    const QString Outside = QDir(Temp.path()).absolutePath() + "-elsewhere/x";
    // Typed may be an absolute path of the host or a drive path, and Stored is the drive form
    // expected in the record. For example, DriveC + "/srv/ftp/./frank/" loses the dot segment and
    // becomes C:\srv\ftp\frank\. The last case is 3 + 300 = 303 characters long, over the limit of
    // 254 bytes.
    struct Case {
        QString Typed;
        std::string Stored; // empty: refused
        QString Message;
    } Cases[] = {
        {DriveC + "/srv/ftp/frank", "C:\\srv\\ftp\\frank\\", ""},
        {DriveC + "/srv/ftp/./frank/", "C:\\srv\\ftp\\frank\\", ""},
        {"c:\\srv\\ftp\\frank", "C:\\srv\\ftp\\frank\\", ""},
        {Outside, "",
         "Kein Laufwerk erreicht den Ordner " + Outside + ": ordnen Sie in [Drives] der " + Ini +
             " eines zu."},
        {"D:\\srv\\", "",
         "Das Laufwerk D: im Pfad des Users carol ist keinem Ordner zugeordnet: ordnen Sie es "
         "in [Drives] der " +
             Ini + " zu."},
        {"ftp\\carol", "",
         "Der Pfad ftp\\carol des Users carol braucht ein Laufwerk wie C:\\srv\\ftp\\anna oder "
         "ist ein absoluter Pfad wie /srv/ftp/anna."},
        {"C:\\" + QString(300, 'p'), "", "Der Pfad des Users carol ist länger als 254 Bytes."},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Typed.toStdString());
        Messages.clear();
        Show();
        Type(1, TUserAdminWindow::ColRights, "a");
        Type(2, TUserAdminWindow::ColPaths, C.Typed);
        // A host path on a mapped drive is rewritten in the cell when the editor closes, so the
        // drive form can be read before the button is clicked. For a path typed with a drive, the
        // form is checked after the click.
        if (C.Typed.startsWith('/') && !C.Stored.empty()) {
            EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColPaths, 2).toStdString(), C.Stored)
                << "named by its drive as typed";
        }
        Type(3, TUserAdminWindow::ColNames, "below");
        ClickAktualisieren();
        if (C.Stored.empty()) {
            ASSERT_EQ(Messages.size(), 1u);
            EXPECT_EQ(Messages[0].Text, C.Message);
            EXPECT_EQ(Record(1).Rights(), "a") << "rows above are taken over";
            EXPECT_EQ(Record(2).Path(), "C:\\ftp\\carol\\") << "the refused row is not";
            EXPECT_EQ(Record(3).Name(), "") << "nor the rows below";
        } else {
            EXPECT_TRUE(Messages.empty());
            EXPECT_EQ(Record(2).Path(), C.Stored);
            EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColPaths, 2).toStdString(), C.Stored)
                << "shown in drive form";
            EXPECT_EQ(Record(3).Name(), "below");
        }
        StartingRows();
        Admin->hide();
    }
}

TEST_F(AdminWindow, AMissingFolderIsMarkedAndWarnedAboutButSaved) {
    Admin.reset();
    Form.reset();
    TUserTable Table{};
    for (TFtpUserRec& Free : Table)
        Free.SetRights("r");
    SetUser(Table, 1, "bob", BobPassword, "C:\\ftp\\bob\\", "r");
    Form = StartedForm(Table);
    Admin = std::make_unique<TUserAdminWindow>(Form->Host);
    Show();
    // This pointer is used to the end of the test, also after hiding and showing, so it relies on
    // the grid filling its existing items again and not replacing them.
    const QTableWidgetItem* Folder = Admin->UserGrid->item(1, TUserAdminWindow::ColPaths);
    Type(2, TUserAdminWindow::ColNames, "frank");
    Type(2, TUserAdminWindow::ColPaths, "C:\\ftp\\frank");
    EXPECT_EQ(Folder->toolTip(), TUserAdminWindow::MissingFolderTip) << "marked as typed";
    EXPECT_TRUE(Folder->background().style() != Qt::NoBrush);
    EXPECT_TRUE(Admin->UserGrid->item(0, TUserAdminWindow::ColPaths)->toolTip().isEmpty());
    // The answer is laid ready before the click, because the question comes up and is answered
    // while Aktualisieren is still running.
    Answers = {TAnswer::DontMake};
    ClickAktualisieren();
    EXPECT_TRUE(Messages.empty());
    ASSERT_EQ(Questions.size(), 1u);
    EXPECT_TRUE(Questions[0].Text.startsWith("Der Ordner C:\\ftp\\frank\\ des Users frank fehlt."))
        << Questions[0].Text.toStdString();
    EXPECT_EQ(Questions[0].Answers, (std::vector<TAnswer>{TAnswer::MakeFolder, TAnswer::DontMake}));
    EXPECT_FALSE(QFileInfo::exists(DriveC + "/ftp/frank")) << "Nicht anlegen makes nothing";
    EXPECT_EQ(Folder->toolTip(), TUserAdminWindow::MissingFolderTip);
    // Declining to create the folder does not reject the row: the user is in the file with a path
    // that leads nowhere yet.
    TUserTable OnDisk{};
    LoadUserTable(OnDisk, UserFile().toStdString());
    EXPECT_EQ(OnDisk[1].Name(), "frank");
    EXPECT_EQ(OnDisk[1].Path(), "C:\\ftp\\frank\\");

    // Created later, the mark goes the next time the window shows.
    ASSERT_TRUE(QDir(DriveC).mkpath("ftp/frank"));
    Admin->hide();
    Show();
    EXPECT_TRUE(Folder->toolTip().isEmpty());
    EXPECT_TRUE(Folder->background().style() == Qt::NoBrush);
}

TEST_F(AdminWindow, OrdnerAnlegenMakesTheMissingFolderForItsOwnerAndGroup) {
    Show();
    // Neither "new" nor "deep" exists, so a parent has to be created along with the folder.
    Type(2, TUserAdminWindow::ColPaths, "C:\\ftp\\new\\deep");
    Answers = {TAnswer::MakeFolder};
    ClickAktualisieren();
    ASSERT_EQ(Questions.size(), 1u);
    EXPECT_TRUE(Messages.empty());
    const QFileInfo Made(DriveC + "/ftp/new/deep");
    ASSERT_TRUE(Made.isDir());
    // Besides the owner's bits, Qt reports the rights of the user running the process as separate
    // flags. They say nothing about the mode of the folder, so they are masked out before the
    // comparison.
    const QFileDevice::Permissions NotOfUser =
        ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    // In the mode 0750 the 7 is read, write and enter for the owner, the 5 is read and enter for
    // the group, and the 0 leaves others nothing.
    EXPECT_EQ(Made.permissions() & NotOfUser, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                  QFileDevice::ExeGroup)
        << "0750";
    EXPECT_TRUE(Admin->UserGrid->item(1, TUserAdminWindow::ColPaths)->toolTip().isEmpty())
        << "no longer marked";
    EXPECT_EQ(Record(2).Path(), "C:\\ftp\\new\\deep\\");
}

TEST_F(AdminWindow, AFolderPickedFromTheDiskIsShownInDriveForm) {
    ASSERT_TRUE(QDir(DriveC).mkpath("ftp/picked"));
    QString Chosen = DriveC + "/ftp/./picked";
    // Takes the place of the folder dialog. Chosen is captured by reference, so changing it later
    // changes what the next PickFolder() gets.
    Admin->ChooseFolder = [&](QWidget* Parent) {
        EXPECT_EQ(Parent, Admin.get());
        return Chosen;
    };
    Show();
    // PickFolder() counts rows from 0, so 1 is carol's row, which Cell() and Record() call 2.
    Admin->PickFolder(1);
    EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColPaths, 2), "C:\\ftp\\picked\\");
    Chosen.clear(); // the chooser cancelled
    Admin->PickFolder(1);
    EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColPaths, 2), "C:\\ftp\\picked\\");
    ClickAktualisieren();
    EXPECT_EQ(Record(2).Path(), "C:\\ftp\\picked\\");
}

TEST_F(AdminWindow, NeuLoeschenAndOrdnerWaehlenAreButtonsBesideAktualisieren) {
    ASSERT_TRUE(QDir(DriveC).mkpath("ftp/picked"));
    Admin->ChooseFolder = [&](QWidget*) { return DriveC + "/ftp/picked"; };
    Show();
    // The cases run one after another on the same window, and their order matters. Neu has to find
    // row 3 as the first free one; had Löschen emptied row 2 before it, the new user would have
    // gone there.
    const struct {
        const char* Name;
        const char* Text;
        int Current; // the row whose cell is current at the click
        int Row;     // the row whose cell it changes
        int Col;
        const char* Shown; // in that cell afterwards
    } Cases[] = {
        // Rows 1 and 2 are taken: the first free one is edited, and "dora" typed into it.
        {"NewUserButton", "Neu", 1, 3, TUserAdminWindow::ColNames, "dora"},
        {"DeleteUserButton", "Löschen", 2, 2, TUserAdminWindow::ColNames, ""},
        {"ChooseFolderButton", "Ordner wählen …", 1, 1, TUserAdminWindow::ColPaths,
         "C:\\ftp\\picked\\"},
    };
    QTableWidget* Grid = Admin->UserGrid;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        auto* Button = Admin->findChild<QPushButton*>(Case.Name);
        ASSERT_NE(Button, nullptr);
        EXPECT_EQ(Button->text(), Case.Text);
        EXPECT_EQ(Button->y(), Admin->UpdateButton->y()) << "beside Aktualisieren";
        // The buttons work on the current row whichever column is current, so the rights cell is
        // chosen, which is not a column that any of the cases changes.
        Grid->setCurrentItem(Grid->item(Case.Current - 1, TUserAdminWindow::ColRights));
        QTest::mouseClick(Button, Qt::LeftButton);
        // Neu does not finish by itself: it leaves the name cell of the free row open for typing.
        // The text has to be entered before the cell can be compared.
        if (Button == Admin->NewUserButton) {
            QLineEdit* Editor = OpenEditor();
            ASSERT_NE(Editor, nullptr);
            EXPECT_EQ(Grid->currentRow(), Case.Row - 1);
            EXPECT_EQ(Grid->currentColumn(), TUserAdminWindow::ColNames);
            QTest::keyClicks(Editor, "dora");
            QTest::keyClick(Editor, Qt::Key_Return);
            ASSERT_TRUE(WaitUntil([&] { return !OpenEditor(); }));
        }
        EXPECT_EQ(Admin->Cell(Case.Col, Case.Row), Case.Shown);
    }
    ClickAktualisieren();
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(Record(1).Path(), "C:\\ftp\\picked\\");
    EXPECT_EQ(Record(2).Name(), "") << "carol's record emptied";
    EXPECT_EQ(Record(3).Name(), "dora");
    EXPECT_EQ(Record(3).Rights(), "r");
}

TEST_F(AdminWindow, ARowIsDeletedByTheContextMenuAndByTheDeleteKey) {
    SetUser(Form->Host.Users(), 3, "dave", "d4v3-pw", "C:\\ftp\\bob\\", "w");
    Show();
    QTableWidget* Grid = Admin->UserGrid;

    // The context menu on carol's row.
    const QRect CarolCell = Grid->visualItemRect(Grid->item(1, TUserAdminWindow::ColPaths));
    // The event is sent to the viewport directly with a position in carol's row, because the row
    // to delete is found from the place of the click and not from the current cell.
    QContextMenuEvent Click(QContextMenuEvent::Mouse, CarolCell.center(),
                            Grid->viewport()->mapToGlobal(CarolCell.center()));
    QApplication::sendEvent(Grid->viewport(), &Click);
    QMenu* Menu = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        Menu = Admin->findChild<QMenu*>("GridMenu");
        return Menu && Menu->isVisible();
    }));
    ASSERT_EQ(Menu->actions().size(), 2);
    EXPECT_EQ(Menu->actions().front()->text(), "Ordner wählen …");
    QAction* Delete = Menu->actions().back();
    EXPECT_EQ(Delete->text(), "Zeile löschen");
    // Clicks inside the menu at the place where the entry is drawn, so the action is reached the
    // way a user reaches it and not by triggering it in code.
    QTest::mouseClick(Menu, Qt::LeftButton, {}, Menu->actionGeometry(Delete).center());
    ASSERT_TRUE(WaitUntil([&] { return Admin->Cell(TUserAdminWindow::ColNames, 2).isEmpty(); }));
    EXPECT_EQ(Record(2).Name(), "carol") << "only Aktualisieren takes it over";

    // The Delete key on dave's row, selected whole, from the editor the grid keeps open.
    Grid->setCurrentItem(Grid->item(2, TUserAdminWindow::ColNames));
    // Marks columns 0 to 3 of the third row. Delete clears a row only when it is selected as a
    // whole.
    Grid->setRangeSelected(QTableWidgetSelectionRange(2, 0, 2, 3), true);
    // Making the cell current has opened its editor, which then receives the keys. The Delete key
    // has to work on the row from there too, so it is sent to the editor if there is one.
    QWidget* Target = OpenEditor() ? static_cast<QWidget*>(OpenEditor()) : Grid;
    QTest::keyClick(Target, Qt::Key_Delete);
    EXPECT_EQ(Admin->Cell(TUserAdminWindow::ColNames, 3), "");
    // A Delete with no whole row selected stays the editor's.
    Type(1, TUserAdminWindow::ColNames, "bobby", false);
    QLineEdit* Editor = OpenEditor();
    ASSERT_NE(Editor, nullptr);
    QTest::keyClick(Editor, Qt::Key_Home);
    // With the cursor at the start, Delete removes the first letter: "bobby" becomes "obby", and
    // the row stays.
    QTest::keyClick(Editor, Qt::Key_Delete);
    EXPECT_EQ(Editor->text(), "obby");
    QTest::keyClick(Editor, Qt::Key_Escape);

    ClickAktualisieren();
    EXPECT_TRUE(Messages.empty());
    // A deleted row ends as a free record with empty texts and the rights "r", the same state as
    // the free records this fixture starts with.
    for (int Number : {2, 3}) {
        SCOPED_TRACE(Number);
        EXPECT_EQ(Record(Number).Name(), "");
        EXPECT_EQ(Record(Number).Password(), "");
        EXPECT_EQ(Record(Number).Path(), "");
        EXPECT_EQ(Record(Number).Rights(), "r");
    }
    EXPECT_EQ(Record(1).Name(), "bob");
    EXPECT_EQ(Record(1).Password(), BobPassword);
    EXPECT_EQ(Record(250).Name(), "last");
}

TEST_F(AdminWindow, EveryControlStaysInTheWindowAndTheGridTakesTheRoom) {
    Show();
    const QList<QWidget*> Controls = {Admin->HelpButton,         Admin->AnonymousCheckBox,
                                      Admin->NewUserButton,      Admin->DeleteUserButton,
                                      Admin->ChooseFolderButton, Admin->UpdateButton,
                                      Admin->HelpText,           Admin->UserGrid};
    // Resizes the window, waits until the layout has settled, checks the controls against the
    // window and against each other, and returns the grid's size so that two window sizes can be
    // compared.
    const auto GridAt = [&](QSize Size) {
        Admin->resize(Size);
        EXPECT_TRUE(WaitUntil([&] {
            // The grid lays its scroll bars out after its columns have their widths.
            return Admin->size() == Size &&
                   Admin->UserGrid->geometry().bottom() == Size.height() - 1 &&
                   !Admin->UserGrid->horizontalScrollBar()->isVisible();
        })) << Size.width()
            << " x " << Size.height();
        for (QWidget* Control : Controls) {
            SCOPED_TRACE(Control->objectName().toStdString());
            EXPECT_TRUE(Control->isVisible());
            EXPECT_FALSE(Control->geometry().isEmpty());
            EXPECT_TRUE(Admin->rect().contains(Control->geometry()));
            for (QWidget* Other : Controls)
                if (Other != Control) {
                    EXPECT_FALSE(Control->geometry().intersects(Other->geometry()))
                        << Other->objectName().toStdString();
                }
        }
        EXPECT_GE(Admin->AnonymousCheckBox->width(), Admin->AnonymousCheckBox->sizeHint().width())
            << "its text whole";
        // Five rows at the section height of 20 pixels make 100 pixels that must remain even in
        // the smallest window.
        EXPECT_GE(Admin->UserGrid->viewport()->height(), 5 * 20) << "five rows at least";
        ExpectColumnsFill(Admin->UserGrid);
        return Admin->UserGrid->size();
    };
    // As narrow as the row of controls lets it be, and that well inside the first size.
    const int Narrowest = Admin->minimumSizeHint().width();
    EXPECT_LE(Narrowest, 600);
    // The width is the least the layout allows and the height is 260, lower than the 352 the
    // window opens with, so both directions are tight at once.
    const QSize Small = GridAt({Narrowest, 260});
    const QSize Large = GridAt({1400, 900});
    EXPECT_GT(Large.height(), Small.height());
    EXPECT_GT(Large.width(), Small.width());
    // The help text takes at most 175 of the 900 pixels, leaving 725 less the height of the button
    // row and 8 more. A help text that grew with the window would push the grid below that.
    EXPECT_GE(Large.height(), 900 - 175 - Admin->UpdateButton->height() - 8)
        << "the grid, not the help text, takes the height";

    // Folded away, the help text gives its room to the grid, also after hiding the window.
    QTest::mouseClick(Admin->HelpButton, Qt::LeftButton);
    // Compared with the grid's height in the same large window, so the gain can only be the room
    // the help text gave up.
    ASSERT_TRUE(WaitUntil([&] { return Admin->UserGrid->height() > Large.height(); }));
    EXPECT_FALSE(Admin->HelpText->isVisible());
    Admin->hide();
    Show();
    EXPECT_FALSE(Admin->HelpText->isVisible());
    EXPECT_FALSE(Admin->HelpButton->isChecked());
    QTest::mouseClick(Admin->HelpButton, Qt::LeftButton);
    EXPECT_TRUE(Admin->HelpText->isVisible());
}

TEST_F(AdminWindow, TheWindowAndItsColumnsKeepTheirSizesAcrossStarts) {
    Show();
    QTableWidget* Grid = Admin->UserGrid;
    // Measured in the grid's own font, so the check holds whatever font the test machine uses.
    const int Typical = Grid->fontMetrics().horizontalAdvance("C:\\srv\\ftp\\anna\\");
    EXPECT_GT(Grid->columnWidth(TUserAdminWindow::ColPaths), 2 * Typical)
        << "a typical path whole at the first size";
    Admin->resize(900, 500);
    Grid->setColumnWidth(TUserAdminWindow::ColNames, 150);
    Grid->setColumnWidth(TUserAdminWindow::ColRights, 40);
    ASSERT_TRUE(WaitUntil([&] { return Admin->size() == QSize(900, 500); }));
    // The sizes have to be kept by the time closing is done. The assignment below builds the next
    // window before it destroys this one, so keeping them in the destructor would be too late.
    Admin->close();
    ASSERT_FALSE(Admin->isVisible());

    // The next start's window.
    Admin = std::make_unique<TUserAdminWindow>(Form->Host);
    EXPECT_EQ(Admin->size(), QSize(900, 500));
    Show();
    EXPECT_EQ(Admin->UserGrid->columnWidth(TUserAdminWindow::ColNames), 150);
    // This column was not touched, so it shows that restoring the two changed widths leaves the
    // third as it was.
    EXPECT_EQ(Admin->UserGrid->columnWidth(TUserAdminWindow::ColPasswords), 100);
    EXPECT_EQ(Admin->UserGrid->columnWidth(TUserAdminWindow::ColRights), 40);
    ExpectColumnsFill(Admin->UserGrid);
}

namespace {

// An answer to the question at closing with rows not taken over, and what it leaves.
struct TCloseAnswer {
    TAnswer Answer;
    // Whether the window is hidden after the answer.
    bool Closes;
    const char* Shown;   // in the first row's name cell afterwards
    const char* InForce; // the first user's name in force and on disk
};

// GoogleTest finds this by the type of its argument and uses it to print the parameter, so a
// failing case is reported with the text of its answer and not as raw bytes.
void PrintTo(const TCloseAnswer& Case, std::ostream* Out) {
    *Out << AnswerText(Case.Answer).toStdString();
}

// Adds the parameter for the three answers to the same fixture. The test on a failing save uses
// the class with TEST_F and therefore must not call GetParam().
class ClosingAdminWindow : public AdminWindow, public testing::WithParamInterface<TCloseAnswer> {
protected:
    // The form started on the file, so that what is saved is on disk.
    void Restart() {
        Admin.reset();
        Form.reset();
        TUserTable Table{};
        SetUser(Table, 1, "bob", BobPassword, "C:\\ftp\\bob\\", "r");
        Form = StartedForm(Table);
        ASSERT_TRUE(Form->Host.Server().Active());
        Admin = std::make_unique<TUserAdminWindow>(Form->Host);
    }

    // Loads the file afresh at each call, so it shows what a save has really written while
    // Record() shows what is in force.
    std::string NameOnDisk() const {
        TUserTable OnDisk{};
        LoadUserTable(OnDisk, UserFile().toStdString());
        return OnDisk[0].Name();
    }
};

const char* const UnsavedQuestion = "In der Benutzerverwaltung sind Änderungen, die noch nicht mit "
                                    "Aktualisieren übernommen sind. Speichern?";

} // namespace

TEST_P(ClosingAdminWindow, RowsTypedButNotTakenOverAreAskedAboutAtClosing) {
    Restart();
    Show();
    // Closing with nothing typed comes first: it proves that the question depends on unsaved rows
    // and does not come up at every closing.
    Admin->close();
    EXPECT_TRUE(Questions.empty()) << "nothing typed, nothing asked";
    ASSERT_FALSE(Admin->isVisible());

    Show();
    // Still in its editor: what is typed there counts.
    Type(1, TUserAdminWindow::ColNames, "robert", false);
    // Has to be set before close(), which asks its question and acts on the answer before it
    // returns.
    Answers = {GetParam().Answer};
    Admin->close();
    ASSERT_EQ(Questions.size(), 1u);
    EXPECT_EQ(Questions[0].Text, UnsavedQuestion);
    EXPECT_EQ(Questions[0].Answers,
              (std::vector<TAnswer>{TAnswer::Save, TAnswer::Discard, TAnswer::Cancel}));
    EXPECT_EQ(Admin->isVisible(), !GetParam().Closes);
    EXPECT_EQ(Admin->Cell(0, 1), GetParam().Shown);
    EXPECT_EQ(Record(1).Name(), GetParam().InForce);
    EXPECT_EQ(NameOnDisk(), GetParam().InForce);
    EXPECT_TRUE(Messages.empty());
}

// Save puts the typed name in the grid, in force and on disk. Discard leaves the old name in all
// three. Cancel is the case in which they differ: the window stays open with "robert" still typed,
// while "bob" remains in force and in the file.
INSTANTIATE_TEST_SUITE_P(Answers, ClosingAdminWindow,
                         testing::Values(TCloseAnswer{TAnswer::Save, true, "robert", "robert"},
                                         TCloseAnswer{TAnswer::Discard, true, "bob", "bob"},
                                         TCloseAnswer{TAnswer::Cancel, false, "robert", "bob"}));

TEST_F(ClosingAdminWindow, ASaveThatFailsIsReportedAndTheWindowStays) {
    Restart();
    Show();
    // A folder of the file's name: nothing can replace it.
    ASSERT_TRUE(QFile::remove(UserFile()));
    ASSERT_TRUE(QDir().mkpath(UserFile()));
    Type(1, TUserAdminWindow::ColNames, "robert");
    Answers = {TAnswer::Save};
    Admin->close();
    ASSERT_EQ(Questions.size(), 1u);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].Kind, TMessageKind::Error);
    EXPECT_TRUE(Messages[0].Text.contains("FTPUSERS.DAT")) << Messages[0].Text.toStdString();
    // The answer Save closes the window only if the write succeeds; after a failure it stays
    // visible along with the typed rows.
    EXPECT_TRUE(Admin->isVisible());
}

namespace {

// A Qt message handler is a plain function with no place for data of its own, so the list it fills
// is reached through this pointer. It is null outside the one test that captures.
QStringList* CapturedWarnings = nullptr;

void CaptureWarning(QtMsgType Type, const QMessageLogContext&, const QString& Text) {
    // The offscreen platform's own words are no warning of ours.
    if (Type == QtWarningMsg && CapturedWarnings && !Text.contains("propagateSizeHints"))
        *CapturedWarnings << Text;
}

} // namespace

// The rights editor open when the window closes: its choice is taken once, as the grid's.
TEST_F(AdminWindow, ClosingWithAnEditorOpenLeavesNoWarning) {
    Show();
    Admin->activateWindow();
    // An editor gets the keyboard focus only in an active window. Losing the focus at closing is
    // one of the ways its text can be committed, so without this wait the test could miss a second
    // commit.
    ASSERT_TRUE(WaitUntil([&] { return Admin->isActiveWindow(); }));
    QStringList Warnings;
    CapturedWarnings = &Warnings;
    // Installed before the editor opens, so warnings from opening, committing and closing it are
    // all caught. Qt warns, for instance, when a view is told to commit an editor it no longer
    // owns.
    const QtMessageHandler Before = qInstallMessageHandler(CaptureWarning);
    Type(1, TUserAdminWindow::ColRights, "a", false);
    Answers = {TAnswer::Save};
    Admin->close();
    // Lets work that was queued during closing run while warnings are still captured, such as the
    // delayed deletion of the editor.
    PumpEvents(5);
    // The old handler comes back before the pointer is cleared and before Warnings goes out of
    // scope, so no later message can be written to a list that is gone.
    qInstallMessageHandler(Before);
    CapturedWarnings = nullptr;
    EXPECT_EQ(Warnings, QStringList());
    EXPECT_FALSE(Admin->isVisible());
    EXPECT_EQ(Record(1).Rights(), "a");
}
