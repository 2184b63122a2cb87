/*
 * Wraps a POSIX file descriptor held in fd_, which is -1 when closed, with open, raw and
 * exact-size reads and writes, length-prefixed byte vectors, seek, sync and resize. Most calls
 * report failure by returning -1 when the file is not open or the system call fails, while open,
 * sync, resize and oversized counts throw. Exact-size reads loop until all bytes arrive and, on a
 * short read, try to seek back to where they started. The AutoBuffer reads grow the buffer first
 * and shrink it again by whatever was not filled.
 */
#include "qv/foundation/osdep/BinaryFile.h"

#include "OsdepText.h"
#include "OsdepThrow.h"
#include "qv/foundation/AutoBuffer.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::dsc::osdep {

namespace {

constexpr const char* kFile = "qv/dsc/osdep/BinaryFile";

// Results are returned as int32_t, so counts of 2^31 or more throw OutOfRange instead of turning
// negative.
std::int32_t checkedCount(std::size_t n)
{
    if (n >= 0x80000000u)
        Raise(kFile, __LINE__, exception::OutOfRange());
    return static_cast<std::int32_t>(n);
}

// Bytes left between the position and the end of a regular file, or -1 when
// the descriptor is no regular file (pipes, terminals: unknown).
std::int64_t bytesLeft(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        return -1;
    // Clamped at zero when the position lies past the end of the file.
    return st.st_size > pos ? st.st_size - pos : 0;
}

} // namespace

BinaryFile::BinaryFile(const WideString& path, Mode mode, bool noThrow)
{
    if (noThrow)
        openNoThrow(path, mode);
    else
        open(path, mode);
}

int BinaryFile::openNoThrow(const WideString& path, Mode mode)
{
    // Refuses to open over an already open descriptor, so an earlier one is never leaked.
    if (fd_ >= 0) {
        errno = EINVAL;
        return -1;
    }
    int flags = O_RDONLY;
    // ModeReadWrite wins over ModeWrite; with neither, the file opens read-only.
    if (mode & ModeReadWrite)
        flags = O_RDWR;
    else if (mode & ModeWrite)
        flags = O_WRONLY;
    if (mode & ModeTruncate)
        flags |= O_TRUNC;
    if (mode & ModeCreate)
        flags |= O_CREAT;
    flags |= O_CLOEXEC;
    std::string os = ToOs(path);
    int fd;
    do {
        // New files get mode 0600 (owner read and write, subject to umask); the call is retried
        // while it is interrupted by a signal.
        fd = (mode & ModeCreate) ? ::open(os.c_str(), flags, 0600) : ::open(os.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    fd_ = fd;
    return 0;
}

void BinaryFile::open(const WideString& path, Mode mode)
{
    if (openNoThrow(path, mode) != 0)
        Raise(kFile, __LINE__, PosixError(errno));
}

void BinaryFile::close()
{
    if (fd_ < 0)
        return;
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never closed twice.
    ::close(fd_);
    // Marking fd_ closed right away makes a second close a no-op.
    fd_ = -1;
}

ssize_t BinaryFile::read(void* buffer, std::size_t n)
{
    if (fd_ < 0)
        return -1;
    return ::read(fd_, buffer, n);
}

std::int32_t BinaryFile::ReadExactSize(int fd, void* buffer, std::size_t n)
{
    if (n == 0)
        return 0;
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < n) {
        // errno is cleared so that a zero return at end of file is not mistaken for a stale EINTR
        // and retried.
        errno = 0;
        ssize_t r = ::read(fd, p + done, n - done);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        if (errno == EINTR)
            continue;
        // End of file or error: give back what this call consumed.
        if (done > 0)
            ::lseek(fd, -static_cast<off_t>(done), SEEK_CUR);
        return -1;
    }
    return checkedCount(n);
}

std::int32_t BinaryFile::WriteExactSize(int fd, const void* data, std::size_t n)
{
    if (n == 0)
        return 0;
    auto* p = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < n) {
        errno = 0;
        ssize_t r = ::write(fd, p + done, n - done);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        if (errno == EINTR)
            continue;
        return -1;
    }
    return checkedCount(n);
}

std::int32_t BinaryFile::readExactSize(void* buffer, std::size_t n)
{
    if (fd_ < 0)
        return -1;
    return ReadExactSize(fd_, buffer, n);
}

namespace {

template <class ReadFn>
std::int32_t readInto(AutoBuffer& buffer, std::uint32_t n, bool open, ReadFn readFn)
{
    std::uint32_t before = buffer.Len();
    try {
        // Grows the buffer by n up front; the read lands in those bytes, starting at the old
        // length, and UnAppend removes whatever was not filled, e.g. n = 10 with 6 read removes 4.
        buffer.Skip(n);
    } catch (const std::exception&) {
        return -1;
    }
    if (n == 0)
        return 0;
    ssize_t r = open ? readFn(buffer.Data() + before, n) : -1;
    if (r < 0) {
        buffer.UnAppend(n);
        return -1;
    }
    if (static_cast<std::uint32_t>(r) < n)
        buffer.UnAppend(n - static_cast<std::uint32_t>(r));
    return static_cast<std::int32_t>(r);
}

} // namespace

std::int32_t BinaryFile::read(AutoBuffer& buffer, std::uint32_t n)
{
    if (n >= 0x80000000u)
        return -1;
    return readInto(buffer, n, fd_ >= 0, [this](unsigned char* p, std::size_t k) { return ::read(fd_, p, k); });
}

std::int32_t BinaryFile::readExactSize(AutoBuffer& buffer, std::uint32_t n)
{
    if (n >= 0x80000000u)
        return -1;
    if (fd_ >= 0) {
        // A length taken from the file itself must not make us allocate more
        // than the file can still deliver.
        std::int64_t left = bytesLeft(fd_);
        // Only regular files report a size; for others left is -1 and the check is skipped.
        if (left >= 0 && left < static_cast<std::int64_t>(n))
            return -1;
    }
    return readInto(buffer, n, fd_ >= 0, [this](unsigned char* p, std::size_t k) -> ssize_t {
        return ReadExactSize(fd_, p, k);
    });
}

std::int32_t BinaryFile::readByteVector(AutoBuffer& buffer, Endianness order)
{
    if (fd_ < 0)
        return -1;
    unsigned char raw[4];
    if (ReadExactSize(fd_, raw, 4) != 4)
        return -1;
    std::uint32_t n;
    if (order != EndianNative) {
        // Reversing the four bytes converts the stored prefix to host order when the file's order
        // is not native.
        unsigned char host[4] = {raw[3], raw[2], raw[1], raw[0]};
        std::memcpy(&n, host, 4);
    } else {
        std::memcpy(&n, raw, 4);
    }
    // The result N + 4 must fit the signed 32-bit count.
    if (n > 0x7FFFFFFBu || readExactSize(buffer, n) < 0) {
        ::lseek(fd_, -4, SEEK_CUR);
        return -1;
    }
    return static_cast<std::int32_t>(n + 4);
}

ssize_t BinaryFile::write(const void* data, std::size_t n)
{
    if (fd_ < 0)
        return -1;
    return ::write(fd_, data, n);
}

std::int32_t BinaryFile::writeExactSize(const void* data, std::size_t n)
{
    if (fd_ < 0)
        return -1;
    return WriteExactSize(fd_, data, n);
}

std::int32_t BinaryFile::writeByteVector(const BufferWrapper& data, Endianness order)
{
    std::uint32_t n = data.Len();
    // n up to 0x7FFFFFFB keeps the returned n + 4 within int32_t; e.g. 10 data bytes return 14.
    if (n > 0x7FFFFFFBu || fd_ < 0)
        return -1;
    unsigned char word[4];
    std::memcpy(word, &n, 4);
    if (order != EndianNative) {
        std::swap(word[0], word[3]);
        std::swap(word[1], word[2]);
    }
    if (WriteExactSize(fd_, word, 4) != 4)
        return -1;
    if (WriteExactSize(fd_, data.Data(), n) != static_cast<std::int32_t>(n))
        return -1;
    return static_cast<std::int32_t>(n + 4);
}

std::int64_t BinaryFile::seek(std::int64_t offset, Origin origin)
{
    if (fd_ < 0)
        return -1;
    // Any origin other than current or end seeks from the start of the file.
    int whence = origin == OriginCurrent ? SEEK_CUR : origin == OriginEnd ? SEEK_END : SEEK_SET;
    return ::lseek(fd_, static_cast<off_t>(offset), whence);
}

void BinaryFile::sync()
{
    if (fd_ < 0)
        return;
    int rc;
    do {
        rc = ::fsync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        Raise(kFile, __LINE__, PosixError(errno));
}

void BinaryFile::resize(std::int64_t length)
{
    if (fd_ < 0)
        return;
    int rc;
    do {
        rc = ::ftruncate(fd_, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        Raise(kFile, __LINE__, PosixError(errno));
}

} // namespace qv::dsc::osdep
