// Big integers over Crypto++. Every operation computes into a temporary and
// assigns it, so a result may also be an input, and turns any exception of
// the integer library (or memory exhaustion) into its failure result.
#include "qv/syscfg/srp/srp_aux.h"

#include <cryptopp/integer.h>
#include <cryptopp/modarith.h>
#include <cryptopp/nbtheory.h>

#include <cstring>
#include <new>
#include <sstream>
#include <string>

using CryptoPP::Integer;

namespace {

// Views an opaque handle as the Crypto++ Integer it was allocated as; there is no null check, so
// callers must pass a live handle.
Integer& I(BigInteger x) { return *static_cast<Integer*>(x); }

// Maps success to 0 and any exception to -1; because the right side is computed before assignment,
// the result keeps its old value when that computation throws.
template <class F>
int guarded(F f)
{
    try {
        f();
        return 0;
    } catch (...) {
        return -1;
    }
}

BigInteger cryptoxx_from_int(unsigned int n)
{
    try {
        // lword holds every unsigned int, so the value is exact.
        return new Integer(static_cast<CryptoPP::lword>(n));
    } catch (...) {
        return nullptr;
    }
}

BigInteger cryptoxx_from_bytes(const unsigned char* bytes, int length)
{
    // A negative length, or a null buffer with bytes to read, gives null; length 0 gives zero.
    if (length < 0 || (bytes == nullptr && length > 0))
        return nullptr;
    try {
        // The bytes are an unsigned big-endian magnitude; for example, {0x01, 0x00} gives 256.
        return new Integer(bytes, static_cast<std::size_t>(length), Integer::UNSIGNED, CryptoPP::BIG_ENDIAN_ORDER);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

BigInteger BigIntegerFromInt(unsigned int n) { return cryptoxx_from_int(n); }

BigInteger BigIntegerFromBytes(const unsigned char* bytes, int length) { return cryptoxx_from_bytes(bytes, length); }

int BigIntegerToBytes(BigInteger x, unsigned char* buffer, int size)
{
    if (size <= 0)
        return 0;
    try {
        int n = static_cast<int>(I(x).MinEncodedSize(Integer::UNSIGNED));
        // The count is capped at size, so at most size bytes are written and the return can be
        // smaller than the value needs.
        if (n > size)
            n = size;
        I(x).Encode(buffer, static_cast<std::size_t>(n), Integer::UNSIGNED);
        return n;
    } catch (...) {
        return 0;
    }
}

int BigIntegerToCstrEx(BigInteger x, cstr* out, int length)
{
    try {
        // Zero needs no bytes. length acts as a minimum: for the value 1 with length 4, need is 1,
        // length stays 4, and Encode pads with leading zeros to 00 00 00 01.
        const int need = I(x).IsZero() ? 0 : static_cast<int>(I(x).MinEncodedSize(Integer::UNSIGNED));
        if (length < need)
            length = need;
        // A return of 0 (already that long) counts as success; only -1 fails.
        if (cstr_set_length(out, length) < 0)
            return -1;
        if (length > 0)
            I(x).Encode(reinterpret_cast<unsigned char*>(out->data), static_cast<std::size_t>(length),
                        Integer::UNSIGNED);
        return 0;
    } catch (...) {
        return -1;
    }
}

// Uses the minimal length, so zero becomes an empty cstr.
int BigIntegerToCstr(BigInteger x, cstr* out) { return BigIntegerToCstrEx(x, out, 0); }

int BigIntegerToHex(BigInteger x, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return -1;
    try {
        std::ostringstream os;
        os << I(x);
        const std::string s = os.str();
        const std::size_t n = std::min(s.size(), static_cast<std::size_t>(size) - 1);
        std::memcpy(buffer, s.data(), n);
        buffer[n] = '\0';
        return 0;
    } catch (...) {
        return -1;
    }
}

int BigIntegerToString(BigInteger x, char* buffer, int size, unsigned int radix)
{
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (buffer == nullptr || size <= 0)
        return -1;
    // Set first so that every later failure leaves "" in the buffer.
    buffer[0] = '\0';
    if (radix < 2 || radix > 36)
        return -1;
    try {
        std::string digits;
        Integer v = I(x);
        if (v.IsNegative())
            return -1;
        // Peels base-radix digits from the low end and prepends them; 255 in radix 16 gives F,
        // then FF. The do/while makes zero yield "0".
        do {
            Integer q;
            CryptoPP::word r;
            Integer::Divide(r, q, v, static_cast<CryptoPP::word>(radix));
            digits.insert(digits.begin(), kDigits[r]);
            v.swap(q);
        } while (!v.IsZero());
        // The digits plus the NUL must fit, so size 3 holds at most two digits.
        if (digits.size() >= static_cast<std::size_t>(size))
            return -1;
        std::memcpy(buffer, digits.c_str(), digits.size() + 1);
        return 0;
    } catch (...) {
        return -1;
    }
}

int BigIntegerBitLen(BigInteger x) { return static_cast<int>(I(x).BitCount()); }

int BigIntegerCmp(BigInteger a, BigInteger b) { return I(a).Compare(I(b)); }

int BigIntegerCmpInt(BigInteger a, unsigned int n) { return I(a).Compare(Integer(static_cast<CryptoPP::lword>(n))); }

unsigned int BigIntegerModInt(BigInteger x, unsigned int m, BigIntegerCtx)
{
    // Returns 0 for m 0, for an exception and for an exact multiple alike.
    if (m == 0)
        return 0;
    try {
        return static_cast<unsigned int>(I(x).Modulo(static_cast<CryptoPP::word>(m)));
    } catch (...) {
        return 0;
    }
}

int BigIntegerDivInt(BigInteger r, BigInteger x, unsigned int m, BigIntegerCtx)
{
    return guarded([&] { I(r) = I(x).DividedBy(static_cast<CryptoPP::word>(m)); });
}

int BigIntegerLShift(BigInteger r, BigInteger x, unsigned int n)
{
    return guarded([&] { I(r) = I(x) << n; });
}

int BigIntegerAdd(BigInteger r, BigInteger a, BigInteger b) { return guarded([&] { I(r) = I(a) + I(b); }); }

int BigIntegerAddInt(BigInteger r, BigInteger a, unsigned int n)
{
    return guarded([&] { I(r) = I(a) + Integer(static_cast<CryptoPP::lword>(n)); });
}

int BigIntegerSub(BigInteger r, BigInteger a, BigInteger b) { return guarded([&] { I(r) = I(a) - I(b); }); }

int BigIntegerSubInt(BigInteger r, BigInteger a, unsigned int n)
{
    return guarded([&] { I(r) = I(a) - Integer(static_cast<CryptoPP::lword>(n)); });
}

int BigIntegerMul(BigInteger r, BigInteger a, BigInteger b, BigIntegerCtx)
{
    return guarded([&] { I(r) = I(a) * I(b); });
}

int BigIntegerMulInt(BigInteger r, BigInteger a, unsigned int n, BigIntegerCtx)
{
    return guarded([&] { I(r) = I(a) * Integer(static_cast<CryptoPP::lword>(n)); });
}

int BigIntegerMod(BigInteger r, BigInteger a, BigInteger m, BigIntegerCtx)
{
    return guarded([&] { I(r) = I(a) % I(m); });
}

int BigIntegerModMul(BigInteger r, BigInteger a, BigInteger b, BigInteger m, BigIntegerCtx)
{
    // ctx and accel are ignored here and in BigIntegerModExp; the Crypto++ modular helpers do the
    // work.
    return guarded([&] { I(r) = a_times_b_mod_c(I(a), I(b), I(m)); });
}

int BigIntegerModExp(BigInteger r, BigInteger b, BigInteger e, BigInteger m, BigIntegerCtx, BigIntegerModAccel)
{
    return guarded([&] { I(r) = a_exp_b_mod_c(I(b), I(e), I(m)); });
}

int BigIntegerCheckPrime(BigInteger x, BigIntegerCtx)
{
    try {
        // Only an exception gives -1.
        return CryptoPP::IsPrime(I(x)) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

int BigIntegerFree(BigInteger x)
{
    delete static_cast<Integer*>(x);
    return 0;
}

int BigIntegerClearFree(BigInteger x)
{
    // Integer wipes its words when it releases them.
    if (x != nullptr)
        I(x) = Integer::Zero();
    // Deleting null is a no-op, so a null handle returns 0.
    delete static_cast<Integer*>(x);
    return 0;
}

// Contexts and accelerators are never created: New returns null and Free accepts it, so callers
// can pass them through unchanged.
BigIntegerCtx BigIntegerCtxNew() { return nullptr; }
int BigIntegerCtxFree(BigIntegerCtx) { return 0; }
BigIntegerModAccel BigIntegerModAccelNew(BigInteger, BigIntegerCtx) { return nullptr; }
int BigIntegerModAccelFree(BigIntegerModAccel) { return 0; }
int BigIntegerInitialize() { return 0; }
int BigIntegerFinalize() { return 0; }
// Selecting an engine always fails, and releasing one always succeeds.
int BigIntegerUseEngine(const char*) { return -1; }
int BigIntegerReleaseEngine() { return 0; }
