// USB descriptor objects over PalUsbDriver's records: device, configuration,
// interface, endpoint and string descriptors, and the string cache.
#include <string.h>

#include "qv/pal/kernel/usbKeldK.h"
#include "qv/pal/palSync.h"

namespace nQVKELD100 {

// Defines each class's static ___classID, giving every class its own address; proxyOf passes the
// address of a proxy's ___classID to ___CPPKRLDynamicCast to ask whether an object is of that
// proxy type.
void *tUSBStringDescriptor::___classID;
void *tUSBStringDescriptorCache::___classID;
void *tUSBEndpointDescriptor::___classID;
void *tUSBDefaultEndpointDescriptor::___classID;
void *tUSBInterfaceDescriptor::___classID;
void *tUSBConfigurationDescriptor::___classID;
void *tUSBDeviceDescriptor::___classID;

namespace {

// Set by proxyOf when the object handed to a populate method is not the expected proxy type.
constexpr int32_t kErrWrongClass = -89000;
// Reported as the maximum transfer size of every endpoint, whatever the endpoint's record says.
constexpr uint32_t kMaxTransferSize = 0x40000;

void setFailure(int32_t &status, int32_t code) { palSetError(&status, code); }

// Casts an out-parameter to the concrete proxy that can take a descriptor; on a mismatch it
// returns null and sets kErrWrongClass, so every caller only has to return.
template <class Proxy, class I>
Proxy *proxyOf(I &out, int32_t &status) {
  auto *p = static_cast<Proxy *>(out.___CPPKRLDynamicCast(&Proxy::___classID));
  if (!p) setFailure(status, kErrWrongClass);
  return p;
}

}  // namespace

// ----------------------------------------------------------------- strings

tUSBStringDescriptor::tUSBStringDescriptor(PalUsbDriver *driver, uint8_t index, uint16_t languageID, int32_t &status)
    : driver_(driver), index_(index), languageID_(languageID) {
  if (palIsError(status)) return;
  descriptor_ = usbDriverGetStringDesc(driver, index, languageID, &status);
  // A USB string descriptor begins with two header bytes (bLength and bDescriptorType), so size_
  // counts only the text bytes: a bLength of 10 gives 8. When the driver gives no descriptor,
  // getText returns null.
  if (descriptor_) size_ = descriptor_->bLength() - 2u;
}

// Only a descriptor that the constructor got is freed, and it goes back through the same driver
// that produced it.
tUSBStringDescriptor::~tUSBStringDescriptor() {
  if (descriptor_) usbDriverFreeStringDesc(driver_, descriptor_);
}

uint32_t tUSBStringDescriptor::getIndex(int32_t &) const { return index_; }
uint32_t tUSBStringDescriptor::getLanguageID(int32_t &) const { return languageID_; }
uint32_t tUSBStringDescriptor::getSizeInBytes(int32_t &) const { return size_; }
const char *tUSBStringDescriptor::getText(int32_t &) const { return descriptor_ ? descriptor_->text() : nullptr; }

// The mutex guards the bucket lists; if syncOpen returns null, get refuses every request with
// kPalErrMissing.
tUSBStringDescriptorCache::tUSBStringDescriptorCache(PalUsbDriver *driver, int32_t &status) : driver_(driver) {
  iSync::tParam p;
  p.species = iSync::kSpeciesMutex;
  lock_ = syncOpen(p, &status);
}

// Every cached string descriptor is deleted only here, so pointers returned by get stay valid for
// the cache's whole lifetime.
tUSBStringDescriptorCache::~tUSBStringDescriptorCache() {
  for (tNode *&head : buckets_)
    while (head) {
      tNode *n = head;
      head = n->next;
      delete n->string;
      delete n;
    }
  int32_t st = 0;
  if (lock_) syncClose(lock_, &st);
}

// Looks up (index, language) in bucket index % 10, so index 23 lands in bucket 3. On a miss it
// fetches the descriptor from the driver and pushes a new node onto the bucket's front. The lookup
// and the insert run under one lock, so two callers cannot add the same pair twice.
tUSBStringDescriptor *tUSBStringDescriptorCache::get(uint8_t index, uint16_t languageID, int32_t &status) {
  if (palIsError(status)) return nullptr;
  if (!lock_) {
    setFailure(status, kPalErrMissing);
    return nullptr;
  }
  int32_t ls = 0;
  lock_->acquire(iSync::kTimeoutInfinite, &ls);
  tNode *&head = buckets_[index % 10];
  tUSBStringDescriptor *found = nullptr;
  for (tNode *n = head; n && !found; n = n->next) {
    int32_t st = 0;
    if (n->string->getIndex(st) == index && n->string->getLanguageID(st) == languageID) found = n->string;
  }
  if (!found) {
    tNode *n = new (&status) tNode;
    tUSBStringDescriptor *s = n ? new (&status) tUSBStringDescriptor(driver_, index, languageID, status) : nullptr;
    if (!n || !s) setFailure(status, kPalErrMemoryFull);
    // If either allocation or the driver fetch fails, both partial objects are deleted and null is
    // returned with the error in status. Nothing is cached, so a later call tries again.
    if (palIsError(status)) {
      delete s;
      delete n;
    } else {
      n->string = s;
      n->next = head;
      head = n;
      found = s;
    }
  }
  lock_->release(&ls);
  return found;
}

void tUSBStringDescriptorCache::populate(uint8_t index, uint16_t languageID, iUSBStringDescriptor &out,
                                         int32_t &status) {
  if (palIsError(status)) return;
  // The proxy check runs before the lookup, so a wrong out type never causes a driver fetch.
  auto *proxy = proxyOf<tUSBStringDescriptorProxy>(out, status);
  if (!proxy) return;
  tUSBStringDescriptor *s = get(index, languageID, status);
  if (!palIsError(status)) proxy->setDescriptor(s, status);
}

// --------------------------------------------------------------- endpoints

uint32_t tUSBEndpointDescriptor::get(tUSBEndpointAttributes key, int32_t &status) const {
  if (palIsError(status)) return 0;
  switch (key) {
    case kUSBEndpointAttrAddress:
      return record_->bEndpointAddress;
    case kUSBEndpointAttrMaxPacketSize:
      return record_->wMaxPacketSize;
    case kUSBEndpointAttrMaxTransferSize:
      return kMaxTransferSize;
    case kUSBEndpointAttrInterval:
      return record_->bInterval;
  }
  setFailure(status, kPalErrOutOfRange);
  return 0;
}

uint32_t tUSBEndpointDescriptor::getType(int32_t &status) const {
  if (palIsError(status)) return 0;
  // Indexed by the low two bits of bmAttributes, which hold the USB transfer type: 0 control, 1
  // isochronous, 2 bulk, 3 interrupt.
  static const uint32_t kTypes[4] = {1, 4, 2, 3};
  return kTypes[record_->bmAttributes & 3];
}

// The default endpoint has no record: every attribute reads 0 without touching status. Its type is
// 1, the same value getType gives a control endpoint.
uint32_t tUSBDefaultEndpointDescriptor::get(tUSBEndpointAttributes, int32_t &) const { return 0; }
uint32_t tUSBDefaultEndpointDescriptor::getType(int32_t &status) const { return palIsError(status) ? 0 : 1; }

// -------------------------------------------------------------- interfaces

tUSBInterfaceDescriptor::tUSBInterfaceDescriptor(PalUsbDriver *driver, uint8_t configValue, uint8_t interfaceIndex,
                                                 uint8_t alternate, tUSBStringDescriptorCache *cache, int32_t &status)
    : driver_(driver),
      configValue_(configValue),
      interfaceIndex_(interfaceIndex),
      alternate_(alternate),
      cache_(cache) {
  if (palIsError(status)) return;
  record_ = usbDriverGetInterfaceDesc(driver, configValue, interfaceIndex, alternate, &status);
  tUsbEndpointRecord *endpoints = usbDriverGetEndpointDescs(driver, configValue, interfaceIndex, alternate, &status);
  // Both driver calls share status. The endpoint array may be null even when no error is set, and
  // then no endpoints are added.
  if (palIsError(status) || !record_) return;
  for (uint8_t i = 0; endpoints && i < record_->header.bNumEndpoints; ++i) {
    auto *e = new (&status) tUSBEndpointDescriptor(&endpoints[i]);
    if (!e) setFailure(status, kPalErrMemoryFull);
    if (palIsError(status)) {
      delete e;
      return;
    }
    // The low four bits hold the endpoint number and bit 7 the direction, set for IN. Number n
    // goes in slot n-1, so numbers 1 to 15 fill the 15 slots: address 0x82 is number 2, IN, and
    // goes to in_[1].
    const uint8_t address = endpoints[i].bEndpointAddress, number = address & 0x0F;
    const bool control = (endpoints[i].bmAttributes & 3) == 0;
    // A second endpoint of the same number and direction replaces nothing:
    // the first one stands, the extra object goes.
    bool kept = false;
    // A control endpoint serves both directions, so one object can sit in in_ and out_ at the same
    // index. Number 0 is never stored here, because default_ stands for it, and its object is
    // deleted.
    if (number != 0 && ((address & 0x80) || control) && !in_[number - 1]) {
      in_[number - 1] = e;
      kept = true;
    }
    if (number != 0 && (!(address & 0x80) || control) && !out_[number - 1]) {
      out_[number - 1] = e;
      kept = true;
    }
    if (!kept) delete e;
  }
}

// A control endpoint may be held by both arrays, so out_ is deleted only when it is a different
// object from in_; otherwise it would be deleted twice.
tUSBInterfaceDescriptor::~tUSBInterfaceDescriptor() {
  for (int i = 0; i < 15; ++i) {
    if (out_[i] && out_[i] != in_[i]) delete out_[i];
    delete in_[i];
  }
}

uint32_t tUSBInterfaceDescriptor::get(tUSBInterfaceAttributes key, int32_t &status) const {
  if (palIsError(status)) return 0;
  if (!record_) {
    setFailure(status, kPalErrMissing);
    return 0;
  }
  const tUsbInterfaceHeader &h = record_->header;
  switch (uint32_t(key)) {
    case 0:
      return h.bInterfaceNumber;
    case 1:
      return h.bAlternateSetting;
    case 2:
      return h.bNumEndpoints;
    case 3:
      return h.bInterfaceClass;
    case 4:
      return h.bInterfaceSubClass;
    case 5:
      return h.bInterfaceProtocol;
    case 6:
      return h.iInterface;
  }
  setFailure(status, kPalErrOutOfRange);
  return 0;
}

void tUSBInterfaceDescriptor::populateEndpointDescriptor(uint32_t address, iUSBEndpointDescriptor &out,
                                                         int32_t &status) const {
  if (palIsError(status)) return;
  auto *proxy = proxyOf<tUSBEndpointDescriptorProxy>(out, status);
  if (!proxy) return;
  // Address 0x81 selects in_[0], 0x01 selects out_[0], and 0x80 or 0 selects default_. A number
  // with no stored endpoint gives kPalErrOutOfRange.
  const uint32_t number = address & 0x0F;
  iUSBEndpointDescriptor *e = nullptr;
  if (number == 0)
    e = &default_;
  else
    e = (address & 0x80) ? in_[number - 1] : out_[number - 1];
  if (!e) return setFailure(status, kPalErrOutOfRange);
  proxy->setDescriptor(e, status);
}

void tUSBInterfaceDescriptor::populateEndpointAddresses(tSSVector<uint32_t> &out, int32_t &status) const {
  if (palIsError(status)) return;
  // Gives one address per endpoint number and takes in_ first, so when a number has separate IN
  // and OUT objects only the IN address is listed.
  for (int i = 0; i < 15; ++i) {
    const tUSBEndpointDescriptor *e = in_[i] ? in_[i] : out_[i];
    if (!e) continue;
    int32_t st = 0;
    if (!out.append(e->get(kUSBEndpointAttrAddress, st))) return setFailure(status, kPalErrMemoryFull);
  }
}

void tUSBInterfaceDescriptor::populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                                       int32_t &status) const {
  // The device passes its own cache down to every configuration and interface, so each string is
  // fetched from the driver only once.
  cache_->populate(uint8_t(index), uint16_t(language), out, status);
}

// ---------------------------------------------------------- configurations

tUSBConfigurationDescriptor::tUSBConfigurationDescriptor(PalUsbDriver *driver, uint8_t configValue,
                                                         tUSBStringDescriptorCache *cache, int32_t &status)
    : driver_(driver), cache_(cache) {
  if (palIsError(status)) return;
  record_ = usbDriverGetConfigDesc(driver, configValue, &status);
  if (palIsError(status) || !record_) return;
  const uint8_t n = record_->header.bNumInterfaces;
  // Arrays always get at least one entry, so a zero count never makes a zero-size request. count_
  // and e.count are set only after their arrays are zeroed, and the destructor skips null
  // alternates, so a constructor that stops part way can still be destroyed.
  interfaces_ = static_cast<tEntry *>(_memNewUsingCRT(sizeof(tEntry) * (n ? n : 1), kPimmPageLocked, &status));
  if (!interfaces_) {
    setFailure(status, kPalErrMemoryFull);
    return;
  }
  memset(static_cast<void *>(interfaces_), 0, sizeof(tEntry) * (n ? n : 1));
  count_ = n;
  // The driver's current alternates are read only for the active configuration; every interface of
  // any other configuration starts at alternate 0.
  const bool active = usbDriverGetActiveConfiguration(driver) == configValue;
  for (uint8_t i = 0; i < n && !palIsError(status); ++i) {
    tEntry &e = interfaces_[i];
    uint8_t alternates = usbDriverGetNumAlternates(driver, configValue, i, &status);
    if (palIsError(status)) break;
    e.alternates = static_cast<tUSBInterfaceDescriptor **>(
        _memNewUsingCRT(sizeof(void *) * (alternates ? alternates : 1), kPimmPageLocked, &status));
    if (!e.alternates) {
      setFailure(status, kPalErrMemoryFull);
      break;
    }
    memset(static_cast<void *>(e.alternates), 0, sizeof(void *) * (alternates ? alternates : 1));
    e.count = alternates;
    e.selected = active ? usbDriverGetActiveAlternate(driver, i, &status) : 0;
    for (uint8_t a = 0; a < alternates && !palIsError(status); ++a) {
      e.alternates[a] = new (&status) tUSBInterfaceDescriptor(driver, configValue, i, a, cache, status);
      if (!e.alternates[a]) setFailure(status, kPalErrMemoryFull);
    }
  }
}

tUSBConfigurationDescriptor::~tUSBConfigurationDescriptor() {
  for (uint8_t i = 0; interfaces_ && i < count_; ++i) {
    for (uint8_t a = 0; interfaces_[i].alternates && a < interfaces_[i].count; ++a) delete interfaces_[i].alternates[a];
    _memDelete(interfaces_[i].alternates);
  }
  _memDelete(interfaces_);
}

uint32_t tUSBConfigurationDescriptor::get(tUSBConfigurationAttributes key, int32_t &status) const {
  if (palIsError(status)) return 0;
  if (!record_) {
    setFailure(status, kPalErrMissing);
    return 0;
  }
  switch (uint32_t(key)) {
    case 0:
      return record_->header.bConfigurationValue;
    case 1:
      return record_->header.bNumInterfaces;
    case 2:
      return record_->header.iConfiguration;
  }
  setFailure(status, kPalErrOutOfRange);
  return 0;
}

void tUSBConfigurationDescriptor::setActiveInterfaceSetting(uint32_t interface, uint32_t setting, int32_t &status) {
  if (palIsError(status)) return;
  // Only records the choice, and submitConfiguration later applies it to the driver. An interface
  // with 3 alternates accepts settings 0 to 2.
  if (interface >= count_ || setting >= interfaces_[interface].count) return setFailure(status, kPalErrOutOfRange);
  interfaces_[interface].selected = uint8_t(setting);
}

uint32_t tUSBConfigurationDescriptor::getAlternateSettingCount(uint32_t interface, int32_t &status) const {
  if (palIsError(status)) return 0;
  if (interface >= count_) {
    setFailure(status, kPalErrOutOfRange);
    return 0;
  }
  return interfaces_[interface].count;
}

void tUSBConfigurationDescriptor::populateInterfaceDescriptor(uint32_t interface, uint32_t setting,
                                                              iUSBInterfaceDescriptor &out, int32_t &status) const {
  if (palIsError(status)) return;
  auto *proxy = proxyOf<tUSBInterfaceDescriptorProxy>(out, status);
  if (!proxy) return;
  // An alternate left null because construction stopped is reported as out of range instead of
  // being handed out.
  if (interface >= count_ || setting >= interfaces_[interface].count || !interfaces_[interface].alternates[setting])
    return setFailure(status, kPalErrOutOfRange);
  proxy->setDescriptor(interfaces_[interface].alternates[setting], status);
}

void tUSBConfigurationDescriptor::populateActiveInterfaceDescriptor(uint32_t interface, iUSBInterfaceDescriptor &out,
                                                                    int32_t &status) const {
  if (palIsError(status)) return;
  if (interface >= count_) return setFailure(status, kPalErrOutOfRange);
  // Uses the recorded choice, which may not yet have been submitted to the driver.
  populateInterfaceDescriptor(interface, interfaces_[interface].selected, out, status);
}

void tUSBConfigurationDescriptor::populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                                           int32_t &status) const {
  cache_->populate(uint8_t(index), uint16_t(language), out, status);
}

void tUSBConfigurationDescriptor::getInterfaceAddresses(tSSVector<uint32_t> &out, int32_t &status) const {
  if (palIsError(status)) return;
  const uint32_t at = out.size();
  // Interface addresses are the indices 0 to count_-1. Resizing first means all of them are
  // written or none: with 2 entries already present and count_ 3, slots 2, 3 and 4 get 0, 1 and 2.
  if (!out.resize(at + count_)) return setFailure(status, kPalErrMemoryFull);  // room for all first
  for (uint32_t i = 0; i < count_; ++i) out.data()[at + i] = i;
}

uint8_t tUSBConfigurationDescriptor::selectedAlternate(uint8_t interface) const {
  return interface < count_ ? interfaces_[interface].selected : 0;
}

// ------------------------------------------------------------------ device

tUSBDeviceDescriptor::tUSBDeviceDescriptor(PalUsbDriver *driver, int32_t &status)
    : driver_(driver), cache_(driver, status) {
  // cache_ is built before the body runs; if it fails, status already holds the error and the body
  // does nothing.
  if (palIsError(status)) return;
  device_ = usbDriverGetDeviceDesc(driver, &status);
  if (palIsError(status) || !device_) return;
  // device_ is the raw USB device descriptor, and byte 17 is bNumConfigurations. Configuration
  // values 1 to count_ map to configurations_[value-1].
  count_ = device_[17];
  configurations_ = static_cast<tUSBConfigurationDescriptor **>(
      _memNewUsingCRT(sizeof(void *) * (count_ ? count_ : 1), kPimmPageLocked, &status));
  if (!configurations_) {
    setFailure(status, kPalErrMemoryFull);
    return;
  }
  memset(static_cast<void *>(configurations_), 0, sizeof(void *) * (count_ ? count_ : 1));
  for (uint32_t v = 1; v <= count_ && !palIsError(status); ++v)
    configurations_[v - 1] = new (&status) tUSBConfigurationDescriptor(driver, uint8_t(v), &cache_, status);
  // Starts from the driver's active configuration value. If that value is 0,
  // populateActiveConfigurationDescriptor fails with kPalErrOffsetOutside.
  selected_ = usbDriverGetActiveConfiguration(driver);
  setSerialIdentifier(status);
}

// "USB:" and the serial number's UTF-16LE bytes, each non-zero byte folded
// into the printable range, as string attribute 5 of the device object.
void tUSBDeviceDescriptor::setSerialIdentifier(int32_t &status) {
  if (palIsError(status)) return;
  const uint8_t index = device_[16];
  iDevice *device = usbDriverGetDeviceObject(driver_);
  // Byte 16 is iSerialNumber. An index of 0, or no device object, leaves the identifier unset
  // without an error.
  if (index == 0 || !device) return;
  tUSBStringDescriptor *s = cache_.get(index, 0x0409, status);
  if (!s) return;
  int32_t st = 0;
  const uint8_t *text = reinterpret_cast<const uint8_t *>(s->getText(st));
  const uint32_t size = s->getSizeInBytes(st);
  tSSBasicString<char> id;
  bool ok = id.assign("USB:");
  // Zero bytes are skipped, so the high bytes of ASCII characters drop out: the bytes 41 00 42 00
  // give "USB:AB". Every other byte b becomes (b-32)%95+32, so 65 stays 65 and 200 becomes 105.
  for (uint32_t i = 0; ok && text && i < size; ++i) {
    if (text[i] == 0) continue;
    const char c[2] = {char((int(text[i]) - 32) % 95 + 32), 0};
    ok = id.append(c);
  }
  // If an append fails, status gets kPalErrMemoryFull and nothing is written to the device object.
  if (!ok) return setFailure(status, kPalErrMemoryFull);
  device->setString(kDevStringAttrSerialIdentifier, id, &status);
}

tUSBDeviceDescriptor::~tUSBDeviceDescriptor() {
  for (uint8_t i = 0; configurations_ && i < count_; ++i) delete configurations_[i];
  _memDelete(configurations_);
}

uint32_t tUSBDeviceDescriptor::get(tUSBDeviceAttributes key, int32_t &status) const {
  if (palIsError(status)) return 0;
  if (!device_) {
    setFailure(status, kPalErrMissing);
    return 0;
  }
  // Reads 16-bit little-endian fields at their USB device descriptor offsets: 2 bcdUSB, 8
  // idVendor, 10 idProduct, 12 bcdDevice. Key 11 returns the recorded selection rather than asking
  // the driver again.
  auto word = [this](int at) { return uint32_t(device_[at] | device_[at + 1] << 8); };
  switch (uint32_t(key)) {
    case 0:
      return device_[17];
    case 1:
      return word(10);
    case 2:
      return word(8);
    case 3:
      return device_[4];
    case 4:
      return device_[5];
    case 5:
      return device_[6];
    case 6:
      return word(2);
    case 7:
      return word(12);
    case 8:
      return device_[14];
    case 9:
      return device_[15];
    case 10:
      return device_[16];
    case 11:
      return selected_;
  }
  setFailure(status, kPalErrOutOfRange);
  return 0;
}

void tUSBDeviceDescriptor::setActiveConfiguration(uint32_t value, int32_t &status) {
  if (palIsError(status)) return;
  // Only records the value; the driver first sees it in submitConfiguration.
  if (value < 1 || value > count_) return setFailure(status, kPalErrOutOfRange);
  selected_ = uint8_t(value);
}

void tUSBDeviceDescriptor::populateConfigurationDescriptor(uint32_t value, iUSBConfigurationDescriptor &out,
                                                           int32_t &status) const {
  if (palIsError(status)) return;
  auto *proxy = proxyOf<tUSBConfigurationDescriptorProxy>(out, status);
  if (!proxy) return;
  if (value < 1 || value > count_ || !configurations_[value - 1]) return setFailure(status, kPalErrOffsetOutside);
  proxy->setDescriptor(configurations_[value - 1], status);
}

void tUSBDeviceDescriptor::populateActiveConfigurationDescriptor(iUSBConfigurationDescriptor &out,
                                                                 int32_t &status) const {
  populateConfigurationDescriptor(selected_, out, status);
}

void tUSBDeviceDescriptor::populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                                    int32_t &status) const {
  cache_.populate(uint8_t(index), uint16_t(language), out, status);
}

void tUSBDeviceDescriptor::submitConfiguration(iConfigurationCompleteObserver *observer, int32_t &status) {
  if (palIsError(status)) return;
  // Applies the recorded configuration, then each interface's recorded alternate. All driver calls
  // share status, and the observer is told with the final status whether or not they succeeded.
  // When selected_ is outside 1 to count_, no alternates are set.
  usbDriverSetActiveConfiguration(driver_, selected_, &status);
  const tUSBConfigurationDescriptor *c =
      selected_ >= 1 && selected_ <= count_ ? configurations_[selected_ - 1] : nullptr;
  for (uint8_t i = 0; c && i < c->interfaceCount(); ++i)
    usbDriverSetActiveAlternate(driver_, i, c->selectedAlternate(i), &status);
  if (observer) observer->observeConfigurationComplete(usbDriverGetDeviceObject(driver_), status);
}

}  // namespace nQVKELD100
