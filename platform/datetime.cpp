/*
 * Turns system seconds into broken-down times and day numbers. Now reads the clock, breaks the
 * second down with LocalTimeOf, and passes it to EncodeDateTime, which counts calendar days
 * through DaysFromCivil. The day number is kept per thread, so calls within the same second skip
 * that path and add only fresh milliseconds.
 */
#include "platform/datetime.h"

#include <chrono>

namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr double UnixEpochDay = 25569.0;

// Counts years from March, so a leap day falls last. For 1 January 1970: year 1969, era 4, year of
// era 369, day of year 306, day of era 135080; 4 * 146097 + 135080 - 719468 = 0.
long long DaysFromCivil(int Year, unsigned Month, unsigned Day) {
    Year -= Month <= 2;
    // Division truncates towards zero; subtracting 399 first makes negative years round down,
    // keeping YearOfEra within 0 to 399.
    const long long Era = (Year >= 0 ? Year : Year - 399) / 400;
    const unsigned YearOfEra = static_cast<unsigned>(Year - Era * 400);
    const unsigned DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
    const unsigned DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
    return Era * 146097 + static_cast<long long>(DayOfEra) - 719468;
}

} // namespace

std::tm LocalTimeOf(std::time_t Time) {
    std::tm Local{};
#ifdef _WIN32
    if (localtime_s(&Local, &Time) != 0) Local = std::tm{};
#else
    localtime_r(&Time, &Local);
#endif
    return Local;
}

std::tm UtcTimeOf(std::time_t Time) {
    std::tm Utc{};
#ifdef _WIN32
    if (gmtime_s(&Utc, &Time) != 0) Utc = std::tm{};
#else
    gmtime_r(&Time, &Utc);
#endif
    return Utc;
}

std::time_t UtcSecondOf(std::tm& Utc) {
#ifdef _WIN32
    return _mkgmtime(&Utc);
#else
    return timegm(&Utc);
#endif
}

TDateTime EncodeDateTime(const std::tm& Local) {
    const long long Days = DaysFromCivil(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday);
    const double Seconds = Local.tm_hour * 3600.0 + Local.tm_min * 60.0 + Local.tm_sec;
    // Noon on 1 January 1970 gives 25569 + 0 + 0.5 = 25569.5.
    return UnixEpochDay + static_cast<double>(Days) + Seconds / 86400.0;
}

TDateTime Now() {
    const auto Clock = std::chrono::system_clock::now();
    const std::time_t Seconds = std::chrono::system_clock::to_time_t(Clock);
    // Every command line asks for the time, and the local-time conversion is the dear part;
    // within one second its result cannot change.
    thread_local std::time_t CachedSecond = -1;
    thread_local TDateTime AtCachedSecond = 0;
    if (Seconds != CachedSecond) {
        AtCachedSecond = EncodeDateTime(LocalTimeOf(Seconds));
        CachedSecond = Seconds;
    }
    const auto Millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock.time_since_epoch()).count() %
        1000;
    return AtCachedSecond + static_cast<double>(Millis) / 86400000.0;
}
