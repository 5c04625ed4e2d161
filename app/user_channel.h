// The data folder has one owner at a time: the server that serves it. It takes the lock file
// in the folder before it reads anything there.
#pragma once

#include <QString>

#include <string>

// The lock file of a data folder.
std::string DataFolderLockPath(const QString& DataFolder);
// "the data folder /x is in use by process 1234", for a command line.
std::string DataFolderInUse(const QString& DataFolder);
