/*
 * Holds a 128-bit identifier as four fields and moves it between three forms: the braced
 * 38-character hex text, a 16-byte buffer, and the uuid_t filled by libuuid. The buffer form
 * stores Data1, Data2 and Data3 low byte first, followed by Data4 as is, and ordering compares
 * that same buffer form byte by byte. Parsing threads one ok flag through the character helpers,
 * so the first mismatch turns every later step into a no-op and only one check is needed at the
 * end.
 */
#include "qv/foundation/Guid.h"

#include <uuid/uuid.h>

#include <cstring>
#include <cwchar>
#include <utility>

#include "qv/foundation/Exception.h"

namespace qv::dsc {

namespace {

// Writes the 16-byte form with the integer fields low byte first; e.g. Data1 0x11223344 becomes 44
// 33 22 11.
void memoryForm(const Guid& g, unsigned char out[16])
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(g.Data1 >> (8 * i));
    out[4] = static_cast<unsigned char>(g.Data2);
    out[5] = static_cast<unsigned char>(g.Data2 >> 8);
    out[6] = static_cast<unsigned char>(g.Data3);
    out[7] = static_cast<unsigned char>(g.Data3 >> 8);
    std::memcpy(out + 8, g.Data4, 8);
}

void fromMemoryForm(Guid& g, const unsigned char in[16])
{
    g.Data1 = std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
              std::uint32_t(in[3]) << 24;
    g.Data2 = static_cast<std::uint16_t>(in[4] | in[5] << 8);
    g.Data3 = static_cast<std::uint16_t>(in[6] | in[7] << 8);
    std::memcpy(g.Data4, in + 8, 8);
}

// Accumulates digits most significant first; for "1A" v goes 0x1, then (0x1 << 4) | 0xA = 0x1A.
template <class T>
T parseHex(const wchar_t*& p, const wchar_t* end, int digits, bool& ok)
{
    T v = 0;
    for (int i = 0; i < digits; ++i)
        v = static_cast<T>((v << 4) | ParseHexNibble(p, end, ok));
    return v;
}

} // namespace

// Returns 0 without moving the cursor once ok is false, so a failed parse never reads further; the
// end pointer is not consulted, and fromString's length check keeps the cursor inside the text.
unsigned ParseHexNibble(const wchar_t*& cursor, const wchar_t*, bool& ok)
{
    if (!ok)
        return 0;
    const wchar_t c = *cursor;
    unsigned v;
    if (c >= L'0' && c <= L'9')
        v = static_cast<unsigned>(c - L'0');
    else if (c >= L'a' && c <= L'f')
        v = static_cast<unsigned>(c - L'a' + 10);
    else if (c >= L'A' && c <= L'F')
        v = static_cast<unsigned>(c - L'A' + 10);
    else {
        ok = false;
        return 0;
    }
    ++cursor;
    return v;
}

void SkipCharacter(const wchar_t*& cursor, const wchar_t*, wchar_t expected, bool& ok)
{
    if (!ok)
        return;
    if (*cursor == expected)
        ++cursor;
    else
        ok = false;
}

Guid::Guid() noexcept
    : Data1(0x5DCB1616u), Data2(0x8ADE), Data3(0x4496), Data4{0x8D, 0x70, 0x89, 0x5D, 0x84, 0x03, 0x4A, 0x17}
{
}

Guid::Guid(const WideString& text) : Guid()
{
    fromString(text);
}

Guid Guid::make()
{
    return osdep::MakeGUID();
}

// Parses into a local copy and assigns only after the whole text checks out, so a throw leaves
// this Guid unchanged.
void Guid::fromString(const WideString& text)
{
    if (text.length() != 38)
        QV_DSC_THROW(exception::BadGuidString());
    const wchar_t* p = text.begin();
    const wchar_t* e = text.end();
    bool ok = true;
    Guid g;
    SkipCharacter(p, e, L'{', ok);
    g.Data1 = parseHex<std::uint32_t>(p, e, 8, ok);
    SkipCharacter(p, e, L'-', ok);
    g.Data2 = parseHex<std::uint16_t>(p, e, 4, ok);
    SkipCharacter(p, e, L'-', ok);
    g.Data3 = parseHex<std::uint16_t>(p, e, 4, ok);
    SkipCharacter(p, e, L'-', ok);
    for (int i = 0; i < 2; ++i)
        g.Data4[i] = parseHex<std::uint8_t>(p, e, 2, ok);
    SkipCharacter(p, e, L'-', ok);
    for (int i = 2; i < 8; ++i)
        g.Data4[i] = parseHex<std::uint8_t>(p, e, 2, ok);
    SkipCharacter(p, e, L'}', ok);
    if (!ok)
        QV_DSC_THROW(exception::BadGuidString());
    *this = g;
}

void Guid::toString(WideString& out) const
{
    // 38 characters plus the terminator; %08X, %04X and %02X zero-pad, so the output has the fixed
    // width fromString demands.
    wchar_t buf[39];
    std::swprintf(buf, 39, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, Data2, Data3, Data4[0],
                  Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
    out = buf;
}

bool Guid::isNull() const noexcept
{
    // True only when every field matches a default-constructed Guid.
    return *this == Guid();
}

void Guid::swap(Guid& o) noexcept
{
    std::swap(*this, o);
}

bool Guid::operator==(const Guid& o) const noexcept
{
    return Data1 == o.Data1 && Data2 == o.Data2 && Data3 == o.Data3 && std::memcmp(Data4, o.Data4, 8) == 0;
}

bool Guid::operator<(const Guid& o) const noexcept
{
    unsigned char a[16], b[16];
    memoryForm(*this, a);
    memoryForm(o, b);
    return std::memcmp(a, b, 16) < 0;
}

void Guid::serialize(unsigned char*& cursor, const unsigned char* end) const
{
    // Tests cursor > end first so end - cursor is never taken on reversed pointers; the null file
    // means no throw site is recorded.
    if (cursor > end || end - cursor < 16)
        detail::throwBufferOverflow(nullptr, 0);
    memoryForm(*this, cursor);
    cursor += 16;
}

void Guid::deserialize(const unsigned char*& cursor, const unsigned char* end)
{
    if (cursor > end || end - cursor < 16)
        detail::throwDeserializationError(nullptr, 0);
    fromMemoryForm(*this, cursor);
    cursor += 16;
}

namespace osdep {

Guid MakeGUID()
{
    uuid_t u;
    uuid_generate(u);
    // An all-zero result from the generator is treated as a failure to initialize.
    bool zero = true;
    for (unsigned char b : u)
        zero = zero && b == 0;
    if (zero)
        QV_DSC_THROW(exception::InitializationFailure());
    // RFC 4122 byte order: the first three groups are big-endian.
    Guid g;
    g.Data1 = std::uint32_t(u[0]) << 24 | std::uint32_t(u[1]) << 16 | std::uint32_t(u[2]) << 8 | u[3];
    g.Data2 = static_cast<std::uint16_t>(u[4] << 8 | u[5]);
    g.Data3 = static_cast<std::uint16_t>(u[6] << 8 | u[7]);
    std::memcpy(g.Data4, u + 8, 8);
    return g;
}

} // namespace osdep

} // namespace qv::dsc
