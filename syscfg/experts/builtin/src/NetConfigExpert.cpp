// The built-in system expert "qvsyscfg": one item, "system", the local
// machine. The component answers the framework's expert interfaces through
// the process-wide item manager and writes changed cached INI files back
// after every persisted change.
#include <new>
#include <string>

#include "SystemItemHandler.h"
#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/Path.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/Tracer.h"
#include "qv/syscfg/experts/builtin/IniFileManager.h"
#include "qv/syscfg/experts/builtin/ItemManager.h"
#include "qv/ini/qvini.h"

using qv::dsc::NarrowString;
using qv::dsc::WideString;

namespace {

// The programmatic name matches the section that Initialize reads tracer options from, where that
// section name is written out as its own literal.
const wchar_t kProgrammaticName[] = L"qvsyscfg";
const wchar_t kDisplayName[] = L"QV System Configuration";
const wchar_t kVersion[] = L"20.0";
// {722D1D51-1C1D-42FE-AEEF-5CF6C711FFA7}
const GUID kProductID = {0x722D1D51, 0x1C1D, 0x42FE, {0xAE, 0xEF, 0x5C, 0xF6, 0xC7, 0x11, 0xFF, 0xA7}};

// Serialises Initialize, Finalize and PersistPropertyChanges of every
// expert object of the process.
qv::dsc::osdep::CriticalSection& expertInterfaceCS() {
  // Finalize takes this lock while Initialize already holds it, so it must allow recursive entry
  // by the same thread.
  static qv::dsc::osdep::CriticalSection cs;
  return cs;
}
// Scoped guard that holds the interface lock for the rest of the enclosing scope.
struct InterfaceLock {
  InterfaceLock() { expertInterfaceCS().enter(); }
  ~InterfaceLock() { expertInterfaceCS().leave(); }
};

void trace(ztTracer::SeverityLevel bit, const std::string& text) {
  if (ztTracer::GetTraceMask() & bit) ztTracer::TraceOutput(' ', text.c_str(), true);
}
// Logged under the calls bit with the class prefix, so each traced entry point reads as
// CztNetConfigExpert::Op().
void traceCall(const char* op) { trace(ztTracer::kCalls, std::string("CztNetConfigExpert::") + op + "()"); }
// The HRESULT is printed as a signed 32-bit decimal, so failure codes appear as negative numbers.
void traceFailure(const char* text, HRESULT hr) {
  trace(ztTracer::kWarning, std::string(text) + " (" + std::to_string(static_cast<std::int32_t>(hr)) + ")");
}

// Runs an item operation: integer codes get the operation's message, memory
// exhaustion E_OUTOFMEMORY; foundation exceptions E_FAIL where the operation
// catches them. Nothing else leaves the plug-in: E_UNEXPECTED, the code the
// framework gives an escaped exception.
template <class F>
HRESULT guarded(const char* failureText, bool catchesDsc, F body) {
  try {
    return body();
  } catch (HRESULT hr) {
    traceFailure(failureText, hr);
    return hr;
  } catch (const std::bad_alloc&) {
    trace(ztTracer::kWarning, "Error allocating memory");
    return E_OUTOFMEMORY;
  } catch (const qv::dsc::exception::Exception&) {
    // catchesDsc chooses between a logged E_FAIL and a silent E_UNEXPECTED.
    if (catchesDsc) trace(ztTracer::kWarning, "Uncaught dsc Exception");
    return catchesDsc ? E_FAIL : E_UNEXPECTED;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// Turns a creation failure into a thrown HRESULT for guarded. On success *out holds a reference
// that the caller must release or hand on.
HRESULT newBag(IztSysPropertyBag4** out) {
  const HRESULT hr = CztDynamicPropertyBag::Create(out);
  if (FAILED(hr)) throw hr;
  return hr;
}

// Options of "qvsysdiag.ini": the expert's own section, else "AllComponents".
void ztInitializeTracerOptions(const NarrowString& optionsFile, const char* section, const WideString& logDir) {
  // Defaults used when a key is in neither section or the file cannot be read.
  unsigned severity = 1, target = 1, lowDisk = 0;
  if (IniHandle h = IniNew(0)) {
    IniReadFromFile(h, optionsFile.c_str());
    auto read = [&](const char* key, unsigned& v) {
      // A key in the expert's own section wins. Only a failed read there falls back to
      // AllComponents, and a failure there too keeps the default.
      if (IniGetUInt(h, section, key, &v) != 1) IniGetUInt(h, "AllComponents", key, &v);
    };
    read("Severity", severity);
    read("Target", target);
    read("LowDiskThreshold", lowDisk);
    IniDispose(h);
  } else {
    // Thrown so that Initialize reports E_OUTOFMEMORY and finalizes.
    throw std::bad_alloc();
  }
  ztTracer::Initialize(severity, target, logDir.c_str(), static_cast<long>(lowDisk));
}

}  // namespace

// One COM object per expert instance. Each instance holds the INI cache and item manager
// singletons by Ref. All item work goes through items_, which SetItemManager must set before
// Initialize can succeed.
class CztNetConfigExpert : public CQVComObjectRootEx<CQVComMultiThreadModelNoCS>,
                           public IztSysExpert3,
                           public IztSysExpertPlugPlay,
                           public IztSysExpertImportExport {
 public:
  // Holding the INI manager keeps the shared cache alive as long as any expert object exists. A
  // creation failure throws out of this constructor.
  CztNetConfigExpert() : iniFiles_(IniFileManager::GetSingletonManager()) {}
  virtual ~CztNetConfigExpert() = default;

  // The four expert-info and expert IIDs all return the IztSysExpert3 pointer. The plug-and-play
  // and import-export IIDs get their own bases.
  QV_BEGIN_COM_MAP(CztNetConfigExpert)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpertInfo, IztSysExpert3)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpert, IztSysExpert3)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpert2, IztSysExpert3)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpert3, IztSysExpert3)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpertPlugPlay, IztSysExpertPlugPlay)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpertImportExport, IztSysExpertImportExport)
  QV_END_COM_MAP()

  HRESULT SetItemManager(const Ref<ItemManagerBase>& m) {
    // The first manager set wins. A second call returns S_FALSE and changes nothing.
    if (items_) return S_FALSE;
    items_ = m;
    return S_OK;
  }

  // ---- identity ----
  HRESULT GetProductID(GUID* out) override {
    if (!out) return E_POINTER;
    *out = kProductID;
    return S_OK;
  }
  // Each call returns a newly allocated copy of the constant, or E_OUTOFMEMORY when allocation
  // fails.
  HRESULT GetProductDisplayName(wchar_t** out) override { return identity(kDisplayName, out); }
  HRESULT GetProductVersion(wchar_t** out) override { return identity(kVersion, out); }
  HRESULT GetProgrammaticName(wchar_t** out) override { return identity(kProgrammaticName, out); }

  // Returns E_FAIL when no item manager was set. Any failure while setting up tracing runs
  // Finalize before returning, so handlers and the tracer are torn down again.
  HRESULT Initialize() override {
    InterfaceLock l;
    if (!items_) return E_FAIL;
    try {
      NarrowString optionsFile;
      const WideString logDir = ztSysGetLogDir(optionsFile);  // created 01777 when missing
      ztInitializeTracerOptions(optionsFile, "qvsyscfg", logDir);
    } catch (const std::bad_alloc&) {
      trace(ztTracer::kWarning, "Not enough memory!");
      Finalize();
      return E_OUTOFMEMORY;
    } catch (const qv::dsc::exception::Exception& e) {
      trace(ztTracer::kWarning, e.what());
      Finalize();
      return E_FAIL;
    } catch (...) {
      Finalize();
      return E_FAIL;
    }
    // Traced only after the tracer has been set up.
    traceCall("Initialize");
    return S_OK;
  }

  // Clears the handler list and shuts the tracer down. Returns S_OK even when no manager was ever
  // set.
  HRESULT Finalize() override {
    InterfaceLock l;
    if (items_) items_->Finalize();
    ztTracer::Cleanup();
    return S_OK;
  }

  // ---- items ----
  HRESULT SearchForItemsAndProperties(IztSysPropertyBagCollection* results) override {
    // Items whose properties fail are logged and skipped. The result is S_FALSE when no bag was
    // added, and an AddPropertyBag failure aborts the whole search.
    traceCall("SearchForItemsAndProperties");
    if (!results) return E_POINTER;
    return guarded("Failure to populate property bag.", true, [&]() -> HRESULT {
      const HandlerList handlers = manager()->GetAllItemHandlers(true);
      if (handlers.empty()) return S_FALSE;
      bool added = false;
      for (const Ref<ItemHandler>& h : handlers) {
        IztSysPropertyBag4* bag = nullptr;
        newBag(&bag);
        // The Ref takes its own reference and the creation reference is dropped at once, so the
        // bag is freed on every exit, including a throw from AddPropertyBag.
        Ref<IztSysPropertyBag4> hold(bag);
        bag->Release();
        HRESULT hr;
        // A handler may report failure by return code or by a thrown HRESULT; both are treated the
        // same.
        try {
          hr = h->GetItemProperties(bag);
        } catch (HRESULT e) {
          hr = e;
        }
        if (FAILED(hr)) {
          traceFailure("Failure to populate property bag.", hr);
          continue;
        }
        hr = results->AddPropertyBag(bag);
        if (FAILED(hr)) throw hr;
        added = true;
      }
      return added ? S_OK : S_FALSE;
    });
  }

  HRESULT SearchForItemNames(IztSysEnumStringList** names) override {
    traceCall("SearchForItemNames");
    if (!names) return E_POINTER;
    *names = nullptr;
    // catchesDsc is false here, so a foundation exception becomes E_UNEXPECTED rather than E_FAIL.
    return guarded("Failure to populate item names", false, [&]() -> HRESULT {
      auto* list = new WideStringList;
      for (const Ref<ItemHandler>& h : manager()->GetAllItemHandlers(true)) list->push_back(h->GetItemName());
      return CreateStringListEnumerator(list, names);
    });
  }

  HRESULT GetPropertiesOfItem(const wchar_t* itemName, IztSysPropertyBag** out) override {
    traceCall("GetPropertiesOfItem");
    if (!out) return E_POINTER;
    *out = nullptr;
    return guarded("Failure to get properties of item", true, [&]() -> HRESULT {
      // A null itemName becomes an empty name. With the built-in manager that matches no handler
      // and ends in ZT_E_NOT_FOUND.
      Ref<ItemHandler> h = manager()->FindItemHandlerByName(name(itemName));
      IztSysPropertyBag4* bag = nullptr;
      newBag(&bag);
      // On failure the bag is released. Otherwise it reaches the caller carrying its creation
      // reference.
      try {
        ThrowIfFailed(h->GetItemProperties(bag));
      } catch (...) {
        bag->Release();
        throw;
      }
      *out = bag;
      return S_OK;
    });
  }

  HRESULT PopulateOrRefreshProperties(const wchar_t* itemName, unsigned count, const unsigned* tags, int,
                                      IztSysPropertyBag** out) override {
    traceCall("PopulateOrRefreshProperties");
    if (!out || !tags) return E_POINTER;
    *out = nullptr;
    // Example: asking for 3 tags when the handler sets 2 returns the bag with S_FALSE. If it sets
    // none, the bag is released and ZT_E_NO_TAG returned with *out left null.
    return guarded("Error populating properties.", true, [&]() -> HRESULT {
      Ref<ItemHandler> h = manager()->FindItemHandlerByName(name(itemName));
      IztSysPropertyBag4* bag = nullptr;
      newBag(&bag);
      unsigned found = 0;
      try {
        ThrowIfFailed(h->RefreshProperties(count, tags, bag));
        for (unsigned i = 0; i < count; ++i)
          if (bag->HasProperty(tags[i]) == S_OK) ++found;
      } catch (...) {
        bag->Release();
        throw;
      }
      if (found == 0) {
        trace(ztTracer::kWarning, "Didn't find any tags.");
        bag->Release();
        return ZT_E_NO_TAG;
      }
      *out = bag;
      return found == count ? S_OK : S_FALSE;
    });
  }

  HRESULT SetPreferredLocale(ztSysLocale) override { return E_NOTIMPL; }
  HRESULT RenameAlias(const wchar_t*, const wchar_t*, std::int32_t, int*, wchar_t**) override { return E_NOTIMPL; }

  HRESULT ValidatePropertyChanges(const wchar_t* itemName, IztSysPropertyBag2* bag, IztSysEnumPropertyTag** validated,
                                  wchar_t** detail) override {
    traceCall("ValidatePropertyChanges");
    // detail is optional and cleared first, so it is null on every early return.
    if (detail) *detail = nullptr;
    if (!bag || !validated) return E_POINTER;
    *validated = nullptr;
    return guarded("Error validating properties", false, [&]() -> HRESULT {
      Ref<ItemHandler> h = manager()->FindItemHandlerByName(name(itemName));
      TagSet tags;
      WideString text;
      ThrowIfFailed(h->ValidatePropertyChanges(bag, &tags, &text));
      // A message is handed out only when the handler wrote one.
      if (detail && !text.empty()) *detail = newString(text);
      // An empty tag set gives S_FALSE, with *validated left null.
      return tagsOut(tags, validated, "Empty validated tag set");
    });
  }

  HRESULT PersistPropertyChanges(const wchar_t* itemName, IztSysPropertyBag2* bag, int* requiresRestart) override {
    traceCall("PersistPropertyChanges");
    if (!bag || !requiresRestart) return E_POINTER;
    *requiresRestart = 0;
    // Taken after the pointer checks, so a bad argument returns without waiting. Holding it keeps
    // persists from overlapping Initialize, Finalize or each other.
    InterfaceLock l;
    return guarded("Failure to persist property changes", true, [&]() -> HRESULT {
      Ref<ItemHandler> h = manager()->FindItemHandlerByName(name(itemName));
      qv::targetcfg::IDeviceHandler* device = nullptr;
      bool deferred = false;
      ThrowIfFailed(h->PersistPropertyChanges(bag, requiresRestart, device, deferred));
      // Flushes every flagged document in the shared cache, including ones other callers changed.
      // It pauses a second before and after when anything is written.
      iniFiles_->WriteAllChangedIniFiles();
      return S_OK;
    });
  }

  HRESULT GetDelayedTags(const wchar_t* itemName, IztSysEnumPropertyTag** out) override {
    traceCall("GetDelayedTags");
    if (!out) return E_POINTER;
    *out = nullptr;
    return guarded("Error getting delayed tags", false, [&]() -> HRESULT {
      Ref<ItemHandler> h = manager()->FindItemHandlerByName(name(itemName));
      // Only the system item has delayed tags. Any other handler type gets S_FALSE, with *out left
      // null.
      if (!dynamic_cast<SystemItemHandler*>(h.get())) return S_FALSE;
      ThrowIfFailed(CreateTagEnumerator(TagSet(std::begin(kDelayedSystemTags), std::end(kDelayedSystemTags)), out));
      return S_OK;
    });
  }

  // ---- plug and play ----
  HRESULT RegisterNotificationCallback(IztSysFrameworkNotificationHandler* handler) override {
    // With the built-in manager this returns E_NOTIMPL.
    return guarded("", false, [&] { return manager()->RegisterNotificationCallback(this, handler); });
  }

  // ---- import and export ----
  HRESULT GetImportableTags(const wchar_t* itemName, IztSysEnumPropertyTag** out) override {
    traceCall("GetImportableTags");
    if (!out) return E_POINTER;
    *out = nullptr;
    return guarded("Error getting importable tags", false, [&]() -> HRESULT {
      Ref<ItemHandler> h = manager()->FindItemHandlerByName(name(itemName));
      TagSet tags;
      // Handlers that add no tags lead to S_FALSE through tagsOut.
      h->GetImportableTags(tags);
      return tagsOut(tags, out, "Empty importable tag set");
    });
  }

  HRESULT GetMatchingItems(IztSysPropertyBag2* bag, wchar_t** best, IztSysEnumStringList** possible,
                           unsigned* modes) override {
    traceCall("GetMatchingItems");
    if (!bag || !best || !possible || !modes) return E_POINTER;
    *best = nullptr;
    *possible = nullptr;
    *modes = 0;
    // Every handler that reports a possible match is listed. If several report an exact match, the
    // last one becomes best. With no exact match *best stays null and the result is still S_OK.
    return guarded("Error getting matching items", false, [&]() -> HRESULT {
      // Deleted here only if filling the list throws; once it is passed to
      // CreateStringListEnumerator, this method no longer frees it.
      auto* list = new WideStringList;
      WideString bestName;
      try {
        for (const Ref<ItemHandler>& h : manager()->GetAllItemHandlers(true)) {
          bool exact = false;
          if (!h->IsPossibleMatch(bag, exact)) continue;
          list->push_back(h->GetItemName());
          if (exact) bestName = h->GetItemName();
        }
      } catch (...) {
        delete list;
        throw;
      }
      ThrowIfFailed(CreateStringListEnumerator(list, possible));
      // If copying the best name fails, the enumerator already handed out is released before
      // E_OUTOFMEMORY is thrown.
      if (!bestName.empty() && !(*best = QvSysAllocString(bestName.c_str()))) {
        QvSafeRelease(*possible);
        throw static_cast<HRESULT>(E_OUTOFMEMORY);
      }
      return S_OK;
    });
  }

  HRESULT PersistPropertyChanges2(const wchar_t*, IztSysPropertyBag2*, int*, wchar_t**) override { return E_NOTIMPL; }

 private:
  static HRESULT identity(const wchar_t* value, wchar_t** out) {
    if (!out) return E_POINTER;
    *out = QvSysAllocString(value);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  // Maps a null pointer to an empty name.
  static WideString name(const wchar_t* s) { return s ? WideString(s) : WideString(); }
  static wchar_t* newString(const WideString& s) {
    wchar_t* p = QvSysAllocString(s.c_str());
    if (!p) throw static_cast<HRESULT>(E_OUTOFMEMORY);
    return p;
  }
  // For an empty set it logs emptyText and returns S_FALSE instead of creating an empty
  // enumerator.
  static HRESULT tagsOut(const TagSet& tags, IztSysEnumPropertyTag** out, const char* emptyText) {
    if (tags.empty()) {
      trace(ztTracer::kWarning, emptyText);
      return S_FALSE;
    }
    ThrowIfFailed(CreateTagEnumerator(tags, out));
    return S_OK;
  }
  // Throws E_FAIL when SetItemManager was never called; guarded turns that into the returned code.
  ItemManagerBase* manager() {
    if (!items_) throw static_cast<HRESULT>(E_FAIL);
    return items_.get();
  }

  // Declared before items_, so the INI manager is constructed first and destroyed last.
  Ref<IniFileManager> iniFiles_;
  Ref<ItemManagerBase> items_;
};

// Creates an expert tied to the process-wide item manager and returns it with one reference for
// the caller. Any failure leaves *expert null.
extern "C" QV_EXPORT HRESULT createSystemConfigBuiltInExpert(IztSysExpert** expert) {
  if (!expert) return E_POINTER;
  *expert = nullptr;
  try {
    CQVComObject<CztNetConfigExpert>* e = nullptr;
    HRESULT hr;
    try {
      hr = CQVComObject<CztNetConfigExpert>::CreateInstance(&e);
    } catch (...) {
      hr = E_OUTOFMEMORY;  // the INI cache could not be made
    }
    if (FAILED(hr)) return hr;
    // This AddRef is the reference handed to the caller; the Release below drops it if attaching
    // the manager fails.
    e->AddRef();
    try {
      e->SetItemManager(ItemManagerBase::GetSingletonManager(true));
    } catch (...) {
      e->Release();
      return E_OUTOFMEMORY;
    }
    *expert = static_cast<IztSysExpert3*>(e);
    return S_OK;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// Always returns E_NOTIMPL.
extern "C" QV_EXPORT HRESULT checkSystemConfigNetworkAdapters() { return E_NOTIMPL; }
