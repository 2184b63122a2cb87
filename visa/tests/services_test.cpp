/*
 * Exercises the library's service layer: start-up without a carriol descriptor, named shared
 * memory blocks, local and machine-wide semaphores, process and clock helpers, INI getters, fixed
 * installation paths, operation-table registration, and case-insensitive comparison. The suite
 * setup lays out an installation with eight system semaphore slots and opens the default resource
 * manager once. That open starts the services even though it reports that no library was found,
 * and every test relies on those started services. Some tests start a Peer process and compare its
 * text answers, which begin with an eight-digit hex status. GlobalSlotTableRunsFull runs last
 * because it exhausts the machine-wide slot table.
 */
#include "qv/visa/visacarriol.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <qv/testing/fixtures/visa/visa_test_env.h>

using namespace visatest;

namespace {

class Services : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    layoutInstallation(false, "[VISA-CONFIG]\nNumSystemSems=8\n");
    ViSession rm = 0;
    // No descriptor file: the services start, but no carriol library is found.
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_ERROR_LIBRARY_NFOUND);
    // On failure the output handle is left at 0, not at some partial session.
    EXPECT_EQ(rm, 0u);
  }
};

TEST_F(Services, OpenDefaultRMArguments) {
  EXPECT_EQ(viOpenDefaultRM(nullptr), VI_ERROR_USER_BUF);
  // Neither 0 nor an arbitrary handle resolves to a session, because the suite's only open failed.
  EXPECT_EQ(visaGetSesnImpl(0), nullptr);
  EXPECT_EQ(visaGetSesnImpl(0x1001), nullptr);
}

// Sizes round up to a multiple of 8, so the 3-byte and 5-byte requests name the same 8-byte block.
// The second request therefore reports created 0 and returns the same address.
TEST_F(Services, SharedBlocks) {
  void *a = nullptr, *b = nullptr;
  // Starting at 9 proves that created is written as 1 or 0.
  ViUInt16 created = 9;
  ASSERT_EQ(visaAllocShared("test block", 3, &a, &created), VI_SUCCESS);
  EXPECT_EQ(created, 1);
  ASSERT_EQ(visaAllocShared("test block", 5, &b, &created), VI_SUCCESS);  // both round to 8
  EXPECT_EQ(created, 0);
  EXPECT_EQ(a, b);
  // Asking for 16 bytes under a name whose block holds only 8 is a system error, not a resize.
  EXPECT_EQ(visaAllocShared("test block", 16, &b, &created), VI_ERROR_SYSTEM_ERROR);
  EXPECT_EQ(visaAllocShared("other", 0, &b, &created), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(visaAllocShared(nullptr, 8, &b, &created), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaAllocShared("other", 8, nullptr, &created), VI_ERROR_USER_BUF);
  // 0x7000000 bytes (112 MiB) is refused as an allocation failure, while an 80-character name is
  // refused as a bad parameter.
  EXPECT_EQ(visaAllocShared("huge", 0x7000000, &b, &created), VI_ERROR_ALLOC);
  EXPECT_EQ(visaAllocShared(std::string(80, 'n').c_str(), 8, &b, &created), VI_ERROR_INV_PARAMETER);
}

TEST_F(Services, LocalSemaphores) {
  visaSemHandle *s1 = nullptr, *s2 = nullptr;
  // A second allocation under the same name returns the same handle and adds a user, so the first
  // free only drops that user.
  ASSERT_EQ(visaSemAlloc("local one", 0, 1, &s1), VI_SUCCESS);
  ASSERT_EQ(visaSemAlloc("local one", 0, 1, &s2), VI_SUCCESS);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(visaSemFree(s1), VI_SUCCESS);  // one user left: still usable
  ViUInt16 got = 0;
  // With a timeout of 0 the acquire does not wait, and it sets the flag to 1 to show the semaphore
  // is now held.
  EXPECT_EQ(visaSemAcquire(s1, 0, &got), VI_SUCCESS);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(visaSemAcquire(s1, 0, nullptr), VI_SUCCESS);  // recursive
  EXPECT_EQ(visaSemRelease(s1, nullptr), VI_SUCCESS);
  // A release with a set flag gives up the outer hold and clears the flag, so the release at 248
  // finds nothing held.
  EXPECT_EQ(visaSemRelease(s1, &got), VI_SUCCESS);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(visaSemRelease(s1, &got), VI_SUCCESS);  // a cleared flag makes release a no-op
  EXPECT_EQ(visaSemRelease(s1, nullptr), VI_ERROR_SESN_NLOCKED);
  EXPECT_EQ(visaSemFree(s1), VI_SUCCESS);

  EXPECT_EQ(visaSemAlloc(nullptr, 0, 0, &s1), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaSemAlloc(std::string(80, 'x').c_str(), 0, 0, &s1), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(visaSemAcquire(nullptr, 0, nullptr), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaSemRelease(nullptr, nullptr), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaSemFree(nullptr), VI_ERROR_INV_OBJECT);
}

// Both a local and a machine-wide semaphore are tested. The atomic phase orders the steps: 1 means
// the helper thread holds the semaphore, and 2 lets it release.
TEST_F(Services, SemaphoreHeldByAnotherThread) {
  for (ViUInt16 global : {0, 1}) {
    SCOPED_TRACE(global);
    visaSemHandle *s = nullptr;
    ASSERT_EQ(visaSemAlloc(global ? "global contended" : "local contended", global, 0, &s), VI_SUCCESS);
    std::atomic<int> phase{0};
    std::thread holder([&] {
      // 0xFFFFFFFF waits without limit.
      visaSemAcquire(s, 0xFFFFFFFF, nullptr);
      phase = 1;
      while (phase != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      visaSemRelease(s, nullptr);  // any thread may release
    });
    while (phase != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ViUInt16 got = 7;
    // A refused acquire also writes 0 to the flag.
    EXPECT_EQ(visaSemAcquire(s, 0, &got), VI_ERROR_TMO);
    EXPECT_EQ(got, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(visaSemAcquire(s, 60, &got), VI_ERROR_TMO);
    // The 60 ms attempt must really wait before it times out, not return at once.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(55));
    phase = 2;
    holder.join();
    EXPECT_EQ(visaSemAcquire(s, 1000, &got), VI_SUCCESS);
    EXPECT_EQ(visaSemRelease(s, &got), VI_SUCCESS);
    // A machine-wide semaphore cannot be freed, which leaves its slot taken until the
    // table-filling test.
    EXPECT_EQ(visaSemFree(s), global ? VI_ERROR_NSUP_OPER : VI_SUCCESS);
  }
}

TEST_F(Services, GlobalSemaphoreOfADeadHolderIsRecovered) {
  Peer peer;
  // The peer opens its own resource manager and gets the same start-up status as this process.
  ASSERT_EQ(peer.cmd("rm"), "bfff009e 0");  // the peer's services start too
  ASSERT_EQ(peer.cmd("sem QV-TEST held"), "00000000 ");
  visaSemHandle *s = nullptr;
  ASSERT_EQ(visaSemAlloc("QV-TEST", 1, 0, &s), VI_SUCCESS);
  EXPECT_EQ(visaSemAcquire(s, 0, nullptr), VI_ERROR_TMO);
  peer.kill9();  // dies holding it
  // Once the holder is killed, the wait succeeds within 3 s, so a slot held by a dead process is
  // taken back.
  EXPECT_EQ(visaSemAcquire(s, 3000, nullptr), VI_SUCCESS);
  EXPECT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
}

TEST_F(Services, SegmentIsSharedWithOtherProcesses) {
  void *data = nullptr;
  ViUInt16 created = 0;
  ASSERT_EQ(visaAllocShared("cross process", 4, &data, &created), VI_SUCCESS);
  *static_cast<unsigned *>(data) = 41;
  Peer peer;
  ASSERT_EQ(peer.cmd("rm"), "bfff009e 0");
  // The answers carry the status, the created flag and the block's first word. Together with the 2
  // read at 308, they show that each peer alloc reports that word and then raises it by one.
  EXPECT_EQ(peer.cmd("alloc peerblock 4"), "00000000 1 0");
  EXPECT_EQ(peer.cmd("alloc peerblock 4"), "00000000 0 1");
  ASSERT_EQ(visaAllocShared("peerblock", 4, &data, &created), VI_SUCCESS);
  EXPECT_EQ(created, 0);
  EXPECT_EQ(*static_cast<unsigned *>(data), 2u);  // the peer's writes are visible here
}

TEST_F(Services, ProcessServices) {
  ViUInt16 alive = 0;
  EXPECT_EQ(visaProcIsAlive(visaProcGetID(), &alive), VI_SUCCESS);
  EXPECT_EQ(alive, 1);
  pid_t child = fork();
  // _exit ends the forked copy without running the test framework's exit handlers.
  if (child == 0) _exit(0);
  // Reaping the child ensures its process id no longer names a live process.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(visaProcIsAlive(child, &alive), VI_SUCCESS);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(visaProcIsSame(5, 5), 1);
  EXPECT_EQ(visaProcIsSame(5, 6), 0);
  ViUInt32 t0 = visaGetTickCount();
  visaSleep(20);
  // Ticks count milliseconds, and one tick of slack is allowed.
  EXPECT_GE(visaGetTickCount() - t0, 19u);
  EXPECT_NE(visaThreadGetID(), 0u);
}

TEST_F(Services, ConfigurationGetters) {
  const std::string file = "/tmp/getters.ini";
  writeFile(file,
            "[VISA-CONFIG]\nSharedMemSize=1048576\nBad=abc\nLong=\"quoted text\"\n"
            "[CARRIOLS]\ncarriolEnabled2=7\nLibName0=/x/y.bundle\n");
  ViInt32 l = 0;
  ViInt16 sh = 0;
  char buf[256];
  struct {
    const char *key;
    ViInt32 def;
    ViInt32 expect;
  } longs[] = {{"SharedMemSize", 0, 1048576}, {"Bad", 5, 0}, {"Missing", 15000, 15000}, {"Missing", -3, -3}};
  for (const auto &c : longs) {
    SCOPED_TRACE(c.key);
    // Section names match without case. A non-numeric value gives 0 rather than the default, while
    // a missing key gives the default.
    visaGetIniLong(file.c_str(), "visa-config", c.key, c.def, &l);
    EXPECT_EQ(l, c.expect);
  }
  // The index is appended to the key, so carriolEnabled with 2 reads carriolEnabled2.
  visaGetIniIndexShort(file.c_str(), "CARRIOLS", "carriolEnabled", 2, 1, &sh);
  EXPECT_EQ(sh, 7);
  visaGetIniIndexStringIntoBuffer(file.c_str(), "CARRIOLS", "LibName", 0, "", buf, sizeof buf);
  EXPECT_STREQ(buf, "/x/y.bundle");
  visaGetIniString(file.c_str(), "VISA-CONFIG", "Long", "", buf);
  // The surrounding quotes are removed from the value.
  EXPECT_STREQ(buf, "quoted text");
  visaGetIniStringIntoBuffer(file.c_str(), "VISA-CONFIG", "Long", "", buf, 7);  // cut, always terminated
  // A 7-byte buffer holds six characters and the terminator.
  EXPECT_STREQ(buf, "quoted");
  visaGetIniLong("/tmp/absent.ini", "VISA-CONFIG", "SharedMemSize", 15000, &l);
  EXPECT_EQ(l, 15000);

  // An empty file, section and key drop the cache and leave the buffer alone.
  strcpy(buf, "untouched");
  EXPECT_EQ(visaGetIniStringIntoBuffer("", "", "", "default", buf, sizeof buf), VI_SUCCESS);
  EXPECT_STREQ(buf, "untouched");

  // A rewrite is seen at the next read, even within the same second.
  writeFile(file, "[VISA-CONFIG]\nSharedMemSize=2048\n");
  visaGetIniLong(file.c_str(), "VISA-CONFIG", "SharedMemSize", 0, &l);
  EXPECT_EQ(l, 2048);

  ViInt64 when = 0;
  EXPECT_EQ(visaGetIniTimestamp(file.c_str(), &when), VI_SUCCESS);
  EXPECT_GT(when, 0);
  // A missing file gives VI_ERROR_FILE_ACCESS, not a zero timestamp.
  EXPECT_EQ(visaGetIniTimestamp("/tmp/absent.ini", &when), VI_ERROR_FILE_ACCESS);
}

TEST_F(Services, Paths) {
  char buf[1024];
  EXPECT_EQ(visaFrameworkPath(buf), VI_SUCCESS);
  EXPECT_STREQ(buf, "/Library/Preferences");
  EXPECT_EQ(visaConfigIniPath(buf), VI_SUCCESS);
  EXPECT_STREQ(buf, "/Library/Preferences/QVvisa/visaconf.ini");
  EXPECT_EQ(visaResourceIdPath(buf), VI_SUCCESS);
  EXPECT_STREQ(buf, "/Library/Preferences/QVvisa/visarsrc.xml");
}

// Two distinct functions with the signature of a read slot let the test tell which one a slot
// holds.
ViStatus readA(ViSession, ViPBuf, ViUInt32, ViPUInt32) { return VI_SUCCESS; }
ViStatus readB(ViSession, ViPBuf, ViUInt32, ViPUInt32) { return VI_SUCCESS; }

TEST_F(Services, Registration) {
  visaVtbl *t = nullptr, *again = nullptr;
  // The first version value is refused. Registering the same name again returns the same table
  // even under another version.
  EXPECT_EQ(visaRegisterTable("reg test", 0x200000, 0, &t), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(visaRegisterTable(nullptr, 0x500800, 0, &t), VI_ERROR_USER_BUF);
  ASSERT_EQ(visaRegisterTable("reg test", 0x200001, 0, &t), VI_SUCCESS);
  ASSERT_EQ(visaRegisterTable("reg test", 0x500800, 0, &again), VI_SUCCESS);
  EXPECT_EQ(t, again);
  ASSERT_EQ(visaRegisterTable("Reg Test", 0x500800, 0, &again), VI_SUCCESS);  // names are case-sensitive
  EXPECT_NE(t, again);
  auto a = reinterpret_cast<visaProc>(&readA), b = reinterpret_cast<visaProc>(&readB);
  EXPECT_EQ(visaRegisterOper(t, "viRead", a), VI_SUCCESS);
  EXPECT_EQ(visaRegisterOper(t, "viRead", a), VI_SUCCESS);
  // Registering a different function for a filled slot fails, and the slot keeps the first
  // function. Registering the same function again succeeds.
  EXPECT_EQ(visaRegisterOper(t, "viRead", b), VI_ERROR_ALLOC);
  EXPECT_EQ(t->oper[VISA_SLOT_Read], a);
  // Operation names must match exactly, including the "vi" prefix and its case.
  EXPECT_EQ(visaRegisterOper(t, "Read", b), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(visaRegisterOper(t, "viNoSuchThing", b), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(visaRegisterOper(t, "viread", b), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(visaRegisterOper(t, nullptr, b), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(visaRegisterOper(t, "viMemFreeEx", b), VI_SUCCESS);
  EXPECT_EQ(t->oper[VISA_SLOT_MemFreeEx], b);
  EXPECT_EQ(visaSetSessionInfo(0x0001, t, 0, 1, 2), VI_ERROR_INV_OBJECT);
}

TEST_F(Services, CaseInsensitiveEquality) {
  struct {
    const char *a, *b;
    int n, expect;
  } cases[] = {{"abc", "ABC", 0, 1},          {"abc", "abd", 0, 0},        {"abc", "abcd", 0, 0},
               {"visa://h", "VISA:/x", 6, 1}, {"visa://h", "VISA:/x", 7, 0}, {"ab", "AB", 5, 1},
               {"a", "Ax", 1, 1},             {"", "", 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b + " " + std::to_string(c.n));
    // The result is 1 for equal and 0 otherwise. With a count of 6, "visa:/" equals "VISA:/", and
    // a count of 7 then compares '/' with 'x'. A count past both ends ("ab", 5) stops at the
    // terminators and still gives 1.
    EXPECT_EQ(c.n ? visaStrnicmp(c.a, c.b, c.n) : visaStricmp(c.a, c.b), c.expect);
  }
}

// Last: it fills the machine-wide slot table.
TEST_F(Services, GlobalSlotTableRunsFull) {
  // NumSystemSems=8: whatever this process has not used yet can be taken once.
  int taken = 0;
  visaSemHandle *s = nullptr;
  ViStatus st = VI_SUCCESS;
  // Slots are taken until the first failure, with at most 20 tries.
  for (int i = 0; i < 20 && st == VI_SUCCESS; ++i) {
    st = visaSemAlloc(("filler " + std::to_string(i)).c_str(), 1, 0, &s);
    taken += st == VI_SUCCESS;
  }
  EXPECT_EQ(st, VI_ERROR_ALLOC);
  EXPECT_GT(taken, 0);
  // Fewer than eight succeed because earlier tests left machine-wide semaphores such as "global
  // contended" in the table.
  EXPECT_LT(taken, 8);
  // Names already in the table are still found.
  EXPECT_EQ(visaSemAlloc("filler 0", 1, 0, &s), VI_SUCCESS);
}

}  // namespace
