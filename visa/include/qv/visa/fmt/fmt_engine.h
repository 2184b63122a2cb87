// The formatted output and input engines, and the bodies of the formatted
// I/O entries, all over one session's buffers and device. The session glue
// (handles, lock-protected operations, tracing, exception events) wraps these.
#ifndef QV_VISA_FMT_ENGINE_H
#define QV_VISA_FMT_ENGINE_H

#include <cstdarg>

#include "qv/visa/fmt/fmt_buffer.h"

namespace qvfmt {

// Walks a printf-like format and writes through the write buffer. A null
// format writes nothing. Arguments are taken from *ap, which advances.
ViStatus formattedOutput(FmtIo &io, const char *format, va_list *ap);

// Walks a scanf-like format, taking characters from the read buffer.
ViStatus formattedInput(FmtIo &io, const char *format, va_list *ap);

// Entry bodies (what each entry does once the session is entered).
ViStatus printBody(FmtIo &io, const char *format, va_list *ap);
ViStatus scanBody(FmtIo &io, const char *format, va_list *ap);
ViStatus queryBody(FmtIo &io, const char *writeFormat, const char *readFormat, va_list *ap);
// The string variants work on a private copy of the session's buffers.
ViStatus sprintBody(const visaFmtBuffers &session, FmtDevice *dev, char *dest, const char *format, va_list *ap);
ViStatus sscanBody(const visaFmtBuffers &session, FmtDevice *dev, const char *text, const char *format,
                   va_list *ap);
ViStatus bufWriteBody(FmtIo &io, const void *buf, ViUInt32 count, ViUInt32 *retCount);
ViStatus bufReadBody(FmtIo &io, void *buf, ViUInt32 count, ViUInt32 *retCount);

}  // namespace qvfmt

#endif
