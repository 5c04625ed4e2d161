// Directory listings: LIST (Unix-style lines) and NLST (bare names), built in memory.
#include "engine/listings.h"

#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "platform/sysutils.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

namespace {

const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Clients such as wget and ncftp always send ls options ("LIST -a", "NLST -CF"); the words
// that begin with "-" at the start of the argument are options, the rest is the path.
std::string SkipListOptions(const std::string& Params) {
    std::size_t I = 0;
    while (I < Params.size() && Params[I] == '-') {
        while (I < Params.size() && !IsBlank(Params[I]))
            ++I;
        while (I < Params.size() && IsBlank(Params[I]))
            ++I;
    }
    return Params.substr(I);
}

// printf's "%*lld": right-aligned in Width characters.
char* PutNumber(char* Out, long long Value, int Width) {
    char Digits[24];
    char* const End = std::to_chars(Digits, Digits + sizeof Digits, Value).ptr;
    for (auto Length = End - Digits; Length < Width; ++Length)
        *Out++ = ' ';
    return std::copy(Digits, End, Out);
}

// printf's "%2.2d": at least two digits, after the sign.
char* PutTwoDigits(char* Out, int Value) {
    long long Magnitude = Value;
    if (Magnitude < 0) {
        *Out++ = '-';
        Magnitude = -Magnitude;
    }
    if (Magnitude < 10) *Out++ = '0';
    return std::to_chars(Out, Out + 20, Magnitude).ptr;
}

char* PutText(char* Out, std::string_view Text) {
    return std::copy(Text.begin(), Text.end(), Out);
}

bool IsProgramName(const std::string& Name) {
    const std::size_t Dot = Name.rfind('.');
    if (Dot == std::string::npos || Name.size() - Dot != 4) return false;
    const std::string Extension = UpperCase(Name.substr(Dot));
    return Extension == ".EXE" || Extension == ".COM" || Extension == ".BAT";
}

// A listing of a large folder is built line by line into one string, without a string per line.
void AppendListingLine(std::string& Listing, const TSearchRec& Entry, int CurrentYear) {
    if (Entry.Attr & (faHidden | faVolumeID)) return;
    char Line[128]; // everything but the name, with room for numbers far out of range
    char* Out = PutText(Line, "-rw-rw-rw-");
    if (Entry.Attr & faDirectory) Line[0] = 'd';
    if (Entry.Attr & faReadOnly) Line[2] = Line[5] = Line[8] = '-';
    if (IsProgramName(Entry.Name)) Line[3] = Line[6] = Line[9] = 'x';
    Out = PutText(Out, "   1 ftp      ftp  ");
    Out = PutNumber(Out, static_cast<long long>(Entry.Size), 11);
    *Out++ = ' ';

    const std::tm& Time = Entry.LocalTime;
    const int Month = Time.tm_mon >= 0 && Time.tm_mon < 12 ? Time.tm_mon : 0;
    Out = PutText(Out, MonthNames[Month]);
    *Out++ = ' ';
    Out = PutTwoDigits(Out, Time.tm_mday);
    *Out++ = ' ';
    if (Time.tm_year + 1900 == CurrentYear) {
        Out = PutTwoDigits(Out, Time.tm_hour);
        *Out++ = ':';
        Out = PutTwoDigits(Out, Time.tm_min);
    } else {
        Out = PutNumber(Out, Time.tm_year + 1900, 5);
    }
    *Out++ = ' ';
    Listing.append(Line, static_cast<std::size_t>(Out - Line));
    Listing.append(Entry.Name);
    Listing.append("\r\n", 2);
}

int LocalYearNow() {
    const std::time_t Seconds = std::time(nullptr);
    std::tm Local{};
    localtime_r(&Seconds, &Local);
    return Local.tm_year + 1900;
}

bool HasWildcards(const std::string& Name) {
    return Name.find_first_of("*?") != std::string::npos;
}

// What a listing of Path enumerates: the contents of a folder (named with or without its
// closing backslash), or what a name or pattern matches in an existing folder. Nothing when
// Path names nothing there is.
std::optional<std::string> ListingPattern(const TWinFileSystem& Files, const std::string& Path) {
    if (!Path.empty() && Path.back() == '\\')
        return Files.DirectoryExists(Path) ? std::optional(Path + "*.*") : std::nullopt;
    const std::size_t Slash = Path.rfind('\\');
    if (HasWildcards(Path.substr(Slash + 1)))
        return Files.DirectoryExists(Path.substr(0, Slash + 1)) ? std::optional(Path)
                                                                : std::nullopt;
    if (Files.DirectoryExists(Path)) return Path + "\\*.*";
    return Files.EntryMatches(Path) || Files.FileExists(Path) ? std::optional(Path) : std::nullopt;
}

// The lines of a listing of Pattern: "ls -l" lines for LIST, bare names for NLST, which leaves
// out "." and ".." (clients would act on them, "mdelete *" sends DELE .).
std::string ListingOf(const TWinFileSystem& Files, const std::string& Pattern, bool Detailed) {
    const int CurrentYear = LocalYearNow();
    std::string Listing;
    Files.Enumerate(Pattern, [&](const TSearchRec& Entry) {
        if (Detailed) {
            AppendListingLine(Listing, Entry, CurrentYear);
        } else if (Entry.Name != "." && Entry.Name != "..") {
            Listing.append(Entry.Name);
            Listing.append("\r\n", 2);
        }
    });
    return Listing;
}

// LIST and NLST: the host may supply the listing; otherwise the engine builds it, and the
// host may add to it. Either way it goes out like a download; a path that names nothing is
// refused before that.
void PrepareDirectoryList(TFtpCommand& C, bool Detailed) {
    TFtpServer& Server = C.Server;
    TDataChannel& Channel = C.Client.DataChannel;
    // Only what the host supplies for this listing stands in for it.
    Channel.ReleaseStream();
    try {
        C.Params = SkipListOptions(SlashesToBackslashes(C.Params));
        Server.TriggerBuildDirectory(&C.Client, C.Params, Detailed);
        if (!Channel.XferStream()) {
            const std::string Path =
                C.Params.empty() ? C.Client.CurrentDir : C.FilePathOf(C.Params);
            if (C.Params.empty()) CheckHostConfinement(Server.FileSystem, C.Client, Path + "*.*");
            const std::optional<std::string> Pattern = ListingPattern(Server.FileSystem, Path);
            if (!Pattern) {
                C.Answer = FtpReply(FtpMsgNoSuchFile, {Path});
                return;
            }
            auto Listing = std::make_unique<TMemoryStream>();
            Listing->WriteString(ListingOf(Server.FileSystem, *Pattern, Detailed));
            Channel.UseStream(std::move(Listing), TStreamOwner::Engine);
            Server.TriggerAlterDirectory(&C.Client, C.Params, Detailed);
            Channel.XferStream()->Seek(0, soBeginning);
        }
        Channel.TargetPath.clear();
        C.Answer = FtpMsgListOpening;
        Channel.StartTransfer(Server, TDataDirection::Send);
    } catch (const EFtpPathRefused& E) {
        C.Answer = FtpReply(FtpMsgListRefused, {E.what()});
        Channel.ReleaseStream();
    } catch (const std::exception& E) {
        C.Answer = FtpReply(FtpMsgListFailed, {E.what()});
        // No transfer, so no closed event in which a host would let go of its listing.
        Channel.ReleaseStream();
    }
}

} // namespace

void CommandLIST(TFtpCommand& C) {
    PrepareDirectoryList(C, true);
}

void CommandNLST(TFtpCommand& C) {
    PrepareDirectoryList(C, false);
}

std::string FormatListingLine(const TSearchRec& Entry, int CurrentYear) {
    std::string Line;
    AppendListingLine(Line, Entry, CurrentYear);
    return Line;
}
