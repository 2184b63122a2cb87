/*
 * Holds bytes in a fixed buffer of kDataSize with two cursors: writes append at writeOffset_,
 * reads consume from readOffset_ up to writeOffset_, and the offset setters can move either
 * cursor. Each method that takes a StatusChain does nothing once that chain holds an error.
 */
#include "qv/tls/TraceEngine.h"

#include <cstring>

#include "qv/foundation/osdep/Time.h"

namespace qv::traceengine {

void LoggingBlock::reset()
{
    writeOffset_ = 0;
    readOffset_ = 0;
    blockType_ = 1;
    flag_ = false;
}

std::int32_t LoggingBlock::blockType(std::int32_t type, qv::dsc::StatusChain& status)
{
    if (!status.isError()) {
        if (type == 1 || type == 2)
            blockType_ = type;
        else
            status.set(-1);
    }
    return blockType_;
}

// Copies at most the unread span; e.g. after writing 10 bytes, read(d, 4) returns 4, read(d, 100)
// returns 6, and a further read returns 0.
std::int32_t LoggingBlock::read(void* destination, std::int32_t count)
{
    std::int32_t n = writeOffset_ - readOffset_;
    if (count < n)
        n = count;
    if (n <= 0)
        return 0;
    std::memcpy(destination, data_ + readOffset_, static_cast<std::size_t>(n));
    readOffset_ += n;
    return n;
}

void LoggingBlock::write(const void* bytes, std::int32_t count, qv::dsc::StatusChain& status)
{
    if (status.isError())
        return;
    // A count that does not fit stores nothing at all rather than a partial copy.
    if (count < 0 || count > kDataSize - writeOffset_) {
        status.set(-1);
        return;
    }
    std::memcpy(data_ + writeOffset_, bytes, static_cast<std::size_t>(count));
    writeOffset_ += count;
}

void LoggingBlock::write(const char* text, qv::dsc::StatusChain& status)
{
    // The terminating NUL is stored too, and the size is checked as size_t before the int32 cast.
    const std::size_t n = std::strlen(text) + 1;
    if (n > static_cast<std::size_t>(kDataSize)) {
        if (!status.isError())
            status.set(-1);
        return;
    }
    write(text, static_cast<std::int32_t>(n), status);
}

std::int32_t LoggingBlock::writeOffset(std::int32_t value, qv::dsc::StatusChain& status)
{
    if (!status.isError())
        writeOffset_ = value < 0 ? 0 : (value > kDataSize ? kDataSize : value);
    return writeOffset_;
}

std::int32_t LoggingBlock::readOffset(std::int32_t value, qv::dsc::StatusChain& status)
{
    if (!status.isError())
        readOffset_ = value < 0 ? 0 : (value > kDataSize ? kDataSize : value);
    return readOffset_;
}

void LoggingBlock::stampCurrentTime() { timestamp_ = qv::dsc::osdep::CurrentSystemTime(); }

} // namespace qv::traceengine
