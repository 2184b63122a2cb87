// The clock, broken-down time and time text.
#pragma once

#include <ctime>

#include "qv/foundation/AbsTime.h"
#include "qv/foundation/String.h"

namespace qv::dsc::osdep {

// 0 formats UTC, anything else local time.
enum TimeStringType { TimeStringUTC = 0, TimeStringLocal = 1, TimeStringLocal2 = 2 };
// 1 '.', 2 ',', anything else the locale's decimal point.
enum DecimalSeparatorType { DecimalSeparatorLocale = 0, DecimalSeparatorPoint = 1, DecimalSeparatorComma = 2 };

// The wall clock with microsecond resolution.
AbsTime CurrentSystemTime();
AbsTime GetCurrentAbsTime();

// OutOfRange when the system cannot convert the time. With round, the
// fraction rounds to the nearest second, ties to even.
std::tm AbsTimeToLocalDateTime(const AbsTime& t, bool round);
std::tm AbsTimeToUTCDateTime(const AbsTime& t, bool round);
// OutOfRange for local times at or before the Unix epoch.
AbsTime LocalDateTimeToAbsTime(const std::tm& local);

// strftime text of t. Null formats use the system's; fractionDigits (at most
// 6, else InvalidArgument) are inserted after each %S; AbsTime::min gives "".
WideString AbsTimeToString(const AbsTime& t, const wchar_t* dateFormat, const wchar_t* timeFormat,
                           unsigned fractionDigits, TimeStringType type, bool timeFirst, const wchar_t* suffix,
                           DecimalSeparatorType separator);

// Both set LC_TIME from the environment (process-wide) on every call.
WideString GetSystemDateFormat();
WideString GetSystemTimeFormat();

} // namespace qv::dsc::osdep
