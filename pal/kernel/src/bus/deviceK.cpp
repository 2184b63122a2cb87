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

#define DEVICE_LOG(line, ...) _palLogEvent("palkern", "./source/bus/deviceK:" #line " - ", 20, "", __VA_ARGS__)

namespace {

constexpr uint32_t k(const char (&s)[5]) { return palFourCC(s); }

// Warnings only into a clean status.
void warn(int32_t *status, int32_t code) {
  if (status && *status == 0) *status = code;
}

bool isPort(uint32_t busType) {
  return busType == k(" 232") || busType == k(" 422") || busType == k(" 423") || busType == k(" 485") ||
         busType == k("1284");
}

struct Locked {
  tLock *l;
  explicit Locked(tLock *lock) : l(lock) {
    if (l) l->lock();
  }
  ~Locked() {
    if (l) l->unlock();
  }
};

tSSVector<char> textOf(const char *s) {
  tSSVector<char> v;
  while (*s) v.append(*s++);
  return v;
}

template <class T>
bool sameVector(const tSSVector<T> &a, const tSSVector<T> &b) {
  return a.size() == b.size() && (a.size() == 0 || memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0);
}
bool sameValue(uint32_t a, uint32_t b) { return a == b; }
template <class T>
bool sameValue(const tSSVector<T> &a, const tSSVector<T> &b) {
  return sameVector(a, b);
}

template <class V>
bool tableMatches(tDevAttributeTable<V> &pattern, tDevAttributeTable<V> &device) {
  for (auto &e : pattern.entries) {
    if (e.atDefault) continue;
    auto *d = device.find(e.key);
    if (!d || !sameValue(e.value, d->value)) return false;
  }
  return true;
}

// Fields of the flat device descriptor (little-endian, unaligned).
template <class T>
T readAt(const tSSDeviceDescriptor &d, uint32_t offset) {
  T v;
  memcpy(&v, d.bytes + offset, sizeof v);
  return v;
}
template <class T>
void writeAt(tSSDeviceDescriptor &d, uint32_t offset, T v) {
  memcpy(d.bytes + offset, &v, sizeof v);
}
void putU32(tSSDeviceDescriptor &d, uint32_t offset, uint32_t v) { writeAt(d, offset, v); }

}  // namespace

// The hooks of the registered attributes.
struct tDevHooks {
  static uint32_t failRead(tDevice *, uint32_t *, int32_t *status) {
    palSetError(status, kPalErrNotSupported);
    return 0;
  }
  static void refresh(tDevice *d, uint32_t *, int32_t *status) { osRefresh(d, status); }
  static void refreshSocket(tDevice *d, uint32_t *, int32_t *status) {
    uint32_t type = d->get(kDevEnumAttrBusType, nullptr);
    if (type == k(" pci") || type == k(" vxi") || type == k("pccd")) osRefresh(d, status);
  }
  // The OS-side description follows the device while it is in the tree.
  static void osRefresh(tDevice *d, int32_t *status) {
    if ((status && palIsError(*status)) || d->building_ || !d->attached()) return;
    int32_t s = 0;
    auto *osao = static_cast<uint32_t *>(d->get(kDevOSAttrHandle, &s));
    if (osao && *osao) {
      int32_t refreshed = 0;
      d->_refreshDeviceDescriptor(&refreshed);
      palMergeStatus(status, _ssSetDeviceBusInfo(*osao, &d->descriptor_));
    }
    _memDelete(osao);
  }
  static void classDefaults(tDevice *d, uint32_t *value, int32_t *) {
    auto setTo = [d](int i, uint32_t v) {
      if (d->settings[i - 1].origin == kSettingDefault) d->settings[i - 1].value = v;
    };
    uint32_t c = *value;
    if (c == k(" daq") || c == k("daqx")) {
      setTo(1, 1), setTo(2, 1), setTo(5, 1), setTo(6, 3);
    } else if (c == k(" vxi")) {
      setTo(5, 1), setTo(2, 1);
    } else if (c == k("gpib")) {
      setTo(7, 0), setTo(5, 1);
    } else if (c == k("ndvc")) {
      setTo(5, 1);
    }
  }
  static void transferSpeed(tDevice *d, uint32_t *, int32_t *status) {
    uint32_t type = d->get(kDevEnumAttrBusType, nullptr);
    if (type != k(" pci") && type != k(" usb") && type != k("1394")) palSetError(status, kPalErrNotSupported);
  }
  template <class V>
  static void refreshList(tDevice *d, V *, int32_t *status) {
    osRefresh(d, status);
  }
  static void dmaChannels(tDevice *d, tSSVector<tDevSignal> *value, int32_t *status) {
    if (status && palIsError(*status)) return;
    d->set(kDevSignalAttrDMARequests, *value, status);
    osRefresh(d, status);
  }
  // Serial and parallel ports of a host bus take their setting from the
  // platform (which answers nothing here).
  static bool portSetting(tDevice *d, uint32_t *setting, int32_t *status) {
    if (status && palIsError(*status)) return false;
    uint32_t bridge = d->get(kDevEnumAttrBridgeType, nullptr), kind = 0;
    if (bridge == k(" 232") || bridge == k(" 422") || bridge == k(" 423") || bridge == k(" 485")) kind = 3;
    if (bridge == k("1284")) kind = 2;
    uint32_t number = d->get(kDevU32AttrBridgeNumber, nullptr);
    if (!kind || d->get(kDevEnumAttrBusType, nullptr) != k("host") ||
        d->get(kDevEnumAttrHostVariant, nullptr) != kDevNotSet || number == 0)
      return false;
    memset(setting, 0, 16);
    palMergeStatus(status, ssGetPortSetting(kind, number, setting));
    return !(status && palIsError(*status));
  }
  static tSSVector<tDevAddress> ioSpace(tDevice *d, tSSVector<tDevAddress> *value, int32_t *status) {
    uint32_t s[4];
    if (!portSetting(d, s, status)) return *value;
    tSSVector<tDevAddress> v;
    if (!v.append({0, 0, s[1], s[2]})) palSetError(status, kPalErrMemoryFull);
    return v;
  }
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
    auto *u = d->tVector_.find(1);
    for (uint32_t i = 0; u && i < u->value.size(); ++i) path.append(u->value[i]);
    if (path.allocationFailed()) palSetError(status, kPalErrMemoryFull);
    return path;
  }
  static void frozen(tDevice *d, tSSVector<char> *, int32_t *status) {
    if (d->inserted_) palSetError(status, kPalErrUnknownKey);
  }
};

tDevice::tDevice(tDeviceTree *tree, uint32_t handle, int32_t *status) : tree_(tree), handle_(handle) {
  settings[2].value = 0xFFFFFFFF;
  settings[6].value = 1;
  t32_.notFound = 0;
  t64_.notFound = 0;
  tEnum_.notFound = kDevNotSet;
  tString_.notFound = textOf("????");
  putU32(descriptor_, 8, 1);
  putU32(descriptor_, 12, 1);
  putU32(descriptor_, 80, kDevNotSet);
  putU32(descriptor_, 264, kDevNotSet);
  int32_t s = 0;
  observers_ = new (std::nothrow) nQVPAL170::nObserverManager::tObserverManager(4, &s);
  if (!observers_) s = kPalErrMemoryFull;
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
  iSync::tParam isr;
  isr.species = iSync::kSpeciesIsrLock;
  observerLock_ = syncOpen(isr, status);

  auto r32 = [&](uint32_t key, uint32_t v, tDevAttributeEntry<uint32_t>::tGetHook pre = nullptr,
                 tDevAttributeEntry<uint32_t>::tSetHook post = nullptr,
                 uint8_t access = 15) { registerAttribute(t32_, key, v, status, pre, nullptr, post, access); };
  auto rEnum = [&](uint32_t key, uint32_t v, tDevAttributeEntry<uint32_t>::tSetHook pre = nullptr) {
    registerAttribute(tEnum_, key, v, status, nullptr, pre);
  };
  const uint32_t kNot = kDevNotSet, kPal = k("pal!");
  r32(kDevU32AttrHandle, handle);
  rEnum(kDevEnumAttrBusType, kNot), rEnum(kDevEnumAttrBusVariant, k("pure")), rEnum(kDevEnumAttrHostVariant, kNot);
  r32(kDevU32AttrBusNumber, 0, nullptr, tDevHooks::refresh);
  rEnum(kDevEnumAttrEnumerator, kPal), rEnum(kDevEnumAttrBridgeType, kNot);
  r32(kDevU32AttrBridgeNumber, 0);
  rEnum(kDevEnumAttrStored7, kPal);
  r32(kDevU32AttrSocket, 0, nullptr, tDevHooks::refreshSocket), r32(kDevU32AttrFunction, 0),
      r32(kDevU32AttrRevision, 0), r32(kDevU32AttrSlot, 0xFFFFFFFF), r32(kDevU32AttrChassis, 0xFFFFFFFF);
  rEnum(kDevEnumAttrStored10, 0xB500000D);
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
  r32(kDevU32AttrHostBridgeNumber, 0), r32(kDevU32AttrStored21, 0xFFFFFFFF),
      r32(kDevU32AttrUnsupported, 0, tDevHooks::failRead, nullptr, 7);
  for (uint32_t key : {kDevU64AttrSignature, kDevU64AttrPowerState, kDevU64AttrStopState})
    registerAttribute(t64_, key, uint64_t(key == kDevU64AttrPowerState ? 100 : 0), status);
  registerAttribute(tAddress_, kDevAddressAttrMemory, {}, status, nullptr, nullptr,
                    tDevHooks::refreshList<tSSVector<tDevAddress>>);
  registerAttribute(tAddress_, kDevAddressAttrIO, {}, status, tDevHooks::ioSpace, nullptr,
                    tDevHooks::refreshList<tSSVector<tDevAddress>>);
  registerAttribute(tAddress_, kDevAddressAttrVXI, {}, status, nullptr, nullptr,
                    tDevHooks::refreshList<tSSVector<tDevAddress>>);
  registerAttribute(tSignal_, kDevSignalAttrInterrupts, {}, status, tDevHooks::interrupts, nullptr,
                    tDevHooks::refreshList<tSSVector<tDevSignal>>);
  registerAttribute(tSignal_, kDevSignalAttrDMAChannels, {}, status, nullptr, nullptr, tDevHooks::dmaChannels);
  registerAttribute(tSignal_, kDevSignalAttrDMARequests, {}, status);
  r32(kDevU32AttrConfigurationWord, 0x80000000);
  for (uint32_t key : {kDevStringAttrProductName, kDevStringAttrStored1, kDevStringAttrManufacturerName,
                       kDevStringAttrHostName, kDevStringAttrSignature, kDevStringAttrSerialIdentifier})
    registerAttribute(tString_, key, textOf("????"), status);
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
    delete observers_->removeGroup(128, nullptr);
    delete observers_;
  }
  delete streamFactory_;
  delete lock_;
  int32_t s = 0;
  if (observerLock_) syncClose(observerLock_, &s);
  for (auto &n : userData_) _memDelete(n.record);
  _setWindowDescriptor(nullptr, nullptr);
}

template <class V>
void tDevice::registerAttribute(tDevAttributeTable<V> &table, uint32_t key, const V &initial, int32_t *status,
                                typename tDevAttributeEntry<V>::tGetHook preGet,
                                typename tDevAttributeEntry<V>::tSetHook preSet,
                                typename tDevAttributeEntry<V>::tSetHook postSet, uint8_t access) {
  if (status && palIsError(*status)) return;
  for (size_t i = 0; i < table.entries.size(); ++i)
    if (table.entries[i].key == key) {
      table.entries.erase(table.entries.begin() + long(i));
      break;
    }
  try {
    table.entries.push_back({key, initial, table.notFound, 0, 1, access, preGet, nullptr, preSet, postSet});
  } catch (...) {
    palSetError(status, kPalErrMemoryFull);
  }
}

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
  if (e->preGet) e->value = e->preGet(this, &e->value, status);
  V answer = palIsError(*status) ? e->fallback : e->value;
  if (e->postGet) e->value = e->postGet(this, &e->value, status);
  return answer;
}

template <class V>
void tDevice::writeEntry(tDevAttributeTable<V> &table, uint32_t key, const V &value, uint8_t access, int32_t *status) {
  auto *e = table.find(key);
  if (!e) return warn(status, kPalWarnAttributeMissing);
  if (!(e->access & access)) return warn(status, kPalWarnAccessRefused);
  V v = value;
  if (e->preSet) e->preSet(this, &v, status);
  if (!palIsError(*status)) {
    e->value = v;
    e->changed = 1;
    e->atDefault = 0;
  }
  if (e->postSet) e->postSet(this, &v, status);
}

#define PRIVATE_STATUS(neutral)  \
  int32_t local_ = 0;            \
  if (!status) status = &local_; \
  if (palIsError(*status)) return neutral;

uint32_t tDevice::settingsSummary() const {
  bool on = settings[0].value == 1 || settings[1].value == 1 || settings[2].value != 0xFFFFFFFF ||
            settings[4].value == 1 || settings[5].value != 0;
  return on ? k("di01") : k("di00");
}

void tDevice::writeSummary(uint32_t value) {
  auto setTo = [this](int i, uint32_t v) {
    if (settings[i - 1].origin == kSettingDefault) settings[i - 1].value = v;
  };
  if (value == k("di00")) {
    setTo(1, 0), setTo(2, 0), setTo(5, 0), setTo(3, 0xFFFFFFFF), setTo(6, 0);
  } else if (value == k("di01") || value == k("di02")) {
    setTo(2, 1), setTo(5, 1);
  }
}

uint32_t tDevice::get(tDevAttribute32Bit key, int32_t *status) {
  PRIVATE_STATUS(0)
  Locked l(lock_);
  if (key == kDevU32AttrVornRetry) return settings[2].value;
  return readEntry(t32_, key, status);
}

uint32_t tDevice::getWithoutLock(tDevAttribute32Bit key, int32_t *status) {
  PRIVATE_STATUS(0)
  if (key == kDevU32AttrVornRetry) return settings[2].value;
  return readEntry(t32_, key, status);
}

uint64_t tDevice::get(tDevAttribute64Bit key, int32_t *status) {
  PRIVATE_STATUS(0)
  Locked l(lock_);
  return readEntry(t64_, key, status);
}

tDevEnumeratedAttributes tDevice::get(tDevAttributeEnumerated key, int32_t *status) {
  PRIVATE_STATUS(kDevNotSet)
  Locked l(lock_);
  if (key == kDevEnumAttrInterruptDMAMode) return settingsSummary();
  return readEntry(tEnum_, key, status);
}

tSSVector<tDevSignal> tDevice::get(tDevAttributeSignal key, int32_t *status) {
  PRIVATE_STATUS({})
  Locked l(lock_);
  return readEntry(tSignal_, key, status);
}

tSSVector<tDevAddress> tDevice::get(tDevAttributeAddress key, int32_t *status) {
  PRIVATE_STATUS({})
  Locked l(lock_);
  return readEntry(tAddress_, key, status);
}

void tDevice::getString(tDevAttributeString key, tSSBasicString<char> &value, int32_t *status) {
  PRIVATE_STATUS()
  tSSVector<char> text;
  {
    Locked l(lock_);
    text = readEntry(tString_, key, status);
  }
  if (!value.assign(text.data(), text.size()) || value.allocationFailed()) palSetError(status, kPalErrMemoryFull);
}

tSSVector<char> tDevice::getVectorChar(tDevAttributeVectorChar key, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (tree_) tree_->_lock();
  tSSVector<char> v;
  {
    Locked l(lock_);
    v = readEntry(tVector_, key, status);
  }
  if (tree_) tree_->_unlock();
  if (v.allocationFailed()) palSetError(status, kPalErrMemoryFull);
  return v;
}

void tDevice::_setU32(uint32_t key, uint32_t value, int32_t *status) {
  PRIVATE_STATUS()
  Locked l(lock_);
  if (key == kDevU32AttrVornRetry) {
    if (settings[2].origin == kSettingDefault) settings[2].value = value;
    return;
  }
  if (key == kDevU32AttrActualVendor) {
    // The maker's own PCI vendor ID stands for no vendor on PCI.
    constexpr uint32_t kOwnVendor = 0x1093;
    bool own = value == kOwnVendor && readEntry(tEnum_, kDevEnumAttrBusType, status) == k(" pci");
    writeEntry(t32_, kDevU32AttrVendor, own ? 0u : value, 4, status);
  } else if (key == kDevU32AttrActualProduct) {
    writeEntry(t32_, kDevU32AttrProduct, value, 4, status);
  }
  writeEntry(t32_, key, value, 4, status);
}

void tDevice::setWithoutNotification(tDevAttribute32Bit key, uint32_t value, int32_t *status) {
  PRIVATE_STATUS()
  _setU32(key, value, status);
  if (!attached()) return;
  if (isPort(get(kDevEnumAttrBusType, status))) portReparent(status);
}

void tDevice::set(tDevAttribute32Bit key, const uint32_t &value, int32_t *status) {
  PRIVATE_STATUS()
  _setU32(key, value, status);
  if (!attached()) return;
  uint32_t type = get(kDevEnumAttrBusType, status);
  if (isPort(type)) return portReparent(status);
  if (palIsError(*status) || (key != kDevU32AttrChassis && key != kDevU32AttrSlot)) return;
  if (type == k("tray") || get(kDevEnumAttrBridgeType, nullptr) == k("tray")) return;
  if (tree_) tree_->_notifyAttributeChanged(this, 40, key, status);
}

void tDevice::portReparent(int32_t *status) {
  if (palIsError(*status) || !tree_) return;
  int32_t s = 0;
  tSSVector<iDevice *> parents = tree_->findDeviceObjects(iDeviceTree::kParent, nullptr, this, &s);
  if (parents.size() > 1) return palSetError(status, kPalErrAmbiguousParent);
  if (parents.size() == 0) return;
  if (parents[0]->get(kDevU32AttrBridgeNumber, status) == get(kDevU32AttrBusNumber, status)) return;
  tree_->removeDeviceObject(this, status);
  tree_->insertDeviceObject(this, nullptr, status);
}

void tDevice::set(tDevAttributeEnumerated key, const tDevEnumeratedAttributes &value, int32_t *status) {
  PRIVATE_STATUS()
  Locked l(lock_);
  if (key == kDevEnumAttrInterruptDMAMode) return writeSummary(value);
  writeEntry(tEnum_, key, value, 8, status);
}

void tDevice::_setEnumeratedInternal(uint32_t key, uint32_t value, int32_t *status) {
  PRIVATE_STATUS()
  Locked l(lock_);
  if (key == kDevEnumAttrInterruptDMAMode) return writeSummary(value);
  writeEntry(tEnum_, key, value, 4, status);
}

void tDevice::set(tDevAttribute64Bit key, uint64_t value, int32_t *status) {
  PRIVATE_STATUS()
  Locked l(lock_);
  writeEntry(t64_, key, value, 8, status);
}

void tDevice::set(tDevAttributeSignal key, const tSSVector<tDevSignal> &value, int32_t *status) {
  PRIVATE_STATUS()
  Locked l(lock_);
  writeEntry(tSignal_, key, value, 8, status);
}
void tDevice::_setSignalInternal(uint32_t key, const tSSVector<tDevSignal> &value, int32_t *status) {
  PRIVATE_STATUS()
  Locked l(lock_);
  writeEntry(tSignal_, key, value, 4, status);
}
void tDevice::set(tDevAttributeAddress key, const tSSVector<tDevAddress> &value, int32_t *status) {
  PRIVATE_STATUS()
  Locked l(lock_);
  writeEntry(tAddress_, key, value, 8, status);
}
void tDevice::_setAddressInternal(uint32_t key, const tSSVector<tDevAddress> &value, int32_t *status) {
  PRIVATE_STATUS()
  Locked l(lock_);
  writeEntry(tAddress_, key, value, 4, status);
}

void tDevice::setString(tDevAttributeString key, const tSSBasicString<char> &value, int32_t *status) {
  PRIVATE_STATUS()
  if (value.allocationFailed()) return palSetError(status, kPalErrInvalidArgument);
  tSSVector<char> text;
  for (uint64_t i = 0; i < value.size(); ++i) text.append(value.c_str()[i]);
  Locked l(lock_);
  writeEntry(tString_, key, text, 8, status);
}

void tDevice::setVectorChar(tDevAttributeVectorChar key, const tSSVector<char> &value, int32_t *status) {
  PRIVATE_STATUS()
  Locked l(lock_);
  writeEntry(tVector_, key, value, 8, status);
}

// User data and OS attributes.

tDevUserData *tDevice::_get(uint32_t key, int32_t *status) {
  PRIVATE_STATUS(nullptr)
  Locked l(lock_);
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
  Locked l(lock_);
  for (size_t i = 0; i < userData_.size(); ++i) {
    if (userData_[i].key != key) continue;
    // (The storage accessor is told of removals; the kernel's has no storage.)
    _memDelete(userData_[i].record);
    userData_.erase(userData_.begin() + long(i));
    break;
  }
  if (!copy) return;
  if (copy->kind == 1) {  // persistent records need storage, which the kernel lacks
    _memDelete(copy);
    return palSetError(status, kPalErrNotSupported);
  }
  try {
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
  memmove(r, r->bytes(), r->length);
  return r;
}

uint32_t tDevice::matchesPattern(tDevice *pattern, tDevice *device) {
  if (!pattern) return 1;
  if (!device) return 0;
  tDevice *first = pattern < device ? pattern : device, *second = pattern < device ? device : pattern;
  Locked a(first->lock_), b(second->lock_);
  if (!tableMatches(pattern->t32_, device->t32_) || !tableMatches(pattern->tEnum_, device->tEnum_) ||
      !tableMatches(pattern->tSignal_, device->tSignal_) || !tableMatches(pattern->tAddress_, device->tAddress_) ||
      !tableMatches(pattern->tString_, device->tString_) || !tableMatches(pattern->tVector_, device->tVector_))
    return 0;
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
  _setEnumeratedInternal(kDevEnumAttrEnumerator, k("  os"), status);
  uint32_t type = get(kDevEnumAttrBusType, status);
  if (type == k(" usb") || type == k(" vxi") || type == k("1394") || type == k("tray") || type == k("tavo"))
    _setEnumeratedInternal(kDevEnumAttrEnumerator, k("pal!"), status);
}

namespace {
struct OldBusType {
  uint32_t number;
  uint32_t code;
};
const OldBusType kOldBusTypes[] = {{2, palFourCC(" pci")},  {3, palFourCC("iisa")},  {4, palFourCC(" isa")},
                                   {7, palFourCC("pccd")},  {9, palFourCC("1284")},  {10, palFourCC(" 232")},
                                   {11, palFourCC(" vxi")}, {12, palFourCC(" nec")}, {13, palFourCC(" usb")},
                                   {14, palFourCC("1394")}, {15, palFourCC("host")}, {16, palFourCC("tavo")},
                                   {17, palFourCC("card")}, {20, palFourCC("tray")}};
}  // namespace

uint32_t tDevice::translateOldBusTypeToNewBusType(uint32_t old, int32_t *status) {
  if (!status || palIsError(*status)) return kDevNotSet;
  if (old == 1) return kDevNotSet;
  for (const auto &t : kOldBusTypes)
    if (t.number == old && old != 17) return t.code;
  palSetError(status, kPalErrOutOfRange);
  return kDevNotSet;
}

uint32_t tDevice::translateNewBusTypeToOldBusType(uint32_t type, int32_t *status) {
  if (!status || palIsError(*status)) return 1;
  for (const auto &t : kOldBusTypes)
    if (t.code == type) return t.number;
  return 1;
}

// The device's bus object, made or shared by the bus-object factory.
iBus *tDevice::newBusObject(int32_t *status) {
  int32_t s = 0;
  uint32_t handle = get(kDevU32AttrHandle, &s);
  return _busNewBusObject(handle, status, 0);
}

void tDevice::deleteBusObject(iBus *&bus, int32_t *status) {
  PRIVATE_STATUS()
  if (!bus) return palSetError(status, kPalErrNullOrUnregistered);
  int32_t s = 0;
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
  auto *node = new (std::nothrow) tGroup::tNode{nullptr, nullptr, observer};
  if (!node) return palSetError(status, kPalErrMemoryFull);
  int32_t ls = 0;
  bool held = observerLock_ && observerLock_->acquire(0xFFFFFFFFu, &ls);
  auto *g = static_cast<tGroup *>(observers_ ? observers_->getGroup(kind, status) : nullptr);
  if (g && !palIsError(*status)) {
    g->insert(node, status);
  } else {
    delete node;
    palSetError(status, kPalErrOutOfRange);
  }
  if (held) observerLock_->release(&ls);
}

void tDevice::removeObserver(uint32_t kind, void *observer, int32_t *status) {
  PRIVATE_STATUS()
  using tGroup = nQVPAL170::nObserverManager::tObjectGroup<void *>;
  int32_t ls = 0;
  bool held = observerLock_ && observerLock_->acquire(0xFFFFFFFFu, &ls);
  auto *g = static_cast<tGroup *>(observers_ ? observers_->getGroup(kind, status) : nullptr);
  if (g && !palIsError(*status)) delete g->remove(observer, status);
  if (held) observerLock_->release(&ls);
}

void tDevice::notifyObserversOfBusReset(uint32_t count, int32_t *status) {
  PRIVATE_STATUS()
  nQVKELD100::nDeviceEvents::tBusResetMemento m(this, count, status);
  int32_t ls = 0;
  bool held = observerLock_ && observerLock_->acquire(0xFFFFFFFFu, &ls);
  if (observers_) observers_->notifyGroup(128, &m, status);
  if (held) observerLock_->release(&ls);
}

// USB devices point a USB device-descriptor proxy at their own descriptor;
// other buses leave the descriptor as it is.
void tDevice::getKELDDeviceDescriptor(nQVKELD100::iDescriptor *descriptor, int32_t *status) {
  PRIVATE_STATUS()
  const tDeviceTreePlatform &platform = deviceTreePlatform();
  if (!platform.fillUSBDeviceDescriptor || get(kDevEnumAttrBusType, status) != palFourCC(" usb")) return;
  void *usb = descriptor ? descriptor->___CPPKRLDynamicCast(&nQVKELD100::iUSBDeviceDescriptor::___classID) : nullptr;
  platform.fillUSBDeviceDescriptor(this, static_cast<nQVKELD100::iUSBDeviceDescriptor *>(usb), status);
}

// ----------------------------------------------------------- attribute text

namespace {

// Rows of the device dump: label, display kind, key.
enum : uint32_t {
  kRowString = 0x40000000,
  kRow32 = 0x80000000,
  kRow32For1394 = 0x82000000,
  kRowEnum = 0x20000000,
  kRowEnumWithLinkWidth = 0x21000000,
  kRowSignal = 0x08000000,
  kRowAddress = 0x10000000,
  kRowVector = 0x04000000,
  kRowVectorForPci = 0x05000000,
};
struct tDumpRow {
  const char *label;
  uint32_t kind, key;
};
const tDumpRow kDumpRows[43] = {
    {"Manufacturer Name:", kRowString, 7},
    {"Product Name:", kRowString, 6},
    {"Device Handle:", kRow32, 0},
    {"Bus Type:", kRowEnum, 1},
    {"Vendor Number:", kRow32, 1},
    {"Actual Vendor Number:", kRow32, 23},
    {"Product Number:", kRow32, 2},
    {"Actual Product Number:", kRow32, 24},
    {"Subsystem Vendor Number:", kRow32, 20},
    {"Subsystem Product Number:", kRow32, 19},
    {"Serial Number Highbits(64-33):", kRow32, 12},
    {"Serial Number(bits 32-1):", kRow32, 3},
    {"Host Name", kRowString, 3},
    {"Signature String", kRowString, 4},
    {"Serial Identifier", kRowString, 5},
    {"Bus Number:", kRow32, 4},
    {"Socket Number:", kRow32, 6},
    {"Function Number:", kRow32, 7},
    {"Revision Number:", kRow32, 8},
    {"Bridge Number:", kRow32, 5},
    {"Chassis Number:", kRow32, 9},
    {"Slot Number:", kRow32, 10},
    {"1394 Generation Count:", kRow32For1394, 13},
    {"1394 Spec Number:", kRow32For1394, 14},
    {"1394 Spec version:", kRow32For1394, 15},
    {"1394 Spec Subversion:", kRow32For1394, 16},
    {"1394 Base Address:", kRow32For1394, 17},
    {"Host Bridge number:", kRow32, 18},
    {"Slot Path:", kRowVectorForPci, 0},
    {"Slot Path Uniquifier:", kRowVector, 1},
    {"Signal Interrupts:", kRowSignal, 0},
    {"DMA Channels:", kRowSignal, 1},
    {"DMA Requests:", kRowSignal, 2},
    {"I/O Space:", kRowAddress, 0},
    {"Memory Space:", kRowAddress, 1},
    {"Device Class:", kRowEnum, 0},
    {"Bus Variant:", kRowEnum, 2},
    {"Bridge Type:", kRowEnum, 3},
    {"Max Transfer Speed:", kRowEnum, 8},
    {"Current Transfer Speed:", kRowEnum, 9},
    {"Max PCIExpress Link Width:", kRowEnumWithLinkWidth, 11},
    {"Current PCIe Link Width:", kRowEnumWithLinkWidth, 12},
    {"VORN Retry:", kRow32, 11},
};

void appendf(tSSBasicString<char> &text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(tSSBasicString<char> &text, const char *format, ...) {
  char line[80];
  va_list args;
  va_start(args, format);
  palVSNPrintf(line, sizeof line, format, args);
  va_end(args);
  text.append(line);
}

// The common frame of the text operations: false when nothing is to be
// written; done() turns a failed string into -50352.
struct tTextFrame {
  tSSBasicString<char> &text;
  int32_t local = 0;
  int32_t *status;
  tTextFrame(tSSBasicString<char> &t, int32_t *s) : text(t), status(s ? s : &local) {}
  bool open() {
    if (palIsError(*status)) return false;
    if (text.allocationFailed()) {
      palSetError(status, kPalErrMemoryFull);
      return false;
    }
    return true;
  }
  ~tTextFrame() {
    if (text.allocationFailed()) palSetError(status, kPalErrMemoryFull);
  }
};

constexpr const char *kNoneLine = "                              None\n";

}  // namespace

void tDevice::toString(tDevAttribute32Bit key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  uint32_t v = get(key, &s);
  appendf(text, "0x%08lx (%lu)\n", static_cast<unsigned long>(v), static_cast<unsigned long>(v));
}

void tDevice::toString(tDevAttributeEnumerated key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  uint32_t v = get(key, &s);
  if (key == kDevEnumAttrMaxTransferSpeed || key == kDevEnumAttrTransferSpeed || key == kDevEnumAttrMaxLinkWidth ||
      key == kDevEnumAttrLinkWidth)
    appendf(text, "0x%08lx (%lu)\n", static_cast<unsigned long>(v), static_cast<unsigned long>(v));
  else
    appendf(text, "'%c%c%c%c'\n", char(v >> 24), char(v >> 16), char(v >> 8), char(v));
}

void tDevice::toString(tDevAttributeString key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  tSSBasicString<char> value;
  getString(key, value, &s);
  if (value.allocationFailed()) return palSetError(f.status, kPalErrMemoryFull);
  text.append(strcmp(value.c_str(), "????") == 0 ? "Unknown" : value.c_str());
  text.append("\n");
}

void tDevice::toString(tDevAttributeVectorChar key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  tSSVector<char> v = getVectorChar(key, &s);
  for (uint32_t i = 0; i < v.size(); ++i) appendf(text, i ? "-%02x" : "%02x", uint8_t(v[i]));
  if (v.size()) text.append("\n");
}

void tDevice::toString(tDevAttributeSignal key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  tSSVector<tDevSignal> v = get(key, &s);
  if (!v.size()) text.append(kNoneLine);
  for (uint32_t i = 0; i < v.size(); ++i)
    if (v[i].type <= 1)
      appendf(text, "                              %lu (specified)...\n", static_cast<unsigned long>(v[i].number));
}

void tDevice::toString(tDevAttributeAddress key, tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  tSSVector<tDevAddress> v = get(key, &s);
  if (!v.size()) text.append(kNoneLine);
  static const char *const kSpaces[] = {"RAM", "VXI A16 space", "VXI A24 space", "VXI A32 space"};
  auto hi = [](uint64_t x) { return static_cast<unsigned long>(x >> 32); };
  auto lo = [](uint64_t x) { return static_cast<unsigned long>(x & 0xFFFFFFFF); };
  for (uint32_t i = 0; i < v.size(); ++i) {
    if (key == kDevAddressAttrVXI) {
      if (v[i].space <= 3) appendf(text, "                             %s...\n", kSpaces[v[i].space]);
      appendf(text, "                              window occurrence:  %lu...\n",
              static_cast<unsigned long>(v[i].occurrence));
    }
    appendf(text, "                              address of offset 0x%08lx::%08lx\n", hi(v[i].offset), lo(v[i].offset));
    appendf(text, "                              byte count 0x%08lx::%08lx\n", hi(v[i].count), lo(v[i].count));
    text.append("\n");
  }
}

void tDevice::toString(tSSBasicString<char> &text, int32_t *status) {
  tTextFrame f(text, status);
  if (!f.open()) return;
  int32_t s = 0;
  uint32_t busType = get(kDevEnumAttrBusType, &s);
  for (const tDumpRow &row : kDumpRows) {
    auto label = [&](bool ownLine) { appendf(text, ownLine ? "%-30s\n" : "%-30s", row.label); };
    s = 0;
    switch (row.kind) {
      case kRowString:
        label(false), toString(tDevAttributeString(row.key), text, f.status);
        break;
      case kRow32For1394:
        if (busType != k("1394")) break;
        [[fallthrough]];
      case kRow32:
        label(false), toString(tDevAttribute32Bit(row.key), text, f.status);
        break;
      case kRowEnumWithLinkWidth:
        if (get(kDevEnumAttrMaxLinkWidth, &s) == kDevNotSet) break;
        label(false), toString(tDevAttributeEnumerated(row.key), text, f.status);
        break;
      case kRowEnum:
        if (get(tDevAttributeEnumerated(row.key), &s) == kDevNotSet) break;
        label(false), toString(tDevAttributeEnumerated(row.key), text, f.status);
        break;
      case kRowSignal:
        label(true), toString(tDevAttributeSignal(row.key), text, f.status);
        break;
      case kRowAddress:
        label(true), toString(tDevAttributeAddress(row.key), text, f.status);
        break;
      case kRowVectorForPci:
        if (busType != k(" pci")) break;
        [[fallthrough]];
      case kRowVector:
        label(true), toString(tDevAttributeVectorChar(row.key), text, f.status);
        break;
    }
  }
}

void tDevice::_getDisplayName(tSSBasicString<char> &text) {
  if (text.allocationFailed()) return;
  int32_t s = 0;
  tSSBasicString<char> name;
  getString(kDevStringAttrProductName, name, &s);
  text.append(name.allocationFailed() ? "Unknown Name" : name.c_str());
  uint32_t serial = get(kDevU32AttrSerialLow, &s);
  if (serial) {
    char line[32];
    palSNPrintf(line, sizeof line, " (serial num:%x)", serial);
    text.append(line);
    return;
  }
  tSSBasicString<char> signature;
  getString(kDevStringAttrSignature, signature, &s);
  if (signature.allocationFailed()) return;
  text.append(" (dev signature: \"");
  text.append(signature.c_str());
  text.append("\"");
}

// ------------------------------------------------------- device descriptor

namespace {

// Room in the record for each list.
constexpr uint32_t kMaxInterrupts = 7, kMaxDma = 8, kMaxRanges = 10;

void putSignals(tSSDeviceDescriptor &d, const tSSVector<tDevSignal> &v, uint32_t count, uint32_t numbers,
                uint32_t flags, uint32_t room) {
  uint32_t n = v.size() < room ? v.size() : room;
  d.bytes[count] = uint8_t(n);
  for (uint32_t i = 0; i < n; ++i) {
    writeAt<uint16_t>(d, flags + 2 * i, v[i].type == 1 ? 1 : 0);
    d.bytes[numbers + i] = uint8_t(v[i].number);
  }
}

void putRanges(tSSDeviceDescriptor &d, const tSSVector<tDevAddress> &v, uint32_t count, uint32_t offsets,
               uint32_t sizes) {
  uint32_t n = v.size() < kMaxRanges ? v.size() : kMaxRanges;
  d.bytes[count] = uint8_t(n);
  for (uint32_t i = 0; i < n; ++i) {
    writeAt<uint64_t>(d, offsets + 8 * i, v[i].offset);
    writeAt<uint64_t>(d, sizes + 8 * i, v[i].count);
  }
}

// Signals from a count, numbers and flags; bit 3 of the first flag takes
// the 32-bit number at the numbers for every entry.
bool takeSignals(const tSSDeviceDescriptor &d, uint32_t count, uint32_t numbers, uint32_t flags, uint32_t room,
                 bool wide, tSSVector<tDevSignal> &v) {
  uint32_t n = d.bytes[count] < room ? d.bytes[count] : room;
  bool whole = wide && (d.bytes[flags] & 0x08);
  for (uint32_t i = 0; i < n; ++i) {
    tDevSignal e;
    e.type = readAt<uint16_t>(d, flags + 2 * i) == 1 ? 1 : 0;
    e.number = whole ? readAt<uint32_t>(d, numbers) : d.bytes[numbers + i];
    if (!v.append(e)) return false;
  }
  return true;
}

bool takeRanges(const tSSDeviceDescriptor &d, uint32_t count, uint32_t offsets, uint32_t sizes,
                tSSVector<tDevAddress> &v) {
  uint32_t n = d.bytes[count] < kMaxRanges ? d.bytes[count] : kMaxRanges;
  for (uint32_t i = 0; i < n; ++i)
    if (!v.append({0, 0, readAt<uint64_t>(d, offsets + 8 * i), readAt<uint64_t>(d, sizes + 8 * i)})) return false;
  return true;
}

}  // namespace

tSSDeviceDescriptor *tDevice::getDeviceDescriptor(int32_t *status) {
  int32_t local = 0;
  _refreshDeviceDescriptor(status ? status : &local);
  return &descriptor_;
}

void tDevice::_refreshDeviceDescriptor(int32_t *status) {
  PRIVATE_STATUS()
  tSSDeviceDescriptor &d = descriptor_;
  uint32_t type = get(kDevEnumAttrBusType, status);
  uint32_t busNumber = palIsError(*status) ? 1 : translateNewBusTypeToOldBusType(type, status);
  uint32_t bridge = get(kDevEnumAttrBridgeType, status);
  uint32_t bridgeNumber = palIsError(*status) ? 1 : translateNewBusTypeToOldBusType(bridge, status);
  putU32(d, 12, bridgeNumber);
  putU32(d, 8, busNumber);
  auto u32 = [&](uint32_t key) { return get(tDevAttribute32Bit(key), status); };
  putU32(d, 264, get(kDevEnumAttrClass, status));
  putU32(d, 16, u32(2));
  putU32(d, 448, u32(3));
  if (isPort(type)) {
    putU32(d, 456, u32(4));
  } else if (type == k("tavo")) {
    putU32(d, 456, u32(4)), putU32(d, 464, u32(8)), putU32(d, 460, u32(6));
  } else if (type == k("pccd")) {
    putU32(d, 456, u32(6));
  } else if (type == k("iisa")) {
    putU32(d, 456, u32(3));
  } else if (type == k(" pci")) {
    d.bytes[456] = uint8_t(u32(4)), d.bytes[459] = uint8_t(u32(8));
    d.bytes[457] = uint8_t(u32(6)), d.bytes[458] = uint8_t(u32(7));
  } else if (type == k(" usb") || type == k("1394")) {
    putU32(d, 464, u32(3));
  } else if (type == k(" vxi")) {
    writeAt<uint16_t>(d, 468, uint16_t(u32(6)));
    tSSVector<tDevAddress> a = get(kDevAddressAttrVXI, status);
    if (a.size()) {
      putU32(d, 456, uint32_t(a[0].offset));
      putU32(d, 460, uint32_t(a[0].count));
      if (a[0].space >= 1 && a[0].space <= 3) d.bytes[464] = uint8_t(a[0].space);
    }
  }
  putSignals(d, get(kDevSignalAttrDMAChannels, status), 52, 53, 64, kMaxDma);
  tSSVector<tDevSignal> interrupts = get(kDevSignalAttrInterrupts, status);
  putSignals(d, interrupts, 20, 21, 32, kMaxInterrupts);
  if (type == k(" vxi") && interrupts.size()) d.bytes[465] = uint8_t(interrupts[0].number);
  putRanges(d, get(kDevAddressAttrIO, status), 84, 88, 168);
  putRanges(d, get(kDevAddressAttrMemory, status), 268, 272, 352);
}

void tDevice::buildFromDeviceDescriptor(uint32_t osHandle, const tSSDeviceDescriptor *descriptor, int32_t *status,
                                        uint32_t fromKernel) {
  PRIVATE_STATUS()
  if (!descriptor) return palSetError(status, kPalErrNullOrUnregistered);
  building_ = 1;
  set(kDevOSAttrHandle, sizeof osHandle, &osHandle, status);
  tSSDeviceDescriptor &d = descriptor_;
  memcpy(d.bytes, descriptor->bytes, 4);
  memcpy(d.bytes + 8, descriptor->bytes + 8, sizeof d.bytes - 8);
  auto u32 = [&](uint32_t offset) { return readAt<uint32_t>(d, offset); };
  auto u16 = [&](uint32_t offset) { return uint32_t(readAt<uint16_t>(d, offset)); };
  auto set32 = [&](uint32_t key, uint32_t value) {
    if (!palIsError(*status)) setWithoutNotification(tDevAttribute32Bit(key), value, status);
  };
  auto fail = [&](bool memory, int line) {
    if (memory) palSetError(status, kPalErrMemoryFull);
    char where[40];
    snprintf(where, sizeof where, "./source/bus/deviceK:%d - ", line);
    _palLogEvent("palkern", where, 20, "",
                 memory ? "buildFromDeviceDescriptor: Memory full. status=%d\n"
                        : "buildFromDeviceDescriptor: Error building device. status=%d\n",
                 *status);
    building_ = 0;
  };

  // Number 1 stands for '????' and is accepted here; the location step refuses it.
  auto code = [&](uint32_t number) {
    return number == 1 ? kDevNotSet : translateOldBusTypeToNewBusType(number, status);
  };
  _setEnumeratedInternal(kDevEnumAttrBusType, code(u32(8)), status);
  set32(kDevU32AttrActualVendor, u16(18));
  set32(kDevU32AttrActualProduct, u16(16));
  set32(kDevU32AttrSubsystemVendor, u16(462));
  set32(kDevU32AttrSubsystemProduct, u16(464));
  if (!palIsError(*status)) _setEnumeratedInternal(kDevEnumAttrClass, u32(264), status);
  if (!palIsError(*status)) _setEnumeratedInternal(kDevEnumAttrBridgeType, code(u32(12)), status);
  if (settings[2].origin == kSettingDefault) settings[2].value = u32(28);
  if (palIsError(*status)) return fail(false, 607);

  tSSVector<tDevSignal> signals;
  if (!takeSignals(d, 20, 21, 32, kMaxInterrupts, true, signals)) return fail(true, 618);
  _setSignalInternal(kDevSignalAttrInterrupts, signals, status);
  if (palIsError(*status)) return fail(false, 643);
  tSSVector<tDevSignal> dma;
  if (!takeSignals(d, 52, 53, 64, kMaxDma, false, dma)) return fail(true, 654);
  _setSignalInternal(kDevSignalAttrDMAChannels, dma, status);
  if (palIsError(*status)) return fail(false, 676);
  tSSVector<tDevAddress> io, memory;
  if (!takeRanges(d, 84, 88, 168, io)) return fail(true, 687);
  _setAddressInternal(kDevAddressAttrIO, io, status);
  if (palIsError(*status)) return fail(false, 706);
  if (!takeRanges(d, 268, 272, 352, memory)) return fail(true, 717);
  _setAddressInternal(kDevAddressAttrMemory, memory, status);
  if (palIsError(*status)) return fail(false, 736);
  buildLocation(d, fromKernel, status);
  building_ = 0;
}

void tDevice::buildLocation(const tSSDeviceDescriptor &d, uint32_t fromKernel, int32_t *status) {
  auto u32 = [&](uint32_t offset) { return readAt<uint32_t>(d, offset); };
  auto u16 = [&](uint32_t offset) { return uint32_t(readAt<uint16_t>(d, offset)); };
  auto set32 = [&](uint32_t key, uint32_t value) { setWithoutNotification(tDevAttribute32Bit(key), value, status); };
  // OS attributes name kernel objects: a process's descriptor sets none.
  auto osBytes = [&](const char(&key)[5], uint32_t offset) {
    if (!fromKernel) return;
    uint8_t bytes[8];
    memcpy(bytes, d.bytes + offset, 8);
    set(tDevAttributeOS(k(key)), 8, bytes, status);
  };
  uint8_t flag0 = d.bytes[32];
  switch (u32(8)) {
    case 2: {
      set32(kDevU32AttrBusNumber, d.bytes[456]), set32(kDevU32AttrSocket, d.bytes[457]),
          set32(kDevU32AttrFunction, d.bytes[458]), set32(kDevU32AttrRevision, d.bytes[459]);
      uint32_t word = 0x80000000;
      if (d.bytes[460] & 1) word |= 0x40000000;
      if (d.bytes[460] & 2) word |= 0x10000000;
      if (d.bytes[461]) word |= 0x20000000;
      if (flag0 & 0x08) word |= 0x02000000;
      set(kDevU32AttrConfigurationWord, word, status);
      break;
    }
    case 3:
      set32(kDevU32AttrSerialLow, u32(456)), set32(kDevU32AttrFunction, u32(464));
      break;
    case 7: {
      set32(kDevU32AttrSocket, u16(456)), set32(kDevU32AttrBusNumber, u16(458) & 0x7FFF);
      uint32_t word = ((flag0 & 0x02) ? 0x04000000u : 0u) | ((flag0 & 0x04) ? 0x08000000u : 0u);
      set(kDevU32AttrConfigurationWord, word, status);
      osBytes("osdi", 460);
      osBytes("osmi", 468);
      break;
    }
    case 9:
    case 10:
      set32(kDevU32AttrBusNumber, u32(456));
      break;
    case 11: {
      set32(kDevU32AttrSocket, u16(468));
      uint8_t space = d.bytes[464];
      tSSVector<tDevAddress> a;
      if (!a.append({space >= 1 && space <= 3 ? space : 0u, 0, u32(456), u32(460)})) {
        palSetError(status, kPalErrMemoryFull);
        DEVICE_LOG(869, "buildFromDeviceDescriptor: Memory full. status=%d\n", *status);
        return;
      }
      _setAddressInternal(kDevAddressAttrVXI, a, status);
      tSSVector<tDevSignal> irq;
      if (!irq.append({0, uint32_t(int32_t(int8_t(d.bytes[465])))})) {
        palSetError(status, kPalErrMemoryFull);
        DEVICE_LOG(881, "buildFromDeviceDescriptor: Memory full. status=%d\n", *status);
        return;
      }
      _setSignalInternal(kDevSignalAttrInterrupts, irq, status);
      break;
    }
    case 14: {
      osBytes("osdo", 456);
      set32(kDevU32AttrSerialLow, u32(464)), set32(kDevU32AttrSerialHigh, u32(468));
      set32(kDevU32Attr1394SpecNumber, u32(472)), set32(kDevU32Attr1394SpecVersion, u32(476)),
          set32(kDevU32Attr1394SpecSubversion, u32(480));
      _setEnumeratedInternal(kDevEnumAttrMaxTransferSpeed, u32(488), status);
      _setEnumeratedInternal(kDevEnumAttrTransferSpeed, u32(488), status);
      set32(kDevU32Attr1394BaseAddress, u32(484));
      if (u32(492) == 19) _setEnumeratedInternal(kDevEnumAttrBusVariant, k("keld"), status);
      // Kernel text only, never past 255 characters.
      auto text = [&](uint32_t key, uint32_t offset) {
        auto *p = reinterpret_cast<const char *>(uintptr_t(readAt<uint64_t>(d, offset)));
        if (!fromKernel || !p) return;
        tSSBasicString<char> value;
        value.assign(p, strnlen(p, 255));
        setString(tDevAttributeString(key), value, status);
      };
      text(6, 496);
      text(7, 504);
      break;
    }
    case 16:
      set32(kDevU32AttrBusNumber, u32(456)), set32(kDevU32AttrSocket, u32(460)), set32(kDevU32AttrRevision, u32(464));
      break;
    case 4:
    case 12:
    case 13:
      break;
    default:
      palSetError(status, kPalErrOutOfRange);
      DEVICE_LOG(893, "buildFromDeviceDescriptor: Error building device. status=%d\n", *status);
  }
}
