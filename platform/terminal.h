// The terminal on standard input: asking for a password without showing what is typed.
#pragma once

#include <optional>
#include <string>

bool StandardInputIsTerminal();
// Writes Prompt to standard error and reads one line from standard input with the terminal's
// echo off, without its line break; nothing at the end of the input.
std::optional<std::string> ReadHiddenLine(const std::string& Prompt);
