// LXI identification documents over the HTTP client shim.
#include <qv/daemons/lxi/LxiIdentification.h>

#include <ctype.h>
#include <curl/curl.h>
#include <expat.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "qv/foundation/Exception.h"
#include "qv/foundation/Utf8.h"
#include "qv/foundation/osdep/CodeSet.h"

namespace lxi {

namespace {

// These are VISA-style statuses: every failure is negative, which is why callers test status >= 0.
constexpr int32_t kViSuccess = 0;
constexpr int32_t kViErrorSystemError = static_cast<int32_t>(0xBFFF0000);
constexpr int32_t kViErrorRsrcNfound = static_cast<int32_t>(0xBFFF0011);
constexpr int32_t kViErrorAlloc = static_cast<int32_t>(0xBFFF003C);

// Bounds of one request: an instrument that accepts the connection and never
// answers must not hold the resolve thread (and the target map) for good.
constexpr long kConnectTimeoutSeconds = 5;
constexpr long kRequestTimeoutSeconds = 30;

// The reference count of curl's global setup is shared by every caller, so it is guarded by this
// lock.
std::recursive_mutex s_Lock;
int32_t s_CurlInitCount = 0;
// After one failed global init, later calls fail at once and do not retry.
bool s_CurlInitTriedAndFailed = false;

// curl's write callback. Returning anything but n aborts the transfer, so a chunk that would take
// the document past kMaxDocument is refused whole. bad_alloc is caught here so that no exception
// crosses curl's C frames.
size_t appendChunk(char *data, size_t size, size_t count, void *userData) {
  auto *doc = static_cast<std::string *>(userData);
  const size_t n = size * count;
  // Refusing the chunk ends the transfer with an error.
  if (doc->size() + n > LxiDevice::kMaxDocument) return 0;
  try {
    doc->append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// Only the prefix's length is compared; a shorter s fails because its terminator differs from the
// prefix's next character.
bool startsWithNoCase(const std::string &s, const char *prefix) {
  return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

bool endsWithNoCase(const std::string &s, const char *suffix) {
  const size_t n = strlen(suffix);
  // The size check comes first, so the pointer arithmetic never goes before the start of s.
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

bool allDigits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal port of at most 65535 (leading zeros allowed).
bool parsePort(const std::string &s, unsigned &port) {
  // Overflow is checked after each digit, so "99999999999" fails at its sixth digit instead of
  // wrapping. "0" and "00080" pass; an empty string is refused.
  if (!allDigits(s)) return false;
  unsigned long v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return false;
  }
  port = static_cast<unsigned>(v);
  return true;
}

}  // namespace

// Reference-counted: the first successful call runs curl_global_init and later ones only add to
// the count. Each success needs one cleanupCurl, and the last cleanup frees curl's global state.
bool LxiCommon::initCurl() {
  std::lock_guard<std::recursive_mutex> lock(s_Lock);
  if (s_CurlInitCount > 0) {
    ++s_CurlInitCount;
    return true;
  }
  if (s_CurlInitTriedAndFailed) return false;
  if (curl_global_init(CURL_GLOBAL_ALL) != 0) {
    s_CurlInitTriedAndFailed = true;
    return false;
  }
  s_CurlInitCount = 1;
  return true;
}

void LxiCommon::cleanupCurl() {
  std::lock_guard<std::recursive_mutex> lock(s_Lock);
  if (s_CurlInitCount > 0 && --s_CurlInitCount == 0) curl_global_cleanup();
}

bool LxiCommon::curlStarted() {
  std::lock_guard<std::recursive_mutex> lock(s_Lock);
  return s_CurlInitCount > 0;
}

// ------------------------------------------------------------------ device

LxiDevice::LxiDevice(const std::string &hostName, const std::string &address, const std::string &path,
                     int32_t deviceIndex)
    : path_(path), hostName_(hostName), address_(address), deviceIndex_(deviceIndex) {}

// The body is appended to document_. Only a completed transfer with final status 200 succeeds,
// after at most 5 redirects over HTTP/1.0; curl errors, other codes and a missing global init all
// give kViErrorRsrcNfound.
int32_t LxiDevice::httpGet(const std::string &url) {
  if (!LxiCommon::curlStarted()) return kViErrorRsrcNfound;
  CURL *curl = curl_easy_init();
  if (!curl) return kViErrorRsrcNfound;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendChunk);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &document_);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // The request's own limit, cut to what is left of the deadline.
  long timeoutMs = kRequestTimeoutSeconds * 1000;
  // max() means no deadline was set. With 4200 ms left, both the request and the connect limit
  // become 4200 ms; with no deadline they are 30000 and 5000 ms.
  if (deadline_ != std::chrono::steady_clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      curl_easy_cleanup(curl);
      return kViErrorRsrcNfound;
    }
    if (left < timeoutMs) timeoutMs = static_cast<long>(left);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeoutMs, kConnectTimeoutSeconds * 1000));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Keeps curl's time-outs from using signals, which is needed when requests run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  int32_t status = kViErrorRsrcNfound;
  if (curl_easy_perform(curl) == CURLE_OK) {
    long code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200) status = kViSuccess;
  }
  curl_easy_cleanup(curl);
  return status;
}

int32_t LxiDevice::getIdentificationAndGatherInfo() {
  if (fetched_) return status_;
  fetched_ = true;
  try {
    const std::string url = path_.size() >= 7 && startsWithNoCase(path_, "http://")
                                ? path_ + "lxi/identification"
                                : "http://" + address_ + path_ + "lxi/identification";
    status_ = httpGet(url);
    if (status_ >= 0) gatherRelevantInfo();
  } catch (const std::bad_alloc &) {
    status_ = kViErrorAlloc;
  } catch (...) {
    status_ = kViErrorSystemError;
  }
  // The document is not needed once parsed.
  std::string().swap(document_);
  return status_;
}

// Expat handlers. start clears the text at every element, so end sees only the text after the last
// start tag; for an element with children, that is the text after its last child.
struct DeviceParser {
  static void XMLCALL start(void *user, const XML_Char *, const XML_Char **) {
    static_cast<LxiDevice *>(user)->charData_.clear();
  }
  static void XMLCALL text(void *user, const XML_Char *s, int len) {
    auto *d = static_cast<LxiDevice *>(user);
    // Character data beyond the document's own size cannot occur; the cap
    // keeps a hostile document's text bounded all the same.
    if (d->charData_.size() + static_cast<size_t>(len) <= LxiDevice::kMaxDocument) d->charData_.append(s, len);
  }
  static void XMLCALL end(void *user, const XML_Char *name) {
    auto *d = static_cast<LxiDevice *>(user);
    try {
      endElement(*d, name);
    } catch (const std::bad_alloc &) {
      d->status_ = kViErrorAlloc;
      // XML_StopParser makes XML_Parse return early, while status_ keeps the error that stopped
      // it.
      XML_StopParser(static_cast<XML_Parser>(d->parser_), XML_FALSE);
    } catch (...) {
      d->status_ = kViErrorSystemError;
      XML_StopParser(static_cast<XML_Parser>(d->parser_), XML_FALSE);
    }
  }
  // Matches the bare name or the same name with an "lxi:" prefix; any other prefix does not match.
  static bool is(const char *name, const char *bare) {
    return strcmp(name, bare) == 0 || (strncmp(name, "lxi:", 4) == 0 && strcmp(name + 4, bare) == 0);
  }
  static void endElement(LxiDevice &d, const char *name) {
    std::string &raw = d.charData_;
    // The text is trimmed at both ends and converted from UTF-8 to wide and then to the local
    // narrow set before it is compared or stored.
    size_t b = 0, e = raw.size();
    while (b < e && isspace(static_cast<unsigned char>(raw[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(raw[e - 1]))) --e;
    std::unique_ptr<wchar_t[]> wide(
        qv::dsc::Utf8ToWide(reinterpret_cast<const unsigned char *>(raw.data() + b), e - b));
    std::unique_ptr<char[]> narrow(qv::dsc::osdep::WideToAnsi(wide.get(), ""));
    std::string value = narrow.get();
    // Only resource strings accepted by CheckAndFixRsrcString are kept, in their rewritten form.
    // Strings past kMaxResourceStrings and DeviceURIs past kMaxConnectedDevices are dropped. A
    // repeated scalar element replaces the value given earlier.
    if (is(name, "InstrumentAddressString")) {
      if (!value.empty() && d.resourceStrings_.size() < LxiDevice::kMaxResourceStrings &&
          LxiDevice::CheckAndFixRsrcString(value))
        d.resourceStrings_.push_back(value);
    } else if (is(name, "DeviceURI")) {
      if (!value.empty() && d.connectedDeviceUris_.size() < LxiDevice::kMaxConnectedDevices)
        d.connectedDeviceUris_.push_back(value);
    } else if (is(name, "Manufacturer")) {
      d.manufacturer_ = value;
    } else if (is(name, "Model")) {
      d.model_ = value;
    } else if (is(name, "SerialNumber")) {
      d.serialNumber_ = value;
    } else if (is(name, "FirmwareRevision")) {
      d.firmwareRevision_ = value;
    } else if (is(name, "LXIVersion")) {
      d.lxiVersion_ = value;
    } else if (is(name, "LXIClass")) {
      d.lxiClass_ = value;
    }
  }
};

void LxiDevice::gatherRelevantInfo() {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) {
    status_ = kViErrorSystemError;
    return;
  }
  // parser_ is set for the length of the parse only, so end can stop the parser on an error.
  parser_ = p;
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, DeviceParser::start, DeviceParser::end);
  XML_SetCharacterDataHandler(p, DeviceParser::text);
  // A malformed document keeps what its elements gave before the error.
  XML_Parse(p, document_.data(), static_cast<int>(document_.size()), XML_TRUE);
  parser_ = nullptr;
  XML_ParserFree(p);
  charData_.clear();
}

// Each string is paired with this device's address. The strings are appended even when the status
// is negative, so a failed parse still gives the ones read before the error.
int32_t LxiDevice::getAllResourceStrings(std::vector<tNameAndIp> &out) {
  int32_t st = getIdentificationAndGatherInfo();
  for (const auto &r : resourceStrings_) out.push_back({r, address_});
  return st;
}

void LxiDevice::attributes(tLxiAttributes &out) const {
  out = {manufacturer_, model_, serialNumber_, firmwareRevision_, lxiVersion_, lxiClass_};
}

bool LxiDevice::getAttributesForRsrc(const std::string &rsrc, tLxiAttributes &out) {
  if (getIdentificationAndGatherInfo() < 0) return false;
  for (const auto &r : resourceStrings_)
    if (r == rsrc) {
      attributes(out);
      return true;
    }
  return false;
}

std::string LxiDevice::getManufacturer() {
  getIdentificationAndGatherInfo();
  return manufacturer_;
}
std::string LxiDevice::getModel() {
  getIdentificationAndGatherInfo();
  return model_;
}
std::string LxiDevice::getSerialNumber() {
  getIdentificationAndGatherInfo();
  return serialNumber_;
}
std::string LxiDevice::getFirmwareRev() {
  getIdentificationAndGatherInfo();
  return firmwareRevision_;
}

// The count stays 0 when the document could not be read.
int32_t LxiDevice::getConnDevCount(uint64_t &count) {
  count = 0;
  int32_t st = getIdentificationAndGatherInfo();
  if (st >= 0) count = connectedDeviceUris_.size();
  return st;
}

int32_t LxiDevice::getConnDevUris(std::vector<std::string> &out) {
  // Only the main device (index 0) lists connected devices; a connected device returns success
  // with nothing, so the DeviceURIs in its own document never add another level.
  if (deviceIndex_ != 0) return kViSuccess;
  int32_t st = getIdentificationAndGatherInfo();
  if (st >= 0) out.insert(out.end(), connectedDeviceUris_.begin(), connectedDeviceUris_.end());
  return st;
}

bool LxiDevice::CheckAndFixRsrcString(std::string &rsrc) {
  // The result always names board 0 as "TCPIP0". "tcpip::scope::5025::socket" becomes
  // "TCPIP0::scope::5025::SOCKET", and "TCPIP00::scope" becomes "TCPIP0::scope::inst0::INSTR". No
  // digits count as board 0, and "TCPIP1::..." is refused.
  if (rsrc.size() < 5 || !startsWithNoCase(rsrc, "TCPIP")) return false;
  size_t at = 5;
  unsigned long board = 0;
  while (at < rsrc.size() && isdigit(static_cast<unsigned char>(rsrc[at]))) {
    board = board * 10 + static_cast<unsigned>(rsrc[at] - '0');
    // Any board other than 0 is refused, however many digits it has.
    if (board > 0xFFFFFF) board = 0xFFFFFF;
    ++at;
  }
  if (board != 0) return false;
  if (rsrc.size() < at + 2 || rsrc.compare(at, 2, "::") != 0) return false;
  const std::string r = rsrc.substr(at + 2);
  // Large enough for the longest result: two 255-character names plus the fixed text and a port
  // come to about 534 bytes.
  char out[600];

  // Socket form: host::port::SOCKET.
  if (r.size() >= 8 && endsWithNoCase(r, "SOCKET") && r.compare(r.size() - 8, 2, "::") == 0) {
    const std::string body = r.substr(0, r.size() - 8);
    const size_t colon = body.find(':');
    // The host must be 1 to 255 characters long and be followed by "::" and a port.
    if (colon == std::string::npos || colon == 0 || colon > 255) return false;
    if (body.compare(colon, 2, "::") != 0) return false;
    unsigned port;
    if (!parsePort(body.substr(colon + 2), port)) return false;
    snprintf(out, sizeof out, "TCPIP0::%s::%hu::SOCKET", body.substr(0, colon).c_str(),
             static_cast<unsigned short>(port));
    rsrc = out;
    return true;
  }

  // Instrument form: host[::device[::port]][::INSTR].
  std::string body = r;
  // The "::INSTR" suffix is optional, and a port of 0 counts as no port, so "h::inst0::0" gives
  // "TCPIP0::h::inst0::INSTR".
  if (r.size() >= 7 && endsWithNoCase(r, "INSTR") && r.compare(r.size() - 7, 2, "::") == 0)
    body = r.substr(0, r.size() - 7);
  const size_t c1 = body.find(':');
  const std::string host = body.substr(0, c1);
  if (host.empty() || host.size() > 255) return false;
  std::string device = "inst0";
  unsigned port = 0;
  if (c1 != std::string::npos) {
    if (body.compare(c1, 2, "::") != 0) return false;
    const std::string rest = body.substr(c1 + 2);
    const size_t c2 = rest.find(':');
    device = rest.substr(0, c2);
    if (device.empty() || device.size() > 255) return false;
    if (c2 != std::string::npos) {
      if (rest.compare(c2, 2, "::") != 0) return false;
      if (!parsePort(rest.substr(c2 + 2), port)) return false;
    }
  }
  if (port == 0)
    snprintf(out, sizeof out, "TCPIP0::%s::%s::INSTR", host.c_str(), device.c_str());
  else
    snprintf(out, sizeof out, "TCPIP0::%s::%s::%hu::INSTR", host.c_str(), device.c_str(),
             static_cast<unsigned short>(port));
  rsrc = out;
  return true;
}

// ------------------------------------------------------------------ target

LxiTarget::LxiTarget(const std::string &hostName, const std::string &address)
    : hostName_(hostName), address_(address), mainDevice_(new LxiDevice(hostName, address, "/", 0)) {
  // One deadline covers the main device and all connected devices together, and each request is
  // cut to the time that is left.
  const auto deadline = std::chrono::steady_clock::now() + kBudget;
  mainDevice_->setDeadline(deadline);
  if (mainDevice_->getConnDevCount(connectedDeviceCount_) >= 0 && connectedDeviceCount_ != 0) {
    std::vector<std::string> uris;
    mainDevice_->getConnDevUris(uris);
    // Connected devices are numbered from 1, so only the main device has index 0 and lists
    // DeviceURIs.
    int32_t index = 1;
    for (const auto &u : uris) {
      connectedDevices_.emplace_back(new LxiDevice(hostName, address, u, index++));
      connectedDevices_.back()->setDeadline(deadline);
      // Read now, while no lock is held; a failure is kept and reported by
      // getAllResourceStrings.
      connectedDevices_.back()->getIdentificationAndGatherInfo();
    }
  }
}

// Reading stops at the first device that fails. That device's strings are still included, the list
// is cut to kMaxResources, and false is returned with what was collected.
bool LxiTarget::getAllResourceStrings(std::vector<tNameAndIp> &out) {
  std::vector<tNameAndIp> mine;
  bool ok = mainDevice_->getAllResourceStrings(mine) >= 0;
  for (size_t i = 0; ok && i < connectedDevices_.size(); ++i)
    ok = connectedDevices_[i]->getAllResourceStrings(mine) >= 0;
  if (mine.size() > kMaxResources) mine.resize(kMaxResources);
  out.insert(out.end(), mine.begin(), mine.end());
  return ok;
}

// Searches the main device first and then the connected devices in order; the first match supplies
// the attributes.
bool LxiTarget::getAttributesForRsrc(const std::string &rsrc, tLxiAttributes &out) {
  if (mainDevice_->getAttributesForRsrc(rsrc, out)) return true;
  for (auto &d : connectedDevices_)
    if (d->getAttributesForRsrc(rsrc, out)) return true;
  return false;
}

// ------------------------------------------------------------------ logger

namespace {
// The file name is shared by all loggers and read and written only under gLogMutex; while it is
// empty, log writes nothing.
std::mutex gLogMutex;
std::string m_Filename;
}  // namespace

void CLxiLogger::setFileName(const std::string &name) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  m_Filename = name;
  // Opening with "w" creates the file or empties an old one.
  if (FILE *f = fopen(name.c_str(), "w")) fclose(f);
}

void CLxiLogger::log(const char *text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  if (m_Filename.empty()) return;
  // Each line reopens the file in append mode and closes it again, so no handle stays open between
  // calls.
  if (FILE *f = fopen(m_Filename.c_str(), "a")) {
    fprintf(f, "%s\n", text);
    fflush(f);
    fclose(f);
  }
}

void CLxiLogger::printf(const char *format, ...) {
  // Text longer than 511 bytes is cut by vsnprintf before it is logged.
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  log(text);
}

}  // namespace lxi
