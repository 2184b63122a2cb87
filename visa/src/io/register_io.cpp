// Register-based I/O entries: single accesses, block moves, moves between
// two spaces, window mapping with peek and poke, device memory.
//
// The library does no register access itself: each entry checks its
// arguments and calls one slot of the session's table. It chooses between a
// slot and its Ex twin (64-bit offsets): an Ex entry falls back on the
// non-Ex slot only for offsets that fit in 32 bits; a non-Ex entry hands its
// offset to the Ex slot unchecked.

#include <new>
#include <initializer_list>
#include <type_traits>

#include "io.h"
#include "kept_operation.h"

namespace {

// Largest offset a non-Ex slot is handed when an Ex entry falls back on it. Choose rejects any
// offset above it with VI_ERROR_NSUP_OFFSET.
constexpr ViUInt64 kMax32 = 0xFFFFFFFFull;

// On this 64-bit build a slot and its Ex twin have one C signature.
static_assert(std::is_same_v<decltype(&viIn8), decltype(&viIn8Ex)>);
// Because each pair shares one signature, Choose can cast either slot of a pair to the single
// function-pointer type an entry declares, whichever slot it ends up taking.
static_assert(std::is_same_v<decltype(&viMoveIn32), decltype(&viMoveIn32Ex)>);
static_assert(std::is_same_v<decltype(&viMove), decltype(&viMoveEx)>);
static_assert(std::is_same_v<decltype(&viMoveAsync), decltype(&viMoveAsyncEx)>);
static_assert(std::is_same_v<decltype(&viMapAddress), decltype(&viMapAddressEx)>);
static_assert(std::is_same_v<decltype(&viMemAlloc), decltype(&viMemAllocEx)>);
static_assert(std::is_same_v<decltype(&viMemFree), decltype(&viMemFreeEx)>);

// Which slot an entry calls: `first`, else `fallback` (-1: none). With
// `offsetRule` the fallback takes only offsets of at most 32 bits.
struct SlotChoice {
  // Table index of the slot tried first. If it is filled, it is taken whatever the offsets are.
  int first;
  // Table index tried only when `first` is empty. A negative value means there is nothing to fall
  // back on.
  int fallback;
  // Set by the Ex entries only. Non-Ex entries pass false, so their offsets reach the Ex slot
  // without a range check.
  bool offsetRule;
};

// Picks the entry's slot from the session table and casts it to Fn. `out` is written only on
// success. Example: viIn8Ex at offset 0x100000000 with only the In8 slot filled returns
// VI_ERROR_NSUP_OFFSET; at offset 0x100 it gets In8.
template <class Fn>
ViStatus Choose(const ViSessionIO *s, SlotChoice c, std::initializer_list<ViUInt64> offsets, Fn *out) {
  const visaVtbl *t = s->vtable;
  // A null table reads as a table with no slots, so the call ends in VI_ERROR_NSUP_OPER.
  if (t && t->oper[c.first]) {
    *out = reinterpret_cast<Fn>(t->oper[c.first]);
    return VI_SUCCESS;
  }
  if (t && c.fallback >= 0 && t->oper[c.fallback]) {
    // Every offset in the list is checked. A two-space move therefore cannot fall back if either
    // its source or its destination offset exceeds 32 bits.
    if (c.offsetRule)
      for (ViUInt64 o : offsets)
        if (o > kMax32) return VI_ERROR_NSUP_OFFSET;
    *out = reinterpret_cast<Fn>(t->oper[c.fallback]);
    return VI_SUCCESS;
  }
  return VI_ERROR_NSUP_OPER;
}

// Chooses the trace code by size alone, so any 8-byte type is traced as kTrUInt64.
template <class T>
constexpr int TraceCode() {
  if constexpr (sizeof(T) == 1) return kTrUInt8;
  else if constexpr (sizeof(T) == 2) return kTrUInt16;
  else if constexpr (sizeof(T) == 4) return kTrUInt32;
  else return kTrUInt64;
}

// Byte length of `count` elements of `width` bytes for the trace, capped to
// what the trace record can carry.
ViUInt32 TraceBytes(ViUInt64 count, ViUInt32 width) {
  // Largest whole multiple of width that fits in 32 bits. Width 8 gives 0xFFFFFFF8 and width 2
  // gives 0xFFFFFFFE. Callers pass only 1, 2, 4 or 8, so width is never zero.
  const ViUInt64 cap = 0xFFFFFFFFull / width * width;
  // Compares count with cap/width before multiplying, so count*width never overflows. Example:
  // width 4 and count 0x40000000 exceeds 0x3FFFFFFF, so the result is capped at 0xFFFFFFFC.
  const ViUInt64 bytes = count > cap / width ? cap : count * width;
  return static_cast<ViUInt32>(bytes);
}

// ---------------------------------------------------------------- In / Out

template <class T>
ViStatus InEntry(ViSession vi, ViUInt16 op, const char *name, SlotChoice c, ViUInt16 space, ViUInt64 offset,
                 T *value) {
  // Parameters are traced before qvvisaIoEntry sees the session, so a call it rejects is still
  // recorded. The lambda receives the session and does the null check, the slot choice and the
  // call.
  return qvvisaGuarded([&] {
    QvTrace trace(op, name);
    trace.object(vi);
    trace.value("space", space, kTrUInt16);
    trace.value("offset", offset, kTrBusAddress);
    // Only the pointer is traced here. The value it points to is traced after the slot returns.
    trace.value("value", value, kTrAddr);
    trace.endParams();
    return qvvisaIoEntry(vi, op, trace, [&](ViSessionIO *s) -> ViStatus {
      // Tested inside the session callback, after the parameters are already traced.
      if (!value) return VI_ERROR_USER_BUF;
      ViStatus (*slot)(ViSession, ViUInt16, ViUInt64, T *) = nullptr;
      const ViStatus st = Choose(s, c, {offset}, &slot);
      if (st < VI_SUCCESS) return st;
      const ViStatus r = slot(vi, space, offset, value);
      // Traced whatever status the slot returned, so a failed read records whatever the slot left
      // in *value.
      trace.retValue("*value", *value, TraceCode<T>());
      return r;
    });
  });
}

template <class T>
ViStatus OutEntry(ViSession vi, ViUInt16 op, const char *name, SlotChoice c, ViUInt16 space, ViUInt64 offset,
                  T value) {
  // Same shape as InEntry, but the value is passed by copy. There is no buffer to check and
  // nothing to trace after the call.
  return qvvisaGuarded([&] {
    QvTrace trace(op, name);
    trace.object(vi);
    trace.value("space", space, kTrUInt16);
    trace.value("offset", offset, kTrBusAddress);
    trace.value("value", value, TraceCode<T>());
    trace.endParams();
    return qvvisaIoEntry(vi, op, trace, [&](ViSessionIO *s) -> ViStatus {
      ViStatus (*slot)(ViSession, ViUInt16, ViUInt64, T) = nullptr;
      const ViStatus st = Choose(s, c, {offset}, &slot);
      return st < VI_SUCCESS ? st : slot(vi, space, offset, value);
    });
  });
}

// ---------------------------------------------------------------- block moves

template <class T>
ViStatus MoveInOutEntry(ViSession vi, ViUInt16 op, const char *name, SlotChoice c, bool out, ViUInt16 space,
                        ViUInt64 offset, ViBusSize count, T *buf) {
  return qvvisaGuarded([&] {
    QvTrace trace(op, name);
    trace.object(vi);
    trace.value("space", space, kTrUInt16);
    trace.value("offset", offset, kTrBusAddress);
    trace.value("count", count, kTrBusSize);
    // For moves out, the buffer's bytes are dumped before the call. A null buffer or zero count
    // traces only the pointer, since there are no bytes to show.
    if (out && buf && count)
      trace.param("buf", buf, sizeof(T), TraceBytes(count, sizeof(T)), kTrBuf);
    else
      trace.value("buf", buf, kTrAddr);
    trace.endParams();
    return qvvisaIoEntry(vi, op, trace, [&](ViSessionIO *s) -> ViStatus {
      // A null buffer is accepted when count is zero, and the slot is then called with it.
      if (!buf && count) return VI_ERROR_USER_BUF;
      ViStatus (*slot)(ViSession, ViUInt16, ViUInt64, ViBusSize, T *) = nullptr;
      const ViStatus st = Choose(s, c, {offset}, &slot);
      if (st < VI_SUCCESS) return st;
      const ViStatus r = slot(vi, space, offset, count, buf);
      // For moves in, the bytes are dumped after the call, whatever status r holds.
      if (!out && buf && count) trace.ret("buf", buf, sizeof(T), TraceBytes(count, sizeof(T)), kTrBuf);
      return r;
    });
  });
}

// ---------------------------------------------------------------- two-space moves

bool LocalBufferMissing(ViUInt16 srcSpace, ViUInt64 srcOffset, ViUInt16 dstSpace, ViUInt64 dstOffset) {
  // In local space the offset is a user pointer, so zero there means no buffer. Offset zero in any
  // other space is passed on as a bus address.
  return (srcSpace == VI_LOCAL_SPACE && srcOffset == 0) || (dstSpace == VI_LOCAL_SPACE && dstOffset == 0);
}

// Only these widths get a buffer dump, which also keeps the width handed to TraceBytes nonzero.
bool TraceableWidth(ViUInt16 w) { return w == 1 || w == 2 || w == 4 || w == 8; }

// Used by both the synchronous and the asynchronous move. The source bytes are dumped only for
// local memory with a nonzero address, a nonzero length and a traceable width; otherwise the
// offset is traced as a bus address.
void TraceMoveParams(QvTrace &trace, ViSession vi, ViUInt16 srcSpace, ViUInt64 srcOffset, ViUInt16 srcWidth,
                     ViUInt16 dstSpace, ViUInt64 dstOffset, ViUInt16 dstWidth, ViBusSize length) {
  trace.object(vi);
  trace.value("srcSpace", srcSpace, kTrUInt16);
  if (srcSpace == VI_LOCAL_SPACE && srcOffset && length && TraceableWidth(srcWidth))
    trace.param("srcOffset", reinterpret_cast<const void *>(srcOffset), srcWidth, TraceBytes(length, srcWidth),
                kTrBuf);
  else
    trace.value("srcOffset", srcOffset, kTrBusAddress);
  trace.value("srcWidth", srcWidth, kTrUInt16);
  trace.value("dstSpace", dstSpace, kTrUInt16);
  trace.value("dstOffset", dstOffset, kTrBusAddress);
  trace.value("dstWidth", dstWidth, kTrUInt16);
  // Length counts elements of srcWidth; TraceBytes multiplies it by the width to get bytes.
  trace.value("srcLength", length, kTrBusSize);
}

// Choose gets both offsets, so viMoveEx falls back on the Move slot only when both fit in 32 bits.
ViStatus MoveEntry(ViSession vi, ViUInt16 op, const char *name, SlotChoice c, ViUInt16 srcSpace, ViUInt64 srcOffset,
                   ViUInt16 srcWidth, ViUInt16 dstSpace, ViUInt64 dstOffset, ViUInt16 dstWidth, ViBusSize length) {
  return qvvisaGuarded([&] {
    QvTrace trace(op, name);
    TraceMoveParams(trace, vi, srcSpace, srcOffset, srcWidth, dstSpace, dstOffset, dstWidth, length);
    trace.endParams();
    return qvvisaIoEntry(vi, op, trace, [&](ViSessionIO *s) -> ViStatus {
      if (LocalBufferMissing(srcSpace, srcOffset, dstSpace, dstOffset)) return VI_ERROR_USER_BUF;
      decltype(&viMove) slot = nullptr;
      const ViStatus st = Choose(s, c, {srcOffset, dstOffset}, &slot);
      if (st < VI_SUCCESS) return st;
      const ViStatus r = slot(vi, srcSpace, srcOffset, srcWidth, dstSpace, dstOffset, dstWidth, length);
      // The destination is dumped only on success and only for local memory. Its byte count uses
      // dstWidth with the source element count.
      if (r >= VI_SUCCESS && dstSpace == VI_LOCAL_SPACE && length && TraceableWidth(dstWidth))
        trace.ret("dstOffset", reinterpret_cast<const void *>(dstOffset), dstWidth, TraceBytes(length, dstWidth),
                  kTrBuf);
      return r;
    });
  });
}

// Enters the operation itself rather than through qvvisaIoEntry, because on success the operation
// must stay entered after return until the job completes.
ViStatus MoveAsyncEntry(ViSession vi, ViUInt16 op, const char *name, SlotChoice c, ViUInt16 srcSpace,
                        ViUInt64 srcOffset, ViUInt16 srcWidth, ViUInt16 dstSpace, ViUInt64 dstOffset,
                        ViUInt16 dstWidth, ViBusSize length, ViPJobId jobId) {
  return qvvisaGuarded([&] {
    QvTrace trace(op, name);
    TraceMoveParams(trace, vi, srcSpace, srcOffset, srcWidth, dstSpace, dstOffset, dstWidth, length);
    trace.value("jobId", jobId, kTrPJobId);
    trace.endParams();

    ViSessionIO *s = nullptr;
    ViUInt16 entered = 0;
    ViStatus st = qvvisaEnterEntry(vi, trace, &entered, &s);
    if (st < VI_SUCCESS) return st;
    const visaVtbl *t = s->vtable;
    // Accepts either slot at this stage. The 32-bit rule for the fallback is applied later, when
    // Choose runs.
    if (!t || (!t->oper[VISA_SLOT_MoveAsync] && !t->oper[VISA_SLOT_MoveAsyncEx]))
      st = VI_ERROR_NSUP_OPER;
    else if (LocalBufferMissing(srcSpace, srcOffset, dstSpace, dstOffset))
      st = VI_ERROR_USER_BUF;
    else if (s->asyncJobId != 0)
      st = VI_ERROR_IN_PROGRESS;
    // Each early failure leaves the entered operation before finishing, and no job id is
    // generated.
    if (st < VI_SUCCESS) {
      qvvisaExitLockOperImpl(s, entered);
      return qvvisaFinishEntry(vi, op, trace, st);
    }

    // The carriol reports this id in the job's completion event.
    ViJobId job = qvvisaGenJobId(static_cast<ViUInt32>(op) << 16);
    // Recorded on the session before the slot runs. The caller's jobId is filled before the slot
    // is even chosen, so the caller gets an id on failure too.
    s->asyncJobId = job;
    if (jobId) *jobId = job;
    decltype(&viMoveAsync) slot = nullptr;
    st = Choose(s, c, {srcOffset, dstOffset}, &slot);
    if (st >= VI_SUCCESS)
      st = slot(vi, srcSpace, srcOffset, srcWidth, dstSpace, dstOffset, dstWidth, length, &job);
    if (st < VI_SUCCESS) {
      // The job never started; a completion raised by the slot has ended
      // its operation already.
      if (s->asyncJobId != 0) {
        // Clearing the id and leaving are done together under the test, so the operation is left
        // at most once on this path.
        s->asyncJobId = 0;
        qvvisaExitLockOperImpl(s, entered);
      }
    } else {
      // The operation stays entered until the job's completion is raised.
      qvvisaKeepOperation(s, entered);
    }
    // Traced on failure as well, holding the generated id.
    if (jobId) trace.retValue("*jobId", *jobId, kTrJobId);
    return qvvisaFinishEntry(vi, op, trace, st);
  });
}

// ---------------------------------------------------------------- mapping

ViStatus MapEntry(ViSession vi, ViUInt16 op, const char *name, SlotChoice c, ViUInt16 space, ViUInt64 offset,
                  ViBusSize size, ViUInt16 access, ViAddr suggested, ViPAddr address) {
  // Enters the operation itself like the asynchronous move, since a successful map keeps it
  // entered until viUnmapAddress.
  return qvvisaGuarded([&] {
    QvTrace trace(op, name);
    trace.object(vi);
    trace.value("mapSpace", space, kTrUInt16);
    trace.value("mapOffset", offset, kTrBusAddress);
    trace.value("size", size, kTrBusSize);
    trace.value("access", access, kTrUInt16);
    trace.value("suggested", suggested, kTrAddr);
    trace.value("address", address, kTrPAddr);
    trace.endParams();
    // Cleared before the session is checked, so any failure before the slot runs leaves the
    // caller's pointer null.
    if (address) *address = nullptr;

    ViSessionIO *s = nullptr;
    ViUInt16 entered = 0;
    ViStatus st = qvvisaEnterEntry(vi, trace, &entered, &s);
    if (st < VI_SUCCESS) return st;
    decltype(&viMapAddress) slot = nullptr;
    // Checks run in order: output pointer, then an existing window, then slot choice. The first
    // failure sets st.
    if (!address)
      st = VI_ERROR_USER_BUF;
    else if (s->windowMapped)
      st = VI_ERROR_WINDOW_MAPPED;
    else
      st = Choose(s, c, {offset}, &slot);
    // slot is null only when st has already failed, so this call is skipped in exactly those
    // cases.
    if (st >= VI_SUCCESS) st = slot(vi, space, offset, size, access, suggested, address);
    if (st >= VI_SUCCESS) {
      // One window per session; it holds the session's operation until unmapped.
      s->windowMapped = 1;
      qvvisaKeepOperation(s, entered);
    } else {
      // A failed map leaves the operation at once and does not touch windowMapped.
      qvvisaExitLockOperImpl(s, entered);
    }
    if (address) trace.retValue("*address", *address, kTrAddr);
    return qvvisaFinishEntry(vi, op, trace, st);
  });
}

// ---------------------------------------------------------------- peek / poke

// The session whose window a peek or poke goes through, or null.
ViSessionIO *MappedSession(ViSession vi, int slot) {
  // Checks the handle by magic and object type only. It neither enters the operation nor takes a
  // reference. Returns null if the handle is not a session, the slot is empty, or no window is
  // mapped.
  visaSessionPublic *pub = visaGetSesnImpl(vi);
  if (!pub || pub->magic != VISA_OBJ_MAGIC || pub->objectType != kObjSession) return nullptr;
  auto *s = static_cast<ViSessionIO *>(pub);
  if (!s->vtable || !s->vtable->oper[slot] || !s->windowMapped) return nullptr;
  return s;
}

template <class T>
void PeekEntry(ViSession vi, ViUInt16 op, const char *name, int slotIndex, ViAddr address, T *value) {
  // Peek returns nothing, so every exception is swallowed. Failure shows only in the trace,
  // through finishNoStatus(false).
  try {
    // The session is looked up before the trace opens, and the result decides both the call and
    // the traced outcome.
    ViSessionIO *s = MappedSession(vi, slotIndex);
    QvTrace trace(op, name);
    trace.object(vi);
    trace.value("address", address, kTrAddr);
    trace.value("value", value, kTrAddr);
    trace.endParams();
    if (s) {
      // Calls the slot directly with the caller's address and pointer. This entry checks neither
      // of them.
      reinterpret_cast<void (*)(ViSession, ViAddr, T *)>(s->vtable->oper[slotIndex])(vi, address, value);
      if (value) trace.retValue("*value", *value, TraceCode<T>());
    }
    trace.finishNoStatus(s != nullptr);
  } catch (...) {
  }
}

template <class T>
void PokeEntry(ViSession vi, ViUInt16 op, const char *name, int slotIndex, ViAddr address, T value) {
  // Mirror of PeekEntry. With no mapped window the slot is skipped and the value dropped; the
  // caller gets no return status, and the outcome is recorded only through finishNoStatus.
  try {
    ViSessionIO *s = MappedSession(vi, slotIndex);
    QvTrace trace(op, name);
    trace.object(vi);
    trace.value("address", address, kTrAddr);
    trace.value("value", value, TraceCode<T>());
    trace.endParams();
    if (s) reinterpret_cast<void (*)(ViSession, ViAddr, T)>(s->vtable->oper[slotIndex])(vi, address, value);
    trace.finishNoStatus(s != nullptr);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- device memory

ViStatus MemFreeEntry(ViSession vi, ViUInt16 op, const char *name, SlotChoice c, ViUInt64 offset) {
  // The offset is an input here, so an Ex free reaches the plain slot only when the offset fits in
  // 32 bits.
  return qvvisaGuarded([&] {
    QvTrace trace(op, name);
    trace.object(vi);
    trace.value("offset", offset, kTrBusAddress);
    trace.endParams();
    return qvvisaIoEntry(vi, op, trace, [&](ViSessionIO *s) -> ViStatus {
      decltype(&viMemFree) slot = nullptr;
      const ViStatus st = Choose(s, c, {offset}, &slot);
      return st < VI_SUCCESS ? st : slot(vi, offset);
    });
  });
}

}  // namespace

// ---------------------------------------------------------------- entries

#define QV_IN_ENTRY(Name, T, First, Fallback, Rule)                                                       \
  extern "C" VI_API ViStatus vi##Name(ViSession vi, ViUInt16 space, ViUInt64 offset, T *value) {          \
    return InEntry<T>(vi, VISA_OP_vi##Name, "vi" #Name, {VISA_SLOT_##First, VISA_SLOT_##Fallback, Rule}, \
                      space, offset, value);                                                             \
  }
#define QV_OUT_ENTRY(Name, T, First, Fallback, Rule)                                                       \
  extern "C" VI_API ViStatus vi##Name(ViSession vi, ViUInt16 space, ViUInt64 offset, T value) {            \
    return OutEntry<T>(vi, VISA_OP_vi##Name, "vi" #Name, {VISA_SLOT_##First, VISA_SLOT_##Fallback, Rule}, \
                       space, offset, value);                                                             \
  }
#define QV_MOVE_ENTRY(Name, T, Out, First, Fallback, Rule)                                                        \
  extern "C" VI_API ViStatus vi##Name(ViSession vi, ViUInt16 space, ViUInt64 offset, ViBusSize count, T *buf) { \
    return MoveInOutEntry<T>(vi, VISA_OP_vi##Name, "vi" #Name,                                                  \
                             {VISA_SLOT_##First, VISA_SLOT_##Fallback, Rule}, Out, space, offset, count, buf); \
  }

// Each non-Ex entry falls back on its Ex slot with the offset rule off. Each Ex entry falls back
// on the plain slot with the rule on. The block moves below follow the same pattern.
QV_IN_ENTRY(In8, ViUInt8, In8, In8Ex, false)
QV_IN_ENTRY(In16, ViUInt16, In16, In16Ex, false)
QV_IN_ENTRY(In32, ViUInt32, In32, In32Ex, false)
QV_IN_ENTRY(In64, ViUInt64, In64, In64Ex, false)
QV_IN_ENTRY(In8Ex, ViUInt8, In8Ex, In8, true)
QV_IN_ENTRY(In16Ex, ViUInt16, In16Ex, In16, true)
QV_IN_ENTRY(In32Ex, ViUInt32, In32Ex, In32, true)
QV_IN_ENTRY(In64Ex, ViUInt64, In64Ex, In64, true)

QV_OUT_ENTRY(Out8, ViUInt8, Out8, Out8Ex, false)
QV_OUT_ENTRY(Out16, ViUInt16, Out16, Out16Ex, false)
QV_OUT_ENTRY(Out32, ViUInt32, Out32, Out32Ex, false)
QV_OUT_ENTRY(Out64, ViUInt64, Out64, Out64Ex, false)
QV_OUT_ENTRY(Out8Ex, ViUInt8, Out8Ex, Out8, true)
QV_OUT_ENTRY(Out16Ex, ViUInt16, Out16Ex, Out16, true)
QV_OUT_ENTRY(Out32Ex, ViUInt32, Out32Ex, Out32, true)
QV_OUT_ENTRY(Out64Ex, ViUInt64, Out64Ex, Out64, true)

QV_MOVE_ENTRY(MoveIn8, ViUInt8, false, MoveIn8, MoveIn8Ex, false)
QV_MOVE_ENTRY(MoveIn16, ViUInt16, false, MoveIn16, MoveIn16Ex, false)
QV_MOVE_ENTRY(MoveIn32, ViUInt32, false, MoveIn32, MoveIn32Ex, false)
QV_MOVE_ENTRY(MoveIn64, ViUInt64, false, MoveIn64, MoveIn64Ex, false)
QV_MOVE_ENTRY(MoveOut8, ViUInt8, true, MoveOut8, MoveOut8Ex, false)
QV_MOVE_ENTRY(MoveOut16, ViUInt16, true, MoveOut16, MoveOut16Ex, false)
QV_MOVE_ENTRY(MoveOut32, ViUInt32, true, MoveOut32, MoveOut32Ex, false)
QV_MOVE_ENTRY(MoveOut64, ViUInt64, true, MoveOut64, MoveOut64Ex, false)
QV_MOVE_ENTRY(MoveIn8Ex, ViUInt8, false, MoveIn8Ex, MoveIn8, true)
QV_MOVE_ENTRY(MoveIn16Ex, ViUInt16, false, MoveIn16Ex, MoveIn16, true)
QV_MOVE_ENTRY(MoveIn32Ex, ViUInt32, false, MoveIn32Ex, MoveIn32, true)
QV_MOVE_ENTRY(MoveIn64Ex, ViUInt64, false, MoveIn64Ex, MoveIn64, true)
QV_MOVE_ENTRY(MoveOut8Ex, ViUInt8, true, MoveOut8Ex, MoveOut8, true)
QV_MOVE_ENTRY(MoveOut16Ex, ViUInt16, true, MoveOut16Ex, MoveOut16, true)
QV_MOVE_ENTRY(MoveOut32Ex, ViUInt32, true, MoveOut32Ex, MoveOut32, true)
QV_MOVE_ENTRY(MoveOut64Ex, ViUInt64, true, MoveOut64Ex, MoveOut64, true)

extern "C" VI_API ViStatus viMove(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth,
                                  ViUInt16 destSpace, ViBusAddress destOffset, ViUInt16 destWidth,
                                  ViBusSize srcLength) {
  // Offsets come in as ViBusAddress and widen to ViUInt64 for MoveEntry and Choose.
  return MoveEntry(vi, VISA_OP_viMove, "viMove", {VISA_SLOT_Move, VISA_SLOT_MoveEx, false}, srcSpace, srcOffset,
                   srcWidth, destSpace, destOffset, destWidth, srcLength);
}

extern "C" VI_API ViStatus viMoveEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth,
                                    ViUInt16 destSpace, ViBusAddress64 destOffset, ViUInt16 destWidth,
                                    ViBusSize srcLength) {
  return MoveEntry(vi, VISA_OP_viMoveEx, "viMoveEx", {VISA_SLOT_MoveEx, VISA_SLOT_Move, true}, srcSpace, srcOffset,
                   srcWidth, destSpace, destOffset, destWidth, srcLength);
}

// Same pairing as viMove. The fallback lets a table that has only the Ex slot serve this entry.
extern "C" VI_API ViStatus viMoveAsync(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth,
                                       ViUInt16 destSpace, ViBusAddress destOffset, ViUInt16 destWidth,
                                       ViBusSize srcLength, ViPJobId jobId) {
  return MoveAsyncEntry(vi, VISA_OP_viMoveAsync, "viMoveAsync", {VISA_SLOT_MoveAsync, VISA_SLOT_MoveAsyncEx, false},
                        srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, srcLength, jobId);
}

extern "C" VI_API ViStatus viMoveAsyncEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
                                         ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset,
                                         ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId) {
  return MoveAsyncEntry(vi, VISA_OP_viMoveAsyncEx, "viMoveAsyncEx",
                        {VISA_SLOT_MoveAsyncEx, VISA_SLOT_MoveAsync, true}, srcSpace, srcOffset, srcWidth, destSpace,
                        destOffset, destWidth, srcLength, jobId);
}

extern "C" VI_API ViStatus viMapAddress(ViSession vi, ViUInt16 mapSpace, ViBusAddress mapOffset, ViBusSize mapSize,
                                        ViBoolean access, ViAddr suggested, ViPAddr address) {
  return MapEntry(vi, VISA_OP_viMapAddress, "viMapAddress", {VISA_SLOT_MapAddress, VISA_SLOT_MapAddressEx, false},
                  mapSpace, mapOffset, mapSize, access, suggested, address);
}

extern "C" VI_API ViStatus viMapAddressEx(ViSession vi, ViUInt16 mapSpace, ViBusAddress64 mapOffset,
                                          ViBusSize mapSize, ViBoolean access, ViAddr suggested, ViPAddr address) {
  return MapEntry(vi, VISA_OP_viMapAddressEx, "viMapAddressEx",
                  {VISA_SLOT_MapAddressEx, VISA_SLOT_MapAddress, true}, mapSpace, mapOffset, mapSize, access,
                  suggested, address);
}

// Does not use qvvisaIoEntry. It validates with kValidateUse, releases the session itself, and
// ends the operation that MapEntry kept rather than one entered here.
extern "C" VI_API ViStatus viUnmapAddress(ViSession vi) {
  return qvvisaGuarded([&] {
    QvTrace trace(VISA_OP_viUnmapAddress, "viUnmapAddress");
    trace.object(vi);
    trace.endParams();
    // A closing session is accepted: closing unmaps through this entry.
    ViSessionIO *s = qvvisaValidateIoSession(vi, kValidateUse);
    if (!s) {
      trace.finish(VI_ERROR_INV_OBJECT);
      return VI_ERROR_INV_OBJECT;
    }
    ViStatus st;
    auto slot = QV_SLOT(s, UnmapAddress);
    // With no UnmapAddress slot the window flag stays set.
    if (!slot) {
      st = VI_ERROR_NSUP_OPER;
    } else if (!s->windowMapped) {
      st = VI_ERROR_WINDOW_NMAPPED;
    } else {
      // The flag is cleared before the slot runs, and the kept operation is left after it whatever
      // status the slot returns.
      s->windowMapped = 0;
      st = slot(vi);
      qvvisaLeaveKeptOperation(s);
    }
    // Paired with qvvisaValidateIoSession on every path past the null check.
    qvvisaReleaseIoSession(s);
    return qvvisaFinishEntry(vi, VISA_OP_viUnmapAddress, trace, st);
  });
}

// Bits picks both the pointer type and the slot: 16 gives ViPUInt16 and VISA_SLOT_Peek16, and T is
// deduced from the pointer.
#define QV_PEEK_ENTRY(Bits)                                                                    \
  extern "C" VI_API void viPeek##Bits(ViSession vi, ViAddr address, ViPUInt##Bits value) {     \
    PeekEntry(vi, VISA_OP_viPeek##Bits, "viPeek" #Bits, VISA_SLOT_Peek##Bits, address, value); \
  }
#define QV_POKE_ENTRY(Bits)                                                                    \
  extern "C" VI_API void viPoke##Bits(ViSession vi, ViAddr address, ViUInt##Bits value) {      \
    PokeEntry(vi, VISA_OP_viPoke##Bits, "viPoke" #Bits, VISA_SLOT_Poke##Bits, address, value); \
  }

QV_PEEK_ENTRY(8)
QV_PEEK_ENTRY(16)
QV_PEEK_ENTRY(32)
QV_PEEK_ENTRY(64)
QV_POKE_ENTRY(8)
QV_POKE_ENTRY(16)
QV_POKE_ENTRY(32)
QV_POKE_ENTRY(64)

extern "C" VI_API ViStatus viMemAlloc(ViSession vi, ViBusSize size, ViPBusAddress offset) {
  // Zeroes *offset before entering, so a failure before the slot runs leaves 0.
  return qvvisaGuarded([&] {
    QvTrace trace(VISA_OP_viMemAlloc, "viMemAlloc");
    trace.object(vi);
    trace.value("size", size, kTrBusSize);
    trace.value("offset", offset, kTrPBusAddress);
    trace.endParams();
    if (offset) *offset = 0;
    return qvvisaIoEntry(vi, VISA_OP_viMemAlloc, trace, [&](ViSessionIO *s) -> ViStatus {
      auto slot = QV_SLOT(s, MemAlloc);  // no fallback on MemAllocEx
      // Here slot support is checked before the output pointer, so a null offset on a session
      // without MemAlloc yields VI_ERROR_NSUP_OPER.
      if (!slot) return VI_ERROR_NSUP_OPER;
      if (!offset) return VI_ERROR_USER_BUF;
      const ViStatus st = slot(vi, size, offset);
      // Traced whatever status the slot returned.
      trace.retValue("*offset", *offset, kTrBusAddress);
      return st;
    });
  });
}

// Checks the output pointer first. If no MemAllocEx slot exists, it allocates through MemAlloc and
// copies the result. No offset rule applies, since the offset is an output.
extern "C" VI_API ViStatus viMemAllocEx(ViSession vi, ViBusSize size, ViPBusAddress64 offset) {
  return qvvisaGuarded([&] {
    QvTrace trace(VISA_OP_viMemAllocEx, "viMemAllocEx");
    trace.object(vi);
    trace.value("size", size, kTrBusSize);
    trace.value("offset", offset, kTrPBusAddress);
    trace.endParams();
    if (offset) *offset = 0;
    return qvvisaIoEntry(vi, VISA_OP_viMemAllocEx, trace, [&](ViSessionIO *s) -> ViStatus {
      if (!offset) return VI_ERROR_USER_BUF;
      ViStatus st;
      if (auto ex = QV_SLOT(s, MemAllocEx)) {
        st = ex(vi, size, offset);
      } else if (auto plain = QV_SLOT(s, MemAlloc)) {
        // The plain slot writes a ViBusAddress, so it writes into a local of that type. The value
        // is then copied into *offset, on failure too.
        ViBusAddress local = 0;
        st = plain(vi, size, &local);
        *offset = local;
      } else {
        return VI_ERROR_NSUP_OPER;
      }
      trace.retValue("*offset", *offset, kTrBusAddress);
      return st;
    });
  });
}

// A non-Ex free may reach the Ex slot with its offset unchecked.
extern "C" VI_API ViStatus viMemFree(ViSession vi, ViBusAddress offset) {
  return MemFreeEntry(vi, VISA_OP_viMemFree, "viMemFree", {VISA_SLOT_MemFree, VISA_SLOT_MemFreeEx, false}, offset);
}

extern "C" VI_API ViStatus viMemFreeEx(ViSession vi, ViBusAddress64 offset) {
  return MemFreeEntry(vi, VISA_OP_viMemFreeEx, "viMemFreeEx", {VISA_SLOT_MemFreeEx, VISA_SLOT_MemFree, true},
                      offset);
}
