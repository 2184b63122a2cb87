// Message-based I/O entries and the library's simulation of asynchronous
// reads, writes and moves for carriols that only have the synchronous slots.
#include <type_traits>

#include "internal.h"

namespace {

ViSessionIO *ioSessionOf(ViSession vi) { return static_cast<ViSessionIO *>(visaGetSesnImpl(vi)); }

// Either record may be null and is then skipped; each non-null one gets the same buffer, count,
// job and status, so both carry identical completion data.
void fillCompletion(implViEventPublic *q, implViEventPublic *h, void *buffer, ViUInt64 count, ViJobId job,
                    ViStatus status) {
  for (implViEventPublic *r : {q, h}) {
    if (!r) continue;
    r->buffer = buffer;
    r->count.retCount = count;
    r->jobId = job;
    r->status = status;
  }
}

// The simulation of an asynchronous read or write: the synchronous slot runs
// now and its result is raised as the job's completion event.
template <class Fn, class Buf>
ViStatus transferAsJob(ViSession vi, int slot, Buf buf, ViUInt32 cnt, ViPJobId jobId) {
  // visaGetSesnImpl reads the slot with no use taken, so this pointer is only looked up, not held;
  // it is null for a handle with bits 12-15 set.
  ViSessionIO *s = ioSessionOf(vi);
  // These checks come before visaCreateEvent, so an unsupported slot returns without creating an
  // event.
  if (!s || !s->vtable || !s->vtable->oper[slot]) return VI_ERROR_NSUP_OPER;
  implViEventPublic *q = nullptr, *h = nullptr;
  // The event exists before the transfer runs, so a queue failure returns without having moved any
  // data.
  if (visaCreateEvent(vi, VI_EVENT_IO_COMPLETION, &q, &h) != VI_SUCCESS) return VI_ERROR_QUEUE_ERROR;
  ViUInt32 ret = 0;
  // The synchronous slot is cast to the viRead or viWrite signature given as Fn; ret collects its
  // count.
  ViStatus st = reinterpret_cast<Fn>(s->vtable->oper[slot])(vi, buf, cnt, &ret);
  // The const_cast lets a write's ViConstBuf fill the event's buffer field. The job is read from
  // *jobId, which asyncEntry has already set, or is 0 without one. The slot's status, even a
  // failure, goes into the event.
  fillCompletion(q, h, const_cast<ViByte *>(buf), ret, jobId ? *jobId : 0, st);
  visaRaiseEvent(vi, q, h);
  // The result is VI_SUCCESS_SYNC whatever the slot returned: a read that timed out still gives
  // VI_SUCCESS_SYNC here, and the timeout status arrives only in the completion event.
  return VI_SUCCESS_SYNC;
}

template <class Start>
ViStatus asyncEntry(ViSession vi, ViUInt16 op, QvTrace &tr, int slot, bool nullBuffer, ViPJobId jobId, Start &&start) {
  // The output is cleared first, so every early return leaves *jobId at 0.
  if (jobId) *jobId = 0;
  ViSessionIO *s = nullptr;
  ViUInt16 entered = 0;
  ViStatus st = qvvisaEnterEntry(vi, tr, &entered, &s);
  if (st < VI_SUCCESS) return st;
  // The order decides which error wins: a session without the slot reports VI_ERROR_NSUP_OPER even
  // for a null buffer, and a nonzero asyncJobId (one job already pending) is checked last.
  if (!s->vtable || !s->vtable->oper[slot]) st = VI_ERROR_NSUP_OPER;
  else if (nullBuffer) st = VI_ERROR_USER_BUF;
  else if (s->asyncJobId != 0) st = VI_ERROR_IN_PROGRESS;
  // An early error gives back what qvvisaEnterEntry took, using its entered value, before the
  // entry is finished and traced.
  if (st < VI_SUCCESS) {
    qvvisaExitLockOperImpl(s, entered);
    return qvvisaFinishEntry(vi, op, tr, st);
  }
  // The operation code goes into the upper 16 bits of the seed given to qvvisaGenJobId, e.g. op
  // 0x0012 gives 0x00120000.
  ViJobId job = qvvisaGenJobId(ViUInt32(op) << 16);
  // The job is recorded on the session before start runs, so a second async call meanwhile gets
  // VI_ERROR_IN_PROGRESS.
  s->asyncJobId = job;
  if (jobId) *jobId = job;
  // start receives the address of the local copy, which the simulated transfers read back when
  // they fill the completion event.
  st = start(s, &job);
  if (st < VI_SUCCESS) {
    // The job never started: end its operation here (a completion already ended it otherwise).
    if (s->asyncJobId != 0) {
      s->asyncJobId = 0;
      qvvisaExitLockOperImpl(s, entered);
    }
    // A job that failed to start is reported to the caller as 0.
    if (jobId) *jobId = 0;
  }
  // The job is traced on every path, so a failed start shows as 0.
  if (jobId) tr.retValue("*jobId", *jobId, kTrJobId);
  return qvvisaFinishEntry(vi, op, tr, st);
}

// Starts an asynchronous read or write through its slot. A carriol slot that
// answers VI_ERROR_NIMPL_OPER hands the job to the library's simulation.
template <class Buf>
ViStatus startTransfer(ViSession vi, ViSessionIO *s, int slot, ViStatus (*fake)(ViSession, Buf, ViUInt32, ViPJobId),
                       Buf buf, ViUInt32 cnt, ViJobId *job) {
  // The async slot gets the same buffer and count plus the job pointer.
  visaProc p = s->vtable->oper[slot];
  ViStatus st = reinterpret_cast<decltype(fake)>(p)(vi, buf, cnt, job);
  // Only a VI_ERROR_NIMPL_OPER answer falls back to the simulation, and the qvvisaIsAsyncFake test
  // keeps a slot that already holds the simulation from being run a second time.
  if (st == VI_ERROR_NIMPL_OPER && !qvvisaIsAsyncFake(p)) st = fake(vi, buf, cnt, job);
  return st;
}

// The parameters of the read and write entries: the buffer, the count and
// the output (retCnt or jobId); a write also shows the bytes it sends.
template <class Buf, class Out>
void traceTransfer(QvTrace &tr, ViSession vi, Buf buf, ViUInt32 cnt, const char *outName, Out out, int outCode,
                   bool sends) {
  // Parameters are traced in call order; a write also dumps its cnt outgoing bytes, but only when
  // buf is non-null and cnt nonzero.
  tr.object(vi);
  tr.value("buf", buf, kTrBuf);
  tr.value("cnt", cnt, kTrUInt32);
  tr.value(outName, out, outCode);
  if (sends && buf && cnt) tr.param("buf", buf, 1, cnt, kTrBuf);
  tr.endParams();
}

ViStatus qvvisaMoveAsyncImpl(bool ex, ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth,
                             ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize srcLength,
                             ViPJobId jobId) {
  // The session is looked up with no use taken; a missing session or table returns
  // VI_ERROR_INV_OBJECT before any event exists.
  ViSessionIO *s = ioSessionOf(vi);
  if (!s || !s->vtable) return VI_ERROR_INV_OBJECT;
  void *local = nullptr;
  // The event buffer is whichever side lies in VI_LOCAL_SPACE, preferring the source: a local
  // source gives srcOffset as a pointer, a local destination destOffset, and neither gives null.
  if (srcSpace != VI_LOCAL_SPACE) local = destSpace == VI_LOCAL_SPACE ? reinterpret_cast<void *>(destOffset) : nullptr;
  else local = reinterpret_cast<void *>(srcOffset);
  implViEventPublic *q = nullptr, *h = nullptr;
  if (visaCreateEvent(vi, VI_EVENT_IO_COMPLETION, &q, &h) != VI_SUCCESS) return VI_ERROR_QUEUE_ERROR;
  // viMove and viMoveEx share one C signature on this 64-bit build.
  static_assert(std::is_same_v<decltype(&viMove), decltype(&viMoveEx)>);
  // ex picks the MoveEx slot, otherwise Move; both are called through the viMoveEx signature that
  // the static_assert checks.
  const visaProc move = s->vtable->oper[ex ? VISA_SLOT_MoveEx : VISA_SLOT_Move];
  // A missing slot is reported as VI_ERROR_NSUP_OPER inside the event rather than as the return
  // value.
  const ViStatus st = move ? reinterpret_cast<decltype(&viMoveEx)>(move)(vi, srcSpace, srcOffset, srcWidth, destSpace,
                                                                          destOffset, destWidth, srcLength)
                           : VI_ERROR_NSUP_OPER;
  // The count is srcLength only on success, so a failed move of 64 elements reports 0.
  fillCompletion(q, h, local, st >= VI_SUCCESS ? srcLength : 0, jobId ? *jobId : 0, st);
  visaRaiseEvent(vi, q, h);
  // As with reads and writes, the move's own status travels in the event and the call itself
  // returns VI_SUCCESS_SYNC.
  return VI_SUCCESS_SYNC;
}

}  // namespace

// The four simulation entries are told apart by address; a null slot is never one of them.
int qvvisaIsAsyncFake(visaProc p) {
  return p && (p == reinterpret_cast<visaProc>(&visaReadAsyncFake) ||
               p == reinterpret_cast<visaProc>(&visaWriteAsyncFake) ||
               p == reinterpret_cast<visaProc>(&visaMoveAsyncFake) ||
               p == reinterpret_cast<visaProc>(&visaMoveAsyncExFake));
}

// The simulation runs the session's synchronous Read slot through transferAsJob and raises the
// result as the job's completion event.
extern "C" QV_EXPORT ViStatus visaReadAsyncFake(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId) {
  return transferAsJob<decltype(&viRead)>(vi, VISA_SLOT_Read, buf, cnt, jobId);
}

extern "C" QV_EXPORT ViStatus visaWriteAsyncFake(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId) {
  return transferAsJob<decltype(&viWrite)>(vi, VISA_SLOT_Write, buf, cnt, jobId);
}

// The two move simulations differ only in the ex flag, which selects the Move or MoveEx slot.
extern "C" QV_EXPORT ViStatus visaMoveAsyncFake(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset,
                                                ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress destOffset,
                                                ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId) {
  return qvvisaMoveAsyncImpl(false, vi, srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, srcLength,
                             jobId);
}

extern "C" QV_EXPORT ViStatus visaMoveAsyncExFake(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
                                                  ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset,
                                                  ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId) {
  return qvvisaMoveAsyncImpl(true, vi, srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, srcLength,
                             jobId);
}

extern "C" QV_EXPORT ViStatus viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  QvTrace tr(VISA_OP_viRead, "viRead");
  traceTransfer(tr, vi, buf, cnt, "retCnt", retCnt, kTrPUInt32, false);
  // retCnt is zeroed before validation, so every failure path reports 0 bytes.
  if (retCnt) *retCnt = 0;
  ViUInt32 local = 0;
  // With a null retCnt the slot still gets a valid count pointer, the local one.
  ViUInt32 *ret = retCnt ? retCnt : &local;
  return qvvisaIoEntry(vi, VISA_OP_viRead, tr, [&](ViSessionIO *s) -> ViStatus {
    auto slot = QV_SLOT(s, Read);
    // Check order: missing slot, then null buffer with a nonzero count, then a zero count, which
    // returns VI_SUCCESS_MAX_CNT without calling the slot.
    if (!slot) return VI_ERROR_NSUP_OPER;
    if (!buf && cnt > 0) return VI_ERROR_USER_BUF;
    if (cnt == 0) return VI_SUCCESS_MAX_CNT;
    ViStatus st = slot(vi, buf, cnt, ret);
    if (*ret > cnt) *ret = cnt;  // a carriol never reports more than the buffer holds
    tr.retValue("*retCnt", *ret, kTrUInt32);
    // Only the bytes reported received, after clamping, are traced.
    if (*ret) tr.ret("buf", buf, 1, *ret, kTrBuf);
    return st;
  });
}

extern "C" QV_EXPORT ViStatus viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  QvTrace tr(VISA_OP_viWrite, "viWrite");
  traceTransfer(tr, vi, buf, cnt, "retCnt", retCnt, kTrPUInt32, true);
  // Unlike viRead there is no zero-count shortcut: a write of 0 bytes reaches the slot, and its
  // count is not clamped.
  if (retCnt) *retCnt = 0;
  ViUInt32 local = 0;
  ViUInt32 *ret = retCnt ? retCnt : &local;
  return qvvisaIoEntry(vi, VISA_OP_viWrite, tr, [&](ViSessionIO *s) -> ViStatus {
    auto slot = QV_SLOT(s, Write);
    if (!slot) return VI_ERROR_NSUP_OPER;
    if (!buf && cnt > 0) return VI_ERROR_USER_BUF;
    ViStatus st = slot(vi, buf, cnt, ret);
    tr.retValue("*retCnt", *ret, kTrUInt32);
    return st;
  });
}

extern "C" QV_EXPORT ViStatus viReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId) {
  QvTrace tr(VISA_OP_viReadAsync, "viReadAsync");
  traceTransfer(tr, vi, buf, cnt, "jobId", jobId, kTrPJobId, false);
  // A null buffer counts as invalid only with a nonzero count, so a zero-length read with no
  // buffer may start.
  return asyncEntry(vi, VISA_OP_viReadAsync, tr, VISA_SLOT_ReadAsync, !buf && cnt > 0, jobId,
                    [&](ViSessionIO *s, ViJobId *job) {
                      // After viOpen the ReadAsync slot may hold visaReadAsyncFake, put there by
                      // fillAsyncSlots when the carriol left it empty.
                      return startTransfer(vi, s, VISA_SLOT_ReadAsync, visaReadAsyncFake, buf, cnt, job);
                    });
}

extern "C" QV_EXPORT ViStatus viWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId) {
  QvTrace tr(VISA_OP_viWriteAsync, "viWriteAsync");
  traceTransfer(tr, vi, buf, cnt, "jobId", jobId, kTrPJobId, true);
  return asyncEntry(vi, VISA_OP_viWriteAsync, tr, VISA_SLOT_WriteAsync, !buf && cnt > 0, jobId,
                    [&](ViSessionIO *s, ViJobId *job) {
                      return startTransfer(vi, s, VISA_SLOT_WriteAsync, visaWriteAsyncFake, buf, cnt, job);
                    });
}

extern "C" QV_EXPORT ViStatus viAssertTrigger(ViSession vi, ViUInt16 protocol) {
  QvTrace tr(VISA_OP_viAssertTrigger, "viAssertTrigger");
  tr.object(vi);
  tr.value("protocol", protocol, kTrUInt16);
  tr.endParams();
  return qvvisaIoEntry(vi, VISA_OP_viAssertTrigger, tr, [&](ViSessionIO *s) -> ViStatus {
    auto slot = QV_SLOT(s, AssertTrigger);
    // The protocol is passed to the slot unchecked.
    return slot ? slot(vi, protocol) : VI_ERROR_NSUP_OPER;
  });
}

extern "C" QV_EXPORT ViStatus viReadSTB(ViSession vi, ViPUInt16 status) {
  QvTrace tr(VISA_OP_viReadSTB, "viReadSTB");
  tr.object(vi);
  tr.value("status", status, kTrPUInt16);
  tr.endParams();
  return qvvisaIoEntry(vi, VISA_OP_viReadSTB, tr, [&](ViSessionIO *s) -> ViStatus {
    auto slot = QV_SLOT(s, ReadSTB);
    if (!slot) return VI_ERROR_NSUP_OPER;
    // A missing slot is reported before a null status pointer.
    if (!status) return VI_ERROR_USER_BUF;
    ViStatus st = slot(vi, status);
    tr.retValue("*status", *status, kTrUInt16);
    return st;
  });
}

extern "C" QV_EXPORT ViStatus viClear(ViSession vi) {
  QvTrace tr(VISA_OP_viClear, "viClear");
  tr.object(vi);
  tr.endParams();
  return qvvisaIoEntry(vi, VISA_OP_viClear, tr, [&](ViSessionIO *s) -> ViStatus {
    auto slot = QV_SLOT(s, Clear);
    if (!slot) return VI_ERROR_NSUP_OPER;
    ViStatus st = slot(vi);
    // Buffers are discarded only when the clear succeeded, warnings included.
    if (st >= VI_SUCCESS) {
      // Both the read and write buffers are discarded once the device is cleared.
      ViStatus fl = qvvisaFlush(s, VI_READ_BUF_DISCARD | VI_WRITE_BUF_DISCARD, 0xFFFF);
      // Any flush result other than VI_SUCCESS, a warning too, replaces the slot's status.
      if (fl != VI_SUCCESS) st = fl;
    }
    return st;
  });
}

int qvvisaIsSlotSimulated(visaVtbl *table, int slot) {
  // An out-of-range slot index or a null table counts as not simulated.
  return table && slot >= 0 && slot < VISA_NUM_SLOTS && qvvisaIsAsyncFake(table->oper[slot]);
}
