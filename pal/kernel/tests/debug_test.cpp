/*
 * Tests kernel debug printing. Messages are cut to 254 characters while the call still reports the
 * full length. Log events get an optional bracketed tag and a warning label. Output is dropped
 * while an interrupt-disabling lock is held, and the debug level decides whether a print also
 * halts. Each test drains the host log with takeLog first, so it checks only its own lines.
 */
#include "palDebugK.h"

#include <string>

#include "qv/pal/palBase.h"
#include "qv/pal/palSync.h"
#include "palkern_fixture.h"

namespace {

using DebugPrint = PalKernel;

TEST_F(DebugPrint, MessagesAreCutTo254AndReportTheirLength) {
  host->takeLog();
  std::string text(300, 'x');
  // The return value is the full 300 characters, even though only the first 254 are logged.
  EXPECT_EQ(ssprintf("%s", text.c_str()), 300);
  auto lines = host->takeLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], text.substr(0, 254));

  // An empty tag leaves out the bracketed prefix, which is why the line starts with " Warning:".
  _palLogEvent("", "loc - ", 20, "", "m%d\n", 1);
  _palLogEvent("palkern", "./source/initcln/initcln:147 - ", 20, "", "MacOSX: Init %s: %s: failed! status=%d\n",
               "kInitCln1stProcess", "bus", -50352);
  lines = host->takeLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], " Warning: loc - m1\n");
  EXPECT_EQ(lines[1],
            "[palkern]  Warning: ./source/initcln/initcln:147 - MacOSX: Init kInitCln1stProcess: bus: failed! "
            "status=-50352\n");
}

TEST_F(DebugPrint, NothingPrintsWhileAnInterruptDisablingLockIsHeld) {
  int32_t st = 0;
  iSync *plain = iSync_openIsrLock(0, nullptr, nullptr, &st);
  // Only the lock opened with the nonzero first argument turns interrupts off on acquire, as the
  // checks below show.
  iSync *isr = iSync_openIsrLock(0x100000, nullptr, nullptr, &st);
  ASSERT_EQ(st, 0);
  host->takeLog();
  plain->acquire(0, &st);
  EXPECT_TRUE(ml_get_interrupts_enabled());
  ssprintf("plain\n");
  plain->release(&st);

  isr->acquire(0, &st);
  EXPECT_FALSE(ml_get_interrupts_enabled());
  EXPECT_EQ(gPalInterruptLockCount, 1u);
  ssprintf("a\n");
  _ssprintf("b\n");
  _palLogEvent("palkern", "x - ", 20, "", "c\n");
  isr->release(&st);
  EXPECT_TRUE(ml_get_interrupts_enabled());
  ssprintf("after\n");
  // All three print forms inside the interrupt-disabling section are dropped; only lines printed
  // outside it reach the log.
  EXPECT_EQ(host->takeLog(), (std::vector<std::string>{"plain\n", "after\n"}));
  syncClose(plain, &st);
  syncClose(isr, &st);
}

struct HaltCase {
  const char *bootArgs;
  int level;
  int halts;
  bool debugger;
};

class DebugHalt : public PalKernel, public ::testing::WithParamInterface<HaltCase> {
  kernelhost::Options options() override {
    kernelhost::Options o;
    o.bootArgs = GetParam().bootArgs;
    return o;
  }
};

TEST_P(DebugHalt, LevelBandsHaltIntoDebuggerOrPanic) {
  int halts = 0;
  bool debugger = false;
  std::string message;
  kpi::hostSetHaltHook([&](bool d, const std::string &m) {
    ++halts;
    debugger = d;
    message = m;
  });
  host->takeLog();
  // "lvl 25\n" is 7 characters, so each level prints one line of length 7.
  EXPECT_EQ(_ssDebugPrintf(GetParam().level, "lvl %d\n", GetParam().level), 7);
  EXPECT_EQ(host->takeLog().size(), 1u);
  kpi::hostSetHaltHook(nullptr);
  EXPECT_EQ(halts, GetParam().halts);
  if (halts) {
    EXPECT_EQ(debugger, GetParam().debugger);
    // A panic message carries a quoted empty text with a source location; a debugger halt carries
    // an empty message.
    EXPECT_EQ(message, debugger ? "" : "\"\"@./source/environs/ssDebug:162");
  }
}

// Level 25 never halts. Level 15 halts, into the debugger only with debug=0x4. Level 10 under
// debug=0x2 panics.
INSTANTIATE_TEST_SUITE_P(Bands, DebugHalt,
                         ::testing::Values(HaltCase{"", 25, 0, false}, HaltCase{"debug=0x4", 25, 0, false},
                                           HaltCase{"", 15, 1, false}, HaltCase{"debug=0x4", 15, 1, true},
                                           HaltCase{"debug=0x2", 10, 1, false}));

}  // namespace
