// Configuration files: a per-process cache of parsed INI files that follows
// each file's modification time, the exported getters, and the aliases of
// visaconf.ini.  The library only reads these files.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "qv/ini/qvini.h"

namespace {

// Root folder that visaFrameworkPath copies out; the configuration and resource files below sit
// under it.
constexpr const char *kRoot = "/Library/Preferences";
constexpr const char *kSection = "VISA-CONFIG";

// The [ALIASES] section of one parsed file, scanned once: lookups by alias
// or by resource cost the same however many aliases the file holds.
struct AliasTable {
  struct Item {
    bool valid = false;
    std::string alias, resource;
  };
  // Taken from NumAliases; a missing, non-numeric or non-positive value gives 0, and items is
  // sized to match.
  ViUInt16 count = 0;       // NumAliases
  // Slot i is filled from the key "Alias<i>"; a missing or malformed item keeps its slot with
  // valid false, so indices still match the file's keys.
  std::vector<Item> items;  // one per index below count
  // Upper-cased name -> first valid index that has it.
  std::unordered_map<std::string, size_t> byAlias, byResource, byResourceAfterVisa;
};

struct IniEntry {
  std::string path;
  // Compared with stat's seconds on every check; a missing file stores 0 here when the check
  // stores.
  ViInt64 mtime = 0;     // seconds, 0 while the file was missing
  ViInt64 mtimeNs = 0;   // sub-second part, so quick rewrites are seen too
  IniHandle ini = nullptr;
  // Shared so a caller can keep using a table after a refresh resets this pointer and disposes the
  // parse.
  std::shared_ptr<const AliasTable> aliases;  // of `ini`, made on first use
};

// The cache lives for the process; it is guarded by a recursive mutex that
// exists before the semaphore lists do (the service start reads settings).
std::recursive_timed_mutex &iniMutex() {
  // Allocated and never deleted, so the mutex is still usable while other statics are being
  // destroyed.
  static auto *m = new std::recursive_timed_mutex;
  return *m;
}
std::vector<IniEntry> &iniFiles() {
  static auto *v = new std::vector<IniEntry>;
  return *v;
}
// Nesting count of suspensions set by qvvisaConfigFileCheckUpdates; while above 0, checks that
// honour suspension report "unchanged" without calling stat.
int gSkipChecks = 0;

// Waits without limit when visaSvcLocalTmo is kVisaWaitForever, else up to that many milliseconds;
// false on timeout. The caller's unique_lock releases the mutex when it goes out of scope.
bool lockIni(std::unique_lock<std::recursive_timed_mutex> &lock) {
  lock = std::unique_lock<std::recursive_timed_mutex>(iniMutex(), std::defer_lock);
  if (visaSvcLocalTmo == kVisaWaitForever) {
    lock.lock();
    return true;
  }
  return lock.try_lock_for(std::chrono::milliseconds(visaSvcLocalTmo));
}

// On failure both parts are zeroed, so callers can treat a time of 0 as "missing".
bool fileTime(const char *path, ViInt64 &sec, ViInt64 &nsec) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    sec = nsec = 0;
    return false;
  }
  sec = st.st_mtim.tv_sec;
  nsec = st.st_mtim.tv_nsec;
  return true;
}

// Linear search on the exact path text, so two spellings of one file make two entries. The
// returned pointer points into the vector and can move on the next creating lookup. Allocation
// failure gives null.
IniEntry *lookupEntry(const char *file, bool create) {
  auto &files = iniFiles();
  for (auto &e : files)
    if (e.path == file) return &e;
  if (!create) return nullptr;
  try {
    IniEntry e;
    e.path = file;
    // Records the current time, so the first refreshEntry sees no change and simply parses the
    // file.
    fileTime(file, e.mtime, e.mtimeNs);
    files.push_back(std::move(e));
    return &files.back();
  } catch (...) {
    return nullptr;
  }
}

// 1 when the file changed since the entry's kept time (or is missing).
int entryUpdated(IniEntry &e, bool store, bool honourSuspension) {
  // Suspended: reports unchanged and leaves the kept time alone.
  if (honourSuspension && gSkipChecks > 0) return 0;
  ViInt64 sec, nsec;
  bool exists = fileTime(e.path.c_str(), sec, nsec);
  // A missing file counts as changed on every check.
  int changed = !exists || sec != e.mtime || nsec != e.mtimeNs;
  if (store) {
    e.mtime = sec;
    e.mtimeNs = nsec;
  }
  return changed;
}

// A change drops the parse and its alias table; any entry without a parse then tries to read the
// file again. A failed read leaves ini null, so the next call retries.
void refreshEntry(IniEntry &e, bool honourSuspension) {
  if (entryUpdated(e, true, honourSuspension) && e.ini) {
    IniDispose(e.ini);
    e.ini = nullptr;
    e.aliases.reset();
  }
  if (e.ini) return;
  IniHandle h = IniNew(0);
  if (!h) return;
  // Quotes around values are removed on reading.
  IniSetReadOptions(h, INI_READ_STRIP_DQUOTES | INI_READ_STRIP_SQUOTES);
  if (IniReadFromFile(h, e.path.c_str()) < 0) {
    IniDispose(h);
    return;
  }
  e.ini = h;
}

// A value as its writer gave it: the configuration writers store texts
// escaped (IniPutString), so the escapes are undone here; a hand-edited value
// with a cut-off escape reads as it stands.
int readText(IniHandle ini, const char *section, const char *key, char *buffer, size_t size) {
  // When the escapes cannot be undone (negative result), the raw text is returned instead; callers
  // take only a result of 1 as a found value.
  const int r = IniGetStringIntoBuffer(ini, section, key, buffer, size);
  return r < 0 ? IniGetRawStringIntoBuffer(ini, section, key, buffer, size) : r;
}

// A null source writes an empty string; a null or zero-sized destination is left untouched.
void copyBounded(char *dest, ViUInt32 size, const char *src) {
  if (!dest || size == 0) return;
  qvvisaCopyString(dest, size, src ? src : "");
}

// Splits an alias item 'alias','resource' into its parts; false when malformed.
bool scanAlias(const char *text, char *alias, char *resource) {
  alias[0] = resource[0] = 0;
  // The widths of 255 fit the 256-byte buffers. For example, 'Dmm','GPIB0::5::INSTR' gives alias
  // Dmm and resource GPIB0::5::INSTR; an empty part makes the scan fail.
  if (sscanf(text, "'%255[^']','%255[^']'", alias, resource) != 2) return false;
  return alias[0] && resource[0];
}

// "visa:/" followed by anything but '/' : the rest, else null.
const char *afterVisaPrefix(const char *s) {
  if (qvvisaStartsWithNoCase(s, "visa:/") && s[6] != '/') return s + 6;
  return nullptr;
}

}  // namespace

void qvvisaCopyString(char *dest, size_t destSize, const char *src) {
  if (!dest || destSize == 0) return;
  // Truncates to destSize-1 bytes: with destSize 4, "abcdef" becomes "abc".
  size_t n = src ? strnlen(src, destSize - 1) : 0;
  if (n) memcpy(dest, src, n);
  dest[n] = 0;
}

bool qvvisaStartsWithNoCase(const char *s, const char *prefix) {
  // Compares only strlen(prefix) characters of s; a null on either side gives false.
  return s && prefix && visaStrnicmp(s, prefix, static_cast<int>(strlen(prefix)));
}

const char *qvvisaConfigPath() { return "/Library/Preferences/QVvisa/visaconf.ini"; }

// Disposes every parse and forgets every entry; alias tables that callers still hold stay alive
// through their shared pointers. A lock timeout does nothing.
void qvvisaDropIniCache() {
  std::unique_lock<std::recursive_timed_mutex> lock;
  if (!lockIni(lock)) return;
  for (auto &e : iniFiles())
    if (e.ini) IniDispose(e.ini);
  iniFiles().clear();
  iniFiles().shrink_to_fit();
}

// Read as signed, then cast: a value of -1 becomes 0xFFFFFFFF, which is kVisaWaitForever.
ViUInt32 qvvisaIniU32(const char *key, ViUInt32 def) {
  ViInt32 v = 0;
  visaGetIniLong(qvvisaConfigPath(), kSection, key, static_cast<ViInt32>(def), &v);
  return static_cast<ViUInt32>(v);
}

ViInt16 qvvisaIniShort(const char *section, const char *key, ViInt16 def) {
  ViInt16 v = 0;
  visaGetIniShort(qvvisaConfigPath(), section, key, def, &v);
  return v;
}

// flag 0 suspends and any other value resumes. The calls nest, and the count never goes below 0. A
// lock timeout drops the request.
void qvvisaConfigFileCheckUpdates(int flag) {
  std::unique_lock<std::recursive_timed_mutex> lock;
  if (!lockIni(lock)) return;
  if (flag == 0) gSkipChecks++;
  else if (gSkipChecks > 0) gSkipChecks--;
}

// Unlike entryUpdated this compares only whole seconds. Null arguments report a change.
int qvvisaConfigFileUpdated(const char *file, int store, int honourSuspension, ViInt64 *keptTime) {
  if (!file || !keptTime) return 1;
  if (honourSuspension && gSkipChecks > 0) return 0;
  ViInt64 sec, nsec;
  bool exists = fileTime(file, sec, nsec);
  int changed = !exists || sec != *keptTime;
  if (store) *keptTime = sec;
  return changed;
}

ViStatus qvvisaLoadRsrcConfigInfo() {
  // The shared word is written only when it exists; then every cached file is rechecked.
  if (visaSharedUnloadCarriols) {
    ViInt16 v = qvvisaIniShort(kSection, "UnloadCarriols", 0);
    *visaSharedUnloadCarriols = static_cast<ViUInt16>(v);
  }
  return visaRefreshIniFiles();
}

// ---------------------------------------------------------------- exported

extern "C" QV_EXPORT ViStatus visaFrameworkPath(char *buffer) {
  // The buffer is taken to hold 1024 bytes.
  if (!buffer) return VI_ERROR_USER_BUF;
  qvvisaCopyString(buffer, 1024, kRoot);
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaConfigIniPath(char *buffer) {
  if (!buffer) return VI_ERROR_USER_BUF;
  qvvisaCopyString(buffer, 1024, qvvisaConfigPath());
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaResourceIdPath(char *buffer) {
  if (!buffer) return VI_ERROR_USER_BUF;
  qvvisaCopyString(buffer, 1024, "/Library/Preferences/QVvisa/visarsrc.xml");
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaGetIniStringIntoBuffer(const char *file, const char *section, const char *key,
                                                         const char *defaultValue, char *buffer, ViUInt32 size) {
  // All three names empty is a request to drop the whole cache, not a lookup.
  if (file && section && key && !*file && !*section && !*key) {
    qvvisaDropIniCache();
    return VI_SUCCESS;
  }
  if (!buffer || size == 0) return VI_ERROR_USER_BUF;
  std::unique_lock<std::recursive_timed_mutex> lock;
  // Null names or a lock timeout still succeed, giving the default.
  if (!file || !section || !key || !lockIni(lock)) {
    copyBounded(buffer, size, defaultValue);
    return VI_SUCCESS;
  }
  IniEntry *e = lookupEntry(file, true);
  if (e) refreshEntry(*e, true);
  // A failed parse, a missing key or an unreadable value all give the default.
  if (!e || !e->ini || readText(e->ini, section, key, buffer, size) != 1) copyBounded(buffer, size, defaultValue);
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaGetIniString(const char *file, const char *section, const char *key,
                                               const char *defaultValue, char *destination) {
  return visaGetIniStringIntoBuffer(file, section, key, defaultValue, destination, 256);
}

extern "C" QV_EXPORT ViStatus visaGetIniLong(const char *file, const char *section, const char *key,
                                             ViInt32 defaultValue, ViInt32 *value) {
  if (!value) return VI_ERROR_USER_BUF;
  char def[32], text[80];
  // The default is passed as text through the string path. The text found is read with strtol, so
  // a value with no leading digits reads as 0, not as the default.
  snprintf(def, sizeof def, "%d", defaultValue);
  ViStatus st = visaGetIniStringIntoBuffer(file, section, key, def, text, sizeof text);
  *value = static_cast<ViInt32>(strtol(text, nullptr, 10));
  return st;
}

extern "C" QV_EXPORT ViStatus visaGetIniShort(const char *file, const char *section, const char *key,
                                              ViInt16 defaultValue, ViInt16 *value) {
  if (!value) return VI_ERROR_USER_BUF;
  char def[32], text[80];
  // Same course as visaGetIniLong, parsed with atoi and narrowed to 16 bits.
  snprintf(def, sizeof def, "%hd", defaultValue);
  ViStatus st = visaGetIniStringIntoBuffer(file, section, key, def, text, sizeof text);
  *value = static_cast<ViInt16>(atoi(text));
  return st;
}

namespace {
// Prefix "Alias" with index 3 gives "Alias3". Returns false for a null prefix or a key that would
// not fit in size-1 characters.
bool indexKey(char *out, size_t size, const char *prefix, ViInt32 index) {
  if (!prefix) return false;
  int n = snprintf(out, size, "%s%d", prefix, index);
  return n > 0 && static_cast<size_t>(n) < size;
}
}  // namespace

extern "C" QV_EXPORT ViStatus visaGetIniIndexLong(const char *file, const char *section, const char *prefix,
                                                  ViInt32 index, ViInt32 defaultValue, ViInt32 *value) {
  char key[128];
  // An unusable key still succeeds, giving the default.
  if (!indexKey(key, sizeof key, prefix, index)) {
    if (value) *value = defaultValue;
    return VI_SUCCESS;
  }
  return visaGetIniLong(file, section, key, defaultValue, value);
}

extern "C" QV_EXPORT ViStatus visaGetIniIndexShort(const char *file, const char *section, const char *prefix,
                                                   ViInt32 index, ViInt16 defaultValue, ViInt16 *value) {
  char key[128];
  if (!indexKey(key, sizeof key, prefix, index)) {
    if (value) *value = defaultValue;
    return VI_SUCCESS;
  }
  return visaGetIniShort(file, section, key, defaultValue, value);
}

extern "C" QV_EXPORT ViStatus visaGetIniIndexStringIntoBuffer(const char *file, const char *section,
                                                              const char *prefix, ViInt32 index,
                                                              const char *defaultValue, char *buffer,
                                                              ViUInt32 size) {
  char key[128];
  if (!indexKey(key, sizeof key, prefix, index)) {
    copyBounded(buffer, size, defaultValue);
    return VI_SUCCESS;
  }
  return visaGetIniStringIntoBuffer(file, section, key, defaultValue, buffer, size);
}

extern "C" QV_EXPORT ViStatus visaGetIniIndexString(const char *file, const char *section, const char *prefix,
                                                    ViInt32 index, const char *defaultValue, char *destination) {
  return visaGetIniIndexStringIntoBuffer(file, section, prefix, index, defaultValue, destination, 256);
}

// Ignores suspension, so every cached file is stat'ed and reread if it changed.
extern "C" QV_EXPORT ViStatus visaRefreshIniFiles(void) {
  std::unique_lock<std::recursive_timed_mutex> lock;
  if (!lockIni(lock)) return VI_ERROR_TMO;
  for (auto &e : iniFiles()) refreshEntry(e, false);
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaGetIniTimestamp(const char *file, ViInt64 *value) {
  if (!file || !value) return VI_ERROR_USER_BUF;
  std::unique_lock<std::recursive_timed_mutex> lock;
  ViInt64 sec = 0, nsec = 0;
  IniEntry *e = nullptr;
  // While checks are suspended, a cached file reports the time kept for it. Otherwise, including
  // after a lock timeout, the file is stat'ed now.
  if (gSkipChecks > 0 && lockIni(lock)) e = lookupEntry(file, false);
  if (e) sec = e->mtime;
  else fileTime(file, sec, nsec);
  *value = sec;
  // A missing file's time of 0 gives VI_ERROR_FILE_ACCESS.
  return sec == 0 ? VI_ERROR_FILE_ACCESS : VI_SUCCESS;
}

// ---------------------------------------------------------------- aliases

namespace {

// All alias lookups compare these upper-cased copies, so matching ignores case.
std::string upper(const char *s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

std::shared_ptr<const AliasTable> buildAliasTable(IniHandle ini) {
  auto t = std::make_shared<AliasTable>();
  char text[1024];
  // The count is read into the first 80 bytes of the buffer.
  if (readText(ini, "ALIASES", "NumAliases", text, 80) != 1) text[0] = 0;
  const ViInt16 n = static_cast<ViInt16>(atoi(text));
  // A negative count such as -3 becomes 0.
  t->count = n > 0 ? static_cast<ViUInt16>(n) : 0;
  t->items.resize(t->count);
  char key[32], a[256], r[256];
  for (size_t i = 0; i < t->count; ++i) {
    snprintf(key, sizeof key, "Alias%zu", i);
    if (readText(ini, "ALIASES", key, text, sizeof text) != 1 || !scanAlias(text, a, r)) continue;
    AliasTable::Item &item = t->items[i];
    item.valid = true;
    item.alias = a;
    item.resource = r;
    // emplace keeps an existing key, so for a duplicate name the lowest index wins.
    t->byAlias.emplace(upper(a), i);
    t->byResource.emplace(upper(r), i);
    if (const char *rest = afterVisaPrefix(r)) t->byResourceAfterVisa.emplace(upper(rest), i);
  }
  return t;
}

// The alias table of visaconf.ini as the cache holds it: the file is checked
// as every read checks it, and scanned again only when it changed.
std::shared_ptr<const AliasTable> aliasTable() {
  // Returned on every failure so callers never get null.
  static const auto empty = std::make_shared<const AliasTable>();
  std::unique_lock<std::recursive_timed_mutex> lock;
  if (!lockIni(lock)) return empty;
  IniEntry *e = lookupEntry(qvvisaConfigPath(), true);
  if (!e) return empty;
  refreshEntry(*e, true);
  if (!e->ini) return empty;
  // Built lazily; refreshEntry resets it when the file changes, so the next call rebuilds it.
  if (!e->aliases) {
    try {
      e->aliases = buildAliasTable(e->ini);
    } catch (...) {
      return empty;
    }
  }
  return e->aliases;
}

}  // namespace

ViStatus qvvisaGetNumAliases(ViUInt16 *count) {
  if (!count) return VI_ERROR_USER_BUF;
  *count = aliasTable()->count;
  return VI_SUCCESS;
}

ViStatus qvvisaGetRsrcFromAlias(const char *alias, char *resource) {
  if (!alias || !resource) return VI_ERROR_INV_RSRC_NAME;
  // This copy keeps the table alive after the lock is released, even if another thread's refresh
  // drops it from the entry.
  const auto t = aliasTable();
  try {
    auto it = t->byAlias.find(upper(alias));
    if (it == t->byAlias.end()) return VI_ERROR_INV_RSRC_NAME;
    // The resource buffer is taken to hold 256 bytes.
    qvvisaCopyString(resource, 256, t->items[it->second].resource.c_str());
    return VI_SUCCESS;
  } catch (...) {
    return VI_ERROR_INV_RSRC_NAME;
  }
}

// An item matches when its resource equals the name, when its resource is
// "visa:/" + the name, or when the name is "visa:/" + its resource; the
// first matching item wins.
ViStatus qvvisaGetAliasFromRsrc(const char *resource, char *alias) {
  if (!resource || !alias) return VI_ERROR_INV_RSRC_NAME;
  const auto t = aliasTable();
  try {
    // The lowest index among all matches wins. Name "GPIB0::5::INSTR" finds an item stored as
    // "visa:/GPIB0::5::INSTR" through byResourceAfterVisa.
    size_t best = SIZE_MAX;
    auto consider = [&best](const std::unordered_map<std::string, size_t> &m, const std::string &key) {
      auto it = m.find(key);
      if (it != m.end() && it->second < best) best = it->second;
    };
    const std::string name = upper(resource);
    consider(t->byResource, name);
    consider(t->byResourceAfterVisa, name);
    if (const char *rest = afterVisaPrefix(resource)) consider(t->byResource, upper(rest));
    if (best == SIZE_MAX) return VI_ERROR_INV_RSRC_NAME;
    qvvisaCopyString(alias, 256, t->items[best].alias.c_str());
    return VI_SUCCESS;
  } catch (...) {
    return VI_ERROR_INV_RSRC_NAME;
  }
}

ViStatus qvvisaGetAliasIndex(ViUInt16 index, char *alias) {
  if (!alias) return VI_ERROR_USER_BUF;
  const auto t = aliasTable();
  // An index past count, or a slot whose item was malformed, is rejected.
  if (index >= t->count || !t->items[index].valid) return VI_ERROR_INV_RSRC_NAME;
  qvvisaCopyString(alias, 256, t->items[index].alias.c_str());
  return VI_SUCCESS;
}

// The resource of alias item `index` (used by the find modes).
ViStatus qvvisaGetAliasItem(ViUInt16 index, char *alias, char *resource) {
  const auto t = aliasTable();
  // Reports VI_ERROR_RSRC_NFOUND here, where qvvisaGetAliasIndex reports VI_ERROR_INV_RSRC_NAME. A
  // null output is skipped by qvvisaCopyString.
  if (index >= t->count || !t->items[index].valid) return VI_ERROR_RSRC_NFOUND;
  qvvisaCopyString(alias, 256, t->items[index].alias.c_str());
  qvvisaCopyString(resource, 256, t->items[index].resource.c_str());
  return VI_SUCCESS;
}
