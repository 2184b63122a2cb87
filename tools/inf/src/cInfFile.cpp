// Loading an INF file: the whole file in one read, into pages of its own.
#include "cInfFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char* pages(size_t size) {
    if (size == 0) return nullptr;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

}  // namespace

cInfFile::cInfFile(const char* path, int& status) {
    status = 0;
    size_t length = strlen(path);
    if (!strchr(path, '.') || length < 4 || strcasecmp(path + length - 4, ".inf") != 0) {
        status = ENOENT;
        return;
    }
    // Without blocking: a FIFO or device named like an INF file must not
    // hold the tool; it is refused below as an empty file.
    descriptor_ = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor_ < 0) {
        status = errno;
        fprintf(stderr, "cInfFile(): %s could not be opened\n", path);
        return;
    }
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    nameSize_ = strlen(base) + 1;
    name_ = pages(nameSize_);
    if (!name_) {
        status = ENOMEM;
        return;
    }
    memcpy(name_, base, nameSize_);
    if (char* dot = strchr(name_, '.')) *dot = 0;
    fprintf(stderr, "cInfFile(): working on %s\n", path);
    struct stat info;
    if (fstat(descriptor_, &info) != 0) {
        status = errno;
        fprintf(stderr, "cInfFile(): Unable to fstat() %s\n", path);
        return;
    }
    // Only regular files have a size to read; the count is 32 bits.
    if (!S_ISREG(info.st_mode) || info.st_size <= 0 || uint64_t(info.st_size) > UINT32_MAX) {
        status = ENOMEM;
        return;
    }
    buffer_ = pages(size_t(info.st_size));
    if (!buffer_) {
        status = ENOMEM;
        return;
    }
    size_ = uint32_t(info.st_size);
    ssize_t got = read(descriptor_, buffer_, size_);
    if (got < 0 || uint64_t(got) < size_) {
        fprintf(stderr, "cInfFile(): read returned an error\n");
        status = EIO;
    }
}

cInfFile::~cInfFile() {
    if (buffer_) munmap(buffer_, size_);
    if (name_) munmap(name_, nameSize_);
    if (descriptor_ >= 0) close(descriptor_);
}
