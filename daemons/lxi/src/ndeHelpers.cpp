// Network adapters, TXT records, host targets and DNS-SD error codes.
#include <dns_sd.h>
#include <string.h>
#include <strings.h>

#include <memory>

#include <qv/daemons/lxi/nde.h>
#include "qv/foundation/Utf8.h"

namespace nde {

namespace {
// Failure code the lookups below return when an index is not in the table; success is 0.
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
}

// Compilation fails if these engine codes stop matching the library's values for the same errors.
static_assert(int{kDnssdNoSuchKey} == int{kDNSServiceErr_NoSuchKey} && int{kDnssdNoMemory} == int{kDNSServiceErr_NoMemory});

// Orders keys with strcasecmp, so keys that differ only in case compare equal and a map using this
// comparator keeps just one of them.
bool CaseLess::operator()(const std::string &a, const std::string &b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

NetworkAdapters s_NetworkAdapters;

// Nothing on this platform fills the table: lookups fail and the engine
// names adapters with CreateShortName.
bool NetworkAdapters::InitializeIfNeeded(bool) {
  initialised_ = true;
  return true;
}

int32_t NetworkAdapters::GetShortName(uint32_t index, std::string &out) {
  // Each lookup holds the table lock while it finds the entry and copies it out.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = adapters_.find(index);
  if (it == adapters_.end()) return kEFail;
  out = it->second.shortName;
  return 0;
}

int32_t NetworkAdapters::GetDescription(uint32_t index, std::wstring &out) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  auto it = adapters_.find(index);
  if (it == adapters_.end()) return kEFail;
  out = it->second.description;
  return 0;
}

int32_t NetworkAdapters::FindAdapter(uint32_t index) { return adapters_.count(index) ? 0 : kEFail; }

std::string NetworkAdapters::CreateShortName(int kind, uint32_t index) {
  // For example, a wireless kind with index 3 gives "wlan3", and any other kind gives "eth3".
  return (kind == kAdapterWireless ? "wlan" : "eth") + std::to_string(index);
}

void ndeInternalParseHostname(const char *hostTarget, char out[kHostNameBuffer]) {
  size_t n = 0;
  // Stops at the first dot or the buffer limit, so "scope-b.local." becomes "scope-b"; a null
  // target leaves n at 0.
  if (hostTarget)
    while (hostTarget[n] && hostTarget[n] != '.' && n < kHostNameBuffer - 1) ++n;
  if (n) memcpy(out, hostTarget, n);
  // The output is always terminated, and an empty target or a null one yields "".
  out[n] = 0;
}

void ndeInternalParseTXTRecord(uint16_t length, const unsigned char *record, ResolveMap &result) {
  const uint16_t count = TXTRecordGetCount(length, record);
  // Cleared before parsing, so the map holds only this record's items.
  result.clear();
  for (uint16_t i = 0; i < count; ++i) {
    char key[256];
    uint8_t valueLength = 0;
    const void *value = nullptr;
    // An item the library cannot read is skipped, and the rest are still parsed.
    if (TXTRecordGetItemAtIndex(length, record, i, sizeof key, key, &valueLength, &value) != kDNSServiceErr_NoError)
      continue;
    try {
      std::unique_ptr<wchar_t[]> wide(
          qv::dsc::Utf8ToWide(static_cast<const unsigned char *>(value), value ? valueLength : 0));
      // Erase first: a key differing only in case takes the later spelling.
      result.erase(key);
      result.emplace(key, wide.get());
    } catch (...) {
      // Not UTF-8, or no memory: the item is left out.
    }
  }
}

// Maps DNS-SD library errors to engine codes; both key errors become kKeyError, and any unlisted
// code becomes kGeneric.
int32_t ConvertNativeError(int32_t e) {
  switch (e) {
    case kDNSServiceErr_NoError: return kOk;
    case kDNSServiceErr_NoMemory: return kNoMemory;
    case kDNSServiceErr_BadParam: return kBadParam;
    case kDNSServiceErr_BadFlags: return kBadFlags;
    case kDNSServiceErr_Unsupported: return kUnsupported;
    case kDNSServiceErr_NameConflict: return kNameConflict;
    case kDNSServiceErr_NoAuth: return kNoAuth;
    case kDNSServiceErr_NoSuchKey:
    case kDnssdBadKey: return kKeyError;
    case kDnssdServiceNotRunning: return kNotRunning;
    case kDnssdNoRouter: return kNoRouter;
    case kDnssdTimeout: return kTimeout;
    default: return kGeneric;
  }
}

}  // namespace nde
