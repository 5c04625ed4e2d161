// The terminal over termios: see terminal.h.
#include "platform/terminal.h"

#include <cstdio>

#include <termios.h>
#include <unistd.h>

bool StandardInputIsTerminal() {
    return isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> ReadHiddenLine(const std::string& Prompt) {
    termios Saved{};
    const bool Terminal = tcgetattr(STDIN_FILENO, &Saved) == 0;
    if (Terminal) {
        termios Hidden = Saved;
        Hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // The line break still shows, so the next prompt starts on a line of its own.
        Hidden.c_lflag |= ECHONL;
        // What was typed before the prompt is dropped, not taken for the password; the prompt
        // comes after, or what is typed at once would be dropped too.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &Hidden);
    }
    std::fputs(Prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string Line;
    bool Ended = false;
    // Byte by byte: nothing of the input behind the line is taken from the descriptor.
    for (char C; !Ended;) {
        const ssize_t Got = read(STDIN_FILENO, &C, 1);
        if (Got <= 0) break;
        if (C == '\n')
            Ended = true;
        else
            Line += C;
    }
    if (Terminal) tcsetattr(STDIN_FILENO, TCSANOW, &Saved);
    if (!Ended && Line.empty()) return std::nullopt;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    return Line;
}

void ReleaseOwnConsole() {}

void WriteText(std::FILE* Stream, std::string_view Utf8) {
    std::fwrite(Utf8.data(), 1, Utf8.size(), Stream);
    std::fflush(Stream);
}
