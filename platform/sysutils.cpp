/*
 * Converts text without regard to the locale and finds a number for the user running the process.
 * Both integer conversions share one parser, each passing the range of its result type, and throw
 * EConvertError when it refuses the text. Changes of case touch ASCII letters only, so the bytes
 * of other UTF-8 characters pass unchanged, and the comparison that ignores case builds on them.
 */
#include "platform/sysutils.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <limits>

// Strips control characters as well as blanks. The cast matters where char is signed: bytes above
// 127 would be negative there and be cut off as blanks.
std::string Trim(const std::string& Text) {
    std::size_t First = 0;
    std::size_t Last = Text.size();
    while (First < Last && static_cast<unsigned char>(Text[First]) <= 32)
        ++First;
    while (Last > First && static_cast<unsigned char>(Text[Last - 1]) <= 32)
        --Last;
    return Text.substr(First, Last - First);
}

std::string UpperCase(std::string Text) {
    for (char& C : Text)
        if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    return Text;
}

std::string LowerCase(std::string Text) {
    for (char& C : Text)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return Text;
}

bool SameText(const std::string& A, const std::string& B) {
    return UpperCase(A) == UpperCase(B);
}

namespace {

// Takes leading blanks, one sign, then decimal digits or hexadecimal ones after "$" or "0x":
// "-$10" gives -16. Trailing blanks are refused, and Value is set only on success.
bool ParseInteger(const std::string& Text, std::int64_t Min, std::int64_t Max,
                  std::int64_t& Value) {
    std::size_t I = 0;
    while (I < Text.size() && Text[I] == ' ')
        ++I;
    bool Negative = false;
    if (I < Text.size() && (Text[I] == '+' || Text[I] == '-')) Negative = Text[I++] == '-';
    unsigned Base = 10;
    if (I < Text.size() && Text[I] == '$') {
        Base = 16;
        ++I;
    } else if (I + 1 < Text.size() && Text[I] == '0' &&
               (Text[I + 1] == 'x' || Text[I + 1] == 'X')) {
        Base = 16;
        I += 2;
    }
    // A sign or prefix without digits, such as "-" or "0x", ends here.
    if (I == Text.size()) return false;
    // Accumulate as a negative number so that the most negative value fits.
    std::int64_t Acc = 0;
    for (; I < Text.size(); ++I) {
        const char C = Text[I];
        int Digit;
        if (C >= '0' && C <= '9')
            Digit = C - '0';
        else if (Base == 16 && C >= 'a' && C <= 'f')
            Digit = C - 'a' + 10;
        else if (Base == 16 && C >= 'A' && C <= 'F')
            Digit = C - 'A' + 10;
        else
            return false;
        // Tests before multiplying, since signed overflow is undefined. In decimal, an Acc of
        // -922337203685477580 may still take the digit 8, which gives exactly the minimum, but not
        // 9.
        if (Acc < (std::numeric_limits<std::int64_t>::min() + Digit) / static_cast<int>(Base))
            return false;
        Acc = Acc * static_cast<int>(Base) - Digit;
    }
    if (!Negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 without a minus is
        // refused rather than negated.
        if (Acc == std::numeric_limits<std::int64_t>::min()) return false;
        Acc = -Acc;
    }
    if (Acc < Min || Acc > Max) return false;
    Value = Acc;
    return true;
}

[[noreturn]] void RaiseNotAnInteger(const std::string& Text) {
    throw EConvertError("'" + Text + "' ist kein gültiger Integerwert");
}

} // namespace

std::int64_t StrToInt64(const std::string& Text) {
    std::int64_t Value = 0;
    if (!ParseInteger(Text, std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max(), Value))
        RaiseNotAnInteger(Text);
    return Value;
}

// The parser has checked the 32-bit range, so the cast loses nothing: "$FFFFFFFF" is 4294967295
// and is refused, not turned into -1.
std::int32_t StrToInt(const std::string& Text) {
    std::int64_t Value = 0;
    if (!ParseInteger(Text, std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int32_t>::max(), Value))
        RaiseNotAnInteger(Text);
    return static_cast<std::int32_t>(Value);
}

unsigned CurrentUserId() {
#ifdef _WIN32
    // Windows knows a user by a SID; its last part, the relative id, numbers the users of a
    // machine or a domain as a user id does.
    HANDLE Token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &Token)) return 0;
    // Holds the structure and, behind it, the SID its pointer refers to, hence more room than
    // TOKEN_USER alone.
    alignas(TOKEN_USER) unsigned char Buffer[256];
    DWORD Size = 0;
    const bool Got = GetTokenInformation(Token, TokenUser, Buffer, sizeof Buffer, &Size);
    CloseHandle(Token);
    if (!Got) return 0;
    const PSID Sid = reinterpret_cast<const TOKEN_USER*>(Buffer)->User.Sid;
    const UCHAR Count = *GetSidSubAuthorityCount(Sid);
    return Count == 0 ? 0 : static_cast<unsigned>(*GetSidSubAuthority(Sid, Count - 1));
#else
    return static_cast<unsigned>(::getuid());
#endif
}
