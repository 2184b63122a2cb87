/*
 * Tests the plug-in's name-list, right-click-menu and info entry points through the Plugin table,
 * with the host double playing the environment and a VISA test installation supplying resources.
 * The installation and the shared plug-in are set up once per suite; each test gets a fresh
 * container holding class string, query expression and type class, and TearDown releases both apps
 * and compares the live host handle count with the one taken in SetUp. names() wraps the list call
 * and checks its shape, and finds() counts VISA find queries in the log to show when an answer
 * came from the cache. The menu tests run each case in a death-test child.
 */
#include "ioctl_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <set>
#include <string>
#include <vector>

#include <qv/testing/fixtures/visa/visa_test_env.h>

using namespace ioctltest;
namespace q = questra;

namespace {

// TEST0::1::INSTR, TEST0::2::INSTR and TEST1::5::INSTR are present; "dmm"
// names a present one, "ghost" an absent one.
const char *const kConfig =
    "[ALIASES]\n"
    "NumAliases=2\n"
    "Alias0=\"'dmm','TEST0::1::INSTR'\"\n"
    "Alias1=\"'ghost','TEST0::7::INSTR'\"\n";

// kNoUrlApp is never given a target URL, so it stands for an app whose URL read fails; kLoopApp
// gets a loopback address.
constexpr uint32_t kLocalApp = 1, kRemoteApp = 2, kNoUrlApp = 3, kLoopApp = 4;

class IoCtl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    visatest::layoutInstallation(true, kConfig);
    // Created once and never deleted, so the loaded plug-in and its caches persist across every
    // test of the suite and of IoCtlMenu.
    if (!plugin) plugin = new Plugin;
    q::setTargetURL(kLocalApp, "");
    q::setTargetURL(kRemoteApp, "lab-pc.example");
    q::setTargetURL(kLoopApp, "127.0.0.1");
  }
  void SetUp() override {
    ASSERT_TRUE(plugin->handle) << dlerror();
    ctl = q::newContainer();
    q::setText(ctl, "classString", "?*INSTR");
    q::setText(ctl, "visaQueryExpr", "?*");
    q::setText(ctl, "typeClass", "Instr");
    // Each test starts with no open sessions for the local app, and the handle count after this
    // setup is the baseline that TearDown checks against.
    q::setOpenSessions(kLocalApp, {});
    live = q::liveHandles();
  }
  void TearDown() override {
    // Both apps are released before the leak check, so anything the plug-in holds for them must be
    // freed by then.
    plugin->releaseApp(kLocalApp);
    plugin->releaseApp(kRemoteApp);
    q::deleteContainer(ctl);
    EXPECT_EQ(q::liveHandles(), live) << "handles leaked";
  }

  // The names of a list request (the two trailing slots checked and dropped).
  std::vector<std::string> names(uint32_t app = kLocalApp, int32_t reason = 0, int32_t *result = nullptr) {
    // Non-zero sentinels: a failing call must reset them to 0 and null, which the r != 0 branch
    // checks.
    uint64_t count = 99;
    UHandle list = reinterpret_cast<UHandle>(1);
    int32_t r = plugin->names(app, nullptr, &count, &list, ctl, reason);
    if (result) *result = r;
    std::vector<std::string> out;
    if (r != 0) {
      EXPECT_EQ(list, nullptr);
      EXPECT_EQ(count, 0u);
      return out;
    }
    q::ListView v = q::view(list);
    EXPECT_EQ(static_cast<uint64_t>(v.count), count);
    // A list is either one slot with id 3 (empty) or the names followed by a slot with id
    // 0xFFFFFFFF and one with id 3; only the slots before those two are returned, and their marks
    // are appended to lastMarks.
    if (v.count == 1) {
      EXPECT_EQ(v.slots[0].id, 3);
    } else {
      EXPECT_GE(v.count, 3);
      EXPECT_EQ(v.slots[v.count - 2].id, 0xFFFFFFFF);
      EXPECT_EQ(v.slots[v.count - 1].id, 3);
      for (int i = 0; i < v.count - 2; ++i) {
        out.push_back(v.slots[i].n);
        lastMarks.push_back(v.slots[i].g);
      }
    }
    q::disposeList(list);
    return out;
  }
  // Each VISA find the plug-in issues logs one "find " line, so a difference of this count between
  // two points is the number of queries made in between.
  int finds() { return visatest::countLines(visatest::carriolLog(), "find "); }

  static Plugin *plugin;
  q::Container *ctl = nullptr;
  long live = 0;
  std::vector<int64_t> lastMarks;
};
Plugin *IoCtl::plugin = nullptr;

using Names = std::vector<std::string>;

// Mode 18 lists the present aliases plus the resources no alias names (TEST0::1 appears only as
// dmm); 0x14 and 0x11 also list the absent alias ghost; 0x10 lists raw resources only, including
// TEST0::7 that ghost points at.
TEST_F(IoCtl, ModesSelectResourcesAndAliases) {
  struct Case {
    uint32_t mode;
    Names expect;
  } cases[] = {
      {18, {"TEST0::2::INSTR", "TEST1::5::INSTR", "dmm"}},
      {2, {"dmm"}},
      {0x14, {"TEST0::2::INSTR", "TEST1::5::INSTR", "dmm", "ghost"}},
      {0x11, {"TEST0::2::INSTR", "TEST1::5::INSTR", "dmm", "ghost"}},
      {0x10, {"TEST0::1::INSTR", "TEST0::2::INSTR", "TEST0::7::INSTR", "TEST1::5::INSTR"}},
  };
  for (const auto &c : cases) {
    q::setU32(ctl, "visaRsrcMode", c.mode);
    EXPECT_EQ(names(), c.expect) << "mode " << c.mode;
  }
  // Without the attribute the mode is 18.
  q::remove(ctl, "visaRsrcMode");
  EXPECT_EQ(names(), (Names{"TEST0::2::INSTR", "TEST1::5::INSTR", "dmm"}));
}

// Plain expressions are matched against the result of one shared "?*" query, so two different ones
// cost a single find; only an expression with an attribute part is sent to VISA as its own query.
TEST_F(IoCtl, ExpressionFiltersTheSharedQuery) {
  const int before = finds();
  q::setText(ctl, "visaQueryExpr", "TEST1?*");
  EXPECT_EQ(names(), Names{"TEST1::5::INSTR"});
  // A second control with another plain expression shares the "?*" query.
  q::setText(ctl, "visaQueryExpr", "TEST0::2?*");
  EXPECT_EQ(names(), Names{"TEST0::2::INSTR"});
  EXPECT_EQ(finds() - before, 1) << "one query for both controls";
  // An attribute part gets a query of its own.
  q::setText(ctl, "visaQueryExpr", "?*INSTR{VI_ATTR_INTF_NUM==0}");
  names();
  EXPECT_EQ(finds() - before, 2);
  auto log = visatest::carriolLog();
  EXPECT_EQ(visatest::countLines(log, "find TEST"), 0) << "plain expressions are never queried as such";
}

// Reason 0 answers from the cache; reason 1 forces a new query.
TEST_F(IoCtl, CachedUntilRefreshOrConfigurationChange) {
  names();
  const int before = finds();
  names();
  EXPECT_EQ(finds(), before) << "second request answered from the cache";
  names(kLocalApp, 1);
  EXPECT_GT(finds(), before) << "reason 1 refreshes";

  // The configuration file changes (its time, in whole seconds): the next
  // plain request asks VISA again.
  const int afterRefresh = finds();
  // Five seconds ahead, because the configuration time is compared in whole seconds and an edit
  // within the same second would go unseen.
  struct utimbuf t{time(nullptr) + 5, time(nullptr) + 5};
  ASSERT_EQ(utime("/Library/Preferences/QVvisa/visaconf.ini", &t), 0);
  names();
  EXPECT_GT(finds(), afterRefresh);
}

TEST_F(IoCtl, OpenSessionsAreListedOnceAndMarked) {
  q::setOpenSessions(kLocalApp, {"TEST0::2::INSTR", "ASRL9::INSTR", std::string(300, 'x')});
  Names got = names();
  // Open sessions are merged with the found resources, sorted and listed once (TEST0::2 appears a
  // single time), and the 300-character name is cut to 255.
  EXPECT_EQ(got, (Names{"ASRL9::INSTR", "TEST0::2::INSTR", "TEST1::5::INSTR", "dmm", std::string(255, 'x')}));
  // Open sessions are marked 1123 and found-only resources -1.
  EXPECT_EQ(lastMarks, (std::vector<int64_t>{1123, 1123, -1, -1, 1123}));
  // The environment answering 2 ends the request with 2.
  q::setOpenSessions(kLocalApp, {}, 2);
  int32_t r = 0;
  names(kLocalApp, 0, &r);
  EXPECT_EQ(r, 2);
}

// A remote target is never queried: only its open sessions are listed, and finds() stays
// unchanged.
TEST_F(IoCtl, RemoteTargetListsOnlyOpenSessions) {
  q::setOpenSessions(kRemoteApp, {"TCPIP::b::INSTR", "GPIB0::3::INSTR"});
  const int before = finds();
  EXPECT_EQ(names(kRemoteApp), (Names{"GPIB0::3::INSTR", "TCPIP::b::INSTR"}));
  EXPECT_EQ(finds(), before);
  q::setOpenSessions(kRemoteApp, {});
  EXPECT_TRUE(names(kRemoteApp).empty()) << "an empty list is one slot with id 3";
}

TEST_F(IoCtl, RequestErrors) {
  int32_t r = 0;
  names(kNoUrlApp, 0, &r);
  EXPECT_EQ(r, 7) << "no target URL";
  q::setText(ctl, "classString", std::string(256, 'A'));
  names(kLocalApp, 0, &r);
  EXPECT_EQ(r, 7) << "classString too long";
  q::setText(ctl, "classString", "?*INSTR");
  // A query expression that is too long or unreadable falls back to classString.
  q::setText(ctl, "visaQueryExpr", std::string(1024, 'T'));
  EXPECT_EQ(names().size(), 3u);
  q::remove(ctl, "visaQueryExpr");
  EXPECT_EQ(names().size(), 3u);
  // Every allocation failing in turn: 7 for the target URL and class
  // string reads, 6 for the list and name handles, and nothing leaks.
  q::setOpenSessions(kLocalApp, {"ASRL1::INSTR"});
  std::set<int32_t> seen;
  // Allocation n fails for n from 1 to 19, reaching every allocation of the request; the set shows
  // only success, 6 or 7 come back.
  for (long n = 1; n < 20; ++n) {
    q::failAllocationsAfter(n);
    names(kLocalApp, 0, &r);
    q::failAllocationsAfter(0);
    seen.insert(r);
  }
  EXPECT_EQ(seen, (std::set<int32_t>{0, 6, 7}));
  uint64_t count = 0;
  // A null list pointer is rejected with 1.
  EXPECT_EQ(plugin->names(kLocalApp, nullptr, &count, nullptr, ctl, 0), 1);
}

// Reason 2 rebuilds visaQueryExpr from prefix, interface and attribute: "" + "TEST1" + "::?*"
// gives "TEST1::?*".
TEST_F(IoCtl, Reason2RecomposesTheExpression) {
  q::setText(ctl, "visaQueryIntf", "TEST1");
  q::setText(ctl, "visaQueryAttr", "::?*");
  q::setText(ctl, "visaQueryPrefix", "");
  uint64_t count = 5;
  UHandle list = nullptr;
  // No cache entry for the target yet: the expression is updated, no list.
  EXPECT_EQ(plugin->names(kLocalApp, nullptr, &count, &list, ctl, 2), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(q::text(ctl, "visaQueryExpr"), "TEST1::?*");
  EXPECT_EQ(names(), Names{"TEST1::5::INSTR"});
  // "?*" as interface, or another class: the class string is the middle.
  q::setText(ctl, "visaQueryIntf", "?*");
  q::setText(ctl, "visaQueryAttr", "");
  EXPECT_EQ(names(kLocalApp, 2), (Names{"TEST0::2::INSTR", "TEST1::5::INSTR", "dmm"}));
  EXPECT_EQ(q::text(ctl, "visaQueryExpr"), "?*INSTR");
}

TEST_F(IoCtl, GetInfoTellsLocalTargets) {
  struct Case {
    uint32_t app;
    int32_t kind;
    int32_t expect;
  } cases[] = {{kLocalApp, 1, 0}, {kLoopApp, 1, 0}, {kRemoteApp, 1, 4}, {kNoUrlApp, 1, 7}, {kLocalApp, 2, 4}};
  q::setTargetURL(5, "localhost");
  q::setTargetURL(6, "LOCALHOST");
  EXPECT_EQ(plugin->info(5, nullptr, nullptr, nullptr, 1), 0);
  // localhost is matched case-sensitively, so LOCALHOST counts as remote and answers 4.
  EXPECT_EQ(plugin->info(6, nullptr, nullptr, nullptr, 1), 4) << "exact comparison";
  for (const auto &c : cases) EXPECT_EQ(plugin->info(c.app, nullptr, nullptr, nullptr, c.kind), c.expect);
}

// The filter file is looked up once per process: each menu case runs in a
// fresh process of its own.
class IoCtlMenu : public IoCtl {
 protected:
  void SetUp() override {
    // The threadsafe style reruns the test binary for each EXPECT_EXIT, so the child loads the
    // plug-in afresh and looks up the filter file anew.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    IoCtl::SetUp();
  }
  // Exit code: the result * 16 + item count (15 when no menu was made).
  [[noreturn]] void menuAndExit(int32_t flags, bool expectRtContext) {
    UHandle menu = nullptr;
    int32_t r = plugin->menu(kRemoteApp, nullptr, nullptr, ctl, nullptr, flags, &menu);
    int items = 15;
    if (menu) {
      q::ListView v = q::view(menu);
      items = v.count;
      if (v.count == 1 && v.slots[0].id != 4) _exit(99);
      if (v.size < 16) _exit(98);
      q::disposeList(menu);
    }
    if ((q::u32(ctl, "isRTContext") == 1) != expectRtContext) _exit(97);
    _exit(r * 16 + items);
  }
};

TEST_F(IoCtlMenu, WithoutFilterFileTheMenuIsEmpty) {
  EXPECT_EXIT(menuAndExit(2, false), ::testing::ExitedWithCode(0 * 16 + 0), "");
}

TEST_F(IoCtlMenu, WithFilterFileOneItemAndTheContext) {
  visatest::writeFile("/Library/Application Support/Corvane/QV-VISA/Questra/8.0/VisaKwFilter.rsc", "");
  EXPECT_EXIT(menuAndExit(8, true), ::testing::ExitedWithCode(0 * 16 + 1), "");
  EXPECT_EXIT(menuAndExit(3, false), ::testing::ExitedWithCode(0 * 16 + 15), "") << "bit 0 set: no menu";
  EXPECT_EXIT(menuAndExit(4, false), ::testing::ExitedWithCode(0 * 16 + 15), "") << "bits 1 and 3 clear";
  q::setText(ctl, "typeClass", "EventX");
  EXPECT_EXIT(menuAndExit(2, false), ::testing::ExitedWithCode(0 * 16 + 15), "") << "event classes get none";
  q::setText(ctl, "typeClass", std::string(256, 'c'));
  EXPECT_EXIT(menuAndExit(2, false), ::testing::ExitedWithCode(1 * 16 + 15), "");
  // The second allocation fails, the menu handle, so the call returns 6 with no menu.
  q::failAllocationsAfter(2);  // the class read, then the menu
  q::setText(ctl, "typeClass", "Instr");
  EXPECT_EXIT(menuAndExit(2, false), ::testing::ExitedWithCode(6 * 16 + 15), "") << "menu handle not allocated";
  q::failAllocationsAfter(0);
  // A null menu out pointer is rejected with 1.
  EXPECT_EQ(plugin->menu(kRemoteApp, nullptr, nullptr, ctl, nullptr, 2, nullptr), 1);
}

}  // namespace
