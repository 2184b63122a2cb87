// The user device tree and devices: one device object per kernel handle in
// the tree's soup, observer registration with the kernel, and delivery of
// the kernel's device notifications on the kernel-to-user reader thread.
// The operations the kernel answers are in palDeviceGate.cpp.
#include <string.h>

#include <new>

#include "palDevMem.h"
#include "palBusUser.h"
#include "palDeviceUser.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palMemRef.h"
#include "qv/pal/user/palMsgQ.h"

namespace ev = nQVPAL170::nDeviceEvents;

// Pending completions of one process for one device (kept by the kernel's
// tree; the user tree only files and unfiles them).
struct tDevPendingObserversData {
  // The soup files a record under the low 32 bits of its own address (see treeLow32), not under
  // its process or handle fields.
  uint64_t process;
  uint32_t count;
  uint32_t handle;
};

namespace {

// Used as the handle in the destructor's drain loops, which call removeFood with it until it
// returns null, and in completeObserverNotifications.
constexpr uint32_t kAnyDevice = 0xFFFFFFFF;
// The uint32_t key overloads of get and set accept keys 0 to 0xFFFF. A key of 0x10000 or more gets
// kPalErrOutOfRange and never reaches _get or _set.
constexpr uint32_t kUserDataKeyLimit = 0x10000;

// Register, unregister and retrieve of pending-observer records all derive their key here, so the
// same pointer finds the same record.
uint32_t treeLow32(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// Returns null when syncOpen fails, and syncOpen's result is left in *status for the caller to
// inspect.
iSync *open(iSync::tSpecies species, uint32_t capabilities, int32_t *status) {
  iSync::tParam p;
  p.species = species;
  p.capabilities = capabilities;
  return syncOpen(p, status);
}

// The caller's pointer is cleared whether or not it was open, and the close status is dropped.
// Calling this again on the same member does nothing.
void close(iSync *&sync) {
  int32_t s = 0;
  if (sync) syncClose(sync, &s);
  sync = nullptr;
}

// The running tree; a notification never starts a bus manager.
tDeviceTree *userTree() {
  // Returns null when no bus manager exists yet, so the notification handler and hooks must test
  // the result before use.
  return paldev::gBusManager ? static_cast<tDeviceTree *>(paldev::gBusManager->getDeviceTree()) : nullptr;
}

// Bus-type codes and their older numbers.
struct tBusTypeRow {
  uint32_t code;
  uint32_t number;
};
// Both translate methods search this table linearly, one direction each. Each code and each number
// appears in exactly one row.
const tBusTypeRow kBusTypes[] = {
    {palFourCC(" 232"), 10}, {palFourCC(" isa"), 4},  {palFourCC(" nec"), 12}, {palFourCC(" pci"), 2},
    {palFourCC(" usb"), 13}, {palFourCC(" vxi"), 11}, {palFourCC("1284"), 9},  {palFourCC("1394"), 14},
    {palFourCC("card"), 17}, {palFourCC("host"), 15}, {palFourCC("iisa"), 3},  {palFourCC("pccd"), 7},
    {palFourCC("tavo"), 16},
};

}  // namespace

// ------------------------------------------------------- storage accessor

void devFreeStorageItems(tDevStorageItem *&items) {
  // Each node's data is freed with delete[] as a byte array, matching how retrieveAll received it,
  // and the node itself goes back through paldev::release. The caller's head pointer ends up null.
  while (items) {
    tDevStorageItem *next = items->next;
    delete[] reinterpret_cast<uint8_t *>(items->data);
    paldev::release(items);
    items = next;
  }
}

tDevStorageAccessor::~tDevStorageAccessor() = default;

// Asks access for item 0, 1, 2 and so on with kRetrieveItem until it returns null, appending each
// kept item in index order. If items 0 and 1 exist and index 2 returns null, the list holds two
// nodes and the closing kEndOfEnumeration call is made with index 2.
tDevStorageItem *tDevStorageAccessor::retrieveAll(tDevice *device, int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  if (!device) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  // tail always points at the next link to fill, so each append is constant time and the list
  // keeps index order.
  tDevStorageItem *first = nullptr, **tail = &first;
  uint32_t index = 0;
  for (;; ++index) {
    uint32_t key = 0;
    int32_t itemStatus = 0;
    tDevUserData *data = access(device, index, key, itemStatus, kRetrieveItem);
    if (!data) break;
    // A failed item is dropped on its own. The enumeration goes on and the caller's status is not
    // touched.
    if (palIsError(itemStatus)) {
      delete[] reinterpret_cast<uint8_t *>(data);
      continue;
    }
    auto *node =
        static_cast<tDevStorageItem *>(paldev::allocate(busGetHeap(), sizeof(tDevStorageItem), kPimmZeroFill, nullptr));
    // A node that cannot be allocated sets memory-full, but the loop goes on. The remaining items
    // are still drained, and the end call below is still made.
    if (!node) {
      delete[] reinterpret_cast<uint8_t *>(data);
      palSetError(status, kPalErrMemoryFull);
      continue;
    }
    *node = {nullptr, key, data};
    *tail = node;
    tail = &node->next;
  }
  // The end-of-enumeration call is made on every path past the first check, including when index 0
  // already returned null.
  uint32_t key = 0;
  int32_t endStatus = 0;
  access(device, index, key, endStatus, kEndOfEnumeration);
  return first;
}

void devDeleteDevStorageAccessor(tDevStorageAccessor *accessor) { delete accessor; }

// ------------------------------------------------------------------ device

tDevice::tDevice(tDeviceTree *, tDevStorageAccessor *, uint32_t handle, int32_t *) : handle_(handle), descriptor_{} {}
tDevice::~tDevice() = default;

// Memory is zero-filled from the bus heap. Because this is noexcept, a failed `new tDevice` yields
// null, which newDeviceObject tests.
void *tDevice::operator new(size_t size) noexcept {
  return paldev::allocate(busGetHeap(), size, kPimmZeroFill, nullptr);
}
void tDevice::operator delete(void *p) noexcept { paldev::release(p); }

// _get returns a header followed by the payload. The payload is moved down to the start of that
// same allocation, so the caller gets the raw bytes and frees them with delete[] as bytes. memmove
// is needed because the source and destination overlap.
void *tDevice::get(tDevAttributeOS key, int32_t *status) {
  tDevUserData *record = _get(key, status);
  if (!record) return nullptr;
  if (status && palIsError(*status)) {
    delete[] reinterpret_cast<uint8_t *>(record);
    return nullptr;
  }
  // The length must be read before memmove overwrites the header that holds it.
  uint32_t length = record->length;
  memmove(record, record->bytes(), length);
  return record;
}

// This overload returns the record with its header intact. Only keys below kUserDataKeyLimit are
// passed through.
tDevUserData *tDevice::get(uint32_t key, int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  if (key >= kUserDataKeyLimit) {
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  return _get(key, status);
}

// Null data or a zero length passes a null record to _set. Otherwise a temporary
// header-plus-payload record is built, and it lives only for the _set call.
void tDevice::set(tDevAttributeOS key, uint32_t length, void *data, int32_t *status) {
  if (status && palIsError(*status)) return;
  if (!data || !length) return _set(key, nullptr, status);
  // The length is widened to 64 bits so the size sum cannot wrap for lengths near 4 GiB.
  auto *record = new (tMemAllocationFlags(0)) uint8_t[sizeof(tDevUserData) + uint64_t(length)];
  if (!record) return palSetError(status, kPalErrMemoryFull);
  // The header's first field is zero and its second holds the payload length. The payload follows
  // the header directly.
  tDevUserData head{0, length};
  memcpy(record, &head, sizeof head);
  memcpy(record + sizeof head, data, length);
  _set(key, reinterpret_cast<tDevUserData *>(record), status);
  delete[] record;
}

void tDevice::set(uint32_t key, const tDevUserData *record, int32_t *status) {
  if (status && palIsError(*status)) return;
  if (key >= kUserDataKeyLimit) return palSetError(status, kPalErrOutOfRange);
  _set(key, record, status);
}

// The new bus object is bound to this device's own kernel handle.
iBus *tDevice::newBusObject(int32_t *status) { return _busNewBusObject(handle_, status, 0); }

// Only a bus object of this device is deleted here. Its device comes from
// the kernel (attribute 14); a bus object whose kernel side has gone
// answers from its own record instead, so that it can still be deleted.
void tDevice::deleteBusObject(iBus *&bus, int32_t *status) {
  if (status && palIsError(*status)) return;
  if (!bus) return palSetError(status, kPalErrNullOrUnregistered);
  int32_t own = 0;
  uint32_t device = bus->get(kBusU32AttrDeviceHandle, &own);
  if (palIsError(own)) device = static_cast<tBusShell *>(bus)->deviceHandle;
  // A bus belonging to another device is refused with kPalErrInvalidArgument and is left
  // undeleted.
  if (device != handle_) return palSetError(status, kPalErrInvalidArgument);
  busDeleteBusObject(bus);
}

// Streams, per-device observers and KELD descriptors live in the kernel only.
nQVKELD100::iAsynchronousStream *tDevice::createAsynchronousStream(const nQVKELD100::tStreamParameter &,
                                                                   int32_t *status) {
  palSetError(status, kPalErrNotSupported);
  return nullptr;
}
nQVKELD100::iIsochronousStream *tDevice::createIsochronousStream(const nQVKELD100::tStreamParameter &,
                                                                 int32_t *status) {
  palSetError(status, kPalErrNotSupported);
  return nullptr;
}
void tDevice::destroyAsynchronousStream(nQVKELD100::iAsynchronousStream *, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
}
void tDevice::destroyIsochronousStream(nQVKELD100::iIsochronousStream *, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
}
void tDevice::addObserver(uint32_t, void *, int32_t *status) { palSetError(status, kPalErrNotSupported); }
void tDevice::removeObserver(uint32_t, void *, int32_t *status) { palSetError(status, kPalErrNotSupported); }
void tDevice::getKELDDeviceDescriptor(nQVKELD100::iDescriptor *, int32_t *status) {
  palSetError(status, kPalErrNotSupported);
}
void tDevice::probePCIBARs(int32_t *status) { palSetError(status, kPalErrNotSupported); }

// A null status, or one already in error, yields 1. So does a code with no row, and no error is
// set in that case. For example, palFourCC(" pci") yields 2.
uint32_t tDevice::translateNewBusTypeToOldBusType(tDevEnumeratedAttributes code, int32_t *status) {
  if (!status || palIsError(*status)) return 1;
  for (const tBusTypeRow &row : kBusTypes)
    if (row.code == code) return row.number;
  return 1;
}

// Number 1 yields kDevNotSet without an error. Number 17 is excluded from matching, so it and any
// number without a row set kPalErrOutOfRange. For example, 2 yields palFourCC(" pci").
tDevEnumeratedAttributes tDevice::translateOldBusTypeToNewBusType(uint32_t number, int32_t *status) {
  if (!status || palIsError(*status) || number == 1) return kDevNotSet;
  for (const tBusTypeRow &row : kBusTypes)
    if (row.number == number && number != 17) return row.code;
  palSetError(status, kPalErrOutOfRange);
  return kDevNotSet;
}

// -------------------------------------------------------------------- tree

void *tDeviceTree::operator new(size_t size) noexcept { return paldev::allocate(busGetHeap(), size, 0, nullptr); }
void tDeviceTree::operator delete(void *p) noexcept { paldev::release(p); }

// The steps run in order: three sync objects, the soup, the observer manager, event registration,
// _startOS, and then the kernel handler. The first failure returns with status_ set and
// constructing_ unchanged. The destructor copes with whichever members are still null. storeLock_
// is recursive because the public methods take it and then call helpers that take it again.
tDeviceTree::tDeviceTree() : busManager_(iBusManager::getBusManager()) {
  int32_t s = 0;
  if (!(observerLock_ = open(iSync::kSpeciesMutex, 0, &s)) ||
      !(observerEvent_ = open(iSync::kSpeciesEventGate, iSync::kCapTimeoutZero | iSync::kCapTimeoutFinite, &s)) ||
      !(storeLock_ = open(iSync::kSpeciesMutex, iSync::kCapRecursive, &s))) {
    // An open that failed without an error status is reported as memory-full.
    status_ = palIsError(s) ? s : kPalErrMemoryFull;
    return;
  }
  // kPalWarnSyncExists from the last open is treated as plain success.
  status_ = s == kPalWarnSyncExists ? 0 : s;
  soup_ = new tSoup();
  if (!soup_) {
    status_ = kPalErrMemoryFull;
    return;
  }
  observers_ = new (std::nothrow) nQVPAL170::nObserverManager::tObserverManager(0, &status_);
  if (!observers_) {
    status_ = kPalErrMemoryFull;
    return;
  }
  ev::registerDeviceEvents(observers_, observerLock_, observerEvent_, &status_);
  if (palIsError(status_)) return;
  _startOS(&status_);
  // The kernel handler is installed last, after everything it reaches through this tree exists.
  k2uSetDeviceObserverHandler(devObserverNotificationHandler);
  constructing_ = 0;
}

// destroying_ is set and the kernel handler is removed first, so no new notification enters while
// the members are torn down.
tDeviceTree::~tDeviceTree() {
  destroying_ = 1;
  k2uSetDeviceObserverHandler(nullptr);
  if (observers_) {
    ev::unregisterDeviceEvents(observers_);
    delete observers_;
    observers_ = nullptr;
  }
  if (soup_) {
    // Each record is removed under the lock and released outside it, one per iteration, until
    // removeFood returns null.
    for (;;) {
      void *record;
      {
        tSyncAutoLock h(storeLock_);
        record = soup_->removeFood(kSoupPendingObservers, kAnyDevice);
      }
      if (!record) break;
      paldev::release(record);
    }
    for (;;) {
      tDevice *device;
      {
        tSyncAutoLock h(storeLock_);
        device = static_cast<tDevice *>(soup_->removeFood(kSoupDeviceObject, kAnyDevice));
      }
      if (!device) break;
      delete device;
    }
    delete soup_;
    soup_ = nullptr;
  }
  // The sync objects are closed in the reverse order of opening, after the soup that storeLock_
  // guarded is gone.
  close(storeLock_);
  close(observerEvent_);
  close(observerLock_);
}

// The lock is held across both the kernel creation and the wrapping. If wrapping fails, the new
// kernel object is deleted so no kernel device is left without a user object.
iDevice *tDeviceTree::newDeviceObject() {
  tSyncAutoLock h(storeLock_);
  uint32_t handle = newKernelDeviceObject();
  if (handle == kDevNoHandle) return nullptr;
  iDevice *device = newDeviceObject(handle);
  if (!device) {
    uint32_t result = 0;
    deleteKernelDeviceObject(handle, result);
  }
  return device;
}

// At most one device object exists per handle: a known handle returns its existing object. A new
// object that cannot be registered is deleted, and null is returned.
iDevice *tDeviceTree::newDeviceObject(uint32_t handle) {
  if (handle == kDevNoHandle || !soup_) return nullptr;
  tSyncAutoLock h(storeLock_);
  if (iDevice *known = _retrieveDeviceObject(handle)) return known;
  auto *device = new tDevice(this, nullptr, handle, nullptr);
  if (!device) return nullptr;
  int32_t s = 0;
  _registerDeviceObject(handle, device, &s);
  if (palIsError(s)) {
    delete device;
    return nullptr;
  }
  return device;
}

// Creates the object on a miss, and any failure is reported as kPalErrMemoryFull.
iDevice *tDeviceTree::retrieveDeviceObject(uint32_t handle, int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  if (handle == kDevNoHandle) {
    palSetError(status, kPalErrNotFound);
    return nullptr;
  }
  iDevice *device = newDeviceObject(handle);
  if (!device) palSetError(status, kPalErrMemoryFull);
  return device;
}

// Writes back through the caller's reference, which becomes null only when the object was actually
// deleted.
void tDeviceTree::deleteDeviceObject(iDevice *&device) {
  auto *d = static_cast<tDevice *>(device);
  deleteDeviceObject(d);
  device = d;
}

// deleteKernelDeviceObject updates kept and result. The user object is deleted only if the kernel
// reports kept == kDevNoHandle with result 0, or the tree is being destroyed. A device with no
// handle skips the kernel call and is deleted, because kept and result keep their initial values.
void tDeviceTree::deleteDeviceObject(tDevice *&device) {
  if (!device) return;
  tSyncAutoLock h(storeLock_);
  uint32_t handle = device->getMasterObject(), kept = handle, result = 0;
  if (handle != kDevNoHandle) deleteKernelDeviceObject(kept, result);
  if (!destroying_ && !(kept == kDevNoHandle && result == 0)) return;  // the kernel still holds the device
  _unregisterDeviceObject(handle);
  delete device;
  device = nullptr;
}

// Deletes without asking the kernel. The handle is read before the delete because the object
// cannot be used afterwards.
void tDeviceTree::destroyDeviceObject(tDevice *device) {
  if (!device) return;
  uint32_t handle = device->getMasterObject();
  delete device;
  tSyncAutoLock h(storeLock_);
  _unregisterDeviceObject(handle);
}

iDevice *tDeviceTree::_retrieveDeviceObject(uint32_t handle) {
  tSyncAutoLock h(storeLock_);
  return soup_ ? static_cast<iDevice *>(soup_->locateFood(kSoupDeviceObject, handle)) : nullptr;
}

// A missing soup merges kPalErrMissing; otherwise _addFood's status is merged into the caller's.
void tDeviceTree::_registerDeviceObject(uint32_t handle, iDevice *device, int32_t *status) {
  tSyncAutoLock h(storeLock_);
  palMergeStatus(status, soup_ ? soup_->_addFood(kSoupDeviceObject, handle, device) : kPalErrMissing);
}

void tDeviceTree::_unregisterDeviceObject(uint32_t handle) {
  tSyncAutoLock h(storeLock_);
  if (soup_) soup_->removeFood(kSoupDeviceObject, handle);
}

int32_t tDeviceTree::registerPendingObserversData(tDevPendingObserversData *p) {
  tSyncAutoLock h(storeLock_);
  return soup_ ? soup_->_addFood(kSoupPendingObservers, treeLow32(p), p) : kPalErrMissing;
}

// Returns kPalErrMissing both when the soup is gone and when the record was not filed.
int32_t tDeviceTree::unregisterPendingObserversData(tDevPendingObserversData *p) {
  tSyncAutoLock h(storeLock_);
  return soup_ && soup_->removeFood(kSoupPendingObservers, treeLow32(p)) ? 0 : kPalErrMissing;
}

tDevPendingObserversData *tDeviceTree::_retrievePendingObserversData(tDevPendingObserversData *p) {
  tSyncAutoLock h(storeLock_);
  return soup_ ? static_cast<tDevPendingObserversData *>(soup_->locateFood(kSoupPendingObservers, treeLow32(p)))
               : nullptr;
}

// observerLock_ serializes kernel observer changes with notification delivery in
// transmitUserModeObserverNotification.
void tDeviceTree::addObserver(const tDevObserverSpecification &spec, int32_t *status) {
  tSyncAutoLock h(observerLock_);
  _addObserverToKernel(spec, status);
}

void tDeviceTree::addObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  tSyncAutoLock h(observerLock_);
  _addObserversToKernel(specs, status);
}

// The kernel side is removed first, then any local wrapper. The local status is ignored because a
// specification can exist without a local wrapper.
void tDeviceTree::removeObserver(const tDevObserverSpecification &spec, int32_t *status) {
  tSyncAutoLock h(observerLock_);
  _removeObserverFromKernel(spec, status);
  int32_t local = 0;
  if (ev::tWrapper *w = ev::removeObserver(observers_, spec, &local))
    ev::destroyWrapper(w, observerLock_, observerEvent_);
}

void tDeviceTree::removeObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  tSyncAutoLock h(observerLock_);
  _removeObserversFromKernel(specs, status);
  for (uint32_t i = 0; i < specs.size(); ++i) {
    int32_t local = 0;
    if (!specs[i]) continue;
    if (ev::tWrapper *w = ev::removeObserver(observers_, *specs[i], &local))
      ev::destroyWrapper(w, observerLock_, observerEvent_);
  }
}

// When the kernel still holds the specification, a local observer is filed just for this delivery.
// The group for the memento's type is notified, and then the wrapper is removed and destroyed. The
// completion below is sent for any non-null device, whether or not delivery happened.
void tDeviceTree::transmitUserModeObserverNotification(iDevice *device, const tDevObserverSpecification *spec,
                                                       nQVPAL170::nObserverManager::iMemento *memento,
                                                       int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  {
    tSyncAutoLock h(observerLock_);
    if (spec && memento && specificationExistsInKernel(*spec, status) && !palIsError(*status)) {
      int32_t filed = 0;
      ev::addObserver(observers_, *spec, &filed);
      palMergeStatus(status, filed);
      if (!palIsError(filed)) {
        observers_->notifyGroup(static_cast<ev::tDeviceObserverMemento *>(memento)->type, memento, status);
        int32_t removed = 0;
        ev::destroyWrapper(ev::removeObserver(observers_, *spec, &removed), observerLock_, observerEvent_);
      }
    }
  }
  // A completion for no device would complete every pending one.
  if (device) {
    int32_t completed = 0;
    notifyTreeOfObserversCompletion(device->getMasterObject(), 1, &completed);
  }
}

// Copies 48 bytes for types 40 to 44 and 32 bytes otherwise. The caller owns the copy.
tDevObserverSpecification *makeCopyOfObserverSpecification(const tDevObserverSpecification *spec, int32_t *status) {
  if ((status && palIsError(*status)) || !spec) return nullptr;
  auto *copy = new (std::nothrow) tDevObserverSpecification();
  if (!copy) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  memcpy(copy, spec, spec->type >= 40 && spec->type <= 44 ? 48 : 32);
  return copy;
}

// ---------------------------------------------------------- notifications

// Interface 0, method 0 of the channel: the device handle, the observer's
// specification in gate form, the memento type and its byte form (at most
// 32 bytes), the sender's status array.
void devObserverNotificationHandler(tGrowableBufferReader &reader, int32_t &status) {
  if (palIsError(status)) return;
  uint32_t handle = reader.u32();
  // Captured before any later failure, so a completion can still be sent for a handle that was
  // read.
  bool haveHandle = !palIsError(status) && handle != kDevNoHandle;

  tDevObserverSpecification spec{};
  const tDevObserverSpecification *inMessage =
      _unMarshalltDevObserverSpecificationPointerNoNeedToDelete(reader, &status);
  // The first word of the marshalled specification gives its type, and devSpecificationSize of
  // that type bounds the copy into the local spec.
  if (inMessage) {
    uint32_t type = 0;
    memcpy(&type, inMessage, sizeof type);
    memcpy(&spec, inMessage, devSpecificationSize(type));
  } else if (!palIsError(status)) {
    palSetError(&status, kPalErrNullOrUnregistered);
  }

  uint32_t mementoType = reader.u32(), bytes = reader.u32();
  uint32_t memento[8] = {};
  // More than 32 memento bytes are refused, so the word loop cannot overrun the 8-word array.
  if (!palIsError(status) && bytes > sizeof memento) palSetError(&status, kPalErrValueRange);
  // Whole words are read: a byte count of 6 reads 2 words.
  for (uint32_t k = 0; k < (bytes + 3) / 4 && !palIsError(status); ++k) memento[k] = reader.u32();
  // A nonzero count is followed by one status word, which is read only to move the reader past it.
  if (reader.u32()) reader.u32();  // the sender's status

  tDeviceTree *tree = userTree();
  iDevice *device = nullptr;
  if (!palIsError(status)) {
    // newDeviceObject creates the user device if this handle has no object yet.
    device = tree ? tree->newDeviceObject(handle) : nullptr;
    if (!device) palSetError(&status, kPalErrNotFound);
  }

  // One memento of each kind is built on the stack, and the switch points m at the one matching
  // mementoType.
  ev::tDeviceObserverMemento plain(mementoType, nullptr);
  ev::tDeviceStartedMemento started(nullptr);
  ev::tDeviceConfirmStopMemento confirmStop(nullptr);
  ev::tDevicePowerConfirmSuspendMemento confirmSuspend(nullptr, 0);
  ev::tDevicePowerSuspendMemento suspend(nullptr, 0);
  ev::tObserverDeviceAttributeChangedMemento attribute(mementoType, nullptr, 0);
  attribute.attributeEventType = kDevNotSet;
  ev::tDeviceObserverMemento *m = nullptr;
  switch (mementoType) {
    case 1:
    case 2:
    case 34:
    case 35:
    case 38:
    case 39:
      m = &plain;
      break;
    case 32:
      m = &started;
      break;
    case 33:
      m = &confirmStop;
      break;
    case 36:
      m = &confirmSuspend;
      break;
    case 37:
      m = &suspend;
      break;
    default:
      if (mementoType >= 40 && mementoType <= 44) m = &attribute;
      break;
  }
  if (!m) palSetError(&status, kPalErrOutOfRange);
  // The received byte count must cover the chosen memento's serialized size.
  if (m && !palIsError(status) && bytes < m->getSerializedSize()) palSetError(&status, kPalErrValueRange);
  if (m) m->reconstruct(reinterpret_cast<uint8_t *>(memento), m->getSerializedSize(), &status);

  // On success the completion is sent inside transmitUserModeObserverNotification. On failure it
  // is sent below, if the handle and tree are known.
  if (!palIsError(status)) return tree->transmitUserModeObserverNotification(device, &spec, m, &status);
  // The kernel counts the notification until this process completes it.
  if (haveHandle && tree) {
    int32_t completed = 0;
    tree->notifyTreeOfObserversCompletion(handle, 1, &completed);
  }
}

// -------------------------------------------------------- the build's hooks

iDevice *paldev::deviceOfHandle(uint32_t handle) {
  // Creates the device object for an unknown handle, and returns null without a tree.
  tDeviceTree *tree = userTree();
  return tree ? tree->newDeviceObject(handle) : nullptr;
}

// The kernel matches patterns before it sends; a notification names the
// observer it is for.
uint32_t paldev::matchesDevicePattern(const tDevObserverSpecification *, iDevice *) { return 1; }

void paldev::deliver(ev::iDeviceObserverVisitor *visitor, const tDevObserverSpecification *spec, int32_t *status) {
  visitor->_notifyObserver(spec, status);
}

void paldev::completeObserverNotifications(iDeviceTree *tree) {
  if (tree) static_cast<tDeviceTree *>(tree)->notifyTreeOfObserversCompletion(kAnyDevice, 1, nullptr);
}

// The tree is returned even when construction failed, with its status merged into the caller's.
// The caller must check the status and release the tree with palDeleteDeviceTree.
iDeviceTree *palNewDeviceTree(int32_t *status) {
  auto *tree = new tDeviceTree();
  if (!tree) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  palMergeStatus(status, tree->constructionStatus());
  return tree;
}

void palDeleteDeviceTree(iDeviceTree *tree) { delete tree; }
