// The device model's plain functions (iDevice_*, iDeviceTree_*), the same in
// both builds. The members that allocate check every allocation (the
// kernel's answers null when memory is short) and report -50352; lists come
// from the layer's array allocator with the bus heap's flags (page-locked in
// the kernel), which delete[] and _memDelete both take back. A null device
// or tree gives -50004.
#include <string.h>

#include "palDevMem.h"
#include "qv/pal/palDevice.h"
#include "qv/pal/palMemRef.h"

namespace {

// True only when a status is given and already holds an error; a null status never counts as
// failed, so the helpers carry on.
bool flatFailed(const int32_t *status) { return status && palIsError(*status); }

// Allocates size raw bytes with the bus heap's grow flags and views them as a T. Callers work out
// size as a header plus their entries, in 64 bits so that the product cannot wrap.
template <class T>
T *newList(uint64_t size, int32_t *status) {
  auto *list = reinterpret_cast<T *>(new (tMemAllocationFlags(paldev::kGrowFlags)) uint8_t[size]);
  // A null answer becomes kPalErrMemoryFull, and the caller returns null in turn.
  if (!list) palSetError(status, kPalErrMemoryFull);
  return list;
}

// Sets kPalErrNullOrUnregistered for a null object and answers false, so the caller skips touching
// the device or tree.
bool present(const void *object, int32_t *status) {
  if (!object) palSetError(status, kPalErrNullOrUnregistered);
  return object != nullptr;
}

// The text of an object's dump into a caller's buffer.
template <class O>
void textInto(O *object, char *buffer, uint32_t *length, int32_t *status) {
  if (flatFailed(status)) return;
  // A null buffer is accepted only with *length 0, which asks for the needed size alone. An
  // earlier error returns before *length is touched.
  if (!length || (!buffer && *length) || !object) return palSetError(status, kPalErrNullOrUnregistered);
  tSSBasicString<char> text;
  // toString runs only if the empty string could be assigned. Any allocation failure of the text,
  // there or during toString, ends as kPalErrMemoryFull.
  if (text.assign("")) object->toString(text, status);
  if (text.allocationFailed()) return palSetError(status, kPalErrMemoryFull);
  uint64_t need = text.size() + 1;
  if (*length) {
    // Copies at most *length - 1 characters and terminates them. *length then becomes the full
    // need, clamped to 0xFFFFFFFF, so a caller can retry with enough room. For the text "abc"
    // (need 4) and *length 2, the buffer gets "a" and *length becomes 4.
    uint64_t n = need < *length ? need - 1 : *length - 1;
    memcpy(buffer, text.c_str(), n);
    buffer[n] = 0;
  }
  *length = need > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(need);
}

// A vector filled from a caller's list; false (with the status) when it
// cannot be.
template <class T>
bool vectorOf(uint32_t count, const T *elements, const T &seed, tSSVector<T> &v, int32_t *status) {
  // Runs before the status check: the vector is grown to one element, given the seed and emptied
  // again.
  if (v.resize(1)) {  // room for one element
    v[0] = seed;
    v.resize(0);
  }
  if (flatFailed(status)) return false;
  // A null element pointer fails even when count is 0, so a null list is always rejected.
  if (!elements) {
    palSetError(status, kPalErrNullOrUnregistered);
    return false;
  }
  // count + 1 is reserved below, and 0xFFFFFFFF + 1 would wrap to 0.
  if (count == 0xFFFFFFFF) {  // no list holds that many
    palSetError(status, kPalErrOutOfRange);
    return false;
  }
  // The vector is grown to count + 1 and emptied before the copy. A failure there or in any append
  // stops the fill and is reported as kPalErrMemoryFull.
  bool filled = !v.allocationFailed() && v.resize(count + 1) && v.resize(0);
  for (uint32_t i = 0; filled && i < count; ++i) filled = v.append(elements[i]);
  if (!filled) palSetError(status, kPalErrMemoryFull);
  return filled;
}

}  // namespace

uint32_t iDevice_getU32(iDevice *device, tDevAttribute32Bit key, int32_t *status) {
  return present(device, status) ? device->get(key, status) : 0;
}
tDevEnumeratedAttributes iDevice_getEnumerated(iDevice *device, tDevAttributeEnumerated key, int32_t *status) {
  return present(device, status) ? device->get(key, status) : kDevNotSet;
}
void *iDevice_getOS(iDevice *device, tDevAttributeOS key, int32_t *status) {
  return present(device, status) ? device->get(key, status) : nullptr;
}
tDevUserData *iDevice_getUserData(iDevice *device, uint32_t key, int32_t *status) {
  return present(device, status) ? device->get(key, status) : nullptr;
}
// Takes no status: a null device just answers kDevNoHandle.
uint32_t iDevice_getMasterObject(iDevice *device) { return device ? device->getMasterObject() : kDevNoHandle; }
void iDevice_setU32(iDevice *device, tDevAttribute32Bit key, uint32_t value, int32_t *status) {
  if (present(device, status)) device->set(key, value, status);
}
void iDevice_setEnumerated(iDevice *device, tDevAttributeEnumerated key, tDevEnumeratedAttributes value,
                           int32_t *status) {
  if (present(device, status)) device->set(key, value, status);
}
void iDevice_setOS(iDevice *device, tDevAttributeOS key, uint32_t length, void *data, int32_t *status) {
  if (present(device, status)) device->set(key, length, data, status);
}
void iDevice_setUserData(iDevice *device, uint32_t key, const tDevUserData *data, int32_t *status) {
  if (present(device, status)) device->set(key, data, status);
}

tDevSignalList *iDevice_getSignal(iDevice *device, tDevAttributeSignal key, int32_t *status) {
  if (!present(device, status)) return nullptr;
  tSSVector<tDevSignal> v = device->get(key, status);
  // A 4-byte count followed by 8-byte entries: three signals need 4 + 24 = 28 bytes.
  auto *list = newList<tDevSignalList>(4 + 8 * uint64_t(v.size()), status);
  if (!list) return nullptr;
  list->count = v.size();
  if (v.size()) memcpy(static_cast<void *>(list->entries), v.data(), 8 * size_t(v.size()));
  return list;
}

tDevAddressList *iDevice_getAddress(iDevice *device, tDevAttributeAddress key, int32_t *status) {
  if (!present(device, status)) return nullptr;
  tSSVector<tDevAddress> v = device->get(key, status);
  // An 8-byte header and 24-byte entries: two addresses need 8 + 48 = 56 bytes.
  auto *list = newList<tDevAddressList>(8 + 24 * uint64_t(v.size()), status);
  if (!list) return nullptr;
  list->count = v.size();
  if (v.size()) memcpy(static_cast<void *>(list->entries), v.data(), 24 * size_t(v.size()));
  return list;
}

char *iDevice_getString(iDevice *device, tDevAttributeString key, int32_t *status) {
  int32_t local = 0;
  // A missing status is replaced by a local one so that the checks below can read it; the caller
  // then cannot see why null came back.
  if (!status) status = &local;
  if (palIsError(*status) || !present(device, status)) return nullptr;
  tSSBasicString<char> text;
  if (!text.assign("")) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  device->getString(key, text, status);
  // Any error from getString gives null; otherwise the copy takes size + 1 bytes, including the
  // terminator.
  if (palIsError(*status)) return nullptr;
  auto *copy = newList<char>(text.size() + 1, status);
  if (copy) memcpy(copy, text.c_str(), size_t(text.size() + 1));
  return copy;
}

void iDevice_setSignal(iDevice *device, tDevAttributeSignal key, const tDevSignalList *list, int32_t *status) {
  tSSVector<tDevSignal> v;
  // The signal seed is {1, 0}. set is called only once present and vectorOf both succeed, so a
  // null list leaves the attribute untouched and sets kPalErrNullOrUnregistered.
  if (present(device, status) && vectorOf(list ? list->count : 0, list ? list->entries : nullptr, {1, 0}, v, status))
    device->set(key, v, status);
}

void iDevice_setAddress(iDevice *device, tDevAttributeAddress key, const tDevAddressList *list, int32_t *status) {
  tSSVector<tDevAddress> v;
  if (present(device, status) && vectorOf(list ? list->count : 0, list ? list->entries : nullptr, {}, v, status))
    device->set(key, v, status);
}

void iDevice_toString(iDevice *device, char *buffer, uint32_t *length, int32_t *status) {
  textInto(device, buffer, length, status);
}

iDeviceTree *iDeviceTree_getDeviceTree() { return iDeviceTree::getDeviceTree(); }

#if defined(QV_PAL_KERNEL_BUILD)
// The kernel form takes the pointer by reference and the user form by address. Both null the
// caller's pointer after deletion and do nothing for a null tree or device.
void iDeviceTree_deleteDeviceObject(iDeviceTree *tree, iDevice *&device) {
  if (!tree || !device) return;
  tree->deleteDeviceObject(device);
  device = nullptr;
}
#else
void iDeviceTree_deleteDeviceObject(iDeviceTree *tree, iDevice **device) {
  if (!tree || !device || !*device) return;
  tree->deleteDeviceObject(*device);
  *device = nullptr;
}
#endif

void iDeviceTree_insertDeviceObject(iDeviceTree *tree, iDevice *device, const iDevice *parent, int32_t *status) {
  if (present(tree, status)) tree->insertDeviceObject(device, parent, status);
}

iDevice *iDeviceTree_newDeviceObject(iDeviceTree *tree) { return tree ? tree->newDeviceObject() : nullptr; }

void iDeviceTree_removeDeviceObject(iDeviceTree *tree, iDevice *device, int32_t *status) {
  if (present(tree, status)) tree->removeDeviceObject(device, status);
}

tDevDeviceList *iDeviceTree_findDeviceObjects(iDeviceTree *tree, iDeviceTree::tFindMode mode, const iDevice *pattern,
                                              const iDevice *start, int32_t *status) {
  if (!present(tree, status)) return nullptr;
  tSSVector<iDevice *> found = tree->findDeviceObjects(mode, pattern, start, status);
  // An 8-byte count header and one 8-byte pointer per device found; the pointers are copied as
  // they are.
  auto *list = newList<tDevDeviceList>(8 + 8 * uint64_t(found.size()), status);
  if (!list) return nullptr;
  list->count = found.size();
  if (found.size()) memcpy(static_cast<void *>(list->entries), found.data(), 8 * size_t(found.size()));
  return list;
}

void iDeviceTree_toString(iDeviceTree *tree, char *buffer, uint32_t *length, int32_t *status) {
  textInto(tree, buffer, length, status);
}
