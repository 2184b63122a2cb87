/*
 * Parses target text into a host, a system type, a protocol and a port, and writes it back in
 * normalized or prefixed form. The constructor is the only place these fields are derived. Text
 * that fails any check is kept whole in host_ with the invalid type, so the writers return it
 * unchanged. Separate static checks test hostname and MAC address text.
 */
#include "qv/syscfg/SystemUrl.h"

#include <cwctype>

#include "qv/foundation/osdep/HostLookup.h"
#include "qv/foundation/osdep/NumberConversion.h"

namespace Lumwick {

using qv::dsc::WideString;

const wchar_t CqvSystemUrl::kSystemPrefix[] = L"system://";
const wchar_t CqvSystemUrl::kProtocolPrefixHttp[] = L"http://";
const wchar_t CqvSystemUrl::kProtocolPrefixHttps[] = L"https://";
const wchar_t CqvSystemUrl::kProtocolPrefixQvsysfile[] = L"qvsysfile:";

namespace {

// Case-sensitive prefix test.
bool startsWith(const WideString& s, const wchar_t* prefix) {
  std::uint32_t n = 0;
  while (prefix[n]) {
    if (n >= s.length() || s[n] != prefix[n]) return false;
    ++n;
  }
  return true;
}

std::uint32_t len(const wchar_t* s) {
  std::uint32_t n = 0;
  while (s[n]) ++n;
  return n;
}

bool isAlnum(wchar_t c) { return std::iswalnum(static_cast<wint_t>(c)) != 0; }

}  // namespace

// Keeps the original text, not the part parsed so far, so the output methods echo what was given.
void CqvSystemUrl::makeInvalid(const WideString& text) {
  host_ = text;
  systemType_ = kSystemInvalid;
  protocol_ = kProtocolSystem;
  port_ = 0;
}

CqvSystemUrl::CqvSystemUrl(const WideString& text) : host_(), systemType_(kSystemRemote) {
  WideString rest;
  if (startsWith(text, kSystemPrefix)) {
    rest = text.substr(len(kSystemPrefix));
  } else if (startsWith(text, L"//")) {
    rest = text.substr(2);
  } else if (startsWith(text, kProtocolPrefixHttp)) {
    rest = text.substr(len(kProtocolPrefixHttp));
    protocol_ = kProtocolHttp;
  } else if (startsWith(text, kProtocolPrefixHttps)) {
    rest = text.substr(len(kProtocolPrefixHttps));
    protocol_ = kProtocolHttps;
  } else if (startsWith(text, kProtocolPrefixQvsysfile)) {
    rest = text.substr(len(kProtocolPrefixQvsysfile));
    systemType_ = kSystemFile;
    protocol_ = kProtocolFile;
  } else {
    rest = text;
  }

  if (protocol_ == kProtocolFile) {
    // The closing "//" lets item URIs find the end of a path.
    if (rest.length() >= 2 && rest[rest.length() - 1] == L'/' && rest[rest.length() - 2] == L'/')
      rest = rest.substr(0, rest.length() - 2);
    if (rest.empty() || startsWith(rest, L"//")) { makeInvalid(text); return; }
    host_ = rest;
    return;
  }

  const std::uint32_t colon = rest.rfind(L':');
  if (colon != WideString::npos) {
    try {
      port_ = qv::dsc::osdep::StrictConvertStringToUInt16(rest.substr(colon + 1), 10);
    } catch (...) {
      { makeInvalid(text); return; }
    }
    rest = rest.substr(0, colon);
  }
  // An empty host, as in "//:", means localhost.
  host_ = rest.empty() ? WideString(L"localhost") : rest;
  // Only http and https targets may carry a nonzero port.
  if (port_ != 0 && protocol_ == kProtocolSystem) { makeInvalid(text); return; }
  if (host_.find_first_of(WideString(L":/,")) != WideString::npos) { makeInvalid(text); return; }
  if (protocol_ == kProtocolSystem) {
    try {
      // A local system is always stored as "localhost", so every local spelling compares equal.
      if (qv::dsc::osdep::IsComputerLocal(host_)) {
        systemType_ = kSystemLocal;
        host_ = L"localhost";
        return;
      }
    } catch (...) {
      // A failing lookup leaves the target remote.
    }
  }
  systemType_ = kSystemRemote;
}

WideString CqvSystemUrl::GetNormalized(ProtocolType protocol, std::uint16_t port) const {
  // The closing "//" is appended so that the constructor strips it again on a round trip.
  if (systemType_ == kSystemFile) return WideString(kProtocolPrefixQvsysfile) + host_ + L"//";
  if (systemType_ == kSystemInvalid) return host_;
  WideString s(protocol == kProtocolHttps  ? kProtocolPrefixHttps
               : protocol == kProtocolHttp ? kProtocolPrefixHttp
                                           : L"//");
  s += host_;
  if (port) {
    s += L":";
    s += qv::dsc::osdep::UInt16ToString(port, 10);
  }
  return s;
}

WideString CqvSystemUrl::StripSystemPrefix(bool emptyForLocal) const {
  if (emptyForLocal && systemType_ == kSystemLocal) return WideString();
  return host_;
}

WideString CqvSystemUrl::PrependSystemPrefix(bool emptyForLocal) const {
  if (emptyForLocal && systemType_ == kSystemLocal) return WideString();
  if (systemType_ == kSystemInvalid) return host_;
  // No port is written here, unlike GetNormalized.
  const wchar_t* prefix = protocol_ == kProtocolHttp    ? kProtocolPrefixHttp
                          : protocol_ == kProtocolFile  ? kProtocolPrefixQvsysfile
                          : protocol_ == kProtocolHttps ? kProtocolPrefixHttps
                                                        : kSystemPrefix;
  return WideString(prefix) + host_;
}

bool CqvSystemUrl::operator==(const CqvSystemUrl& o) const {
  // systemType_ takes no part; a local target compares by its stored "localhost".
  return host_ == o.host_ && protocol_ == o.protocol_ && port_ == o.port_;
}

bool CqvSystemUrl::operator<(const CqvSystemUrl& o) const {
  // Orders by host, then protocol, then port, which are the same fields operator== compares.
  int c = host_.compare(o.host_);
  if (c != 0) return c < 0;
  if (protocol_ != o.protocol_) return protocol_ < o.protocol_;
  return port_ < o.port_;
}

bool CqvSystemUrl::IsValidHostnameOrIP(const WideString& text) {
  try {
    // The whole name may hold up to 255 characters and each dot-separated label 1 to 63. A label
    // must start and end with a letter or digit and may hold '-' or '_' inside, so "a-b.c" passes
    // and "-a.c" fails.
    if (text.empty() || text.length() > 255) return false;
    qv::dsc::Tokenizer<WideString> t(text, WideString(L"."), true);
    while (t.hasMoreTokens()) {
      WideString label = t.getNextToken();
      const std::uint32_t n = label.length();
      if (n < 1 || n > 63) return false;
      if (!isAlnum(label[0]) || !isAlnum(label[n - 1])) return false;
      for (std::uint32_t i = 1; i + 1 < n; ++i)
        if (!isAlnum(label[i]) && label[i] != L'-' && label[i] != L'_') return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool CqvSystemUrl::IsValidMacAddress(const WideString& text) {
  try {
    // Requires seventeen characters in six ':'-separated groups of two hex digits, as in
    // "00:1a:2B:3c:4D:5e".
    if (text.length() != 17) return false;
    qv::dsc::Tokenizer<WideString> t(text, WideString(L":"), true);
    int groups = 0;
    while (t.hasMoreTokens()) {
      WideString g = t.getNextToken();
      if (++groups > 6 || g.length() != 2) return false;
      for (std::uint32_t i = 0; i < 2; ++i)
        if (g[i] > 255 || !std::iswxdigit(static_cast<wint_t>(g[i]))) return false;
    }
    return groups == 6;
  } catch (...) {
    return false;
  }
}

}  // namespace Lumwick
