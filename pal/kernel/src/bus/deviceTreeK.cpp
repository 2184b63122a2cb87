// The kernel device tree: construction with its host buses, handles, the
// node structure, finds, insertion and removal, and device start-up. Events
// and observers are in deviceEventsK.cpp, identity in deviceIdentityK.cpp,
// power and stop transitions in devicePowerK.cpp.
#include <string.h>

#include <qv/platform/kernel/kpi/kpi.h>

#include <functional>

#include "palDevMem.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/busObjectK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/infK.h"
#include "qv/pal/kernel/msgQK.h"
#include "qv/pal/kernel/pimmPackageK.h"
#include "qv/pal/palThread.h"
#include "bus/macosx/deviceTreeHooksK.h"

#include "deviceTreePrivK.h"

namespace {

tDeviceTreePlatform sPlatform;
// The PCI configuration-space singleton: held from the tree's construction
// to its destruction.
uint8_t *sPCIConfigSpace = nullptr;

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
  // The next sibling is saved before recursing, because the recursive call frees the child's node.
  for (tDevTreeNode *c = n->firstChild; c;) {
    tDevTreeNode *next = c->nextSibling;
    dropNodes(c, keep, destroy);
    c = next;
  }
  // The kept device only loses its node pointer and is not destroyed; its caller destroys it
  // separately once the subtree is gone.
  if (n->device && n->device != keep) {
    n->device->node_ = nullptr;
    destroy(n->device);
  } else if (n->device) {
    n->device->node_ = nullptr;
  }
  // The node is freed only after all its children and its device, so the walk is post-order.
  paldev::release(n);
}
}  // namespace

iDeviceTree *palNewDeviceTree(int32_t *status) {
  // The tree lives in page-locked bus heap memory and is built with placement new. Construction
  // errors are merged into status, and the tree is returned even then, so callers must check
  // status and free it with palDeleteDeviceTree.
  void *p = paldev::allocate(busGetHeap(), sizeof(tDeviceTree), kPimmPageLocked, status);
  if (!p) return nullptr;
  auto *tree = new (p) tDeviceTree();
  palMergeStatus(status, tree->constructionStatus());
  return tree;
}

// The explicit destructor call followed by release matches the placement new in palNewDeviceTree;
// a plain delete would not.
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
  // The first call passes a null buffer and only fills in the count.
  palMergeStatus(status, _ssGetDevices(18, 0, &count, nullptr));
  if (palIsError(*status)) return;
  uint32_t *ids = nullptr;
  // With no devices nothing is allocated, and buildTree gets a null list with a zero count, which
  // marks the tree built.
  if (count) {
    ids = static_cast<uint32_t *>(paldev::allocate(nullptr, count * sizeof(uint32_t), 0, status));
    if (!ids) {
      TREE_LOG(8619, "locateAndInsertSSMDevices: Memory full. status=%d\n", *status);
      return;
    }
    // The second call gets the count as its capacity. If it reports fewer entries, the count
    // shrinks so buildTree reads only filled slots.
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
  // Without a platform hook the call reports not-supported. In buildTree this lands only in the
  // per-device status.
  if (!sPlatform.readConfiguration) return palSetError(status, kPalErrNotSupported);
  sPlatform.readConfiguration(this, status);
}

void tDeviceTree::buildTree(uint32_t count, const uint32_t *ids, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  // An empty list marks the tree built at once, even with a null list.
  if (count == 0) {
    built_ = 1;
    return;
  }
  if (!ids) return palSetError(status, kPalErrNullOrUnregistered);
  // Once built, another call with devices does nothing and sets no error.
  if (built_) return;
  // One descriptor is reused and zeroed before each device, so fields a bus type does not fill
  // stay zero.
  tSSDeviceDescriptor descriptor;
  bool memoryFull = false;
  // The loop stops only on memory full. Any other failure stays in that device's own status and
  // only costs that device.
  for (uint32_t i = 0; i < count && !memoryFull; ++i) {
    int32_t s = 0;
    auto *d = static_cast<tDevice *>(newDeviceObject());
    if (!d) {
      memoryFull = true;
      TREE_LOG(8465, "buildTree: Memory full. status=%d\n", kPalErrMemoryFull);
      break;
    }
    memset(&descriptor, 0, sizeof descriptor);
    // A failed bus-info read leaves an error in the device's status, so the descriptor build, the
    // OS object step and the insertion all skip that device.
    palMergeStatus(&s, _ssGetDeviceBusInfo(ids[i], &descriptor));
    d->buildFromDeviceDescriptor(ids[i], &descriptor, &s);
    // For a PCI device, an existing device with the same bus, socket and function is removed
    // first, so the fresh one takes its place.
    if (!palIsError(s) && d->get(kDevEnumAttrBusType, &s) == palFourCC(" pci")) removeDuplicateDeviceIfPresent(d, &s);
    if (!palIsError(s)) {
      void *object = nullptr;
      palMergeStatus(&s, _ssGetOSDeviceObject(ids[i], &object));
      // The OS device object pointer is stored as the raw bytes of the driver attribute.
      d->set(kDevOSAttrDriver, sizeof object, &object, &s);
    }
    d->_readConfigurationFromOS(&s);
    d->_setOSDefaults(&s);
    insertDeviceObject(d, nullptr, &s);
    // A device that did not attach, whether insertion failed or was skipped for an earlier error,
    // is freed here.
    if (!d->attached()) {
      iDevice *left = d;
      deleteDeviceObject(left);
    }
    // Only an exact memory-full status ends the loop.
    if (s == kPalErrMemoryFull) memoryFull = true;
  }
  // Per-device errors other than memory full are not passed on; the tree is marked built only if
  // the caller's status stays clear.
  if (memoryFull) palSetError(status, kPalErrMemoryFull);
  if (!palIsError(*status))
    built_ = 1;
  else
    TREE_LOG(8514, "buildTree: Device tree not built. status=%d\n", *status);
}

// A pattern device is built from the bus type, bus number, socket and function, and the whole tree
// is searched. One match is removed, several give not-possible, and none leaves the tree
// unchanged.
void tDeviceTree::removeDuplicateDeviceIfPresent(tDevice *device, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  auto *p = static_cast<tDevice *>(newDeviceObject());
  if (!p) return palSetError(status, kPalErrMemoryFull);
  p->set(kDevEnumAttrBusType, device->get(kDevEnumAttrBusType, status), status);
  for (tDevAttribute32Bit key : {kDevU32AttrBusNumber, kDevU32AttrSocket, kDevU32AttrFunction})
    p->setWithoutNotification(key, device->get(key, status), status);
  // The tree lock spans the find and the removal, so the match cannot change between them.
  lockTree();
  tSSVector<iDevice *> found = findDeviceObjects(kSubtree, p, nullptr, status);
  if (found.size() == 1) {
    _removeDeviceObject(static_cast<tDevice *>(found[0]), status);
  } else if (found.size() > 1) {
    palSetError(status, kPalErrNotPossible);
    TREE_LOG(9235, "removeDuplicateDeviceIfPresent: device specified is not unique. status=%d\n", *status);
  }
  // The pattern was never inserted, so releasing it frees it at once.
  releaseUnlocked(p);
  unlockTree();
}

// ------------------------------------------------------------ construction

tDeviceTree::tDeviceTree() {
  // While constructing_ is set, insertion stops after linking the node. The root and host buses
  // added here are therefore not started or enumerated; only ipv4 host buses get a stream factory.
  constructing_ = 1;
  // Every step writes into status_. An early return leaves later members null, and the destructor
  // checks each one.
  int32_t *status = &status_;
  // Re-entrant: kernel observers are called with the tree lock held and may call the tree again.
  treeLock_ = openMutex(iSync::kCapRecursive, status);
  if (palIsError(*status)) {
    TREE_LOG(2884, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  {
    iSync::tParam p;
    p.species = iSync::kSpeciesEventGate;
    p.capabilities = iSync::kCapTimeoutZero | iSync::kCapTimeoutFinite;
    // This event gate is set by lowerBusy and waited on, with a finite timeout, by
    // _waitForDeviceRefcountToGoToZero.
    useEvent_ = syncOpen(p, status);
  }
  if (palIsError(*status)) {
    TREE_LOG(2891, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  // The handle lock is a second opening of the bus manager's internal lock, so the handle table
  // and the bus manager serialize on one lock. Without a manager the status becomes missing.
  tBusManager *m = kernelBusManager();
  iSync *internal = m ? m->getInternalLock() : nullptr;
  if (!internal) palSetError(status, kPalErrMissing);
  if (internal) handleLock_ = syncOpen(internal, status);
  // Opening an existing sync yields this warning; it is cleared because sharing the lock is the
  // intent.
  if (*status == kPalWarnSyncExists) *status = 0;
  if (palIsError(*status)) {
    TREE_LOG(2907, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  // Any failure to make the unsupported accessor is reported as memory full, whatever status said.
  storage_ = newUnsupportedDeviceAccessor(status);
  if (!storage_ || palIsError(*status)) {
    palSetError(status, kPalErrMemoryFull);
    TREE_LOG(2917, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  handles_ = new (std::nothrow) tSSTokenManager<tDevice *>(32);
  if (!handles_) {
    palSetError(status, kPalErrMemoryFull);
    TREE_LOG(2925, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  // A failed internal ring sets memory full without returning; later steps that check status then
  // skip.
  if (handles_->ringFailed()) palSetError(status, kPalErrMemoryFull);
  pendingSoup_ = new tSoup();
  if (!pendingSoup_) {
    palSetError(status, kPalErrMemoryFull);
    TREE_LOG(2932, "tDeviceTree: Memory full. status=%d\n", *status);
    return;
  }
  // The node structure is the tree's own root pointer: no holder to allocate, so no failure to log here.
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
  // The root device, bus type "root" with bridge type "host", is linked straight with insertNode
  // as the first node, so root_ points at it. Host buses inserted without a parent later match its
  // bridge type and hang under it.
  auto *root = static_cast<tDevice *>(newDeviceObject());
  if (!root) palSetError(status, kPalErrMemoryFull);
  if (*status == 0) {
    root->set(kDevEnumAttrBusType, palFourCC("root"), status);
    root->set(kDevEnumAttrBridgeType, palFourCC("host"), status);
    if (*status == 0) root_ = insertNode(root, nullptr, status);
  }
  nowAdding_ = openMutex(0, status);
  // Host buses are added even after an earlier failure; their own steps check status.
  _addHostBuses(status);
  if (palIsError(*status)) TREE_LOG(2980, "tDeviceTree: _addHostBuses failed. status=%d\n", *status);
  // The configuration-space singleton: made even after a failed step.
  if (!sPCIConfigSpace) sPCIConfigSpace = new (std::nothrow) uint8_t(0);
  if (!sPCIConfigSpace) palSetError(status, kPalErrMemoryFull);
  if (palIsError(*status))
    TREE_LOG(2990, "tDeviceTree: tPCIConfigSpaceSingleton::create() failed. status=%d\n", *status);
  // Each platform hook runs only if present and only while status is clear; startOS runs only when
  // the PCI-bridge step did not fail.
  if (!palIsError(*status) && sPlatform.createInfCollection) sPlatform.createInfCollection(status);
  if (palIsError(*status)) TREE_LOG(3000, "tDeviceTree: _createInfCollection failed. status=%d\n", *status);
  if (!palIsError(*status) && sPlatform.locateAndInsertPCIBridges) sPlatform.locateAndInsertPCIBridges(this, status);
  if (palIsError(*status)) {
    TREE_LOG(3008, "tDeviceTree: _locateAndInsertPCIBridges failed. status=%d\n", *status);
  } else {
    if (sPlatform.startOS) sPlatform.startOS(this, status);
    if (palIsError(*status)) TREE_LOG(3018, "tDeviceTree: _startOS failed. status=%d\n", *status);
  }
  // If the root never got a node, it is deleted by handle so it does not linger in the handle
  // table.
  if (root && !root->node_) {
    lockTree();
    uint32_t h = root->getMasterObject();
    _deleteKernelDeviceObject(h);
    unlockTree();
  }
  constructing_ = 0;
}

tDeviceTree::~tDeviceTree() {
  // The OS side and the INF collection are stopped before any device is freed.
  destroying_ = 1;
  if (sPlatform.stopOS) sPlatform.stopOS(this);
  if (sPlatform.destroyInfCollection) sPlatform.destroyInfCollection();
  delete sPCIConfigSpace;
  sPCIConfigSpace = nullptr;
  // Observers are unregistered before devices are destroyed.
  if (observers_) {
    ev::unregisterDeviceEvents(observers_);
    delete observers_;
  }
  // Nodes, post-order, with their devices.
  auto destroy = [this](tDevice *d) { destroyDeviceObject(d); };
  // Every device still in the tree goes through destroyDeviceObject, which withdraws its handle.
  if (root_) dropNodes(root_, nullptr, destroy);
  root_ = nullptr;
  if (handles_) {
    // What remains in the handle table is detached or never-inserted devices. Each pass must
    // withdraw the last issued handle, through destroyDeviceObject or directly for an empty slot,
    // or the loop would not advance. A detached subtree is freed before its owner.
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
  // The syncs are closed last, since the steps above still take the locks.
  delete storage_;
  storage_ = nullptr;
  closeSync(useEvent_);
  closeSync(handleLock_);
  closeSync(treeLock_);
  closeSync(nowAdding_);
}

// All four lock helpers tolerate a null sync and discard lock errors. treeLock_ guards the
// structure across calls; handleLock_ guards handles, counts and node links.
void tDeviceTree::lockTree() {
  int32_t s = 0;
  if (treeLock_) treeLock_->acquire(iSync::kTimeoutInfinite, &s);
}
void tDeviceTree::unlockTree() {
  int32_t s = 0;
  if (treeLock_) treeLock_->release(&s);
}
void tDeviceTree::_lock() {
  int32_t s = 0;
  if (handleLock_) handleLock_->acquire(iSync::kTimeoutInfinite, &s);
}
void tDeviceTree::_unlock() {
  int32_t s = 0;
  if (handleLock_) handleLock_->release(&s);
}

// ----------------------------------------------------------------- devices

iDevice *tDeviceTree::newDeviceObject() { return makeDevice(0); }

// The handle is reserved with a null entry first, the device is built with it, and only then is
// the device assigned. A lookup in between finds nothing. If construction fails, the handle is
// withdrawn and the memory freed.
tDevice *tDeviceTree::makeDevice(uint64_t maker, uint32_t *madeHandle, uint32_t uid) {
  int32_t s = 0;
  void *p = paldev::allocate(busGetHeap(), sizeof(tDevice), kPimmZeroFill, &s);
  // The comma expression frees p, which may be null, and returns null.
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
  // A nonzero maker marks a device made through newKernelDeviceObject; _mayChange keys on
  // madeByGate_.
  d->maker_ = maker;  // before the handle names it
  d->madeByGate_ = maker ? 1 : 0;
  d->makerUid_ = uid;
  handles_->assign(handle, d);
  if (madeHandle) *madeHandle = handle;
  return d;
}

// Called with the handle lock held.
void tDeviceTree::dropMaker(tDevice *device) {
  // The process and user counts drop by one but never below zero, and maker_ is cleared so a
  // second call does nothing. madeByGate_ stays set, so afterwards _mayChange compares against a
  // zero maker.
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
  // The device's charged bytes are taken off its user. The user entry is erased once both its
  // device count and its data reach zero.
  if (!device->chargedUserData_) return;
  auto user = userDevices_.find(device->makerUid_);
  if (user != userDevices_.end()) {
    user->second.userData -= device->chargedUserData_;
    if (!user->second.count && !user->second.userData) userDevices_.erase(user);
  }
  device->chargedUserData_ = 0;
}

// A device not made by the gate may be changed only by uid 0, and never released that way. A
// gate-made device may be changed only by the process that made it, administrator or not.
bool tDeviceTree::_mayChange(tDevice *device, bool release) {
  uint64_t process = tProcessUtility::getCurrentProcessId();
  bool administrator = kauth_getuid() == 0;
  Acquired h(handleLock_);
  if (!device->madeByGate_) return administrator && !release;
  return device->maker_ == process;
}

// A device with no uid is never counted. A positive charge is refused if it would pass
// kMaxUserData. A negative one is clamped to what this device holds: with 100 charged, -150
// becomes -100, leaving the device at 0.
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

// An unknown uid gives zero without creating an entry.
uint32_t tDeviceTree::userDeviceCount(uint32_t uid) {
  Acquired h(handleLock_);
  auto it = userDevices_.find(uid);
  return it == userDevices_.end() ? 0 : it->second.count;
}

// The handle is withdrawn first so no new lookup finds the device. If gate calls still hold it, it
// is only marked released, and the last _releaseHeldDeviceObject frees it.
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
  // Handle 0 and kAll never name a device.
  if (handle == 0 || handle == kAll || !handles_) return nullptr;
  Acquired h(handleLock_);
  return handles_->retrieve(handle, nullptr);
}

// Each successful hold must be paired with _releaseHeldDeviceObject.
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
    // The device is freed only when the last hold goes and destruction was already asked for.
    last = --device->gateHolds_ == 0 && device->released_;
    if (last) _uncharge(device);
  }
  if (!last) return;
  device->~tDevice();
  paldev::release(device);
}

// This returns kAll on refusal or failure. Counts are reserved under the lock before the device is
// made and given back if making fails. Uid 0 gets no user record, so only the per-process limit
// applies to it.
uint32_t tDeviceTree::newKernelDeviceObject() {
  uint64_t process = tProcessUtility::getCurrentProcessId();
  uint32_t uid = kauth_getuid();
  {
    Acquired h(handleLock_);
    tProcessDevices *record;
    tUserDevices *user = nullptr;
    // Map insertion can throw on allocation failure; that is treated as a refusal.
    try {
      record = &processDevices_[process];
      if (uid) user = &userDevices_[uid];
    } catch (...) {
      return kAll;
    }
    // The limit holds per user too, or a user's many processes would each
    // have a full share.
    if (user && user->count >= kMaxUserDevices) {
      // The refused flag limits the warning to one per user or process record.
      if (!user->refused)
        _palLogEvent("palkern", "", kPalLogWarning, "",
                     "newKernelDeviceObject: uid %u holds %u devices; no more are made for it.\n", uid, user->count);
      user->refused = 1;
      return kAll;
    }
    if (record->count >= kMaxProcessDevices) {
      if (!record->refused)
        _palLogEvent("palkern", "", kPalLogWarning, "",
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
  // Making failed: the reserved counts are handed back, never below zero.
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

// Matching handles are collected under the handle lock, then each device is removed and deleted
// with only the tree lock held, since removal sends events and waits. Devices that stay are
// disowned and the process record is erased.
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
    // The handle may name another process's device by now, so the maker is checked again.
    if (!d || d->maker_ != process) continue;
    int32_t s = 0;
    if (d->attached()) _removeDeviceObject(d, &s);
    uint32_t h = handle;
    // A copy is passed because the delete writes kAll into its argument.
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

// kAll gives no-device; an unknown or detached handle gives not-found.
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

// The handle comes back as kAll when the device is gone, deferred or turned away. It is left
// unchanged only when the device is still attached and so is not deleted; releaseUnlocked relies
// on this.
void tDeviceTree::_deleteKernelDeviceObject(uint32_t &handle, uint32_t *refs) {
  tDevice *d = _retrieveDeviceObject(handle);
  if (!d) {
    handle = kAll;
    return;
  }
  if (d->attached()) return;
  // A delete from the thread now removing this device returns kAll without deleting it.
  if (d->remover_ == tThreadUtility::getCurrentThreadId()) {
    handle = kAll;
    return;
  }
  // A started device first waits for its busy counts to drain, then its bus object is demoted.
  if (d->inserted_) {
    _waitForDeviceRefcountToGoToZero(d);
    busDemoteBusObject(d->getMasterObject());
  }
  delete d->streamFactory_;
  d->streamFactory_ = nullptr;
  // The pending observer count is reported before deciding whether to defer.
  if (refs) *refs = getPendingObserverCount(d);
  if (!hasNoPendingObservers(d)) {  // destroyed by the completion that empties its last record
    {
      Acquired h(handleLock_);
      // The maker's counts are freed now rather than when the deferred destruction happens.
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

// The caller must hold the tree lock. The caller's pointer is nulled only when the device was
// deleted or its deletion deferred.
void tDeviceTree::releaseUnlocked(tDevice *&device) {
  if (!device) return;
  uint32_t h = device->getMasterObject();
  _deleteKernelDeviceObject(h);
  if (h == kAll) device = nullptr;
}

// An attached device is left in place and the caller's pointer is kept.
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
  // Every live node's self points to itself; anything else is refused as not a node.
  if (parent && parent->self != parent) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  auto *n = static_cast<tDevTreeNode *>(paldev::allocate(busGetHeap(), sizeof(tDevTreeNode), kPimmPageLocked, status));
  if (!n) return nullptr;
  *n = {device, n, nullptr, nullptr, nullptr, parent};
  // Without a parent, the new node becomes the root and the old root becomes its child.
  if (!parent) {
    if (root_) {
      n->firstChild = root_;
      root_->parent = n;
    }
    root_ = n;
  } else {
    // New children go to the front of the sibling list, so children run newest first.
    n->nextSibling = parent->firstChild;
    if (parent->firstChild) parent->firstChild->prevSibling = n;
    parent->firstChild = n;
  }
  device->node_ = n;
  return n;
}

namespace {
// Sibling links and the parent's first child are repaired, and the root is cleared if n was it.
// n's own children stay linked under it.
void unlinkNode(tDevTreeNode *&root, tDevTreeNode *n) {
  if (n->prevSibling)
    n->prevSibling->nextSibling = n->nextSibling;
  else if (n->parent)
    n->parent->firstChild = n->nextSibling;
  if (n->nextSibling) n->nextSibling->prevSibling = n->prevSibling;
  if (root == n) root = nullptr;
  n->prevSibling = n->nextSibling = n->parent = nullptr;
}
}  // namespace

tSSVector<iDevice *> tDeviceTree::findDeviceObjects(tFindMode mode, const iDevice *pattern, const iDevice *start,
                                                    int32_t *status) {
  tSSVector<iDevice *> found;
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return found;
  // Modes past kSubtree are out of range, and a start node must be attached.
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
    // A failed append sets memory full, but the walk goes on.
    if (n && n->device && tDevice::matchesPattern(p, n->device) && !found.append(n->device))
      palSetError(status, kPalErrMemoryFull);
  };
  // Without a start, the ancestor, parent and sibling modes find nothing, children yields only the
  // root, and subtree covers the whole tree including the root. With a start, the subtree excludes
  // the start itself.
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

// -------------------------------------------------------- insertion, removal

void tDeviceTree::insertDeviceObject(iDevice *device, const iDevice *parent, int32_t *status) {
  // The public wrappers take the tree lock around the underscore versions, which expect it held.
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
  // The parent is found through a pattern: its bridge type is the device's bus type, its bridge
  // number the device's bus number, and its child enumerator the device's enumerator. A PCI device
  // on bus 2 is looked for under a " pci" bridge numbered 2; if none exists, a host bus is made
  // for it and the search repeated.
  if (!parent) {
    auto *p = static_cast<tDevice *>(newDeviceObject());
    if (!p) return palSetError(status, kPalErrMemoryFull);
    p->set(kDevEnumAttrBridgeType, busType, status);
    p->set(kDevU32AttrBridgeNumber, device->get(kDevU32AttrBusNumber, status), status);
    p->set(kDevEnumAttrChildEnumerator, device->get(kDevEnumAttrEnumerator, status), status);
    if (busType == palFourCC("host"))
      p->set(kDevEnumAttrHostVariant, device->get(kDevEnumAttrHostVariant, status), status);
    tSSVector<iDevice *> found = findDeviceObjects(kSubtree, p, nullptr, status);
    if (found.size() == 0 && busType == palFourCC(" pci") && !palIsError(*status)) {
      _insertHostBusFor(device, status);
      found = findDeviceObjects(kSubtree, p, nullptr, status);
    }
    releaseUnlocked(p);
    // No match or several matches fail; found[0] is read only after the status check.
    if (found.size() == 0) palSetError(status, kPalErrNotFound);
    if (found.size() > 1) palSetError(status, kPalErrAmbiguousParent);
    if (palIsError(*status)) return;
    parent = static_cast<tDevice *>(found[0]);
  } else {
    int32_t s = 0;
    // An explicit parent must match the same three fields and, used as a pattern, match something
    // in the tree. Errors from these reads are ignored.
    bool fits = parent->get(kDevEnumAttrBridgeType, &s) == busType &&
                parent->get(kDevU32AttrBridgeNumber, &s) == device->get(kDevU32AttrBusNumber, &s) &&
                parent->get(kDevEnumAttrChildEnumerator, &s) == device->get(kDevEnumAttrEnumerator, &s) &&
                findDeviceObjects(kSubtree, parent, nullptr, &s).size() > 0;
    if (!fits) return palSetError(status, kPalErrNoDevice);
  }
  // On re-insertion, the detached subtree is relinked at the front of the parent's children and
  // announced as started. The bus object is not started again.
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
  uint32_t bridgeType = device->get(kDevEnumAttrBridgeType, status);
  // During construction, or if linking failed, the device is not started.
  if (constructing_ || !device->attached()) {
    if (busType == palFourCC("host") && bridgeType == palFourCC("ipv4")) _giveStreamFactory(device, bridgeType);
    return;
  }
  // A device inserted before, and now back without a kept subtree, has its window descriptor
  // reset.
  if (device->inserted_ && *status == 0) device->_setWindowDescriptor(nullptr, status);
  device->inserted_ = 1;
  _startBusObject(device);
  // A copy of status is used so a signature failure does not fail the insertion.
  int32_t signatureStatus = *status;
  _updateSignature(device, &signatureStatus);
  _startDevice(device, status);
  sendStarted(device, false, status);
  // If start-up failed, the device is taken out again and the caller sees the error.
  if (palIsError(*status)) {
    int32_t s = 0;
    _removeDeviceObject(device, &s);
    return;
  }
  if (bridgeType == palFourCC("host")) bridgeType = device->get(kDevEnumAttrHostVariant, status);
  // busy_ is raised while the tree lock is dropped for enumeration, so a concurrent removal waits
  // for it.
  ++device->busy_;
  unlockTree();
  if (auto *m = kernelBusManager()) m->enumerateThisBus(device, busType, bridgeType);
  lockTree();
  lowerBusy(device);
}

// When the count reaches zero, the event is set to wake waiters.
void tDeviceTree::lowerBusy(tDevice *device) {
  if (device->busy_ && --device->busy_ == 0 && useEvent_) {
    int32_t s = 0;
    useEvent_->set(iSync::kAttributeEventState, 1, &s);
  }
}

// Called with the tree lock held; the lock is given up while it sleeps, so
// the deliveries it waits for can finish.
void tDeviceTree::_waitForDeviceRefcountToGoToZero(tDevice *device) {
  // The count sums busy_ over the device and every descendant, whether the subtree is live or
  // detached.
  auto busy = [&] {
    uint32_t sum = device->busy_;
    tDevTreeNode *n = device->node_ ? device->node_ : device->detached_;
    if (n)
      postOrder(n, [&](tDevTreeNode *x) {
        if (x != n && x->device) sum += x->device->busy_;
      });
    return sum;
  };
  // Each round clears the event, drops the lock, waits up to 100 on the event or yields, and
  // relocks. One info line is logged at round 99.
  for (uint32_t round = 0, sum; (sum = busy()) != 0; ++round) {
    if (round == 99)
      _palLogEvent("palkern", "", kPalLogInfo, "deviceRefcount", "Device refcount still non-zero(%d)\n", int32_t(sum));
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
    // A node with children is kept as detached_, so its subtree can come back on re-insertion or
    // be freed on deletion. A leaf node is freed at once.
    if (n->firstChild) {
      device->detached_ = n;  // the children stay with it
    } else {
      paldev::release(n);
      device->node_ = nullptr;
    }
  }
  // remover_ marks this thread so a delete from removal observers on it is turned away.
  device->remover_ = tThreadUtility::getCurrentThreadId();
  sendRemoved(device, true, status);
  device->remover_ = 0;
  // For a kept subtree, node_ is cleared only after the removal events.
  if (device->detached_) device->node_ = nullptr;
}

// ------------------------------------------------------ host buses, start-up

void tDeviceTree::_addHostBuses(int32_t *status) {
  tSSVector<uint32_t> kinds;
  bool listed = getSupportedHostBuses(kinds, status);
  // Failing to list the buses or to append the two extra kinds is reported as memory full.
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
    // Repeated consecutive kinds are numbered upward: " pci", " pci", " usb" get 0, 1, 0. A kind
    // seen again later starts over at 0.
    instance = (i > 0 && kinds[i - 1] == kind) ? instance + 1 : 0;
    d->set(kDevEnumAttrBusType, palFourCC("host"), status);
    d->set(kDevEnumAttrBridgeType, kind, status);
    d->setWithoutNotification(kDevU32AttrBridgeNumber, instance, status);
    d->setWithoutNotification(kDevU32AttrHostBridgeNumber, instance, status);
    // Every kind except these six gets the OS as its child enumerator.
    if (kind != palFourCC("ipv4") && kind != palFourCC("1394") && kind != palFourCC(" sim") &&
        kind != palFourCC(" usb") && kind != palFourCC(" vxi") && kind != palFourCC(" 802"))
      d->set(kDevEnumAttrChildEnumerator, palFourCC("  os"), status);
    lockTree();
    // Inserted without a parent, each host bus finds the root by its "host" bridge type.
    _insertDeviceObject(d, nullptr, status);
    tDevice *left = d;
    if (!d->attached()) releaseUnlocked(left);
    unlockTree();
    if (palIsError(*status)) return;
  }
}

// The host bus takes the device's bus type as its bridge type and the device's bus number as its
// bridge number. It is started before insertion and released if insertion fails. It runs under the
// caller's tree lock.
void tDeviceTree::_insertHostBusFor(tDevice *device, int32_t *status) {
  auto *h = static_cast<tDevice *>(newDeviceObject());
  if (!h) return palSetError(status, kPalErrMemoryFull);
  h->set(kDevEnumAttrBusType, palFourCC("host"), status);
  h->set(kDevEnumAttrBridgeType, device->get(kDevEnumAttrBusType, status), status);
  h->setWithoutNotification(kDevU32AttrBridgeNumber, device->get(kDevU32AttrBusNumber, status), status);
  h->set(kDevEnumAttrChildEnumerator, device->get(kDevEnumAttrEnumerator, status), status);
  _startDevice(h, status);
  _insertDeviceObject(h, nullptr, status);
  if (palIsError(*status) || !h->attached()) {
    tDevice *left = h;
    releaseUnlocked(left);
  }
}

// Any old factory is deleted. The platform hook is tried first, then the unsupported factory; the
// result may stay null if that allocation fails.
void tDeviceTree::_giveStreamFactory(tDevice *device, uint32_t busType) {
  delete device->streamFactory_;
  device->streamFactory_ = nullptr;
  if (sPlatform.createStreamFactory) {
    int32_t own = 0;
    device->streamFactory_ = sPlatform.createStreamFactory(device, busType, &own);
  }
  if (!device->streamFactory_) device->streamFactory_ = new (std::nothrow) nQVKELD100::tStreamFactoryUnsupported();
}

namespace {
// Takes any INF entry: the lookup only tells whether the device has one.
class tAcceptAllVisitor : public iInfDeviceVisitor {
 public:
  // The visitor ignores each entry.
  void visit(iDevInfDevice *, int32_t *) override {}
};
}  // namespace

// An INF lookup error stops start-up; with no INF collection, start-up goes on. The bus object is
// made and deleted at once, and only its serial number is kept.
void tDeviceTree::_startBusObject(tDevice *device) {
  int32_t s = 0;
  if (gInfCollection) {
    tAcceptAllVisitor accept;
    gInfCollection->lookupDevice(device, &accept, &s);
    if (palIsError(s)) return;  // no INF entry: the device's bus is not started here
  }
  // Making the bus object runs its flavor's start-up (for a PCI board: the
  // firmware's serial and slot, link attributes, subsystem ids, DMA lists).
  iBus *bus = device->newBusObject(&s);
  if (!bus) return;
  uint32_t serial = bus->get(kBusU32AttrSerialLow, &s);
  if (!palIsError(s)) device->setWithoutNotification(kDevU32AttrSerialLow, serial, &s);
  int32_t released = 0;
  device->deleteBusObject(bus, &released);
}

void tDeviceTree::_startDevice(tDevice *device, int32_t *status) {
  if (palIsError(*status)) return;
  int32_t own = 0;
  _giveStreamFactory(device, device->get(kDevEnumAttrBusType, &own));
  auto *p = static_cast<tDevice *>(newDeviceObject());
  if (!p) return palSetError(status, kPalErrMemoryFull);
  p->set(kDevEnumAttrBusType, palFourCC("host"), status);
  // A host bus gets one past the highest host bridge number among host devices of its bridge type:
  // with " pci" hosts numbered 0 and 1 it gets 2, and with none it gets 0.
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
    // Ancestors are listed nearest first, so the closest host ancestor's number is taken.
    tSSVector<iDevice *> hosts = findDeviceObjects(kAncestors, p, device, status);
    // A device without a host ancestor keeps its host bridge number.
    if (hosts.size() > 0)
      device->setWithoutNotification(kDevU32AttrHostBridgeNumber, hosts[0]->get(kDevU32AttrHostBridgeNumber, status),
                                     status);
  }
  // The pattern was never inserted, so it is freed here.
  releaseUnlocked(p);
}
