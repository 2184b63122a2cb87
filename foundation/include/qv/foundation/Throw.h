// Out-of-line throw sites for templates that cannot see the complete
// exception classes (the exception family itself holds strings). A null file
// leaves the exception's throw site unset.
#pragma once

#include "qv/foundation/Basics.h"

namespace qv::dsc::detail {

[[noreturn]] void throwOutOfRange(const char* file, int line);
[[noreturn]] void throwOutOfRange2(const char* text, const char* file, int line);
[[noreturn]] void throwBoundExceeded2(const char* text, const char* file, int line);
[[noreturn]] void throwBufferOverflow(const char* file, int line);
[[noreturn]] void throwDeserializationError(const char* file, int line);
[[noreturn]] void throwInvalidSequence(const char* file, int line);
[[noreturn]] void throwInvalidArgument(const char* file, int line);

} // namespace qv::dsc::detail
