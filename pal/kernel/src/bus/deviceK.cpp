// The kernel device object: attribute tables and their hooks, settings,
// user data and OS attributes, pattern comparison.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "palDevMem.h"
#include "qv/pal/kernel/busObjectK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/pimmPackageK.h"
#include "qv/pal/palThread.h"

#include "devicePrivK.h"

namespace {

// Warnings only into a clean status.
void warn(int32_t *status, int32_t code) {
  // Only a null or still-zero status is left alone, so a warning never overwrites an earlier error
  // or an earlier warning.
  if (status && *status == 0) *status = code;
}

tSSVector<char> textOf(const char *s) {
  tSSVector<char> v;
  while (*s) v.append(*s++);
  return v;
}

template <class T>
bool sameVector(const tSSVector<T> &a, const tSSVector<T> &b) {
  // Equal sizes are required first; the zero-size case returns true before memcmp, so two empty
  // vectors match whatever their data pointers are.
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0);
}
// These overloads let tableMatches compare scalar tables by value and vector tables byte for byte
// with the same loop.
bool sameValue(uint32_t a, uint32_t b) { return a == b; }
template <class T>
bool sameValue(const tSSVector<T> &a, const tSSVector<T> &b) {
  return sameVector(a, b);
}

// Only pattern entries that have been written take part, so a pattern on which nothing was set
// matches any device; each written entry must exist in the device table with an equal value.
template <class V>
bool tableMatches(tDevAttributeTable<V> &pattern, tDevAttributeTable<V> &device) {
  for (auto &e : pattern.entries) {
    if (e.atDefault) continue;
    auto *d = device.find(e.key);
    if (!d || !sameValue(e.value, d->value)) return false;
  }
  return true;
}

}  // namespace

// The hooks of the registered attributes.
struct tDevHooks {
  // Used as the preGet hook of kDevU32AttrUnsupported; the error it sets makes readEntry answer
  // the entry's fallback instead of the stored value.
  static uint32_t failRead(tDevice *, uint32_t *, int32_t *status) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  static void refresh(tDevice *d, uint32_t *, int32_t *status) { osRefresh(d, status); }
  // A socket change refreshes the OS description only on " pci", " vxi" and "pccd" buses; on other
  // buses it is just stored.
  static void refreshSocket(tDevice *d, uint32_t *, int32_t *status) {
    uint32_t type = d->get(kDevEnumAttrBusType, nullptr);
    if (type == k(" pci") || type == k(" vxi") || type == k("pccd")) osRefresh(d, status);
  }
  // The OS-side description follows the device while it is in the tree.
  static void osRefresh(tDevice *d, int32_t *status) {
    // Skips the refresh when the caller's status already holds an error, while the constructor is
    // still running (building_), or when the device is not in a tree.
    if ((status && palIsError(*status)) || d->building_ || !d->attached()) return;
    int32_t s = 0;
    // get(kDevOSAttrHandle) hands back a heap copy of the stored bytes, which is freed below
    // whether or not it was used.
    auto *osao = static_cast<uint32_t *>(d->get(kDevOSAttrHandle, &s));
    if (osao && *osao) {
      int32_t refreshed = 0;
      // The status of the descriptor refresh is kept apart and dropped; only the result of handing
      // the descriptor to _ssSetDeviceBusInfo reaches the caller.
      d->_refreshDeviceDescriptor(&refreshed);
      palMergeStatus(status, _ssSetDeviceBusInfo(*osao, &d->descriptor_));
    }
    _memDelete(osao);
  }
  // As the preSet hook of the class attribute it sees the incoming class before it is stored. Only
  // settings whose origin is still kSettingDefault change, and settings are indexed by number
  // minus one; e.g. class "gpib" sets the stop-abort timer to 0 and class B to 1, unless either
  // was set from elsewhere.
  static void classDefaults(tDevice *d, uint32_t *value, int32_t *) {
    auto setTo = [d](int i, uint32_t v) {
      if (d->settings[i - 1].origin == kSettingDefault) d->settings[i - 1].value = v;
    };
    uint32_t c = *value;
    if (c == k(" daq") || c == k("daqx")) {
      setTo(kSettingGeographicInHardware, 1), setTo(kSettingClassA, 1), setTo(kSettingClassB, 1),
          setTo(kSettingPreferredWindow, 3);
    } else if (c == k(" vxi")) {
      setTo(kSettingClassB, 1), setTo(kSettingClassA, 1);
    } else if (c == k("gpib")) {
      setTo(kSettingStopAbortTimer, 0), setTo(kSettingClassB, 1);
    } else if (c == k("ndvc")) {
      setTo(kSettingClassB, 1);
    }
  }
  // Vetoes the write by setting an error, which makes writeEntry keep the old value, unless the
  // bus type is " pci" or " usb".
  static void transferSpeed(tDevice *d, uint32_t *, int32_t *status) {
    uint32_t type = d->get(kDevEnumAttrBusType, nullptr);
    if (type != k(" pci") && type != k(" usb")) palSetError(status, kPalErrNotSupported);
  }
  // Shared postSet hook for the address and signal lists; it ignores the new value and only
  // refreshes the OS description.
  template <class V>
  static void refreshList(tDevice *d, V *, int32_t *status) {
    osRefresh(d, status);
  }
  // After a DMA-channel write succeeds, the same list is copied into the DMA-request attribute,
  // then the OS description is refreshed.
  static void dmaChannels(tDevice *d, tSSVector<tDevSignal> *value, int32_t *status) {
    if (status && palIsError(*status)) return;
    d->set(kDevSignalAttrDMARequests, *value, status);
    osRefresh(d, status);
  }
  // Serial and parallel ports of a host bus take their setting from the
  // platform (which answers nothing here).
  static bool portSetting(tDevice *d, uint32_t *setting, int32_t *status) {
    // Returns false, leaving the stored list in place, when an error is pending or any condition
    // below fails.
    if (status && palIsError(*status)) return false;
    uint32_t bridge = d->get(kDevEnumAttrBridgeType, nullptr), kind = 0;
    // Serial bridge types select kind 3 and "1284" selects kind 2; e.g. bridge " 485" with bridge
    // number 2 on a "host" bus whose host variant is unset asks the platform for kind 3, number 2.
    if (bridge == k(" 232") || bridge == k(" 422") || bridge == k(" 423") || bridge == k(" 485")) kind = 3;
    if (bridge == k("1284")) kind = 2;
    uint32_t number = d->get(kDevU32AttrBridgeNumber, nullptr);
    if (!kind || d->get(kDevEnumAttrBusType, nullptr) != k("host") ||
        d->get(kDevEnumAttrHostVariant, nullptr) != kDevNotSet || number == 0)
      return false;
    // The 16 bytes cleared here are the four uint32_t words that ioSpace and interrupts pass in.
    memset(setting, 0, 16);
    palMergeStatus(status, ssGetPortSetting(kind, number, setting));
    return !(status && palIsError(*status));
  }
  // As a preGet hook its result replaces the stored value in readEntry, so a port that qualifies
  // reads one range built from words 1 and 2 of the platform setting.
  static tSSVector<tDevAddress> ioSpace(tDevice *d, tSSVector<tDevAddress> *value, int32_t *status) {
    uint32_t s[4];
    if (!portSetting(d, s, status)) return *value;
    tSSVector<tDevAddress> v;
    if (!v.append({0, 0, s[1], s[2]})) palSetError(status, kPalErrMemoryFull);
    return v;
  }
  // Same as ioSpace, but the single signal is built from word 0 of the platform setting.
  static tSSVector<tDevSignal> interrupts(tDevice *d, tSSVector<tDevSignal> *value, int32_t *status) {
    uint32_t s[4];
    if (!portSetting(d, s, status)) return *value;
    tSSVector<tDevSignal> v;
    if (!v.append({0, s[0]})) palSetError(status, kPalErrMemoryFull);
    return v;
  }
  // The slot path: one byte per node from the device up to its host bus
  // (host buses give their host bridge number, others socket << 3 | function),
  // then the uniquifier.
  static tSSVector<char> slotPath(tDevice *d, tSSVector<char> *, int32_t *status) {
    tSSVector<char> path;
    if (d->attached()) {
      // Walks from the device's own node up through the parents and stops at a "root" bus or at a
      // node without a device; e.g. socket 2, function 1 gives byte (2 << 3) | 1 = 17.
      for (tDevTreeNode *n = d->node_; n && n->device; n = n->parent) {
        tDevice *x = n->device;
        uint32_t type = x->get(kDevEnumAttrBusType, status);
        if (type == k("root")) break;
        if (type == k("host"))
          path.append(char(x->get(kDevU32AttrHostBridgeNumber, status)));
        else
          path.append(char((x->get(kDevU32AttrSocket, status) << 3) | x->get(kDevU32AttrFunction, status)));
      }
    }
    // The bytes of the tVector_ entry with key 1 are appended after the walked nodes; a device
    // that is not attached yields only these bytes.
    auto *u = d->tVector_.find(1);
    for (uint32_t i = 0; u && i < u->value.size(); ++i) path.append(u->value[i]);
    // append failures are checked once, at the end, through allocationFailed().
    if (path.allocationFailed()) palSetError(status, kPalErrMemoryFull);
    return path;
  }
  static void frozen(tDevice *d, tSSVector<char> *, int32_t *status) {
    // Once inserted_ is set, writes to the slot path and its uniquifier are rejected, so both stay
    // fixed while the device is in the tree.
    if (d->inserted_) palSetError(status, kPalErrUnknownKey);
  }
};

// The settings array is indexed by setting number minus one. Retry starts at 0xFFFFFFFF, which
// settingsSummary counts as off.
tDevice::tDevice(tDeviceTree *tree, uint32_t handle, int32_t *status) : tree_(tree), handle_(handle) {
  settings[kSettingRetry - 1].value = 0xFFFFFFFF;
  settings[kSettingStopAbortTimer - 1].value = 1;
  // Each table's notFound value is what readEntry answers for a key that was never registered, and
  // registerAttribute copies it in as each entry's fallback.
  t32_.notFound = 0;
  t64_.notFound = 0;
  tEnum_.notFound = kDevNotSet;
  tString_.notFound = textOf("????");
  putU32(descriptor_, kDevDescBusType, kDevOldBusNotSet);
  putU32(descriptor_, kDevDescBridgeType, kDevOldBusNotSet);
  putU32(descriptor_, kDevDescUninterpretedCode, kDevNotSet);
  putU32(descriptor_, kDevDescClass, kDevNotSet);
  int32_t s = 0;
  observers_ = new (std::nothrow) nQVPAL170::nObserverManager::tObserverManager(4, &s);
  if (!observers_) s = kPalErrMemoryFull;
  // With a null status, or when the observer manager could not be made, construction stops here;
  // lock() and unlock() test lock_, so they are harmless on such an object.
  if (!status || palIsError(s)) {
    palSetError(status, s);
    return;
  }
  lock_ = new tLock(status);
  if (!lock_ || palIsError(*status)) {
    delete lock_;
    lock_ = nullptr;
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  // The ISR-species lock guards the observer groups in addObserver, removeObserver and
  // notifyObserversOfBusReset; lock_ guards the attribute tables.
  iSync::tParam isr;
  isr.species = iSync::kSpeciesIsrLock;
  observerLock_ = syncOpen(isr, status);

  // r32 grants all four access bits (15) by default. Reads need bit 2, public set() passes 8, and
  // the internal setters pass 4.
  auto r32 = [&](uint32_t key, uint32_t v, tDevAttributeEntry<uint32_t>::tGetHook pre = nullptr,
                 tDevAttributeEntry<uint32_t>::tSetHook post = nullptr,
                 uint8_t access = 15) { registerAttribute(t32_, key, v, status, pre, nullptr, post, access); };
  auto rEnum = [&](uint32_t key, uint32_t v, tDevAttributeEntry<uint32_t>::tSetHook pre = nullptr) {
    registerAttribute(tEnum_, key, v, status, nullptr, pre);
  };
  const uint32_t kNot = kDevNotSet, kPal = k("pal!");
  // Every registration returns early once status holds an error, so after the first failure the
  // remaining attributes are simply not registered.
  r32(kDevU32AttrHandle, handle);
  rEnum(kDevEnumAttrBusType, kNot), rEnum(kDevEnumAttrBusVariant, k("pure")), rEnum(kDevEnumAttrHostVariant, kNot);
  r32(kDevU32AttrBusNumber, 0, nullptr, tDevHooks::refresh);
  rEnum(kDevEnumAttrEnumerator, kPal), rEnum(kDevEnumAttrBridgeType, kNot);
  r32(kDevU32AttrBridgeNumber, 0);
  rEnum(kDevEnumAttrChildEnumerator, kPal);
  r32(kDevU32AttrSocket, 0, nullptr, tDevHooks::refreshSocket), r32(kDevU32AttrFunction, 0),
      r32(kDevU32AttrRevision, 0), r32(kDevU32AttrSlot, 0xFFFFFFFF), r32(kDevU32AttrChassis, 0xFFFFFFFF);
  rEnum(kDevEnumAttrByteOrder, kDevByteOrderNative);
  for (uint32_t key : {kDevU32Attr1394Generation, kDevU32Attr1394SpecNumber, kDevU32Attr1394SpecVersion,
                       kDevU32Attr1394SpecSubversion, kDevU32Attr1394BaseAddress})
    r32(key, 0);
  rEnum(kDevEnumAttrMaxTransferSpeed, kNot), rEnum(kDevEnumAttrTransferSpeed, kNot, tDevHooks::transferSpeed),
      rEnum(kDevEnumAttrMaxLinkWidth, kNot), rEnum(kDevEnumAttrLinkWidth, kNot);
  for (uint32_t key :
       {kDevU32AttrVendor, kDevU32AttrActualVendor, kDevU32AttrProduct, kDevU32AttrActualProduct,
        kDevU32AttrSubsystemVendor, kDevU32AttrSubsystemProduct, kDevU32AttrSerialLow, kDevU32AttrSerialHigh})
    r32(key, 0);
  rEnum(kDevEnumAttrClass, kNot, tDevHooks::classDefaults);
  // Access 7 lacks bit 8, so public set() cannot write kDevU32AttrUnsupported, and failRead makes
  // each read of it fail.
  r32(kDevU32AttrHostBridgeNumber, 0), r32(kDevU32AttrStored21, 0xFFFFFFFF),
      r32(kDevU32AttrUnsupported, 0, tDevHooks::failRead, nullptr, 7);
  for (uint32_t key : {kDevU64AttrSignature, kDevU64AttrPowerState, kDevU64AttrStopState})
    registerAttribute(t64_, key, uint64_t(key == kDevU64AttrPowerState ? 100 : 0), status);
  registerAttribute(tAddress_, kDevAddressAttrMemory, {}, status, nullptr, nullptr,
                    tDevHooks::refreshList<tSSVector<tDevAddress>>);
  // I/O space and interrupts are computed on read for host serial and parallel ports and are
  // stored as given for all other devices.
  registerAttribute(tAddress_, kDevAddressAttrIO, {}, status, tDevHooks::ioSpace, nullptr,
                    tDevHooks::refreshList<tSSVector<tDevAddress>>);
  registerAttribute(tAddress_, kDevAddressAttrVXI, {}, status, nullptr, nullptr,
                    tDevHooks::refreshList<tSSVector<tDevAddress>>);
  registerAttribute(tSignal_, kDevSignalAttrInterrupts, {}, status, tDevHooks::interrupts, nullptr,
                    tDevHooks::refreshList<tSSVector<tDevSignal>>);
  registerAttribute(tSignal_, kDevSignalAttrDMAChannels, {}, status, nullptr, nullptr, tDevHooks::dmaChannels);
  registerAttribute(tSignal_, kDevSignalAttrDMARequests, {}, status);
  r32(kDevU32AttrConfigurationWord, kDevConfigVornChip);
  for (uint32_t key : {kDevStringAttrProductName, kDevStringAttrStored1, kDevStringAttrManufacturerName,
                       kDevStringAttrHostName, kDevStringAttrSignature, kDevStringAttrSerialIdentifier})
    registerAttribute(tString_, key, textOf("????"), status);
  // The slot path is rebuilt on each read by slotPath; both it and its uniquifier are guarded by
  // frozen.
  registerAttribute(tVector_, kDevVectorAttrSlotPath, {}, status, tDevHooks::slotPath, tDevHooks::frozen);
  registerAttribute(tVector_, kDevVectorAttrSlotPathUniquifier, {}, status, nullptr, tDevHooks::frozen);

  // The bus-reset group.
  auto *visitor = new (std::nothrow) nQVKELD100::nDeviceEvents::tBusResetVisitor(status);
  auto *group = visitor ? new (std::nothrow)
                              nQVPAL170::nObserverManager::tObjectGroup<void *>(visitor, 0, nullptr, nullptr)
                        : nullptr;
  if (!group) {
    delete visitor;
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  // Group 128 holds the bus-reset observers; the destructor removes and frees it, and
  // notifyObserversOfBusReset notifies it.
  observers_->insertGroup(128, group, status);
}

void tDevice::lock() {
  if (lock_) lock_->lock();
}
void tDevice::unlock() {
  if (lock_) lock_->unlock();
}

tDevice::~tDevice() {
  if (observers_) {
    // removeGroup hands back the group that was inserted under 128, so it is freed here before the
    // manager itself.
    delete observers_->removeGroup(128, nullptr);
    delete observers_;
  }
  delete streamFactory_;
  delete lock_;
  int32_t s = 0;
  if (observerLock_) syncClose(observerLock_, &s);
  // Each stored user-data record is owned by the device and freed with it.
  for (auto &n : userData_) _memDelete(n.record);
  _setWindowDescriptor(nullptr, nullptr);
}

template <class V>
void tDevice::registerAttribute(tDevAttributeTable<V> &table, uint32_t key, const V &initial, int32_t *status,
                                typename tDevAttributeEntry<V>::tGetHook preGet,
                                typename tDevAttributeEntry<V>::tSetHook preSet,
                                typename tDevAttributeEntry<V>::tSetHook postSet, uint8_t access) {
  // A pending error makes registration a no-op, which lets the constructor chain many calls on one
  // status.
  if (status && palIsError(*status)) return;
  // Registering a key twice drops the earlier entry, so the new one is appended at the end with
  // fresh hooks and value.
  for (size_t i = 0; i < table.entries.size(); ++i)
    if (table.entries[i].key == key) {
      table.entries.erase(table.entries.begin() + long(i));
      break;
    }
  try {
    // The new entry starts out unchanged and at default, which is why tableMatches skips it until
    // a write clears that flag.
    table.entries.push_back({key, initial, table.notFound, 0, 1, access, preGet, nullptr, preSet, postSet});
  } catch (...) {
    palSetError(status, kPalErrMemoryFull);
  }
}

// Assumes status is not null. A missing key warns and answers notFound; an entry without read bit
// 2 warns and answers its fallback.
template <class V>
V tDevice::readEntry(tDevAttributeTable<V> &table, uint32_t key, int32_t *status) {
  auto *e = table.find(key);
  if (!e) {
    warn(status, kPalWarnAttributeMissing);
    return table.notFound;
  }
  if (!(e->access & 2)) {
    warn(status, kPalWarnAccessRefused);
    return e->fallback;
  }
  // A preGet hook may replace the stored value (ioSpace, interrupts, slotPath); if the status
  // holds an error after the hook, the fallback is answered instead.
  if (e->preGet) e->value = e->preGet(this, &e->value, status);
  V answer = palIsError(*status) ? e->fallback : e->value;
  // postGet can still rewrite the stored value, but the answer was taken before it ran.
  if (e->postGet) e->value = e->postGet(this, &e->value, status);
  return answer;
}

// access is the caller's bit (8 for public set, 4 for internal setters), and the entry must grant
// it. A preSet hook vetoes the write by setting an error.
template <class V>
void tDevice::writeEntry(tDevAttributeTable<V> &table, uint32_t key, const V &value, uint8_t access, int32_t *status) {
  auto *e = table.find(key);
  if (!e) return warn(status, kPalWarnAttributeMissing);
  if (!(e->access & access)) return warn(status, kPalWarnAccessRefused);
  V v = value;
  if (e->preSet) e->preSet(this, &v, status);
  if (!palIsError(*status)) {
    // Only a successful write stores the value, marks the entry changed and clears atDefault so
    // pattern matching counts it.
    e->value = v;
    e->changed = 1;
    e->atDefault = 0;
  }
  // postSet runs even after a veto, which is why the hooks that refresh check the status first.
  if (e->postSet) e->postSet(this, &v, status);
}

// Answers "di01" as soon as any of five settings leaves its off value; e.g. after class " daq"
// defaults, geographic-in-hardware is 1, so the answer is "di01".
uint32_t tDevice::settingsSummary() const {
  auto value = [this](uint32_t number) { return settings[number - 1].value; };
  bool on = value(kSettingGeographicInHardware) == 1 || value(kSettingClassA) == 1 ||
            value(kSettingRetry) != 0xFFFFFFFF || value(kSettingClassB) == 1 || value(kSettingPreferredWindow) != 0;
  return on ? k("di01") : k("di00");
}

// Only settings still at kSettingDefault origin move. "di00" returns all five to their off values;
// "di01" and "di02" both turn on only class A and B; any other value changes nothing.
void tDevice::writeSummary(uint32_t value) {
  auto setTo = [this](int i, uint32_t v) {
    if (settings[i - 1].origin == kSettingDefault) settings[i - 1].value = v;
  };
  if (value == k("di00")) {
    setTo(kSettingGeographicInHardware, 0), setTo(kSettingClassA, 0), setTo(kSettingClassB, 0),
        setTo(kSettingRetry, 0xFFFFFFFF), setTo(kSettingPreferredWindow, 0);
  } else if (value == k("di01") || value == k("di02")) {
    setTo(kSettingClassA, 1), setTo(kSettingClassB, 1);
  }
}

uint32_t tDevice::get(tDevAttribute32Bit key, int32_t *status) {
  PRIVATE_STATUS(0)
  kbus::tHeld l(lock_);
  // The retry attribute is served from the settings array and never from t32_.
  if (key == kDevU32AttrVornRetry) return settings[kSettingRetry - 1].value;
  return readEntry(t32_, key, status);
}

// Same lookup as get, but lock_ is not taken, so the caller is responsible for holding it.
uint32_t tDevice::getWithoutLock(tDevAttribute32Bit key, int32_t *status) {
  PRIVATE_STATUS(0)
  if (key == kDevU32AttrVornRetry) return settings[kSettingRetry - 1].value;
  return readEntry(t32_, key, status);
}

uint64_t tDevice::get(tDevAttribute64Bit key, int32_t *status) {
  PRIVATE_STATUS(0)
  kbus::tHeld l(lock_);
  return readEntry(t64_, key, status);
}

tDevEnumeratedAttributes tDevice::get(tDevAttributeEnumerated key, int32_t *status) {
  PRIVATE_STATUS(kDevNotSet)
  kbus::tHeld l(lock_);
  // The interrupt/DMA mode is derived from the settings and not from tEnum_.
  if (key == kDevEnumAttrInterruptDMAMode) return settingsSummary();
  return readEntry(tEnum_, key, status);
}

tSSVector<tDevSignal> tDevice::get(tDevAttributeSignal key, int32_t *status) {
  PRIVATE_STATUS({})
  kbus::tHeld l(lock_);
  return readEntry(tSignal_, key, status);
}

tSSVector<tDevAddress> tDevice::get(tDevAttributeAddress key, int32_t *status) {
  PRIVATE_STATUS({})
  kbus::tHeld l(lock_);
  return readEntry(tAddress_, key, status);
}

void tDevice::getString(tDevAttributeString key, tSSBasicString<char> &value, int32_t *status) {
  PRIVATE_STATUS()
  tSSVector<char> text;
  {
    kbus::tHeld l(lock_);
    // The text is copied out under lock_ and converted to the caller's string after the lock is
    // dropped.
    text = readEntry(tString_, key, status);
  }
  if (!value.assign(text.data(), text.size()) || value.allocationFailed()) palSetError(status, kPalErrMemoryFull);
}

tSSVector<char> tDevice::getVectorChar(tDevAttributeVectorChar key, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // The tree lock is taken before lock_ because slotPath reads parent devices; the two are
  // released in reverse order.
  if (tree_) tree_->_lock();
  tSSVector<char> v;
  {
    kbus::tHeld l(lock_);
    v = readEntry(tVector_, key, status);
  }
  if (tree_) tree_->_unlock();
  if (v.allocationFailed()) palSetError(status, kPalErrMemoryFull);
  return v;
}

void tDevice::_setU32(uint32_t key, uint32_t value, int32_t *status) {
  PRIVATE_STATUS()
  kbus::tHeld l(lock_);
  // A retry write goes only to the settings array, and only while that setting still has its
  // default origin; nothing is written to t32_.
  if (key == kDevU32AttrVornRetry) {
    if (settings[kSettingRetry - 1].origin == kSettingDefault) settings[kSettingRetry - 1].value = value;
    return;
  }
  if (key == kDevU32AttrActualVendor) {
    // The maker's own PCI vendor ID stands for no vendor on PCI.
    constexpr uint32_t kOwnVendor = 0x1093;
    // e.g. actual vendor 0x1093 on a " pci" bus stores vendor 0, while on any other bus, or for
    // any other ID, vendor receives the same value.
    bool own = value == kOwnVendor && readEntry(tEnum_, kDevEnumAttrBusType, status) == k(" pci");
    writeEntry(t32_, kDevU32AttrVendor, own ? 0u : value, 4, status);
  } else if (key == kDevU32AttrActualProduct) {
    writeEntry(t32_, kDevU32AttrProduct, value, 4, status);
  }
  // The key itself is always written last, after any mirrored vendor or product write.
  writeEntry(t32_, key, value, 4, status);
}

void tDevice::setWithoutNotification(tDevAttribute32Bit key, uint32_t value, int32_t *status) {
  PRIVATE_STATUS()
  _setU32(key, value, status);
  // Unlike set, a non-port device gets no tree notification here; port devices may still be moved
  // by portReparent.
  if (!attached()) return;
  if (isPort(get(kDevEnumAttrBusType, status))) portReparent(status);
}

void tDevice::set(tDevAttribute32Bit key, const uint32_t &value, int32_t *status) {
  PRIVATE_STATUS()
  _setU32(key, value, status);
  if (!attached()) return;
  uint32_t type = get(kDevEnumAttrBusType, status);
  if (isPort(type)) return portReparent(status);
  // Only chassis and slot changes are reported to the tree, and only when no error is pending.
  if (palIsError(*status) || (key != kDevU32AttrChassis && key != kDevU32AttrSlot)) return;
  // Devices on a "tray" bus, or behind a "tray" bridge, are not reported.
  if (type == k("tray") || get(kDevEnumAttrBridgeType, nullptr) == k("tray")) return;
  if (tree_) tree_->_notifyAttributeChanged(this, 40, key, status);
}

void tDevice::portReparent(int32_t *status) {
  if (palIsError(*status) || !tree_) return;
  int32_t s = 0;
  tSSVector<iDevice *> parents = tree_->findDeviceObjects(iDeviceTree::kParent, nullptr, this, &s);
  // A port with several parents is an error, and one with none is left where it is.
  if (parents.size() > 1) return palSetError(status, kPalErrAmbiguousParent);
  if (parents.size() == 0) return;
  // The port stays put while its parent's bridge number still equals its own bus number; e.g. bus
  // number changed from 1 to 2 under a parent with bridge 1 makes it be removed and reinserted
  // under whichever parent the tree then finds.
  if (parents[0]->get(kDevU32AttrBridgeNumber, status) == get(kDevU32AttrBusNumber, status)) return;
  tree_->removeDeviceObject(this, status);
  tree_->insertDeviceObject(this, nullptr, status);
}

void tDevice::set(tDevAttributeEnumerated key, const tDevEnumeratedAttributes &value, int32_t *status) {
  PRIVATE_STATUS()
  kbus::tHeld l(lock_);
  // The mode key bypasses tEnum_ and its access bits and goes to writeSummary.
  if (key == kDevEnumAttrInterruptDMAMode) return writeSummary(value);
  writeEntry(tEnum_, key, value, 8, status);
}

void tDevice::_setEnumeratedInternal(uint32_t key, uint32_t value, int32_t *status) {
  PRIVATE_STATUS()
  kbus::tHeld l(lock_);
  if (key == kDevEnumAttrInterruptDMAMode) return writeSummary(value);
  // Internal writes use access bit 4, so they can reach entries that public set (bit 8) cannot.
  writeEntry(tEnum_, key, value, 4, status);
}

void tDevice::set(tDevAttribute64Bit key, uint64_t value, int32_t *status) {
  PRIVATE_STATUS()
  kbus::tHeld l(lock_);
  writeEntry(t64_, key, value, 8, status);
}

void tDevice::set(tDevAttributeSignal key, const tSSVector<tDevSignal> &value, int32_t *status) {
  PRIVATE_STATUS()
  kbus::tHeld l(lock_);
  writeEntry(tSignal_, key, value, 8, status);
}
void tDevice::_setSignalInternal(uint32_t key, const tSSVector<tDevSignal> &value, int32_t *status) {
  PRIVATE_STATUS()
  kbus::tHeld l(lock_);
  writeEntry(tSignal_, key, value, 4, status);
}
void tDevice::set(tDevAttributeAddress key, const tSSVector<tDevAddress> &value, int32_t *status) {
  PRIVATE_STATUS()
  kbus::tHeld l(lock_);
  writeEntry(tAddress_, key, value, 8, status);
}
void tDevice::_setAddressInternal(uint32_t key, const tSSVector<tDevAddress> &value, int32_t *status) {
  PRIVATE_STATUS()
  kbus::tHeld l(lock_);
  writeEntry(tAddress_, key, value, 4, status);
}

void tDevice::setString(tDevAttributeString key, const tSSBasicString<char> &value, int32_t *status) {
  PRIVATE_STATUS()
  if (value.allocationFailed()) return palSetError(status, kPalErrInvalidArgument);
  tSSVector<char> text;
  // Copies exactly size() characters, without a terminator, matching how textOf builds the
  // defaults.
  for (uint64_t i = 0; i < value.size(); ++i) text.append(value.c_str()[i]);
  kbus::tHeld l(lock_);
  writeEntry(tString_, key, text, 8, status);
}

void tDevice::setVectorChar(tDevAttributeVectorChar key, const tSSVector<char> &value, int32_t *status) {
  PRIVATE_STATUS()
  kbus::tHeld l(lock_);
  writeEntry(tVector_, key, value, 8, status);
}

// User data and OS attributes.

tDevUserData *tDevice::_get(uint32_t key, int32_t *status) {
  PRIVATE_STATUS(nullptr)
  kbus::tHeld l(lock_);
  for (auto &n : userData_) {
    if (n.key != key) continue;
    auto *copy = static_cast<tDevUserData *>(
        paldev::allocate(busGetHeap(), sizeof(tDevUserData) + n.record->length, kPimmPageLocked, status));
    if (!copy) return nullptr;
    memcpy(copy, n.record, sizeof(tDevUserData) + n.record->length);
    return copy;
  }
  warn(status, kPalWarnAttributeMissing);
  return nullptr;
}

tDevUserData *tDevice::get(uint32_t key, int32_t *status) {
  PRIVATE_STATUS(nullptr)
  if (key >= 0x10000) {
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  return _get(key, status);
}

void tDevice::_set(uint32_t key, const tDevUserData *record, int32_t *status) {
  PRIVATE_STATUS()
  tDevUserData *copy = nullptr;
  if (record) {
    copy = static_cast<tDevUserData *>(
        paldev::allocate(busGetHeap(), sizeof(tDevUserData) + record->length, kPimmPageLocked, status));
    if (!copy) return;
    memcpy(copy, record, sizeof(tDevUserData) + record->length);
  }
  kbus::tHeld l(lock_);
  // An earlier record with the same key is freed first, so a null record just deletes, and at most
  // one record per key is kept.
  for (size_t i = 0; i < userData_.size(); ++i) {
    if (userData_[i].key != key) continue;
    // (The storage accessor is told of removals; the kernel's has no storage.)
    _memDelete(userData_[i].record);
    userData_.erase(userData_.begin() + long(i));
    break;
  }
  if (!copy) return;
  // The old record is already gone when a kind 1 record is refused, so the key ends up with no
  // record at all.
  if (copy->kind == 1) {  // persistent records need storage, which the kernel lacks
    _memDelete(copy);
    return palSetError(status, kPalErrNotSupported);
  }
  try {
    // If the append throws, the copy is freed so the device does not keep a pointer it never
    // stored.
    userData_.push_back({key, copy});
  } catch (...) {
    _memDelete(copy);
    palSetError(status, kPalErrMemoryFull);
  }
}

void tDevice::set(uint32_t key, const tDevUserData *record, int32_t *status) {
  PRIVATE_STATUS()
  if (key >= 0x10000) return palSetError(status, kPalErrOutOfRange);
  _set(key, record, status);
}

void tDevice::set(tDevAttributeOS key, uint32_t length, void *data, int32_t *status) {
  PRIVATE_STATUS()
  if (!data || !length) return _set(key, nullptr, status);
  // The temporary record is kind 0, so _set accepts it; _set stores its own copy, and this one is
  // freed afterwards.
  auto *r = static_cast<tDevUserData *>(_memNewUsingCRT(sizeof(tDevUserData) + length, 0, status));
  if (!r) return palSetError(status, kPalErrMemoryFull);
  r->kind = 0;
  r->length = length;
  memcpy(r->bytes(), data, length);
  _set(key, r, status);
  _memDelete(r);
}

void *tDevice::get(tDevAttributeOS key, int32_t *status) {
  PRIVATE_STATUS(nullptr)
  tDevUserData *r = _get(key, status);
  if (!r) return nullptr;
  if (palIsError(*status)) {
    _memDelete(r);
    return nullptr;
  }
  // The payload is shifted to the start of the same block, so the caller gets raw bytes in memory
  // that it must free with _memDelete; the regions overlap, hence memmove.
  memmove(r, r->bytes(), r->length);
  return r;
}

uint32_t tDevice::matchesPattern(tDevice *pattern, tDevice *device) {
  // A null pattern matches everything, and a null device matches nothing.
  if (!pattern) return 1;
  if (!device) return 0;
  // Both locks are always taken in address order, so two threads matching the same pair in
  // opposite roles cannot deadlock.
  tDevice *first = pattern < device ? pattern : device, *second = pattern < device ? device : pattern;
  kbus::tHeld a(first->lock_), b(second->lock_);
  if (!tableMatches(pattern->t32_, device->t32_) || !tableMatches(pattern->tEnum_, device->tEnum_) ||
      !tableMatches(pattern->tSignal_, device->tSignal_) || !tableMatches(pattern->tAddress_, device->tAddress_) ||
      !tableMatches(pattern->tString_, device->tString_) || !tableMatches(pattern->tVector_, device->tVector_))
    return 0;
  // Every pattern record must exist on the device with the same length and bytes; extra records on
  // the device do not matter.
  for (auto &p : pattern->userData_) {
    const tDevUserData *mine = nullptr;
    for (auto &d : device->userData_)
      if (d.key == p.key) {
        mine = d.record;
        break;
      }
    if (!mine || mine->length != p.record->length || memcmp(mine->bytes(), p.record->bytes(), mine->length)) return 0;
  }
  return 1;
}

void tDevice::_setOSDefaults(int32_t *status) {
  PRIVATE_STATUS()
  if (get(kDevEnumAttrBridgeType, status) != k("host")) set(kDevEnumAttrHostVariant, kDevNotSet, status);
  // The enumerator becomes "  os" unless the bus type is one of the five listed, which keep
  // "pal!".
  _setEnumeratedInternal(kDevEnumAttrEnumerator, k("  os"), status);
  uint32_t type = get(kDevEnumAttrBusType, status);
  if (type == k(" usb") || type == k(" vxi") || type == k("1394") || type == k("tray") || type == k("tavo"))
    _setEnumeratedInternal(kDevEnumAttrEnumerator, k("pal!"), status);
}

namespace {
// Pairs each numbered bus code with its four-character code; both translations search the same
// table in order.
struct OldBusType {
  uint32_t number;
  uint32_t code;
};
const OldBusType kOldBusTypes[] = {
    {kDevOldBusPCI, palFourCC(" pci")},    {kDevOldBusIISA, palFourCC("iisa")}, {kDevOldBusISA, palFourCC(" isa")},
    {kDevOldBusPCCard, palFourCC("pccd")}, {kDevOldBus1284, palFourCC("1284")}, {kDevOldBus232, palFourCC(" 232")},
    {kDevOldBusVXI, palFourCC(" vxi")},    {kDevOldBusNEC, palFourCC(" nec")},  {kDevOldBusUSB, palFourCC(" usb")},
    {kDevOldBus1394, palFourCC("1394")},   {kDevOldBusHost, palFourCC("host")}, {kDevOldBusTavo, palFourCC("tavo")},
    {kDevOldBusCard, palFourCC("card")},   {kDevOldBusTray, palFourCC("tray")}};
}  // namespace

// 'card' maps to its number but a number never back to 'card'.
uint32_t tDevice::translateOldBusTypeToNewBusType(uint32_t old, int32_t *status) {
  // Without a status, or with an error already pending, nothing is translated.
  if (!status || palIsError(*status)) return kDevNotSet;
  if (old == kDevOldBusNotSet) return kDevNotSet;
  for (const auto &t : kOldBusTypes)
    if (t.number == old && old != kDevOldBusCard) return t.code;
  palSetError(status, kPalErrOutOfRange);
  return kDevNotSet;
}

uint32_t tDevice::translateNewBusTypeToOldBusType(uint32_t type, int32_t *status) {
  // An unknown code yields kDevOldBusNotSet without setting any error.
  if (!status || palIsError(*status)) return kDevOldBusNotSet;
  for (const auto &t : kOldBusTypes)
    if (t.code == type) return t.number;
  return kDevOldBusNotSet;
}

// The device's bus object, made or shared by the bus-object factory.
iBus *tDevice::newBusObject(int32_t *status) {
  int32_t s = 0;
  // The handle is read with a private status, so a failed read is not reported to the caller.
  uint32_t handle = get(kDevU32AttrHandle, &s);
  return _busNewBusObject(handle, status, 0);
}

void tDevice::deleteBusObject(iBus *&bus, int32_t *status) {
  PRIVATE_STATUS()
  if (!bus) return palSetError(status, kPalErrNullOrUnregistered);
  int32_t s = 0;
  // The bus object must belong to this device: its device handle has to equal this device's
  // handle, otherwise the call is an argument error.
  uint32_t owner = bus->get(kBusU32AttrDeviceHandle, &s);
  // A demoted bus object no longer answers attributes; its handle field
  // still names its device.
  if (palIsError(s)) owner = static_cast<tBusShell *>(bus)->deviceHandle;
  int32_t hs = 0;
  if (owner != get(kDevU32AttrHandle, &hs)) return palSetError(status, kPalErrInvalidArgument);
  busDeleteBusObject(bus);
}

nQVKELD100::iAsynchronousStream *tDevice::createAsynchronousStream(const nQVKELD100::tStreamParameter &parameter,
                                                                   int32_t *status) {
  PRIVATE_STATUS(nullptr)
  if (!streamFactory_) {
    palSetError(status, kPalErrMissing);
    return nullptr;
  }
  return streamFactory_->createAsynchronousStream(parameter, this, *status);
}
nQVKELD100::iIsochronousStream *tDevice::createIsochronousStream(const nQVKELD100::tStreamParameter &parameter,
                                                                 int32_t *status) {
  PRIVATE_STATUS(nullptr)
  if (!streamFactory_) {
    palSetError(status, kPalErrMissing);
    return nullptr;
  }
  return streamFactory_->createIsochronousStream(parameter, this, *status);
}
void tDevice::destroyAsynchronousStream(nQVKELD100::iAsynchronousStream *stream, int32_t *status) {
  PRIVATE_STATUS()
  if (!streamFactory_) return palSetError(status, kPalErrMissing);
  streamFactory_->destroyStream(stream, *status);
}
void tDevice::destroyIsochronousStream(nQVKELD100::iIsochronousStream *stream, int32_t *status) {
  PRIVATE_STATUS()
  if (!streamFactory_) return palSetError(status, kPalErrMissing);
  streamFactory_->destroyStream(stream, *status);
}

void tDevice::addObserver(uint32_t kind, void *observer, int32_t *status) {
  PRIVATE_STATUS()
  using tGroup = nQVPAL170::nObserverManager::tObjectGroup<void *>;
  // The node is allocated before the observer lock is taken, so the allocation never happens while
  // the lock is held.
  auto *node = new (std::nothrow) tGroup::tNode{nullptr, nullptr, observer};
  if (!node) return palSetError(status, kPalErrMemoryFull);
  int32_t ls = 0;
  bool held = observerLock_ && observerLock_->acquire(iSync::kTimeoutInfinite, &ls);
  // An unknown kind or a group lookup error frees the node and reports out-of-range.
  auto *g = static_cast<tGroup *>(observers_ ? observers_->getGroup(kind, status) : nullptr);
  if (g && !palIsError(*status)) {
    g->insert(node, status);
  } else {
    delete node;
    palSetError(status, kPalErrOutOfRange);
  }
  // The lock is released only if it was actually acquired.
  if (held) observerLock_->release(&ls);
}

void tDevice::removeObserver(uint32_t kind, void *observer, int32_t *status) {
  PRIVATE_STATUS()
  using tGroup = nQVPAL170::nObserverManager::tObjectGroup<void *>;
  int32_t ls = 0;
  bool held = observerLock_ && observerLock_->acquire(iSync::kTimeoutInfinite, &ls);
  auto *g = static_cast<tGroup *>(observers_ ? observers_->getGroup(kind, status) : nullptr);
  // remove hands back the node made in addObserver, which is freed here.
  if (g && !palIsError(*status)) delete g->remove(observer, status);
  if (held) observerLock_->release(&ls);
}

void tDevice::notifyObserversOfBusReset(uint32_t count, int32_t *status) {
  PRIVATE_STATUS()
  nQVKELD100::nDeviceEvents::tBusResetMemento m(this, count, status);
  int32_t ls = 0;
  bool held = observerLock_ && observerLock_->acquire(iSync::kTimeoutInfinite, &ls);
  if (observers_) observers_->notifyGroup(128, &m, status);
  if (held) observerLock_->release(&ls);
}

// USB devices point a USB device-descriptor proxy at their own descriptor;
// other buses leave the descriptor as it is.
void tDevice::getKELDDeviceDescriptor(nQVKELD100::iDescriptor *descriptor, int32_t *status) {
  PRIVATE_STATUS()
  const tDeviceTreePlatform &platform = deviceTreePlatform();
  // Only " usb" devices, and only when the platform supplies fillUSBDeviceDescriptor, are filled;
  // all other calls return without touching the descriptor.
  if (!platform.fillUSBDeviceDescriptor || get(kDevEnumAttrBusType, status) != palFourCC(" usb")) return;
  // The cast is skipped for a null descriptor, and its null-or-USB result is passed on as is.
  void *usb = descriptor ? descriptor->___CPPKRLDynamicCast(&nQVKELD100::iUSBDeviceDescriptor::___classID) : nullptr;
  platform.fillUSBDeviceDescriptor(this, static_cast<nQVKELD100::iUSBDeviceDescriptor *>(usb), status);
}
