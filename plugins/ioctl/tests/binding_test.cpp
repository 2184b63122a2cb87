// How the plug-in finds the environment's bundle, run in a probe process per
// case since the binding lasts for the life of a process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProbeRun {
  std::string out, err;
  int status = -1;
};

ProbeRun probe(const std::vector<std::string> &args) {
  std::vector<std::string> all{BIND_PROBE, IOCTL_PLUGIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = "/tmp/probe.out", errPath = "/tmp/probe.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ProbeRun r;
  if (posix_spawn(&pid, BIND_PROBE, &fa, nullptr, argv.data(), environ) == 0) waitpid(pid, &r.status, 0);
  posix_spawn_file_actions_destroy(&fa);
  auto slurp = [](const std::string &p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  };
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const std::string kOwnLine = "Fallback found the development environment's bundle";
const std::string kRteLine = "Fallback found a runtime bundle";

TEST(IoCtlBinding, BrokerAnsweringMeansNoScan) {
  ProbeRun r = probe({QUESTRA_RTE, QUESTRA_BROKER, "broker=com.corvane.questra.rte"});
  EXPECT_EQ(r.out, "info 7\ninfo 7\nbroker asked 1\nalerts 0\n") << r.err;
  EXPECT_EQ(count(r.err, "Fallback"), 0);
  EXPECT_EQ(count(r.err, "Library Calling"), 0);
}

TEST(IoCtlBinding, OwnBundleWinsOverRunTimeBundle) {
  // The run-time engine's bundle loads first; the broker answers nothing.
  ProbeRun r = probe({QUESTRA_RTE, QUESTRA_HOST, QUESTRA_BROKER, "broker=none"});
  EXPECT_EQ(r.out, "info 7\ninfo 7\nbroker asked 1\nalerts 0\n") << "bound once, not searched again";
  EXPECT_EQ(count(r.err, kRteLine), 1) << r.err;
  EXPECT_EQ(count(r.err, kOwnLine), 1);
  EXPECT_LT(r.err.find(kRteLine), r.err.find(kOwnLine));
  EXPECT_NE(r.err.find(" - pid="), std::string::npos) << "time-stamped log lines";
  // Only the run-time engine: used, one line.
  r = probe({QUESTRA_RTE});
  EXPECT_EQ(r.out, "info 7\ninfo 7\nalerts 0\n");
  EXPECT_EQ(count(r.err, kRteLine), 1);
  EXPECT_EQ(count(r.err, kOwnLine), 0);
}

TEST(IoCtlBinding, MissingBundleOrFunctionAlertsAndAnswersZero) {
  // No bundle at all: every call alerts, and the unbound TargetURL answers 0
  // without a handle, which GetInfo reports as 7.
  ProbeRun r = probe({});
  EXPECT_EQ(r.out, "info 7\ninfo 7\n");
  EXPECT_EQ(count(r.err,
                  "Library Calling a Questra Function: Couldn't find Questra bundle; function= \"TargetURL\""),
            2)
      << r.err;
  // The broker answers its own bundle, which lacks the function.
  r = probe({QUESTRA_BROKER, "broker=com.corvane.questra.broker"});
  EXPECT_EQ(count(r.err, "Had Questra bundle but failed to find function; function= \"TargetURL\""), 2) << r.err;
  // A host that shows alerts itself receives them.
  r = probe({QUESTRA_HOST, QUESTRA_BROKER, "broker=com.corvane.questra.broker"});
  EXPECT_EQ(r.out, "info 7\ninfo 7\nbroker asked 1\nalerts 2\n");
}

}  // namespace
