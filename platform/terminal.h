// The terminal: asking for a password without showing what is typed, and text written to
// standard output and error as the reader sees it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

bool StandardInputIsTerminal();
// Writes Prompt to standard error and reads one line from standard input with the terminal's
// echo off, without its line break; nothing at the end of the input.
std::optional<std::string> ReadHiddenLine(const std::string& Prompt);
// A console made for this process alone (a console program started from the desktop) goes
// away, so that a program with windows shows no console beside them; a console shared with
// the command line that started it stays. Nothing on POSIX.
void ReleaseOwnConsole();
// Writes UTF-8 text to Stream (standard output or error) and flushes it: the bytes as they
// are, line feeds alone included, and to a Windows console its characters.
void WriteText(std::FILE* Stream, std::string_view Utf8);
