// Kernel bus objects: the factory, construction and destruction, address
// spaces and register access, attributes, memory operations and the atomic
// operation. Reservations are in busReserveK.cpp, the forwarder, demotion
// and the user entries in busForwarderK.cpp.
#include <mutex>
#include <new>

#include "busObjectPrivK.h"
#include "palDevMem.h"
#include "qv/pal/kernel/deviceK.h"

namespace {

constexpr uint32_t kNoDevice = 0xFFFFFFFF;

// The bus-object classes by bus type and variant.
enum class tKind { kRefused, kBus, kDeviceAccess };

// A ' pci' device of variant '1394' is reached through plain device access
// unless its parent carries one of the OS attributes of a real bridge.
bool parentHasBridgeObject(iDeviceTree *tree, iDevice *device) {
  // Returns true when the parent lookup fails or finds no parent, so a device with no parent found
  // is handled as behind a real bridge and gets a full bus object. Only the first object returned
  // is examined.
  int32_t s = 0;
  tSSVector<iDevice *> found = tree->findDeviceObjects(iDeviceTree::kParent, nullptr, device, &s);
  if (palIsError(s) || found.size() == 0) return true;
  // Any one of the three attributes is enough. The value the tree hands back is released at once,
  // because only its presence counts.
  for (tDevAttributeOS key : {kDevOSAttrDriver, kDevOSAttrHandle, kDevOSAttrBridge}) {
    int32_t ls = 0;
    void *value = found[0]->get(key, &ls);
    if (value) {
      paldev::release(value);
      return true;
    }
  }
  return false;
}

// Sets forwarded when the caller must wrap the new bus in a tBusForwarder. The ' usb' case and the
// ' pci'/'1394' case are the only ones that set it.
tKind chooseKind(iDeviceTree *tree, iDevice *device, bool &forwarded) {
  int32_t s = 0;
  // Both reads share one status, and neither result is checked. A failed read leaves a type that
  // matches no case, so the device falls through to a plain tBus.
  uint32_t type = device->get(kDevEnumAttrBusType, &s);
  uint32_t variant = device->get(kDevEnumAttrBusVariant, &s);
  forwarded = false;
  // A refused device makes the factory fail with kPalErrNotSupported. The variant 'keld' is
  // refused whatever the bus type is.
  if (type == palFourCC("ipv4") || variant == palFourCC("keld")) return tKind::kRefused;
  if (type == palFourCC(" 232") || type == palFourCC(" vxi") || type == palFourCC("tavo")) return tKind::kDeviceAccess;
  if (type == palFourCC(" usb")) {
    forwarded = true;
    // Example: a ' usb' device of variant 'pure' gets tBusDeviceAccess, and any other ' usb'
    // variant gets tBus. Both are forwarded.
    return variant == palFourCC("pure") ? tKind::kDeviceAccess : tKind::kBus;
  }
  if (type == palFourCC(" pci") && variant == palFourCC("1394")) {
    forwarded = true;
    return parentHasBridgeObject(tree, device) ? tKind::kBus : tKind::kDeviceAccess;
  }
  return tKind::kBus;
}

}  // namespace

// ----------------------------------------------------------------- factory

iBus *busNewBusObject(uint32_t deviceHandle) { return _busNewBusObject(deviceHandle, nullptr, 1); }
// Both public overloads pass 1 as the third argument, which _busNewBusObject ignores. With no
// status pointer, errors are dropped and only the null result reports them.
iBus *busNewBusObject(uint32_t deviceHandle, int32_t *status) { return _busNewBusObject(deviceHandle, status, 1); }

iBus *_busNewBusObject(uint32_t deviceHandle, int32_t *status, uint32_t) {
  int32_t local = 0;
  if (!status) status = &local;
  tBusManager *m = kernelBusManager();
  auto *tree = kernelTree();
  // An error already in the caller's status makes the call do nothing, before any lock is taken.
  if (palIsError(*status)) return nullptr;
  if (!m || !tree) {
    palSetError(status, kPalErrMissing);
    return nullptr;
  }
  // The tree is locked before the manager and unlocked after it. Lookup, creation and registration
  // all happen under both locks, so two callers cannot register separate objects for one handle.
  tree->_lock();
  m->lock();
  int32_t s = 0;
  tBusShell *result = nullptr;
  do {
    // kNoDevice is always refused. A handle of 0 skips the device lookup and gets a plain tBus
    // with no forwarding.
    if (deviceHandle == kNoDevice) {
      s = kPalErrNoDevice;
      break;
    }
    iDevice *device = nullptr;
    if (deviceHandle) {
      int32_t ls = 0;
      device = tree->retrieveDeviceObject(deviceHandle, &ls);
      if (!device) {
        s = kPalErrNoDevice;
        break;
      }
    }
    // A handle that already has a registered object returns that same object with one more
    // reference. No new bus is built, even if the device's kind would now be chosen differently.
    if (tBusShell *known = m->retrieveBusObject(deviceHandle)) {
      ++known->referenceCount;
      result = known;
      break;
    }
    bool forwarded = false;
    tKind kind = device ? chooseKind(tree, device, forwarded) : tKind::kBus;
    if (kind == tKind::kRefused) {
      s = kPalErrNotSupported;
      break;
    }
    // tBus::operator new is noexcept and returns what the bus heap gives, so a failed allocation
    // shows up as nullptr here instead of an exception.
    tBus *bus = kind == tKind::kDeviceAccess ? new tBusDeviceAccess(deviceHandle, &s) : new tBus(deviceHandle, &s);
    if (!bus) {
      s = kPalErrMemoryFull;
      break;
    }
    // A constructor that stopped early leaves an error in s. The reference count is zeroed before
    // delete so the destructor takes its zero-reference path.
    if (palIsError(s)) {
      bus->referenceCount = 0;
      delete bus;
      break;
    }
    tBusShell *registered = bus;
    // For forwarded kinds, the forwarder is what gets registered and returned, not the bus itself.
    if (forwarded) {
      registered = new tBusForwarder(bus);
      if (!registered) {
        s = kPalErrMemoryFull;
        bus->referenceCount = 0;
        delete bus;
        break;
      }
    }
    // The object is registered under the device handle, so a later call with the same handle finds
    // it at the reuse step above.
    m->registerBusObject(deviceHandle, registered, &s);
    if (palIsError(s)) {
      registered->referenceCount = 0;
      delete registered;
      break;
    }
    result = registered;
  } while (false);
  m->unlock();
  tree->_unlock();
  // The local status is merged into the caller's status only after both locks are released.
  palMergeStatus(status, s);
  return result;
}

// ------------------------------------------------------ construction, teardown

void *tBus::operator new(size_t size) noexcept { return paldev::allocate(busGetHeap(), size, kPimmZeroFill, nullptr); }
// Memory comes from paldev::allocate on the bus heap, so it must go back through paldev::release
// and not the global delete.
void tBus::operator delete(void *p) noexcept { paldev::release(p); }

tBus::tBus(uint32_t deviceHandle, int32_t *status) : tBusShell(deviceHandle) {
  int32_t local = 0;
  if (!status) status = &local;
  *status = 0;
  masterHandle_ = deviceHandle;
  busManager_ = kernelBusManager();
  if (!busManager_) {
    palSetError(status, kPalErrMissing);
    return;
  }

  // The lock is built with the shared status, and its own failure is checked after the null check.
  lock_ = new tLock(status);
  if (!lock_) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  if (palIsError(*status)) return;
  flavor_ = busManager_->newFlavorObject(this, deviceHandle);
  if (!flavor_) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  // One accessor is created for each window type. Later steps, including activateBusInterface and
  // _getAccessor, take these three pointers.
  configAccessor_ = flavor_->createDeviceAccessor(this, kBusWindowConfiguration);
  memoryAccessor_ = flavor_->createDeviceAccessor(this, kBusWindowMemory);
  ioAccessor_ = flavor_->createDeviceAccessor(this, kBusWindowIO);
  spaces_ = new (std::nothrow) tSSTokenManager<tBusAddressSpace *>(8);
  if (!spaces_ || spaces_->ringFailed()) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  // The activation result replaces the status outright, so it decides success from here on.
  int32_t r = flavor_->activateBusInterface(configAccessor_, ioAccessor_, memoryAccessor_);
  *status = r;
  if (palIsError(r)) return;

  // The interrupt line count comes through get(), which asks the flavor. The flavor is already
  // active at this point.
  uint32_t lines = get(kBusU32AttrInterruptCount, 0u, nullptr);
  if (lines) {
    interruptLines_ = static_cast<tBusInterruptLine **>(
        paldev::allocate(busGetHeap(), sizeof(tBusInterruptLine *) * lines, kPimmZeroFill, nullptr));
    if (!interruptLines_) {
      palSetError(status, kPalErrMemoryFull);
      return;
    }
    for (uint32_t i = 0; i < lines; ++i) {
      tInterruptGroup *group = flavor_->createInterruptGroup(i);
      if (!group) {
        palSetError(status, kPalErrMemoryFull);
        return;
      }
      tBusInterruptLine *line = new tBusInterruptLine(this, group);
      if (!line) {
        kbus::releaseGroup(group);
        palSetError(status, kPalErrMemoryFull);
        return;
      }
      // The count goes up only after a line is stored. The destructor therefore deletes exactly
      // the lines that were built, even after a failure partway through the loop.
      interruptLines_[interruptLineCount_++] = line;
    }
  }
  if (!makeDMARecords(status)) return;

  tBusWindowType type = tBusWindowType(0);
  unsigned int number = 0;
  // The flavor names the window type and number for token 0. Its accessor must be one of the three
  // built above.
  flavor_->getDefaultSpace(type, number);
  defaultSpace_.accessor = _getAccessor(type);
  if (!defaultSpace_.accessor) {
    palSetError(status, kPalErrNotApplicable);
    return;
  }
  // Base and length both write into the caller's status. A failure here is reported, but the
  // object is kept as built.
  defaultSpace_.base = flavor_->get(kBusU64AttrWindowKernel, type, number, status);
  uint64_t length = flavor_->get(kBusU64AttrWindowLength, type, number, status);
  // The end saturates at the top of the 64-bit range when base plus length overflows. Example:
  // base 0xFFFFFFFFFFFFF000 with length 0x2000 gives an end of 0xFFFFFFFFFFFFFFFF.
  if (__builtin_add_overflow(defaultSpace_.base, length, &defaultSpace_.end)) defaultSpace_.end = ~uint64_t(0);
}

tBus::~tBus() {
  // Every member is tested before use, because the factory deletes objects whose constructor
  // returned early with some members still unset.
  if (flavor_) flavor_->flush();
  if (referenceCount == 0 && busManager_) {
    // Only a registration of this bus (or of its forwarder) is ours to end.
    tBusShell *registered = busManager_->retrieveBusObject(deviceHandle);
    if (registered && (registered == this || registered == holder_))
      busManager_->unregisterBusObject(deviceHandle, this, nullptr);
  }
  // With references still outstanding, tearingDown_ is set before the interrupt lines go. From
  // then on, runAtomicOperation returns kPalErrRemoved.
  releaseDMARecords();
  if (referenceCount != 0) tearingDown_ = 1;
  // Lines are deleted in reverse order of creation.
  for (uint32_t i = interruptLineCount_; i-- > 0;) delete interruptLines_[i];
  interruptLineCount_ = 0;
  paldev::release(interruptLines_);
  interruptLines_ = nullptr;
  if (flavor_) {
    // Reservations are released and the interface is deactivated while the accessors still exist,
    // because deactivation takes all three. They are deleted only afterwards.
    releaseReservations();
    flavor_->deactivateBusInterface(configAccessor_, ioAccessor_, memoryAccessor_);
  }
  if (spaces_) {
    // Each space record was taken from the bus heap with paldev::allocate, so each is released
    // that way before the table is deleted.
    spaces_->forEach([](uint32_t, tBusAddressSpace *record) { paldev::release(record); });
    delete spaces_;
    spaces_ = nullptr;
  }
  delete configAccessor_;
  delete memoryAccessor_;
  delete ioAccessor_;
  configAccessor_ = memoryAccessor_ = ioAccessor_ = nullptr;
  delete flavor_;
  flavor_ = nullptr;
  delete lock_;
  lock_ = nullptr;
}

// Sets tearingDown_ before the tBus destructor runs, so a device-access object refuses atomic
// operations for the whole of its teardown.
tBusDeviceAccess::~tBusDeviceAccess() { tearingDown_ = 1; }

// Any other window type has no accessor. Callers treat nullptr as not applicable, or as missing.
iBusAccessor *tBus::_getAccessor(tBusWindowType type) {
  switch (type) {
    case kBusWindowConfiguration:
      return configAccessor_;
    case kBusWindowMemory:
      return memoryAccessor_;
    case kBusWindowIO:
      return ioAccessor_;
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------- address spaces

unsigned int tBus::createAddressSpace(tBusWindowType type, unsigned int window, unsigned int offset, int32_t *status) {
  // Widens the offset and forwards to the unsigned long overload.
  return createAddressSpace(type, window, static_cast<unsigned long>(offset), status);
}

unsigned int tBus::createAddressSpace(tBusWindowType type, unsigned int window, unsigned long offset, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return 0;
  uint64_t base = flavor_->get(kBusU64AttrWindowKernel, type, window, status);
  if (palIsError(*status)) return 0;
  // Asks the flavor what kind of window this index really is. The accessor follows that kind, not
  // the type the caller passed.
  tBusWindowType kind = flavor_->get(type, window, status);
  if (palIsError(*status)) return 0;
  iBusAccessor *accessor = nullptr;
  if (kind == kBusWindowIO || kind == kBusWindowMemory || kind == kBusWindowConfiguration) {
    accessor = _getAccessor(kind);
  } else {
    palSetError(status, kPalErrOutOfRange);
    return 0;
  }
  if (!accessor) {
    palSetError(status, kPalErrMissing);
    return 0;
  }
  uint64_t length = flavor_->get(kBusU64AttrWindowLength, type, window, status);
  if (palIsError(*status)) return 0;
  // The space starts inside the window; an offset at or past its end would
  // place it elsewhere in the kernel's address space.
  uint64_t end = 0;
  // Example: a window at base 0x8000 with length 0x1000 and offset 0x200 gives a space from 0x8200
  // to 0x9000. Its length, as reported by kBusU64AttrSpaceLength, is 0xE00. An offset of 0x1000 is
  // refused.
  if (offset >= length || __builtin_add_overflow(base, length, &end)) {
    palSetError(status, kPalErrOffsetOutside);
    return 0;
  }
  // The record is page-locked, and it is released with paldev::release on every failure path
  // below, as well as on destruction.
  auto *record = static_cast<tBusAddressSpace *>(
      paldev::allocate(busGetHeap(), sizeof(tBusAddressSpace), kPimmPageLocked, status));
  if (!record) return 0;
  *record = {0, accessor, base + offset, end, 0};
  uint32_t token = 0;
  {
    // The table's own guard serialises its changes: accesses hold it shared
    // and may take the bus lock inside (atomic accessors), so it is never
    // waited for under the bus lock.
    std::unique_lock<std::shared_mutex> guard(spacesGuard_);
    token = spaces_->insert(record, status);
    if (token != spaces_->kInvalid) record->token = token;
  }
  // Both an error from insert and the invalid token end in kPalErrNotPossible, with the record
  // freed.
  if (palIsError(*status) || token == spaces_->kInvalid) {
    paldev::release(record);
    palSetError(status, kPalErrNotPossible);
    return 0;
  }
  return token;
}

// Token 0, the default space, is never withdrawn. The caller's token is always zeroed, even when
// the token is unknown.
void tBus::destroyAddressSpace(unsigned int &token) {
  if (token != 0 && spaces_) {
    tBusAddressSpace *record = nullptr;
    {
      std::unique_lock<std::shared_mutex> guard(spacesGuard_);
      // The record is removed from the table under the exclusive guard. It is freed only after the
      // guard is released, once no access that holds it shared can still reach the record.
      record = spaces_->retrieve(token, nullptr);
      if (record) spaces_->withdraw(token);
    }
    paldev::release(record);
  }
  token = 0;
}

// Takes no lock itself. Every caller shown here holds spacesGuard_ shared around both the call and
// the use of the record.
tBusAddressSpace *tBus::space(unsigned int token) {
  if (token == 0) return &defaultSpace_;
  return spaces_ ? spaces_->retrieve(token, nullptr) : nullptr;
}

tBusAddressSpace *tBus::reach(unsigned int token, uint64_t offset, unsigned width, uint64_t &address) {
  tBusAddressSpace *sp = space(token);
  if (!sp) return nullptr;
  // The whole access lies inside the space, without wrapping.
  uint64_t a = 0;
  // Example: with base 0x1000 and end 0x1100, a 4-byte access at offset 0xFC reaches 0x10FC,
  // leaving exactly 4 bytes, and passes. At offset 0xFD only 3 bytes remain, so it fails.
  if (__builtin_add_overflow(sp->base, offset, &a) || a > sp->end || sp->end - a < width) {
    // The first error stays in the space until getAndClearStatus. A later out-of-range access does
    // not overwrite an earlier error.
    if (!palIsError(sp->status)) sp->status = kPalErrOffsetOutside;
    return nullptr;
  }
  address = a;
  return sp;
}

// An unknown token returns kPalErrObjectNotFound. Otherwise the space's stored status is returned,
// and both the space's status and its accessor's status are cleared.
int32_t tBus::getAndClearStatus(unsigned int token) {
  std::shared_lock<std::shared_mutex> guard(spacesGuard_);
  tBusAddressSpace *sp = space(token);
  if (!sp) return kPalErrObjectNotFound;
  int32_t s = sp->status;
  sp->status = 0;
  if (sp->accessor) kbus::accessorStatus(sp->accessor) = 0;
  return s;
}

// ---------------------------------------------------------- register access

namespace {
// Runs an access on the space of a token, holding the table against a
// concurrent destruction of the space.
template <class T, class F>
T access(std::shared_mutex &guard, tBusAddressSpace *(tBus::*reach)(unsigned, uint64_t, unsigned, uint64_t &),
         tBus *bus, unsigned token, uint64_t offset, unsigned width, F f) {
  // Holds the table shared for both the range check and the access itself, so destroyAddressSpace
  // cannot free the record in between.
  std::shared_lock<std::shared_mutex> held(guard);
  uint64_t address = 0;
  tBusAddressSpace *sp = (bus->*reach)(token, offset, width, address);
  // An access outside the space returns 0 for reads and does nothing for writes. The error is left
  // in the space's status.
  return sp ? f(sp, address) : T(0);
}
}  // namespace

// Each read forwards the checked address to the space's accessor, giving it the space's status
// word, and converts the result to the read's width.
#define BUS_READ(Type, name, width)                                                                       \
  Type tBus::name(unsigned int token, unsigned long offset, tBusTransferMode mode) {                      \
    return access<Type>(                                                                                  \
        spacesGuard_, &tBus::reach, this, token, offset, width,                                           \
        [&](tBusAddressSpace *sp, uint64_t a) { return Type(sp->accessor->name(a, mode, sp->status)); }); \
  }
// Writes work the same way. The lambda returns 0 only so that the shared access template can be
// used.
#define BUS_WRITE(VType, name, width)                                                                           \
  void tBus::name(unsigned int token, unsigned long offset, VType value, tBusTransferMode mode) {               \
    access<int>(spacesGuard_, &tBus::reach, this, token, offset, width, [&](tBusAddressSpace *sp, uint64_t a) { \
      sp->accessor->name(a, value, mode, sp->status);                                                           \
      return 0;                                                                                                 \
    });                                                                                                         \
  }

// The width passed to reach is the byte size of the access, so the range check covers the whole
// access.
BUS_READ(uint8_t, read8, 1)
BUS_READ(uint16_t, read16, 2)
BUS_READ(uint32_t, read32, 4)
BUS_READ(uint64_t, read64, 8)
BUS_WRITE(unsigned int, write8, 1)
BUS_WRITE(unsigned int, write16, 2)
BUS_WRITE(unsigned int, write32, 4)
BUS_WRITE(unsigned long, write64, 8)

uint8_t tBus::read8(unsigned int token, unsigned int offset, tBusTransferMode mode) {
  // The unsigned int offset overloads only widen the offset and call the unsigned long forms.
  return read8(token, static_cast<unsigned long>(offset), mode);
}
uint16_t tBus::read16(unsigned int token, unsigned int offset, tBusTransferMode mode) {
  return read16(token, static_cast<unsigned long>(offset), mode);
}
uint32_t tBus::read32(unsigned int token, unsigned int offset, tBusTransferMode mode) {
  return read32(token, static_cast<unsigned long>(offset), mode);
}
void tBus::write8(unsigned int token, unsigned int offset, unsigned int value, tBusTransferMode mode) {
  write8(token, static_cast<unsigned long>(offset), value, mode);
}
void tBus::write16(unsigned int token, unsigned int offset, unsigned int value, tBusTransferMode mode) {
  write16(token, static_cast<unsigned long>(offset), value, mode);
}
void tBus::write32(unsigned int token, unsigned int offset, unsigned int value, tBusTransferMode mode) {
  write32(token, static_cast<unsigned long>(offset), value, mode);
}

// Plain device access: the accessor's pointer-addressed accesses; its own
// status word becomes the space's unless the space already holds an error.
void tBusDeviceAccess::finish(tBusAddressSpace *sp) {
  // Called after every device access, so a fresh accessor error reaches the space unless the space
  // already holds one.
  if (!palIsError(sp->status)) sp->status = kbus::accessorStatus(sp->accessor);
}

// One 32-bit access serves the 64-bit forms: the value zero-extended, or
// the low half written.
uint8_t tBusDeviceAccess::read8(unsigned int token, unsigned long offset, tBusTransferMode mode) {
  return access<uint8_t>(spacesGuard_, &tBusDeviceAccess::reach, this, token, offset, 1,
                         [&](tBusAddressSpace *sp, uint64_t a) {
                           // Goes through the device object behind the accessor with a typed
                           // pointer built from the checked address, not through the accessor's
                           // own read8.
                           uint8_t v = kbus::device(sp->accessor)->read8(kbus::pointer<uint8_t>(a), mode);
                           finish(sp);
                           return v;
                         });
}
uint16_t tBusDeviceAccess::read16(unsigned int token, unsigned long offset, tBusTransferMode mode) {
  return access<uint16_t>(spacesGuard_, &tBusDeviceAccess::reach, this, token, offset, 2,
                          [&](tBusAddressSpace *sp, uint64_t a) {
                            uint16_t v = kbus::device(sp->accessor)->read16(kbus::pointer<uint16_t>(a), mode);
                            finish(sp);
                            return v;
                          });
}
uint32_t tBusDeviceAccess::read32(unsigned int token, unsigned long offset, tBusTransferMode mode) {
  return access<uint32_t>(spacesGuard_, &tBusDeviceAccess::reach, this, token, offset, 4,
                          [&](tBusAddressSpace *sp, uint64_t a) {
                            uint32_t v = kbus::device(sp->accessor)->read32(kbus::pointer<uint32_t>(a), mode);
                            finish(sp);
                            return v;
                          });
}
uint64_t tBusDeviceAccess::read64(unsigned int token, unsigned long offset, tBusTransferMode mode) {
  // Reads 4 bytes only, so the range check covers 4 bytes, not 8.
  return read32(token, offset, mode);
}
void tBusDeviceAccess::write8(unsigned int token, unsigned long offset, unsigned int value, tBusTransferMode mode) {
  access<int>(spacesGuard_, &tBusDeviceAccess::reach, this, token, offset, 1, [&](tBusAddressSpace *sp, uint64_t a) {
    kbus::device(sp->accessor)->write8(kbus::pointer<uint8_t>(a), value, mode);
    finish(sp);
    return 0;
  });
}
void tBusDeviceAccess::write16(unsigned int token, unsigned long offset, unsigned int value, tBusTransferMode mode) {
  access<int>(spacesGuard_, &tBusDeviceAccess::reach, this, token, offset, 2, [&](tBusAddressSpace *sp, uint64_t a) {
    kbus::device(sp->accessor)->write16(kbus::pointer<uint16_t>(a), value, mode);
    finish(sp);
    return 0;
  });
}
void tBusDeviceAccess::write32(unsigned int token, unsigned long offset, unsigned int value, tBusTransferMode mode) {
  access<int>(spacesGuard_, &tBusDeviceAccess::reach, this, token, offset, 4, [&](tBusAddressSpace *sp, uint64_t a) {
    kbus::device(sp->accessor)->write32(kbus::pointer<uint32_t>(a), value, mode);
    finish(sp);
    return 0;
  });
}
void tBusDeviceAccess::write64(unsigned int token, unsigned long offset, unsigned long value, tBusTransferMode mode) {
  // The upper 32 bits of the value are dropped.
  write32(token, offset, static_cast<unsigned int>(value), mode);
}

// ------------------------------------------------------------- attributes

void tBus::flush(int32_t *status) {
  if (status && palIsError(*status)) return;
  // A null status is allowed. palMergeStatus is then given nullptr.
  palMergeStatus(status, flavor_->flush());
}

void tBus::get(unsigned int key, unsigned char *data, unsigned int &size, int32_t *status) {
  if (status && palIsError(*status)) return;
  // Firmware data is read with lock_ held through kbus::tHeld. size goes in as the room in data
  // and comes back from the flavor.
  kbus::tHeld held(lock_);
  palMergeStatus(status, flavor_->getFirmwareData(key, data, size));
}

// Sequences are not offered by this object. The call always reports kPalErrNotProvided.
void tBus::readAndWrite(tBusSequence *, int32_t *status) { palSetError(status, kPalErrNotProvided); }
void tBus::write(unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, void *) {}
uint32_t tBus::read(unsigned int, unsigned int, unsigned int, unsigned int, unsigned int) { return 0; }

// Same as asking for index 0.
uint32_t tBus::get(tBusAttribute32Bit key, int32_t *status) { return get(key, 0u, status); }

uint32_t tBus::get(tBusAttribute32Bit key, unsigned int index, int32_t *status) {
  if (status && palIsError(*status)) return 0;
  return flavor_->get(key, index, status);
}

uint64_t tBus::get(tBusAttribute64Bit key, tBusWindowType type, unsigned int index, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return 0;
  switch (uint32_t(key)) {
    case kBusU64AttrSpaceBase:
    case kBusU64AttrSpaceLength: {
      std::shared_lock<std::shared_mutex> guard(spacesGuard_);
      // Token 0 gives the default space. Length is end minus base, so for a created space it is
      // the window's length less the offset.
      tBusAddressSpace *sp = space(index);
      if (!sp) {
        palSetError(status, kPalErrNotFound);
        return 0;
      }
      return key == kBusU64AttrSpaceBase ? sp->base : sp->end - sp->base;
    }
    case kBusU64AttrWindowProcess: {
      // The window mapped into the calling process, released with it.
      if (!kbus::holdForProcess(busManager_, holder_, status)) return 0;
      unsigned long *window = _reserveWindowResources(1, 0, type, index, 0, 0, status);
      if (!window) return 0;
      busManager_->registerMappedWindow(holder_, window, status);
      if (palIsError(*status)) {
        int32_t s = 0;
        relinquishWindowResources(window, &s);
        return 0;
      }
      return *window;
    }
    default:
      return flavor_->get(key, type, index, status);
  }
}

uint32_t tBus::get(tBusAttributeEnumerated key, unsigned int index, int32_t *status) {
  // A prior error returns kDevNotSet instead of 0.
  if (status && palIsError(*status)) return kDevNotSet;
  return flavor_->get(key, index, status);
}

// Returns the handle stored by the constructor, which is the handle the bus was built for.
uint32_t tBus::getMasterObject() { return masterHandle_; }

void tBus::_get(unsigned int key, unsigned int &size, void *data, int32_t *status) {
  if (status && palIsError(*status)) return;
  // Raw attribute reads and writes go straight to the flavor, without lock_.
  palMergeStatus(status, flavor_->get(key, size, data));
}

void tBus::_set(unsigned int key, unsigned int size, void *data, int32_t *status) {
  if (status && palIsError(*status)) return;
  palMergeStatus(status, flavor_->set(key, size, data));
}

// ------------------------------------------------------- memory operations

tBusMemoryReference *tBus::mapMemory(unsigned int toProcess, unsigned int kernelOnly,
                                     const tSSVector<tDevAddress> &addresses, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  // The record is allocated before the flavor maps, so an allocation failure maps nothing. If
  // mapping fails, the record is released.
  auto *record = static_cast<tBusMemoryReference *>(
      paldev::allocate(busGetHeap(), sizeof(tBusMemoryReference), kPimmPageLocked, status));
  if (!record) return nullptr;
  tBusMemoryReference *own = flavor_->mapMemory(toProcess, kernelOnly, addresses, status);
  if (!own) {
    paldev::release(record);
    return nullptr;
  }
  *record = *own;
  // The copy handed out keeps the flavor's own reference in reserved, and self points at the copy.
  // unmapMemory relies on both.
  record->reserved = own->self;
  record->self = record;
  return record;
}

void tBus::unmapMemory(tBusMemoryReference *&reference, int32_t *status) {
  if (!reference) return;
  // The flavor's own reference goes whatever the caller's status holds.
  auto *own = static_cast<tBusMemoryReference *>(reference->reserved);
  int32_t s = 0;
  if (own) flavor_->unmapMemory(own, &s);
  palMergeStatus(status, s);
  reference->self = nullptr;
  paldev::release(reference);
  reference = nullptr;
}

void tBus::copyMemory(const tBusMemoryReference *source, unsigned long sourceOffset,
                      const tBusMemoryReference *destination, unsigned long destinationOffset,
                      const unsigned int *sizes, unsigned int count, int32_t *status) {
  if (status && palIsError(*status)) return;
  // Each reference's memory accessor comes from kbus::memoryAccessorOf and is passed to the flavor
  // beside it.
  flavor_->copyMemory(kbus::memoryAccessorOf(source), source, sourceOffset, kbus::memoryAccessorOf(destination),
                      destination, destinationOffset, sizes, count, status);
}

void tBus::translateAddress(const tBusMemoryReference *reference, unsigned long offset, unsigned long length,
                            unsigned int &count, tBusMemoryTranslation *translation, int32_t *status) {
  if (status && palIsError(*status)) {
    count = 0;
    return;
  }
  // count goes in as the room in translation and comes back as the number the flavor filled. A
  // prior error reports 0.
  unsigned int room = count;
  flavor_->translateAddress(reference, offset, length, room, translation, status);
  count = room;
}

tBusMemoryReference *tBusDeviceAccess::mapMemory(unsigned int, unsigned int, const tSSVector<tDevAddress> &,
                                                 int32_t *status) {
  // Plain device access offers no memory operations. Each of them reports kPalErrNotSupported.
  palSetError(status, kPalErrNotSupported);
  return nullptr;
}
void tBusDeviceAccess::unmapMemory(tBusMemoryReference *&, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
}
void tBusDeviceAccess::copyMemory(const tBusMemoryReference *, unsigned long, const tBusMemoryReference *,
                                  unsigned long, const unsigned int *, unsigned int, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
}
void tBusDeviceAccess::translateAddress(const tBusMemoryReference *, unsigned long, unsigned long, unsigned int &count,
                                        tBusMemoryTranslation *, int32_t *status) {
  // Reports zero translations, so callers that read count see nothing filled.
  count = 0;
  palSetError(status, kPalErrNotSupported);
}

// --------------------------------------------------------- atomic operation

void tBus::runAtomicOperation(iBusAtomicOperation &operation, int32_t *status) {
  if (status && palIsError(*status)) return;
  // Teardown, set by either destructor, refuses the operation before any lock is taken.
  if (tearingDown_) return palSetError(status, kPalErrRemoved);
  // With interrupt lines present, the operation is handed to the first line. lock_ is used only
  // when there are none.
  if (interruptLineCount_) return interruptLines_[0]->runAtomicOperation(operation, status);
  kbus::tHeld held(lock_);
  palMergeStatus(status, operation.operateAtomically());
}
