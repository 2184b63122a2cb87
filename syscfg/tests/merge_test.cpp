// Merging bags, removing experts from a bag and the identity search behind
// FindPropertyBag / AddPropertyBag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qv/testing/fixtures/syscfg/helpers.h>
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/UriManager.h"

using testing_syscfg::Bag;
using testing_syscfg::Str;

namespace {

// Tag the merge writes when values conflict; it holds the tag that conflicted, as Uns checks
// below.
constexpr unsigned kConflict = 0x100d000;
// Test-only tags, written with integer, string and double values respectively.
constexpr unsigned kIntTag = 0x2000001, kStrTag = 0x2000002, kDblTag = 0x2000003;

// Holds the collection's single reference and drops it through the IztSysPropertyBagCollection4
// interface on scope exit; the constructor's EXPECT makes a failed Create fail the test without
// aborting it.
struct OwnedCollection {
  CQVComObject<PropertyBagCollection>* c = nullptr;
  OwnedCollection() { EXPECT_EQ(PropertyBagCollection::Create(nullptr, &c), S_OK); }
  ~OwnedCollection() { static_cast<IztSysPropertyBagCollection4*>(c)->Release(); }
  PropertyBagCollection* operator->() const { return c; }
};

// Expert slots named by the given (expert, item) pairs, with the item URI.
void makeItem(IztSysPropertyBag* bag, std::vector<std::pair<const wchar_t*, const wchar_t*>> slots,
              std::vector<GUID> guids = {}) {
  // Writes the count, then for each slot i the expert name, item name, an empty alias, a GUID (the
  // default one when guids is shorter) and weight 0 at base tag + i; CreateItemURI then builds the
  // item URI from these slots.
  bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, static_cast<int>(slots.size()));
  for (unsigned i = 0; i < slots.size(); ++i) {
    bag->SetStringProperty(ztSysAttrTag_DriverExpertName0 + i, slots[i].first);
    bag->SetStringProperty(ztSysAttrTag_DriverItemName0 + i, slots[i].second);
    bag->SetStringProperty(ztSysAttrTag_DriverUserAlias0 + i, L"");
    bag->SetGuidProperty(ztSysAttrTag_DriverGuid0 + i, i < guids.size() ? guids[i] : GUID{});
    bag->SetIntegerProperty(ztSysAttrTag_DriverWeight0 + i, 0);
  }
  ASSERT_EQ(CztUriManager::CreateItemURI(Lumwick::CqvSystemUrl(), bag), S_OK);
}

GUID guid(unsigned char n) {
  GUID g{};
  // Sets only the first byte, so each n from 1 to 255 gives a distinct GUID; the hundred-bag test
  // relies on n + 1 staying below 256.
  reinterpret_cast<unsigned char*>(&g)[0] = n;
  return g;
}

int Int(IztSysPropertyBag* b, unsigned tag) {
  // -99 survives a failed read, so a missing tag shows up as -99 in expectations.
  int v = -99;
  b->GetIntegerProperty(tag, &v);
  return v;
}
unsigned Uns(IztSysPropertyBag* b, unsigned tag) {
  // 0xDEAD survives a failed read, the unsigned counterpart of Int's -99.
  unsigned v = 0xDEAD;
  b->GetUnsignedIntegerProperty(tag, &v);
  return v;
}

}  // namespace

TEST(Merge, ValuesByModeAndType) {
  struct Case {
    const char* what;
    int mode;
    // -1, in target or source, is written but counts as empty to the merge.
    int target;  // integer; -2: absent
    int source;
    int expect;
    bool conflict;
  } cases[] = {
      {"mode 2 conflict keeps target", 2, 5, 7, 5, true},
      {"mode 1 conflict takes source", 1, 5, 7, 7, true},
      {"-1 is empty", 2, -1, 7, 7, false},
      {"absent target filled", 2, -2, 7, 7, false},
      {"empty source ignored", 1, 5, -1, 5, false},
      {"mode 0 overwrites", 0, 5, 7, 7, false},
  };
  // Example: mode 2 with target 5 and source 7 keeps 5 and records kIntTag under kConflict; mode 1
  // with the same pair gives 7 and is still flagged as a conflict.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bag s, t;
    s->SetIntegerProperty(kIntTag, c.source);
    if (c.target != -2) t->SetIntegerProperty(kIntTag, c.target);
    EXPECT_EQ(PropertyBagCollection::MergeBags(s, t, c.mode, 0, nullptr, true, true), S_OK);
    EXPECT_EQ(Int(t, kIntTag), c.expect);
    EXPECT_EQ(t->HasProperty(kConflict) == S_OK, c.conflict);
    if (c.conflict) {
      EXPECT_EQ(Uns(t, kConflict), kIntTag);
    }
  }
  // Strings: "Unknown" is empty; equal ignoring case is no conflict.
  Bag s, t;
  s->SetStringProperty(kStrTag, L"Scope");
  t->SetStringProperty(kStrTag, L"unknown");
  s->SetDoubleProperty(kDblTag, 2.5);
  t->SetDoubleProperty(kDblTag, 1.5);
  // In mode 1 the source's "Scope" replaces "unknown" with no conflict, while the differing
  // doubles 2.5 and 1.5 conflict, so kConflict holds kDblTag.
  EXPECT_EQ(PropertyBagCollection::MergeBags(s, t, 1, 0, nullptr, true, false), S_OK);
  EXPECT_EQ(Str(t, kStrTag), L"Scope");
  EXPECT_EQ(Uns(t, kConflict), kDblTag);
  Bag t2;
  t2->SetDoubleProperty(kDblTag, 1.5);
  t2->SetStringProperty(kStrTag, L"SCOPE");
  // Mode 2 keeps the target: 1.5 stays, and "SCOPE" against "Scope" counts as equal, so the string
  // is untouched.
  EXPECT_EQ(PropertyBagCollection::MergeBags(s, t2, 2, 0, nullptr, true, false), S_OK);
  double d = 0;
  t2->GetDoubleProperty(kDblTag, &d);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(Str(t2, kStrTag), L"SCOPE");
}

TEST(Merge, ExpertSlotsUniteAndUriIsRebuilt) {
  Bag s, t;
  makeItem(s, {{L"A", L"a1"}, {L"B", L"b1"}});
  makeItem(t, {{L"B", L"b0"}});
  // Slots unite by expert name: t's B keeps slot 0, A is appended, and B's item becomes the
  // source's b1, giving the URI //localhost/B,A/b1,a1.
  EXPECT_EQ(PropertyBagCollection::MergeBags(s, t, 1, 0, nullptr, false, true), S_OK);
  EXPECT_EQ(Int(t, ztSysAttrTag_NumberOfDrivers), 2);
  EXPECT_EQ(Str(t, ztSysAttrTag_ItemURI), L"//localhost/B,A/b1,a1");
  IztSysEnumPropertyTag* e = nullptr;
  // S_FALSE here means the merge left no changed-tag marks in t.
  EXPECT_EQ(t->EnumChangedTags(&e), S_FALSE);
  // Without the target's URI the slot step fails after writing the count.
  Bag noUri;
  // A count with no slots and no item URI.
  noUri->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 0);
  EXPECT_EQ(PropertyBagCollection::MergeBags(s, noUri, 1, 0, nullptr, false, true), ZT_E_NO_TAG);
  EXPECT_EQ(Int(noUri, ztSysAttrTag_NumberOfDrivers), 2);
}

TEST(Merge, ServiceListsAndChangeMarks) {
  auto services = [](IztSysPropertyBag* b, std::vector<unsigned> v) {
    // Writes a count at 0x1039000 and entries at 0x103a000 + i, the layout the assertions read
    // back below.
    b->SetIntegerProperty(0x1039000, static_cast<int>(v.size()));
    for (unsigned i = 0; i < v.size(); ++i) b->SetUnsignedIntegerProperty(0x103a000 + i, v[i]);
  };
  Bag s, t;
  services(s, {4, 2});
  services(t, {3, 2});
  t->SetIntegerProperty(kIntTag, 1);  // changed, not touched by the merge
  EXPECT_EQ(PropertyBagCollection::MergeBags(s, t, 1, 0, nullptr, true, false), S_OK);
  // Lists unite in mode 1: {3, 2} with {4, 2} gives three entries, stored as 2, 3, 4, in ascending
  // order with the shared 2 once.
  EXPECT_EQ(Int(t, 0x1039000), 3);
  EXPECT_EQ(Uns(t, 0x103a000), 2u);
  EXPECT_EQ(Uns(t, 0x103a001), 3u);
  EXPECT_EQ(Uns(t, 0x103a002), 4u);
  int remaining = 0;
  EXPECT_EQ(t->ClearChangedTag(0x103a002, &remaining), S_FALSE);  // the merge cleared its own marks
  EXPECT_EQ(t->ClearChangedTag(kIntTag, &remaining), S_OK);       // but kept the others
  // Mode 0 copies the service tags as ordinary tags.
  Bag t0;
  services(t0, {3, 2});
  EXPECT_EQ(PropertyBagCollection::MergeBags(s, t0, 0, 0, nullptr, true, true), S_OK);
  // Mode 0 replaces the target's list with the source's: count 2, first entry 4, no union.
  EXPECT_EQ(Int(t0, 0x1039000), 2);
  EXPECT_EQ(Uns(t0, 0x103a000), 4u);
}

TEST(Merge, CollectionEntryPoints) {
  OwnedCollection c;
  Bag member, source, outsider;
  makeItem(member, {{L"A", L"x"}});
  makeItem(source, {{L"A", L"x"}});
  member->SetIntegerProperty(kIntTag, 5);
  source->SetIntegerProperty(kIntTag, 7);
  ASSERT_EQ(c->AddPropertyBagInternal(member), S_OK);
  // outsider is not a member, so the call fails with ZT_E_NOT_FOUND; a null source gives E_POINTER
  // and mode 4 gives ZT_E_BAD_MODE.
  EXPECT_EQ(c->MergePropertyBags(source, outsider, 0), ZT_E_NOT_FOUND);
  EXPECT_EQ(c->MergePropertyBags(nullptr, member, 0), E_POINTER);
  EXPECT_EQ(c->MergePropertyBagsWithMode(source, member, 4, 1), ZT_E_BAD_MODE);
  // Equal weights: the source wins (mode 1).
  EXPECT_EQ(c->MergePropertyBags(source, member, 0), S_OK);
  EXPECT_EQ(Int(member, kIntTag), 7);
  source->SetIntegerProperty(kIntTag, 9);
  // Weight -5 against the member's 0 makes the target heavier, so the source's 9 is dropped and 7
  // stays.
  source->SetIntegerProperty(ztSysAttrTag_DriverWeight0, -5);  // lighter: the target wins
  EXPECT_EQ(c->MergePropertyBags(source, member, 0), S_OK);
  EXPECT_EQ(Int(member, kIntTag), 7);
}

TEST(Merge, RemoveExperts) {
  OwnedCollection c;
  Bag bag;
  makeItem(bag, {{L"A", L"a"}, {L"B", L"b"}});
  ASSERT_EQ(c->AddPropertyBagInternal(bag), S_OK);
  const wchar_t* both[] = {L"A", L"B"};
  const wchar_t* upper[] = {L"a"};
  const wchar_t* first[] = {L"A"};
  int whole = 9;
  // Removing every expert is refused: S_FALSE, whole set to 1 and both slots kept.
  EXPECT_EQ(c->RemoveExpertsFromPropertyBag(bag, 2, both, &whole), S_FALSE);
  EXPECT_EQ(whole, 1);
  EXPECT_EQ(Int(bag, ztSysAttrTag_NumberOfDrivers), 2);
  // Expert names match with case here: "a" finds no slot.
  EXPECT_EQ(c->RemoveExpertsFromPropertyBag(bag, 1, upper, &whole), ZT_E_EXPERT_NOT_FOUND);
  // A count of 0 gives E_FAIL, a null out flag E_POINTER, and a bag outside the collection
  // ZT_E_NOT_FOUND.
  EXPECT_EQ(c->RemoveExpertsFromPropertyBag(bag, 0, first, &whole), E_FAIL);
  EXPECT_EQ(c->RemoveExpertsFromPropertyBag(bag, 1, first, nullptr), E_POINTER);
  Bag outsider;
  EXPECT_EQ(c->RemoveExpertsFromPropertyBag(outsider, 1, first, &whole), ZT_E_NOT_FOUND);
  // Removing A moves B down to slot 0, rebuilds the URI from the remaining slot and deletes slot
  // 1's tags, with whole set to 0.
  EXPECT_EQ(c->RemoveExpertsFromPropertyBag(bag, 1, first, &whole), S_OK);
  EXPECT_EQ(whole, 0);
  EXPECT_EQ(Int(bag, ztSysAttrTag_NumberOfDrivers), 1);
  EXPECT_EQ(Str(bag, ztSysAttrTag_DriverExpertName0), L"B");
  EXPECT_EQ(Str(bag, ztSysAttrTag_ItemURI), L"//localhost/B/b");
  EXPECT_NE(bag->HasProperty(ztSysAttrTag_DriverExpertName0 + 1), S_OK);
  EXPECT_NE(bag->HasProperty(ztSysAttrTag_DriverWeight0 + 1), S_OK);
}

TEST(Identity, GuidStageByPolicy) {
  // Under each policy a matching expert GUID finds the member although the item names differ, and
  // AddPropertyBag refuses the query as a duplicate with E_FAIL.
  for (int policy : {0, 1, 2}) {
    SCOPED_TRACE(policy);
    OwnedCollection c;
    c->SetExpertMatchingPolicy(policy);
    Bag same, query;
    makeItem(same, {{L"A", L"x"}}, {guid(1)});
    makeItem(query, {{L"A", L"y"}}, {guid(1)});
    ASSERT_EQ(c->AddPropertyBag(same), S_OK);
    IztSysPropertyBag* found = nullptr;
    EXPECT_EQ(c->FindPropertyBag(query, nullptr, &found), S_OK);
    EXPECT_EQ(found, static_cast<IztSysPropertyBag*>(same.p));
    QvSafeRelease(found);
    EXPECT_EQ(c->AddPropertyBag(query), E_FAIL);
  }
  // Policy 1 excludes a bag whose slot for the query's expert has another
  // GUID even though its other slot matches; policy 0 accepts it.
  for (int policy : {0, 1}) {
    OwnedCollection c;
    c->SetExpertMatchingPolicy(policy);
    Bag bag, query;
    // The member's A slot has GUID 9 where the query's has 1; the B and C slots differ by name but
    // share GUID 2.
    makeItem(bag, {{L"A", L"x"}, {L"B", L"x"}}, {guid(9), guid(2)});
    makeItem(query, {{L"A", L"x"}, {L"C", L"x"}}, {guid(1), guid(2)});
    ASSERT_EQ(c->AddPropertyBag(bag), S_OK);
    IztSysPropertyBag* found = nullptr;
    EXPECT_EQ(c->FindPropertyBag(query, nullptr, &found), policy == 0 ? S_OK : ZT_E_NOT_FOUND) << policy;
    QvSafeRelease(found);
  }
}

TEST(Identity, MatchFilters) {
  auto usb = [](IztSysPropertyBag* b, const wchar_t* serial, bool withVendor) {
    // Values common to every bag built here; only the serial string, whether 0x1003000 is present
    // and, later, 0x1009000 vary between bags.
    b->SetBooleanProperty(0x1009000, 0);
    b->SetBooleanProperty(0x1001000, 1);
    b->SetUnsignedIntegerProperty(0x1002000, 2);
    b->SetStringProperty(0x1007000, serial);
    if (withVendor) b->SetUnsignedIntegerProperty(0x1003000, 0x1234);
    b->SetUnsignedIntegerProperty(0x1005000, 7);
    b->SetUnsignedIntegerProperty(0x101b000, 0);
  };
  OwnedCollection c;
  Bag inList, query, noVendor, simulated;
  makeItem(inList, {{L"A", L"x"}});
  usb(inList, L"SN1", true);
  ASSERT_EQ(c->AddPropertyBag(inList), S_OK);
  makeItem(query, {{L"B", L"y"}});
  // The serial differs only in case, "SN1" against "sn1", and still matches.
  usb(query, L"sn1", true);
  int lacks = 9;
  IztSysPropertyBag* found = nullptr;
  EXPECT_EQ(c->FindPropertyBag(query, &lacks, &found), S_OK);
  EXPECT_EQ(lacks, 1);  // B is not an expert of the found bag
  QvSafeRelease(found);
  makeItem(noVendor, {{L"B", L"y"}});
  usb(noVendor, L"SN1", false);
  // Without 0x1003000 the search fails with ZT_E_NO_TAG rather than ZT_E_NOT_FOUND.
  EXPECT_EQ(c->FindPropertyBag(noVendor, nullptr, &found), ZT_E_NO_TAG);
  EXPECT_EQ(c->AddPropertyBag(noVendor), S_OK);  // a failed search adds
  makeItem(simulated, {{L"B", L"y"}});
  usb(simulated, L"SN1", true);
  simulated->SetBooleanProperty(0x1009000, 1);
  // Setting 0x1009000 to 1 keeps an otherwise matching bag from being found.
  EXPECT_EQ(c->FindPropertyBag(simulated, nullptr, &found), ZT_E_NOT_FOUND);
  EXPECT_EQ(c->FindPropertyBag(nullptr, nullptr, &found), E_POINTER);
}

TEST(Identity, PolicyTwoFallsBackOnNames) {
  OwnedCollection c;
  Bag inList, query;
  makeItem(inList, {{L"A", L"Dev0"}});
  makeItem(query, {{L"a", L"dev0"}});
  ASSERT_EQ(c->AddPropertyBag(inList), S_OK);
  // Under the default policy names differing only in case do not identify the member, so the query
  // becomes a second member.
  EXPECT_EQ(c->AddPropertyBag(query), S_OK);  // policy 1: no filter, added
  OwnedCollection c2;
  c2->SetExpertMatchingPolicy(2);
  ASSERT_EQ(c2->AddPropertyBag(inList), S_OK);
  IztSysPropertyBag* found = nullptr;
  // Policy 2 compares expert and item names without case, so a/dev0 finds A/Dev0.
  EXPECT_EQ(c2->FindPropertyBag(query, nullptr, &found), S_OK);
  EXPECT_EQ(found, static_cast<IztSysPropertyBag*>(inList.p));
  QvSafeRelease(found);
}

// The identity search answers from an index: it must see what a merge wrote
// into a member, give the first member in list order, and follow a list that
// was changed without the collection's entry points.
TEST(Identity, IndexFollowsMergesAndListOrder) {
  auto tcpip = [](IztSysPropertyBag* b, const wchar_t* host) {
    b->SetBooleanProperty(0x1009000, 0);
    b->SetBooleanProperty(0x1001000, 1);
    b->SetUnsignedIntegerProperty(0x1002000, 6);
    b->SetStringProperty(0x1033000, host);
    b->SetBooleanProperty(0x1034000, 1);
  };
  OwnedCollection c;
  Bag first, second, source, byHost, byGuid, oldHost;
  makeItem(first, {{L"A", L"x"}}, {guid(1)});
  tcpip(first, L"h1");
  makeItem(second, {{L"A", L"y"}});
  tcpip(second, L"h2");
  ASSERT_EQ(c->AddPropertyBag(first), S_OK);
  ASSERT_EQ(c->AddPropertyBag(second), S_OK);
  IztSysPropertyBag* found = nullptr;
  makeItem(byHost, {{L"C", L"z"}});
  tcpip(byHost, L"H2");
  // Host names compare without case: H2 finds second.
  ASSERT_EQ(c->FindPropertyBag(byHost, nullptr, &found), S_OK);  // builds the host index
  EXPECT_EQ(found, static_cast<IztSysPropertyBag*>(second.p));
  QvSafeRelease(found);

  // Source wins: the first bag now also answers to host h2 and to GUID 2.
  makeItem(source, {{L"B", L"x"}}, {guid(2)});
  tcpip(source, L"h2");
  // The mode 1 merge copies the source's host h2 and GUID 2 into first, so both members now answer
  // to h2.
  ASSERT_EQ(c->MergePropertyBags(source, first, 1), S_OK);
  ASSERT_EQ(c->FindPropertyBag(byHost, nullptr, &found), S_OK);
  EXPECT_EQ(found, static_cast<IztSysPropertyBag*>(first.p)) << "the earlier member wins";
  QvSafeRelease(found);
  makeItem(byGuid, {{L"D", L"w"}}, {guid(2)});
  ASSERT_EQ(c->FindPropertyBag(byGuid, nullptr, &found), S_OK);
  EXPECT_EQ(found, static_cast<IztSysPropertyBag*>(first.p));
  QvSafeRelease(found);
  makeItem(oldHost, {{L"C", L"z"}});
  tcpip(oldHost, L"h1");
  // first's host was overwritten with h2, so h1 matches no member.
  EXPECT_EQ(c->FindPropertyBag(oldHost, nullptr, &found), ZT_E_NOT_FOUND);

  // Removed members are no longer found; one pushed straight onto the list is.
  ASSERT_EQ(c->RemovePropertyBag(first), S_OK);
  ASSERT_EQ(c->FindPropertyBag(byHost, nullptr, &found), S_OK);
  EXPECT_EQ(found, static_cast<IztSysPropertyBag*>(second.p));
  QvSafeRelease(found);
  EXPECT_EQ(c->FindPropertyBag(byGuid, nullptr, &found), ZT_E_NOT_FOUND);
  first->AddRef();
  // Bypasses AddPropertyBag: the AddRef gives the list its own reference, and the search has to
  // notice the changed list by itself.
  static_cast<BagList&>(*c.c).push_front(first);
  ASSERT_EQ(c->FindPropertyBag(byGuid, nullptr, &found), S_OK);
  EXPECT_EQ(found, static_cast<IztSysPropertyBag*>(first.p));
  QvSafeRelease(found);
}

// Removing most members leaves the index with more holes than members, which
// it drops and rebuilds; a member replaced on the list behind the
// collection's back is noticed as well.
TEST(Identity, IndexFollowsRemovalOfMostMembers) {
  OwnedCollection c;
  std::vector<Bag> bags(100);
  for (unsigned n = 0; n < bags.size(); ++n) {
    // Each bag gets GUID n + 1, from 1 to 100, and item name n, all under expert A.
    makeItem(bags[n], {{L"A", std::to_wstring(n).c_str()}}, {guid(static_cast<unsigned char>(n + 1))});
    ASSERT_EQ(c->AddPropertyBag(bags[n]), S_OK);
  }
  // Drops the reference Find added before returning; the bags still hold theirs, so the pointer
  // stays valid for comparison.
  auto findByGuid = [&](unsigned n) -> IztSysPropertyBag* {
    Bag query;
    makeItem(query, {{L"B", L"q"}}, {guid(static_cast<unsigned char>(n + 1))});
    IztSysPropertyBag* found = nullptr;
    if (c->FindPropertyBag(query, nullptr, &found) != S_OK) return nullptr;
    found->Release();
    return found;
  };
  Bag source;
  makeItem(source, {{L"B", L"s"}});
  for (unsigned n = 0; n < 70; ++n) {
    // Each removal is checked at once: the removed GUID vanishes, the next one is still found and
    // merging into the removed bag fails, through the point where holes outnumber members.
    ASSERT_EQ(c->RemovePropertyBag(bags[n]), S_OK);
    EXPECT_EQ(findByGuid(n), nullptr) << n;
    EXPECT_EQ(findByGuid(n + 1), static_cast<IztSysPropertyBag*>(bags[n + 1].p)) << n;
    EXPECT_EQ(c->MergePropertyBags(source, bags[n], 1), ZT_E_NOT_FOUND) << n;
  }
  for (unsigned n = 70; n < bags.size(); ++n) EXPECT_EQ(findByGuid(n), static_cast<IztSysPropertyBag*>(bags[n].p));
  // bags[80] is still among the 30 remaining members, so merging into it succeeds.
  EXPECT_EQ(c->MergePropertyBags(source, bags[80], 1), S_OK);

  // The last member swapped for a removed bag: as many members as before.
  BagList& list = *c.c;
  // Drops the list's reference to bags[99] and stores bags[5] with a new one, so the member count
  // stays 30 and only the contents differ.
  list.back()->Release();
  list.back() = bags[5];
  bags[5]->AddRef();
  EXPECT_EQ(findByGuid(99), nullptr);
  EXPECT_EQ(findByGuid(5), static_cast<IztSysPropertyBag*>(bags[5].p));
}
