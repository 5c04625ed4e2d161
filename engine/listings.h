// The formats of listings: the lines of LIST and the facts of MLSD and MLST (RFC 3659), for
// the engine's listings and for hosts that list entries of their own.
#pragma once

#include "platform/win_fs.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// One "ls -l" line with CR LF; nothing for a hidden entry or a volume label. CurrentYear
// decides between the time of day and the year.
std::string FormatListingLine(const TSearchRec& Entry, int CurrentYear);

// A time as RFC 3659 writes it: YYYYMMDDHHMMSS in UTC.
std::string FtpTime(std::time_t Time);
// The time of "YYYYMMDDHHMMSS" (a fraction of a second behind it is allowed and ignored);
// nothing for any other text or a date that does not exist.
std::optional<std::time_t> ParseFtpTime(const std::string& Text);

// The facts of an entry ("type=file;size=3;modify=20261224120000;perm=rw; ") as Facts
// chooses them (OPTS MLST), Rights (TFtpRight) giving perm; Type overrides the entry's own
// ("cdir", "pdir"). The name follows the blank after the facts.
std::string FormatFacts(const TSearchRec& Entry, const std::string& Facts, std::uint8_t Rights,
                        const char* Type = nullptr);
