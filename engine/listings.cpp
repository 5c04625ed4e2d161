// Directory listings: LIST (Unix-style lines), NLST (bare names), MLSD and MLST (facts), and
// STAT, built in memory.
#include "engine/listings.h"

#include "engine/commands.h"
#include "engine/ftp_replies.h"
#include "engine/ftp_server.h"
#include "engine/path_resolution.h"
#include "platform/datetime.h"
#include "platform/sysutils.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

namespace {

const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Clients such as wget and ncftp always send ls options ("LIST -a", "NLST -CF"); the words
// that begin with "-" at the start of the argument are options, the rest is the path.
struct TListArgument {
    std::string Path;
    bool All = false; // "-a": with "." and ".."
};

TListArgument SplitListOptions(const std::string& Params) {
    TListArgument Result;
    std::size_t I = 0;
    while (I < Params.size() && Params[I] == '-') {
        const std::size_t Start = I;
        while (I < Params.size() && !IsBlank(Params[I]))
            ++I;
        if (Params.substr(Start, I - Start).find('a') != std::string::npos) Result.All = true;
        while (I < Params.size() && IsBlank(Params[I]))
            ++I;
    }
    Result.Path = Params.substr(I);
    return Result;
}

// What NLST puts before each name so that the client can send it back as it is: the folder
// of the argument as the client wrote it ("sub/" for "sub" or "sub/*.txt").
std::string NamePrefix(const TFtpCtrlSocket& Client, const std::string& Argument,
                       bool ListsFolder) {
    if (Argument.empty()) return {};
    const char* Separators = Client.PathStyle == TPathStyle::Home ? "/" : "/\\";
    if (ListsFolder) {
        const bool Closed = std::strchr(Separators, Argument.back()) != nullptr;
        return Closed ? Argument : Argument + "/";
    }
    const std::size_t Last = Argument.find_last_of(Separators);
    return Last == std::string::npos ? std::string() : Argument.substr(0, Last + 1);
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

// RFC 3659's perm letters: a file may be read (r), written and appended to (w, a: it exists,
// so that changes it), deleted and renamed (d, f); a folder entered and listed (e, l; no
// right is needed for that), have files and folders made in it (c, m), be deleted and renamed
// (d, f).
std::string PermFact(bool Directory, std::uint8_t Rights) {
    std::string Perm;
    if (Directory) {
        Perm = "el";
        if (Rights & frUpload) Perm += "cm";
    } else {
        if (Rights & frDownload) Perm += "r";
        if (Rights & frReplace) Perm += "wa";
    }
    if (Rights & frDelete) Perm += "df";
    return Perm;
}

int LocalYearNow() {
    return LocalTimeOf(std::time(nullptr)).tm_year + 1900;
}

bool HasWildcards(const std::string& Name) {
    return Name.find_first_of("*?") != std::string::npos;
}

// The three kinds of listing: bare names (NLST), "ls -l" lines (LIST), facts (MLSD).
enum class TListingFormat { Names, Lines, Facts };

// What a listing of Path enumerates: the contents of a folder (named with or without its
// closing backslash), or what a name or pattern matches in an existing folder. Nothing when
// Path names nothing there is. MLSD lists folders only.
struct TListingPattern {
    std::string Pattern;
    bool WholeFolder = false;
};

std::optional<TListingPattern> ListingPattern(const TWinFileSystem& Files,
                                              const std::string& Path, TListingFormat Format) {
    if (!Path.empty() && Path.back() == '\\') {
        if (!Files.DirectoryExists(Path)) return std::nullopt;
        return TListingPattern{Path + "*.*", true};
    }
    if (Files.DirectoryExists(Path)) return TListingPattern{Path + "\\*.*", true};
    if (Format == TListingFormat::Facts) return std::nullopt;
    const std::size_t Slash = Path.rfind('\\');
    if (HasWildcards(Path.substr(Slash + 1))) {
        if (!Files.DirectoryExists(Path.substr(0, Slash + 1))) return std::nullopt;
        return TListingPattern{Path};
    }
    if (!Files.EntryMatches(Path) && !Files.FileExists(Path)) return std::nullopt;
    return TListingPattern{Path};
}

// A listing of Pattern. NLST leaves out "." and ".." (clients act on every name: "mdelete *"
// would send DELE .), and LIST unless asked for all ("-a": clients that follow every folder
// would climb upward); MLSD gives them as the listed folder and its parent (the cdir and pdir
// of RFC 3659), unless that parent lies outside the home; LIST and MLSD show no hidden entry;
// none shows a link the session could not follow. NLST names each entry behind Prefix.
std::string ListingOf(TFtpCommand& C, const std::string& Pattern, TListingFormat Format,
                      bool WithDots, const std::string& Prefix) {
    const int CurrentYear = LocalYearNow();
    std::uint8_t Rights = frDownload | frUpload | frReplace | frDelete;
    if (Format == TListingFormat::Facts) C.Server.TriggerGetRights(&C.Client, Rights);
    const std::string Folder = Pattern.substr(0, Pattern.rfind('\\') + 1);
    const bool ParentInsideHome = IsInsideHome(C.Client, Folder + "..");
    std::string Listing;
    TSearchRec Shown; // an entry whose name the client sees otherwise
    C.Files(Pattern).Enumerate(Pattern, [&](const TSearchRec& Found) {
        const TSearchRec* Named = &Found;
        if (std::optional<std::string> Name = ClientName(C.Client, Found.Name)) {
            Shown = Found;
            Shown.Name = std::move(*Name);
            Named = &Shown;
        }
        const TSearchRec& Entry = *Named;
        const bool Dot = Entry.Name == "." || Entry.Name == "..";
        switch (Format) {
        case TListingFormat::Lines:
            if (!Dot || WithDots) AppendListingLine(Listing, Entry, CurrentYear);
            return;
        case TListingFormat::Names:
            if (Dot) return;
            Listing.append(Prefix);
            break;
        case TListingFormat::Facts:
            if (Entry.Attr & (faHidden | faVolumeID)) return;
            if (Entry.Name == ".." && !ParentInsideHome) return;
            Listing += FormatFacts(Entry, C.Client.MlstFacts, Rights,
                                   !Dot                ? nullptr
                                   : Entry.Name == "." ? "cdir"
                                                       : "pdir");
            break;
        }
        Listing.append(Entry.Name);
        Listing.append("\r\n", 2);
    });
    return Listing;
}

// LIST, NLST and MLSD: the host may supply the listing; otherwise the engine builds it, and
// the host may add to the lines of LIST and NLST. Either way it goes out like a download; a
// path that names nothing is refused before that.
void PrepareDirectoryList(TFtpCommand& C, TListingFormat Format) {
    TFtpServer& Server = C.Server;
    TDataChannel& Channel = C.Client.DataChannel;
    const bool Facts = Format == TListingFormat::Facts;
    // Only what the host supplies for this listing stands in for it.
    Channel.ReleaseStream();
    try {
        // As the client wrote it, for the names NLST gives back.
        const TListArgument Argument =
            Facts ? TListArgument{C.Params} : SplitListOptions(C.Params);
        if (C.Client.PathStyle == TPathStyle::Drive) C.Params = SlashesToBackslashes(C.Params);
        if (Facts) {
            Server.TriggerBuildFactsListing(&C.Client, C.Params);
        } else {
            C.Params = SplitListOptions(C.Params).Path;
            Server.TriggerBuildDirectory(&C.Client, C.Params, Format == TListingFormat::Lines);
        }
        if (!Channel.XferStream()) {
            const std::string Path =
                C.Params.empty() ? C.Client.CurrentDir : C.FilePathOf(C.Params);
            if (C.Params.empty()) CheckHostConfinement(Server, C.Client, Path);
            const std::optional<TListingPattern> Pattern =
                ListingPattern(C.Files(Path), Path, Format);
            if (!Pattern) {
                C.Answer = FtpReply(Facts ? FtpMsgNoSuchDirectory : FtpMsgNoSuchFile,
                                    {ClientPath(C.Client, Path)});
                return;
            }
            auto Listing = std::make_unique<TMemoryStream>();
            Listing->WriteString(
                ListingOf(C, Pattern->Pattern, Format, Argument.All,
                          NamePrefix(C.Client, Argument.Path, Pattern->WholeFolder)));
            Channel.UseStream(std::move(Listing), TStreamOwner::Engine);
            if (!Facts)
                Server.TriggerAlterDirectory(&C.Client, C.Params, Format == TListingFormat::Lines);
            Channel.XferStream()->Seek(0, soBeginning);
        }
        Channel.TargetPath.clear();
        Channel.StartCount();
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
    PrepareDirectoryList(C, TListingFormat::Lines);
}

void CommandNLST(TFtpCommand& C) {
    PrepareDirectoryList(C, TListingFormat::Names);
}

void CommandMLSD(TFtpCommand& C) {
    PrepareDirectoryList(C, TListingFormat::Facts);
}

void CommandMLST(TFtpCommand& C) {
    const std::string Path = C.Params.empty() ? C.Client.CurrentDir : C.FilePathOf(C.Params);
    if (C.Params.empty()) CheckHostConfinement(C.Server, C.Client, Path);
    const std::optional<TSearchRec> Entry = C.Files(Path).EntryOf(Path);
    if (!Entry) {
        C.Answer = FtpReply(FtpMsgNoSuchFile, {ClientPath(C.Client, Path)});
        return;
    }
    std::uint8_t Rights = frDownload | frUpload | frReplace | frDelete;
    C.Server.TriggerGetRights(&C.Client, Rights);
    const std::string Name = ClientSlashedPath(C.Client, Path);
    C.Answer = FtpReply(FtpMsgMlst, {Name, FormatFacts(*Entry, C.Client.MlstFacts, Rights) + Name});
}

void CommandSTAT(TFtpCommand& C) {
    TFtpCtrlSocket& Client = C.Client;
    if (C.Params.empty()) {
        const std::string Tls = Client.TlsOpen() ? Client.TlsDescription() : "none";
        C.Answer = std::string(FtpMsgStatus) + "\r\n Connected from " + Client.PeerAddrCache +
                   "\r\n Logged in as " + Client.UserName + "\r\n Current folder " +
                   ClientSlashedPath(Client, Client.CurrentDir) + "\r\n TLS " + Tls +
                   ", data connections " + (Client.ProtectData ? "protected" : "in clear") +
                   "\r\n" + FtpMsgStatusEnd;
        return;
    }
    // A path: the lines LIST would give, over the control connection.
    const std::string Path = C.FilePathOf(C.Params);
    const std::optional<TListingPattern> Pattern =
        ListingPattern(C.Files(Path), Path, TListingFormat::Lines);
    if (!Pattern) {
        C.Answer = FtpReply(FtpMsgNoSuchFile, {ClientPath(Client, Path)});
        return;
    }
    C.Answer = FtpReply(FtpMsgPathStatus, {ClientSlashedPath(Client, Path)}) + "\r\n" +
               ListingOf(C, Pattern->Pattern, TListingFormat::Lines, false, {}) +
               FtpMsgPathStatusEnd;
}

std::string FtpTime(std::time_t Time) {
    const std::tm Utc = UtcTimeOf(Time);
    char Text[32];
    std::snprintf(Text, sizeof Text, "%04d%02d%02d%02d%02d%02d", Utc.tm_year + 1900, Utc.tm_mon + 1,
                  Utc.tm_mday, Utc.tm_hour, Utc.tm_min, Utc.tm_sec);
    return Text;
}

std::optional<std::time_t> ParseFtpTime(const std::string& Text) {
    if (Text.size() < 14 || Text.find_first_not_of("0123456789") < 14) return std::nullopt;
    if (Text.size() > 14 && (Text[14] != '.' || Text.size() == 15 ||
                             Text.find_first_not_of("0123456789", 15) != std::string::npos))
        return std::nullopt;
    const auto Number = [&](std::size_t At, std::size_t Length) {
        return std::stoi(Text.substr(At, Length));
    };
    std::tm Utc{};
    Utc.tm_year = Number(0, 4) - 1900;
    Utc.tm_mon = Number(4, 2) - 1;
    Utc.tm_mday = Number(6, 2);
    Utc.tm_hour = Number(8, 2);
    Utc.tm_min = Number(10, 2);
    Utc.tm_sec = Number(12, 2);
    const std::tm Asked = Utc;
    const std::time_t Time = UtcSecondOf(Utc);
    // It rolls 31 February over into March: such a date is no date.
    if (Utc.tm_year != Asked.tm_year || Utc.tm_mon != Asked.tm_mon ||
        Utc.tm_mday != Asked.tm_mday || Utc.tm_hour != Asked.tm_hour ||
        Utc.tm_min != Asked.tm_min || Utc.tm_sec != Asked.tm_sec)
        return std::nullopt;
    return Time;
}

std::string FormatFacts(const TSearchRec& Entry, const std::string& Facts, std::uint8_t Rights,
                        const char* Type) {
    const bool Directory = Entry.Attr & faDirectory;
    const auto Chosen = [&](const char* Fact) { return Facts.find(Fact) != std::string::npos; };
    std::string Line;
    if (Chosen("type;"))
        Line += std::string("type=") + (Type ? Type : Directory ? "dir" : "file") + ";";
    if (Chosen("size;") && !Directory) Line += "size=" + std::to_string(Entry.Size) + ";";
    if (Chosen("modify;")) Line += "modify=" + FtpTime(Entry.WriteTime) + ";";
    if (Chosen("perm;")) Line += "perm=" + PermFact(Directory, Rights) + ";";
    return Line + " ";
}

std::string FormatListingLine(const TSearchRec& Entry, int CurrentYear) {
    std::string Line;
    AppendListingLine(Line, Entry, CurrentYear);
    return Line;
}
