// The kernel's PCI pieces: the PCI driver with its interrupt cookie and
// interrupt group, and the platform bus manager with the PCI flavor and its
// accessors.
#pragma once

#include <qv/platform/kernel/kpi/IOPCIDevice.h>
#include <qv/platform/kernel/kpi/IOWorkLoop.h>

#include <atomic>

#include "qv/pal/kernel/PalGenericDriver.h"
#include "qv/pal/kernel/busFlavorK.h"
#include "qv/pal/kernel/busInterruptK.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palSync.h"

class PalPciDriver;

class tInterruptCookie : public OSObject {
  OSDeclareDefaultStructors(tInterruptCookie) public : bool init() override;
  void *getISRData() const { return isrData_; }
  void setISRData(void *data);
  void registerSecondaryInterrupt(PalPciDriver *driver, int32_t *status);
  void unregisterSecondaryInterrupt();
  void signalInterrupt(void *isrData);

 private:
  std::atomic<void *> isrData_{nullptr};
  PalPciDriver *driver_ = nullptr;
  IOInterruptEventSource *source_ = nullptr;
};

class PalPciDriver : public PalGenericDriver {
  OSDeclareDefaultStructors(PalPciDriver) public : IOPCIDevice *getProvider() const override { return nub_; }
  IOReturn setPowerState(unsigned long state, IOService *device) override;
  uint32_t getBusType() override;
  uint32_t getBridgeType() override;
  uint32_t getBusNumber() override;
  uint32_t getSocketNumber() override;
  void deviceSpecificStart(IOService *provider, int32_t *status) override;
  void deviceAddChildren(int32_t *) override {}
  void deviceSpecificStop(int32_t *status) override;
  void deviceRemoveChildren(int32_t *) override {}
  void deviceSpecificAttributesInit(int32_t *status) override;
  void deviceSpecificPowerManagementStart(int32_t *status) override { sharedPowerManagementStart(status); }
  void deviceSpecificPowerManagementStop(int32_t *status) override { sharedPowerManagementStop(status); }
  uint64_t mapDevicePhysicalAddress(uint64_t physicalAddress, int32_t *status) override;

  virtual uint32_t getFunctionNumber();
  virtual uint32_t getSubsystemVendorID();
  virtual uint32_t getSubsystemID();
  virtual uint32_t getRevisionID();

  void registerForInterrupts(void *group, int32_t *status);
  void unregisterForInterrupts();
  IOInterruptEventSource *addSecondaryToWorkLoop(OSObject *owner);
  void removeSecondaryFromWorkLoop(IOInterruptEventSource *source);
  // The primary filter services the group at level 0 and never asks for
  // the filter's work-loop action; the secondary handler runs the entry a
  // signalled cookie holds.
  static bool filterInterrupt(OSObject *owner, IOFilterInterruptEventSource *source);
  static void handleSecondaryInterrupt(OSObject *owner, IOInterruptEventSource *source, int count);
  static void dummySecondaryInterrupt(OSObject *owner, IOInterruptEventSource *source, int count);

  IOMemoryMap *barMapping(unsigned slot) const { return bars_[slot]; }
  void free() override;

 private:
  IOPCIDevice *nub_ = nullptr;  // one reference: accessors may outlive a hot removal
  IOMemoryMap *bars_[6] = {};
  IOWorkLoop *workLoop_ = nullptr;
  IOFilterInterruptEventSource *filter_ = nullptr;
  std::atomic<tInterruptGroup *> group_{nullptr};
};

// The PCI device's interrupt group: registered for the driver's interrupt
// while it has lines; an ISR lock holds interrupts off for atomic
// operations; secondary work goes through cookies on the driver's work loop.
// Made unregistered (operator new with id 0xFFFFFFFF), destroyed through
// tBusRegisteredBaseClass::destroy.
class QV_EXPORT tInterruptGroupMacOSX : public tInterruptGroup {
 public:
  tInterruptGroupMacOSX(iDevice *device, int32_t *status);
  ~tInterruptGroupMacOSX() override;
  void *_createSecondaryInterruptCookie() override;
  void _destroySecondaryInterruptCookie(void *&cookie) override;
  void _postSecondaryInterrupt(tISRData *entry) override;
  int32_t _registerForInterrupts() override;
  int32_t _unregisterForInterrupts() override;
  int32_t _runAtomicOperation(iBusAtomicOperation &operation) override;
  PalPciDriver *driver() const { return driver_; }

 private:
  PalPciDriver *driver_ = nullptr;
  iSync *lock_ = nullptr;
};

// ------------------------------------------------------------ bus flavor

// Configuration space through the PCI driver's nub. Offsets reach the whole
// space of the function (256 or 4096 bytes); beyond it an access is refused
// with -50007, and on an unplugged function with -50202; refused reads
// answer all ones. 64-bit accesses: -50256.
class tBusAccessorPlatformConfigSpace : public iBusAccessorConfigSpace {
 public:
  using iBusAccessor::read16;
  using iBusAccessor::read32;
  using iBusAccessor::read8;
  using iBusAccessor::write16;
  using iBusAccessor::write32;
  using iBusAccessor::write8;
  using iBusAccessorConfigSpace::iBusAccessorConfigSpace;
  void write8(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write16(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write32(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write64(const uint64_t &address, uint64_t value, uint32_t flags, int &status) override;
  uint8_t read8(const uint64_t &address, uint32_t flags, int &status) override;
  uint16_t read16(const uint64_t &address, uint32_t flags, int &status) override;
  uint32_t read32(const uint64_t &address, uint32_t flags, int &status) override;
  uint64_t read64(const uint64_t &address, uint32_t flags, int &status) override;
  PalPciDriver *driver = nullptr;

 private:
  IOPCIDevice *reach(const uint64_t &address, unsigned width, int &status);
};

// Memory space (and I/O BARs): single accesses of the width at kernel
// addresses inside a mapped BAR (through the device's register model); an
// address outside every BAR is refused with -50007 and reads all ones.
// 64-bit accesses: -50256.
class tBusAccessorPlatformMemorySpace : public iBusAccessorMemorySpace {
 public:
  using iBusAccessor::read16;
  using iBusAccessor::read32;
  using iBusAccessor::read8;
  using iBusAccessor::write16;
  using iBusAccessor::write32;
  using iBusAccessor::write8;
  using iBusAccessorMemorySpace::iBusAccessorMemorySpace;
  void write8(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write16(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write32(const uint64_t &address, uint32_t value, uint32_t flags, int &status) override;
  void write64(const uint64_t &address, uint64_t value, uint32_t flags, int &status) override;
  uint8_t read8(const uint64_t &address, uint32_t flags, int &status) override;
  uint16_t read16(const uint64_t &address, uint32_t flags, int &status) override;
  uint32_t read32(const uint64_t &address, uint32_t flags, int &status) override;
  uint64_t read64(const uint64_t &address, uint32_t flags, int &status) override;
};

// The ' pci' flavor of this platform: its accessors and interrupt groups.
class tBusFlavorPCIPlatform : public tBusFlavorPCI {
 public:
  using tBusFlavorPCI::tBusFlavorPCI;
  iBusAccessor *createDeviceAccessor(iBus *bus, tBusWindowType type) override;
  tInterruptGroup *createInterruptGroup(unsigned int line) override;
  int32_t flush() override { return 0; }
};
// The name the earlier PCI code used.
typedef tBusFlavorPCIPlatform tBusFlavorPCIMacOSX;

tBusFlavor *busNewPCIFlavor(iBus *bus, iDevice *device);

class tBusManagerMacOSX : public tBusManager {
 public:
  void unmapDeviceMemory(const unsigned long &address, const unsigned long &physicalAddress, const unsigned long &size,
                         uint32_t perProcess, uint32_t memorySpace) override;
  int32_t mapDeviceMemory(unsigned long &address, const unsigned long &physicalAddress, const unsigned long &size,
                          uint32_t perProcess, uint32_t memorySpace) override;
  void _stopOS() override;
  uint64_t _getProcessNumber() override;
  uint64_t _getThreadNumber() override;
  int32_t _startOS() override;
  int32_t mapDeviceMemory(iDevice *device, unsigned long &address, const unsigned long &physicalAddress,
                          const unsigned long &size, uint32_t perProcess, uint32_t memorySpace) override;
};

tBusManager *busNewMacOSXBusManager();
