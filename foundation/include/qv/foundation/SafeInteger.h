// Checked unsigned sizes. Every size, count and length of the library is an
// unsigned 32-bit value; arithmetic that would leave its range throws
// OutOfRange before any memory is touched.
#pragma once

#include <limits>
#include <type_traits>

#include "qv/foundation/Throw.h"

namespace qv::dsc {

// Narrowing cast that throws OutOfRange for a negative value or one above
// the target's maximum.
template <class To, class From>
To _NumericCast(From v)
{
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    if constexpr (std::is_signed_v<From>) {
        if (v < 0) {
            if constexpr (std::is_signed_v<To>) {
                if (static_cast<long long>(v) < static_cast<long long>(std::numeric_limits<To>::min()))
                    detail::throwOutOfRange(__FILE__, __LINE__);
                return static_cast<To>(v);
            } else {
                detail::throwOutOfRange(__FILE__, __LINE__);
            }
        }
    }
    if (static_cast<unsigned long long>(v) > static_cast<unsigned long long>(std::numeric_limits<To>::max()))
        detail::throwOutOfRange(__FILE__, __LINE__);
    return static_cast<To>(v);
}

template <class From>
std::make_unsigned_t<From> _SignedToUnsigned(From v)
{
    return _NumericCast<std::make_unsigned_t<From>>(v);
}

// A pointer difference or 64-bit count narrowed to 32 bits.
template <class From>
std::uint32_t _down_cast(From v)
{
    return _NumericCast<std::uint32_t>(v);
}

template <class T>
class SafeInteger {
    static_assert(std::is_unsigned_v<T>);

public:
    constexpr SafeInteger() noexcept : m_value(0) {}

    template <class U, class = std::enable_if_t<std::is_integral_v<U>>>
    SafeInteger(U v) : m_value(_NumericCast<T>(v)) {}

    T get() const noexcept { return m_value; }
    operator T() const noexcept { return m_value; }

    SafeInteger& operator+=(SafeInteger o)
    {
        T r;
        if (__builtin_add_overflow(m_value, o.m_value, &r))
            detail::throwOutOfRange(__FILE__, __LINE__);
        m_value = r;
        return *this;
    }
    SafeInteger& operator*=(SafeInteger o)
    {
        T r;
        if (__builtin_mul_overflow(m_value, o.m_value, &r))
            detail::throwOutOfRange(__FILE__, __LINE__);
        m_value = r;
        return *this;
    }
    friend SafeInteger operator+(SafeInteger a, SafeInteger b) { return a += b; }
    friend SafeInteger operator*(SafeInteger a, SafeInteger b) { return a *= b; }

    // Doubles without throwing; overflow means the high bit was set.
    SafeInteger multiplyByTwoNoThrow(bool& overflow) const noexcept
    {
        SafeInteger r;
        overflow = (m_value >> (std::numeric_limits<T>::digits - 1)) != 0;
        r.m_value = static_cast<T>(m_value << 1);
        return r;
    }

private:
    T m_value;
};

} // namespace qv::dsc
