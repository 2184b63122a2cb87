// The user library's device tree and devices: proxies of the kernel's,
// holding only kernel handles. Every operation that needs the kernel is one
// call of gate interface 6 (palDeviceGate.cpp); the tree keeps one device
// object per handle and delivers the kernel's device notifications to this
// process's observers (palDeviceTree.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv/pal/palDevice.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/palObserver.h"
#include "qv/pal/palSync.h"

class tSoup;
class tDeviceTree;
class tDevStorageAccessor;
struct tDevPendingObserversData;
class iBusManager;

// Soup keys of the tree.
constexpr uint32_t kSoupDeviceObject = palFourCC("pido");
constexpr uint32_t kSoupPendingObservers = palFourCC("podt");

class QV_EXPORT tDevice : public iDevice {
 public:
  tDevice(tDeviceTree *tree, tDevStorageAccessor *accessor, uint32_t handle, int32_t *status);
  ~tDevice() override;
  // From the bus manager's heap.
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p) noexcept;

  void set(tDevAttribute32Bit key, const uint32_t &value, int32_t *status) override;
  void set(tDevAttributeEnumerated key, const tDevEnumeratedAttributes &value, int32_t *status) override;
  void set(tDevAttributeSignal key, const tSSVector<tDevSignal> &value, int32_t *status) override;
  void set(tDevAttributeAddress key, const tSSVector<tDevAddress> &value, int32_t *status) override;
  void set(tDevAttributeOS key, uint32_t length, void *data, int32_t *status) override;
  void set(uint32_t key, const tDevUserData *record, int32_t *status) override;
  void *get(tDevAttributeOS key, int32_t *status) override;
  uint32_t get(tDevAttribute32Bit key, int32_t *status) override;
  tDevEnumeratedAttributes get(tDevAttributeEnumerated key, int32_t *status) override;
  tSSVector<tDevSignal> get(tDevAttributeSignal key, int32_t *status) override;
  tSSVector<tDevAddress> get(tDevAttributeAddress key, int32_t *status) override;
  tDevUserData *get(uint32_t key, int32_t *status) override;
  uint32_t getMasterObject() override { return handle_; }
  iBus *newBusObject(int32_t *status) override;
  void deleteBusObject(iBus *&bus, int32_t *status) override;
  void setString(tDevAttributeString key, const tSSBasicString<char> &value, int32_t *status) override;
  void getString(tDevAttributeString key, tSSBasicString<char> &value, int32_t *status) override;
  void setVectorChar(tDevAttributeVectorChar key, const tSSVector<char> &value, int32_t *status) override;
  tSSVector<char> getVectorChar(tDevAttributeVectorChar key, int32_t *status) override;
  nQVKELD100::iAsynchronousStream *createAsynchronousStream(const nQVKELD100::tStreamParameter &parameter,
                                                            int32_t *status) override;
  nQVKELD100::iIsochronousStream *createIsochronousStream(const nQVKELD100::tStreamParameter &parameter,
                                                          int32_t *status) override;
  void destroyAsynchronousStream(nQVKELD100::iAsynchronousStream *stream, int32_t *status) override;
  void destroyIsochronousStream(nQVKELD100::iIsochronousStream *stream, int32_t *status) override;
  void addObserver(uint32_t kind, void *observer, int32_t *status) override;
  void removeObserver(uint32_t kind, void *observer, int32_t *status) override;
  void getKELDDeviceDescriptor(nQVKELD100::iDescriptor *descriptor, int32_t *status) override;
  void toString(tSSBasicString<char> &text, int32_t *status) override;

  // Gate methods without a slot of their own.
  void buildFromDeviceDescriptor(uint32_t value, tSSDeviceDescriptor *descriptor, int32_t *status);
  tSSDeviceDescriptor *getDeviceDescriptor(int32_t *status);
  uint32_t getWithoutLock(tDevAttribute32Bit key, int32_t *status);
  void set(tDevAttribute64Bit key, const uint64_t &value, int32_t *status);
  void toString(tDevAttribute32Bit key, tSSBasicString<char> &text, int32_t *status);
  void toString(tDevAttributeString key, tSSBasicString<char> &text, int32_t *status);
  void toString(tDevAttributeEnumerated key, tSSBasicString<char> &text, int32_t *status);
  void toString(tDevAttributeAddress key, tSSBasicString<char> &text, int32_t *status);
  void toString(tDevAttributeSignal key, tSSBasicString<char> &text, int32_t *status);
  void toString(tDevAttributeVectorChar key, tSSBasicString<char> &text, int32_t *status);
  // The record under a user-data key (a new allocation the caller frees
  // with delete[]), or null.
  tDevUserData *_get(uint32_t key, int32_t *status);
  // Null removes the value.
  void _set(uint32_t key, const tDevUserData *record, int32_t *status);
  void probePCIBARs(int32_t *status);

  static uint32_t translateNewBusTypeToOldBusType(tDevEnumeratedAttributes code, int32_t *status);
  static tDevEnumeratedAttributes translateOldBusTypeToNewBusType(uint32_t number, int32_t *status);

  const tSSDeviceDescriptor &embeddedDescriptor() const { return descriptor_; }

 private:
  uint32_t handle_;
  tSSDeviceDescriptor descriptor_;
};

class QV_EXPORT tDeviceTree : public iDeviceTree {
 public:
  tDeviceTree();
  ~tDeviceTree() override;
  // From the bus manager's heap.
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p) noexcept;
  int32_t constructionStatus() const { return status_; }

  void addObserver(const tDevObserverSpecification &spec, int32_t *status) override;
  void deleteDeviceObject(iDevice *&device) override;
  void insertDeviceObject(iDevice *device, const iDevice *parent, int32_t *status) override;
  void removeDeviceObject(iDevice *device, int32_t *status) override;
  void removeObserver(const tDevObserverSpecification &spec, int32_t *status) override;
  iDevice *newDeviceObject() override;
  tSSVector<iDevice *> findDeviceObjects(tFindMode mode, const iDevice *pattern, const iDevice *start,
                                         int32_t *status) override;
  void addObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) override;
  void removeObservers(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) override;
  iDevice *retrieveDeviceObject(uint32_t handle, int32_t *status) override;
  void toString(tSSBasicString<char> &text, int32_t *status) override;

  // The one object of a handle (made and filed on first use); null for
  // 0xFFFFFFFF or when it cannot be made.
  iDevice *newDeviceObject(uint32_t handle);
  void deleteDeviceObject(tDevice *&device);
  void destroyDeviceObject(tDevice *device);
  iDevice *_retrieveDeviceObject(uint32_t handle);
  void _registerDeviceObject(uint32_t handle, iDevice *device, int32_t *status);
  void _unregisterDeviceObject(uint32_t handle);
  int32_t registerPendingObserversData(tDevPendingObserversData *p);
  int32_t unregisterPendingObserversData(tDevPendingObserversData *p);
  tDevPendingObserversData *_retrievePendingObserversData(tDevPendingObserversData *p);

  // Delivers a kernel notification to this process's observers (on the
  // kernel-to-user reader thread) and reports the completion.
  void transmitUserModeObserverNotification(iDevice *device, const tDevObserverSpecification *spec,
                                            nQVPAL170::nObserverManager::iMemento *memento, int32_t *status);

  // Gate methods of the tree (interface 6).
  uint32_t newKernelDeviceObject();
  void deleteKernelDeviceObject(uint32_t &handle, uint32_t &result);
  void setDeviceNowAdding(uint32_t value, int32_t *status);
  void notifyTreeOfObserversCompletion(uint32_t handle, uint32_t count, int32_t *status);
  void _addObserverToKernel(const tDevObserverSpecification &spec, int32_t *status);
  void _addObserversToKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status);
  uint32_t specificationExistsInKernel(const tDevObserverSpecification &spec, int32_t *status);
  void _removeObserverFromKernel(const tDevObserverSpecification &spec, int32_t *status);
  void _removeObserversFromKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status);

  // Platform hooks; nothing to do in this library.
  void _startOS(int32_t *) {}
  void _stopOS() {}
  void _registerDeviceObjectWithOS(iDevice *, uint32_t &handled, int32_t *) { handled = 0; }
  void _unregisterDeviceObjectWithOS(iDevice *, int32_t *) {}
  void _buildTree(uint32_t, const uint32_t *, int32_t *) {}
  void _locateAndInsertSSMDevices(int32_t *) {}
  void _deviceNowAddingSyncClose() {}

 private:
  void *reserved0_ = nullptr;
  uint32_t constructing_ = 1;
  uint32_t destroying_ = 0;
  int32_t status_ = 0;
  iSync *storeLock_ = nullptr;
  iSync *observerLock_ = nullptr;
  iSync *observerEvent_ = nullptr;
  void *reserved1_[2] = {};
  tSoup *soup_ = nullptr;
  nQVPAL170::nObserverManager::tObserverManager *observers_ = nullptr;
  iBusManager *busManager_ = nullptr;
  void *reserved2_ = nullptr;
};

// Gate form of an observer specification: u32 type, u32 count 1, the 32- or
// 48-byte record. Sizes of the record by type (0: a type without one).
uint32_t devSpecificationSize(uint32_t type);
void _marshalltDevObserverSpecification(tGrowableBufferWriter &writer, const tDevObserverSpecification &spec,
                                        int32_t *status);
// The first record inside the message (no copy; it may sit at a 4-byte
// boundary only, so read it through memcpy), now describing an observer of
// this process; the reader moves past every record. Null for a type
// without a record, count 0 (both words consumed) or a failed status.
tDevObserverSpecification *_unMarshalltDevObserverSpecificationPointerNoNeedToDelete(tGrowableBufferReader &reader,
                                                                                     int32_t *status);
// A copy of the record's 32 or 48 bytes (delete it); null and -50352 when
// it cannot be had.
tDevObserverSpecification *makeCopyOfObserverSpecification(const tDevObserverSpecification *spec, int32_t *status);

// The user data a device's storage holds, one node per item (from the bus
// manager's heap); devFreeStorageItems frees nodes and records.
struct tDevStorageItem {
  tDevStorageItem *next;
  uint32_t key;
  tDevUserData *data;  // allocated with new[], owned by the node
};
QV_EXPORT void devFreeStorageItems(tDevStorageItem *&items);

// Where a device's user data is stored outside the kernel. Each record
// access hands over a record allocated with new[] (or null at the end).
class QV_EXPORT tDevStorageAccessor {
 public:
  static constexpr uint32_t kRetrieveItem = 10;
  static constexpr uint32_t kEndOfEnumeration = 12;
  virtual ~tDevStorageAccessor();
  // Item index of the device's storage for the operation; key and status
  // of the item out. Its only slot besides the destructors: implementations
  // bind to it by name, so nothing relies on its slot number.
  virtual tDevUserData *access(tDevice *device, uint32_t index, uint32_t &key, int32_t &itemStatus,
                               uint32_t operation) = 0;
  // Every item of the device, in storage order; items whose own status is
  // an error are left out. Null device: -50004.
  tDevStorageItem *retrieveAll(tDevice *device, int32_t *status);
};
QV_EXPORT void devDeleteDevStorageAccessor(tDevStorageAccessor *accessor);

// The kernel-to-user handler of device notifications (interface 0,
// method 0), installed while a tree exists.
void devObserverNotificationHandler(tGrowableBufferReader &reader, int32_t &status);
