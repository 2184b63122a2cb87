// The forwarding handle of removable devices, the demotion of bus objects
// whose device went away, and the create and delete entries of user
// processes.
#include <new>

#include "busObjectPrivK.h"
#include "palDevMem.h"
#include "dmaChannelK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/palThread.h"

namespace {

// The shell a bus object becomes in place: a tBusShell that goes back to
// the bus heap it was taken from.
class tDemotedShell : public tBusShell {
 public:
  // Built from the data the bus object gathered about itself in _prepareForDemotion, after that
  // object's own destructor has run in demoteInPlace.
  explicit tDemotedShell(_tDemotionData &data) : tBusShell(data) {}
  // Frees the DMA channel shells the demotion handed over, before the tBusShell part is torn down.
  ~tDemotedShell() override { kbus::destroyChannelShells(this); }
  // The object occupies the block of the bus object it replaced, so deleting it gives that block
  // back through paldev::release.
  static void operator delete(void *p) noexcept { paldev::release(p); }
};

// Together these bound a demotion wait at 500 sleeps of 10 ms, about 5 seconds, for both the
// forwarder and busDemoteBusObject.
constexpr uint32_t kDemotionSleeps = 500;
constexpr uint32_t kDemotionSleepMs = 10;

}  // namespace

// ---------------------------------------------------------------- forwarder

void *tBusForwarder::operator new(size_t size) noexcept {
  // Zero-filled memory from the bus heap; because this allocator is noexcept, a null result makes
  // the new-expression yield null without running the constructor.
  return paldev::allocate(busGetHeap(), size, kPimmZeroFill, nullptr);
}
// Pairs with operator new: the block goes back to the allocator it came from.
void tBusForwarder::operator delete(void *p) noexcept { paldev::release(p); }

// real_ and target_ start equal, which forward reads as "not demoted"; shell_ carries the same
// device handle so it can answer once they differ.
tBusForwarder::tBusForwarder(tBus *bus)
    : tBusShell(bus->deviceHandle), real_(bus), target_(bus), shell_(bus->deviceHandle) {
  // The bus records the forwarder as its holder; _prepareForDemotion later builds channel shells
  // that point at this holder.
  bus->_setHolder(this);
}

tBusForwarder::~tBusForwarder() {
  // With no manager nothing is unregistered or released here.
  tBusManager *m = kernelBusManager();
  if (m) {
    kbus::tManagerHeld held(m);
    // After a demotion the handle may name another bus object by now.
    if (m->retrieveBusObject(deviceHandle) == this) m->unregisterBusObject(deviceHandle, this, nullptr);
    // exchange clears real_ in the same step, so a completeDemotion that runs later under the
    // manager lock finds null and does nothing.
    if (tBus *real = real_.exchange(nullptr)) {
      // Gives back the forwarder's reference; a count already at zero is left as it is and nothing
      // is deleted.
      if (real->referenceCount && --real->referenceCount == 0) delete real;
    }
    // The channel shells its demotion left behind go with it.
    kbus::destroyChannelShells(&shell_);
  }
}

template <class F>
auto tBusForwarder::forward(F f) {
  tBusShell *target = target_.load();
  // Once _prepareForDemotion has set target_ to &shell_, or completeDemotion has cleared real_,
  // the two differ and the call goes to the shell without being counted.
  if (target != real_.load() || !target) return f(static_cast<tBusShell *>(&shell_));
  // The count is raised before target_ is read again on the last line, so a demotion that starts
  // in between either sees this call in inFlight_ or has already redirected it to the shell.
  inFlight_.fetch_add(1);
  struct tLeave {
    tBusForwarder *self;
    ~tLeave() {
      // Only the call that takes the count from 1 to 0 can complete the demotion, and exchange
      // lets only one caller claim the owed completion.
      if (self->inFlight_.fetch_sub(1) == 1 && self->completionOwed_.exchange(0)) self->completeDemotion();
    }
  } leave{this};
  // Reloaded rather than reusing target: a demotion begun after the first check sends the call to
  // shell_.
  return f(target_.load());
}

// Every path returns value-initialised data, whose valid flag is 0, so demoteInPlace never
// rebuilds the forwarder itself; the forwarder demotes its bus instead.
tBusShell::_tDemotionData tBusForwarder::_prepareForDemotion() {
  _tDemotionData none{};
  tBus *real = real_.load();
  // A forwarder already demoting or demoted is left alone, so a second request does not wait
  // again.
  if (!real || target_.load() != real) return none;
  // New calls go to shell_ from here on; only calls already counted still reach the bus.
  target_.store(&shell_);
  // Waits while calls are in flight, up to 500 × 10 ms.
  for (uint32_t i = 0; i < kDemotionSleeps && inFlight_.load(); ++i) tThreadUtility::sleep(kDemotionSleepMs, nullptr);
  if (inFlight_.load() == 0) {
    completeDemotion();
    return none;
  }
  // Calls still run on the bus: the last of them completes the demotion, so
  // that the bus is never destroyed under a call.
  completionOwed_.store(1);
  // A call that left between the check above and the store saw no completion owed; this check
  // catches that case, and exchange keeps it from completing twice alongside a leaving call.
  if (inFlight_.load() == 0 && completionOwed_.exchange(0)) completeDemotion();
  return none;
}

// Runs under the manager lock, either from _prepareForDemotion or from the last call leaving
// forward.
void tBusForwarder::completeDemotion() {
  tBusManager *m = kernelBusManager();
  kbus::tManagerHeld held(m);
  tBus *real = real_.load();
  // Null means the demotion is already complete or the forwarder is being destroyed.
  if (!real) return;
  // The bus resets and rebuilds its handed-out DMA channels as shells and reports its counts and
  // flags.
  _tDemotionData data = real->_prepareForDemotion();
  // shell_ takes over the bus's reference count, user flags and channel shells so later calls and
  // the destructor work on the shell alone.
  shell_.referenceCount = data.referenceCount;
  shell_.userFlags = data.userFlags;
  shell_.shellCount = data.shellCount;
  shell_.shells = data.shells;
  // From here the real_ test in forward fails, so every call goes to shell_.
  real_.store(nullptr);
  // Drops the forwarder's reference; the bus is deleted only when that was the last one.
  if (real->referenceCount && --real->referenceCount == 0) delete real;
}

// The value busNewBusObjectFromUser hands back to the user.
uint32_t tBusForwarder::getMasterObject() { return deviceHandle; }

// Each forwarding method uses this to pass its arguments unchanged through forward; returning a
// void call expression is allowed, so void methods use it too.
#define FORWARD(call) return forward([&](tBusShell *t) { return t->call; })

// Each method from here on calls the same member on the real bus, or on shell_ once a demotion has
// begun.
void tBusForwarder::destroyAddressSpace(unsigned int &token) { FORWARD(destroyAddressSpace(token)); }
void tBusForwarder::flush(int32_t *status) { FORWARD(flush(status)); }
void tBusForwarder::get(unsigned int key, unsigned char *data, unsigned int &size, int32_t *status) {
  FORWARD(get(key, data, size, status));
}
void tBusForwarder::readAndWrite(tBusSequence *sequence, int32_t *status) { FORWARD(readAndWrite(sequence, status)); }
void tBusForwarder::relinquishDMAResources(iDMAChannel *&channel, int32_t *status) {
  FORWARD(relinquishDMAResources(channel, status));
}
void tBusForwarder::relinquishInterruptResources(void *&handle, int32_t *status) {
  FORWARD(relinquishInterruptResources(handle, status));
}
void tBusForwarder::relinquishWindowResources(unsigned long *&window, int32_t *status) {
  FORWARD(relinquishWindowResources(window, status));
}
void tBusForwarder::runAtomicOperation(iBusAtomicOperation &operation, int32_t *status) {
  FORWARD(runAtomicOperation(operation, status));
}
void tBusForwarder::write(unsigned int word1, unsigned int word2, unsigned int word3, unsigned int word4,
                          unsigned int word5, unsigned int word6, void *data) {
  FORWARD(write(word1, word2, word3, word4, word5, word6, data));
}
void tBusForwarder::write8(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) {
  FORWARD(write8(space, offset, value, mode));
}
void tBusForwarder::write8(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) {
  FORWARD(write8(space, offset, value, mode));
}
void tBusForwarder::write16(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) {
  FORWARD(write16(space, offset, value, mode));
}
void tBusForwarder::write16(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) {
  FORWARD(write16(space, offset, value, mode));
}
void tBusForwarder::write32(unsigned int space, unsigned int offset, unsigned int value, tBusTransferMode mode) {
  FORWARD(write32(space, offset, value, mode));
}
void tBusForwarder::write32(unsigned int space, unsigned long offset, unsigned int value, tBusTransferMode mode) {
  FORWARD(write32(space, offset, value, mode));
}
void tBusForwarder::write64(unsigned int space, unsigned long offset, unsigned long value, tBusTransferMode mode) {
  FORWARD(write64(space, offset, value, mode));
}
uint8_t tBusForwarder::read8(unsigned int space, unsigned int offset, tBusTransferMode mode) {
  FORWARD(read8(space, offset, mode));
}
uint8_t tBusForwarder::read8(unsigned int space, unsigned long offset, tBusTransferMode mode) {
  FORWARD(read8(space, offset, mode));
}
uint16_t tBusForwarder::read16(unsigned int space, unsigned int offset, tBusTransferMode mode) {
  FORWARD(read16(space, offset, mode));
}
uint16_t tBusForwarder::read16(unsigned int space, unsigned long offset, tBusTransferMode mode) {
  FORWARD(read16(space, offset, mode));
}
uint32_t tBusForwarder::get(tBusAttribute32Bit key, int32_t *status) { FORWARD(get(key, status)); }
uint32_t tBusForwarder::get(tBusAttribute32Bit key, unsigned int index, int32_t *status) {
  FORWARD(get(key, index, status));
}
uint32_t tBusForwarder::read(unsigned int word1, unsigned int word2, unsigned int word3, unsigned int word4,
                             unsigned int word5) {
  FORWARD(read(word1, word2, word3, word4, word5));
}
uint32_t tBusForwarder::read32(unsigned int space, unsigned int offset, tBusTransferMode mode) {
  FORWARD(read32(space, offset, mode));
}
uint32_t tBusForwarder::read32(unsigned int space, unsigned long offset, tBusTransferMode mode) {
  FORWARD(read32(space, offset, mode));
}
uint64_t tBusForwarder::get(tBusAttribute64Bit key, tBusWindowType type, unsigned int index, int32_t *status) {
  FORWARD(get(key, type, index, status));
}
uint64_t tBusForwarder::read64(unsigned int space, unsigned long offset, tBusTransferMode mode) {
  FORWARD(read64(space, offset, mode));
}
int32_t tBusForwarder::getAndClearStatus(unsigned int space) { FORWARD(getAndClearStatus(space)); }
uint32_t tBusForwarder::get(tBusAttributeEnumerated key, unsigned int index, int32_t *status) {
  FORWARD(get(key, index, status));
}
unsigned int tBusForwarder::createAddressSpace(tBusWindowType type, unsigned int window, unsigned int offset,
                                               int32_t *status) {
  FORWARD(createAddressSpace(type, window, offset, status));
}
unsigned int tBusForwarder::createAddressSpace(tBusWindowType type, unsigned int window, unsigned long offset,
                                               int32_t *status) {
  FORWARD(createAddressSpace(type, window, offset, status));
}
unsigned long *tBusForwarder::reserveWindowResources(tBusWindowType type, unsigned int window, unsigned long offset,
                                                     unsigned long length, int32_t *status) {
  FORWARD(reserveWindowResources(type, window, offset, length, status));
}
void *tBusForwarder::reserveInterruptResources(unsigned int priority, unsigned int line, iBusInterruptResolver &primary,
                                               int32_t *status) {
  FORWARD(reserveInterruptResources(priority, line, primary, status));
}
void *tBusForwarder::reserveInterruptResources(unsigned int priority, unsigned int line, iBusInterruptResolver &primary,
                                               iBusInterruptResolver &secondary, int32_t *status) {
  FORWARD(reserveInterruptResources(priority, line, primary, secondary, status));
}
iDMAChannel *tBusForwarder::reserveDMAResources(int32_t *status) { FORWARD(reserveDMAResources(status)); }
iDMAChannel *tBusForwarder::reserveDMAResources(unsigned int requestLine, unsigned int channel, int32_t *status) {
  FORWARD(reserveDMAResources(requestLine, channel, status));
}
iDMAChannel *tBusForwarder::reserveDMAResources(unsigned int requestLine1, unsigned int channel1,
                                                unsigned int requestLine2, unsigned int channel2, unsigned int mode,
                                                int32_t *status) {
  FORWARD(reserveDMAResources(requestLine1, channel1, requestLine2, channel2, mode, status));
}
void tBusForwarder::_get(unsigned int key, unsigned int &size, void *data, int32_t *status) {
  FORWARD(_get(key, size, data, status));
}
void tBusForwarder::_set(unsigned int key, unsigned int size, void *data, int32_t *status) {
  FORWARD(_set(key, size, data, status));
}
void tBusForwarder::copyMemory(const tBusMemoryReference *source, unsigned long sourceOffset,
                               const tBusMemoryReference *destination, unsigned long destinationOffset,
                               const unsigned int *sizes, unsigned int count, int32_t *status) {
  FORWARD(copyMemory(source, sourceOffset, destination, destinationOffset, sizes, count, status));
}
void tBusForwarder::translateAddress(const tBusMemoryReference *reference, unsigned long offset, unsigned long length,
                                     unsigned int &count, tBusMemoryTranslation *translation, int32_t *status) {
  FORWARD(translateAddress(reference, offset, length, count, translation, status));
}
void tBusForwarder::unmapMemory(tBusMemoryReference *&reference, int32_t *status) {
  FORWARD(unmapMemory(reference, status));
}
tBusMemoryReference *tBusForwarder::mapMemory(unsigned int toProcess, unsigned int kernelOnly,
                                              const tSSVector<tDevAddress> &addresses, int32_t *status) {
  FORWARD(mapMemory(toProcess, kernelOnly, addresses, status));
}
void *tBusForwarder::reserveInterruptResources(unsigned int priority, unsigned int line,
                                               tBusInterruptStatusCode (*primary)(void *), void *primaryContext,
                                               tBusInterruptStatusCode (*secondary)(void *), void *secondaryContext,
                                               int32_t *status) {
  FORWARD(reserveInterruptResources(priority, line, primary, primaryContext, secondary, secondaryContext, status));
}
unsigned long *tBusForwarder::_reserveWindowResources(unsigned int toProcess, unsigned int kernelOnly,
                                                      tBusWindowType type, unsigned int window, unsigned long offset,
                                                      unsigned long length, int32_t *status) {
  FORWARD(_reserveWindowResources(toProcess, kernelOnly, type, window, offset, length, status));
}

// The user entries: the real bus while present, else the shell's answer.
namespace {
// The target is shell_ after a demotion, which is not a tBus, so the cast fails and the status
// gets kPalErrRemoved.
tBus *asBus(tBusShell *target, int32_t *status) {
  auto *bus = dynamic_cast<tBus *>(target);
  if (!bus) palSetError(status, kPalErrRemoved);
  return bus;
}
}  // namespace

uint32_t tBusForwarder::reserveDMAResourcesFromUser(int32_t *status) {
  // These user entries exist only on tBus, so the call is checked with asBus and yields 0 when the
  // bus is gone.
  return forward([&](tBusShell *t) -> uint32_t {
    tBus *b = asBus(t, status);
    return b ? b->reserveDMAResourcesFromUser(status) : 0;
  });
}
uint32_t tBusForwarder::reserveDMAResourcesFromUser(unsigned int requestLine, unsigned int channel, int32_t *status) {
  return forward([&](tBusShell *t) -> uint32_t {
    tBus *b = asBus(t, status);
    return b ? b->reserveDMAResourcesFromUser(requestLine, channel, status) : 0;
  });
}
uint32_t tBusForwarder::reserveDMAResourcesFromUser(unsigned int requestLine1, unsigned int channel1,
                                                    unsigned int requestLine2, unsigned int channel2, unsigned int mode,
                                                    int32_t *status) {
  return forward([&](tBusShell *t) -> uint32_t {
    tBus *b = asBus(t, status);
    return b ? b->reserveDMAResourcesFromUser(requestLine1, channel1, requestLine2, channel2, mode, status) : 0;
  });
}
void tBusForwarder::relinquishDMAResourcesFromUser(unsigned int token, int32_t *status) {
  forward([&](tBusShell *t) {
    if (tBus *b = asBus(t, status)) b->relinquishDMAResourcesFromUser(token, status);
  });
}
void tBusForwarder::reserveWindowResourcesFromUser(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                                   unsigned int window, unsigned long offset, unsigned long length,
                                                   unsigned long &address, unsigned int &token, int32_t *status) {
  // Outputs are cleared first so a removed device leaves address and token at 0.
  address = 0;
  token = 0;
  forward([&](tBusShell *t) {
    if (tBus *b = asBus(t, status))
      b->reserveWindowResourcesFromUser(toProcess, kernelOnly, type, window, offset, length, address, token, status);
  });
}
void tBusForwarder::relinquishWindowResourcesFromUser(unsigned int token, int32_t *status) {
  forward([&](tBusShell *t) {
    if (tBus *b = asBus(t, status)) b->relinquishWindowResourcesFromUser(token, status);
  });
}

// ------------------------------------------------- flat user entries (gate)

namespace {
// Runs f on the forwarder or bus registered under a handle; a shell
// answers -50300.
template <class R, class FF, class FB>
R dispatch(tBusShell *bus, int32_t *status, FF onForwarder, FB onBus) {
  // The forwarder is tried first so its calls go through forward and are counted against a
  // demotion.
  if (auto *f = dynamic_cast<tBusForwarder *>(bus)) return onForwarder(f);
  if (auto *b = dynamic_cast<tBus *>(bus)) return onBus(b);
  palSetError(status, kPalErrRemoved);
  // R() gives 0 for the integer results used here.
  return R();
}
}  // namespace

uint32_t busReserveDMAResourcesFromUser(tBusShell *bus, int32_t *status) {
  return dispatch<uint32_t>(
      bus, status, [&](tBusForwarder *f) { return f->reserveDMAResourcesFromUser(status); },
      [&](tBus *b) { return b->reserveDMAResourcesFromUser(status); });
}
uint32_t busReserveDMAResourcesFromUser(tBusShell *bus, unsigned int requestLine, unsigned int channel,
                                        int32_t *status) {
  return dispatch<uint32_t>(
      bus, status, [&](tBusForwarder *f) { return f->reserveDMAResourcesFromUser(requestLine, channel, status); },
      [&](tBus *b) { return b->reserveDMAResourcesFromUser(requestLine, channel, status); });
}
uint32_t busReserveDMAResourcesFromUser(tBusShell *bus, unsigned int requestLine1, unsigned int channel1,
                                        unsigned int requestLine2, unsigned int channel2, unsigned int mode,
                                        int32_t *status) {
  return dispatch<uint32_t>(
      bus, status,
      [&](tBusForwarder *f) {
        return f->reserveDMAResourcesFromUser(requestLine1, channel1, requestLine2, channel2, mode, status);
      },
      [&](tBus *b) {
        return b->reserveDMAResourcesFromUser(requestLine1, channel1, requestLine2, channel2, mode, status);
      });
}
void busRelinquishDMAResourcesFromUser(tBusShell *bus, unsigned int token, int32_t *status) {
  // The comma expression makes the void call yield 0, since dispatch needs a value of type R.
  dispatch<int>(
      bus, status, [&](tBusForwarder *f) { return f->relinquishDMAResourcesFromUser(token, status), 0; },
      [&](tBus *b) { return b->relinquishDMAResourcesFromUser(token, status), 0; });
}
void busReserveWindowResourcesFromUser(tBusShell *bus, unsigned int toProcess, unsigned int kernelOnly,
                                       tBusWindowType type, unsigned int window, unsigned long offset,
                                       unsigned long length, unsigned long &address, unsigned int &token,
                                       int32_t *status) {
  // Cleared before dispatch so a removed object leaves both outputs at 0.
  address = 0;
  token = 0;
  dispatch<int>(
      bus, status,
      [&](tBusForwarder *f) {
        return f->reserveWindowResourcesFromUser(toProcess, kernelOnly, type, window, offset, length, address, token,
                                                 status),
               0;
      },
      [&](tBus *b) {
        return b->reserveWindowResourcesFromUser(toProcess, kernelOnly, type, window, offset, length, address, token,
                                                 status),
               0;
      });
}
void busRelinquishWindowResourcesFromUser(tBusShell *bus, unsigned int token, int32_t *status) {
  dispatch<int>(
      bus, status, [&](tBusForwarder *f) { return f->relinquishWindowResourcesFromUser(token, status), 0; },
      [&](tBus *b) { return b->relinquishWindowResourcesFromUser(token, status), 0; });
}

// ------------------------------------------------------------------ demotion

tBusShell::_tDemotionData tBus::_prepareForDemotion() {
  // The manager lock is taken before the bus lock, the same order used elsewhere in this file.
  kbus::tManagerHeld managerHeld(busManager_);
  kbus::tHeld held(lock_);
  _tDemotionData data{};
  // The teardown that follows leaves process windows to their processes.
  if (flavor_) flavor_->keepProcessWindows = true;
  // valid tells demoteInPlace that this object is to be rebuilt as a shell.
  data.valid = 1;
  data.deviceHandle = deviceHandle;
  data.referenceCount = referenceCount;
  data.userFlags = userFlags;
  // Without request lines or shell room no channels become shells, and the data carries a shell
  // count of 0.
  if (!dmaRequestLineCount_ || !dmaShellRoom_) return data;
  // Every channel handed out becomes a shell in its own memory, so that its
  // holders keep a valid pointer that answers -50300. The room for the
  // shells was made with the request lines: one per line at most.
  uint32_t count = 0;
  // Destroys a channel in place and records its memory as the next shell slot; at most one slot
  // per request line.
  auto keep = [&](iDMAChannel *channel) {
    auto *c = dynamic_cast<tDMAChannel *>(channel);
    // Only a channel whose object starts with its tDMAChannel part can be
    // rebuilt in place; any other is left alive rather than freed under
    // its holders.
    if (!c || dynamic_cast<void *>(c) != static_cast<void *>(c) || count >= dmaRequestLineCount_) return;
    // Only the destructor runs; the memory stays for the shell built in it later.
    c->~tDMAChannel();
    dmaShellRoom_[count++] = reinterpret_cast<tDMAChannelShell *>(c);
  };
  // Combined channels come first: each is reset, released and removed from every line that shares
  // it before its memory is kept.
  for (uint32_t i = 0; i < dmaRequestLineCount_; ++i) {
    iDMAChannel *combined = dmaRequestLines_[i].combined;
    if (!combined) continue;
    int32_t s = 0;
    combined->control(kDMAControlReset, &s);
    // s is reset before each call so one failure does not leave an error status for the next.
    if (auto *c = dynamic_cast<tDMAChannel *>(combined)) c->_release(&(s = 0));
    // Starts at i because lines before i had this combined channel cleared in an earlier pass.
    for (uint32_t j = i; j < dmaRequestLineCount_; ++j) {
      tBusDMARequestLine &member = dmaRequestLines_[j];
      if (member.combined != combined) continue;
      member.combined = nullptr;
      // relinquishDMAResources takes the pointer by reference, so a copy is passed and
      // member.cached stays readable for the test below.
      iDMAChannel *copy = member.cached;
      relinquishDMAResources(copy, &(s = 0));
      // A combined channel that is also a member leaves its line with it.
      if (member.cached == combined) member.cached = nullptr;
    }
    // Kept only after every line that referred to it has been cleared.
    keep(combined);
  }
  // Then each line of this bus that still caches its own channel gives it back and has its memory
  // kept.
  for (uint32_t i = 0; i < dmaRequestLineCount_; ++i) {
    tBusDMARequestLine &line = dmaRequestLines_[i];
    if (line.owner->owner != this || !line.cached) continue;
    iDMAChannel *channel = line.cached;
    int32_t s = 0;
    iDMAChannel *copy = channel;
    relinquishDMAResources(copy, &s);
    line.cached = nullptr;
    keep(channel);
  }
  // Shells are built only after all teardown, each reporting to holder_, the forwarder set in its
  // constructor.
  for (uint32_t i = 0; i < count; ++i) {
    int32_t s = 0;
    ::new (static_cast<void *>(dmaShellRoom_[i])) tDMAChannelShell(holder_, &s);
  }
  // The slot array passes to the data, and from there to the shell that takes it, which frees it
  // in destroyChannelShells.
  if (count) {
    data.shellCount = count;
    data.shells = dmaShellRoom_;
    dmaShellRoom_ = nullptr;
  }
  return data;
}

void kbus::destroyChannelShells(tBusShell *bus) {
  // Deletes each shell, then releases the slot array and clears both fields so a second call finds
  // nothing.
  for (uint32_t i = 0; i < bus->shellCount; ++i) delete bus->shells[i];
  paldev::release(bus->shells);
  bus->shells = nullptr;
  bus->shellCount = 0;
}

namespace {
void demoteInPlace(tBusShell *bus) {
  // A forwarder returns data with valid 0, so only a real bus is replaced.
  tBusShell::_tDemotionData data = bus->_prepareForDemotion();
  if (!data.valid) return;
  // The holders keep their pointers: the same memory answers as a shell,
  // still registered under the handle until its last reference goes.
  bus->~tBusShell();
  new (bus) tDemotedShell(data);
}
}  // namespace

// Does nothing while demotion is not owed or gate calls still run; otherwise demotes and hands
// back the device held for the demotion, which busLetGoOfDevice releases.
iDevice *busCompleteOwedDemotion(tBusShell *bus) {
  // demotionOwed is cleared before demoting so a second caller returns null.
  if (!bus->demotionOwed || bus->callsInFlight) return nullptr;
  bus->demotionOwed = 0;
  iDevice *device = bus->demotionDevice;
  bus->demotionDevice = nullptr;
  demoteInPlace(bus);
  return device;
}

void busLetGoOfDevice(iDevice *device) {
  auto *tree = kernelTree();
  // Releases only when both the device and the tree exist.
  if (device && tree) tree->_releaseHeldDeviceObject(static_cast<tDevice *>(device));
}

void busDemoteBusObject(uint32_t deviceHandle) {
  // The handle 0xFFFFFFFF is ignored; busNewBusObjectFromUser registers objects under that value.
  if (deviceHandle == 0xFFFFFFFF) return;
  tBusManager *m = kernelBusManager();
  if (!m) return;
  // The device as a gate call holds it, taken before the manager lock (the
  // handle lock is never taken under it): calls that outlive the wait below
  // keep it until the last of them has demoted the bus object, where the
  // tree would otherwise destroy it under them once the wait ends.
  auto *tree = kernelTree();
  tDevice *device = tree ? tree->_holdDeviceObject(deviceHandle) : nullptr;
  tBusShell *bus;
  {
    kbus::tManagerHeld held(m);
    bus = m->retrieveBusObject(deviceHandle);
    // No gate call is running, so the object is rebuilt as a shell at once.
    if (bus && !bus->callsInFlight) demoteInPlace(bus);
    // After an immediate demotion callsInFlight is still 0, so this branch is taken only when
    // calls are running.
    if (bus && bus->callsInFlight) {
      // Gate calls run on it: never destroy it, or its device, under them.
      bus->demotionOwed = 1;
      // One device hold per bus object; a second request keeps its own device variable set and
      // releases that hold below.
      if (!bus->demotionDevice) bus->demotionDevice = device, device = nullptr;
    } else {
      // Nulling bus skips the wait below.
      bus = nullptr;
    }
  }
  // Released outside the manager lock.
  if (device) tree->_releaseHeldDeviceObject(device);
  if (!bus) return;
  // Give the calls the time the forwarder gives its own; one still running
  // afterwards completes the demotion when it leaves.
  for (uint32_t i = 0; i < kDemotionSleeps; ++i) {
    {
      kbus::tManagerHeld held(m);
      // The wait ends once the handle names another object or a leaving call has completed the
      // demotion.
      if (m->retrieveBusObject(deviceHandle) != bus || !bus->demotionOwed) return;
    }
    tThreadUtility::sleep(kDemotionSleepMs, nullptr);
  }
}

// -------------------------------------------------------------- user entries

uint32_t busNewBusObjectFromUser(uint32_t deviceHandle, int32_t *status, uint32_t &userFlags) {
  int32_t local = 0;
  // A local status lets callers pass null.
  if (!status) status = &local;
  iBus *created = _busNewBusObject(deviceHandle, status, userFlags);
  // Nothing was created, so nothing is registered or returned.
  if (!created) return 0;
  // The created object is treated as a tBusShell to reach its flags and registration.
  auto *bus = static_cast<tBusShell *>(created);
  userFlags = bus->userFlags;
  tBusManager *m = kernelBusManager();
  m->registerBusObject(0xFFFFFFFF, bus, status);
  // The result is what getMasterObject returns; for a forwarder that is its device handle.
  if (!palIsError(*status)) return bus->getMasterObject();
  // Registration failed, so the object is deleted and 0 returned.
  busDeleteBusObject(created);
  return 0;
}

void busDeleteKernelBusObjectFromUser(uint32_t deviceHandle) {
  tBusManager *m = kernelBusManager();
  // A cheap check without the lock, repeated under it because the object may go in between.
  if (!m || !m->retrieveBusObject(deviceHandle)) return;
  kbus::tManagerHeld held(m);
  tBusShell *bus = m->retrieveBusObject(deviceHandle);
  if (!bus) return;
  // Only a user the calling process counted gives back a reference.
  int32_t s = 0;
  // A failed unregister means the calling process did not count this user, so no reference is
  // dropped.
  m->unregisterBusObject(0xFFFFFFFF, bus, &s);
  if (palIsError(s)) return;
  // The object is deleted only when this was its last reference.
  if (bus->referenceCount && --bus->referenceCount == 0) delete bus;
}
