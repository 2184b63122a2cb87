/*
 * Describes the local machine as the single system item. Host name and alias are read fresh on
 * every populate, and on refreshes that ask for a refreshable tag. Operating-system, hardware and
 * boot-time facts are gathered once into a process-wide cache guarded by readLock and shared by
 * every handler. OS name and version come from an XML property-list version file parsed with expat
 * when that file exists, else from os-release data. sysctl queries fill in the hardware fields.
 * Testing hooks reset the cache and count how often it was filled.
 */
#include "SystemItemHandler.h"

#include <expat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "qv/foundation/AbsTime.h"
#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/foundation/osdep/Path.h"
#include "qv/platform/sysinfo/qvsysinfo.h"

using qv::dsc::NarrowString;
using qv::dsc::Utf8String;
using qv::dsc::WideString;

// Tags that GetDelayedTags reports for the system item.
const unsigned kDelayedSystemTags[13] = {0x1040000, 0x103d000, 0xd157000, 0xd158000, 0xd11f000, 0xd122000, 0xd123000,
                                         0xd152000, 0xd151000, 0xd150000, 0xd154000, 0xd153000, 0xd114000};

namespace {

// Tag values for the static system properties this handler sets.
enum : unsigned {
  kTagItemIsDevice = 0x1001000,
  kTagConnectsToBusType = 0x1002000,
  kTagVendorName = 0x1004000,
  kTagModelNumber = 0x1005000,
  kTagModelName = 0x1006000,
  kTagSerialNumber = 0x1007000,
  kTagIsPresent = 0x1024000,
  kTagFirmwareRevision = 0x102f000,
  kTagHasItemClasses = 0x1038000,
  kTagNumberOfItemClasses = 0x1039000,
  kTagItemClass0 = 0x103a000,
  kTagSystemType = 0x103c000,
  kTagSystemUserComment = 0x103d000,
  kTagOsName = 0x104e000,
  kTagOsVersion = 0x104f000,
  kTagOsDescription = 0x1050000,
  kTagBootTime = 0x1051000,
  kTagCpuCount = 0x1058000,
  kTagCpuModelName = 0x1083000,
  kTagCpuSteppingRevision = 0x1084000,
};
constexpr unsigned kSystemItemClass = 4;

const char kDefaultSystemVersionFile[] = "/System/Library/CoreServices/SystemVersion.plist";

// The process-wide cache; s_osName doubles as the read marker.
struct OsFacts {
  TagSet refreshable;
  WideString firmwareRevision, modelName, osDescription, osName, osVersion, serialNumber;
  ztSysAttrTimestampUTC bootTime = TimestampFromParts(INT64_MIN, 0);  // the invalid-time marker
  bool bootTimeValid = false;
  WideString cpuModelName;
  std::int32_t cpuCount = 0, cpuSteppingRevision = 0;
  // A negative preset, so the memory size is reported only after a read. The computed value is
  // never negative and so always passes the >= -2 check.
  double memoryPhysTotalKB = -3.0;
  std::string versionFile = kDefaultSystemVersionFile;
  // Counts every attempt to fill the cache, successful or not; OsReadCountForTesting reads it.
  int reads = 0;
};
OsFacts& facts() {
  static OsFacts f;
  return f;
}
qv::dsc::osdep::CriticalSection& readLock() {
  static qv::dsc::osdep::CriticalSection cs;
  return cs;
}

// State shared by the expat callbacks. element is the currently open element, data its text, and
// expect says which value the next string element holds, as set by the preceding key.
struct ParseState {
  std::string element;
  std::string data;  // UTF-8
  WideString productName, productVersion;
  int expect = 0;  // 1 ProductName, 2 ProductVersion
  XML_Parser parser = nullptr;
};

// Treats s as UTF-8; its length is narrowed to 32 bits.
WideString fromUtf8(const std::string& s) {
  return WideString(nullptr, Utf8String(reinterpret_cast<const unsigned char*>(s.data()),
                                        static_cast<std::uint32_t>(s.size())));
}

// Starting any element discards the text collected so far, so data holds only the innermost
// element's text.
void XMLCALL xmlStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* st = static_cast<ParseState*>(user);
  st->element = name;
  st->data.clear();
}
// expat may deliver one element's text in several pieces, so the chunks are appended.
void XMLCALL xmlContent(void* user, const XML_Char* s, int len) {
  static_cast<ParseState*>(user)->data.append(s, static_cast<std::size_t>(len));
}
// Example: a key element with text ProductVersion sets expect to 2, and the next string element's
// text is stored as productVersion. expect is not reset afterwards, so another string before a new
// key overwrites the same field.
void XMLCALL xmlEnd(void* user, const XML_Char*) {
  auto* st = static_cast<ParseState*>(user);
  if (strcasecmp(st->element.c_str(), "key") == 0) {
    st->expect = strcasecmp(st->data.c_str(), "ProductName") == 0      ? 1
                 : strcasecmp(st->data.c_str(), "ProductVersion") == 0 ? 2
                                                                       : 0;
  } else if (strcasecmp(st->element.c_str(), "string") == 0) {
    if (st->expect == 2) st->productVersion = fromUtf8(st->data);
    if (st->expect == 1) st->productName = fromUtf8(st->data);
  }
  // With element cleared, closing an enclosing element such as dict matches neither branch.
  st->element.clear();
}
// No entity is ever expanded: declaring one ends the read.
void XMLCALL xmlEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
  XML_StopParser(static_cast<ParseState*>(user)->parser, XML_FALSE);
}

template <class T>
void sysctlValue(const char* name, T& v) {
  // len gives the buffer size. The result is written straight into v, so T must be the size the
  // named value returns.
  std::size_t len = sizeof v;
  qv::sysinfo::SysctlByName(name, &v, &len);  // failures keep the preset
}
// Returns an empty string when the query fails. The forced terminator cuts an overlong result to
// 255 characters.
WideString sysctlText(const char* name) {
  char buf[256] = {};
  std::size_t len = sizeof buf;
  buf[0] = '\0';
  qv::sysinfo::SysctlByName(name, buf, &len);
  buf[sizeof buf - 1] = '\0';
  return WideString(NarrowString(buf));
}

}  // namespace

// Seeds the process-wide refreshable tag set once; later handlers find it already filled.
SystemItemHandler::SystemItemHandler(const WideString& name, const WideString& alias, ItemManagerBase*)
    : ItemHandler(name, alias, kWeightSystemItems) {
  // Constructed under the item manager's lock.
  if (facts().refreshable.empty()) facts().refreshable = {kTagSystemUserComment, ztSysAttrTag_DriverUserAlias0};
}

// Writes the base driver properties, then the comment and host-derived alias, then the cached OS
// facts. The alias tag is set twice, with the host name written last.
HRESULT SystemItemHandler::GetItemProperties(IztSysPropertyBag2* bag) {
  ItemHandler::GetItemProperties(bag);
  ThrowIfFailed(PopulateProperties(bag));
  ThrowIfFailed(PopulateStaticProperties(bag));
  return S_OK;
}

HRESULT SystemItemHandler::RefreshProperties(unsigned count, const unsigned* tags, IztSysPropertyBag2* bag) {
  if (!bag) return E_POINTER;
  // Only a request that includes the comment or alias tag recomputes them. Other requests leave
  // the bag empty yet still return S_OK, so PopulateOrRefreshProperties reports ZT_E_NO_TAG.
  if (HasPropertyFromSet(count, tags, facts().refreshable)) ThrowIfFailed(PopulateProperties(bag));
  return S_OK;
}

HRESULT SystemItemHandler::PopulateProperties(IztSysPropertyBag2* bag) {
  if (!bag) return E_POINTER;
  // The user comment is always reported as an empty string.
  ThrowIfFailed(bag->SetStringProperty(kTagSystemUserComment, L""));
  char host[256] = {};
  // The last byte stays zero, so a host name cut off at the buffer size is still terminated.
  if (::gethostname(host, sizeof host - 1) != 0) throw static_cast<HRESULT>(E_FAIL);
  WideString name{NarrowString(host)};
  const auto dot = name.find(L'.');
  // Example: host build7.lab.local sets the full host name to build7.lab.local and the alias to
  // build7. A name without a dot sets no full host name.
  if (dot != WideString::npos) {
    ThrowIfFailed(SetStringProperty(bag, qvsyscfgTag_FullHostName, name));
    name = name.substr(0, dot);
  }
  ThrowIfFailed(SetStringProperty(bag, ztSysAttrTag_DriverUserAlias0, name));
  return S_OK;
}

HRESULT SystemItemHandler::PopulateStaticProperties(IztSysPropertyBag2* bag) {
  // Fills the cache on first use; a read failure stops before any static property is set.
  ThrowIfFailed(ReadOsProperties());
  const OsFacts& f = facts();
  ThrowIfFailed(bag->SetBooleanProperty(kTagItemIsDevice, 0));
  ThrowIfFailed(bag->SetBooleanProperty(kTagHasItemClasses, 1));
  ThrowIfFailed(bag->SetIntegerProperty(kTagNumberOfItemClasses, 1));
  ThrowIfFailed(bag->SetUnsignedIntegerProperty(kTagItemClass0, kSystemItemClass));
  ThrowIfFailed(bag->SetUnsignedIntegerProperty(kTagConnectsToBusType, 0));
  ThrowIfFailed(bag->SetIntegerProperty(kTagIsPresent, 1));
  ThrowIfFailed(bag->SetStringProperty(kTagSystemType, L"Desktop"));
  ThrowIfFailed(bag->SetStringProperty(kTagVendorName, L"Apple Inc"));
  ThrowIfFailed(bag->SetUnsignedIntegerProperty(kTagModelNumber, 0));
  if (f.memoryPhysTotalKB >= -2.0) ThrowIfFailed(bag->SetDoubleProperty(qvsyscfgTag_MemoryPhysTotalKB, f.memoryPhysTotalKB));
  // Boot time is omitted until a read has stored it.
  if (f.bootTimeValid) ThrowIfFailed(bag->SetTimestampPropertyUTC(kTagBootTime, &f.bootTime));
  ThrowIfFailed(SetStringProperty(bag, kTagOsName, f.osName));
  ThrowIfFailed(SetStringProperty(bag, kTagOsVersion, f.osVersion));
  ThrowIfFailed(SetStringProperty(bag, kTagOsDescription, f.osDescription));
  ThrowIfFailed(SetStringProperty(bag, kTagModelName, f.modelName));
  ThrowIfFailed(SetStringProperty(bag, kTagFirmwareRevision, f.firmwareRevision));
  ThrowIfFailed(SetStringProperty(bag, kTagSerialNumber, f.serialNumber));
  ThrowIfFailed(bag->SetIntegerProperty(kTagCpuCount, f.cpuCount));
  ThrowIfFailed(bag->SetIntegerProperty(kTagCpuSteppingRevision, f.cpuSteppingRevision));
  ThrowIfFailed(SetStringProperty(bag, kTagCpuModelName, f.cpuModelName));
  return S_OK;
}

// Feeds the file to expat a line at a time, restoring the newline getline removed except after the
// last line. Outputs are assigned only when the whole document parsed, so a failure leaves them
// unchanged.
HRESULT SystemItemHandler::ReadSystemVersionFile(const char* path, WideString& productName,
                                                 WideString& productVersion) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return E_FAIL;
  ParseState st;
  st.parser = XML_ParserCreate(nullptr);
  if (!st.parser) return E_FAIL;
  XML_SetUserData(st.parser, &st);
  XML_SetElementHandler(st.parser, &xmlStart, &xmlEnd);
  XML_SetCharacterDataHandler(st.parser, &xmlContent);
  XML_SetEntityDeclHandler(st.parser, &xmlEntityDecl);
  std::string line;
  HRESULT hr = S_OK;
  while (std::getline(in, line)) {
    if (!in.eof()) line += '\n';
    // A line too long for expat's int length fails the read rather than being cut short.
    if (line.size() > static_cast<std::size_t>(INT32_MAX) ||
        XML_Parse(st.parser, line.data(), static_cast<int>(line.size()), XML_FALSE) == XML_STATUS_ERROR) {
      hr = E_FAIL;
      break;
    }
  }
  // The final empty call tells expat the document has ended, so unclosed elements are reported as
  // errors.
  if (hr == S_OK && XML_Parse(st.parser, nullptr, 0, XML_TRUE) == XML_STATUS_ERROR) hr = E_FAIL;
  XML_ParserFree(st.parser);
  if (hr == S_OK) {
    productName = st.productName;
    productVersion = st.productVersion;
  }
  return hr;
}

// The guard struct leaves the lock on every return. A failed version-file read returns before
// osName is set, so the next call tries again.
HRESULT SystemItemHandler::ReadOsProperties() {
  qv::dsc::osdep::CriticalSection& cs = readLock();
  cs.enter();
  struct Leave {
    qv::dsc::osdep::CriticalSection& cs;
    ~Leave() { cs.leave(); }
  } leave{cs};
  OsFacts& f = facts();
  // osName is the read marker; once it is non-empty, every later call returns the cached values.
  if (!f.osName.empty()) return S_OK;
  ++f.reads;

  // The version file where one exists; Linux names its release in os-release.
  WideString productName, productVersion;
  if (qv::dsc::osdep::path::DoesFileExist(WideString(NarrowString(f.versionFile.c_str())))) {
    const HRESULT hr = ReadSystemVersionFile(f.versionFile.c_str(), productName, productVersion);
    if (FAILED(hr)) return hr;
  } else {
    std::string name, version;
    qv::sysinfo::ReadOsRelease(name, version);
    productName = fromUtf8(name);
    productVersion = fromUtf8(version);
  }

  // The joining space keeps osName non-empty, so the cache counts as filled even when every source
  // came back empty.
  f.osName = productName + WideString(L" ") + sysctlText("hw.machine");
  f.osDescription = productName + WideString(L" ") + productVersion;
  f.osVersion = productVersion;
  f.modelName = sysctlText("hw.model");
  f.firmwareRevision = WideString();
  f.serialNumber = GetSerialNumber();
  std::uint64_t memsize = 0;
  sysctlValue("hw.memsize", memsize);
  // ldexp by -10 divides by 1024. For example, 17179869184 bytes becomes 16777216 KB, and a failed
  // query leaves 0.
  f.memoryPhysTotalKB = std::ldexp(static_cast<double>(memsize), -10);
  qv::sysinfo::BootTime bt{0, 0, 0};
  sysctlValue("kern.boottime", bt);
  // Microseconds since 1970 as 64.64 seconds since 1904.
  const std::int64_t us = bt.seconds * 1000000 + bt.microseconds;
  // Example: 100 s and 250000 us give whole 100 and rest 250000, and the fraction becomes 2^64 /
  // 4, a quarter second in 64-bit binary fraction form.
  const std::int64_t whole = us / 1000000, rest = us % 1000000;
  const auto fraction = static_cast<std::uint64_t>((static_cast<unsigned __int128>(rest) << 64) / 1000000);
  f.bootTime = TimestampFromParts(whole + qv::dsc::AbsTime::UnixEpochOffset, fraction);
  f.bootTimeValid = true;
  // A failed sysctl keeps the zero presets from OsFacts.
  sysctlValue("hw.physicalcpu", f.cpuCount);
  f.cpuModelName = sysctlText("machdep.cpu.brand_string");
  sysctlValue("machdep.cpu.stepping", f.cpuSteppingRevision);
  return S_OK;
}

WideString SystemItemHandler::GetSerialNumber() {
  return fromUtf8(qv::sysinfo::PlatformSerialNumber());
}

// Clearing osName makes the next ReadOsProperties read again, from systemVersionPath or from the
// default file when it is null. Other cached fields keep their values until that read.
void SystemItemHandler::ResetForTesting(const char* systemVersionPath) {
  readLock().enter();
  OsFacts& f = facts();
  f.osName = WideString();
  f.versionFile = systemVersionPath ? systemVersionPath : kDefaultSystemVersionFile;
  f.reads = 0;
  readLock().leave();
}

// Reads the counter without taking readLock.
int SystemItemHandler::OsReadCountForTesting() { return facts().reads; }
