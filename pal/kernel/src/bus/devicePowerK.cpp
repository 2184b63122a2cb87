// Power and stop transitions of kernel devices and their subtrees.
#include <string.h>

#include <qv/platform/kernel/kpi/kpi.h>

#include <functional>

#include "palDevMem.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/busObjectK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/msgQK.h"
#include "qv/pal/kernel/pimmPackageK.h"
#include "qv/pal/palThread.h"

#include "deviceTreePrivK.h"

// ---------------------------------------------------------------- power

namespace {
// Power value with phase 0 and state 0; the device constructor uses the same 100 as its starting
// power state.
constexpr uint64_t kRestored = 100;
// Packs a phase into the high word and a state into the low word; e.g. word(2, 3) is
// 0x0000000200000003, whose phase is 2.
uint64_t word(uint32_t high, uint32_t low) { return (uint64_t(high) << 32) | low; }
uint32_t phaseOf(tDevice *d, tDevAttribute64Bit key) {
  int32_t s = 0;
  // Read with a private status, so an unregistered key counts as phase 0.
  return uint32_t(d->get(key, &s) >> 32);
}
}  // namespace

// On success it returns true with the tree lock still held, and the caller must call unlockTree;
// on failure the lock is already released.
bool tDeviceTree::beginTransition(tDevice *device, int32_t *status) {
  if (palIsError(*status)) return false;
  if (!device) {
    palSetError(status, kPalErrNullOrUnregistered);
    return false;
  }
  lockTree();
  if (device->attached()) _waitForDeviceRefcountToGoToZero(device);
  // Attachment is checked again after waiting, because the device can leave the tree while its
  // references drain.
  if (device->attached()) return true;
  unlockTree();
  palSetError(status, kPalErrMissing);
  return false;
}

// The root's own result goes to status. Descendants are visited children first, and their errors
// are collected separately and merged once at the end.
void tDeviceTree::setSubtree(tDevice *device, tDevAttribute64Bit key, uint64_t value, int32_t *status) {
  device->set(key, value, status);
  int32_t visited = 0;
  postOrder(device->node_, [&](tDevTreeNode *n) {
    if (n != device->node_ && n->device) n->device->set(key, value, &visited);
  });
  palMergeStatus(status, visited);
}

uint32_t tDeviceTree::queryDeviceObjectForSuspend(iDevice *device, uint32_t state, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  auto *d = static_cast<tDevice *>(device);
  // Answers 1 whenever no vote is taken: when the transition cannot begin, or when the device is
  // not in phase 0.
  if (!beginTransition(d, status)) return 1;
  uint32_t answer = 1;
  if (phaseOf(d, kDevU64AttrPowerState) == 0) {
    // Phase 1 marks a suspend query in progress, with the requested state kept in the low word.
    setSubtree(d, kDevU64AttrPowerState, word(1, state), status);
    ev::tDevicePowerConfirmSuspendMemento m(d, state);
    _notifyObservers(&m, status, 1);
    answer = m.isSuspendAllowed();
  }
  unlockTree();
  return answer;
}

void tDeviceTree::suspendDeviceObject(iDevice *device, uint32_t state, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  auto *d = static_cast<tDevice *>(device);
  if (!beginTransition(d, status)) return;
  // Suspend proceeds from phase 0 or 1 and moves the whole subtree to phase 2.
  if (phaseOf(d, kDevU64AttrPowerState) <= 1) {
    setSubtree(d, kDevU64AttrPowerState, word(2, state), status);
    ev::tDevicePowerSuspendMemento m(d, state);
    _notifyObservers(&m, status, 1);
  }
  unlockTree();
}

void tDeviceTree::restoreDeviceObject(iDevice *device, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  auto *d = static_cast<tDevice *>(device);
  if (!beginTransition(d, status)) return;
  uint32_t phase = phaseOf(d, kDevU64AttrPowerState);
  if (phase == 1 || phase == 2) {
    // Phase 1 cancels a pending suspend and phase 2 reports a restore; observers hear it before
    // the subtree goes back to kRestored.
    ev::tDeviceObserverMemento m(phase == 1 ? ev::kPowerCancelSuspend : ev::kPowerRestored, d);
    _notifyObservers(&m, status, 2);
    setSubtree(d, kDevU64AttrPowerState, kRestored, status);
  }
  unlockTree();
}

uint32_t tDeviceTree::queryDeviceObjectForStop(iDevice *device, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  auto *d = static_cast<tDevice *>(device);
  if (!beginTransition(d, status)) return 1;
  uint32_t answer = 1;
  // The stop query is allowed only while the power phase is 0, but it marks the stop state, not
  // the power state.
  if (phaseOf(d, kDevU64AttrPowerState) == 0) {
    setSubtree(d, kDevU64AttrStopState, word(1, 0), status);
    ev::tDeviceConfirmStopMemento m(d);
    _notifyObservers(&m, status, 1);
    answer = m.allowed;
  }
  unlockTree();
  return answer;
}

void tDeviceTree::cancelDeviceStop(iDevice *device, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  auto *d = static_cast<tDevice *>(device);
  if (!beginTransition(d, status)) return;
  // Only a pending stop query (stop phase 1) is cancelled, and it is cleared before observers are
  // told.
  if (phaseOf(d, kDevU64AttrStopState) == 1) {
    setSubtree(d, kDevU64AttrStopState, 0, status);
    ev::tDeviceObserverMemento m(ev::kDeviceCancelStop, d);
    _notifyObservers(&m, status, 2);
  }
  unlockTree();
}

void tDeviceTree::suspendDeviceObjectForLegacyObservers(iDevice *device, uint32_t, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  auto *d = static_cast<tDevice *>(device);
  if (!beginTransition(d, status)) return;
  // Legacy observers are told the device was removed, but no state is changed.
  if (phaseOf(d, kDevU64AttrPowerState) < 2) {
    ev::tDeviceObserverMemento m(ev::kDeviceRemoved, d);
    _notifyObservers(&m, status, 1);
  }
  unlockTree();
}

void tDeviceTree::restoreDeviceObjectForLegacyObservers(iDevice *device, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  auto *d = static_cast<tDevice *>(device);
  if (!beginTransition(d, status)) return;
  // The insertion event is sent only when the power phase is 2; the state is left as it is.
  if (phaseOf(d, kDevU64AttrPowerState) == 2) {
    ev::tDeviceObserverMemento m(ev::kDeviceInserted, d);
    _notifyObservers(&m, status, 2);
  }
  unlockTree();
}

int32_t palkernDevicePower(uint32_t handle, uint32_t operation, uint32_t state) {
  int32_t status = 0;
  tDeviceTree *t = kernelTree();
  tDevice *d = t ? t->_retrieveDeviceObject(handle) : nullptr;
  // An unknown handle, or no kernel tree, answers out-of-range.
  if (!d) return kPalErrOutOfRange;
  // Operation 0 suspends and 1 restores; any other operation is out-of-range.
  if (operation == 0)
    t->suspendDeviceObject(d, state, &status);
  else if (operation == 1)
    t->restoreDeviceObject(d, &status);
  else
    status = kPalErrOutOfRange;
  return status;
}
