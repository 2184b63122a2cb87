// Bus flavors: window numbering and mapping, translation, copies and the
// bus attributes; the simulated flavor, whose windows are kernel memory.
#include "qv/pal/kernel/busFlavorK.h"

#include <string.h>

#include "palDevMem.h"
#include "palSyncK.h"
#include "qv/pal/kernel/busInterruptK.h"
#include "dmaChannelK.h"
#include "vornK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/palMemRef.h"

#include "busCommonPrivK.h"

namespace {

// Every configuration window gets this fixed length, whatever the device lists hold, and a backed
// one gets a kernel block of this size.
constexpr uint64_t kConfigurationLength = 0x10000;
constexpr uint32_t kKernelBlockFlags = 6;
// Sets a code into a status by the status rule (a warning only into 0).
void report(int32_t *status, int32_t code) {
  // A null status is ignored; an error code always goes in through palSetError, while a warning is
  // written only into a status that is still zero, so an earlier warning or error is never
  // overwritten by a later warning.
  if (!status) return;
  if (code < 0)
    palSetError(status, code);
  else if (*status == 0)
    *status = code;
}

// A block of kernel memory behind a simulated window, known to the
// simulated accessor while it lives.
void *newBackingBlock(uint64_t length) {
  // The block is zeroed and then registered with the simulated accessor; freeBackingBlock relies
  // on that registration to tell these blocks apart from other addresses.
  void *block = _memNew(length, kKernelBlockFlags);
  if (!block) return nullptr;
  memset(block, 0, length);
  busRegisterSimulatedMemory(uint64_t(reinterpret_cast<uintptr_t>(block)), length);
  return block;
}
// Only blocks made here are freed: a base address written into the
// device afterwards is left alone.
void freeBackingBlock(uint64_t address) {
  // busWithdrawSimulatedMemory decides ownership here: only an address that was registered is
  // deleted, so a zero address or any foreign address passes through untouched.
  if (address && busWithdrawSimulatedMemory(address)) _memDelete(reinterpret_cast<void *>(address));
}

}  // namespace

// -------------------------------------------------------- window descriptor

tBusWindowDescriptor *tBusWindowDescriptor::create(uint32_t windows, uint32_t configuration, uint32_t io,
                                                   uint32_t memory, int32_t *status) {
  // The three list lengths are added in 64 bits so their sum cannot wrap past the window count;
  // windows above 0x00FFFFFF are refused.
  if (uint64_t(configuration) + io + memory > windows || windows > 0x00FFFFFF) {
    report(status, kPalErrOutOfRange);
    return nullptr;
  }
  // Layout in words: the window count, two words per window (flags, then range index), then three
  // counted lists (configuration, I/O, memory). For example 4 windows with 1, 1 and 2 list entries
  // take 1 + 8 + 3 + 4 = 16 words, or 64 bytes.
  size_t bytes = sizeof(uint32_t) * (1 + 2 * size_t(windows) + 3 + configuration + io + memory);
  auto *d = static_cast<tBusWindowDescriptor *>(paldev::allocate(busGetHeap(), bytes, kPimmPageLocked, status));
  if (!d) {
    report(status, kPalErrMemoryFull);
    return nullptr;
  }
  uint32_t *w = &d->windowCount;
  // Every word is first set to the window count, so any range index or list entry that numbering
  // never fills equals windowCount and _lookupWindow rejects it as out of range.
  for (size_t i = 0; i < bytes / sizeof(uint32_t); ++i) w[i] = windows;
  uint32_t *f = d->flags();
  for (uint32_t i = 0; i < windows; ++i) f[i] = 0;
  uint32_t *p = d->rangeIndex() + windows;
  p[0] = configuration;
  p += 1 + configuration;
  p[0] = io;
  p += 1 + io;
  p[0] = memory;
  return d;
}

size_t tBusWindowDescriptor::byteSize() const {
  // The size is recomputed by walking the three counts, because each list's position depends on
  // the length of the list before it; this must match the layout built by create.
  const uint32_t *p = words() + 2 * size_t(windowCount);
  size_t lists = 3 + p[0];
  p += 1 + p[0];
  lists += p[0];
  p += 1 + p[0];
  lists += p[0];
  return sizeof(uint32_t) * (1 + 2 * size_t(windowCount) + lists);
}

tBusWindowDescriptor *tBusWindowDescriptor::copy(int32_t *status) const {
  size_t bytes = byteSize();
  auto *d = static_cast<tBusWindowDescriptor *>(paldev::allocate(busGetHeap(), bytes, kPimmPageLocked, status));
  if (!d) {
    report(status, kPalErrMemoryFull);
    return nullptr;
  }
  // A flat byte copy is enough because the descriptor holds only 32-bit words and no pointers.
  memcpy(static_cast<void *>(d), this, bytes);
  return d;
}

void tBusWindowDescriptor::destroy(tBusWindowDescriptor *&descriptor) {
  // The caller's pointer is nulled even when it was already null, so destroy may be called twice
  // on the same field.
  if (descriptor) paldev::release(descriptor);
  descriptor = nullptr;
}

uint32_t *tBusWindowDescriptor::list(tBusWindowType type) {
  // Each list is preceded by its count, so the walk skips count plus entries to reach the next
  // list; an unknown type yields null.
  uint32_t *p = rangeIndex() + windowCount;  // configuration count
  if (type == kBusWindowConfiguration) return p + 1;
  p += 1 + p[0];  // I/O count
  if (type == kBusWindowIO) return p + 1;
  p += 1 + p[0];  // memory count
  if (type == kBusWindowMemory) return p + 1;
  return nullptr;
}

uint32_t tBusWindowDescriptor::listCount(tBusWindowType type) {
  uint32_t *l = list(type);
  // The count sits in the word just before the list, which is why it is read at index -1; an
  // unknown type counts as 0.
  return l ? l[-1] : 0;
}

void tDevice::_setWindowDescriptor(tBusWindowDescriptor *descriptor, int32_t *status) {
  // The device takes ownership of the passed descriptor and frees the one it held; a status
  // already in error leaves the saved descriptor in place.
  if (status && palIsError(*status)) return;
  tBusWindowDescriptor::destroy(windowDescriptor_);
  windowDescriptor_ = descriptor;
}

// ------------------------------------------------------------ construction

tBusFlavor::tBusFlavor(iBus *onBus, iDevice *onDevice)
    : busManager(iBusManager::getBusManager()), bus(onBus), device(onDevice), ingredients(new tSoup()) {}

tBusFlavor::~tBusFlavor() {
  // The soup is absent only if its allocation failed at construction; the descriptor is destroyed
  // in either case.
  if (ingredients) {
    // Mappings still handed out go as unmapWindow would release them; the
    // ingredients left are freed without unmapping.
    while (auto *m = static_cast<tBusWindowMapping *>(ingredients->locateFood(kBusMappingKey, 0xFFFFFFFF))) {
      // unmapWindow nulls m once it has released the mapping; if it declined, m is still set and
      // is taken out and released here, so the loop cannot keep finding the same mapping.
      unmapWindow(m, nullptr);
      if (m) paldev::release(ingredients->removeFood(kBusMappingKey, paldev::low32(m)));
    }
    while (void *item = ingredients->removeFood(0, 0xFFFFFFFF)) {
      auto *ingredient = static_cast<tBusWindowIngredient *>(item);
      // Only backed configuration windows own their kernel block; the blocks behind backed I/O and
      // memory windows belong to the device's address lists and are freed by
      // releaseSimulatedLists.
      if ((ingredient->flags & kBusWindowFlagBacked) &&
          (ingredient->flags & kBusWindowKindMask) == kBusWindowKindConfiguration)
        freeBackingBlock(ingredient->segment.physical);
      paldev::release(ingredient);
    }
    delete ingredients;
  }
  tBusWindowDescriptor::destroy(windowDescriptor);
}

tBusManager *tBusFlavor::manager() const { return static_cast<tBusManager *>(busManager); }

uint32_t tBusFlavor::_getDeviceHandle() {
  int32_t s = 0;
  // Without a device the handle is 0.
  return device ? device->get(kDevU32AttrHandle, &s) : 0;
}

int32_t tBusFlavor::_addIngredient(uint32_t key, uint32_t subKey, void *item) {
  // With no soup every add fails as out of memory and every lookup or removal finds nothing.
  return ingredients ? ingredients->_addFood(key, subKey, item) : kPalErrMemoryFull;
}
void *tBusFlavor::_locateIngredient(uint32_t key, uint32_t subKey) {
  return ingredients ? ingredients->locateFood(key, subKey) : nullptr;
}
void *tBusFlavor::_removeIngredient(uint32_t key, uint32_t subKey) {
  return ingredients ? ingredients->removeFood(key, subKey) : nullptr;
}

// --------------------------------------------------------- base defaults

int32_t tBusFlavor::flush() { return 0; }
// The base flavor offers no firmware, no shared DMA, no accessors and no interrupt groups; the
// simulated flavor below overrides several of these.
int32_t tBusFlavor::getFirmwareData(unsigned int, unsigned char *, unsigned int &) { return kPalErrNotFound; }
bool tBusFlavor::isDMAChannelShared(unsigned int) { return false; }
iBusAccessor *tBusFlavor::createDeviceAccessor(iBus *, tBusWindowType) { return nullptr; }
tInterruptGroup *tBusFlavor::createInterruptGroup(unsigned int) { return nullptr; }
// DMA channels come with their own classes; until then there are none.
iDMAChannel *tBusFlavor::createDMAChannel(unsigned int, unsigned int) { return nullptr; }
iDMAChannel *tBusFlavor::createDMAChannel(iDMAChannel *, iDMAChannel *) { return nullptr; }
// The channel is reset before it is deleted; a null channel is ignored.
void tBusFlavor::destroyDMAChannel(iDMAChannel *channel) {
  if (!channel) return;
  int32_t s = 0;
  channel->control(kDMAControlReset, &s);
  delete channel;
}
// Bus parameters are not supported by the base flavor; the "BAT!" records of get and set end up
// here.
int32_t tBusFlavor::getBusParameters(unsigned int &, unsigned int, unsigned int) { return kPalErrNotPossible; }
int32_t tBusFlavor::setBusParameters(unsigned int, unsigned int, unsigned int) { return kPalErrNotPossible; }

void tBusFlavor::getDefaultSpace(tBusWindowType &type, unsigned int &number) {
  int32_t s = 0;
  // A device with at least one I/O range defaults to I/O window 1, any other device to memory
  // window 1.
  type = device && device->get(kDevAddressAttrIO, &s).size() ? kBusWindowIO : kBusWindowMemory;
  number = 1;
}

unsigned int tBusFlavor::_getWindowCount(tBusWindowType type) {
  if (!device) return 0;
  int32_t s = 0;
  uint32_t io = device->get(kDevAddressAttrIO, &s).size(), memory = device->get(kDevAddressAttrMemory, &s).size();
  // A failed read of either list makes every type count 0, which makes activateBusInterface fail
  // for lack of a descriptor.
  if (palIsError(s)) return 0;
  switch (type) {
    case kBusWindowAbsolute:
      return io + memory;
    case kBusWindowMemory:
      return memory;
    case kBusWindowIO:
      return io;
    default:
      return 0;
  }
}

int32_t tBusFlavor::_populateWindowDescriptor(iDeviceAccessor *, iDeviceAccessor *, iDeviceAccessor *) {
  // The descriptor must already have been created by activateBusInterface; this only fills in its
  // numbering.
  if (!device || !windowDescriptor) return kPalErrMissing;
  int32_t s = 0;
  auto *kernelDevice = static_cast<tDevice *>(device);
  // Once a device has a saved descriptor, later activations reuse a copy of it, so the window
  // numbers stay the same for as long as the device keeps it.
  if (tBusWindowDescriptor *saved = kernelDevice->_getWindowDescriptor()) {
    tBusWindowDescriptor *copy = saved->copy(&s);
    if (!copy) return kPalErrMemoryFull;
    tBusWindowDescriptor::destroy(windowDescriptor);
    windowDescriptor = copy;
    return 0;
  }
  tBusWindowDescriptor *d = windowDescriptor;
  uint32_t n = d->windowCount, next = 0;
  uint32_t memory = device->get(kDevAddressAttrMemory, &s).size(), io = device->get(kDevAddressAttrIO, &s).size();
  if (palIsError(s)) return s;
  // Each list is numbered in absolute order, and each entry is limited by the list's length, the
  // number of ranges and the window count. Flags get the window's kind, and the range index
  // records the entry's position in the device list.
  auto number = [&](tBusWindowType type, uint32_t kind, uint32_t ranges) {
    uint32_t *l = d->list(type);
    for (uint32_t j = 0; j < d->listCount(type) && j < ranges && next < n; ++j, ++next) {
      d->flags()[next] = kind | kBusWindowFlagNumbered;
      d->rangeIndex()[next] = j;
      l[j] = next;
    }
  };
  // The order fixes the absolute numbers: configuration first, then memory, then I/O. For example
  // 1 configuration window, 2 memory ranges and 1 I/O range give index 0 configuration, 1-2 memory
  // and 3 I/O.
  number(kBusWindowConfiguration, kBusWindowKindConfiguration, d->listCount(kBusWindowConfiguration));
  number(kBusWindowMemory, kBusWindowKindMemory, memory);
  number(kBusWindowIO, kBusWindowKindIO, io);
  // A copy is saved on the device for the reuse described above; if the copy cannot be made, only
  // this activation keeps its numbering.
  if (tBusWindowDescriptor *copy = d->copy(nullptr)) kernelDevice->_setWindowDescriptor(copy, nullptr);
  return 0;
}

// ---------------------------------------------------------- window lookup

uint32_t tBusFlavor::_lookupWindow(tBusWindowType type, unsigned int number, int32_t *status) {
  if (status && palIsError(*status)) return 0;
  // A type and number that are both 0 ask for the flavor's default space; only one of them being 0
  // is an invalid argument.
  if (type == 0 && number == 0) {
    getDefaultSpace(type, number);
  } else if (type == 0 || number == 0) {
    report(status, kPalErrInvalidArgument);
    return 0;
  }
  // Reached when getDefaultSpace left number at 0.
  if (number == 0) {
    report(status, kPalErrOutOfRange);
    return 0;
  }
  tBusWindowDescriptor *d = windowDescriptor;
  // Index starts at n so that any case that finds nothing falls into the out-of-range check below.
  uint32_t n = d ? d->windowCount : 0, index = n;
  switch (type) {
    case kBusWindowAbsolute:
      // Absolute numbers count from 1 over all windows, so absolute number 4 is index 3.
      index = number - 1;
      break;
    case kBusWindowConfiguration:
    case kBusWindowMemory:
    case kBusWindowIO:
      // A typed number is an entry of its list. For example, with a memory list of {1, 2}, memory
      // number 2 gives index 2.
      if (d && number <= d->listCount(type)) index = d->list(type)[number - 1];
      break;
    default:
      report(status, kPalErrWindowType);
      return 0;
  }
  if (index >= n) {
    report(status, kPalErrOutOfRange);
    return 0;
  }
  // The index is returned plus 1 so that 0 can signal failure; callers subtract 1.
  return index + 1;
}

uint32_t tBusFlavor::_ingredientKey(uint32_t mode) {
  // Process modes are filed under the process number, so each process has its own windows; kernel
  // and physical entries share key 1 (also key 1 when there is no manager).
  return busIsProcessMode(mode) && manager() ? uint32_t(manager()->getProcessNumber()) : 1;
}

uint32_t tBusFlavor::_ingredientSubKey(uint32_t index, uint32_t mode) {
  // The mode goes in the top four bits above a 28-bit index. For example index 3 in mode 1 gives
  // 0x10000003. A mode above kBusMapProcess2 or an index that does not fit gives 0.
  return mode <= kBusMapProcess2 && index <= 0x0FFFFFFF ? index | mode << 28 : 0;
}

// ------------------------------------------------- mapping single windows

namespace {

// Mapping into or out of the calling process waits on it (the host's upcall,
// which a client may leave unanswered up to the host's limit): the bus-manager
// lock is let go meanwhile when the call holds it once only, so that no other
// caller waits behind the process; the mapping's own state is local until it
// is filed again under the lock.
class ProcessWait {
 public:
  // The lock is let go only for a process mode and only when syncLetGoIfHeldOnce reports that it
  // released it; otherwise m_ stays null and nothing is relocked.
  ProcessWait(tBusManager *m, bool process)
      // Departs from holding the lock across the whole window mapping.
      : m_(process && m && syncLetGoIfHeldOnce(m->getInternalLock()) ? m : nullptr) {}
  ~ProcessWait() {
    // The lock is taken again on leaving the scope, so the caller still holds it when the mapping
    // call returns.
    if (m_) m_->lock();
  }
  ProcessWait(const ProcessWait &) = delete;
  ProcessWait &operator=(const ProcessWait &) = delete;

 private:
  tBusManager *m_;
};

}  // namespace

int32_t tBusFlavor::_mapWindowInMode(uint32_t index, uint32_t mode) {
  tBusWindowDescriptor *d = windowDescriptor;
  // Callers pass a zero-based index, not the one-based value returned by _lookupWindow.
  if (!d || index >= d->windowCount) return kPalErrOutOfRange;
  uint32_t flags = d->flags()[index], kind = flags & kBusWindowKindMask;
  bool process = busIsProcessMode(mode), backed = flags & kBusWindowFlagBacked;
  // A window without a kind succeeds without mapping anything in the physical and kernel passes of
  // activation, but cannot be mapped into a process.
  if (kind == kBusWindowKindNone) return mode < kBusMapProcess ? 0 : kPalErrOutOfRange;
  // Simulated windows are kernel memory: never mapped into a process.
  if (backed && process) return kPalErrOffsetOutside;
  uint64_t base = 0, length = 0;
  if (kind == kBusWindowKindConfiguration) {
    length = kConfigurationLength;
  } else if (kind == kBusWindowKindIO || kind == kBusWindowKindMemory) {
    int32_t s = 0;
    tSSVector<tDevAddress> ranges =
        device->get(kind == kBusWindowKindIO ? kDevAddressAttrIO : kDevAddressAttrMemory, &s);
    if (palIsError(s)) return s;
    uint32_t range = d->rangeIndex()[index];
    // The range index was stored at numbering time, so a list that has since become shorter makes
    // the window unmappable.
    if (range >= ranges.size()) return kPalErrNotPossible;  // the lists changed since the numbering
    base = ranges[range].offset;
    length = ranges[range].count;
  } else {
    return kPalErrNotPossible;
  }
  int32_t s = 0;
  auto *ingredient = static_cast<tBusWindowIngredient *>(
      paldev::allocate(busGetHeap(), sizeof(tBusWindowIngredient), kPimmZeroFill, &s));
  if (!ingredient) return kPalErrMemoryFull;
  *ingredient = {};
  ingredient->flags = flags;
  ingredient->segmentCount = 1;
  // A backed configuration window gets a fresh zeroed kernel block whose address becomes the
  // window base; backed I/O and memory windows already have list offsets that point at blocks made
  // by backSimulatedLists.
  if (kind == kBusWindowKindConfiguration && backed) {
    void *block = newBackingBlock(length);
    if (!block) {
      paldev::release(ingredient);
      return kPalErrMemoryFull;
    }
    base = uint64_t(reinterpret_cast<uintptr_t>(block));
  }
  ingredient->segment.physical = base;
  ingredient->segment.length = length;
  bool platformMapped = false;
  // In physical mode, for no-map windows and for backed windows, the mapped address is the base
  // itself, which is why the release paths skip unmapping when mappedAddress equals the physical
  // base.
  if (mode == kBusMapPhysical || (flags & kBusWindowFlagNoMap) || backed) {
    ingredient->mappedAddress = base;
    ingredient->mappedLength = length;
  } else {
    unsigned long mapped = 0, physical = base, size = length;
    int32_t r = kPalErrNotPossible;
    if (manager()) {
      ProcessWait wait(manager(), process);
      r = manager()->mapDeviceMemory(device, mapped, physical, size, process ? 1 : 0,
                                     kind == kBusWindowKindMemory ? 1 : 0);
    }
    // A failed platform mapping is tolerated only for an optional window outside a process mode;
    // that window is then filed with address and length 0, and get(kBusU64AttrWindowKernel) later
    // reports it as not found.
    if (palIsError(r) && !((flags & kBusWindowFlagOptional) && !process)) {
      paldev::release(ingredient);
      return r;
    }
    ingredient->mappedAddress = palIsError(r) ? 0 : mapped;
    ingredient->mappedLength = palIsError(r) ? 0 : length;
    platformMapped = !palIsError(r);
  }
  // Another call of the process may have mapped the window meanwhile: its
  // mapping stays, this one goes.
  int32_t r = _addIngredient(_ingredientKey(mode), _ingredientSubKey(index, mode), ingredient);
  if (palIsError(r)) {
    // The caller maps through the one that stays, so a give-back of that
    // one's last mapping while this one goes without the lock must leave it.
    auto *kept = process ? static_cast<tBusWindowIngredient *>(
                               _locateIngredient(_ingredientKey(mode), _ingredientSubKey(index, mode)))
                         : nullptr;
    if (kept) ++kept->processReferences;
    // Only a mapping that the platform made, and that is not the identity mapping, is handed back
    // to the platform.
    if (platformMapped && ingredient->mappedAddress != base) {
      ProcessWait wait(manager(), process);
      manager()->unmapDeviceMemory(ingredient->mappedAddress, ingredient->segment.physical, ingredient->segment.length,
                                   process, kind == kBusWindowKindMemory);
    }
    if (kept) --kept->processReferences;  // at 0 it stays: the caller takes it at once
    // The block made above for a backed configuration window is freed with the ingredient that
    // failed to file.
    if (kind == kBusWindowKindConfiguration && backed) freeBackingBlock(base);
    paldev::release(ingredient);
    return r;
  }
  return 0;
}

void tBusFlavor::_releaseWindowInMode(uint32_t index, uint32_t mode) {
  // The ingredient is removed before any unmapping, so no other caller can find it while the lock
  // is let go.
  auto *ingredient =
      static_cast<tBusWindowIngredient *>(_removeIngredient(_ingredientKey(mode), _ingredientSubKey(index, mode)));
  if (!ingredient) return;
  uint32_t kind = ingredient->flags & kBusWindowKindMask;
  bool backed = ingredient->flags & kBusWindowFlagBacked;
  // When keepProcessWindows is set, a process-mode window is dropped from the lists but its
  // platform mapping is left alone.
  bool leftToProcess = keepProcessWindows && busIsProcessMode(mode);
  // Backed windows, identity mappings, optional windows left unmapped (length 0) and a missing
  // manager all skip the platform unmapping.
  if (!backed && !leftToProcess && ingredient->mappedAddress != ingredient->segment.physical &&
      ingredient->mappedLength && manager()) {
    // Departs from holding the lock across the release: the window is out of
    // the lists already, so the wait on the process runs without it where the
    // call holds it once (never at a teardown, which holds it deeper).
    ProcessWait wait(manager(), busIsProcessMode(mode));
    manager()->unmapDeviceMemory(ingredient->mappedAddress, ingredient->segment.physical, ingredient->segment.length,
                                 busIsProcessMode(mode), kind == kBusWindowKindMemory);
  }
  // Only backed configuration windows own a block here; backed I/O and memory windows are released
  // through releaseSimulatedLists.
  if (backed && kind == kBusWindowKindConfiguration) freeBackingBlock(ingredient->segment.physical);
  paldev::release(ingredient);
}

// --------------------------------------------------- activation and back

bool tBusFlavor::isSimulatedDevice() {
  if (!device) return false;
  int32_t s = 0;
  // A device counts as simulated when either its bus type or its bus variant is the " sim" code.
  return device->get(kDevEnumAttrBusType, &s) == k(" sim") || device->get(kDevEnumAttrBusVariant, &s) == k(" sim");
}

int32_t tBusFlavor::backSimulatedLists() {
  // Each list is read, given a kernel block per nonzero range and written back to the device, so
  // the windows numbered later see the block addresses as their bases.
  for (tDevAttributeAddress kind : {kDevAddressAttrIO, kDevAddressAttrMemory}) {
    int32_t s = 0;
    tSSVector<tDevAddress> ranges = device->get(kind, &s);
    if (palIsError(s)) return s;
    uint32_t made = 0;
    for (; made < ranges.size(); ++made) {
      // A zero-length range gets offset 0 and no block; freeBackingBlock later passes over that 0.
      void *block = ranges[made].count ? newBackingBlock(ranges[made].count) : nullptr;
      if (ranges[made].count && !block) break;
      ranges[made].offset = uint64_t(reinterpret_cast<uintptr_t>(block));
    }
    // The list is written back only if every range got its block; on a failed allocation or a
    // failed write, the blocks made for this list are freed and the error is returned.
    if (made == ranges.size()) device->set(kind, ranges, &s);
    if (made < ranges.size() || palIsError(s)) {
      for (uint32_t i = 0; i < made; ++i) freeBackingBlock(ranges[i].offset);
      return made < ranges.size() ? kPalErrMemoryFull : s;
    }
  }
  return 0;
}

void tBusFlavor::releaseSimulatedLists() {
  for (tDevAttributeAddress kind : {kDevAddressAttrIO, kDevAddressAttrMemory}) {
    int32_t s = 0;
    tSSVector<tDevAddress> ranges = device->get(kind, &s);
    if (palIsError(s)) continue;
    for (uint32_t i = 0; i < ranges.size(); ++i) {
      // Every offset is handed to freeBackingBlock, which frees only blocks it registered, and
      // every offset is then cleared before the list is written back.
      freeBackingBlock(ranges[i].offset);
      ranges[i].offset = 0;
    }
    device->set(kind, ranges, &s);
  }
}

int32_t tBusFlavor::activateBusInterface(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory) {
  if (!device) return kPalErrMissing;
  if (isSimulatedDevice()) {
    // The lists are backed before windows are counted and numbered, because _mapWindowInMode reads
    // window bases from these lists.
    int32_t r = backSimulatedLists();
    if (palIsError(r)) return r;
  }
  int32_t s = 0;
  tBusWindowDescriptor::destroy(windowDescriptor);
  uint32_t n = _getWindowCount(kBusWindowAbsolute);
  // With no windows at all, n is 0, the descriptor stays null and activation fails as out of
  // memory.
  if (n) {
    windowDescriptor =
        tBusWindowDescriptor::create(n, _getWindowCount(kBusWindowConfiguration), _getWindowCount(kBusWindowIO),
                                     _getWindowCount(kBusWindowMemory), &s);
  }
  if (!windowDescriptor) return kPalErrMemoryFull;
  int32_t r = _populateWindowDescriptor(config, io, memory);
  if (palIsError(r)) return r;
  // Each mode is mapped for every window in turn, physical before kernel. mapWindow reads window
  // lengths from the physical entries and expects the kernel entries to exist.
  for (uint32_t mode : {kBusMapPhysical, kBusMapKernel}) {
    uint32_t count = windowDescriptor->windowCount;
    for (uint32_t i = 0; i < count; ++i) {
      r = _mapWindowInMode(i, mode);
      if (palIsError(r)) {
        // On a failure every window of that mode is released; windows never mapped are simply not
        // found by _releaseWindowInMode.
        for (uint32_t j = 0; j < count; ++j) _releaseWindowInMode(j, mode);
        return r;
      }
    }
  }
  return 0;
}

void tBusFlavor::deactivateBusInterface(iDeviceAccessor *, iDeviceAccessor *, iDeviceAccessor *) {
  if (windowDescriptor) {
    // Windows are released in the reverse order of activation: kernel first, then physical. The
    // simulated blocks are freed only after that.
    for (uint32_t mode : {kBusMapKernel, kBusMapPhysical})
      for (uint32_t i = 0; i < windowDescriptor->windowCount; ++i) _releaseWindowInMode(i, mode);
    tBusWindowDescriptor::destroy(windowDescriptor);
  }
  if (isSimulatedDevice()) releaseSimulatedLists();
}

// -------------------------------------------------------- window mappings

tBusWindowMapping *tBusFlavor::mapWindow(unsigned int checkMappable, unsigned int toProcess, unsigned int kernelOnly,
                                         tBusWindowType type, unsigned int number, uint64_t offset, uint64_t length,
                                         int32_t *status) {
  int32_t local = 0;
  // The status is optional; a local stands in so the checks below can report into it.
  if (!status) status = &local;
  uint32_t found = _lookupWindow(type, number, status);
  if (!found) return nullptr;
  uint32_t index = found - 1, flags = windowDescriptor->flags()[index];
  // Only memory windows can be mapped this way; configuration and I/O windows fail with a
  // window-type error.
  if ((flags & kBusWindowKindMask) != kBusWindowKindMemory) {
    report(status, kPalErrWindowType);
    return nullptr;
  }
  if (checkMappable && (flags & kBusWindowFlagNoMap)) {
    report(status, kPalErrNotAvailable);
    return nullptr;
  }
  // The window length comes from the entry filed under key 1 with mode 0 at activation; a window
  // without it is reported as not found.
  auto *physical = static_cast<tBusWindowIngredient *>(_locateIngredient(1, _ingredientSubKey(index, 0)));
  if (!physical) {
    report(status, kPalErrNotFound);
    return nullptr;
  }
  uint64_t windowLength = physical->mappedLength;
  if (offset >= windowLength) {
    report(status, kPalErrOffsetOutside);
    return nullptr;
  }
  // Offset and length both 0 select the whole window. Otherwise the range must fit: in a
  // 0x1000-byte window, offset 0x800 with length 0x900 fails because only 0x800 bytes remain.
  if (offset == 0 && length == 0) {
    length = windowLength;
  } else if (length == 0 || length > windowLength - offset) {
    report(status, kPalErrLengthOutside);
    return nullptr;
  }
  int32_t s = 0;
  auto *mapping =
      static_cast<tBusWindowMapping *>(paldev::allocate(busGetHeap(), sizeof(tBusWindowMapping), kPimmPageLocked, &s));
  if (!mapping) {
    report(status, kPalErrMemoryFull);
    return nullptr;
  }
  *mapping = {};
  // The mapping is registered under its own low 32 address bits before the window is resolved, so
  // unmapWindow and the destructor can find it; every failure below takes it out again.
  int32_t r = _addIngredient(kBusMappingKey, paldev::low32(mapping), mapping);
  if (palIsError(r)) {
    paldev::release(mapping);
    report(status, r);
    return nullptr;
  }
  // A mapping goes to the process only when it was asked for and kernelOnly is 0; otherwise the
  // kernel mapping made at activation is used.
  uint32_t mode = toProcess && !kernelOnly ? kBusMapProcess : kBusMapKernel;
  auto *ingredient =
      static_cast<tBusWindowIngredient *>(_locateIngredient(_ingredientKey(mode), _ingredientSubKey(index, mode)));
  // Kernel windows must already exist from activation, while process windows are made on first
  // use; _mapWindowInMode may let the lock go, so the entry is looked up again afterwards.
  if (!ingredient && mode == kBusMapProcess) {
    // Made by this call, or by another of the process while this one waited
    // on the process.
    r = _mapWindowInMode(index, mode);
    ingredient =
        static_cast<tBusWindowIngredient *>(_locateIngredient(_ingredientKey(mode), _ingredientSubKey(index, mode)));
  } else if (!ingredient) {
    r = kPalErrNotFound;
  }
  if (!ingredient) {
    _removeIngredient(kBusMappingKey, paldev::low32(mapping));
    paldev::release(mapping);
    report(status, palIsError(r) ? r : kPalErrNotFound);
    return nullptr;
  }
  // Each process mapping holds one reference on the process window, and unmapWindow releases the
  // window when the last one goes.
  if (mode == kBusMapProcess) ++ingredient->processReferences;
  *mapping = {ingredient->mappedAddress + offset, length, mode, index, offset};
  return mapping;
}

void tBusFlavor::unmapWindow(tBusWindowMapping *&mapping, int32_t *) {
  // Only a pointer registered by mapWindow is accepted, so a stray pointer or one already unmapped
  // is ignored and not released twice.
  if (!mapping || _locateIngredient(kBusMappingKey, paldev::low32(mapping)) != mapping) return;
  _removeIngredient(kBusMappingKey, paldev::low32(mapping));
  if (busIsProcessMode(mapping->mode)) {
    auto *ingredient = static_cast<tBusWindowIngredient *>(
        _locateIngredient(_ingredientKey(mapping->mode), _ingredientSubKey(mapping->window, mapping->mode)));
    // Dropping the last process reference releases the process window; a reference count already
    // at 0 is left as it is.
    if (ingredient && ingredient->processReferences && --ingredient->processReferences == 0)
      _releaseWindowInMode(mapping->window, mapping->mode);
  }
  paldev::release(mapping);
  mapping = nullptr;
}

void tBusFlavor::unmapWindow(unsigned long *&mapping, int32_t *status) {
  // The word-pointer form is the same mapping under another type; the cleared pointer is handed
  // back to the caller.
  auto *m = reinterpret_cast<tBusWindowMapping *>(mapping);
  unmapWindow(m, status);
  mapping = reinterpret_cast<unsigned long *>(m);
}

// ------------------------------------------------------ memory references

tBusMemoryReference *tBusFlavor::mapMemory(unsigned int toProcess, unsigned int kernelOnly,
                                           const tSSVector<tDevAddress> &addresses, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  // Exactly one address is supported: its occurrence is taken as the absolute window number, and
  // its offset and count as the range within that window.
  if (addresses.size() != 1) {
    report(status, kPalErrValueRange);
    return nullptr;
  }
  const tDevAddress &a = addresses[0];
  int32_t s = 0;
  auto *reference = static_cast<tBusMemoryReference *>(
      paldev::allocate(busGetHeap(), sizeof(tBusMemoryReference), kPimmZeroFill, &s));
  if (!reference) {
    report(status, kPalErrMemoryFull);
    return nullptr;
  }
  *reference = {};
  // self points back at the reference itself and is cleared again by unmapMemory.
  reference->self = reference;
  reference->bus = static_cast<tBusShell *>(bus);
  reference->mappable = 1;
  tBusWindowMapping *kernelSide = mapWindow(1, toProcess, 1, kBusWindowAbsolute, a.occurrence, a.offset, a.count, &s);
  // A no-map window refuses the mappable check, so it is mapped again without that check and the
  // reference is marked not mappable.
  if (s == kPalErrNotAvailable) {
    reference->mappable = 0;
    s = 0;
    kernelSide = mapWindow(0, toProcess, 1, kBusWindowAbsolute, a.occurrence, a.offset, a.count, &s);
  }
  if (!kernelSide) {
    paldev::release(reference);
    report(status, palIsError(s) ? s : kPalErrNotFound);
    return nullptr;
  }
  reference->kernelAddress = kernelSide->address;
  reference->kernelMapping = kernelSide;
  // A not-mappable reference shares its kernel mapping as its process side instead of mapping into
  // the process.
  if (toProcess && !kernelOnly) {
    tBusWindowMapping *processSide =
        reference->mappable ? mapWindow(1, toProcess, 0, kBusWindowAbsolute, a.occurrence, a.offset, a.count, &s)
                            : kernelSide;
    if (!processSide) {
      unmapWindow(kernelSide, nullptr);
      paldev::release(reference);
      report(status, palIsError(s) ? s : kPalErrNotFound);
      return nullptr;
    }
    reference->processAddress = processSide->address;
    reference->processMapping = processSide;
  }
  return reference;
}

void tBusFlavor::unmapMemory(tBusMemoryReference *&reference, int32_t *status) {
  if (!reference) return;
  if (!busReferenceValid(reference)) {
    report(status, kPalErrNullOrUnregistered);
    return;
  }
  auto *kernelSide = static_cast<tBusWindowMapping *>(reference->kernelMapping);
  auto *processSide = static_cast<tBusWindowMapping *>(reference->processMapping);
  // The process side is unmapped only when it is a mapping of its own; a shared kernel mapping is
  // unmapped once, below.
  if (reference->mappable && processSide && processSide != kernelSide) unmapWindow(processSide, nullptr);
  unmapWindow(kernelSide, nullptr);
  reference->self = nullptr;
  paldev::release(reference);
  reference = nullptr;
}

void tBusFlavor::translateAddress(const tBusMemoryReference *reference, uint64_t offset, uint64_t length,
                                  unsigned int &count, tBusMemoryTranslation *out, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (!busReferenceValid(reference) || !reference->kernelMapping) {
    report(status, kPalErrNullOrUnregistered);
    return;
  }
  auto *mapping = static_cast<const tBusWindowMapping *>(reference->kernelMapping);
  // Offset and length are checked against the kernel mapping, and the offset is then shifted by
  // that mapping's own offset into the window.
  if (offset >= mapping->length) {
    report(status, kPalErrOffsetOutside);
    return;
  }
  if (length == 0 || length > mapping->length - offset) {
    report(status, kPalErrLengthOutside);
    return;
  }
  auto *ingredient = static_cast<tBusWindowIngredient *>(
      _locateIngredient(_ingredientKey(mapping->mode), _ingredientSubKey(mapping->window, mapping->mode)));
  if (!ingredient) {
    report(status, kPalErrNotPossible);
    return;
  }
  // The segment walk looks for the first segment whose end reaches t and the last whose end
  // reaches end. For segments of 0x1000 and 0x1000, t 0xF00 and length 0x200: end is 0x1100, first
  // is 0 and last is 1, giving two pieces of 0x100 bytes each, at physical+0xF00 and at the second
  // segment's start.
  uint64_t t = offset + mapping->offset, end = t + length;
  const auto *segments = &ingredient->segment;
  uint32_t first = ingredient->segmentCount, last = ingredient->segmentCount;
  uint64_t cumulative = 0, firstStart = 0;
  for (uint32_t i = 0; i < ingredient->segmentCount; ++i) {
    uint64_t start = cumulative;
    cumulative += segments[i].length;
    if (first == ingredient->segmentCount && cumulative >= t) {
      first = i;
      firstStart = start;
    }
    if (first != ingredient->segmentCount && cumulative >= end) {
      last = i;
      break;
    }
  }
  if (first == ingredient->segmentCount || last == ingredient->segmentCount) {
    report(status, kPalErrNotPossible);
    return;
  }
  // count is capacity on input and the number of segments needed on output; a null out only asks
  // for that number.
  unsigned int capacity = count;
  count = last - first + 1;
  if (!out) return;
  if (capacity < count) {
    report(status, kPalErrLengthOutside);
    return;
  }
  // The translation's address is kernel-side; each physical piece is trimmed to the requested
  // range at the first and last segment.
  out->address = mapping->address + offset;
  out->length = uint32_t(length);
  uint64_t segmentStart = firstStart;
  for (uint32_t i = first; i <= last; ++i) {
    uint64_t from = i == first ? t - segmentStart : 0;
    uint64_t to = i == last ? end - segmentStart : segments[i].length;
    out->segments[i - first] = {segments[i].physical + from, uint32_t(to - from)};
    segmentStart += segments[i].length;
  }
}

void tBusFlavor::copyMemory(iBusAccessor *sourceAccessor, const tBusMemoryReference *source, uint64_t sourceOffset,
                            iBusAccessor *destinationAccessor, const tBusMemoryReference *destination,
                            uint64_t destinationOffset, const unsigned int *sizes, unsigned int repeat,
                            int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (!busReferenceValid(source) || !busReferenceValid(destination) || !sizes) {
    report(status, kPalErrNullOrUnregistered);
    return;
  }
  uint64_t element = 0;
  // sizes is a zero-terminated list of element sizes, and summing stops once it passes 32 bits.
  // For example {4, 2, 0} with repeat 3 gives 6 × 3 = 18 bytes; a repeat of 0, an empty list or an
  // overflow gives 0 and an error.
  for (const unsigned int *s = sizes; *s && element <= UINT32_MAX; ++s) element += *s;
  uint64_t length = element <= UINT32_MAX ? element * repeat : 0;
  if (!length) {
    report(status, kPalErrLengthOutside);
    return;
  }
  for (auto side : {std::make_pair(source, sourceOffset), std::make_pair(destination, destinationOffset)}) {
    auto *mapping = static_cast<const tBusWindowMapping *>(side.first->kernelMapping);
    // A side without a kernel mapping skips the range checks.
    if (!mapping) continue;
    if (side.second >= mapping->length) {
      report(status, kPalErrOffsetOutside);
      return;
    }
    if (length > mapping->length - side.second) {
      report(status, kPalErrLengthOutside);
      return;
    }
  }
  // memmove's rule: only a destination above the source start and inside
  // the source range is copied from the end.
  uint64_t from = source->kernelAddress + sourceOffset, to = destination->kernelAddress + destinationOffset;
  // For example, copying 0x40 bytes from 0x1000 to 0x1010 runs backwards, while copying to 0x0FF0
  // or to 0x1040 runs forwards.
  uint32_t backwards = to > from && to - from < length;
  // The source's accessor performs the copy when there is one, otherwise the destination's, and
  // the other accessor is passed to it.
  iBusAccessor *performer = sourceAccessor ? sourceAccessor : destinationAccessor;
  if (!performer) {
    report(status, kPalErrMissing);
    return;
  }
  iBusAccessor *other = performer == sourceAccessor ? destinationAccessor : sourceAccessor;
  performer->copyMemory(other, 0, backwards, source, sourceOffset, destination, destinationOffset, sizes, repeat,
                        length, *status);
}

// -------------------------------------------------------------- attributes

namespace {

// The device (index 0) or its ancestor number index; null with -50001 past
// the root.
iDevice *deviceOrAncestor(iDevice *device, unsigned int index, int32_t *status) {
  if (index == 0) return device;
  iDeviceTree *tree = iDeviceTree::getDeviceTree();
  if (!tree) {
    report(status, kPalErrUnknownKey);
    return nullptr;
  }
  int32_t s = 0;
  // The tree's find with mode 0 and this device yields the list that index counts into, starting
  // at 1.
  tSSVector<iDevice *> ancestors = tree->findDeviceObjects(iDeviceTree::tFindMode(0), nullptr, device, &s);
  if (palIsError(s)) {
    report(status, s);
    return nullptr;
  }
  if (index > ancestors.size()) {
    report(status, kPalErrUnknownKey);
    return nullptr;
  }
  return ancestors[index - 1];
}

}  // namespace

uint32_t tBusFlavor::get(tBusAttribute32Bit key, unsigned int index, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return 0;
  if (!device) {
    report(status, kPalErrMissing);
    return 0;
  }
  int32_t s = 0;
  uint32_t answer = 0;
  switch (uint32_t(key)) {
    case kBusU32AttrBusNumber:
    case kBusU32AttrSocket:
    case kBusU32AttrFunction:
    case kBusU32AttrRevision: {
      static const tDevAttribute32Bit attribute[] = {kDevU32AttrBusNumber, kDevU32AttrSocket, kDevU32AttrFunction,
                                                     kDevU32AttrRevision};
      iDevice *d = deviceOrAncestor(device, index, &s);
      // Bus number, socket, function and revision can come from an ancestor chosen by index; the
      // remaining keys always read the device itself.
      if (d) answer = d->get(attribute[key], &s);
      break;
    }
    case kBusU32AttrSerialLow:
      answer = device->get(kDevU32AttrSerialLow, &s);
      break;
    case kBusU32AttrDeviceHandle:
      answer = device->get(kDevU32AttrHandle, &s);
      break;
    case kBusU32AttrVXIOffset:
    case kBusU32AttrVXISpace: {
      tSSVector<tDevAddress> other = device->get(kDevAddressAttrVXI, &s);
      if (!palIsError(s) && other.size() == 0)
        s = kPalErrUnknownKey;
      else if (!palIsError(s))
        answer = key == kBusU32AttrVXIOffset ? uint32_t(other[0].offset) : other[0].space;
      break;
    }
    case kBusU32AttrFirmwareSize: {
      auto *pci = dynamic_cast<tBusFlavorPCI *>(this);
      // Firmware size needs both the " pci" bus type and a PCI flavor object.
      if (device->get(kDevEnumAttrBusType, &s) == k(" pci") && pci)
        answer = pci->getRomSize(&s);
      else if (!palIsError(s))
        s = kPalErrUnknownKey;
      break;
    }
    default:
      if (key < kBusU32AttrInterruptCount || key > kBusU32AttrDMARequestNumber) {
        s = kPalErrUnknownKey;
        break;
      }
      {
        // The remaining keys come in threes above 5: key minus 5, divided by 3, picks the signal
        // attribute, and the remainder picks the query. For example key 8 is attribute 1,
        // remainder 0: the count of its signals.
        uint32_t kind = (key - 5) / 3, what = (key - 5) % 3;
        tSSVector<tDevSignal> signals = device->get(tDevAttributeSignal(kind), &s);
        if (palIsError(s)) break;
        int32_t absent = 0;
        // When the device carries user data 0x6770, its first four bytes name another device whose
        // signals of the same attribute are appended; the user data is freed after reading.
        if (tDevUserData *link = device->get(uint32_t(0x6770), &absent)) {
          uint32_t handle = 0;
          if (link->length >= 4) memcpy(&handle, link->bytes(), 4);
          _memDelete(link);
          iDeviceTree *tree = iDeviceTree::getDeviceTree();
          int32_t found = 0;
          iDevice *linked = tree ? tree->retrieveDeviceObject(handle, &found) : nullptr;
          if (!linked) {
            s = kPalErrNotFound;
            break;
          }
          tSSVector<tDevSignal> more = linked->get(tDevAttributeSignal(kind), &s);
          for (uint32_t i = 0; i < more.size() && !palIsError(s); ++i)
            if (!signals.append(more[i])) s = kPalErrMemoryFull;
          if (palIsError(s)) break;
        }
        // Remainder 0 returns the count, 1 returns the 1-based position of the signal numbered
        // index, and 2 returns the number of the signal at 1-based position index. A signal of
        // type 1 still answers, but with a warning.
        if (what == 0) {
          answer = signals.size();
        } else if (what == 1) {
          uint32_t i = 0;
          while (i < signals.size() && signals[i].number != index) ++i;
          if (i == signals.size()) {
            s = kPalErrUnknownKey;
          } else {
            answer = i + 1;
            if (signals[i].type == 1) s = kPalWarnAttributeMissing;
          }
        } else if (index == 0 || index > signals.size()) {
          s = kPalErrUnknownKey;
        } else {
          answer = signals[index - 1].number;
          if (signals[index - 1].type == 1) s = kPalWarnAttributeMissing;
        }
      }
      break;
  }
  // A warning passes the answer through; an error turns it into 0.
  if (s) report(status, s);
  return palIsError(s) ? 0 : answer;
}

uint64_t tBusFlavor::get(tBusAttribute64Bit key, tBusWindowType type, unsigned int number, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return 0;
  if (key > kBusU64AttrWindowLength) {
    report(status, kPalErrUnknownKey);
    return 0;
  }
  uint32_t found = _lookupWindow(type, number, status);
  if (!found) return 0;
  if (key == kBusU64AttrWindowProcess) {
    report(status, kPalErrNotPossible);
    return 0;
  }
  // Kernel address, physical address and length are read from the entries filed at activation; a
  // process address has no single value, so it is refused.
  uint32_t mode = key == kBusU64AttrWindowKernel ? kBusMapKernel : kBusMapPhysical;
  auto *ingredient = static_cast<tBusWindowIngredient *>(_locateIngredient(1, _ingredientSubKey(found - 1, mode)));
  // An optional window left unmapped has kernel length 0 and so no kernel address.
  if (!ingredient || (key == kBusU64AttrWindowKernel && ingredient->mappedLength == 0)) {
    report(status, kPalErrNotFound);
    return 0;
  }
  return key == kBusU64AttrWindowLength ? ingredient->mappedLength : ingredient->mappedAddress;
}

tBusWindowType tBusFlavor::get(tBusWindowType type, unsigned int number, int32_t *status) {
  uint32_t found = _lookupWindow(type, number, status);
  // Configuration is returned on every failure; the status tells it apart from a real
  // configuration window.
  if (!found) return kBusWindowConfiguration;
  switch (windowDescriptor->flags()[found - 1] & kBusWindowKindMask) {
    case kBusWindowKindConfiguration:
      return kBusWindowConfiguration;
    case kBusWindowKindIO:
      return kBusWindowIO;
    case kBusWindowKindMemory:
      return kBusWindowMemory;
    default:
      report(status, kPalErrNotPossible);
      return kBusWindowConfiguration;
  }
}

uint32_t tBusFlavor::get(tBusAttributeEnumerated key, unsigned int index, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return kDevNotSet;
  if (key != kBusEnumAttrBusType) {
    report(status, kPalErrUnknownKey);
    return kDevNotSet;
  }
  int32_t s = 0;
  // index 0 is the device itself and higher values count through its ancestors as in
  // deviceOrAncestor.
  iDevice *d = device ? deviceOrAncestor(device, index, &s) : nullptr;
  if (!device) s = kPalErrMissing;
  uint32_t answer = d ? d->get(kDevEnumAttrBusType, &s) : kDevNotSet;
  if (s) report(status, s);
  return palIsError(s) ? kDevNotSet : answer;
}

int32_t tBusFlavor::get(unsigned int key, unsigned int size, void *record) {
  if (!record) return kPalErrNullOrUnregistered;
  if (key == k("vorn")) {
    if (size < sizeof(tBusVornLocation)) return kPalErrOutOfRange;
    auto *r = static_cast<tBusVornLocation *>(record);
    *r = {};
    int32_t s = 0;
    uint32_t type = device ? device->get(kDevEnumAttrBusType, &s) : 0;
    if (type == k(" vxi")) {
      *r = {0, 1, 0x800, 0x800};
    } else if (type == k(" sim")) {
      *r = {0, 2, 0, 0};
    } else if (type == k(" pci")) {
      uint32_t bridge = device->get(kDevEnumAttrBridgeType, &s);
      uint32_t width = device->get(kDevEnumAttrLinkWidth, &s);
      // A PCI device fails unless its bridge type is the "sync" code or it has no link width set;
      // its class then picks between the two layouts.
      if (bridge != k("sync") && width != kDevNotSet) return kPalErrNotPossible;
      bool vxi = device->get(kDevEnumAttrClass, &s) == k(" vxi");
      *r = {0, vxi ? 3u : 2u, vxi ? 0x1800u : 0u, 0x800};
    } else if (device && device->get(kDevEnumAttrBusVariant, &s) == k(" sim")) {
      // Only the window field is set for a device whose variant, not its type, is simulated.
      r->window = 2;
    }
    return 0;
  }
  if (key == k("BAT!")) {
    if (size < 3 * sizeof(uint32_t)) return kPalErrOutOfRange;
    auto *words = static_cast<unsigned int *>(record);
    return getBusParameters(words[0], words[1], words[2]);
  }
  return kPalErrNotAvailable;
}

int32_t tBusFlavor::set(unsigned int key, unsigned int size, void *record) {
  if (!record) return kPalErrNullOrUnregistered;
  if (key == k("BAT!")) {
    if (size < 3 * sizeof(uint32_t)) return kPalErrOutOfRange;
    auto *words = static_cast<unsigned int *>(record);
    return setBusParameters(words[0], words[1], words[2]);
  }
  if (key == k("sfwd")) {
    // A 16-byte record carries a 64-bit data address and is read into a local copy, while the
    // three-word form carries a 32-bit address and gets the high length bit set in the caller's
    // record itself.
    if (size == 16) {
      struct {
        uint32_t offset, length;
        uint64_t data;
      } r;
      memcpy(&r, record, sizeof r);
      unsigned int length = r.length | 0x80000000u;
      return getFirmwareData(r.offset, reinterpret_cast<unsigned char *>(uintptr_t(r.data)), length);
    }
    if (size < 3 * sizeof(uint32_t)) return kPalErrOutOfRange;
    auto *words = static_cast<unsigned int *>(record);
    words[2] |= 0x80000000u;
    return getFirmwareData(words[0], reinterpret_cast<unsigned char *>(uintptr_t(words[1])), words[2]);
  }
  return kPalErrNotAvailable;
}

// -------------------------------------------------------- simulated flavor

void tBusFlavorSimulated::getDefaultSpace(tBusWindowType &type, unsigned int &number) {
  int32_t s = 0;
  uint32_t busType = device ? device->get(kDevEnumAttrBusType, &s) : 0;
  // A simulated device posing as PCI uses the PCI default, a " sim" device its configuration
  // window 1, and any other the base rule.
  if (busType == k(" pci")) {
    tBusFlavorPCI::defaultSpace(this, type, number);
  } else if (busType == k(" sim")) {
    type = kBusWindowConfiguration;
    number = 1;
  } else {
    tBusFlavor::getDefaultSpace(type, number);
  }
}

iBusAccessor *tBusFlavorSimulated::createDeviceAccessor(iBus *onBus, tBusWindowType type) {
  // Accessors are made only for configuration, memory and I/O windows.
  if (type != kBusWindowConfiguration && type != kBusWindowMemory && type != kBusWindowIO) return nullptr;
  return new tBusAccessorSimulated(onBus);
}

tInterruptGroup *tBusFlavorSimulated::createInterruptGroup(unsigned int) {
  return new (0xFFFFFFFFu) tInterruptGroupSimulated();
}

// A bare family channel: no ELC and no DAR interrupt data, no channel
// registers of its own; one whose construction failed is reset and deleted.
iDMAChannel *tBusFlavorSimulated::createDMAChannel(unsigned int requestLine, unsigned int channel) {
  int32_t made = 0;
  auto *c = new tVORNFamilyChannel(bus, channel, requestLine, 0, 0, &made);
  if (!c) return nullptr;
  // A channel whose construction reported an error is reset before deletion, the same way
  // destroyDMAChannel treats a channel.
  if (palIsError(made)) {
    int32_t r = 0;
    c->control(kDMAControlReset, &r);
    delete c;
    return nullptr;
  }
  return c;
}
// Combining two channels yields the first unchanged.
iDMAChannel *tBusFlavorSimulated::createDMAChannel(iDMAChannel *first, iDMAChannel *) { return first; }

unsigned int tBusFlavorSimulated::_getWindowCount(tBusWindowType type) {
  switch (type) {
    case kBusWindowAbsolute:
      // One configuration window is added in front of the device's ranges. For example 1 I/O and 2
      // memory ranges give 4 windows, one of them configuration.
      return tBusFlavor::_getWindowCount(type) + 1;
    case kBusWindowConfiguration:
      return 1;
    default:
      return tBusFlavor::_getWindowCount(type);
  }
}

int32_t tBusFlavorSimulated::_populateWindowDescriptor(iDeviceAccessor *config, iDeviceAccessor *io,
                                                       iDeviceAccessor *memory) {
  int32_t r = tBusFlavor::_populateWindowDescriptor(config, io, memory);
  if (palIsError(r)) return r;
  // Every window is marked backed after numbering, so the configuration window gets a kernel block
  // and I/O and memory windows map one to one onto the blocks in the lists, never into a process.
  for (uint32_t i = 0; i < windowDescriptor->windowCount; ++i) windowDescriptor->flags()[i] |= kBusWindowFlagBacked;
  return r;
}

// The caller owns the flavor, and its destructor releases everything filed in its ingredients.
tBusFlavor *busNewSimulatedFlavor(iBus *bus, iDevice *device) { return new tBusFlavorSimulated(bus, device); }
