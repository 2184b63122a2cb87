// qv::dsc::AbsTime: seconds since 1904-01-01 00:00:00 UTC as a signed 64.64
// fixed-point number. AbsTime::min also marks an unset time.
#pragma once

#include "qv/foundation/FixedPoint.h"

namespace qv::dsc {

class AbsTime {
public:
    using Fixed = nQVSS100::tFixedPoint128<64, true>;

    // Seconds from the 1904 epoch to the Unix epoch (24107 days).
    static constexpr std::int64_t UnixEpochOffset = 2082844800;

    static const AbsTime max;
    static const AbsTime min;

    AbsTime() noexcept = default;
    explicit AbsTime(const Fixed& v) noexcept : m_value(v) {}
    // a + b seconds, each converted to fixed point on its own.
    AbsTime(double a, double b) noexcept : m_value(Fixed(a) + Fixed(b)) {}
    static AbsTime FromParts(std::int64_t seconds, std::uint64_t fraction) noexcept
    {
        return AbsTime(Fixed(fraction, static_cast<std::uint64_t>(seconds)));
    }

    const Fixed& value() const noexcept { return m_value; }
    std::int64_t integerWord() const noexcept { return static_cast<std::int64_t>(m_value.integerWord()); }
    std::uint64_t fractionWord() const noexcept { return m_value.fractionWord(); }

    // Whole seconds truncated toward zero.
    std::int64_t getSecondsImpl() const noexcept;
    // The fraction word / 2^64, in [0, 1].
    double getFractionImpl() const noexcept;
    // As the Impl forms, except that a fraction that rounds to 1 as a double
    // carries into the seconds, so the two always agree.
    std::int64_t getSeconds() const noexcept;
    double getFraction() const noexcept;

    static bool doRangesIntersect(const AbsTime& start1, const AbsTime& end1, const AbsTime& start2,
                                  const AbsTime& end2) noexcept
    {
        return start2 <= end1 && start1 <= end2;
    }
    static bool isSubRange(const AbsTime& start1, const AbsTime& end1, const AbsTime& start2,
                           const AbsTime& end2) noexcept
    {
        return start2 <= start1 && end1 <= end2;
    }

    AbsTime& operator+=(const AbsTime& o) noexcept
    {
        m_value += o.m_value;
        return *this;
    }
    AbsTime& operator-=(const AbsTime& o) noexcept
    {
        m_value -= o.m_value;
        return *this;
    }
    friend AbsTime operator+(AbsTime a, const AbsTime& b) noexcept { return a += b; }
    friend AbsTime operator-(AbsTime a, const AbsTime& b) noexcept { return a -= b; }
    friend bool operator==(const AbsTime& a, const AbsTime& b) noexcept { return a.m_value == b.m_value; }
    friend bool operator!=(const AbsTime& a, const AbsTime& b) noexcept { return a.m_value != b.m_value; }
    friend bool operator<(const AbsTime& a, const AbsTime& b) noexcept { return a.m_value < b.m_value; }
    friend bool operator>(const AbsTime& a, const AbsTime& b) noexcept { return a.m_value > b.m_value; }
    friend bool operator<=(const AbsTime& a, const AbsTime& b) noexcept { return a.m_value <= b.m_value; }
    friend bool operator>=(const AbsTime& a, const AbsTime& b) noexcept { return a.m_value >= b.m_value; }

private:
    Fixed m_value;
};

} // namespace qv::dsc
