// The data folder's lock: see user_channel.h.
#include "app/user_channel.h"

#include "platform/file_lock.h"

#include <QDir>

std::string DataFolderLockPath(const QString& DataFolder) {
    return QDir(DataFolder).filePath("ftpserv.lock").toLocal8Bit().toStdString();
}

std::string DataFolderInUse(const QString& DataFolder) {
    const long Holder = TFileLock::HolderOf(DataFolderLockPath(DataFolder));
    return "the data folder " + QDir(DataFolder).absolutePath().toLocal8Bit().toStdString() +
           " is in use by " +
           (Holder > 0 ? "process " + std::to_string(Holder) : std::string("another process"));
}
