// Stubs of gate interface 4 (memory manager). Every method answers a status
// result. Calls act for the calling task: page locks and shared objects are
// always the caller's own (origin 2), kernel addresses and kernel origins
// from a process are refused, and unlocks find only the caller's records.
#include <string.h>

#include "qv/pal/kernel/gateK.h"
#include "qv/pal/kernel/pimmPackageK.h"

namespace {

// Writes the call's status as a u32, so -5 goes out as 0xFFFFFFFB; a zero result is replaced by
// the gate status.
void result(tGateWriter &w, int32_t value, int32_t *gs) { w.u32(uint32_t(value ? value : *gs), gs); }

// Reads the descriptor in wire order: id, next and previous as u64, then size, parameter, flags
// and one u32 that is dropped, then the name in 4-byte words. Any failed read returns false, and
// the stub then writes nothing.
bool readDescriptor(tGateReader &r, tPIMMsharedHeapDescriptor &d, int32_t *gs) {
  uint32_t skipped;
  if (!r.u64(d.id, gs) || !r.u64(d.next, gs) || !r.u64(d.previous, gs) || !r.u32(d.size, gs) ||
      !r.u32(d.parameter, gs) || !r.u32(d.flags, gs) || !r.u32(skipped, gs))
    return false;
  for (uint32_t i = 0; i < sizeof d.name; i += 4) {
    uint32_t word;
    if (!r.u32(word, gs)) return false;
    memcpy(d.name + i, &word, 4);
  }
  d.name[sizeof d.name - 1] = 0;  // bounded by the field
  return true;
}

// Mirrors readDescriptor's order, so the caller reads the answer with the same layout; the dropped
// word goes out as 0 and the name is padded again.
void writeDescriptor(tGateWriter &w, const tPIMMsharedHeapDescriptor &d, int32_t *gs) {
  w.u64(d.id, gs);
  w.u64(d.next, gs);
  w.u64(d.previous, gs);
  w.u32(d.size, gs);
  w.u32(d.parameter, gs);
  w.u32(d.flags, gs);
  w.u32(0, gs);  // bytes 36-39 are not carried
  // The name is copied up to its first NUL, or at most sizeof name - 1 bytes, into a zeroed
  // buffer. Whatever followed the terminator in d.name is therefore sent as zeros, and the last
  // byte is always 0.
  char name[sizeof d.name] = {};
  memcpy(name, d.name, strnlen(d.name, sizeof name - 1));
  for (uint32_t i = 0; i < sizeof name; i += 4) {
    uint32_t word;
    memcpy(&word, name + i, 4);
    w.u32(word, gs);
  }
}

// An array of 0 or 1 u64 read in place; written back after the call.
struct U64Out {
  uint32_t count = 0;
  void *element = nullptr;
  bool read(tGateReader &r, int32_t *gs) { return r.array(count, element, 8, gs); }
  // With no element the value is dropped, so the stubs can call set whatever the caller sent.
  void set(uint64_t v) {
    if (count) memcpy(element, &v, 8);
  }
  // Sends the count and, when an element came, its current value.
  void write(tGateWriter &w, int32_t *gs) {
    w.u32(count, gs);
    if (!count) return;
    uint64_t v;
    memcpy(&v, element, 8);
    w.u64(v, gs);
  }
};

void stubQuery(tGateReader &r, tGateWriter &w, int32_t *gs) {
  tPIMMsharedHeapDescriptor d{};
  if (*gs < 0 || !readDescriptor(r, d, gs)) return;
  // The descriptor is written back after the result, so the caller sees it as the query left it.
  result(w, pimmk::querySharedHeapWithKernel(d), gs);
  writeDescriptor(w, d, gs);
}

void stubRegister(tGateReader &r, tGateWriter &w, int32_t *gs) {
  uint32_t exclusive;
  tPIMMsharedHeapDescriptor d{};
  // The exclusive flag comes before the descriptor on the wire.
  if (*gs < 0 || !r.u32(exclusive, gs) || !readDescriptor(r, d, gs)) return;
  result(w, pimmk::registerSharedHeapWithKernel(exclusive, d), gs);
  writeDescriptor(w, d, gs);
}

void stubUnregister(tGateReader &r, tGateWriter &w, int32_t *gs) {
  tPIMMsharedHeapDescriptor d{};
  if (*gs < 0 || !readDescriptor(r, d, gs)) return;
  // Only the result goes back; the descriptor is not returned.
  result(w, pimmk::unregisterSharedHeapWithKernel(d), gs);
}

void stubAttach(tGateReader &r, tGateWriter &w, int32_t *gs) {
  // The answer goes into a separate descriptor that is zeroed first, so a call that fills nothing
  // returns zero fields rather than the request.
  tPIMMsharedHeapDescriptor d{}, out{};
  uint32_t direction;
  if (*gs < 0 || !readDescriptor(r, d, gs) || !r.u32(direction, gs)) return;
  result(w, pimmk::attachToSharedHeap(d, direction, out), gs);
  writeDescriptor(w, out, gs);
}

void stubPageLock(tGateReader &r, tGateWriter &w, int32_t *gs) {
  uint64_t address;
  uint32_t size, origin, addressOrigin;
  U64Out locked;
  if (*gs < 0 || !r.u64(address, gs) || !r.u32(size, gs) || !r.u32(origin, gs) || !r.u32(addressOrigin, gs) ||
      !locked.read(r, gs))
    return;
  // Stays kPalErrNullOrUnregistered when the address is a kernel one or no element came to receive
  // the locked address.
  int32_t s = kPalErrNullOrUnregistered;
  uint64_t kernel = 0;
  // The process's own memory only, locked as its own; a lock whose address
  // cannot be handed back is not made.
  if (addressOrigin != kAddrKernel && locked.count)
    s = pimmk::pageLockPointer(address, size, kPimmOriginProcess, addressOrigin, &kernel);
  // kernel is still 0 when no lock was made, so the caller's element receives 0.
  locked.set(kernel);
  result(w, s, gs);
  locked.write(w, gs);
}

void stubPageUnlock(tGateReader &r, tGateWriter &w, int32_t *gs) {
  uint64_t kernel;
  uint32_t size;
  if (*gs < 0 || !r.u64(kernel, gs) || !r.u32(size, gs)) return;
  // The kernel address is echoed after the result.
  result(w, pimmk::pageUnlockPointerOfCaller(kernel, size), gs);
  w.u64(kernel, gs);
}

void stubPhysical(tGateReader &r, tGateWriter &w, int32_t *gs) {
  uint64_t address;
  uint32_t addressOrigin;
  U64Out physical;
  if (*gs < 0 || !r.u64(address, gs) || !r.u32(addressOrigin, gs) || !physical.read(r, gs)) return;
  // Kernel addresses are refused as in stubPageLock, but the lookup runs even when no element came
  // to receive it; pa stays 0 when refused.
  int32_t s = kPalErrNullOrUnregistered;
  uint64_t pa = 0;
  if (addressOrigin != kAddrKernel) s = pimmk::getPhysicalAddress(address, addressOrigin, &pa);
  physical.set(pa);
  result(w, s, gs);
  physical.write(w, gs);
}

// The caller's origin is read but not used: the object is registered with kPimmOriginProcess. A
// handle with the kPimmHandleKernel bit is answered kPalErrNotFound, as if it did not exist.
void stubRegisterObject(tGateReader &r, tGateWriter &w, int32_t *gs) {
  const char *name;
  uint32_t size, flags, origin, handle;
  if (*gs < 0 || !r.string(name, gs) || !r.u32(size, gs) || !r.u32(flags, gs) || !r.u32(origin, gs) ||
      !r.u32(handle, gs))
    return;
  // A process registers its own blocks only, as its own objects.
  int32_t s = (handle & kPimmHandleKernel) ? kPalErrNotFound
                                           : pimmk::registerSharedObject(name, size, flags, kPimmOriginProcess, handle);
  result(w, s, gs);
  w.u32(handle, gs);
}

void stubUnregisterObject(tGateReader &r, tGateWriter &w, int32_t *gs) {
  uint32_t handle;
  if (*gs < 0 || !r.u32(handle, gs)) return;
  result(w, pimmk::unregisterSharedObject(handle, true), gs);
}

void stubInitList(tGateReader &r, tGateWriter &w, int32_t *gs) {
  uint64_t address;
  // mapped starts at 0 and is sent after the result, whatever the call did with it.
  uint32_t origin, mapped = 0;
  if (*gs < 0 || !r.u64(address, gs) || !r.u32(origin, gs)) return;
  result(w, pimmk::initializeUserModeBlockHeaderStackList(address, origin, mapped), gs);
  w.u32(mapped, gs);
}

void stubRemoveList(tGateReader &r, tGateWriter &w, int32_t *gs) {
  uint32_t origin;
  if (*gs < 0 || !r.u32(origin, gs)) return;
  result(w, pimmk::removeUserModeBlockHeaderStackList(origin), gs);
}

void stubLockStack(tGateReader &r, tGateWriter &w, int32_t *gs) {
  uint64_t address;
  uint32_t index, size, origin, ownership;
  if (*gs < 0 || !r.u64(address, gs) || !r.u32(index, gs) || !r.u32(size, gs) || !r.u32(origin, gs) ||
      !r.u32(ownership, gs))
    return;
  result(w, pimmk::lockUserModeBlockHeaderStack(address, index, size, origin, ownership), gs);
}

void stubUnlockStack(tGateReader &r, tGateWriter &w, int32_t *gs) {
  uint32_t index, size, origin;
  if (*gs < 0 || !r.u32(index, gs) || !r.u32(size, gs) || !r.u32(origin, gs)) return;
  result(w, pimmk::unlockUserModeBlockHeaderStack(index, size, origin), gs);
}

}  // namespace

// Binds each palgate::mem method index to its stub in a constant-initialized table.
constinit const tGateStubTable<palgate::mem::kMethodCount> memStubTable = gateStubTable<palgate::mem::kMethodCount>({
    {palgate::mem::kQuerySharedHeap, stubQuery},
    {palgate::mem::kRegisterSharedHeap, stubRegister},
    {palgate::mem::kUnregisterSharedHeap, stubUnregister},
    {palgate::mem::kAttachToSharedHeap, stubAttach},
    {palgate::mem::kPageLockPointer, stubPageLock},
    {palgate::mem::kPageUnlockPointer, stubPageUnlock},
    {palgate::mem::kGetPhysicalAddress, stubPhysical},
    {palgate::mem::kRegisterSharedObject, stubRegisterObject},
    {palgate::mem::kUnregisterSharedObject, stubUnregisterObject},
    {palgate::mem::kInitializeStackList, stubInitList},
    {palgate::mem::kRemoveStackList, stubRemoveList},
    {palgate::mem::kLockStack, stubLockStack},
    {palgate::mem::kUnlockStack, stubUnlockStack},
});
