// Helpers shared by the sources of the configuration item module.
#pragma once

#include <cstdio>
#include <cstring>

// "<stem><n>": every numbered key of the file.
inline void cfgKey(char (&out)[40], const char* stem, unsigned n) { std::snprintf(out, sizeof out, "%s%u", stem, n); }

// a + b into out; false when it does not fit.
inline bool cfgCopyJoin(char* out, std::size_t size, const char* a, const char* b) {
    int n = std::snprintf(out, size, "%s%s", a, b);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

// A terminated copy of at most max - 1 characters of a caller's fixed field,
// which need not be terminated.
struct CfgBounded {
    char c[513];
};
inline CfgBounded cfgBounded(const char* s, std::size_t max) {
    CfgBounded b;
    std::size_t n = strnlen(s, max - 1 < sizeof b.c - 1 ? max - 1 : sizeof b.c - 1);
    std::memcpy(b.c, s, n);
    b.c[n] = 0;
    return b;
}
