// The virtual folder C:\VIRTUAL\: a fixed listing and, for any file in it, a text naming the
// request, handed to the server as in-memory streams that the host releases itself.
#include "app/ftp_server_form.h"

#include "platform/exception.h"
#include "platform/streams.h"
#include "platform/sysutils.h"

#include <memory>

namespace {

constexpr const char* VirtualFolder = "C:\\VIRTUAL\\";
constexpr const char* ForbiddenFile = "C:\\VIRTUAL\\FORBIDEN";

constexpr const char* DetailedListing =
    "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 FORBIDEN\r\n"
    "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 TEST\r\n"
    "drwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 SOME DIR\r\n";
constexpr const char* NamesListing = "FORBIDEN\r\nTEST\r\n";
constexpr const char* FileTextBefore =
    "Herzlichen Gückwunsch. Sie haben ein noch nicht implementiertes\r\n"
    "Feature des Velbrost FTP Servers gefunden. \r\n"
    "An dieser Stelle entsteht eine Schnittstelle zu Velbrost Datenbanken. \r\n"
    "The request was: '";
constexpr const char* FileTextAfter = "'\r\n";

bool StartsWith(const std::string& Text, const std::string& Prefix) {
    return Text.compare(0, Prefix.size(), Prefix) == 0;
}

// Replaces the session's stream with the host's own: the server sends it but leaves it alone.
void HandOver(TFtpCtrlSocket* Client, const std::string& Content) {
    auto Stream = std::make_unique<TMemoryStream>();
    Stream->WriteString(Content);
    Stream->SetPosition(0);
    Client->DataChannel.UseStream(std::move(Stream), TStreamOwner::Host);
}

} // namespace

void TFtpServerForm::FtpServer1BuildDirectory(TFtpServer*, TFtpCtrlSocket* Client, std::string&,
                                              bool Detailed) {
    if (UpperCase(Client->CurrentDir) != VirtualFolder) return;
    AppendLog("! VIRTUAL DIR");
    HandOver(Client, Detailed ? DetailedListing : NamesListing);
}

void TFtpServerForm::FtpServer1RetrSessionConnected(TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                                    std::uint16_t Error) {
    if (Error != 0) {
        DataSessionLine(Client, " Data session connected. Error #", Error);
        return;
    }
    const std::string Target = UpperCase(Client->DataChannel.TargetPath);
    if (StartsWith(Target, ForbiddenFile)) throw Exception("Access prohibed !");
    if (!StartsWith(Target, VirtualFolder)) return;
    AppendLog("! VIRTUAL FILE");
    std::string Text = FileTextBefore;
    Text += Client->DataChannel.TargetPath;
    Text += FileTextAfter;
    HandOver(Client, Text);
}

void TFtpServerForm::FtpServer1RetrSessionClosed(TFtpServer*, TFtpCtrlSocket* Client, TWSocket*,
                                                 std::uint16_t Error) {
    DataSessionLine(Client, " Data session closed. Error #", Error);
    if (Client->DataChannel.StreamOwner() == TStreamOwner::Host)
        Client->DataChannel.ReleaseStream();
}
