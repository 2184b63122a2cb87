/*
 * Tests the error status record: the first-error rule for setting codes, the JSON details attached
 * with a source location, how the default reallocation callback sizes its buffer, growth while
 * appending JSON, and copy, assign and move between records. Each test builds fresh qverr::Status
 * values, drives them through the C-style qverr_Status_* functions and then reads code, json and
 * jsonCapacity directly. text() turns a null buffer into "(none)", so a missing allocation shows
 * up in string comparisons.
 */
#include "qv/pal/user/qverr/Status.h"

#include <gtest/gtest.h>

#include <string>

#include "qv/pal/user/jsonz.h"

namespace {
// A location with every field filled in, so the details carry an error constant, file, line and
// component.
const qverr_Location kLoc12 = {"/src/pal/thing.cpp", 12, "paluser", "qvapalerr_resourceNotFound"};
// A location with no component, used to show that the component member is left out of the JSON.
const qverr_Location kNoComponent = {"f.cpp", 7, nullptr, "-52006"};
std::string text(const qverr::Status &s) { return s.json ? s.json : "(none)"; }
}  // namespace

// Each run starts from a fresh status and feeds its codes in order. changed is what the setter
// returns, and after is the code the status should then hold. In the first run -5 is set, then -7
// and 3 are refused because an error is already there. In the second run warning 3 is set, warning
// 4 does not replace it, error -1 does, and 0 changes nothing after that.
TEST(QverrStatus, FirstErrorRuleTable) {
  struct Step {
    int32_t code;
    bool changed;
    int32_t after;
  };
  const std::vector<std::vector<Step>> runs = {
      {{-5, true, -5}, {-7, false, -5}, {3, false, -5}},
      {{3, true, 3}, {4, false, 3}, {-1, true, -1}, {0, false, -1}},
      {{0, false, 0}, {0, false, 0}},
  };
  for (const auto &run : runs) {
    qverr::Status s;
    for (const Step &st : run) {
      EXPECT_EQ(st.changed, qverr_Status_setCode(&s, st.code)) << st.code;
      EXPECT_EQ(st.after, s.code);
    }
    EXPECT_EQ(nullptr, s.json);  // codes without details never allocate
  }
}

TEST(QverrStatus, DetailsWithLocationAndConstant) {
  qverr::Status s;
  bool ok = false;
  EXPECT_TRUE(qverr_Status_setCodeWithLocationAndConstant(&s, -52006, &kLoc12, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(
      "{\"error_constant\":\"qvapalerr_resourceNotFound\",\"file\":\"/src/pal/thing.cpp\",\"line\":12,"
      "\"component\":\"paluser\"}",
      text(s));
  // The details get the default callback's smallest size, 512 bytes, even though the text is
  // shorter.
  EXPECT_EQ(512u, s.jsonCapacity);
  // An error already there keeps its details.
  EXPECT_FALSE(qverr_Status_setCodeWithLocation(&s, -52008, &kNoComponent, &ok));
  EXPECT_EQ(-52006, s.code);
  EXPECT_NE(std::string::npos, text(s).find("thing.cpp"));

  qverr::Status w;
  EXPECT_TRUE(qverr_Status_setCodeWithLocation(&w, 50001, &kNoComponent, &ok));
  EXPECT_EQ("{\"file\":\"f.cpp\",\"line\":7}", text(w));  // no component member
  EXPECT_TRUE(qverr_Status_setCode(&w, -3));  // an error replaces the warning and its details
  EXPECT_EQ("{}", text(w));
}

TEST(QverrStatus, DefaultCallbackSizes) {
  qverr::Status s;
  EXPECT_TRUE(qverr_defaultReallocJson(&s, 10));
  EXPECT_EQ(512u, s.jsonCapacity);
  EXPECT_EQ("{}", text(s));
  // 513 bytes is above 512, so the capacity moves up to 1024.
  EXPECT_TRUE(qverr_defaultReallocJson(&s, 513));
  EXPECT_EQ(1024u, s.jsonCapacity);
  EXPECT_TRUE(qverr_defaultReallocJson(&s, 100));  // not above the capacity: unchanged
  EXPECT_EQ(1024u, s.jsonCapacity);
  // A request of 2^31 bytes is refused, and the call returns false.
  EXPECT_FALSE(qverr_defaultReallocJson(&s, 0x80000000u));
  // A size of zero releases the buffer and resets the capacity to zero.
  EXPECT_TRUE(qverr_defaultReallocJson(&s, 0));
  EXPECT_EQ(nullptr, s.json);
  EXPECT_EQ(0u, s.jsonCapacity);
}

// Appends 50 items of 100 characters each through jsonz, using the status's grow function, which
// takes the text well past its 512-byte start. The result must still parse, still hold the earlier
// line member and contain all 50 array elements, which shows that growth keeps what was already
// written.
TEST(QverrStatus, GrowthKeepsAppending) {
  qverr::Status s;
  qverr_Status_setCodeWithLocationAndConstant(&s, -1, &kLoc12, nullptr);
  // Reserving zero extra bytes returns a write position inside the existing details, and the
  // additions below continue that object.
  char *p = qverr_Status_jsonReserve(&s, 0);
  ASSERT_NE(nullptr, p);
  jsonz::GrowSpec grow{qverr::Status::jsonz_growFunc, &s};
  p = jsonz::addGeneric(p, "big", jsonz::arrayBegin, grow);
  std::string item(100, 'x');
  for (int i = 0; i < 50; ++i) p = jsonz::addGeneric(p, nullptr, item, grow);
  p = jsonz::addGeneric(p, nullptr, jsonz::arrayEnd, grow);
  ASSERT_NE(nullptr, p);
  EXPECT_GE(s.jsonCapacity, 5000u);
  EXPECT_TRUE(jsonz_valid(s.json, nullptr));
  EXPECT_EQ(50u, jsonz_arraySize(jsonz_objectItem(s.json, "big")));
  EXPECT_EQ(12, jsonz_getInt(jsonz_objectItem(s.json, "line"), 0, nullptr));
}

TEST(QverrStatus, CopyAssignAndMove) {
  qverr::Status src;
  qverr_Status_setCodeWithLocationAndConstant(&src, -52006, &kLoc12, nullptr);
  qverr::Status copy;
  qverr_Status_setCode(&copy, -9);
  EXPECT_TRUE(qverr_Status_copy(&copy, &src));  // copy ignores the first-error rule
  EXPECT_EQ(-52006, copy.code);
  EXPECT_EQ(text(src), text(copy));

  qverr::Status plain;
  EXPECT_TRUE(qverr_Status_copy(&copy, &plain));  // no details: released
  EXPECT_EQ(0, copy.code);
  EXPECT_EQ(nullptr, copy.json);

  qverr::Status a;
  bool ok = false;
  EXPECT_TRUE(qverr_Status_assign(&a, &src, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(text(src), text(a));
  EXPECT_FALSE(qverr_Status_assign(&a, &src, &ok));  // already an error

  qverr::Status m;
  EXPECT_TRUE(qverr_Status_assignMove(&m, &src, &ok));
  EXPECT_EQ(-52006, m.code);
  EXPECT_NE(std::string::npos, text(m).find("error_constant"));
  EXPECT_EQ(nullptr, src.json);  // moved: the source keeps its code, not its text
  EXPECT_EQ(0u, src.jsonCapacity);
  EXPECT_EQ(-52006, src.code);

  qverr::Status set;
  // The returned position points at the closing brace of the stored text.
  char *p = qverr_Status_jsonSet(&set, "{\"k\":1}");
  ASSERT_NE(nullptr, p);
  EXPECT_EQ('}', *p);
  // A reserve close to the 32-bit limit fails with null instead of allocating.
  EXPECT_EQ(nullptr, qverr_Status_jsonReserve(&set, 0x7FFFFFFE));
  qverr::Status tiny;
  EXPECT_EQ(nullptr, qverr_Status_jsonGrow(&tiny, nullptr));  // no text never grows
}

// A callback that refuses to allocate: the code is still set, the details flag says no.
TEST(QverrStatus, AllocationFailureKeepsTheCode) {
  qverr::Status s;
  // This callback succeeds only for size zero, a release, so every attempt to allocate details
  // fails.
  s.jsonCallback = [](qverr::Status *, uint32_t n) { return n == 0; };
  bool ok = true;
  EXPECT_TRUE(qverr_Status_setCodeWithLocationAndConstant(&s, -52000, &kLoc12, &ok));
  EXPECT_FALSE(ok);
  EXPECT_EQ(-52000, s.code);
  EXPECT_EQ(nullptr, s.json);
}
