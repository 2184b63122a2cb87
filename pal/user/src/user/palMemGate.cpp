// Gate interface 4 proxies of the user memory manager.
#include "palMemGate.h"

#include <string.h>

#include "palMemShared.h"
#include "palGateCall.h"
#include "qv/pal/gate/palGateMem.h"
#include "qv/pal/user/palGate.h"

namespace {

namespace memGate = palgate::mem;
constexpr uint32_t kDescriptorBytes = sizeof(tPIMMsharedHeapDescriptor);
constexpr uint32_t kCarried = 36;  // id .. flags; the padding word is not carried
constexpr uint32_t kNameMax = 255;

// One call: the request on the stack (grown by the writer for long names),
// the reply sized as the method's table gives.
class Call : public palgate::tGateCall {
 public:
  explicit Call(uint32_t replyBytes) : tGateCall(palgate::kInterfaceMem, nullptr), replySize_(replyBytes) {
    requestInto(request_, sizeof request_);
    replyInto(reply_, sizeof reply_);
  }
  // Sends the request; true when an answer came back without an error.
  bool send(uint32_t method) { return tGateCall::send(method, replySize_); }
  int32_t result() const {
    int32_t r;
    memcpy(&r, reply() + 8, 4);
    return r;
  }
  // The proxy's answer: a transport or reply error, else the kernel's
  // result when not 0, else the private status.
  int32_t answer() {
    if (palIsError(local())) return local();
    int32_t r = result();
    return r != 0 ? r : local();
  }

 private:
  uint32_t replySize_;
  uint8_t request_[palgate::kHeaderSize + 8 + kDescriptorBytes + 8];
  uint8_t reply_[8 + 8 + kDescriptorBytes + 8];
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
  Call c(memGate::kReplyDescriptor);
  putDescriptor(c.w(), descriptor);
  if (c.send(memGate::kQuerySharedHeap)) takeDescriptor(c.reply(), 12, descriptor);
  return c.answer();
}

int32_t pimm::registerSharedHeapWithKernel(uint32_t create, tPIMMsharedHeapDescriptor &descriptor) {
  Call c(memGate::kReplyDescriptor);
  c.w().u32(create);
  putDescriptor(c.w(), descriptor);
  if (c.send(memGate::kRegisterSharedHeap)) takeDescriptor(c.reply(), 12, descriptor);
  return c.answer();
}

int32_t pimm::unregisterSharedHeapWithKernel(tPIMMsharedHeapDescriptor &descriptor) {
  Call c(memGate::kReplyResult);
  putDescriptor(c.w(), descriptor);
  c.send(memGate::kUnregisterSharedHeap);
  return c.answer();
}

int32_t pimm::attachToSharedHeap(tPIMMsharedHeapDescriptor &descriptor, uint32_t direction,
                                 tPIMMsharedHeapDescriptor &neighbour) {
  Call c(memGate::kReplyDescriptor);
  putDescriptor(c.w(), descriptor);
  c.w().u32(direction);
  if (c.send(memGate::kAttachToSharedHeap)) takeDescriptor(c.reply(), 12, neighbour);
  return c.answer();
}

int32_t pimm::pageLockPointer(void *address, uint32_t length, uint32_t pimmOrigin, uint32_t addressOrigin,
                              void **lockedOut) {
  regionSharedSegments();  // segment memory must be live in the kernel
  mapProcessListIfPending();
  Call c(memGate::kReplyU64Array);
  c.w().u64(gateAddressOf(address));
  c.w().u32(length);
  c.w().u32(pimmOrigin);
  c.w().u32(addressOrigin);
  putOut(c.w(), lockedOut, lockedOut ? gateAddressOf(*lockedOut) : 0);
  if (c.send(memGate::kPageLockPointer) && lockedOut && readU32(c.reply() + 12) >= 1)
    *lockedOut = reinterpret_cast<void *>(uintptr_t(readU64(c.reply() + 16)));
  return c.answer();
}

int32_t pimm::pageUnlockPointer(void *&locked, uint32_t length) {
  Call c(memGate::kReplyU64);
  c.w().u64(gateAddressOf(locked));
  c.w().u32(length);
  if (c.send(memGate::kPageUnlockPointer)) locked = reinterpret_cast<void *>(uintptr_t(readU64(c.reply() + 12)));
  return c.answer();
}

int32_t pimm::getPhysicalAddress(void *address, uint32_t addressOrigin, uint64_t *physicalOut) {
  Call c(memGate::kReplyU64Array);
  c.w().u64(gateAddressOf(address));
  c.w().u32(addressOrigin);
  putOut(c.w(), physicalOut, physicalOut ? *physicalOut : 0);
  if (c.send(memGate::kGetPhysicalAddress) && physicalOut && readU32(c.reply() + 12) >= 1)
    *physicalOut = readU64(c.reply() + 16);
  return c.answer();
}

int32_t pimm::registerSharedObject(const char *name, uint32_t size, uint32_t flags, uint32_t pimmOrigin,
                                   uint32_t &handle) {
  Call c(memGate::kReplyU32);
  c.w().text(name);
  c.w().u32(size);
  c.w().u32(flags);
  c.w().u32(pimmOrigin);
  c.w().u32(handle);
  if (c.send(memGate::kRegisterSharedObject)) handle = readU32(c.reply() + 12);
  return c.answer();
}

int32_t pimm::unregisterSharedObject(uint32_t handle) {
  Call c(memGate::kReplyResult);
  c.w().u32(handle);
  c.send(memGate::kUnregisterSharedObject);
  return c.answer();
}

int32_t pimm::_initializeUserModeBlockHeaderStackList(void *list, uint32_t pimmOrigin, uint32_t *clearOut) {
  regionSharedSegments();
  if (pimmOrigin != kPimmOriginProcess) mapProcessListIfPending();
  Call c(memGate::kReplyU32);
  c.w().u64(gateAddressOf(list));
  c.w().u32(pimmOrigin);
  if (c.send(memGate::kInitializeStackList) && clearOut) *clearOut = readU32(c.reply() + 12);
  return c.answer();
}

int32_t pimm::_removeUserModeBlockHeaderStackList(uint32_t pimmOrigin) {
  Call c(memGate::kReplyResult);
  c.w().u32(pimmOrigin);
  c.send(memGate::kRemoveStackList);
  return c.answer();
}

int32_t pimm::_lockUserModeBlockHeaderStack(void *stack, uint32_t slot, uint32_t bytes, uint32_t pimmOrigin,
                                            uint32_t fixedAddress) {
  // Process stacks are arena memory; shared ones lie in segments.
  if (pimmOrigin != kPimmOriginProcess) {
    regionSharedSegments();
    mapProcessListIfPending();
  }
  Call c(memGate::kReplyResult);
  c.w().u64(gateAddressOf(stack));
  c.w().u32(slot);
  c.w().u32(bytes);
  c.w().u32(pimmOrigin);
  c.w().u32(fixedAddress);
  c.send(memGate::kLockStack);
  return c.answer();
}

int32_t pimm::_unlockUserModeBlockHeaderStack(uint32_t slot, uint32_t bytes, uint32_t pimmOrigin) {
  Call c(memGate::kReplyResult);
  c.w().u32(slot);
  c.w().u32(bytes);
  c.w().u32(pimmOrigin);
  c.send(memGate::kUnlockStack);
  return c.answer();
}
