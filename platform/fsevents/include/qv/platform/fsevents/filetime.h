// File stamps: presence, modification time with nanoseconds, size and
// identity of a file.
//
// Stands in for the stat() time stamp with nanoseconds of the system this
// code was first written for (st_mtimespec); Linux has it as st_mtim. A
// stamp also carries size, inode and device, because file systems with a
// coarse clock tick give two quick rewrites the same time: a rewrite that
// changes the size, or a replacement by rename (new inode), is seen anyway.
// It cannot see a same-size in-place rewrite within one clock tick.
#pragma once

#include <cstdint>

struct QvFileStamp {
    bool exists = false;
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    std::uint64_t size = 0;
    std::uint64_t ino = 0;
    std::uint64_t dev = 0;

    bool operator==(const QvFileStamp&) const = default;
};

// 0 with the stamp of an existing file; 0 with exists false (and the rest
// zero) when the file or a folder on its path is missing; otherwise the
// errno value of stat() and a zero stamp.
int qvFileStampRead(const char* path, QvFileStamp* out);
