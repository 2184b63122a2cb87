/*
 * Builds the library's exception objects and throws them from out-of-line helpers. Each
 * text-taking constructor puts a fixed description in front of the caller's text. Each
 * detail::throw* function constructs one exception and hands it to raise, which records the file
 * and line only when a file name is given.
 */
#include "qv/foundation/Exception.h"

namespace qv::dsc {

namespace exception {

OutOfRange2::OutOfRange2(const NarrowString& text) : m_message("Out of range: ")
{
    m_message += text;
}

BoundExceeded2::BoundExceeded2(const NarrowString& text)
    : m_message("A request was made that would exceed the bounds: ")
{
    m_message += text;
}

InvalidArgument2::InvalidArgument2(const NarrowString& text) : m_message("Invalid argument(s): ")
{
    m_message += text;
}

AccessDenied::AccessDenied(const WideString& text) : m_message("Access denied: ")
{
    m_message.append(text);
}

} // namespace exception

namespace detail {

namespace {
// Takes the exception by value so the throw site can be set on a local copy before that copy is
// thrown; callers pass a null file to skip recording a site.
template <class E>
[[noreturn]] void raise(E e, const char* file, int line)
{
    if (file)
        e.setThrowSite(file, line);
    throw e;
}
} // namespace

void throwOutOfRange(const char* file, int line)
{
    raise(exception::OutOfRange(), file, line);
}
void throwOutOfRange2(const char* text, const char* file, int line)
{
    raise(exception::OutOfRange2(text), file, line);
}
void throwBoundExceeded2(const char* text, const char* file, int line)
{
    raise(exception::BoundExceeded2(text), file, line);
}
void throwBufferOverflow(const char* file, int line)
{
    raise(exception::BufferOverflow(), file, line);
}
void throwDeserializationError(const char* file, int line)
{
    raise(exception::DeserializationError(), file, line);
}
void throwInvalidSequence(const char* file, int line)
{
    raise(exception::InvalidSequence(), file, line);
}
void throwInvalidArgument(const char* file, int line)
{
    raise(exception::InvalidArgument(), file, line);
}

} // namespace detail

} // namespace qv::dsc
