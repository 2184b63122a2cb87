// palkern loaded as the kernel host loads it: start paths by kernel version,
// init/cleanup stages per open and close, failing rows.
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/KernelHost.h>

#include <algorithm>

namespace {

using kernelhost::KernelHost;
using kernelhost::Options;
using kernelhost::SimTask;

// Builds host options that differ from the defaults only in the kernel's major version, which
// picks the start path under test.
Options version(int major) {
  Options o;
  o.versionMajor = major;
  return o;
}

// Counts exact, whole-row matches, so a row such as "init 2 memory" is not counted by a row that
// merely contains it.
int count(const std::vector<std::string> &rows, const std::string &row) {
  return int(std::count(rows.begin(), rows.end(), row));
}

// The expected order of the stage-0 init rows; the cleanup rows are expected in reverse, from
// busDevice back to debug.
const std::vector<std::string> kPackageRows = {
    "debug",  "guid", "sysInfo",      "timer",   "memory", "sync", "thread",   "lib", "kernelExtensionLoader",
    "socket", "msgQ", "perProcTable", "k2uCall", "inf",    "bus",  "busDevice"};

TEST(PalkernModule, PackageStageRunsAtLoadOnNewKernelsAndAtStartOnOld) {
  // Versions 20 and 15 take different start paths, yet each must produce the same rows, start the
  // service and remove it at unload.
  for (int major : {20, 15}) {
    KernelHost host(version(major));
    ASSERT_EQ(host.load(PALKERN_MODULE), kIOReturnSuccess) << major;
    std::vector<std::string> rows = host.rows();
    // The size is asserted first, so that the indexed loop below never reads past the end of
    // either vector.
    ASSERT_EQ(rows.size(), kPackageRows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], "init 0 " + kPackageRows[i]);
    EXPECT_NE(host.service("PalKernelService"), nullptr);
    // Clearing the rows here leaves only the rows that unload itself produces.
    host.clearRows();
    ASSERT_EQ(host.unload(), kIOReturnSuccess);
    rows = host.rows();
    ASSERT_EQ(rows.size(), kPackageRows.size());
    EXPECT_EQ(rows.front(), "cleanup 0 busDevice");
    EXPECT_EQ(rows.back(), "cleanup 0 debug");
    EXPECT_EQ(host.service("PalKernelService"), nullptr);
  }
}

TEST(PalkernModule, AFailingPackageStageIsLoggedOnceAndNoServiceStarts) {
  struct Case {
    int major;
    const char *line;
  } cases[] = {{20, "[palkern]  Warning: ./source/package/macosx/quarantine/macosxInitK:49 - start: unable to load "
                    "QV-PAL. status=-50352\n"},
               {15, "[palkern]  Warning: ./source/package/macosx/quarantine/macosxInitK:149 - start: unable to load "
                    "QV-PAL. status=-50352\n"}};
  for (const Case &c : cases) {
    KernelHost host(version(c.major));
    // "thread" is the seventh row, so rows 0 to 6 are the six successful inits plus the failing
    // init row itself; the undo starts at index 7.
    host.failRow(0, "thread", -50352);
    ASSERT_EQ(host.load(PALKERN_MODULE), kIOReturnSuccess);
    EXPECT_EQ(host.countLog("unable to load QV-PAL"), 1) << c.major;
    EXPECT_EQ(host.countLog(c.line), 1) << c.major;
    EXPECT_EQ(host.countLog("[palkern]  Warning: ./source/initcln/initcln:147 - MacOSX: Init kInitClnPackage: "
                            "thread: failed! status=-50352\n"),
              1);
    EXPECT_EQ(host.service("PalKernelService"), nullptr);
    // The rows before "thread" are undone newest first; its own cleanup is not run.
    std::vector<std::string> rows = host.rows();
    std::vector<std::string> undo(rows.begin() + 7, rows.end());
    EXPECT_EQ(undo, (std::vector<std::string>{"cleanup 0 sync", "cleanup 0 memory", "cleanup 0 timer",
                                              "cleanup 0 sysInfo", "cleanup 0 guid", "cleanup 0 debug"}));
    host.clearRows();
    // A load whose package stage failed leaves nothing for unload to clean up, so no rows appear.
    ASSERT_EQ(host.unload(), kIOReturnSuccess);
    EXPECT_TRUE(host.rows().empty());  // nothing loaded, nothing cleaned up
  }
}

TEST(PalkernModule, FirstProcessStageOnceEveryProcessStagePerOpen) {
  KernelHost host;
  ASSERT_EQ(host.load(PALKERN_MODULE), kIOReturnSuccess);
  IOService *provider = host.service("PalKernelService");
  ASSERT_NE(provider, nullptr);
  host.clearRows();
  SimTask a(10), b(11);
  // Only the first of the two opens runs stage 1, and only the last close undoes it; stage 2 runs
  // and is undone once per open.
  ASSERT_TRUE(a.open(provider));
  ASSERT_TRUE(b.open(provider));
  a.close();
  b.close();
  std::vector<std::string> rows = host.rows();
  EXPECT_EQ(count(rows, "init 1 bus"), 1);
  EXPECT_EQ(count(rows, "init 2 memory"), 2);
  EXPECT_EQ(count(rows, "init 2 syncProcess"), 2);
  EXPECT_EQ(count(rows, "cleanup 2 memory"), 2);
  EXPECT_EQ(count(rows, "cleanup 1 bus"), 1);
  EXPECT_EQ(rows.back(), "cleanup 1 bus");  // at B's close

  // A failing every-process row refuses the open and undoes the first stage.
  host.clearRows();
  host.takeLog();
  // With both tasks closed, a's open is once more the first, so stage 1 runs again and must be
  // undone when stage 2 fails, giving exactly one "cleanup 1 bus".
  host.failRow(2, "perProcTbl", -50352);
  EXPECT_FALSE(a.open(provider));
  rows = host.rows();
  EXPECT_EQ(count(rows, "cleanup 1 bus"), 1);
  EXPECT_EQ(host.countLog("[palkern]  Warning: ./source/package/macosx/quarantine/macosxInitK:233 - open: unable "
                          "to load QV-PAL. status=-50352\n"),
            1);
  EXPECT_FALSE(provider->isOpen(nullptr));
}

TEST(PalkernModule, AClientThatDiesIsClosed) {
  KernelHost host;
  ASSERT_EQ(host.load(PALKERN_MODULE), kIOReturnSuccess);
  IOService *provider = host.service("PalKernelService");
  SimTask a(12);
  ASSERT_TRUE(a.open(provider));
  host.clearRows();
  // Dying without a close still runs both the per-process cleanup and, because a was the only
  // client, the first-stage cleanup.
  a.die();
  EXPECT_EQ(count(host.rows(), "cleanup 2 syncProcess"), 1);
  EXPECT_EQ(count(host.rows(), "cleanup 1 bus"), 1);
}

}  // namespace
