// Several processes on one installation: carriol loading from descriptor
// files, locks across processes and recovery from a process that died.
#include "qv/visa/visacarriol.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include <qv/testing/fixtures/visa/visa_test_env.h>

using namespace visatest;

namespace {

using Clock = std::chrono::steady_clock;

std::string status(const std::string &answer) { return answer.substr(0, 8); }

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all("/Library/Preferences/QVvisa");
    fs::remove("/tmp/testcarriol.log");
  }
};

TEST_F(Processes, CarriolDescriptors) {
  layoutInstallation(false);
  {
    Peer p;
    EXPECT_EQ(p.cmd("rm"), "bfff009e 0");  // no carriol library found
  }
  layoutInstallation(true);
  fs::rename(kCarriolDir / "test.ini", kCarriolDir / "carriols.ini.bak");
  writeFile(kCarriolDir / "carriols.INI", "[CARRIOLS]\nNumberOfCarriols=1\nLibName0=TestLink.bundle\n");
  writeFile(kCarriolDir / "carriols.txt", "[CARRIOLS]\nNumberOfCarriols=1\nLibName0=TestLink.bundle\n");
  {
    Peer p;
    EXPECT_EQ(p.cmd("rm"), "bfff009e 0");  // none of these names is a descriptor
  }
  struct {
    const char *descriptor;
    const char *answer;
  } cases[] = {
      {"[CARRIOLS]\nNumberOfCarriols=2\nLibName0=TestLink.bundle\ncarriolEnabled1=0\nLibName1=/nowhere/X.bundle\n",
       "00000000 4097"},
      {"[CARRIOLS]\nNumberOfCarriols=2\nLibName0=TestLink.bundle\nLibName1=/nowhere/X.bundle\n",
       "3fff0077 4097"},  // one entry failed: the others still work
      {"[CARRIOLS]\nNumberOfCarriols=1\nLibName0=/nowhere/X.bundle\n", "bfff009e 0"},
      {"[CARRIOLS]\nNumberOfCarriols=1\nLibName0=/Library/Frameworks/VISA.framework/Frameworks/TestLink.so\n",
       "00000000 4097"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.descriptor);
    writeFile(kCarriolDir / "carriols.ini", c.descriptor);
    Peer p;
    EXPECT_EQ(p.cmd("rm"), c.answer);
  }
}

TEST_F(Processes, FindModesUseTheConfiguredAliases) {
  layoutInstallation(true,
                     "[ALIASES]\nNumAliases=2\nAlias0=\"'scope','TEST0::1::INSTR'\"\n"
                     "Alias1=\"'other','GPIB0::5::INSTR'\"\n");
  Peer p;
  ASSERT_EQ(p.cmd("rm"), "00000000 4097");
  struct {
    const char *command;
    const char *answer;
  } cases[] = {
      {"find 0 ?*", "00000000 TEST0::1::INSTR,TEST0::2::INSTR,TEST1::5::INSTR"},
      {"find 1 ?*", "00000000 TEST0::1::INSTR,GPIB0::5::INSTR"},  // configured resources only
      {"find 1 TEST?*", "bfff0010 "},                             // only ?* lists aliases
      {"find 3 ?*", "00000000 scope,other"},                       // the alias names
      {"find 2 ?*", "00000000 scope,TEST0::2::INSTR,TEST1::5::INSTR"},
      {"find 4 ?*", "00000000 scope,TEST0::2::INSTR,TEST1::5::INSTR,other"},
  };
  for (const auto &c : cases) EXPECT_EQ(p.cmd(c.command), c.answer) << c.command;
  // Two aliases of one resource make the aliases-only listing fail as a whole.
  writeFile(kPrefs / "visaconf.ini",
            "[ALIASES]\nNumAliases=2\nAlias0=\"'a','TEST0::1::INSTR'\"\nAlias1=\"'b','TEST0::1::INSTR'\"\n");
  EXPECT_EQ(p.cmd("find 1 ?*"), "bfff003c ");
}

TEST_F(Processes, SessionHandlesRunOutAfter4095) {
  // Each session takes a process-local semaphore: make room for all of them.
  layoutInstallation(true, "[VISA-CONFIG]\nNumProcessSems=5000\n");
  Peer p;
  ASSERT_EQ(p.cmd("rm"), "00000000 4097");
  EXPECT_EQ(p.cmd("openmany TEST0::1::INSTR 4096"), "bfff003c 4095 0x0FFF");
}

TEST_F(Processes, FailingInitialisationIsAWarning) {
  layoutInstallation(true);
  setenv("TEST_CARRIOL_INIT_FAILS", "1", 1);
  Peer p;
  unsetenv("TEST_CARRIOL_INIT_FAILS");
  EXPECT_EQ(p.cmd("rm"), "3fff0077 4097");
  EXPECT_EQ(p.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");  // the carriol stays usable
}

TEST_F(Processes, UnloadCarriolsReleasesThemAtTheLastClose) {
  layoutInstallation(true, "[VISA-CONFIG]\nUnloadCarriols=1\n");
  Peer p;
  ASSERT_EQ(p.cmd("rm"), "00000000 4097");
  ASSERT_EQ(p.cmd("closerm"), "00000000 ");
  ASSERT_EQ(p.cmd("rm"), "00000000 4097");
  auto log = carriolLog();
  EXPECT_EQ(countLines(log, "load"), 2);
  EXPECT_EQ(countLines(log, "unload"), 1);
  EXPECT_EQ(countLines(log, "final"), 1);
  EXPECT_EQ(countLines(log, "init"), 2);
  // The reloaded carriol calls back into the library (open binds the
  // session, I/O runs through its new tables), also on a third life.
  for (int life = 2; life <= 3; ++life) {
    SCOPED_TRACE(life);
    EXPECT_EQ(p.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
    EXPECT_EQ(status(p.cmd("write")), "00000000");
    EXPECT_EQ(p.cmd("find 0 TEST1?*"), "00000000 TEST1::5::INSTR");
    ASSERT_EQ(p.cmd("closerm"), "00000000 ");
    ASSERT_EQ(p.cmd("rm"), "00000000 4097");
  }
  EXPECT_EQ(countLines(carriolLog(), "load"), 4);
  EXPECT_EQ(p.cmd("open TEST0::2::INSTR 0 0"), "00000000 1");
}

TEST_F(Processes, ExclusiveLockAcrossProcesses) {
  layoutInstallation(true);
  Peer holder, other;
  ASSERT_EQ(holder.cmd("rm"), "00000000 4097");
  ASSERT_EQ(holder.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  ASSERT_EQ(status(holder.cmd("lock 1 0 -")), "00000000");
  ASSERT_EQ(other.cmd("rm"), "00000000 4097");
  ASSERT_EQ(other.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  EXPECT_EQ(status(other.cmd("write")), "bfff000f");  // RSRC_LOCKED at once
  auto t0 = Clock::now();
  EXPECT_EQ(status(other.cmd("lock 1 50 -")), "bfff000f");
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(45));
  // An exclusive open waits its timeout and leaves no session behind.
  t0 = Clock::now();
  EXPECT_EQ(other.cmd("open TEST0::1::INSTR 1 100"), "bfff000f 0");
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(95));
  ASSERT_EQ(other.cmd("open TEST0::1::INSTR 0 0"), "00000000 2");  // the refused open left no session
  ASSERT_EQ(holder.cmd("unlock"), "00000000 ");
  EXPECT_EQ(status(other.cmd("write")), "00000000");
  // Different resources do not share a lock.
  ASSERT_EQ(holder.cmd("open TEST0::2::INSTR 0 0"), "00000000 2");
  ASSERT_EQ(status(holder.cmd("lock 1 0 -")), "00000000");
  EXPECT_EQ(status(other.cmd("lock 1 0 -")), "00000000");
}

TEST_F(Processes, SharedLockAcrossProcesses) {
  layoutInstallation(true);
  Peer a, b;
  ASSERT_EQ(a.cmd("rm"), "00000000 4097");
  ASSERT_EQ(a.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  ASSERT_EQ(a.cmd("lock 2 0 benchkey"), "00000000 benchkey");
  ASSERT_EQ(b.cmd("rm"), "00000000 4097");
  ASSERT_EQ(b.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  EXPECT_EQ(status(b.cmd("write")), "bfff000f");
  EXPECT_EQ(b.cmd("lock 2 0 benchkey"), "00000000 benchkey");
  EXPECT_EQ(status(b.cmd("write")), "00000000");
}

TEST_F(Processes, LockOfAProcessThatDiedIsRecovered) {
  layoutInstallation(true);
  Peer holder, waiter;
  ASSERT_EQ(holder.cmd("rm"), "00000000 4097");
  ASSERT_EQ(holder.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  ASSERT_EQ(status(holder.cmd("lock 1 0 -")), "00000000");
  ASSERT_EQ(waiter.cmd("rm"), "00000000 4097");
  ASSERT_EQ(waiter.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  EXPECT_EQ(status(waiter.cmd("write")), "bfff000f");
  holder.kill9();
  EXPECT_EQ(status(waiter.cmd("lock 1 4294967295 -")), "00000000");
  EXPECT_EQ(status(waiter.cmd("write")), "00000000");
}

TEST_F(Processes, OperationsOfADeadProcessDoNotBlockLocks) {
  layoutInstallation(true);
  Peer dying, locker;
  ASSERT_EQ(dying.cmd("rm"), "00000000 4097");
  ASSERT_EQ(dying.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  // A normal exit closes everything through the exit-time cleanup.
  dying.cmd("exit");
  EXPECT_EQ(dying.wait(), 0);
  ASSERT_EQ(locker.cmd("rm"), "00000000 4097");
  ASSERT_EQ(locker.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  EXPECT_EQ(status(locker.cmd("lock 1 1000 -")), "00000000");
  EXPECT_EQ(countLines(carriolLog(), "unload"), 1);  // the exiting process unloaded its carriol
}

}  // namespace
