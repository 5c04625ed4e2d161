// The line format of LIST, for the engine's listings and for hosts that list entries of their own.
#pragma once

#include "platform/win_fs.h"

#include <string>

// One "ls -l" line with CR LF; nothing for a hidden entry or a volume label. CurrentYear
// decides between the time of day and the year.
std::string FormatListingLine(const TSearchRec& Entry, int CurrentYear);
