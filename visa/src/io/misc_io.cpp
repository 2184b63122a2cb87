// Miscellaneous I/O entries: job ids and viTerminate, the file transfers
// viReadToFile and viWriteFromFile, and the GPIB, VXI, trigger, PXI and USB
// control entries, which check their arguments and call one slot.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "file_name.h"
#include "io.h"

namespace {

// Per-process job counter: 1..65535, never 0, so VI_NULL can name "the job
// in progress".
std::atomic<ViUInt16> jobCounter{0};

// ---------------------------------------------------------------- file transfers

constexpr ViUInt32 kLocalChunk = 4096;
// Caps the heap buffer, so a transfer of any size moves at most 65536 bytes per slot call.
constexpr ViUInt32 kMaxChunk = 65536;

// The transfer buffer: the local 4096 bytes, or for larger requests a
// zero-filled block of up to 64 KiB (the local one when that fails).
class ChunkBuffer {
 public:
  // Requests of 4096 bytes or fewer keep the member array. Larger ones try a zeroed heap block of
  // min(request, 65536) bytes: cnt 10000 gives 10000, cnt 1000000 gives 65536. If calloc returns
  // null, size_ stays 4096 and data() falls back to local_, so the transfer still runs in smaller
  // chunks.
  explicit ChunkBuffer(ViUInt32 request) {
    if (request > kLocalChunk) {
      const ViUInt32 size = request < kMaxChunk ? request : kMaxChunk;
      heap_.reset(static_cast<ViByte *>(std::calloc(size, 1)));
      if (heap_) size_ = size;
    }
  }
  // Picks the heap block whenever one was allocated; size() agrees because size_ is changed only
  // when heap_ is set.
  ViByte *data() { return heap_ ? heap_.get() : local_; }
  ViUInt32 size() const { return size_; }

 private:
  struct Free {
    void operator()(ViByte *p) const { std::free(p); }
  };
  // The 4 KiB array lives inside the object, so a ChunkBuffer on the stack costs that much stack
  // even when the heap block is used.
  ViByte local_[kLocalChunk] = {};
  std::unique_ptr<ViByte, Free> heap_;
  ViUInt32 size_ = kLocalChunk;
};

// Deleter for the File alias; CloseChecked takes the stream out with release() so this never
// closes it a second time.
struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Flushes and closes; VI_ERROR_FILE_IO replaces a non-error result when the
// file reports an error.
ViStatus CloseChecked(File &file, ViStatus result) {
  // fflush runs before fclose so that a write error still sitting in the stdio buffer shows up.
  // The ferror test also catches an earlier fread or fwrite failure.
  const bool failed = std::fflush(file.get()) != 0 || std::ferror(file.get());
  // release() hands the stream to fclose and empties the unique_ptr, so FileCloser does nothing
  // when the File goes out of scope.
  const bool closeFailed = std::fclose(file.release()) != 0;
  // A failing result from the slot is kept over the file error. Only a success or warning code (>=
  // VI_SUCCESS) is replaced by VI_ERROR_FILE_IO.
  if (result >= VI_SUCCESS && (failed || closeFailed)) return VI_ERROR_FILE_IO;
  return result;
}

// The checks run in this order: a missing Read slot, then a null filename, then the open. *total
// is set only after the file opens; FileEntry has already zeroed the caller's count.
ViStatus ReadToFile(ViSession vi, ViSessionIO *s, const char *filename, ViUInt32 cnt, ViUInt32 *total) {
  auto read = QV_SLOT(s, Read);
  if (!read) return VI_ERROR_NSUP_OPER;
  if (!filename) return VI_ERROR_USER_BUF;
  const std::string path = qvvisa::filename::FixPath(filename);
  // "wb" truncates an existing file, while "ab" with the session's fileAppend flag adds to its
  // end.
  File file(std::fopen(path.c_str(), s->fileAppend ? "ab" : "wb"));
  if (!file) return VI_ERROR_FILE_ACCESS;

  *total = 0;
  // Starts at VI_SUCCESS_MAX_CNT so that cnt 0 skips the loop and returns it, unless closing the
  // file fails.
  ViStatus result = VI_SUCCESS_MAX_CNT;
  ViUInt32 remaining = cnt;
  ChunkBuffer buffer(cnt);
  while (*total < cnt) {
    // Each read asks for min(remaining, buffer size): cnt 70000 with a 65536-byte buffer reads
    // 65536 and then 4464.
    const ViUInt32 want = remaining < buffer.size() ? remaining : buffer.size();
    ViUInt32 got = 0;
    result = read(vi, buffer.data(), want, &got);
    // Clamping got keeps fwrite inside the buffer and keeps remaining from wrapping below zero.
    if (got > want) got = want;  // a carriol never hands back more than asked
    *total += static_cast<ViUInt32>(std::fwrite(buffer.data(), 1, got, file.get()));
    remaining -= got;
    // Any status other than VI_SUCCESS_MAX_CNT ends the loop, whether an error or a success that
    // reports END or a termination character, and that status is returned.
    if (*total >= cnt || result != VI_SUCCESS_MAX_CNT) break;
    // A full read that moved nothing would repeat for ever.
    if (got == 0 || remaining == 0) break;
  }
  // The file is closed on every path after it opens, and a file error can still turn a success
  // into VI_ERROR_FILE_IO.
  return CloseChecked(file, result);
}

// Same check order as ReadToFile. The file is opened read-only and cnt caps how many of its bytes
// are sent.
ViStatus WriteFromFile(ViSession vi, ViSessionIO *s, const char *filename, ViUInt32 cnt, ViUInt32 *total) {
  auto write = QV_SLOT(s, Write);
  if (!write) return VI_ERROR_NSUP_OPER;
  if (!filename) return VI_ERROR_USER_BUF;
  const std::string path = qvvisa::filename::FixPath(filename);
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return VI_ERROR_FILE_ACCESS;

  *total = 0;
  // The loop continues only while writes return VI_SUCCESS, so the first warning or error stops
  // it. When cnt is 0, nothing is written and VI_SUCCESS is returned.
  ViStatus result = VI_SUCCESS;
  ViUInt32 remaining = cnt;
  auto getAttr = QV_SLOT(s, GetAttribute);
  auto setAttr = QV_SLOT(s, SetAttribute);
  // The session's send-END setting at the start: only the last chunk may
  // carry END, and the setting is restored afterwards. When the carriol
  // cannot tell, END is taken as enabled (the VISA default).
  ViBoolean sendEnd = VI_TRUE;
  // A getter that fails or is missing leaves sendEnd at VI_TRUE, which is the value restored at
  // the end.
  if (getAttr && getAttr(vi, VI_ATTR_SEND_END_EN, &sendEnd) < VI_SUCCESS) sendEnd = VI_TRUE;
  // Holds the value last written to VI_ATTR_SEND_END_EN, so the attribute is restored only when a
  // chunk changed it.
  ViBoolean lastSet = sendEnd;
  ChunkBuffer buffer(cnt);
  while (*total < cnt && result == VI_SUCCESS) {
    const ViUInt32 want = remaining < buffer.size() ? remaining : buffer.size();
    // A short count is normal at the end of the file. The fread result is kept as got, and only
    // those bytes are written.
    const ViUInt32 got = static_cast<ViUInt32>(std::fread(buffer.data(), 1, want, file.get()));
    // A read error ends the transfer like the end of the file; CloseChecked
    // then reports it.
    const bool atEnd = std::feof(file.get()) || std::ferror(file.get());
    remaining -= got;
    // Example: cnt 100000 from a 70000-byte file with a 65536-byte buffer. The first chunk is not
    // last and goes out with END off. The second reads 4464 bytes, hits EOF and carries the saved
    // setting. When the file length is an exact multiple of the chunk, the bytes are sent with END
    // off and a final zero-byte write carries END.
    const bool last = atEnd || remaining == 0;
    lastSet = last ? sendEnd : VI_FALSE;
    // Set before every chunk, and its status is ignored; a carriol without a SetAttribute slot
    // gets no END control.
    if (setAttr) setAttr(vi, VI_ATTR_SEND_END_EN, lastSet);
    ViUInt32 written = 0;
    result = write(vi, buffer.data(), got, &written);
    *total += written < got ? written : got;
    // Stops after sending the chunk that reached EOF or failed to read, even when fewer than cnt
    // bytes were sent.
    if (atEnd) break;
  }
  // The file is closed before END is restored, and the restore does not alter the returned status.
  result = CloseChecked(file, result);
  if (lastSet != sendEnd && setAttr) setAttr(vi, VI_ATTR_SEND_END_EN, sendEnd);
  return result;
}

// Shared body of viReadToFile and viWriteFromFile; toFile picks the direction.
ViStatus FileEntry(ViSession vi, ViUInt16 op, const char *name, const char *filename, ViUInt32 cnt,
                   ViPUInt32 retCnt, bool toFile) {
  return qvvisaGuarded([&] {
    QvTrace trace(op, name);
    trace.object(vi);
    trace.string("filename", filename);
    trace.value("cnt", cnt, kTrUInt32);
    trace.value("retCnt", retCnt, kTrPUInt32);
    trace.endParams();
    // Zeroed before the session is checked, so a caller's count reads 0 on any early failure.
    if (retCnt) *retCnt = 0;
    return qvvisaIoEntry(vi, op, trace, [&](ViSessionIO *s) -> ViStatus {
      ViUInt32 local = 0;
      // Points at a local when retCnt is null, so both transfers can always write a count.
      ViUInt32 *total = retCnt ? retCnt : &local;
      // Caught here so that the operation is always left.
      const ViStatus st = qvvisaGuarded([&] {
        return toFile ? ReadToFile(vi, s, filename, cnt, total) : WriteFromFile(vi, s, filename, cnt, total);
      });
      // Traced on both success and failure, with the bytes moved before the transfer stopped.
      trace.retValue("*retCnt", *total, kTrUInt32);
      return st;
    });
  });
}

// ---------------------------------------------------------------- control entries

// An argument of a plain control entry with its trace name and code.
template <class T>
struct Arg {
  // Name shown in the trace.
  const char *name;
  T value;
  // Trace format code passed to QvTrace::value.
  int code;
};

// An entry whose only check is that its slot is set: traces the session and
// the arguments in order, then calls the slot with them.
template <class Fn, class... T>
ViStatus PlainControl(ViSession vi, ViUInt16 op, const char *name, int slot, Arg<T>... args) {
  return qvvisaGuarded([&] {
    QvTrace trace(op, name);
    trace.object(vi);
    (trace.value(args.name, args.value, args.code), ...);
    trace.endParams();
    return qvvisaIoEntry(vi, op, trace, [&](ViSessionIO *s) -> ViStatus {
      // Both a missing vtable and an empty slot report VI_ERROR_NSUP_OPER.
      if (!s->vtable || !s->vtable->oper[slot]) return VI_ERROR_NSUP_OPER;
      return reinterpret_cast<Fn>(s->vtable->oper[slot])(vi, args.value...);
    });
  });
}

}  // namespace

// Operation is ORed with the 16-bit counter, so its low 16 bits must be free for viTerminate's job
// >> 16 to find the operation again.
ViJobId qvvisaGenJobId(ViUInt32 operation) {
  ViUInt16 cur = jobCounter.load();
  ViUInt16 next;
  do {
    // Wraps 65535 to 1, skipping 0.
    next = static_cast<ViUInt16>(cur + 1);
    if (next == 0) next = 1;
  } while (!jobCounter.compare_exchange_weak(cur, next));
  return operation | next;
}

// Called as a session closes; nothing to release here.
void qvvisaIoSessionClosing(ViSessionIO *) {
  // visa/src/io keeps no per-session state of its own.
}

// Answers every job with VI_ERROR_INV_JOB_ID.
ViStatus visaTerminateFake(ViSession, ViUInt16, ViJobId) { return VI_ERROR_INV_JOB_ID; }

extern "C" VI_API ViStatus viTerminate(ViObject vi, ViUInt16 degree, ViJobId jobId) {
  return qvvisaGuarded([&] {
    QvTrace trace(VISA_OP_viTerminate, "viTerminate");
    trace.object(vi, kTrObject);
    trace.value("degree", degree, kTrUInt16);
    trace.value("jobId", jobId, kTrJobId);
    trace.endParams();
    // No lock-protected operation: the job may hold the session's operation.
    ViSessionIO *s = vi <= 0xFFFFu ? qvvisaValidateIoSession(vi, kValidateUse | kValidateNotClosing) : nullptr;
    if (!s) {
      trace.finish(VI_ERROR_INV_OBJECT);
      return VI_ERROR_INV_OBJECT;
    }
    ViStatus st;
    const ViJobId current = s->asyncJobId;
    // Only degree VI_NULL is accepted. jobId VI_NULL means the session's current asynchronous job;
    // any other id must equal it.
    if (degree != VI_NULL) {
      st = VI_ERROR_INV_DEGREE;
    } else if (jobId != VI_NULL && jobId != current) {
      st = VI_ERROR_INV_JOB_ID;
    } else {
      const ViJobId job = jobId != VI_NULL ? jobId : current;
      const visaVtbl *t = s->vtable;
      auto has = [t](int slot) { return t && t->oper[slot]; };
      auto terminate = [&]() -> ViStatus {
        // Passes the caller's jobId as given, VI_NULL included, with VI_NULL as the degree.
        return has(VISA_SLOT_Terminate) ? VISA_SLOT_FN(t, Terminate)(vi, VI_NULL, jobId) : VI_ERROR_NSUP_OPER;
      };
      // The upper 16 bits of the job id name the operation that started it. An id with 0 there
      // goes straight to the Terminate slot.
      switch (job >> 16) {
        case 0: st = terminate(); break;
        case VISA_OP_viReadAsync:
          // Without the matching asynchronous slot, the fake termination answers
          // VI_ERROR_INV_JOB_ID instead of calling Terminate.
          st = has(VISA_SLOT_ReadAsync) ? terminate() : visaTerminateFake(vi, VI_NULL, jobId);
          break;
        case VISA_OP_viWriteAsync:
          st = has(VISA_SLOT_WriteAsync) ? terminate() : visaTerminateFake(vi, VI_NULL, jobId);
          break;
        case VISA_OP_viMoveAsync:
        case VISA_OP_viMoveAsyncEx:
          // Either move slot is enough for both move operations.
          st = has(VISA_SLOT_MoveAsync) || has(VISA_SLOT_MoveAsyncEx) ? terminate()
                                                                      : visaTerminateFake(vi, VI_NULL, jobId);
          break;
        // Ids that carry any other operation are not supported.
        default: st = VI_ERROR_NSUP_OPER; break;
      }
    }
    // The session is released before the entry is finished, on every path after validation.
    qvvisaReleaseIoSession(s);
    return qvvisaFinishEntry(vi, VISA_OP_viTerminate, trace, st);
  });
}

extern "C" VI_API ViStatus viReadToFile(ViSession vi, ViConstString filename, ViUInt32 cnt, ViPUInt32 retCnt) {
  return FileEntry(vi, VISA_OP_viReadToFile, "viReadToFile", filename, cnt, retCnt, true);
}

extern "C" VI_API ViStatus viWriteFromFile(ViSession vi, ViConstString filename, ViUInt32 cnt, ViPUInt32 retCnt) {
  return FileEntry(vi, VISA_OP_viWriteFromFile, "viWriteFromFile", filename, cnt, retCnt, false);
}

extern "C" VI_API ViStatus viGpibControlREN(ViSession vi, ViUInt16 mode) {
  return PlainControl<decltype(&viGpibControlREN)>(vi, VISA_OP_viGpibControlREN, "viGpibControlREN",
                                                   VISA_SLOT_GpibControlREN, Arg{"mode", mode, kTrUInt16});
}

extern "C" VI_API ViStatus viGpibControlATN(ViSession vi, ViUInt16 mode) {
  return PlainControl<decltype(&viGpibControlATN)>(vi, VISA_OP_viGpibControlATN, "viGpibControlATN",
                                                   VISA_SLOT_GpibControlATN, Arg{"mode", mode, kTrUInt16});
}

extern "C" VI_API ViStatus viGpibSendIFC(ViSession vi) {
  // No Arg, so only the session is traced.
  return PlainControl<decltype(&viGpibSendIFC)>(vi, VISA_OP_viGpibSendIFC, "viGpibSendIFC", VISA_SLOT_GpibSendIFC);
}

extern "C" VI_API ViStatus viGpibCommand(ViSession vi, ViConstBuf cmd, ViUInt32 cnt, ViPUInt32 retCnt) {
  return qvvisaGuarded([&] {
    QvTrace trace(VISA_OP_viGpibCommand, "viGpibCommand");
    trace.object(vi);
    // The command bytes are dumped only when there is both a buffer and a length; otherwise only
    // the pointer is traced.
    if (cmd && cnt)
      trace.param("buf", cmd, 1, cnt, kTrBuf);
    else
      trace.value("buf", cmd, kTrAddr);
    trace.value("cnt", cnt, kTrUInt32);
    trace.value("retCnt", retCnt, kTrPUInt32);
    trace.endParams();
    if (retCnt) *retCnt = 0;
    return qvvisaIoEntry(vi, VISA_OP_viGpibCommand, trace, [&](ViSessionIO *s) -> ViStatus {
      auto slot = QV_SLOT(s, GpibCommand);
      if (!slot) return VI_ERROR_NSUP_OPER;
      // Checked after the slot, so a carriol without GpibCommand reports VI_ERROR_NSUP_OPER even
      // for a null buffer. A null cmd with cnt 0 is passed through.
      if (!cmd && cnt) return VI_ERROR_USER_BUF;
      ViUInt32 local = 0;
      ViUInt32 *count = retCnt ? retCnt : &local;
      const ViStatus st = slot(vi, cmd, cnt, count);
      trace.retValue("*retCnt", *count, kTrUInt32);
      return st;
    });
  });
}

extern "C" VI_API ViStatus viGpibPassControl(ViSession vi, ViUInt16 primAddr, ViUInt16 secAddr) {
  return PlainControl<decltype(&viGpibPassControl)>(vi, VISA_OP_viGpibPassControl, "viGpibPassControl",
                                                    VISA_SLOT_GpibPassControl, Arg{"primAddr", primAddr, kTrUInt16},
                                                    Arg{"secAddr", secAddr, kTrUInt16});
}

extern "C" VI_API ViStatus viVxiCommandQuery(ViSession vi, ViUInt16 mode, ViUInt32 cmd, ViPUInt32 response) {
  return qvvisaGuarded([&] {
    QvTrace trace(VISA_OP_viVxiCommandQuery, "viVxiCommandQuery");
    trace.object(vi);
    trace.value("mode", mode, kTrUInt16);
    trace.value("cmd", cmd, kTrUInt32);
    trace.value("response", response, kTrPUInt32);
    trace.endParams();
    return qvvisaIoEntry(vi, VISA_OP_viVxiCommandQuery, trace, [&](ViSessionIO *s) -> ViStatus {
      auto slot = QV_SLOT(s, VxiCommandQuery);
      if (!slot) return VI_ERROR_NSUP_OPER;
      const ViStatus st = slot(vi, mode, cmd, response);  // response passed on as given, null included
      // The response is traced only when a pointer was given and the low byte of mode is nonzero.
      if (response && (mode & 0xFF)) trace.retValue("*response", *response, kTrUInt32);
      return st;
    });
  });
}

extern "C" VI_API ViStatus viAssertUtilSignal(ViSession vi, ViUInt16 line) {
  return PlainControl<decltype(&viAssertUtilSignal)>(vi, VISA_OP_viAssertUtilSignal, "viAssertUtilSignal",
                                                     VISA_SLOT_AssertUtilSignal, Arg{"line", line, kTrUInt16});
}

extern "C" VI_API ViStatus viAssertIntrSignal(ViSession vi, ViInt16 mode, ViUInt32 statusID) {
  return PlainControl<decltype(&viAssertIntrSignal)>(vi, VISA_OP_viAssertIntrSignal, "viAssertIntrSignal",
                                                     VISA_SLOT_AssertIntrSignal, Arg{"mode", mode, kTrInt16},
                                                     Arg{"statusID", statusID, kTrUInt32});
}

extern "C" VI_API ViStatus viMapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest, ViUInt16 mode) {
  return PlainControl<decltype(&viMapTrigger)>(vi, VISA_OP_viMapTrigger, "viMapTrigger", VISA_SLOT_MapTrigger,
                                               Arg{"trigSrc", trigSrc, kTrInt16}, Arg{"trigDest", trigDest, kTrInt16},
                                               Arg{"mode", mode, kTrUInt16});
}

extern "C" VI_API ViStatus viUnmapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest) {
  return PlainControl<decltype(&viUnmapTrigger)>(vi, VISA_OP_viUnmapTrigger, "viUnmapTrigger", VISA_SLOT_UnmapTrigger,
                                                 Arg{"trigSrc", trigSrc, kTrInt16},
                                                 Arg{"trigDest", trigDest, kTrInt16});
}

extern "C" VI_API ViStatus viVxiServantResponse(ViSession vi, ViInt16 mode, ViUInt32 resp) {
  return PlainControl<decltype(&viVxiServantResponse)>(vi, VISA_OP_viVxiServantResponse, "viVxiServantResponse",
                                                       VISA_SLOT_VxiServantResponse, Arg{"mode", mode, kTrInt16},
                                                       Arg{"response", resp, kTrUInt32});
}

extern "C" VI_API ViStatus viPxiReserveTriggers(ViSession vi, ViInt16 cnt, ViAInt16 trigBuses, ViAInt16 trigLines,
                                                ViPInt16 failureIndex) {
  return qvvisaGuarded([&] {
    QvTrace trace(VISA_OP_viPxiReserveTriggers, "viPxiReserveTriggers");
    trace.object(vi);
    trace.value("cnt", cnt, kTrInt16);
    // The trace size in bytes; cnt 3 gives 6, and cnt 0 or below gives 0, which traces the
    // pointers only.
    const ViUInt32 bytes = cnt > 0 ? static_cast<ViUInt32>(cnt) * sizeof(ViInt16) : 0;
    if (trigBuses && bytes)
      trace.param("trigBuses", trigBuses, sizeof(ViInt16), bytes, kTrBuf);
    else
      trace.value("trigBuses", trigBuses, kTrAddr);
    if (trigLines && bytes)
      trace.param("trigLines", trigLines, sizeof(ViInt16), bytes, kTrBuf);
    else
      trace.value("trigLines", trigLines, kTrAddr);
    trace.value("failureIndex", failureIndex, kTrPInt16);
    trace.endParams();
    // Set to -1 before the session is checked, so it is defined on every return.
    if (failureIndex) *failureIndex = -1;
    return qvvisaIoEntry(vi, VISA_OP_viPxiReserveTriggers, trace, [&](ViSessionIO *s) -> ViStatus {
      // Unlike the other entries, buffer and length are checked before the slot, so
      // VI_ERROR_USER_BUF or VI_ERROR_INV_LENGTH comes ahead of VI_ERROR_NSUP_OPER.
      if (!trigBuses || !trigLines) return VI_ERROR_USER_BUF;
      if (cnt < 1) return VI_ERROR_INV_LENGTH;
      auto slot = QV_SLOT(s, PxiReserveTriggers);
      if (!slot) return VI_ERROR_NSUP_OPER;
      const ViStatus st = slot(vi, cnt, trigBuses, trigLines, failureIndex);
      if (failureIndex) trace.retValue("*failureIndex", *failureIndex, kTrInt16);
      return st;
    });
  });
}

namespace {

// Traces the session and the five setup fields shared by both USB control entries, in the order
// they are passed.
void TraceUsbSetup(QvTrace &trace, ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue,
                   ViUInt16 wIndex, ViUInt16 wLength) {
  trace.object(vi);
  trace.value("bmRequestType", bmRequestType, kTrInt16);
  trace.value("bRequest", bRequest, kTrInt16);
  trace.value("wValue", wValue, kTrUInt16);
  trace.value("wIndex", wIndex, kTrUInt16);
  trace.value("wLength", wLength, kTrUInt16);
}

}  // namespace

extern "C" VI_API ViStatus viUsbControlOut(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue,
                                           ViUInt16 wIndex, ViUInt16 wLength, ViConstBuf buf) {
  return qvvisaGuarded([&] {
    QvTrace trace(VISA_OP_viUsbControlOut, "viUsbControlOut");
    TraceUsbSetup(trace, vi, bmRequestType, bRequest, wValue, wIndex, wLength);
    if (buf && wLength)
      trace.param("buf", buf, 1, wLength, kTrBuf);
    else
      trace.value("buf", buf, kTrAddr);
    trace.endParams();
    return qvvisaIoEntry(vi, VISA_OP_viUsbControlOut, trace, [&](ViSessionIO *s) -> ViStatus {
      auto slot = QV_SLOT(s, UsbControlOut);
      if (!slot) return VI_ERROR_NSUP_OPER;
      // A null buffer is refused only when wLength asks for data.
      if (!buf && wLength) return VI_ERROR_USER_BUF;
      return slot(vi, bmRequestType, bRequest, wValue, wIndex, wLength, buf);
    });
  });
}

extern "C" VI_API ViStatus viUsbControlIn(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest, ViUInt16 wValue,
                                          ViUInt16 wIndex, ViUInt16 wLength, ViPBuf buf, ViPUInt16 retCnt) {
  return qvvisaGuarded([&] {
    QvTrace trace(VISA_OP_viUsbControlIn, "viUsbControlIn");
    TraceUsbSetup(trace, vi, bmRequestType, bRequest, wValue, wIndex, wLength);
    trace.value("buf", buf, kTrAddr);
    trace.value("retCnt", retCnt, kTrPUInt16);
    trace.endParams();
    // Zeroed before the session is checked, as in the other counted entries.
    if (retCnt) *retCnt = 0;
    return qvvisaIoEntry(vi, VISA_OP_viUsbControlIn, trace, [&](ViSessionIO *s) -> ViStatus {
      auto slot = QV_SLOT(s, UsbControlIn);
      if (!slot) return VI_ERROR_NSUP_OPER;
      if (!buf && wLength) return VI_ERROR_USER_BUF;
      ViUInt16 local = 0;
      ViUInt16 *count = retCnt ? retCnt : &local;
      const ViStatus st = slot(vi, bmRequestType, bRequest, wValue, wIndex, wLength, buf, count);
      trace.retValue("*retCnt", *count, kTrUInt16);
      // The received bytes: never more than the buffer holds.
      const ViUInt16 shown = *count < wLength ? *count : wLength;
      if (buf && shown) trace.ret("buf", buf, 1, shown, kTrBuf);
      return st;
    });
  });
}
