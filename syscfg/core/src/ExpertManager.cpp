/*
 * Finds expert plug-ins from INI descriptors in the shared syscfgcore directory and keeps them in
 * a process-wide linked list (s_experts), where each node stays for the life of the process. It
 * loads each library, creates the expert through the library's factory function and initializes
 * it. Each expert's programmatic name is cached in a small per-plug-in file, so later starts can
 * pick the requested experts by name without loading every library. One reference-counted manager
 * is shared through SingletonManager, and all of this runs under s_lock. When the last reference
 * is released, every live expert is finalized.
 */
#include "qv/syscfg/core/ExpertManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/Mutex.h"
#include "qv/foundation/osdep/OSException.h"
#include "qv/foundation/osdep/Path.h"
#include "qv/foundation/osdep/StringCompare.h"
#include "qv/foundation/osdep/Time.h"
#include "qv/syscfg/ComObject.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/Tracer.h"
#include "qv/ini/qvini.h"

namespace path = qv::dsc::osdep::path;
using qv::dsc::NarrowString;
using qv::dsc::Utf8String;
using qv::dsc::osdep::CriticalSectionLock;

// Returned or thrown whenever a requested expert, or any expert at all, cannot be found or
// initialized.
#define ZT_E_EXPERT_MISSING ((HRESULT)0x80040374u)

// Serializes the singleton, the shared expert list and diagnostics setup; Release and the public
// statics take it.
qv::dsc::osdep::CriticalSection ExpertManager::s_lock;
ExpertManager* ExpertManager::s_singleton = nullptr;
// Set by InitializeOnce and always ending in a slash; the cache file paths are built from it.
WideString ExpertManager::s_cacheDir;
ExpertList ExpertManager::s_experts;
// Set by InitializeOnce or InitDiagnosticsByValue, whichever runs first, so the tracer is set up
// only once.
bool ExpertManager::s_diagnosticsInitialized = false;

namespace {

constexpr std::uint32_t kCacheTag = 0x00140000;
const wchar_t kBuiltInFactory[] = L"(built-in enumerator)";
const wchar_t kSystemExpert[] = L"qvsyscfg";
const char kInitSignature[] =
    "HRESULT ExpertManager::InitializeExpert(PluginData &, createSysExpertFunc, BSTR *, BSTR *, BSTR *, GUID *)";
const char kFinalizeSignature[] = "HRESULT ExpertManager::FinalizeExpert(PluginData &)";

// The lowest possible seconds value. It is used both as the manager's initial stamp_ and as the
// built-in stub's descriptor time.
AbsTime invalidTime() { return AbsTime::FromParts(std::numeric_limits<std::int64_t>::min(), 0); }

// Expert names are matched case-insensitively everywhere in this file.
bool sameName(const WideString& a, const WideString& b) {
  return qv::dsc::osdep::StringCaseCompare(a.c_str(), b.c_str()) == 0;
}

// Milliseconds between two times, rounded to nearest (ties to even).
std::int32_t elapsedMs(const AbsTime& from, const AbsTime& to) {
  const AbsTime d = to - from;
  // The fraction word counts units of 2^-64 of a second. For example, 1 s plus a fraction of 2^63
  // gives 1.5 s, which is 1500 ms.
  const long double ms = (static_cast<long double>(d.integerWord()) +
                          static_cast<long double>(d.fractionWord()) / 18446744073709551616.0L) * 1000.0L;
  return static_cast<std::int32_t>(static_cast<std::int64_t>(std::nearbyint(ms)));
}

// Loops because write may accept fewer bytes than asked. An interrupted call is retried, and any
// other error or a zero-byte write returns false.
bool writeAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Same loop for reading. A read that returns 0 (end of file before n bytes) counts as failure, so
// a short cache file is rejected.
bool readAll(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The built-in stub that stands for the system expert when no plug-in does.
class CztSysBusExpert : public CQVComObjectRootEx<CQVComMultiThreadModelNoCS>, public IztSysExpert {
 public:
  // The GUID this stub returns from GetProductID.
  static const GUID s_productID;
  virtual ~CztSysBusExpert() = default;
  // Both interface IDs answer with the same IztSysExpert pointer.
  QV_BEGIN_COM_MAP(CztSysBusExpert)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpert, IztSysExpert)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpertInfo, IztSysExpert)
  QV_END_COM_MAP()

  HRESULT GetProductID(GUID* out) override {
    if (!out) return E_POINTER;
    *out = s_productID;
    return S_OK;
  }
  HRESULT GetProductDisplayName(wchar_t** out) override { return CheckAllocateString(L"QV System Configuration", out); }
  HRESULT GetProductVersion(wchar_t** out) override { return CheckAllocateString(L"20.0", out); }
  HRESULT GetProgrammaticName(wchar_t** out) override { return CheckAllocateString(kSystemExpert, out); }
  HRESULT Initialize() override { return S_OK; }
  HRESULT Finalize() override { return S_OK; }
  // The stub reports no items. Searches return S_FALSE, an item lookup returns ZT_E_NOT_FOUND, and
  // a refresh returns E_NOTIMPL.
  HRESULT SearchForItemsAndProperties(IztSysPropertyBagCollection* c) override { return c ? S_FALSE : E_POINTER; }
  HRESULT SearchForItemNames(IztSysEnumStringList** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return S_FALSE;
  }
  HRESULT GetPropertiesOfItem(const wchar_t*, IztSysPropertyBag** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return ZT_E_NOT_FOUND;
  }
  HRESULT PopulateOrRefreshProperties(const wchar_t*, unsigned, const unsigned*, int, IztSysPropertyBag** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  // A null result from the allocator becomes E_OUTOFMEMORY, so callers can tell it apart from a
  // null out pointer (E_POINTER).
  static HRESULT CheckAllocateString(const wchar_t* text, wchar_t** out) {
    if (!out) return E_POINTER;
    *out = QvSysAllocString(text);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
};
const GUID CztSysBusExpert::s_productID = {0xF537CD1A, 0x104A, 0x4CFE, {0xB4, 0x12, 0xB5, 0x45, 0xB5, 0x3D, 0xAC, 0xFB}};

}  // namespace

// Prints the expert for trace records. It uses the cached programmatic name, or the library file's
// base name when no name is known yet, followed by a trailing space.
template <>
void ztTracerStringContents<ExpertName>(std::ostream& os, const ztTracerArg& arg) {
  os << arg.name;
  if (!arg.value) {
    os << "=(NULL) ";
    return;
  }
  const PluginData* p = static_cast<const ExpertName*>(arg.value)->plugin;
  WideString name = p->cache.name.empty() ? path::BaseName(p->cache.path) : p->cache.name;
  os << "=" << NarrowString(name).c_str() << " ";
}

// The factory for the built-in stub. An HRESULT thrown during creation is passed through, and any
// other exception is reported as E_OUTOFMEMORY.
HRESULT createSysapiBusExpert(IztSysExpert** out) {
  if (!out) return E_POINTER;
  try {
    auto* e = QvATLNew<CztSysBusExpert>();
    *out = e;
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// The library object starts empty. Nothing is loaded until LoadLibraryIfNeeded runs.
PluginData::PluginData(const WideString& path, const WideString& factory, const AbsTime& time)
    : library(WideString()) {
  cache.path = path;
  cache.factory = factory;
  cache.descriptorTime = time;
}

void PluginData::LoadLibraryIfNeeded() {
  // Once a load has failed, failed stays set, so a broken plug-in is tried only once per process.
  if (library.isLoaded() || failed) return;
  const AbsTime start = qv::dsc::osdep::CurrentSystemTime();
  try {
    // Load errors are swallowed here. Success is judged only by isLoaded() below.
    library.load(cache.path);
  } catch (...) {
  }
  // Recorded whether or not the load succeeded; qvsysGetExpertStatistics reports this value.
  loadTime = elapsedMs(start, qv::dsc::osdep::CurrentSystemTime());
  if (!library.isLoaded()) {
    failed = true;
    TraceLoadFailure();
  }
}

// A plug-in that does not load is an error the user must be able to see:
// the dynamic loader's own message says which library is missing.
void PluginData::TraceLoadFailure() const {
  // Does nothing unless error tracing is on.
  if (!(ztTracer::gs_traceMask & ztTracer::kError)) return;
  try {
    std::string why = library.loadError().c_str();
    // If the loader gave no message, the library loaded and it was the factory lookup that failed.
    if (why.empty()) why = std::string("no function ") + NarrowString(cache.factory).c_str();
    const std::string line =
        std::string("Expert plug-in ") + NarrowString(cache.path).c_str() + " did not load: " + why;
    ztTracer::TraceOutput(' ', line.c_str(), true);
  } catch (...) {
  }
}

// Walks the next links from the head, deleting each node, so the list owns every PluginData pushed
// into it.
ExpertList::~ExpertList() {
  for (PluginData* p = head_.load(); p;) {
    PluginData* next = p->next.load();
    delete p;
    p = next;
  }
}

// Release stores let a reader that follows head_/next with acquire loads see a fully built node.
// tail_ is a plain field, so calls to push_back must not overlap; the callers here hold s_lock.
void ExpertList::push_back(PluginData* p) {
  if (tail_)
    tail_->next.store(p, std::memory_order_release);
  else
    head_.store(p, std::memory_order_release);
  tail_ = p;
}

// The named mutex guards the cache files against concurrent readers and writers. stamp_ starts at
// invalidTime() until an expert initializes.
ExpertManager::ExpertManager()
    : cacheMutex_(new qv::dsc::osdep::Mutex(WideString(L"syscfgcore-cache-mutex"))), stamp_(invalidTime()) {}

ExpertManager::~ExpertManager() { delete cacheMutex_; }

void ExpertManager::Release() {
  // fetch_sub returns the previous count, so only the release that takes the count from 1 to 0
  // goes on.
  if (refs_.fetch_sub(1) != 1) return;
  {
    CriticalSectionLock hold(s_lock);
    // The expert list is shared by every manager, so the last release finalizes all live experts,
    // but the nodes stay for a later manager to reuse.
    for (PluginData* p : s_experts)
      if (p->expert) FinalizeExpert(*p);
    if (s_singleton == this) s_singleton = nullptr;
  }
  delete this;
}

HRESULT ExpertManager::SingletonManager(ExpertManager** out, ztSysFilterMode mode, const ExpertNames& names) {
  // A call that gets here while another is still initializing gets E_FAIL instead of working on a
  // half-built manager.
  static bool s_initializing = false;
  if (!out) return E_POINTER;
  CriticalSectionLock hold(s_lock);
  if (s_initializing) return E_FAIL;
  s_initializing = true;
  ExpertManager* m = nullptr;
  HRESULT hr = S_OK;
  try {
    if (s_singleton) {
      m = s_singleton;
      m->AddRef();
    } else {
      m = new ExpertManager();
      m->AddRef();
      hr = m->InitializeOnce();
    }
    // Runs for an existing manager too, so each caller's requested experts get loaded if they are
    // not yet.
    if (SUCCEEDED(hr)) hr = m->InitializeRequestedExperts(mode, names);
  } catch (HRESULT code) {
    hr = code;
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_FAIL;
  }
  // On success, whatever interface *out held is released and replaced. On failure, *out is left
  // alone.
  if (SUCCEEDED(hr)) {
    s_singleton = m;
    if (*out) (*out)->Release();
    *out = m;
    m = nullptr;
  }
  s_initializing = false;
  // On failure, this undoes the AddRef above. For a new manager this is the last reference, so
  // Release finalizes and deletes it.
  if (m) m->Release();
  return hr;
}

HRESULT ExpertManager::InitializeOnce() {
  // Once any plug-in has been found, later managers skip the scan and reuse the list.
  if (!s_experts.empty()) return S_OK;
  if (!s_diagnosticsInitialized) {
    WideString logDir;
    long lowDisk = 0;
    ztTracer::SeverityLevel severity = 0;
    ztTracer::TraceTarget target = 0;
    // Fills in the tracer settings from the configured options, unless InitDiagnosticsByValue
    // already ran.
    ztSysInitializeDiagnosticOptions(logDir, lowDisk, severity, target);
    ztTracer::Initialize(severity, target, logDir.c_str(), lowDisk);
    s_diagnosticsInitialized = true;
  }
  WideString dir = path::Join(qv::dsc::osdep::GetCommonAppDataDirectory(), WideString(L"syscfgcore"));
  path::MakePathEndInSlash(dir);
  // The cache decides which plug-ins get loaded: writable by its owner only.
  if (!path::IsDirectory(dir.c_str())) path::CreateDir(dir.c_str(), 0755);
  s_cacheDir = dir;
  const WideString pattern =
      path::Join(path::Join(qv::dsc::osdep::GetQVSharedDir(), WideString(L"syscfgcore")), WideString(L"*.ini"));
  // Every *.ini descriptor under the shared syscfgcore directory is read. A failure in one file
  // does not stop the scan.
  for (const WideString& file : qv::dsc::osdep::FindFiles().getFilenames(pattern))
    ReadExpertPlugin(NarrowString(file).c_str());
  for (PluginData* p : s_experts) {
    PluginCacheInfo copy = p->cache;
    // A cached name is used only if its recorded time equals the descriptor's current last-write
    // time. Editing a descriptor therefore invalidates the names of all its plug-ins.
    if (ReadPluginCache(copy) && copy.descriptorTime == p->cache.descriptorTime) p->cache.name = copy.name;
  }
  // ZT_E_EXPERT_MISSING means no descriptor yielded any plug-in.
  return s_experts.empty() ? ZT_E_EXPERT_MISSING : S_OK;
}

HRESULT ExpertManager::ReadExpertPlugin(const char* descriptorPath) {
  IniHandle ini = IniNew(0);
  if (!ini) return E_OUTOFMEMORY;
  struct Dispose {
    IniHandle h;
    ~Dispose() { IniDispose(h); }
  } dispose{ini};
  // A file that cannot be read or parsed is skipped without error.
  if (IniReadFromFile(ini, descriptorPath) != 0) return S_OK;
  // Every plug-in from this file is stamped with the file's write time; the cache check compares
  // against it.
  const AbsTime time = qv::dsc::osdep::GetFileLastWriteTime(WideString(NarrowString(descriptorPath)));
  const int sections = IniNumberOfSections(ini);
  // Sections are numbered from 1, and each one describes one plug-in.
  for (int i = 1; i <= sections; ++i) {
    const char* section = nullptr;
    const char* libPath = nullptr;
    // A section without a Path stops the file with E_FAIL, but plug-ins from earlier sections stay
    // in the list.
    if (IniNthSectionName(ini, i, &section) != 1 || !section ||
        IniGetPointerToRawString(ini, section, "Path", &libPath) != 1 || !libPath)
      return E_FAIL;
    const char* factory = nullptr;
    // A missing ExpertFactory key falls back to createSysApiExpert.
    if (IniGetPointerToRawString(ini, section, "ExpertFactory", &factory) != 1 || !factory)
      factory = "createSysApiExpert";
    s_experts.push_back(new PluginData(WideString(NarrowString(libPath)), WideString(NarrowString(factory)), time));
  }
  return S_OK;
}

// Example: a library /opt/x/libfoo.so with factory createSysApiExpert gives
// "libfoo.so_64_createSysApiExpert.cache" in dir.
WideString ExpertManager::GetCachePath(const WideString& dir, const PluginCacheInfo& info) {
  WideString name = path::BaseName(info.path);
  name.append(L"_64_");
  name.append(info.factory);
  name.append(L".cache");
  return path::Join(dir, name);
}

// Fills info only after a complete, well-formed record has been read. Any missing, short or
// mismatched file returns false and leaves info unchanged.
bool ExpertManager::ReadPluginCache(PluginCacheInfo& info) {
  try {
    const NarrowString file(GetCachePath(s_cacheDir, info));
    // Every return below passes through Unlock's destructor, which closes the file first and then
    // releases the mutex.
    cacheMutex_->lock();
    struct Unlock {
      qv::dsc::osdep::Mutex* m;
      int fd = -1;
      ~Unlock() {
        if (fd >= 0) ::close(fd);
        m->unlock();
      }
    } unlock{cacheMutex_};
    // O_NOFOLLOW makes the open fail if the file name is a symbolic link.
    unlock.fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (unlock.fd < 0) return false;
    std::uint32_t tag;
    std::uint64_t fraction;
    std::int64_t seconds;
    std::uint32_t vectorLen, count;
    // The record is a 4-byte tag, an 8-byte fraction, 8-byte seconds, a 4-byte vectorLen, a 4-byte
    // count, then count UTF-8 bytes of name, all in native byte order.
    if (!readAll(unlock.fd, &tag, 4) || tag != kCacheTag) return false;
    if (!readAll(unlock.fd, &fraction, 8) || !readAll(unlock.fd, &seconds, 8)) return false;
    if (!readAll(unlock.fd, &vectorLen, 4) || !readAll(unlock.fd, &count, 4)) return false;
    // vectorLen must equal count + 4, and count is capped at 4096. For example, the name "abc"
    // gives count 3, vectorLen 7 and a 31-byte file.
    if (vectorLen < 4 || count != vectorLen - 4 || count > 4096) return false;
    std::vector<unsigned char> bytes(count);
    if (count && !readAll(unlock.fd, bytes.data(), count)) return false;
    info.name = WideString(nullptr, Utf8String(bytes.data(), count));
    info.descriptorTime = AbsTime::FromParts(seconds, fraction);
    return true;
  } catch (...) {
    return false;
  }
}

// Written whole to a private temporary name and renamed into place, so a
// reader never sees a partial record and a planted link is never followed.
bool ExpertManager::WritePluginCache(const PluginCacheInfo& info) {
  // Every failure ends in returning false. A qv exception is also written as a warning trace when
  // warning tracing is on.
  const WideString file = GetCachePath(s_cacheDir, info);
  try {
    const Utf8String name(nullptr, info.name);
    // The byte length of the UTF-8 form, which is what the reader expects in count.
    const std::uint32_t count = name.length();
    const std::uint32_t vectorLen = count + 4;
    const std::uint64_t fraction = info.descriptorTime.fractionWord();
    const std::int64_t seconds = info.descriptorTime.integerWord();
    std::vector<unsigned char> record(28 + count);
    std::memcpy(&record[0], &kCacheTag, 4);
    std::memcpy(&record[4], &fraction, 8);
    std::memcpy(&record[12], &seconds, 8);
    std::memcpy(&record[20], &vectorLen, 4);
    std::memcpy(&record[24], &count, 4);
    if (count) std::memcpy(&record[28], name.c_str(), count);

    // The record is built before the mutex is taken, so the lock is held only for file work.
    cacheMutex_->lock();
    struct Unlock {
      qv::dsc::osdep::Mutex* m;
      ~Unlock() { m->unlock(); }
    } unlock{cacheMutex_};
    const NarrowString target(file);
    // The process ID in the temporary name keeps processes from colliding. Any leftover file of
    // that name is removed first.
    const std::string temp = std::string(target.c_str()) + ".tmp." + std::to_string(::getpid());
    ::unlink(temp.c_str());
    // O_EXCL and O_NOFOLLOW make the open fail if anything still sits at the temporary name,
    // rather than writing through it.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw qv::dsc::osdep::PosixError(errno);
    // fchmod sets 0644 regardless of the umask, and fsync makes the data durable before the rename
    // publishes it.
    bool ok = writeAll(fd, record.data(), record.size()) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // A failing close also counts as a failed write.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return true;
    const int err = errno;
    ::unlink(temp.c_str());
    // The temporary file is removed, and errno, or EIO if errno is zero, is thrown so the handlers
    // below can trace it.
    throw qv::dsc::osdep::PosixError(err ? err : EIO);
  } catch (const qv::dsc::exception::Exception& e) {
    if (ztTracer::gs_traceMask & ztTracer::kWarning) {
      std::string line = std::string("WritePluginCache caught exception ") + e.what() + " with code " +
                         std::to_string(e.getErrorCode()) + " for file " +
                         NarrowString(path::BaseName(file)).c_str();
      ztTracer::TraceOutput(' ', line.c_str(), true);
    }
    return false;
  } catch (...) {
    return false;
  }
  return false;
}

// With names, a first pass initializes only plug-ins whose cached name is requested. Every plug-in
// is loaded only when an uncached name might be the one still missing.
HRESULT ExpertManager::InitializeRequestedExperts(ztSysFilterMode mode, const ExpertNames& names) {
  const bool listed = !names.empty();
  // With no names, mode 2 is used for the full pass. IsExpertOfInterest accepts every expert when
  // the list is empty.
  int effective = listed ? mode : 2;
  auto initialise = [this](PluginData* p) { return p->expert ? S_OK : InitializeOneExpert(*p, false); };
  if (listed) {
    unsigned successes = 0, unnamed = 0;
    for (PluginData* p : s_experts) {
      // A plug-in with no cached name can only be identified by loading it, so it is counted
      // unless it has already failed.
      if (p->cache.name.empty()) {
        if (!p->failed) ++unnamed;
        continue;
      }
      if (IsExpertOfInterest(static_cast<ztSysFilterMode>(mode), names, p->cache.name) && SUCCEEDED(initialise(p)))
        ++successes;
    }
    // Example: names {"a","b"} in mode 1, with both cached and both initializing, gives successes
    // 2 and returns S_OK without touching other plug-ins.
    if ((mode == 1 || mode == 2) && successes == names.size()) return S_OK;
    // With no unidentified plug-ins left, loading more cannot help. Mode 1 then fails because not
    // every name was met; other modes succeed if anything matched.
    if (!unnamed) {
      if (mode == 1) return ZT_E_EXPERT_MISSING;
      return successes ? S_OK : ZT_E_EXPERT_MISSING;
    }
  }
  unsigned count = 0;
  bool systemExpertSeen = false;
  for (PluginData* p : s_experts) {
    // Loading every plug-in reveals the names of those not in the cache, and may write them to the
    // cache.
    if (!p->expert) initialise(p);
    if (p->expert && IsExpertOfInterest(static_cast<ztSysFilterMode>(effective), names, p->cache.name)) ++count;
    if (sameName(p->cache.name, WideString(kSystemExpert))) systemExpertSeen = true;
  }
  // The built-in stub is added only when no plug-in reports the system expert's name and that name
  // passes the filter.
  if (!systemExpertSeen && IsExpertOfInterest(static_cast<ztSysFilterMode>(effective), names, WideString(kSystemExpert))) {
    auto* stub = new PluginData(WideString(), WideString(kBuiltInFactory), invalidTime());
    s_experts.push_back(stub);
    if (SUCCEEDED(InitializeOneExpert(*stub, true))) ++count;
  }
  // Mode 1 needs one initialized expert per requested name. For example, names {"a","b"} with only
  // "a" available gives ZT_E_EXPERT_MISSING.
  if (effective == 1) return count == names.size() ? S_OK : ZT_E_EXPERT_MISSING;
  return count ? S_OK : ZT_E_EXPERT_MISSING;
}

HRESULT ExpertManager::InitializeOneExpert(PluginData& p, bool builtIn) {
  // failed is sticky, so an expert that failed once is never retried.
  if (p.failed) return E_FAIL;
  HRESULT hr;
  CqvBStr display, version, name;
  try {
    // The built-in stub uses the local factory. Plug-ins resolve their named factory function from
    // the loaded library.
    createSysExpertFunc factory = &createSysapiBusExpert;
    if (!builtIn) {
      p.LoadLibraryIfNeeded();
      if (p.failed) return E_FAIL;
      try {
        // A failed lookup is traced with the loader's message and rethrown. The handlers below
        // turn it into the returned error and mark the plug-in failed.
        factory = reinterpret_cast<createSysExpertFunc>(p.library.getFunctionPointer(p.cache.factory));
      } catch (...) {
        p.TraceLoadFailure();
        throw;
      }
    }
    const AbsTime start = qv::dsc::osdep::CurrentSystemTime();
    hr = InitializeExpert(p, factory, &display, &version, &name, &p.productID);
    if (SUCCEEDED(hr)) {
      // stamp_ holds the time the most recent expert finished initializing.
      stamp_ = qv::dsc::osdep::CurrentSystemTime();
      p.initTime = elapsedMs(start, stamp_);
      const WideString reported = name.ToDSCString();
      // The cache is rewritten only when the reported name differs from the cached one or nothing
      // was cached. A failed write does not fail initialization.
      if (!sameName(reported, p.cache.name) || p.cache.name.empty()) {
        p.cache.name = reported;
        WritePluginCache(p.cache);
      }
      p.displayName = display.ToDSCString();
      p.version = version.ToDSCString();
      // IztSysExpert2 is optional. If present, it is given the default locale, and any exception
      // from that call is ignored.
      void* e2 = nullptr;
      if (SUCCEEDED(p.expert->QueryInterface(IID_IztSysExpert2, &e2)) && e2) {
        try {
          static_cast<IztSysExpert2*>(e2)->SetPreferredLocale(kDefaultLocale);
        } catch (...) {
        }
        static_cast<IztSysExpert2*>(e2)->Release();
      }
      return S_OK;
    }
  } catch (HRESULT code) {
    hr = code;
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_FAIL;
  }
  // Any expert created before the failure is finalized and released, and the plug-in is then
  // marked failed.
  if (p.expert) FinalizeExpert(p);
  p.failed = true;
  return hr;
}

// Creates the expert and queries its identity, stopping at the first failing step. The out values
// are traced on exit whatever the result.
HRESULT ExpertManager::InitializeExpert(PluginData& p, createSysExpertFunc factory, wchar_t** displayName,
                                        wchar_t** version, wchar_t** programmaticName, GUID* productID) {
  ExpertName plugin{&p};
  void* factoryPtr = reinterpret_cast<void*>(factory);
  const ztTracerArg in[] = {ztTraceArg("plugin", &plugin), ztTraceArg("factoryFunc", &factoryPtr)};
  const bool calls = ztTracer::gs_traceMask & ztTracer::kCalls;
  if (calls) ztTracer::TraceArgsHelper(ztTracerX('>', ztTracer::kCalls, kInitSignature, 2, in));
  HRESULT hr;
  try {
    hr = factory(&p.expert);
    // A factory that reports success but returns no object is treated as E_POINTER.
    if (SUCCEEDED(hr) && !p.expert) hr = E_POINTER;
    // initialized is set only after Initialize succeeds, so FinalizeExpert calls Finalize only on
    // experts that were initialized.
    if (SUCCEEDED(hr) && SUCCEEDED(hr = p.expert->Initialize())) p.initialized = true;
    if (SUCCEEDED(hr)) hr = p.expert->GetProductID(productID);
    if (SUCCEEDED(hr)) hr = p.expert->GetProductDisplayName(displayName);
    if (SUCCEEDED(hr)) hr = p.expert->GetProgrammaticName(programmaticName);
    if (SUCCEEDED(hr)) hr = p.expert->GetProductVersion(version);
  } catch (...) {
    TraceUnexpectedException(calls, kInitSignature, 2, in);
    hr = E_UNEXPECTED;
  }
  if (calls) {
    const ztTracerArg outArgs[] = {ztTraceArg("hr", &hr), ztTraceArg("*displayName", const_cast<const wchar_t**>(displayName)),
                                   ztTraceArg("*displayVersion", const_cast<const wchar_t**>(version)),
                                   ztTraceArg("*programmaticName", const_cast<const wchar_t**>(programmaticName)),
                                   ztTraceArg("*productID", productID)};
    ztTracer::TraceArgsHelper(ztTracerX('<', ztTracer::kCalls, kInitSignature, 5, outArgs));
  }
  return hr;
}

// Finalize is called only if Initialize succeeded, and the expert is released whenever it exists.
// An exception marks the plug-in failed so it is never created again.
HRESULT ExpertManager::FinalizeExpert(PluginData& p) {
  ExpertName plugin{&p};
  const ztTracerArg in[] = {ztTraceArg("plugin", &plugin)};
  const bool calls = ztTracer::gs_traceMask & ztTracer::kCalls;
  if (calls) ztTracer::TraceArgsHelper(ztTracerX('>', ztTracer::kCalls, kFinalizeSignature, 1, in));
  HRESULT hr = S_OK;
  try {
    if (p.initialized && p.expert) hr = p.expert->Finalize();
    if (p.expert) p.expert->Release();
  } catch (...) {
    TraceUnexpectedException(calls, kFinalizeSignature, 1, in);
    hr = E_UNEXPECTED;
    p.failed = true;
  }
  // Cleared even after an exception, so the expert is never released twice.
  p.expert = nullptr;
  p.initialized = false;
  if (calls) {
    const ztTracerArg outArgs[] = {ztTraceArg("hr", &hr)};
    ztTracer::TraceArgsHelper(ztTracerX('<', ztTracer::kCalls, kFinalizeSignature, 1, outArgs));
  }
  return hr;
}

void ExpertManager::ValidateExpertNames(const ExpertNames& names) {
  for (const WideString& n : names) {
    if (n.empty()) throw ZT_E_BAD_URI;
    // Allowed characters are 0x21 through 0x7F, so a space or any non-ASCII character makes the
    // name invalid; "my expert" throws ZT_E_BAD_URI.
    for (std::uint32_t i = 0; i < n.length(); ++i)
      if (n[i] < 0x21 || n[i] > 0x7F) throw ZT_E_BAD_URI;
  }
}

// An empty list accepts every expert. Modes 1 and 2 accept listed names, mode 3 accepts unlisted
// ones, and any other mode accepts none.
bool ExpertManager::IsExpertOfInterest(ztSysFilterMode mode, const ExpertNames& names, const WideString& name) {
  if (names.empty()) return true;
  bool in = false;
  for (const WideString& n : names) in = in || sameName(n, name);
  if (mode == 1 || mode == 2) return in;
  if (mode == 3) return !in;
  return false;
}

std::vector<PluginData*> ExpertManager::GetAnyExpertPlugins(const ExpertNames& names) {
  ValidateExpertNames(names);
  std::vector<PluginData*> out;
  // Returns initialized experts matching any listed name, or every initialized expert when the
  // list is empty. It throws when the result would be empty.
  for (PluginData* p : s_experts)
    if (p->expert && (names.empty() || IsExpertOfInterest(ztSysFilterMode_MatchAll, names, p->cache.name)))
      out.push_back(p);
  if (out.empty()) throw ZT_E_EXPERT_MISSING;
  return out;
}

std::vector<PluginData*> ExpertManager::GetAllExpertPlugins(const ExpertNames& names) {
  ValidateExpertNames(names);
  std::vector<PluginData*> out;
  for (const WideString& n : names) {
    PluginData* found = nullptr;
    // For each requested name in order, the first plug-in with that cached name is taken.
    // Duplicate names give duplicate entries, and a missing or uninitialized expert throws.
    for (PluginData* p : s_experts)
      if (!found && sameName(p->cache.name, n)) found = p;
    if (!found || !found->expert) throw ZT_E_EXPERT_MISSING;
    out.push_back(found);
  }
  return out;
}

HRESULT ExpertManager::InitDiagnosticsByValue(const wchar_t* logDir, unsigned lowDisk, unsigned severity,
                                              unsigned target) {
  CriticalSectionLock hold(s_lock);
  // Only the first setup takes effect. S_FALSE means diagnostics were already set up, here or by
  // InitializeOnce.
  if (s_diagnosticsInitialized) return S_FALSE;
  try {
    ztTracer::Initialize(severity, target, logDir, static_cast<long>(lowDisk));
  } catch (...) {
    return E_FAIL;
  }
  s_diagnosticsInitialized = true;
  return S_OK;
}

HRESULT ExpertManager::qvsysGetExpertStatistics(const WideString& name, std::int32_t* loadTime,
                                                std::int32_t* initTime) {
  if (!loadTime || !initTime) return E_POINTER;
  CriticalSectionLock hold(s_lock);
  // Returns the values from the first plug-in whose cached name matches, both in milliseconds as
  // computed by elapsedMs.
  for (PluginData* p : s_experts)
    if (sameName(p->cache.name, name)) {
      *loadTime = p->loadTime;
      *initTime = p->initTime;
      return S_OK;
    }
  return ZT_E_EXPERT_MISSING;
}
