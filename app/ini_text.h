// Changes to the text of an INI file that keep everything else the user wrote: comments, blank
// lines, order, spacing and keys the program does not know, byte for byte.
#pragma once

#include <optional>
#include <string>

// Text with Section's Key set to Value: the value part of each line of that key is replaced;
// a missing key is added after the last key of the section, a missing section at the end.
// Value is quoted and escaped where QSettings would otherwise read it differently.
std::string WithIniValue(const std::string& Text, const std::string& Section,
                         const std::string& Key, const std::string& Value);

// The value of Section's Key as QSettings reads it (the last of that key; a list as its items
// joined by commas), or nothing when there is no such key. Our own reading, because QSettings
// keeps a file in a cache that misses a rewrite of the same size within the same millisecond.
std::optional<std::string> IniValue(const std::string& Text, const std::string& Section,
                                    const std::string& Key);
