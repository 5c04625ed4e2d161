// Local date-times as day numbers counted from 30 December 1899, the fraction being the time of
// day.
#pragma once

#include <ctime>

using TDateTime = double;

// The current local date and time.
TDateTime Now();

// Converts a broken-down local time to a day number.
TDateTime EncodeDateTime(const std::tm& Local);

// A second since 1970 broken down in local time and in UTC; all zero when the system cannot
// tell (a second beyond the range it converts).
std::tm LocalTimeOf(std::time_t Time);
std::tm UtcTimeOf(std::time_t Time);
// The second since 1970 of a broken-down UTC time, which is normalised on the way as timegm
// does: 31 February becomes 3 March.
std::time_t UtcSecondOf(std::tm& Utc);
