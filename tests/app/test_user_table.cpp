// The user table: its file byte for byte (what follows the 250th record included), the defaults
// without a file, short files, and the first-match rule of the rights look-up.
#include "app/user_table.h"

#include "platform/exception.h"
#include "tests/app/host_fixture.h"
#include "tests/support/test_client.h"

#include <QFile>

#include <algorithm>

#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#endif

namespace {

// Most tests write a byte image as the user file, load it into a TUserTable, perhaps change a
// record, save it and compare bytes. FileWithLeftOvers fills the unused parts of each record with
// a pattern, so a load or save that tidied them up would show as a difference. A table also
// carries whatever its file held beyond the 250 records, so what a save writes depends on the load
// that came before it.
class UserTable : public HostFixture {
protected:
    std::string UserFilePath() const { return UserFile().toStdString(); }
    // Gives 0 when the file cannot be examined, so a missing file fails the comparison with the
    // expected mode.
    unsigned FileMode() const {
        struct stat Info {};
        return stat(UserFilePath().c_str(), &Info) == 0 ? Info.st_mode & 0777 : 0;
    }
#ifdef _WIN32
    // Those the file's own access list lets in, none inherited from its folder; -1 when it
    // has none of its own.
    int OwnAccessEntries() const {
        PACL Dacl = nullptr;
        PSECURITY_DESCRIPTOR Descriptor = nullptr;
        const std::wstring Path = UserFile().toStdWString();
        if (GetNamedSecurityInfoW(Path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &Dacl, nullptr, &Descriptor) != ERROR_SUCCESS)
            return -1;
        SECURITY_DESCRIPTOR_CONTROL Control = 0;
        DWORD Revision = 0;
        GetSecurityDescriptorControl(Descriptor, &Control, &Revision);
        // A missing list, or one that still inherits from the folder, counts as -1, so it cannot
        // be mistaken for a short list of the file's own.
        const int Entries = Dacl && (Control & SE_DACL_PROTECTED) ? Dacl->AceCount : -1;
        // Dacl points into Descriptor, so the entry count is read before this and Dacl is not
        // freed by itself.
        LocalFree(Descriptor);
        return Entries;
    }
#endif
};

// A file image whose records carry left-overs of longer values behind every field, and length
// bytes beyond their field's room.
std::string FileWithLeftOvers(int Records = UserRecordCount) {
    std::string Bytes;
    for (int I = 0; I < Records; ++I) {
        std::string Record(UserRecordSize, '\0');
        // The value depends on both record and offset, so misplaced bytes are noticed: byte 1 is
        // 13 in record 0 and 20 in record 1.
        for (int B = 0; B < UserRecordSize; ++B)
            Record[B] = static_cast<char>((I * 7 + B * 13) % 251);
        // Each field is a length byte followed by its room: name at 0 with 50 characters, password
        // at 51 with 50, path at 102 with 254, rights at 357 with 2.
        Record[0] = 3;                        // Name: 3 characters, then left-overs
        Record[51] = 2;                       // Password
        Record[102] = static_cast<char>(255); // Path: more than its 254 characters of room
        Record[357] = 9;                      // Rights: more than its 2 characters of room
        Bytes += Record;
    }
    return Bytes;
}

} // namespace

TEST_F(UserTable, ASavedTableReproducesTheFileByteForByte) {
    // Exactly a full table, and one with ten records more than the table holds.
    for (const int Records : {UserRecordCount, 260}) {
        const std::string Original = FileWithLeftOvers(Records);
        WriteBytes(UserFile(), Original);
        TUserTable Table{};
        LoadUserTable(Table, UserFilePath());
        // The copy is a new file, so the bytes after record 250 can only have come from the table
        // itself.
        const QString Copy = DataDir + "/copy.dat";
        SaveUserTable(Table, Copy.toStdString());
        EXPECT_EQ(ReadBytes(Copy), Original) << Records << " records";

        TUserTable Again{};
        LoadUserTable(Again, Copy.toStdString());
        for (int I = 0; I < UserRecordCount; ++I)
            EXPECT_EQ(Again[I].Bytes, Table[I].Bytes) << I;
    }
}

TEST_F(UserTable, LengthBytesBeyondTheFieldCountAsItsMaximum) {
    WriteBytes(UserFile(), FileWithLeftOvers());
    TUserTable Table{};
    LoadUserTable(Table, UserFilePath());
    const std::string Image(reinterpret_cast<const char*>(Table[4].Bytes.data()), UserRecordSize);
    // Loading keeps the oversized length bytes, as the round trip needs; the limit applies on
    // reading. A path length of 255 yields 254 characters and a rights length of 9 yields 2. Text
    // starts one byte after the length, hence 1, 52, 103 and 358.
    EXPECT_EQ(Table[4].Name(), Image.substr(1, 3));
    EXPECT_EQ(Table[4].Password(), Image.substr(52, 2));
    EXPECT_EQ(Table[4].Path(), Image.substr(103, 254));
    EXPECT_EQ(Table[4].Rights(), Image.substr(358, 2));
}

TEST_F(UserTable, SettingAValueClearsTheRestOfItsFieldAndNothingElse) {
    WriteBytes(UserFile(), FileWithLeftOvers());
    TUserTable Table{};
    LoadUserTable(Table, UserFilePath());
    TFtpUserRec& Record = Table[4];
    const auto Before = Record.Bytes;
    // The 19 characters go in first so that the two of "pw" have a tail to clear.
    Record.SetPassword("a-long-old-password");
    Record.SetPassword("pw");
    EXPECT_EQ(Record.Password(), "pw");
    const std::string Image(reinterpret_cast<const char*>(Record.Bytes.data()), UserRecordSize);
    // The whole password field of 51 bytes: the length 2, the two characters and 48 zeros.
    EXPECT_EQ(Image.substr(51, 51), "\x02pw" + std::string(48, '\0'))
        << "no tail of the old password is left";
    EXPECT_TRUE(std::equal(Before.begin(), Before.begin() + 51, Record.Bytes.begin()))
        << "the name's field, left-overs included, is untouched";
    EXPECT_TRUE(std::equal(Before.begin() + 102, Before.end(), Record.Bytes.begin() + 102));
    // Values too long for their field are cut without an error: 60 characters to 50, "rwx" to
    // "rw".
    Record.SetName(std::string(60, 'n'));
    Record.SetRights("rwx");
    EXPECT_EQ(Record.Name(), std::string(50, 'n'));
    EXPECT_EQ(Record.Rights(), "rw");
}

TEST_F(UserTable, WithoutAFileEveryRecordIsEmptyWithRightsR) {
    TUserTable Table{};
    // A missing file is no error: the load fills in the defaults, and does not create the file.
    LoadUserTable(Table, UserFilePath());
    for (const TFtpUserRec& Record : Table) {
        EXPECT_EQ(Record.Name(), "");
        EXPECT_EQ(Record.Password(), "");
        EXPECT_EQ(Record.Path(), "");
        EXPECT_EQ(Record.Rights(), "r");
    }
    EXPECT_FALSE(QFile::exists(UserFile()));
}

TEST_F(UserTable, AShortFileRaisesAndKeepsTheRecordsReadBeforeIt) {
    const std::string Full = FileWithLeftOvers(3);
    // Two whole records and the first 100 bytes of the third.
    WriteBytes(UserFile(), Full.substr(0, 2 * UserRecordSize + 100));
    TUserTable Table{};
    EXPECT_THROW(LoadUserTable(Table, UserFilePath()), EInOutError);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Table[1].Bytes.data()), UserRecordSize),
              Full.substr(UserRecordSize, UserRecordSize));
    // The third record, of which only a part was there, stays as blank as those after it. The "r"
    // of a missing file is not filled in here either.
    for (int I = 2; I < UserRecordCount; ++I)
        EXPECT_EQ(Table[I].Bytes, TFtpUserRec().Bytes) << "record " << I + 1 << " is not zero";
}

TEST_F(UserTable, AFolderInPlaceOfTheFileRaises) {
    ASSERT_TRUE(QDir().mkpath(UserFile()));
    TUserTable Table{};
    // Something does exist under that name, so this must not pass for a missing file and yield the
    // defaults.
    EXPECT_THROW(LoadUserTable(Table, UserFilePath()), EInOutError);
    EXPECT_THROW(SaveUserTable(Table, UserFilePath()), EInOutError);
}

TEST_F(UserTable, WhatFollowsThe250thRecordIsWrittenBackUnchanged) {
    // The rest need not be whole records: ten of them in one case, 14 loose bytes in the other.
    const std::string Cases[] = {FileWithLeftOvers(260), FileWithLeftOvers() + "trailing bytes"};
    for (const std::string& Original : Cases) {
        WriteBytes(UserFile(), Original);
        TUserTable Table{};
        LoadUserTable(Table, UserFilePath());
        // A change inside the table, in the second record, must disturb neither the first record
        // nor the rest.
        SetUser(Table, 2, "carol", "pw", "C:\\carol\\", "a");
        SaveUserTable(Table, UserFilePath());
        const std::string Saved = ReadBytes(UserFile());
        EXPECT_EQ(Saved.substr(UserRecordCount * UserRecordSize),
                  Original.substr(UserRecordCount * UserRecordSize));
        EXPECT_EQ(Saved.substr(0, UserRecordSize), Original.substr(0, UserRecordSize));
        EXPECT_EQ(Saved.size(), Original.size());
        EXPECT_EQ(Table.size(), std::size_t{UserRecordCount}) << "the grid's table stays 250";

        // Loaded again from a file of 250 records, or from none, the same table holds no rest
        // of the longer file.
        WriteBytes(UserFile(), FileWithLeftOvers());
        // The table is reused on purpose: this load has to replace the rest kept from the longer
        // file, or the save would append it again.
        LoadUserTable(Table, UserFilePath());
        SaveUserTable(Table, UserFilePath());
        EXPECT_EQ(ReadBytes(UserFile()), FileWithLeftOvers());
        WriteBytes(UserFile(), Original);
        // Gives the table a rest once more, so that the load without a file, a separate path, is
        // shown to drop it too.
        LoadUserTable(Table, UserFilePath());
        ASSERT_TRUE(QFile::remove(UserFile()));
        LoadUserTable(Table, UserFilePath());
        SaveUserTable(Table, UserFilePath());
        EXPECT_EQ(ReadBytes(UserFile()).size(), std::size_t{UserRecordCount * UserRecordSize});
        ASSERT_TRUE(QFile::remove(UserFile()));
    }
}

TEST_F(UserTable, TheFileIsReadableAndWritableByItsOwnerOnly) {
#ifdef _WIN32
    // Windows' modes tell only whether a file is read-only: the owner may still write it.
    const unsigned OwnerOnly = 0666;
#else
    const unsigned OwnerOnly = 0600;
#endif
    TUserTable Table{};
    SetUser(Table, 1, "bob", "secret", "C:\\ftp\\", "a");
    // No file exists yet, so this checks the mode of one newly created.
    SaveUserTable(Table, UserFilePath());
    EXPECT_EQ(FileMode(), OwnerOnly);
#ifdef _WIN32
    // Wine keeps no access list a program sets on a file; real Windows does.
    if (!UnderWine()) {
        EXPECT_EQ(OwnAccessEntries(), 1) << "the user alone, whatever the folder lets in";
    }
#endif
    EXPECT_EQ(ReadBytes(UserFile()).size(), std::size_t{UserRecordCount * UserRecordSize});

    // An older file that others could read is closed up as well.
    ASSERT_EQ(chmod(UserFilePath().c_str(), 0644), 0);
    // The mode must be set on an existing file as well; setting it only at creation would leave
    // 0644 here.
    SaveUserTable(Table, UserFilePath());
    EXPECT_EQ(FileMode(), OwnerOnly);
}

TEST_F(UserTable, SavingIntoAMissingFolderRaises) {
    TUserTable Table{};
    // Saving does not make the folder; the caller gets the same exception as for other file
    // errors.
    EXPECT_THROW(SaveUserTable(Table, (DataDir + "/missing/FTPUSERS.DAT").toStdString()),
                 EInOutError);
}

TEST_F(UserTable, RightsComeFromTheFirstRecordWithExactlyThatName) {
    TUserTable Fresh{};
    LoadUserTable(Fresh, UserFilePath()); // no file: every record empty with rights "r"

    TUserTable Table{};
    SetUser(Table, 1, "alice", "", "", "w");
    SetUser(Table, 2, "bob", "", "", "a");
    // The second bob is there to lose: the look-up stops at record 2 and answers "a", not "w".
    SetUser(Table, 3, "bob", "", "", "w");
    SetUser(Table, 4, "carol", "", "", "A");
    SetUser(Table, 5, "", "", "", "rw");
    // An empty name is matched like any other. Records 1 to 4 have names, so "" finds this one and
    // gets "rw".
    SetUser(Table, 6, "dave", "", "", "");
    // In refers to a table and does not copy it; both tables outlive the cases.
    struct Case {
        const TUserTable& In;
        std::string Name;
        std::string Rights;
    } Cases[] = {
        {Fresh, "nobody", "r"}, {Fresh, "", "r"},     {Table, "bob", "a"},
        {Table, "Bob", "r"},    {Table, "bob ", "r"}, {Table, "carol", "A"},
        {Table, "", "rw"},      {Table, "dave", ""},  {Table, "nobody", "r"},
    };
    // "r" is the answer when no name matches, and case and trailing blanks count: "Bob" and "bob "
    // both miss. A record that is found answers as it stands, so dave gets his empty rights and
    // not "r", and carol's "A" keeps its case.
    for (const Case& C : Cases)
        EXPECT_EQ(GetUserRights(C.In, C.Name), C.Rights) << C.Name;
}
