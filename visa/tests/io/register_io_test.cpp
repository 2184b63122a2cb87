// Register-based entries through the public API against the I/O test carriol.
#include "io_fixture.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace iotest {
namespace {

using Lines = std::vector<std::string>;

// Formats a value as the carriol logs offsets and job ids: 0x followed by uppercase hex digits. 16
// bytes hold the longest 32-bit form and its terminator.
std::string Hex(ViUInt32 v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

// One row of the slot table: an entry called on a session opened from rsrc, the status it must
// return and the slot calls it must log. An empty log means the entry stopped before reaching any
// slot.
struct SlotCase {
  const char *what;
  const char *rsrc;
  std::function<ViStatus(ViSession)> call;
  ViStatus expected;
  Lines log;  // slot calls the entry made
};

class RegisterIoTest : public IoTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(RegisterIoTest, ChecksArgumentsAndChoosesTheSlot) {
  const SlotCase &c = GetParam();
  const ViSession vi = Open(c.rsrc);
  EXPECT_EQ(c.call(vi), c.expected) << c.what;
  EXPECT_EQ(Log(), c.log) << c.what;
  viClose(vi);
}

// Output targets at namespace scope, so the table's lambdas reach them without captures; only off
// is inspected, in the MemAllocEx row.
ViUInt8 u8;
ViUInt16 u16;
ViUInt32 u32;
ViUInt64 u64;
ViUInt16 block16[4];
ViBusAddress off;

// On a table without Ex slots, an Ex entry falls back to the non-Ex slot only while the offset
// fits in 32 bits: 0xFFFFFFFF passes, while 0x100000000 gives VI_ERROR_NSUP_OFFSET with no slot
// call. On an Ex-only table, a non-Ex entry goes to the Ex slot whatever its offset. A null output
// fails before the slot check for In8, but MemAlloc checks its slot first. Rows are named by index
// because the descriptions contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterIoTest,
    ::testing::Values(
        SlotCase{"in16", "IOTEST0::FULL::INSTR", [](ViSession v) { return viIn16(v, 1, 0x10, &u16); }, VI_SUCCESS,
                 {"In16 1 0x10"}},
        SlotCase{"in16Ex falls back at 32 bits", "IOTEST1::NOEX::INSTR",
                 [](ViSession v) { return viIn16Ex(v, 1, 0xFFFFFFFFull, &u16); }, VI_SUCCESS, {"In16 1 0xFFFFFFFF"}},
        SlotCase{"in16Ex refuses a wider fallback", "IOTEST1::NOEX::INSTR",
                 [](ViSession v) { return viIn16Ex(v, 1, 0x100000000ull, &u16); }, VI_ERROR_NSUP_OFFSET, {}},
        SlotCase{"in16 hands any offset to In16Ex", "IOTEST2::EXONLY::INSTR",
                 [](ViSession v) { return viIn16(v, 1, 0x123456789ull, &u16); }, VI_SUCCESS,
                 {"In16Ex 1 0x123456789"}},
        SlotCase{"in8 null value before the slot check", "IOTEST0::BARE::INSTR",
                 [](ViSession v) { return viIn8(v, 1, 0, nullptr); }, VI_ERROR_USER_BUF, {}},
        SlotCase{"in8 without slots", "IOTEST0::BARE::INSTR", [](ViSession v) { return viIn8(v, 1, 0, &u8); },
                 VI_ERROR_NSUP_OPER, {}},
        SlotCase{"in64Ex", "IOTEST0::FULL::INSTR", [](ViSession v) { return viIn64Ex(v, 3, 0x200000000ull, &u64); },
                 VI_SUCCESS, {"In64Ex 3 0x200000000"}},
        SlotCase{"out32Ex", "IOTEST0::FULL::INSTR",
                 [](ViSession v) { return viOut32Ex(v, 2, 0x200000000ull, 0xDEAD); }, VI_SUCCESS,
                 {"Out32Ex 2 0x200000000 0xDEAD"}},
        SlotCase{"out64Ex wide offset on non-Ex table", "IOTEST1::NOEX::INSTR",
                 [](ViSession v) { return viOut64Ex(v, 2, 0x100000000ull, 1); }, VI_ERROR_NSUP_OFFSET, {}},
        SlotCase{"out8 on Ex-only table", "IOTEST2::EXONLY::INSTR", [](ViSession v) { return viOut8(v, 5, 7, 0x42); },
                 VI_SUCCESS, {"Out8Ex 5 0x7 0x42"}},
        SlotCase{"moveIn32 count 0, null buffer", "IOTEST0::FULL::INSTR",
                 [](ViSession v) { return viMoveIn32(v, 1, 0, 0, nullptr); }, VI_SUCCESS, {"MoveIn32 1 0x0 0"}},
        SlotCase{"moveIn32 null buffer", "IOTEST0::FULL::INSTR",
                 [](ViSession v) { return viMoveIn32(v, 1, 0, 4, nullptr); }, VI_ERROR_USER_BUF, {}},
        SlotCase{"moveOut16Ex wide offset", "IOTEST1::NOEX::INSTR",
                 [](ViSession v) { return viMoveOut16Ex(v, 1, 0x100000000ull, 2, block16); }, VI_ERROR_NSUP_OFFSET,
                 {}},
        SlotCase{"moveIn16 on Ex-only table", "IOTEST2::EXONLY::INSTR",
                 [](ViSession v) { return viMoveIn16(v, 1, 8, 2, block16); }, VI_SUCCESS, {"MoveIn16Ex 1 0x8 2"}},
        SlotCase{"move space-0 source at 0", "IOTEST0::FULL::INSTR",
                 [](ViSession v) { return viMove(v, VI_LOCAL_SPACE, 0, 4, 2, 0x40, 4, 3); }, VI_ERROR_USER_BUF, {}},
        SlotCase{"move space-0 destination at 0", "IOTEST0::FULL::INSTR",
                 [](ViSession v) { return viMove(v, 1, 0x10, 4, VI_LOCAL_SPACE, 0, 4, 3); }, VI_ERROR_USER_BUF, {}},
        SlotCase{"move bus offset 0", "IOTEST0::FULL::INSTR",
                 [](ViSession v) { return viMove(v, 1, 0, 4, 2, 0x40, 4, 3); }, VI_SUCCESS,
                 {"Move 1 0x0 4 2 0x40 4 3"}},
        SlotCase{"moveEx local buffer above 4 GiB on Move-only table", "IOTEST1::NOEX::INSTR",
                 [](ViSession v) {
                   // A local buffer above 4 GiB cannot pass through the 32-bit Move slot, so the
                   // entry refuses before calling it. In viMove, local space with offset 0 counts
                   // as a null buffer and gives VI_ERROR_USER_BUF.
                   return viMoveEx(v, VI_LOCAL_SPACE, 0x7F0000001000ull, 2, 1, 0x20, 2, 4);
                 },
                 VI_ERROR_NSUP_OFFSET, {}},
        SlotCase{"moveEx falls back", "IOTEST1::NOEX::INSTR",
                 [](ViSession v) { return viMoveEx(v, 1, 0x10, 1, 2, 0x20, 1, 5); }, VI_SUCCESS,
                 {"Move 1 0x10 1 2 0x20 1 5"}},
        SlotCase{"move on Ex-only table", "IOTEST2::EXONLY::INSTR",
                 [](ViSession v) { return viMove(v, 1, 0x10, 1, 2, 0x20, 1, 5); }, VI_SUCCESS,
                 {"MoveEx 1 0x10 1 2 0x20 1 5"}},
        SlotCase{"memAlloc null offset", "IOTEST0::FULL::INSTR", [](ViSession v) { return viMemAlloc(v, 16, nullptr); },
                 VI_ERROR_USER_BUF, {}},
        SlotCase{"memAlloc slot checked before the pointer", "IOTEST0::BARE::INSTR",
                 [](ViSession v) { return viMemAlloc(v, 16, nullptr); }, VI_ERROR_NSUP_OPER, {}},
        SlotCase{"memAlloc never uses MemAllocEx", "IOTEST2::EXONLY::INSTR",
                 [](ViSession v) { return viMemAlloc(v, 16, &off); }, VI_ERROR_NSUP_OPER, {}},
        SlotCase{"memAllocEx through MemAlloc", "IOTEST1::NOEX::INSTR",
                 [](ViSession v) {
                   // Preset to 1, so reading 0x2000 afterwards proves the entry copied out the
                   // offset returned by the MemAlloc slot.
                   off = 1;
                   const ViStatus st = viMemAllocEx(v, 16, &off);
                   // If the offset was not copied, the row gets a status it does not expect.
                   return off == 0x2000 ? st : VI_ERROR_SYSTEM_ERROR;
                 },
                 VI_SUCCESS, {"MemAlloc 16"}},
        SlotCase{"memFreeEx wide offset on non-Ex table", "IOTEST1::NOEX::INSTR",
                 [](ViSession v) { return viMemFreeEx(v, 0x100000000ull); }, VI_ERROR_NSUP_OFFSET, {}},
        SlotCase{"memFree on Ex-only table", "IOTEST2::EXONLY::INSTR",
                 [](ViSession v) { return viMemFree(v, 0x123456789ull); }, VI_SUCCESS, {"MemFreeEx 0x123456789"}},
        SlotCase{"unmap without slot", "IOTEST2::EXONLY::INSTR", [](ViSession v) { return viUnmapAddress(v); },
                 VI_ERROR_NSUP_OPER, {}},
        SlotCase{"unmap without window", "IOTEST0::FULL::INSTR", [](ViSession v) { return viUnmapAddress(v); },
                 VI_ERROR_WINDOW_NMAPPED, {}},
        SlotCase{"map null address", "IOTEST0::FULL::INSTR",
                 [](ViSession v) { return viMapAddress(v, 1, 0, 16, VI_FALSE, nullptr, nullptr); },
                 VI_ERROR_USER_BUF, {}},
        SlotCase{"mapEx wide offset on non-Ex table", "IOTEST1::NOEX::INSTR",
                 [](ViSession v) {
                   // The address starts non-null, pointing at itself, so the check proves that a
                   // refused map clears it.
                   ViAddr a = &a;
                   const ViStatus st = viMapAddressEx(v, 1, 0x100000000ull, 16, VI_FALSE, nullptr, &a);
                   return a == nullptr ? st : VI_ERROR_SYSTEM_ERROR;
                 },
                 VI_ERROR_NSUP_OFFSET, {}}),
    [](const ::testing::TestParamInfo<SlotCase> &i) { return "case" + std::to_string(i.index); });

TEST_F(IoTest, ValuesReachTheCallerAndCarriolErrorsComeBackUnchanged) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  ViUInt32 v32 = 0;
  EXPECT_EQ(viIn32(vi, 1, 4, &v32), VI_SUCCESS);
  // 0xA5A5A5A5 is the value the carriol's In32 slot returns.
  EXPECT_EQ(v32, 0xA5A5A5A5u);
  ViUInt32 block[3] = {};
  // The MoveIn32Ex slot fills the block; only its first and last elements, 1 and 3, are checked.
  EXPECT_EQ(viMoveIn32Ex(vi, 1, 0, 3, block), VI_SUCCESS);
  EXPECT_EQ(block[0], 1u);
  EXPECT_EQ(block[2], 3u);
  // Register and control slots answer with status, and the entries pass VI_ERROR_BERR back
  // unchanged.
  state_->status = VI_ERROR_BERR;
  EXPECT_EQ(viOut16(vi, 1, 2, 3), VI_ERROR_BERR);
  EXPECT_EQ(viMemFree(vi, 1), VI_ERROR_BERR);
  EXPECT_EQ(viIn8(0x0FFF, 1, 0, &u8), VI_ERROR_INV_OBJECT);
  viClose(vi);
}

TEST_F(IoTest, OneWindowPerSessionAndPeekPokeOnlyThroughIt) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  ViUInt32 value = 1;
  // Peek returns no status. With no window it neither calls the slot nor touches value, which the
  // sentinel 1 and the empty log show.
  viPeek32(vi, reinterpret_cast<ViAddr>(0x5004), &value);  // no window yet
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(Log().empty());

  ViAddr first = nullptr;
  ASSERT_EQ(viMapAddress(vi, 1, 0x100, 64, VI_FALSE, nullptr, &first), VI_SUCCESS);
  // The carriol's window starts at 0x5000.
  EXPECT_EQ(first, reinterpret_cast<ViAddr>(0x5000));
  ViAddr second = &second;
  // A second map on an already mapped session fails without reaching the slot and clears the
  // address, which was preset to its own location to show this.
  EXPECT_EQ(viMapAddress(vi, 1, 0x200, 64, VI_FALSE, nullptr, &second), VI_ERROR_WINDOW_MAPPED);
  EXPECT_EQ(second, nullptr);

  viPeek32(vi, reinterpret_cast<ViAddr>(0x5004), &value);  // the first window still works
  // 0x77777777 is the carriol's Peek32 answer.
  EXPECT_EQ(value, 0x77777777u);
  viPoke16(vi, reinterpret_cast<ViAddr>(0x5008), 0xABCD);
  ViUInt8 b = 0;
  viPeek8(0x0FFF, reinterpret_cast<ViAddr>(0x5000), &b);  // not a session: nothing happens
  EXPECT_EQ(b, 0);

  EXPECT_EQ(viUnmapAddress(vi), VI_SUCCESS);
  value = 1;
  // After unmapping, Peek again leaves the sentinel unchanged and logs nothing.
  viPeek32(vi, reinterpret_cast<ViAddr>(0x5004), &value);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(viUnmapAddress(vi), VI_ERROR_WINDOW_NMAPPED);
  // The refused second map, the bad-handle peek and the peeks outside a window leave no lines.
  EXPECT_EQ(Log(), (Lines{"MapAddress 1 0x100 64 0", "Peek32 0x5004", "Poke16 0x5008 0xABCD", "UnmapAddress"}));

  // A failed map leaves the session unmapped and its operation free.
  state_->status = VI_ERROR_INV_SPACE;
  EXPECT_EQ(viMapAddressEx(vi, 9, 0, 64, VI_FALSE, nullptr, &first), VI_ERROR_INV_SPACE);
  state_->status = VI_SUCCESS;
  EXPECT_EQ(viUnmapAddress(vi), VI_ERROR_WINDOW_NMAPPED);
  // In8 succeeds, so the failed map did not leave the session's operation held.
  EXPECT_EQ(viIn8(vi, 1, 0, &b), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(IoTest, ClosingASessionUnmapsItsWindow) {
  const ViSession vi = Open("IOTEST1::NOEX::INSTR");
  ViAddr a = nullptr;
  ASSERT_EQ(viMapAddressEx(vi, 1, 0x1000, 16, VI_FALSE, nullptr, &a), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  const Lines log = Log();
  ASSERT_FALSE(log.empty());
  // MapAddressEx on the non-Ex table went to the MapAddress slot. The unmap is searched for
  // because the test does not fix its position in the log.
  EXPECT_EQ(log.front(), "MapAddress 1 0x1000 16 0");
  EXPECT_NE(std::find(log.begin(), log.end(), "UnmapAddress"), log.end());
}

TEST_F(IoTest, SimulatedMoveAsyncCompletesBeforeReturning) {
  const ViSession vi = Open("IOTEST1::NOEX::INSTR");
  ViJobId job = 0;
  // No mechanism enabled: the simulation cannot queue its completion.
  EXPECT_EQ(viMoveAsync(vi, 1, 0x10, 2, 2, 0x20, 2, 8, &job), VI_ERROR_QUEUE_ERROR);
  // No Move line appears, so the entry failed before running the transfer.
  EXPECT_TRUE(Log().empty());

  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  // With completion queued, a table without a MoveAsync slot runs the transfer through the Move
  // slot, queues its completion and returns VI_SUCCESS_SYNC.
  ASSERT_EQ(viMoveAsync(vi, 1, 0x10, 2, 2, 0x20, 2, 8, &job), VI_SUCCESS_SYNC);
  // The high 16 bits of the job id are fixed per entry: 0x050E here and 0x0520 for viMoveAsyncEx
  // below.
  EXPECT_EQ(job >> 16, 0x050Eu);
  EXPECT_EQ(Log(), (Lines{"Move 1 0x10 2 2 0x20 2 8"}));

  ViEventType type = 0;
  ViEvent ev = VI_NULL;
  // A timeout of 0 is enough because the completion was queued before viMoveAsync returned.
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, &type, &ev), VI_SUCCESS);
  ViJobId evJob = 0;
  ViStatus evStatus = -1;
  ViUInt64 count = 0;
  char oper[256] = "";
  EXPECT_EQ(viGetAttribute(ev, VI_ATTR_JOB_ID, &evJob), VI_SUCCESS);
  EXPECT_EQ(evJob, job);
  EXPECT_EQ(viGetAttribute(ev, VI_ATTR_STATUS, &evStatus), VI_SUCCESS);
  EXPECT_EQ(evStatus, VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(ev, VI_ATTR_RET_COUNT_64, &count), VI_SUCCESS);
  // The 64-bit count is the full transfer of 8 elements.
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(viGetAttribute(ev, VI_ATTR_OPER_NAME, oper), VI_SUCCESS);
  EXPECT_STREQ(oper, "viMoveAsync");
  // Event attributes are read-only.
  EXPECT_EQ(viSetAttribute(ev, VI_ATTR_JOB_ID, 1), VI_ERROR_ATTR_READONLY);
  viClose(ev);

  // The simulated job is over: nothing to terminate, and the Ex form's
  // offset rule applies to its fallback.
  EXPECT_EQ(viTerminate(vi, VI_NULL, job), VI_ERROR_INV_JOB_ID);
  // The wide offset is refused, yet the job id is still written with the Ex entry's high half.
  EXPECT_EQ(viMoveAsyncEx(vi, 1, 0x100000000ull, 2, 2, 0x20, 2, 8, &job), VI_ERROR_NSUP_OFFSET);
  EXPECT_EQ(job >> 16, 0x0520u);
  EXPECT_EQ(viMoveAsyncEx(vi, 1, 0x10, 2, 2, 0x20, 2, 8, &job), VI_SUCCESS_SYNC);
  viClose(vi);
}

TEST_F(IoTest, CarriolRunMoveAsyncHoldsTheSessionUntilItCompletes) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ViJobId job = 0;
  // The FULL table has its own MoveAsync slot, which returns VI_SUCCESS and leaves the job pending
  // until IoTestComplete is called.
  ASSERT_EQ(viMoveAsync(vi, 1, 0x10, 4, VI_LOCAL_SPACE, 0x7F0000001000ull, 4, 2, &job), VI_SUCCESS);
  ViJobId untouched = 0x1234;
  // A second start while a job is pending fails and does not write the job id argument.
  EXPECT_EQ(viMoveAsync(vi, 1, 0x10, 4, 2, 0x20, 4, 2, &untouched), VI_ERROR_IN_PROGRESS);
  EXPECT_EQ(untouched, 0x1234u);

  // A degree of 1, or an id other than the pending job, fails and is not logged.
  EXPECT_EQ(viTerminate(vi, 1, VI_NULL), VI_ERROR_INV_DEGREE);
  EXPECT_EQ(viTerminate(vi, VI_NULL, job + 1), VI_ERROR_INV_JOB_ID);
  EXPECT_EQ(viTerminate(vi, VI_NULL, VI_NULL), VI_SUCCESS);  // the job in progress
  EXPECT_EQ(viTerminate(vi, VI_NULL, job), VI_SUCCESS);

  auto complete = CarriolComplete();
  ASSERT_NE(complete, nullptr);
  // Completes the pending job through the carriol with VI_ERROR_ABORT, which must show up as the
  // event's status.
  ASSERT_EQ(complete(vi, VI_ERROR_ABORT), VI_SUCCESS);
  ViEvent ev = VI_NULL;
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, nullptr, &ev), VI_SUCCESS);
  ViUInt32 low = 0;
  // The 32-bit count read reports VI_ERROR_NSUP_ATTR_STATE yet still stores the low part, 5.
  EXPECT_EQ(viGetAttribute(ev, VI_ATTR_RET_COUNT_32, &low), VI_ERROR_NSUP_ATTR_STATE);
  EXPECT_EQ(low, 5u);
  ViStatus evStatus = 0;
  EXPECT_EQ(viGetAttribute(ev, VI_ATTR_STATUS, &evStatus), VI_SUCCESS);
  EXPECT_EQ(evStatus, VI_ERROR_ABORT);
  viClose(ev);

  // Completion ended the job: a new one may start and gets the next id.
  ViJobId next = 0;
  EXPECT_EQ(viMoveAsync(vi, 1, 0x10, 4, 2, 0x20, 4, 2, &next), VI_SUCCESS);
  // Ids count from 1 to 0xFFFF in the low half and skip 0. For example, a low half of 7 gives 8,
  // and 0xFFFF gives 0xFFFF % 0xFFFF + 1 = 1.
  EXPECT_EQ(next & 0xFFFFu, (job & 0xFFFFu) % 0xFFFFu + 1);
  ASSERT_EQ(complete(vi, VI_SUCCESS), VI_SUCCESS);

  // The carriol logs the local address in full, and both terminations reach its slot; the refused
  // second start and the failed terminations do not.
  EXPECT_EQ(Log(), (Lines{"MoveAsync 1 0x10 0 0x7F0000001000 2 job " + Hex(job), "Terminate 0 0x0",
                          "Terminate 0 " + Hex(job), "MoveAsync 1 0x10 2 0x20 2 job " + Hex(next)}));
  viClose(vi);
}

TEST_F(IoTest, JobIdsSkipZeroWhenTheCounterWraps) {
  const ViSession vi = Open("IOTEST1::NOEX::INSTR");
  // Without an enabled completion every simulated start fails at once, but
  // each still draws a job id.
  ViJobId job = 0;
  ASSERT_EQ(viMoveAsync(vi, 1, 0x10, 2, 2, 0x20, 2, 8, &job), VI_ERROR_QUEUE_ERROR);
  const ViUInt32 first = job & 0xFFFFu;
  // Because 0 is skipped, the low half cycles through 65535 values and is back at first after
  // 65535 more draws.
  for (int i = 0; i < 65535; ++i) {
    ASSERT_EQ(viMoveAsync(vi, 1, 0x10, 2, 2, 0x20, 2, 8, &job), VI_ERROR_QUEUE_ERROR);
    // No draw may produce a low half of 0.
    ASSERT_NE(job & 0xFFFFu, 0u);
    ASSERT_EQ(job >> 16, 0x050Eu);
  }
  EXPECT_EQ(job & 0xFFFFu, first);  // 65535 ids later the cycle closes
  viClose(vi);
}

struct OperCase {
  const char *name;
  std::function<ViStatus(ViSession)> call;
};

// Handler for VI_EVENT_EXCEPTION. user is the test's name vector, and each event appends its
// VI_ATTR_OPER_NAME to it.
ViStatus RecordException(ViSession, ViEventType, ViEvent ev, ViAddr user) {
  auto *names = static_cast<std::vector<std::string> *>(user);
  char oper[256] = "";
  viGetAttribute(ev, VI_ATTR_OPER_NAME, oper);
  names->push_back(oper);
  return VI_SUCCESS;
}

TEST_F(IoTest, EveryEntryNamesItselfInItsExceptionEvent) {
  const ViSession vi = Open("IOTEST0::FULL::INSTR");
  std::vector<std::string> names;
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, RecordException, &names), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  // With every slot answering VI_ERROR_BERR, entries that reach a slot fail there; the others fail
  // on their own arguments, such as a null buffer or a degree of 1.
  state_->status = VI_ERROR_BERR;
  ViUInt16 buf16[2];
  ViUInt32 buf32[2];
  ViUInt64 buf64[2];
  ViUInt8 buf8[2];
  ViAddr addr = nullptr;
  ViJobId job = 0;
  // Each entry must fail and raise exactly one exception that carries the entry's own name.
  const OperCase cases[] = {
      {"viIn8", [&](ViSession v) { return viIn8(v, 1, 0, &u8); }},
      {"viIn16", [&](ViSession v) { return viIn16(v, 1, 0, &u16); }},
      {"viIn32", [&](ViSession v) { return viIn32(v, 1, 0, &u32); }},
      {"viIn64", [&](ViSession v) { return viIn64(v, 1, 0, &u64); }},
      {"viIn8Ex", [&](ViSession v) { return viIn8Ex(v, 1, 0, &u8); }},
      {"viIn16Ex", [&](ViSession v) { return viIn16Ex(v, 1, 0, &u16); }},
      {"viIn32Ex", [&](ViSession v) { return viIn32Ex(v, 1, 0, &u32); }},
      {"viIn64Ex", [&](ViSession v) { return viIn64Ex(v, 1, 0, &u64); }},
      {"viOut8", [&](ViSession v) { return viOut8(v, 1, 0, 1); }},
      {"viOut16", [&](ViSession v) { return viOut16(v, 1, 0, 1); }},
      {"viOut32", [&](ViSession v) { return viOut32(v, 1, 0, 1); }},
      {"viOut64", [&](ViSession v) { return viOut64(v, 1, 0, 1); }},
      {"viOut8Ex", [&](ViSession v) { return viOut8Ex(v, 1, 0, 1); }},
      {"viOut16Ex", [&](ViSession v) { return viOut16Ex(v, 1, 0, 1); }},
      {"viOut32Ex", [&](ViSession v) { return viOut32Ex(v, 1, 0, 1); }},
      {"viOut64Ex", [&](ViSession v) { return viOut64Ex(v, 1, 0, 1); }},
      {"viMoveIn8", [&](ViSession v) { return viMoveIn8(v, 1, 0, 2, buf8); }},
      {"viMoveIn16", [&](ViSession v) { return viMoveIn16(v, 1, 0, 2, buf16); }},
      {"viMoveIn32", [&](ViSession v) { return viMoveIn32(v, 1, 0, 2, buf32); }},
      {"viMoveIn64", [&](ViSession v) { return viMoveIn64(v, 1, 0, 2, buf64); }},
      {"viMoveOut8", [&](ViSession v) { return viMoveOut8(v, 1, 0, 2, buf8); }},
      {"viMoveOut16", [&](ViSession v) { return viMoveOut16(v, 1, 0, 2, buf16); }},
      {"viMoveOut32", [&](ViSession v) { return viMoveOut32(v, 1, 0, 2, buf32); }},
      {"viMoveOut64", [&](ViSession v) { return viMoveOut64(v, 1, 0, 2, buf64); }},
      {"viMoveIn8Ex", [&](ViSession v) { return viMoveIn8Ex(v, 1, 0, 2, buf8); }},
      {"viMoveIn16Ex", [&](ViSession v) { return viMoveIn16Ex(v, 1, 0, 2, buf16); }},
      {"viMoveIn32Ex", [&](ViSession v) { return viMoveIn32Ex(v, 1, 0, 2, buf32); }},
      {"viMoveIn64Ex", [&](ViSession v) { return viMoveIn64Ex(v, 1, 0, 2, buf64); }},
      {"viMoveOut8Ex", [&](ViSession v) { return viMoveOut8Ex(v, 1, 0, 2, buf8); }},
      {"viMoveOut16Ex", [&](ViSession v) { return viMoveOut16Ex(v, 1, 0, 2, buf16); }},
      {"viMoveOut32Ex", [&](ViSession v) { return viMoveOut32Ex(v, 1, 0, 2, buf32); }},
      {"viMoveOut64Ex", [&](ViSession v) { return viMoveOut64Ex(v, 1, 0, 2, buf64); }},
      {"viMove", [&](ViSession v) { return viMove(v, 1, 0, 1, 2, 0, 1, 1); }},
      {"viMoveEx", [&](ViSession v) { return viMoveEx(v, 1, 0, 1, 2, 0, 1, 1); }},
      {"viMoveAsync", [&](ViSession v) { return viMoveAsync(v, 1, 0, 1, 2, 0, 1, 1, &job); }},
      {"viMapAddress", [&](ViSession v) { return viMapAddress(v, 1, 0, 1, VI_FALSE, nullptr, &addr); }},
      {"viMapAddressEx", [&](ViSession v) { return viMapAddressEx(v, 1, 0, 1, VI_FALSE, nullptr, &addr); }},
      {"viUnmapAddress", [&](ViSession v) { return viUnmapAddress(v); }},
      {"viMemAlloc", [&](ViSession v) { return viMemAlloc(v, 1, &off); }},
      {"viMemAllocEx", [&](ViSession v) { return viMemAllocEx(v, 1, &off); }},
      {"viMemFree", [&](ViSession v) { return viMemFree(v, 1); }},
      {"viMemFreeEx", [&](ViSession v) { return viMemFreeEx(v, 1); }},
      {"viTerminate", [&](ViSession v) { return viTerminate(v, 1, VI_NULL); }},
      {"viGpibControlREN", [&](ViSession v) { return viGpibControlREN(v, 1); }},
      {"viGpibControlATN", [&](ViSession v) { return viGpibControlATN(v, 1); }},
      {"viGpibSendIFC", [&](ViSession v) { return viGpibSendIFC(v); }},
      {"viGpibCommand", [&](ViSession v) { return viGpibCommand(v, nullptr, 1, nullptr); }},
      {"viGpibPassControl", [&](ViSession v) { return viGpibPassControl(v, 1, 0); }},
      {"viVxiCommandQuery", [&](ViSession v) { return viVxiCommandQuery(v, 0, 0, nullptr); }},
      {"viAssertUtilSignal", [&](ViSession v) { return viAssertUtilSignal(v, 1); }},
      {"viAssertIntrSignal", [&](ViSession v) { return viAssertIntrSignal(v, 1, 0); }},
      {"viMapTrigger", [&](ViSession v) { return viMapTrigger(v, 1, 2, 0); }},
      {"viUnmapTrigger", [&](ViSession v) { return viUnmapTrigger(v, 1, 2); }},
      {"viVxiServantResponse", [&](ViSession v) { return viVxiServantResponse(v, 1, 0); }},
      {"viPxiReserveTriggers", [&](ViSession v) { return viPxiReserveTriggers(v, 0, nullptr, nullptr, nullptr); }},
      {"viReadToFile", [&](ViSession v) { return viReadToFile(v, nullptr, 1, nullptr); }},
      {"viWriteFromFile", [&](ViSession v) { return viWriteFromFile(v, nullptr, 1, nullptr); }},
  };
  for (const OperCase &c : cases) {
    names.clear();
    // Any error status counts; only the name recorded by the handler is compared.
    EXPECT_LT(c.call(vi), VI_SUCCESS) << c.name;
    EXPECT_EQ(names, (std::vector<std::string>{c.name})) << c.name;
  }
  // The USB entries carry codes outside the name table.
  names.clear();
  EXPECT_EQ(viUsbControlOut(vi, 0, 0, 0, 0, 4, nullptr), VI_ERROR_USER_BUF);
  // The exception still fires, carrying this placeholder name.
  EXPECT_EQ(names, (std::vector<std::string>{"<unknown operation>"}));
  viClose(vi);
}

}  // namespace
}  // namespace iotest
