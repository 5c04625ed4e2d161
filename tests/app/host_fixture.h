// A test's own configuration and data folders, its captured message boxes, and hosts whose
// servers listen on loopback, each with the lines it logged. No widgets: the window tests build
// on it (window_fixture.h).
#pragma once

#include "app/ftp_host.h"
#include "app/message_box.h"
#include "app/user_channel.h"
#include "app/user_table.h"

#include <QRect>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Readable values in test failures.
inline void PrintTo(const QString& Text, std::ostream* Out) {
    *Out << '"' << Text.toStdString() << '"';
}
inline void PrintTo(const QPoint& Point, std::ostream* Out) {
    *Out << "(" << Point.x() << ", " << Point.y() << ")";
}
inline void PrintTo(const QSize& Size, std::ostream* Out) {
    *Out << Size.width() << " x " << Size.height();
}
inline void PrintTo(const QRect& Rect, std::ostream* Out) {
    *Out << Rect.width() << " x " << Rect.height() << " at (" << Rect.x() << ", " << Rect.y()
         << ")";
}

struct TShownMessage {
    TMessageKind Kind;
    QString Title;
    QString Text;
};

struct TAskedQuestion {
    QString Text;
    std::vector<TAnswer> Answers;
};

// A host that keeps every line it logged.
class TTestHost : public TFtpHost {
public:
    TTestHost();
    QStringList Lines;
};

class HostFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Points the configuration folder at a fresh folder (a name of the test's choice).
    void UseConfigFolder(const QString& Name);
    // The settings file a host of this test program reads.
    QString SettingsFile() const;
    void WriteSettings(const std::string& IniText) const;
    // A value of the settings file as it is on disk now ("Window/Top"), or "<missing>".
    QString Setting(const QString& Key) const;

    QString UserFile() const;
    void WriteUserFile(const TUserTable& Table) const;
    std::string ReadBytes(const QString& Path) const;
    void WriteBytes(const QString& Path, const std::string& Bytes) const;

    // A host for DataDir whose server listens on 127.0.0.1, on a port of the system's choice
    // unless Port is given.
    std::unique_ptr<TTestHost> NewHost(const std::string& Port = "0");
    // Runs the start-up of a run without a window and waits until it has finished (the server
    // listens, or the start-up has failed, or the run has ended).
    void StartUp(TFtpHost& Host);
    // A host started up on a user file holding Table.
    std::unique_ptr<TTestHost> StartedHost(const TUserTable& Table);
    std::uint16_t ListeningPort(const TFtpHost& Host) const;

    // The administration command's side, which blocks until the answer, beside the loop.
    TAskResult Ask(const TUserRequest& Request, TUserReply& Reply);

    QTemporaryDir Temp;
    QString ConfigDir;
    QString DataDir;
    std::vector<TShownMessage> Messages;
    // Every question asked, answered with the next of Answers, or with its first answer once
    // they are used up.
    std::vector<TAskedQuestion> Questions;
    std::vector<TAnswer> Answers;
};

// One record of a table, or of the table in force.
void SetUser(TUserTable& Table, int Number, const std::string& Name, const std::string& Password,
             const std::string& Path, const std::string& Rights);
void SetUser(TUserStore& Users, int Number, const std::string& Name, const std::string& Password,
             const std::string& Path, const std::string& Rights);

// "user add" of Name with rights a.
TUserRequest AddRequest(const std::string& Name, const std::string& Folder,
                        const std::string& Password);

// Where the homes of a test go. A folder of the test that [Drives] maps on a POSIX system; on
// Windows, whose drives are the system's own, the C: drive the run has to itself
// (tools/windows/wine-run gives one): "C:", or "" when the run has none.
QString TestDrive(const QTemporaryDir& Temp, const QString& Name);
// The [Drives] line that maps Letter to Folder, where the map maps ("" on Windows).
std::string DriveLine(char Letter, const QString& Folder);

// A socket listening on 127.0.0.1 on a port of its own, for a test that needs a port taken.
std::unique_ptr<TWSocket> TakenPort();

const QStringList& LogLines(const TTestHost& Host);
// Expected may hold "<stamp>" for the date-and-time prefix of the pinned locale and zone, and
// "<rest>" for anything.
testing::AssertionResult IsLogLine(const QString& Actual, const std::string& Expected);
testing::AssertionResult HasLine(const QStringList& Lines, const std::string& Expected);
testing::AssertionResult LogHasLine(const TTestHost& Host, const std::string& Expected);
