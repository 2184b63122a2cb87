// The process-wide registry of expert plug-ins: descriptor files, the
// per-plug-in name cache, loading, initialisation and finalisation.
#pragma once

#include <atomic>
#include <vector>

#include "qv/foundation/AbsTime.h"
#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"
#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/foundation/osdep/SharedLibrary.h"
#include "qv/syscfg/ComTypes.h"
#include "qv/syscfg/Expert.h"
#include "qv/syscfg/Tracer.h"
#include "qv/syscfg/core/TracedCall.h"

namespace qv::dsc::osdep {
class Mutex;
}

using qv::dsc::AbsTime;
using qv::dsc::WideString;
using ExpertNames = qv::dsc::Vector<WideString>;

struct PluginCacheInfo {
  WideString path;
  WideString factory;
  WideString name;
  AbsTime descriptorTime;
};

struct PluginData {
  PluginData(const WideString& path, const WideString& factory, const AbsTime& time);
  void LoadLibraryIfNeeded();
  // Traces, at error level, why the plug-in or its factory did not load.
  void TraceLoadFailure() const;

  qv::dsc::osdep::SharedLibrary library;
  PluginCacheInfo cache;
  WideString displayName, version;
  GUID productID{};
  bool failed = false;
  bool initialized = false;
  IztSysExpert* expert = nullptr;
  std::int32_t loadTime = 0, initTime = 0;

  // Next record; written once, under the manager's lock.
  std::atomic<PluginData*> next{nullptr};
};

// Append-only list of records that readers walk without a lock while one
// writer (holding the manager's lock) appends.
class ExpertList {
 public:
  class iterator {
   public:
    explicit iterator(PluginData* p) : p_(p) {}
    PluginData* operator*() const { return p_; }
    iterator& operator++() {
      p_ = p_->next.load(std::memory_order_acquire);
      return *this;
    }
    bool operator!=(const iterator& o) const { return p_ != o.p_; }

   private:
    PluginData* p_;
  };
  ~ExpertList();
  iterator begin() const { return iterator(head_.load(std::memory_order_acquire)); }
  iterator end() const { return iterator(nullptr); }
  bool empty() const { return head_.load(std::memory_order_acquire) == nullptr; }
  void push_back(PluginData* p);

 private:
  std::atomic<PluginData*> head_{nullptr};
  PluginData* tail_ = nullptr;
};

// Prints a record as its programmatic name, else its library's file name.
struct ExpertName {
  const PluginData* plugin;
};

class ExpertManager {
 public:
  static constexpr ztSysLocale kDefaultLocale = 1033;

  // The process's manager with a reference for the caller, the experts of
  // interest initialised.
  static HRESULT SingletonManager(ExpertManager** out, ztSysFilterMode mode, const ExpertNames& names);
  void AddRef() { refs_.fetch_add(1); }
  void Release();

  static const ExpertList& GetAllExperts() { return s_experts; }
  // Raise 0x80040372 for bad names and 0x80040374 for missing experts.
  static std::vector<PluginData*> GetAnyExpertPlugins(const ExpertNames& names);
  static std::vector<PluginData*> GetAllExpertPlugins(const ExpertNames& names);
  static void ValidateExpertNames(const ExpertNames& names);
  static bool IsExpertOfInterest(ztSysFilterMode mode, const ExpertNames& names, const WideString& name);
  static ztSysLocale GetDefaultLocale() { return kDefaultLocale; }

  static HRESULT InitDiagnosticsByValue(const wchar_t* logDir, unsigned lowDisk, unsigned severity,
                                        unsigned target);
  static HRESULT qvsysGetExpertStatistics(const WideString& name, std::int32_t* loadTime, std::int32_t* initTime);

  static WideString GetCachePath(const WideString& dir, const PluginCacheInfo& info);
  bool ReadPluginCache(PluginCacheInfo& info);
  bool WritePluginCache(const PluginCacheInfo& info);
  static HRESULT ReadExpertPlugin(const char* descriptorPath);

  const AbsTime& InitializationStamp() const { return stamp_; }
  static qv::dsc::osdep::CriticalSection& Lock() { return s_lock; }

 private:
  ExpertManager();
  ~ExpertManager();
  ExpertManager(const ExpertManager&) = delete;
  ExpertManager& operator=(const ExpertManager&) = delete;

  HRESULT InitializeOnce();
  HRESULT InitializeRequestedExperts(ztSysFilterMode mode, const ExpertNames& names);
  HRESULT InitializeOneExpert(PluginData& plugin, bool builtIn);
  HRESULT InitializeExpert(PluginData& plugin, createSysExpertFunc factory, wchar_t** displayName,
                           wchar_t** version, wchar_t** programmaticName, GUID* productID);
  HRESULT FinalizeExpert(PluginData& plugin);

  std::atomic<int> refs_{0};
  qv::dsc::osdep::Mutex* cacheMutex_;
  AbsTime stamp_;

  static qv::dsc::osdep::CriticalSection s_lock;
  static ExpertManager* s_singleton;
  static WideString s_cacheDir;
  static ExpertList s_experts;
  static bool s_diagnosticsInitialized;
};

HRESULT createSysapiBusExpert(IztSysExpert** out);
