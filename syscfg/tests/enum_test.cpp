/*
 * Exercises the COM-style enumerators and the import-result object: the expert-info enumerator
 * over a list it takes over, the string-list enumerator with its clones, and ImportResult's
 * defaults and setters. ExpertArray builds the expert list and holds one extra reference per item,
 * so its destructor can check that releasing the enumerator drops each item exactly once. Each
 * test releases every reference it receives through Next, Clone or QueryInterface, so the counts
 * balance at teardown.
 */
#include "qv/syscfg/ComObject.h"

#include <gtest/gtest.h>

#include "qv/syscfg/ExpertInfo.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/SysString.h"

namespace {

// Three expert descriptions in an enumerator that owns its list.
struct ExpertArray {
  // The same pointers that go into the enumerator's list, kept by the test for the destructor's
  // count checks.
  std::list<IztSysExpertInfo*> items;
  IztSysEnumExpertInfo* e = nullptr;
  // After the destructor releases the enumerator, one more Release must give zero. That shows the
  // AddRef right after CreateInstance is the reference handed to the enumerator, and the one in
  // the second loop is the test's.
  explicit ExpertArray(int n) {
    // Allocated with new because Create takes the list over; the fixture never deletes it.
    auto* list = new std::list<IztSysExpertInfo*>;
    for (int i = 0; i < n; ++i) {
      CQVComObject<ExpertInfo>* x;
      CQVComObject<ExpertInfo>::CreateInstance(&x);
      x->AddRef();
      // Items are named "0", "1" and so on, so nameOf shows which position Next returned.
      x->SetProgramName(qv::dsc::WideString(std::to_wstring(i).c_str()));
      list->push_back(x);
      items.push_back(x);
    }
    for (auto* x : items) x->AddRef();  // the test's own, to watch the counts
    EXPECT_EQ(CztSysEnumExpertInfoSTL::Create(list, &e), S_OK);
  }
  // The enumerator must go first: only after it has dropped its references does a single Release
  // per item reach zero.
  ~ExpertArray() {
    QvSafeRelease(e);
    for (auto* x : items) EXPECT_EQ(x->Release(), 0u);  // each released once by the enumerator
  }
};

// Reads the programmatic name through a CqvBStr and copies it into a std::wstring before s goes
// out of scope.
std::wstring nameOf(IztSysExpertInfo* x) {
  CqvBStr s;
  x->GetProgrammaticName(&s);
  return static_cast<wchar_t*>(s);
}

}  // namespace

// Runs one scripted sequence on a three-item enumerator; each row's expectation depends on where
// the rows before it left the cursor.
TEST(Enumerator, NextSkipResetTable) {
  ExpertArray l(3);
  IztSysExpertInfo* out[5] = {};
  unsigned fetched = 99;
  struct Step {
    const char* what;
    int op;  // 0 Next, 1 Skip, 2 Reset
    unsigned count;
    bool withFetched;
    HRESULT hr;
    unsigned fetched;
  };
  // Cursor trace: both Next(0) rows leave it at 0, Next(5) takes all 3 and reports S_FALSE for the
  // two it could not fill, and later Next calls fetch nothing. After Reset, Skip(3) lands exactly
  // on the end (S_OK), while Skip(4) overshoots (S_FALSE). Skip(0) is S_OK even at the end.
  const Step steps[] = {
      {"Next(0) without fetched", 0, 0, false, E_POINTER, 0},
      {"Next(0) with fetched", 0, 0, true, S_OK, 0},
      {"Next(5) of 3", 0, 5, true, S_FALSE, 3},
      {"Next(5) at the end", 0, 5, true, S_FALSE, 0},
      {"Next(1) at the end, no fetched", 0, 1, false, S_FALSE, 0},
      {"Reset", 2, 0, false, S_OK, 0},
      {"Skip(3) to the end", 1, 3, false, S_OK, 0},
      {"Reset again", 2, 0, false, S_OK, 0},
      {"Skip(4) past the end", 1, 4, false, S_FALSE, 0},
      {"Next(1) after Skip(4)", 0, 1, true, S_FALSE, 0},
      {"Skip(0)", 1, 0, false, S_OK, 0},
  };
  for (const Step& s : steps) {
    HRESULT hr;
    // Set back to 99 before every call, so a count left over from the previous row cannot pass as
    // this row's.
    fetched = 99;
    if (s.op == 0)
      hr = l.e->Next(s.count, out, s.withFetched ? &fetched : nullptr);
    else if (s.op == 1)
      hr = l.e->Skip(s.count);
    else
      hr = l.e->Reset();
    EXPECT_EQ(hr, s.hr) << s.what;
    // Counts are checked only for successful Next rows that passed a count pointer (S_FALSE counts
    // as success); each fetched item carries a reference the test must release.
    if (s.op == 0 && s.withFetched && SUCCEEDED(hr)) {
      EXPECT_EQ(fetched, s.fetched) << s.what;
      for (unsigned i = 0; i < fetched; ++i) out[i]->Release();
    }
  }
  // A null output array is refused with E_POINTER.
  EXPECT_EQ(l.e->Next(1, nullptr, nullptr), E_POINTER);
  l.e->Reset();
  ASSERT_EQ(l.e->Next(1, out, nullptr), S_OK);  // the first again after Reset
  EXPECT_EQ(nameOf(out[0]), L"0");
  out[0]->Release();
}

// QueryInterface for IUnknown and for the enumerator's own interface must return the same pointer;
// an unrelated interface gives E_NOINTERFACE and clears the output.
TEST(Enumerator, QueryInterfaceAnswersItsOwnAndIUnknown) {
  ExpertArray l(1);
  void* a = nullptr;
  void* b = nullptr;
  // A non-null starting value, so the failed call can be seen writing null.
  void* c = reinterpret_cast<void*>(1);
  ASSERT_EQ(l.e->QueryInterface(IID_IUnknown, &a), S_OK);
  ASSERT_EQ(l.e->QueryInterface(IID_IztSysEnumExpertInfo, &b), S_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(l.e->QueryInterface(IID_IztSysFramework, &c), E_NOINTERFACE);
  EXPECT_EQ(c, nullptr);
  // Each successful QueryInterface added a reference; both are released here so the fixture's
  // final counts hold.
  static_cast<IUnknown*>(a)->Release();
  static_cast<IUnknown*>(b)->Release();
}

// The deep-copy clone starts at the first element and outlives its source.
TEST(Enumerator, ExpertCloneRestartsAndOutlivesSource) {
  ExpertArray l(3);
  IztSysExpertInfo* out[3];
  unsigned fetched;
  // Next(2) of 3 is S_OK because every requested slot was filled; the source's cursor now stands
  // at the third item.
  ASSERT_EQ(l.e->Next(2, out, &fetched), S_OK);
  out[0]->Release();
  out[1]->Release();
  IztSysEnumExpertInfo* clone = nullptr;
  // The clone is taken while the source stands at the third item, yet below it yields all three
  // from the first.
  ASSERT_EQ(l.e->Clone(&clone), S_OK);
  EXPECT_EQ(l.e->Clone(nullptr), E_POINTER);
  QvSafeRelease(l.e);  // the source goes first
  ASSERT_EQ(clone->Next(3, out, &fetched), S_OK);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(nameOf(out[0]), L"0");
  EXPECT_EQ(nameOf(out[2]), L"2");
  for (auto* x : out) x->Release();
  clone->Release();
}

TEST(StringList, NextSkipAndClone) {
  // Heap list handed to CreateStringListEnumerator, which keeps it as the source's own.
  auto* list = new WideStringList{qv::dsc::WideString(L"a"), qv::dsc::WideString(L"b"), qv::dsc::WideString(L"c")};
  IztSysEnumStringList* e = nullptr;
  ASSERT_EQ(CreateStringListEnumerator(list, &e), S_OK);
  wchar_t* out[5] = {};
  unsigned fetched = 0;
  // Each string from Next is a separate allocation that must be freed with QvSysFreeString.
  auto freeAll = [&](unsigned n) {
    for (unsigned i = 0; i < n; ++i) QvSysFreeString(out[i]);
  };
  ASSERT_EQ(e->Next(2, out, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_STREQ(out[1], L"b");
  freeAll(fetched);
  // One item is left, so Next(2) fills one slot and answers S_FALSE.
  ASSERT_EQ(e->Next(2, out, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_STREQ(out[0], L"c");
  freeAll(fetched);
  e->Reset();
  // Skip(1) from the start, then Next(5) gets the remaining two, b and c.
  EXPECT_EQ(e->Skip(1), S_OK);
  ASSERT_EQ(e->Next(5, out, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);
  freeAll(fetched);
  e->Reset();
  // Skip(3) over three items ends exactly at the end (S_OK); after Reset, Skip(4) overshoots
  // (S_FALSE).
  EXPECT_EQ(e->Skip(3), S_OK);
  e->Reset();
  EXPECT_EQ(e->Skip(4), S_FALSE);

  // A clone continues where its source stands and keeps the source's list
  // alive after the source is released (the list is the source's own).
  e->Reset();
  ASSERT_EQ(e->Next(1, out, nullptr), S_OK);
  freeAll(1);
  IztSysEnumStringList* clone = nullptr;
  // Taken after one Next, so the clone's cursor stands at b.
  ASSERT_EQ(e->Clone(&clone), S_OK);
  ASSERT_EQ(e->Next(1, out, nullptr), S_OK);  // the source moves on alone
  freeAll(1);
  e->Release();
  // The clone still reads b and c after its source's last Release.
  ASSERT_EQ(clone->Next(5, out, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_STREQ(out[0], L"b");
  EXPECT_STREQ(out[1], L"c");
  freeAll(fetched);
  IztSysEnumStringList* clone2 = nullptr;
  // A clone of a clone keeps the list reachable after both earlier enumerators are released, and
  // Reset brings it back to a.
  ASSERT_EQ(clone->Clone(&clone2), S_OK);
  clone->Release();
  clone2->Reset();
  ASSERT_EQ(clone2->Next(1, out, nullptr), S_OK);
  EXPECT_STREQ(out[0], L"a");
  freeAll(1);
  clone2->Release();
}

// A fresh ImportResult reports mode 3 and result S_FALSE, no create-new modes, no destination
// enumerator and an empty source URI.
TEST(ImportResultObject, FreshAndSetters) {
  CQVComObject<ImportResult>* r;
  ASSERT_EQ(CQVComObject<ImportResult>::CreateInstance(&r), S_OK);
  r->AddRef();
  ztSysImportItemMode mode = 0;
  int result = 0;
  ASSERT_EQ(r->GetResult(&mode, &result), S_OK);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(result, S_FALSE);
  // A non-zero starting value, so the written 0 is visible.
  unsigned modes = 9;
  ASSERT_EQ(r->GetPossibleCreateNewModes(&modes), S_OK);
  EXPECT_EQ(modes, 0u);
  // Non-null starting value: the S_FALSE answer with no destinations must also clear the output.
  IztSysEnumStringList* e = reinterpret_cast<IztSysEnumStringList*>(1);
  EXPECT_EQ(r->GetPossibleDestinationItemURIs(&e), S_FALSE);
  EXPECT_EQ(e, nullptr);
  CqvBStr src;
  ASSERT_EQ(r->GetSourceItemURI(&src), S_OK);
  EXPECT_EQ(src.length(), 0u);
  EXPECT_EQ(r->GetSourceItemURI(nullptr), E_POINTER);

  // Modes combine as bits: adding 1 and then 4 reads back as 5.
  r->AddPossibleCreateNewModes(1);
  r->AddPossibleCreateNewModes(4);
  r->GetPossibleCreateNewModes(&modes);
  EXPECT_EQ(modes, 5u);
  // A null mode pointer is allowed and result is still filled; only both pointers null gives
  // E_POINTER.
  result = 7;
  EXPECT_EQ(r->GetResult(nullptr, &result), S_OK);
  EXPECT_EQ(result, S_FALSE);
  EXPECT_EQ(r->GetResult(nullptr, nullptr), E_POINTER);

  // Through Add, the second URI differs from the first only in case and is not added, so the list
  // keeps one entry.
  r->AddPossibleDestinationItemURI(qv::dsc::WideString(L"//localhost/x/a"));
  r->AddPossibleDestinationItemURI(qv::dsc::WideString(L"//LOCALHOST/X/A"));  // equal ignoring case
  ASSERT_EQ(r->GetPossibleDestinationItemURIs(&e), S_OK);
  // Later changes do not reach an enumerator already handed out.
  r->SetPossibleDestinationItemURIs(
      WideStringList{qv::dsc::WideString(L"//h/x/a"), qv::dsc::WideString(L"//H/X/A")});
  wchar_t* out[3];
  unsigned fetched;
  // Next(3) yields one entry with S_FALSE: the case-insensitive Add held, and the Set made after
  // the enumerator was handed out did not reach it.
  EXPECT_EQ(e->Next(3, out, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  QvSysFreeString(out[0]);
  e->Release();
  // A new enumerator reflects the set list, which keeps both case variants, unlike the Add path.
  ASSERT_EQ(r->GetPossibleDestinationItemURIs(&e), S_OK);
  EXPECT_EQ(e->Next(3, out, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);  // the set list keeps both
  for (unsigned i = 0; i < fetched; ++i) QvSysFreeString(out[i]);
  e->Release();
  r->Release();
}
