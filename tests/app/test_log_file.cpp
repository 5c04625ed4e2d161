// The activity log on disk: line by line into ftpserv.log, one file per day once the day
// changes, the days beyond those kept deleted, and the same file taken up again after a restart.
#include "app/log_file.h"
#include "tests/app/host_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Checks the log file class on a temporary folder, with the date supplied by the fixture instead
// of the clock, so a test moves to another day by assigning Today. Lines are written through a log
// opened there, then file names and contents are compared; Read gives "<missing>" for a file that
// cannot be opened. The last test starts and closes a whole host and looks for the log in its data
// folder.
QString Read(const QString& Path) {
    QFile File(Path);
    return File.open(QIODevice::ReadOnly) ? QString::fromUtf8(File.readAll()) : "<missing>";
}

class LogFile : public testing::Test {
protected:
    QString Path(const QString& Name) const { return QDir(Folder.path()).filePath(Name); }
    QStringList Files() const { return QDir(Folder.path()).entryList(QDir::Files, QDir::Name); }
    std::unique_ptr<TLogFile> Open(int Days = 3) {
        // The callback reads Today through the fixture each time it is called, so a changed date
        // also reaches a log that is already open.
        return std::make_unique<TLogFile>(Folder.path(), Days, [this] { return Today; });
    }
    QTemporaryDir Folder;
    QDate Today{2027, 1, 4};
};

} // namespace

TEST_F(LogFile, LinesGoOutAtOnceAndARestartAddsToTheSameFile) {
    auto Log = Open();
    Log->Write("first");
    // Nothing held back: the line is there before the file is closed.
    EXPECT_EQ(Read(Path("ftpserv.log")), "first\n");
    // The new log is built before the assignment destroys the old one, so for a moment both exist
    // on the same file.
    Log = Open();
    Log->Write("after the restart");
    EXPECT_EQ(Read(Path("ftpserv.log")), "first\nafter the restart\n");
    EXPECT_TRUE(Log->Error().isEmpty());
}

TEST_F(LogFile, ANewDayStartsAFileAndTheOldestDaysGo) {
    auto Log = Open(3);
    Log->Write("monday");
    Today = Today.addDays(1);
    Log->Write("tuesday");
    EXPECT_EQ(Read(Path("ftpserv-2027-01-04.log")), "monday\n");
    EXPECT_EQ(Read(Path("ftpserv.log")), "tuesday\n");
    Today = Today.addDays(1);
    Log->Write("wednesday");
    // This is 7 January: with Days = 3 the files of the 5th and 6th stay beside today's, and
    // monday's, of the 4th, goes.
    Today = Today.addDays(1);
    Log->Write("thursday");
    // Three days kept, today's among them.
    EXPECT_EQ(Files(), (QStringList{"ftpserv-2027-01-05.log", "ftpserv-2027-01-06.log",
                                    "ftpserv.log"}));
    EXPECT_EQ(Read(Path("ftpserv.log")), "thursday\n");
}

TEST_F(LogFile, AFileLeftFromAnEarlierDayIsThatDaysAtTheStart) {
    {
        QFile Old(Path("ftpserv.log"));
        ASSERT_TRUE(Old.open(QIODevice::WriteOnly));
        Old.write("friday\n");
        // Written out before the time is set; a write left for the close would make the file
        // today's again.
        Old.flush();
        Old.setFileTime(QDateTime(QDate(2027, 1, 1), QTime(18, 0)),
                        QFileDevice::FileModificationTime);
    }
    // Seven days back from 4 January take in the 1st, so the renamed file survives the clean-up.
    auto Log = Open(7);
    Log->Write("monday");
    EXPECT_EQ(Read(Path("ftpserv-2027-01-01.log")), "friday\n");
    EXPECT_EQ(Read(Path("ftpserv.log")), "monday\n");
}

TEST_F(LogFile, NoDaysToKeepWritesNothing) {
    auto Log = Open(0);
    Log->Write("line");
    EXPECT_TRUE(Files().isEmpty());
}

class LogFileOfARun : public HostFixture {};

TEST_F(LogFileOfARun, ARunWithWindowsKeepsItsLogInTheDataFolderAndAHeadlessOneDoesNot) {
    for (const bool Windows : {true, false}) {
        // Both passes share the folder, and the first one's file would make the second fail.
        QFile::remove(QDir(DataDir).filePath("ftpserv.log"));
        auto Host = NewHost();
        Host->KeepLogFile = Windows;
        StartUp(*Host);
        ASSERT_TRUE(Host->Server().Active());
        Host->Close();
        const QString Kept = Read(QDir(DataDir).filePath("ftpserv.log"));
        if (!Windows) {
            EXPECT_EQ(Kept, "<missing>");
            continue;
        }
        EXPECT_TRUE(Kept.contains(" ! Velbrost FTP Server started\n")) << Kept.toStdString();
        EXPECT_TRUE(Kept.contains(" ! Velbrost FTP Server stopped\n")) << Kept.toStdString();
    }
}
