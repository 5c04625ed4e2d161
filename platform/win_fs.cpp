// What the two backends of the file system share: see win_fs_shared.h.
#include "platform/win_fs.h"
#include "platform/win_fs_shared.h"

#include "platform/sysutils.h"

#include <string_view>

namespace WinFs {

// Gives 0 to 25, with 'c' and 'C' both 2, and -1 for anything else, so test the sign before
// indexing.
int DriveIndex(char Letter) {
    if (Letter >= 'a' && Letter <= 'z') return Letter - 'a';
    if (Letter >= 'A' && Letter <= 'Z') return Letter - 'A';
    return -1;
}

bool HasWildcards(const std::string& Name) {
    return Name.find_first_of("*?") != std::string::npos;
}

bool BeginsWithText(const std::string& Text, const std::string& Prefix) {
    return Text.size() >= Prefix.size() && SameText(Text.substr(0, Prefix.size()), Prefix);
}

namespace {

// ---- Masks -------------------------------------------------------------------------------

// Names are UTF-8: '?' stands for one character, not for one byte of it.
std::size_t NextChar(std::string_view Text, std::size_t Index) {
    ++Index;
    // Continuation bytes have the form 10xxxxxx. From the start of a two-byte character such as C3
    // A9 the index moves by 2.
    while (Index < Text.size() && (static_cast<unsigned char>(Text[Index]) & 0xC0) == 0x80)
        ++Index;
    return Index;
}

// Bytes outside a to z stay as they are, so multi-byte UTF-8 sequences are compared exactly.
char FoldAscii(char C) {
    return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C;
}

// Goes back only to the latest '*', which needs no recursion. With the mask "*ab" and the name
// "abab", the first "ab" uses up the mask too early; the retry at index 1 fails, and the one at
// index 2 reaches both ends.
bool MatchesPlain(std::string_view Name, std::string_view Mask) {
    std::size_t N = 0, M = 0;
    std::size_t StarMask = std::string_view::npos, StarName = 0;
    while (N < Name.size()) {
        if (M < Mask.size() && Mask[M] == '*') {
            StarMask = M++;
            StarName = N;
        } else if (M < Mask.size() && Mask[M] == '?') {
            N = NextChar(Name, N);
            ++M;
        } else if (M < Mask.size() && FoldAscii(Mask[M]) == FoldAscii(Name[N])) {
            ++N;
            ++M;
        } else if (StarMask != std::string_view::npos) {
            // Let the last '*' take one more character and try again from there.
            M = StarMask + 1;
            StarName = NextChar(Name, StarName);
            N = StarName;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run; any other rest of the mask means the name was too short.
    while (M < Mask.size() && Mask[M] == '*')
        ++M;
    return M == Mask.size();
}

} // namespace

bool MatchesMaskView(std::string_view Name, std::string_view Mask) {
    // For "*.*" the second try uses "*", so a name without a dot matches too.
    return MatchesPlain(Name, Mask) ||
           (Mask.ends_with(".*") && MatchesPlain(Name, Mask.substr(0, Mask.size() - 2)));
}

bool DecodeMode(std::uint16_t Mode, unsigned& Access, unsigned& Deny) {
    // All bits of fmCreate must be set; a mode with just some of them is rejected by the switch
    // below, whose mask keeps the high byte.
    const bool Create = (Mode & fmCreate) == fmCreate;
    Access = AccessRead | AccessWrite;
    if (!Create) {
        switch (Mode & 0xFF0F) {
        case fmOpenRead:
            Access = AccessRead;
            break;
        case fmOpenWrite:
            Access = AccessWrite;
            break;
        case fmOpenReadWrite:
            break;
        default:
            return false;
        }
    }
    // The sharing bits count for fmCreate too, which alone has none and so denies both. Mode
    // 0x0042 splits into 0x0002, read and write, and 0x0040, deny nothing.
    switch (Mode & 0x00F0) {
    case 0: // compatibility mode: exclusive
    case fmShareExclusive:
        Deny = AccessRead | AccessWrite;
        return true;
    case fmShareDenyWrite:
        Deny = AccessWrite;
        return true;
    case fmShareDenyRead:
        Deny = AccessRead;
        return true;
    case fmShareDenyNone:
        Deny = 0;
        return true;
    default:
        // Access has already been set here, so neither output may be used after false.
        return false;
    }
}

// Does not return, and callers rely on that to end their own path.
void RaiseOpenError(bool Create, const std::string& Path) {
    if (Create) throw EFCreateError("Datei " + Path + " kann nicht erstellt werden");
    throw EFOpenError("Datei " + Path + " kann nicht geöffnet werden");
}

} // namespace WinFs

bool MatchesMask(const std::string& Name, const std::string& Mask) {
    return WinFs::MatchesMaskView(Name, Mask);
}

// ---- File system -------------------------------------------------------------------------

TWinFileSystem TWinFileSystem::Beneath(std::string Home, bool LinksMayLeadOut) const {
    // The copy shares the protected set held now; a later ProtectHostFiles on the original does
    // not reach it. A confinement already present is replaced, not nested.
    TWinFileSystem Confined = *this;
    Confined.FConfinement = TConfinement{std::move(Home), LinksMayLeadOut};
    return Confined;
}

// ---- Upload target -----------------------------------------------------------------------

TFileTarget::TFileTarget(const TWinFileSystem& Files, TFileHandle Folder, std::string Name,
                         std::string Path, std::int64_t Size)
    : FFiles(Files), FFolder(Folder), FName(std::move(Name)), FPath(std::move(Path)), FSize(Size) {}
