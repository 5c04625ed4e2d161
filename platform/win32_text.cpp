/*
 * Converts between UTF-8 and UTF-16 and fetches the system's error texts. Each conversion calls
 * the API twice, first for the length and then to fill a string of that size. SystemErrorText
 * sends its message through Utf8Of and falls back to the bare number.
 */
#include "platform/win32_text.h"

#include <windows.h>

std::optional<std::wstring> WideOf(std::string_view Utf8) {
    // The API reports failure for a length of zero, so without this line empty text would count as
    // malformed.
    if (Utf8.empty()) return std::wstring();
    const int Size = static_cast<int>(Utf8.size());
    const int Length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Utf8.data(), Size, nullptr, 0);
    if (Length <= 0) return std::nullopt;
    std::wstring Wide(static_cast<std::size_t>(Length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Utf8.data(), Size, Wide.data(), Length);
    return Wide;
}

std::optional<std::string> Utf8Of(std::wstring_view Wide) {
    if (Wide.empty()) return std::string();
    const int Size = static_cast<int>(Wide.size());
    const int Length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, Wide.data(), Size,
                                           nullptr, 0, nullptr, nullptr);
    if (Length <= 0) return std::nullopt;
    std::string Utf8(static_cast<std::size_t>(Length), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, Wide.data(), Size, Utf8.data(), Length,
                        nullptr, nullptr);
    return Utf8;
}

std::string SystemErrorText(unsigned long Code) {
    wchar_t* Text = nullptr;
    // The system allocates the buffer and stores its address in Text, hence the cast. On failure
    // Text stays null and Length 0, which leaves Message empty.
    const DWORD Length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, Code, 0, reinterpret_cast<wchar_t*>(&Text), 0, nullptr);
    std::wstring Message(Text ? Text : L"", Length);
    LocalFree(Text);
    while (!Message.empty() && (Message.back() == L'\n' || Message.back() == L'\r'))
        Message.pop_back();
    if (Message.empty()) return "error " + std::to_string(Code);
    return Utf8Of(Message).value_or("error " + std::to_string(Code));
}
