// The local provider's export and import: the engine of ImportExport.h run
// over this provider's operations and the expert manager's plug-ins.
#include "LocalCalls.h"
#include "SysFrameworkLocal.h"
#include "qv/foundation/osdep/Path.h"
#include "qv/syscfg/providers/local/ImportExport.h"

namespace {

// Adapts SysFrameworkLocal to ImportExportProvider for the import/export engine. It copies const
// arguments into the mutable forms the local methods take, turns BSTR details into WideString, and
// describes plug-ins to the engine.
class LocalAdapter : public ImportExportProvider {
 public:
  explicit LocalAdapter(SysFrameworkLocal& local) : local_(local) {}

  IUnknown* Owner() override { return local_.Framework(); }
  HRESULT SearchForItemsAndProperties(const SysUrl& url, const Names& experts, int mode, IztSysPropertyBag* filter,
                                      PropertyBagCollection* results) override {
    // The local methods take SysUrl by non-const reference, so a copy is passed and any change to
    // it is dropped.
    SysUrl u = url;
    return local_.SearchForItemsAndProperties(u, experts, static_cast<ztSysFilterMode>(mode), filter, results);
  }
  HRESULT PopulateOrRefreshProperties(const SysUrl& url, const Names& experts, const Names& items,
                                      IztSysPropertyBag* bag, unsigned count, const unsigned* tags,
                                      int allowAsync) override {
    SysUrl u = url;
    return local_.PopulateOrRefreshProperties(u, experts, items, bag, count, tags, allowAsync);
  }
  HRESULT CreateNewItem(const SysUrl& url, const Names& experts, IztSysPropertyBag* bag,
                        IztSysEnumPropertyTag* changed, int validate, WideString& detail,
                        IztSysPropertyBag** newBag) override {
    SysUrl u = url;
    CqvBStr text;
    const HRESULT hr = local_.CreateNewItem(u, experts, bag, changed, validate, &text, newBag);
    detail = text.ToDSCString();
    return hr;
  }
  HRESULT PersistPropertyChanges(const SysUrl& url, const Names& experts, const Names& items, IztSysPropertyBag* bag,
                                 int validate, int secure, int* restart, WideString& detail) override {
    SysUrl u = url;
    // These are copies because PersistPropertyChanges erases skipped experts and items from the
    // vectors it receives.
    Names e = experts, i = items;
    // Persisting needs IztSysPropertyBag2; a null bag, or one without that interface, returns
    // E_POINTER.
    LocalCalls::Ref<IztSysPropertyBag2> bag2(LocalCallsQuery(bag));
    if (!bag2.get()) return E_POINTER;
    CqvBStr text;
    const HRESULT hr = local_.PersistPropertyChanges(u, e, i, bag2.get(), validate, secure, restart, &text);
    detail = text.ToDSCString();
    return hr;
  }
  HRESULT RenameAliasHelper(const Names& experts, const Names& items, const WideString& alias, int mode,
                            WideString& newUri, std::map<WideString, WideString>& conflicts,
                            bool recordLater) override {
    ConflictMap found;
    const HRESULT hr = local_.RenameAliasHelper(experts, items, alias.c_str(), mode, newUri, found, recordLater);
    // std::map::insert keeps existing keys, so an expert already in the caller's map keeps its
    // earlier conflict.
    conflicts.insert(found.begin(), found.end());
    return hr;
  }
  std::vector<Plugin> GetAllExpertPlugins(const Names& names) override {
    return plugins(ExpertManager::GetAllExpertPlugins(names));
  }
  std::vector<Plugin> GetAnyExpertPlugins(const Names& names) override {
    return plugins(ExpertManager::GetAnyExpertPlugins(names));
  }
  Names AllExpertNames() override {
    Names names;
    // Only experts with an expert object that have not failed are listed, by their cached names.
    for (PluginData* p : ExpertManager::GetAllExperts())
      if (p->expert && !p->failed) names.push_back(p->cache.name);
    return names;
  }

 private:
  static IztSysPropertyBag2* LocalCallsQuery(IztSysPropertyBag* bag) {
    IztSysPropertyBag2* b2 = nullptr;
    if (!bag || FAILED(bag->QueryInterface(IID_IztSysPropertyBag2, reinterpret_cast<void**>(&b2)))) return nullptr;
    return b2;
  }
  static std::vector<Plugin> plugins(const std::vector<PluginData*>& found) {
    std::vector<Plugin> out;
    // An expert with an empty cached name gets the base name of its cached path as the third
    // field; named experts get an empty string there.
    for (PluginData* p : found)
      out.push_back({p->cache.name, p->expert,
                     p->cache.name.empty() ? qv::dsc::osdep::path::BaseName(p->cache.path) : WideString()});
    return out;
  }

  SysFrameworkLocal& local_;
};

}  // namespace

// The adapter keeps a reference to local, which therefore must outlive this holder.
LocalImportAdapterHolder::LocalImportAdapterHolder(SysFrameworkLocal& local)
    : importAdapter(std::make_unique<LocalAdapter>(local)) {}

HRESULT SysFrameworkLocal::ExportConfiguration(SysUrl& url, const Names& experts, PropertyBagCollection* collection) {
  // Export and import are delegated unchanged to the ImportExport engine; the import mode is
  // passed as unsigned.
  return ImportExport::ExportConfiguration(url, experts, collection);
}

HRESULT SysFrameworkLocal::ImportConfiguration(SysUrl& url, const Names& experts, IztSysEnumPropertyBag* importBags,
                                               IztSysEnumPropertyBag* systemBags, ztSysImportSystemMode mode,
                                               unsigned optionCount, const ztSysItemImportOption* options,
                                               int validateOnly, int* restart,
                                               std::list<IztSysImportResult*>& results) {
  return ImportExport::ImportConfiguration(url, experts, importBags, systemBags, static_cast<unsigned>(mode),
                                           optionCount, options, validateOnly, restart, results);
}
