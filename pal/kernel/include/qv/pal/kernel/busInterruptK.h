// Interrupt groups: one hardware interrupt source shared by the bus objects
// of the devices behind it. Each bus object attaches a line to the group and
// keeps its interrupt service routines (resolvers) on that line; the
// platform's primary handler asks the group to service the source, and the
// group runs the lines' resolvers, flushes the bus of a claiming device and
// hands deferred work to the platform. The group also runs code with its
// interrupts held off (the bus atomic operation).
#pragma once

#include <stdint.h>

#include <atomic>

#include "qv/pal/palBus.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palSync.h"

class tBusInterruptLine;

// A resolver that calls a function with a context.
class QV_EXPORT tBusFunctionResolver : public iBusInterruptResolver {
 public:
  typedef tBusInterruptStatusCode (*tFunction)(void *context);
  tBusFunctionResolver(tFunction function, void *context) : function_(function), context_(context) {}
  tBusInterruptStatusCode resolve() override { return function_(context_); }
  // From the bus heap (null when memory is short).
  static void *operator new(size_t size) noexcept { return tBusUnregisteredBaseClass::operator new(size); }
  static void operator delete(void *p) noexcept { tBusUnregisteredBaseClass::operator delete(p); }

 private:
  tFunction function_;
  void *context_;
};

// A growable array of pointers: a full array doubles on the next element; a
// failed growth sets the flag and the element is not added.
template <class T>
struct tInterruptArray {
  uint32_t failed = 0;
  uint32_t capacity = 0;
  uint32_t count = 0;
  T **items = nullptr;
};

// Registered bus object of category 'piig'.
class QV_EXPORT tInterruptGroup : public tBusRegisteredBaseClass {
 public:
  enum tInterruptGroupServiceLevel : uint32_t {};

  // An interrupt service routine entry of a line.
  struct QV_EXPORT tISRData {
    tInterruptGroup *group;
    tBusInterruptLine *line;
    uint32_t lineIndex;
    uint32_t owned;  // the resolvers go with the entry
    iBusInterruptResolver *primary;
    iBusInterruptResolver *secondary;
    void *cookie;
    uint32_t priority;
    static void *operator new(size_t size) noexcept { return tBusUnregisteredBaseClass::operator new(size); }
    static void operator delete(void *p) noexcept { tBusUnregisteredBaseClass::operator delete(p); }
  };

  // The lines and where the next round-robin walk starts.
  struct tLineList {
    tInterruptArray<tBusInterruptLine> *array;
    uint32_t start;
  };

  static constexpr uint32_t kCategory = palFourCC("piig");

  // Id 0xFFFFFFFF leaves the group unregistered.
  static void *operator new(size_t size, uint32_t id) noexcept;
  static void operator delete(void *p, uint32_t id) noexcept;
  static void operator delete(void *p) noexcept { tBusRegisteredBaseClass::operator delete(p); }
  // The group registered under ('piig', id) with one reference added.
  static tInterruptGroup *find(uint32_t id);

  tInterruptGroup();
  ~tInterruptGroup() override;

  virtual void *_createSecondaryInterruptCookie() { return nullptr; }
  virtual void _destroySecondaryInterruptCookie(void *&) {}
  // Base: the secondary resolver at once.
  virtual void _postSecondaryInterrupt(tISRData *entry);
  virtual int32_t _registerForInterrupts() = 0;
  virtual int32_t _unregisterForInterrupts() = 0;
  virtual int32_t _runAtomicOperation(iBusAtomicOperation &operation) = 0;

  // Runs at once on the thread that holds the interrupt lock or services
  // the group; any other thread goes through _runAtomicOperation.
  int32_t runAtomicOperation(iBusAtomicOperation &operation);
  void _setLockState(uint32_t locked);
  // The platform's primary handler: levels 0 and 3 run as an atomic
  // operation, 1, 2, 4 and 5 directly; 3 and 4 poll until a clean round;
  // above 5: -50150.
  int32_t _serviceHardwareInterrupt(tInterruptGroupServiceLevel level);
  // The platform's deferred handler: the entry's secondary resolver.
  void _serviceSoftwareInterrupt(tISRData *entry);
  void *_extractSecondaryInterruptCookie(tISRData *entry) { return entry ? entry->cookie : nullptr; }

  tBusInterruptLine *attachLine(tBusInterruptLine *line, int32_t *status);
  void detachLine(tBusInterruptLine *&line, int32_t *status);

  // Observers for tests and the platform.
  uint32_t getLineCount() const { return lineCount; }
  uint32_t getStartIndex() const { return lines ? lines->start : 0; }
  bool isLocked() const { return locked.load() != 0; }

  tBusManager *busManager;
  tLock *groupLock;
  std::atomic<uint32_t> locked{0};
  uint32_t lineCount = 0;
  std::atomic<uint32_t> servicing{0};
  std::atomic<uint64_t> ownerThread{0};
  tLineList *lines = nullptr;

 private:
  int32_t _servicePass(bool poll);
  tBusInterruptStatusCode _serviceLine(tBusInterruptLine *line);
};

// The group of simulated devices: a re-entrant mutex stands for the
// interrupt lock (the locked flag is never set).
class QV_EXPORT tInterruptGroupSimulated : public tInterruptGroup {
 public:
  tInterruptGroupSimulated();
  ~tInterruptGroupSimulated() override;
  int32_t _registerForInterrupts() override { return 0; }
  int32_t _unregisterForInterrupts() override { return 0; }
  int32_t _runAtomicOperation(iBusAtomicOperation &operation) override;

 private:
  iSync *mutex_ = nullptr;
};

// A bus object's line on a group (bus heap); owns one group reference.
class QV_EXPORT tBusInterruptLine : public tBusUnregisteredBaseClass {
 public:
  tBusInterruptLine(iBus *bus, tInterruptGroup *group);
  ~tBusInterruptLine() override;

  // Entries run by descending priority; an equal priority goes after the
  // others. Null on failure.
  tInterruptGroup::tISRData *attach(unsigned priority, unsigned lineIndex, iBusInterruptResolver *primary,
                                    iBusInterruptResolver *secondary, unsigned owned, int32_t *status);
  void detach(tInterruptGroup::tISRData *&entry, int32_t *status);
  void runAtomicOperation(iBusAtomicOperation &operation, int32_t *status);

  uint32_t getEntryCount() const { return entryCount; }
  iBus *getBus() const { return bus; }
  tInterruptGroup *getGroup() const { return group; }

  uint32_t entryCount = 0;
  iBus *bus;
  tInterruptGroup *group;
  tBusInterruptLine *attached = nullptr;
  tInterruptArray<tInterruptGroup::tISRData> *entries = nullptr;
};
