// The plain-function interface over iDevice and iDeviceTree: each function
// forwards to one slot; lists cross as flat records.
#include <stddef.h>
#include <string.h>

#include "qv/pal/user/palDevice.h"
#include "qv/pal/user/palMemRef.h"

namespace {

// False (and -50004) for a null object or status that cannot go on.
bool usable(const void *object, int32_t *status) {
  // A status that already holds an error stops the call before the object is looked at, so an
  // earlier failure is never overwritten by the null-object error.
  if (status && palIsError(*status)) return false;
  if (object) return true;
  palSetError(status, kPalErrNullOrUnregistered);
  return false;
}

// A record sized for its count: the entries at their offset.
template <class List, class T>
List *newList(const tSSVector<T> &items, int32_t *status) {
  // The record is the header up to entries plus one slot per item; three 24-byte tDevAddress
  // entries need the header offset plus 72 bytes.
  size_t size = offsetof(List, entries) + sizeof(T) * items.size();
  auto *list = reinterpret_cast<List *>(new (tMemAllocationFlags(0)) uint8_t[size]);
  if (!list) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  list->count = items.size();
  // An empty vector still yields a record with count 0, and the copy is skipped so an empty
  // vector's data() never reaches memcpy.
  if (items.size()) memcpy(static_cast<void *>(list->entries), items.data(), sizeof(T) * items.size());
  return list;
}

// The reverse of newList: the record's count decides the vector's size, a null record is -50004
// and a failed resize is -50352.
template <class T, class List>
bool fromList(const List *list, tSSVector<T> &items, int32_t *status) {
  if (!list) {
    palSetError(status, kPalErrNullOrUnregistered);
    return false;
  }
  if (!items.resize(list->count)) {
    palSetError(status, kPalErrMemoryFull);
    return false;
  }
  if (list->count) memcpy(static_cast<void *>(items.data()), list->entries, sizeof(T) * list->count);
  return true;
}

// Dumps through a temporary string into the caller's buffer; *size becomes
// the length the dump needs with its NUL.
template <class Dump>
void dumpInto(char *buffer, uint32_t *size, int32_t *status, Dump dump) {
  if (status && palIsError(*status)) return;
  // A buffer may be null only when *size is 0, which turns the call into a length query: with
  // *size 0 and a dump of "abc", nothing is copied and *size becomes 4.
  if (!size || (!buffer && *size)) return palSetError(status, kPalErrNullOrUnregistered);
  tSSBasicString<char> text;
  text.assign("");
  dump(text);
  // The string's own allocation failure is checked only after the whole dump has run.
  if (text.allocationFailed()) return palSetError(status, kPalErrMemoryFull);
  // *size is set to the full need even when the caller's buffer was shorter; a 3-byte buffer and a
  // dump of "abcd" leave *size at 5, so the caller can compare it with what it offered.
  if (*size) palStrCpy(buffer, text.c_str(), *size);
  *size = uint32_t(text.size() + 1);
}

}  // namespace

extern "C" {

uint32_t iDevice_getU32(iDevice *device, tDevAttribute32Bit key, int32_t *status) {
  // A failed call also returns 0, which only the status tells apart from a real 0.
  return usable(device, status) ? device->get(key, status) : 0;
}

tDevEnumeratedAttributes iDevice_getEnumerated(iDevice *device, tDevAttributeEnumerated key, int32_t *status) {
  return usable(device, status) ? device->get(key, status) : 0;
}

tDevSignalList *iDevice_getSignal(iDevice *device, tDevAttributeSignal key, int32_t *status) {
  if (!usable(device, status)) return nullptr;
  // The device's vector is a temporary; its items are copied into a freshly allocated flat record
  // returned to the caller.
  return newList<tDevSignalList>(device->get(key, status), status);
}

tDevAddressList *iDevice_getAddress(iDevice *device, tDevAttributeAddress key, int32_t *status) {
  if (!usable(device, status)) return nullptr;
  return newList<tDevAddressList>(device->get(key, status), status);
}

void *iDevice_getOS(iDevice *device, tDevAttributeOS key, int32_t *status) {
  return usable(device, status) ? device->get(key, status) : nullptr;
}

tDevUserData *iDevice_getUserData(iDevice *device, uint32_t key, int32_t *status) {
  return usable(device, status) ? device->get(key, status) : nullptr;
}

// Takes no status: a null device answers kDevNoHandle.
uint32_t iDevice_getMasterObject(iDevice *device) { return device ? device->getMasterObject() : kDevNoHandle; }

void iDeviceTree_toString(iDeviceTree *tree, char *buffer, uint32_t *size, int32_t *status) {
  if (!usable(tree, status)) return;
  // The lambda writes into the same status, so errors from the tree's own dump reach the caller.
  dumpInto(buffer, size, status, [&](tSSBasicString<char> &text) { tree->toString(text, status); });
}

void iDevice_toString(iDevice *device, char *buffer, uint32_t *size, int32_t *status) {
  if (!usable(device, status)) return;
  dumpInto(buffer, size, status, [&](tSSBasicString<char> &text) { device->toString(text, status); });
}

void iDevice_setU32(iDevice *device, tDevAttribute32Bit key, uint32_t value, int32_t *status) {
  if (usable(device, status)) device->set(key, value, status);
}

void iDevice_setEnumerated(iDevice *device, tDevAttributeEnumerated key, uint32_t code, int32_t *status) {
  if (usable(device, status)) device->set(key, tDevEnumeratedAttributes(code), status);
}

void iDevice_setSignal(iDevice *device, tDevAttributeSignal key, const tDevSignalList *list, int32_t *status) {
  tSSVector<tDevSignal> items;
  // The device is checked first, so fromList never runs for an unusable device and items stays
  // empty.
  if (usable(device, status) && fromList(list, items, status)) device->set(key, items, status);
}

void iDevice_setAddress(iDevice *device, tDevAttributeAddress key, const tDevAddressList *list, int32_t *status) {
  tSSVector<tDevAddress> items;
  if (usable(device, status) && fromList(list, items, status)) device->set(key, items, status);
}

void iDevice_setOS(iDevice *device, tDevAttributeOS key, uint32_t length, void *value, int32_t *status) {
  if (usable(device, status)) device->set(key, length, value, status);
}

void iDevice_setUserData(iDevice *device, uint32_t key, const tDevUserData *record, int32_t *status) {
  if (usable(device, status)) device->set(key, record, status);
}

iDeviceTree *iDeviceTree_getDeviceTree(void) { return iDeviceTree::getDeviceTree(); }

void iDeviceTree_deleteDeviceObject(iDeviceTree *tree, iDevice **device) {
  // A null tree, pointer or device is ignored without a status; after deletion the caller's
  // pointer is cleared so it cannot be used again.
  if (!tree || !device || !*device) return;
  tree->deleteDeviceObject(*device);
  *device = nullptr;
}

tDevDeviceList *iDeviceTree_findDeviceObjects(iDeviceTree *tree, iDeviceTree::tFindMode mode, const iDevice *pattern,
                                              const iDevice *start, int32_t *status) {
  if (!usable(tree, status)) return nullptr;
  return newList<tDevDeviceList>(tree->findDeviceObjects(mode, pattern, start, status), status);
}

void iDeviceTree_insertDeviceObject(iDeviceTree *tree, iDevice *device, const iDevice *parent, int32_t *status) {
  if (usable(tree, status)) tree->insertDeviceObject(device, parent, status);
}

// No status here: a null tree yields a null device.
iDevice *iDeviceTree_newDeviceObject(iDeviceTree *tree) { return tree ? tree->newDeviceObject() : nullptr; }

void iDeviceTree_removeDeviceObject(iDeviceTree *tree, iDevice *device, int32_t *status) {
  if (usable(tree, status)) tree->removeDeviceObject(device, status);
}

}  // extern "C"

char *iDevice_getString(iDevice *device, tDevAttributeString key, int32_t *status) {
  if (!usable(device, status)) return nullptr;
  int32_t local = 0;
  // The local slot lets an error from getString be seen even when the caller passed no status.
  if (!status) status = &local;
  tSSBasicString<char> text;
  text.assign("", 0);
  device->getString(key, text, status);
  if (palIsError(*status)) return nullptr;
  // One byte more than the text holds its NUL; "eth0" takes 5 bytes.
  char *copy = new (tMemAllocationFlags(0)) char[text.size() + 1];
  if (!copy) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}
