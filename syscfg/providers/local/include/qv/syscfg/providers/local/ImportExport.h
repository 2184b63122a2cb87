// Configuration export and import of the local provider: the export turns
// the local system into bags whose changed tags are what an import writes
// back; the import matches saved bags to this system's items (the experts'
// matches, then the item trees), then creates, renames and persists through
// the provider in a validation pass and, when that passes, a commit pass.
//
// Steps raise failures as integer HRESULTs; ExportConfiguration and
// ImportConfiguration catch everything and return a code.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/ExpertExtensions.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/Serialize.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/SystemUrl.h"

// Import codes of the framework.
#define ZT_E_ALIAS_CONFLICT ((HRESULT)0x8004037Bu)   // alias taken by an item this import renamed
#define ZT_E_IMPORT_AMBIGUOUS ((HRESULT)0x80040393u)  // several claimants or candidates
#define ZT_E_IMPORT_NO_MATCH ((HRESULT)0x80040394u)   // nothing fits, nothing created

// What the export and import ask of the local provider and its experts.
class ImportExportProvider {
 public:
  using WideString = qv::dsc::WideString;
  using Names = qv::dsc::Vector<WideString>;
  struct Plugin {
    WideString name;       // programmatic name
    IztSysExpert* expert;  // loaded expert; no reference
    WideString display;    // as traces name it (the library's file name without a name); empty: name
  };

  virtual ~ImportExportProvider() = default;
  // The owner the import's collections keep alive (the framework object).
  virtual IUnknown* Owner() = 0;
  virtual HRESULT SearchForItemsAndProperties(const Lumwick::CqvSystemUrl& url, const Names& experts, int filterMode,
                                              IztSysPropertyBag* filter, PropertyBagCollection* results) = 0;
  virtual HRESULT PopulateOrRefreshProperties(const Lumwick::CqvSystemUrl& url, const Names& experts,
                                              const Names& items, IztSysPropertyBag* bag, unsigned count,
                                              const unsigned* tags, int allowAsync) = 0;
  // The following raise or return their failures.
  virtual HRESULT CreateNewItem(const Lumwick::CqvSystemUrl& url, const Names& experts, IztSysPropertyBag* bag,
                                IztSysEnumPropertyTag* changedTags, int validateOnly, WideString& detail,
                                IztSysPropertyBag** newBag) = 0;
  virtual HRESULT PersistPropertyChanges(const Lumwick::CqvSystemUrl& url, const Names& experts, const Names& items,
                                         IztSysPropertyBag* bag, int validateOnly, int secure, int* restart,
                                         WideString& detail) = 0;
  // conflicts: expert name -> name of the item that held the alias.
  virtual HRESULT RenameAliasHelper(const Names& experts, const Names& items, const WideString& alias, int mode,
                                    WideString& newUri, std::map<WideString, WideString>& conflicts,
                                    bool recordLaterConflicts) = 0;
  // One plug-in per name in the names' order; raises 0x80040374 for a name
  // without a loaded expert.
  virtual std::vector<Plugin> GetAllExpertPlugins(const Names& names) = 0;
  // The loaded plug-ins named (all for an empty list) in the manager's
  // order; raises 0x80040374 when there is none.
  virtual std::vector<Plugin> GetAnyExpertPlugins(const Names& names) = 0;
  // Programmatic names of every loaded expert, in the manager's order.
  virtual Names AllExpertNames() = 0;
};

class ImportExport {
 public:
  using WideString = qv::dsc::WideString;
  using Names = ImportExportProvider::Names;

  // One node of an item tree; the parent link holds no reference.
  class CztImportHierarchyItem {
   public:
    explicit CztImportHierarchyItem(IztSysPropertyBag4* bag);
    ~CztImportHierarchyItem();
    CztImportHierarchyItem(const CztImportHierarchyItem&) = delete;
    CztImportHierarchyItem& operator=(const CztImportHierarchyItem&) = delete;
    void AddChild(const std::shared_ptr<CztImportHierarchyItem>& child);
    void SetChildren(const std::vector<std::shared_ptr<CztImportHierarchyItem>>& children);
    const std::vector<std::shared_ptr<CztImportHierarchyItem>>& GetChildren() const { return children_; }
    CztImportHierarchyItem* GetParent() const { return parent_; }
    IztSysPropertyBag4* GetBag() const { return bag_; }
    static bool FindItemProvidingLinkName(const CqvBStr& name, unsigned busType,
                                          const std::vector<std::shared_ptr<CztImportHierarchyItem>>& nodes,
                                          std::shared_ptr<CztImportHierarchyItem>& out);

   private:
    IztSysPropertyBag4* bag_;
    CztImportHierarchyItem* parent_ = nullptr;
    std::vector<std::shared_ptr<CztImportHierarchyItem>> children_;
  };
  using Node = std::shared_ptr<CztImportHierarchyItem>;
  using NodeList = std::vector<Node>;
  using ItemMap = std::map<WideString, Node>;  // item URI, ignoring case
  using UriSet = std::set<WideString>;         // ignoring case
  using OptionMap = std::map<WideString, const ztSysItemImportOption*>;
  using NameMap = std::map<WideString, std::map<WideString, WideString>>;  // expert -> item -> system URI
  using ChangedTagMap = std::map<WideString, std::set<unsigned>>;

  // One import result and the engine's copy of what it was told, so the
  // matching reads its fields without going through the interface.
  struct Result {
    CQVComObject<ImportResult>* object = nullptr;  // one reference
    WideString destination;
    std::vector<WideString> possible;
    unsigned createModes = 0;
    ztSysImportItemMode mode = 3;
    HRESULT result = S_FALSE;
    void SetDestination(const WideString& uri);
    void SetPossible(const std::vector<WideString>& list);
    void AddPossible(const WideString& uri);  // skips a URI already listed, ignoring case
    void AddCreateModes(unsigned bits);
    void SetMode(ztSysImportItemMode m);
    void SetResult(HRESULT hr);
    void SetDetail(const WideString& text);
  };
  using ResultMap = std::map<WideString, std::shared_ptr<Result>>;  // source URI, ignoring case

  explicit ImportExport(ImportExportProvider& provider) : provider_(provider) {}

  // ---- export ----
  HRESULT ExportConfiguration(const Lumwick::CqvSystemUrl& url, const Names& experts,
                              PropertyBagCollection* collection);
  std::vector<unsigned> GetDelayedTagsHelper(const Names& experts, const Names& items);
  std::set<unsigned> GetImportableTagsHelper(const Names& experts, const Names& items, IztSysPropertyBag* bag);
  static void RemoveNotPresentItems(IztSysPropertyBagCollection3* collection);
  static const unsigned kDefaultDelayedTags[15];

  // ---- import ----
  HRESULT ImportConfiguration(const Lumwick::CqvSystemUrl& url, const Names& experts, IztSysEnumPropertyBag* importBags,
                              IztSysEnumPropertyBag* systemBags, unsigned systemMode, unsigned optionCount,
                              const ztSysItemImportOption* options, int validateOnly, int* restartRequired,
                              std::list<IztSysImportResult*>& results);
  // One reference for the caller.
  CQVComObject<PropertyBagCollection>* GetBagsOnSystemForImport(const Lumwick::CqvSystemUrl& url,
                                                                const Names& experts, IztSysEnumPropertyBag* systemBags);
  static NameMap CreateExpertItemNameMap(PropertyBagCollection* collection);
  static HRESULT EvaluateUserImportOptions(const ItemMap& importItems, const ItemMap& systemItems,
                                           const OptionMap& options, UriSet& available, ResultMap& results);
  HRESULT EvaluateExpertImportOptions(const NameMap& names, const ItemMap& importItems, const ItemMap& systemItems,
                                      const OptionMap& options, UriSet& available, ResultMap& results);
  unsigned GetMatchingItemsHelper(const Names& experts, const NameMap& names, const ItemMap& systemItems,
                                  IztSysPropertyBag2* bag, WideString& best, std::vector<WideString>& possible);
  static bool FindItemImportMode(const WideString& uri, const OptionMap& options, ztSysImportItemMode& mode);

  // ---- hierarchy matching ----
  static void PopulateContainersForImport(IztSysEnumPropertyBag* bags, ItemMap& items, NodeList& tops, UriSet* uris);
  static void AddFrameworkPossibleMatches(PropertyBagCollection* system, const ItemMap& importItems,
                                          const ItemMap& systemItems, const OptionMap& options, ResultMap& results);
  static bool BagsArePossibleMatch(IztSysPropertyBag* a, IztSysPropertyBag* b);
  static bool ConsiderFoundBagAsPossibleDestination(IztSysPropertyBag* a, IztSysPropertyBag* found);
  HRESULT FindBestMatchesFromPossible(PropertyBagCollection* system, const NodeList& importTops,
                                      const ItemMap& importItems, const ItemMap& systemItems, UriSet& available,
                                      ResultMap& results, bool& again);
  // Import items still without a destination, by each destination they list
  // (folded as the case-blind comparison folds it), in result order.
  using Competitors = std::unordered_map<std::wstring, NodeList>;
  static Competitors CompetitorsByDestination(const ItemMap& importItems, const ResultMap& results);
  WideString GetFrameworkBestMatch(PropertyBagCollection* system, const Node& x, const ItemMap& systemItems,
                                   const std::vector<WideString>& candidates, const Competitors& competitors,
                                   ResultMap& results);
  static bool IsTopLevelContainerBestMatch(const Node& x, const Node& s, const NodeList& competitors,
                                           const NodeList& candidates, ResultMap& results);
  static bool IsModuleBestMatch(const Node& x, const Node& s, const NodeList& competitors,
                                const NodeList& candidates, ResultMap& results);
  static bool AreAllChildrenPossibleMatches(const Node& x, const Node& s, ResultMap& results);
  // Gives each claimed destination to its claimants (ambiguous when there are
  // several) and takes it out of available.
  using Claims = std::map<WideString, std::vector<std::shared_ptr<Result>>>;
  static HRESULT SettleClaims(const Claims& claims, UriSet& available);
  // available is the pass's own copy; settled destinations also leave
  // realAvailable, so no later pass hands them out again.
  static HRESULT ProcessPossibleMatches(unsigned systemMode, const ItemMap& importItems, UriSet available,
                                        UriSet& realAvailable, const OptionMap& options, ResultMap& results,
                                        bool& again);

  // ---- application ----
  static ChangedTagMap PrepareChangedTagsForImport(const NodeList& importTops, const ItemMap& systemItems,
                                                   ResultMap& results);
  static bool ShouldCopyUnchangedTag(IztSysPropertyBag4* destination, unsigned tag);
  HRESULT CreateNewItemsForImport(const Lumwick::CqvSystemUrl& url, const Names& experts, const ItemMap& importItems,
                                  const NodeList& importTops, int validate, ResultMap& results);
  HRESULT PersistItemsForImport(const NodeList& systemTops, ChangedTagMap& changed, int validate, int* restart,
                                ResultMap& results);
  HRESULT RenameItemsForImport(ItemMap& systemItems, ChangedTagMap& changed, NameMap& names, ResultMap& results);

  // The running result: the first failure sticks, a later S_FALSE replaces
  // S_OK, a later failure replaces S_OK or S_FALSE.
  static void Combine(HRESULT& running, HRESULT c) {
    if (c != S_OK && running >= 0) running = c;
  }
  static WideString ItemUri(IztSysPropertyBag* bag);  // raises a failed read

 private:
  ImportExportProvider& provider_;
};
