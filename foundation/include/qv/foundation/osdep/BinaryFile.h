// Unbuffered file of bytes over one descriptor: exact-size transfers that
// survive interrupted and partial calls, reads that grow an AutoBuffer, and
// the length-prefixed byte-vector record.
#pragma once

#include "qv/foundation/Basics.h"
#include "qv/foundation/StringFwd.h"

#include <sys/types.h>

namespace qv::dsc {
class AutoBuffer;
class BufferWrapper;
} // namespace qv::dsc

namespace qv::dsc::osdep {

class BinaryFile {
public:
    enum Mode : unsigned {
        ModeRead = 0x1,
        ModeWrite = 0x2,     // write only
        ModeReadWrite = 0x4,
        ModeTruncate = 0x8,
        ModeCreate = 0x10,   // created files get 0600 (before the umask)
    };
    enum Origin { OriginBegin = 0, OriginCurrent = 1, OriginEnd = 2 };
    // Byte order of a record's length word; any non-zero value is big-endian.
    enum Endianness { EndianNative = 0, EndianBig = 1 };

    BinaryFile() = default;
    // Opens at once: with noThrow a failure leaves the file closed.
    BinaryFile(const WideString& path, Mode mode, bool noThrow);
    ~BinaryFile() { close(); }
    BinaryFile(const BinaryFile&) = delete;
    BinaryFile& operator=(const BinaryFile&) = delete;

    // 0, or -1 with errno (EINVAL when already open, the descriptor kept).
    int openNoThrow(const WideString& path, Mode mode);
    // As openNoThrow, throwing PosixError.
    void open(const WideString& path, Mode mode);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

    // One system call; -1 when closed.
    ssize_t read(void* buffer, std::size_t n);
    // Appends up to n bytes to the buffer; the number added or -1.
    std::int32_t read(AutoBuffer& buffer, std::uint32_t n);
    // n or -1; a failed exact read leaves the file position where it was.
    std::int32_t readExactSize(void* buffer, std::size_t n);
    std::int32_t readExactSize(AutoBuffer& buffer, std::uint32_t n);
    // Appends one record's payload; N + 4 or -1 (position restored).
    std::int32_t readByteVector(AutoBuffer& buffer, Endianness order);

    ssize_t write(const void* data, std::size_t n);
    std::int32_t writeExactSize(const void* data, std::size_t n);
    // N + 4 or -1.
    std::int32_t writeByteVector(const BufferWrapper& data, Endianness order);

    // The new position or -1.
    std::int64_t seek(std::int64_t offset, Origin origin);
    // Nothing when closed; failure throws PosixError.
    void sync();
    void resize(std::int64_t length);

    static std::int32_t ReadExactSize(int fd, void* buffer, std::size_t n);
    static std::int32_t WriteExactSize(int fd, const void* data, std::size_t n);

private:
    int fd_ = -1;
};

inline BinaryFile::Mode operator|(BinaryFile::Mode a, BinaryFile::Mode b)
{
    return static_cast<BinaryFile::Mode>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

} // namespace qv::dsc::osdep
