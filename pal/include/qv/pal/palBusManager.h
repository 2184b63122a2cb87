// The bus manager as both builds share it: soups (keyed stores of
// (key, sub-key) -> item in a priority queue), token managers, the lock of
// bus-side objects, the registered-object bases and the bus-manager base
// with its registries of flavors, enumerators, bus objects, per-process
// records, DMA-channel and window tokens, interrupt resolvers and device
// observers. Each build derives its platform bus manager and supplies
// _busNewBusManager, busLoad and busUnload.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <new>
#include <vector>

#include "qv/pal/palBase.h"
#include "qv/pal/palBus.h"
#include "qv/pal/palDevice.h"
#include "qv/pal/palSync.h"

class tPIMMheap;
class iDMAChannel;
class tBusFlavor;
class tMemBlockReferenceBase;
class tScatterGatherList;
// Soup keys.
constexpr uint32_t kSoupProc = palFourCC("proc");
constexpr uint32_t kSoupBusObject = palFourCC("pibo");
constexpr uint32_t kSoupDevProcess = palFourCC("pidm");
constexpr uint32_t kBusVariantPure = palFourCC("pure");
constexpr uint32_t kSharedProcessNumber = 3;

// ------------------------------------------------------------------ soups

// Entries run from the high end (largest priority) to the low end; an entry
// whose priority equals others' goes below them, so equal priorities are
// visited first in, first out.
template <class T>
class tPriorityQueue {
 public:
  struct tEntry {
    T data;
    tPriorityQueue *owner;
    tEntry *lower;
    tEntry *higher;
    uint32_t priority;
  };
  virtual ~tPriorityQueue();
  virtual tEntry *getNextEntry() { return high; }

  tEntry *high = nullptr;
  tEntry *iterator = nullptr;
  tEntry *low = nullptr;
};

class QV_EXPORT tSoup {
 public:
  typedef uint32_t tSoupSelector;
  struct tSoupData {
    tSoupSelector key;
    tSoupSelector subKey;
    void *item;
  };
  typedef tPriorityQueue<tSoupData> tQueue;

  tSoup() = default;
  ~tSoup();
  tSoup(const tSoup &) = delete;
  tSoup &operator=(const tSoup &) = delete;
  // From the bus manager's heap (the general allocator without one).
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p) noexcept;

  // Key 0, sub-key 0xFFFFFFFF: -50003; null item: -50004; a pair filed
  // already: -50000; no memory: -50352.
  int32_t _addFood(tSoupSelector key, tSoupSelector subKey, void *item);
  // Sub-key 0xFFFFFFFF matches any; (0, 0xFFFFFFFF) is the first entry.
  void *locateFood(tSoupSelector key, tSoupSelector subKey) const;
  tQueue::tEntry *_locateFood(tSoupSelector key, tSoupSelector subKey) const;
  void *removeFood(tSoupSelector key, tSoupSelector subKey);

  // Visits entries in order; f(data) answers false to stop.
  template <class F>
  void visit(F f) const {
    for (tQueue::tEntry *e = queue_ ? queue_->high : nullptr; e && e->owner == queue_; e = e->lower)
      if (!f(e->data)) return;
  }

 private:
  tQueue *queue_ = nullptr;
};

// ---------------------------------------------------------- token managers

namespace paldev {
// Test hook: the next ring of released tokens of this size (0: none) cannot
// be allocated.
QV_EXPORT extern uint32_t testRefuseTokenRing;
}  // namespace paldev

// u32 tokens First..Last issued in rising cyclic order, skipping tokens in
// use and, once the counter has come round, the last released ones (kept in
// a ring). Last + 1 means no token.
template <class T, uint32_t First = 0xC0000000u, uint32_t Last = 0xCFFFFFFEu>
class tSSTokenManager {
 public:
  static constexpr uint32_t kInvalid = Last + 1;

  explicit tSSTokenManager(uint32_t ringSize) {
    if (ringSize && ringSize == paldev::testRefuseTokenRing)
      paldev::testRefuseTokenRing = 0;
    else if (ringSize)
      ring_ = new (std::nothrow) uint32_t[ringSize];
    if (ring_) {
      ringSize_ = ringSize;
      for (uint32_t i = 0; i < ringSize; ++i) ring_[i] = kInvalid;
    }
    ringFailed_ = ringSize && !ring_;
  }
  ~tSSTokenManager() { delete[] ring_; }
  tSSTokenManager(const tSSTokenManager &) = delete;
  tSSTokenManager &operator=(const tSSTokenManager &) = delete;

  bool ringFailed() const { return ringFailed_; }

  uint32_t insert(T value, int32_t *status) {
    int32_t local = 0;
    if (!status) status = &local;
    if (palIsError(*status)) return kInvalid;
    uint32_t c = next_;
    bool wrapped = false;
    while (map_.count(c) || (checkRing_ && inRing(c))) {
      if (c < Last) {
        ++c;
      } else if (wrapped) {
        palSetError(status, kPalErrNotPossible);
        return kInvalid;
      } else {
        c = First;
        wrapped = true;
      }
    }
    next_ = c < Last ? c + 1 : First;
    if ((c >= Last || wrapped) && ringSize_) checkRing_ = 1;
    try {
      map_.emplace(c, value);
    } catch (...) {
      palSetError(status, kPalErrMemoryFull);
      return kInvalid;
    }
    try {
      issued_.push_back(c);
    } catch (...) {
      map_.erase(c);
      palSetError(status, kPalErrMemoryFull);
      return kInvalid;
    }
    return c;
  }

  // The value of a token; unknown: -50020 and the null value.
  T retrieve(uint32_t token, int32_t *status) const {
    auto it = map_.find(token);
    if (it == map_.end()) {
      palSetError(status, kPalErrTokenUnknown);
      return T();
    }
    return it->second;
  }
  bool contains(uint32_t token) const { return map_.count(token) != 0; }
  // Gives an issued token another value.
  bool assign(uint32_t token, T value) {
    auto it = map_.find(token);
    if (it == map_.end()) return false;
    it->second = value;
    return true;
  }

  // Takes the token out and writes it into the ring; false when unknown.
  bool withdraw(uint32_t token) {
    if (!map_.erase(token)) return false;
    for (size_t i = issued_.size(); i-- > 0;)
      if (issued_[i] == token) issued_.erase(issued_.begin() + long(i));
    if (ringSize_) {
      ring_[cursor_] = token;
      cursor_ = (cursor_ + 1) % ringSize_;
    }
    return true;
  }

  uint32_t size() const { return uint32_t(map_.size()); }
  // The most recently issued token still in use, or kInvalid.
  uint32_t lastIssued() const { return issued_.empty() ? kInvalid : issued_.back(); }
  template <class F>
  void forEach(F f) const {
    for (const auto &e : map_) f(e.first, e.second);
  }
  void setNextCandidate(uint32_t candidate) { next_ = candidate; }

 private:
  bool inRing(uint32_t c) const {
    for (uint32_t i = 0; i < ringSize_; ++i)
      if (ring_[i] == c) return true;
    return false;
  }
  std::map<uint32_t, T> map_;
  std::vector<uint32_t> issued_;
  uint32_t next_ = First;
  uint32_t *ring_ = nullptr;
  uint32_t ringSize_ = 0;
  uint32_t cursor_ = 0;
  uint32_t checkRing_ = 0;
  bool ringFailed_ = false;
};

// ------------------------------------------------- bus-side object bases

// Bus-side objects allocated from the bus heap (zeroed).
class QV_EXPORT tBusUnregisteredBaseClass {
 public:
  virtual ~tBusUnregisteredBaseClass();
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p) noexcept;
};

// A re-entrant mutex for bus-side objects.
class QV_EXPORT tLock : public tBusUnregisteredBaseClass {
 public:
  explicit tLock(int32_t *status);
  ~tLock() override;
  void lock();
  void unlock();
  iSync *getInternalLock() { return sync_; }

 private:
  iSync *sync_ = nullptr;
};

// A bus-side object filed by (category, id) in the registered-object soup
// (id 0xFFFFFFFF: not filed), reference counted.
class QV_EXPORT tBusRegisteredBaseClass {
 public:
  // Takes the category and id its operator new filed, one reference.
  tBusRegisteredBaseClass();
  virtual ~tBusRegisteredBaseClass();
  static void *operator new(size_t size, uint32_t category, uint32_t id) noexcept;
  static void operator delete(void *p, uint32_t, uint32_t) noexcept;
  static void operator delete(void *p) noexcept;
  static void destroy(tBusRegisteredBaseClass *object);
  static tBusRegisteredBaseClass *_find(uint32_t category, uint32_t id);

  uint32_t category;
  uint32_t referenceCount;
  uint32_t id;
};

// A growable array on the bus heap with a sticky allocation-failed flag.
template <class T>
struct tBusArray {
  uint8_t failed = 0;
  uint32_t capacity = 0;
  uint32_t count = 0;
  T *items = nullptr;
  // false: no room (the flag stays set).
  bool append(const T &item);
  void removeAt(uint32_t i) { items[i] = items[--count]; }  // the last takes its place
  void clear();
};

// ------------------------------------------------------------ bus flavors

// tBusFlavor and its flavors are the kernel's (qv/pal/kernel/busFlavorK.h);
// both builds file and look up their creators.

// ------------------------------------------------------------ bus manager

typedef tBusFlavor *(*tBusFlavorCreator)(iBus *bus, iDevice *device);
typedef void (*tBusEnumerator)(iDevice *device);

class QV_EXPORT iBusManager {
 public:
  virtual void registerBusEnumerator(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant,
                                     tBusEnumerator enumerator, int32_t *status) = 0;
  virtual void registerBusFlavor(tDevEnumeratedAttributes type, tBusFlavorCreator creator, int32_t *status) = 0;
  virtual void registerBusFlavor(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant,
                                 tBusFlavorCreator creator, int32_t *status) = 0;
  virtual void unregisterBusEnumerator(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant,
                                       tBusEnumerator enumerator, int32_t *status) = 0;
  virtual void unregisterBusFlavor(tDevEnumeratedAttributes type, tBusFlavorCreator creator, int32_t *status) = 0;
  virtual void unregisterBusFlavor(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant,
                                   tBusFlavorCreator creator, int32_t *status) = 0;
  virtual void writeBigEndian8(void *p, uint8_t v) = 0;
  virtual void writeBigEndian16(void *p, uint16_t v) = 0;
  virtual void writeBigEndian32(void *p, uint32_t v) = 0;
  virtual void writeLittleEndian8(void *p, uint8_t v) = 0;
  virtual void writeLittleEndian16(void *p, uint16_t v) = 0;
  virtual void writeLittleEndian32(void *p, uint32_t v) = 0;
  virtual uint8_t readBigEndian8(const void *p) = 0;
  virtual uint8_t readLittleEndian8(const void *p) = 0;
  virtual uint16_t readBigEndian16(const void *p) = 0;
  virtual uint16_t readLittleEndian16(const void *p) = 0;
  virtual uint32_t readBigEndian32(const void *p) = 0;
  virtual uint32_t readLittleEndian32(const void *p) = 0;
  virtual int32_t copyMemory(const tMemBlockReferenceBase &source, tMemBlockReferenceBase &destination, uint32_t length,
                             uint32_t sourceOffset, uint32_t destinationOffset) = 0;
  virtual int32_t getScatterGatherList(const tMemBlockReferenceBase *block, tScatterGatherList **list) = 0;
  virtual tPIMMheap *getHeap() = 0;
  virtual iDeviceTree *getDeviceTree() = 0;
  virtual ~iBusManager();

  static iBusManager *getBusManager();

  // Memory references, forwarded to the bus object that made them (a null
  // status stands for a local one; a failed status makes them do nothing).
  // Invalid references or no bus: -50004.
  void copyMemory(const tBusMemoryReference *source, uint32_t sourceOffset, const tBusMemoryReference *destination,
                  uint32_t destinationOffset, const uint32_t *sizes, uint32_t count, int32_t *status);
  tBusMemoryReference *mapMemory(tBusShell *bus, const tSSVector<tDevAddress> &addresses, int32_t *status);
  void unmapMemory(tBusMemoryReference *&reference, int32_t *status);
  // count: the room in translation on entry, the segments filled on return.
  void translateAddress(const tBusMemoryReference *reference, uint32_t offset, uint32_t length, uint32_t &count,
                        tBusMemoryTranslation *translation, int32_t *status);

  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p) noexcept;
};

class QV_EXPORT tBusManager : public iBusManager {
 public:
  // One per process and bus object.
  class tBusProcessData : public tBusUnregisteredBaseClass {
   public:
    explicit tBusProcessData(tBusShell *bus);
    ~tBusProcessData() override;
    uint32_t destroying = 0;
    tBusShell *bus;
    uint32_t users = 0;
    tSSTokenManager<unsigned long *> windows{8};
    tBusArray<void *> resolvers;
    tBusArray<uint32_t> dmaTokens;
    tBusArray<uint32_t> spaceTokens;  // address spaces the process made through the gate
  };
  // One per process and device tree: the process's observer registrations.
  class tDevProcessData : public tBusUnregisteredBaseClass {
   public:
    tDevProcessData();
    ~tDevProcessData() override;
    tBusArray<tDevObserverSpecification> specs;
  };

  tBusManager();
  ~tBusManager() override;

  void registerBusEnumerator(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant, tBusEnumerator enumerator,
                             int32_t *status) override;
  void registerBusFlavor(tDevEnumeratedAttributes type, tBusFlavorCreator creator, int32_t *status) override;
  void registerBusFlavor(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant, tBusFlavorCreator creator,
                         int32_t *status) override;
  void unregisterBusEnumerator(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant,
                               tBusEnumerator enumerator, int32_t *status) override;
  void unregisterBusFlavor(tDevEnumeratedAttributes type, tBusFlavorCreator creator, int32_t *status) override;
  void unregisterBusFlavor(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant, tBusFlavorCreator creator,
                           int32_t *status) override;
  void writeBigEndian8(void *p, uint8_t v) override;
  void writeBigEndian16(void *p, uint16_t v) override;
  void writeBigEndian32(void *p, uint32_t v) override;
  void writeLittleEndian8(void *p, uint8_t v) override;
  void writeLittleEndian16(void *p, uint16_t v) override;
  void writeLittleEndian32(void *p, uint32_t v) override;
  uint8_t readBigEndian8(const void *p) override;
  uint8_t readLittleEndian8(const void *p) override;
  uint16_t readBigEndian16(const void *p) override;
  uint16_t readLittleEndian16(const void *p) override;
  uint32_t readBigEndian32(const void *p) override;
  uint32_t readLittleEndian32(const void *p) override;
  using iBusManager::copyMemory;
  int32_t copyMemory(const tMemBlockReferenceBase &, tMemBlockReferenceBase &, uint32_t, uint32_t, uint32_t) override {
    return kPalErrNotPossible;
  }
  int32_t getScatterGatherList(const tMemBlockReferenceBase *, tScatterGatherList **) override {
    return kPalErrNotPossible;
  }
  tPIMMheap *getHeap() override { return heap_; }
  iDeviceTree *getDeviceTree() override { return tree_; }
  virtual void *mapPointer(void *p) { return p; }
  virtual void unmapDeviceMemory(const unsigned long &, const unsigned long &, const unsigned long &, uint32_t,
                                 uint32_t) {}
  virtual int32_t mapDeviceMemory(unsigned long &virt, const unsigned long &phys, const unsigned long &size,
                                  uint32_t perProcess, uint32_t space);
  virtual void _stopOS() = 0;
  virtual uint16_t _swapData16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
  virtual uint64_t _getProcessNumber() { return 0; }
  virtual uint64_t _getThreadNumber() { return 0; }
  virtual uint32_t _swapData32(uint32_t v) { return __builtin_bswap32(v); }
  virtual int32_t _startOS() = 0;
  virtual int32_t mapDeviceMemory(iDevice *device, unsigned long &virt, const unsigned long &phys,
                                  const unsigned long &size, uint32_t perProcess, uint32_t space);

  void lock();
  void unlock();
  iSync *getInternalLock();
  uint32_t isStarted() const { return started_; }
  uint64_t getProcessNumber() const;
  uint64_t getThreadNumber() const;
  iDevice *getRootDevice() const { return root_; }
  tSoup *mainSoup() const { return mainSoup_; }
  tSoup *genericSoup() const { return genericSoup_; }

  // Start and stop (busLoad / busUnload of the build run them).
  int32_t _startBusManager();
  int32_t _stopBusManager();

  // Flavors and enumerators.
  tBusFlavor *newFlavorObject(iBus *bus, uint32_t deviceHandle);
  tBusFlavorCreator _retrieveBusFlavor(tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant);
  void enumerateThisBus(iDevice *device, tDevEnumeratedAttributes type, tDevEnumeratedAttributes variant);

  // Bus objects and per-process records.
  void registerBusObject(uint32_t handle, tBusShell *bus, int32_t *status);
  tBusShell *retrieveBusObject(uint32_t handle);
  void unregisterBusObject(uint32_t handle, tBusShell *bus, int32_t *status);
  uint32_t registerDMAChannel(tBusShell *bus, iDMAChannel *channel, int32_t *status);
  iDMAChannel *retrieveDMAChannel(uint32_t token, int32_t *status);
  iDMAChannel *unregisterDMAChannel(tBusShell *bus, uint32_t token, int32_t *status);
  uint32_t registerMappedWindow(tBusShell *bus, unsigned long *window, int32_t *status);
  unsigned long *retrieveProcessMappedWindow(tBusShell *bus, uint32_t token, int32_t *status);
  void unregisterMappedWindow(tBusShell *bus, uint32_t token, int32_t *status);
  void registerInterruptResolver(tBusShell *bus, void *resolver, int32_t *status);
  void unregisterInterruptResolver(tBusShell *bus, void *resolver, int32_t *status);
  void registerDeviceObserver(const tDevObserverSpecification &spec, int32_t *status);
  void registerDeviceObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status);
  void unregisterDeviceObserver(const tDevObserverSpecification &spec, int32_t *status);
  void unregisterDeviceObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status);
  int32_t registerGenericObject(uint32_t category, uint32_t id, tBusRegisteredBaseClass *object);
  tBusRegisteredBaseClass *retrieveGenericObject(uint32_t category, uint32_t id);
  int32_t unregisterGenericObject(uint32_t category, uint32_t id);

  tBusProcessData *_retrieveProcessData(tBusShell *bus, int32_t *status, uint32_t create);
  tDevProcessData *_retrieveProcessData(int32_t *status, uint32_t create);
  tSoup *_createProcessSoup(uint32_t shared, int32_t *status);
  tSoup *_retrieveProcessSoup(uint32_t shared);
  void _destroyProcessSoup(uint32_t shared);
  void _destroyProcessSoups();
  void _purgeProcessSoup(tSoup *soup);
  void _destroyBusObjects();
  void _destroyGenericObjects();

  tSSTokenManager<iDMAChannel *> *dmaTokens() const { return dmaTokens_; }

 protected:
  void _registerDeviceObserver(const tDevObserverSpecification &spec, int32_t *status);
  void _unregisterDeviceObserver(const tDevObserverSpecification &spec, int32_t *status);

  iDevice *root_ = nullptr;
  uint32_t started_ = 0;
  tPIMMheap *heap_ = nullptr;
  tLock *lock_ = nullptr;
  tSoup *mainSoup_ = nullptr;
  tSoup *genericSoup_ = nullptr;
  iDeviceTree *tree_ = nullptr;
  tSSTokenManager<iDMAChannel *> *dmaTokens_ = nullptr;
};

// The global bus manager's heap (null while there is none).
QV_EXPORT tPIMMheap *busGetHeap();
QV_EXPORT tPIMMheap *queuesGetHeap();
QV_EXPORT tPIMMheap *treeGetHeap();
QV_EXPORT void busPurgeSharedProcessData();

// Per build: the platform bus manager, the device tree it owns, and the
// init/cleanup entries of the bus rows.
tBusManager *_busNewBusManager();
iDeviceTree *palNewDeviceTree(int32_t *status);
void palDeleteDeviceTree(iDeviceTree *tree);
QV_EXPORT int32_t busLoad(void *context);
QV_EXPORT int32_t busUnload(void *context);

// The legacy system-state database behind the entry points below; none is
// installed by default (they then answer 0 and write nothing). getDevices
// answers the number of ids of a kind in count and fills up to the count
// it was given (none when ids is null).
struct tSSLegacyDatabase {
  int32_t (*getDevices)(uint32_t kind, uint32_t *count, uint32_t *ids);
  int32_t (*getDeviceBusInfo)(uint32_t id, tSSDeviceDescriptor *descriptor);
  int32_t (*getOSDeviceObject)(uint32_t id, void **object);
};
QV_EXPORT void ssSetLegacyDatabase(const tSSLegacyDatabase *database);

extern "C" {
QV_EXPORT int32_t _ssGetDeviceBusInfo(uint32_t device, void *descriptor);
QV_EXPORT int32_t _ssGetOSDeviceObject(uint32_t device, void **object);
QV_EXPORT int32_t _ssSetDeviceBusInfo(uint32_t osHandle, void *descriptor);
QV_EXPORT int32_t _ssGetDevices(uint32_t kind, uint32_t unused, uint32_t *count, uint32_t *devices);
QV_EXPORT int32_t ssGetPortSetting(uint32_t kind, uint32_t bridge, uint32_t *setting);
}
