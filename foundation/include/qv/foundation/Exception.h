// The foundation library's exception family. Every failure of the library is
// one of these (memory exhaustion stays std::bad_alloc). Each object carries
// its throw site (file and line, unset = null/0) and a 32-bit code.
#pragma once

#include <exception>

#include "qv/foundation/String.h"

namespace qv::dsc::exception {

class Exception : public std::exception {
public:
    Exception() noexcept = default;
    ~Exception() override = default;

    // -1 for the root and classes that keep its code.
    virtual std::uint32_t getErrorCode() const noexcept { return 0xFFFFFFFFu; }

    std::int32_t getLine() const noexcept { return m_line; }
    const char* getFile() const noexcept { return m_file; }
    void setThrowSite(const char* file, std::int32_t line) noexcept
    {
        m_file = file;
        m_line = line;
    }

private:
    std::int32_t m_line = 0;
    const char* m_file = nullptr;
};

// Throws e with the given throw site recorded.
template <class E>
[[noreturn]] void ThrowAt(E e, const char* file, std::int32_t line)
{
    e.setThrowSite(file, line);
    throw e;
}

#define QV_DSC_THROW(e) ::qv::dsc::exception::ThrowAt((e), __FILE__, __LINE__)

// A class with a fixed text and code.
#define QV_DSC_FIXED_EXCEPTION(Name, Base, Code, Text)                                      \
    class Name : public Base {                                                             \
    public:                                                                                \
        const char* what() const noexcept override { return Text; }                        \
        std::uint32_t getErrorCode() const noexcept override { return Code; }              \
    }

QV_DSC_FIXED_EXCEPTION(OutOfRange, Exception, 0x8ABC7007u, "Out of range");
QV_DSC_FIXED_EXCEPTION(BoundExceeded, Exception, 0x8ABC7007u, "A request was made that would exceed the bounds");
QV_DSC_FIXED_EXCEPTION(ServiceFailure, Exception, 0x8ABC7006u, "Unable to start service");
QV_DSC_FIXED_EXCEPTION(ObjectAlreadyExists, Exception, 0x8ABC7009u, "Object already exists");
QV_DSC_FIXED_EXCEPTION(NonexistentException, Exception, 0x8ABC700Au, "The object does not exist");
QV_DSC_FIXED_EXCEPTION(InvalidOperation, Exception, 0x8ABC700Eu, "Invalid operation");
QV_DSC_FIXED_EXCEPTION(InvalidArgument, Exception, 0x8ABC700Fu, "Invalid argument(s)");
QV_DSC_FIXED_EXCEPTION(InitializationFailure, Exception, 0x8ABC7010u, "Initialization failed");
QV_DSC_FIXED_EXCEPTION(FileWriteFailed, Exception, 0x8ABC7011u, "Write file operation failed");
QV_DSC_FIXED_EXCEPTION(FileReadFailed, Exception, 0x8ABC7012u, "Read file operation failed");
QV_DSC_FIXED_EXCEPTION(DeserializationError, Exception, 0x8ABC7014u, "Failed to deserialize");
QV_DSC_FIXED_EXCEPTION(BufferOverflow, Exception, 0x8ABC7017u, "Buffer overflowed");
QV_DSC_FIXED_EXCEPTION(FileAlreadyExists, Exception, 0x8ABC701Bu, "File already exists");
QV_DSC_FIXED_EXCEPTION(InvalidLocale, Exception, 0x8ABC7024u, "Invalid locale");
QV_DSC_FIXED_EXCEPTION(InvalidSequence, Exception, 0x8ABC7030u, "Invalid UTF8 encoding sequence");
QV_DSC_FIXED_EXCEPTION(BadGuidString, Exception, 0x8ABC7032u, "Badly formatted Guid string.");
QV_DSC_FIXED_EXCEPTION(UnableToConvert, Exception, 0x8ABC7034u, "Unable to convert.");

#undef QV_DSC_FIXED_EXCEPTION

// Classes whose text is a fixed prefix followed by the constructor's detail.
class OutOfRange2 : public OutOfRange {
public:
    explicit OutOfRange2(const NarrowString& text);
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    NarrowString m_message;
};

class BoundExceeded2 : public BoundExceeded {
public:
    explicit BoundExceeded2(const NarrowString& text);
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    NarrowString m_message;
};

class InvalidArgument2 : public InvalidArgument {
public:
    explicit InvalidArgument2(const NarrowString& text);
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    NarrowString m_message;
};

// The path (or other wide detail) is converted to the locale's code set.
class AccessDenied : public Exception {
public:
    explicit AccessDenied(const WideString& text);
    const char* what() const noexcept override { return m_message.c_str(); }
    std::uint32_t getErrorCode() const noexcept override { return 0x8ABC7019u; }

private:
    NarrowString m_message;
};

} // namespace qv::dsc::exception
