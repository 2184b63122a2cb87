// Gate interface 4 proxies of the user memory manager.
#include "palMemGate.h"

#include <string.h>

#include "palMemShared.h"
#include "qv/pal/user/palGate.h"

namespace {

constexpr uint32_t kInterfaceMemory = 4;
constexpr uint32_t kDescriptorBytes = sizeof(tPIMMsharedHeapDescriptor);
constexpr uint32_t kCarried = 36;  // id .. flags; the padding word is not carried
constexpr uint32_t kNameMax = 255;

// One call: the request on the stack (grown by the writer for long names),
// the reply sized as the method's table gives.
struct Call {
  int32_t local = 0;
  uint8_t request[24 + 8 + kDescriptorBytes + 8];
  uint8_t reply[8 + 8 + kDescriptorBytes + 8];
  uint32_t replySize;
  tGrowableBufferWriter writer;
  explicit Call(uint32_t replyBytes) : replySize(replyBytes), writer(request, sizeof request, 24, &local) {
    memset(request, 0, sizeof request);
    memset(reply, 0, sizeof reply);
  }
  // Sends the request; true when an answer came back without an error.
  bool send(uint32_t method) { return palGateTransact(kInterfaceMemory, method, writer, reply, replySize, &local); }
  int32_t result() const {
    int32_t r;
    memcpy(&r, reply + 8, 4);
    return r;
  }
  // The proxy's answer: a transport or reply error, else the kernel's
  // result when not 0, else the private status.
  int32_t answer() const {
    if (palIsError(local)) return local;
    int32_t r = result();
    return r != 0 ? r : local;
  }
};

// The descriptor as it travels: the carried fields and the name cut at 255
// characters; nothing of the caller's memory beyond the terminator.
void putDescriptor(tGrowableBufferWriter &w, const tPIMMsharedHeapDescriptor &d) {
  uint8_t wire[kDescriptorBytes] = {};
  memcpy(wire, &d, kCarried);
  memcpy(wire + 40, d.name, strnlen(d.name, kNameMax));
  w.raw(wire, kDescriptorBytes);
}

// Copies the answered descriptor at offset into out: the carried fields and
// the name up to its terminator (at most 255 characters).
void takeDescriptor(const uint8_t *reply, uint32_t offset, tPIMMsharedHeapDescriptor &out) {
  const uint8_t *d = reply + offset;
  memcpy(&out, d, kCarried);
  size_t n = strnlen(reinterpret_cast<const char *>(d + 40), kNameMax);
  memcpy(out.name, d + 40, n);
  out.name[n] = 0;
}

// An out pointer as an array of 0 or 1 64-bit values.
void putOut(tGrowableBufferWriter &w, const void *out, uint64_t current) {
  w.u32(out ? 1 : 0);
  if (out) w.u64(current);
}

uint64_t readU64(const uint8_t *at) {
  uint64_t v;
  memcpy(&v, at, 8);
  return v;
}
uint32_t readU32(const uint8_t *at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}

uint64_t gateAddressOf(const void *p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

int32_t pimm::querySharedHeapWithKernel(tPIMMsharedHeapDescriptor &descriptor) {
  Call c(316);
  putDescriptor(c.writer, descriptor);
  if (c.send(0)) takeDescriptor(c.reply, 12, descriptor);
  return c.answer();
}

int32_t pimm::registerSharedHeapWithKernel(uint32_t create, tPIMMsharedHeapDescriptor &descriptor) {
  Call c(316);
  c.writer.u32(create);
  putDescriptor(c.writer, descriptor);
  if (c.send(1)) takeDescriptor(c.reply, 12, descriptor);
  return c.answer();
}

int32_t pimm::unregisterSharedHeapWithKernel(tPIMMsharedHeapDescriptor &descriptor) {
  Call c(16);
  putDescriptor(c.writer, descriptor);
  c.send(2);
  return c.answer();
}

int32_t pimm::attachToSharedHeap(tPIMMsharedHeapDescriptor &descriptor, uint32_t direction,
                                 tPIMMsharedHeapDescriptor &neighbour) {
  Call c(316);
  putDescriptor(c.writer, descriptor);
  c.writer.u32(direction);
  if (c.send(3)) takeDescriptor(c.reply, 12, neighbour);
  return c.answer();
}

int32_t pimm::pageLockPointer(void *address, uint32_t length, uint32_t pimmOrigin, uint32_t addressOrigin,
                              void **lockedOut) {
  regionSharedSegments();  // segment memory must be live in the kernel
  mapProcessListIfPending();
  Call c(32);
  c.writer.u64(gateAddressOf(address));
  c.writer.u32(length);
  c.writer.u32(pimmOrigin);
  c.writer.u32(addressOrigin);
  putOut(c.writer, lockedOut, lockedOut ? gateAddressOf(*lockedOut) : 0);
  if (c.send(4) && lockedOut && readU32(c.reply + 12) >= 1)
    *lockedOut = reinterpret_cast<void *>(uintptr_t(readU64(c.reply + 16)));
  return c.answer();
}

int32_t pimm::pageUnlockPointer(void *&locked, uint32_t length) {
  Call c(28);
  c.writer.u64(gateAddressOf(locked));
  c.writer.u32(length);
  if (c.send(5)) locked = reinterpret_cast<void *>(uintptr_t(readU64(c.reply + 12)));
  return c.answer();
}

int32_t pimm::getPhysicalAddress(void *address, uint32_t addressOrigin, uint64_t *physicalOut) {
  Call c(32);
  c.writer.u64(gateAddressOf(address));
  c.writer.u32(addressOrigin);
  putOut(c.writer, physicalOut, physicalOut ? *physicalOut : 0);
  if (c.send(6) && physicalOut && readU32(c.reply + 12) >= 1) *physicalOut = readU64(c.reply + 16);
  return c.answer();
}

int32_t pimm::registerSharedObject(const char *name, uint32_t size, uint32_t flags, uint32_t pimmOrigin,
                                   uint32_t &handle) {
  Call c(24);
  c.writer.text(name);
  c.writer.u32(size);
  c.writer.u32(flags);
  c.writer.u32(pimmOrigin);
  c.writer.u32(handle);
  if (c.send(7)) handle = readU32(c.reply + 12);
  return c.answer();
}

int32_t pimm::unregisterSharedObject(uint32_t handle) {
  Call c(16);
  c.writer.u32(handle);
  c.send(8);
  return c.answer();
}

int32_t pimm::_initializeUserModeBlockHeaderStackList(void *list, uint32_t pimmOrigin, uint32_t *clearOut) {
  regionSharedSegments();
  if (pimmOrigin != kPimmOriginProcess) mapProcessListIfPending();
  Call c(24);
  c.writer.u64(gateAddressOf(list));
  c.writer.u32(pimmOrigin);
  if (c.send(9) && clearOut) *clearOut = readU32(c.reply + 12);
  return c.answer();
}

int32_t pimm::_removeUserModeBlockHeaderStackList(uint32_t pimmOrigin) {
  Call c(16);
  c.writer.u32(pimmOrigin);
  c.send(10);
  return c.answer();
}

int32_t pimm::_lockUserModeBlockHeaderStack(void *stack, uint32_t slot, uint32_t bytes, uint32_t pimmOrigin,
                                            uint32_t fixedAddress) {
  // Process stacks are arena memory; shared ones lie in segments.
  if (pimmOrigin != kPimmOriginProcess) {
    regionSharedSegments();
    mapProcessListIfPending();
  }
  Call c(16);
  c.writer.u64(gateAddressOf(stack));
  c.writer.u32(slot);
  c.writer.u32(bytes);
  c.writer.u32(pimmOrigin);
  c.writer.u32(fixedAddress);
  c.send(11);
  return c.answer();
}

int32_t pimm::_unlockUserModeBlockHeaderStack(uint32_t slot, uint32_t bytes, uint32_t pimmOrigin) {
  Call c(16);
  c.writer.u32(slot);
  c.writer.u32(bytes);
  c.writer.u32(pimmOrigin);
  c.send(12);
  return c.answer();
}
