#include "app/log_file.h"

#include <QDir>
#include <QFileInfo>

namespace {

constexpr const char* CurrentName = "ftpserv.log";

} // namespace

TLogFile::TLogFile(const QString& Folder, int Days, TToday Today)
    : FFolder(Folder), FDays(Days), FToday(std::move(Today)) {
    if (FDays <= 0) return;
    // Lines left from an earlier day belong to that day's file.
    const QFileInfo Old(FilePath());
    FDay = Old.exists() ? Old.lastModified().date() : FToday();
    if (FDay != FToday()) Rotate();
    Open();
    DeleteOldDays();
}

QString TLogFile::FilePath() const {
    return QDir(FFolder).filePath(CurrentName);
}

QString TLogFile::DayFileName(const QDate& Day) {
    return "ftpserv-" + Day.toString("yyyy-MM-dd") + ".log";
}

void TLogFile::Open() {
    FFile.setFileName(FilePath());
    FDay = FToday();
    // Unbuffered: every line reaches the system at once.
    if (!FFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered) &&
        FError.isEmpty())
        FError = FFile.errorString();
}

void TLogFile::Rotate() {
    FFile.close();
    const QString Dated = QDir(FFolder).filePath(DayFileName(FDay));
    // A day already kept (the clock went back) takes the rest at its end.
    QFile Current(FilePath());
    if (QFile::exists(Dated)) {
        QFile Kept(Dated);
        if (Current.open(QIODevice::ReadOnly) && Kept.open(QIODevice::Append))
            Kept.write(Current.readAll());
        Current.close();
        Current.remove();
    } else {
        Current.rename(Dated);
    }
}

void TLogFile::DeleteOldDays() {
    const QDate Oldest = FToday().addDays(1 - FDays);
    const QStringList Days =
        QDir(FFolder).entryList({"ftpserv-\?\?\?\?-\?\?-\?\?.log"}, QDir::Files, QDir::Name);
    for (const QString& Name : Days) {
        const QDate Day = QDate::fromString(Name.mid(8, 10), "yyyy-MM-dd");
        if (Day.isValid() && Day < Oldest) QFile::remove(QDir(FFolder).filePath(Name));
    }
}

void TLogFile::Write(const QString& Line) {
    if (FDays <= 0) return;
    if (FToday() != FDay) {
        Rotate();
        Open();
        DeleteOldDays();
    }
    if (!FFile.isOpen()) return;
    FFile.write((Line + "\n").toUtf8());
}
