// The accounts in force: the user table, its file FTPUSERS.DAT with whatever follows the 250th
// record, loaded, saved and read again. The windows hear of every change from it; the access
// policy decides from its table as it is at each decision.
#pragma once

#include "app/user_edit.h"
#include "app/user_table.h"

#include <QObject>

#include <string>

// "1 user added (frank), 2 removed (otto, paul), 1 changed (anna)", or "no change". Users are
// known by name; a new password, folder or rights letter changes one, and no password is named.
std::string UserTableChanges(const TUserTable& Old, const TUserTable& New);

class TUserStore : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // FTPUSERS.DAT in the data folder; set before the first load.
    void SetFilePath(const std::string& FilePath) { FFilePath = FilePath; }
    const std::string& FilePath() const { return FFilePath; }
    const TUserTable& Table() const { return FTable; }
    const TFtpUserRec& Record(int Index) const;
    // The table came from the file (or it found none): saves write it there.
    bool Loaded() const { return FLoaded; }

    // Reads the file; without one every record is free. Raises EInOutError as LoadUserTable
    // does, and a table read only in part is not taken for the file's.
    void Load();
    // Writes the table to the file when it came from there: a table that did not would
    // overwrite the accounts in it. Raises EInOutError.
    void Save();
    // The records differ from those last loaded or saved.
    bool Unsaved() const;
    // Reads the file again aside, so a file that fails part-way leaves the table in force as
    // it was (and raises); otherwise the file's table is in force. Returns what changed.
    std::string Reload();

    // Record Index (0 to 249) becomes Record, in memory only.
    void SetRecord(int Index, const TFtpUserRec& Record);
    // Every record at once, in memory only.
    void SetTable(const TUserTable& Table);
    // A change by name: the table on disk is the one in force, so a change that cannot be
    // saved is not made.
    TUserEditResult Edit(const TUserRequest& Request, const TUserEditContext& Context);

signals:
    void RecordChanged(int Index);
    // Any record may have changed.
    void TableChanged();

private:
    std::string FFilePath;
    TUserTable FTable{};
    bool FLoaded = false;
    TUserTable FSaved{}; // as last loaded or saved
};
