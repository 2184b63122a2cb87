/*
 * Keeps one parsed INI document per file path in a process-wide cache guarded by a single lock. A
 * cached file is reread whenever it is newer on disk, unless it holds unwritten changes. Callers
 * get handles or strings by path, flag a path with MarkChanged after editing its document through
 * the handle, then call WriteAllChangedIniFiles to save every flagged document and clear its flag.
 * The manager is a lazily created singleton, and its pointer is cleared when that instance is
 * destroyed.
 */
#include "qv/syscfg/experts/builtin/IniFileManager.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "qv/foundation/osdep/Path.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/Tracer.h"

using qv::dsc::NarrowString;
using qv::dsc::WideString;

namespace {
// Cleared by the destructor of the instance it points to, so the next GetSingletonManager call
// builds a fresh manager.
IniFileManager* s_iniManager = nullptr;  // holds no reference
// A function-local static, so the lock is constructed on first use and does not depend on static
// initialization order.
Lumwick::CqvCS& cacheLock() {
  static Lumwick::CqvCS cs;
  return cs;
}
// Scoped guard taken by every public entry point. The private helpers ReadIfNewer and
// GetIniCacheEntry rely on the caller already holding it.
struct Locked {
  Locked() { cacheLock().Lock(); }
  ~Locked() { cacheLock().Unlock(); }
};
// Set on each new document before its first read, so later rereads of that handle use the same
// options.
constexpr int kReadOptions = INI_READ_EMPTY_VALUES | INI_READ_STRIP_DQUOTES;
constexpr int kWriteFlags = 0x2A;  // via a temporary file and rename, " = ", flush to disk
// The pauses around a write pass keep the files' modification times apart
// from other writers' (times are compared in whole seconds).
constexpr auto kWritePause = std::chrono::milliseconds(1000);

void trace(ztTracer::SeverityLevel bit, const std::string& text) {
  if (ztTracer::GetTraceMask() & bit) ztTracer::TraceOutput(' ', text.c_str(), true);
}
}  // namespace

// Creates the instance on the first call, under the cache lock. An allocation failure leaves as a
// thrown E_OUTOFMEMORY HRESULT rather than std::bad_alloc.
Ref<IniFileManager> IniFileManager::GetSingletonManager() {
  Locked l;
  if (!s_iniManager) {
    try {
      s_iniManager = new IniFileManager();
    } catch (...) {
      throw static_cast<HRESULT>(E_OUTOFMEMORY);
    }
  }
  return Ref<IniFileManager>(s_iniManager);
}

// Disposes every cached handle. Documents still flagged as changed are dropped without being
// written.
IniFileManager::~IniFileManager() {
  Locked l;
  for (auto& e : cache_) IniDispose(e.second.handle);
  if (s_iniManager == this) s_iniManager = nullptr;
}

// A flagged document is never reread, so unsaved edits are not replaced by the file on disk.
// Returns false only when a reread was attempted and failed.
bool IniFileManager::ReadIfNewer(tIniFile& entry) {
  if (!entry.changed && IniIsFileNewer(entry.handle)) return IniReadFromFile(entry.handle, entry.path.c_str()) == 0;
  return true;
}

IniFileManager::tIniFile& IniFileManager::GetIniCacheEntry(const NarrowString& path) {
  auto it = cache_.find(path);
  if (it != cache_.end()) {
    ReadIfNewer(it->second);  // a failed reread keeps the last document
    return it->second;
  }
  tIniFile entry;
  entry.path = path;
  entry.handle = IniNew(0);
  if (!entry.handle) {
    trace(ztTracer::kError, std::string("GetIniCacheEntry - failed to create new IniText (") + path.c_str() + ")");
    throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
  IniSetReadOptions(entry.handle, kReadOptions);
  IniReadFromFile(entry.handle, path.c_str());  // a missing file reads as soon as it exists
  try {
    // If the insert throws, the new handle is disposed so it does not leak. Once inserted, the map
    // entry owns the handle.
    return cache_.emplace(path, entry).first->second;
  } catch (...) {
    IniDispose(entry.handle);
    throw static_cast<HRESULT>(E_OUTOFMEMORY);
  }
}

// The handle stays owned by the cache. Edits made through it reach the file only after MarkChanged
// flags the path and a write pass runs.
IniHandle IniFileManager::GetIniHandle(const NarrowString& path) {
  Locked l;
  return GetIniCacheEntry(path).handle;
}

HRESULT IniFileManager::GetStringFromIni(const NarrowString& path, const char* section, const char* key,
                                         NarrowString& out) {
  Locked l;
  try {
    tIniFile& e = GetIniCacheEntry(path);
    const char* raw = nullptr;
    // Any result other than 1, or a null string, means the key is absent. The method then returns
    // S_FALSE and leaves out untouched.
    if (IniGetPointerToRawString(e.handle, section, key, &raw) != 1 || !raw) return S_FALSE;
    out = NarrowString(raw);
    return S_OK;
  } catch (HRESULT hr) {
    trace(ztTracer::kWarning, "GetStringFromIni failed (" + std::to_string(hr) + ")");
    return hr;
  }
}

void IniFileManager::MarkChanged(const NarrowString& path) {
  Locked l;
  GetIniCacheEntry(path).changed = 1;
}

// Returns S_FALSE when nothing was flagged, S_OK after writing at least one file, or the first
// failure's HRESULT. Entries written before a failure stay cleared, while the failing entry and
// later ones stay flagged.
HRESULT IniFileManager::WriteAllChangedIniFiles() {
  Locked l;
  HRESULT result = S_FALSE;
  try {
    for (auto& [key, entry] : cache_) {
      if (!entry.changed) continue;
      // The pause runs only before the first flagged entry, so a pass with nothing to write never
      // sleeps.
      if (result == S_FALSE) std::this_thread::sleep_for(kWritePause);
      IniSetWriteOptions(entry.handle, -1, 0, kWriteFlags);
      // Checked before writing, because only a file this write creates gets its mode set below.
      const bool existed = qv::dsc::osdep::path::DoesFileExist(WideString(entry.path));
      if (IniWriteToFile(entry.handle, entry.path.c_str()) < 0) throw static_cast<HRESULT>(E_FAIL);
      // Newly created files get mode 0664, which adds group write. Existing files keep whatever
      // mode they had.
      if (!existed && ::chmod(entry.path.c_str(), 0664) != 0) throw static_cast<HRESULT>(E_FAIL);
      entry.changed = 0;
      result = S_OK;
    }
    if (result == S_OK) std::this_thread::sleep_for(kWritePause);
  } catch (HRESULT hr) {
    return hr;
  }
  return result;
}
