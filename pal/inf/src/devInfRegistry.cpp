// The in-memory registry keys of INF devices.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <unordered_map>

#include "qv/pal/inf/devInfInfo.h"

#include "devInfFold.h"

using devinf::folded;

// Value names (folded) to their place in the value list.
struct tRegistryKey::tIndex {
  // Each folded name appears once and points at its latest value in values_.
  std::unordered_map<std::string, uint32_t> places;
};

// values_ may hold null holes left by replaced values; freeing null does nothing.
tRegistryKey::~tRegistryKey() {
  for (uint32_t i = 0; i < values_.size(); ++i) free(values_[i]);
  delete index_;
}

// Counts distinct names, not the entries in values_, which also holds holes.
uint32_t tRegistryKey::valueCount() const { return live_; }

// Skips holes, so i picks the i-th live value in list order; each call walks the list from the
// start.
const tRegistryKey::tRegistryValue *tRegistryKey::value(uint32_t i) const {
  for (uint32_t k = 0; k < values_.size(); ++k)
    if (values_[k] && i-- == 0) return values_[k];
  return nullptr;
}

const tRegistryKey::tRegistryValue *tRegistryKey::_find(const char *name) const {
  // A failed allocation while folding reads as an absent value.
  if (!index_ || !name) return nullptr;
  try {
    auto it = index_->places.find(folded(name));
    return it == index_->places.end() ? nullptr : values_[it->second];
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void tRegistryKey::_setValue(const char *name, const void *data, uint32_t size, tRegistryValue::tType type,
                             int32_t *status) {
  if (palIsError(*status)) return;
  if (!name) {
    palSetError(status, kPalErrNullOrUnregistered);
    return;
  }
  uint32_t nameSize = palStrLen(name) + 1;
  // The whole block (header, name with its terminator, and data) must fit in 32 bits; the sum is
  // taken in 64 bits so it cannot wrap.
  if (uint64_t(sizeof(tRegistryValue)) + nameSize + size > UINT32_MAX) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  try {
    if (!index_) index_ = new tIndex;
    std::string key = folded(name);
    // Compaction when replaced values outnumber live ones: the list keeps its
    // order and the index its places.
    if (values_.size() > 64 && values_.size() > 2 * live_) {
      tSSVector<tRegistryValue *> kept;
      for (uint32_t i = 0; i < values_.size(); ++i)
        if (values_[i] && !kept.append(values_[i])) break;
      if (kept.allocationFailed()) {
        palSetError(status, kPalErrMemoryFull);
        return;
      }
      values_ = kept;
      if (values_.allocationFailed()) {
        palSetError(status, kPalErrMemoryFull);
        return;
      }
      // Places shift once holes are gone, so every index entry is rewritten from the kept list.
      for (uint32_t i = 0; i < values_.size(); ++i) index_->places[folded(values_[i]->name)] = i;
    }
    // Header, name and data share one block: the name right after the header, the data right after
    // the name's terminator.
    auto *v = static_cast<tRegistryValue *>(malloc(sizeof(tRegistryValue) + nameSize + size));
    if (!v) {
      palSetError(status, kPalErrMemoryFull);
      return;
    }
    v->name = reinterpret_cast<char *>(v + 1);
    memcpy(v->name, name, nameSize);
    v->data = v->name + nameSize;
    if (size) memcpy(v->data, data, size);
    v->size = size;
    v->type = type;
    // The new value is appended before the old one is freed, so a failed append leaves the old
    // value intact.
    if (!values_.append(v)) {
      free(v);
      palSetError(status, kPalErrMemoryFull);
      return;
    }
    // Replacing frees the old block, leaves a hole and moves the name to the end of the list, in
    // the casing of the latest call. Setting "A", "B", then "a" gives [hole, B, a] with a count of
    // 2.
    auto it = index_->places.find(key);
    if (it != index_->places.end()) {
      free(values_[it->second]);
      values_[it->second] = nullptr;
      it->second = values_.size() - 1;
    } else {
      index_->places.emplace(std::move(key), values_.size() - 1);
      ++live_;
    }
  } catch (const std::bad_alloc &) {
    palSetError(status, kPalErrMemoryFull);
  }
}

uint32_t tRegistryKey::getValueSize(const char *name, int32_t *status) const {
  if (palIsError(*status)) return 0;
  const tRegistryValue *v = _find(name);
  if (!v) {
    palSetError(status, kPalErrNullOrUnregistered);
    return 0;
  }
  return v->size;
}

void *tRegistryKey::_getValueAsBinary(const char *name, void *buffer, uint32_t size, tRegistryValue::tType type,
                                      uint32_t *outSize, int32_t *status) const {
  // outSize is cleared first and then set to the stored size even when a later check fails, so a
  // caller can learn the size it needs.
  if (outSize) *outSize = 0;
  if (palIsError(*status)) return nullptr;
  const tRegistryValue *v = _find(name);
  if (!v) {
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  if (outSize) *outSize = v->size;
  // Binary reads accept any value and string reads only strings. 32-bit reads accept a 32-bit
  // value or binary data of at most four bytes.
  bool fits = type == tRegistryValue::kBinary ||
              (type == tRegistryValue::kString && v->type == tRegistryValue::kString) ||
              (type == tRegistryValue::kU32 &&
               (v->type == tRegistryValue::kU32 || (v->type == tRegistryValue::kBinary && v->size <= 4)));
  if (!fits) {
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  // A short buffer, or no buffer for nonempty data, fails with a range error distinct from the
  // not-found or wrong-type error.
  if (size < v->size || (v->size && !buffer)) {
    palSetError(status, kPalErrValueRange);
    return nullptr;
  }
  if (v->size) memcpy(buffer, v->data, v->size);
  return buffer;
}

void tRegistryKey::getValueAsString(const char *name, tSSBasicString<char> *text, int32_t *status) const {
  text->assign("");
  uint32_t size = getValueSize(name, status);
  if (palIsError(*status)) return;
  // At least one byte is requested, so a zero-size value cannot get a null result from malloc and
  // be taken for memory full.
  char *buffer = static_cast<char *>(malloc(size ? size : 1));
  if (!buffer) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  _getValueAsBinary(name, buffer, size, tRegistryValue::kString, nullptr, status);
  if (!palIsError(*status) && !text->assign(buffer, size)) {
    palSetError(status, kPalErrMemoryFull);
    text->assign("");
  }
  free(buffer);
}

uint32_t tRegistryKey::getValueAsU32(const char *name, int32_t *status) const {
  // value starts at zero, so binary data shorter than four bytes leaves the remaining bytes zero,
  // and a failed read returns 0.
  uint32_t value = 0;
  _getValueAsBinary(name, &value, 4, tRegistryValue::kU32, nullptr, status);
  return value;
}

void *tRegistryKey::getAndAllocate(const char *name, uint32_t *outSize, int32_t *status) const {
  uint32_t size = getValueSize(name, status);
  if (outSize) *outSize = size;
  if (palIsError(*status)) return nullptr;
  void *buffer = malloc(size ? size : 1);
  if (!buffer) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  if (!_getValueAsBinary(name, buffer, size, tRegistryValue::kBinary, nullptr, status)) {
    free(buffer);
    return nullptr;
  }
  return buffer;
}

// Releases buffers from getAndAllocate, which come from malloc.
void tRegistryKey::freeValueData(void *data) const { free(data); }

// ---------------------------------------------------------------- collection

void tRegistryKeyCollection::addRegistryKeyToCollection(tRegistryKey *key, int32_t *status) {
  if (palIsError(*status)) return;
  if (!members_.append(key)) palSetError(status, kPalErrMemoryFull);
}

// The collection's own values are tried first, then the members in the order added. The first that
// has the name wins, and its warning passes up only onto a clear status.
uint32_t tRegistryKeyCollection::getValueSize(const char *name, int32_t *status) const {
  if (palIsError(*status)) return 0;
  int32_t own = 0;
  uint32_t size = tRegistryKey::getValueSize(name, &own);
  if (!palIsError(own)) return size;
  int32_t last = own;
  for (uint32_t i = 0; i < members_.size(); ++i) {
    int32_t local = 0;
    size = members_[i]->getValueSize(name, &local);
    if (!palIsError(local)) {
      if (local > 0 && *status == 0) *status = local;
      return size;
    }
    last = local;
  }
  // When no member has the name, the last failure is reported, or the collection's own failure if
  // it has no members.
  palSetError(status, last);
  return 0;
}

void *tRegistryKeyCollection::_getValueAsBinary(const char *name, void *buffer, uint32_t size,
                                                tRegistryValue::tType type, uint32_t *outSize, int32_t *status) const {
  if (outSize) *outSize = 0;
  if (palIsError(*status)) return nullptr;
  int32_t own = 0;
  // A value of the wrong type in this key also falls through, so a member can supply a usable
  // value of the same name.
  void *r = tRegistryKey::_getValueAsBinary(name, buffer, size, type, outSize, &own);
  if (!palIsError(own)) return r;
  int32_t last = own;
  // After a total failure, the reported size is the one from the last lookup tried, since each
  // member's call clears outSize first.
  uint32_t lastSize = outSize ? *outSize : 0;
  for (uint32_t i = 0; i < members_.size(); ++i) {
    int32_t local = 0;
    r = members_[i]->_getValueAsBinary(name, buffer, size, type, outSize, &local);
    if (!palIsError(local)) {
      if (local > 0 && *status == 0) *status = local;
      return r;
    }
    last = local;
    if (outSize) lastSize = *outSize;
  }
  if (outSize) *outSize = lastSize;
  palSetError(status, last);
  return nullptr;
}
