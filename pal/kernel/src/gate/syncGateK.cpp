// Stubs of gate interface 5 (synchronisation): the broker's operations for
// the calling process. A request cut inside an item, a name without its NUL
// or a status array of count 0 (every target needs the caller's status) is
// refused with -50004 in the reply's status word.
#include "qv/pal/kernel/gateK.h"
#include "qv/pal/kernel/syncBrokerK.h"

namespace {

// Reads the items in order; any failure refuses the request.
struct Items {
  // The request reader and the gate status that every read and done() write to; ok turns false at
  // the first failed read and stays false, so each later read is skipped by the short-circuit and
  // returns its zero or null default.
  tGateReader &r;
  int32_t *gs;
  bool ok = true;
  uint32_t u32() {
    uint32_t v = 0;
    ok = ok && r.u32(v, gs);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    ok = ok && r.u64(v, gs);
    return v;
  }
  const char *name() {
    const char *t = nullptr;
    ok = ok && r.string(t, gs);
    return t;
  }
  int32_t *status() {
    uint32_t count = 0;
    void *p = nullptr;
    // The status item must be an array of exactly one 4-byte element: a read that succeeds with a
    // count of 0 or 2 still marks the request malformed, and done() then refuses it.
    ok = ok && r.array(count, p, 4, gs) && count == 1;
    return static_cast<int32_t *>(p);
  }
  // False (with -50004 as the gate status) when the request was malformed.
  bool done() {
    // This overwrites whatever status the failed read left, so every malformed request reports
    // kPalErrNullOrUnregistered.
    if (!ok) *gs = kPalErrNullOrUnregistered;
    return ok;
  }
};

// Once the gate status is an error, nothing is written. Otherwise the gate status is merged into
// the caller's single status element, which is sent back as an array of one, after any result
// item.
void finish(tGateWriter &w, int32_t *status, int32_t *gs) {
  if (*gs < 0) return;
  gateMergeStatusArray(status, 1, *gs);
  w.i32Array(status, 1, gs);
}

void stubCreateMutex(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  Items in{r, gs};
  uint32_t mask = in.u32();
  const char *name = in.name();
  int32_t *st = in.status();
  if (!in.done()) return;
  uint64_t handle = syncUserCreateUKMutex(mask, name, st);
  // A gate error raised during the create drops the whole reply body, handle and status alike.
  if (*gs < 0) return;
  w.u64(handle, gs);
  finish(w, st, gs);
}

void stubCreateSemaphore(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  Items in{r, gs};
  uint32_t mask = in.u32();
  const char *name = in.name();
  // The two init-declarators run left to right, matching the request order: mask, name, initial,
  // maximum, status.
  uint32_t initial = in.u32(), maximum = in.u32();
  int32_t *st = in.status();
  if (!in.done()) return;
  uint64_t handle = syncUserCreateUKSemaphore(mask, name, initial, maximum, st);
  if (*gs < 0) return;
  w.u64(handle, gs);
  finish(w, st, gs);
}

// One body serves both event species; the table binds Create at compile time to the auto or the
// gate creator.
template <uint64_t (*Create)(uint32_t, const char *, uint32_t, int32_t *)>
void stubCreateEvent(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  Items in{r, gs};
  uint32_t mask = in.u32();
  const char *name = in.name();
  uint32_t state = in.u32();
  int32_t *st = in.status();
  if (!in.done()) return;
  uint64_t handle = Create(mask, name, state, st);
  if (*gs < 0) return;
  w.u64(handle, gs);
  finish(w, st, gs);
}

void stubAcquire(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  Items in{r, gs};
  uint64_t handle = in.u64();
  uint32_t species = in.u32(), timeout = in.u32();
  int32_t *st = in.status();
  if (!in.done()) return;
  int32_t result = syncUserAcquireUKObject(handle, species, timeout, st);
  if (*gs < 0) return;
  // The signed result goes out as its 32-bit pattern.
  w.u32(uint32_t(result), gs);
  finish(w, st, gs);
}

void stubSet(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  Items in{r, gs};
  uint64_t handle = in.u64();
  uint32_t species = in.u32(), attribute = in.u32(), value = in.u32();
  int32_t *st = in.status();
  if (!in.done()) return;
  syncUserSetUKObject(handle, species, attribute, value, st);
  // No item precedes the status here, so finish alone decides whether anything is written.
  finish(w, st, gs);
}

// Shared by release and destroy, which read the same handle, species and status items.
template <void (*Op)(uint64_t, uint32_t, int32_t *)>
void stubHandle(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  Items in{r, gs};
  uint64_t handle = in.u64();
  uint32_t species = in.u32();
  int32_t *st = in.status();
  if (!in.done()) return;
  Op(handle, species, st);
  finish(w, st, gs);
}

}  // namespace

// Maps each sync method number to its stub, with the event and handle stubs instantiated per
// target.
constinit const tGateStubTable<palgate::sync::kMethodCount> syncStubTable = gateStubTable<palgate::sync::kMethodCount>({
    {palgate::sync::kCreateMutex, stubCreateMutex},
    {palgate::sync::kCreateSemaphore, stubCreateSemaphore},
    {palgate::sync::kCreateEventAuto, stubCreateEvent<syncUserCreateUKEventAuto>},
    {palgate::sync::kCreateEventGate, stubCreateEvent<syncUserCreateUKEventGate>},
    {palgate::sync::kAcquire, stubAcquire},
    {palgate::sync::kSet, stubSet},
    {palgate::sync::kRelease, stubHandle<syncUserReleaseUKObject>},
    {palgate::sync::kDestroy, stubHandle<syncUserDestroyUKObject>},
});
