// Helpers shared by the sources of the configuration item module.
#pragma once

#include <cstdio>
#include <cstring>

#include <qv/ini/qvini.h>

// "<stem><n>": every numbered key of the file.
inline void cfgKey(char (&out)[40], const char* stem, unsigned n) { std::snprintf(out, sizeof out, "%s%u", stem, n); }

// A text value as it was given to the writer: the escapes IniPutString adds
// are undone, so what one writer stores every reader gets back unchanged. A
// hand-edited value with a cut-off escape reads as it stands.
inline void cfgGetText(IniHandle doc, const char* section, const char* key, char* out, std::size_t size) {
    if (IniGetStringIntoBuffer(doc, section, key, out, size) < 0)
        IniGetRawStringIntoBuffer(doc, section, key, out, size);
}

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
