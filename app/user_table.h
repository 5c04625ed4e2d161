// The accounts: 250 fixed-size records, their file "FTPUSERS.DAT" and the rights look-up.
#pragma once

#include <array>
#include <cstdint>
#include <string>

constexpr int UserRecordSize = 360;
constexpr int UserRecordCount = 250;

// One account, held as the 360 bytes of its file image: a length byte and room for the
// characters of each field. Only the first length characters belong to a value; the bytes
// behind them are kept as they are, so a file reads and writes back byte for byte, until a
// setter gives the field a new value.
class TFtpUserRec {
public:
    static constexpr int NameMax = 50;
    static constexpr int PasswordMax = 50;
    static constexpr int PathMax = 254;
    static constexpr int RightsMax = 2;

    std::string Name() const { return Field(NameOffset, NameMax); }
    std::string Password() const { return Field(PasswordOffset, PasswordMax); }
    std::string Path() const { return Field(PathOffset, PathMax); }
    std::string Rights() const { return Field(RightsOffset, RightsMax); }

    // Each cuts the value to the field's maximum and clears the rest of the field's room.
    void SetName(const std::string& Value) { SetField(NameOffset, NameMax, Value); }
    void SetPassword(const std::string& Value) { SetField(PasswordOffset, PasswordMax, Value); }
    void SetPath(const std::string& Value) { SetField(PathOffset, PathMax, Value); }
    void SetRights(const std::string& Value) { SetField(RightsOffset, RightsMax, Value); }
    // A free record: every field empty, the rights "r".
    void MakeFree() {
        SetName("");
        SetPassword("");
        SetPath("");
        SetRights("r");
    }

    std::array<std::uint8_t, UserRecordSize> Bytes{};

private:
    static constexpr int NameOffset = 0;
    static constexpr int PasswordOffset = 51;
    static constexpr int PathOffset = 102;
    static constexpr int RightsOffset = 357;

    // A length byte beyond the field's room counts as the maximum.
    std::string Field(int Offset, int Max) const;
    void SetField(int Offset, int Max, const std::string& Value);
};

// Record i of the administration grid (1 to 250) is element i - 1. All zero until loaded.
struct TUserTable : std::array<TFtpUserRec, UserRecordCount> {
    // What followed the 250th record in the file, written back as it was: a longer file from
    // another version of the program loses nothing here.
    std::string Beyond;
};

// Why SaveUserTable would refuse to replace the file of another owner, in words; else empty.
std::string OwnerRefusal(const std::string& FilePath);

// Fills the table from the file. Without a file every record becomes empty with rights "r".
// A file that cannot be read or holds fewer than 250 records raises EInOutError; the records
// read before that keep their new values. Bytes after the 250th record go into Beyond.
void LoadUserTable(TUserTable& Table, const std::string& FilePath);
// Writes the 250 records exactly as held, then Beyond. The file is readable and writable by its
// owner only, and replaces the old one only once it is complete. Raises EInOutError.
void SaveUserTable(const TUserTable& Table, const std::string& FilePath);
// The stored rights of the first record named UserName exactly, or "r" when there is none.
std::string GetUserRights(const TUserTable& Table, const std::string& UserName);
