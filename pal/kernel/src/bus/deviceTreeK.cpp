// The kernel device tree: construction with its host buses, handles, the
// node structure, finds, insertion and removal, device start-up and
// identity, power and stop transitions, device events for kernel observers
// and user processes, observer registration and the completions processes
// owe.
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

#define TREE_LOG(line, ...) _palLogEvent("palkern", "./source/bus/deviceK:" #line " - ", 20, "", __VA_ARGS__)

namespace ev = nQVPAL170::nDeviceEvents;

namespace {

constexpr uint32_t kAll = 0xFFFFFFFF;

tDeviceTreePlatform sPlatform;

tDeviceTree *kernelTree() { return static_cast<tDeviceTree *>(iDeviceTree::getDeviceTree()); }

struct Acquired {
  iSync *s;
  explicit Acquired(iSync *sync) : s(sync) {
    int32_t st = 0;
    if (s) s->acquire(0xFFFFFFFFu, &st);
  }
  ~Acquired() {
    int32_t st = 0;
    if (s) s->release(&st);
  }
};

iSync *openMutex(uint32_t capabilities, int32_t *status) {
  iSync::tParam p;
  p.capabilities = capabilities;
  return syncOpen(p, status);
}

void closeSync(iSync *&s) {
  int32_t st = 0;
  if (s) syncClose(s, &st);
  s = nullptr;
}

}  // namespace

void deviceTreeSetPlatform(const tDeviceTreePlatform &platform) { sPlatform = platform; }
const tDeviceTreePlatform &deviceTreePlatform() { return sPlatform; }

namespace {
// Frees a node structure post-order; destroy runs for each device but keep.
void dropNodes(tDevTreeNode *n, tDevice *keep, const std::function<void(tDevice *)> &destroy) {
  for (tDevTreeNode *c = n->firstChild; c;) {
    tDevTreeNode *next = c->nextSibling;
    dropNodes(c, keep, destroy);
    c = next;
  }
  if (n->device && n->device != keep) {
    n->device->node_ = nullptr;
    destroy(n->device);
  } else if (n->device) {
    n->device->node_ = nullptr;
  }
  paldev::release(n);
}
}  // namespace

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
  _palLogEvent("palkern", "", 20, "",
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
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  tDeviceTree *t = kernelTree();
  auto *d = static_cast<tDevice *>(visitor->eventDevice());
  // Attribute changes only of devices in the tree.
  if (visitor->visitorType == palFourCC("????") && !(d && d->attached())) return;
  if (spec->fromKernel) {
    uint64_t me = tProcessUtility::getCurrentProcessId();
    int32_t added = kPalErrNullOrUnregistered;
    if (t && d) added = 0, t->registerPendingObservers(d, me, 1, &added);
    visitor->_notifyObserver(spec, status);
    if (!palIsError(added)) {
      int32_t s = 0;
      t->unregisterPendingObservers(d, me, 1, &s);
    }
    return;
  }
  if (!t) return;
  // A process that cannot take the notification (no channel, a full queue)
  // misses it; the failure is logged, not merged into the event's status,
  // or one process could undo every device insertion. An event without a
  // device goes out with no device to hold.
  uint64_t process = uint64_t(uintptr_t(spec->process));
  int32_t sent = *status;
  if (d) t->registerPendingObservers(d, process, 1, &sent);
  if (palIsError(sent)) return;
  t->_transmitObserverNotification(d, spec, static_cast<ev::tDeviceObserverMemento *>(visitor->memento), &sent);
  if (!palIsError(sent)) return;
  int32_t s = 0;
  if (d) t->unregisterPendingObservers(d, process, 1, &s);  // not sent: the device is not held for it
  TREE_LOG(3415, "deliver: Notification to process %p not sent. status=%d\n", spec->process, sent);
}

void paldev::completeObserverNotifications(iDeviceTree *tree) {
  if (tree) static_cast<tDeviceTree *>(tree)->notifyTreeOfObserversCompletion(kAll, 1, nullptr);
}

iDeviceTree *palNewDeviceTree(int32_t *status) {
  void *p = paldev::allocate(busGetHeap(), sizeof(tDeviceTree), kPimmPageLocked, status);
  if (!p) return nullptr;
  auto *tree = new (p) tDeviceTree();
  palMergeStatus(status, tree->constructionStatus());
  return tree;
}

void palDeleteDeviceTree(iDeviceTree *tree) {
  if (!tree) return;
  tree->~iDeviceTree();
  paldev::release(tree);
}

void locateAndInsertSSMDevices(iDeviceTree *tree, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status) || !tree) return;
  uint32_t count = 0;
  palMergeStatus(status, _ssGetDevices(18, 0, &count, nullptr));
  if (palIsError(*status)) return;
  uint32_t *ids = nullptr;
  if (count) {
    ids = static_cast<uint32_t *>(paldev::allocate(nullptr, count * sizeof(uint32_t), 0, status));
    if (!ids) {
      TREE_LOG(8619, "locateAndInsertSSMDevices: Memory full. status=%d\n", *status);
      return;
    }
    uint32_t filled = count;
    palMergeStatus(status, _ssGetDevices(18, 0, &filled, ids));
    if (filled < count) count = filled;  // never past what was read
  }
  if (!palIsError(*status)) static_cast<tDeviceTree *>(tree)->buildTree(count, ids, status);
  paldev::release(ids);
}

void tDevice::_readConfigurationFromOS(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (!sPlatform.readConfiguration) return palSetError(status, kPalErrNotSupported);
  sPlatform.readConfiguration(this, status);
}

void tDeviceTree::buildTree(uint32_t count, const uint32_t *ids, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (count == 0) {
    built_ = 1;
    return;
  }
  if (!ids) return palSetError(status, kPalErrNullOrUnregistered);
  if (built_) return;
  tSSDeviceDescriptor descriptor;
  bool memoryFull = false;
  for (uint32_t i = 0; i < count && !memoryFull; ++i) {
    int32_t s = 0;
    auto *d = static_cast<tDevice *>(newDeviceObject());
    if (!d) {
      memoryFull = true;
      TREE_LOG(8465, "buildTree: Memory full. status=%d\n", kPalErrMemoryFull);
      break;
    }
    memset(&descriptor, 0, sizeof descriptor);
    palMergeStatus(&s, _ssGetDeviceBusInfo(ids[i], &descriptor));
    d->buildFromDeviceDescriptor(ids[i], &descriptor, &s);
    if (!palIsError(s) && d->get(kDevEnumAttrBusType, &s) == palFourCC(" pci")) removeDuplicateDeviceIfPresent(d, &s);
    if (!palIsError(s)) {
      void *object = nullptr;
      palMergeStatus(&s, _ssGetOSDeviceObject(ids[i], &object));
      d->set(kDevOSAttrDriver, sizeof object, &object, &s);
    }
    d->_readConfigurationFromOS(&s);
    d->_setOSDefaults(&s);
    insertDeviceObject(d, nullptr, &s);
    if (!d->attached()) {
      iDevice *left = d;
      deleteDeviceObject(left);
    }
    if (s == kPalErrMemoryFull) memoryFull = true;
  }
  if (memoryFull) palSetError(status, kPalErrMemoryFull);
  if (!palIsError(*status))
    built_ = 1;
  else
    TREE_LOG(8514, "buildTree: Device tree not built. status=%d\n", *status);
}

void tDeviceTree::removeDuplicateDeviceIfPresent(tDevice *device, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  auto *p = static_cast<tDevice *>(newDeviceObject());
  if (!p) return palSetError(status, kPalErrMemoryFull);
  p->set(kDevEnumAttrBusType, device->get(kDevEnumAttrBusType, status), status);
  for (uint32_t key : {4u, 6u, 7u})
    p->setWithoutNotification(tDevAttribute32Bit(key), device->get(tDevAttribute32Bit(key), status), status);
  lockTree();
  tSSVector<iDevice *> found = findDeviceObjects(kSubtree, p, nullptr, status);
  if (found.size() == 1) {
    _removeDeviceObject(static_cast<tDevice *>(found[0]), status);
  } else if (found.size() > 1) {
    palSetError(status, kPalErrNotPossible);
    TREE_LOG(9235, "removeDuplicateDeviceIfPresent: device specified is not unique. status=%d\n", *status);
  }
  releaseUnlocked(p);
  unlockTree();
}

// ------------------------------------------------------------ construction

tDeviceTree::tDeviceTree() {
  constructing_ = 1;
  int32_t *status = &status_;
  treeLock_ = openMutex(iSync::kCapRecursive, status);
  if (palIsError(*status)) {
    TREE_LOG(2884, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  tBusManager *m = static_cast<tBusManager *>(iBusManager::getBusManager());
  iSync *internal = m ? m->getInternalLock() : nullptr;
  if (!internal) palSetError(status, kPalErrMissing);
  if (internal) handleLock_ = syncOpen(internal, status);
  if (*status == kPalWarnSyncExists) *status = 0;
  if (palIsError(*status)) {
    TREE_LOG(2907, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  {
    iSync::tParam p;
    p.species = iSync::kSpeciesEventGate;
    p.capabilities = iSync::kCapTimeoutFinite;
    useEvent_ = syncOpen(p, status);
  }
  if (palIsError(*status)) {
    TREE_LOG(2915, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  handles_ = new (std::nothrow) tSSTokenManager<tDevice *>(32);
  if (!handles_) {
    palSetError(status, kPalErrMemoryFull);
    TREE_LOG(2925, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  if (handles_->ringFailed()) palSetError(status, kPalErrMemoryFull);
  pendingSoup_ = new tSoup();
  if (!pendingSoup_) {
    palSetError(status, kPalErrMemoryFull);
    TREE_LOG(2930, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  observers_ = new (std::nothrow) nQVPAL170::nObserverManager::tObserverManager(4, status);
  if (!observers_) {
    palSetError(status, kPalErrMemoryFull);
    TREE_LOG(2946, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  // Kernel observers run with the tree lock held.
  ev::registerDeviceEvents(observers_, nullptr, nullptr, status);
  if (palIsError(*status)) {
    TREE_LOG(2954, "tDeviceTree: _registerDeviceEvents failed. status=%d\n", *status);
    return;
  }
  auto *root = static_cast<tDevice *>(newDeviceObject());
  if (!root) palSetError(status, kPalErrMemoryFull);
  if (*status == 0) {
    root->set(kDevEnumAttrBusType, palFourCC("root"), status);
    root->set(kDevEnumAttrBridgeType, palFourCC("host"), status);
    if (*status == 0) root_ = insertNode(root, nullptr, status);
  }
  _addHostBuses(status);
  if (palIsError(*status)) TREE_LOG(2980, "tDeviceTree: _addHostBuses failed. status=%d\n", *status);
  if (palIsError(*status))
    TREE_LOG(2990, "tDeviceTree: tPCIConfigSpaceSingleton::create() failed. status=%d\n", *status);
  if (!palIsError(*status) && sPlatform.createInfCollection) sPlatform.createInfCollection(status);
  if (palIsError(*status)) TREE_LOG(3000, "tDeviceTree: _createInfCollection failed. status=%d\n", *status);
  if (!palIsError(*status) && sPlatform.locateAndInsertPCIBridges) sPlatform.locateAndInsertPCIBridges(this, status);
  if (palIsError(*status)) {
    TREE_LOG(3008, "tDeviceTree: _locateAndInsertPCIBridges failed. status=%d\n", *status);
  } else {
    if (sPlatform.startOS) sPlatform.startOS(this, status);
    if (palIsError(*status)) TREE_LOG(3018, "tDeviceTree: _startOS failed. status=%d\n", *status);
  }
  if (root && !root->node_) {
    lockTree();
    uint32_t h = root->getMasterObject();
    _deleteKernelDeviceObject(h);
    unlockTree();
  }
  constructing_ = 0;
}

tDeviceTree::~tDeviceTree() {
  destroying_ = 1;
  if (sPlatform.stopOS) sPlatform.stopOS(this);
  if (sPlatform.destroyInfCollection) sPlatform.destroyInfCollection();
  if (observers_) {
    ev::unregisterDeviceEvents(observers_);
    delete observers_;
  }
  // Nodes, post-order, with their devices.
  auto destroy = [this](tDevice *d) { destroyDeviceObject(d); };
  if (root_) dropNodes(root_, nullptr, destroy);
  root_ = nullptr;
  if (handles_) {
    Acquired h(handleLock_);
    for (uint32_t handle; (handle = handles_->lastIssued()) != handles_->kInvalid;) {
      tDevice *d = handles_->retrieve(handle, nullptr);
      if (d && d->detached_) dropNodes(d->detached_, d, destroy), d->detached_ = nullptr;
      if (d)
        destroyDeviceObject(d);
      else
        handles_->withdraw(handle);
    }
    delete handles_;
  }
  if (pendingSoup_) {
    while (void *r = pendingSoup_->removeFood(kSoupPendingObservers, 0xFFFFFFFF)) paldev::release(r);
    delete pendingSoup_;
  }
  closeSync(useEvent_);
  closeSync(handleLock_);
  closeSync(treeLock_);
}

void tDeviceTree::lockTree() {
  int32_t s = 0;
  if (treeLock_) treeLock_->acquire(0xFFFFFFFFu, &s);
}
void tDeviceTree::unlockTree() {
  int32_t s = 0;
  if (treeLock_) treeLock_->release(&s);
}
void tDeviceTree::_lock() {
  int32_t s = 0;
  if (handleLock_) handleLock_->acquire(0xFFFFFFFFu, &s);
}
void tDeviceTree::_unlock() {
  int32_t s = 0;
  if (handleLock_) handleLock_->release(&s);
}

// ----------------------------------------------------------------- devices

iDevice *tDeviceTree::newDeviceObject() { return makeDevice(0); }

tDevice *tDeviceTree::makeDevice(uint64_t maker, uint32_t *madeHandle, uint32_t uid) {
  int32_t s = 0;
  void *p = paldev::allocate(busGetHeap(), sizeof(tDevice), kPimmZeroFill, &s);
  if (!p || !handles_) return paldev::release(p), nullptr;
  uint32_t handle;
  {
    Acquired h(handleLock_);
    handle = handles_->insert(nullptr, &s);
  }
  if (palIsError(s)) return paldev::release(p), nullptr;
  auto *d = new (p) tDevice(this, handle, &s);
  if (palIsError(s)) {
    Acquired h(handleLock_);
    handles_->withdraw(handle);
    d->~tDevice();
    paldev::release(p);
    return nullptr;
  }
  Acquired h(handleLock_);
  d->maker_ = maker;  // before the handle names it
  d->madeByGate_ = maker ? 1 : 0;
  d->makerUid_ = uid;
  handles_->assign(handle, d);
  if (madeHandle) *madeHandle = handle;
  return d;
}

// Called with the handle lock held.
void tDeviceTree::dropMaker(tDevice *device) {
  if (!device->maker_) return;
  auto it = processDevices_.find(device->maker_);
  if (it != processDevices_.end() && it->second.count) --it->second.count;
  if (device->makerUid_) {
    auto user = userDevices_.find(device->makerUid_);
    if (user != userDevices_.end() && user->second.count) --user->second.count;
  }
  device->maker_ = 0;
}

// Called with the handle lock held, before the device is destroyed.
void tDeviceTree::_uncharge(tDevice *device) {
  if (!device->chargedUserData_) return;
  auto user = userDevices_.find(device->makerUid_);
  if (user != userDevices_.end()) {
    user->second.userData -= device->chargedUserData_;
    if (!user->second.count && !user->second.userData) userDevices_.erase(user);
  }
  device->chargedUserData_ = 0;
}

bool tDeviceTree::_mayChange(tDevice *device, bool release) {
  uint64_t process = tProcessUtility::getCurrentProcessId();
  bool administrator = kauth_getuid() == 0;
  Acquired h(handleLock_);
  if (!device->madeByGate_) return administrator && !release;
  return device->maker_ == process;
}

bool tDeviceTree::_chargeUserData(tDevice *device, int64_t bytes) {
  Acquired h(handleLock_);
  if (!device->makerUid_) return true;
  tUserDevices &user = userDevices_[device->makerUid_];
  if (bytes > 0 && user.userData + uint64_t(bytes) > kMaxUserData) return false;
  if (bytes < 0 && uint64_t(-bytes) > device->chargedUserData_) bytes = -int64_t(device->chargedUserData_);
  user.userData += uint64_t(bytes);
  device->chargedUserData_ = uint32_t(int64_t(device->chargedUserData_) + bytes);
  return true;
}

uint32_t tDeviceTree::userDeviceCount(uint32_t uid) {
  Acquired h(handleLock_);
  auto it = userDevices_.find(uid);
  return it == userDevices_.end() ? 0 : it->second.count;
}

void tDeviceTree::destroyDeviceObject(tDevice *device) {
  {
    Acquired h(handleLock_);
    handles_->withdraw(device->getMasterObject());
    dropMaker(device);
    if (device->gateHolds_) {  // the last gate call that holds it destroys it
      device->released_ = 1;
      return;
    }
    _uncharge(device);
  }
  device->~tDevice();
  paldev::release(device);
}

tDevice *tDeviceTree::_retrieveDeviceObject(uint32_t handle) {
  if (handle == 0 || handle == kAll || !handles_) return nullptr;
  Acquired h(handleLock_);
  return handles_->retrieve(handle, nullptr);
}

tDevice *tDeviceTree::_holdDeviceObject(uint32_t handle) {
  if (handle == 0 || handle == kAll || !handles_) return nullptr;
  Acquired h(handleLock_);
  tDevice *d = handles_->retrieve(handle, nullptr);
  if (d) ++d->gateHolds_;
  return d;
}

void tDeviceTree::_releaseHeldDeviceObject(tDevice *device) {
  if (!device) return;
  bool last;
  {
    Acquired h(handleLock_);
    last = --device->gateHolds_ == 0 && device->released_;
    if (last) _uncharge(device);
  }
  if (!last) return;
  device->~tDevice();
  paldev::release(device);
}

uint32_t tDeviceTree::newKernelDeviceObject() {
  uint64_t process = tProcessUtility::getCurrentProcessId();
  uint32_t uid = kauth_getuid();
  {
    Acquired h(handleLock_);
    tProcessDevices *record;
    tUserDevices *user = nullptr;
    try {
      record = &processDevices_[process];
      if (uid) user = &userDevices_[uid];
    } catch (...) {
      return kAll;
    }
    // The limit holds per user too, or a user's many processes would each
    // have a full share.
    if (user && user->count >= kMaxUserDevices) {
      if (!user->refused)
        _palLogEvent("palkern", "", 20, "",
                     "newKernelDeviceObject: uid %u holds %u devices; no more are made for it.\n", uid, user->count);
      user->refused = 1;
      return kAll;
    }
    if (record->count >= kMaxProcessDevices) {
      if (!record->refused)
        _palLogEvent("palkern", "", 20, "",
                     "newKernelDeviceObject: process %p holds %u devices; no more are made for it.\n",
                     reinterpret_cast<void *>(uintptr_t(process)), record->count);
      record->refused = 1;
      return kAll;
    }
    ++record->count;  // taken now, so that concurrent calls keep to the limit
    if (user) ++user->count;
  }
  // The device is not touched once made: a release by handle may free it.
  uint32_t handle = kAll;
  if (makeDevice(process, &handle, uid)) return handle;
  Acquired h(handleLock_);
  auto it = processDevices_.find(process);
  if (it != processDevices_.end() && it->second.count) --it->second.count;
  auto user = uid ? userDevices_.find(uid) : userDevices_.end();
  if (user != userDevices_.end() && user->second.count) --user->second.count;
  return kAll;
}

uint32_t tDeviceTree::processDeviceCount(uint64_t process) {
  Acquired h(handleLock_);
  auto it = processDevices_.find(process);
  return it == processDevices_.end() ? 0 : it->second.count;
}

void tDeviceTree::_releaseProcessDevices(uint64_t process) {
  if (!process || !handles_) return;
  lockTree();
  std::vector<uint32_t> held;
  {
    Acquired h(handleLock_);
    try {
      handles_->forEach([&](uint32_t handle, tDevice *d) {
        if (d && d->maker_ == process) held.push_back(handle);
      });
    } catch (...) {
      held.clear();  // memory full: its devices stay, handed to the tree below
    }
  }
  for (uint32_t handle : held) {
    tDevice *d = _retrieveDeviceObject(handle);  // gone already with an ancestor's subtree
    if (!d || d->maker_ != process) continue;
    int32_t s = 0;
    if (d->attached()) _removeDeviceObject(d, &s);
    uint32_t h = handle;
    _deleteKernelDeviceObject(h);
  }
  // What could not go (a device back in the tree meanwhile) is the tree's
  // now: the process's number may come back with another process.
  {
    Acquired h(handleLock_);
    handles_->forEach([&](uint32_t, tDevice *d) {
      if (d && d->maker_ == process) dropMaker(d);
    });
    processDevices_.erase(process);
  }
  unlockTree();
}

void tDeviceTree::deleteKernelDeviceObject(uint32_t &handle, uint32_t &refs) {
  lockTree();
  _deleteKernelDeviceObject(handle, &refs);
  unlockTree();
}

// Devices are added by the OS's drivers and the gate alike; nothing to mark.
void tDeviceTree::setDeviceNowAdding(uint32_t, int32_t *) {}

iDevice *tDeviceTree::retrieveDeviceObject(uint32_t handle, int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  if (handle == kAll) {
    palSetError(status, kPalErrNoDevice);
    return nullptr;
  }
  tDevice *d = _retrieveDeviceObject(handle);
  if (!d || !d->attached()) {
    palSetError(status, kPalErrNotFound);
    return nullptr;
  }
  return d;
}

void tDeviceTree::_deleteKernelDeviceObject(uint32_t &handle, uint32_t *refs) {
  tDevice *d = _retrieveDeviceObject(handle);
  if (!d) {
    handle = kAll;
    return;
  }
  if (d->attached()) return;
  if (d->remover_ == tThreadUtility::getCurrentThreadId()) {
    handle = kAll;
    return;
  }
  if (d->inserted_) {
    _waitForDeviceRefcountToGoToZero(d);
    busDemoteBusObject(d->getMasterObject());
  }
  delete d->streamFactory_;
  d->streamFactory_ = nullptr;
  if (refs) *refs = getPendingObserverCount(d);
  if (!hasNoPendingObservers(d)) {  // destroyed by the completion that empties its last record
    {
      Acquired h(handleLock_);
      dropMaker(d);  // released by its maker
    }
    d->deletePending_ = 1;
    handle = kAll;
    return;
  }
  d->deletePending_ = 0;
  if (d->detached_) {  // the kept subtree goes with it
    // Their bus objects are demoted first, as the device's own: a bus object
    // must never outlive the device it reaches.
    dropNodes(d->detached_, d, [this](tDevice *x) {
      if (x->inserted_) busDemoteBusObject(x->getMasterObject());
      destroyDeviceObject(x);
    });
    d->detached_ = nullptr;
  }
  destroyDeviceObject(d);
  handle = kAll;
}

void tDeviceTree::releaseUnlocked(tDevice *&device) {
  if (!device) return;
  uint32_t h = device->getMasterObject();
  _deleteKernelDeviceObject(h);
  if (h == kAll) device = nullptr;
}

void tDeviceTree::deleteDeviceObject(iDevice *&device) {
  if (!device) return;
  lockTree();
  auto *d = static_cast<tDevice *>(device);
  releaseUnlocked(d);
  if (!d) device = nullptr;
  unlockTree();
}

// ------------------------------------------------------------ node structure

tDevTreeNode *tDeviceTree::insertNode(tDevice *device, tDevTreeNode *parent, int32_t *status) {
  if (parent && parent->self != parent) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  auto *n = static_cast<tDevTreeNode *>(paldev::allocate(busGetHeap(), sizeof(tDevTreeNode), kPimmPageLocked, status));
  if (!n) return nullptr;
  *n = {device, n, nullptr, nullptr, nullptr, parent};
  if (!parent) {
    if (root_) {
      n->firstChild = root_;
      root_->parent = n;
    }
    root_ = n;
  } else {
    n->nextSibling = parent->firstChild;
    if (parent->firstChild) parent->firstChild->prevSibling = n;
    parent->firstChild = n;
  }
  device->node_ = n;
  return n;
}

namespace {
void unlinkNode(tDevTreeNode *&root, tDevTreeNode *n) {
  if (n->prevSibling)
    n->prevSibling->nextSibling = n->nextSibling;
  else if (n->parent)
    n->parent->firstChild = n->nextSibling;
  if (n->nextSibling) n->nextSibling->prevSibling = n->prevSibling;
  if (root == n) root = nullptr;
  n->prevSibling = n->nextSibling = n->parent = nullptr;
}

// Post-order over a subtree: among siblings the oldest (last) first.
void postOrder(tDevTreeNode *n, const std::function<void(tDevTreeNode *)> &f) {
  tDevTreeNode *last = n->firstChild;
  while (last && last->nextSibling) last = last->nextSibling;
  for (tDevTreeNode *c = last; c; c = c->prevSibling) postOrder(c, f);
  f(n);
}
}  // namespace

tSSVector<iDevice *> tDeviceTree::findDeviceObjects(tFindMode mode, const iDevice *pattern, const iDevice *start,
                                                    int32_t *status) {
  tSSVector<iDevice *> found;
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return found;
  if (mode > kSubtree) {
    palSetError(status, kPalErrOutOfRange);
    return found;
  }
  auto *s = static_cast<tDevice *>(const_cast<iDevice *>(start));
  if (s && !s->attached()) {
    palSetError(status, kPalErrMissing);
    return found;
  }
  auto *p = static_cast<tDevice *>(const_cast<iDevice *>(pattern));
  Acquired h(handleLock_);
  auto keep = [&](tDevTreeNode *n) {
    if (n && n->device && tDevice::matchesPattern(p, n->device) && !found.append(n->device))
      palSetError(status, kPalErrMemoryFull);
  };
  tDevTreeNode *from = s ? s->node_ : nullptr;
  switch (mode) {
    case kAncestors:
      for (tDevTreeNode *n = from ? from->parent : nullptr; n; n = n->parent) keep(n);
      break;
    case kParent:
      if (from) keep(from->parent);
      break;
    case kSiblings:
      if (from && from->parent)
        for (tDevTreeNode *n = from->parent->firstChild; n; n = n->nextSibling)
          if (n != from) keep(n);
      break;
    case kChildren:
      if (!from)
        keep(root_);
      else
        for (tDevTreeNode *n = from->firstChild; n; n = n->nextSibling) keep(n);
      break;
    case kSubtree:
      if (tDevTreeNode *top = from ? from : root_)
        postOrder(top, [&](tDevTreeNode *n) {
          if (n != from) keep(n);
        });
      break;
  }
  return found;
}

// ---------------------------------------------------------------- events

void tDeviceTree::_notifyObservers(ev::tDeviceObserverMemento *memento, int32_t *status, uint32_t mode) {
  if (palIsError(*status)) return;
  auto *d = static_cast<tDevice *>(memento->device);
  if (!d) return palSetError(status, kPalErrNullOrUnregistered);
  if (!observers_) return;
  ++d->busy_;
  if (mode == 0 || mode == 2) observers_->notifyGroup(memento->type, memento, status);
  if (mode == 1 || mode == 2) {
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
      memento->device = c;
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
  uint32_t statusPresent = status ? 1 : 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (!spec || !memento) return palSetError(status, kPalErrNullOrUnregistered);
  const bool attribute = spec->type >= ev::kAttributeChangedFirst && spec->type <= ev::kAttributeChangedLast;
  // Zero-filled and written field by field: no padding, reserved word or
  // unused tail carries kernel memory.
  uint8_t message[24 + 164] = {};
  uint32_t at = 24;
  auto put = [&](const void *bytes, uint32_t size) {
    memcpy(message + at, bytes, size);
    at += size;
  };
  auto put32 = [&](uint32_t v) { put(&v, 4); };
  auto put64 = [&](uint64_t v) { put(&v, 8); };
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
  if (n > sizeof scratch) return palSetError(status, kPalErrOutOfRange);
  int32_t serialized = 0;
  memento->serialize(scratch, sizeof scratch, &serialized);
  if (palIsError(serialized)) return palSetError(status, serialized);
  put32(memento->type);
  put32(n);
  put(scratch, n);
  at = (at + 3) & ~3u;
  put32(statusPresent);
  if (statusPresent) put32(uint32_t(*status));
  k2uSendToProcess(uint64_t(uintptr_t(spec->process)), message, at);
  int32_t sent;
  memcpy(&sent, message + 16, 4);
  palMergeStatus(status, sent);
}

void tDeviceTree::sendStarted(tDevice *device, bool subtree, int32_t *status) {
  if (palIsError(*status) || !observers_) return;
  ev::tDeviceStartedMemento m(device);
  _notifyObservers(&m, status, subtree ? 2 : 0);
  if (!m.allowed) palSetError(status, kPalErrNotApplicable);
}

// Removed, then stopped; a removed device's kept subtree hears it first.
void tDeviceTree::sendRemoved(tDevice *device, bool subtree, int32_t *status) {
  if (!observers_) return;
  uint32_t mode = subtree && device->detached_ ? 1 : 0;
  ev::tDeviceObserverMemento removed(ev::kDeviceRemoved, device);
  _notifyObservers(&removed, status, mode);
  ev::tDeviceObserverMemento stopped(ev::kDeviceStopped, device);
  _notifyObservers(&stopped, status, mode);
}

void tDeviceTree::_notifyAttributeChanged(tDevice *device, uint32_t kind, uint32_t key, int32_t *status) {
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
  return spec.fromKernel ? 0 : kpi_task_uid(static_cast<task_t>(spec.process));
}
}  // namespace

// Called with the tree lock held.
bool tDeviceTree::chargeObserver(const tDevObserverSpecification &spec) {
  uint32_t uid = observerUid(spec);
  if (!uid) return true;
  try {
    tUserObservers &user = userObservers_[uid];
    if (user.count < kMaxUserObservers) {
      ++user.count;
      return true;
    }
    if (!user.refused)
      _palLogEvent("palkern", "", 20, "", "addObserver: uid %u has filed %u observers; no more are filed for it.\n",
                   uid, user.count);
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
  if (it->second.count && --it->second.count == 0) userObservers_.erase(it);
}

uint32_t tDeviceTree::userObserverCount(uint32_t uid) {
  lockTree();
  auto it = userObservers_.find(uid);
  uint32_t n = it == userObservers_.end() ? 0 : it->second.count;
  unlockTree();
  return n;
}

void tDeviceTree::addObserver(const tDevObserverSpecification &spec, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  lockTree();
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
    if (w) unchargeObserver(spec);
    destroyRemoved(w);
  }
  unlockTree();
}

void tDeviceTree::addObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (!observers_) return palSetError(status, kPalErrMissing);
  struct CatchUp {
    ev::tWrapper *wrapper;
    std::vector<tDevice *> devices;  // as the find lists them: each after its descendants
  };
  std::vector<CatchUp> work;
  lockTree();
  uint32_t added = 0;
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
    for (CatchUp &c : work) {
      for (tDevice *d : c.devices) ++d->busy_;
      if (c.wrapper) ++c.wrapper->refCount;
    }
    unlockTree();
    for (CatchUp &c : work)
      for (size_t j = c.devices.size(); c.wrapper && j-- > 0;) {  // each device before its descendants
        int32_t s = 0;
        _catchUpObserver(c.devices[j], c.wrapper->spec, &s);
        palMergeStatus(status, s);
      }
    lockTree();
    for (CatchUp &c : work)
      if (c.wrapper) --c.wrapper->refCount;
    int32_t s = 0;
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
    int32_t s = 0;  // one missing does not keep the others filed
    ev::tWrapper *w = ev::removeObserver(observers_, *specs[i], &s);
    palMergeStatus(status, s);
    if (!w) continue;
    unchargeObserver(*specs[i]);
    try {
      removed.push_back(w);
    } catch (...) {
      destroyRemoved(w);
    }
  }
  for (ev::tWrapper *w : removed) destroyRemoved(w);
  unlockTree();
}

void tDeviceTree::_catchUpObserver(tDevice *device, const tDevObserverSpecification *spec, int32_t *status) {
  if (palIsError(*status)) return;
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
  return palIsError(*status) ? 0 : exists;
}

void tDeviceTree::_addObserverToKernel(const tDevObserverSpecification &spec, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  auto *m = static_cast<tBusManager *>(iBusManager::getBusManager());
  if (!m) return palSetError(status, kPalErrMissing);
  addObserver(spec, status);
  if (palIsError(*status)) return;
  m->registerDeviceObserver(spec, status);
  if (palIsError(*status)) removeObserver(spec, nullptr);  // no trace without the process's record
}

void tDeviceTree::_addObserversToKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  auto *m = static_cast<tBusManager *>(iBusManager::getBusManager());
  if (!m) return palSetError(status, kPalErrMissing);
  addObservers(specs, status);
  if (palIsError(*status)) return;
  m->registerDeviceObservers(specs, status);
  if (palIsError(*status)) removeObservers(specs, nullptr);
}

void tDeviceTree::_removeObserverFromKernel(const tDevObserverSpecification &spec, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (auto *m = static_cast<tBusManager *>(iBusManager::getBusManager())) m->unregisterDeviceObserver(spec, status);
  removeObserver(spec, status);
}

void tDeviceTree::_removeObserversFromKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (auto *m = static_cast<tBusManager *>(iBusManager::getBusManager())) m->unregisterDeviceObservers(specs, status);
  removeObservers(specs, status);
}

// ------------------------------------------------- pending observer records

void tDeviceTree::registerPendingObservers(tDevice *device, uint64_t process, uint32_t count, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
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
  if (!kept) return paldev::release(r);
  int32_t filed = 0;
  {
    Acquired h(handleLock_);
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
  r->count = r->count > count ? r->count - count : 0;
  if (r->count) return device->unlock();
  list.erase(it);  // the order of the others is kept
  device->unlock();
  void *unfiled;
  {
    Acquired h(handleLock_);
    unfiled = pendingSoup_ ? pendingSoup_->removeFood(kSoupPendingObservers, uint32_t(uintptr_t(r))) : nullptr;
  }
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
  uint32_t none = device->pending_.empty();
  device->unlock();
  return none;
}

void tDeviceTree::notifyTreeOfObserversCompletion(uint32_t handle, uint32_t count, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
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
      if (r && r == firstForeign) r = nullptr;
      if (r && r->process != process) {  // another process's: to the end of the soup
        pendingSoup_->removeFood(kSoupPendingObservers, uint32_t(uintptr_t(r)));
        if (pendingSoup_->_addFood(kSoupPendingObservers, uint32_t(uintptr_t(r)), r)) r = nullptr;
        if (!firstForeign) firstForeign = r;
        if (r) continue;
      }
    }
    if (!r) break;
    tDevice *d = _retrieveDeviceObject(r->handle);
    if (!d) {  // a record whose device has gone
      Acquired h(handleLock_);
      pendingSoup_->removeFood(kSoupPendingObservers, uint32_t(uintptr_t(r)));
      paldev::release(r);
      continue;
    }
    int32_t s = 0;
    complete(d, r->count, &s);
    palMergeStatus(status, s);
    if (palIsError(s)) {  // a record its device does not list: unfile it, so the walk moves on
      Acquired h(handleLock_);
      if (pendingSoup_->removeFood(kSoupPendingObservers, uint32_t(uintptr_t(r)))) paldev::release(r);
    }
  }
  unlockTree();
}

// -------------------------------------------------------- insertion, removal

void tDeviceTree::insertDeviceObject(iDevice *device, const iDevice *parent, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  lockTree();
  _insertDeviceObject(static_cast<tDevice *>(device), static_cast<tDevice *>(const_cast<iDevice *>(parent)), status);
  unlockTree();
}

void tDeviceTree::removeDeviceObject(iDevice *device, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  lockTree();
  _removeDeviceObject(static_cast<tDevice *>(device), status);
  unlockTree();
}

void tDeviceTree::_insertDeviceObject(tDevice *device, tDevice *parent, int32_t *status) {
  if (!device) return palSetError(status, kPalErrNullOrUnregistered);
  if (device->deletePending_ || device->released_) return palSetError(status, kPalErrNotFound);
  if (device->attached()) return palSetError(status, kPalErrExists);
  if (parent && !parent->attached()) return palSetError(status, kPalErrMissing);
  uint32_t busType = device->get(kDevEnumAttrBusType, status);
  if (!parent) {
    auto *p = static_cast<tDevice *>(newDeviceObject());
    if (!p) return palSetError(status, kPalErrMemoryFull);
    p->set(kDevEnumAttrBridgeType, busType, status);
    p->set(kDevU32AttrBridgeNumber, device->get(kDevU32AttrBusNumber, status), status);
    p->set(kDevEnumAttrStored7, device->get(kDevEnumAttrEnumerator, status), status);
    if (busType == palFourCC("host"))
      p->set(kDevEnumAttrHostVariant, device->get(kDevEnumAttrHostVariant, status), status);
    tSSVector<iDevice *> found = findDeviceObjects(kSubtree, p, nullptr, status);
    if (found.size() == 0 && busType == palFourCC(" pci") && !palIsError(*status)) {
      _insertHostBusFor(device, status);
      found = findDeviceObjects(kSubtree, p, nullptr, status);
    }
    releaseUnlocked(p);
    if (found.size() == 0) palSetError(status, kPalErrNotFound);
    if (found.size() > 1) palSetError(status, kPalErrAmbiguousParent);
    if (palIsError(*status)) return;
    parent = static_cast<tDevice *>(found[0]);
  } else {
    int32_t s = 0;
    bool fits = parent->get(kDevEnumAttrBridgeType, &s) == busType &&
                parent->get(kDevU32AttrBridgeNumber, &s) == device->get(kDevU32AttrBusNumber, &s) &&
                parent->get(kDevEnumAttrStored7, &s) == device->get(kDevEnumAttrEnumerator, &s) &&
                findDeviceObjects(kSubtree, parent, nullptr, &s).size() > 0;
    if (!fits) return palSetError(status, kPalErrNoDevice);
  }
  if (device->detached_) {  // re-insertion: the kept subtree comes back
    {
      Acquired h(handleLock_);
      tDevTreeNode *n = device->detached_, *under = parent->node_;
      if (!under || under->self != under) return palSetError(status, kPalErrNullOrUnregistered);
      n->parent = under;
      n->nextSibling = under->firstChild;
      if (under->firstChild) under->firstChild->prevSibling = n;
      under->firstChild = n;
      device->node_ = n;
      device->detached_ = nullptr;
    }
    sendStarted(device, true, status);
    return;
  }
  {
    Acquired h(handleLock_);
    if (!insertNode(device, parent->node_, status)) return;
  }
  if (constructing_) return;
  uint32_t bridgeType = device->get(kDevEnumAttrBridgeType, status);
  device->inserted_ = 1;
  int32_t signatureStatus = *status;
  _updateSignature(device, &signatureStatus);
  _startDevice(device, status);
  sendStarted(device, false, status);
  if (palIsError(*status)) {
    int32_t s = 0;
    _removeDeviceObject(device, &s);
    return;
  }
  if (bridgeType == palFourCC("host")) bridgeType = device->get(kDevEnumAttrHostVariant, status);
  ++device->busy_;
  unlockTree();
  if (auto *m = static_cast<tBusManager *>(iBusManager::getBusManager()))
    m->enumerateThisBus(device, busType, bridgeType);
  lockTree();
  lowerBusy(device);
}

void tDeviceTree::lowerBusy(tDevice *device) {
  if (device->busy_ && --device->busy_ == 0 && useEvent_) {
    int32_t s = 0;
    useEvent_->set(iSync::kAttributeEventState, 1, &s);
  }
}

// Called with the tree lock held; the lock is given up while it sleeps, so
// the deliveries it waits for can finish.
void tDeviceTree::_waitForDeviceRefcountToGoToZero(tDevice *device) {
  auto busy = [&] {
    uint32_t sum = device->busy_;
    tDevTreeNode *n = device->node_ ? device->node_ : device->detached_;
    if (n)
      postOrder(n, [&](tDevTreeNode *x) {
        if (x != n && x->device) sum += x->device->busy_;
      });
    return sum;
  };
  for (uint32_t round = 0, sum; (sum = busy()) != 0; ++round) {
    if (round == 99)
      _palLogEvent("palkern", "", 40, "deviceRefcount", "Device refcount still non-zero(%d)\n", int32_t(sum));
    int32_t s = 0;
    if (useEvent_) useEvent_->set(iSync::kAttributeEventState, 0, &s);
    unlockTree();
    s = 0;
    if (useEvent_)
      useEvent_->acquire(100, &s);
    else
      tThreadUtility::yield(nullptr, &s);
    lockTree();
  }
}

void tDeviceTree::_removeDeviceObject(tDevice *device, int32_t *status) {
  if (!device) return palSetError(status, kPalErrNullOrUnregistered);
  if (!device->attached()) return palSetError(status, kPalErrMissing);
  _waitForDeviceRefcountToGoToZero(device);
  if (!device->attached()) return palSetError(status, kPalErrMissing);  // removed meanwhile
  {
    Acquired h(handleLock_);
    tDevTreeNode *n = device->node_;
    if (n->self != n) return palSetError(status, kPalErrNullOrUnregistered);
    unlinkNode(root_, n);
    if (n->firstChild) {
      device->detached_ = n;  // the children stay with it
    } else {
      paldev::release(n);
      device->node_ = nullptr;
    }
  }
  device->remover_ = tThreadUtility::getCurrentThreadId();
  sendRemoved(device, true, status);
  device->remover_ = 0;
  if (device->detached_) device->node_ = nullptr;
}

// ------------------------------------------------------ host buses, start-up

void tDeviceTree::_addHostBuses(int32_t *status) {
  tSSVector<uint32_t> kinds;
  bool listed = getSupportedHostBuses(kinds, status);
  if (listed) listed = kinds.append(palFourCC(" sim")) && kinds.append(palFourCC(" 802"));
  if (!listed || palIsError(*status)) {
    palSetError(status, kPalErrMemoryFull);
    TREE_LOG(5968, "addHostBuses: Error listing host buses. status=%d\n", *status);
    return;
  }
  uint32_t instance = 0;
  for (uint32_t i = 0; i < kinds.size(); ++i) {
    auto *d = static_cast<tDevice *>(newDeviceObject());
    if (!d) {
      palSetError(status, kPalErrMemoryFull);
      TREE_LOG(5980, "addHostBuses: Memory full. status=%d\n", *status);
      return;
    }
    uint32_t kind = kinds[i];
    instance = (i > 0 && kinds[i - 1] == kind) ? instance + 1 : 0;
    d->set(kDevEnumAttrBusType, palFourCC("host"), status);
    d->set(kDevEnumAttrBridgeType, kind, status);
    d->setWithoutNotification(kDevU32AttrBridgeNumber, instance, status);
    d->setWithoutNotification(kDevU32AttrHostBridgeNumber, instance, status);
    if (kind != palFourCC("ipv4") && kind != palFourCC("1394") && kind != palFourCC(" sim") &&
        kind != palFourCC(" usb") && kind != palFourCC(" vxi") && kind != palFourCC(" 802"))
      d->set(kDevEnumAttrStored7, palFourCC("  os"), status);
    lockTree();
    _insertDeviceObject(d, nullptr, status);
    tDevice *left = d;
    if (!d->attached()) releaseUnlocked(left);
    unlockTree();
    if (palIsError(*status)) return;
  }
}

void tDeviceTree::_insertHostBusFor(tDevice *device, int32_t *status) {
  auto *h = static_cast<tDevice *>(newDeviceObject());
  if (!h) return palSetError(status, kPalErrMemoryFull);
  h->set(kDevEnumAttrBusType, palFourCC("host"), status);
  h->set(kDevEnumAttrBridgeType, device->get(kDevEnumAttrBusType, status), status);
  h->setWithoutNotification(kDevU32AttrBridgeNumber, device->get(kDevU32AttrBusNumber, status), status);
  h->set(kDevEnumAttrStored7, device->get(kDevEnumAttrEnumerator, status), status);
  _startDevice(h, status);
  _insertDeviceObject(h, nullptr, status);
  if (palIsError(*status) || !h->attached()) {
    tDevice *left = h;
    releaseUnlocked(left);
  }
}

void tDeviceTree::_startDevice(tDevice *device, int32_t *status) {
  if (palIsError(*status)) return;
  delete device->streamFactory_;
  device->streamFactory_ = nullptr;
  if (sPlatform.createStreamFactory) {
    int32_t own = 0;
    device->streamFactory_ = sPlatform.createStreamFactory(device, device->get(kDevEnumAttrBusType, &own), &own);
  }
  if (!device->streamFactory_) device->streamFactory_ = new (std::nothrow) nQVKELD100::tStreamFactoryUnsupported();
  auto *p = static_cast<tDevice *>(newDeviceObject());
  if (!p) return palSetError(status, kPalErrMemoryFull);
  p->set(kDevEnumAttrBusType, palFourCC("host"), status);
  if (device->get(kDevEnumAttrBusType, status) == palFourCC("host")) {
    p->set(kDevEnumAttrBridgeType, device->get(kDevEnumAttrBridgeType, status), status);
    tSSVector<iDevice *> hosts = findDeviceObjects(kSubtree, p, nullptr, status);
    uint32_t next = 0;
    for (uint32_t i = 0; i < hosts.size(); ++i) {
      uint32_t n = hosts[i]->get(kDevU32AttrHostBridgeNumber, status) + 1;
      if (n > next) next = n;
    }
    device->setWithoutNotification(kDevU32AttrHostBridgeNumber, next, status);
  } else if (device->attached()) {
    tSSVector<iDevice *> hosts = findDeviceObjects(kAncestors, p, device, status);
    // A device without a host ancestor keeps its host bridge number.
    if (hosts.size() > 0)
      device->setWithoutNotification(kDevU32AttrHostBridgeNumber, hosts[0]->get(kDevU32AttrHostBridgeNumber, status),
                                     status);
  }
  releaseUnlocked(p);
}

// ---------------------------------------------------------------- identity

namespace {

bool append(tSSBasicString<char> &s, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool append(tSSBasicString<char> &s, const char *format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  palVSNPrintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return s.append(buffer);
}

// The slot path in its dump form ("%02x" bytes joined by '-') without the
// closing newline.
void appendSlotPath(tDevice *d, tSSBasicString<char> &s, int32_t *status) {
  tSSVector<char> path = d->getVectorChar(kDevVectorAttrSlotPath, status);
  for (uint32_t i = 0; i < path.size(); ++i) append(s, i ? "-%02x" : "%02x", uint8_t(path[i]));
}

// "%04x:%04x:" of the product and subsystem product numbers, then the slot
// path as "%02x" bytes joined by '-'.
void fallbackSignature(tDevice *d, tSSBasicString<char> &s, int32_t *status) {
  append(s, "%04x:%04x:", d->get(kDevU32AttrProduct, status), d->get(kDevU32AttrSubsystemProduct, status));
  appendSlotPath(d, s, status);
}

// The parent's signature when the device has exactly one parent.
bool trayParent(tDevice *d, tSSBasicString<char> &s, int32_t *status) {
  int32_t found = 0;  // a device outside the tree has no parent
  tSSVector<iDevice *> up = d->tree_->findDeviceObjects(iDeviceTree::kParent, nullptr, d, &found);
  if (palIsError(found) || up.size() != 1) return false;
  up[0]->getString(kDevStringAttrSignature, s, status);
  return !s.allocationFailed();
}

bool serialIdentifierUsable(const char *text, uint64_t length) {
  if (length < 5) return false;
  for (uint64_t i = 4; i < length; ++i)
    if (text[i] != '0') return true;
  return false;
}

}  // namespace

uint64_t deviceMakeSignature(tDevice *d, tSSBasicString<char> &s, uint32_t form, int32_t *status) {
  auto u32 = [&](uint32_t key) { return d->get(tDevAttribute32Bit(key), status); };
  uint32_t type = d->get(kDevEnumAttrBusType, status), variant = d->get(kDevEnumAttrBusVariant, status);
  int32_t old = 0;
  uint32_t h = (u32(2) << 16) | tDevice::translateNewBusTypeToOldBusType(type, &old), l = 0;
  bool numeric = true;
  s.assign("");
  auto firstOffset = [&](uint32_t key) {
    tSSVector<tDevAddress> a = d->get(tDevAttributeAddress(key), status);
    return a.size() ? uint32_t(a[0].offset) : 0u;
  };
  if (type == palFourCC(" 232") || type == palFourCC("1284")) {
    l = u32(4);
  } else if (type == palFourCC("tavo")) {
    l = (u32(4) << 11) | (u32(6) << 6) | (u32(7) << 5) | u32(8);
  } else if (type == palFourCC("pccd")) {
    l = (u32(4) << 8) | u32(6);
  } else if (type == palFourCC("iisa")) {
    l = (u32(7) << 24) | u32(3);
  } else if (type == palFourCC(" isa")) {
    l = firstOffset(0);
  } else if (type == palFourCC(" vxi")) {
    l = firstOffset(2);
  } else if (type == palFourCC("1394")) {
    l = u32(3), h = u32(12);
  } else if (type == palFourCC(" usb") && variant != palFourCC("keld")) {
    l = u32(3);
  } else if (type == palFourCC(" usb")) {
    d->getString(kDevStringAttrSerialIdentifier, s, status);
    if (!serialIdentifierUsable(s.c_str(), s.size())) {
      s.assign("");
      append(s, "USB:NOSERIAL:%04x:%04x:%04x:%04x:%02x", u32(4), u32(5), u32(23), u32(2), u32(21) & 0xFF);
    } else {
      append(s, ":%04x:%04x:%02x", u32(23), u32(2), u32(21) & 0xFF);
    }
    numeric = false;
  } else if (type == palFourCC(" pci") || type == palFourCC("card")) {
    if (variant == palFourCC("1394")) {
      h = (u32(2) << 16) | 14, l = u32(3);
    } else if (form == 0) {
      l = (u32(4) << 8) | (u32(6) << 3) | u32(7);
      if (u32(19) != u32(2)) l |= u32(19) << 16;
    } else {
      s.assign(type == palFourCC(" pci") ? "PCI:" : "CRD:");
      if (variant == palFourCC(" sim")) s.append("SIM:");
      fallbackSignature(d, s, status);
      numeric = false;
    }
  } else if (type == palFourCC("pers")) {
    s.assign("PER:");
    appendSlotPath(d, s, status);
    numeric = false;
  } else if (type == palFourCC("tray") && trayParent(d, s, status)) {
    append(s, ":%04x:%02x", u32(2), u32(10));
    numeric = false;
  } else if (type == palFourCC("tray")) {
    l = 0;
  } else if (type == palFourCC("ipv4")) {
    s.assign("IPv4:");
    tSSBasicString<char> host;
    int32_t hs = 0;
    d->getString(kDevStringAttrSerialIdentifier, host, &hs);
    if (form == 1) append(s, "%04x:%04x:", u32(23), u32(24));
    if (!palIsError(hs) && host.size() && strcmp(host.c_str(), "????") != 0) {
      s.append(host.c_str());
    } else {
      tSSBasicString<char> dotted = _ipv4AddressToString(u32(5));
      if (dotted.allocationFailed() || !s.append(dotted.c_str())) palSetError(status, kPalErrMemoryFull);
    }
    numeric = false;
  } else {  // 'host', ' nec' and bus types without a rule
    h = 0, l = 0;
  }
  if (numeric) {
    s.assign("");
    append(s, "%08x%08x", h, l);
  } else {
    l = 0;
  }
  if (s.allocationFailed()) {
    palSetError(status, kPalErrMemoryFull);
    return 0;
  }
  return (uint64_t(h) << 32) | l;
}

tSSBasicString<char> _ipv4AddressToString(uint32_t address) {
  char text[16];
  palSNPrintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
              address & 0xFF);
  tSSBasicString<char> s;
  s.assign(text);
  return s;
}

uint32_t _ipv4AddressFromString(const char *text, int32_t *status) {
  auto refuse = [status] {
    palSetError(status, kPalErrMalformedText);
    return 0u;
  };
  size_t n = text ? strlen(text) : 0;
  if (n == 0) return refuse();
  uint32_t dots = 0;
  for (size_t i = 0; i < n; ++i) dots += text[i] == '.';
  if (dots != 3) return refuse();
  uint32_t address = 0, part = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '.') {
      address = address * 256 + part;
      part = 0;
    } else if (c >= '0' && c <= '9') {
      part = part * 10 + uint32_t(c - '0');
      if (part > 255) return refuse();  // before it could overflow
    } else {
      return refuse();
    }
  }
  return address * 256 + part;
}

void tDeviceTree::_updateSignature(tDevice *device, int32_t *status) {
  tSSBasicString<char> text;
  uint64_t id = deviceMakeSignature(device, text, 1, status);
  if (palIsError(*status)) {
    fallbackSignature(device, text, status);
    TREE_LOG(6598, "Device Signature generation failed (%d) on device %s\n!", *status, text.c_str());
    *status = 0;
    id = deviceMakeSignature(device, text, 0, status);
  }
  device->set(kDevU64AttrSignature, id, status);
  device->setString(kDevStringAttrSignature, text, status);
  if (id == 0) return palSetError(status, kPalErrNotFound);
  // Persistent data would move to the new signature; the kernel has no storage.
  palSetError(status, kPalErrNotSupported);
}

// The handle lock keeps every device found in the tree (and alive) until
// its text is written.
void tDeviceTree::toString(tSSBasicString<char> &text, int32_t *status) {
  Acquired h(handleLock_);
  tSSVector<iDevice *> all = findDeviceObjects(kSubtree, nullptr, nullptr, status);
  for (uint32_t i = 0; i < all.size(); ++i) {
    all[i]->toString(text, status);
    if (!text.append("------------------------------\n")) palSetError(status, kPalErrMemoryFull);
  }
}

// ---------------------------------------------------------------- power

namespace {
constexpr uint32_t kPowerKey = 1;
constexpr uint32_t kStopKey = 2;
constexpr uint64_t kRestored = 100;
uint64_t word(uint32_t high, uint32_t low) { return (uint64_t(high) << 32) | low; }
uint32_t phaseOf(tDevice *d, uint32_t key) {
  int32_t s = 0;
  return uint32_t(d->get(tDevAttribute64Bit(key), &s) >> 32);
}
}  // namespace

bool tDeviceTree::beginTransition(tDevice *device, int32_t *status) {
  if (palIsError(*status)) return false;
  if (!device) {
    palSetError(status, kPalErrNullOrUnregistered);
    return false;
  }
  lockTree();
  if (device->attached()) _waitForDeviceRefcountToGoToZero(device);
  if (device->attached()) return true;
  unlockTree();
  palSetError(status, kPalErrMissing);
  return false;
}

void tDeviceTree::setSubtree(tDevice *device, uint32_t key, uint64_t value, int32_t *status) {
  device->set(tDevAttribute64Bit(key), value, status);
  int32_t visited = 0;
  postOrder(device->node_, [&](tDevTreeNode *n) {
    if (n != device->node_ && n->device) n->device->set(tDevAttribute64Bit(key), value, &visited);
  });
  palMergeStatus(status, visited);
}

uint32_t tDeviceTree::queryDeviceObjectForSuspend(iDevice *device, uint32_t state, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  auto *d = static_cast<tDevice *>(device);
  if (!beginTransition(d, status)) return 1;
  uint32_t answer = 1;
  if (phaseOf(d, kPowerKey) == 0) {
    setSubtree(d, kPowerKey, word(1, state), status);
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
  if (phaseOf(d, kPowerKey) <= 1) {
    setSubtree(d, kPowerKey, word(2, state), status);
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
  uint32_t phase = phaseOf(d, kPowerKey);
  if (phase == 1 || phase == 2) {
    ev::tDeviceObserverMemento m(phase == 1 ? ev::kPowerCancelSuspend : ev::kPowerRestored, d);
    _notifyObservers(&m, status, 2);
    setSubtree(d, kPowerKey, kRestored, status);
  }
  unlockTree();
}

uint32_t tDeviceTree::queryDeviceObjectForStop(iDevice *device, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  auto *d = static_cast<tDevice *>(device);
  if (!beginTransition(d, status)) return 1;
  uint32_t answer = 1;
  if (phaseOf(d, kPowerKey) == 0) {
    setSubtree(d, kStopKey, word(1, 0), status);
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
  if (phaseOf(d, kStopKey) == 1) {
    setSubtree(d, kStopKey, 0, status);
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
  if (phaseOf(d, kPowerKey) < 2) {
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
  if (phaseOf(d, kPowerKey) == 2) {
    ev::tDeviceObserverMemento m(ev::kDeviceInserted, d);
    _notifyObservers(&m, status, 2);
  }
  unlockTree();
}

int32_t palkernDevicePower(uint32_t handle, uint32_t operation, uint32_t state) {
  int32_t status = 0;
  tDeviceTree *t = kernelTree();
  tDevice *d = t ? t->_retrieveDeviceObject(handle) : nullptr;
  if (!d) return kPalErrOutOfRange;
  if (operation == 0)
    t->suspendDeviceObject(d, state, &status);
  else if (operation == 1)
    t->restoreDeviceObject(d, &status);
  else
    status = kPalErrOutOfRange;
  return status;
}
