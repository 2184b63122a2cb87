// The kernel device object and the kernel device tree: typed attribute
// tables with hooks, device settings, user data and OS attributes; handles,
// the node structure, finds, insertion with its host buses and start-up,
// removal, device identity and the delivery of device events to kernel
// observers.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "qv/pal/palBusManager.h"
#include "qv/pal/palKeld.h"
#include "qv/pal/palObserver.h"

class tDevice;
class tDeviceTree;
struct tDevTreeNode;
struct tBusWindowDescriptor;
class tUnsupportedDeviceAccessor;

// The notifications one process has still to complete for one device.
struct tDevPendingObserversData {
  uint64_t process;
  uint32_t count;
  uint32_t handle;
};
constexpr uint32_t kSoupPendingObservers = palFourCC("podt");

constexpr uint32_t kSettingDefault = 0x0DEFA017;
constexpr uint32_t kSettingUser = palFourCC("user");

struct tDeviceSetting {
  uint32_t origin = kSettingDefault;
  uint32_t value = 0;
};
// Numbers (1-based) of the device's settings.
enum : uint32_t {
  kSettingGeographicInHardware = 1,
  kSettingClassA = 2,
  kSettingRetry = 3,  // VORN retry; 0xFFFFFFFF: none
  kSettingRetrySMP = 4,
  kSettingClassB = 5,
  kSettingPreferredWindow = 6,  // 1-based absolute window number; 0: none
  kSettingStopAbortTimer = 7,
  kSettingFifoFix = 8,
  kSettingSnapshotForceDAR = 9,
};

// One attribute: value, fallback, flags, access bits (1 internal read,
// 2 read, 4 internal write, 8 public write) and hooks.
template <class V>
struct tDevAttributeEntry {
  typedef V (*tGetHook)(tDevice *device, V *value, int32_t *status);
  typedef void (*tSetHook)(tDevice *device, V *value, int32_t *status);
  uint32_t key;
  V value;
  V fallback;
  uint8_t changed;
  uint8_t atDefault;
  uint8_t access;
  tGetHook preGet, postGet;
  tSetHook preSet, postSet;
};

template <class V>
struct tDevAttributeTable {
  std::vector<tDevAttributeEntry<V>> entries;
  V notFound;
  tDevAttributeEntry<V> *find(uint32_t key) {
    for (auto &e : entries)
      if (e.key == key) return &e;
    return nullptr;
  }
};

class QV_EXPORT tDevice : public iDevice {
 public:
  tDevice(tDeviceTree *tree, uint32_t handle, int32_t *status);
  ~tDevice() override;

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
  // The text of one attribute, appended.
  void toString(tDevAttribute32Bit key, tSSBasicString<char> &text, int32_t *status);
  void toString(tDevAttributeString key, tSSBasicString<char> &text, int32_t *status);
  void toString(tDevAttributeEnumerated key, tSSBasicString<char> &text, int32_t *status);
  void toString(tDevAttributeAddress key, tSSBasicString<char> &text, int32_t *status);
  void toString(tDevAttributeSignal key, tSSBasicString<char> &text, int32_t *status);
  void toString(tDevAttributeVectorChar key, tSSBasicString<char> &text, int32_t *status);
  // "<product name> (serial num:%x)", or the signature in quotes without a
  // serial number; for log lines.
  void _getDisplayName(tSSBasicString<char> &text);

  uint64_t get(tDevAttribute64Bit key, int32_t *status);
  void set(tDevAttribute64Bit key, uint64_t value, int32_t *status);
  uint32_t getWithoutLock(tDevAttribute32Bit key, int32_t *status);
  void setWithoutNotification(tDevAttribute32Bit key, uint32_t value, int32_t *status);
  void _setU32(uint32_t key, uint32_t value, int32_t *status);
  void _setEnumeratedInternal(uint32_t key, uint32_t value, int32_t *status);
  void _setSignalInternal(uint32_t key, const tSSVector<tDevSignal> &value, int32_t *status);
  void _setAddressInternal(uint32_t key, const tSSVector<tDevAddress> &value, int32_t *status);
  tDevUserData *_get(uint32_t key, int32_t *status);
  void _set(uint32_t key, const tDevUserData *record, int32_t *status);
  void _setOSDefaults(int32_t *status);
  // Applies the OS's configuration of the device (the platform's reader;
  // without one -50256).
  void _readConfigurationFromOS(int32_t *status);
  // The embedded descriptor, refreshed from the attributes; it stays the
  // device's and the next refresh overwrites it.
  tSSDeviceDescriptor *getDeviceDescriptor(int32_t *status);
  void _refreshDeviceDescriptor(int32_t *status);
  // Sets the attributes from a descriptor and keeps a copy of it. Only a
  // descriptor made in the kernel (fromKernel set) gives OS attributes
  // ('osdi', 'osmi', 'osdo') and the two name texts of a 1394 location,
  // whose addresses are followed when not null.
  void buildFromDeviceDescriptor(uint32_t osHandle, const tSSDeviceDescriptor *descriptor, int32_t *status,
                                 uint32_t fromKernel = 1);
  void notifyObserversOfBusReset(uint32_t count, int32_t *status);
  // The window numbering a bus flavor saved (null: none); the device keeps
  // it. Setting replaces and frees the one held and takes the new one.
  tBusWindowDescriptor *_getWindowDescriptor() { return windowDescriptor_; }
  void _setWindowDescriptor(tBusWindowDescriptor *descriptor, int32_t *status);
  static uint32_t matchesPattern(tDevice *pattern, tDevice *device);
  static uint32_t translateOldBusTypeToNewBusType(uint32_t old, int32_t *status);
  static uint32_t translateNewBusTypeToOldBusType(uint32_t type, int32_t *status);

  // Tree state (kept by the tree).
  bool attached() const { return node_ && !detached_; }
  tDeviceSetting settings[9];
  tDeviceTree *tree_;
  tDevTreeNode *node_ = nullptr;
  tDevTreeNode *detached_ = nullptr;  // the subtree kept while removed
  uint32_t inserted_ = 0;
  uint32_t busy_ = 0;
  uint32_t deletePending_ = 0;
  uint64_t remover_ = 0;
  uint32_t building_ = 0;
  // Gate calls holding the device, and whether the tree has let it go
  // meanwhile (both under the tree's handle lock).
  uint32_t gateHolds_ = 0;
  uint32_t released_ = 0;
  // The process that made the device through the gate and still holds it
  // (0: none; under the tree's handle lock).
  uint64_t maker_ = 0;
  // Made through the gate (not by the kernel), and its maker's user, whose
  // share of gate devices and user data it counts in (under the handle lock).
  uint32_t madeByGate_ = 0;
  uint32_t makerUid_ = 0;
  uint32_t chargedUserData_ = 0;
  // What each user process still owes on this device (under lock()).
  std::vector<tDevPendingObserversData *> pending_;
  void lock();
  void unlock();
  nQVKELD100::iStreamFactory *streamFactory_ = nullptr;

 private:
  friend struct tDevHooks;
  template <class V>
  V readEntry(tDevAttributeTable<V> &table, uint32_t key, int32_t *status);
  template <class V>
  void writeEntry(tDevAttributeTable<V> &table, uint32_t key, const V &value, uint8_t access, int32_t *status);
  template <class V>
  void registerAttribute(tDevAttributeTable<V> &table, uint32_t key, const V &initial, int32_t *status,
                         typename tDevAttributeEntry<V>::tGetHook preGet = nullptr,
                         typename tDevAttributeEntry<V>::tSetHook preSet = nullptr,
                         typename tDevAttributeEntry<V>::tSetHook postSet = nullptr, uint8_t access = 15);
  uint32_t settingsSummary() const;
  void writeSummary(uint32_t value);
  void portReparent(int32_t *status);

  void buildLocation(const tSSDeviceDescriptor &d, uint32_t fromKernel, int32_t *status);

  uint32_t handle_;
  tSSDeviceDescriptor descriptor_{};
  tLock *lock_ = nullptr;
  iSync *observerLock_ = nullptr;
  nQVPAL170::nObserverManager::tObserverManager *observers_ = nullptr;
  tDevAttributeTable<uint32_t> t32_;
  tDevAttributeTable<uint64_t> t64_;
  tDevAttributeTable<uint32_t> tEnum_;
  tDevAttributeTable<tSSVector<tDevSignal>> tSignal_;
  tDevAttributeTable<tSSVector<tDevAddress>> tAddress_;
  tDevAttributeTable<tSSVector<char>> tString_;  // the text without its terminator
  tDevAttributeTable<tSSVector<char>> tVector_;
  struct tUserDataNode {
    uint32_t key;
    tDevUserData *record;
  };
  std::vector<tUserDataNode> userData_;
  tBusWindowDescriptor *windowDescriptor_ = nullptr;
};

// Platform steps of the tree's construction and destruction (what the
// platform supplies: INF collection, PCI bridges, the OS registration). A hook
// left null succeeds and does nothing.
struct tDeviceTreePlatform {
  void (*createInfCollection)(int32_t *status) = nullptr;
  void (*locateAndInsertPCIBridges)(tDeviceTree *tree, int32_t *status) = nullptr;
  void (*startOS)(tDeviceTree *tree, int32_t *status) = nullptr;
  void (*stopOS)(tDeviceTree *tree) = nullptr;
  void (*destroyInfCollection)() = nullptr;
  // Reads the OS's configuration of a device into it; null: none (-50256).
  void (*readConfiguration)(tDevice *device, int32_t *status) = nullptr;
  // The stream factory of a device by its bus type; null: the unsupported one.
  nQVKELD100::iStreamFactory *(*createStreamFactory)(iDevice *device, uint32_t busType, int32_t *status) = nullptr;
  // Points a USB device's KELD device descriptor (a proxy) at the device's own.
  void (*fillUSBDeviceDescriptor)(iDevice *device, nQVKELD100::iUSBDeviceDescriptor *descriptor,
                                  int32_t *status) = nullptr;
};
QV_EXPORT void deviceTreeSetPlatform(const tDeviceTreePlatform &platform);
const tDeviceTreePlatform &deviceTreePlatform();

struct tDevTreeNode {
  tDevice *device;
  tDevTreeNode *self;
  tDevTreeNode *firstChild;
  tDevTreeNode *prevSibling;
  tDevTreeNode *nextSibling;
  tDevTreeNode *parent;
};

class QV_EXPORT tDeviceTree : public iDeviceTree {
 public:
  tDeviceTree();
  ~tDeviceTree() override;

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

  int32_t constructionStatus() const { return status_; }
  tDevice *_retrieveDeviceObject(uint32_t handle);
  // The device of a handle, held for a gate call until released: a release
  // of the device meanwhile only unfiles its handle, and the last holder
  // destroys it. Null for 0, 0xFFFFFFFF and unknown handles.
  tDevice *_holdDeviceObject(uint32_t handle);
  void _releaseHeldDeviceObject(tDevice *device);

  // Gate methods 6.0, 6.3 and 6.2: a new device's handle, held by the
  // calling process (0xFFFFFFFF on failure, or when the process already
  // holds kMaxProcessDevices); the release of a handle under the tree lock,
  // refs answering what the calling process still owes on the device;
  // nothing.
  static constexpr uint32_t kMaxProcessDevices = 4096;
  // One user's processes together hold no more gate devices than one
  // process may, and no more user data than kMaxUserData bytes (the
  // administrator is not bounded).
  static constexpr uint32_t kMaxUserDevices = kMaxProcessDevices;
  static constexpr uint64_t kMaxUserData = 16u << 20;
  // Whether the calling process may change, remove or release the device:
  // one made through the gate only its maker, one the kernel made only an
  // administrator (and a release never).
  bool _mayChange(tDevice *device, bool release);
  // Charges a change of user-data bytes on a device to its maker's user;
  // false (nothing charged) past the user's share.
  bool _chargeUserData(tDevice *device, int64_t bytes);
  uint32_t userDeviceCount(uint32_t uid);
  // Observers one user's processes may have filed together (the
  // administrator and the kernel are not bounded).
  static constexpr uint32_t kMaxUserObservers = 4096;
  uint32_t userObserverCount(uint32_t uid);
  uint32_t newKernelDeviceObject();
  void deleteKernelDeviceObject(uint32_t &handle, uint32_t &refs);
  // The end of a process: the devices it made through the gate and still
  // holds are released as 6.3 would, those in the tree removed first.
  void _releaseProcessDevices(uint64_t process);
  // How many devices a process holds through the gate.
  uint32_t processDeviceCount(uint64_t process);
  void setDeviceNowAdding(uint32_t value, int32_t *status);
  void _lock();
  void _unlock();
  // Sends an attribute-changed event (kind 40-44) for an attached device.
  void _notifyAttributeChanged(tDevice *device, uint32_t kind, uint32_t key, int32_t *status);
  uint32_t deviceCount() const { return handles_ ? handles_->size() : 0; }

  // Completions owed by user processes: a released device is destroyed only
  // once no process owes any.
  void registerPendingObservers(tDevice *device, uint64_t process, uint32_t count, int32_t *status);
  void unregisterPendingObservers(tDevice *device, uint64_t process, uint32_t count, int32_t *status);
  uint32_t getPendingObserverCount(tDevice *device);
  uint32_t hasNoPendingObservers(tDevice *device);
  // Builds a device from each legacy descriptor id, once (count 0 only
  // marks the tree built).
  void buildTree(uint32_t count, const uint32_t *ids, int32_t *status);
  // Takes a PCI device at the same place as device out of the tree.
  void removeDuplicateDeviceIfPresent(tDevice *device, int32_t *status);
  uint32_t isBuilt() const { return built_; }

  // The calling process has completed count notifications of the device
  // (0xFFFFFFFF: all it owes on every device).
  void notifyTreeOfObserversCompletion(uint32_t handle, uint32_t count, int32_t *status);

  // Power: the device and its subtree went down (value 10 doze, 0 off) or
  // came back (100); the power attribute's high word is the phase (0
  // normal, 1 suspend queried, 2 suspended). Suspends and queries reach the
  // subtree's observers bottom-up, restores and cancels top-down. The
  // queries answer whether every observer agreed (1 where nothing is asked).
  uint32_t queryDeviceObjectForSuspend(iDevice *device, uint32_t state, int32_t *status);
  void suspendDeviceObject(iDevice *device, uint32_t state, int32_t *status);
  void restoreDeviceObject(iDevice *device, int32_t *status);
  // Stop: the stop attribute's high word is 1 while a stop is asked for.
  uint32_t queryDeviceObjectForStop(iDevice *device, int32_t *status);
  void cancelDeviceStop(iDevice *device, int32_t *status);
  // Observers that know only insertion and removal hear a suspend as a
  // removal and a restore as an insertion; no attribute changes.
  void suspendDeviceObjectForLegacyObservers(iDevice *device, uint32_t state, int32_t *status);
  void restoreDeviceObjectForLegacyObservers(iDevice *device, int32_t *status);

  // Delivers an event about the memento's device: mode 0 to the device's
  // observers only, 1 to its subtree bottom-up, 2 top-down. Called with the
  // tree lock held; an error below the device arrives as a warning.
  void _notifyObservers(nQVPAL170::nDeviceEvents::tDeviceObserverMemento *memento, int32_t *status, uint32_t mode);
  // Sends one event to a user observer's process over its kernel-to-user
  // channel, without waiting; the channel's failure comes back in status.
  void _transmitObserverNotification(tDevice *device, const tDevObserverSpecification *spec,
                                     nQVPAL170::nDeviceEvents::tDeviceObserverMemento *memento, int32_t *status);
  // Observers of user processes (gate 6.7-6.11): filed in the tree and in
  // the process's record of the bus manager, which removes them when the
  // process ends.
  void _addObserverToKernel(const tDevObserverSpecification &spec, int32_t *status);
  void _addObserversToKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status);
  uint32_t specificationExistsInKernel(const tDevObserverSpecification &spec, int32_t *status);
  void _removeObserverFromKernel(const tDevObserverSpecification &spec, int32_t *status);
  void _removeObserversFromKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status);

 private:
  void lockTree();
  void unlockTree();
  void _insertDeviceObject(tDevice *device, tDevice *parent, int32_t *status);
  void _removeDeviceObject(tDevice *device, int32_t *status);
  void _deleteKernelDeviceObject(uint32_t &handle, uint32_t *refs = nullptr);
  void releaseUnlocked(tDevice *&device);
  // A new device held by maker (0: the kernel), its handle in madeHandle.
  tDevice *makeDevice(uint64_t maker, uint32_t *madeHandle = nullptr, uint32_t uid = 0);
  void destroyDeviceObject(tDevice *device);
  void dropMaker(tDevice *device);
  void _addHostBuses(int32_t *status);
  void _insertHostBusFor(tDevice *device, int32_t *status);
  void _startDevice(tDevice *device, int32_t *status);
  // Releases the device's stream factory and gives it the one of busType.
  void _giveStreamFactory(tDevice *device, uint32_t busType);
  // On a device with an INF entry (or without an INF database): makes and
  // releases its bus object, whose flavor starts the device, and takes the
  // serial number the bus reports.
  void _startBusObject(tDevice *device);
  void _updateSignature(tDevice *device, int32_t *status);
  void sendStarted(tDevice *device, bool subtree, int32_t *status);
  void sendRemoved(tDevice *device, bool subtree, int32_t *status);
  // Reports an existing device to a newly added inserted (2) or started
  // (32) observer.
  void _catchUpObserver(tDevice *device, const tDevObserverSpecification *spec, int32_t *status);
  // Takes the tree lock and waits until the device's subtree is idle; false
  // (lock released) for a null device or one not in the tree.
  bool beginTransition(tDevice *device, int32_t *status);
  // Writes a 64-bit attribute on the device and every device below it.
  void setSubtree(tDevice *device, tDevAttribute64Bit key, uint64_t value, int32_t *status);
  void destroyRemoved(nQVPAL170::nDeviceEvents::tWrapper *wrapper);
  void lowerBusy(tDevice *device);
  void _waitForDeviceRefcountToGoToZero(tDevice *device);
  tDevTreeNode *insertNode(tDevice *device, tDevTreeNode *parent, int32_t *status);

  uint32_t built_ = 0;
  uint32_t constructing_ = 0;
  uint32_t destroying_ = 0;
  int32_t status_ = 0;
  iSync *handleLock_ = nullptr;
  iSync *treeLock_ = nullptr;
  iSync *useEvent_ = nullptr;  // set when a busy count drops to zero
  iSync *nowAdding_ = nullptr;                     // the device-now-adding mutex (nothing takes it in the kernel)
  tUnsupportedDeviceAccessor *storage_ = nullptr;  // the per-device store (none in the kernel)
  tDevTreeNode *root_ = nullptr;
  nQVPAL170::nObserverManager::tObserverManager *observers_ = nullptr;
  tSSTokenManager<tDevice *> *handles_ = nullptr;
  tSoup *pendingSoup_ = nullptr;
  // Per process: the devices it holds through the gate, and whether its
  // refusal at the limit was logged (under the handle lock).
  struct tProcessDevices {
    uint32_t count = 0;
    uint32_t refused = 0;
  };
  std::map<uint64_t, tProcessDevices> processDevices_;
  // Per non-administrator user: gate devices held, user-data bytes on them,
  // and whether its refusal was logged (under the handle lock).
  struct tUserDevices {
    uint32_t count = 0;
    uint32_t refused = 0;
    uint64_t userData = 0;
  };
  std::map<uint32_t, tUserDevices> userDevices_;
  void _uncharge(tDevice *device);
  // Per non-administrator user: observers filed, and whether its refusal
  // was logged (under the tree lock).
  struct tUserObservers {
    uint32_t count = 0;
    uint32_t refused = 0;
  };
  std::map<uint32_t, tUserObservers> userObservers_;
  bool chargeObserver(const tDevObserverSpecification &spec);
  void unchargeObserver(const tDevObserverSpecification &spec);
};

// Dotted IPv4 text of a host-order address (highest byte first), and back:
// 0 and -50017 for a text that is not an address.
QV_EXPORT tSSBasicString<char> _ipv4AddressToString(uint32_t address);
QV_EXPORT uint32_t _ipv4AddressFromString(const char *text, int32_t *status);

// Device identity: the 64-bit identifier and the signature text (form 1,
// or the numeric form 0).
// Power transitions by device handle for the kernel host's control socket:
// operation 0 suspends to state, 1 restores.
extern "C" QV_EXPORT int32_t palkernDevicePower(uint32_t handle, uint32_t operation, uint32_t state);

QV_EXPORT uint64_t deviceMakeSignature(tDevice *device, tSSBasicString<char> &text, uint32_t form, int32_t *status);
