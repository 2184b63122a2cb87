// Kernel synchronisation objects over the call gate: the proxies of
// interface 5 and the user objects built on them.
#include <new>
#include <string.h>

#include "palGateCall.h"
#include "qv/pal/gate/palGateSync.h"
#include "qv/pal/user/palGate.h"
#include "palSyncNativeUser.h"

namespace {

namespace sync = palgate::sync;

// One interface-5 call: marshal, send, and read the optional result and the
// status array. Returns the result (0 when the call failed).
template <class Marshal>
uint64_t call(uint32_t method, uint32_t resultBytes, uint32_t replySize, int32_t *status, Marshal marshal) {
  palgate::tGateCall c(palgate::kInterfaceSync, status);
  if (!c.entered()) return 0;
  marshal(c.w());
  c.st();
  if (c.send(method, replySize)) {
    uint64_t result = resultBytes == 8 ? c.r().u64() : resultBytes == 4 ? c.r().u32() : 0;
    if (c.local() >= 0) {
      palGateReadStatus(c.r(), status, c.local());
      return result;
    }
  }
  palMergeStatus(status, c.local());
  return 0;
}

}  // namespace

// The request body is the capability mask followed by the name text; the 8-byte result is the
// kernel handle, or 0 when the call fails.
uint64_t syncUserCreateUKMutex(uint32_t mask, const char *name, int32_t *status) {
  return call(sync::kCreateMutex, 8, sync::kReplyHandle, status, [&](tGrowableBufferWriter &w) {
    w.u32(mask);
    w.text(name);
  });
}

uint64_t syncUserCreateUKSemaphore(uint32_t mask, const char *name, uint32_t initial, uint32_t maximum,
                                   int32_t *status) {
  return call(sync::kCreateSemaphore, 8, sync::kReplyHandle, status, [&](tGrowableBufferWriter &w) {
    w.u32(mask);
    w.text(name);
    w.u32(initial);
    w.u32(maximum);
  });
}

uint64_t syncUserCreateUKEvent(uint32_t method, uint32_t mask, const char *name, uint32_t state, int32_t *status) {
  // The caller picks the method, so one body serves both event kinds; the constructor chooses
  // between the auto-reset and gate creation methods by species.
  return call(method, 8, sync::kReplyHandle, status, [&](tGrowableBufferWriter &w) {
    w.u32(mask);
    w.text(name);
    w.u32(state);
  });
}

uint32_t syncUserAcquireUKObject(uint64_t handle, uint32_t species, uint32_t timeout, int32_t *status) {
  // The 4-byte reply is read as a 32-bit value, so narrowing the 64-bit return of call loses
  // nothing.
  return uint32_t(call(sync::kAcquire, 4, sync::kReplyU32, status, [&](tGrowableBufferWriter &w) {
    w.u64(handle);
    w.u32(species);
    w.u32(timeout);
  }));
}

void syncUserSetUKObject(uint64_t handle, uint32_t species, uint32_t attribute, uint32_t value, int32_t *status) {
  call(sync::kSet, 0, sync::kReplyStatus, status, [&](tGrowableBufferWriter &w) {
    w.u64(handle);
    w.u32(species);
    w.u32(attribute);
    w.u32(value);
  });
}

namespace {
// Release and destroy send the same body, handle then species, and expect only the status array
// back.
void handleMethod(uint32_t method, uint64_t handle, uint32_t species, int32_t *status) {
  call(method, 0, sync::kReplyStatus, status, [&](tGrowableBufferWriter &w) {
    w.u64(handle);
    w.u32(species);
  });
}
}  // namespace

void syncUserReleaseUKObject(uint64_t handle, uint32_t species, int32_t *status) {
  handleMethod(sync::kRelease, handle, species, status);
}
void syncUserDestroyUKObject(uint64_t handle, uint32_t species, int32_t *status) {
  handleMethod(sync::kDestroy, handle, species, status);
}

// ------------------------------------------------------------------ object

tSyncUserKernel::tSyncUserKernel(const tParam &param, int32_t *status) : tSyncBase(param) {
  int32_t local = 0;
  if (!status) status = &local;
  // A caller's status that already holds an error makes construction a no-op, so no kernel object
  // is created.
  if (*status < 0) return;
  if ((param.capabilities & kCapNamed) && !param.name) {
    palSetError(status, kPalErrInvalidArgument);  // -50000: a named object needs its name
    return;
  }
  species_ = param.species;
  switch (param.species) {
    case kSpeciesMutex:
      handle_ = syncUserCreateUKMutex(param.capabilities, param.name, status);
      break;
    case kSpeciesSemaphore:
      handle_ =
          syncUserCreateUKSemaphore(param.capabilities, param.name, param.initialValue, param.maximumCount, status);
      break;
    case kSpeciesEventAuto:
    case kSpeciesEventGate:
      handle_ =
          syncUserCreateUKEvent(param.species == kSpeciesEventAuto ? sync::kCreateEventAuto : sync::kCreateEventGate,
                                param.capabilities, param.name, param.initialValue, status);
      break;
    // An unknown species creates nothing and sets no error in status.
    default:
      break;
  }
}

tSyncUserKernel::~tSyncUserKernel() {
  int32_t st = 0;
  // Errors from destroying the kernel object are collected in a local status and discarded, since
  // a destructor has no way to report them.
  if (handle_) syncUserDestroyUKObject(handle_, species_, &st);
}

uint32_t tSyncUserKernel::acquire(uint32_t timeout, int32_t *status) {
  if (status && *status < 0) return 0;
  int32_t local;
  uint32_t result;
  do {  // a wait the system interrupted is asked again, with the full timeout
    local = 0;
    // Each retry starts from a clean local status, so an interruption is never carried into the
    // caller's status.
    result = syncUserAcquireUKObject(handle_, species_, timeout, &local);
  } while (local == kPalErrInterrupted);
  // Merging keeps a caller's earlier non-error value unless this call failed: a status of 5 with
  // local 0 stays 5, while local -3 overwrites it with -3.
  if (status) {
    if (*status == 0)
      *status = local;
    else if (local < 0)
      *status = local;
  }
  return result;
}

uint32_t tSyncUserKernel::acquire(tAcquireAttr attribute, uint32_t timeout, int32_t *status) {
  // Attribute 2 is refused here; every other attribute behaves as the plain acquire.
  if (attribute == tAcquireAttr(2)) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  return acquire(timeout, status);
}

void tSyncUserKernel::release(int32_t *status) { syncUserReleaseUKObject(handle_, species_, status); }

uint64_t tSyncUserKernel::get(tAttributeKernelToken attribute, int32_t *status) {
  if (attribute != kAttributeKernelToken) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  // The kernel token is the handle with its 32-bit halves swapped: 0x0000000100000002 becomes
  // 0x0000000200000001.
  return (handle_ << 32) | (handle_ >> 32);
}

void tSyncUserKernel::set(tAttribute attribute, uint32_t value, int32_t *status) {
  syncUserSetUKObject(handle_, species_, attribute, value, status);
}

iSync *syncBuilderFtSyncUserKernel(const iSync::tParam &param, int32_t *status) {
  // The nothrow form of new returns null when allocation fails and leaves status untouched; a
  // constructor that failed still returns an object, with the error in status.
  return new (std::nothrow) tSyncUserKernel(param, status);
}
