/*
 * Holds the user table in force together with a copy of its state when last loaded or saved, and
 * announces changes by signals. A Load or Reload has to succeed before the file is written: until
 * then Save does nothing and Edit changes memory only. Reload and Edit work on a separate table
 * and take it over once the file has been read or written, so a failure leaves the one in force
 * alone.
 */
#include "app/user_store.h"

#include "platform/exception.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace {

// Each name with what its records hold besides it; free slots (no name) are no user.
std::map<std::string, std::vector<std::string>> Accounts(const TUserTable& Table) {
    std::map<std::string, std::vector<std::string>> Found;
    // The zero bytes keep the fields apart: without them password "ab" with path "c" would equal
    // "a" with "bc". A name may occur in several records, hence a list for each name.
    for (const TFtpUserRec& Record : Table)
        if (!Record.Name().empty())
            Found[Record.Name()].push_back(Record.Password() + '\0' + Record.Path() + '\0' +
                                           Record.Rights());
    return Found;
}

std::string Joined(const std::vector<std::string>& Parts) {
    std::string Text;
    for (const std::string& Part : Parts)
        Text += (Text.empty() ? "" : ", ") + Part;
    return Text;
}

} // namespace

// Compares by name, so a user who merely moved to another record is no change. From anna and otto
// to frank and anna with a new password it gives "1 user added (frank), 1 removed (otto), 1
// changed (anna)".
std::string UserTableChanges(const TUserTable& Old, const TUserTable& New) {
    const auto Before = Accounts(Old);
    const auto After = Accounts(New);
    std::vector<std::string> Added, Removed, Changed;
    for (const auto& [Name, Records] : After) {
        const auto Found = Before.find(Name);
        if (Found == Before.end())
            Added.push_back(Name);
        else if (Found->second != Records)
            Changed.push_back(Name);
    }
    for (const auto& Entry : Before)
        if (!After.contains(Entry.first)) Removed.push_back(Entry.first);
    std::vector<std::string> Parts;
    for (const auto& [Names, What] : {std::pair{&Added, "added"}, std::pair{&Removed, "removed"},
                                      std::pair{&Changed, "changed"}}) {
        if (Names->empty()) continue;
        // "1 user added (frank), 2 removed (otto, paul)": the noun only with the first count.
        const std::string Noun =
            Parts.empty() ? (Names->size() == 1 ? " user" : " users") : std::string();
        Parts.push_back(std::to_string(Names->size()) + Noun + " " + What + " (" + Joined(*Names) +
                        ")");
    }
    return Parts.empty() ? "no change" : Joined(Parts);
}

const TFtpUserRec& TUserStore::Record(int Index) const {
    // at() throws on an index outside the table; a negative one turns into a huge unsigned number
    // and throws too.
    return FTable.at(static_cast<std::size_t>(Index));
}

void TUserStore::Load() {
    ::LoadUserTable(FTable, FFilePath);
    // Reached only when reading did not raise, so after a failed first load Save still refuses to
    // write.
    FLoaded = true;
    FSaved = FTable;
    emit TableChanged();
}

void TUserStore::Save() {
    if (!FLoaded) return;
    ::SaveUserTable(FTable, FFilePath);
    FSaved = FTable;
}

// Compares the raw bytes of the records; what follows them in the file is not looked at.
bool TUserStore::Unsaved() const {
    return !std::equal(
        FTable.begin(), FTable.end(), FSaved.begin(),
        [](const TFtpUserRec& A, const TFtpUserRec& B) { return A.Bytes == B.Bytes; });
}

std::string TUserStore::Reload() {
    auto Loaded = std::make_unique<TUserTable>(FTable);
    ::LoadUserTable(*Loaded, FFilePath);
    // Worked out before the next line replaces the old table it is compared with.
    const std::string Changes = UserTableChanges(FTable, *Loaded);
    FTable = *Loaded;
    FLoaded = true;
    FSaved = FTable;
    emit TableChanged();
    return Changes;
}

void TUserStore::SetRecord(int Index, const TFtpUserRec& Record) {
    FTable.at(static_cast<std::size_t>(Index)) = Record;
    emit RecordChanged(Index);
}

void TUserStore::SetTable(const TUserTable& Table) {
    FTable = Table;
    emit TableChanged();
}

TUserEditResult TUserStore::Edit(const TUserRequest& Request, const TUserEditContext& Context) {
    // The copy starts from the table in memory, so changes made there by SetRecord or SetTable and
    // not yet saved go to the file with this edit.
    auto Edited = std::make_unique<TUserTable>(FTable);
    const TUserEditResult Result = EditUserTable(*Edited, Request, Context);
    if (!Result.Done) return Result;
    if (FLoaded) try {
            ::SaveUserTable(*Edited, FFilePath);
        } catch (const EInOutError&) {
            // Empty when ownership is not the cause; the message then gives no reason.
            const std::string Why = OwnerRefusal(FFilePath);
            return {false,
                    "cannot write " + FFilePath + (Why.empty() ? "" : ": " + Why) +
                        ": nothing changed",
                    {}, -1};
        }
    FTable = *Edited;
    if (FLoaded) FSaved = FTable;
    emit RecordChanged(Result.Record);
    return Result;
}
