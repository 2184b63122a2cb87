// Deciding whether a collection already holds a bag for the same item: the
// experts' identity GUIDs first, then match filters built from the query's
// device, board and service tags, then (policy 2) a single expert's names.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv/foundation/osdep/StringCompare.h"
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"

using qv::dsc::osdep::CriticalSectionLock;

namespace {

// Property tags read from query bags; an indexed family uses its base tag plus an index, as
// kServiceEntry0 + i does.
enum : unsigned {
  kItemIsDevice = 0x1001000,
  kBusType = 0x1002000,
  kVendor = 0x1003000,
  kModel = 0x1005000,
  kUsbSerial = 0x1007000,
  kSimulated = 0x1009000,
  kResourceText = 0x100a000,
  kResourceNumber = 0x100b000,
  kPxiBus = 0x1018000,
  kPxiDevice = 0x1019000,
  kPxiFunction = 0x101a000,
  kUsbInterface = 0x101b000,
  kBoardNumber = 0x1026000,
  kBoardText = 0x1027000,
  kIsBoard = 0x1028000,
  kTcpipHost = 0x1033000,
  kTcpipStatic = 0x1034000,
  kGpibBoard = 0x1035000,
  kGpibSecondary = 0x1036000,
  kHasService = 0x1038000,
  kServiceCount = 0x1039000,
  kServiceEntry0 = 0x103a000,
  kOtherNumber = 0x1044000,
  kOtherText = 0x1045000,
  kSerialBinding = 0x1049000,
};

// Failures become thrown HRESULTs; QvCatchAll in FindPropertyBagInternal and the catch in
// BagIncludesAllExperts turn them back into return values.
void check(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

// A missing or unreadable flag reads as false.
bool readBool(IztSysPropertyBag* b, unsigned tag) {
  int v = 0;
  return SUCCEEDED(b->GetBooleanProperty(tag, &v)) && v;
}

// Owns one dynamic property bag used as a match filter. It is move-only, so a vector of filters
// releases each bag exactly once. Construction throws if the bag cannot be created, and the copy
// helpers throw when the query lacks the tag.
struct Filter {
  IztSysPropertyBag4* p = nullptr;
  Filter() { check(CztDynamicPropertyBag::Create(&p)); }
  ~Filter() { QvSafeRelease(p); }
  Filter(Filter&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Filter(const Filter&) = delete;
  void copyUnsigned(IztSysPropertyBag* q, unsigned tag) {
    unsigned v;
    check(q->GetUnsignedIntegerProperty(tag, &v));
    check(p->SetUnsignedIntegerProperty(tag, v));
  }
  void copyInteger(IztSysPropertyBag* q, unsigned tag) {
    int v;
    check(q->GetIntegerProperty(tag, &v));
    check(p->SetIntegerProperty(tag, v));
  }
};

unsigned readUnsigned(IztSysPropertyBag* q, unsigned tag) {
  unsigned v;
  check(q->GetUnsignedIntegerProperty(tag, &v));
  return v;
}
int readInt(IztSysPropertyBag* q, unsigned tag) {
  int v;
  check(q->GetIntegerProperty(tag, &v));
  return v;
}
CqvBStr readString(IztSysPropertyBag* q, unsigned tag) {
  CqvBStr s;
  check(q->GetStringProperty(tag, &s));
  return s;
}
bool nonEmpty(const CqvBStr& s) { return s && *static_cast<wchar_t*>(s); }

// Builds at most one device filter, chosen by the query's bus type; a missing bus type means 0 and
// takes the default branch. A branch makes a filter only when its identifying values are set, and
// the finished filter also requires a non-simulated device of the same bus type.
void deviceFilter(IztSysPropertyBag* q, std::vector<Filter>& out) {
  unsigned bus = 0;
  if (FAILED(q->GetUnsignedIntegerProperty(kBusType, &bus))) bus = 0;
  Filter f;
  bool made = false;
  switch (bus) {
    case 1: {
      // Here missing values throw; both values zero makes no filter.
      unsigned b = readUnsigned(q, kPxiBus), d = readUnsigned(q, kPxiDevice);
      if (b || d) {
        check(f.p->SetUnsignedIntegerProperty(kPxiBus, b));
        check(f.p->SetUnsignedIntegerProperty(kPxiDevice, d));
        f.copyUnsigned(q, kPxiFunction);
        made = true;
      }
      break;
    }
    case 2:
    case 12:
    // Bus 2, 12 and 13 share the kUsbSerial key; kModel is left out only for 12, and kUsbInterface
    // is added only for 2.
    case 13: {
      CqvBStr s = readString(q, kUsbSerial);
      if (nonEmpty(s)) {
        check(f.p->SetStringProperty(kUsbSerial, s));
        f.copyUnsigned(q, kVendor);
        if (bus != 12) f.copyUnsigned(q, kModel);
        if (bus == 2) f.copyUnsigned(q, kUsbInterface);
        made = true;
      }
      break;
    }
    case 3: {
      int board = readInt(q, kGpibBoard);
      CqvBStr s = readString(q, kResourceText);
      // A negative board number or an empty text makes no filter.
      if (board >= 0 && nonEmpty(s)) {
        check(f.p->SetIntegerProperty(kGpibBoard, board));
        check(f.p->SetStringProperty(kResourceText, s));
        f.copyInteger(q, kGpibSecondary);
        made = true;
      }
      break;
    }
    case 5: {
      CqvBStr s = readString(q, kSerialBinding);
      if (nonEmpty(s)) {
        check(f.p->SetStringProperty(kSerialBinding, s));
        made = true;
      }
      break;
    }
    case 6: {
      CqvBStr s = readString(q, kTcpipHost);
      int isStatic = 0;
      check(q->GetBooleanProperty(kTcpipStatic, &isStatic));
      // Only a host flagged as static gives a filter.
      if (nonEmpty(s) && isStatic) {
        check(f.p->SetStringProperty(kTcpipHost, s));
        check(f.p->SetBooleanProperty(kTcpipStatic, isStatic));
        made = true;
      }
      break;
    }
    default: {
      // Unlike the other branches, missing values here are tolerated: they read as -1 and empty,
      // and give no filter.
      int n = -1;
      if (FAILED(q->GetIntegerProperty(kResourceNumber, &n))) n = -1;
      CqvBStr s;
      if (FAILED(q->GetStringProperty(kResourceText, &s))) s.clear();
      if (n >= 0 && nonEmpty(s)) {
        check(f.p->SetIntegerProperty(kResourceNumber, n));
        check(f.p->SetStringProperty(kResourceText, s));
        made = true;
      }
    }
  }
  if (!made) return;
  check(f.p->SetBooleanProperty(kSimulated, 0));
  check(f.p->SetBooleanProperty(kItemIsDevice, 1));
  check(f.p->SetUnsignedIntegerProperty(kBusType, bus));
  out.push_back(std::move(f));
}

// A simulated query gets no filters. A device query may add a device filter. A board query adds a
// board filter; otherwise a query with kOtherNumber adds one on that number and its text.
// Separately, a service list holding the value 4 adds one filter for it, at most once.
void createMatchFilters(IztSysPropertyBag* q, std::vector<Filter>& out) {
  if (readBool(q, kSimulated)) return;
  const bool device = readBool(q, kItemIsDevice);
  const bool board = readBool(q, kIsBoard);
  if (device) deviceFilter(q, out);
  if (board) {
    Filter f;
    check(f.p->SetBooleanProperty(kSimulated, 0));
    check(f.p->SetBooleanProperty(kIsBoard, 1));
    check(f.p->SetStringProperty(kBoardText, readString(q, kBoardText)));
    f.copyUnsigned(q, kBoardNumber);
    out.push_back(std::move(f));
  } else if (q->HasProperty(kOtherNumber) == S_OK) {
    Filter f;
    check(f.p->SetBooleanProperty(kSimulated, 0));
    check(f.p->SetStringProperty(kOtherText, readString(q, kOtherText)));
    f.copyUnsigned(q, kOtherNumber);
    out.push_back(std::move(f));
  }
  int services = 0;
  if (FAILED(q->GetIntegerProperty(kServiceCount, &services))) services = 0;
  // A missing count means no entries; the scan stops at the first entry equal to 4.
  for (int i = 0; i < services; ++i) {
    unsigned v;
    if (q->GetUnsignedIntegerProperty(kServiceEntry0 + i, &v) == S_OK && v == 4) {
      Filter f;
      check(f.p->SetBooleanProperty(kHasService, 1));
      check(f.p->SetUnsignedIntegerProperty(kServiceEntry0, 4));
      out.push_back(std::move(f));
      break;
    }
  }
}

bool nullGuid(const GUID& g) { return IsEqualGUID(g, GUID{}); }

}  // namespace

// Keys of the index. A value key holds the type and the value; strings are
// folded more coarsely than the case-blind comparison (every non-ASCII
// character alike), so a key never separates two values that compare equal:
// the index proposes candidates and the real comparison decides.
namespace {

// Writes the type as one character followed by the value, so equal values of different types never
// share a key. Returns false for a missing or unreadable property or an unlisted type. key is
// overwritten, not appended to.
bool valueKey(IztSysPropertyBag* b, unsigned tag, std::string& key) {
  ztSysAttributeType type;
  if (FAILED(b->GetPropertyType(tag, &type))) return false;
  key.assign(1, static_cast<char>('0' + type));
  char buf[64];
  switch (type) {
    case ztSysAttrType_Boolean:
    case ztSysAttrType_Integer: {
      int v = 0;
      if (FAILED(type == ztSysAttrType_Boolean ? b->GetBooleanProperty(tag, &v) : b->GetIntegerProperty(tag, &v)))
        return false;
      key += std::to_string(v);
      return true;
    }
    case ztSysAttrType_UnsignedInteger: {
      unsigned v = 0;
      if (FAILED(b->GetUnsignedIntegerProperty(tag, &v))) return false;
      key += std::to_string(v);
      return true;
    }
    case ztSysAttrType_Double: {
      double v = 0;
      if (FAILED(b->GetDoubleProperty(tag, &v))) return false;
      if (v == 0) v = 0;  // -0 and 0 compare equal
      // "%a" prints the double's exact value in hex, so only equal doubles share a key.
      std::snprintf(buf, sizeof buf, "%a", v);
      key += buf;
      return true;
    }
    case ztSysAttrType_Guid: {
      GUID g;
      if (FAILED(b->GetGuidProperty(tag, &g))) return false;
      // The GUID's sixteen raw bytes go into the key unchanged.
      key.append(reinterpret_cast<const char*>(&g), sizeof g);
      return true;
    }
    case ztSysAttrType_String: {
      CqvBStr s;
      if (FAILED(b->GetStringProperty(tag, &s))) return false;
      for (const wchar_t* p = s; p && *p; ++p) {
        const wchar_t c = *p;
        // ASCII capitals are lowered and every non-ASCII character becomes one '\x80' byte, so
        // "Café" and "cafè" share a key and the comparison in tagEqual decides between them.
        key += c < 0x80 ? static_cast<char>(c >= L'A' && c <= L'Z' ? c + 32 : c) : '\x80';
      }
      return true;
    }
    case ztSysAttrType_Timestamp: {
      ztSysAttrTimestamp t;
      if (FAILED(b->GetTimestampProperty(tag, &t))) return false;
      std::snprintf(buf, sizeof buf, "%d/%d/%d/%d/%d/%d", t.year, t.month, t.day, t.hour, t.minute, t.second);
      key += buf;
      return true;
    }
  }
  return false;
}

// The keys under which a bag can match a filter value at tag: the value at
// the tag and, for a family base that is present, at each following index.
template <class F>
void forEachFamilyKey(IztSysPropertyBag* b, unsigned tag, F f) {
  // Same walk as tagEqual: nothing when the tag itself is absent, then indices from 1 up to the
  // first absent one; a present index without a key is skipped and the walk goes on.
  std::string key;
  if (!valueKey(b, tag, key)) return;
  f(key);
  if ((tag & kIndexMask) != 0) return;
  for (unsigned i = 1; i <= kIndexMask; ++i) {
    ztSysAttributeType t;
    if (FAILED(b->GetPropertyType(tag + i, &t))) return;
    if (valueKey(b, tag + i, key)) f(key);
  }
}

// Hashes the GUID's two 64-bit halves mixed into one value.
struct GuidHash {
  std::size_t operator()(const GUID& g) const noexcept {
    std::uint64_t lo, hi;
    std::memcpy(&lo, &g, 8);
    std::memcpy(&hi, reinterpret_cast<const char*>(&g) + 8, 8);
    return std::hash<std::uint64_t>()(lo ^ (hi * 0x9E3779B97F4A7C15ull));
  }
};
struct GuidEqual {
  bool operator()(const GUID& a, const GUID& b) const noexcept { return IsEqualGUID(a, b); }
};

// Sequence numbers of members, ascending: list order.
using Seqs = std::vector<std::uint64_t>;

// Sorted ascending, sequence numbers are in list order; removing duplicates means each member is
// examined once.
void sortUnique(Seqs& s) {
  std::sort(s.begin(), s.end());
  s.erase(std::unique(s.begin(), s.end()), s.end());
}

// Removes only the posting with this sequence number, so other members posted under the same key
// stay.
template <class Map, class Key>
void eraseOne(Map& m, const Key& key, std::uint64_t seq) {
  auto [lo, hi] = m.equal_range(key);
  for (auto it = lo; it != hi; ++it)
    if (it->second == seq) {
      m.erase(it);
      return;
    }
}

}  // namespace

// Members by sequence number (list order) and their postings: by identity
// GUID and, per tag once a filter asked for it, by value key. One posting is
// one node holding a sequence number, so most members cost a handful of
// small allocations.
struct PropertyBagCollection::IdentityIndex {
  // Per member: its bag, whether it is still in the list, and the GUIDs and value keys it was
  // posted under, so clear can take back exactly those postings.
  struct Entry {
    IztSysPropertyBag* bag = nullptr;
    bool live = false;
    std::vector<GUID> guids;
    std::vector<std::pair<unsigned, std::string>> values;
  };
  using ValuePostings = std::unordered_multimap<std::string, std::uint64_t>;

  // A removed member stays as a dead hole, so the sequence numbers of later members never move.
  std::vector<Entry> entries;  // index: sequence number
  std::size_t live = 0;
  // A multimap, because the same bag pointer can sit in the list more than once.
  std::unordered_multimap<IztSysPropertyBag*, std::uint64_t> seqOf;
  // Bags whose GUID stage may raise (no expert count, a GUID without its
  // expert name): always examined, so a search fails as before.
  Seqs awkward;
  std::unordered_multimap<GUID, std::uint64_t, GuidHash, GuidEqual> byGuid;
  // Built per tag when a filter first asks for it.
  std::unordered_map<unsigned, ValuePostings> byValue;

  // The last member in list order, or null when there is none.
  const Entry* last() const {
    // Index uses this to check that the index still ends with the list's last bag.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->live) return &*it;
    return nullptr;
  }
  // Removed members leave holes; past a point a rebuild is cheaper.
  bool sparse() const { return entries.size() > 64 && entries.size() - live > live; }

  // Each key goes both into the tag's postings and into the entry, which clear needs.
  void indexValues(std::uint64_t seq, Entry& e, unsigned tag, ValuePostings& postings) {
    forEachFamilyKey(e.bag, tag, [&](const std::string& key) {
      postings.emplace(key, seq);
      e.values.emplace_back(tag, key);
    });
  }

  // Sequence numbers are handed out in order of addition, so they follow list order as long as
  // bags are only appended.
  void add(IztSysPropertyBag* bag) {
    const std::uint64_t seq = entries.size();
    entries.emplace_back();
    Entry& e = entries.back();
    e.bag = bag;
    e.live = true;
    ++live;
    seqOf.emplace(bag, seq);
    fill(seq, e);
  }

  void fill(std::uint64_t seq, Entry& e) {
    if (!e.bag) return;
    int m = 0;
    // A count that cannot be read leaves m at 0 and marks the member awkward, as does a posted
    // GUID whose expert name is not a string. Awkward members stay sorted in awkward and are
    // examined by every GUID-stage search.
    bool odd = FAILED(e.bag->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &m));
    for (int j = 0; j < m; ++j) {
      GUID g;
      if (FAILED(e.bag->GetGuidProperty(ztSysAttrTag_DriverGuid0 + j, &g)) || nullGuid(g)) continue;
      ztSysAttributeType t;
      if (FAILED(e.bag->GetPropertyType(ztSysAttrTag_DriverExpertName0 + j, &t)) || t != ztSysAttrType_String)
        odd = true;
      e.guids.push_back(g);
      byGuid.emplace(g, seq);
    }
    if (odd) awkward.insert(std::lower_bound(awkward.begin(), awkward.end(), seq), seq);
    // Tags whose postings already exist get this member's keys too, so postings built on demand
    // stay complete.
    for (auto& [tag, postings] : byValue) indexValues(seq, e, tag, postings);
  }

  // Takes back every posting fill made for this member.
  void clear(std::uint64_t seq, Entry& e) {
    for (const GUID& g : e.guids) eraseOne(byGuid, g, seq);
    for (const auto& [tag, k] : e.values) eraseOne(byValue[tag], k, seq);
    e.guids.clear();
    e.values.clear();
    auto it = std::lower_bound(awkward.begin(), awkward.end(), seq);
    if (it != awkward.end() && *it == seq) awkward.erase(it);
  }

  // Drops the member with the lowest sequence number for this pointer, matching RemovePropertyBag,
  // which erases the first occurrence in the list; the entry stays as a hole. An unknown pointer
  // changes nothing.
  void remove(IztSysPropertyBag* bag) {
    auto [lo, hi] = seqOf.equal_range(bag);
    auto first = lo;
    for (auto it = lo; it != hi; ++it)
      if (it->second < first->second) first = it;
    if (first == hi) return;
    Entry& e = entries[first->second];
    clear(first->second, e);
    e.bag = nullptr;
    e.live = false;
    --live;
    seqOf.erase(first);
  }

  // Every entry of the pointer is re-posted, since duplicates share the same bag's content.
  void refresh(IztSysPropertyBag* bag) {
    auto [lo, hi] = seqOf.equal_range(bag);
    for (auto it = lo; it != hi; ++it) {
      Entry& e = entries[it->second];
      clear(it->second, e);
      fill(it->second, e);
    }
  }

  // Built from all live members on first request; fill keeps it current after that.
  const ValuePostings& postings(unsigned tag) {
    auto perTag = byValue.find(tag);
    if (perTag == byValue.end()) {
      perTag = byValue.emplace(tag, ValuePostings()).first;
      for (std::uint64_t seq = 0; seq < entries.size(); ++seq)
        if (entries[seq].live) indexValues(seq, entries[seq], tag, perTag->second);
    }
    return perTag->second;
  }
};

void PropertyBagCollection::IndexDeleter::operator()(IdentityIndex* p) const { delete p; }

// Reused only when its live count equals the list's length and its last live member is the list's
// last bag; otherwise it is rebuilt from the list in order. A rebuild can throw, and the callers
// catch it.
PropertyBagCollection::IdentityIndex& PropertyBagCollection::Index() {
  const BagList& bags = *this;
  if (index_ && index_->live == bags.size() && (bags.empty() || index_->last()->bag == bags.back())) return *index_;
  index_.reset(new IdentityIndex);
  index_->entries.reserve(bags.size());
  for (IztSysPropertyBag* b : bags) index_->add(b);
  return *index_;
}

void PropertyBagCollection::IndexAppend(IztSysPropertyBag* bag) {
  // Only an index that followed the list so far; else the next use rebuilds.
  if (index_ && index_->live + 1 == static_cast<const BagList&>(*this).size()) index_->add(bag);
}

void PropertyBagCollection::IndexRemove(IztSysPropertyBag* bag) {
  if (!index_) return;
  index_->remove(bag);
  // Example: with 100 entries and 40 live, the 60 holes outnumber the live members and the index
  // is dropped; with 64 entries or fewer it is kept however many are holes.
  if (index_->sparse()) index_.reset();
}

void PropertyBagCollection::IndexRefresh(IztSysPropertyBag* bag) {
  if (index_) index_->refresh(bag);
}

// Falls back to a linear scan of the list when building the index fails.
bool PropertyBagCollection::IsMember(IztSysPropertyBag* bag) {
  try {
    return Index().seqOf.count(bag) != 0;
  } catch (...) {
    index_.reset();
  }
  for (IztSysPropertyBag* b : static_cast<const BagList&>(*this))
    if (b == bag) return true;
  return false;
}

// After the collection changed a member: its index keys follow.
void PropertyBagCollection::ContentChanged(IztSysPropertyBag* bag) {
  try {
    IndexRefresh(bag);
  } catch (...) {
    index_.reset();
  }
}

// Returns 1 when identity makes the member the query's item, 0 when identity says nothing, and -1
// when it conflicts. Under policy 0 any GUID shared with the query gives 1. Other policies also
// look up each expert's name in nameMap, where the same name with another GUID gives -1; policy 1
// stops at the first agreeing name, policy 2 checks every expert. Example under policy 2: query
// A:g1, B:g2 against member A:g1, B:g3 gives 1 at A, then -1 at B. A member without an expert
// count, or under policy 1 or 2 without an expert's name, throws.
int PropertyBagCollection::GuidState(IztSysPropertyBag* b, const std::vector<GUID>& identities,
                                     const std::vector<std::pair<CqvBStr, GUID>>& nameMap) const {
  auto known = [&identities](const GUID& g) {
    for (const GUID& x : identities)
      if (IsEqualGUID(x, g)) return true;
    return false;
  };
  const int m = readInt(b, ztSysAttrTag_NumberOfDrivers);
  int state = 0;
  for (int j = 0; j < m; ++j) {
    GUID g;
    if (FAILED(b->GetGuidProperty(ztSysAttrTag_DriverGuid0 + j, &g)) || nullGuid(g)) continue;
    if (known(g)) {
      state = 1;
      if (policy_ == 0) return 1;
    }
    if (policy_ == 0) continue;
    CqvBStr name = readString(b, ztSysAttrTag_DriverExpertName0 + j);
    const GUID* mapped = nullptr;
    // nameMap holds each name once, case-blind, so at most one entry matches.
    for (auto& [k, v] : nameMap)
      if (qv::dsc::osdep::StringCaseCompare(k, name) == 0) mapped = &v;
    if (!mapped) continue;
    if (!IsEqualGUID(*mapped, g)) return -1;
    state = 1;
    if (policy_ == 1) break;
  }
  return state;
}

// Runs the identity (GUID) stage, then the filter stage, over the index; the member found gets a
// reference for the caller. Values thrown by check inside the lambda are left to QvCatchAll.
HRESULT PropertyBagCollection::FindPropertyBagInternal(IztSysPropertyBag* q, IztSysPropertyBag** found) {
  *found = nullptr;
  return QvCatchAll([&]() -> HRESULT {
    IdentityIndex& index = Index();
    // GUID stage: only members sharing an identity GUID with the query can
    // match it; the others stay candidates unless an expert of the same
    // name gives them another identity.
    const int n = readInt(q, ztSysAttrTag_NumberOfDrivers);
    std::vector<GUID> identities;
    std::vector<std::pair<CqvBStr, GUID>> nameMap;
    for (int i = 0; i < n; ++i) {
      GUID g;
      if (FAILED(q->GetGuidProperty(ztSysAttrTag_DriverGuid0 + i, &g)) || nullGuid(g)) continue;
      // For a repeated expert name, the later GUID replaces the earlier one, so nameMap keeps one
      // entry per name.
      if (policy_ != 0) {
        CqvBStr name = readString(q, ztSysAttrTag_DriverExpertName0 + i);
        bool replaced = false;
        for (auto& [k, v] : nameMap)
          if (!replaced && qv::dsc::osdep::StringCaseCompare(k, name) == 0) v = g, replaced = true;
        if (!replaced) nameMap.emplace_back(std::move(name), g);
      }
      identities.push_back(g);
    }
    if (!identities.empty()) {
      // Awkward members join those posted under a query GUID, so their throwing reads still
      // happen; a query without GUIDs skips this stage.
      Seqs examine = index.awkward;
      for (const GUID& g : identities) {
        auto [lo, hi] = index.byGuid.equal_range(g);
        for (auto it = lo; it != hi; ++it) examine.push_back(it->second);
      }
      sortUnique(examine);
      for (std::uint64_t seq : examine) {
        IztSysPropertyBag* b = index.entries[seq].bag;
        // The first member in list order with state 1 wins; members with 0 or -1 go on to the
        // filter stage, where -1 is then excluded.
        if (GuidState(b, identities, nameMap) == 1) {
          b->AddRef();
          *found = b;
          return S_OK;
        }
      }
    }
    // Filter stage over the remaining candidates, in list order.
    std::vector<Filter> filters;
    createMatchFilters(q, filters);
    // Under policy 2, a query with exactly one expert and no other filter can still match a member
    // with one expert of the same expert and item names.
    if (policy_ == 2 && filters.empty() && n == 1) {
      Filter f;
      check(f.p->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1));
      check(f.p->SetStringProperty(ztSysAttrTag_DriverExpertName0,
                                   readString(q, ztSysAttrTag_DriverExpertName0)));
      check(f.p->SetStringProperty(ztSysAttrTag_DriverItemName0, readString(q, ztSysAttrTag_DriverItemName0)));
      filters.push_back(std::move(f));
    }
    // With no filters, the GUID stage was the only test.
    if (filters.empty()) return ZT_E_NOT_FOUND;
    Seqs examine;
    // Example: if a filter's tags have keys posted 500, 30 and 2 times, the 2 postings are taken,
    // since a member matching the filter in MatchAll mode must carry every one of its keys.
    for (const Filter& f : filters) {
      // The filter's rarest value names every member that can match it.
      IztSysEnumPropertyTag* e = nullptr;
      check(f.p->EnumProperties(&e));
      const IdentityIndex::ValuePostings* best = nullptr;
      std::string bestKey;
      std::size_t bestCount = 0;
      unsigned tag;
      std::string key;
      while (e && e->Next(1, &tag, nullptr) == S_OK) {
        // The key is built from the filter's own value; a tag without a key does not narrow the
        // search.
        if (!valueKey(f.p, tag, key)) continue;
        const IdentityIndex::ValuePostings& p = index.postings(tag);
        const std::size_t count = p.count(key);
        if (!best || count < bestCount) best = &p, bestKey = key, bestCount = count;
      }
      QvSafeRelease(e);
      // No tag gave a key, so this filter narrows nothing: every live member becomes a candidate
      // and the remaining filters need not be looked at.
      if (!best) {
        examine.clear();
        for (std::uint64_t seq = 0; seq < index.entries.size(); ++seq)
          if (index.entries[seq].live) examine.push_back(seq);
        break;
      }
      auto [lo, hi] = best->equal_range(bestKey);
      for (auto it = lo; it != hi; ++it) examine.push_back(it->second);
    }
    sortUnique(examine);
    for (std::uint64_t seq : examine) {
      IztSysPropertyBag* c = index.entries[seq].bag;
      // Members with state 1 would have won the GUID stage and members with -1 belong to another
      // identity, so when the query has GUIDs only state 0 members can match here.
      if (!c || (!identities.empty() && GuidState(c, identities, nameMap) != 0)) continue;
      for (const Filter& f : filters)
        if (DoesPropertyBagMatchFilter(c, ztSysFilterMode_MatchAll, f.p) == S_OK) {
          c->AddRef();
          *found = c;
          return S_OK;
        }
    }
    return ZT_E_NOT_FOUND;
  });
}

// Runs under the lock; lacksExperts is set only on success, to 1 when the found bag lacks some of
// the query's expert names.
HRESULT PropertyBagCollection::FindPropertyBag(IztSysPropertyBag* query, int* lacksExperts,
                                               IztSysPropertyBag** found) {
  if (!query || !found) return E_POINTER;
  *found = nullptr;
  CriticalSectionLock hold(lock_);
  HRESULT hr = FindPropertyBagInternal(query, found);
  if (SUCCEEDED(hr) && lacksExperts) *lacksExperts = BagIncludesAllExperts(query, *found) == S_OK ? 0 : 1;
  return hr;
}

// Any failed search, not only ZT_E_NOT_FOUND, lets the bag in; a bag found to be the same item is
// refused with E_FAIL.
HRESULT PropertyBagCollection::AddPropertyBag(IztSysPropertyBag* bag) {
  if (!bag) return E_POINTER;
  CriticalSectionLock hold(lock_);
  IztSysPropertyBag* found = nullptr;
  if (SUCCEEDED(FindPropertyBagInternal(bag, &found))) {
    QvSafeRelease(found);
    return E_FAIL;
  }
  return AddPropertyBagInternal(bag);
}

// S_OK when every expert name in a is non-empty and equals, case-blind, one of the first m names
// of b. A null b, a b without a positive count, or an empty name in a gives S_FALSE; an a with no
// experts gives S_OK. A missing count or name in a throws, and that error is returned.
HRESULT PropertyBagCollection::BagIncludesAllExperts(IztSysPropertyBag* a, IztSysPropertyBag* b) {
  try {
    const int n = readInt(a, ztSysAttrTag_NumberOfDrivers);
    int m = 0;
    const bool bHas = b && SUCCEEDED(b->GetIntegerProperty(ztSysAttrTag_NumberOfDrivers, &m)) && m > 0;
    for (int i = 0; i < n; ++i) {
      CqvBStr name = readString(a, ztSysAttrTag_DriverExpertName0 + i);
      bool pass = false;
      for (int j = 0; bHas && nonEmpty(name) && j < m && !pass; ++j) {
        CqvBStr other;
        if (SUCCEEDED(b->GetStringProperty(ztSysAttrTag_DriverExpertName0 + j, &other)))
          pass = qv::dsc::osdep::StringCaseCompare(name, other) == 0;
      }
      if (!pass) return S_FALSE;
    }
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
