// One INF file loaded into memory for the INF tools: its bytes and its base
// name (the file name without directory and without everything from its
// first "." on).
#pragma once

#include <stddef.h>
#include <stdint.h>

class cInfFile {
public:
    // Leaves 0 in status or an error number: 2 for a name that is not an INF
    // file name, 5 for a short read, 12 when memory cannot be had (also for
    // an empty file), or the system's error of opening or examining it.
    cInfFile(const char* path, int& status);
    virtual ~cInfFile();
    cInfFile(const cInfFile&) = delete;
    cInfFile& operator=(const cInfFile&) = delete;

    const char* buffer() const { return buffer_; }
    uint32_t size() const { return size_; }
    const char* baseName() const { return name_; }

private:
    int descriptor_ = -1;
    char* buffer_ = nullptr;
    uint32_t size_ = 0;
    char* name_ = nullptr;
    size_t nameSize_ = 0;
};
