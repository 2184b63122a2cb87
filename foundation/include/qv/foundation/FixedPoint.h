// nQVSS100::tFixedPoint128: a 128-bit fixed-point number with 64 fraction
// bits, stored as the low (fraction) word then the high (integer) word. The
// signed form is two's complement over all 128 bits, so a negative value's
// integer word is the floor and the fraction word the positive remainder.
#pragma once

#include "qv/foundation/Basics.h"

namespace nQVSS100 {

template <int FractionBits, bool Signed>
class tFixedPoint128 {
    static_assert(FractionBits == 64, "only 64 fraction bits are used");
    using u128 = unsigned __int128;

public:
    // Scale factors of the four 32-bit limbs (bits 0-31 ... 96-127).
    static constexpr long double scale0 = 1.0L / 18446744073709551616.0L;
    static constexpr long double scale32 = 1.0L / 4294967296.0L;
    static constexpr long double scale64 = 1.0L;
    static constexpr long double scale96 = 4294967296.0L;

    constexpr tFixedPoint128() noexcept = default;
    constexpr tFixedPoint128(std::uint64_t fraction, std::uint64_t integer) noexcept : m_lo(fraction), m_hi(integer)
    {
    }
    // x seconds, truncated toward zero below 2^-64; NaN and infinities
    // saturate by sign, as do magnitudes beyond the integer word.
    explicit tFixedPoint128(double x) noexcept { *this = tFixedPoint128FloatingPointCtor(x); }

    static tFixedPoint128 fromInteger(std::int64_t v) noexcept
    {
        return tFixedPoint128(0, static_cast<std::uint64_t>(v));
    }
    static constexpr tFixedPoint128 maxValue() noexcept
    {
        return Signed ? tFixedPoint128(~0ull, 0x7FFFFFFFFFFFFFFFull) : tFixedPoint128(~0ull, ~0ull);
    }
    static constexpr tFixedPoint128 minValue() noexcept
    {
        return Signed ? tFixedPoint128(0, 0x8000000000000000ull) : tFixedPoint128(0, 0);
    }

    static tFixedPoint128 tFixedPoint128FloatingPointCtor(double x) noexcept;

    std::uint64_t fractionWord() const noexcept { return m_lo; }
    std::uint64_t integerWord() const noexcept { return m_hi; }
    bool isNegative() const noexcept { return Signed && static_cast<std::int64_t>(m_hi) < 0; }

    operator long double() const noexcept
    {
        tFixedPoint128 m = isNegative() ? -*this : *this;
        const long double v = (m.m_lo & 0xFFFFFFFFu) * scale0 + (m.m_lo >> 32) * scale32 +
                              (m.m_hi & 0xFFFFFFFFu) * scale64 + static_cast<long double>(m.m_hi >> 32) * scale96;
        return isNegative() ? -v : v;
    }

    tFixedPoint128 operator-() const noexcept { return fromBits(-bits()); }
    tFixedPoint128& operator+=(const tFixedPoint128& o) noexcept { return *this = fromBits(bits() + o.bits()); }
    tFixedPoint128& operator-=(const tFixedPoint128& o) noexcept { return *this = fromBits(bits() - o.bits()); }
    friend tFixedPoint128 operator+(tFixedPoint128 a, const tFixedPoint128& b) noexcept { return a += b; }
    friend tFixedPoint128 operator-(tFixedPoint128 a, const tFixedPoint128& b) noexcept { return a -= b; }

    // Keeps bits 64-191 of the 256-bit product, rounded on bit 63; higher
    // bits are lost. The signed form multiplies magnitudes.
    tFixedPoint128& operator*=(const tFixedPoint128& o) noexcept
    {
        if constexpr (Signed) {
            const bool neg = isNegative() != o.isNegative();
            u128 r = mulMiddle(magnitude(), o.magnitude());
            *this = fromBits(neg ? -r : r);
        } else {
            *this = fromBits(mulMiddle(bits(), o.bits()));
        }
        return *this;
    }
    friend tFixedPoint128 operator*(tFixedPoint128 a, const tFixedPoint128& b) noexcept { return a *= b; }

    // Quotient truncated to 64 fraction bits; the remainder (optional) takes
    // the dividend's sign. The divisor must not be zero.
    static tFixedPoint128 DivideInternal(const tFixedPoint128& dividend, const tFixedPoint128& divisor,
                                         tFixedPoint128* remainder) noexcept
    {
        const bool negQ = dividend.isNegative() != divisor.isNegative();
        const u128 q = divMagnitudes(dividend.magnitude(), divisor.magnitude());
        const tFixedPoint128 quotient = fromBits(negQ ? -q : q);
        if (remainder) {
            tFixedPoint128 product = quotient;
            product *= divisor;
            *remainder = dividend - product;
        }
        return quotient;
    }
    tFixedPoint128& operator/=(const tFixedPoint128& o) noexcept { return *this = DivideInternal(*this, o, nullptr); }
    friend tFixedPoint128 operator/(tFixedPoint128 a, const tFixedPoint128& b) noexcept { return a /= b; }

    // Right shift by n (left by -n); 128 or more gives 0, or all ones for an
    // arithmetic shift of a negative value.
    tFixedPoint128 RightShift(int n, bool arithmetic) const noexcept
    {
        const u128 b = bits();
        const bool fill = arithmetic && (b >> 127) != 0;
        if (n < 0)
            return fromBits(-n >= 128 ? 0 : b << -n);
        if (n >= 128)
            return fromBits(fill ? ~u128(0) : 0);
        u128 r = b >> n;
        if (fill && n)
            r |= ~u128(0) << (128 - n);
        return fromBits(r);
    }

    friend bool operator==(const tFixedPoint128& a, const tFixedPoint128& b) noexcept
    {
        return a.m_lo == b.m_lo && a.m_hi == b.m_hi;
    }
    friend bool operator!=(const tFixedPoint128& a, const tFixedPoint128& b) noexcept { return !(a == b); }
    friend bool operator<(const tFixedPoint128& a, const tFixedPoint128& b) noexcept
    {
        if constexpr (Signed)
            return static_cast<__int128>(a.bits()) < static_cast<__int128>(b.bits());
        else
            return a.bits() < b.bits();
    }
    friend bool operator>(const tFixedPoint128& a, const tFixedPoint128& b) noexcept { return b < a; }
    friend bool operator<=(const tFixedPoint128& a, const tFixedPoint128& b) noexcept { return !(b < a); }
    friend bool operator>=(const tFixedPoint128& a, const tFixedPoint128& b) noexcept { return !(a < b); }

private:
    u128 bits() const noexcept { return (u128(m_hi) << 64) | m_lo; }
    u128 magnitude() const noexcept { return isNegative() ? -bits() : bits(); }
    static tFixedPoint128 fromBits(u128 b) noexcept
    {
        return tFixedPoint128(static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(b >> 64));
    }
    static u128 mulMiddle(u128 a, u128 b) noexcept
    {
        const std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
        const std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
        const u128 p00 = u128(a0) * b0, p01 = u128(a0) * b1, p10 = u128(a1) * b0, p11 = u128(a1) * b1;
        // Words w0..w2 of the product (w3 and above are lost).
        const std::uint64_t w0 = static_cast<std::uint64_t>(p00);
        const u128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
        const u128 high = (mid >> 64) + (p01 >> 64) + (p10 >> 64) + p11;
        u128 r = (high << 64) | static_cast<std::uint64_t>(mid);
        if (w0 >> 63)
            ++r;
        return r;
    }
    // floor(a * 2^64 / b), low 128 bits, by bit-wise long division.
    static u128 divMagnitudes(u128 a, u128 b) noexcept
    {
        if (a == 0 || b == 0)
            return 0;
        u128 q = 0, r = 0;
        for (int i = 191; i >= 0; --i) {
            const bool carry = (r >> 127) != 0;
            const unsigned bit = i >= 64 ? static_cast<unsigned>((a >> (i - 64)) & 1) : 0;
            r = (r << 1) | bit;
            q <<= 1;
            if (carry || r >= b) {
                r -= b;
                q |= 1;
            }
        }
        return q;
    }

    std::uint64_t m_lo = 0; // fraction
    std::uint64_t m_hi = 0; // integer part
};

template <int F, bool S>
tFixedPoint128<F, S> tFixedPoint128<F, S>::tFixedPoint128FloatingPointCtor(double x) noexcept
{
    const bool negative = __builtin_signbit(x) != 0;
    if (__builtin_isnan(x) || __builtin_isinf(x) || __builtin_fabs(x) >= 9223372036854775808.0)
        return negative ? minValue() : maxValue();
    const double mag = __builtin_fabs(x);
    if (mag == 0.0)
        return tFixedPoint128();
    int exp = 0;
    const double frac = __builtin_frexp(mag, &exp); // mag = frac * 2^exp, frac in [0.5, 1)
    const u128 m = static_cast<std::uint64_t>(__builtin_ldexp(frac, 53));
    const int shift = exp - 53 + 64;
    u128 v;
    if (shift >= 0)
        v = m << shift;
    else
        v = -shift >= 128 ? 0 : m >> -shift;
    return fromBits(negative ? -v : v);
}

} // namespace nQVSS100
