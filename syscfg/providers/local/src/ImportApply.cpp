// Applying the import's decisions: values copied into the destination bags,
// new items created, aliases renamed and changes persisted through the
// provider, each step recording its outcome in the items' results.
#include <map>

#include "ImportExportInternal.h"
#include "qv/syscfg/UriManager.h"

using namespace importexport;
using qv::dsc::WideString;
using Lumwick::CqvSystemUrl;
using Node = ImportExport::Node;
using NodeList = ImportExport::NodeList;

namespace {

// The simulated flag is saved and restored around creation. The link name is written into import
// bags. The provided link name is read from destinations and created items.
enum : unsigned {
  kApplyTagSimulated = 0x1009000,
  kApplyTagLinkName = 0x100a000,
  kApplyTagProvidedLinkName = 0x1027000
};

// Tags the framework manages; an import never copies them as plain values.
const unsigned kManagedBases[] = {ztSysAttrTag_ItemURI,        ztSysAttrTag_NumberOfDrivers,  ztSysAttrTag_DriverItemName0,
                                  ztSysAttrTag_DriverExpertName0, ztSysAttrTag_DriverUserAlias0, ztSysAttrTag_DriverGuid0,
                                  ztSysAttrTag_DriverWeight0,   ztSysAttrTag_ExpertInterfaceVersion, 0x1039000,
                                  0x103a000,                    ztSysAttrTag_DriverFlag0};

// Codes the validation pass takes from the provider's persist.
bool isValidationCode(HRESULT hr) {
  // During validation, only these four codes are recorded; PersistItemsForImport ignores any other
  // error while validating.
  switch (static_cast<unsigned>(hr)) {
    case 0x8004037Cu:
    case 0x8004037Fu:
    case 0x80040380u:
    case 0x8004038Du:
      return true;
  }
  return false;
}

std::vector<unsigned> tagsOf(IztSysEnumPropertyTag* e) {
  std::vector<unsigned> v;
  unsigned t;
  while (e && e->Next(1, &t, nullptr) == S_OK) v.push_back(t);
  return v;
}

}  // namespace

// Copies only values the destination lacks, and never one whose base tag the framework manages.
// The index is masked off, so DriverExpertName0 + 2 is treated as DriverExpertName0 and refused.
bool ImportExport::ShouldCopyUnchangedTag(IztSysPropertyBag4* destination, unsigned tag) {
  if (destination->HasProperty(tag) == S_OK) return false;
  for (unsigned base : kManagedBases)
    if ((tag & ~kIndexMask) == base) return false;
  return true;
}

ImportExport::ChangedTagMap ImportExport::PrepareChangedTagsForImport(const NodeList& importTops,
                                                                      const ItemMap& systemItems, ResultMap& results) {
  ChangedTagMap map;
  // Traversal is breadth-first, so parents are prepared before their children. Returning false
  // stops the whole walk.
  breadthFirst(importTops, [&](const Node& n) {
    IztSysPropertyBag4* bag = n->GetBag();
    const WideString source = ItemUri(bag);
    Result& r = *results.at(source);
    if (r.result < 0) return true;
    // For modes 1 and 2, the link name comes from the destination of the parent's result. If the
    // parent has no mapped destination, the link name stays empty.
    if (r.mode == 1 || r.mode == 2) {
      // A created module is plugged into its parent's destination.
      CqvBStr link;
      if (CztImportHierarchyItem* parent = n->GetParent()) {
        auto pr = results.find(ItemUri(parent->GetBag()));
        auto sys = pr == results.end() ? systemItems.end() : systemItems.find(pr->second->destination);
        if (sys != systemItems.end()) check(sys->second->GetBag()->GetStringProperty(kApplyTagProvidedLinkName, &link));
      }
      check(bag->SetStringProperty(kApplyTagLinkName, link));
    } else if (r.mode == 0) {
      try {
        auto sys = systemItems.find(r.destination);
        if (sys == systemItems.end()) throw static_cast<HRESULT>(ZT_E_NOT_FOUND);
        IztSysPropertyBag4* d = sys->second->GetBag();
        Held<IztSysEnumPropertyTag> changed;
        // Only a bag that reports changed tags gets a map entry and any copying. Without one, the
        // result is still set to S_OK.
        if (bag->EnumChangedTags(&changed.p) == S_OK && changed.p) {
          std::set<unsigned>& entry = map[source];
          for (unsigned t : tagsOf(changed.p)) {
            // Changed values overwrite the destination, and each one is recorded for the persist
            // and rename steps.
            PropertyBagCollection::MergeSingleTag(bag, d, t, 0);
            entry.insert(t);
          }
          Held<IztSysEnumPropertyTag> all;
          check(bag->EnumProperties(&all.p));
          for (unsigned t : tagsOf(all.p)) {
            if (!ShouldCopyUnchangedTag(d, t)) continue;
            PropertyBagCollection::MergeSingleTag(bag, d, t, 0);
            d->ClearChangedTag(t, nullptr);  // a copied value is not a change
          }
        }
        r.SetResult(S_OK);
      } catch (HRESULT e) {
        r.SetResult(e);
        return false;  // later items are not prepared
      }
    }
    return true;
  });
  return map;
}

HRESULT ImportExport::CreateNewItemsForImport(const CqvSystemUrl& url, const Names& experts, const ItemMap&,
                                              const NodeList& importTops, int validate, ResultMap& results) {
  HRESULT step = S_OK;
  // Breadth-first, so a parent is created first and its real link name reaches its children before
  // they are created.
  breadthFirst(importTops, [&](const Node& n) {
    IztSysPropertyBag4* bag = n->GetBag();
    Result& r = *results.at(ItemUri(bag));
    if (r.result < 0 || (r.mode != 1 && r.mode != 2)) return true;
    int saved = 0;
    check(bag->GetBooleanProperty(kApplyTagSimulated, &saved));
    // The returned code records whether the flag was marked before; S_FALSE means it was not, per
    // the rule below.
    const HRESULT k = bag->ClearChangedTag(kApplyTagSimulated, nullptr);
    // The flag stays marked for a simulated creation, and for a real one
    // only when it was marked before.
    if (r.mode == 2) {
      check(bag->SetBooleanProperty(kApplyTagSimulated, 1));
    } else {
      check(bag->SetBooleanProperty(kApplyTagSimulated, 0));
      if (k == S_FALSE) bag->ClearChangedTag(kApplyTagSimulated, nullptr);
    }
    // Starts as validate, so a successful validation records S_FALSE and a real creation records
    // S_OK. Either way the result is non-negative, so later steps still treat the item as good.
    HRESULT code = validate;
    WideString detail;
    try {
      Held<IztSysEnumPropertyTag> changed;
      bag->EnumChangedTags(&changed.p);
      Held<IztSysPropertyBag> created;
      check(provider_.CreateNewItem(url, experts, bag, changed.p, validate, detail, &created.p));
      if (created.p) {
        r.SetDestination(ItemUri(created.p));
        const CqvBStr provided = readString(created.p, kApplyTagProvidedLinkName);
        // Only children that are themselves being created get the provided link name; children
        // mapped to existing items are left alone.
        for (const Node& c : n->GetChildren()) {
          const Result& cr = *results.at(ItemUri(c->GetBag()));
          if (cr.mode == 1 || cr.mode == 2) check(c->GetBag()->SetStringProperty(kApplyTagLinkName, provided));
        }
      }
    } catch (HRESULT e) {
      code = e;
      step = e;
    }
    // The saved value and mark are restored even after a failure, so the import bag leaves as it
    // came.
    check(bag->SetBooleanProperty(kApplyTagSimulated, saved));
    if (k == S_FALSE) bag->ClearChangedTag(kApplyTagSimulated, nullptr);
    r.SetResult(code);
    if (!detail.empty()) r.SetDetail(detail);
    return true;
  });
  return step;
}

HRESULT ImportExport::PersistItemsForImport(const NodeList& systemTops, ChangedTagMap& changedTags, int validate,
                                            int* restart, ResultMap& results) {
  HRESULT step = S_OK;
  // Destination -> the first import item (in result order) that targets it.
  struct ExactLess {
    bool operator()(const WideString& a, const WideString& b) const { return a.exactCompare(b) < 0; }
  };
  // emplace keeps the first source per destination, following the order of results.
  std::map<WideString, const WideString*, ExactLess> sourceOf;
  for (const auto& [s, r] : results) sourceOf.emplace(r->destination, &s);
  breadthFirst(systemTops, [&](const Node& n) {
    IztSysPropertyBag4* bag = n->GetBag();
    {
      Held<IztSysEnumPropertyTag> changed;
      // Bags with nothing changed are skipped before any lookup.
      if (bag->EnumChangedTags(&changed.p) != S_OK) return true;
    }
    const WideString u = ItemUri(bag);
    auto found = sourceOf.find(u);
    const WideString* source = found == sourceOf.end() ? nullptr : found->second;
    auto tags = source ? changedTags.find(*source) : changedTags.end();
    // Stops the walk: this system item was changed, yet no prepared import item targets it.
    if (tags == changedTags.end()) {
      step = ZT_E_BAD_URI;  // a changed system item that no import item targets
      return false;
    }
    Result& r = *results.at(*source);
    if (r.mode != 0 || r.result < 0) return true;
    // As in creation, successful validation leaves S_FALSE and a real persist leaves S_OK.
    HRESULT code = validate;
    WideString detail;
    try {
      CqvSystemUrl target;
      Names experts, items;
      check(CztUriManager::ParseURI(u, target, experts, &items, true));
      bool aliasHeld = false;
      if (validate && tags->second.count(ztSysAttrTag_DriverUserAlias0)) {
        if (tags->second.size() == 1) return true;  // the rename applies it; nothing else to validate
        bag->ClearChangedTag(ztSysAttrTag_DriverUserAlias0, nullptr);
        aliasHeld = true;
      }
      // The destructor re-marks the alias on both a normal exit and a throw, so the rename step
      // still sees it.
      struct Restore {
        IztSysPropertyBag4* bag;
        bool on;
        ~Restore() {
          if (on) bag->SetChangedTag(ztSysAttrTag_DriverUserAlias0);
        }
      } restore{bag, aliasHeld};
      int restartFlag = 0;
      check(provider_.PersistPropertyChanges(target, experts, items, bag, validate, 0, &restartFlag, detail));
      // Restart flags are OR'ed across items; once any item needs a restart, the caller is told
      // so.
      if (restart) *restart |= restartFlag;
    } catch (HRESULT e) {
      if (!validate || isValidationCode(e)) {
        code = e;
        step = e;
      }
    }
    if (!detail.empty()) r.SetDetail(detail);
    r.SetResult(code);
    return true;
  });
  return step;
}

// Handles each source whose changed tags include the user alias, renaming its destination.
// RenameAliasHelper reports a new URI and conflicting expert items. A conflict is charged only to
// an item whose URI was already renamed in this step. When the URI changes, systemItems and names
// are re-keyed, so later lookups find the new URI.
HRESULT ImportExport::RenameItemsForImport(ItemMap& systemItems, ChangedTagMap& changedTags, NameMap& names,
                                           ResultMap& results) {
  HRESULT step = S_OK;
  UriSet renamed;  // new URIs of this step
  std::vector<WideString> sources;
  for (const auto& entry : changedTags)
    if (entry.second.count(ztSysAttrTag_DriverUserAlias0)) sources.push_back(entry.first);
  for (const WideString& source : sources) {
    Result& r = *results.at(source);
    if (r.mode != 0 || r.result < 0) continue;
    try {
      const WideString d = r.destination;
      auto sys = systemItems.find(d);
      if (sys == systemItems.end()) throw static_cast<HRESULT>(ZT_E_NOT_FOUND);
      Node node = sys->second;
      IztSysPropertyBag4* b = node->GetBag();
      CqvSystemUrl target;
      Names experts, items;
      check(CztUriManager::ParseURI(d, target, experts, &items, true));
      CqvBStr alias;
      check(b->GetStringProperty(ztSysAttrTag_DriverUserAlias0, &alias));
      WideString newUri;
      std::map<WideString, WideString> conflicts;
      check(provider_.RenameAliasHelper(experts, items, alias.ToDSCString(), 1, newUri, conflicts, true));
      renamed.insert(newUri);
      for (const auto& [expert, item] : conflicts) {
        auto e = names.find(expert);
        if (e == names.end()) continue;
        auto i = e->second.find(item);
        if (i == e->second.end() || !renamed.count(i->second)) continue;
        auto other = results.find(i->second);
        if (other == results.end()) continue;
        other->second->SetResult(ZT_E_ALIAS_CONFLICT);
        step = ZT_E_ALIAS_CONFLICT;
      }
      if (newUri.exactCompare(d) != 0) {
        check(b->SetStringProperty(ztSysAttrTag_ItemURI, newUri.c_str()));
        // The URI was set here only to match the rename, so its mark is cleared and it is not
        // persisted as a change.
        b->ClearChangedTag(ztSysAttrTag_ItemURI, nullptr);
        r.SetDestination(newUri);
        systemItems.erase(sys);
        systemItems[newUri] = node;
        CqvSystemUrl newTarget;
        Names newExperts, newItems;
        check(CztUriManager::ParseURI(newUri, newTarget, newExperts, &newItems, true));
        for (std::size_t i = 0; i < experts.size() && i < items.size() && i < newItems.size(); ++i) {
          names[experts[i]].erase(items[i]);
          names[experts[i]][newItems[i]] = newUri;
        }
      }
      int remaining = 0;
      b->ClearChangedTag(ztSysAttrTag_DriverUserAlias0, &remaining);
      // With other changes left, the entry stays so persist still runs. Erasing the entry is
      // consistent because a bag with no changed tags is skipped by PersistItemsForImport before
      // it looks the entry up.
      if (remaining)
        changedTags[source].erase(ztSysAttrTag_DriverUserAlias0);
      else
        changedTags.erase(source);
      r.SetResult(S_OK);
    } catch (HRESULT e) {
      r.SetResult(e);
      step = e;
    }
  }
  return step;
}
