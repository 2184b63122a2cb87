/*
 * Covers the wide-string and task-memory helpers, the CqvBStr holder, GUID text parsing with
 * QvCLSIDFromString and a freshly created ExpertInfo. The checks focus on null versus empty
 * strings, who owns a pointer after attach, copy, detach or out-parameter filling, and how CqvBStr
 * compares. They also cover the codes returned for bad GUID text and null out-pointers.
 */
#include "qv/syscfg/SysString.h"

#include <gtest/gtest.h>

#include <cwchar>

#include "qv/foundation/String.h"
#include "qv/syscfg/ExpertInfo.h"

TEST(SysString, AllocLengthAndFree) {
  // A null source gives a null string, while an empty source gives a real allocation of length 0.
  EXPECT_EQ(QvSysAllocString(nullptr), nullptr);
  wchar_t* empty = QvSysAllocString(L"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(QvSysStringLen(empty), 0u);
  wchar_t* kept = empty;
  QvSysFreeString(empty);
  EXPECT_EQ(empty, kept);  // the caller's pointer is left as it was
  wchar_t* null = nullptr;
  // Freeing null is allowed.
  QvSysFreeString(null);

  wchar_t* s = QvSysAllocStringLen(L"abcdef", 3);
  EXPECT_STREQ(s, L"abc");
  EXPECT_EQ(QvSysStringLen(s), 3u);
  QvSysFreeString(s);
  // An impossible length gives null.
  EXPECT_EQ(QvSysAllocStringLen(L"x", 0xFFFFFFFFu), nullptr);

  void* block = QvTaskMemAlloc(16);
  ASSERT_NE(block, nullptr);
  block = QvTaskMemRealloc(block, 64);
  ASSERT_NE(block, nullptr);
  // Reallocating to 0 frees the block and returns null, so block must not be freed again.
  EXPECT_EQ(QvTaskMemRealloc(block, 0), nullptr);  // freed
  QvTaskMemFree(nullptr);
}

TEST(SysString, HolderOwnership) {
  wchar_t* given = QvSysAllocString(L"given");
  {
    // true attaches the pointer, so the holder frees it at scope end; false copies the text
    // instead.
    CqvBStr attached(given, true);
    EXPECT_EQ(static_cast<wchar_t*>(attached), given);  // frees this very pointer (ASan checks)
    CqvBStr copied(L"copy", false);
    EXPECT_EQ(copied.length(), 4u);
  }
  CqvBStr a, b;
  EXPECT_TRUE(a == b);  // two nulls
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  b = "narrow";
  EXPECT_FALSE(a < b);  // null is neither less nor greater
  EXPECT_FALSE(b < a);
  CqvBStr c(qv::dsc::WideString(L"Narrow"));
  EXPECT_NE(b, c);  // exact comparison
  // 'N' sorts before 'n', so ordering is case-sensitive.
  EXPECT_TRUE(c < b);
  // Self-assignment must keep the text intact.
  c = c;
  EXPECT_EQ(c.ToDSCString(), qv::dsc::WideString(L"Narrow"));
  EXPECT_EQ(std::string(c.ToDSCAnsiString().c_str()), "Narrow");
  CqvBStr fromEmpty{qv::dsc::WideString()};
  EXPECT_TRUE(static_cast<bool>(fromEmpty));  // a string of length 0, not null
  // Detach hands ownership to the caller and leaves the holder null; the caller must free the
  // string.
  wchar_t* detached = c.Detach();
  EXPECT_FALSE(static_cast<bool>(c));
  QvSysFreeString(detached);
  CqvBStr out;
  // Taking the address yields the held pointer's slot, so an out-parameter fills the holder, which
  // then owns the string.
  wchar_t** slot = &out;
  *slot = QvSysAllocString(L"filled");
  EXPECT_EQ(out.length(), 6u);
}

TEST(SysString, ClassIdText) {
  struct Case {
    const wchar_t* text;
    HRESULT hr;
  };
  // Hex digits may be upper or lower case; any other length or form gives S_FALSE.
  const Case cases[] = {
      {L"{00000000-0000-0000-C000-000000000046}", S_OK},
      {L"{9c257614-172d-4d5d-81bb-3d4f72bd30a4}", S_OK},
      {L"00000000-0000-0000-C000-000000000046", S_FALSE},     // no braces
      {L"{00000000-0000-0000-C000-00000000004}", S_FALSE},    // 37 characters
      {L"{00000000-0000-0000-C000-0000000000460}", S_FALSE},  // 39 characters
      {L"{00000000-0000-0000-C000-00000000004G}", S_FALSE},   // not hexadecimal
      {L"", S_FALSE},
  };
  for (const Case& c : cases) {
    GUID g;
    // Filling g with 0xAB shows that rejected text resets it to GUID{} rather than leaving it
    // untouched.
    std::memset(&g, 0xAB, sizeof g);
    EXPECT_EQ(QvCLSIDFromString(c.text, &g), c.hr) << qv::dsc::NarrowString(c.text).c_str();
    if (c.hr == S_FALSE) {
      EXPECT_TRUE(IsEqualGUID(g, GUID{}));
    }
  }
  GUID g;
  ASSERT_EQ(QvCLSIDFromString(L"{00000000-0000-0000-C000-000000000046}", &g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, IID_IUnknown));
}

TEST(ExpertInfoObject, FreshGettersAndSetters) {
  CQVComObject<ExpertInfo>* e;
  ASSERT_EQ(CQVComObject<ExpertInfo>::CreateInstance(&e), S_OK);
  // The test takes its own reference and expects the final Release to return 0.
  e->AddRef();
  GUID g;
  ASSERT_EQ(e->GetProductID(&g), S_OK);
  EXPECT_TRUE(IsEqualGUID(g, GUID{}));
  HRESULT (IztSysExpertInfo::*getters[])(wchar_t**) = {&IztSysExpertInfo::GetProductDisplayName,
                                                        &IztSysExpertInfo::GetProductVersion,
                                                        &IztSysExpertInfo::GetProgrammaticName};
  for (auto get : getters) {
    CqvBStr s;
    ASSERT_EQ((e->*get)(&s), S_OK);
    // Each text getter hands out an allocated empty string before any setter has run.
    ASSERT_TRUE(static_cast<bool>(s));  // empty, not null
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ((e->*get)(nullptr), E_POINTER);
  }
  EXPECT_EQ(e->GetProductID(nullptr), E_POINTER);
  e->SetProductName(qv::dsc::WideString(L"first"));
  // A second SetProductName replaces the first.
  e->SetProductName(qv::dsc::WideString(L"second"));
  CqvBStr name;
  e->GetProductDisplayName(&name);
  EXPECT_STREQ(static_cast<wchar_t*>(name), L"second");

  IztSysExpertInfo* itf = nullptr;
  ASSERT_EQ(e->QueryInterface(IID_IztSysExpertInfo, reinterpret_cast<void**>(&itf)), S_OK);
  IUnknown* unk = nullptr;
  ASSERT_EQ(e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  // Both requests must give the same pointer, as COM identity requires for IUnknown.
  EXPECT_EQ(static_cast<void*>(unk), static_cast<void*>(itf));
  unk->Release();
  itf->Release();
  EXPECT_EQ(e->Release(), 0u);
}
