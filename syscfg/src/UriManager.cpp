/*
 * Builds and parses item URIs of the form target, '/', experts, '/', items. Experts and items are
 * comma-separated lists of equal length, and item names are percent-encoded. Expert names may not
 * hold ',' or '/', while item names have ',', '/' and '%' escaped, so parsing can split on those
 * characters. Building a URI from a property bag first sorts the per-expert properties by weight,
 * then writes the URI back into the bag. parse serves both ParseTarget and ParseURI, and it checks
 * an expert segment without building names when none are wanted.
 */
#include "qv/syscfg/UriManager.h"

#include <new>
#include <vector>

#include "qv/syscfg/PropertyBag.h"

using qv::dsc::WideString;
using Lumwick::CqvSystemUrl;

namespace {

// Expert names must not hold these; item names are encoded.
const WideString kReserved(L",/");
// Encoded in item names: the reserved characters and the escape character
// itself, so a name holding "%41" reads back unchanged.
const WideString kEncoded(L",/%");

// The value for expert i sits at base + i, as with the other per-expert tags used below.
constexpr unsigned kPerExpertStringTags[] = {ztSysAttrTag_DriverItemName0, ztSysAttrTag_DriverExpertName0,
                                             ztSysAttrTag_DriverUserAlias0};

bool hasReserved(const WideString& s) { return s.find_first_of(kReserved) != WideString::npos; }

}  // namespace

void CztUriManager::EncodeURI(WideString& s) {
  static const wchar_t hex[] = L"0123456789ABCDEF";
  std::uint32_t pos = s.find_first_of(kEncoded, 0);
  while (pos != WideString::npos) {
    // Only the low byte is written, as two upper-case hex digits: "a,b" becomes "a%2Cb" and "50%"
    // becomes "50%25".
    const unsigned code = static_cast<unsigned>(s[pos]) & 0xFF;
    const wchar_t esc[] = {L'%', hex[code >> 4], hex[code & 0xF], 0};
    s.replace(pos, 1, WideString(esc));
    // The search resumes after the three inserted characters, so the new '%' is not escaped again.
    pos = s.find_first_of(kEncoded, pos + 3);
  }
}

HRESULT CztUriManager::ParseHexNibble(wchar_t c, unsigned& value) {
  if (c >= L'0' && c <= L'9') value = c - L'0';
  else if (c >= L'a' && c <= L'f') value = c - L'a' + 10;
  else if (c >= L'A' && c <= L'F') value = c - L'A' + 10;
  else return ZT_E_BAD_URI;
  return S_OK;
}

HRESULT CztUriManager::UnencodeURI(WideString& s) {
  std::uint32_t pos = s.find(L'%', 0);
  while (pos != WideString::npos) {
    unsigned hi, lo;
    // A '%' needs two more characters after it, so "ab%4" fails.
    if (pos + 2 >= s.length()) return ZT_E_BAD_URI;
    if (FAILED(ParseHexNibble(s[pos + 1], hi)) || FAILED(ParseHexNibble(s[pos + 2], lo)))
      return ZT_E_BAD_URI;
    // Any two hex digits decode, not only the three escaped characters, so "%41" reads as "A".
    const wchar_t c[] = {static_cast<wchar_t>(hi * 16 + lo), 0};
    s.replace(pos, 3, WideString(c, 1));
    // Resuming after the decoded character keeps a decoded '%' from starting another escape:
    // "%2541" gives "%41".
    pos = s.find(L'%', pos + 1);
  }
  return S_OK;
}

HRESULT CztUriManager::SplitCommaSeparatedString(const WideString& segment, Names& out) {
  // An empty segment is an error, but empty pieces between commas are kept: "a,,b" gives "a", ""
  // and "b". Pieces are appended to out, which is not cleared here.
  if (segment.empty()) return ZT_E_BAD_URI;
  std::uint32_t start = 0;
  for (;;) {
    std::uint32_t comma = segment.find(L',', start);
    WideString piece = segment.substr(start, comma == WideString::npos ? WideString::npos : comma - start);
    HRESULT hr = UnencodeURI(piece);
    if (FAILED(hr)) return hr;
    out.push_back(piece);
    if (comma == WideString::npos) return S_OK;
    start = comma + 1;
  }
}

HRESULT CztUriManager::appendNames(const Names& names, WideString& out, bool encode) {
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    if (i) out += L",";
    // Item names are escaped. Expert names holding ',' or '/' are refused instead, leaving out
    // partly written.
    if (encode) {
      WideString n(names[i]);
      EncodeURI(n);
      out += n;
    } else {
      if (hasReserved(names[i])) return ZT_E_BAD_URI;
      out += names[i];
    }
  }
  return S_OK;
}

HRESULT CztUriManager::CreateItemURISegment(const Names& names, WideString& out, bool encode) {
  return QvCatchAll([&] {
    out.clear();
    return appendNames(names, out, encode);
  });
}

HRESULT CztUriManager::CreateItemURI(const CqvSystemUrl& target, const Names& experts, const Names& items,
                                     WideString& out) {
  return QvCatchAll([&] {
    if (target.GetSystemType() == Lumwick::kSystemInvalid) return ZT_E_BAD_URI;
    // The result is the normalized target, then '/', the experts and '/', so experts {"E"} and
    // items {"a/b"} end the URI with "/E/a%2Fb".
    out = target.GetNormalized();
    out += L"/";
    HRESULT hr = appendNames(experts, out, false);
    if (FAILED(hr)) return hr;
    out += L"/";
    return appendNames(items, out, true);
  });
}

HRESULT CztUriManager::CreateItemURI(const CqvSystemUrl& target, const WideString& expert,
                                     const WideString& item, WideString& out) {
  return QvCatchAll([&] {
    Names e, i;
    e.push_back(expert);
    i.push_back(item);
    return CreateItemURI(target, e, i, out);
  });
}

// Swaps every per-expert property of indices a and b, so an expert keeps its names, GUID, version,
// flag and weight together.
HRESULT CztUriManager::swapExperts(IztSysPropertyBag* bag, unsigned a, unsigned b) {
  HRESULT hr;
  for (unsigned base : kPerExpertStringTags) {
    CqvBStr sa, sb;
    if (FAILED(hr = bag->GetStringProperty(base + a, &sa))) return hr;
    if (FAILED(hr = bag->GetStringProperty(base + b, &sb))) return hr;
    if (FAILED(hr = bag->SetStringProperty(base + a, sb))) return hr;
    if (FAILED(hr = bag->SetStringProperty(base + b, sa))) return hr;
  }
  // Absent values read as their defaults; both indices hold them afterwards.
  GUID ga{}, gb{};
  bag->GetGuidProperty(ztSysAttrTag_DriverGuid0 + a, &ga);
  bag->GetGuidProperty(ztSysAttrTag_DriverGuid0 + b, &gb);
  if (FAILED(hr = bag->SetGuidProperty(ztSysAttrTag_DriverGuid0 + a, gb))) return hr;
  if (FAILED(hr = bag->SetGuidProperty(ztSysAttrTag_DriverGuid0 + b, ga))) return hr;
  unsigned ua = 0x10000, ub = 0x10000;
  bag->GetUnsignedIntegerProperty(ztSysAttrTag_ExpertInterfaceVersion + a, &ua);
  bag->GetUnsignedIntegerProperty(ztSysAttrTag_ExpertInterfaceVersion + b, &ub);
  if (FAILED(hr = bag->SetUnsignedIntegerProperty(ztSysAttrTag_ExpertInterfaceVersion + a, ub))) return hr;
  if (FAILED(hr = bag->SetUnsignedIntegerProperty(ztSysAttrTag_ExpertInterfaceVersion + b, ua))) return hr;
  int fa = 0, fb = 0;
  bag->GetBooleanProperty(ztSysAttrTag_DriverFlag0 + a, &fa);
  bag->GetBooleanProperty(ztSysAttrTag_DriverFlag0 + b, &fb);
  if (FAILED(hr = bag->SetBooleanProperty(ztSysAttrTag_DriverFlag0 + a, fb))) return hr;
  if (FAILED(hr = bag->SetBooleanProperty(ztSysAttrTag_DriverFlag0 + b, fa))) return hr;
  int wa, wb;
  // Unlike the GUID, version and flag, the weights must be readable, since the sort depends on
  // them.
  if (FAILED(hr = bag->GetIntegerProperty(ztSysAttrTag_DriverWeight0 + a, &wa))) return hr;
  if (FAILED(hr = bag->GetIntegerProperty(ztSysAttrTag_DriverWeight0 + b, &wb))) return hr;
  if (FAILED(hr = bag->SetIntegerProperty(ztSysAttrTag_DriverWeight0 + a, wb))) return hr;
  return bag->SetIntegerProperty(ztSysAttrTag_DriverWeight0 + b, wa);
}

HRESULT CztUriManager::SortDriverRelatedProperties(IztSysPropertyBag* bag) {
  int n;
  HRESULT hr = bag->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &n);
  if (FAILED(hr)) return hr;
  // Stable descending order of the ordering values.
  int i = 1;
  // After each swap the scan restarts at the front, and only a strictly greater weight moves
  // forward, so equal weights keep their order. Weights 1,3,2 become 3,1,2 and then 3,2,1; fewer
  // than two drivers need no work.
  while (i < n) {
    int prev, cur;
    if (FAILED(hr = bag->GetIntegerProperty(ztSysAttrTag_DriverWeight0 + i - 1, &prev))) return hr;
    if (FAILED(hr = bag->GetIntegerProperty(ztSysAttrTag_DriverWeight0 + i, &cur))) return hr;
    if (cur > prev) {
      if (FAILED(hr = swapExperts(bag, i - 1, i))) return hr;
      i = 1;
    } else {
      ++i;
    }
  }
  return S_OK;
}

HRESULT CztUriManager::CreateItemURI(const CqvSystemUrl& target, IztSysPropertyBag* bag) {
  return QvCatchAll([&] {
    // The batch lock is held from the sort until the URI is stored.
    CztDynamicPropertyBagBatchLock hold(bag);
    // The sorted order is written to the bag first and stays there even when a later step fails.
    HRESULT hr = SortDriverRelatedProperties(bag);
    if (FAILED(hr)) return hr;
    int n;
    if (FAILED(hr = bag->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &n))) return hr;
    if (n <= 0) return E_FAIL;
    // Every name is read before the URI is built: a failing read wins over a
    // bad name or target. The URI is then written in one piece.
    std::vector<CqvBStr> names(2 * static_cast<std::size_t>(n));
    std::size_t length = 0;
    for (int i = 0; i < n; ++i) {
      if (FAILED(hr = bag->GetStringProperty(ztSysAttrTag_DriverExpertName0 + i, &names[2 * i]))) return hr;
      if (FAILED(hr = bag->GetStringProperty(ztSysAttrTag_DriverItemName0 + i, &names[2 * i + 1]))) return hr;
      // Reserves for the worst case: each item character may grow to three, plus one comma or
      // slash before each expert and each item.
      length += names[2 * i].length() + 3 * names[2 * i + 1].length() + 2;
    }
    if (target.GetSystemType() == Lumwick::kSystemInvalid) return ZT_E_BAD_URI;
    WideString uri = target.GetNormalized();
    uri.reserve(uri.length() + length + 2);
    uri += L'/';
    for (int i = 0; i < n; ++i) {
      const CqvBStr& e = names[2 * i];
      if (i) uri += L',';
      for (unsigned k = 0, len = e.length(); k < len; ++k) {
        const wchar_t c = static_cast<const wchar_t*>(e)[k];
        // These are the same rules as appendNames: one reserved character in an expert name fails
        // the whole URI.
        if (c == L',' || c == L'/') return ZT_E_BAD_URI;
        uri += c;
      }
    }
    uri += L'/';
    static const wchar_t hex[] = L"0123456789ABCDEF";
    for (int i = 0; i < n; ++i) {
      const CqvBStr& item = names[2 * i + 1];
      if (i) uri += L',';
      for (unsigned k = 0, len = item.length(); k < len; ++k) {
        const wchar_t c = static_cast<const wchar_t*>(item)[k];
        // '%' too, so a name holding it comes back unchanged from the parse.
        if (c == L',' || c == L'/' || c == L'%') {
          // Escaped exactly as EncodeURI does, so ParseURI decodes these names back unchanged.
          const unsigned code = static_cast<unsigned>(c) & 0xFF;
          uri += L'%';
          uri += hex[code >> 4];
          uri += hex[code & 0xF];
        } else {
          uri += c;
        }
      }
    }
    return bag->SetStringProperty(ztSysAttrTag_ItemURI, uri.c_str());
  });
}

namespace {

// What splitting a segment at its commas and decoding each piece would
// report, without building the pieces: each '%' needs two hex digits within
// its piece.
HRESULT checkSegment(const WideString& text, std::uint32_t begin, std::uint32_t end) {
  // An empty segment fails, as it does in SplitCommaSeparatedString.
  if (begin >= end) return ZT_E_BAD_URI;
  std::uint32_t pieceEnd = begin;
  for (std::uint32_t i = begin; i < end; ++i) {
    if (i >= pieceEnd) {
      // The end of the current piece is found again each time the scan passes it, so a '%' cannot
      // take digits across a comma and "a%2,C" fails.
      pieceEnd = text.find(L',', i);
      if (pieceEnd == WideString::npos || pieceEnd > end) pieceEnd = end;
    }
    if (text[i] != L'%') continue;
    unsigned nibble;
    if (i + 2 >= pieceEnd || FAILED(CztUriManager::ParseHexNibble(text[i + 1], nibble)) ||
        FAILED(CztUriManager::ParseHexNibble(text[i + 2], nibble)))
      return ZT_E_BAD_URI;
    // Skips the two digits, just as UnencodeURI resumes after the decoded character.
    i += 2;
  }
  return S_OK;
}

}  // namespace

HRESULT CztUriManager::ParseTarget(const WideString& text, CqvSystemUrl& target) {
  // Passes no name lists and accepts an item segment, so a full item URI is taken for its target
  // alone.
  return parse(text, target, nullptr, nullptr, true);
}

HRESULT CztUriManager::ParseURI(const WideString& text, CqvSystemUrl& target, Names& experts, Names* items,
                                bool acceptUnwantedItems) {
  return parse(text, target, &experts, items, acceptUnwantedItems);
}

HRESULT CztUriManager::parse(const WideString& text, CqvSystemUrl& target, Names* experts, Names* items,
                             bool acceptUnwantedItems) {
  return QvCatchAll([&]() -> HRESULT {
    if (experts) experts->clear();
    if (items) items->clear();
    const auto npos = WideString::npos;
    // Missing items are an error only when the caller asked for them.
    auto noItems = [&] { return items ? ZT_E_BAD_URI : S_OK; };
    // Text with no '/' at all is a bare target such as "box".
    if (text.find(L'/', 0) == npos) {
      target = CqvSystemUrl(text);
      return noItems();
    }
    std::uint32_t dslash = text.find(L'/', 0);
    // The target ends at the first '/' after the first "//". In "//box/E1,E2/a,b" that is index 5,
    // giving target "//box", experts "E1,E2" and items "a,b". For "qvsysfile:/data///E/i", the
    // path's closing "//" is the one found, so the target is "qvsysfile:/data//".
    while (dslash != npos && (dslash + 1 >= text.length() || text[dslash + 1] != L'/'))
      dslash = text.find(L'/', dslash + 1);
    // A '/' with no "//" anywhere makes the URI invalid.
    if (dslash == npos) return ZT_E_BAD_URI;
    const std::uint32_t s1 = text.find(L'/', dslash + 2);
    if (s1 == npos) {
      target = CqvSystemUrl(text);
      return noItems();
    }
    target = CqvSystemUrl(text.substr(0, s1));
    // A '/' that only ends the target means there are no experts.
    if (s1 + 1 == text.length()) return noItems();
    const std::uint32_t s2 = text.find(L'/', s1 + 1);
    const std::uint32_t expertsEnd = s2 == npos ? text.length() : s2;
    HRESULT hr = experts ? SplitCommaSeparatedString(text.substr(s1 + 1, expertsEnd - s1 - 1), *experts)
                         : checkSegment(text, s1 + 1, expertsEnd);
    if (FAILED(hr)) return hr;
    if (s2 == npos || s2 + 1 == text.length()) return noItems();
    // A further '/' among the items is refused, since item names may carry '/' only escaped.
    if (text.find(L'/', s2 + 1) != npos) return ZT_E_BAD_URI;
    if (!items) return acceptUnwantedItems ? S_OK : ZT_E_BAD_URI;
    if (FAILED(hr = SplitCommaSeparatedString(text.substr(s2 + 1), *items))) return hr;
    // Only ParseURI passes items, and it always passes experts too; each expert needs exactly one
    // item.
    return items->size() == experts->size() ? S_OK : ZT_E_BAD_URI;
  });
}

HRESULT CztUriManager::ChangeTargetInURI(const WideString& newTarget, WideString& uri) {
  return QvCatchAll([&] {
    // The target spans from the start to the first '/' after the first "//", and the rest is kept,
    // so "//old/E/i" keeps "/E/i" after the new normalized target.
    const std::uint32_t dslash = uri.find(WideString(L"//"), 0);
    if (dslash == WideString::npos) return ZT_E_BAD_URI;
    std::uint32_t end = uri.find(L'/', dslash + 2);
    if (end == WideString::npos) end = uri.length();
    // An invalid new target is inserted as its raw text, since GetNormalized returns host_ for the
    // invalid type.
    WideString replaced = CqvSystemUrl(newTarget).GetNormalized();
    replaced += uri.substr(end);
    uri = replaced;
    return S_OK;
  });
}
