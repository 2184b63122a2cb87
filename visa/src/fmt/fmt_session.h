// Formatted I/O operations on a session record, for the library core and
// the entries. All of them run inside the session's lock-protected operation.
#ifndef QV_VISA_FMT_SESSION_H
#define QV_VISA_FMT_SESSION_H

#include <cstdarg>

#include "visa.h"

struct ViSessionIO;

ViStatus qvvisaSetBuf(ViSessionIO *session, ViUInt16 mask, ViUInt32 size);
ViStatus qvvisaSetUBuf(ViSessionIO *session, ViUInt16 which, ViUInt32 size, ViByte *buffer);
ViStatus qvvisaBufWrite(ViSessionIO *session, const void *bytes, ViUInt32 count, ViUInt32 *retCount);
ViStatus qvvisaBufRead(ViSessionIO *session, void *bytes, ViUInt32 count, ViUInt32 *retCount);
void qvvisaResetReadBuffer(ViSessionIO *session);
void qvvisaResetWriteBuffer(ViSessionIO *session);
// One character, or -1 end of input, -2 time-out, -3 other failure (in rdStatus).
int qvvisaGetcMaxCnt(ViSessionIO *session, ViUInt32 maxCount);
ViStatus qvvisaFormattedOutput(ViSessionIO *session, const char *format, va_list *ap);
ViStatus qvvisaFormattedInput(ViSessionIO *session, const char *format, va_list *ap);

#endif
