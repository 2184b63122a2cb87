/*
 * Exercises a dynamic property bag through its interfaces: typed set and get per tag, wrong-type
 * and absent-tag results, the changed-tag set, snapshot enumerators, conversion between UTC and
 * local timestamps under a pinned time zone, cloning and copying, and the batch lock across
 * threads. Bags, the first-interface wrapper, the pinned zone and string reading come from shared
 * fixture helpers. Most tests read a bag back through the calls that wrote it, so each check
 * depends on the writes before it in the same test.
 */
#include "qv/syscfg/PropertyBag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include <qv/testing/fixtures/syscfg/helpers.h>

using testing_syscfg::Bag;
using testing_syscfg::OldBag;
using testing_syscfg::PinnedTZ;
using testing_syscfg::Str;

namespace {

// Pulls one tag per call until Next stops answering S_OK; a null enumerator, which an empty bag
// hands out, yields an empty vector.
std::vector<unsigned> tagsOf(IztSysEnumPropertyTag* e) {
  std::vector<unsigned> v;
  unsigned t;
  while (e && e->Next(1, &t, nullptr) == S_OK) v.push_back(t);
  return v;
}

// Releases whatever EnumChangedTags returned after reading it, so callers get a plain vector.
std::vector<unsigned> changedOf(IztSysPropertyBag4* bag) {
  IztSysEnumPropertyTag* e = nullptr;
  bag->EnumChangedTags(&e);
  auto v = tagsOf(e);
  QvSafeRelease(e);
  return v;
}

// An arbitrary fixed GUID used as the stored value and as a filter value.
constexpr GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

}  // namespace

// Each type stored and read back; every other getter answers 0x80040370.
TEST(PropertyBag, TypesTable) {
  Bag bag;
  // 1ull << 63 is half a second in the 64-bit fraction, as the .25 and .75 rounding cases further
  // down show.
  ztSysAttrTimestampUTC ts = TimestampFromParts(3600, 1ull << 63);
  ASSERT_EQ(bag->SetBooleanProperty(1, 7), S_OK);  // any non-zero stores 1
  ASSERT_EQ(bag->SetIntegerProperty(2, -5), S_OK);
  ASSERT_EQ(bag->SetUnsignedIntegerProperty(3, 0xFFFFFFFFu), S_OK);
  ASSERT_EQ(bag->SetDoubleProperty(4, -2.5), S_OK);
  ASSERT_EQ(bag->SetGuidProperty(5, kGuid), S_OK);
  ASSERT_EQ(bag->SetStringProperty(6, L"text"), S_OK);
  ASSERT_EQ(bag->SetTimestampPropertyUTC(7, &ts), S_OK);
  // Tags 1 to 7 were chosen equal to their type codes, so the reported type compares directly with
  // the tag.
  for (unsigned tag = 1; tag <= 7; ++tag) {
    ztSysAttributeType type;
    ASSERT_EQ(bag->GetPropertyType(tag, &type), S_OK);
    EXPECT_EQ(static_cast<unsigned>(type), tag);
    int i = 42;
    unsigned u = 42;
    double d = 42;
    GUID g{};
    CqvBStr s;
    ztSysAttrTimestampUTC t{};
    const HRESULT hrs[] = {bag->GetBooleanProperty(tag, &i), bag->GetIntegerProperty(tag, &i),
                           bag->GetUnsignedIntegerProperty(tag, &u), bag->GetDoubleProperty(tag, &d),
                           bag->GetGuidProperty(tag, &g), bag->GetStringProperty(tag, &s),
                           bag->GetTimestampPropertyUTC(tag, &t)};
    // Row tag against getter k: only the getter on the diagonal may succeed; each other pairing
    // must be a wrong-type error.
    for (unsigned k = 1; k <= 7; ++k) EXPECT_EQ(hrs[k - 1], k == tag ? S_OK : ZT_E_WRONG_TYPE) << tag << "/" << k;
  }
  int b;
  bag->GetBooleanProperty(1, &b);
  EXPECT_EQ(b, 1);
  int i;
  bag->GetIntegerProperty(2, &i);
  EXPECT_EQ(i, -5);
  unsigned u;
  bag->GetUnsignedIntegerProperty(3, &u);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  double d;
  bag->GetDoubleProperty(4, &d);
  EXPECT_EQ(d, -2.5);
  GUID g;
  bag->GetGuidProperty(5, &g);
  EXPECT_TRUE(IsEqualGUID(g, kGuid));
  EXPECT_EQ(Str(bag, 6), L"text");
  ztSysAttrTimestampUTC t;
  bag->GetTimestampPropertyUTC(7, &t);
  // Compared bytewise so the half-second fraction must survive as well as the seconds.
  EXPECT_EQ(std::memcmp(&t, &ts, sizeof t), 0);

  // Absent tags: 0x80040371; the boolean writes 0, the others leave the
  // caller's variable alone.
  b = 5;
  EXPECT_EQ(bag->GetBooleanProperty(99, &b), ZT_E_NO_TAG);
  EXPECT_EQ(b, 0);
  i = 5;
  EXPECT_EQ(bag->GetIntegerProperty(99, &i), ZT_E_NO_TAG);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(bag->HasProperty(99), S_FALSE);
  EXPECT_EQ(bag->HasProperty(6), S_OK);
  ztSysAttrTimestamp local{};
  // The local-time setter is not implemented and must leave no tag behind.
  EXPECT_EQ(bag->_SetTimestampProperty(8, &local), E_NOTIMPL);
  EXPECT_EQ(bag->HasProperty(8), S_FALSE);

  // A null string is a value of its own.
  ASSERT_EQ(bag->SetStringProperty(9, nullptr), S_OK);
  // A non-null sentinel, so the check proves the getter wrote null rather than left it untouched.
  wchar_t* s = reinterpret_cast<wchar_t*>(1);
  EXPECT_EQ(bag->GetStringProperty(9, &s), S_OK);
  EXPECT_EQ(s, nullptr);
  ztSysAttributeType type;
  bag->GetPropertyType(9, &type);
  // The null string still counts as a string-typed entry.
  EXPECT_EQ(type, ztSysAttrType_String);
}

TEST(PropertyBag, ChangedSetAndItsAnswers) {
  Bag bag;
  // Sentinel value, so the check proves the call wrote null.
  IztSysEnumPropertyTag* e = reinterpret_cast<IztSysEnumPropertyTag*>(1);
  // An empty bag answers S_FALSE with a null enumerator, and E_POINTER when given no out-pointer.
  EXPECT_EQ(bag->EnumProperties(&e), S_FALSE);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(bag->EnumProperties(nullptr), E_POINTER);
  EXPECT_EQ(bag->EnumChangedTags(&e), S_FALSE);
  EXPECT_EQ(bag->ClearChangedTags(), S_FALSE);

  ASSERT_EQ(bag->SetIntegerProperty(5, 1), S_OK);
  // The rejected write keeps the integer value and type, and tag 5 appears once in the changed
  // set.
  EXPECT_EQ(bag->SetUnsignedIntegerProperty(5, 2), ZT_E_WRONG_TYPE);  // integer stays, marked once
  int i;
  bag->GetIntegerProperty(5, &i);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(changedOf(bag), std::vector<unsigned>{5});

  EXPECT_EQ(bag->ClearChangedTags(), S_OK);
  // Marking follows every accepted write, not only a change of value.
  bag->SetIntegerProperty(5, 1);  // the same value still marks it
  EXPECT_EQ(changedOf(bag), std::vector<unsigned>{5});

  // Written out of order; enumeration must return ascending tags, from 0 up to the largest
  // unsigned value.
  bag->SetStringProperty(0xFFFFFFFFu, L"last");
  bag->SetStringProperty(0x101c000, L"b");
  bag->SetStringProperty(0x1000000, L"a");
  bag->SetStringProperty(0, L"first");
  ASSERT_EQ(bag->EnumProperties(&e), S_OK);
  EXPECT_EQ(tagsOf(e), (std::vector<unsigned>{0, 5, 0x1000000, 0x101c000, 0xFFFFFFFFu}));
  // The enumerator is a snapshot; its clone stands where it stood.
  e->Reset();
  e->Skip(2);
  bag->DeleteProperty(0x1000000);
  IztSysEnumPropertyTag* clone = nullptr;
  ASSERT_EQ(e->Clone(&clone), S_OK);
  e->Release();
  EXPECT_EQ(tagsOf(clone), (std::vector<unsigned>{0x1000000, 0x101c000, 0xFFFFFFFFu}));
  clone->Release();

  int remaining = 9;
  // Deleting a tag also removed its mark. remaining reads 1 while other tags stay marked and 0
  // once the last is cleared, so it acts as a yes/no rather than a count.
  EXPECT_EQ(bag->ClearChangedTag(0x1000000, &remaining), ZT_E_NO_TAG);  // deleted: unmarked too
  EXPECT_EQ(remaining, 1);
  EXPECT_EQ(bag->ClearChangedTag(0, &remaining), S_OK);
  EXPECT_EQ(bag->ClearChangedTag(0, &remaining), S_FALSE);  // present, not marked
  EXPECT_EQ(remaining, 1);
  // Marking an already-marked tag still succeeds; marking an absent tag fails.
  EXPECT_EQ(bag->SetChangedTag(0), S_OK);
  EXPECT_EQ(bag->SetChangedTag(0), S_OK);
  EXPECT_EQ(bag->SetChangedTag(12345), ZT_E_NO_TAG);
  EXPECT_EQ(changedOf(bag), (std::vector<unsigned>{0, 5, 0x101c000, 0xFFFFFFFFu}));
  // A null remaining pointer is accepted.
  for (unsigned t : {5u, 0x101c000u, 0xFFFFFFFFu}) bag->ClearChangedTag(t, nullptr);
  EXPECT_EQ(bag->ClearChangedTag(0, &remaining), S_OK);
  EXPECT_EQ(remaining, 0);

  bag->SetChangedTag(5);
  // Deleting a marked tag also unmarks it, so the changed set is empty again.
  EXPECT_EQ(bag->DeleteProperty(5), S_OK);
  EXPECT_EQ(bag->DeleteProperty(5), ZT_E_NO_TAG);
  EXPECT_EQ(bag->EnumChangedTags(&e), S_FALSE);
  bag->SetIntegerProperty(5, 1);
  // Deleting everything empties the changed set as well.
  EXPECT_EQ(bag->DeleteAllProperties(), S_OK);
  EXPECT_EQ(bag->EnumChangedTags(&e), S_FALSE);
  EXPECT_EQ(bag->HasProperty(0), S_FALSE);
}

TEST(PropertyBag, TimestampsUnderPinnedZone) {
  PinnedTZ tz;
  Bag bag;
  ztSysAttrTimestamp l;
  // An absent tag fills the local fields with -1.
  EXPECT_EQ(bag->GetTimestampProperty(1, &l), ZT_E_NO_TAG);
  EXPECT_EQ(l.year, -1);
  EXPECT_EQ(l.second, -1);
  ztSysAttrTimestampUTC zero{};
  bag->SetTimestampPropertyUTC(1, &zero);
  ASSERT_EQ(bag->GetTimestampProperty(1, &l), S_OK);
  EXPECT_EQ(l.year, -1);  // the zero value is "no time"

  struct Case {
    std::int64_t unixSeconds;
    std::uint64_t fraction;
    ztSysAttrTimestamp local;
  };
  const Case cases[] = {
      {1700000000, 0, {2023, 11, 14, 23, 13, 20}},         // winter: UTC+1
      {1690000000, 0, {2023, 7, 22, 6, 26, 40}},           // summer: UTC+2
      {1690000000, 3ull << 62, {2023, 7, 22, 6, 26, 41}},  // .75 rounds up
      {1690000000, 1ull << 62, {2023, 7, 22, 6, 26, 40}},  // .25 rounds down
  };
  for (const Case& c : cases) {
    // Each case stores its Unix seconds plus the fixed offset these tests add throughout, with the
    // given fraction.
    ztSysAttrTimestampUTC t = TimestampFromParts(c.unixSeconds + 2082844800, c.fraction);
    bag->SetTimestampPropertyUTC(2, &t);
    ASSERT_EQ(bag->GetTimestampProperty(2, &l), S_OK);
    EXPECT_EQ(std::memcmp(&l, &c.local, sizeof l), 0)
        << c.unixSeconds << ": " << l.year << "-" << l.month << "-" << l.day << " " << l.hour << ":" << l.minute
        << ":" << l.second;
    ztSysAttrTimestampUTC back = TimestampFromLocal(c.local.year, c.local.month, c.local.day, c.local.hour,
                                                    c.local.minute, c.local.second);
    // The local form drops the fraction, so the round trip rises by one second only when the
    // fraction is at least a half: 3 << 62 expects +1, 1 << 62 expects +0.
    EXPECT_EQ(TimestampSeconds(back), c.unixSeconds + 2082844800 + (c.fraction >= (1ull << 63)));
  }
  // A local time in 1903 converts to zero seconds, the same as "no time".
  ztSysAttrTimestampUTC t1903 = TimestampFromLocal(1903, 12, 31, 0, 0, 0);
  EXPECT_EQ(TimestampSeconds(t1903), 0);
}

TEST(PropertyBag, CloneAndCopyFrom) {
  PinnedTZ tz;
  Bag src;
  src->SetIntegerProperty(1, 10);
  src->SetStringProperty(2, L"two");
  src->SetGuidProperty(3, kGuid);
  ztSysAttrTimestampUTC t = TimestampFromParts(1690000000LL + 2082844800, 0);
  src->SetTimestampPropertyUTC(4, &t);
  ztSysAttrTimestampUTC early = TimestampFromParts(-1000000000, 0);  // 1872
  src->SetTimestampPropertyUTC(5, &early);
  // Unmarking tag 1 leaves 2, 3, 4 and 5 as the changed set that CopyFrom must carry over.
  src->ClearChangedTag(1, nullptr);

  IztSysPropertyBag* clone = nullptr;
  ASSERT_EQ(src->Clone(&clone), S_OK);
  EXPECT_EQ(Str(clone, 2), L"two");
  IztSysPropertyBag4* clone4 = nullptr;
  clone->QueryInterface(IID_IztSysPropertyBag4, reinterpret_cast<void**>(&clone4));
  // A clone starts with no changed tags, even though the source has four.
  EXPECT_TRUE(changedOf(clone4).empty());
  clone4->Release();
  clone->Release();

  // CopyFrom keeps the source's changed set.
  CQVComObject<CztDynamicPropertyBag>* dst;
  CQVComObject<CztDynamicPropertyBag>::CreateInstance(&dst);
  dst->AddRef();
  dst->SetIntegerProperty(99, 1);
  // CopyFrom replaces the destination's contents, so tag 99 is gone afterwards.
  ASSERT_EQ(dst->CopyFrom(src), S_OK);
  EXPECT_EQ(dst->HasProperty(99), S_FALSE);
  EXPECT_EQ(changedOf(dst), (std::vector<unsigned>{2, 3, 4, 5}));
  EXPECT_EQ(dst->CopyFrom(nullptr), E_POINTER);

  // From a first-interface bag: timestamps go through local time (1903 and
  // before become zero) and nothing is marked changed.
  OldBag old(src);
  ASSERT_EQ(dst->CopyFrom(&old), S_OK);
  EXPECT_TRUE(changedOf(dst).empty());
  ztSysAttrTimestampUTC got;
  ASSERT_EQ(dst->GetTimestampPropertyUTC(4, &got), S_OK);
  // A whole-second value after 1903 survives the trip through local time unchanged.
  EXPECT_EQ(TimestampSeconds(got), TimestampSeconds(t));
  ASSERT_EQ(dst->GetTimestampPropertyUTC(5, &got), S_OK);
  // The 1872 value turns into zero on the way through local time.
  EXPECT_EQ(TimestampSeconds(got), 0);
  dst->Release();
}

TEST(PropertyBag, BatchLockHeldByOneThreadBlocksAnother) {
  Bag bag;
  // Releasing a lock that is not held fails.
  EXPECT_EQ(bag->ReleaseBatchLock(), E_FAIL);
  ASSERT_EQ(bag->AcquireBatchLock(), S_OK);
  // The same thread may take the lock again; each acquisition needs its own release.
  ASSERT_EQ(bag->AcquireBatchLock(), S_OK);
  bag->SetIntegerProperty(1, 1);  // the holder keeps working

  std::atomic<bool> done{false};
  std::promise<void> started;
  std::thread other([&] {
    // Signals before the write, so the waiting below starts only once the thread is running.
    started.set_value();
    bag->SetIntegerProperty(1, 2);
    done = true;
  });
  started.get_future().wait();
  // The other thread cannot finish while the lock is held (twice): give it
  // every chance, then check it is still waiting.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::yield();
  EXPECT_FALSE(done);
  ASSERT_EQ(bag->ReleaseBatchLock(), S_OK);
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::yield();
  EXPECT_FALSE(done);  // two acquisitions need two releases
  ASSERT_EQ(bag->ReleaseBatchLock(), S_OK);
  other.join();
  EXPECT_TRUE(done);
  int v;
  bag->GetIntegerProperty(1, &v);
  EXPECT_EQ(v, 2);
  // With both acquisitions released, one more release fails again.
  EXPECT_EQ(bag->ReleaseBatchLock(), E_FAIL);

  // The scoped guard takes and gives back the same lock.
  std::thread blocked;
  {
    // The guard holds the lock for its scope; the other thread's write of 3 must wait until the
    // guard is destroyed.
    CztDynamicPropertyBagBatchLock hold(bag);
    blocked = std::thread([&] { bag->SetIntegerProperty(1, 3); });
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    bag->GetIntegerProperty(1, &v);
    EXPECT_EQ(v, 2);
  }
  blocked.join();
  bag->GetIntegerProperty(1, &v);
  EXPECT_EQ(v, 3);
  // A guard built on null must construct and destroy without a bag.
  CztDynamicPropertyBagBatchLock none(nullptr);
}
