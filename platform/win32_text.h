// Text at the boundary of the Windows API: UTF-8 here, UTF-16 there; and the system's messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Nothing for bytes that are no UTF-8.
std::optional<std::wstring> WideOf(std::string_view Utf8);
// Nothing for UTF-16 with a lone surrogate in it.
std::optional<std::string> Utf8Of(std::wstring_view Wide);
// The system's text for an error code, without its closing line break.
std::string SystemErrorText(unsigned long Code);
