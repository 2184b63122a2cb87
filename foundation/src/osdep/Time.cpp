/*
 * Converts between AbsTime and the clock, time_t, std::tm and formatted text. AbsTime is a
 * fixed-point seconds value made of a signed 64-bit integer word and a 64-bit binary fraction.
 * CurrentSystemTime reads gettimeofday and shifts the result by AbsTime::UnixEpochOffset.
 * unixSeconds undoes that shift and then truncates or rounds, before localtime_r or gmtime_r break
 * the seconds into fields. AbsTimeToString builds an strftime pattern from date and time formats,
 * splices a rounded fraction after the seconds directive, and formats for either local time or
 * UTC.
 */
#include "qv/foundation/osdep/Time.h"

#include <sys/time.h>

#include <clocale>
#include <cstdio>
#include <limits>
#include <memory>

#include "qv/foundation/Exception.h"

namespace qv::dsc {

const AbsTime AbsTime::max = AbsTime::FromParts(0x7FFFFFFFFFFFFFFFll, ~0ull);
const AbsTime AbsTime::min = AbsTime::FromParts(static_cast<std::int64_t>(0x8000000000000000ull), 0);

namespace {
// A fraction that is 1 as a double, or within 2^-52 of it, carries.
bool fractionCarries(double f)
{
    // For example, the fraction word 0xFFFFFFFFFFFFFFFF converts to the double 2^64, so the
    // fraction reads as exactly 1.0 and has to carry.
    return f >= 1.0 || 1.0 - f <= 0x1p-52;
}
} // namespace

std::int64_t AbsTime::getSecondsImpl() const noexcept
{
    const std::int64_t s = integerWord();
    // A negative integer word with a nonzero fraction moves the seconds one toward zero: integer
    // word -2 with any fraction gives -1.
    return (s < 0 && fractionWord() != 0) ? s + 1 : s;
}

double AbsTime::getFractionImpl() const noexcept
{
    return static_cast<double>(fractionWord()) * 0x1p-64;
}

std::int64_t AbsTime::getSeconds() const noexcept
{
    const std::int64_t s = getSecondsImpl();
    // When the fraction rounds to 1.0 as a double, the whole seconds step one away from zero and
    // getFraction reports 0.0, so the two stay consistent.
    if (!fractionCarries(getFractionImpl()))
        return s;
    return m_value.isNegative() ? s - 1 : s + 1;
}

double AbsTime::getFraction() const noexcept
{
    const double f = getFractionImpl();
    return fractionCarries(f) ? 0.0 : f;
}

namespace osdep {

AbsTime CurrentSystemTime()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Gives microseconds since 1970 in 64 bits; dividing in fixed point then keeps the sub-second
    // part in the fraction word.
    const std::int64_t us = static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    AbsTime::Fixed v = AbsTime::Fixed::fromInteger(us) / AbsTime::Fixed::fromInteger(1000000);
    v += AbsTime::Fixed::fromInteger(AbsTime::UnixEpochOffset);
    return AbsTime(v);
}

AbsTime GetCurrentAbsTime()
{
    return CurrentSystemTime();
}

namespace {

// Seconds since 1970 as time_t (truncated toward zero, or rounded ties to
// even); OutOfRange when they do not fit.
std::time_t unixSeconds(const AbsTime& t, bool round)
{
    // Working in 128 bits means subtracting the offset and the later ±1 cannot overflow before the
    // time_t range check.
    __int128 s = static_cast<__int128>(t.integerWord()) - AbsTime::UnixEpochOffset;
    unsigned __int128 f = t.fractionWord();
    const bool negative = s < 0;
    // A negative value with a fraction is turned into truncation toward zero, and the fraction
    // becomes its distance from the next whole second: integer word -3 with fraction 0.25, which
    // is -2.75, becomes -2 with 0.75.
    if (negative && f != 0) {
        s += 1;
        f = (static_cast<unsigned __int128>(1) << 64) - f;
    }
    if (round) {
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << 63;
        // Above half rounds away from zero and exactly half rounds to even: 2.5 gives 2, 3.5 gives
        // 4, and the -2 with 0.75 above becomes -3.
        if (f > half || (f == half && (s & 1) != 0))
            s += negative ? -1 : 1;
    }
    if (s < std::numeric_limits<std::time_t>::min() || s > std::numeric_limits<std::time_t>::max())
        QV_DSC_THROW(exception::OutOfRange());
    return static_cast<std::time_t>(s);
}

} // namespace

std::tm AbsTimeToLocalDateTime(const AbsTime& t, bool round)
{
    const std::time_t s = unixSeconds(t, round);
    std::tm tm{};
    if (!localtime_r(&s, &tm))
        QV_DSC_THROW(exception::OutOfRange());
    return tm;
}

std::tm AbsTimeToUTCDateTime(const AbsTime& t, bool round)
{
    const std::time_t s = unixSeconds(t, round);
    std::tm tm{};
    if (!gmtime_r(&s, &tm))
        QV_DSC_THROW(exception::OutOfRange());
    // UTC fields carry no daylight-saving information, so -1 marks the flag as unknown.
    tm.tm_isdst = -1;
    return tm;
}

AbsTime LocalDateTimeToAbsTime(const std::tm& local)
{
    std::tm copy = local;
    // mktime normalises the fields in place, so it works on a copy and the caller's tm stays
    // untouched. Results of zero or less, including its -1 failure value, raise OutOfRange, and
    // the seconds come back with a zero fraction.
    const std::time_t r = std::mktime(&copy);
    if (r <= 0)
        QV_DSC_THROW(exception::OutOfRange());
    return AbsTime::FromParts(static_cast<std::int64_t>(r) + AbsTime::UnixEpochOffset, 0);
}

WideString GetSystemDateFormat()
{
    // Sets LC_TIME for the whole process from the environment, so %x follows the user's locale
    // when strftime runs later.
    std::setlocale(LC_TIME, "");
    return WideString(L"%x");
}

WideString GetSystemTimeFormat()
{
    std::setlocale(LC_TIME, "");
    return WideString(L"%X");
}

WideString AbsTimeToString(const AbsTime& t, const wchar_t* dateFormat, const wchar_t* timeFormat,
                           unsigned fractionDigits, TimeStringType type, bool timeFirst, const wchar_t* suffix,
                           DecimalSeparatorType separator)
{
    if (fractionDigits > 6)
        QV_DSC_THROW(exception::InvalidArgument());
    // AbsTime::min formats as an empty string.
    if (t == AbsTime::min)
        return WideString();
    WideString date = dateFormat ? WideString(dateFormat) : GetSystemDateFormat();
    WideString time = timeFormat ? WideString(timeFormat) : GetSystemTimeFormat();
    if (suffix && *suffix && !time.empty()) {
        time += L' ';
        time += suffix;
    }

    AbsTime when = t;
    if (fractionDigits > 0 && !time.empty()) {
        std::uint32_t scale = 1;
        for (unsigned i = 0; i < fractionDigits; ++i)
            scale *= 10;
        // Rounds the fraction to fractionDigits places; a carry into the next second adds one
        // second and prints zeros. Example: fraction 0.9996 with 3 digits gives 1000.1, which is
        // at least 1000, so the time moves up a second and ".000" is shown.
        double v = when.getFraction() * scale + 0.5;
        if (v >= scale) {
            when += AbsTime::FromParts(1, 0);
            v = 0;
        }
        NarrowString sep;
        if (separator == DecimalSeparatorPoint)
            sep = ".";
        else if (separator == DecimalSeparatorComma)
            sep = ",";
        else
            sep = std::localeconv()->decimal_point;
        char digits[16];
        // %0*u pads to fractionDigits digits, so 5 with 3 digits becomes "005".
        std::snprintf(digits, sizeof digits, "%0*u", static_cast<int>(fractionDigits), static_cast<unsigned>(v));
        sep += digits;
        const WideString fraction(sep);
        // Insert after each %S and %#S.
        for (WideString::size_type i = 0; i < time.length(); ++i) {
            if (time[i] != L'S' || i == 0)
                continue;
            const bool directive =
                time[i - 1] == L'%' || (time[i - 1] == L'#' && i >= 2 && time[i - 2] == L'%');
            if (!directive)
                continue;
            time.replace(i + 1, 0, fraction);
            i += fraction.length();
        }
    }

    WideString format = timeFirst ? time : date;
    const WideString& second = timeFirst ? date : time;
    if (!format.empty() && !second.empty())
        format += L' ';
    format += second;

    // Seconds are rounded only when no fraction is shown; when one is shown they are truncated,
    // because the fraction already carries the remainder.
    const std::tm tm = type == TimeStringUTC ? AbsTimeToUTCDateTime(when, fractionDigits == 0)
                                             : AbsTimeToLocalDateTime(when, fractionDigits == 0);
    const NarrowString narrowFormat(format);
    char buf[512];
    // strftime returns 0 when the text does not fit in 512 bytes, which yields an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, narrowFormat.c_str(), &tm);
    return WideString(NarrowString(buf, static_cast<NarrowString::size_type>(n)));
}

} // namespace osdep

} // namespace qv::dsc
