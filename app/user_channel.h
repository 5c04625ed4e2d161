// The data folder has one owner at a time: the server that serves it, or the administration
// command while it edits the folder's FTPUSERS.DAT itself. Both take the lock file in the
// folder; the server also listens on a local channel named from the folder, where the command
// hands it its changes. Lines on the channel are a word and fields "key=value", values
// percent-encoded: one request from the command, then any "user" lines and a "done" or
// "refused" line from the server.
#pragma once

#include "app/user_edit.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

// The lock file of a data folder.
std::string DataFolderLockPath(const QString& DataFolder);
// "the data folder /x is in use by process 1234", for a command line.
std::string DataFolderInUse(const QString& DataFolder);
// The channel of the server that owns the folder; the same for every spelling of the folder.
QString UserChannelName(const QString& DataFolder);

struct TUserReply {
    bool Done = false;
    std::string Text;
    std::vector<TUserListing> Users;
};

std::string EncodeRequest(const TUserRequest& Request);
std::optional<TUserRequest> DecodeRequest(const std::string& Line);

enum class TAskResult { NoServer, NoAnswer, Answered };
// Hands Request to the server listening for DataFolder and waits up to TimeoutMs for its whole
// reply.
TAskResult AskServer(const QString& DataFolder, const TUserRequest& Request, TUserReply& Reply,
                     int TimeoutMs);

// The server's side: hands each request to Answer (which applies it to the table in force) and
// the reply back. Only processes of the same system user can connect.
class TUserChannel : public QObject {
    Q_OBJECT

public:
    using TAnswer = std::function<TUserReply(const TUserRequest& Request)>;
    TUserChannel(const QString& DataFolder, TAnswer Answer, QObject* Parent);
    // Empty when the channel is open; else why not. The server runs without it.
    std::string Error() const;
    void Close();

private:
    void Read(QLocalSocket* Client);

    TAnswer FAnswer;
    QLocalServer* FServer; // owned as a Qt child
};
