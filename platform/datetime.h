// Local date-times as day numbers counted from 30 December 1899, the fraction being the time of
// day.
#pragma once

#include <ctime>

using TDateTime = double;

// The current local date and time.
TDateTime Now();

// Converts a broken-down local time to a day number.
TDateTime EncodeDateTime(const std::tm& Local);
