// Reading and writing INI files: byte-order marks, the safe rewrite through a
// temporary file, and change detection by modification time.
#include "ini_doc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qvini {
namespace {

// The handle records at most this many bytes of a path; a longer path would
// be recorded cut short and later examined under the wrong name, so it is
// refused up front.
bool pathUsable(const char* path) {
    return path && *path && std::strlen(path) <= kMaxRecordedPath;
}

void record(IniDocument* d, const char* path, int64_t mtime) {
    std::snprintf(d->fileName, sizeof d->fileName, "%s", path);
    d->fileTime = mtime;
}

// Rejects Unicode files and positions the stream at the start of the text.
int skipByteOrderMark(FILE* f) {
    if (std::fseek(f, 0, SEEK_SET) != 0) return -1;
    unsigned char m[4] = {};
    const size_t n = std::fread(m, 1, sizeof m, f);
    if (n < sizeof m && std::ferror(f)) return INI_ERR_READ;
    long start = 0;
    if ((n >= 4 && m[0] == 0xFF && m[1] == 0xFE && m[2] == 0 && m[3] == 0) ||
        (n >= 4 && m[0] == 0 && m[1] == 0 && m[2] == 0xFE && m[3] == 0xFF))
        return INI_ERR_UNICODE_FILE;
    if (n >= 3 && m[0] == 0xEF && m[1] == 0xBB && m[2] == 0xBF)
        start = 3;
    else if (n >= 2 && ((m[0] == 0xFF && m[1] == 0xFE) || (m[0] == 0xFE && m[1] == 0xFF)))
        return INI_ERR_UNICODE_FILE;
    if (std::fseek(f, start, SEEK_SET) != 0) return -1;
    return 0;
}

int readStream(IniDocument* d, FILE* f) {
    const int r = skipByteOrderMark(f);
    if (r != 0) return r;
    IniLineFileInput in;
    IniLineFileInputInit(&in, f);
    return IniRead(d, IniLineFileInputFunction, &in);
}

int writeDocument(IniDocument* d, FILE* f) {
    static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
    if ((d->writeFlags & INI_WRITE_UTF8_BOM) && std::fwrite(bom, 1, 3, f) != 3) return INI_ERR_WRITE;
    const int r = IniWrite(d, IniFileOutputFunc, f);
    if (r < 0) return r;
    if (std::fflush(f) != 0) return INI_ERR_WRITE;
    return 0;
}

// Name of the temporary file without a unique part: the extension replaced by
// "TMP", or ".TMP" appended.
std::string fixedTempName(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && path.compare(dot + 1, std::string::npos, "TMP") != 0)
        return path.substr(0, dot + 1) + "TMP";
    return path + ".TMP";
}

// Creates the temporary file exclusively, never through a symbolic link that
// someone left at its name. Returns the descriptor or a negative code.
int createTemp(const std::string& path, int flags, std::string& tempName) {
    if (flags & INI_WRITE_UNIQUE_TEMP) {
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        char pattern[4096];
        const int n = std::snprintf(pattern, sizeof pattern, "%s%sini$$.%sXXXXXX", "", dir.c_str(), "TMP");
        if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return INI_ERR_CREATE_TEMP;
        const int fd = mkostemp(pattern, O_CLOEXEC);
        if (fd < 0) return INI_ERR_CREATE_TEMP;
        if (fchmod(fd, 0644) != 0) {
            ::close(fd);
            ::unlink(pattern);
            return INI_ERR_CREATE_TEMP;
        }
        tempName = pattern;
        return fd;
    }
    tempName = fixedTempName(path);
    const int oflags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(tempName.c_str(), oflags, 0666);
    if (fd < 0 && errno == EEXIST) {
        // Left behind by a write that died, or planted: unlink removes the
        // name itself, never what a link at it points to.
        ::unlink(tempName.c_str());
        fd = ::open(tempName.c_str(), oflags, 0666);
    }
    return fd < 0 ? INI_ERR_CREATE_OUTPUT : fd;
}

// The target must be writable before anything is replaced.
int checkTargetWritable(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) return INI_ERR_ACCESS;
        ::close(fd);
        ::unlink(path);
        return 0;
    }
    // Non-blocking, so that a FIFO without a reader fails instead of hanging.
    const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return INI_ERR_ACCESS;
    ::close(fd);
    return 0;
}

int writeFile(IniDocument* d, const char* path) {
    const int flags = d->writeFlags;
    const bool viaTemp = flags & INI_WRITE_VIA_TEMP;
    std::string tempName;
    FILE* f = nullptr;
    if (viaTemp) {
        const int r = checkTargetWritable(path);
        if (r < 0) return r;
        const int fd = createTemp(path, flags, tempName);
        if (fd < 0) return fd;
        f = ::fdopen(fd, "wb");
        if (!f) {
            ::close(fd);
            ::unlink(tempName.c_str());
            return INI_ERR_CREATE_OUTPUT;
        }
    } else {
        f = std::fopen(path, "wbe");
        if (!f) return INI_ERR_CREATE_OUTPUT;
    }
    const char* written = viaTemp ? tempName.c_str() : path;
    auto fail = [&](int code) {
        std::fclose(f);
        ::unlink(written);
        return code;
    };

    int r = writeDocument(d, f);
    if (r < 0) return fail(r);
    const int fd = fileno(f);
    if ((flags & INI_WRITE_SYNC) && ::fsync(fd) != 0) return fail(INI_ERR_WRITE);
    if (viaTemp) {
        // Mode and owner go on the new file before it takes the target's
        // place, so the target never shows with the wrong ones.
        struct stat old;
        if (::stat(path, &old) == 0) {
            if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
                // Only the owner's own groups are possible without privilege.
            }
            ::fchmod(fd, old.st_mode & 07777);
        }
    }
    struct stat now;
    const int64_t mtime = ::fstat(fd, &now) == 0 ? static_cast<int64_t>(now.st_mtime) : 0;
    if (std::fclose(f) != 0) {
        ::unlink(written);
        return INI_ERR_WRITE;
    }
    if (viaTemp && std::rename(tempName.c_str(), path) != 0) {
        ::unlink(tempName.c_str());
        return INI_ERR_ACCESS;
    }
    record(d, path, mtime);
    return 0;
}

}  // namespace
}  // namespace qvini

using namespace qvini;

extern "C" {

int IniReadFromFile(IniHandle h, const char* path) {
    if (!h || !pathUsable(path)) return INI_ERR_INVALID;
    FILE* f = std::fopen(path, "rbe");
    if (!f) {
        struct stat st;
        return ::stat(path, &st) == 0 ? INI_ERR_OPEN_FOR_READ : INI_ERR_INVALID;
    }
    struct stat st;
    const int64_t mtime = ::fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
    const int r = readStream(h, f);
    std::fclose(f);
    if (r == 0) record(h, path, mtime);
    return r;
}

int IniReadFromFilePtr(IniHandle h, FILE* stream) {
    if (!h || !stream) return INI_ERR_INVALID;
    return readStream(h, stream);
}

int IniWriteToFile(IniHandle h, const char* path) {
    if (!h || !pathUsable(path)) return INI_ERR_INVALID;
    try {
        return writeFile(h, path);
    } catch (...) {
        return INI_ERR_NO_MEMORY;
    }
}

int IniWriteToFilePtr(IniHandle h, FILE* stream, int keep) {
    if (!h || !stream) return INI_ERR_INVALID;
    if (h->writeFlags & INI_WRITE_VIA_TEMP) return INI_ERR_STREAM;
    if (!keep) {
        std::fflush(stream);
        if (::ftruncate(fileno(stream), 0) != 0)
            return (errno == EBADF || errno == EACCES || errno == EPERM) ? INI_ERR_ACCESS : INI_ERR_STREAM;
        if (std::fseek(stream, 0, SEEK_SET) != 0) return INI_ERR_STREAM;
    }
    return writeDocument(h, stream);
}

int IniIsFileNewer(IniHandle h) {
    if (!h) return INI_ERR_INVALID;
    if (!h->fileName[0]) return INI_ERR_NO_FILE_RECORDED;
    struct stat st;
    if (::stat(h->fileName, &st) != 0) return INI_ERR_INVALID;
    return static_cast<int64_t>(st.st_mtime) != h->fileTime ? 1 : 0;
}

}  // extern "C"
