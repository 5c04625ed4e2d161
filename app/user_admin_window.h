// The user administration window, a view on the host's user store: the 250 accounts in a grid
// and the anonymous-login switch.
#pragma once

#include "app/user_table.h"

#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QPushButton;
class QTableWidget;
class QTextEdit;
class QToolButton;
class TFtpHost;
class TGridDelegate;

class TUserAdminWindow : public QWidget {
    Q_OBJECT

public:
    // Edits the host's user table; a top-level window of its own, hidden until shown.
    explicit TUserAdminWindow(TFtpHost& Host, QWidget* Parent = nullptr);

    // What a password cell shows instead of a stored or typed password.
    static constexpr const char* PasswordMask = "********";
    static constexpr int ColNames = 0;
    static constexpr int ColPasswords = 1;
    static constexpr int ColPaths = 2;
    static constexpr int ColRights = 3;
    // What a folder cell tells of a folder that does not exist (yet).
    static constexpr const char* MissingFolderTip = "Ordner fehlt";
    static constexpr const char* BadRightsTip = "Erlaubt sind r, w oder a";

    QTextEdit* HelpText;
    // Folds the help text away, for the grid to have its room; the window keeps the choice.
    QToolButton* HelpButton;
    QCheckBox* AnonymousCheckBox;
    QPushButton* UpdateButton;
    QPushButton* NewUserButton;
    QPushButton* DeleteUserButton;
    QPushButton* ChooseFolderButton;
    // Row 0 of the grid, the titles, is the header; data row i is table row i - 1.
    QTableWidget* UserGrid;

    // The text of a cell, row 0 being the titles.
    QString Cell(int Col, int Row) const;
    // The program folder (the one holding FTPUSERS.DAT) in every drive form that reaches it.
    std::vector<std::string> ProgramFolders() const;

    void FormShow();
    // Fills one row (0 to 249) from its record anew: one changed while the window is open.
    void ShowRecord(int Index);
    void UpdateButtonClick();
    // Empties data row Row (0 to 249) as a free record is; Aktualisieren takes it over.
    void ClearRow(int Row);
    // Asks for a folder of this machine; empty when none was chosen. A folder dialog unless a
    // test puts its own answer here.
    std::function<QString(QWidget* Parent)> ChooseFolder;
    // A folder of this machine chosen through ChooseFolder becomes the row's folder, in drive
    // form.
    void PickFolder(int Row);
    // Neu: the first free row's name cell, being edited; false when every row is taken.
    bool EditFreeRow();
    // Löschen: empties the rows with a selected cell, or the current row.
    void DeleteRows();
    // Empties every row whose four cells are all selected; false when there is none.
    bool ClearSelectedRows();
    // A row or the anonymous switch differs from what is in force, the open editor's text
    // counted.
    bool Unsaved();
    // Unsaved edits of the shown window are saved as by Aktualisieren or discarded, as the
    // administrator answers; false when the answer was to stay, or the saving failed.
    bool MayClose();
    // The grid and the switch show what is in force again.
    void DiscardEdits();

protected:
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    friend class TGridDelegate;
    void PasswordTyped(int Row, const QString& Password);
    // A name typed into a row without rights gives it "r".
    void NameTyped(int Row);
    // Shows a host path typed into a folder cell in drive form, when a drive reaches it.
    void NameByDrive(int Row);
    // Takes the grid's rows into the user table, up to a row that is refused.
    void TakeOverRows();
    // The window's size and its columns' widths into [UserAdmin] of the settings.
    void KeepPlace();
    // Marks a row's rights that are none of r, w, a and its folder when it does not exist.
    void MarkRow(int Row);
    void ShowGridMenu(const QPoint& Where);

    TFtpHost& FHost;
    TGridDelegate* FDelegate; // owned as a Qt child
    bool FShownBefore = false;
    bool FMarking = false;
    bool FTakingOver = false; // the store's news of its own edit is no news to the grid
    // What the administrator typed into each password cell since the grid was last filled;
    // nothing for a cell left alone, which stands for the stored password.
    std::array<std::optional<std::string>, UserRecordCount> FTypedPasswords;
};
