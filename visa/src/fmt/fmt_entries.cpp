// The formatted I/O entries of libVISA and the buffer hooks the core calls:
// session lookup, the lock-protected operation, call tracing and exception
// events around the session-free engine.
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "fmt_session.h"

#include "qv/visa/fmt/fmt_engine.h"
#include "internal.h"

namespace {

using qvfmt::FmtIo;

// The buffer fields live in the session record; the engine works on a
// visaFmtBuffers copy that is written back when the entry is done. All of it
// happens inside the session's lock-protected operation. Both hold the same
// field names, so one copy serves either way.
template <class To, class From>
void copyReadSide(To &d, const From &s) {
  d.rdBuf = s.rdBuf;
  d.rdBufSize = s.rdBufSize;
  d.rdBufOperMode = s.rdBufOperMode;
  d.rdCount = s.rdCount;
  d.rdCur = s.rdCur;
  d.rdEnd = s.rdEnd;
  d.rdBufSet = s.rdBufSet;
  d.rdBufOwned = s.rdBufOwned;
  d.rdFromString = s.rdFromString;
  d.rdFresh = s.rdFresh;
  d.rdStatus = s.rdStatus;
  // The held arrays of both records must be FMT_HELD_MAX bytes, so the loop below copies every
  // held character either way.
  static_assert(sizeof d.rdHeld == qvfmt::FMT_HELD_MAX && sizeof s.rdHeld == qvfmt::FMT_HELD_MAX);
  // Arrays do not assign, so the copy goes element by element.
  for (int i = 0; i < qvfmt::FMT_HELD_MAX; ++i) d.rdHeld[i] = s.rdHeld[i];
  d.rdHeldCount = s.rdHeldCount;
  d.rdTaken = s.rdTaken;
}

template <class To, class From>
void copyWriteSide(To &d, const From &s) {
  d.wrBuf = s.wrBuf;
  d.wrBufSize = s.wrBufSize;
  d.wrBufOperMode = s.wrBufOperMode;
  d.wrCur = s.wrCur;
  d.wrEnd = s.wrEnd;
  d.wrBufSet = s.wrBufSet;
  d.wrBufOwned = s.wrBufOwned;
  d.wrToString = s.wrToString;
}

// The cursors copied here point into buffers outside the session record, so they stay valid in the
// engine copy.
void loadBuffers(const ViSessionIO *s, visaFmtBuffers &b) {
  copyReadSide(b, *s);
  copyWriteSide(b, *s);
}

// Writes back both sides, including cursors, held characters and status, for the next entry to
// continue from.
void storeBuffers(ViSessionIO *s, const visaFmtBuffers &b) {
  copyReadSide(*s, b);
  copyWriteSide(*s, b);
}

// The session's carriol slots as the buffers use them; device transfers are
// traced as records of their own.
class SessionDevice final : public qvfmt::FmtDevice {
 public:
  // The has* methods report only whether the session has filled the matching slot.
  explicit SessionDevice(ViSessionIO *s) : s_(s) {}
  bool hasRead() const override { return QV_SLOT(s_, Read) != nullptr; }
  bool hasWrite() const override { return QV_SLOT(s_, Write) != nullptr; }
  bool hasFlush() const override { return QV_SLOT(s_, Flush) != nullptr; }
  bool hasSetBuf() const override { return QV_SLOT(s_, SetBuf) != nullptr; }

  // Each read is traced as its own viRead record. The count is clamped to the size asked for.
  ViStatus read(ViBuf buf, ViUInt32 count, ViUInt32 *ret) override {
    auto slot = QV_SLOT(s_, Read);
    if (!slot) return VI_ERROR_NSUP_OPER;
    QvTrace tr(VISA_OP_viRead, "Formatted viRead");
    tr.object(s_->handle);
    tr.value("buf", buf, kTrBuf);
    tr.value("count", count, kTrUInt32);
    tr.value("retCount", ret, kTrPUInt32);
    tr.endParams();
    const ViStatus st = slot(s_->handle, buf, count, ret);
    if (*ret > count) *ret = count;
    // Buffer contents are traced only when bytes arrived.
    if (*ret) tr.ret("buf", buf, 1, *ret, kTrBuf);
    tr.retValue("*retCount", *ret, kTrUInt32);
    tr.finish(st);
    return st;
  }
  ViStatus write(ViConstBuf buf, ViUInt32 count, ViUInt32 *ret) override {
    auto slot = QV_SLOT(s_, Write);
    if (!slot) return VI_ERROR_NSUP_OPER;
    QvTrace tr(VISA_OP_viWrite, "Formatted viWrite");
    tr.object(s_->handle);
    tr.value("buf", buf, kTrBuf);
    // Outgoing bytes are traced only when there are some.
    if (buf && count) tr.param("buf", buf, 1, count, kTrBuf);
    tr.value("count", count, kTrUInt32);
    tr.value("retCount", ret, kTrPUInt32);
    tr.endParams();
    const ViStatus st = slot(s_->handle, buf, count, ret);
    if (*ret > count) *ret = count;
    tr.retValue("*retCount", *ret, kTrUInt32);
    tr.finish(st);
    return st;
  }
  // Flush and SetBuf pass straight to their slots without a trace record.
  ViStatus flush(ViUInt16 mask) override {
    auto slot = QV_SLOT(s_, Flush);
    return slot ? slot(s_->handle, mask) : VI_ERROR_NSUP_OPER;
  }
  ViStatus setBuf(ViUInt16 mask, ViUInt32 size) override {
    auto slot = QV_SLOT(s_, SetBuf);
    return slot ? slot(s_->handle, mask, size) : VI_ERROR_NSUP_OPER;
  }
  // The END setting is read and written through VI_ATTR_SEND_END_EN. FmtIo::flush uses it to force
  // or suppress END for one write.
  ViStatus getSendEnd(ViBoolean *value) override {
    auto slot = QV_SLOT(s_, GetAttribute);
    return slot ? slot(s_->handle, VI_ATTR_SEND_END_EN, value) : VI_ERROR_NSUP_OPER;
  }
  ViStatus setSendEnd(ViBoolean value) override {
    auto slot = QV_SLOT(s_, SetAttribute);
    return slot ? slot(s_->handle, VI_ATTR_SEND_END_EN, static_cast<ViAttrState>(value)) : VI_ERROR_NSUP_OPER;
  }

 private:
  ViSessionIO *s_;
};

// A session's buffers and device for the length of one entry.
struct Bound {
  // The destructor writes the buffers back on every exit from fn, including unwinding from an
  // exception caught by guarded.
  ViSessionIO *s;
  // Members are built in declaration order, so b and dev exist before io is given them.
  visaFmtBuffers b{};
  SessionDevice dev;
  FmtIo io;
  explicit Bound(ViSessionIO *session) : s(session), dev(session), io(b, &dev) { loadBuffers(s, b); }
  ~Bound() { storeBuffers(s, b); }
  // A copy would write the same buffers back twice.
  Bound(const Bound &) = delete;
  Bound &operator=(const Bound &) = delete;
};

// Exceptions never leave the library.
template <class Fn>
ViStatus guarded(Fn &&fn) {
  // Statuses replace exceptions, so none crosses the extern "C" entries.
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    return VI_ERROR_ALLOC;
  } catch (...) {
    return VI_ERROR_SYSTEM_ERROR;
  }
}

// fn(io) on the session's own buffers, written back when it returns.
template <class Fn>
ViStatus bound(ViSessionIO *s, Fn &&fn) {
  return guarded([&] {
    Bound bd(s);
    return fn(bd.io);
  });
}

// fn(copy, dev) on a private copy of the session's buffers (the string
// entries): the session's own stay untouched.
template <class Fn>
ViStatus onCopy(ViSessionIO *s, Fn &&fn) {
  // The string bodies get the session's device as well as the copy, and nothing is written back to
  // the session.
  return guarded([&] {
    visaFmtBuffers copy{};
    loadBuffers(s, copy);
    SessionDevice dev(s);
    return fn(copy, &dev);
  });
}

// fn(&ap) on the caller's argument list, copied so it is read once.
template <class Fn>
ViStatus withArgs(ViVAList params, Fn &&fn) {
  va_list ap;
  // A local copy can be passed as a va_list pointer, so nested calls all advance the same list;
  // params itself is left as the caller gave it.
  va_copy(ap, params);
  const ViStatus st = fn(&ap);
  va_end(ap);
  return st;
}

}  // namespace

// ---------------------------------------------------------------- core hooks

void qvvisaInitReadBuffer(ViSessionIO *s) {
  // init on a scratch record does no I/O, so it needs no device.
  visaFmtBuffers fresh{};
  FmtIo(fresh, nullptr).init();
  // Only the read side is new; the write side keeps what it has.
  copyReadSide(*s, fresh);
}

// Returns the write side to its unset state without freeing anything.
void qvvisaInitWriteBuffer(ViSessionIO *s) {
  s->wrBuf = s->wrCur = s->wrEnd = nullptr;
  s->wrBufSize = 0;
  s->wrBufOperMode = VI_FLUSH_WHEN_FULL;
  s->wrBufSet = s->wrBufOwned = s->wrToString = 0;
}

// Only owned memory is freed; with rdBufSet cleared, the next read allocates a default buffer.
void qvvisaKillReadBuffer(ViSessionIO *s) {
  if (s->rdBuf && s->rdBufOwned) std::free(s->rdBuf);
  s->rdBuf = s->rdCur = s->rdEnd = nullptr;
  s->rdBufOwned = 0;
  s->rdBufSize = 0;
  s->rdBufSet = 0;
}

void qvvisaKillWriteBuffer(ViSessionIO *s) {
  if (s->wrBuf && s->wrBufOwned) std::free(s->wrBuf);
  s->wrBuf = s->wrCur = s->wrEnd = nullptr;
  s->wrBufOwned = 0;
  s->wrBufSize = 0;
  s->wrBufSet = 0;
}

// Each hook runs its FmtIo operation on the session's buffers and writes them back.
ViStatus qvvisaFlush(ViSessionIO *s, ViUInt16 mask, ViUInt16 sendEnd) {
  return bound(s, [&](FmtIo &io) { return io.flush(mask, sendEnd); });
}

ViStatus qvvisaSetBuf(ViSessionIO *s, ViUInt16 mask, ViUInt32 size) {
  return bound(s, [&](FmtIo &io) { return io.setBuf(mask, size); });
}

ViStatus qvvisaSetUBuf(ViSessionIO *s, ViUInt16 which, ViUInt32 size, ViByte *buffer) {
  return bound(s, [&](FmtIo &io) { return io.setUBuf(which, size, buffer); });
}

ViStatus qvvisaBufWrite(ViSessionIO *s, const void *bytes, ViUInt32 count, ViUInt32 *retCount) {
  return bound(s, [&](FmtIo &io) { return io.bufWrite(bytes, count, retCount); });
}

ViStatus qvvisaBufRead(ViSessionIO *s, void *bytes, ViUInt32 count, ViUInt32 *retCount) {
  return bound(s, [&](FmtIo &io) { return io.bufRead(bytes, count, retCount); });
}

// These run outside guarded; the reset moves cursors only and is stored back by ~Bound.
void qvvisaResetReadBuffer(ViSessionIO *s) {
  Bound bd(s);
  bd.io.resetRead();
}

void qvvisaResetWriteBuffer(ViSessionIO *s) {
  Bound bd(s);
  bd.io.resetWrite();
}

// Returns a character, or a negative FMT_* code at the end of input.
int qvvisaGetcMaxCnt(ViSessionIO *s, ViUInt32 maxCount) {
  Bound bd(s);
  return bd.io.getc(maxCount);
}

ViStatus qvvisaFormattedOutput(ViSessionIO *s, const char *format, va_list *ap) {
  return bound(s, [&](FmtIo &io) { return qvfmt::formattedOutput(io, format, ap); });
}

ViStatus qvvisaFormattedInput(ViSessionIO *s, const char *format, va_list *ap) {
  return bound(s, [&](FmtIo &io) { return qvfmt::formattedInput(io, format, ap); });
}

// ---------------------------------------------------------------- buffer entries

extern "C" QV_EXPORT ViStatus viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size) {
  // Parameters are traced before the session lookup, so a failed lookup is still logged.
  QvTrace tr(VISA_OP_viSetBuf, "viSetBuf");
  tr.object(vi);
  tr.value("mask", mask, kTrUInt16);
  tr.value("size", size, kTrUInt32);
  tr.endParams();
  return qvvisaIoEntry(vi, VISA_OP_viSetBuf, tr, [&](ViSessionIO *s) { return qvvisaSetBuf(s, mask, size); });
}

extern "C" QV_EXPORT ViStatus viFlush(ViSession vi, ViUInt16 mask) {
  QvTrace tr(VISA_OP_viFlush, "viFlush");
  tr.object(vi);
  tr.value("mask", mask, kTrUInt16);
  tr.endParams();
  // FMT_SEND_END_KEEP leaves the device's END setting unchanged.
  return qvvisaIoEntry(vi, VISA_OP_viFlush, tr,
                       [&](ViSessionIO *s) { return qvvisaFlush(s, mask, qvfmt::FMT_SEND_END_KEEP); });
}

extern "C" QV_EXPORT ViStatus viBufWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  QvTrace tr(VISA_OP_viBufWrite, "viBufWrite");
  tr.object(vi);
  tr.value("buf", buf, kTrBuf);
  if (buf && cnt) tr.param("buf", buf, 1, cnt, kTrBuf);
  tr.value("cnt", cnt, kTrUInt32);
  tr.value("retCnt", retCnt, kTrPUInt32);
  tr.endParams();
  // The count is zeroed before the lookup, so the caller sees 0 after any early failure.
  if (retCnt) *retCnt = 0;
  ViUInt32 local = 0;
  // The body always has a count to write, even when the caller passed none.
  ViUInt32 *ret = retCnt ? retCnt : &local;
  return qvvisaIoEntry(vi, VISA_OP_viBufWrite, tr, [&](ViSessionIO *s) -> ViStatus {
    // A null buffer is rejected only when bytes are asked for; a count of 0 goes through.
    if (!QV_SLOT(s, Write)) return VI_ERROR_NSUP_OPER;
    if (!buf && cnt > 0) return VI_ERROR_USER_BUF;
    const ViStatus st = bound(s, [&](FmtIo &io) { return qvfmt::bufWriteBody(io, buf, cnt, ret); });
    // The count is traced after the body, whatever its status.
    tr.retValue("*retCnt", *ret, kTrUInt32);
    return st;
  });
}

extern "C" QV_EXPORT ViStatus viBufRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  QvTrace tr(VISA_OP_viBufRead, "viBufRead");
  tr.object(vi);
  tr.value("buf", buf, kTrBuf);
  tr.value("cnt", cnt, kTrUInt32);
  tr.value("retCnt", retCnt, kTrPUInt32);
  tr.endParams();
  if (retCnt) *retCnt = 0;
  ViUInt32 local = 0;
  ViUInt32 *ret = retCnt ? retCnt : &local;
  return qvvisaIoEntry(vi, VISA_OP_viBufRead, tr, [&](ViSessionIO *s) -> ViStatus {
    if (!QV_SLOT(s, Read)) return VI_ERROR_NSUP_OPER;
    if (!buf && cnt > 0) return VI_ERROR_USER_BUF;
    const ViStatus st = bound(s, [&](FmtIo &io) { return qvfmt::bufReadBody(io, buf, cnt, ret); });
    tr.retValue("*retCnt", *ret, kTrUInt32);
    // Only the bytes actually received are traced.
    if (*ret) tr.ret("buf", buf, 1, *ret, kTrBuf);
    return st;
  });
}

// ---------------------------------------------------------------- formatted output

extern "C" QV_EXPORT ViStatus viVPrintf(ViSession vi, ViConstString writeFmt, ViVAList params) {
  QvTrace tr(VISA_OP_viPrintf, "viPrintf");
  tr.object(vi);
  tr.string("writeFmt", writeFmt);
  tr.endParams();
  return qvvisaIoEntry(vi, VISA_OP_viPrintf, tr, [&](ViSessionIO *s) -> ViStatus {
    // Without a Write slot nothing is formatted at all.
    if (!QV_SLOT(s, Write)) return VI_ERROR_NSUP_OPER;
    if (!writeFmt) return VI_ERROR_USER_BUF;
    return withArgs(params, [&](va_list *ap) {
      return bound(s, [&](FmtIo &io) { return qvfmt::printBody(io, writeFmt, ap); });
    });
  });
}

extern "C" QV_EXPORT ViStatus viPrintf(ViSession vi, ViConstString writeFmt, ...) {
  va_list ap;
  va_start(ap, writeFmt);
  // The variadic entries collect their arguments and hand them to the V form.
  const ViStatus st = viVPrintf(vi, writeFmt, ap);
  va_end(ap);
  return st;
}

extern "C" QV_EXPORT ViStatus viVSPrintf(ViSession vi, ViPBuf buf, ViConstString writeFmt, ViVAList params) {
  QvTrace tr(VISA_OP_viSPrintf, "viSPrintf");
  tr.object(vi);
  tr.value("buf", buf, kTrBuf);
  tr.string("writeFmt", writeFmt);
  tr.endParams();
  return qvvisaIoEntry(vi, VISA_OP_viSPrintf, tr, [&](ViSessionIO *s) -> ViStatus {
    // onCopy keeps the session's own buffers untouched by the string output.
    if (!buf || !writeFmt) return VI_ERROR_USER_BUF;
    const ViStatus st = withArgs(params, [&](va_list *ap) {
      return onCopy(s, [&](const visaFmtBuffers &copy, SessionDevice *dev) {
        return qvfmt::sprintBody(copy, dev, reinterpret_cast<char *>(buf), writeFmt, ap);
      });
    });
    // The destination is traced as a string even when formatting failed.
    tr.retString("buf", reinterpret_cast<const char *>(buf));
    return st;
  });
}

extern "C" QV_EXPORT ViStatus viSPrintf(ViSession vi, ViPBuf buf, ViConstString writeFmt, ...) {
  va_list ap;
  va_start(ap, writeFmt);
  const ViStatus st = viVSPrintf(vi, buf, writeFmt, ap);
  va_end(ap);
  return st;
}

extern "C" QV_EXPORT ViStatus viVQueryf(ViSession vi, ViConstString writeFmt, ViConstString readFmt,
                                        ViVAList params) {
  QvTrace tr(VISA_OP_viQueryf, "viQueryf");
  tr.object(vi);
  tr.string("writeFmt", writeFmt);
  tr.string("readFmt", readFmt);
  tr.endParams();
  return qvvisaIoEntry(vi, VISA_OP_viQueryf, tr, [&](ViSessionIO *s) -> ViStatus {
    // A query needs both directions, so both slots are checked before any argument is read.
    if (!QV_SLOT(s, Read) || !QV_SLOT(s, Write)) return VI_ERROR_NSUP_OPER;
    if (!writeFmt || !readFmt) return VI_ERROR_USER_BUF;
    return withArgs(params, [&](va_list *ap) {  // the read arguments follow the write arguments
      return bound(s, [&](FmtIo &io) { return qvfmt::queryBody(io, writeFmt, readFmt, ap); });
    });
  });
}

extern "C" QV_EXPORT ViStatus viQueryf(ViSession vi, ViConstString writeFmt, ViConstString readFmt, ...) {
  va_list ap;
  va_start(ap, readFmt);
  const ViStatus st = viVQueryf(vi, writeFmt, readFmt, ap);
  va_end(ap);
  return st;
}

// ---------------------------------------------------------------- formatted input

extern "C" QV_EXPORT ViStatus viVScanf(ViSession vi, ViConstString readFmt, ViVAList params) {
  QvTrace tr(VISA_OP_viScanf, "viScanf");
  tr.object(vi);
  tr.string("readFmt", readFmt);
  tr.endParams();
  return qvvisaIoEntry(vi, VISA_OP_viScanf, tr, [&](ViSessionIO *s) -> ViStatus {
    // Only the Read slot is checked here; the format goes on to the body as given.
    if (!QV_SLOT(s, Read)) return VI_ERROR_NSUP_OPER;
    return withArgs(params, [&](va_list *ap) {
      return bound(s, [&](FmtIo &io) { return qvfmt::scanBody(io, readFmt, ap); });
    });
  });
}

extern "C" QV_EXPORT ViStatus viScanf(ViSession vi, ViConstString readFmt, ...) {
  va_list ap;
  va_start(ap, readFmt);
  const ViStatus st = viVScanf(vi, readFmt, ap);
  va_end(ap);
  return st;
}

extern "C" QV_EXPORT ViStatus viVSScanf(ViSession vi, ViConstBuf buf, ViConstString readFmt, ViVAList params) {
  QvTrace tr(VISA_OP_viSScanf, "viSScanf");
  tr.object(vi);
  tr.value("buf", buf, kTrBuf);
  tr.string("readFmt", readFmt);
  tr.endParams();
  return qvvisaIoEntry(vi, VISA_OP_viSScanf, tr, [&](ViSessionIO *s) -> ViStatus {
    // The source string becomes the read buffer of a private copy, so the session's pending input
    // is left as it is.
    if (!buf) return VI_ERROR_USER_BUF;
    return withArgs(params, [&](va_list *ap) {
      return onCopy(s, [&](const visaFmtBuffers &copy, SessionDevice *dev) {
        return qvfmt::sscanBody(copy, dev, reinterpret_cast<const char *>(buf), readFmt, ap);
      });
    });
  });
}

extern "C" QV_EXPORT ViStatus viSScanf(ViSession vi, ViConstBuf buf, ViConstString readFmt, ...) {
  va_list ap;
  va_start(ap, readFmt);
  const ViStatus st = viVSScanf(vi, buf, readFmt, ap);
  va_end(ap);
  return st;
}
