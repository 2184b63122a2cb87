// One resource used from several processes, watched from a process that
// does not load the library itself, so the shared segment's life is the
// peers' alone.
#include <qv/testing/fixtures/visa/visa_test_env.h>

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <string>

using namespace visatest;

namespace {

std::string answerStatus(const std::string &answer) { return answer.substr(0, 8); }

key_t segmentKey() { return ftok("/Library/Frameworks/VISA.framework/Versions/Current/VISA", 1); }

bool segmentExists() {
  errno = 0;
  return segmentKey() != -1 && shmget(segmentKey(), 0, 0) != -1;
}

// Peers killed by earlier tests never lower the segment's process count;
// with no process attached the segment is theirs alone.
void removeAbandonedSegment() {
  int id = segmentKey() == -1 ? -1 : shmget(segmentKey(), 0, 0);
  struct shmid_ds ds;
  if (id != -1 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) shmctl(id, IPC_RMID, nullptr);
}

class Sharing : public ::testing::Test {
 protected:
  void SetUp() override { layoutInstallation(true); }
};

TEST_F(Sharing, ProcessesShareOneRecordAndTheLastRemovesTheSegment) {
  removeAbandonedSegment();
  ASSERT_FALSE(segmentExists());
  {
    Peer a, b;
    ASSERT_EQ(a.cmd("rm"), "00000000 4097");
    ASSERT_EQ(a.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
    EXPECT_EQ(a.cmd("sessions"), "00000000 1");
    ASSERT_EQ(b.cmd("rm"), "00000000 4097");
    ASSERT_EQ(b.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
    EXPECT_EQ(a.cmd("sessions"), "00000000 2");
    EXPECT_EQ(b.cmd("sessions"), "00000000 2");
    ASSERT_EQ(b.cmd("close"), "00000000 ");
    EXPECT_EQ(a.cmd("sessions"), "00000000 1");

    a.cmd("exit");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_TRUE(segmentExists());  // b still uses it
    b.cmd("exit");
    EXPECT_EQ(b.wait(), 0);
  }
  EXPECT_FALSE(segmentExists());
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Sharing, ReadIsRefusedAtOnceWhileAnotherProcessHoldsTheLock) {
  Peer holder, reader;
  ASSERT_EQ(holder.cmd("rm"), "00000000 4097");
  ASSERT_EQ(holder.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  ASSERT_EQ(reader.cmd("rm"), "00000000 4097");
  ASSERT_EQ(reader.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  EXPECT_EQ(reader.cmd("read"), "3fff0005 6");  // HELLO\n, ended by the termination character
  ASSERT_EQ(answerStatus(holder.cmd("lock 1 0 -")), "00000000");
  // The lock is never released while the reader asks: an answer at all
  // means the read did not wait for it.
  EXPECT_EQ(reader.cmd("read"), "bfff000f 0");
  EXPECT_EQ(holder.cmd("read"), "3fff0005 6");
  holder.kill9();
  EXPECT_EQ(reader.cmd("read"), "3fff0005 6");  // the dead holder's lock is dropped
}

// A lock request that waits makes new operations on the resource fail fast
// so it is not starved; a waiter killed while it waits must not leave every
// other session refused for good.
TEST_F(Sharing, WaiterThatDiedDoesNotBlockTheResource) {
  Peer holder, waiter;
  ASSERT_EQ(holder.cmd("rm"), "00000000 4097");
  ASSERT_EQ(holder.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  ASSERT_EQ(answerStatus(holder.cmd("lock 1 0 -")), "00000000");
  ASSERT_EQ(waiter.cmd("rm"), "00000000 4097");
  ASSERT_EQ(waiter.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  waiter.send("lock 1 4294967295 -");  // waits without limit
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  waiter.kill9();
  ASSERT_EQ(holder.cmd("unlock"), "00000000 ");

  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    answer = holder.cmd("read");
    if (answer != "bfff000f 0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(answer, "3fff0005 6");
  // A live waiter is granted the lock when it is released.
  Peer other;
  ASSERT_EQ(other.cmd("rm"), "00000000 4097");
  ASSERT_EQ(other.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  ASSERT_EQ(answerStatus(holder.cmd("lock 1 0 -")), "00000000");
  other.send("lock 1 4294967295 -");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(answerStatus(holder.cmd("unlock")), "00000000");
  EXPECT_EQ(other.answer(), "00000000 ");
}

TEST_F(Sharing, SharedLocksNestPerSession) {
  Peer a, b;
  ASSERT_EQ(a.cmd("rm"), "00000000 4097");
  ASSERT_EQ(a.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  ASSERT_EQ(b.cmd("rm"), "00000000 4097");
  ASSERT_EQ(b.cmd("open TEST0::1::INSTR 0 0"), "00000000 1");
  ASSERT_EQ(a.cmd("lock 2 0 key1"), "00000000 key1");
  EXPECT_EQ(a.cmd("lock 2 0 key1"), "3fff0099 key1");  // VI_SUCCESS_NESTED_SHARED
  EXPECT_EQ(a.cmd("lock 2 0 -"), "3fff0099 key1");     // a holder need not name the key again
  EXPECT_EQ(a.cmd("lock 2 0 key2"), "bfff0021 ");       // but may not name another
  EXPECT_EQ(b.cmd("lock 2 0 key1"), "00000000 key1");
  EXPECT_EQ(a.cmd("unlock"), "3fff0099 ");
  EXPECT_EQ(a.cmd("unlock"), "3fff0099 ");
  EXPECT_EQ(a.cmd("unlock"), "00000000 ");
  EXPECT_EQ(a.cmd("unlock"), "bfff009c ");  // VI_ERROR_SESN_NLOCKED
  EXPECT_EQ(answerStatus(a.cmd("write")), "bfff000f");  // b still holds it shared
  EXPECT_EQ(b.cmd("unlock"), "00000000 ");
  EXPECT_EQ(answerStatus(a.cmd("write")), "00000000");
}

}  // namespace
