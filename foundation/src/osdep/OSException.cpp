/*
 * Defines operating-system exceptions that carry a message and a raw 32-bit code, one kind for
 * POSIX errno values and one for Carbon status codes. Each kind reduces its code through mapCode
 * to one of a few library error codes.
 */
#include "qv/foundation/osdep/OSException.h"

#include <cerrno>
#include <cstring>

namespace qv::dsc::osdep {

namespace {
// strerror_r may return its own static text instead of buf, so the result is copied into the
// string before buf goes out of scope.
NarrowString systemText(int err)
{
    char buf[256];
    // GNU strerror_r: returns a pointer to the text (maybe a static one).
    return NarrowString(strerror_r(err, buf, sizeof buf));
}

// Zero stays zero, the platform's not-found code becomes 7, and every other code becomes 0x2A.
std::uint32_t mapCode(std::uint32_t code, std::uint32_t notFound)
{
    if (code == 0)
        return 0;
    return code == notFound ? 7u : 0x2Au;
}
} // namespace

OSException::OSException() : m_message("Unknown error"), m_osCode(0) {}

OSException::OSException(const NarrowString& message, std::uint32_t osCode)
    : m_message(message), m_osCode(osCode)
{
}

// Reads errno at the moment of construction, so it must be built before any other call can change
// errno.
PosixError::PosixError() : PosixError(errno) {}

PosixError::PosixError(std::int32_t err) : OSException(systemText(err), static_cast<std::uint32_t>(err)) {}

PosixError::PosixError(const NarrowString& message, std::int32_t err)
    : OSException(message, static_cast<std::uint32_t>(err))
{
}

std::uint32_t PosixError::getErrorCode() const noexcept
{
    return mapCode(whatcode(), ENOENT);
}

// The 16-bit status is sign-extended first, so -43 is stored as the same 32-bit value that
// getErrorCode compares against.
CarbonError::CarbonError(std::int16_t status)
    : OSException("Unknown error code", static_cast<std::uint32_t>(static_cast<std::int32_t>(status)))
{
}

CarbonError::CarbonError(const NarrowString& message, std::int16_t status)
    : OSException(message, static_cast<std::uint32_t>(static_cast<std::int32_t>(status)))
{
}

std::uint32_t CarbonError::getErrorCode() const noexcept
{
    // fnfErr (-43): file not found.
    return mapCode(whatcode(), static_cast<std::uint32_t>(-43));
}

} // namespace qv::dsc::osdep
