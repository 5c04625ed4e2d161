// The data folder's lock and channel, the lines on it, and the server's side: see
// user_channel.h.
#include "app/user_channel.h"

#include "platform/file_lock.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>
#include <map>

namespace {

// A request is one short line; anything longer is no request of ours.
constexpr qsizetype MaxLine = 4096;

// canonicalFilePath() resolves links and dots but is empty for a folder that does not exist, so
// such a folder goes by its absolute path. Server and command both name the channel through here
// and must arrive at the same text.
QString CanonicalFolder(const QString& Folder) {
    const QFileInfo Info(Folder);
    return Info.exists() ? Info.canonicalFilePath() : Info.absoluteFilePath();
}

// One line of the channel taken apart. Fields hold plain values; the percent-encoding exists only
// between Encoded and Decoded.
struct TLine {
    std::string Word;
    std::map<std::string, std::string> Fields;
};

// Only values are encoded, so words and keys must be free of spaces, "=" and line breaks. A value
// cannot break the line: "C:\my ftp" travels as "C%3A%5Cmy%20ftp". The map puts the fields in key
// order, whatever order they were set in.
std::string Encoded(const TLine& Line) {
    std::string Text = Line.Word;
    for (const auto& [Key, Value] : Line.Fields)
        Text +=
            " " + Key + "=" + QByteArray::fromStdString(Value).toPercentEncoding().toStdString();
    return Text + "\n";
}

// Without its line break.
std::optional<TLine> Decoded(const QByteArray& Text) {
    // Splitting comes before decoding, so an encoded space inside a value does not part it. Two
    // spaces in a row yield an empty word, which the check for "=" refuses.
    const QList<QByteArray> Words = Text.split(' ');
    TLine Line{Words.front().toStdString(), {}};
    if (Line.Word.empty()) return std::nullopt;
    for (qsizetype I = 1; I < Words.size(); ++I) {
        const qsizetype Equals = Words[I].indexOf('=');
        // Covers both a missing "=" (-1) and an empty key (0). An empty value passes: "text=" is
        // the field "text" holding "". Of a key given twice the last one stays.
        if (Equals <= 0) return std::nullopt;
        Line.Fields[Words[I].left(Equals).toStdString()] =
            QByteArray::fromPercentEncoding(Words[I].mid(Equals + 1)).toStdString();
    }
    return Line;
}

// Keeps an absent field (nothing) apart from one that is present but empty.
std::optional<std::string> Field(const TLine& Line, const char* Key) {
    const auto Found = Line.Fields.find(Key);
    if (Found == Line.Fields.end()) return std::nullopt;
    return Found->second;
}

// The closing line must come last, since AskServer stops at the first line that is not a "user"
// line. One user makes "user folder=C%3A%5Cftp name=anna rights=r", then "done text=".
std::string ReplyText(const TUserReply& Reply) {
    std::string Text;
    for (const TUserListing& User : Reply.Users)
        Text += Encoded(
            {"user", {{"name", User.Name}, {"folder", User.Folder}, {"rights", User.Rights}}});
    return Text + Encoded({Reply.Done ? "done" : "refused", {{"text", Reply.Text}}});
}

} // namespace

std::string DataFolderLockPath(const QString& DataFolder) {
    return QDir(DataFolder).filePath("ftpserv.lock").toUtf8().toStdString();
}

std::string DataFolderInUse(const QString& DataFolder) {
    // A holder that is not above 0 is no usable process number, so the text then names none.
    const long Holder = TFileLock::HolderOf(DataFolderLockPath(DataFolder));
    return "the data folder " + QDir(DataFolder).absolutePath().toUtf8().toStdString() +
           " is in use by " +
           (Holder > 0 ? "process " + std::to_string(Holder) : std::string("another process"));
}

QString UserChannelName(const QString& DataFolder) {
    // In the data folder itself, so a server whose temporary folder is its own (a service
    // with PrivateTmp) is found all the same; a path too long for a socket name goes by a
    // name in the temporary folder.
    const QString Beside = CanonicalFolder(DataFolder) + "/ftpserv-users.sock";
    // Counted in bytes, as the system limits a socket path to little more than 100 of them; an
    // umlaut counts twice here.
    if (Beside.toUtf8().size() < 100) return Beside;
    const QByteArray Hash =
        QCryptographicHash::hash(CanonicalFolder(DataFolder).toUtf8(), QCryptographicHash::Sha256);
    return "ftpserv-users-" + QString::fromLatin1(Hash.toHex().left(32));
}

std::string EncodeRequest(const TUserRequest& Request) {
    TLine Line{UserVerbWord(Request.Verb), {}};
    // Optional fields are written only when set, so the receiver can tell "leave it" from "make it
    // empty".
    if (Request.Verb != TUserVerb::List) Line.Fields["name"] = Request.Name;
    if (Request.Folder) Line.Fields["folder"] = *Request.Folder;
    if (Request.Rights) Line.Fields["rights"] = *Request.Rights;
    if (Request.Password) Line.Fields["password"] = *Request.Password;
    if (Request.CreateFolder) Line.Fields["create"] = "yes";
    return Encoded(Line);
}

std::optional<TUserRequest> DecodeRequest(const std::string& Text) {
    const auto Line = Decoded(QByteArray::fromStdString(Text));
    if (!Line) return std::nullopt;
    const std::optional<TUserVerb> Verb = UserVerbOf(Line->Word);
    // An unknown word or a malformed line gives nothing, which Read answers with a refusal. A
    // missing name becomes "" and is passed on to the answering side.
    if (!Verb) return std::nullopt;
    TUserRequest Request;
    Request.Verb = *Verb;
    Request.Name = Field(*Line, "name").value_or("");
    Request.Folder = Field(*Line, "folder");
    Request.Rights = Field(*Line, "rights");
    Request.Password = Field(*Line, "password");
    Request.CreateFolder = Field(*Line, "create") == "yes";
    return Request;
}

TAskResult AskServer(const QString& DataFolder, const TUserRequest& Request, TUserReply& Reply,
                     int TimeoutMs) {
    // One deadline spans connecting, sending and reading, so slow steps together still end near
    // TimeoutMs.
    const QDeadlineTimer Deadline(TimeoutMs);
    QLocalSocket Socket;
    Socket.connectToServer(UserChannelName(DataFolder));
    // Nothing has been sent at this point, so NoServer tells the caller that the request was not
    // applied and may be tried again. NoAnswer leaves that open.
    if (!Socket.waitForConnected(static_cast<int>(Deadline.remainingTime())))
        return TAskResult::NoServer;
    const std::string Text = EncodeRequest(Request);
    Socket.write(Text.data(), static_cast<qint64>(Text.size()));
    Reply = {};
    QByteArray Received;
    while (!Deadline.hasExpired()) {
        // Buffered lines are read before the connection's state is looked at: the server hangs up
        // right after its reply, and the lines already here still count.
        while (Socket.canReadLine()) {
            Received = Socket.readLine();
            Received.chop(1);
            const auto Line = Decoded(Received);
            if (!Line) return TAskResult::NoAnswer;
            if (Line->Word == "user") {
                Reply.Users.push_back({Field(*Line, "name").value_or(""),
                                       Field(*Line, "folder").value_or(""),
                                       Field(*Line, "rights").value_or("")});
                continue;
            }
            // A closing word other than "done" counts as a refusal.
            Reply.Done = Line->Word == "done";
            Reply.Text = Field(*Line, "text").value_or("");
            return TAskResult::Answered;
        }
        if (Socket.state() != QLocalSocket::ConnectedState) break;
        // Runs without an event loop: this blocking wait also sends what write() queued.
        Socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, Deadline.remainingTime())));
    }
    return TAskResult::NoAnswer;
}

TUserChannel::TUserChannel(const QString& DataFolder, TAnswer Answer, QObject* Parent)
    : QObject(Parent), FAnswer(std::move(Answer)), FServer(new QLocalServer(this)) {
    // Has to precede listen(), which creates the socket with these access rights.
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(FServer, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, hence the loop. Each client
        // deletes itself once disconnected.
        while (QLocalSocket* Client = FServer->nextPendingConnection()) {
            connect(Client, &QLocalSocket::disconnected, Client, &QObject::deleteLater);
            connect(Client, &QLocalSocket::readyRead, this, [this, Client] { Read(Client); });
        }
    });
    // Whoever holds the folder's lock owns its channel: a socket left by a copy that crashed is
    // stale.
    const QString Name = UserChannelName(DataFolder);
    // Removing must come before listen(), which fails on a name still in use. The caller must hold
    // the folder's lock by now, or this would take the channel from a running server.
    QLocalServer::removeServer(Name);
    FServer->listen(Name);
}

std::string TUserChannel::Error() const {
    return FServer->isListening() ? std::string() : FServer->errorString().toStdString();
}

void TUserChannel::Close() {
    FServer->close();
}

void TUserChannel::Read(QLocalSocket* Client) {
    // One request a connection: what follows the first is not read.
    if (Client->state() != QLocalSocket::ConnectedState) return;
    // A request may arrive in pieces: an unfinished line stays in the socket's buffer until the
    // next readyRead. Beyond 4096 bytes without a line break the client is cut off, so the buffer
    // does not grow on.
    if (!Client->canReadLine()) {
        if (Client->bytesAvailable() > MaxLine) Client->abort();
        return;
    }
    QByteArray Line = Client->readLine(MaxLine);
    Line.chop(1);
    const auto Request = DecodeRequest(Line.toStdString());
    const TUserReply Reply = Request ? FAnswer(*Request) : TUserReply{false, "no such request", {}};
    const std::string Text = ReplyText(Reply);
    Client->write(Text.data(), static_cast<qint64>(Text.size()));
    // Closes only after the written reply has gone out. The state is no longer connected from here
    // on, which makes Read ignore further input.
    Client->disconnectFromServer();
}
