// palkernd stopped (SIGTERM) right after a client holding a lib socket was
// killed: the dead process's clean-up, lanes still in calls and the
// modules' stop must not meet. The host's own exit status shows what the
// sanitizers found in it (their reports go to this test's output).
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <stdio.h>

#include <string>

namespace {

using kernelhost::ClientProcess;

struct Environment : ::testing::Environment {
  void SetUp() override {
    kernelhost::SimMachine().write();
    kernelhost::installBundle("palkern", PALKERN_MODULE);
    kernelhost::installBundle("qvtestkext", TESTKEXT_MODULE);
  }
};
const auto *sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string ask(ClientProcess &c, const std::string &command) {
  c.send(command);
  return c.line();
}

// A client with a socket of the test extension, ready for the round.
void withSocket(ClientProcess &c) {
  ASSERT_EQ(ask(c, "lib palktp://localhost/qvtestkext"), "lib 0") << kernelhost::kernelLog();
  ASSERT_EQ(ask(c, "socket"), "socket 0");
}

// Whether the client's lane is inside the extension's blocking call.
bool inside(ClientProcess &probe, unsigned calls) {
  unsigned v[5] = {};
  int st = -1;
  return sscanf(ask(probe, "stats").c_str(), "stats %u %u %u %u %u %d", &v[0], &v[1], &v[2], &v[3], &v[4], &st) == 6 &&
         v[4] == calls;
}

enum class Round {
  killed,          // killed holding a socket, the host stopped once it is gone
  cleanupRunning,  // killed inside a call: its clean-up starts as the call ends, and the host stops
  stuckInCall,     // a live client's call never returns: the host still stops
};

TEST(HostShutdown, AKilledSocketHolderAndAStopLeaveTheHostClean) {
  const struct {
    Round round;
    int times;
  } cases[] = {{Round::killed, 15}, {Round::cleanupRunning, 15}, {Round::stuckInCall, 1}};
  for (const auto &c : cases) {
    for (int i = 0; i < c.times; ++i) {
      SCOPED_TRACE(testing::Message() << "round " << int(c.round) << "." << i);
      kernelhost::HostProcess host;
      ASSERT_TRUE(host.start(HOST_DIR));
      ClientProcess a(CLIENT_PROGRAM, {}), b(CLIENT_PROGRAM, {});
      ASSERT_NO_FATAL_FAILURE(withSocket(a));
      switch (c.round) {
        case Round::killed:
          a.kill9();
          EXPECT_EQ(a.wait(), 128 + 9);
          break;
        case Round::cleanupRunning:
          ASSERT_NO_FATAL_FAILURE(withSocket(b));
          a.send("wait");
          ASSERT_TRUE(kernelhost::waitFor([&] { return inside(b, 1); }));
          a.kill9();
          EXPECT_EQ(a.wait(), 128 + 9);
          EXPECT_EQ(ask(b, "wake").substr(0, 4), "woke");
          break;
        case Round::stuckInCall:
          ASSERT_NO_FATAL_FAILURE(withSocket(b));
          a.send("wait");
          ASSERT_TRUE(kernelhost::waitFor([&] { return inside(b, 1); }));
          break;
      }
      EXPECT_EQ(host.stop(), 0);
    }
  }
}

}  // namespace
