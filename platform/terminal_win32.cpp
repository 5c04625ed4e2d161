// The terminal over the Windows console: see terminal.h.
#include "platform/terminal.h"

#include "platform/win32_text.h"

#include <cstdio>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

bool StandardInputIsTerminal() {
    DWORD Mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &Mode) != 0;
}

std::optional<std::string> ReadHiddenLine(const std::string& Prompt) {
    const HANDLE Input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD Saved = 0;
    const bool Console = GetConsoleMode(Input, &Saved) != 0;
    if (Console) {
        // What was typed before the prompt is dropped, not taken for the password.
        FlushConsoleInputBuffer(Input);
        SetConsoleMode(Input, (Saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                                  ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    std::fputs(Prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string Line;
    bool Ended = false;
    if (Console) {
        // The console hands out UTF-16; a password is UTF-8 everywhere else.
        std::wstring Wide;
        for (wchar_t C; !Ended;) {
            DWORD Got = 0;
            if (!ReadConsoleW(Input, &C, 1, &Got, nullptr) || Got == 0) break;
            if (C == L'\n')
                Ended = true;
            else
                Wide += C;
        }
        SetConsoleMode(Input, Saved);
        Line = Utf8Of(Wide).value_or(std::string());
        // The line break was not shown either; the next prompt starts on a line of its own.
        std::fputs("\n", stderr);
    } else {
        // Byte by byte: nothing of the input behind the line is taken from the handle.
        for (char C; !Ended;) {
            DWORD Got = 0;
            if (!ReadFile(Input, &C, 1, &Got, nullptr) || Got == 0) break;
            if (C == '\n')
                Ended = true;
            else
                Line += C;
        }
    }
    if (!Ended && Line.empty()) return std::nullopt;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    return Line;
}

void ReleaseOwnConsole() {
    DWORD Processes[2];
    if (GetConsoleWindow() && GetConsoleProcessList(Processes, 2) == 1) FreeConsole();
}

void WriteText(std::FILE* Stream, std::string_view Utf8) {
    std::fflush(Stream);
    const HANDLE Handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(Stream)));
    DWORD Mode = 0;
    if (GetConsoleMode(Handle, &Mode)) {
        // The console shows characters, whatever its code page.
        const std::wstring Wide = WideOf(Utf8).value_or(std::wstring(Utf8.begin(), Utf8.end()));
        DWORD Written = 0;
        WriteConsoleW(Handle, Wide.data(), static_cast<DWORD>(Wide.size()), &Written, nullptr);
        return;
    }
    // A pipe or a file gets the bytes, not the C runtime's CR LF for each line feed.
    const int Saved = _setmode(_fileno(Stream), _O_BINARY);
    std::fwrite(Utf8.data(), 1, Utf8.size(), Stream);
    std::fflush(Stream);
    if (Saved != -1) _setmode(_fileno(Stream), Saved);
}
