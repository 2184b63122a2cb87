/*
 * Tests a collection of property bags that is also its own enumerator: it answers for empty input,
 * exposes one identity across its collection interfaces and a separate enumerator object,
 * enumerates, clones and removes bags, finds a bag by item URI, and filters bags by a filter bag
 * under several match modes. A small wrapper creates the collection and releases it at scope end.
 * makeItem gives a bag one expert/item driver entry plus a URI built from it, and itemsOf drains
 * an enumerator into item names.
 */
#include "qv/syscfg/Collection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <qv/testing/fixtures/syscfg/helpers.h>
#include "qv/syscfg/UriManager.h"

using testing_syscfg::Bag;
using testing_syscfg::Str;

namespace {

struct Collection {
  CQVComObject<PropertyBagCollection>* c = nullptr;
  Collection() { EXPECT_EQ(PropertyBagCollection::Create(nullptr, &c), S_OK); }
  // Casts to one interface so the call names a single Release among the several interfaces the
  // object inherits.
  ~Collection() { static_cast<IztSysPropertyBagCollection4*>(c)->Release(); }
  PropertyBagCollection* operator->() const { return c; }
};

// An item of one expert with its URI.
void makeItem(IztSysPropertyBag* bag, const wchar_t* expert, const wchar_t* item) {
  bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
  bag->SetStringProperty(ztSysAttrTag_DriverExpertName0, expert);
  bag->SetStringProperty(ztSysAttrTag_DriverItemName0, item);
  // The URI is built from the driver tags set just above, so those must be written first.
  ASSERT_EQ(CztUriManager::CreateItemURI(Lumwick::CqvSystemUrl(), bag), S_OK);
}

// Releases each bag Next hands out after reading its item name; a null enumerator yields an empty
// vector.
std::vector<std::wstring> itemsOf(IztSysEnumPropertyBag* e) {
  std::vector<std::wstring> v;
  IztSysPropertyBag* b;
  while (e && e->Next(1, &b, nullptr) == S_OK) {
    v.push_back(Str(b, ztSysAttrTag_DriverItemName0));
    b->Release();
  }
  return v;
}

}  // namespace

TEST(Collection, EmptyAnswers) {
  Collection c;
  IztSysPropertyBag* out[2];
  unsigned fetched = 9;
  // With nothing to return, Next answers S_FALSE and sets the fetched count to 0.
  EXPECT_EQ(c->Next(1, out, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // Asking for zero bags needs a fetched pointer; with one it succeeds.
  EXPECT_EQ(c->Next(0, out, nullptr), E_POINTER);
  EXPECT_EQ(c->Next(0, out, &fetched), S_OK);
  IztSysEnumPropertyBag* e = reinterpret_cast<IztSysEnumPropertyBag*>(1);
  // A filter over an empty collection answers S_FALSE and nulls the output.
  EXPECT_EQ(c->FilterItemsAndProperties(ztSysFilterMode_MatchAll, nullptr, &e), S_FALSE);
  EXPECT_EQ(e, nullptr);
  int partial;
  IztSysPropertyBag* found;
  EXPECT_EQ(c->FindPropertyBagForURI(L"//localhost/e/x", &partial, &found), ZT_E_NOT_FOUND);
  EXPECT_EQ(c->FindPropertyBagForURI(nullptr, &partial, &found), E_POINTER);
  // Policies 3 and -1 are refused while 2 is accepted.
  EXPECT_EQ(c->SetExpertMatchingPolicy(3), ZT_E_BAD_MODE);
  EXPECT_EQ(c->SetExpertMatchingPolicy(-1), ZT_E_BAD_MODE);
  EXPECT_EQ(c->SetExpertMatchingPolicy(2), S_OK);
  EXPECT_EQ(c->FilterItemsAndProperties(static_cast<ztSysFilterMode>(5), nullptr, &e), ZT_E_BAD_MODE);

  // Every identifier of the map answers; anything else does not.
  const IID* ids[] = {&IID_IUnknown, &IID_IztSysPropertyBagCollection, &IID_IztSysPropertyBagCollection2,
                      &IID_IztSysPropertyBagCollection3, &IID_IztSysPropertyBagCollection4};
  void* first = nullptr;
  // Every collection interface must return the same pointer, the one IUnknown gave.
  for (const IID* id : ids) {
    void* p = nullptr;
    ASSERT_EQ(c.c->QueryInterface(*id, &p), S_OK);
    if (!first) first = p;
    EXPECT_EQ(p, first);
    static_cast<IUnknown*>(p)->Release();
  }
  void* p = nullptr;
  // The enumerator interface answers from a different object.
  ASSERT_EQ(c.c->QueryInterface(IID_IztSysEnumPropertyBag, &p), S_OK);
  EXPECT_NE(p, first);
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(c.c->QueryInterface(IID_IztSysFramework, &p), E_NOINTERFACE);
}

TEST(Collection, EnumerateCloneAndRemove) {
  Collection c;
  Bag a, b, d;
  makeItem(a, L"qv-visa", L"A");
  makeItem(b, L"qv-visa", L"B");
  makeItem(d, L"qvsyscfg", L"D");
  for (IztSysPropertyBag* x : {static_cast<IztSysPropertyBag*>(a), static_cast<IztSysPropertyBag*>(b),
                               static_cast<IztSysPropertyBag*>(d)})
    ASSERT_EQ(c->AddPropertyBagInternal(x), S_OK);
  c->SetExpertMatchingPolicy(2);
  // With policy 2 set, a bag repeating an expert's item already present is refused.
  EXPECT_EQ(c->AddPropertyBag(a), E_FAIL);  // the same expert's same item again
  EXPECT_EQ(c->AddPropertyBag(nullptr), E_POINTER);

  // After Skip(2) the collection stands on D, but the clone starts again from the first bag.
  c->Skip(2);
  IztSysEnumPropertyBag* clone = nullptr;
  ASSERT_EQ(c->Clone(&clone), S_OK);
  EXPECT_EQ(itemsOf(clone), (std::vector<std::wstring>{L"A", L"B", L"D"}));  // from its first bag
  EXPECT_EQ(itemsOf(c.c), std::vector<std::wstring>{L"D"});

  ASSERT_EQ(c->RemovePropertyBag(b), S_OK);
  EXPECT_EQ(c->RemovePropertyBag(b), ZT_E_NOT_FOUND);
  // Removal moves the collection's position back to the first bag.
  EXPECT_EQ(itemsOf(c.c), (std::vector<std::wstring>{L"A", L"D"}));  // position back at the first
  clone->Reset();
  // The clone still lists all three, including the removed B.
  EXPECT_EQ(itemsOf(clone).size(), 3u);  // the clone keeps its own references
  clone->Release();
}

TEST(Collection, FindByUri) {
  Collection c;
  Bag a, b, remote, noUri;
  makeItem(a, L"qv-visa", L"GPIB0::5::INSTR");
  b->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 2);
  b->SetStringProperty(ztSysAttrTag_DriverExpertName0, L"qv-visa");
  b->SetStringProperty(ztSysAttrTag_DriverItemName0, L"x");
  b->SetStringProperty(ztSysAttrTag_DriverExpertName0 + 1, L"qvsyscfg");
  b->SetStringProperty(ztSysAttrTag_DriverItemName0 + 1, L"y");
  b->SetIntegerProperty(ztSysAttrTag_DriverWeight0, 0);
  b->SetIntegerProperty(ztSysAttrTag_DriverWeight0 + 1, 0);
  ASSERT_EQ(CztUriManager::CreateItemURI(Lumwick::CqvSystemUrl(), b), S_OK);
  // Same expert and item as bag a, but on another host.
  remote->SetStringProperty(ztSysAttrTag_ItemURI, L"//other.invalid/qv-visa/GPIB0::5::INSTR");
  remote->SetStringProperty(ztSysAttrTag_DriverItemName0, L"remote");
  c->AddPropertyBagInternal(remote);
  c->AddPropertyBagInternal(a);
  c->AddPropertyBagInternal(b);

  int partial = 9;
  IztSysPropertyBag* found = nullptr;
  // Host, expert and item all match ignoring case; the remote bag comes first but is not the
  // answer.
  ASSERT_EQ(c->FindPropertyBagForURI(L"//LOCALHOST/QV-VISA/gpib0::5::instr", &partial, &found), S_OK);
  EXPECT_EQ(found, static_cast<IztSysPropertyBag*>(a));  // the other target's bag is skipped
  EXPECT_EQ(partial, 0);
  found->Release();
  // The URI lists two experts and two items; b's second driver matches, and partial comes back as
  // 1.
  ASSERT_EQ(c->FindPropertyBagForURI(L"//localhost/qvsyscfg,other/y,z", &partial, &found), S_OK);
  EXPECT_EQ(found, static_cast<IztSysPropertyBag*>(b));
  EXPECT_EQ(partial, 1);
  found->Release();
  // A URI with no item part is refused as malformed.
  EXPECT_EQ(c->FindPropertyBagForURI(L"//localhost/qv-visa", &partial, &found), ZT_E_BAD_URI);
  c->AddPropertyBagInternal(noUri);
  // With an URI-less bag in the collection, a lookup that finds nothing reports the missing tag
  // instead of the not-found result seen on the empty collection.
  EXPECT_EQ(c->FindPropertyBagForURI(L"//localhost/none/none", &partial, &found), ZT_E_NO_TAG);
}

TEST(Collection, FilterModes) {
  Bag one, two, three;
  one->SetStringProperty(ztSysAttrTag_DriverItemName0, L"Alpha");
  one->SetIntegerProperty(10, 1);
  one->SetDoubleProperty(11, 1.5);
  two->SetStringProperty(ztSysAttrTag_DriverItemName0, L"x");
  two->SetStringProperty(ztSysAttrTag_DriverItemName0 + 1, L"alpha");  // index 1 of the family
  two->SetIntegerProperty(10, 2);
  three->SetStringProperty(ztSysAttrTag_DriverItemName0 + 1, L"alpha");  // no index 0
  Collection c;
  for (IztSysPropertyBag* x : {static_cast<IztSysPropertyBag*>(one), static_cast<IztSysPropertyBag*>(two),
                               static_cast<IztSysPropertyBag*>(three)})
    c->AddPropertyBagInternal(x);

  struct Case {
    const char* what;
    ztSysFilterMode mode;
    void (*fill)(IztSysPropertyBag*);
    std::vector<std::wstring> items;
  };
  // "ALPHA" matches one through index 0 and, after the indexed retry, two through index 1; three
  // has only index 1 and is not matched.
  const Case cases[] = {
      {"all, string ignoring case, indexed retry", ztSysFilterMode_MatchAll,
       [](IztSysPropertyBag* f) { f->SetStringProperty(ztSysAttrTag_DriverItemName0, L"ALPHA"); },
       {L"Alpha", L"x"}},
      {"all of two tags", ztSysFilterMode_MatchAll,
       [](IztSysPropertyBag* f) {
         f->SetStringProperty(ztSysAttrTag_DriverItemName0, L"alpha");
         f->SetIntegerProperty(10, 2);
       },
       {L"x"}},
      {"any", ztSysFilterMode_MatchAny,
       [](IztSysPropertyBag* f) {
         f->SetIntegerProperty(10, 1);
         f->SetIntegerProperty(12, 7);
       },
       {L"Alpha"}},
      {"none", ztSysFilterMode_MatchNone, [](IztSysPropertyBag* f) { f->SetIntegerProperty(10, 1); },
       {L"x", L"<none>"}},
      {"NaN never equal", ztSysFilterMode_MatchAll,
       [](IztSysPropertyBag* f) { f->SetDoubleProperty(11, std::numeric_limits<double>::quiet_NaN()); }, {}},
      {"double equal", ztSysFilterMode_MatchAll, [](IztSysPropertyBag* f) { f->SetDoubleProperty(11, 1.5); },
       {L"Alpha"}},
      {"type differs: not equal", ztSysFilterMode_MatchAll,
       [](IztSysPropertyBag* f) { f->SetUnsignedIntegerProperty(10, 1); }, {}},
      {"presence", ztSysFilterMode_AllPresent, [](IztSysPropertyBag* f) { f->SetBooleanProperty(10, 0); },
       {L"Alpha", L"x"}},
  };
  // Each case gets a fresh filter bag filled by its own function.
  for (const Case& k : cases) {
    Bag filter;
    k.fill(filter);
    IztSysEnumPropertyBag* e = nullptr;
    HRESULT hr = c->FilterItemsAndProperties(k.mode, filter, &e);
    // An empty result answers S_FALSE; any match answers S_OK.
    EXPECT_EQ(hr, k.items.empty() ? S_FALSE : S_OK) << k.what;
    EXPECT_EQ(itemsOf(e), k.items) << k.what;
    QvSafeRelease(e);
  }
  // Mode 4 reports the absent tag rather than a mismatch.
  Bag filter;
  filter->SetIntegerProperty(11, 0);
  // In presence mode, a bag lacking a filter tag reports that tag as missing rather than a plain
  // mismatch.
  EXPECT_EQ(PropertyBagCollection::DoesPropertyBagMatchFilter(two, ztSysFilterMode_AllPresent, filter), ZT_E_NO_TAG);
  EXPECT_EQ(PropertyBagCollection::DoesPropertyBagMatchFilter(two, static_cast<ztSysFilterMode>(9), filter),
            ZT_E_BAD_MODE);
  // No filter at all matches.
  EXPECT_EQ(PropertyBagCollection::DoesPropertyBagMatchFilter(two, ztSysFilterMode_MatchAll, nullptr), S_OK);

  // A filtered collection keeps its source alive.
  IztSysEnumPropertyBag* e = nullptr;
  Bag all;
  all->SetIntegerProperty(10, 2);
  {
    Collection src;
    src->AddPropertyBagInternal(two);
    ASSERT_EQ(src->FilterItemsAndProperties(ztSysFilterMode_MatchAll, all, &e), S_OK);
  }
  EXPECT_EQ(itemsOf(e), std::vector<std::wstring>{L"x"});
  e->Release();
}
