// Upper-case hex of bytes, for comparing with published values.
#pragma once

#include <cstddef>
#include <string>

inline std::string hex(const unsigned char* p, std::size_t n)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
