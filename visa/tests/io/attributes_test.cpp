// viGetAttribute and viSetAttribute through the public API against the I/O
// test carriol.
#include "io_fixture.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace iotest {
namespace {

// Attribute ids that the standard header does not name, used here by number; each test below pins
// the value or error status the library gives for them.
constexpr ViAttr kNoEventLock = 0x3FFF0009u;
constexpr ViAttr kUnloadOnClose = 0x3FFF018Cu;
constexpr ViAttr kFrameworkPath = 0x3FFF018Du;
constexpr ViAttr kAliasAttr = 0x3FFF018Eu;
constexpr ViAttr kConfigChanged = 0x3FFF018Fu;
constexpr ViAttr kFindMode = 0x3FFF0190u;
constexpr ViAttr kCarriolsLoaded = 0x3FFF0191u;
constexpr ViAttr kEventCount = 0x3FFF019Cu;
constexpr ViAttr kEventList = 0x3FFF019Du;
constexpr ViAttr kLibraryMark = 0x3FFF8ABCu;
constexpr ViAttr kTracedUserData = 0x3FFF8ACEu;

// Value-initialises the result, so a call that fails without writing leaves zero. The expected
// status is checked, with the attribute id in hex on failure. Whatever was written is returned
// even when an error was expected.
template <class T>
T Get(ViObject vi, ViAttr attr, ViStatus expected = VI_SUCCESS) {
  T v{};
  EXPECT_EQ(viGetAttribute(vi, attr, &v), expected) << std::hex << attr;
  return v;
}

// Fills the buffer with 'x' and terminates it at the last byte, so a call that writes nothing
// returns 255 'x's rather than stray memory. That is how a test can tell a string the library
// cleared on error from one it left untouched.
std::string GetText(ViObject vi, ViAttr attr, ViStatus expected = VI_SUCCESS) {
  char text[256];
  std::memset(text, 'x', sizeof text);
  text[255] = '\0';
  EXPECT_EQ(viGetAttribute(vi, attr, text), expected) << std::hex << attr;
  return text;
}

// The resource manager answers these attributes from the library alone: versions, manufacturer, an
// empty resource name and a null manager session.
TEST_F(IoTest, ResourceManagerAnswersItself) {
  EXPECT_EQ(Get<ViUInt32>(rm_, VI_ATTR_RSRC_IMPL_VERSION), 0x01400000u);
  EXPECT_EQ(Get<ViUInt32>(rm_, VI_ATTR_RSRC_SPEC_VERSION), 0x00500800u);
  EXPECT_EQ(GetText(rm_, VI_ATTR_RSRC_MANF_NAME), "Corvane");
  EXPECT_EQ(GetText(rm_, VI_ATTR_RSRC_NAME), "");
  EXPECT_EQ(Get<ViSession>(rm_, VI_ATTR_RM_SESSION), VI_NULL);
  EXPECT_EQ(Get<ViUInt16>(rm_, kLibraryMark), 1);
  EXPECT_EQ(Get<ViUInt16>(rm_, kCarriolsLoaded), 1);
  EXPECT_EQ(GetText(rm_, kFrameworkPath), "/Library/Preferences");

  // Every library attribute of the manager is read-only. VI_ATTR_TMO_VALUE is the odd one: it
  // fails as unsupported on the manager rather than as read-only.
  struct ReadOnly {
    ViAttr attr;
    ViStatus expected;
  } writes[] = {
      {VI_ATTR_RSRC_IMPL_VERSION, VI_ERROR_ATTR_READONLY}, {VI_ATTR_RSRC_SPEC_VERSION, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_RSRC_MANF_ID, VI_ERROR_ATTR_READONLY},      {VI_ATTR_RSRC_MANF_NAME, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_RSRC_NAME, VI_ERROR_ATTR_READONLY},         {VI_ATTR_RM_SESSION, VI_ERROR_ATTR_READONLY},
      {kFrameworkPath, VI_ERROR_ATTR_READONLY},            {kConfigChanged, VI_ERROR_ATTR_READONLY},
      {kCarriolsLoaded, VI_ERROR_ATTR_READONLY},           {kLibraryMark, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_TMO_VALUE, VI_ERROR_NSUP_ATTR},
  };
  for (const ReadOnly &w : writes) EXPECT_EQ(viSetAttribute(rm_, w.attr, 1), w.expected) << std::hex << w.attr;
  // A read of the timeout is unsupported on the manager too, not just a write.
  Get<ViUInt32>(rm_, VI_ATTR_TMO_VALUE, VI_ERROR_NSUP_ATTR);
}

TEST_F(IoTest, ResourceManagerUserDataFindModeAndFlags) {
  // The 32-bit form reads the low half of the stored 64-bit value: 0x1122334455667788 gives
  // 0x55667788.
  ASSERT_EQ(viSetAttribute(rm_, VI_ATTR_USER_DATA_64, 0x1122334455667788ull), VI_SUCCESS);
  EXPECT_EQ(Get<ViUInt64>(rm_, VI_ATTR_USER_DATA_64), 0x1122334455667788ull);
  EXPECT_EQ(Get<ViUInt32>(rm_, VI_ATTR_USER_DATA_32), 0x55667788u);

  // Switching the trace of user-data reads off reads back as 0; the values
  // are still answered.
  ASSERT_EQ(viSetAttribute(rm_, kTracedUserData, 0), VI_SUCCESS);
  EXPECT_EQ(Get<ViUInt16>(rm_, kTracedUserData), 0);
  EXPECT_EQ(Get<ViUInt64>(rm_, VI_ATTR_USER_DATA_64), 0x1122334455667788ull);
  // A null value pointer is rejected with VI_ERROR_USER_BUF, even for an attribute the library
  // holds itself.
  EXPECT_EQ(viGetAttribute(rm_, VI_ATTR_USER_DATA_64, nullptr), VI_ERROR_USER_BUF);
  // Any nonzero setting is stored as the flag 1, so 7 reads back as 1.
  ASSERT_EQ(viSetAttribute(rm_, kTracedUserData, 7), VI_SUCCESS);
  EXPECT_EQ(Get<ViUInt16>(rm_, kTracedUserData), 1);

  // With bit 15 set, the whole value is stored as given.
  ASSERT_EQ(viSetAttribute(rm_, kFindMode, 0x8008), VI_SUCCESS);
  EXPECT_EQ(Get<ViUInt16>(rm_, kFindMode), 0x8008);
  // 0x0013 has bits 0-2 equal to 0x3. Placed into the stored 0x8008 this gives 0x800B, and bit 4
  // of the argument is dropped.
  ASSERT_EQ(viSetAttribute(rm_, kFindMode, 0x0013), VI_SUCCESS);  // bit 15 clear: bits 0-2 only
  EXPECT_EQ(Get<ViUInt16>(rm_, kFindMode), 0x800B);
  // Values the mode does not accept are refused, and the stored 0x800B is left as it was.
  EXPECT_EQ(viSetAttribute(rm_, kFindMode, 0x0020), VI_ERROR_NSUP_ATTR_STATE);
  EXPECT_EQ(viSetAttribute(rm_, kFindMode, 0x4000), VI_ERROR_NSUP_ATTR_STATE);
  EXPECT_EQ(Get<ViUInt16>(rm_, kFindMode), 0x800B);
  // Leaves the find mode at 0x8000 before the test ends.
  ASSERT_EQ(viSetAttribute(rm_, kFindMode, 0x8000), VI_SUCCESS);

  // Reads back as 1. 0x10001 is nonzero and its low 16 bits are 1, so either reading gives the
  // same result.
  ASSERT_EQ(viSetAttribute(rm_, kUnloadOnClose, 0x10001), VI_SUCCESS);
  EXPECT_EQ(Get<ViUInt16>(rm_, kUnloadOnClose), 1);
  ASSERT_EQ(viSetAttribute(rm_, kUnloadOnClose, 0), VI_SUCCESS);
}

TEST_F(IoTest, ConfigurationChangeFlagFollowsTheFile) {
  ViFindList list = VI_NULL;
  char desc[256];
  ASSERT_EQ(viFindRsrc(rm_, "?*", &list, nullptr, desc), VI_SUCCESS);  // records the file's time
  viClose(list);
  EXPECT_EQ(Get<ViUInt16>(rm_, kConfigChanged), 0);
  // Give the file another modification time.
  const std::string ini = std::string(kConfigDir) + "/visaconf.ini";
  // Sets both the access and the modification time to a fixed second. This differs from the time
  // the fixture's SetUp gave the file when it wrote it.
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(ini.c_str(), times), 0);
  // The flag turns on with no new search, so it is worked out on each read against the time
  // recorded by viFindRsrc.
  EXPECT_EQ(Get<ViUInt16>(rm_, kConfigChanged), 1);
}

TEST_F(IoTest, SessionBufferAndFileAttributesNeedTheirSlots) {
  // In the carriol, the FULL table registers read, write and many other slots. The BARE table has
  // only viOpen, viClose, viGetAttribute and viSetAttribute.
  const ViSession full = Open("IOTEST0::FULL::INSTR");
  const ViSession bare = Open("IOTEST0::BARE::INSTR");
  EXPECT_EQ(Get<ViUInt32>(full, VI_ATTR_RD_BUF_SIZE), 4096u);
  EXPECT_EQ(Get<ViUInt32>(full, VI_ATTR_WR_BUF_SIZE), 4096u);
  EXPECT_EQ(viSetAttribute(full, VI_ATTR_RD_BUF_SIZE, 100), VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(viSetAttribute(full, VI_ATTR_WR_BUF_SIZE, 100), VI_ERROR_ATTR_READONLY);

  // The read buffer accepts VI_FLUSH_DISABLE and VI_FLUSH_ON_ACCESS but not VI_FLUSH_WHEN_FULL.
  // The write buffer accepts VI_FLUSH_WHEN_FULL but not VI_FLUSH_DISABLE.
  struct Mode {
    ViAttr attr;
    ViAttrState value;
    ViStatus expected;
  } modes[] = {
      {VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_DISABLE, VI_SUCCESS},
      {VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_WHEN_FULL, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_RD_BUF_OPER_MODE, VI_FLUSH_ON_ACCESS, VI_SUCCESS},
      {VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_WHEN_FULL, VI_SUCCESS},
      {VI_ATTR_WR_BUF_OPER_MODE, VI_FLUSH_DISABLE, VI_ERROR_NSUP_ATTR_STATE},
  };
  for (const Mode &m : modes) {
    EXPECT_EQ(viSetAttribute(full, m.attr, m.value), m.expected) << std::hex << m.attr << " " << m.value;
    // Only accepted modes are read back, as 16-bit values.
    if (m.expected == VI_SUCCESS) {
      EXPECT_EQ(Get<ViUInt16>(full, m.attr), m.value);
    }
  }
  // Any nonzero value, such as 5, is stored as VI_TRUE.
  ASSERT_EQ(viSetAttribute(full, VI_ATTR_FILE_APPEND_EN, 5), VI_SUCCESS);
  EXPECT_EQ(Get<ViBoolean>(full, VI_ATTR_FILE_APPEND_EN), VI_TRUE);

  // On the BARE session the library reports every buffer and file attribute as unsupported, both
  // for reading and for writing.
  for (ViAttr a : {VI_ATTR_RD_BUF_SIZE, VI_ATTR_WR_BUF_SIZE, VI_ATTR_RD_BUF_OPER_MODE, VI_ATTR_WR_BUF_OPER_MODE,
                   VI_ATTR_FILE_APPEND_EN}) {
    Get<ViUInt32>(bare, a, VI_ERROR_NSUP_ATTR);
    EXPECT_EQ(viSetAttribute(bare, a, 1), VI_ERROR_NSUP_ATTR) << std::hex << a;
  }
  viClose(bare);
  viClose(full);
}

TEST_F(IoTest, SessionIdentityAndReadOnlyAttributes) {
  // The carriol's Open passes interface number 1 for this name to visaSetSessionInfo. The
  // interface type comes from its resource parsing.
  const ViSession vi = Open("IOTEST1::NOEX::INSTR");
  EXPECT_EQ(Get<ViUInt16>(vi, VI_ATTR_INTF_TYPE), kIoTestIntfType);
  EXPECT_EQ(Get<ViUInt16>(vi, VI_ATTR_INTF_NUM), 1);
  EXPECT_EQ(Get<ViSession>(vi, VI_ATTR_RM_SESSION), rm_);
  EXPECT_EQ(GetText(vi, VI_ATTR_RSRC_NAME), "IOTEST1::NOEX::INSTR");  // the carriol's answer
  // Identity attributes and the alias are read-only on a session.
  for (ViAttr a : {VI_ATTR_RSRC_LOCK_STATE, VI_ATTR_RM_SESSION, VI_ATTR_INTF_TYPE, VI_ATTR_INTF_NUM, kAliasAttr})
    EXPECT_EQ(viSetAttribute(vi, a, 0), VI_ERROR_ATTR_READONLY) << std::hex << a;
  Get<ViUInt32>(vi, VI_ATTR_TMO_VALUE, VI_ERROR_NSUP_ATTR);  // handed to the carriol
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 0), VI_ERROR_NSUP_ATTR);

  // The 64-bit argument is kept whole even though the 32-bit id was set. A 32-bit read then gives
  // only the low half, 0x11223344.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USER_DATA_32, 0xAABBCCDD11223344ull), VI_SUCCESS);
  EXPECT_EQ(Get<ViUInt64>(vi, VI_ATTR_USER_DATA_64), 0xAABBCCDD11223344ull);  // the whole value is kept
  EXPECT_EQ(Get<ViUInt32>(vi, VI_ATTR_USER_DATA_32), 0x11223344u);
  // Any nonzero value, such as 3, reads back as 1.
  ASSERT_EQ(viSetAttribute(vi, kNoEventLock, 3), VI_SUCCESS);
  EXPECT_EQ(Get<ViUInt16>(vi, kNoEventLock), 1);
  ASSERT_EQ(viSetAttribute(vi, kNoEventLock, 0), VI_SUCCESS);

  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_INTF_NUM, nullptr), VI_ERROR_USER_BUF);
  ViUInt16 v = 0;
  // The test expects the library to reject these handle values on both get and set.
  EXPECT_EQ(viGetAttribute(0x0FFF, VI_ATTR_INTF_NUM, &v), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viSetAttribute(0x0FFF, VI_ATTR_USER_DATA_64, 1), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viGetAttribute(0x5001, VI_ATTR_INTF_NUM, &v), VI_ERROR_INV_OBJECT);
  viClose(vi);
}

// The carriol's GetAttribute has no case for the lock state and answers VI_ERROR_NSUP_ATTR. The
// library therefore answers from its own lock record, which follows viLock and viUnlock.
TEST_F(IoTest, LockStateComesFromTheSharedRecordWhenTheCarriolIsSilent) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  EXPECT_EQ(Get<ViAccessMode>(vi, VI_ATTR_RSRC_LOCK_STATE), VI_NO_LOCK);
  ASSERT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(Get<ViAccessMode>(vi, VI_ATTR_RSRC_LOCK_STATE), VI_EXCLUSIVE_LOCK);
  ASSERT_EQ(viUnlock(vi), VI_SUCCESS);
  EXPECT_EQ(Get<ViAccessMode>(vi, VI_ATTR_RSRC_LOCK_STATE), VI_NO_LOCK);
  viClose(vi);
}

TEST_F(IoTest, WideWindowAttributesFallBackToTheir32BitForms) {
  const ViSession noex = Open("IOTEST1::NOEX::INSTR");
  const ViSession full = Open("IOTEST0::FULL::INSTR");
  // All bits start set, so the check proves the upper 32 bits were cleared.
  ViUInt64 base = ~0ull;
  // NOEX gets VI_ERROR_NSUP_ATTR for the 64-bit base from the carriol. The library then reads the
  // 32-bit form, 0xFFFF1000, in its place.
  ASSERT_EQ(viGetAttribute(noex, VI_ATTR_WIN_BASE_ADDR_64, &base), VI_SUCCESS);
  EXPECT_EQ(base, 0xFFFF1000ull);  // zero-extended
  // FULL answers the 64-bit form directly, so no fallback happens.
  EXPECT_EQ(Get<ViUInt64>(full, VI_ATTR_WIN_BASE_ADDR_64), 0x123456789ull);
  // The carriol's switch has no memory-size case of either width.
  Get<ViUInt64>(full, VI_ATTR_MEM_SIZE_64, VI_ERROR_NSUP_ATTR);  // neither form known
  // Not traced, so the carriol's direct access stands.
  EXPECT_EQ(Get<ViUInt16>(full, VI_ATTR_WIN_ACCESS), VI_DEREF_ADDR);
  viClose(full);
  viClose(noex);
}

TEST_F(IoTest, AliasOfTheSession) {
  const ViSession full = Open("IOTEST0::FULL::INSTR");
  const ViSession noex = Open("IOTEST1::NOEX::INSTR");
  // The alias configured in visaconf.ini is found for its resource. The carriol is not consulted
  // for this answer.
  EXPECT_EQ(GetText(full, kAliasAttr), kAlias);  // configured for its resource
  // The carriol answers VI_ERROR_NSUP_ATTR while aliasAnswer is empty.
  EXPECT_EQ(GetText(noex, kAliasAttr), "");      // none, and the carriol knows none
  state_->aliasAnswer = "fromCarriol";
  EXPECT_EQ(GetText(noex, kAliasAttr), "fromCarriol");
  // The test expects the library to drop a carriol answer that names an alias configured for
  // another resource. This holds even though the case differs from kAlias.
  state_->aliasAnswer = "MYFULL";  // a configured alias of another resource
  EXPECT_EQ(GetText(noex, kAliasAttr), "");
  viClose(noex);
  viClose(full);
}

TEST_F(IoTest, QueueLengthIsFixedOnceEventsAreEnabled) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  EXPECT_EQ(Get<ViUInt32>(vi, VI_ATTR_MAX_QUEUE_LENGTH), 50u);
  // 0 and 65536 lie outside the accepted range and never reach the carriol. The log holds only the
  // two sets of 10 and 20.
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_MAX_QUEUE_LENGTH, 0), VI_ERROR_NSUP_ATTR_STATE);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_MAX_QUEUE_LENGTH, 65536), VI_ERROR_NSUP_ATTR_STATE);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_MAX_QUEUE_LENGTH, 10), VI_SUCCESS);  // carriol: not supported
  EXPECT_EQ(Get<ViUInt32>(vi, VI_ATTR_MAX_QUEUE_LENGTH), 10u);
  // The carriol's set returns queueLengthStatus. That error reaches the caller, but the library
  // keeps the new length anyway.
  state_->queueLengthStatus = VI_ERROR_INV_SETUP;
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_MAX_QUEUE_LENGTH, 20), VI_ERROR_INV_SETUP);
  EXPECT_EQ(Get<ViUInt32>(vi, VI_ATTR_MAX_QUEUE_LENGTH), 20u);  // stored all the same
  EXPECT_EQ(Log(), (std::vector<std::string>{"Set MAX_QUEUE_LENGTH 10", "Set MAX_QUEUE_LENGTH 20"}));

  // Once events are enabled for queuing, the length becomes read-only and stays at 20.
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_MAX_QUEUE_LENGTH, 30), VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(Get<ViUInt32>(vi, VI_ATTR_MAX_QUEUE_LENGTH), 20u);

  // Supported events: the exception first, the list closed by 0xFFFFFFFF.
  const ViUInt16 count = Get<ViUInt16>(vi, kEventCount);
  ASSERT_GE(count, 2);
  ASSERT_LE(count, 31);
  ViUInt32 list[32];
  std::memset(list, 0, sizeof list);
  ASSERT_EQ(viGetAttribute(vi, kEventList, list), VI_SUCCESS);
  EXPECT_EQ(list[0], VI_EVENT_EXCEPTION);
  EXPECT_EQ(list[count], 0xFFFFFFFFu);
  // FULL sessions declare VI_EVENT_IO_COMPLETION through visaSupportEvents in the carriol's Open.
  EXPECT_NE(std::find(list, list + count, VI_EVENT_IO_COMPLETION), list + count);
  viClose(vi);
}

TEST_F(IoTest, FindListAttributes) {
  ViFindList list = VI_NULL;
  char desc[256];
  ASSERT_EQ(viFindRsrc(rm_, "IOTEST?*", &list, nullptr, desc), VI_SUCCESS);
  EXPECT_EQ(Get<ViSession>(list, VI_ATTR_RM_SESSION), rm_);
  EXPECT_EQ(Get<ViUInt32>(list, VI_ATTR_RSRC_IMPL_VERSION), 0x01400000u);
  EXPECT_EQ(GetText(list, VI_ATTR_RSRC_MANF_NAME), "Corvane");
  // The find list gets the manager's library attributes, and nothing from the carriol.
  Get<ViUInt32>(list, VI_ATTR_TMO_VALUE, VI_ERROR_NSUP_ATTR);  // no contributing table answers
  // A find list has no user data, so the set fails with VI_ERROR_INV_OBJECT.
  EXPECT_EQ(viSetAttribute(list, VI_ATTR_USER_DATA_64, 1), VI_ERROR_INV_OBJECT);
  viClose(list);
}

TEST_F(IoTest, EventContextsAskTheCarriolForItsOwnEvents) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  auto raise = CarriolRaise();
  ASSERT_NE(raise, nullptr);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  // IoTestRaise queues the event at once, so a zero timeout is enough to receive it.
  ASSERT_EQ(raise(vi, VI_EVENT_SERVICE_REQ), VI_SUCCESS);
  ViEvent ev = VI_NULL;
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 0, nullptr, &ev), VI_SUCCESS);
  // The value 77 comes from the carriol's event table, which FULL's Open registered with
  // visaSupportEvents.
  EXPECT_EQ(Get<ViUInt16>(ev, kIoTestAttrLevel), 77);  // the carriol's answer
  EXPECT_EQ(Get<ViEventType>(ev, VI_ATTR_EVENT_TYPE), VI_EVENT_SERVICE_REQ);
  EXPECT_EQ(Get<ViUInt32>(ev, VI_ATTR_RSRC_SPEC_VERSION), 0x00500800u);
  // The status and operation name are not supported on a service-request event. The operation name
  // string is cleared on that error.
  Get<ViStatus>(ev, VI_ATTR_STATUS, VI_ERROR_NSUP_ATTR);  // only exceptions and completions
  EXPECT_EQ(GetText(ev, VI_ATTR_OPER_NAME, VI_ERROR_NSUP_ATTR), "");
  EXPECT_EQ(viSetAttribute(ev, kIoTestAttrLevel, 3), VI_SUCCESS);
  EXPECT_EQ(viSetAttribute(ev, VI_ATTR_EVENT_TYPE, 3), VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(viSetAttribute(ev, VI_ATTR_STATUS, 3), VI_ERROR_NSUP_ATTR);
  // Only the level set was logged by the carriol's event table.
  EXPECT_EQ(Log(), (std::vector<std::string>{"Set event level 3"}));
  viClose(ev);

  // A completion of the library's simulated read is the library's alone.
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  // viReadAsync completes synchronously through the carriol's Read. The completion event then
  // carries the library's own attributes, and the carriol's level is unsupported there. The 3 is
  // the length of "abc".
  state_->message = "abc";
  ViByte buf[8];
  ViJobId job = 0;
  ASSERT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_SUCCESS_SYNC);
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, nullptr, &ev), VI_SUCCESS);
  Get<ViUInt16>(ev, kIoTestAttrLevel, VI_ERROR_NSUP_ATTR);
  EXPECT_EQ(Get<ViUInt32>(ev, VI_ATTR_RET_COUNT_32), 3u);
  EXPECT_EQ(Get<ViJobId>(ev, VI_ATTR_JOB_ID), job);
  EXPECT_EQ(GetText(ev, VI_ATTR_OPER_NAME), "viReadAsync");
  viClose(ev);

  // The completion of a job the carriol runs itself is asked of the carriol first.
  ASSERT_EQ(viMoveAsync(vi, 1, 0, 1, 2, 0, 1, 1, &job), VI_SUCCESS);
  ASSERT_EQ(CarriolComplete()(vi, VI_SUCCESS), VI_SUCCESS);
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, nullptr, &ev), VI_SUCCESS);
  EXPECT_EQ(Get<ViUInt16>(ev, kIoTestAttrLevel), 77);
  EXPECT_EQ(Get<ViJobId>(ev, VI_ATTR_JOB_ID), job);
  viClose(ev);
  viClose(vi);
}

// Filled in by OnException: what the exception event reported, the status of each probe, and how
// many times the handler ran.
struct Seen {
  ViEventType type = 0;
  ViStatus status = 0;
  std::string oper;
  ViStatus jobIdResult = 0;
  ViStatus setOper = 0;
  ViStatus setStatus = 0;
  int calls = 0;
};

// The statuses of the type, status and name reads are ignored. Only the job id read and the two
// sets keep their status, because the test checks those.
ViStatus OnException(ViSession, ViEventType, ViEvent ev, ViAddr user) {
  auto *seen = static_cast<Seen *>(user);
  ++seen->calls;
  viGetAttribute(ev, VI_ATTR_EVENT_TYPE, &seen->type);
  viGetAttribute(ev, VI_ATTR_STATUS, &seen->status);
  char oper[256] = "";
  viGetAttribute(ev, VI_ATTR_OPER_NAME, oper);
  seen->oper = oper;
  ViJobId job = 0;
  // An exception event has no job id, so the test expects VI_ERROR_NSUP_ATTR.
  seen->jobIdResult = viGetAttribute(ev, VI_ATTR_JOB_ID, &job);
  seen->setOper = viSetAttribute(ev, VI_ATTR_OPER_NAME, 0);
  seen->setStatus = viSetAttribute(ev, VI_ATTR_STATUS, 0);
  return VI_SUCCESS;
}

TEST_F(IoTest, FailedAttributeCallsRaiseTheExceptionEvent) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  Seen seen;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, OnException, &seen), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);

  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_RD_BUF_SIZE, 1), VI_ERROR_ATTR_READONLY);
  // The handler has already run when viSetAttribute returns, so it is called before the failing
  // call returns.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.type, VI_EVENT_EXCEPTION);
  EXPECT_EQ(seen.status, VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(seen.oper, "viSetAttribute");
  EXPECT_EQ(seen.jobIdResult, VI_ERROR_NSUP_ATTR);
  EXPECT_EQ(seen.setOper, VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(seen.setStatus, VI_ERROR_ATTR_READONLY);

  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.oper, "viGetAttribute");
  EXPECT_EQ(seen.status, VI_ERROR_USER_BUF);

  // A failure on the resource manager raises no exception event, so the count stays at 2.
  EXPECT_EQ(viSetAttribute(rm_, VI_ATTR_RSRC_NAME, 0), VI_ERROR_ATTR_READONLY);  // not a session: no event
  EXPECT_EQ(seen.calls, 2);
  viClose(vi);
}

}  // namespace
}  // namespace iotest
