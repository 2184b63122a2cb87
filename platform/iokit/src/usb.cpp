// IOKit registry, plug-ins and the USB device and interface objects of the
// stand-in, over the backend seam.
#include "qv/platform/iokit/usb.h"

#include "qv/platform/iokit/usbdesc.h"
#include "usb_backend.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace qv::iokit {
namespace {

constexpr uint32_t kMasterPort = 0x2003;  // any non-zero token
// Returned by mach_task_self, and the only task that mach_port_deallocate accepts.
constexpr uint32_t kTaskPort = 0x103;

// A device as the stand-in keeps it: the enumerated record, with every
// configuration descriptor padded with zeros to at least its wTotalLength
// (and 9 bytes), so that a caller that trusts wTotalLength never reads past
// the block; a short descriptor then reads as a zero-length descriptor.
struct DeviceInfo {
  // The record as the backend enumerated it. desc and desc16 read its device descriptor, and
  // currentConfig and setPipes parse its unpadded configurations.
  DeviceRecord rec;
  // Padded copies of rec.configurations, in the same order. getConfigPtr hands out pointers into
  // these.
  std::vector<std::vector<uint8_t>> configs;
  // An offset past the end reads as 0, so a short or empty device descriptor gives zero fields
  // instead of a read past the vector.
  uint8_t desc(size_t i) const { return i < rec.deviceDescriptor.size() ? rec.deviceDescriptor[i] : 0; }
  // Reads a little-endian 16-bit field: 0x34 at offset 8 and 0x12 at offset 9 give 0x1234, the
  // value getVendor returns.
  uint16_t desc16(size_t i) const { return static_cast<uint16_t>(desc(i) | desc(i + 1) << 8); }
};

// Builds the immutable snapshot that services, plug-ins, device objects and interface objects all
// share. It lives as long as the last of them.
std::shared_ptr<const DeviceInfo> makeInfo(DeviceRecord rec) {
  auto info = std::make_shared<DeviceInfo>();
  for (auto &c : rec.configurations) {
    std::vector<uint8_t> padded(c);
    // wTotalLength is bytes 2 and 3, little-endian, and a block shorter than 4 bytes has none. For
    // example, 32 bytes declaring 60 are padded to 60, and 5 bytes declaring 0 are padded to 9.
    size_t total = c.size() >= 4 ? static_cast<size_t>(c[2] | c[3] << 8) : 0;
    padded.resize(std::max<size_t>({padded.size(), total, 9}), 0);
    info->configs.push_back(std::move(padded));
  }
  info->rec = std::move(rec);
  return info;
}

// ------------------------------------------------------------ io objects
struct IoObject {
  // The virtual destructor makes IoObject polymorphic, which the dynamic_pointer_cast calls on
  // handle lookups need.
  virtual ~IoObject() = default;
};

// A matched device or interface service. It only carries the snapshot and, for an interface, its
// number, until a plug-in is created from it.
struct ServiceObj : IoObject {
  std::shared_ptr<const DeviceInfo> device;
  bool isInterface = false;
  uint8_t interfaceNumber = 0;
};

// A fixed list built when matching runs. IOIteratorNext walks it under the mutex and registers a
// fresh handle for each item it returns.
struct IteratorObj : IoObject {
  std::mutex mutex;
  std::vector<std::shared_ptr<IoObject>> items;
  // Index of the next item. Once it reaches items.size(), every later call yields IO_OBJECT_NULL,
  // because there is no reset.
  size_t next = 0;
};

// Handles are never reused, so a released or stale handle is refused
// rather than reaching another object.
class Handles {
 public:
  // The table holds a shared reference, so an object lives as long as any handle or other holder
  // keeps it.
  io_object_t add(std::shared_ptr<IoObject> o) {
    std::lock_guard<std::mutex> lock(m_mutex);
    io_object_t h = m_next++;
    m_table[h] = std::move(o);
    return h;
  }
  std::shared_ptr<IoObject> get(io_object_t h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_table.find(h);
    return it == m_table.end() ? nullptr : it->second;
  }
  // Drops only this handle's reference. An item survives while its iterator or another handle
  // still holds it.
  bool remove(io_object_t h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_table.erase(h) != 0;
  }

 private:
  std::mutex m_mutex;
  io_object_t m_next = 0x1000;
  std::map<io_object_t, std::shared_ptr<IoObject>> m_table;
};

Handles &handles() {
  static Handles *h = new Handles;  // outlives static destruction
  return *h;
}

// Each device and interface object takes a distinct value and passes it as the owner on every
// backend call it makes. Values start at 1.
uint64_t newToken() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

// Compares the raw REFIID bytes with the bytes of the CFUUID.
bool sameId(REFIID a, CFUUIDRef b) { return qvcfUUIDBytesEqual(a, CFUUIDGetUUIDBytes(b)); }

// ------------------------------------------------------ COM-style objects
// Every object starts with its table pointer, so the object's address is
// the T ** the caller holds.
template <typename Table>
struct ComObject {
  const Table *table;
  // Starts at 1, the reference held by whoever created the object.
  std::atomic<ULONG> refs{1};
};

template <typename Obj>
Obj *self(void *p) {
  // Sound only for a pointer that came from an object created in this file.
  return static_cast<Obj *>(p);
}

template <typename Obj>
ULONG addRef(void *p) {
  return ++self<Obj>(p)->refs;
}

template <typename Obj>
ULONG release(void *p) {
  // A null pointer returns 0 and does nothing else. At zero the object is deleted, so the
  // DeviceObj and InterfaceObj destructors give back any claims still held.
  if (!p) return 0;
  ULONG left = --self<Obj>(p)->refs;
  if (left == 0) delete self<Obj>(p);
  return left;
}

IOReturn timeoutOf(const IOUSBDevRequestTO *req, uint32_t &ms) {
  // completionTimeout wins when it is non-zero; otherwise noDataTimeout is used. When both are 0
  // the result is 0, which the sim backend treats as waiting until a reply arrives or the bus is
  // lost.
  ms = req->completionTimeout ? req->completionTimeout : req->noDataTimeout;
  return kIOReturnSuccess;
}

Setup setupOf(const IOUSBDevRequestTO *req) {
  return Setup{req->bmRequestType, req->bRequest, req->wValue, req->wIndex, req->wLength};
}

// ------------------------------------------------------------ the device
struct DeviceObj : ComObject<IOUSBDeviceInterface320> {
  std::shared_ptr<const DeviceInfo> info;
  Backend *be = nullptr;
  uint64_t token = newToken();
  // Set between a successful openSeize and closeDevice or reEnumerate. If it is still set, the
  // destructor sends the close.
  std::atomic<bool> seized{false};
  ~DeviceObj() {
    if (seized) be->closeDevice(info->rec.id, token);
  }
};

DeviceObj *dev(void *p) { return self<DeviceObj>(p); }

// Declared ahead because the device tables name it before its body.
HRESULT devQuery(void *p, REFIID iid, LPVOID *ppv);

// Getters read only the snapshot taken when the device was enumerated, with no backend call. The
// offsets follow the standard USB device descriptor: 4 to 6 hold class, subclass and protocol, 8
// and 10 hold vendor and product, and 16 holds the serial string index.
#define QV_GETTER(name, type, expr)                                                                \
  IOReturn name(void *p, type *out) {                                                             \
    if (!p || !out) return kIOReturnBadArgument;                                                  \
    const DeviceInfo &d = *dev(p)->info;                                                           \
    *out = static_cast<type>(expr);                                                                \
    return kIOReturnSuccess;                                                                       \
  }
QV_GETTER(getClass, UInt8, d.desc(4))
QV_GETTER(getSubClass, UInt8, d.desc(5))
QV_GETTER(getProtocol, UInt8, d.desc(6))
QV_GETTER(getVendor, UInt16, d.desc16(8))
QV_GETTER(getProduct, UInt16, d.desc16(10))
QV_GETTER(getSerialIndex, UInt8, d.desc(16))
QV_GETTER(getLocation, UInt32, d.rec.location)
QV_GETTER(getNumConfigs, UInt8, d.configs.size())
#undef QV_GETTER

IOReturn getConfigPtr(void *p, UInt8 index, IOUSBConfigurationDescriptorPtr *desc) {
  // index is a position in the enumerated list, not a bConfigurationValue.
  if (!p || !desc) return kIOReturnBadArgument;
  auto &configs = dev(p)->info->configs;
  if (index >= configs.size()) return kIOReturnBadArgument;
  // Lives as long as the device object.
  *desc = reinterpret_cast<IOUSBConfigurationDescriptorPtr>(const_cast<uint8_t *>(configs[index].data()));
  return kIOReturnSuccess;
}

// Nothing is cached here. Later interface iterators and pipe tables ask the backend for the
// configuration again.
IOReturn setConfiguration(void *p, UInt8 value) {
  if (!p) return kIOReturnBadArgument;
  return dev(p)->be->setConfiguration(dev(p)->info->rec.id, dev(p)->token, value);
}

IOReturn deviceRequest(void *p, IOUSBDevRequestTO *req) {
  if (!p || !req) return kIOReturnBadArgument;
  uint32_t ms, done = 0;
  timeoutOf(req, ms);
  // A recipient of -1 with endpoint 0 addresses the device itself, and the sim backend maps -1 to
  // its device-recipient code. wLenDone is written on failure too: it is 0 when the bus is gone
  // and carries the partial count for a stalled transfer.
  IOReturn r = dev(p)->be->control(dev(p)->info->rec.id, dev(p)->token, -1, 0, setupOf(req),
                                   req->pData, done, ms);
  req->wLenDone = done;
  return r;
}

IOReturn openSeize(void *p) {
  if (!p) return kIOReturnBadArgument;
  DeviceObj *d = dev(p);
  // A second seize through the same object is refused locally, before any backend call.
  if (d->seized) return kIOReturnExclusiveAccess;
  IOReturn r = d->be->openDevice(d->info->rec.id, d->token);
  // seized is set only after the backend grants the open.
  if (r == kIOReturnSuccess) d->seized = true;
  return r;
}

IOReturn closeDevice(void *p) {
  if (!p) return kIOReturnBadArgument;
  DeviceObj *d = dev(p);
  // The exchange clears the flag before the backend call, so the destructor never closes again,
  // even if this close fails.
  if (!d->seized.exchange(false)) return kIOReturnNotOpen;
  return d->be->closeDevice(d->info->rec.id, d->token);
}

IOReturn reEnumerate(void *p, UInt32) {
  if (!p) return kIOReturnBadArgument;
  DeviceObj *d = dev(p);
  if (!d->seized) return kIOReturnNotOpen;
  IOReturn r = d->be->reenumerate(d->info->rec.id, d->token);
  // Clearing seized means neither closeDevice nor the destructor sends a close for it.
  if (r == kIOReturnSuccess) d->seized = false;  // the instance is gone
  return r;
}

// Declared ahead because the device tables name it before its body.
IOReturn createInterfaceIterator(void *p, IOUSBFindInterfaceRequest *req, io_iterator_t *iter);

// Both tables share one initializer. Its order must match the interface structs, and the leading
// null fills the slot ahead of the query function.
#define QV_DEVICE_TABLE                                                                            \
  {nullptr,        devQuery,       addRef<DeviceObj>,       release<DeviceObj>,                    \
   getClass,       getSubClass,    getProtocol,             getVendor,                             \
   getProduct,     getLocation,    getNumConfigs,           getConfigPtr,                          \
   setConfiguration, createInterfaceIterator, deviceRequest, openSeize,                           \
   closeDevice,    reEnumerate,    getSerialIndex}
const IOUSBDeviceInterface320 kDevice320 = QV_DEVICE_TABLE;
// Holds the same functions as kDevice320. plugQuery uses its address as a 320 table, so one object
// type serves both ids.
const IOUSBDeviceInterface187 kDevice187 = QV_DEVICE_TABLE;
#undef QV_DEVICE_TABLE

HRESULT devQuery(void *p, REFIID iid, LPVOID *ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!p) return E_POINTER;
  // Answers only for the two device ids. It returns the same object with one more reference, and
  // *ppv is already null on every failure.
  if (sameId(iid, kIOUSBDeviceInterfaceID320) || sameId(iid, kIOUSBDeviceInterfaceID187)) {
    addRef<DeviceObj>(p);
    *ppv = p;
    return S_OK;
  }
  return E_NOINTERFACE;
}

// --------------------------------------------------------- the interface
struct InterfaceObj : ComObject<IOUSBInterfaceInterface300> {
  std::shared_ptr<const DeviceInfo> info;
  Backend *be = nullptr;
  uint8_t number = 0;
  uint64_t token = newToken();
  std::mutex mutex;
  // Set under mutex by intfOpen and cleared by intfClose. If it is still set, the destructor sends
  // the close.
  bool open = false;
  std::vector<usbdesc::Endpoint> pipes;  // pipe reference n is pipes[n - 1]
  // Created on demand by createSource. Each caller and each transfer in flight holds its own
  // retain, and the object drops its own retain here.
  CFRunLoopSourceRef source = nullptr;
  ~InterfaceObj() {
    if (open) be->closeInterface(info->rec.id, number, token);
    if (source) CFRelease(source);
  }
};

InterfaceObj *intf(void *p) { return self<InterfaceObj>(p); }

// The configuration the device runs now (parsed), or an invalid one.
usbdesc::Config currentConfig(const DeviceInfo &d, Backend &be, IOReturn &r) {
  uint8_t value = 0;
  // A backend failure comes back in r. Value 0, meaning unconfigured, returns an invalid config
  // while r stays success.
  r = be.configuration(d.rec.id, value);
  if (r != kIOReturnSuccess || value == 0) return {};
  for (auto &bytes : d.rec.configurations) {
    usbdesc::Config c = usbdesc::parseConfig(bytes.data(), bytes.size());
    // The first valid configuration whose value matches wins, parsed afresh on every call.
    if (c.valid && c.value == value) return c;
  }
  return {};
}

void setPipes(InterfaceObj *o, uint8_t alt) {
  // Clearing first means any failure leaves the interface with no pipe references: a backend
  // error, no matching configuration, or no such alternate.
  o->pipes.clear();
  uint8_t value = 0;
  if (o->be->configuration(o->info->rec.id, value) != kIOReturnSuccess) return;
  for (auto &bytes : o->info->rec.configurations) {
    usbdesc::Config c = usbdesc::parseConfig(bytes.data(), bytes.size());
    if (!c.valid || c.value != value) continue;
    if (const usbdesc::AltSetting *a = usbdesc::findAlt(c, o->number, alt)) o->pipes = a->endpoints;
    // Only the first valid configuration with the current value is searched.
    return;
  }
}

IOReturn intfOpen(void *p) {
  if (!p) return kIOReturnBadArgument;
  InterfaceObj *o = intf(p);
  std::lock_guard<std::mutex> lock(o->mutex);
  if (o->open) return kIOReturnExclusiveAccess;
  uint8_t alt = 0;
  // The backend reports the alternate currently set, and that choice fills the pipe table. For
  // example, alt 1 with endpoints 0x81 and 0x02 gives references 1 and 2.
  IOReturn r = o->be->openInterface(o->info->rec.id, o->number, o->token, alt);
  if (r != kIOReturnSuccess) return r;
  o->open = true;
  setPipes(o, alt);
  return kIOReturnSuccess;
}

IOReturn intfClose(void *p) {
  if (!p) return kIOReturnBadArgument;
  InterfaceObj *o = intf(p);
  std::lock_guard<std::mutex> lock(o->mutex);
  if (!o->open) return kIOReturnNotOpen;
  // State is cleared before the backend call, so the object counts as closed even if the close
  // fails, and the destructor sends no second close.
  o->open = false;
  o->pipes.clear();
  return o->be->closeInterface(o->info->rec.id, o->number, o->token);
}

IOReturn createSource(void *p, CFRunLoopSourceRef *source) {
  if (!p || !source) return kIOReturnBadArgument;
  InterfaceObj *o = intf(p);
  std::lock_guard<std::mutex> lock(o->mutex);
  // A failed creation leaves source null, so a later call tries again.
  if (!o->source) o->source = qvcfSourceCreate();
  if (!o->source) return kIOReturnNoMemory;
  *source = static_cast<CFRunLoopSourceRef>(const_cast<void *>(CFRetain(o->source)));
  return kIOReturnSuccess;
}

IOReturn numEndpoints(void *p, UInt8 *n) {
  if (!p || !n) return kIOReturnBadArgument;
  InterfaceObj *o = intf(p);
  std::lock_guard<std::mutex> lock(o->mutex);
  if (!o->open) return kIOReturnNotOpen;
  *n = static_cast<UInt8>(std::min<size_t>(o->pipes.size(), 255));
  return kIOReturnSuccess;
}

// The pipe of a reference; the interface's mutex is held.
const usbdesc::Endpoint *pipeOf(InterfaceObj *o, UInt8 ref, IOReturn &r) {
  if (!o->open) {
    r = kIOReturnNotOpen;
    return nullptr;
  }
  // Reference 0 is refused here, and controlRequest handles 0 itself. With 2 pipes, references 1
  // and 2 give pipes[0] and pipes[1], and 3 gives BadArgument.
  if (ref == 0 || ref > o->pipes.size()) {
    r = kIOReturnBadArgument;
    return nullptr;
  }
  r = kIOReturnSuccess;
  return &o->pipes[ref - 1];
}

IOReturn pipeProperties(void *p, UInt8 ref, UInt8 *direction, UInt8 *number, UInt8 *type,
                        UInt16 *maxPacket, UInt8 *interval) {
  if (!p) return kIOReturnBadArgument;
  InterfaceObj *o = intf(p);
  std::lock_guard<std::mutex> lock(o->mutex);
  IOReturn r;
  const usbdesc::Endpoint *e = pipeOf(o, ref, r);
  if (!e) return r;
  // The low two bits of bmAttributes give the transfer type. Bit 7 of the address gives the
  // direction and the low four bits the number, so 0x82 reads as In, number 2.
  const uint8_t t = e->attributes & 3;
  if (direction) *direction = t == kUSBControl ? kUSBAnyDirn : (e->address & 0x80 ? kUSBIn : kUSBOut);
  if (number) *number = e->address & 0x0F;
  if (type) *type = t;
  if (maxPacket) *maxPacket = e->maxPacket;
  if (interval) *interval = e->interval;
  return kIOReturnSuccess;
}

// Carries one completion from the backend's reader thread to the run-loop source.
struct Delivery {
  IOAsyncCallback1 callback;
  void *refcon;
  IOReturn result = 0;
  uint32_t bytes = 0;
};

void deliver(void *p) {
  std::unique_ptr<Delivery> d(static_cast<Delivery *>(p));
  // The byte count travels in the callback's pointer argument. unique_ptr frees the record after
  // the call.
  d->callback(d->refcon, d->result, reinterpret_cast<void *>(static_cast<uintptr_t>(d->bytes)));
}

// The freeing counterpart to deliver handed to qvcfSourcePost.
void dropDelivery(void *p) { delete static_cast<Delivery *>(p); }

IOReturn pipeAsync(void *p, UInt8 ref, void *buf, UInt32 size, IOAsyncCallback1 cb, void *refcon,
                   bool in) {
  // The buffer is not copied. For IN transfers the sim backend writes into buf from its reader
  // thread, so buf must stay alive until the callback runs.
  if (!p || !cb || (size && !buf)) return kIOReturnBadArgument;
  InterfaceObj *o = intf(p);
  uint8_t address;
  CFRunLoopSourceRef source;
  {
    std::lock_guard<std::mutex> lock(o->mutex);
    IOReturn r;
    const usbdesc::Endpoint *e = pipeOf(o, ref, r);
    if (!e) return r;
    const uint8_t t = e->attributes & 3;
    // Only bulk and interrupt pipes whose direction bit matches in are accepted.
    if ((t != kUSBBulk && t != kUSBInterrupt) || bool(e->address & 0x80) != in)
      return kIOReturnBadArgument;
    // createSource must have been called first.
    if (!o->source) return kIOReturnNoResources;  // no async event source yet
    address = e->address;
    source = o->source;
    // This retain belongs to the completion, which releases it after posting.
    CFRetain(source);
  }
  // The completion keeps the source alive until it has posted to it.
  auto done = [source, cb, refcon](IOReturn result, uint32_t bytes) {
    qvcfSourcePost(source, deliver, dropDelivery, new Delivery{cb, refcon, result, bytes});
    CFRelease(source);
  };
  // Submitted outside the mutex, using values copied under it.
  IOReturn r = o->be->submit(o->info->rec.id, o->number, o->token, address, buf, size, done);
  // A failed submit returns its error directly, and the retain taken for the completion is given
  // back here.
  if (r != kIOReturnSuccess) CFRelease(source);
  return r;
}

IOReturn readPipeAsync(void *p, UInt8 ref, void *buf, UInt32 size, IOAsyncCallback1 cb,
                       void *refcon) {
  // Fixes the direction to IN; pipeAsync checks it against the pipe's address.
  return pipeAsync(p, ref, buf, size, cb, refcon, true);
}

IOReturn writePipeAsync(void *p, UInt8 ref, void *buf, UInt32 size, IOAsyncCallback1 cb,
                        void *refcon) {
  return pipeAsync(p, ref, buf, size, cb, refcon, false);
}

IOReturn controlRequest(void *p, UInt8 ref, IOUSBDevRequestTO *req) {
  if (!p || !req) return kIOReturnBadArgument;
  InterfaceObj *o = intf(p);
  int recipient = -1;
  uint8_t endpoint = 0;
  {
    std::lock_guard<std::mutex> lock(o->mutex);
    if (!o->open) return kIOReturnNotOpen;
    // Reference 0 goes to the device, but the interface must still be open. A non-zero reference
    // must name a control pipe and is sent with this interface's number and that pipe's address.
    if (ref != 0) {
      IOReturn r;
      const usbdesc::Endpoint *e = pipeOf(o, ref, r);
      if (!e) return r;
      if ((e->attributes & 3) != kUSBControl) return kIOReturnBadArgument;
      recipient = o->number;
      endpoint = e->address;
    }
  }
  uint32_t ms, done = 0;
  timeoutOf(req, ms);
  // The call runs outside the mutex, so a slow request does not block other calls on this
  // interface.
  IOReturn r = o->be->control(o->info->rec.id, o->token, recipient, endpoint, setupOf(req),
                              req->pData, done, ms);
  req->wLenDone = done;
  return r;
}

// Abort and clearHalt share this body. It resolves the reference to an endpoint address under the
// lock and calls the backend outside it.
template <IOReturn (Backend::*Op)(uint64_t, uint8_t, uint64_t, uint8_t)>
IOReturn pipeOp(void *p, UInt8 ref) {
  if (!p) return kIOReturnBadArgument;
  InterfaceObj *o = intf(p);
  uint8_t address;
  {
    std::lock_guard<std::mutex> lock(o->mutex);
    IOReturn r;
    const usbdesc::Endpoint *e = pipeOf(o, ref, r);
    if (!e) return r;
    address = e->address;
  }
  return (o->be->*Op)(o->info->rec.id, o->number, o->token, address);
}

IOReturn setAlternate(void *p, UInt8 alt) {
  if (!p) return kIOReturnBadArgument;
  InterfaceObj *o = intf(p);
  // Holding the mutex across the rebuild means pipe lookups never see a half-built table.
  std::lock_guard<std::mutex> lock(o->mutex);
  if (!o->open) return kIOReturnNotOpen;
  IOReturn r = o->be->setAlternate(o->info->rec.id, o->number, o->token, alt);
  // On refusal the old references stay in place.
  if (r == kIOReturnSuccess) setPipes(o, alt);  // references renumbered
  return r;
}

HRESULT intfQuery(void *p, REFIID iid, LPVOID *ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!p) return E_POINTER;
  // Answers only for the interface id and returns the same object with one more reference.
  if (sameId(iid, kIOUSBInterfaceInterfaceID300)) {
    addRef<InterfaceObj>(p);
    *ppv = p;
    return S_OK;
  }
  return E_NOINTERFACE;
}

const IOUSBInterfaceInterface300 kInterface300 = {
    nullptr,        intfQuery,      addRef<InterfaceObj>, release<InterfaceObj>,
    intfOpen,       intfClose,      createSource,         numEndpoints,
    pipeProperties, readPipeAsync,  writePipeAsync,       controlRequest,
    pipeOp<&Backend::abort>, pipeOp<&Backend::clearHalt>, setAlternate};

// ------------------------------------------------------------- plug-ins
struct PlugInObj : ComObject<IOCFPlugInInterface> {
  std::shared_ptr<const DeviceInfo> info;
  bool isInterface = false;
  uint8_t interfaceNumber = 0;
};

HRESULT plugQuery(void *p, REFIID iid, LPVOID *ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!p) return E_POINTER;
  PlugInObj *pl = self<PlugInObj>(p);
  // Unlike the query functions above, each success makes a new object with a fresh token and a
  // count of 1. It shares the plug-in's snapshot and leaves the plug-in's own count untouched.
  if (!pl->isInterface &&
      (sameId(iid, kIOUSBDeviceInterfaceID320) || sameId(iid, kIOUSBDeviceInterfaceID187))) {
    auto *d = new (std::nothrow) DeviceObj;
    // An allocation failure is reported as E_NOINTERFACE.
    if (!d) return E_NOINTERFACE;
    d->table = sameId(iid, kIOUSBDeviceInterfaceID320)
                   ? &kDevice320
                   : reinterpret_cast<const IOUSBDeviceInterface320 *>(&kDevice187);
    d->info = pl->info;
    // backend() is chosen once per process and never freed, so the pointer stays valid.
    d->be = &backend();
    *ppv = d;
    return S_OK;
  }
  // An interface plug-in answers only the interface id, and a device plug-in only the device ids.
  if (pl->isInterface && sameId(iid, kIOUSBInterfaceInterfaceID300)) {
    auto *o = new (std::nothrow) InterfaceObj;
    if (!o) return E_NOINTERFACE;
    o->table = &kInterface300;
    o->info = pl->info;
    o->be = &backend();
    o->number = pl->interfaceNumber;
    *ppv = o;
    return S_OK;
  }
  return E_NOINTERFACE;
}

const IOCFPlugInInterface kPlugIn = {nullptr, plugQuery, addRef<PlugInObj>, release<PlugInObj>};

IOReturn createInterfaceIterator(void *p, IOUSBFindInterfaceRequest *req, io_iterator_t *iter) {
  if (!p || !req || !iter) return kIOReturnBadArgument;
  *iter = IO_OBJECT_NULL;
  DeviceObj *d = dev(p);
  IOReturn r;
  // The configuration is read on each call, so an iterator made after setConfiguration sees the
  // new interfaces.
  usbdesc::Config c = currentConfig(*d->info, *d->be, r);
  if (r != kIOReturnSuccess) return r;
  auto it = std::make_shared<IteratorObj>();
  auto match = [](UInt16 want, uint8_t have) { return want == kIOUSBFindInterfaceDontCare || want == have; };
  std::vector<uint8_t> seen;
  // One service per interface number, described by its first setting.
  for (auto &a : c.alts) {
    // Numbers are kept in order of first appearance, and filters see only the first setting
    // listed. If interface 0 lists alt 0 then alt 1, asking for bAlternateSetting 1 finds nothing.
    if (std::find(seen.begin(), seen.end(), a.number) != seen.end()) continue;
    seen.push_back(a.number);
    if (!match(req->bInterfaceClass, a.cls) || !match(req->bInterfaceSubClass, a.subclass) ||
        !match(req->bInterfaceProtocol, a.protocol) || !match(req->bAlternateSetting, a.alternate))
      continue;
    auto s = std::make_shared<ServiceObj>();
    s->device = d->info;
    s->isInterface = true;
    s->interfaceNumber = a.number;
    it->items.push_back(s);
  }
  *iter = handles().add(it);
  return kIOReturnSuccess;
}

}  // namespace
}  // namespace qv::iokit

using namespace qv::iokit;

extern "C" {

mach_port_t mach_task_self(void) { return kTaskPort; }

kern_return_t mach_port_deallocate(mach_port_t task, mach_port_t) {
  // The second port is ignored. Only the first argument is checked.
  return task == kTaskPort ? KERN_SUCCESS : KERN_INVALID_ARGUMENT;
}

kern_return_t IOMasterPort(mach_port_t, mach_port_t *master) {
  if (!master) return KERN_INVALID_ARGUMENT;
  *master = kMasterPort;
  return KERN_SUCCESS;
}

CFMutableDictionaryRef IOServiceMatching(const char *name) {
  if (!name) return nullptr;
  // With null callbacks, the dictionary neither retains nor releases its keys and values.
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
  if (d) CFDictionarySetValue(d, CFSTR("IOProviderClass"), __CFStringMakeConstantString(name));
  return d;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t master, CFDictionaryRef matching,
                                           io_iterator_t *existing) {
  struct Consume {
    CFDictionaryRef d;
    ~Consume() { CFRelease(d); }
  } consume{matching};
  if (!existing || !matching) return kIOReturnBadArgument;
  *existing = IO_OBJECT_NULL;
  // Accepts either the port from IOMasterPort or the default main port.
  if (master != kMasterPort && master != kIOMainPortDefault) return kIOReturnBadArgument;
  auto it = std::make_shared<IteratorObj>();
  const char *cls = qvcfStringKeyText(
      static_cast<CFStringRef>(CFDictionaryGetValue(matching, CFSTR("IOProviderClass"))));
  // Only IOUSBDevice triggers enumeration. Any other class yields a valid, empty iterator.
  if (cls && std::strcmp(cls, "IOUSBDevice") == 0) {
    auto wanted = [&](const char *key, uint16_t have) {
      auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(matching, __CFStringMakeConstantString(key)));
      SInt32 v;
      // A missing key matches anything. A present key must convert to SInt32 and equal the field,
      // so idVendor 0x1234 keeps only devices whose bytes 8 and 9 read 0x1234.
      return !n || (CFNumberGetValue(n, kCFNumberSInt32Type, &v) && v == have);
    };
    std::vector<DeviceRecord> devices;
    // Enumerates afresh and builds new snapshots on every call. The sim backend reports an absent
    // bus as success with no devices.
    IOReturn r = backend().enumerate(devices);
    if (r != kIOReturnSuccess) return r;
    for (auto &rec : devices) {
      auto info = makeInfo(std::move(rec));
      if (!wanted("idVendor", info->desc16(8)) || !wanted("idProduct", info->desc16(10))) continue;
      auto s = std::make_shared<ServiceObj>();
      s->device = info;
      it->items.push_back(s);
    }
  }
  *existing = handles().add(it);
  return KERN_SUCCESS;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
  // A released handle, or one that is not an iterator, yields IO_OBJECT_NULL.
  auto it = std::dynamic_pointer_cast<IteratorObj>(handles().get(iterator));
  if (!it) return IO_OBJECT_NULL;
  std::shared_ptr<IoObject> next;
  {
    std::lock_guard<std::mutex> lock(it->mutex);
    if (it->next >= it->items.size()) return IO_OBJECT_NULL;
    next = it->items[it->next++];
  }
  // Each returned item gets a new handle, which the caller must release.
  return handles().add(next);
}

Boolean IOIteratorIsValid(io_iterator_t iterator) {
  // True while the handle is registered as an iterator. It does not reflect exhaustion.
  return std::dynamic_pointer_cast<IteratorObj>(handles().get(iterator)) ? 1 : 0;
}

kern_return_t IOObjectRelease(io_object_t object) {
  // Handles in the service range are not in this table and release as success with nothing done.
  // Those at or above kQvIOKernelConnectBase are refused.
  if (object >= kQvIOKernelServiceBase) return object < kQvIOKernelConnectBase ? KERN_SUCCESS : KERN_INVALID_ARGUMENT;
  return handles().remove(object) ? KERN_SUCCESS : KERN_INVALID_ARGUMENT;
}

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                CFUUIDRef interfaceType,
                                                IOCFPlugInInterface ***theInterface,
                                                SInt32 *theScore) {
  if (!theInterface) return kIOReturnBadArgument;
  *theInterface = nullptr;
  auto s = std::dynamic_pointer_cast<ServiceObj>(handles().get(service));
  if (!s) return kIOReturnBadArgument;
  // Only the CF plug-in interface is served, and pluginType must match the kind of service.
  if (!CFEqual(interfaceType, kIOCFPlugInInterfaceID)) return kIOReturnUnsupported;
  CFUUIDRef wanted = s->isInterface ? kIOUSBInterfaceUserClientTypeID : kIOUSBDeviceUserClientTypeID;
  if (!CFEqual(pluginType, wanted)) return kIOReturnUnsupported;
  auto *pl = new (std::nothrow) PlugInObj;
  if (!pl) return kIOReturnNoMemory;
  pl->table = &kPlugIn;
  // The plug-in shares the snapshot, so it stays usable after the service handle is released.
  pl->info = s->device;
  pl->isInterface = s->isInterface;
  pl->interfaceNumber = s->interfaceNumber;
  *theInterface = reinterpret_cast<IOCFPlugInInterface **>(pl);
  if (theScore) *theScore = 0;
  return KERN_SUCCESS;
}

kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface **interface) {
  if (!interface) return kIOReturnBadArgument;
  // Drops one reference; the plug-in is deleted when its count reaches zero.
  release<PlugInObj>(interface);
  return KERN_SUCCESS;
}

// Names whichever backend was chosen, making the choice on the first call if none has been made
// yet.
const char *qviokitBackendName(void) { return backend().name(); }

}  // extern "C"
