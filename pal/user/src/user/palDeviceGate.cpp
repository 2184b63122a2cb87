// Gate proxies of the device tree and devices: every operation the kernel
// answers is one call of gate interface 6 with the method number and items
// the kernel's stub reads.
//
// Items: u32 and u64 values at 4-byte alignment; a device as its u32 handle
// (0xFFFFFFFF for none); the caller's status as an array (count 1 and the
// value, or count 0 without a status pointer); vectors as a u32 count and
// the raw elements; a string object as its u32 length (with the NUL) and a
// byte block (u32 count and the bytes); an observer specification as u32
// type, u32 count 1 and the raw record. Replies: i32 status, u32 length
// needed, the return value, the out-parameters. Methods with results of
// variable size send again with the size the reply asks for; a reply buffer
// over 4096 bytes goes by mapped addresses even for a small request, since
// the user client refuses copied structures over 4096 bytes.
#include <stddef.h>
#include <string.h>

#include "palDeviceUser.h"
#include "palGateCall.h"
#include "qv/pal/gate/palGateDevice.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/palMemRef.h"
#include "qv/pal/user/palMsgQ.h"

namespace {

namespace device = palgate::device;

// One proxy call: the working status starts as the caller's; the request
// and the first reply live on the stack.
class tDevCall : public palgate::tGateCall {
 public:
  explicit tDevCall(int32_t *status) : tGateCall(palgate::kInterfaceDevice, status) {
    replyInto(stack_, sizeof stack_);
  }

  void dev(const iDevice *d) { w().u32(d ? const_cast<iDevice *>(d)->getMasterObject() : kDevNoHandle); }
  void string(const tSSBasicString<char> &s) {
    uint32_t n = uint32_t(s.size() + 1);
    w().u32(n);
    w().buffer(s.c_str(), n);
  }
  void spec(const tDevObserverSpecification &s) { _marshalltDevObserverSpecification(w(), s, nullptr); }
  template <class T>
  void vector(const tSSVector<T> &v) {
    w().u32(v.size());
    if (v.size()) w().raw(v.data(), uint32_t(sizeof(T) * v.size()));
  }

  // Sends the request; methods that grow send it again while the reply asks
  // for more room. True with the reply ready to read as far as it holds.
  bool send(uint32_t method, uint32_t offered, bool grows) { return sendSized(method, offered, grows); }
  bool readOk() const { return entered(); }

  // The caller's status from the reply's status array (a returned 0 gives
  // the working status); a failed call merges its error instead. True when
  // the call and every read succeeded.
  bool finish(bool withStatus = true) {
    if (!palIsError(local()) && withStatus && sent()) {
      uint32_t count = r().u32();
      int32_t returned = count ? int32_t(r().u32()) : 0;
      if (!palIsError(local())) {
        if (caller() && count) *caller() = returned != 0 ? returned : local();
        return true;
      }
    } else if (!palIsError(local()) && !withStatus) {
      return true;
    }
    fail();
    return false;
  }

  // A string result: u32 length, then a block; the text ends at its first
  // NUL or after length characters.
  bool readString(tSSBasicString<char> &out) {
    uint32_t length = r().u32();
    uint32_t count = r().u32();
    const uint8_t *bytes = r().bytes(1, count);
    if (!readOk()) return false;
    uint64_t n = length < count ? length : count;
    if (!out.assign(reinterpret_cast<const char *>(bytes), n)) {
      palSetError(&local(), kPalErrMemoryFull);
      return false;
    }
    return true;
  }
  // A vector result: u32 count, then the raw elements.
  template <class T>
  bool readVector(tSSVector<T> &out) {
    uint32_t count = r().u32();
    uint64_t size = uint64_t(count) * sizeof(T);
    if (size > 0xFFFFFFFFull) palSetError(&local(), kPalErrOsCall);
    const uint8_t *bytes = count ? r().bytes(alignof(T) < 4 ? alignof(T) : 4, uint32_t(size)) : nullptr;
    if (!readOk()) return false;
    if (!out.resize(count)) {
      palSetError(&local(), kPalErrMemoryFull);
      return false;
    }
    if (count) memcpy(static_cast<void *>(out.data()), bytes, sizeof(T) * count);
    return true;
  }

 private:
  uint8_t stack_[device::kReplyText];
};

// A method whose only result is the status.
template <class Fill>
void statusOnly(uint32_t method, int32_t *status, Fill fill) {
  tDevCall c(status);
  if (!c.entered()) return;
  fill(c);
  c.st();
  if (c.send(method, device::kReplyStatus, false))
    c.finish();
  else
    c.fail();
}

// A method answering a u32 and the status; 0 on failure.
template <class Fill>
uint32_t u32Result(uint32_t method, int32_t *status, Fill fill) {
  tDevCall c(status);
  if (!c.entered()) return 0;
  fill(c);
  c.st();
  if (!c.send(method, device::kReplyU32, false)) return c.fail(), 0;
  uint32_t v = c.r().u32();
  return c.finish() ? v : 0;
}

// A method answering a string and the status; the string keeps its text on
// failure. Methods 12 and 20-27 carry the string as a length word and a
// counted block both ways, the form the kernel's stubs read and write.
template <class Fill>
void stringResult(uint32_t method, tSSBasicString<char> &text, int32_t *status, Fill fill) {
  tDevCall c(status);
  if (!c.entered()) return;
  fill(c);
  c.string(text);
  c.st();
  if (!c.send(method, device::kReplyText, true)) return c.fail();
  tSSBasicString<char> got;
  if (!c.readString(got)) return c.fail();
  if (!c.finish()) return;
  text.assign(got.c_str(), got.size());
}

template <class T, class Fill>
tSSVector<T> vectorResult(uint32_t method, uint32_t offered, int32_t *status, Fill fill) {
  tSSVector<T> out;
  tDevCall c(status);
  if (!c.entered()) return out;
  fill(c);
  c.st();
  if (!c.send(method, offered, true)) return c.fail(), tSSVector<T>();
  if (!c.readVector(out)) return c.fail(), tSSVector<T>();
  if (!c.finish()) return tSSVector<T>();
  return out;
}

}  // namespace

uint32_t devSpecificationSize(uint32_t type) {
  if (type == 1 || type == 2 || (type >= 32 && type <= 39)) return 32;
  if (type >= 40 && type <= 44) return 48;
  return 0;
}

void _marshalltDevObserverSpecification(tGrowableBufferWriter &writer, const tDevObserverSpecification &spec,
                                        int32_t *status) {
  if (status && palIsError(*status)) return;
  uint32_t size = devSpecificationSize(spec.type);
  writer.u32(spec.type);
  writer.u32(1);
  writer.raw(&spec, size ? size : 32);
}

tDevObserverSpecification *_unMarshalltDevObserverSpecificationPointerNoNeedToDelete(tGrowableBufferReader &reader,
                                                                                     int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  uint32_t type = reader.u32(), count = reader.u32();
  uint32_t size = devSpecificationSize(type);
  if (!size || !count || (status && palIsError(*status))) return nullptr;
  if (count > 0xFFFFFFFFu / size) {
    // Not a bare null: a count whose records would overflow 32 bits is reported, as out of range.
    palSetError(status, kPalErrValueRange);
    return nullptr;
  }
  // The reply buffer is the caller's own, read in place.
  auto *first = const_cast<uint8_t *>(reader.bytes(4, size * count));
  if (!first) return nullptr;
  const uint64_t process = 0;
  const uint32_t fromKernel = 1;
  memcpy(first + offsetof(tDevObserverSpecification, process), &process, sizeof process);
  memcpy(first + offsetof(tDevObserverSpecification, fromKernel), &fromKernel, sizeof fromKernel);
  return reinterpret_cast<tDevObserverSpecification *>(first);
}

// ------------------------------------------------------------ tree methods

uint32_t tDeviceTree::newKernelDeviceObject() {
  tDevCall c(nullptr);
  if (!c.send(device::kNewKernelDeviceObject, device::kReplyNewDevice, false)) return kDevNoHandle;
  uint32_t handle = c.r().u32();
  return c.finish(false) ? handle : kDevNoHandle;
}

void tDeviceTree::removeDeviceObject(iDevice *device, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  statusOnly(device::kRemoveDeviceObject, status, [&](tDevCall &c) { c.dev(device); });
  if (!palIsError(*status)) _unregisterDeviceObjectWithOS(device, nullptr);
}

void tDeviceTree::setDeviceNowAdding(uint32_t value, int32_t *status) {
  statusOnly(device::kSetDeviceNowAdding, status, [&](tDevCall &c) { c.u32(value); });
}

void tDeviceTree::deleteKernelDeviceObject(uint32_t &handle, uint32_t &result) {
  tDevCall c(nullptr);
  c.u32(handle);
  c.u32(result);
  if (!c.send(device::kDeleteKernelDeviceObject, device::kReplyDelete, false)) return;
  uint32_t h = c.r().u32(), r = c.r().u32();
  if (!c.finish(false)) return;
  handle = h;
  result = r;
}

tSSVector<iDevice *> tDeviceTree::findDeviceObjects(tFindMode mode, const iDevice *pattern, const iDevice *start,
                                                    int32_t *status) {
  tSSVector<uint32_t> handles =
      vectorResult<uint32_t>(device::kFindDeviceObjects, device::kReplyHandles, status, [&](tDevCall &c) {
        c.u32(mode);
        c.dev(pattern);
        c.dev(start);
      });
  tSSVector<iDevice *> devices;
  if (status && palIsError(*status)) return devices;
  for (uint32_t i = 0; i < handles.size(); ++i) {
    iDevice *d = newDeviceObject(handles[i]);
    if (!d || !devices.append(d)) {
      palSetError(status, kPalErrMemoryFull);
      break;
    }
  }
  return devices;
}

void tDeviceTree::insertDeviceObject(iDevice *device, const iDevice *parent, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  uint32_t handled = 0;
  _registerDeviceObjectWithOS(device, handled, status);
  if (handled || palIsError(*status)) return;
  statusOnly(device::kInsertDeviceObject, status, [&](tDevCall &c) {
    c.dev(device);
    c.dev(parent);
  });
  if (palIsError(*status)) _unregisterDeviceObjectWithOS(device, nullptr);
}

void tDeviceTree::notifyTreeOfObserversCompletion(uint32_t handle, uint32_t count, int32_t *status) {
  statusOnly(device::kNotifyTreeOfObserversCompletion, status, [&](tDevCall &c) {
    c.u32(handle);
    c.u32(count);
  });
}

namespace {
// The channel from the kernel starts before the first registration; its
// failure stops the call.
bool channelStarted(int32_t *status) {
  if (status && palIsError(*status)) return false;
  int32_t s = initKernelToUserCallU(nullptr);
  palMergeStatus(status, s);
  return !palIsError(s);
}
}  // namespace

void tDeviceTree::_addObserverToKernel(const tDevObserverSpecification &spec, int32_t *status) {
  if (!channelStarted(status)) return;
  statusOnly(device::kAddObserverToKernel, status, [&](tDevCall &c) { c.spec(spec); });
}

void tDeviceTree::_addObserversToKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  if (!channelStarted(status)) return;
  statusOnly(device::kAddObserversToKernel, status, [&](tDevCall &c) {
    c.u32(specs.size());
    for (uint32_t i = 0; i < specs.size(); ++i) c.spec(*specs[i]);
  });
}

uint32_t tDeviceTree::specificationExistsInKernel(const tDevObserverSpecification &spec, int32_t *status) {
  return u32Result(device::kSpecificationExistsInKernel, status, [&](tDevCall &c) { c.spec(spec); });
}

void tDeviceTree::_removeObserverFromKernel(const tDevObserverSpecification &spec, int32_t *status) {
  statusOnly(device::kRemoveObserverFromKernel, status, [&](tDevCall &c) { c.spec(spec); });
}

void tDeviceTree::_removeObserversFromKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  statusOnly(device::kRemoveObserversFromKernel, status, [&](tDevCall &c) {
    c.u32(specs.size());
    for (uint32_t i = 0; i < specs.size(); ++i) c.spec(*specs[i]);
  });
}

void tDeviceTree::toString(tSSBasicString<char> &text, int32_t *status) {
  stringResult(device::kTreeToString, text, status, [](tDevCall &) {});
}

// ---------------------------------------------------------- device methods

void tDevice::buildFromDeviceDescriptor(uint32_t value, tSSDeviceDescriptor *descriptor, int32_t *status) {
  if (status && palIsError(*status)) return;
  if (descriptor && descriptor != &descriptor_) descriptor_ = *descriptor;
  statusOnly(device::kBuildFromDeviceDescriptor, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(value);
    c.u32(1);
    c.w().raw(&descriptor_, sizeof descriptor_);
  });
}

tSSDeviceDescriptor *tDevice::getDeviceDescriptor(int32_t *status) {
  tDevCall c(status);
  if (!c.entered()) return nullptr;
  c.u32(handle_);
  c.st();
  if (!c.send(device::kGetDeviceDescriptor, device::kReplyDescriptor, false)) return c.fail(), nullptr;
  uint32_t count = c.r().u32();
  uint64_t size = uint64_t(count) * sizeof(tSSDeviceDescriptor);
  const uint8_t *record = count ? c.r().bytes(4, size <= 0xFFFFFFFFull ? uint32_t(size) : 0xFFFFFFFFu) : nullptr;
  if (!c.readOk()) return c.fail(), nullptr;
  tSSDeviceDescriptor got;
  if (record) memcpy(&got, record, sizeof got);
  if (!c.finish()) return nullptr;
  if (!record) return nullptr;
  descriptor_ = got;
  return &descriptor_;
}

uint32_t tDevice::getWithoutLock(tDevAttribute32Bit key, int32_t *status) {
  return u32Result(device::kGetWithoutLock, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

uint32_t tDevice::get(tDevAttribute32Bit key, int32_t *status) {
  return u32Result(device::kGet32Bit, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

tSSVector<tDevAddress> tDevice::get(tDevAttributeAddress key, int32_t *status) {
  static_assert(sizeof(tDevAddress) == 24, "wire form");
  return vectorResult<tDevAddress>(device::kGetAddress, device::kReplyAddresses, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

tDevEnumeratedAttributes tDevice::get(tDevAttributeEnumerated key, int32_t *status) {
  return u32Result(device::kGetEnumerated, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

tSSVector<tDevSignal> tDevice::get(tDevAttributeSignal key, int32_t *status) {
  static_assert(sizeof(tDevSignal) == 8, "wire form");
  return vectorResult<tDevSignal>(device::kGetSignal, device::kReplySignals, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

void tDevice::getString(tDevAttributeString key, tSSBasicString<char> &value, int32_t *status) {
  stringResult(device::kGetString, value, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

void tDevice::toString(tSSBasicString<char> &text, int32_t *status) {
  stringResult(device::kDeviceToString, text, status, [&](tDevCall &c) { c.u32(handle_); });
}

#define PAL_DEVICE_TO_STRING(Kind, method)                                                \
  void tDevice::toString(Kind key, tSSBasicString<char> &text, int32_t *status) {         \
    stringResult(method, text, status, [&](tDevCall &c) { c.u32(handle_), c.u32(key); }); \
  }
PAL_DEVICE_TO_STRING(tDevAttribute32Bit, device::kKeyToString32Bit)
PAL_DEVICE_TO_STRING(tDevAttributeString, device::kKeyToStringString)
PAL_DEVICE_TO_STRING(tDevAttributeEnumerated, device::kKeyToStringEnumerated)
PAL_DEVICE_TO_STRING(tDevAttributeAddress, device::kKeyToStringAddress)
PAL_DEVICE_TO_STRING(tDevAttributeSignal, device::kKeyToStringSignal)
PAL_DEVICE_TO_STRING(tDevAttributeVectorChar, device::kKeyToStringVectorChar)
#undef PAL_DEVICE_TO_STRING

tSSVector<char> tDevice::getVectorChar(tDevAttributeVectorChar key, int32_t *status) {
  return vectorResult<char>(device::kGetVectorChar, device::kReplyVectorChar, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

tDevUserData *tDevice::_get(uint32_t key, int32_t *status) {
  tDevCall c(status);
  if (!c.entered()) return nullptr;
  c.u32(handle_);
  c.u32(key);
  c.st();
  if (!c.send(device::kGetUserData, device::kReplyUserData, true)) return c.fail(), nullptr;
  // u32 total size (0: none), then a block holding the record: method 29's
  // reply as the kernel's stub writes it (a size word before the block).
  uint32_t size = c.r().u32();
  uint32_t count = size ? c.r().u32() : 0;
  const uint8_t *bytes = count ? c.r().bytes(1, count) : nullptr;
  if (!c.readOk()) return c.fail(), nullptr;
  tDevUserData head{};
  if (bytes && count >= sizeof head) memcpy(&head, bytes, sizeof head);
  if (size && (count != size || count < sizeof head || uint64_t(head.length) + sizeof head > count)) {
    palSetError(&c.local(), kPalErrOsCall);  // a record that does not hold itself
    return c.fail(), nullptr;
  }
  if (!c.finish() || !size) return nullptr;
  auto *record = new (tMemAllocationFlags(0)) uint8_t[sizeof head + head.length];
  if (!record) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  memcpy(record, bytes, sizeof head + head.length);
  return reinterpret_cast<tDevUserData *>(record);
}

void tDevice::set(tDevAttribute32Bit key, const uint32_t &value, int32_t *status) {
  statusOnly(device::kSet32Bit, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.u32(value);
  });
}

void tDevice::set(tDevAttribute64Bit key, const uint64_t &value, int32_t *status) {
  statusOnly(device::kSet64Bit, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.w().u64(value);
  });
}

void tDevice::set(tDevAttributeAddress key, const tSSVector<tDevAddress> &value, int32_t *status) {
  statusOnly(device::kSetAddress, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.vector(value);
  });
}

void tDevice::set(tDevAttributeEnumerated key, const tDevEnumeratedAttributes &value, int32_t *status) {
  statusOnly(device::kSetEnumerated, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.u32(value);
  });
}

void tDevice::set(tDevAttributeSignal key, const tSSVector<tDevSignal> &value, int32_t *status) {
  statusOnly(device::kSetSignal, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.vector(value);
  });
}

void tDevice::setString(tDevAttributeString key, const tSSBasicString<char> &value, int32_t *status) {
  statusOnly(device::kSetString, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.string(value);
  });
}

void tDevice::setVectorChar(tDevAttributeVectorChar key, const tSSVector<char> &value, int32_t *status) {
  statusOnly(device::kSetVectorChar, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.vector(value);
  });
}

// Method 37 sends the status array after the record, as the kernel's stub
// reads it; a status already failed there leaves the value alone.
void tDevice::_set(uint32_t key, const tDevUserData *record, int32_t *status) {
  statusOnly(device::kSetUserData, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    uint64_t size = record ? sizeof *record + uint64_t(record->length) : 0;
    if (size > 0xFFFFFFF0ull) palSetError(&c.local(), kPalErrValueRange);
    c.w().buffer(record, uint32_t(size));
  });
}
