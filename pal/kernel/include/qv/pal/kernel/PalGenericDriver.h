// The base of the layer's IOKit device drivers (PCI, USB): start in a fixed
// order of hooks (claim the nub, enter the kernel device tree, add children,
// join power management), registration with the running PalKernelService,
// and a teardown that runs once whichever of stop, terminate or the
// provider's stop comes first. What differs by bus is left to the hooks.
#pragma once

#include <qv/platform/kernel/kpi/IOService.h>

#include <atomic>

#include "qv/pal/kernel/PalKernelService.h"
#include "qv/pal/palDevice.h"

class PalGenericDriver : public IOService {
  OSDeclareAbstractStructors(PalGenericDriver) public : bool init(OSDictionary *dictionary = nullptr) override;
  void free() override;
  IOService *probe(IOService *provider, int32_t *score) override;
  bool start(IOService *provider) override;
  void stop(IOService *provider) override;
  bool terminate(IOOptionBits options = 0) override;
  IOService *getProvider() const override = 0;
  IOReturn setPowerState(unsigned long powerStateOrdinal, IOService *whatDevice) override = 0;

  // The bus's own hooks; each does nothing on a negative status and records
  // a failure only over a status that is not negative yet.
  virtual uint32_t getBusType() = 0;
  virtual uint32_t getBridgeType();  // '????'
  virtual uint32_t getBusNumber() = 0;
  virtual uint32_t getSocketNumber() = 0;
  virtual void deviceSpecificStart(IOService *provider, int32_t *status) = 0;
  virtual void deviceAddChildren(int32_t *status);
  virtual void deviceSpecificStop(int32_t *status) = 0;
  virtual void deviceRemoveChildren(int32_t *status);
  virtual void deviceSpecificAttributesInit(int32_t *status) = 0;
  virtual void deviceSpecificPowerManagementStart(int32_t *status);
  virtual void deviceSpecificPowerManagementStop(int32_t *status);
  virtual uint64_t mapDevicePhysicalAddress(uint64_t physicalAddress, int32_t *status) = 0;

  // Creates, fills and inserts the driver's kernel device object.
  void insertSelfIntoDeviceTree(int32_t *status);
  // Undoes start; runs once.
  void teardown();

  iDevice *deviceObject() const { return device_; }
  uint32_t productId() const { return productId_; }
  uint32_t vendorId() const { return vendorId_; }

  // The power pattern both concrete drivers share: three states (off, doze,
  // on); states 0 and 1 suspend the device object with power value 0 and
  // 10, state 2 restores it; tree failures are dropped; answers 0.
  void sharedPowerManagementStart(int32_t *status);
  void sharedPowerManagementStop(int32_t *status);
  IOReturn sharedSetPowerState(unsigned long state);

  // Sets a signal or address attribute from packed records ({u32, u32} and
  // {u32, u32, u64, u64} each); -50352 and nothing set when memory runs out.
  static void setSignalAttribute(iDevice *device, uint32_t key, uint32_t count, const tDevSignal *records,
                                 int32_t *status);
  static void setAddressAttribute(iDevice *device, uint32_t key, uint32_t count, const tDevAddress *records,
                                  int32_t *status);

 protected:
  uint32_t productId_ = 0;
  uint32_t vendorId_ = 0;
  iDevice *device_ = nullptr;

 private:
  void tearDownOnce();
  std::atomic<bool> driverStarted_{false};
  std::atomic<bool> tornDown_{false};
  // Held for a teardown's whole run: a racing caller returns only once the
  // first one is done; the same thread may come back in.
  IORecursiveLock *teardownLock_ = nullptr;
  bool pmStarted_ = false;
  tPersonalityNode node_{&node_, &node_, nullptr};
};

// The driver whose address a kernel device object keeps in its OS attribute
// 'osdo', cast to the driver class; null when it has none (status -50150
// over a status that is not negative yet, unless quiet).
PalGenericDriver *palDriverOfDevice(iDevice *device, int32_t *status);
