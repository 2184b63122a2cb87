// Soups, the bus-side object bases and the bus-manager base: its start and
// stop, registries and per-process records (both builds).
#include "qv/pal/palBusManager.h"

#include <string.h>

#include <new>

#include "palDevMem.h"
#include "qv/pal/palThread.h"

// Logs at warning level under the module name, with the location "./source/bus/busManager:<line> -
// " built from the line where the macro is used.
#define BUS_LOG(...) \
  _palLogEvent(paldev::kLogModule, "./source/bus/busManager:" PAL_STR(__LINE__) " - ", kPalLogWarning, "", __VA_ARGS__)

namespace paldev {
uint32_t testRefuseTokenRing = 0;
// The one manager instance. Every helper here reaches it through manager(). It is null before
// start and after unloadBusManager.
tBusManager *gBusManager = nullptr;

// Stops the manager before deleting it, so _stopBusManager frees its soups, tree and heap; the
// global is cleared last.
int32_t unloadBusManager() {
  tBusManager *m = gBusManager;
  if (!m) return kPalErrMissing;
  m->_stopBusManager();
  delete m;
  gBusManager = nullptr;
  return 0;
}
}  // namespace paldev

namespace {

// Wildcard sub-key, and the id of an object that is not filed. _addFood refuses it as a sub-key so
// that lookups can use it to mean any entry.
constexpr uint32_t kAny = 0xFFFFFFFF;

tBusManager *manager() { return paldev::gBusManager; }

// Holds the manager lock for a scope; a null manager takes no lock. The lock is a recursive mutex
// (see tLock), so nested Held scopes on one thread do not block, as when _retrieveProcessData
// calls _retrieveProcessSoup.
struct Held {
  tBusManager *m;
  explicit Held(tBusManager *manager) : m(manager) {
    if (m) m->lock();
  }
  ~Held() {
    if (m) m->unlock();
  }
};

// The pending (category, id) of a registered object under construction.
thread_local uint32_t tPendingCategory, tPendingId;

}  // namespace

// ------------------------------------------------------------------ soups

template <class T>
tPriorityQueue<T>::~tPriorityQueue() {
  // Releases each entry from the high end down; the items the entries point to are left to their
  // owners.
  for (iterator = high; iterator;) {
    tEntry *e = iterator;
    iterator = e->lower;
    paldev::release(e);
  }
  high = low = nullptr;
}
template class tPriorityQueue<tSoup::tSoupData>;

// Soups come from the queues heap. Callers report a null result as memory full.
void *tSoup::operator new(size_t size) noexcept {
  return paldev::allocate(queuesGetHeap(), size, paldev::kGrowFlags, nullptr);
}
void tSoup::operator delete(void *p) noexcept { paldev::release(p); }

// The queue was built with placement new on heap storage, so it is destroyed explicitly and then
// released.
tSoup::~tSoup() {
  if (queue_) {
    queue_->~tQueue();
    paldev::release(queue_);
  }
}

// Key 0 is refused because lookups use it to mean the first entry, and kAny is refused as a
// sub-key because it is the wildcard. A (key, subKey) pair already filed gives
// kPalErrInvalidArgument. The queue is made on first use.
int32_t tSoup::_addFood(tSoupSelector key, tSoupSelector subKey, void *item) {
  if (key == 0 || subKey == kAny) return kPalErrOutOfRange;
  if (!item) return kPalErrNullOrUnregistered;
  int32_t s = 0;
  if (!queue_) {
    void *q = paldev::allocate(queuesGetHeap(), sizeof(tQueue), paldev::kGrowFlags, &s);
    if (!q) return kPalErrMemoryFull;
    queue_ = new (q) tQueue();
  }
  // Entries are kept in falling key order from high to low. The new entry goes just above the
  // first entry with a smaller key, so it lands after any entries with the same key. Example: keys
  // 9, 5, 5, 2 plus a new 5 give 9, 5, 5, 5 (new), 2.
  tQueue::tEntry *below = nullptr;  // the first entry of a lower priority
  for (tQueue::tEntry *e = queue_->high; e && e->owner == queue_; e = e->lower) {
    if (e->data.key == key && e->data.subKey == subKey) return kPalErrInvalidArgument;
    if (!below && e->priority < key) below = e;
  }
  auto *n =
      static_cast<tQueue::tEntry *>(paldev::allocate(queuesGetHeap(), sizeof(tQueue::tEntry), paldev::kGrowFlags, &s));
  if (!n) return kPalErrMemoryFull;
  n->data = {key, subKey, item};
  n->owner = queue_;
  n->priority = key;
  if (below) {  // just above it
    n->lower = below;
    n->higher = below->higher;
    if (below->higher)
      below->higher->lower = n;
    else
      queue_->high = n;
    below->higher = n;
  } else {  // the new low end
    // No entry has a smaller key, so the new entry becomes the low end; in an empty queue it is
    // also the high end.
    n->higher = queue_->low;
    n->lower = nullptr;
    if (queue_->low)
      queue_->low->lower = n;
    else
      queue_->high = n;
    queue_->low = n;
  }
  return 0;
}

// Key 0 with kAny returns the highest entry whatever its key, which the teardown loops use to
// drain a soup; key 0 with a particular sub-key finds nothing. With kAny as the sub-key, the first
// entry of that key matches. The walk returns null when it reaches an entry this queue does not
// own.
tSoup::tQueue::tEntry *tSoup::_locateFood(tSoupSelector key, tSoupSelector subKey) const {
  if (!queue_ || (key == 0 && subKey != kAny)) return nullptr;
  if (key == 0) return queue_->high;
  for (tQueue::tEntry *e = queue_->high; e; e = e->lower) {
    if (e->owner != queue_) return nullptr;
    if (e->data.key == key && (subKey == kAny || e->data.subKey == subKey)) return e;
  }
  return nullptr;
}

void *tSoup::locateFood(tSoupSelector key, tSoupSelector subKey) const {
  tQueue::tEntry *e = _locateFood(key, subKey);
  return e ? e->data.item : nullptr;
}

// The entry is unlinked and freed, and its item is handed back for the caller to dispose of. If an
// iteration cursor sits on the entry, the cursor moves to the next lower entry so the walk can go
// on. An entry owned by another queue is reported but left linked.
void *tSoup::removeFood(tSoupSelector key, tSoupSelector subKey) {
  tQueue::tEntry *e = _locateFood(key, subKey);
  if (!e) return nullptr;
  void *item = e->data.item;
  if (e->owner != queue_) return item;
  if (queue_->iterator == e) queue_->iterator = e->lower;
  if (e->higher)
    e->higher->lower = e->lower;
  else
    queue_->high = e->lower;
  if (e->lower)
    e->lower->higher = e->higher;
  else
    queue_->low = e->higher;
  paldev::release(e);
  return item;
}

// ------------------------------------------------- bus-side object bases

tBusUnregisteredBaseClass::~tBusUnregisteredBaseClass() = default;
// Zero-filled storage from the bus heap.
void *tBusUnregisteredBaseClass::operator new(size_t size) noexcept {
  return paldev::allocate(busGetHeap(), size, kPimmZeroFill, nullptr);
}
void tBusUnregisteredBaseClass::operator delete(void *p) noexcept { paldev::release(p); }

// A recursive mutex. An already existing sync object counts as success; any other result is merged
// into the caller's status.
tLock::tLock(int32_t *status) {
  iSync::tParam p;
  p.species = iSync::kSpeciesMutex;
  p.capabilities = iSync::kCapRecursive;
  int32_t s = 0;
  sync_ = syncOpen(p, &s);
  if (s == kPalWarnSyncExists) s = 0;
  palMergeStatus(status, s);
}
tLock::~tLock() {
  int32_t s = 0;
  if (sync_) syncClose(sync_, &s);
}
// Without a sync object, lock and unlock do nothing; the results of acquire and release are
// dropped.
void tLock::lock() {
  int32_t s = 0;
  if (sync_) sync_->acquire(iSync::kTimeoutInfinite, &s);
}
void tLock::unlock() {
  int32_t s = 0;
  if (sync_) sync_->release(&s);
}

// category and id come from the thread-local values that operator new stored just before on this
// thread, so these objects must be made with new(category, id). Each object starts with one
// reference.
tBusRegisteredBaseClass::tBusRegisteredBaseClass() : category(tPendingCategory), referenceCount(1), id(tPendingId) {}
tBusRegisteredBaseClass::~tBusRegisteredBaseClass() = default;

// With a specific id, the storage is filed in the generic soup before the constructor runs. This
// happens under the manager lock, so two threads cannot file the same (category, id). An id
// already taken, category 0, or a missing manager or soup gives null. With kAny the object is
// allocated but not filed.
void *tBusRegisteredBaseClass::operator new(size_t size, uint32_t category, uint32_t id) noexcept {
  tBusManager *m = manager();
  if (!category || !m || !m->genericSoup()) return nullptr;
  Held h(m);
  if (id != kAny && m->genericSoup()->locateFood(category, id)) return nullptr;
  void *p = paldev::allocate(busGetHeap(), size, kPimmZeroFill, nullptr);
  if (!p) return nullptr;
  if (id != kAny && m->genericSoup()->_addFood(category, id, p) != 0) {
    paldev::release(p);
    return nullptr;
  }
  tPendingCategory = category;
  tPendingId = id;
  return p;
}
// Matches the placement new: if the constructor throws, the filing made there is withdrawn before
// the storage is released.
void tBusRegisteredBaseClass::operator delete(void *p, uint32_t category, uint32_t id) noexcept {
  if (tBusManager *m = manager(); m && id != kAny && m->genericSoup()) {
    Held h(m);
    m->genericSoup()->removeFood(category, id);
  }
  paldev::release(p);
}
void tBusRegisteredBaseClass::operator delete(void *p) noexcept { paldev::release(p); }

// Drops one reference under the manager lock. Only the last reference unfiles and deletes the
// object, so every _find must be paired with a destroy.
void tBusRegisteredBaseClass::destroy(tBusRegisteredBaseClass *object) {
  if (!object) return;
  tBusManager *m = manager();
  Held h(m);
  if (--object->referenceCount) return;
  if (object->id != kAny && m && m->genericSoup()) m->genericSoup()->removeFood(object->category, object->id);
  delete object;
}

// A found object comes back with an extra reference. kAny and category 0 are never filed, so they
// find nothing.
tBusRegisteredBaseClass *tBusRegisteredBaseClass::_find(uint32_t category, uint32_t id) {
  tBusManager *m = manager();
  if (!category || id == kAny || !m || !m->genericSoup()) return nullptr;
  Held h(m);
  auto *o = static_cast<tBusRegisteredBaseClass *>(m->genericSoup()->locateFood(category, id));
  if (o) ++o->referenceCount;
  return o;
}

// ------------------------------------------------------- memory references

void iBusManager::copyMemory(const tBusMemoryReference *source, uint32_t sourceOffset,
                             const tBusMemoryReference *destination, uint32_t destinationOffset, const uint32_t *sizes,
                             uint32_t count, int32_t *status) {
  // A null status is replaced by a local one, and an error already in status makes the call do
  // nothing; these forwarding calls all follow that pattern.
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  tBusShell *bus = nullptr;
  // Both references must be valid. The source's bus is used, or the destination's when the source
  // has none.
  if (busReferenceValid(source) && busReferenceValid(destination)) bus = source->bus ? source->bus : destination->bus;
  if (!bus) return palSetError(status, kPalErrNullOrUnregistered);
  bus->copyMemory(source, sourceOffset, destination, destinationOffset, sizes, count, status);
}

tBusMemoryReference *iBusManager::mapMemory(tBusShell *bus, const tSSVector<tDevAddress> &addresses, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  if (!bus) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  return bus->mapMemory(1, paldev::kMapKernelOnly, addresses, status);
}

void iBusManager::unmapMemory(tBusMemoryReference *&reference, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (!busReferenceValid(reference) || !reference->bus) return palSetError(status, kPalErrNullOrUnregistered);
  reference->bus->unmapMemory(reference, status);
}

void iBusManager::translateAddress(const tBusMemoryReference *reference, uint32_t offset, uint32_t length,
                                   uint32_t &count, tBusMemoryTranslation *translation, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  // On entry count is the room in translation, and on return the number filled. It is zeroed
  // before the checks, so an invalid reference reports none.
  uint32_t room = count;
  count = 0;
  if (!busReferenceValid(reference) || !reference->bus) return palSetError(status, kPalErrNullOrUnregistered);
  reference->bus->translateAddress(reference, offset, length, room, translation, status);
  count = room;
}

// Capacity doubles from 1 (1, 2, 4, 8...) and the old items move by memcpy, so only types that
// copy bytewise belong here. After one failed allocation, failed stays set and every later append
// returns false.
template <class T>
bool tBusArray<T>::append(const T &item) {
  if (failed) return false;
  if (count == capacity) {
    uint32_t want = capacity ? capacity * 2 : 1;
    auto *n = static_cast<T *>(paldev::allocate(busGetHeap(), sizeof(T) * want, paldev::kGrowFlags, nullptr));
    if (!n) {
      failed = 1;
      return false;
    }
    if (count) memcpy(static_cast<void *>(n), items, sizeof(T) * count);
    paldev::release(items);
    items = n;
    capacity = want;
  }
  items[count++] = item;
  return true;
}
// Frees the storage but leaves failed as it was.
template <class T>
void tBusArray<T>::clear() {
  paldev::release(items);
  items = nullptr;
  capacity = count = 0;
}
template struct tBusArray<void *>;
template struct tBusArray<uint32_t>;
template struct tBusArray<tDevObserverSpecification>;

// ------------------------------------------------------------ bus manager

iBusManager::~iBusManager() = default;
// Returns null until the manager has been started. Unlike iDeviceTree::getDeviceTree, this does
// not start it.
iBusManager *iBusManager::getBusManager() { return paldev::gBusManager; }
void *iBusManager::operator new(size_t size) noexcept {
  return paldev::allocate(nullptr, size, paldev::kManagerFlags, nullptr);
}
void iBusManager::operator delete(void *p) noexcept { paldev::release(p); }

// All three heaps are the manager's one heap, and null without a manager.
tPIMMheap *busGetHeap() { return manager() ? manager()->getHeap() : nullptr; }
tPIMMheap *queuesGetHeap() { return busGetHeap(); }
tPIMMheap *treeGetHeap() { return busGetHeap(); }

tBusManager::tBusManager() = default;
tBusManager::~tBusManager() = default;

void tBusManager::lock() {
  if (lock_) lock_->lock();
}
void tBusManager::unlock() {
  if (lock_) lock_->unlock();
}
iSync *tBusManager::getInternalLock() { return lock_ ? lock_->getInternalLock() : nullptr; }
// Until started_ is set, both numbers are 1, so the process soup made during _startBusManager is
// filed under 1. _stopBusManager clears started_ first to find that soup again.
uint64_t tBusManager::getProcessNumber() const { return started_ ? tProcessUtility::getCurrentProcessId() : 1; }
uint64_t tBusManager::getThreadNumber() const { return started_ ? tThreadUtility::getCurrentThreadId() : 1; }

// Big-endian forms swap with _swapData16/32, and little-endian forms copy host bytes unchanged;
// memcpy lets p be unaligned.
void tBusManager::writeBigEndian8(void *p, uint8_t v) { *static_cast<uint8_t *>(p) = v; }
void tBusManager::writeBigEndian16(void *p, uint16_t v) { v = _swapData16(v), memcpy(p, &v, 2); }
void tBusManager::writeBigEndian32(void *p, uint32_t v) { v = _swapData32(v), memcpy(p, &v, 4); }
void tBusManager::writeLittleEndian8(void *p, uint8_t v) { *static_cast<uint8_t *>(p) = v; }
void tBusManager::writeLittleEndian16(void *p, uint16_t v) { memcpy(p, &v, 2); }
void tBusManager::writeLittleEndian32(void *p, uint32_t v) { memcpy(p, &v, 4); }
uint8_t tBusManager::readBigEndian8(const void *p) { return *static_cast<const uint8_t *>(p); }
uint8_t tBusManager::readLittleEndian8(const void *p) { return *static_cast<const uint8_t *>(p); }
uint16_t tBusManager::readBigEndian16(const void *p) { return _swapData16(readLittleEndian16(p)); }
uint16_t tBusManager::readLittleEndian16(const void *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t tBusManager::readBigEndian32(const void *p) { return _swapData32(readLittleEndian32(p)); }
uint32_t tBusManager::readLittleEndian32(const void *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Device memory maps one to one, with virt = phys. A per-process request still sets virt but
// returns kPalErrNotFound.
int32_t tBusManager::mapDeviceMemory(unsigned long &virt, const unsigned long &phys, const unsigned long &,
                                     uint32_t perProcess, uint32_t) {
  virt = phys;
  return perProcess ? kPalErrNotFound : 0;
}
int32_t tBusManager::mapDeviceMemory(iDevice *, unsigned long &virt, const unsigned long &phys,
                                     const unsigned long &size, uint32_t perProcess, uint32_t space) {
  return tBusManager::mapDeviceMemory(virt, phys, size, perProcess, space);
}

// Flavors and enumerators.

void tBusManager::registerBusEnumerator(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant,
                                        tBusEnumerator enumerator, int32_t *status) {
  Held h(this);
  // Enumerators are filed under the complemented type and variant, so they share mainSoup_ with
  // flavors (filed under the plain values) without clashing. As a result, variant 0 becomes kAny
  // and type 0xFFFFFFFF becomes key 0, and _addFood refuses both. The status is overwritten, not
  // merged.
  int32_t r = mainSoup_ ? mainSoup_->_addFood(~type, ~variant, reinterpret_cast<void *>(enumerator)) : kPalErrMissing;
  if (status) *status = r;
}
void tBusManager::registerBusFlavor(tDevEnumeratedAttributes type, tBusFlavorCreator creator, int32_t *status) {
  registerBusFlavor(type, kBusVariantPure, creator, status);
}
void tBusManager::registerBusFlavor(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant,
                                    tBusFlavorCreator creator, int32_t *status) {
  Held h(this);
  int32_t r = mainSoup_ ? mainSoup_->_addFood(type, variant, reinterpret_cast<void *>(creator)) : kPalErrMissing;
  if (status) *status = r;
}

namespace {
// The filed function must be the one given. Nothing filed gives kPalErrMissing; a different
// function gives kPalErrInvalidArgument and stays filed.
int32_t unregisterFiled(tSoup *soup, uint32_t key, uint32_t subKey, void *function) {
  void *filed = soup ? soup->locateFood(key, subKey) : nullptr;
  if (!filed) return kPalErrMissing;
  if (filed != function) return kPalErrInvalidArgument;
  soup->removeFood(key, subKey);
  return 0;
}
}  // namespace

void tBusManager::unregisterBusEnumerator(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant,
                                          tBusEnumerator enumerator, int32_t *status) {
  Held h(this);
  palSetError(status, unregisterFiled(mainSoup_, ~type, ~variant, reinterpret_cast<void *>(enumerator)));
}
void tBusManager::unregisterBusFlavor(tDevEnumeratedAttributes type, tBusFlavorCreator creator, int32_t *status) {
  unregisterBusFlavor(type, kBusVariantPure, creator, status);
}
void tBusManager::unregisterBusFlavor(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant,
                                      tBusFlavorCreator creator, int32_t *status) {
  Held h(this);
  palSetError(status, unregisterFiled(mainSoup_, type, variant, reinterpret_cast<void *>(creator)));
}

tBusFlavorCreator tBusManager::_retrieveBusFlavor(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant) {
  Held h(this);
  return mainSoup_ ? reinterpret_cast<tBusFlavorCreator>(mainSoup_->locateFood(type, variant)) : nullptr;
}

// Handle 0 stands for the root device. A device whose type or variant is " sim" uses the (" sim",
// pure) flavor. A " pci" device whose bridge type is "sync" uses key "sync" with its own variant.
// An error reading type or variant gives null; the bridge type is read without a status. The
// creator runs with the lock held.
tBusFlavor *tBusManager::newFlavorObject(iBus *bus, uint32_t deviceHandle) {
  Held h(this);
  int32_t s = 0;
  iDevice *device = deviceHandle ? (tree_ ? tree_->retrieveDeviceObject(deviceHandle, &s) : nullptr) : root_;
  if (!device) return nullptr;
  uint32_t type = device->get(kDevEnumAttrBusType, &s);
  uint32_t variant = device->get(kDevEnumAttrBusVariant, &s);
  uint32_t key = type, subKey = variant;
  constexpr uint32_t kSim = palFourCC(" sim");
  if (type == kSim || variant == kSim) {
    key = kSim;
    subKey = kBusVariantPure;
  } else if (type == palFourCC(" pci") && device->get(kDevEnumAttrBridgeType, nullptr) == palFourCC("sync")) {
    key = palFourCC("sync");
  }
  if (palIsError(s)) return nullptr;
  tBusFlavorCreator creator = _retrieveBusFlavor(key, subKey);
  return creator ? creator(bus, device) : nullptr;
}

void tBusManager::enumerateThisBus(iDevice *device, tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant) {
  Held h(this);
  // The enumerator is called with the lock held. The lock is recursive, so the enumerator may call
  // back into the manager on this thread.
  auto f = mainSoup_ ? reinterpret_cast<tBusEnumerator>(mainSoup_->locateFood(~type, ~variant)) : nullptr;
  if (f) f(device);
}

// Bus objects and per-process records.

void tBusManager::registerBusObject(uint32_t handle, tBusShell *bus, int32_t *status) {
  // Handle kAny does not file the bus: it finds or makes this process's record for the bus and
  // counts one more user. Any other handle files the bus in mainSoup_, which refuses a second bus
  // for the same handle.
  if (!bus || (status && palIsError(*status))) return;
  Held h(this);
  if (handle == kAny) {
    if (tBusProcessData *d = _retrieveProcessData(bus, status, 1)) ++d->users;
    return;
  }
  palMergeStatus(status, mainSoup_ ? mainSoup_->_addFood(kSoupBusObject, handle, bus) : kPalErrMissing);
}

tBusShell *tBusManager::retrieveBusObject(uint32_t handle) {
  Held h(this);
  // Returns the filed bus without taking a reference.
  return mainSoup_ ? static_cast<tBusShell *>(mainSoup_->locateFood(kSoupBusObject, handle)) : nullptr;
}

void tBusManager::unregisterBusObject(uint32_t handle, tBusShell *bus, int32_t *status) {
  if (status && palIsError(*status)) return;
  Held h(this);
  if (handle != kAny) {
    if (!mainSoup_ || !mainSoup_->removeFood(kSoupBusObject, handle)) palSetError(status, kPalErrMissing);
    return;
  }
  tSoup *soup = bus ? _retrieveProcessSoup(bus->isDemoted()) : nullptr;
  auto *d = soup ? static_cast<tBusProcessData *>(soup->locateFood(kSoupBusObject, paldev::low32(bus))) : nullptr;
  if (!d) {
    palSetError(status, kPalErrNotPossible);
    return;
  }
  // With users at 2 the call only drops it to 1; at 1, or already at 0, the record is unfiled.
  // destroying is set by the record's own destructor, so a call made while that destructor runs
  // only unfiles the record and does not delete it again.
  if (d->users && --d->users) return;
  soup->removeFood(kSoupBusObject, paldev::low32(bus));
  if (!d->destroying) delete d;
}

// The token goes both into the manager's ring and into the record's list, so the record's
// destructor can withdraw it and relinquish the channel. If the list cannot grow, the token is
// withdrawn again and 0 is returned.
uint32_t tBusManager::registerDMAChannel(tBusShell *bus, iDMAChannel *channel, int32_t *status) {
  if ((status && palIsError(*status)) || !channel || !dmaTokens_) return 0;
  Held h(this);
  tBusProcessData *d = _retrieveProcessData(bus, status, 1);
  if (!d) return 0;
  if (status && palIsError(*status)) return 0xCFFFFFFF;
  uint32_t token = dmaTokens_->insert(channel, status);
  if (token == dmaTokens_->kInvalid) return token;
  if (!d->dmaTokens.append(token)) {
    palSetError(status, kPalErrMemoryFull);
    dmaTokens_->withdraw(token);
    return 0;
  }
  return token;
}

iDMAChannel *tBusManager::retrieveDMAChannel(uint32_t token, int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  Held h(this);
  if (!dmaTokens_) return nullptr;
  return dmaTokens_->retrieve(token, status);
}

// The token is first withdrawn from the manager's ring and then removed from this process's
// record. When the record does not list it, kPalErrMissing is set and null is returned.
iDMAChannel *tBusManager::unregisterDMAChannel(tBusShell *bus, uint32_t token, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  Held h(this);
  iDMAChannel *channel = dmaTokens_ ? dmaTokens_->retrieve(token, status) : nullptr;
  if (palIsError(*status)) return nullptr;
  dmaTokens_->withdraw(token);
  tBusProcessData *d = _retrieveProcessData(bus, status, 0);
  if (d) {
    uint32_t i = 0;
    while (i < d->dmaTokens.count && d->dmaTokens.items[i] != token) ++i;
    if (i < d->dmaTokens.count)
      d->dmaTokens.removeAt(i);
    else
      palSetError(status, kPalErrMissing);
  }
  return palIsError(*status) ? nullptr : channel;
}

// Windows get tokens from the record's own ring; an invalid token is reported as 0.
uint32_t tBusManager::registerMappedWindow(tBusShell *bus, unsigned long *window, int32_t *status) {
  if ((status && palIsError(*status)) || !window) return 0;
  Held h(this);
  tBusProcessData *d = _retrieveProcessData(bus, status, 1);
  if (!d) return 0;
  uint32_t token = d->windows.insert(window, status);
  return token == d->windows.kInvalid ? 0 : token;
}

unsigned long *tBusManager::retrieveProcessMappedWindow(tBusShell *bus, uint32_t token, int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  Held h(this);
  tBusProcessData *d = _retrieveProcessData(bus, status, 0);
  return d ? d->windows.retrieve(token, status) : nullptr;
}

void tBusManager::unregisterMappedWindow(tBusShell *bus, uint32_t token, int32_t *status) {
  // Token 0 is ignored, and a missing record is not reported, because lookup errors go to a local
  // status.
  if ((status && palIsError(*status)) || !token) return;
  Held h(this);
  int32_t s = 0;
  if (tBusProcessData *d = _retrieveProcessData(bus, &s, 0)) d->windows.withdraw(token);
}

void tBusManager::registerInterruptResolver(tBusShell *bus, void *resolver, int32_t *status) {
  if ((status && palIsError(*status)) || !resolver) return;
  Held h(this);
  // create is 0, so the record must already exist, made for example by registerBusObject with kAny
  // or by registerDMAChannel.
  tBusProcessData *d = _retrieveProcessData(bus, status, 0);
  if (d && !d->resolvers.append(resolver)) palSetError(status, kPalErrMemoryFull);
}

void tBusManager::unregisterInterruptResolver(tBusShell *bus, void *resolver, int32_t *status) {
  if (status && palIsError(*status)) return;
  Held h(this);
  tBusProcessData *d = _retrieveProcessData(bus, status, 0);
  if (!d) return;
  for (uint32_t i = 0; i < d->resolvers.count; ++i)
    if (d->resolvers.items[i] == resolver) return d->resolvers.removeAt(i);
  palSetError(status, kPalErrMissing);
}

namespace {
// All five fields must match for two specifications to count as the same.
bool sameSpec(const tDevObserverSpecification &a, const tDevObserverSpecification &b) {
  return a.type == b.type && a.fromKernel == b.fromKernel && a.process == b.process && a.pattern == b.pattern &&
         a.observer == b.observer;
}
}  // namespace

void tBusManager::_registerDeviceObserver(const tDevObserverSpecification &spec, int32_t *status) {
  // A duplicate specification is appended again, one entry per call.
  tDevProcessData *d = _retrieveProcessData(status, 1);
  if (d && !d->specs.append(spec)) palSetError(status, kPalErrMemoryFull);
}
void tBusManager::_unregisterDeviceObserver(const tDevObserverSpecification &spec, int32_t *status) {
  int32_t s = 0;
  tDevProcessData *d = (status && palIsError(*status)) ? nullptr : _retrieveProcessData(&s, 0);
  if (!d) return;
  // Only the first matching entry is removed, and later entries shift down to keep their order. A
  // spec that is not held is ignored. status is only read, to skip the work when it already holds
  // an error.
  for (uint32_t i = 0; i < d->specs.count; ++i) {
    if (!sameSpec(d->specs.items[i], spec)) continue;
    memmove(static_cast<void *>(d->specs.items + i), d->specs.items + i + 1,
            sizeof(tDevObserverSpecification) * (d->specs.count - i - 1));
    --d->specs.count;
    return;
  }
}
void tBusManager::registerDeviceObserver(const tDevObserverSpecification &spec, int32_t *status) {
  if (status && palIsError(*status)) return;
  Held h(this);
  _registerDeviceObserver(spec, status);
}
void tBusManager::registerDeviceObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  Held h(this);
  // All or nothing: when entry i fails, entries i-1 down to 0 are withdrawn in reverse before
  // returning. Example: a failure at index 2 undoes 1, then 0.
  for (uint32_t i = 0; i < specs.size(); ++i) {
    _registerDeviceObserver(*specs[i], status);
    if (!palIsError(*status)) continue;
    for (uint32_t j = i; j-- > 0;) {
      int32_t s = 0;
      _unregisterDeviceObserver(*specs[j], &s);
    }
    return;
  }
}
void tBusManager::unregisterDeviceObserver(const tDevObserverSpecification &spec, int32_t *status) {
  Held h(this);
  _unregisterDeviceObserver(spec, status);
}
void tBusManager::unregisterDeviceObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  Held h(this);
  // Goes through every spec. The unregister helper only reads status and never writes it.
  for (uint32_t i = 0; i < specs.size(); ++i) _unregisterDeviceObserver(*specs[i], status);
}

// Files the object directly, without the reference count that new(category, id) and destroy
// manage.
int32_t tBusManager::registerGenericObject(uint32_t category, uint32_t id, tBusRegisteredBaseClass *object) {
  Held h(this);
  return genericSoup_ ? genericSoup_->_addFood(category, id, object) : kPalErrMissing;
}
tBusRegisteredBaseClass *tBusManager::retrieveGenericObject(uint32_t category, uint32_t id) {
  Held h(this);
  return genericSoup_ ? static_cast<tBusRegisteredBaseClass *>(genericSoup_->locateFood(category, id)) : nullptr;
}
int32_t tBusManager::unregisterGenericObject(uint32_t category, uint32_t id) {
  Held h(this);
  return genericSoup_ && genericSoup_->removeFood(category, id) ? 0 : kPalErrMissing;
}

tBusManager::tBusProcessData::tBusProcessData(tBusShell *b) : bus(b) {}

// destroying is set first so that unregisterBusObject, if the reference releases below reach it,
// does not delete this record again. Channels, interrupt resolvers, address spaces and windows go
// back to the bus, and then one bus reference is released per counted user.
tBusManager::tBusProcessData::~tBusProcessData() {
  destroying = 1;
  tBusManager *m = manager();
  if (bus) {
    for (uint32_t i = 0; i < dmaTokens.count; ++i) {
      iDMAChannel *channel = nullptr;
      if (m && m->dmaTokens()) {
        channel = m->dmaTokens()->retrieve(dmaTokens.items[i], nullptr);
        m->dmaTokens()->withdraw(dmaTokens.items[i]);
      }
      bus->relinquishDMAResources(channel, nullptr);
    }
    for (uint32_t i = 0; i < resolvers.count; ++i) bus->relinquishInterruptResources(resolvers.items[i], nullptr);
    for (uint32_t i = 0; i < spaceTokens.count; ++i) {
      unsigned int token = spaceTokens.items[i];
      bus->destroyAddressSpace(token);
    }
    // The window tokens are collected before any is withdrawn, so the ring does not change while
    // forEach walks it. If collecting throws, only the windows gathered so far are released.
    std::vector<std::pair<uint32_t, unsigned long *>> held;
    try {
      windows.forEach([&](uint32_t t, unsigned long *w) { held.emplace_back(t, w); });
    } catch (...) {
    }
    for (auto &w : held) {
      windows.withdraw(w.first);
      bus->relinquishWindowResources(w.second, nullptr);
    }
    for (uint32_t i = 0; i < users; ++i) busReleaseBusReference(bus);
  }
  dmaTokens.clear();
  resolvers.clear();
  spaceTokens.clear();
}

tBusManager::tDevProcessData::tDevProcessData() = default;
tBusManager::tDevProcessData::~tDevProcessData() {
  iDeviceTree *tree = manager() ? manager()->getDeviceTree() : nullptr;
  // Observers are removed newest first.
  for (uint32_t i = specs.count; tree && i-- > 0;) tree->removeObserver(specs.items[i], nullptr);
  specs.clear();
}

tBusManager::tBusProcessData *tBusManager::_retrieveProcessData(tBusShell *bus, int32_t *status, uint32_t create) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status) || !bus) return nullptr;
  Held h(this);
  // Records of demoted buses live in the shared soup and all others in the calling process's soup,
  // keyed by the low 32 bits of the bus address.
  uint32_t shared = bus->isDemoted() ? 1 : 0;
  tSoup *soup = _retrieveProcessSoup(shared);
  if (!soup) {
    if (!create) {
      palSetError(status, kPalErrMissing);
      return nullptr;
    }
    int32_t s = 0;
    soup = _createProcessSoup(shared, &s);
    // A warning from soup creation is not passed on; only errors are.
    palMergeStatus(status, palIsError(s) ? s : 0);
    if (!soup) return nullptr;
  }
  if (auto *d = static_cast<tBusProcessData *>(soup->locateFood(kSoupBusObject, paldev::low32(bus)))) return d;
  if (!create) {
    palSetError(status, kPalErrMissing);
    return nullptr;
  }
  auto *d = new tBusProcessData(bus);
  // One throwaway append to each array checks that storage can be had now and leaves room for one
  // item. The counts are then set back to 0 so both lists start empty.
  if (!d || d->windows.ringFailed() || !d->resolvers.append(nullptr) || !d->dmaTokens.append(0)) {
    delete d;
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  d->resolvers.count = d->dmaTokens.count = 0;
  int32_t r = soup->_addFood(kSoupBusObject, paldev::low32(bus), d);
  if (r) {
    delete d;
    palMergeStatus(status, r);
    return nullptr;
  }
  return d;
}

tBusManager::tDevProcessData *tBusManager::_retrieveProcessData(int32_t *status, uint32_t create) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  Held h(this);
  tSoup *soup = _retrieveProcessSoup(0);
  if (!soup) {
    if (!create) {
      palSetError(status, kPalErrMissing);
      return nullptr;
    }
    int32_t s = 0;
    soup = _createProcessSoup(0, &s);
    palMergeStatus(status, palIsError(s) ? s : 0);
    if (!soup) return nullptr;
  }
  // This device-side record is keyed by the low 32 bits of the tree address in the process's own
  // soup; without a tree none can be made.
  if (auto *d = static_cast<tDevProcessData *>(soup->locateFood(kSoupDevProcess, paldev::low32(tree_)))) return d;
  if (!create) {
    palSetError(status, kPalErrMissing);
    return nullptr;
  }
  auto *d = new tDevProcessData();
  if (!d) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  int32_t r = tree_ ? soup->_addFood(kSoupDevProcess, paldev::low32(tree_), d) : kPalErrMissing;
  if (r) {
    delete d;
    palMergeStatus(status, r);
    return nullptr;
  }
  return d;
}

// Process soups.

tSoup *tBusManager::_createProcessSoup(uint32_t shared, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  Held h(this);
  if (!mainSoup_) {
    palSetError(status, kPalErrMissing);
    return nullptr;
  }
  // The shared soup has a fixed number. A process soup uses the process number, which is 1 before
  // start.
  uint32_t number = shared ? kSharedProcessNumber : uint32_t(getProcessNumber());
  if (auto *soup = static_cast<tSoup *>(mainSoup_->locateFood(kSoupProc, number))) {
    // An existing soup is returned, with kPalWarnProcessSoupExists set only when status held 0.
    if (*status == 0) *status = kPalWarnProcessSoupExists;
    return soup;
  }
  tSoup *soup = new tSoup();
  if (!soup) {
    palSetError(status, kPalErrMemoryFull);
    BUS_LOG("createProcessSoup: Memory full. status=%d\n", kPalErrMemoryFull);
    return nullptr;
  }
  int32_t r = mainSoup_->_addFood(kSoupProc, number, soup);
  if (r) {
    delete soup;
    palMergeStatus(status, r);
    BUS_LOG("createProcessSoup: Failure archiving process soup. status=%d\n", *status);
    return nullptr;
  }
  return soup;
}

tSoup *tBusManager::_retrieveProcessSoup(uint32_t shared) {
  Held h(this);
  uint32_t number = shared ? kSharedProcessNumber : uint32_t(getProcessNumber());
  return mainSoup_ ? static_cast<tSoup *>(mainSoup_->locateFood(kSoupProc, number)) : nullptr;
}

void tBusManager::_destroyProcessSoup(uint32_t shared) {
  tSoup *soup = nullptr;
  {
    // The soup is unfiled under the lock before it is purged, so no later lookup can reach it.
    Held h(this);
    uint32_t number = shared ? kSharedProcessNumber : uint32_t(getProcessNumber());
    if (mainSoup_) soup = static_cast<tSoup *>(mainSoup_->removeFood(kSoupProc, number));
  }
  _purgeProcessSoup(soup);
}

void tBusManager::_destroyProcessSoups() {
  while (true) {
    tSoup *soup;
    {
      Held h(this);
      // kAny takes any process soup; the loop ends when none is left.
      soup = mainSoup_ ? static_cast<tSoup *>(mainSoup_->removeFood(kSoupProc, kAny)) : nullptr;
    }
    if (!soup) return;
    _purgeProcessSoup(soup);
  }
}

namespace {
// Handles of every device of the tree (find mode 4).
tSSVector<uint32_t> deviceHandles(iDeviceTree *tree) {
  // Without a tree the list is empty, and errors from the search are not reported.
  tSSVector<uint32_t> handles;
  if (!tree) return handles;
  int32_t s = 0;
  tSSVector<iDevice *> all = tree->findDeviceObjects(iDeviceTree::kSubtree, nullptr, nullptr, &s);
  for (uint32_t i = 0; i < all.size(); ++i) handles.append(all[i]->get(kDevU32AttrHandle, nullptr));
  return handles;
}
}  // namespace

void tBusManager::_purgeProcessSoup(tSoup *soup) {
  if (!soup) return;
  Held h(this);
  // Records are deleted first for buses filed under device handles, in tree order, and then for
  // handle 0, which newFlavorObject uses for the root. The two loops that follow clear whatever
  // bus records and device-side records are left.
  tSSVector<uint32_t> handles = deviceHandles(tree_);
  handles.append(0);
  for (uint32_t i = 0; i < handles.size(); ++i) {
    void *bus = mainSoup_ ? mainSoup_->locateFood(kSoupBusObject, handles[i]) : nullptr;
    if (!bus) continue;
    delete static_cast<tBusProcessData *>(soup->removeFood(kSoupBusObject, paldev::low32(bus)));
  }
  while (auto *d = static_cast<tBusProcessData *>(soup->removeFood(kSoupBusObject, kAny))) delete d;
  while (auto *d = static_cast<tDevProcessData *>(soup->removeFood(kSoupDevProcess, kAny))) delete d;
  delete soup;
}

// Same order as _purgeProcessSoup: each bus filed under a device handle, then handle 0, then any
// left over, is unfiled and passed to busReleaseBusReference.
void tBusManager::_destroyBusObjects() {
  Held h(this);
  if (!mainSoup_) return;
  tSSVector<uint32_t> handles = deviceHandles(tree_);
  handles.append(0);
  for (uint32_t i = 0; i < handles.size(); ++i)
    while (auto *bus = static_cast<tBusShell *>(mainSoup_->removeFood(kSoupBusObject, handles[i])))
      busReleaseBusReference(bus);
  while (auto *bus = static_cast<tBusShell *>(mainSoup_->removeFood(kSoupBusObject, kAny))) busReleaseBusReference(bus);
}

void tBusManager::_destroyGenericObjects() {
  while (genericSoup_) {
    // Key 0 with kAny yields the highest entry. destroy drops one reference and unfiles the object
    // only at the last one, so an object holding three references is picked three times before the
    // next object.
    auto *o = static_cast<tBusRegisteredBaseClass *>(genericSoup_->locateFood(0, kAny));
    if (!o) return;
    tBusRegisteredBaseClass::destroy(o);
  }
}

void busPurgeSharedProcessData() {
  tBusManager *m = manager();
  if (!m) return;
  Held h(m);
  // The shared soup is removed and made again empty, which drops every shared record.
  m->_destroyProcessSoup(1);
  int32_t s = 0;
  m->_createProcessSoup(1, &s);
}

// Start and stop.

int32_t tBusManager::_startBusManager() {
  // Parts are built in this order: heap, lock, main soup, this process's soup, generic soup,
  // device tree and its root, DMA token ring, then OS support. A failure returns at once and
  // leaves the earlier parts in place; _stopBusManager checks each member before freeing it.
  int32_t status = 0;
  heap_ = paldev::createBusHeap(&status);
  if (palIsError(status) || !heap_) return palIsError(status) ? status : kPalErrMemoryFull;

  lock_ = new tLock(&status);
  if (!lock_ || palIsError(status)) {
    delete lock_;
    lock_ = nullptr;
    palSetError(&status, kPalErrMemoryFull);
    BUS_LOG("startBusManager: Memory full.\n");
    return status;
  }
  mainSoup_ = new tSoup();
  if (!mainSoup_) {
    BUS_LOG("startBusManager: Memory full.\n");
    return kPalErrMemoryFull;
  }
  if (!_createProcessSoup(0, &status)) {
    BUS_LOG("startBusManager: Failure creating process soup. status=%d\n", status);
    return status;
  }
  // Clears a warning such as kPalWarnProcessSoupExists left by _createProcessSoup, so
  // palNewDeviceTree starts from a clean status.
  status = 0;
  genericSoup_ = new tSoup();
  if (!genericSoup_) {
    BUS_LOG("startBusManager: Memory full.\n");
    return kPalErrMemoryFull;
  }
  tree_ = palNewDeviceTree(&status);
  if (palIsError(status)) {
    if (status == kPalErrMemoryFull && !tree_) {
      BUS_LOG("startBusManager: Memory full.\n");
    } else {
      BUS_LOG("startBusManager: Device tree construction failed. Status = %d\n", status);
    }
    return status;
  }
  if (tree_) {
    // The root is found by searching the tree's children for a device with bus type "root", using
    // a temporary pattern object that is deleted right after. Finding none gives
    // kPalErrDriverMissing.
    iDevice *pattern = tree_->newDeviceObject();
    if (!pattern) {
      BUS_LOG("startBusManager: Memory full.\n");
      return kPalErrMemoryFull;
    }
    pattern->set(kDevEnumAttrBusType, palFourCC("root"), &status);
    tSSVector<iDevice *> found = tree_->findDeviceObjects(iDeviceTree::kChildren, pattern, nullptr, &status);
    tree_->deleteDeviceObject(pattern);
    if (palIsError(status) || found.size() == 0) {
      BUS_LOG("startBusManager: Root node not found in device tree. status=%d\n", status);
      return kPalErrDriverMissing;
    }
    root_ = found[0];
  }
  // A ring that cannot be had would hand released tokens out again at once:
  // the start fails instead.
  dmaTokens_ = new (std::nothrow) tSSTokenManager<iDMAChannel *>(12);
  if (!dmaTokens_ || dmaTokens_->ringFailed()) {
    BUS_LOG("startBusManager: Memory full.\n");
    return kPalErrMemoryFull;
  }
  if (int32_t r = _startOS()) {
    BUS_LOG("startBusManager: OS init failure. status=%d\n", r);
    return r;
  }
  // started_ is set last, so real process and thread numbers are used only once every part exists.
  started_ = 1;
  return 0;
}

int32_t tBusManager::_stopBusManager() {
  // Clearing started_ first makes getProcessNumber report 1 again, so _destroyProcessSoup(0) takes
  // the soup filed during start. The other process soups follow, then the bus objects and OS
  // support. Pending observer notifications finish before the tree is deleted, generic objects go
  // before their soup, and the heap is destroyed last.
  started_ = 0;
  if (mainSoup_) {
    _destroyProcessSoup(0);
    _destroyProcessSoups();
    if (mainSoup_) {
      _destroyBusObjects();
      _stopOS();
    }
  }
  if (root_ && tree_) tree_->deleteDeviceObject(root_);
  root_ = nullptr;
  if (tree_) {
    paldev::completeObserverNotifications(tree_);
    palDeleteDeviceTree(tree_);
    tree_ = nullptr;
  }
  delete dmaTokens_;
  dmaTokens_ = nullptr;
  if (genericSoup_) {
    _destroyGenericObjects();
    delete genericSoup_;
    genericSoup_ = nullptr;
  }
  delete mainSoup_;
  mainSoup_ = nullptr;
  delete lock_;
  lock_ = nullptr;
  int32_t r = heap_ ? paldev::destroyBusHeap(heap_) : 0;
  heap_ = nullptr;
  return r;
}

// Legacy device-information entry points.
namespace {
// Without a database, or without the entry a call needs, each legacy call returns 0 and leaves its
// outputs untouched.
const tSSLegacyDatabase *sLegacy = nullptr;
}
void ssSetLegacyDatabase(const tSSLegacyDatabase *database) { sLegacy = database; }
int32_t _ssGetDeviceBusInfo(uint32_t device, void *descriptor) {
  if (!sLegacy || !sLegacy->getDeviceBusInfo) return 0;
  if (!descriptor) return kPalErrNullOrUnregistered;
  return sLegacy->getDeviceBusInfo(device, static_cast<tSSDeviceDescriptor *>(descriptor));
}
int32_t _ssGetOSDeviceObject(uint32_t device, void **object) {
  if (!sLegacy || !sLegacy->getOSDeviceObject) return 0;
  if (!object) return kPalErrNullOrUnregistered;
  return sLegacy->getOSDeviceObject(device, object);
}
int32_t _ssSetDeviceBusInfo(uint32_t, void *) { return 0; }
int32_t _ssGetDevices(uint32_t kind, uint32_t, uint32_t *count, uint32_t *devices) {
  if (!sLegacy || !sLegacy->getDevices) return 0;
  if (!count) return kPalErrNullOrUnregistered;
  return sLegacy->getDevices(kind, count, devices);
}
int32_t ssGetPortSetting(uint32_t, uint32_t, uint32_t *) { return 0; }

iDevice::~iDevice() = default;
iDeviceTree::~iDeviceTree() = default;
// Unlike getBusManager, this starts the manager on first use.
iDeviceTree *iDeviceTree::getDeviceTree() {
  if (!manager()) paldev::startOnFirstUse();
  return manager() ? manager()->getDeviceTree() : nullptr;
}
