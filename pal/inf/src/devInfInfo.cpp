// Devices of an INF file: Manufacturer -> models -> install sections ->
// AddReg sections.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>

#include "qv/pal/inf/devInfInfo.h"

#include "devInfFold.h"

using devinf::folded;

namespace {

// Records the ignored-content warning only while the status is still zero. It never replaces an
// error or an earlier warning, and several ignored lines leave one warning.
void warn(int32_t *status) {
  if (*status == 0) *status = kPalWarnInfIgnored;
}

// The low byte of an entry read as hexadecimal.
uint8_t byteOf(const char *text) { return uint8_t(palASCIIToU32Base16(text ? text : "")); }
}  // namespace

// AddReg sections by folded name.
struct tDevInfInfo::tIndex {
  // Lookup only: every section here is also in addReg_, which owns it. This cache makes each
  // AddReg section parse once and be shared by all devices that name it.
  std::unordered_map<std::string, tAddRegSection *> addReg;
};

// -------------------------------------------------------------------- device

tDevInfDevice *tDevInfDevice::create(const char *id, const char *name, const char *manufacturer, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  // One block holds the device followed by its three NUL-terminated strings, so each size counts
  // its terminator and the object must be released with destroy.
  size_t a = strlen(id) + 1, b = strlen(name) + 1, c = strlen(manufacturer) + 1;
  void *p = malloc(sizeof(tDevInfDevice) + a + b + c);
  if (!p) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  auto *d = new (p) tDevInfDevice;
  char *text = reinterpret_cast<char *>(d + 1);
  d->id_ = static_cast<char *>(memcpy(text, id, a));
  d->name_ = static_cast<char *>(memcpy(text + a, name, b));
  d->manufacturer_ = static_cast<char *>(memcpy(text + a + b, manufacturer, c));
  return d;
}

// Pairs with create: runs the destructor by hand, then frees the single malloc block; null does
// nothing.
void tDevInfDevice::destroy(tDevInfDevice *device) {
  if (!device) return;
  device->~tDevInfDevice();
  free(device);
}

iRegistryKey *tDevInfDevice::openRegistryKey(int32_t *status) const { return palIsError(*status) ? nullptr : &key_; }

// -------------------------------------------------------------------- AddReg

tDevInfInfo::tAddRegSection *tDevInfInfo::tAddRegSection::create(tDevInfFile *file, const char *name, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  size_t n = strlen(name) + 1;
  // The section and its copied name share one malloc block, with the name right after the object.
  void *p = malloc(sizeof(tAddRegSection) + n);
  if (!p) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  auto *s = new (p) tAddRegSection;
  s->name = static_cast<const char *>(memcpy(reinterpret_cast<char *>(s + 1), name, n));
  // The section is parsed into its key as it is made; a parse error discards it, so a half-filled
  // section is never returned.
  s->_parseInfSectionAddReg(file, name, status);
  if (palIsError(*status)) {
    destroy(s);
    return nullptr;
  }
  return s;
}

void tDevInfInfo::tAddRegSection::destroy(tAddRegSection *section) {
  if (!section) return;
  section->~tAddRegSection();
  free(section);
}

void tDevInfInfo::tAddRegSection::_parseInfSectionAddReg(tDevInfFile *file, const char *name, int32_t *status) {
  if (palIsError(*status)) return;
  // A name with no section in the file is an error for this section, not a warning.
  tDevInfSection *section = file->findSection(name);
  if (!section) {
    palSetError(status, kPalErrTokenUnknown);
    return;
  }
  for (uint32_t i = 0; i < section->lineCount(); ++i) {
    // The error check sits at the loop head so that a `continue` after a failing line still ends
    // the parse.
    if (palIsError(*status)) return;  // later lines change nothing
    tDevInfLine *line = section->line(i);
    uint32_t items = line->count(kDevInfKeys);
    auto item = [&](uint32_t k) { return line->item(kDevInfKeys, k); };
    // Each line needs a root, a subkey, a value name, a type and at least one data item;
    // "HKR,,Mode,0,on" has exactly five.
    if (items < 5) {
      palSetError(status, kPalErrTokenUnknown);
      continue;
    }
    // Only the HKR root with an empty subkey is kept; any other line is skipped with a warning
    // rather than an error.
    if (palStrniCmp(item(0), "hkr", 3) != 0 || item(1)[0] != 0) {
      warn(status);  // another root or a subkey
      continue;
    }
    const char *valueName = item(2);
    if (!valueName[0]) {
      palSetError(status, kPalErrTokenUnknown);
      continue;
    }
    // The type is read as hex: 0x00010001 stores a 32-bit number, 1 stores raw bytes and 0 stores
    // a string. Any other type is skipped with a warning.
    uint32_t type = palASCIIToU32Base16(item(3));
    if (type == 0x00010001) {
      uint32_t v;
      // A single data item is read as one hex number. More items are bytes, least significant
      // first, with missing bytes zero: "HKR,,V,0x00010001,01,02" has six items, so v = 0x01 |
      // 0x02 << 8 = 0x0201.
      if (items == 5) {
        v = palASCIIToU32Base16(item(4));
      } else {
        v = 0;
        for (uint32_t k = 0; k < 4; ++k) v |= uint32_t(k + 4 < items ? byteOf(item(k + 4)) : 0) << (8 * k);
      }
      key.setValue(valueName, v, status);
    } else if (type == 1) {
      // Every item from the fifth on becomes one byte, cut to its low byte by byteOf; the
      // temporary buffer is freed once setValue has it.
      uint32_t n = items - 4;
      auto *bytes = static_cast<uint8_t *>(malloc(n));
      if (!bytes) {
        palSetError(status, kPalErrMemoryFull);
        continue;
      }
      for (uint32_t k = 0; k < n; ++k) bytes[k] = byteOf(item(k + 4));
      key.setValue(valueName, bytes, n, status);
      free(bytes);
    } else if (type == 0) {
      key.setValue(valueName, item(4), status);
    } else {
      warn(status);
    }
  }
}

// ---------------------------------------------------------------------- info

tDevInfInfo::tDevInfInfo(const char *name, tDevInfFile *file, int32_t *status, bool sectionWarnings)
    : sectionWarnings_(sectionWarnings) {
  // The index is made and checked first, so a failed allocation is reported as memory full rather
  // than as a bad name.
  index_ = new (std::nothrow) tIndex;
  if (!index_) palSetError(status, kPalErrMemoryFull);
  if (palIsError(*status)) return;
  if (!name || palStrLen(name) >= kNameSize) {
    palSetError(status, kPalErrNullOrUnregistered);
    return;
  }
  palStrCpy(name_, name, kNameSize);
  tDevInfSection *manufacturers = file->findSection("Manufacturer");
  if (!manufacturers) {
    palSetError(status, kPalErrTokenUnknown);
    return;
  }
  // Devices in the order made, then sorted: descending by ID
  // (case-insensitive), a later device before an earlier one of equal ID.
  // That is the order inserting each before the first it compares greater
  // than or equal to gives, without its quadratic cost.
  tSSVector<tDevInfDevice *> made;
  bool grew = true;
  // Stops at the first error or failed append. An entry whose key list is not exactly one item is
  // skipped.
  for (uint32_t m = 0; m < manufacturers->lineCount() && grew && !palIsError(*status); ++m) {
    tDevInfLine *entry = manufacturers->line(m);
    if (entry->count(kDevInfKeys) != 1) continue;
    const char *manufacturer = entry->item(kDevInfKeys, 0);
    // The models section is named by the first value, or by the manufacturer key itself when the
    // line has no values.
    const char *modelsName = entry->count(kDevInfValues) ? entry->item(kDevInfValues, 0) : manufacturer;
    tDevInfSection *models = file->findSection(modelsName);
    if (!models) continue;
    for (uint32_t l = 0; l < models->lineCount(); ++l) {
      tDevInfLine *model = models->line(l);
      // A model line reads "description = install section, hardware ID, ...". A line missing
      // either value, or with an empty hardware ID, adds no device.
      if (model->count(kDevInfKeys) != 1 || model->count(kDevInfValues) < 2) continue;
      const char *hardwareId = model->item(kDevInfValues, 1);
      if (!hardwareId[0]) continue;
      tDevInfDevice *d = _constructDevice(file, model->item(kDevInfValues, 0), hardwareId, model->item(kDevInfKeys, 0),
                                          manufacturer, status);
      if (d) grew = made.append(d);
      // On failure the device just made is not kept. The break and the outer loop condition end
      // construction with the devices made so far.
      if (palIsError(*status) || !grew) {
        if (d && grew) made.resize(made.size() - 1);
        tDevInfDevice::destroy(d);
        palSetError(status, kPalErrMemoryFull);
        break;
      }
    }
  }
  // The stable sort keeps equal IDs in creation order, which the next loop reverses. If b1, a and
  // b2 are made in that order and b1 and b2 share an ID, the sort gives b1, b2, a and the reversal
  // gives b2, b1, a.
  std::stable_sort(made.data(), made.data() + made.size(), [](tDevInfDevice *a, tDevInfDevice *b) {
    return palStriCmp(a->getDeviceID(nullptr), b->getDeviceID(nullptr)) > 0;
  });
  // Equal IDs: the later first.
  for (uint32_t i = 0; i < made.size();) {
    uint32_t j = i + 1;
    while (j < made.size() && palStriCmp(made[i]->getDeviceID(nullptr), made[j]->getDeviceID(nullptr)) == 0) ++j;
    std::reverse(made.data() + i, made.data() + j);
    i = j;
  }
  // The copy reports failure only through allocationFailed. In that case every device is destroyed
  // here, because nothing else would free them.
  devices_ = made;
  if (devices_.allocationFailed()) {
    for (uint32_t i = 0; i < made.size(); ++i) tDevInfDevice::destroy(made[i]);
    devices_.resize(0);
    palSetError(status, kPalErrMemoryFull);
  }
}

// Devices go before AddReg sections because the devices' key collections point at the sections'
// keys; each list owns its entries.
tDevInfInfo::~tDevInfInfo() {
  for (uint32_t i = 0; i < devices_.size(); ++i) tDevInfDevice::destroy(devices_[i]);
  for (uint32_t i = 0; i < addReg_.size(); ++i) tAddRegSection::destroy(addReg_[i]);
  delete index_;
}

tDevInfInfo::tAddRegSection *tDevInfInfo::_getAddRegSection(tDevInfFile *file, const char *name, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  try {
    std::string key = folded(name);
    auto it = index_->addReg.find(key);
    if (it != index_->addReg.end()) return it->second;
    // The section is parsed on a fresh status, so its warnings reach the caller only when
    // sectionWarnings_ is set, while its errors always pass on. A failed name is not cached and is
    // parsed again if it is named again.
    int32_t own = 0;  // the section's warnings stay its own
    tAddRegSection *s = tAddRegSection::create(file, name, &own);
    if (palIsError(own)) {
      palSetError(status, own);
      return nullptr;
    }
    if (own > 0 && sectionWarnings_) warn(status);
    if (!addReg_.append(s)) {
      tAddRegSection::destroy(s);
      palSetError(status, kPalErrMemoryFull);
      return nullptr;
    }
    index_->addReg.emplace(std::move(key), s);
    return s;
  } catch (const std::bad_alloc &) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
}

tDevInfDevice *tDevInfInfo::_constructDevice(tDevInfFile *file, const char *installSection, const char *hardwareId,
                                             const char *description, const char *manufacturer, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  // A missing install section drops only this model, with a warning.
  tDevInfSection *install = file->findSection(installSection);
  if (!install) {
    warn(status);
    return nullptr;
  }
  tDevInfDevice *d = tDevInfDevice::create(hardwareId, description, manufacturer, status);
  if (!d) return nullptr;
  for (uint32_t i = 0; i < install->lineCount() && !palIsError(*status); ++i) {
    tDevInfLine *line = install->line(i);
    if (line->count(kDevInfKeys) != 1 || palStriCmp(line->item(kDevInfKeys, 0), "AddReg") != 0) continue;
    for (uint32_t v = 0; v < line->count(kDevInfValues); ++v) {
      int32_t own = 0;
      // Each section gets its own status, so one unusable section only warns; memory full alone
      // aborts the device.
      tAddRegSection *s = _getAddRegSection(file, line->item(kDevInfValues, v), &own);
      if (palIsError(own)) {
        if (own == kPalErrMemoryFull) {
          palSetError(status, own);
          break;
        }
        warn(status);  // a missing or unusable section is left out
        continue;
      }
      if (own > 0) warn(status);
      // Sections join the device key's collection in the order they are listed, which is the order
      // lookups try them after the key's own values.
      d->registryKey().addRegistryKeyToCollection(&s->key, status);
      if (palIsError(*status)) break;
    }
  }
  if (palIsError(*status)) {
    tDevInfDevice::destroy(d);
    return nullptr;
  }
  return d;
}

// Keeps the device whose ID agrees with the given one, case-blind, over the longer stretch, taken
// as the shorter length of the two. For "PCI\VEN_1&DEV_2&REV_3", a device "PCI\VEN_1&DEV_2"
// matches over 15 characters, which is returned; 0 means no match.
uint32_t tDevInfInfo::findBestDeviceMatch(const char *id, tDevInfDevice **found, int32_t *status) const {
  if (found) *found = nullptr;
  if (palIsError(*status) || !id || !id[0]) return 0;
  uint32_t idLength = palStrLen(id), best = 0;
  tDevInfDevice *bestDevice = nullptr;
  for (uint32_t i = 0; i < devices_.size(); ++i) {
    const char *other = devices_[i]->getDeviceID(status);
    uint32_t n = std::min(idLength, palStrLen(other));
    // n <= best keeps the earlier device on ties; a device with an empty ID never matches.
    if (n == 0 || n <= best || palStrniCmp(id, other, n) != 0) continue;
    best = n;
    bestDevice = devices_[i];
    if (n == idLength) break;
  }
  if (palIsError(*status)) return 0;
  if (found) *found = bestDevice;
  return best;
}

// Keys compare by pointer identity; an absent key reads as 0, which looks the same as a stored 0.
uint64_t tDevInfInfo::getPrivateData(const void *key) const {
  for (uint32_t i = 0; i < private_.size(); ++i)
    if (private_[i].key == key) return private_[i].value;
  return 0;
}

// An existing key has its value replaced in place and a new key is appended, so each key appears
// at most once.
void tDevInfInfo::setPrivateData(uint64_t value, const void *key, int32_t *status) {
  if (palIsError(*status)) return;
  for (uint32_t i = 0; i < private_.size(); ++i)
    if (private_[i].key == key) {
      private_[i].value = value;
      return;
    }
  if (!private_.append({value, key})) palSetError(status, kPalErrMemoryFull);
}
