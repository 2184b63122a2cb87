// Small helpers shared by the INI library's tests.
#pragma once

#include "qv/ini/qvini.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace initest {

struct Disposer {
    void operator()(IniDocument* h) const { IniDispose(h); }
};
using Doc = std::unique_ptr<IniDocument, Disposer>;

inline Doc newDoc() {
    Doc d(IniNew(0));
    EXPECT_NE(d, nullptr);
    return d;
}

// Parses text as a file would be read (byte-order mark rules included).
inline int parse(IniHandle h, const std::string& text) {
    std::string copy = text.empty() ? std::string(1, '\0') : text;
    FILE* f = fmemopen(copy.data(), text.empty() ? 0 : copy.size(), "rb");
    if (!f) f = fmemopen(copy.data(), 1, "rb");  // older libcs refuse a size of 0
    int r = IniReadFromFilePtr(h, f);
    std::fclose(f);
    return r;
}

inline Doc parsed(const std::string& text, int readFlags = INI_READ_STRIP_DQUOTES) {
    Doc d = newDoc();
    IniSetReadOptions(d.get(), readFlags);
    EXPECT_EQ(parse(d.get(), text), 0) << text;
    return d;
}

// Writes the document through IniWrite; rc receives its result.
inline std::string written(IniHandle h, int* rc = nullptr) {
    std::string out;
    const int r = IniWrite(
        h,
        [](void* ctx, const char* line) {
            auto* s = static_cast<std::string*>(ctx);
            s->append(line).push_back('\n');
            return 0;
        },
        &out);
    if (rc) *rc = r;
    return out;
}

// One line per section and item: [name]@line, name=value (quote) @line.
inline std::string dump(IniHandle h) {
    std::ostringstream o;
    const int n = IniNumberOfSections(h);
    for (int i = 1; i <= n; ++i) {
        const char* s = nullptr;
        IniNthSectionName(h, i, &s);
        const std::string sec = s;
        o << "[" << sec << "]@" << IniLineOfSection(h, sec.c_str()) << "\n";
        const int m = IniNumberOfItems(h, sec.c_str());
        for (int k = 1; k <= m; ++k) {
            const char* name = nullptr;
            const char* value = nullptr;
            IniNthItemName(h, sec.c_str(), k, &name);
            IniNthItemPointerToString(h, sec.c_str(), k, &value);
            o << name << "=" << value << "\n";
        }
    }
    return o.str();
}

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void spit(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A fresh directory under /tmp (the sandbox gives each test an empty /tmp).
inline std::string tempDir() {
    char pattern[] = "/tmp/initest.XXXXXX";
    const char* d = mkdtemp(pattern);
    EXPECT_NE(d, nullptr);
    return d ? d : "/tmp";
}

}  // namespace initest
