// Stubs of gate interface 6: the device tree and its devices for user
// processes. A device handle that names no device ends the stub with -50101
// (so does 0xFFFFFFFF where a method runs on a device); a device found is
// held until the stub returns, so that a release by another caller meanwhile
// cannot free it under the operation. Descriptors from a process set no OS
// attributes, and user data is reached only under keys below 0x10000.
//
// Changes to a device (removal, insertion, release, descriptors, attribute
// and user-data updates) are its maker's when a process made it through the
// gate, and an administrator's when the kernel made it; a device the kernel
// made is never released through the gate. Others are refused with -50256.
#include <stddef.h>
#include <string.h>

#include "deviceGateK.h"
#include "bus/busCommonPrivK.h"
#include "qv/pal/kernel/deviceK.h"
#include "qv/pal/kernel/gateK.h"
#include "qv/pal/kernel/pimmPackageK.h"

namespace {

constexpr uint32_t kNoDeviceId = 0xFFFFFFFF;
constexpr int32_t kDeviceErrRefused = kPalErrNotSupported;

using StatusArg = tGateStatusArg;

// A device handle item; released on the stub's return.
struct DeviceArg {
  tDeviceTree *tree = nullptr;
  tDevice *device = nullptr;
  DeviceArg() = default;
  DeviceArg(const DeviceArg &) = delete;
  DeviceArg &operator=(const DeviceArg &) = delete;
  ~DeviceArg() {
    if (device) tree->_releaseHeldDeviceObject(device);
  }
  // optional: 0xFFFFFFFF stands for no device. False ends the stub.
  bool read(tGateReader &r, int32_t *gs, bool optional) {
    uint32_t handle;
    if (!r.u32(handle, gs)) return false;
    if (optional && handle == kNoDeviceId) return true;
    tree = kernelTree();
    device = tree ? tree->_holdDeviceObject(handle) : nullptr;
    if (!device) palSetError(gs, kPalErrNotFound);
    return device != nullptr;
  }
};

// A tSSBasicString: u32 length (the characters and the NUL), then a byte
// block. Neither count is trusted beyond the other or the request: the text
// is the smaller of the two, cut at its first NUL.
bool readString(tGateReader &r, tSSBasicString<char> &text, int32_t *gs) {
  uint32_t length, count;
  void *bytes;
  if (!r.u32(length, gs) || !r.array(count, bytes, 1, gs)) return false;
  if (!text.assign(static_cast<const char *>(bytes), length < count ? length : count)) {
    palSetError(gs, kPalErrMemoryFull);
    return false;
  }
  return true;
}

void writeString(tGateWriter &w, const tSSBasicString<char> &text, int32_t *gs) {
  w.countedBlock(text.c_str(), uint32_t(text.size() + 1), gs);
}

template <class T>
bool readVector(tGateReader &r, tSSVector<T> &v, int32_t *gs) {
  uint32_t count;
  void *elements;
  if (!r.array(count, elements, sizeof(T), gs)) return false;
  if (count && !v.resize(count)) {
    palSetError(gs, kPalErrMemoryFull);
    return false;
  }
  if (count) memcpy(static_cast<void *>(v.data()), elements, sizeof(T) * count);
  return true;
}

template <class T>
void writeVector(tGateWriter &w, const tSSVector<T> &v, int32_t *gs) {
  w.array(v.data(), v.size(), sizeof(T), gs);
}

// A process changes only devices it made; the administrator those the
// kernel made (a kernel device changed or removed under the process using
// it would end that session).
bool mayChange(const DeviceArg &dev, int32_t *status) {
  if (!dev.device || dev.tree->_mayChange(dev.device, false)) return true;
  palSetError(status, kDeviceErrRefused);
  return false;
}

// The common head of the device methods: the device, then key and status
// where the method has them.
struct DeviceCall {
  DeviceArg dev;
  uint32_t key = 0;
  StatusArg st;
  bool readHead(tGateReader &r, int32_t *gs, bool withKey) {
    return *gs >= 0 && dev.read(r, gs, false) && (!withKey || r.u32(key, gs));
  }
  bool readStatus(tGateReader &r, int32_t *gs) { return st.read(r, gs); }
  // For a change: false (the status element refused) when the caller may not.
  bool mayChange() { return ::mayChange(dev, st.target()); }
};

// ------------------------------------------------------------ tree methods

// 6.0
void stubNewKernelDeviceObject(tGateReader &, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  tDeviceTree *tree = kernelTree();
  uint32_t handle = tree ? tree->newKernelDeviceObject() : kNoDeviceId;
  w.u32(handle, gs);
}

// 6.1
void stubRemoveDeviceObject(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  DeviceArg dev;
  StatusArg st;
  if (!dev.read(r, gs, true) || !st.read(r, gs)) return;
  tDeviceTree *tree = kernelTree();
  if (tree && mayChange(dev, st.target())) tree->removeDeviceObject(dev.device, st.target());
  if (*gs < 0) return;
  st.write(w, gs);
}

// 6.2
void stubSetDeviceNowAdding(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  uint32_t value;
  StatusArg st;
  if (!r.u32(value, gs) || !st.read(r, gs)) return;
  if (tDeviceTree *tree = kernelTree()) tree->setDeviceNowAdding(value, st.target());
  if (*gs < 0) return;
  st.write(w, gs);
}

// 6.3
void stubDeleteKernelDeviceObject(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  uint32_t handle, refs;
  if (!r.u32(handle, gs) || !r.u32(refs, gs)) return;
  tDeviceTree *tree = kernelTree();
  // Only the maker releases a device (handles are easily guessed); the
  // handle answered unchanged tells the caller the kernel keeps it.
  tDevice *held = tree ? tree->_holdDeviceObject(handle) : nullptr;
  bool mine = held && tree->_mayChange(held, true);
  if (held) tree->_releaseHeldDeviceObject(held);
  if (mine)
    tree->deleteKernelDeviceObject(handle, refs);
  else if (!held)
    handle = kNoDeviceId;
  w.u32(handle, gs);
  w.u32(refs, gs);
}

// 6.4: the handles of the devices found, taken while the handle lock keeps
// them in the tree.
void stubFindDeviceObjects(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  uint32_t mode;
  DeviceArg pattern, start;
  StatusArg st;
  if (!r.u32(mode, gs) || !pattern.read(r, gs, true) || !start.read(r, gs, true) || !st.read(r, gs)) return;
  tDeviceTree *tree = kernelTree();
  tSSVector<uint32_t> handles;
  if (tree) {
    tree->_lock();
    tSSVector<iDevice *> found =
        tree->findDeviceObjects(iDeviceTree::tFindMode(mode), pattern.device, start.device, st.target());
    for (uint32_t i = 0; i < found.size(); ++i) handles.append(found[i]->getMasterObject());
    tree->_unlock();
    if (handles.allocationFailed()) palSetError(st.target(), kPalErrMemoryFull);
  }
  if (*gs < 0) return;
  writeVector(w, handles, gs);
  st.write(w, gs);
}

// 6.5
void stubInsertDeviceObject(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  DeviceArg dev, parent;
  StatusArg st;
  if (!dev.read(r, gs, true) || !parent.read(r, gs, true) || !st.read(r, gs)) return;
  tDeviceTree *tree = kernelTree();
  if (tree && mayChange(dev, st.target())) tree->insertDeviceObject(dev.device, parent.device, st.target());
  if (*gs < 0) return;
  st.write(w, gs);
}

// 6.12: the tree dump appended to the string sent.
void stubTreeToString(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  tSSBasicString<char> text;
  StatusArg st;
  if (!readString(r, text, gs) || !st.read(r, gs)) return;
  if (tDeviceTree *tree = kernelTree()) tree->toString(text, st.target());
  if (*gs < 0) return;
  writeString(w, text, gs);
  st.write(w, gs);
}

// ---------------------------------------------------------- device methods

// 6.13: a process's descriptor; its OS fields and text addresses are not
// taken (fromKernel 0).
void stubBuildFromDeviceDescriptor(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DeviceCall c;
  uint32_t osHandle, count;
  void *records;
  if (!c.readHead(r, gs, false) || !r.u32(osHandle, gs) || !r.array(count, records, sizeof(tSSDeviceDescriptor), gs) ||
      !c.readStatus(r, gs))
    return;
  if (c.mayChange())
    c.dev.device->buildFromDeviceDescriptor(osHandle, static_cast<const tSSDeviceDescriptor *>(records), c.st.target(),
                                            0);
  if (*gs < 0) return;
  c.st.write(w, gs);
}

// 6.14: one record; its reserved word (bytes 4-7) goes out as zeros.
void stubGetDeviceDescriptor(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DeviceCall c;
  if (!c.readHead(r, gs, false) || !c.readStatus(r, gs)) return;
  tSSDeviceDescriptor copy = *c.dev.device->getDeviceDescriptor(c.st.target());
  memset(copy.bytes + 4, 0, 4);
  if (*gs < 0) return;
  w.array(&copy, 1, sizeof copy, gs);
  c.st.write(w, gs);
}

// 6.15, 6.16, 6.18: one u32 by key.
template <uint32_t (*Get)(tDevice *, uint32_t, int32_t *)>
void stubGetU32(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DeviceCall c;
  if (!c.readHead(r, gs, true) || !c.readStatus(r, gs)) return;
  uint32_t value = Get(c.dev.device, c.key, c.st.target());
  if (*gs < 0) return;
  w.u32(value, gs);
  c.st.write(w, gs);
}
uint32_t getWithoutLock(tDevice *d, uint32_t key, int32_t *st) {
  return d->getWithoutLock(tDevAttribute32Bit(key), st);
}
uint32_t get32(tDevice *d, uint32_t key, int32_t *st) { return d->get(tDevAttribute32Bit(key), st); }
uint32_t getEnumerated(tDevice *d, uint32_t key, int32_t *st) { return d->get(tDevAttributeEnumerated(key), st); }

// 6.17, 6.19, 6.28: a vector by key.
template <class T, tSSVector<T> (*Get)(tDevice *, uint32_t, int32_t *)>
void stubGetVector(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DeviceCall c;
  if (!c.readHead(r, gs, true) || !c.readStatus(r, gs)) return;
  tSSVector<T> v = Get(c.dev.device, c.key, c.st.target());
  if (*gs < 0) return;
  writeVector(w, v, gs);
  c.st.write(w, gs);
}
tSSVector<tDevAddress> getAddress(tDevice *d, uint32_t key, int32_t *st) {
  return d->get(tDevAttributeAddress(key), st);
}
tSSVector<tDevSignal> getSignal(tDevice *d, uint32_t key, int32_t *st) { return d->get(tDevAttributeSignal(key), st); }
tSSVector<char> getVectorChar(tDevice *d, uint32_t key, int32_t *st) {
  return d->getVectorChar(tDevAttributeVectorChar(key), st);
}

// 6.20-6.27: text into the string sent (the whole device without a key).
// Strings come and go as a length word and a counted block, the form the
// user proxies write and read.
template <bool WithKey, void (*Text)(tDevice *, uint32_t, tSSBasicString<char> &, int32_t *)>
void stubText(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DeviceCall c;
  tSSBasicString<char> text;
  if (!c.readHead(r, gs, WithKey) || !readString(r, text, gs) || !c.readStatus(r, gs)) return;
  Text(c.dev.device, c.key, text, c.st.target());
  if (*gs < 0) return;
  writeString(w, text, gs);
  c.st.write(w, gs);
}
void getString(tDevice *d, uint32_t key, tSSBasicString<char> &s, int32_t *st) {
  d->getString(tDevAttributeString(key), s, st);
}
void dump(tDevice *d, uint32_t, tSSBasicString<char> &s, int32_t *st) { d->toString(s, st); }
template <class Key>
void keyText(tDevice *d, uint32_t key, tSSBasicString<char> &s, int32_t *st) {
  d->toString(Key(key), s, st);
}

// 6.29: u32 total size (header and data; 0 when there is no record), then,
// when not 0, a byte block of that size holding the record; the user proxy
// reads the size word first.
void stubGetUserData(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DeviceCall c;
  if (!c.readHead(r, gs, true) || !c.readStatus(r, gs)) return;
  tDevUserData *record = c.dev.device->get(c.key, c.st.target());  // keys from 0x10000 on: -50003
  if (*gs >= 0) {
    uint32_t size = record ? uint32_t(sizeof(tDevUserData) + record->length) : 0;
    if (size)
      w.countedBlock(record, size, gs);
    else
      w.u32(0, gs);
    c.st.write(w, gs);
  }
  _memDelete(record);
}

// 6.30, 6.31, 6.33: a value by key.
template <class V, void (*Set)(tDevice *, uint32_t, V, int32_t *)>
void stubSetValue(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DeviceCall c;
  V value{};
  bool read = false;
  if (c.readHead(r, gs, true)) {
    if constexpr (sizeof(V) == 8) {
      uint64_t v;
      read = r.u64(v, gs);
      value = v;
    } else {
      uint32_t v;
      read = r.u32(v, gs);
      value = v;
    }
  }
  if (!read || !c.readStatus(r, gs)) return;
  if (c.mayChange()) Set(c.dev.device, c.key, value, c.st.target());
  if (*gs < 0) return;
  c.st.write(w, gs);
}
void set32(tDevice *d, uint32_t key, uint32_t v, int32_t *st) { d->set(tDevAttribute32Bit(key), v, st); }
void set64(tDevice *d, uint32_t key, uint64_t v, int32_t *st) { d->set(tDevAttribute64Bit(key), v, st); }
void setEnumerated(tDevice *d, uint32_t key, uint32_t v, int32_t *st) {
  d->set(tDevAttributeEnumerated(key), tDevEnumeratedAttributes(v), st);
}

// 6.32, 6.34, 6.36: a vector by key.
template <class T, void (*Set)(tDevice *, uint32_t, const tSSVector<T> &, int32_t *)>
void stubSetVector(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DeviceCall c;
  tSSVector<T> v;
  if (!c.readHead(r, gs, true) || !readVector(r, v, gs) || !c.readStatus(r, gs)) return;
  if (c.mayChange()) Set(c.dev.device, c.key, v, c.st.target());
  if (*gs < 0) return;
  c.st.write(w, gs);
}
void setAddress(tDevice *d, uint32_t key, const tSSVector<tDevAddress> &v, int32_t *st) {
  d->set(tDevAttributeAddress(key), v, st);
}
void setSignal(tDevice *d, uint32_t key, const tSSVector<tDevSignal> &v, int32_t *st) {
  d->set(tDevAttributeSignal(key), v, st);
}
void setVectorChar(tDevice *d, uint32_t key, const tSSVector<char> &v, int32_t *st) {
  d->setVectorChar(tDevAttributeVectorChar(key), v, st);
}

// 6.35
void stubSetString(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DeviceCall c;
  tSSBasicString<char> text;
  if (!c.readHead(r, gs, true) || !readString(r, text, gs) || !c.readStatus(r, gs)) return;
  if (c.mayChange()) c.dev.device->setString(tDevAttributeString(c.key), text, c.st.target());
  if (*gs < 0) return;
  c.st.write(w, gs);
}

// 6.37: the whole record in a byte block (count 0: remove), then the status
// array the user proxy sends with it; a record whose length runs past its
// block is refused. The block may lie in memory the client shares live: its
// length is read once, and the device is handed a copy made with it.
void stubSetUserData(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DeviceCall c;
  uint32_t count;
  void *bytes;
  if (!c.readHead(r, gs, true) || !r.array(count, bytes, 1, gs)) return;
  uint32_t length = 0;
  if (count >= sizeof(tDevUserData))
    length = *reinterpret_cast<const volatile uint32_t *>(static_cast<const uint8_t *>(bytes) +
                                                          offsetof(tDevUserData, length));
  if (count && (count < sizeof(tDevUserData) || length > count - sizeof(tDevUserData))) {
    palSetError(gs, kPalErrInvalidArgument);
    return;
  }
  if (!c.readStatus(r, gs)) return;
  // (A status sent failed makes the update do nothing.)
  if (palIsError(*c.st.target()) || !c.mayChange()) return c.st.write(w, gs);
  // A user's user data counts in its share (it is kept in wired memory);
  // the record replaced under the key is given back first.
  tDevUserData *old = c.dev.device->get(c.key, nullptr);
  const int64_t before = old ? int64_t(sizeof(tDevUserData) + old->length) : 0;
  _memDelete(old);
  const int64_t after = count ? int64_t(sizeof(tDevUserData) + length) : 0;
  if (after > before && !c.dev.tree->_chargeUserData(c.dev.device, after - before)) {
    palSetError(c.st.target(), kPalErrMemoryFull);
    return c.st.write(w, gs);
  }
  int32_t *status = c.st.target();
  tDevUserData *record = nullptr;
  if (count) {
    record = static_cast<tDevUserData *>(_memNewUsingCRT(uint64_t(after), 0, status));
    if (record) {
      memcpy(record, bytes, size_t(after));
      record->length = length;
    } else {
      palSetError(status, kPalErrMemoryFull);
    }
  }
  if (!count || record) c.dev.device->set(c.key, record, status);  // keys from 0x10000 on: -50003
  _memDelete(record);
  // What the device did not keep is not charged; what it dropped is freed.
  if (palIsError(*status)) {
    if (after > before) c.dev.tree->_chargeUserData(c.dev.device, before - after);
  } else if (after < before) {
    c.dev.tree->_chargeUserData(c.dev.device, after - before);
  }
  if (*gs < 0) return;
  c.st.write(w, gs);
}

}  // namespace

// Entries 6-11 (observer registration and completions) live in
// deviceObserverGateK.cpp.
constinit const tGateStubTable<palgate::device::kMethodCount> deviceStubTable =
    gateStubTable<palgate::device::kMethodCount>({
        {palgate::device::kNewKernelDeviceObject, stubNewKernelDeviceObject},
        {palgate::device::kRemoveDeviceObject, stubRemoveDeviceObject},
        {palgate::device::kSetDeviceNowAdding, stubSetDeviceNowAdding},
        {palgate::device::kDeleteKernelDeviceObject, stubDeleteKernelDeviceObject},
        {palgate::device::kFindDeviceObjects, stubFindDeviceObjects},
        {palgate::device::kInsertDeviceObject, stubInsertDeviceObject},
        {palgate::device::kNotifyTreeOfObserversCompletion, stubNotifyTreeOfObserversCompletion},
        {palgate::device::kAddObserverToKernel, stubAddObserverToKernel},
        {palgate::device::kAddObserversToKernel, stubAddObserversToKernel},
        {palgate::device::kSpecificationExistsInKernel, stubSpecificationExistsInKernel},
        {palgate::device::kRemoveObserverFromKernel, stubRemoveObserverFromKernel},
        {palgate::device::kRemoveObserversFromKernel, stubRemoveObserversFromKernel},
        {palgate::device::kTreeToString, stubTreeToString},
        {palgate::device::kBuildFromDeviceDescriptor, stubBuildFromDeviceDescriptor},
        {palgate::device::kGetDeviceDescriptor, stubGetDeviceDescriptor},
        {palgate::device::kGetWithoutLock, stubGetU32<getWithoutLock>},
        {palgate::device::kGet32Bit, stubGetU32<get32>},
        {palgate::device::kGetAddress, stubGetVector<tDevAddress, getAddress>},
        {palgate::device::kGetEnumerated, stubGetU32<getEnumerated>},
        {palgate::device::kGetSignal, stubGetVector<tDevSignal, getSignal>},
        {palgate::device::kGetString, stubText<true, getString>},
        {palgate::device::kDeviceToString, stubText<false, dump>},
        {palgate::device::kKeyToString32Bit, stubText<true, keyText<tDevAttribute32Bit>>},
        {palgate::device::kKeyToStringString, stubText<true, keyText<tDevAttributeString>>},
        {palgate::device::kKeyToStringEnumerated, stubText<true, keyText<tDevAttributeEnumerated>>},
        {palgate::device::kKeyToStringAddress, stubText<true, keyText<tDevAttributeAddress>>},
        {palgate::device::kKeyToStringSignal, stubText<true, keyText<tDevAttributeSignal>>},
        {palgate::device::kKeyToStringVectorChar, stubText<true, keyText<tDevAttributeVectorChar>>},
        {palgate::device::kGetVectorChar, stubGetVector<char, getVectorChar>},
        {palgate::device::kGetUserData, stubGetUserData},
        {palgate::device::kSet32Bit, stubSetValue<uint32_t, set32>},
        {palgate::device::kSet64Bit, stubSetValue<uint64_t, set64>},
        {palgate::device::kSetAddress, stubSetVector<tDevAddress, setAddress>},
        {palgate::device::kSetEnumerated, stubSetValue<uint32_t, setEnumerated>},
        {palgate::device::kSetSignal, stubSetVector<tDevSignal, setSignal>},
        {palgate::device::kSetString, stubSetString},
        {palgate::device::kSetVectorChar, stubSetVector<char, setVectorChar>},
        {palgate::device::kSetUserData, stubSetUserData},
    });
