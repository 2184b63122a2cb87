// Operating-system failures: the system's own error number is kept raw in
// whatcode(), while getErrorCode() maps it (0 stays 0, "not found" becomes 7,
// everything else 0x2A).
#pragma once

#include "qv/foundation/Exception.h"

namespace qv::dsc::osdep {

class NotResolvedException : public exception::Exception {
public:
    const char* what() const noexcept override
    {
        return "Not able to resolve the network name or address";
    }
};

class OSException : public exception::Exception {
public:
    OSException();
    OSException(const NarrowString& message, std::uint32_t osCode);

    const char* what() const noexcept override { return m_message.c_str(); }
    std::uint32_t getErrorCode() const noexcept override { return 0x2A; }
    virtual std::uint32_t whatcode() const noexcept { return m_osCode; }

private:
    NarrowString m_message;
    std::uint32_t m_osCode;
};

class PosixError : public OSException {
public:
    // The current errno and its system text.
    PosixError();
    explicit PosixError(std::int32_t err);
    PosixError(const NarrowString& message, std::int32_t err);

    std::uint32_t getErrorCode() const noexcept override;
};

class CarbonError : public OSException {
public:
    explicit CarbonError(std::int16_t status);
    CarbonError(const NarrowString& message, std::int16_t status);

    std::uint32_t getErrorCode() const noexcept override;
};

} // namespace qv::dsc::osdep
