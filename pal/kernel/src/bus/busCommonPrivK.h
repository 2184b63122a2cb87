// What any source of the bus folder may share: four-character codes, the
// kernel's one device tree and bus manager, and a bus lock holder.
#pragma once

#include <stdint.h>

#include "qv/pal/kernel/deviceK.h"

namespace {

constexpr uint32_t k(const char (&s)[5]) { return palFourCC(s); }

inline tDeviceTree *kernelTree() { return static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree()); }
inline tBusManager *kernelBusManager() { return static_cast<tBusManager *>(iBusManager::getBusManager()); }

}  // namespace

namespace kbus {

// Holds a bus lock, or the bus-manager lock, for a scope (none: nothing).
template <class Lock>
class tHeldLock {
 public:
  explicit tHeldLock(Lock *lock) : lock_(lock) {
    if (lock_) lock_->lock();
  }
  ~tHeldLock() {
    if (lock_) lock_->unlock();
  }
  tHeldLock(const tHeldLock &) = delete;
  tHeldLock &operator=(const tHeldLock &) = delete;

 private:
  Lock *lock_;
};
using tHeld = tHeldLock<tLock>;
using tManagerHeld = tHeldLock<tBusManager>;

}  // namespace kbus
