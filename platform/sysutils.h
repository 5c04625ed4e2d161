// Small string helpers with the run-time library's rules (ASCII case, trimming, integers).
#pragma once

#include "platform/exception.h"

#include <cstdint>
#include <string>

// Raised by the string-to-integer conversions.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A space or a tab.
inline bool IsBlank(char C) {
    return C == ' ' || C == '\t';
}
// Removes every leading and trailing byte whose value is 32 or less.
std::string Trim(const std::string& Text);
// Changes only the ASCII letters a to z.
std::string UpperCase(std::string Text);
std::string LowerCase(std::string Text);
bool SameText(const std::string& A, const std::string& B);
// Optional leading blanks, an optional sign, then decimal digits or "$"/"0x" and hex digits;
// nothing may follow. Raises EConvertError "'%s' ist kein gültiger Integerwert".
std::int64_t StrToInt64(const std::string& Text);
std::int32_t StrToInt(const std::string& Text);

// The real user id of this process: what the system knows it by, whatever $USER says.
unsigned CurrentUserId();
