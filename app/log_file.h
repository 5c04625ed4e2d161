// The activity log kept on disk for a run with windows: ftpserv.log in the data folder, each
// line written out as it comes, so a crash loses none. At the first line of a new day the
// file becomes ftpserv-YYYY-MM-DD.log, named for the day of its lines, and the days beyond
// those to keep are deleted.
#pragma once

#include <QDate>
#include <QFile>
#include <QString>

#include <functional>

class TLogFile {
public:
    using TToday = std::function<QDate()>;
    // Days: how many days' files are kept, today's among them; 0 keeps none and writes none.
    // Today tells the date, the system's unless a test moves it.
    TLogFile(const QString& Folder, int Days, TToday Today = &QDate::currentDate);

    void Write(const QString& Line);
    // Empty while the file is written; else why not, once.
    QString Error() const { return FError; }
    QString FilePath() const;

    // The files kept for each day, "ftpserv-2027-01-04.log".
    static QString DayFileName(const QDate& Day);

private:
    void Open();
    void Rotate();
    void DeleteOldDays();

    QString FFolder;
    int FDays;
    TToday FToday;
    QFile FFile;
    QDate FDay; // of the lines in the current file
    QString FError;
};
