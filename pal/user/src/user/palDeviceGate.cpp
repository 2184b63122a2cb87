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
// variable size send again with the size the reply asks for.
#include <string.h>

#include <new>
#include <optional>

#include "palDeviceUser.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/palMemRef.h"
#include "qv/pal/user/palMsgQ.h"

namespace {

constexpr uint32_t kInterfaceDevice = 6;
constexpr uint32_t kDeviceHeaderSize = 24;
constexpr uint32_t kStackReply = 2596;
// A kernel that keeps asking for more is not followed for ever.
constexpr int kMaxResends = 4;

// Reads a reply from offset 8 up to the length it holds; a read past it
// fails the call with -50202 (the reply was cut short).
class tReplyReader {
 public:
  tReplyReader(const uint8_t *reply, uint32_t size, int32_t *status) : reply_(reply), size_(size), status_(status) {}
  const uint8_t *take(uint32_t size, uint32_t align = 4) {
    if (palIsError(*status_)) return nullptr;
    uint64_t at = (uint64_t(pos_) + align - 1) / align * align;
    if (at + size > size_) {
      palSetError(status_, kPalErrOsCall);
      return nullptr;
    }
    pos_ = uint32_t(at + size);
    return reply_ + at;
  }
  uint32_t u32() {
    uint32_t v = 0;
    if (const uint8_t *p = take(4)) memcpy(&v, p, 4);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    if (const uint8_t *p = take(8)) memcpy(&v, p, 8);
    return v;
  }

 private:
  const uint8_t *reply_;
  uint32_t size_;
  uint32_t pos_ = 8;
  int32_t *status_;
};

// One proxy call: the working status starts as the caller's; the request
// and the first reply live on the stack.
class tDevCall {
 public:
  explicit tDevCall(int32_t *status)
      : caller_(status), local_(status ? *status : 0), writer_(request_, sizeof request_, kDeviceHeaderSize, &local_) {
    memset(request_, 0, sizeof request_);  // padding carries nothing of this stack
  }
  ~tDevCall() {
    if (reply_ != stack_) delete[] reply_;
  }
  tDevCall(const tDevCall &) = delete;
  tDevCall &operator=(const tDevCall &) = delete;

  // False when the caller's status already holds an error: nothing is sent.
  bool entered() const { return !palIsError(local_); }
  tGrowableBufferWriter &w() { return writer_; }
  void u32(uint32_t v) { writer_.u32(v); }
  void dev(const iDevice *d) { writer_.u32(d ? const_cast<iDevice *>(d)->getMasterObject() : kDevNoHandle); }
  void st() { writer_.i32Array(caller_, caller_ ? 1 : 0); }
  void string(const tSSBasicString<char> &s) {
    uint32_t n = uint32_t(s.size() + 1);
    writer_.u32(n);
    writer_.buffer(s.c_str(), n);
  }
  void spec(const tDevObserverSpecification &s) {
    uint32_t size = devSpecificationSize(s.type);
    writer_.u32(s.type);
    writer_.u32(1);
    writer_.raw(&s, size ? size : 32);
  }
  template <class T>
  void vector(const tSSVector<T> &v) {
    writer_.u32(v.size());
    if (v.size()) writer_.raw(v.data(), uint32_t(sizeof(T) * v.size()));
  }

  // Sends the request; methods that grow send it again while the reply asks
  // for more room. True with the reply ready to read.
  bool send(uint32_t method, uint32_t offered, bool grows) {
    if (palIsError(local_)) return false;  // the request could not be built
    if (!room(offered)) return false;
    if (!palGateTransact(kInterfaceDevice, method, writer_, reply_, size_, &local_)) return false;
    for (int i = 0; grows && i < kMaxResends; ++i) {
      uint32_t need = lengthWord();
      if (need <= size_) break;
      if (!room(uint32_t((uint64_t(need) + 3) / 4 * 4))) return false;
      if (!palGateTransact(kInterfaceDevice, method, writer_, reply_, size_, &local_)) return false;
    }
    uint32_t need = lengthWord();
    reader_.emplace(reply_, need < size_ ? need : size_, &local_);
    return true;
  }
  tReplyReader &r() { return *reader_; }
  bool readOk() const { return !palIsError(local_); }

  // The caller's status from the reply's status array (a returned 0 gives
  // the working status); a failed call merges its error instead. True when
  // the call and every read succeeded.
  bool finish(bool withStatus = true) {
    if (!palIsError(local_) && withStatus && reader_) {
      uint32_t count = reader_->u32();
      int32_t returned = count ? int32_t(reader_->u32()) : 0;
      if (!palIsError(local_)) {
        if (caller_ && count) *caller_ = returned != 0 ? returned : local_;
        return true;
      }
    } else if (!palIsError(local_) && !withStatus) {
      return true;
    }
    fail();
    return false;
  }
  void fail() {
    if (palIsError(local_)) palMergeStatus(caller_, local_);
  }

  // A string result: u32 length, then a block; the text ends at its first
  // NUL or after length characters.
  bool readString(tSSBasicString<char> &out) {
    uint32_t length = r().u32();
    uint32_t count = r().u32();
    const uint8_t *bytes = r().take(count, 1);
    if (!readOk()) return false;
    uint64_t n = length < count ? length : count;
    if (!out.assign(reinterpret_cast<const char *>(bytes), n)) {
      palSetError(&local_, kPalErrMemoryFull);
      return false;
    }
    return true;
  }
  // A vector result: u32 count, then the raw elements.
  template <class T>
  bool readVector(tSSVector<T> &out) {
    uint32_t count = r().u32();
    uint64_t size = uint64_t(count) * sizeof(T);
    if (size > 0xFFFFFFFFull) palSetError(&local_, kPalErrOsCall);
    const uint8_t *bytes = count ? r().take(uint32_t(size), alignof(T) < 4 ? alignof(T) : 4) : nullptr;
    if (!readOk()) return false;
    if (!out.resize(count)) {
      palSetError(&local_, kPalErrMemoryFull);
      return false;
    }
    if (count) memcpy(static_cast<void *>(out.data()), bytes, sizeof(T) * count);
    return true;
  }
  int32_t &local() { return local_; }

 private:
  bool room(uint32_t size) {
    uint8_t *next = size <= sizeof stack_ ? stack_ : new (std::nothrow) uint8_t[size];
    if (!next) {
      palSetError(&local_, kPalErrMemoryFull);
      return false;
    }
    if (next != reply_) {
      memset(next, 0, 8);
      if (reply_ != stack_) delete[] reply_;
      reply_ = next;
    }
    size_ = size;
    return true;
  }
  uint32_t lengthWord() const {
    uint32_t n;
    memcpy(&n, reply_ + 4, 4);
    return n;
  }

  int32_t *caller_;
  int32_t local_;
  uint8_t request_[256];
  tGrowableBufferWriter writer_;
  uint8_t stack_[kStackReply];
  uint8_t *reply_ = stack_;
  uint32_t size_ = 0;
  std::optional<tReplyReader> reader_;
};

// A method whose only result is the status.
template <class Fill>
void statusOnly(uint32_t method, int32_t *status, Fill fill) {
  tDevCall c(status);
  if (!c.entered()) return;
  fill(c);
  c.st();
  if (c.send(method, 20, false))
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
  if (!c.send(method, 28, false)) return c.fail(), 0;
  uint32_t v = c.r().u32();
  return c.finish() ? v : 0;
}

// A method answering a string and the status; the string keeps its text on
// failure.
template <class Fill>
void stringResult(uint32_t method, tSSBasicString<char> &text, int32_t *status, Fill fill) {
  tDevCall c(status);
  if (!c.entered()) return;
  fill(c);
  c.string(text);
  c.st();
  if (!c.send(method, 2596, true)) return c.fail();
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

// ------------------------------------------------------------ tree methods

uint32_t tDeviceTree::newKernelDeviceObject() {
  tDevCall c(nullptr);
  if (!c.send(0, 16, false)) return kDevNoHandle;
  uint32_t handle = c.r().u32();
  return c.finish(false) ? handle : kDevNoHandle;
}

void tDeviceTree::removeDeviceObject(iDevice *device, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  statusOnly(1, status, [&](tDevCall &c) { c.dev(device); });
  if (!palIsError(*status)) _unregisterDeviceObjectWithOS(device, nullptr);
}

void tDeviceTree::setDeviceNowAdding(uint32_t value, int32_t *status) {
  statusOnly(2, status, [&](tDevCall &c) { c.u32(value); });
}

void tDeviceTree::deleteKernelDeviceObject(uint32_t &handle, uint32_t &result) {
  tDevCall c(nullptr);
  c.u32(handle);
  c.u32(result);
  if (!c.send(3, 24, false)) return;
  uint32_t h = c.r().u32(), r = c.r().u32();
  if (!c.finish(false)) return;
  handle = h;
  result = r;
}

tSSVector<iDevice *> tDeviceTree::findDeviceObjects(tFindMode mode, const iDevice *pattern, const iDevice *start,
                                                    int32_t *status) {
  tSSVector<uint32_t> handles = vectorResult<uint32_t>(4, 84, status, [&](tDevCall &c) {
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
  statusOnly(5, status, [&](tDevCall &c) {
    c.dev(device);
    c.dev(parent);
  });
  if (palIsError(*status)) _unregisterDeviceObjectWithOS(device, nullptr);
}

void tDeviceTree::notifyTreeOfObserversCompletion(uint32_t handle, uint32_t count, int32_t *status) {
  statusOnly(6, status, [&](tDevCall &c) {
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
  statusOnly(7, status, [&](tDevCall &c) { c.spec(spec); });
}

void tDeviceTree::_addObserversToKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  if (!channelStarted(status)) return;
  statusOnly(8, status, [&](tDevCall &c) {
    c.u32(specs.size());
    for (uint32_t i = 0; i < specs.size(); ++i) c.spec(*specs[i]);
  });
}

uint32_t tDeviceTree::specificationExistsInKernel(const tDevObserverSpecification &spec, int32_t *status) {
  return u32Result(9, status, [&](tDevCall &c) { c.spec(spec); });
}

void tDeviceTree::_removeObserverFromKernel(const tDevObserverSpecification &spec, int32_t *status) {
  statusOnly(10, status, [&](tDevCall &c) { c.spec(spec); });
}

void tDeviceTree::_removeObserversFromKernel(const tSSVector<tDevObserverSpecification *> &specs, int32_t *status) {
  statusOnly(11, status, [&](tDevCall &c) {
    c.u32(specs.size());
    for (uint32_t i = 0; i < specs.size(); ++i) c.spec(*specs[i]);
  });
}

void tDeviceTree::toString(tSSBasicString<char> &text, int32_t *status) {
  stringResult(12, text, status, [](tDevCall &) {});
}

// ---------------------------------------------------------- device methods

void tDevice::buildFromDeviceDescriptor(uint32_t value, tSSDeviceDescriptor *descriptor, int32_t *status) {
  if (status && palIsError(*status)) return;
  if (descriptor && descriptor != &descriptor_) descriptor_ = *descriptor;
  statusOnly(13, status, [&](tDevCall &c) {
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
  if (!c.send(14, 740, false)) return c.fail(), nullptr;
  uint32_t count = c.r().u32();
  uint64_t size = uint64_t(count) * sizeof(tSSDeviceDescriptor);
  const uint8_t *record = count ? c.r().take(size <= 0xFFFFFFFFull ? uint32_t(size) : 0xFFFFFFFFu) : nullptr;
  if (!c.readOk()) return c.fail(), nullptr;
  tSSDeviceDescriptor got;
  if (record) memcpy(&got, record, sizeof got);
  if (!c.finish()) return nullptr;
  if (!record) return nullptr;
  descriptor_ = got;
  return &descriptor_;
}

uint32_t tDevice::getWithoutLock(tDevAttribute32Bit key, int32_t *status) {
  return u32Result(15, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

uint32_t tDevice::get(tDevAttribute32Bit key, int32_t *status) {
  return u32Result(16, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

tSSVector<tDevAddress> tDevice::get(tDevAttributeAddress key, int32_t *status) {
  static_assert(sizeof(tDevAddress) == 24, "wire form");
  return vectorResult<tDevAddress>(17, 164, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

tDevEnumeratedAttributes tDevice::get(tDevAttributeEnumerated key, int32_t *status) {
  return u32Result(18, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

tSSVector<tDevSignal> tDevice::get(tDevAttributeSignal key, int32_t *status) {
  static_assert(sizeof(tDevSignal) == 8, "wire form");
  return vectorResult<tDevSignal>(19, 84, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

void tDevice::getString(tDevAttributeString key, tSSBasicString<char> &value, int32_t *status) {
  stringResult(20, value, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
  });
}

void tDevice::toString(tSSBasicString<char> &text, int32_t *status) {
  stringResult(21, text, status, [&](tDevCall &c) { c.u32(handle_); });
}

#define PAL_DEVICE_TO_STRING(Kind, method)                                                \
  void tDevice::toString(Kind key, tSSBasicString<char> &text, int32_t *status) {         \
    stringResult(method, text, status, [&](tDevCall &c) { c.u32(handle_), c.u32(key); }); \
  }
PAL_DEVICE_TO_STRING(tDevAttribute32Bit, 22)
PAL_DEVICE_TO_STRING(tDevAttributeString, 23)
PAL_DEVICE_TO_STRING(tDevAttributeEnumerated, 24)
PAL_DEVICE_TO_STRING(tDevAttributeAddress, 25)
PAL_DEVICE_TO_STRING(tDevAttributeSignal, 26)
PAL_DEVICE_TO_STRING(tDevAttributeVectorChar, 27)
#undef PAL_DEVICE_TO_STRING

tSSVector<char> tDevice::getVectorChar(tDevAttributeVectorChar key, int32_t *status) {
  return vectorResult<char>(28, 284, status, [&](tDevCall &c) {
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
  if (!c.send(29, 172, true)) return c.fail(), nullptr;
  // u32 total size (0: none), then a block holding the record.
  uint32_t size = c.r().u32();
  uint32_t count = size ? c.r().u32() : 0;
  const uint8_t *bytes = count ? c.r().take(count, 1) : nullptr;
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
  statusOnly(30, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.u32(value);
  });
}

void tDevice::set(tDevAttribute64Bit key, const uint64_t &value, int32_t *status) {
  statusOnly(31, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.w().u64(value);
  });
}

void tDevice::set(tDevAttributeAddress key, const tSSVector<tDevAddress> &value, int32_t *status) {
  statusOnly(32, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.vector(value);
  });
}

void tDevice::set(tDevAttributeEnumerated key, const tDevEnumeratedAttributes &value, int32_t *status) {
  statusOnly(33, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.u32(value);
  });
}

void tDevice::set(tDevAttributeSignal key, const tSSVector<tDevSignal> &value, int32_t *status) {
  statusOnly(34, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.vector(value);
  });
}

void tDevice::setString(tDevAttributeString key, const tSSBasicString<char> &value, int32_t *status) {
  statusOnly(35, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.string(value);
  });
}

void tDevice::setVectorChar(tDevAttributeVectorChar key, const tSSVector<char> &value, int32_t *status) {
  statusOnly(36, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    c.vector(value);
  });
}

void tDevice::_set(uint32_t key, const tDevUserData *record, int32_t *status) {
  statusOnly(37, status, [&](tDevCall &c) {
    c.u32(handle_);
    c.u32(key);
    uint64_t size = record ? sizeof *record + uint64_t(record->length) : 0;
    if (size > 0xFFFFFFF0ull) palSetError(&c.local(), kPalErrValueRange);
    c.w().buffer(record, uint32_t(size));
  });
}
