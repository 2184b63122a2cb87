// The environment's run-time functions over plain heap blocks and maps.
#include <qv/testing/doubles/questra/questra_host.h>

#include "qv/platform/cfhost/hostbundle.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#ifndef QUESTRA_BUNDLE_ID
// The bundle identifier the double declares when the build does not define QUESTRA_BUNDLE_ID
// itself.
#define QUESTRA_BUNDLE_ID "com.corvane.questra"
#endif

namespace questra {

// A text attribute can exist without a value (nullopt), which Get answers with a null handle;
// numbers sit in a separate map, so one name can hold both a text and a number.
struct Container {
  std::map<std::string, std::optional<std::string>> texts;
  std::map<std::string, uint32_t> numbers;
};

namespace {

// Guards the application table, call counts, alerts, handle counters, the test-container registry
// and, through resolve, the creation of slot containers.
std::mutex gMutex;
struct App {
  std::optional<std::string> url;
  std::vector<std::string> sessions;
  int32_t sessionsResult = 0;
};
// Keyed by application reference; operator[] in the setters and in GetIOControlOpenSessions
// creates an entry with no URL, no sessions and result 0.
std::map<uint32_t, App> gApps;
std::map<std::string, long> gCalls;
std::vector<std::string> gAlerts;
// Handles allocated minus disposed; gAllocs counts every allocation attempt, refused ones
// included, and gFailFrom is the attempt number from which allocHandle refuses (0: never).
long gLive = 0;
long gAllocs = 0;
long gFailFrom = 0;

void count(const char *fn) {
  std::lock_guard<std::mutex> lock(gMutex);
  ++gCalls[fn];
}

// The first byte is the length and the bytes after it are the text: bytes 3,'a','b','c' give
// "abc"; a null pointer gives an empty name.
std::string pstr(const unsigned char *p) { return p ? std::string(reinterpret_cast<const char *>(p + 1), p[0]) : ""; }

// A handle is two heap blocks, a one-pointer master block and the data it points at; a zero size
// still allocates one data byte.
UHandle allocHandle(size_t size, bool clear) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    ++gAllocs;
    // After failAllocationsAfter(2) with gAllocs at 5, gFailFrom is 7: attempt 6 succeeds and
    // attempt 7 and later return null; a refused attempt raises gAllocs but not gLive.
    if (gFailFrom && gAllocs >= gFailFrom) return nullptr;
    ++gLive;
  }
  auto **h = static_cast<unsigned char **>(malloc(sizeof(unsigned char *)));
  *h = static_cast<unsigned char *>(clear ? calloc(1, size ? size : 1) : malloc(size ? size : 1));
  return h;
}

// Sized exactly 4 + length with no terminator; null when the allocation is refused.
LStrHandle textHandle(const std::string &s) {
  UHandle h = allocHandle(sizeof(int32_t) + s.size(), false);
  if (!h) return nullptr;
  auto *l = reinterpret_cast<LStr *>(*h);
  l->cnt = static_cast<int32_t>(s.size());
  memcpy(l->str, s.data(), s.size());
  return reinterpret_cast<LStrHandle>(h);
}

// Containers of list slots live until the process ends: a list released
// with DSDisposeHandle cannot say which of its slots hold one.
std::vector<std::unique_ptr<Container>> gSlotContainers;

// The container behind a slot's 8 bytes (made on first use).
Container *slotContainer(void *slot, bool create) {
  // The slot's 8 bytes are read as a pointer; lists made with DSNewHClr start zeroed, so their
  // slots begin without a container.
  Container *c = nullptr;
  memcpy(&c, slot, sizeof c);
  // The new container's address is written back into the slot, so later calls on the same slot
  // find it.
  if (!c && create) {
    gSlotContainers.push_back(std::make_unique<Container>());
    c = gSlotContainers.back().get();
    memcpy(slot, &c, sizeof c);
  }
  return c;
}

// A container pointer is either one of ours made by newContainer (tests) or
// a list slot; tests' containers are registered here.
std::map<void *, Container *> gOwn;

// Test containers are matched by address first; any other pointer is read as a slot. Getters pass
// create false so an empty slot answers 1, setters pass true.
Container *resolve(void *p, bool create) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gOwn.find(p);
  if (it != gOwn.end()) return it->second;
  return slotContainer(p, create);
}

}  // namespace

// Registered so resolve takes this address as a test container rather than reading its bytes as a
// slot.
Container *newContainer() {
  auto *c = new Container;
  std::lock_guard<std::mutex> lock(gMutex);
  gOwn[c] = c;
  return c;
}
void deleteContainer(Container *c) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gOwn.erase(c);
  }
  delete c;
}
void setText(Container *c, const std::string &name, const std::string &value) { c->texts[name] = value; }
void setTextNoValue(Container *c, const std::string &name) { c->texts[name] = std::nullopt; }
void setU32(Container *c, const std::string &name, uint32_t value) { c->numbers[name] = value; }
void remove(Container *c, const std::string &name) {
  c->texts.erase(name);
  c->numbers.erase(name);
}
std::string text(Container *c, const std::string &name) {
  auto it = c->texts.find(name);
  return it == c->texts.end() || !it->second ? "<none>" : *it->second;
}
// Widened to 64 bits so -1 cannot be mistaken for any stored 32-bit value.
int64_t u32(Container *c, const std::string &name) {
  auto it = c->numbers.find(name);
  return it == c->numbers.end() ? int64_t{-1} : int64_t{it->second};
}

// A null URL clears the entry's URL, so TargetURL answers 1 for this reference.
void setTargetURL(uint32_t appRef, const char *url) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (url)
    gApps[appRef].url = url;
  else
    gApps[appRef].url.reset();
}
// A non-zero result makes GetIOControlOpenSessions return it without building a list.
void setOpenSessions(uint32_t appRef, const std::vector<std::string> &names, int32_t result) {
  std::lock_guard<std::mutex> lock(gMutex);
  gApps[appRef].sessions = names;
  gApps[appRef].sessionsResult = result;
}

ListView view(UHandle list) {
  ListView v;
  if (!list || !*list) return v;
  memcpy(&v.count, *list, sizeof v.count);
  v.size = malloc_usable_size(*list);
  for (int32_t i = 0; i < v.count; ++i) {
    Slot s;
    if (Container *c = slotContainer(*list + 8 + 8 * i, false)) {
      s.n = text(c, "n");
      s.g = u32(c, "g");
      s.id = u32(c, "id");
    } else {
      s.n = "<none>";
    }
    v.slots.push_back(s);
  }
  return v;
}

// Frees both blocks and lowers the live count without counting a DSDisposeHandle call; the slots'
// containers stay in gSlotContainers.
void disposeList(UHandle list) {
  if (!list) return;
  free(*list);
  free(list);
  std::lock_guard<std::mutex> lock(gMutex);
  --gLive;
}

long liveHandles() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLive;
}
long calls(const std::string &function) {
  std::lock_guard<std::mutex> lock(gMutex);
  return gCalls[function];
}
std::vector<std::string> alerts() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gAlerts;
}
// Relative to the attempts so far: failAllocationsAfter(1) refuses the very next attempt.
void failAllocationsAfter(long n) {
  std::lock_guard<std::mutex> lock(gMutex);
  gFailFrom = n ? gAllocs + n : 0;
}

}  // namespace questra

using namespace questra;

// The bundle identifier this build of the double declares.
QVCF_BUNDLE_IDENTIFIER(QUESTRA_BUNDLE_ID);

extern "C" {


QV_EXPORT void qvcfUserNotificationSink(unsigned, const char *header, const char *message) {
  std::lock_guard<std::mutex> lock(gMutex);
  gAlerts.push_back(std::string(header) + "|" + message);
}

QV_EXPORT UHandle DSNewHandle(size_t size) {
  count("DSNewHandle");
  return allocHandle(size, false);
}
QV_EXPORT UHandle DSNewHClr(size_t size) {
  count("DSNewHClr");
  return allocHandle(size, true);
}
// Only the data block moves; the master pointer stays, so every holder of the handle sees the new
// data. 1 on a null handle, 2 when realloc fails, leaving the old data in place; gLive is
// unchanged.
QV_EXPORT int32_t DSSetHandleSize(UHandle h, size_t size) {
  count("DSSetHandleSize");
  if (!h) return 1;
  void *p = realloc(*h, size ? size : 1);
  if (!p) return 2;
  *h = static_cast<unsigned char *>(p);
  return 0;
}
QV_EXPORT int32_t DSDisposeHandle(UHandle h) {
  count("DSDisposeHandle");
  if (!h) return 1;
  free(*h);
  free(h);
  std::lock_guard<std::mutex> lock(gMutex);
  --gLive;
  return 0;
}

// Missing attribute: 1. An attribute without value answers a null handle.
QV_EXPORT int32_t KwVariantPStrGetStringAttr(void *container, const unsigned char *name, LStrHandle *value) {
  // 1 for an unknown container, a null out-pointer or a missing name; a value-less attribute gives
  // a null handle and 0; 2 when the text allocation is refused.
  count("KwVariantPStrGetStringAttr");
  Container *c = resolve(container, false);
  if (!c || !value) return 1;
  auto it = c->texts.find(pstr(name));
  if (it == c->texts.end()) return 1;
  *value = it->second ? textHandle(*it->second) : nullptr;
  return it->second && !*value ? 2 : 0;
}
// Creates the slot's container on first use and stores cnt bytes from the handle.
QV_EXPORT int32_t KwVariantPStrSetStringAttr(void *container, const unsigned char *name, LStrHandle value) {
  count("KwVariantPStrSetStringAttr");
  Container *c = resolve(container, true);
  if (!c || !value || !*value) return 1;
  c->texts[pstr(name)] = std::string(reinterpret_cast<const char *>((*value)->str), (*value)->cnt);
  return 0;
}
QV_EXPORT int32_t KwVariantPStrGetUI32Attr(void *container, const unsigned char *name, uint32_t *value) {
  count("KwVariantPStrGetUI32Attr");
  Container *c = resolve(container, false);
  if (!c || !value) return 1;
  auto it = c->numbers.find(pstr(name));
  if (it == c->numbers.end()) return 1;
  *value = it->second;
  return 0;
}
// The readonly check looks only at the texts map, so setTextNoValue(c, "readonly") is enough to
// trigger it.
QV_EXPORT int32_t KwVariantPStrSetUI32Attr(void *container, const unsigned char *name, uint32_t value) {
  count("KwVariantPStrSetUI32Attr");
  Container *c = resolve(container, true);
  if (!c) return 1;
  // The double refuses to store on a container named "readonly".
  if (c->texts.count("readonly")) return 5;
  c->numbers[pstr(name)] = value;
  return 0;
}
// The URL is copied under the lock and the handle built after releasing it, since textHandle
// reaches allocHandle, which takes the same non-recursive mutex.
QV_EXPORT int32_t TargetURL(uint32_t appRef, LStrHandle *url) {
  count("TargetURL");
  std::optional<std::string> u;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gApps.find(appRef);
    if (it == gApps.end() || !it->second.url) return 1;
    u = it->second.url;
  }
  *url = textHandle(*u);
  return *url ? 0 : 2;
}
// A list whose slots are text handles of session names.
QV_EXPORT int32_t GetIOControlOpenSessions(uint32_t appRef, const unsigned char *kind, int32_t, int32_t,
                                           UHandle *list) {
  // Each list slot holds a text handle: two names give a zeroed 24-byte block with count 2 in its
  // first 4 bytes. A refused text allocation leaves its slot zero while the count still includes
  // it; 6 when the list itself is refused.
  count("GetIOControlOpenSessions");
  std::vector<std::string> names;
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto &app = gApps[appRef];
    names = app.sessions;
    result = app.sessionsResult;
  }
  // The kind is checked after the app is read, so an unknown reference still gains an entry even
  // when the kind is refused.
  if (pstr(kind) != "VISA") return 1;
  if (result != 0) return result;
  UHandle h = allocHandle(8 + 8 * names.size(), true);
  if (!h) return 6;
  int32_t n = static_cast<int32_t>(names.size());
  memcpy(*h, &n, sizeof n);
  for (size_t i = 0; i < names.size(); ++i) {
    LStrHandle t = textHandle(names[i]);
    if (!t) continue;
    memcpy(*h + 8 + 8 * i, &t, sizeof t);
  }
  *list = h;
  return 0;
}

}  // extern "C"

// C entry points for tests that reach the double by symbol; AlertCount copies the alert list under
// the lock to count it.
extern "C" QV_EXPORT long QuestraHost_Calls(const char *function) { return questra::calls(function); }
extern "C" QV_EXPORT long QuestraHost_AlertCount() { return static_cast<long>(questra::alerts().size()); }
