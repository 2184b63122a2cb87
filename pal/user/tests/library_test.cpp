// The layer as a program sees it: through libpaluser.so, started by loading.
#include <gtest/gtest.h>

#include "pal/palGuid.h"
#include "pal/palSync.h"
#include "pal/palThread.h"
#include "pal/palTimer.h"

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
