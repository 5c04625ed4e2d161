/*
 * Answers listings and downloads under one made-up folder from fixed texts, without reading the
 * disk. The Supply methods compare the upper-cased path first: outside the folder they return an
 * empty string and leave the data channel alone, inside it HandOver puts a memory stream there and
 * a log line comes back. The class holds no state; the owner mark on the channel's stream is what
 * later tells Release to act.
 */
#include "app/virtual_folder.h"

#include "engine/ftp_ctrl_socket.h"
#include "platform/exception.h"
#include "platform/streams.h"
#include "platform/sysutils.h"

#include <memory>

namespace {

constexpr const char* VirtualFolder = "C:\\VIRTUAL\\";
// "FORBIDEN" and "prohibed" are spelt as clients and users have always seen them.
constexpr const char* ForbiddenFile = "C:\\VIRTUAL\\FORBIDEN";
constexpr const char* Forbidden = "Access prohibed !";

constexpr const char* DetailedListing =
    "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 FORBIDEN\r\n"
    "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 TEST\r\n"
    "drwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 SOME DIR\r\n";
constexpr const char* NamesListing = "FORBIDEN\r\nTEST\r\n";
constexpr const char* FactsListing = "type=file;size=0;perm=r; FORBIDEN\r\n"
                                     "type=file;size=0;perm=r; TEST\r\n"
                                     "type=dir;perm=el; SOME DIR\r\n";
// "Gückwunsch" is kept as the text has always read.
constexpr const char* FileTextBefore =
    "Herzlichen Gückwunsch. Sie haben ein noch nicht implementiertes\r\n"
    "Feature des Velbrost FTP Servers gefunden. \r\n"
    "An dieser Stelle entsteht eine Schnittstelle zu Velbrost Datenbanken. \r\n"
    "The request was: '";
constexpr const char* FileTextAfter = "'\r\n";

// A Text shorter than Prefix gives false, as compare stops at the end of Text.
bool StartsWith(const std::string& Text, const std::string& Prefix) {
    return Text.compare(0, Prefix.size(), Prefix) == 0;
}

// The server sends the stream but leaves it to us.
void HandOver(TFtpCtrlSocket& Client, const std::string& Content) {
    auto Stream = std::make_unique<TMemoryStream>();
    Stream->WriteString(Content);
    // Rewound so that reading starts at the first byte written.
    Stream->SetPosition(0);
    Client.DataChannel.UseStream(std::move(Stream), TStreamOwner::Host);
}

} // namespace

bool TVirtualFolder::Generates(const std::string& Directory) const {
    // The whole path must match, closing backslash included: "c:\virtual\" does, "C:\VIRTUAL" does
    // not.
    return UpperCase(Directory) == VirtualFolder;
}

std::string TVirtualFolder::SupplyListing(TFtpCtrlSocket& Client, bool Detailed) const {
    if (UpperCase(Client.CurrentDir) != VirtualFolder) return {};
    HandOver(Client, Detailed ? DetailedListing : NamesListing);
    return "! VIRTUAL DIR";
}

std::string TVirtualFolder::SupplyFactsListing(TFtpCtrlSocket& Client) const {
    if (UpperCase(Client.CurrentDir) != VirtualFolder) return {};
    HandOver(Client, FactsListing);
    return "! VIRTUAL DIR";
}

std::string TVirtualFolder::SupplyFile(TFtpCtrlSocket& Client, const std::string& FilePath) const {
    const std::string Target = UpperCase(FilePath);
    // Must precede the folder test, which this path would pass too. Being a prefix test, it also
    // refuses "c:\virtual\forbiden.txt".
    if (StartsWith(Target, ForbiddenFile)) throw Exception(Forbidden);
    if (!StartsWith(Target, VirtualFolder)) return {};
    // Quotes FilePath, not Target, so the text shows the request in its own letter case.
    HandOver(Client, FileTextBefore + FilePath + FileTextAfter);
    return "! VIRTUAL FILE";
}

void TVirtualFolder::Release(TFtpCtrlSocket& Client) const {
    // A stream with another owner stays untouched.
    if (Client.DataChannel.StreamOwner() == TStreamOwner::Host) Client.DataChannel.ReleaseStream();
}
