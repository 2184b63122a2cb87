// Resource-name lists for the environment's VISA resource-name controls:
// per-target cache of VISA finds, filtered by the control's query settings.
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "KwBinding.h"
#include "visa.h"

// Services of newer VISA libraries; either may be missing.
extern "C" {
// Weak declarations: when the loaded VISA library lacks a symbol, its address is null, and
// LoadQvVisaServicesIfNeeded tests for that.
ViStatus visaMatchRsrcExpr(ViSession rm, const char *expression, const char *rsrcName, ViUInt16 *hasAttr)
    __attribute__((weak));
int visaIsRsrcExprRemote(const char *expression, char *host, const char **rest) __attribute__((weak));
}

namespace ioctl {

namespace {

constexpr ViAttr kAttrConfigChanged = 0x3FFF018F;  // RM: configuration file changed since last asked
constexpr ViAttr kAttrFindMode = 0x3FFF0190;       // RM: alias handling of viFindRsrc
constexpr const char *kFilterFile = "/Library/Application Support/Corvane/QV-VISA/Questra/8.0/VisaKwFilter.rsc";

// Results of the exports.
enum : int32_t { kOk = 0, kBadArg = 1, kSessionsBusy = 2, kNotLocal = 4, kNoRsrcMgr = 4, kNoMemory = 6, kNoTarget = 7 };

// Slot attribute values the environment defines.
constexpr uint32_t kOpenSessionMark = 1123;
// Slot ids written by the list builders: list end and continuation for name lists, kIdMenuFilter
// for the menu item.
constexpr uint32_t kIdListEnd = 0xFFFFFFFF;
constexpr uint32_t kIdListMore = 3;
constexpr uint32_t kIdMenuFilter = 4;

// A name handle holds a 32-bit length and 256 bytes; names are cut to 255.
constexpr size_t kNameHandleSize = 260;
constexpr size_t kMaxName = 255;

// One found resource. name is the expanded resource name and alias its configured alias, or empty.
// present is false for aliases that the plain find did not report.
struct tResourceAliasPair {
  std::string name;
  std::string alias;
  bool present;
};
// Results of one viFindRsrc expression, kept until a refresh clears them.
struct tQueryResults {
  std::string expression;
  std::vector<tResourceAliasPair> results;
};
// Cache entry for one target host: its queries and the open-session names last reported for it.
struct tSystemResources {
  std::string host;
  std::vector<tQueryResults> queries;
  std::vector<std::string> openSessions;
};

std::list<tSystemResources> *s_lSystemResourcePairs = new std::list<tSystemResources>;
// Session of the default resource manager. It is 0 while closed, opened on demand by buildNames,
// and closed when the cache empties or at unload.
ViSession s_defaultRM = 0;

using MatchFn = decltype(&visaMatchRsrcExpr);
using RemoteFn = decltype(&visaIsRsrcExprRemote);
bool s_servicesLoaded = false;
MatchFn s_match = nullptr;
RemoteFn s_isRemote = nullptr;

// Resolved once; later calls reuse s_match and s_isRemote.
void LoadQvVisaServicesIfNeeded() {
  if (s_servicesLoaded) return;
  s_match = &visaMatchRsrcExpr ? visaMatchRsrcExpr : nullptr;
  s_isRemote = &visaIsRsrcExprRemote ? visaIsRsrcExprRemote : nullptr;
  s_servicesLoaded = true;
}

// Length-prefixed attribute name.
struct PStr {
  // Byte 0 holds the length. The names passed here are literals of at most 15 characters.
  unsigned char bytes[64];
  explicit PStr(const char *s) {
    size_t n = strlen(s);
    bytes[0] = static_cast<unsigned char>(n);
    memcpy(bytes + 1, s, n);
  }
  operator const unsigned char *() const { return bytes; }
};

std::string textOf(LStrHandle h) {
  // Null handles and non-positive counts read as empty text.
  if (!h || !*h || (*h)->cnt <= 0) return "";
  return std::string(reinterpret_cast<const char *>((*h)->str), static_cast<size_t>((*h)->cnt));
}

// Reads a text attribute; false when the read fails or the text is longer
// than limit. An attribute without value reads as empty.
bool readText(void *container, const char *name, size_t limit, std::string &out, int32_t *err = nullptr) {
  LStrHandle h = nullptr;
  int32_t st = KwVariantPStrGetStringAttr(container, PStr(name), &h);
  if (err) *err = st;
  if (st != 0) return false;
  out = textOf(h);
  // The environment's handle is disposed before the length check, so an overlong text also frees
  // it.
  if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
  return out.size() <= limit;
}

// The target URL of the application; false on error or without a handle.
bool readTargetURL(uint32_t appRef, std::string &host, int32_t *err = nullptr) {
  LStrHandle h = nullptr;
  int32_t st = TargetURL(appRef, &h);
  if (err) *err = st;
  if (st != 0 || !h) return false;
  host = textOf(h);
  DSDisposeHandle(reinterpret_cast<UHandle>(h));
  return true;
}

bool isLocal(const std::string &host) { return host.empty() || host == "localhost" || host == "127.0.0.1"; }

bool contains(const std::string &s, char c) { return s.find(c) != std::string::npos; }

ViStatus InitializeRsrcMgr() { return viOpenDefaultRM(&s_defaultRM); }

ViStatus CleanupRsrcMgr() {
  // Closing twice is answered with a warning, and viClose is not called.
  if (!s_defaultRM) return VI_WARN_NULL_OBJECT;
  ViStatus st = viClose(s_defaultRM);
  s_defaultRM = 0;
  return st;
}

tSystemResources *FindSystem(const std::string &host) {
  for (auto &s : *s_lSystemResourcePairs)
    if (s.host == host) return &s;
  return nullptr;
}

// Returns a reference into a std::list, which stays valid while other hosts are added.
tSystemResources &FindOrAddSystem(const std::string &host) {
  if (tSystemResources *s = FindSystem(host)) return *s;
  s_lSystemResourcePairs->push_back(tSystemResources{host, {}, {}});
  return s_lSystemResourcePairs->back();
}

// Special expressions are queried as they stand; the others share one "?*"
// query that is filtered afterwards.
bool isSpecial(const std::string &expr) { return !s_match || contains(expr, '/') || contains(expr, '{'); }

// Two plain expressions share one cached "?*" query. A special expression matches only a query
// with its exact text, and without the match service every expression is special.
tQueryResults *FindCompatibleQuery(tSystemResources &sys, const std::string &expr) {
  for (auto &q : sys.queries)
    if ((!isSpecial(q.expression) && !isSpecial(expr)) || q.expression == expr) return &q;
  return nullptr;
}

// Empty when the remote service is missing or says the text names no remote host.
std::string GetMachineFromResourceOrExpression(const std::string &text) {
  if (!s_isRemote) return "";
  // The service copies the host without a bound: room for the whole text.
  std::vector<char> host(text.size() + 1, 0);
  const char *rest = nullptr;
  if (!s_isRemote(text.c_str(), host.data(), &rest)) return "";
  return host.data();
}

ViStatus GetResourceNameAliasPairs(const std::string &expr, std::vector<tResourceAliasPair> &pairs) {
  pairs.clear();
  ViFindList list = 0;
  ViUInt32 count = 0;
  char name[256] = "";
  // The first find returns the count and the first name; viFindNext supplies each name after it.
  const ViStatus first = viFindRsrc(s_defaultRM, expr.c_str(), &list, &count, name);
  if (first < VI_SUCCESS) return first;
  for (ViUInt32 i = 0; i < count; ++i) {
    // A failed step ends the list early, and the pairs gathered so far are kept.
    if (i > 0 && viFindNext(list, name) < VI_SUCCESS) break;
    char alias[256] = "";
    ViUInt16 type = 0, num = 0;
    // The last argument receives the alias, which stays empty when none is configured.
    viParseRsrcEx(s_defaultRM, name, &type, &num, nullptr, nullptr, alias);
    pairs.push_back({name, alias, true});
  }
  viClose(list);
  // Expressions containing '{' stop after the present resources.
  if (contains(expr, '{')) return first;

  // Configured aliases of resources that are not present.
  if (viSetAttribute(s_defaultRM, kAttrFindMode, 3) != VI_SUCCESS) return first;
  // The second find runs under the find mode just set. The end of the function restores mode 0
  // whatever the outcome.
  list = 0;
  count = 0;
  if (viFindRsrc(s_defaultRM, "?*", &list, &count, name) >= VI_SUCCESS) {
    const auto slashes = std::count(expr.begin(), expr.end(), '/');
    // Hosts are compared only for an expression with one or three slashes; the expanded name's
    // host must then equal the expression's host.
    const bool hostCheck = slashes == 1 || slashes == 3;
    const std::string exprHost = hostCheck ? GetMachineFromResourceOrExpression(expr) : "";
    // The aliases collected so far, looked up per name at constant cost.
    std::unordered_set<std::string> aliases;
    for (const auto &p : pairs) aliases.insert(p.alias);
    for (ViUInt32 i = 0; i < count; ++i) {
      if (i > 0 && viFindNext(list, name) < VI_SUCCESS) break;
      char expanded[256] = "";
      ViUInt16 type = 0, num = 0;
      viParseRsrcEx(s_defaultRM, name, &type, &num, nullptr, expanded, nullptr);
      if (hostCheck && GetMachineFromResourceOrExpression(expanded) != exprHost) continue;
      // Names that have no expanded form are skipped.
      if (!*expanded) continue;
      // insert fails for an alias already listed, so a resource from the first find is not added
      // twice.
      if (!aliases.insert(name).second) continue;
      // Here name is the alias and expanded is the resource name, the reverse of the first loop's
      // roles.
      pairs.push_back({expanded, name, false});
    }
  }
  viClose(list);
  viSetAttribute(s_defaultRM, kAttrFindMode, 0);
  return first;
}

bool FindVisaKwFilterRsc() {
  // The filter file is checked once per process, so later changes to it are not seen.
  static const bool exists = [] {
    struct stat st;
    return ::stat(kFilterFile, &st) == 0;
  }();
  return exists;
}

void CleanupForTarget(uint32_t appRef) {
  std::string host;
  if (!readTargetURL(appRef, host)) return;
  // Drops every cached query and open-session name of the host. The manager session closes once no
  // host remains.
  s_lSystemResourcePairs->remove_if([&](const tSystemResources &s) { return s.host == host; });
  if (s_lSystemResourcePairs->empty()) CleanupRsrcMgr();
}

// Reason 2: "visaQueryExpr" follows the query parts of the control.
void recomposeExpression(void *ctl) {
  std::string intf, attr, cls, classString, expr, prefix;
  if (!readText(ctl, "visaQueryIntf", 255, intf) || !readText(ctl, "visaQueryAttr", 255, attr) ||
      !readText(ctl, "typeClass", 255, cls) || !readText(ctl, "classString", 255, classString) ||
      !readText(ctl, "visaQueryExpr", 767, expr) || !readText(ctl, "visaQueryPrefix", 255, prefix))
    return;
  // Example: with typeClass "Instr", visaQueryIntf "B", prefix "A" and visaQueryAttr "C", the
  // result is "ABC". With visaQueryIntf "?*", or any other class, classString takes the middle
  // place.
  const std::string &middle = (cls == "Instr" && intf != "?*") ? intf : classString;
  const std::string composed = prefix + middle + attr;
  if (composed == expr) return;
  // Handle layout: a 32-bit count followed by the bytes, with no terminator.
  UHandle h = DSNewHandle(sizeof(int32_t) + composed.size());
  if (!h) return;
  auto *l = reinterpret_cast<LStr *>(*h);
  l->cnt = static_cast<int32_t>(composed.size());
  memcpy(l->str, composed.data(), composed.size());
  KwVariantPStrSetStringAttr(ctl, PStr("visaQueryExpr"), reinterpret_cast<LStrHandle>(h));
  DSDisposeHandle(h);
}

// Replaces the cached open-session names with the environment's answer.
int32_t refreshOpenSessions(uint32_t appRef, int32_t reason, tSystemResources &sys) {
  static const PStr kVisa("VISA");
  UHandle list = nullptr;
  int32_t st = GetIOControlOpenSessions(appRef, kVisa, 0, reason, &list);
  // A busy answer is passed up so that buildNames stops. Any other failure keeps the names cached
  // before.
  if (st == kSessionsBusy) return st;
  if (st != 0) return kOk;  // keep the names cached before
  sys.openSessions.clear();
  if (!list || !*list) return kOk;
  int32_t n = 0;
  // List layout: a 32-bit count at the start, then one 8-byte handle slot per entry from offset 8.
  memcpy(&n, *list, sizeof n);
  for (int32_t i = 0; i < n; ++i) {
    LStrHandle t = nullptr;
    memcpy(&t, *list + 8 + 8 * static_cast<size_t>(i), sizeof t);
    if (!t) continue;
    std::string name = textOf(t);
    // Names are cut to 255 bytes, the most writeList can store.
    if (name.size() > kMaxName) name.resize(kMaxName);
    sys.openSessions.push_back(std::move(name));
    DSDisposeHandle(reinterpret_cast<UHandle>(t));
  }
  DSDisposeHandle(list);
  return kOk;
}

std::vector<std::string> namesFromResults(const tQueryResults &q, const std::string &expr, uint32_t mode) {
  std::vector<std::string> names;
  // Example: the default mode 18 is 0x12, so low is 2 and high is 0x10. Absent pairs are skipped,
  // pairs without an alias are kept, and an alias, when present, is shown in place of the name.
  const uint32_t low = mode & 0xF, high = mode & 0xF0;
  const size_t exprSlash = expr.rfind('/');
  const std::string exprTail = exprSlash == std::string::npos ? expr : expr.substr(exprSlash + 1);
  for (const auto &p : q.results) {
    if (low == 2 && !p.present) continue;
    // Low value 4 lists each pair that has an alias by that alias, without the match filter.
    if (low == 4 && !p.alias.empty()) {
      names.push_back(p.alias);
      continue;
    }
    if (high == 0 && p.alias.empty()) continue;
    // Only the parts after the last '/' of the expression and of the name are matched, so a host
    // prefix plays no part.
    if (s_match) {
      const size_t slash = p.name.rfind('/');
      const std::string tail = slash == std::string::npos ? p.name : p.name.substr(slash + 1);
      ViUInt16 hasAttr = 0;
      if (s_match(s_defaultRM, exprTail.c_str(), tail.c_str(), &hasAttr) < VI_SUCCESS) continue;
    }
    names.push_back(low != 0 && !p.alias.empty() ? p.alias : p.name);
  }
  return names;
}

// Slot i lies after the 8-byte header, at 8 bytes per slot.
void *slotAt(UHandle list, size_t i) { return *list + 8 + 8 * i; }

void setCount(UHandle list, int32_t n) { memcpy(*list, &n, sizeof n); }

int32_t writeList(const std::vector<std::string> &names, const std::vector<std::string> &open, UHandle *out) {
  static const PStr kN("n"), kG("g"), kId("id");
  const size_t n = names.size();
  // An empty result is a single continuation slot: 16 bytes with count 1.
  if (n == 0) {
    UHandle list = DSNewHClr(16);
    if (!list) return kNoMemory;
    setCount(list, 1);
    if (KwVariantPStrSetUI32Attr(slotAt(list, 0), kId, kIdListMore) != 0) {
      DSDisposeHandle(list);
      return kNoTarget;
    }
    *out = list;
    return kOk;
  }
  // Room for n names plus the end and continuation slots: 8 + 8 × (n + 2) bytes. For 3 names this
  // is 48 bytes, with a final count of 5.
  UHandle list = DSNewHClr(8 * n + 24);
  if (!list) return kNoMemory;
  setCount(list, 0);
  // One 260-byte handle is reused for every name, and its count is rewritten each time.
  UHandle text = DSNewHandle(kNameHandleSize);
  if (!text) {
    DSDisposeHandle(list);
    return kNoMemory;
  }
  int32_t result = kOk;
  for (size_t i = 0; i < n && result == kOk; ++i) {
    const size_t len = std::min(names[i].size(), kMaxName);
    auto *l = reinterpret_cast<LStr *>(*text);
    l->cnt = static_cast<int32_t>(len);
    memcpy(l->str, names[i].data(), len);
    // The count is raised to include slot i before that slot is written.
    setCount(list, static_cast<int32_t>(i + 1));
    if (KwVariantPStrSetStringAttr(slotAt(list, i), kN, reinterpret_cast<LStrHandle>(text)) != 0) {
      result = kNoMemory;
      break;
    }
    // A name that matches an open session is marked with kOpenSessionMark in its slot.
    if (std::find(open.begin(), open.end(), names[i]) != open.end())
      KwVariantPStrSetUI32Attr(slotAt(list, i), kG, kOpenSessionMark);
  }
  DSDisposeHandle(text);
  if (result != kOk) {
    DSDisposeHandle(list);
    return result;
  }
  // Slots n and n+1 close the list with the end and continuation ids.
  KwVariantPStrSetUI32Attr(slotAt(list, n), kId, kIdListEnd);
  KwVariantPStrSetUI32Attr(slotAt(list, n + 1), kId, kIdListMore);
  setCount(list, static_cast<int32_t>(n + 2));
  *out = list;
  return kOk;
}

int32_t buildNames(uint32_t appRef, uint64_t *count, UHandle *out, void *ctl, int32_t reason) {
  std::string host;
  if (!readTargetURL(appRef, host)) return kNoTarget;
  const bool local = isLocal(host);
  if (!s_defaultRM && InitializeRsrcMgr() < VI_SUCCESS) return kNoRsrcMgr;
  LoadQvVisaServicesIfNeeded();

  // Reason 2 recomposes the expression. If the host has no cache yet, it returns success with
  // *count 0 and the list null.
  if (reason == 2) {
    recomposeExpression(ctl);
    if (!FindSystem(host)) return kOk;
  }

  bool refresh = reason == 1;
  if (local) {
    // If reading the change flag fails, refresh is left as it was. Remote hosts are never asked.
    ViUInt16 changed = 1;
    if (viGetAttribute(s_defaultRM, kAttrConfigChanged, &changed) >= VI_SUCCESS && changed) refresh = true;
  }
  if (refresh) {
    // A refresh is passed on as reason 1 and clears the host's cached queries.
    reason = 1;
    if (tSystemResources *s = FindSystem(host)) s->queries.clear();
  }

  std::string classString, expr;
  if (!readText(ctl, "classString", 255, classString)) return kNoTarget;
  // A missing or overlong expression, or "?*", falls back to the class string. A mode that cannot
  // be read counts as 18.
  if (!readText(ctl, "visaQueryExpr", 1023, expr) || expr == "?*") expr = classString;
  uint32_t mode = 18;
  if (KwVariantPStrGetUI32Attr(ctl, PStr("visaRsrcMode"), &mode) != 0) mode = 18;

  tSystemResources &sys = FindOrAddSystem(host);
  if (refreshOpenSessions(appRef, reason, sys) == kSessionsBusy) return kSessionsBusy;

  tQueryResults *q = FindCompatibleQuery(sys, expr);
  // Remote hosts are served only from the cache; a local miss runs a new find.
  if (!q && local) {
    std::string queried = expr;
    // Plain expressions are queried as "?*" and filtered afterwards by namesFromResults.
    if (s_match && (expr.empty() || (!contains(expr, '/') && !contains(expr, '{')))) queried = "?*";
    std::vector<tResourceAliasPair> pairs;
    const ViStatus st = GetResourceNameAliasPairs(queried, pairs);
    // Results replace a cached query with the same text, so the cache holds one entry per queried
    // expression.
    auto same = std::find_if(sys.queries.begin(), sys.queries.end(),
                             [&](const tQueryResults &r) { return r.expression == queried; });
    if (same != sys.queries.end())
      same->results = std::move(pairs);
    else
      sys.queries.push_back({queried, std::move(pairs)});
    // A failed find is still stored, but its results are not used this time.
    if (st >= VI_SUCCESS) q = FindCompatibleQuery(sys, expr);
  }

  std::vector<std::string> names;
  if (q) names = namesFromResults(*q, expr, mode);
  // Open sessions are listed even when no find result applies; sort and unique then drop the
  // duplicates.
  names.insert(names.end(), sys.openSessions.begin(), sys.openSessions.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  const int32_t result = writeList(names, sys.openSessions, out);
  if (result == kOk) {
    int32_t n = 0;
    // The count read back is the number of slots writeList wrote, the two closing slots included.
    memcpy(&n, **out, sizeof n);
    *count = static_cast<uint64_t>(n);
  }
  return result;
}

// Closes the session of the default resource manager when the plug-in goes.
struct Unload {
  // Runs at static destruction and closes the session if it is still open.
  ~Unload() { CleanupRsrcMgr(); }
} s_unload;

}  // namespace

}  // namespace ioctl

using namespace ioctl;

extern "C" {

QV_EXPORT int32_t GetIOControlNames(uint32_t appRef, void *, uint64_t *count, UHandle *list, void *ctl,
                                    int32_t reason) {
  // Outputs are reset first, so every failure leaves count 0 and list null.
  if (!count || !list) return kBadArg;
  *count = 0;
  *list = nullptr;
  // No exception may cross the C boundary; any exception is reported as kNoMemory.
  try {
    return buildNames(appRef, count, list, ctl, reason);
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  } catch (...) {
    return kNoMemory;
  }
}

QV_EXPORT int32_t GetIOControlRtClickMenuItems(uint32_t appRef, void *, void *, void *ctl, void *, int32_t flags,
                                               UHandle *menu) {
  if (!menu) return kBadArg;
  // Menu items are built only when some bit of 0xA is set and no bit of 0x5 is.
  if (!(flags & 0xA) || (flags & 0x5)) return kOk;
  try {
    std::string cls;
    int32_t err = 0;
    if (!readText(ctl, "typeClass", 255, cls, &err)) return err != 0 ? err : kBadArg;
    if (cls.find("Event") != std::string::npos) return kOk;
    // Starts with room for the header and two slots, and is shrunk to one slot before returning.
    UHandle list = DSNewHClr(24);
    if (!list) return kNoMemory;
    setCount(list, 2);
    *menu = list;
    int32_t items = 0;
    if (FindVisaKwFilterRsc()) {
      KwVariantPStrSetUI32Attr(slotAt(list, 0), PStr("id"), kIdMenuFilter);
      std::string host;
      if (!readTargetURL(appRef, host, &err)) return err != 0 ? err : kNoTarget;
      err = KwVariantPStrSetUI32Attr(ctl, PStr("isRTContext"), isLocal(host) ? 0 : 1);
      if (err != 0) return err;
      items = 1;
    }
    // Shrinks the list to the header and one slot. The count is 1 with the filter item, otherwise
    // 0.
    DSSetHandleSize(list, 16);
    setCount(list, items);
    return kOk;
  } catch (...) {
    return kNoMemory;
  }
}

// Cleanup errors are swallowed; the environment always receives kOk.
QV_EXPORT int32_t ReleasingIOControlNameList(uint32_t appRef) {
  try {
    CleanupForTarget(appRef);
  } catch (...) {
  }
  return kOk;
}

// Releasing an application reference drops its cache, just as releasing the name list does.
QV_EXPORT int32_t ReleasingAppRef(uint32_t appRef) { return ReleasingIOControlNameList(appRef); }

QV_EXPORT int32_t GetInfo(uint32_t appRef, void *, void *, void *, int32_t kind) {
  // Only kind 1 is answered; any other kind reports kNotLocal.
  if (kind != 1) return kNotLocal;
  try {
    std::string host;
    if (!readTargetURL(appRef, host)) return kNoTarget;
    return isLocal(host) ? kOk : kNotLocal;
  } catch (...) {
    return kNoTarget;
  }
}

}  // extern "C"
