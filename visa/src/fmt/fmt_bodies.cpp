// What each formatted I/O entry does once its session is entered: the
// engines plus the flush rules around them.
#include "qv/visa/fmt/fmt_engine.h"

namespace qvfmt {

ViStatus printBody(FmtIo &io, const char *format, va_list *ap) {
  ViStatus st = formattedOutput(io, format, ap);
  // The write buffer is flushed only in flush-on-access mode, and the flush status then replaces
  // the format status; in other modes the data stays buffered.
  if (st >= 0 && io.state().wrBufOperMode == VI_FLUSH_ON_ACCESS) st = io.flush(VI_WRITE_BUF, FMT_SEND_END_KEEP);
  return st;
}

ViStatus scanBody(FmtIo &io, const char *format, va_list *ap) {
  visaFmtBuffers &b = io.state();
  // Start of a message: the last one was used up (ended, or failed), so %n
  // and the end-of-input rules start afresh.
  if (b.rdCur >= b.rdEnd &&
      ((b.rdHeldCount == 0 && !b.rdFresh && b.rdStatus == VI_SUCCESS) || (!b.rdFresh && b.rdStatus < 0)))
    io.resetRead();
  const ViStatus st = formattedInput(io, format, ap);
  // A timeout discards buffered input, so the next scan does not resume inside the failed message.
  // A flush-on-access read flush has its status ignored here.
  if (st == VI_ERROR_TMO) io.flush(VI_READ_BUF_DISCARD, FMT_SEND_END_KEEP);
  else if (b.rdBufOperMode == VI_FLUSH_ON_ACCESS) io.flush(VI_READ_BUF, FMT_SEND_END_KEEP);
  return st;
}

ViStatus queryBody(FmtIo &io, const char *writeFormat, const char *readFormat, va_list *ap) {
  // Stale input is flushed before sending, so it cannot be parsed as the reply. The write is
  // flushed in every mode so the query reaches the device before its response is read.
  ViStatus st = io.flush(VI_READ_BUF, FMT_SEND_END_KEEP);
  if (st < 0) return st;
  if ((st = formattedOutput(io, writeFormat, ap)) < 0) return st;
  if ((st = io.flush(VI_WRITE_BUF, FMT_SEND_END_KEEP)) < 0) return st;
  // One va_list serves both formats, so the read arguments follow the write arguments.
  st = formattedInput(io, readFormat, ap);
  if (st == VI_ERROR_TMO) io.flush(VI_READ_BUF_DISCARD, FMT_SEND_END_KEEP);
  else if (st >= 0 && io.state().rdBufOperMode == VI_FLUSH_ON_ACCESS) st = io.flush(VI_READ_BUF, FMT_SEND_END_KEEP);
  return st;
}

ViStatus sprintBody(const visaFmtBuffers &session, FmtDevice *dev, char *dest, const char *format, va_list *ap) {
  visaFmtBuffers copy = session;  // the session's own buffers stay untouched
  FmtIo io(copy, dev);
  // Output goes to dest through the copy, and the caller's session state is unchanged whatever the
  // format does.
  io.useStringDestination(dest);
  return formattedOutput(io, format, ap);
}

ViStatus sscanBody(const visaFmtBuffers &session, FmtDevice *dev, const char *text, const char *format,
                   va_list *ap) {
  visaFmtBuffers copy = session;
  FmtIo io(copy, dev);
  io.useStringSource(text);
  return formattedInput(io, format, ap);
}

ViStatus bufWriteBody(FmtIo &io, const void *buf, ViUInt32 count, ViUInt32 *retCount) {
  ViStatus st = io.bufWrite(buf, count, retCount);
  if (st >= 0 && io.state().wrBufOperMode == VI_FLUSH_ON_ACCESS) {
    const ViStatus fs = io.flush(VI_WRITE_BUF, FMT_SEND_END_KEEP);
    // A flush failure overrides bufWrite's success or warning.
    if (fs < 0) st = fs;
  }
  return st;
}

ViStatus bufReadBody(FmtIo &io, void *buf, ViUInt32 count, ViUInt32 *retCount) {
  if (retCount) *retCount = 0;
  // A zero count returns VI_SUCCESS_MAX_CNT at once without touching buf.
  if (count == 0) return VI_SUCCESS_MAX_CNT;
  ViStatus st = io.bufRead(buf, count, retCount);
  if (st >= 0 && io.state().rdBufOperMode == VI_FLUSH_ON_ACCESS) {
    const ViStatus fs = io.flush(VI_READ_BUF, FMT_SEND_END_KEEP);
    if (fs < 0) st = fs;
  }
  return st;
}

}  // namespace qvfmt
