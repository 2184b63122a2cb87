// Bytes as the raw command clients and their tests write them on a line:
// lower-case hex, "-" for none.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

inline std::string pciHex(const void* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(p)[i]);
        s += b;
    }
    return s.empty() ? "-" : s;
}

inline std::vector<uint8_t> pciBytes(const std::string& hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
        v.push_back(uint8_t(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return v;
}
