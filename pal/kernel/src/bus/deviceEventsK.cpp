// Device events of the kernel tree: delivery to kernel observers and to
// user processes, observer registration and the completions processes owe.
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

// --------------------------------------------------------------- event hooks

iDevice *paldev::deviceOfHandle(uint32_t handle) {
  tDeviceTree *t = kernelTree();
  return t ? t->_retrieveDeviceObject(handle) : nullptr;
}

uint32_t paldev::matchesDevicePattern(const tDevObserverSpecification *spec, iDevice *device) {
  if (spec->pattern == 0 || spec->pattern == kAll) return 1;
  tDeviceTree *t = kernelTree();
  tDevice *pattern = t ? t->_retrieveDeviceObject(spec->pattern) : nullptr;
  if (pattern) return tDevice::matchesPattern(pattern, static_cast<tDevice *>(device));
  _palLogEvent("palkern", "", kPalLogWarning, "",
               "Error!  This observer specification(%p) with {type=%d, fromKernel=%d, process=%p, pattern=%p, "
               "observer=%p} no longer has a valid device pattern!\n",
               static_cast<const void *>(spec), int(spec->type), int(spec->fromKernel), spec->process,
               reinterpret_cast<void *>(uintptr_t(spec->pattern)), spec->observer);
  return 0;
}

// Kernel observers are called directly, holding the device for the call;
// user observers get a notification over their process's kernel-to-user
// channel and hold the device until the process completes it or ends.
void paldev::deliver(ev::iDeviceObserverVisitor *visitor, const tDevObserverSpecification *spec, int32_t *status) {
  // A null status pointer is replaced by a local one, so callers may pass none; a status that
  // already holds an error means nothing is delivered.
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  tDeviceTree *t = kernelTree();
  auto *d = static_cast<tDevice *>(visitor->eventDevice());
  // Attribute changes only of devices in the tree.
  if (visitor->visitorType == palFourCC("????") && !(d && d->attached())) return;
  // A kernel observer runs in the caller's process, so the current process id holds the device for
  // the call. `added` starts as an error, so a missing tree or device skips both the hold and the
  // release after the call.
  if (spec->fromKernel) {
    uint64_t me = tProcessUtility::getCurrentProcessId();
    int32_t added = kPalErrNullOrUnregistered;
    // `added` is cleared before the call because registerPendingObservers does nothing when handed
    // an error status.
    if (t && d) added = 0, t->registerPendingObservers(d, me, 1, &added);
    visitor->_notifyObserver(spec, status);
    if (!palIsError(added)) {
      int32_t s = 0;
      t->unregisterPendingObservers(d, me, 1, &s);
    }
    return;
  }
  // A user observer needs the tree, both for the hold record and for the channel send.
  if (!t) return;
  // A process that cannot take the notification (no channel, a full queue)
  // misses it; the failure is logged, not merged into the event's status,
  // or one process could undo every device insertion. An event without a
  // device goes out with no device to hold.
  uint64_t process = uint64_t(uintptr_t(spec->process));
  // `sent` starts from *status, which is known not to be an error here. Failures from the hold or
  // the send stay in `sent` and never reach the caller's status.
  int32_t sent = *status;
  // The hold is registered before the send, so a completion that arrives right after the send
  // finds a record to remove.
  if (d) t->registerPendingObservers(d, process, 1, &sent);
  if (palIsError(sent)) return;
  t->_transmitObserverNotification(d, spec, static_cast<ev::tDeviceObserverMemento *>(visitor->memento), &sent);
  // After a successful send the hold stays until the process completes it through
  // notifyTreeOfObserversCompletion.
  if (!palIsError(sent)) return;
  int32_t s = 0;
  if (d) t->unregisterPendingObservers(d, process, 1, &s);  // not sent: the device is not held for it
  TREE_LOG(3415, "deliver: Notification to process %p not sent. status=%d\n", spec->process, sent);
}

void paldev::completeObserverNotifications(iDeviceTree *tree) {
  // With kAll, the count of 1 is ignored: each record of the calling process is completed with its
  // whole count. The status of this call is discarded.
  if (tree) static_cast<tDeviceTree *>(tree)->notifyTreeOfObserversCompletion(kAll, 1, nullptr);
}

// ---------------------------------------------------------------- events

void tDeviceTree::_notifyObservers(ev::tDeviceObserverMemento *memento, int32_t *status, uint32_t mode) {
  // In mode 0 only this device's observers are notified. Mode 2 notifies the device and then each
  // child's subtree. Mode 1 notifies the children's subtrees first and the device last: for root A
  // with child B, mode 1 gives B then A, and mode 2 gives A then B.
  if (palIsError(*status)) return;
  auto *d = static_cast<tDevice *>(memento->device);
  if (!d) return palSetError(status, kPalErrNullOrUnregistered);
  if (!observers_) return;
  // busy_ holds the device while observers run; lowerBusy at the end releases it.
  ++d->busy_;
  if (mode == 0 || mode == 2) observers_->notifyGroup(memento->type, memento, status);
  if (mode == 1 || mode == 2) {
    // The children are collected before any observer runs, and each is held by busy_ before the
    // first one is visited. The walk therefore never follows sibling links while observers are
    // running.
    std::vector<tDevice *> children;
    try {
      if (d->node_) {
        for (tDevTreeNode *c = d->node_->firstChild; c; c = c->nextSibling)
          if (c->device) children.push_back(c->device);
      } else if (root_ && root_->device && root_->device != d) {  // no node: the root stands for it
        children.push_back(root_->device);
      }
    } catch (...) {
      children.clear();
      palMergeStatus(status, -kPalErrMemoryFull);
    }
    for (tDevice *c : children) ++c->busy_;
    for (tDevice *c : children) {
      int32_t s = 0;
      // The one memento is pointed at each child in turn. It is reset to d after the loop, so the
      // mode 1 notification below and the caller see the original device.
      memento->device = c;
      // Each child gets a fresh status, so one failing subtree does not stop its siblings.
      _notifyObservers(memento, &s, mode);
      palMergeStatus(status, s < 0 ? -s : s);  // a descendant's error is a warning here
    }
    for (tDevice *c : children) lowerBusy(c);
    memento->device = d;
  }
  if (mode == 1) observers_->notifyGroup(memento->type, memento, status);
  lowerBusy(d);
}

void tDeviceTree::_transmitObserverNotification(tDevice *device, const tDevObserverSpecification *spec,
                                                ev::tDeviceObserverMemento *memento, int32_t *status) {
  int32_t local = 0;
  // The message records whether the caller supplied a status, and if so its value.
  uint32_t statusPresent = status ? 1 : 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (!spec || !memento) return palSetError(status, kPalErrNullOrUnregistered);
  const bool attribute = spec->type >= ev::kAttributeChangedFirst && spec->type <= ev::kAttributeChangedLast;
  // Zero-filled and written field by field: no padding, reserved word or
  // unused tail carries kernel memory.
  uint8_t message[24 + 164] = {};
  // The first 24 bytes stay zero for k2uSendToProcess; bytes 16 to 19 are read back afterwards as
  // the send result. The largest payload is 12 + 32 + 16 (attribute) + 8 + 32 (memento) rounded
  // up, + 8 = 108 bytes, which is within the 164 reserved.
  uint32_t at = 24;
  auto put = [&](const void *bytes, uint32_t size) {
    memcpy(message + at, bytes, size);
    at += size;
  };
  auto put32 = [&](uint32_t v) { put(&v, 4); };
  auto put64 = [&](uint64_t v) { put(&v, 8); };
  // A notification with no device carries kAll in place of a device handle.
  put32(device ? device->getMasterObject() : kAll);
  put32(spec->type);
  put32(1);  // one record
  put32(spec->type);
  put32(spec->fromKernel);
  put64(uint64_t(uintptr_t(spec->process)));
  put32(spec->pattern);
  put32(0);
  put64(uint64_t(uintptr_t(spec->observer)));
  if (attribute) {
    put32(spec->attributeKey);
    put32(spec->subSelector);
    put64(spec->context);
  }
  uint8_t scratch[32] = {};
  uint32_t n = memento->getSerializedSize();
  // A memento whose serialized size is over 32 bytes is refused before anything is sent.
  if (n > sizeof scratch) return palSetError(status, kPalErrOutOfRange);
  int32_t serialized = 0;
  memento->serialize(scratch, sizeof scratch, &serialized);
  if (palIsError(serialized)) return palSetError(status, serialized);
  put32(memento->type);
  put32(n);
  put(scratch, n);
  // The memento bytes are padded to a 4-byte boundary. For example, a non-attribute message with a
  // 5-byte memento reaches 24 + 44 + 8 + 5 = 81, which rounds to 84; the sent length is then 92.
  at = (at + 3) & ~3u;
  put32(statusPresent);
  if (statusPresent) put32(uint32_t(*status));
  k2uSendToProcess(uint64_t(uintptr_t(spec->process)), message, at);
  int32_t sent;
  // The send result written into the header is merged into the caller's status.
  memcpy(&sent, message + 16, 4);
  palMergeStatus(status, sent);
}

void tDeviceTree::sendStarted(tDevice *device, bool subtree, int32_t *status) {
  if (palIsError(*status) || !observers_) return;
  ev::tDeviceStartedMemento m(device);
  // With a subtree, mode 2 notifies the device before its descendants.
  _notifyObservers(&m, status, subtree ? 2 : 0);
  // If the memento's allowed flag is clear after notification, the start is refused with
  // kPalErrNotApplicable.
  if (!m.allowed) palSetError(status, kPalErrNotApplicable);
}

// Removed, then stopped; a removed device's kept subtree hears it first.
void tDeviceTree::sendRemoved(tDevice *device, bool subtree, int32_t *status) {
  if (!observers_) return;
  // Mode 1, descendants before the device, is used only for a detached device with a subtree.
  uint32_t mode = subtree && device->detached_ ? 1 : 0;
  ev::tDeviceObserverMemento removed(ev::kDeviceRemoved, device);
  // _notifyObservers returns early on an error status, so a failure while sending removed also
  // means stopped is never sent.
  _notifyObservers(&removed, status, mode);
  ev::tDeviceObserverMemento stopped(ev::kDeviceStopped, device);
  _notifyObservers(&stopped, status, mode);
}

void tDeviceTree::_notifyAttributeChanged(tDevice *device, uint32_t kind, uint32_t key, int32_t *status) {
  // Devices outside the tree get no attribute notification. Only this device's own observers are
  // notified (mode 0), under the tree lock. A null status is allowed.
  if (!observers_ || !device->attached()) return;
  lockTree();
  ev::tObserverDeviceAttributeChangedMemento m(kind, device, key);
  int32_t local = 0;
  _notifyObservers(&m, status ? status : &local, 0);
  unlockTree();
}

// ----------------------------------------------------------------- observers

namespace {
ev::tObserverGroup *groupOf(nQVPAL170::nObserverManager::tObserverManager *m, uint32_t kind) {
  return m ? static_cast<ev::tObserverGroup *>(m->getGroup(kind, nullptr)) : nullptr;
}
}  // namespace

void tDeviceTree::destroyRemoved(ev::tWrapper *wrapper) { ev::destroyWrapper(wrapper, treeLock_, useEvent_); }

namespace {
// The user of an observer's process (0: the kernel's own, or root's).
uint32_t observerUid(const tDevObserverSpecification &spec) {
  // Kernel observers and root's observers both map to uid 0, and chargeObserver never counts uid
  // 0.
  return spec.fromKernel ? 0 : kpi_task_uid(static_cast<task_t>(spec.process));
}
}  // namespace

// Called with the tree lock held.
bool tDeviceTree::chargeObserver(const tDevObserverSpecification &spec) {
  // Each non-zero uid may file up to kMaxUserObservers observers. Past that, the call returns
  // false, and the warning is logged only once while the uid's entry exists.
  uint32_t uid = observerUid(spec);
  if (!uid) return true;
  // If inserting into the map throws, the observer is refused.
  try {
    tUserObservers &user = userObservers_[uid];
    if (user.count < kMaxUserObservers) {
      ++user.count;
      return true;
    }
    if (!user.refused)
      _palLogEvent("palkern", "", kPalLogWarning, "",
                   "addObserver: uid %u has filed %u observers; no more are filed for it.\n", uid, user.count);
    user.refused = 1;
  } catch (...) {
  }
  return false;
}

// Called with the tree lock held.
void tDeviceTree::unchargeObserver(const tDevObserverSpecification &spec) {
  uint32_t uid = observerUid(spec);
  auto it = uid ? userObservers_.find(uid) : userObservers_.end();
  if (it == userObservers_.end()) return;
  // The count guard keeps a zero count from wrapping. At zero the entry is erased, which also
  // clears refused, so the warning can be logged again later.
  if (it->second.count && --it->second.count == 0) userObservers_.erase(it);
}

uint32_t tDeviceTree::userObserverCount(uint32_t uid) {
  lockTree();
  auto it = userObservers_.find(uid);
  // A uid with no entry reports 0.
  uint32_t n = it == userObservers_.end() ? 0 : it->second.count;
  unlockTree();
  return n;
}

void tDeviceTree::addObserver(const tDevObserverSpecification &spec, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  lockTree();
  // With no observer manager, nothing is filed and no error is set. The uid is charged first and
  // uncharged if filing fails, so the count matches the observers actually filed.
  if (observers_ && !chargeObserver(spec)) {
    palSetError(status, kPalErrMemoryFull);
  } else if (observers_) {
    ev::addObserver(observers_, spec, status);
    if (palIsError(*status)) unchargeObserver(spec);
  }
  unlockTree();
}

void tDeviceTree::removeObserver(const tDevObserverSpecification &spec, int32_t *status) {
  if (status && palIsError(*status)) return;
  lockTree();
  if (observers_) {
    ev::tWrapper *w = ev::removeObserver(observers_, spec, status);
    // The uid is uncharged only when a wrapper comes back, meaning an observer was actually
    // removed.
    if (w) unchargeObserver(spec);
    destroyRemoved(w);
  }
  unlockTree();
}

void tDeviceTree::addObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  // Filing is all or nothing. Observers for inserted or started events also catch up on the
  // devices already matching their pattern. This catch-up runs with the tree lock released, while
  // the devices are held by busy_ and the wrappers by refCount.
  if (!observers_) return palSetError(status, kPalErrMissing);
  struct CatchUp {
    ev::tWrapper *wrapper;
    std::vector<tDevice *> devices;  // as the find lists them: each after its descendants
  };
  std::vector<CatchUp> work;
  lockTree();
  uint32_t added = 0;
  // `added` counts the specs actually filed; the rollback below removes exactly those.
  for (; added < specs.size(); ++added) {
    const tDevObserverSpecification &spec = *specs[added];
    if (!chargeObserver(spec)) {
      palSetError(status, kPalErrMemoryFull);
      break;
    }
    ev::addObserver(observers_, spec, status);
    if (palIsError(*status)) {
      unchargeObserver(spec);
      break;
    }
    if (spec.type != ev::kDeviceInserted && spec.type != ev::kDeviceStarted) continue;
    ev::tObserverGroup *g = groupOf(observers_, spec.type);
    // The catch-up uses the filed wrapper's copy of the spec, not the caller's.
    auto *node = g ? g->_findObject(&spec, nullptr) : nullptr;
    tDevice *pattern = _retrieveDeviceObject(spec.pattern);
    tSSVector<iDevice *> found = findDeviceObjects(kSubtree, pattern, nullptr, status);
    try {
      work.push_back({node ? node->object : nullptr, {}});
      for (uint32_t i = 0; i < found.size(); ++i) work.back().devices.push_back(static_cast<tDevice *>(found[i]));
    } catch (...) {
      palSetError(status, kPalErrMemoryFull);
    }
    if (palIsError(*status)) {
      ++added;  // this one is filed too
      break;
    }
  }
  if (!palIsError(*status)) {
    // Every device and wrapper is held before the lock is dropped, so none can go away during the
    // catch-up.
    for (CatchUp &c : work) {
      for (tDevice *d : c.devices) ++d->busy_;
      if (c.wrapper) ++c.wrapper->refCount;
    }
    unlockTree();
    for (CatchUp &c : work)
      for (size_t j = c.devices.size(); c.wrapper && j-- > 0;) {  // each device before its descendants
        int32_t s = 0;
        _catchUpObserver(c.devices[j], c.wrapper->spec, &s);
        // An error from any catch-up makes the whole list roll back below.
        palMergeStatus(status, s);
      }
    lockTree();
    for (CatchUp &c : work)
      if (c.wrapper) --c.wrapper->refCount;
    int32_t s = 0;
    // The use event, which is also handed to destroyWrapper, is set once the wrapper references
    // have dropped.
    if (useEvent_) useEvent_->set(iSync::kAttributeEventState, 1, &s);
    for (CatchUp &c : work)
      for (tDevice *d : c.devices) lowerBusy(d);
  }
  if (palIsError(*status))  // none of the list stays
    for (uint32_t i = added; i-- > 0;) {
      int32_t s = 0;
      ev::tWrapper *w = ev::removeObserver(observers_, *specs[i], &s);
      if (w) unchargeObserver(*specs[i]);
      destroyRemoved(w);
    }
  unlockTree();
}

void tDeviceTree::removeObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  lockTree();
  std::vector<ev::tWrapper *> removed;
  for (uint32_t i = 0; i < specs.size() && observers_; ++i) {
    // The loop stops early if observers_ is null. Each removal's status is merged into the
    // caller's.
    int32_t s = 0;  // one missing does not keep the others filed
    ev::tWrapper *w = ev::removeObserver(observers_, *specs[i], &s);
    palMergeStatus(status, s);
    if (!w) continue;
    unchargeObserver(*specs[i]);
    try {
      removed.push_back(w);
    } catch (...) {
      // If the vector cannot grow, that wrapper is destroyed at once rather than after the loop.
      destroyRemoved(w);
    }
  }
  // Wrappers are destroyed only after all removals are done, still under the tree lock.
  for (ev::tWrapper *w : removed) destroyRemoved(w);
  unlockTree();
}

void tDeviceTree::_catchUpObserver(tDevice *device, const tDevObserverSpecification *spec, int32_t *status) {
  if (palIsError(*status)) return;
  // A kernel observer's notify is called directly, with no hold; a null observer is a no-op. Only
  // started and inserted events can be caught up.
  if (spec->fromKernel) {
    if (spec->type != ev::kDeviceStarted && spec->type != ev::kDeviceInserted)
      return palSetError(status, kPalErrUnknownKey);
    if (!spec->observer) return;
    if (spec->type == ev::kDeviceStarted)
      static_cast<ev::iObserverDeviceStarted *>(spec->observer)->notify(device, status);
    else
      static_cast<ev::iObserverDeviceInserted *>(spec->observer)->notify(device, status);
    return;
  }
  uint64_t process = uint64_t(uintptr_t(spec->process));
  // For a user observer, the device is held for the process before the send. A failed send drops
  // the hold again.
  registerPendingObservers(device, process, 1, status);
  if (palIsError(*status)) return;
  int32_t sent = *status;
  if (spec->type == ev::kDeviceStarted) {
    ev::tDeviceStartedMemento m(device);
    _transmitObserverNotification(device, spec, &m, &sent);
  } else if (spec->type == ev::kDeviceInserted) {
    ev::tDeviceObserverMemento m(ev::kDeviceInserted, device);
    _transmitObserverNotification(device, spec, &m, &sent);
  } else {
    sent = kPalErrUnknownKey;
  }
  palMergeStatus(status, sent);
  if (palIsError(sent)) {
    int32_t s = 0;
    unregisterPendingObservers(device, process, 1, &s);
  }
}

uint32_t tDeviceTree::specificationExistsInKernel(const tDevObserverSpecification &spec, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return 0;
  lockTree();
  ev::tObserverGroup *g = groupOf(observers_, spec.type);
  uint32_t exists = g ? g->objectExists(&spec, status) : 0;
  unlockTree();
  // An error status reports 0 whatever objectExists returned.
  return palIsError(*status) ? 0 : exists;
}

void tDeviceTree::_addObserverToKernel(const tDevObserverSpecification &spec, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  auto *m = kernelBusManager();
  if (!m) return palSetError(status, kPalErrMissing);
  // The observer is filed in the tree first, then registered with the kernel bus manager.
  addObserver(spec, status);
  if (palIsError(*status)) return;
  m->registerDeviceObserver(spec, status);
  if (palIsError(*status)) removeObserver(spec, nullptr);  // no trace without the process's record
}

void tDeviceTree::_addObserversToKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  auto *m = kernelBusManager();
  if (!m) return palSetError(status, kPalErrMissing);
  addObservers(specs, status);
  if (palIsError(*status)) return;
  m->registerDeviceObservers(specs, status);
  // If registering with the bus manager fails, the whole list is removed from the tree again; that
  // removal's status is discarded.
  if (palIsError(*status)) removeObservers(specs, nullptr);
}

void tDeviceTree::_removeObserverFromKernel(const tDevObserverSpecification &spec, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  // If the manager's unregistering fails, the tree removal is skipped, because removeObserver
  // returns on an error status. With no manager, only the tree copy is removed.
  if (auto *m = kernelBusManager()) m->unregisterDeviceObserver(spec, status);
  removeObserver(spec, status);
}

void tDeviceTree::_removeObserversFromKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (auto *m = kernelBusManager()) m->unregisterDeviceObservers(specs, status);
  // As in the single case, an error from the manager leaves the tree's copies filed.
  removeObservers(specs, status);
}

// ------------------------------------------------- pending observer records

void tDeviceTree::registerPendingObservers(tDevice *device, uint64_t process, uint32_t count, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  // Each device keeps one record per process, and registering again adds to its count. A null
  // device, a zero count or a zero process is out of range.
  if (!device || count == 0 || process == 0) return palSetError(status, kPalErrOutOfRange);
  device->lock();
  for (tDevPendingObserversData *r : device->pending_)
    if (r->process == process) {
      r->count += count;
      device->unlock();
      return;
    }
  auto *r = static_cast<tDevPendingObserversData *>(
      paldev::allocate(busGetHeap(), sizeof(tDevPendingObserversData), kPimmPageLocked, status));
  bool kept = false;
  if (r) {
    int32_t s = 0;
    *r = {process, count, device->getWithoutLock(kDevU32AttrHandle, &s)};
    try {
      device->pending_.push_back(r);
      kept = true;
    } catch (...) {
      palSetError(status, kPalErrMemoryFull);
    }
  }
  device->unlock();
  // On an allocation or push failure, r (possibly null) is released and the status set by allocate
  // or the catch is kept.
  if (!kept) return paldev::release(r);
  int32_t filed = 0;
  {
    Acquired h(handleLock_);
    // The record is filed in pendingSoup_ under its own address as the key.
    filed = pendingSoup_ ? pendingSoup_->_addFood(kSoupPendingObservers, uint32_t(uintptr_t(r)), r) : kPalErrMemoryFull;
  }
  if (filed) palSetError(status, filed);
}

void tDeviceTree::unregisterPendingObservers(tDevice *device, uint64_t process, uint32_t count, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (!device || count == 0 || process == 0) return palSetError(status, kPalErrOutOfRange);
  device->lock();
  auto &list = device->pending_;
  auto it = list.begin();
  while (it != list.end() && (*it)->process != process) ++it;
  if (it == list.end()) {
    device->unlock();
    return palSetError(status, kPalErrOutOfRange);
  }
  tDevPendingObserversData *r = *it;
  // The count drops but never below zero: a record at 3 completed with 5 goes to 0. At zero the
  // record is removed from the device's list, then from the soup, then freed.
  r->count = r->count > count ? r->count - count : 0;
  if (r->count) return device->unlock();
  list.erase(it);  // the order of the others is kept
  device->unlock();
  void *unfiled;
  {
    Acquired h(handleLock_);
    unfiled = pendingSoup_ ? pendingSoup_->removeFood(kSoupPendingObservers, uint32_t(uintptr_t(r))) : nullptr;
  }
  // A record missing from the soup reports kPalErrMissing but is still freed.
  if (!unfiled) palSetError(status, kPalErrMissing);
  paldev::release(r);
}

uint32_t tDeviceTree::getPendingObserverCount(tDevice *device) {
  uint64_t process = tProcessUtility::getCurrentProcessId();
  uint32_t count = 0;
  device->lock();
  for (tDevPendingObserversData *r : device->pending_)
    if (r->process == process) count = r->count;
  device->unlock();
  return count;
}

uint32_t tDeviceTree::hasNoPendingObservers(tDevice *device) {
  device->lock();
  // Returns 1 when no process holds the device.
  uint32_t none = device->pending_.empty();
  device->unlock();
  return none;
}

void tDeviceTree::notifyTreeOfObserversCompletion(uint32_t handle, uint32_t count, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  // For a single handle, the calling process's record on that device is lowered by count. With
  // kAll, the soup is walked until only other processes' records are left.
  if (handle == 0) return palSetError(status, kPalErrOutOfRange);
  uint64_t process = tProcessUtility::getCurrentProcessId();
  // A delete-pending device goes once its last record has.
  auto complete = [&](tDevice *d, uint32_t n, int32_t *st) {
    unregisterPendingObservers(d, process, n, st);
    if (d->deletePending_) {
      uint32_t h = d->getMasterObject();
      _deleteKernelDeviceObject(h);
    }
  };
  if (handle != kAll) {
    tDevice *d = _retrieveDeviceObject(handle);
    if (!d) return palSetError(status, kPalErrOutOfRange);
    lockTree();
    complete(d, count, status);
    unlockTree();
    return;
  }
  lockTree();
  void *firstForeign = nullptr;
  for (;;) {
    tDevPendingObserversData *r;
    {
      Acquired h(handleLock_);
      r = pendingSoup_
              ? static_cast<tDevPendingObserversData *>(pendingSoup_->locateFood(kSoupPendingObservers, 0xFFFFFFFF))
              : nullptr;
      // Meeting the first record that was moved to the end means every remaining record belongs to
      // another process, so the walk ends.
      if (r && r == firstForeign) r = nullptr;
      // Another process's record is moved to the end by removing and re-adding it. The first one
      // moved marks where the walk has come full circle.
      if (r && r->process != process) {  // another process's: to the end of the soup
        pendingSoup_->removeFood(kSoupPendingObservers, uint32_t(uintptr_t(r)));
        if (pendingSoup_->_addFood(kSoupPendingObservers, uint32_t(uintptr_t(r)), r)) r = nullptr;
        if (!firstForeign) firstForeign = r;
        if (r) continue;
      }
    }
    if (!r) break;
    tDevice *d = _retrieveDeviceObject(r->handle);
    // A record whose handle no longer resolves is unfiled and freed without touching any device.
    if (!d) {  // a record whose device has gone
      Acquired h(handleLock_);
      pendingSoup_->removeFood(kSoupPendingObservers, uint32_t(uintptr_t(r)));
      paldev::release(r);
      continue;
    }
    int32_t s = 0;
    // The whole count is completed, so unregisterPendingObservers removes the record from the soup
    // and the next pass finds a different one.
    complete(d, r->count, &s);
    palMergeStatus(status, s);
    if (palIsError(s)) {  // a record its device does not list: unfile it, so the walk moves on
      Acquired h(handleLock_);
      if (pendingSoup_->removeFood(kSoupPendingObservers, uint32_t(uintptr_t(r)))) paldev::release(r);
    }
  }
  unlockTree();
}
