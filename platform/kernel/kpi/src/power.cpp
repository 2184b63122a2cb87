// Synchronous power management of IOService: a power-managed service has a
// table of states and a power driver; a change of state calls the driver's
// setPowerState on the caller's thread, one change at a time.
#include <mutex>
#include <vector>

#include "qv/platform/kernel/kpi/IOService.h"

struct IOService::PowerManagement {
  std::mutex lock;  // serialises changes with PMstop
  bool stopped = false;
  IOService *driver = nullptr;  // no reference: set and cleared by the service's own driver
  std::vector<IOPMPowerState> states;
  long current = -1;
};

IOReturn IOService::setPowerState(unsigned long, IOService *) { return kIOPMAckImplied; }

void IOService::PMinit() {
  if (!pm_) pm_ = new PowerManagement;
  std::lock_guard<std::mutex> g(pm_->lock);
  pm_->stopped = false;
}

void IOService::PMstop() {
  if (!pm_) return;
  std::lock_guard<std::mutex> g(pm_->lock);
  pm_->stopped = true;
  pm_->driver = nullptr;
  pm_->current = -1;
}

void IOService::PMrelease() {
  PMstop();
  delete pm_;
  pm_ = nullptr;
}

IOReturn IOService::registerPowerDriver(IOService *controllingDriver, IOPMPowerState *powerStates,
                                        unsigned long numberOfStates) {
  if (!pm_ || !controllingDriver || !powerStates || numberOfStates == 0) return kIOReturnBadArgument;
  std::lock_guard<std::mutex> g(pm_->lock);
  if (pm_->stopped) return kIOReturnNotReady;
  pm_->driver = controllingDriver;
  pm_->states.assign(powerStates, powerStates + numberOfStates);
  pm_->current = long(numberOfStates - 1);  // a started device runs at its highest state
  return kIOReturnSuccess;
}

IOReturn IOService::joinPMtree(IOService *driver) {
  // The power tree has no domains here: joining only checks that the child
  // is power managed.
  return driver && driver->pm_ ? kIOReturnSuccess : kIOReturnBadArgument;
}

IOReturn IOService::changePowerStateTo(unsigned long ordinal) {
  if (!pm_) return kIOReturnNotReady;
  retain();
  std::lock_guard<std::mutex> g(pm_->lock);
  IOReturn r = kIOReturnNotReady;
  if (!pm_->stopped && pm_->driver) {
    if (ordinal >= pm_->states.size()) {
      r = kIOReturnBadArgument;
    } else {
      r = pm_->driver->setPowerState(ordinal, this);
      pm_->current = long(ordinal);
    }
  }
  release();
  return r;
}

long IOService::getPowerState() const {
  if (!pm_) return -1;
  std::lock_guard<std::mutex> g(pm_->lock);
  return pm_->current;
}
