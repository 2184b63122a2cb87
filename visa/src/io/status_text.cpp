#include "status_text.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qvvisa::statustext {
namespace {

// Lines are read in pieces of at most 511 characters, as the files were
// always read; a longer line continues in the next piece.
constexpr int kLineBuf = 512;
constexpr char kTag[] = "<qverror code=\"";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool TagMatches(const char* line, std::int64_t status) {
    if (std::strncmp(line, kTag, sizeof kTag - 1) != 0) return false;
    const char* digits = line + sizeof kTag - 1;
    char* end = nullptr;
    const long long value = std::strtoll(digits, &end, 10);
    return end != digits && value == status;
}

// Description from the line after the tag; false when it is empty.
bool Extract(const char* line, char* desc) {
    const char* p = std::strchr(line, ':');
    if (p) {
        ++p;
        while (IsBlank(*p)) ++p;
    } else {
        p = line;
    }
    if (std::strncmp(p, "(Hex 0x", 7) == 0) {
        const char* close = std::strchr(p, ')');
        if (!close) return false;
        p = close + 1;
        while (IsBlank(*p)) ++p;
    }
    std::size_t len = std::strlen(p);
    while (len > 0 && (p[len - 1] == '\n' || p[len - 1] == '\r')) --len;
    // A line holding nothing but its line end is empty too, not a found text.
    if (len == 0) return false;
    if (len > 255) len = 255;
    std::memcpy(desc, p, len);
    desc[len] = '\0';
    return true;
}

bool SearchFile(const std::string& path, std::int64_t status, char* desc) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
    if (!f) return false;
    char line[kLineBuf];
    while (std::fgets(line, sizeof line, f.get())) {
        if (!TagMatches(line, status)) continue;
        if (!std::fgets(line, sizeof line, f.get())) return false;
        return Extract(line, desc);
    }
    return false;
}

}  // namespace

bool LookupInFiles(const std::string& baseDir, std::int32_t status, char* desc) {
    const std::string dir = baseDir + "/English";
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) return false;
    while (const dirent* e = readdir(d.get())) {
        if (std::strncmp(e->d_name, "VISA", 4) != 0) continue;
        if (SearchFile(dir + "/" + e->d_name, status, desc)) return true;
    }
    return false;
}

void FormatUnknown(std::int32_t status, char* desc) {
    std::snprintf(desc, 256, "Unknown status value 0x%08X", static_cast<unsigned>(status));
}

}  // namespace qvvisa::statustext
