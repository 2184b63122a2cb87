// Start-up across processes: the first process clears what crashed ones
// left in the shared directory and runs the first-process rows once; a
// failing row is undone newest first and ends the process; the shared
// directory's files are never reached through planted links.
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kernelhost::ClientProcess;

const std::string kDir = "/var/tmp/qvpal";

ClientProcess start() { return ClientProcess(STARTUP_CLIENT, {}); }

// Lines up to "ready" (or the end of the output).
std::vector<std::string> untilReady(ClientProcess &c) {
  std::vector<std::string> lines;
  for (std::string l = c.line(); !l.empty() && l != "ready"; l = c.line()) lines.push_back(l);
  return lines;
}
std::vector<std::string> untilEnd(ClientProcess &c) {
  std::vector<std::string> lines;
  for (std::string l = c.line(); !l.empty(); l = c.line()) lines.push_back(l);
  return lines;
}
int count(const std::vector<std::string> &lines, const std::string &line) {
  return int(std::count(lines.begin(), lines.end(), line));
}
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
mode_t modeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}
void touch(const std::string &path, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, mode);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

TEST(Startup, TheFirstProcessClearsLeftoversAndRunsItsRowsOnce) {
  // What a crashed process (or another user) left: files, nested
  // directories and links to things outside.
  mkdir(kDir.c_str(), 0777);
  mkdir((kDir + "/old").c_str(), 0755);
  mkdir((kDir + "/old/nested").c_str(), 0755);
  touch(kDir + "/old/nested/file");
  touch(kDir + "/segment");
  mkdir("/tmp/outside", 0755);
  touch("/tmp/outside/keep", 0600);
  ASSERT_EQ(symlink("/tmp/outside", (kDir + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("/tmp/outside/keep", (kDir + "/filelink").c_str()), 0);

  ClientProcess a = start();
  std::vector<std::string> rows = untilReady(a);
  EXPECT_EQ(count(rows, "init 1 bus"), 1);
  for (const char *gone : {"/old", "/segment", "/dirlink", "/filelink"}) EXPECT_FALSE(exists(kDir + gone)) << gone;
  EXPECT_TRUE(exists("/tmp/outside/keep"));
  EXPECT_EQ(modeOf("/tmp/outside/keep") & 07777, 0600u);
  EXPECT_EQ(modeOf(kDir) & 07777, 01777u);  // sticky: no one removes another's files
  EXPECT_TRUE(S_ISREG(modeOf(kDir + "/.initClnLock")));
  EXPECT_EQ(modeOf(kDir + "/.initClnLock") & 07777, 0666u);
  EXPECT_EQ(modeOf(kDir + "/.proc1Lock") & 07777, 0666u);

  // A second process while the first runs: not first, clears nothing.
  touch(kDir + "/later");
  {
    ClientProcess b = start();
    rows = untilReady(b);
    EXPECT_EQ(count(rows, "init 1 bus"), 0);
    EXPECT_EQ(count(rows, "init 2 sync"), 1);
    b.send("exit");
    rows = untilEnd(b);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(count(rows, "cleanup 2 sync"), 1);
    EXPECT_EQ(count(rows, "cleanup 1 bus"), 0);  // not the last
  }
  EXPECT_TRUE(exists(kDir + "/later"));

  // After a crash the next process is first again.
  a.kill9();
  a.wait();
  ClientProcess c = start();
  rows = untilReady(c);
  EXPECT_EQ(count(rows, "init 1 bus"), 1);
  EXPECT_FALSE(exists(kDir + "/later"));
  c.send("exit");
  rows = untilEnd(c);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(count(rows, "cleanup 1 bus"), 1);  // the last one out
}

TEST(Startup, TwoProcessesStartingAtOnceRunTheFirstProcessRowsOnce) {
  for (int round = 0; round < 3; ++round) {
    ClientProcess a = start(), b = start();
    std::vector<std::string> ra = untilReady(a), rb = untilReady(b);
    EXPECT_EQ(count(ra, "init 1 bus") + count(rb, "init 1 bus"), 1) << round;
    EXPECT_EQ(count(ra, "init 2 socket") + count(rb, "init 2 socket"), 2) << round;
    a.send("exit");
    b.send("exit");
    std::vector<std::string> ea = untilEnd(a), eb = untilEnd(b);
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_EQ(count(ea, "cleanup 1 bus") + count(eb, "cleanup 1 bus"), 1) << round;
  }
}

TEST(Startup, AFailingRowIsUndoneNewestFirstAndEndsTheProcess) {
  setenv("QVPAL_FAIL_ROW", "2 socket", 1);
  ClientProcess a = start();
  std::vector<std::string> lines = untilEnd(a);
  unsetenv("QVPAL_FAIL_ROW");
  EXPECT_EQ(a.wait(), 128 + SIGABRT);
  auto at = std::find(lines.begin(), lines.end(), "init 2 socket");
  ASSERT_NE(at, lines.end());
  std::vector<std::string> after;  // the rows after it, log lines aside
  for (auto l = at + 1; l != lines.end(); ++l)
    if (l->rfind("cleanup ", 0) == 0 || l->rfind("init ", 0) == 0) after.push_back(*l);
  std::vector<std::string> expected = {"cleanup 2 lib",     "cleanup 2 thread", "cleanup 2 sync",
                                       "cleanup 2 memory",  "cleanup 1 bus",    "cleanup 0 bus",
                                       "cleanup 0 timer",   "cleanup 0 memory", "cleanup 0 kernelDriver",
                                       "cleanup 0 sysInfo", "cleanup 0 guid",   "cleanup 0 debug"};
  ASSERT_GE(after.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + long(expected.size())), expected);
  int logged = 0;
  for (auto l = at; l != lines.end(); ++l)
    if (l->find("initialize: unable to load QV-PAL. status=-50150") != std::string::npos) ++logged;
  EXPECT_EQ(logged, 1);
  // The locks went with it: the next process starts as first.
  ClientProcess b = start();
  EXPECT_EQ(count(untilReady(b), "init 1 bus"), 1);
}

TEST(Startup, LockFilesAreNeverReachedThroughPlantedLinks) {
  mkdir(kDir.c_str(), 01777);
  touch(kDir + "/../precious", 0600);  // same file system, for a second name
  struct Case {
    const char *what;
    void (*plant)();
  } cases[] = {
      {"symbolic link", [] { ASSERT_EQ(symlink("/var/tmp/precious", (kDir + "/.initClnLock").c_str()), 0); }},
      {"second name", [] { ASSERT_EQ(link("/var/tmp/precious", (kDir + "/.initClnLock").c_str()), 0); }},
      {"directory", [] { ASSERT_EQ(mkdir((kDir + "/.proc1Lock").c_str(), 0777), 0); }},
  };
  for (const Case &c : cases) {
    unlink((kDir + "/.initClnLock").c_str());
    rmdir((kDir + "/.proc1Lock").c_str());
    unlink((kDir + "/.proc1Lock").c_str());
    c.plant();
    ClientProcess a = start();
    std::vector<std::string> lines = untilEnd(a);
    EXPECT_EQ(a.wait(), 128 + SIGABRT) << c.what;
    int logged = 0;
    for (const std::string &l : lines)
      if (l.find("initialize: unable to load QV-PAL. status=-50202") != std::string::npos) ++logged;
    EXPECT_EQ(logged, 1) << c.what;
    EXPECT_EQ(modeOf("/var/tmp/precious") & 07777, 0600u) << c.what;
  }
  unlink((kDir + "/.initClnLock").c_str());
  rmdir((kDir + "/.proc1Lock").c_str());
  unlink((kDir + "/QVSSPALSharedDataSegment").c_str());  // left by the process killed before
  // The directory itself replaced by a link: refused too.
  rmdir(kDir.c_str());
  mkdir("/tmp/elsewhere", 0700);
  ASSERT_EQ(symlink("/tmp/elsewhere", kDir.c_str()), 0);
  ClientProcess a = start();
  untilEnd(a);
  EXPECT_EQ(a.wait(), 128 + SIGABRT);
  EXPECT_EQ(modeOf("/tmp/elsewhere") & 07777, 0700u);
  EXPECT_FALSE(exists("/tmp/elsewhere/.initClnLock"));
  unlink(kDir.c_str());
}

}  // namespace
