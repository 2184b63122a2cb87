#include "file_name.h"

#include <sys/stat.h>

#include <vector>

namespace qvvisa::filename {
namespace {

std::vector<std::string> Split(const std::string& name) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : name) {
        if (c == ':') {
            parts.push_back(part);
            part.clear();
        } else {
            // A '/' inside a colon-separated component is part of the name,
            // which POSIX spells with ':'.
            part.push_back(c == '/' ? ':' : c);
        }
    }
    parts.push_back(part);
    return parts;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string FixPath(const std::string& name) {
    if (name.find(':') == std::string::npos) return name;

    std::vector<std::string> parts = Split(name);
    std::string out;
    std::size_t first = 0;
    if (parts[0].empty()) {
        // ":Folder:File" is relative to the working directory.
        first = 1;
    } else {
        const std::string mounted = "/Volumes/" + parts[0];
        out = IsDirectory(mounted) ? mounted : std::string();
        first = 1;
    }
    // A trailing ':' names a folder; the name still denotes that folder.
    if (parts.size() > first && parts.back().empty()) parts.pop_back();
    bool relative = parts[0].empty();
    for (std::size_t i = first; i < parts.size(); ++i) {
        // An empty component ("::") climbs one folder.
        const std::string& p = parts[i].empty() ? std::string("..") : parts[i];
        if (!out.empty() || !relative) out += '/';
        out += p;
        relative = false;
    }
    if (out.empty()) out.push_back(relative ? '.' : '/');
    return out;
}

}  // namespace qvvisa::filename
