// Fallbacks for the hooks of visa/src/fmt and visa/src/io: their own definitions
// replace these, so the core links and works on its own.
#include <stdlib.h>

#include "internal.h"

// The linker keeps these only when no strong definition exists.
#define QV_WEAK __attribute__((weak))

QV_WEAK void qvvisaInitReadBuffer(ViSessionIO *s) {
  s->rdBufOperMode = VI_FLUSH_DISABLE;
  s->rdCur = s->rdEnd = s->rdBuf;
}

QV_WEAK void qvvisaInitWriteBuffer(ViSessionIO *s) {
  s->wrBufOperMode = VI_FLUSH_WHEN_FULL;
  s->wrCur = s->wrBuf;
}

QV_WEAK void qvvisaKillReadBuffer(ViSessionIO *s) {
  // Only owned buffers are freed. The nulls and the cleared flag make a second kill harmless.
  if (s->rdBufOwned) free(s->rdBuf);
  s->rdBuf = s->rdCur = s->rdEnd = nullptr;
  s->rdBufOwned = 0;
}

QV_WEAK void qvvisaKillWriteBuffer(ViSessionIO *s) {
  if (s->wrBufOwned) free(s->wrBuf);
  s->wrBuf = s->wrCur = s->wrEnd = nullptr;
  s->wrBufOwned = 0;
}

QV_WEAK ViStatus qvvisaFlush(ViSessionIO *s, ViUInt16 mask, ViUInt16) {
  // Discards only move the positions, so no I/O takes place; other mask bits are ignored.
  if (mask & VI_READ_BUF_DISCARD) {
    s->rdCur = s->rdEnd = s->rdBuf;
    s->rdHeldCount = 0;
  }
  if (mask & VI_WRITE_BUF_DISCARD) s->wrCur = s->wrBuf;
  return VI_SUCCESS;
}

QV_WEAK ViJobId qvvisaGenJobId(ViUInt32 operation) {
  static ViUInt16 counter = 0;
  visaSemHandle *sem = qvvisaGetObjectListMutex(kObjSession);
  ViUInt16 acquired = 0;
  visaSemAcquire(sem, kVisaWaitForever, &acquired);
  // The counter skips 0 after wrapping, going 65535 → 0 → 1, so the low half is never 0. The
  // session-list mutex serializes it.
  if (++counter == 0) counter = 1;
  ViUInt16 value = counter;
  visaSemRelease(sem, &acquired);
  return (operation & 0xFFFF0000u) | value;
}

QV_WEAK void qvvisaIoSessionClosing(ViSessionIO *) {}

// With no attributes, qvvisaReadCompletion returns its defaults.
QV_WEAK ViStatus qvvisaGetEventAttr(ViObject, ViAttr, void *) { return VI_ERROR_NSUP_ATTR; }

QV_WEAK void qvvisaSetLibraryCallbacks(qvvisaOpenFn, qvvisaGetAttrFn, qvvisaCloseFn) {}
