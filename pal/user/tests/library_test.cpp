// The layer as a program sees it: through libpaluser.so, started by loading.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "qv/pal/palLib.h"

#include "qv/pal/palGuid.h"
#include "qv/pal/palSync.h"
#include "qv/pal/palThread.h"
#include "qv/pal/palTimer.h"

extern "C" void paluser(void);

namespace {
intptr_t addOne(void *data) { return intptr_t(data) + 1; }
}  // namespace

TEST(PalLibrary, FlatInterfaceThroughTheSharedLibrary) {
  paluser();
  int32_t st = 0;
  iSync *m = iSync_openMutex(0, nullptr, nullptr, &st);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(1u, iSync_acquire(m, 0, &st));
  iSync_release(m, &st);
  iSync_close(m, &st);

  iThreadController *c = tThreadControllerFactory_create(addOne, (void *)41, 0, 0, 0, &st);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(42, iThreadController_join(c, &st));
  tThreadControllerFactory_destroy(c, &st);

  tSSGUID g = tSSGUID_generateGUID(&st);
  char text[37];
  EXPECT_EQ(36, tSSGUID_toString(&g, text, &st));
  EXPECT_EQ(2000u, tTimerConvert(2, kTimerSecond, kTimerMillisecond, &st));
  EXPECT_EQ(0, st);
}

// A user library reports its start-up result while it loads: an error fails
// the load and unloads it again, and the next load starts clean; an error
// reported outside any load ends the process.
TEST(PalLibrary, LoadingLibrariesReportTheirStartUp) {
  paluser();
  const std::string url = std::string("palltp://localhost/") + LOADCLIENT_MODULE;
  iLib::tParamLoad load{1, url.c_str(), 0};
  struct Case {
    const char *reported;
    int32_t status;
  } cases[] = {{"-7777", -50258}, {"0", 0}, {"5", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reported);
    setenv("QVTEST_LOAD_STATUS", c.reported, 1);
    int32_t st = 0;
    iLib *lib = libLoad(load, &st);
    EXPECT_EQ(c.status, st);
    EXPECT_EQ(c.status < 0, lib == nullptr);
    // A failed library is gone again: loading it anew runs its start-up.
    EXPECT_EQ(c.status < 0, dlopen(LOADCLIENT_MODULE, RTLD_NOW | RTLD_NOLOAD) == nullptr);
    if (lib) libUnload(lib, &st);
    EXPECT_EQ(c.status, st);
  }
  unsetenv("QVTEST_LOAD_STATUS");
  libSetSSPackageClientLoadStatus(0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(libSetSSPackageClientLoadStatus(-50258), "");
}
