// Serialization helpers: integers are written little-endian, and every
// serializable type offers serializationSize, serialize (write cursor, end)
// and deserialize (read cursor, end). The helpers below let containers treat
// arithmetic values and such types alike.
#pragma once

#include <cstring>
#include <type_traits>

#include "qv/foundation/Throw.h"

namespace qv::dsc {

inline void WriteUInt32LE(unsigned char* p, std::uint32_t v) noexcept
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint32_t ReadUInt32LE(const unsigned char* p) noexcept
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

namespace detail {

template <class T>
std::uint32_t serialSize(const T& v)
{
    if constexpr (std::is_arithmetic_v<T>)
        return sizeof(T);
    else
        return v.serializationSize();
}

template <class T>
void serialWrite(const T& v, unsigned char*& cursor, const unsigned char* end)
{
    if constexpr (std::is_arithmetic_v<T>) {
        if (cursor > end || std::size_t(end - cursor) < sizeof(T))
            throwBufferOverflow(nullptr, 0);
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T)); // host order is little-endian
        std::memcpy(cursor, b, sizeof(T));
        cursor += sizeof(T);
    } else {
        v.serialize(cursor, end);
    }
}

template <class T>
void serialRead(T& v, const unsigned char*& cursor, const unsigned char* end)
{
    if constexpr (std::is_arithmetic_v<T>) {
        if (cursor > end || std::size_t(end - cursor) < sizeof(T))
            throwDeserializationError(nullptr, 0);
        std::memcpy(&v, cursor, sizeof(T));
        cursor += sizeof(T);
    } else {
        v.deserialize(cursor, end);
    }
}

} // namespace detail

} // namespace qv::dsc
