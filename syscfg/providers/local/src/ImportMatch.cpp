// Item trees on both sides of an import, the framework's own candidate
// destinations, the best-match passes and the settling of open items.
#include <algorithm>
#include <cwctype>
#include <string>
#include <unordered_map>

#include "ImportExportInternal.h"

using namespace importexport;
using qv::dsc::WideString;
using Node = ImportExport::Node;
using NodeList = ImportExport::NodeList;

namespace {

// Property tags read from item bags. When the import trees are built, an item whose link name and
// bus type equal another item's provided link name and provided bus type is placed under that
// item.
enum : unsigned {
  kTagItemIsDevice = 0x1001000,
  kTagBusType = 0x1002000,
  kTagVendorNumber = 0x1003000,
  kTagVendorName = 0x1004000,
  kTagModelNumber = 0x1005000,
  kTagModelName = 0x1006000,
  kTagIdentifier = 0x1007000,
  kTagSimulated = 0x1009000,
  kTagLinkName = 0x100a000,
  kTagSlot = 0x100b000,
  kTagProvidedBusType = 0x1026000,
  kTagProvidedLinkName = 0x1027000,
};

// True only when the bag's first driver expert name can be read and equals "network" under
// WideString equality. Such items are kept out of the framework's candidate destinations and out
// of found destinations.
bool isNetworkSlot0(IztSysPropertyBag* bag) {
  const CqvBStr name = readString(bag, ztSysAttrTag_DriverExpertName0);
  return name && name.ToDSCString() == WideString(L"network");
}

// Reads driver GUID tags upward from the first, stopping when a read fails or after 0x1000 tags. A
// null GUID is skipped without ending the read. Example: reads giving A, null, B and then a
// failure yield {A, B}.
std::vector<GUID> identityGuids(IztSysPropertyBag* bag) {
  std::vector<GUID> ids;
  for (unsigned i = 0; i < 0x1000; ++i) {
    GUID g;
    if (FAILED(bag->GetGuidProperty(ztSysAttrTag_DriverGuid0 + i, &g))) break;
    if (!IsEqualGUID(g, GUID{})) ids.push_back(g);
  }
  return ids;
}

}  // namespace

// ---- nodes -----------------------------------------------------------------

ImportExport::CztImportHierarchyItem::CztImportHierarchyItem(IztSysPropertyBag4* bag) : bag_(bag) {
  // The node holds its own reference to the bag and releases it in the destructor, so callers
  // still release theirs.
  if (bag_) bag_->AddRef();
}
ImportExport::CztImportHierarchyItem::~CztImportHierarchyItem() {
  while (!children_.empty()) children_.pop_back();  // last first
  QvSafeRelease(bag_);
}
void ImportExport::CztImportHierarchyItem::AddChild(const Node& child) {
  // The child keeps a plain back-pointer to this item, not a reference. Adding the same child
  // twice lists it twice.
  child->parent_ = this;
  children_.push_back(child);
}
void ImportExport::CztImportHierarchyItem::SetChildren(const NodeList& children) {
  // Passing the item's own list changes nothing.
  if (&children == &children_) return;
  // Old children are detached first, so any child not in the new list loses its back-pointer.
  // Children that are kept are pointed back at this item by the loop after the assignment.
  for (const Node& c : children_) c->parent_ = nullptr;
  children_ = children;
  for (const Node& c : children_) c->parent_ = this;
}

// Searches depth first, each node before its children, and returns the first node whose provided
// link name and provided bus type equal the arguments. A missing provided bus type reads as 0, so
// it matches busType 0. A node without a bag is skipped, but its children are still searched.
bool ImportExport::CztImportHierarchyItem::FindItemProvidingLinkName(const CqvBStr& name, unsigned busType,
                                                                     const NodeList& nodes, Node& out) {
  for (const Node& n : nodes) {
    IztSysPropertyBag* bag = n->GetBag();
    if (bag && readString(bag, kTagProvidedLinkName) == name && readUnsigned(bag, kTagProvidedBusType) == busType) {
      out = n;
      return true;
    }
    if (FindItemProvidingLinkName(name, busType, n->GetChildren(), out)) return true;
  }
  return false;
}

// ---- trees -----------------------------------------------------------------

void ImportExport::PopulateContainersForImport(IztSysEnumPropertyBag* bags, ItemMap& items, NodeList& tops,
                                               UriSet* uris) {
  // Restarts the enumeration so every bag is visited even if the enumerator was read before.
  bags->Reset();
  // bus type -> link name (ignoring case) -> nodes waiting for its provider
  std::map<unsigned, std::map<WideString, NodeList>> pending;
  IztSysPropertyBag* given = nullptr;
  // Any result other than S_OK, including the end, stops the loop; the bags read so far keep their
  // nodes.
  while (bags->Next(1, &given, nullptr) == S_OK) {
    // Takes over the reference Next handed out and drops it at the end of each iteration.
    Held<IztSysPropertyBag> hold(given);
    const WideString uri = ItemUri(given);
    // The bag itself when it offers the latest interface, else a copy.
    IztSysPropertyBag4* latest = query<IztSysPropertyBag4>(given, IID_IztSysPropertyBag4);
    // A failed Create is raised by check, which ends the population with the trees only partly
    // built.
    if (!latest) {
      check(CztDynamicPropertyBag::Create(&latest));
      static_cast<CztDynamicPropertyBag*>(latest)->CopyFrom(given);
    }
    // Drops the reference from the query or from Create; the node keeps its own.
    Held<IztSysPropertyBag4> holdLatest(latest);
    auto node = std::make_shared<CztImportHierarchyItem>(latest);
    // A second bag with the same URI replaces the earlier node in the map, while the earlier node
    // stays in the tree.
    items[uri] = node;
    if (uris) uris->insert(uri);

    const CqvBStr link = readString(latest, kTagLinkName);
    const unsigned bus = readUnsigned(latest, kTagBusType);
    // An item with a link name goes under a provider already somewhere in the trees built so far;
    // if there is none yet, it waits in pending. Items without a link name are top-level.
    if (nonEmpty(link)) {
      Node provider;
      if (CztImportHierarchyItem::FindItemProvidingLinkName(link, bus, tops, provider))
        provider->AddChild(node);
      else
        pending[bus][link.ToDSCString()].push_back(node);
    } else {
      tops.push_back(node);
    }
    // A provider read later adopts the items that waited for it. Example: A (link L, bus 2) is
    // read, then B (provides L on bus 2). A waits, B becomes top-level and adopts A, giving tops
    // [B] with A under B.
    const CqvBStr provided = readString(latest, kTagProvidedLinkName);
    const unsigned providedBus = readUnsigned(latest, kTagProvidedBusType);
    auto byBus = pending.find(providedBus);
    if (nonEmpty(provided) && byBus != pending.end()) {
      auto waiting = byBus->second.find(provided.ToDSCString());
      if (waiting != byBus->second.end()) {
        // The node was just created, so replacing its empty child list only adds the waiting
        // items. Erasing the entry means a later provider of the same link does not take them
        // again.
        node->SetChildren(waiting->second);
        byBus->second.erase(waiting);
      }
    }
  }
  // Items whose provider never appeared become top-level after all others, in the pending map's
  // order: by bus type, then by link name.
  for (auto& byBus : pending)
    for (auto& byLink : byBus.second) tops.insert(tops.end(), byLink.second.begin(), byLink.second.end());
}

// ---- identity ----------------------------------------------------------------

namespace {

// What the identity comparison reads of one bag, read once.
struct IdentityKey {
  // Each has-flag records whether the read succeeded, so a stored 0 or empty name can be told
  // apart from an absent property.
  bool service4 = false, service5 = false;
  bool hasBus = false, hasModelNumber = false, hasModelName = false, hasVendorNumber = false, hasVendorName = false;
  unsigned bus = 0, modelNumber = 0, vendorNumber = 0;
  WideString modelName, vendorName;
};

// Each field is read with its own success flag, and the service list is scanned once per service
// number.
IdentityKey identityKey(IztSysPropertyBag* bag) {
  IdentityKey k;
  k.service4 = hasService(bag, 4);
  k.service5 = hasService(bag, 5);
  k.hasBus = SUCCEEDED(bag->GetUnsignedIntegerProperty(kTagBusType, &k.bus));
  k.hasModelNumber = SUCCEEDED(bag->GetUnsignedIntegerProperty(kTagModelNumber, &k.modelNumber));
  k.hasVendorNumber = SUCCEEDED(bag->GetUnsignedIntegerProperty(kTagVendorNumber, &k.vendorNumber));
  CqvBStr model, vendor;
  k.hasModelName = SUCCEEDED(bag->GetStringProperty(kTagModelName, &model));
  k.hasVendorName = SUCCEEDED(bag->GetStringProperty(kTagVendorName, &vendor));
  // Names are converted even after a failed read; the has-flags keep such empty values out of the
  // comparison.
  k.modelName = model.ToDSCString();
  k.vendorName = vendor.ToDSCString();
  return k;
}

// Services 5, then 4, on both sides; else equal bus types (when both are
// known), the same model (number, else name) and the same vendor (number,
// else name). Names compare ignoring case.
bool possibleMatch(const IdentityKey& a, const IdentityKey& b) {
  // A shared service 5 or service 4 decides the match before bus, model or vendor are looked at.
  if (a.service5 && b.service5) return true;
  if (a.service4 && b.service4) return true;
  // Bus types only veto a match when both sides have one and they differ.
  if (a.hasBus && b.hasBus && a.bus != b.bus) return false;
  // A model number counts only when it is non-zero and both sides hold it. Otherwise both model
  // names must be present, a's must be non-empty, and they must be equal.
  const bool modelNumber = a.hasModelNumber && a.modelNumber != 0 && b.hasModelNumber && b.modelNumber == a.modelNumber;
  if (!modelNumber && (!a.hasModelName || a.modelName.empty() || !b.hasModelName || !(a.modelName == b.modelName)))
    return false;
  // The vendor follows the same rule. Example: both sides have bus 3 and model number 7, and a's
  // vendor number is 0, so the vendor names decide, and an empty name on a fails.
  if (a.hasVendorNumber && a.vendorNumber != 0 && b.hasVendorNumber && b.vendorNumber == a.vendorNumber) return true;
  return a.hasVendorName && !a.vendorName.empty() && b.hasVendorName && a.vendorName == b.vendorName;
}

// The model name as the case-blind comparison sees it.
std::wstring foldedName(const WideString& s) {
  // Upper-cases each character with towupper, so the key depends on the current locale. It keys
  // the model-name index, the competitor map and the listing counts.
  std::wstring out(s.c_str(), s.length());
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}

// System items by the fields possibleMatch requires to agree; proposals come
// back in system order, so the possible lists keep their order.
class CandidateIndex {
 public:
  // Indices are positions in candidates, and one candidate can sit in several lists. A model
  // number of 0 is indexed but never looked up.
  explicit CandidateIndex(const std::vector<std::pair<WideString, IdentityKey>>& candidates) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const IdentityKey& k = candidates[i].second;
      if (k.service5) service5_.push_back(i);
      if (k.service4) service4_.push_back(i);
      if (k.hasModelNumber) byNumber_[k.modelNumber].push_back(i);
      if (k.hasModelName) byName_[foldedName(k.modelName)].push_back(i);
    }
  }
  // Gathers the indices that share a service flag, the non-zero model number or the non-empty
  // folded model name. Sorting and removing duplicates proposes each candidate once, in candidates
  // order. possibleMatch still makes the final decision.
  std::vector<std::size_t> Proposals(const IdentityKey& a) const {
    std::vector<std::size_t> out;
    auto add = [&out](const std::vector<std::size_t>& v) { out.insert(out.end(), v.begin(), v.end()); };
    if (a.service5) add(service5_);
    if (a.service4) add(service4_);
    if (a.hasModelNumber && a.modelNumber != 0) {
      auto it = byNumber_.find(a.modelNumber);
      if (it != byNumber_.end()) add(it->second);
    }
    if (a.hasModelName && !a.modelName.empty()) {
      auto it = byName_.find(foldedName(a.modelName));
      if (it != byName_.end()) add(it->second);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  std::vector<std::size_t> service5_, service4_;
  std::unordered_map<unsigned, std::vector<std::size_t>> byNumber_;
  std::unordered_map<std::wstring, std::vector<std::size_t>> byName_;
};

}  // namespace

// Both keys are read afresh on every call.
bool ImportExport::BagsArePossibleMatch(IztSysPropertyBag* a, IztSysPropertyBag* b) {
  return possibleMatch(identityKey(a), identityKey(b));
}

// A null or network found bag is rejected, and a driver GUID shared by both bags accepts it.
// Otherwise the bag is accepted unless it is a device on bus type 1. Example: with no shared GUID,
// a device on bus 1 gives false and a device on bus 2 gives true.
bool ImportExport::ConsiderFoundBagAsPossibleDestination(IztSysPropertyBag* a, IztSysPropertyBag* found) {
  if (!found || isNetworkSlot0(found)) return false;
  const std::vector<GUID> mine = identityGuids(a);
  for (const GUID& g : identityGuids(found))
    for (const GUID& m : mine)
      if (IsEqualGUID(g, m)) return true;
  return !(readBool(found, kTagItemIsDevice) && readUnsigned(found, kTagBusType) == 1);
}

void ImportExport::AddFrameworkPossibleMatches(PropertyBagCollection* system, const ItemMap& importItems,
                                               const ItemMap& systemItems, const OptionMap& options,
                                               ResultMap& results) {
  // Policy 0 is set before this function's FindPropertyBag lookups; GetFrameworkBestMatch sets 2
  // for its own.
  system->SetExpertMatchingPolicy(0);
  // Each system item's identity is read once, not once per import item, and
  // indexed by what a match needs (a shared service, the model number or
  // the model name as compared), so an import item meets only the system
  // items that can match it.
  std::vector<std::pair<WideString, IdentityKey>> candidates;
  // Candidates keep the URI read from the bag rather than the map key.
  for (const auto& [sysUri, sysNode] : systemItems)
    if (!isNetworkSlot0(sysNode->GetBag()))
      candidates.emplace_back(ItemUri(sysNode->GetBag()), identityKey(sysNode->GetBag()));
  const CandidateIndex index(candidates);
  for (const auto& [uri, node] : importItems) {
    ztSysImportItemMode m;
    // Items with an option other than 4 or 5 are skipped, while items without an option are
    // matched. Example: option 3 skips the item.
    if (FindItemImportMode(uri, options, m) && m != 4 && m != 5) continue;
    // at throws when the item has no result, so every matched import item needs one beforehand.
    auto& r = results.at(uri);
    IztSysPropertyBag* bag = node->GetBag();
    const IdentityKey key = identityKey(bag);
    // Proposals come back in candidates order, so possible destinations are added in system order.
    for (std::size_t i : index.Proposals(key))
      if (possibleMatch(key, candidates[i].second)) r->AddPossible(candidates[i].first);
    Held<IztSysPropertyBag> found;
    // The call's result is not checked; a bag left null is rejected by
    // ConsiderFoundBagAsPossibleDestination.
    system->FindPropertyBag(bag, nullptr, &found.p);
    if (ConsiderFoundBagAsPossibleDestination(bag, found.p)) r->AddPossible(ItemUri(found.p));
  }
}

// ---- best matches ------------------------------------------------------------

bool ImportExport::AreAllChildrenPossibleMatches(const Node& x, const Node& s, ResultMap& results) {
  // Each child of x must either be settled already (mode 1 or 2, or mode 3 with S_OK) or list some
  // child of s among its possible destinations. A child without a result fails the test, and a
  // childless x always passes.
  for (const Node& c : x->GetChildren()) {
    auto it = results.find(ItemUri(c->GetBag()));
    if (it == results.end()) return false;
    const Result& r = *it->second;
    if (r.mode == 1 || r.mode == 2 || (r.mode == 3 && r.result == S_OK)) continue;
    bool pass = false;
    for (const Node& sc : s->GetChildren())
      if (containsNoCase(r.possible, ItemUri(sc->GetBag()))) {
        pass = true;
        break;
      }
    if (!pass) return false;
  }
  return true;
}

// i1 holds other import items that also fit s, and i2 holds other candidates that x also fits. A
// fit with no rival wins. With rivals, x and s must agree on being simulated, and a rival with the
// same simulated state leaves the decision to the provided link. Example: x fits, i2 holds only t,
// x and s are simulated and t is not, so there is no tie and the result is true; if t were
// simulated, the link would decide.
bool ImportExport::IsTopLevelContainerBestMatch(const Node& x, const Node& s, const NodeList& competitors,
                                                const NodeList& candidates, ResultMap& results) {
  const bool fits = AreAllChildrenPossibleMatches(x, s, results);
  NodeList i1, i2;
  for (const Node& y : competitors)
    if (y != x && AreAllChildrenPossibleMatches(y, s, results)) i1.push_back(y);
  for (const Node& t : candidates)
    if (t != s && AreAllChildrenPossibleMatches(x, t, results)) i2.push_back(t);
  IztSysPropertyBag* xb = x->GetBag();
  IztSysPropertyBag* sb = s->GetBag();
  const CqvBStr xLink = readString(xb, kTagProvidedLinkName);
  const bool linkMatch = nonEmpty(xLink) && xLink == readString(sb, kTagProvidedLinkName) &&
                         readUnsigned(xb, kTagProvidedBusType) == readUnsigned(sb, kTagProvidedBusType);
  if (fits) {
    if (i1.empty() && i2.empty()) return true;
    const bool xSim = readBool(xb, kTagSimulated), sSim = readBool(sb, kTagSimulated);
    if (xSim != sSim) return false;
    bool tie = false;
    for (const Node& y : i1) tie = tie || readBool(y->GetBag(), kTagSimulated) == xSim;
    for (const Node& t : i2) tie = tie || readBool(t->GetBag(), kTagSimulated) == sSim;
    return tie ? linkMatch : true;
  }
  // Without a fit, x wins only when no other import item fits s, x fits no other candidate, and
  // the provided links agree.
  if (!i1.empty()) return false;
  return i2.empty() ? linkMatch : false;
}

// The competitor lists are unused. Two top-level items match when their identifiers are equal and
// non-empty; a top-level item never matches one that has a parent.
bool ImportExport::IsModuleBestMatch(const Node& x, const Node& s, const NodeList&, const NodeList&,
                                     ResultMap& results) {
  CztImportHierarchyItem* xp = x->GetParent();
  CztImportHierarchyItem* sp = s->GetParent();
  if (!xp && !sp) {
    const CqvBStr id = readString(x->GetBag(), kTagIdentifier);
    return nonEmpty(id) && id == readString(s->GetBag(), kTagIdentifier);
  }
  if (!xp || !sp) return false;
  const WideString xParent = ItemUri(xp->GetBag()), sParent = ItemUri(sp->GetBag());
  auto it = results.find(xParent);
  // The parent of x must already have a destination equal, compared exactly, to the URI of s's
  // parent. That destination comes from the results as they stand, so a module matches only once
  // its parent has a destination.
  if (it == results.end() || it->second->destination.exactCompare(sParent) != 0) return false;
  // A slot that cannot be read counts as -1 and never matches; the simulated states must agree
  // too.
  const int xSlot = readInt(x->GetBag(), kTagSlot, -1), sSlot = readInt(s->GetBag(), kTagSlot, -1);
  return xSlot == sSlot && xSlot != -1 &&
         readBool(x->GetBag(), kTagSimulated) == readBool(s->GetBag(), kTagSimulated);
}

// Maps each folded possible destination of the unsettled items to the import items listing it, in
// result order.
ImportExport::Competitors ImportExport::CompetitorsByDestination(const ItemMap& importItems, const ResultMap& results) {
  Competitors competitors;
  for (const auto& [source, r] : results) {
    if (!r->destination.empty()) continue;
    auto node = importItems.find(source);
    if (node == importItems.end()) continue;
    for (const WideString& p : r->possible) {
      // One item's possible destinations are added in a row, so checking the last entry is enough
      // to drop repeats.
      NodeList& listing = competitors[foldedName(p)];
      // A destination listed twice (ignoring case) names the item once.
      if (listing.empty() || listing.back() != node->second) listing.push_back(node->second);
    }
  }
  return competitors;
}

WideString ImportExport::GetFrameworkBestMatch(PropertyBagCollection* system, const Node& x, const ItemMap& systemItems,
                                               const std::vector<WideString>& candidates,
                                               const Competitors& competitors, ResultMap& results) {
  // Policy 2 is set before the lookup, whereas AddFrameworkPossibleMatches uses 0.
  system->SetExpertMatchingPolicy(2);
  {
    Held<IztSysPropertyBag> found;
    // The framework's own find wins when it is among the candidates; the enclosing block drops its
    // reference before the loop.
    if (SUCCEEDED(system->FindPropertyBag(x->GetBag(), nullptr, &found.p)) && found.p) {
      const WideString uri = ItemUri(found.p);
      if (containsNoCase(candidates, uri)) return uri;
    }
  }
  NodeList v;
  // Candidates missing from systemItems are ignored.
  for (const WideString& c : candidates) {
    auto it = systemItems.find(c);
    if (it != systemItems.end()) v.push_back(it->second);
  }
  IztSysPropertyBag* xb = x->GetBag();
  // Items with a link name, or with neither a link name nor a provided link name, are judged as
  // modules; the rest are judged as top-level containers.
  const bool module = nonEmpty(readString(xb, kTagLinkName)) || !nonEmpty(readString(xb, kTagProvidedLinkName));
  const bool xService4 = hasService(xb, 4);
  // An empty list, used where no competitor list exists.
  static const NodeList kNone;
  WideString best;
  // Each accepted candidate overwrites best, so the last one accepted in candidates order is
  // returned. If none is accepted, the result is an empty string.
  for (const Node& s : v) {
    const WideString sUri = ItemUri(s->GetBag());
    // Service 4 on both sides accepts the candidate without any other test.
    if (xService4 && hasService(s->GetBag(), 4)) {
      best = sUri;
      continue;
    }
    if (module) {
      if (IsModuleBestMatch(x, s, kNone, v, results)) best = sUri;
      continue;
    }
    auto w = competitors.find(foldedName(sUri));
    if (IsTopLevelContainerBestMatch(x, s, w == competitors.end() ? kNone : w->second, v, results)) best = sUri;
  }
  return best;
}

// Walks the import trees breadth first, so parents are visited before their children. No
// destination is set during the walk, so all proposals rest on results from earlier passes.
HRESULT ImportExport::FindBestMatchesFromPossible(PropertyBagCollection* system, const NodeList& importTops,
                                                  const ItemMap& importItems, const ItemMap& systemItems,
                                                  UriSet& available, ResultMap& results, bool& again) {
  Claims claims;
  // Read once per pass: no destination changes until the claims are settled.
  std::unique_ptr<Competitors> competitors;
  breadthFirst(importTops, [&](const Node& n) {
    auto& r = results.at(ItemUri(n->GetBag()));
    // Only possible destinations that are still available are considered.
    std::vector<WideString> candidates;
    for (const WideString& p : r->possible)
      if (available.count(p)) candidates.push_back(p);
    if (r->destination.empty() && !candidates.empty()) {
      // Built at most once per pass, and only when some item needs it.
      if (!competitors) competitors = std::make_unique<Competitors>(CompetitorsByDestination(importItems, results));
      const WideString best = GetFrameworkBestMatch(system, n, systemItems, candidates, *competitors, results);
      // Each best match collects the results claiming it; settling them is left to SettleClaims.
      if (!best.empty() && available.count(best)) claims[best].push_back(r);
    }
    return true;
  });
  // Any claim asks the caller for another pass.
  if (!claims.empty()) again = true;
  return SettleClaims(claims, available);
}

// ---- settling ------------------------------------------------------------------

HRESULT ImportExport::ProcessPossibleMatches(unsigned systemMode, const ItemMap& importItems, UriSet available,
                                             UriSet& realAvailable, const OptionMap& options, ResultMap& results,
                                             bool& again) {
  // Open items are those not failed (except ambiguous or no-match results), not set to be created
  // (mode 1 or 2), without option 3 and without a destination. Each keeps its possible list.
  std::map<WideString, std::vector<WideString>> open;
  for (const auto& item : importItems) {
    const Result& r = *results.at(item.first);
    ztSysImportItemMode m;
    const bool option3 = FindItemImportMode(item.first, options, m) && m == 3;
    if ((r.result >= 0 || r.result == ZT_E_IMPORT_AMBIGUOUS || r.result == ZT_E_IMPORT_NO_MATCH) && r.mode != 1 &&
        r.mode != 2 && !option3 && r.destination.empty())
      open[item.first] = r.possible;
  }
  // How often each destination (as compared, ignoring case) is listed by the
  // open items, kept as the lists shrink, so an item's "listed by another"
  // check does not scan every other open item.
  std::unordered_map<std::wstring, std::size_t> listed;
  // Keeps listed equal to how many open lists hold each folded destination; an item listing one
  // twice counts twice. The unsigned count is only lowered for entries added before.
  const auto count = [&listed](const std::vector<WideString>& v, bool add) {
    for (const WideString& c : v) {
      std::size_t& n = listed[foldedName(c)];
      n = add ? n + 1 : n - 1;
    }
  };
  for (const auto& o : open) count(o.second, true);
  // Removes the counts before erasing, since they are read from the entry being erased.
  const auto close = [&](std::map<WideString, std::vector<WideString>>::iterator it) {
    count(it->second, false);
    open.erase(it);
  };
  bool conflict = false, noMatch = false;
  // Items are settled in the map's order. available is this call's copy, so a destination taken
  // here is gone for items later in the same loop.
  for (const auto& item : importItems) {
    auto self = open.find(item.first);
    if (self == open.end()) continue;
    std::vector<WideString> current;
    for (const WideString& c : self->second)
      if (available.count(c)) current.push_back(c);
    // Replaces the counts of the old list with those of the narrowed one.
    count(self->second, false);
    count(current, true);
    self->second = current;
    Result& r = *results.at(item.first);
    // Mode 3 applies when the item has no option.
    ztSysImportItemMode optionMode = 3;
    const bool hasOption = FindItemImportMode(item.first, options, optionMode);
    Held<IztSysPropertyBag2> bag2(query<IztSysPropertyBag2>(item.second->GetBag(), IID_IztSysPropertyBag2));
    Held<IztSysEnumPropertyTag> changedTags;
    // The bag counts as changed only when it offers IztSysPropertyBag2 and reports changed tags
    // with S_OK.
    const bool changed = bag2.p && bag2->EnumChangedTags(&changedTags.p) == S_OK;

    if (current.size() == 1) {
      const WideString& d = current.front();
      // The count includes this item's own listing, so a value above 1 means another listing.
      // Example: A lists [d] and B lists [d, e], so d counts 2 and A stays open with its narrowed
      // list.
      if (listed[foldedName(d)] > 1) continue;  // listed by another open item too
      r.SetMode(0);
      r.SetDestination(d);
      r.SetResult(S_FALSE);
      available.erase(d);
      realAvailable.erase(d);  // no later pass may hand it out again
      close(self);
      again = true;
    } else if (current.empty()) {
      // When no candidate is left and system mode is 2 or 3 or an explicit option exists, create
      // modes 1 to 3 make the item created. It is created simulated when the create mode is 2, or
      // 3 with a simulated bag. Example: create mode 3 with a simulated bag gives mode 2.
      if (systemMode == 2 || systemMode == 3 || hasOption) {
        const unsigned modes = r.createModes;
        if (modes == 1 || modes == 2 || modes == 3) {
          const bool simulated = modes == 2 || (modes == 3 && readBool(item.second->GetBag(), 0x1009000));
          r.SetMode(simulated ? 2 : 1);
          r.SetResult(S_FALSE);
        } else {
          // Otherwise the item is not created. A no-match error needs either system mode 2 with a
          // changed bag and no option, or option 4. Example: option 5 gives S_FALSE.
          r.SetMode(3);
          if (!hasOption && changed)
            r.SetResult(systemMode == 2 ? ZT_E_IMPORT_NO_MATCH : S_FALSE);
          else
            r.SetResult(hasOption && optionMode == 4 ? ZT_E_IMPORT_NO_MATCH : S_FALSE);
        }
      } else {
        // In system modes 0 and 1 without an option, a no-match error arises only in mode 0 with a
        // changed bag.
        r.SetMode(3);
        r.SetResult(systemMode == 0 && changed ? ZT_E_IMPORT_NO_MATCH : S_FALSE);
      }
      close(self);
      if (r.result == ZT_E_IMPORT_NO_MATCH) noMatch = true;
    } else if ((hasOption && optionMode == 5) || (!hasOption && (!changed || systemMode == 3))) {
      r.SetMode(3);
      r.SetResult(S_FALSE);
      close(self);
    } else {
      // Otherwise the item is ambiguous and stays open for a later pass.
      r.SetMode(0);
      r.SetResult(ZT_E_IMPORT_AMBIGUOUS);
      conflict = true;
    }
  }
  // Ambiguity is reported ahead of a missing match.
  return conflict ? ZT_E_IMPORT_AMBIGUOUS : noMatch ? ZT_E_IMPORT_NO_MATCH : S_OK;
}
