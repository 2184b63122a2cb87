// The settings store of the user library: every entry point answers -50256
// and leaves an error already in the status in place.
#include <gtest/gtest.h>

#include "qv/pal/palStatus.h"
#include "qv/pal/user/palSettings.h"

namespace {

TEST(Settings, StoreRoundTripIsRefusedAndKeepsEarlierErrors) {
  for (int32_t before : {0, 5, -7}) {
    SCOPED_TRACE(before);
    const int32_t expected = before < 0 ? before : int32_t(kPalErrNotSupported);
    int32_t st = before;
    _setRegistry("qvpal", "heapCheck", 42u, st);
    EXPECT_EQ(st, expected);
    st = before;
    _setRegistry("qvpal", "debugLevel", tDebugPriority(20), st);
    EXPECT_EQ(st, expected);
    st = before;
    uint32_t value = 99;
    _getRegistry("qvpal", "heapCheck", value, st);
    EXPECT_EQ(st, expected);
    EXPECT_EQ(value, 99u);  // nothing stored, nothing read back
    st = before;
    nQVPAL170::setHeapCheckInterval(1000, st);
    EXPECT_EQ(st, expected);
    st = before;
    EXPECT_EQ(nQVPAL170::getHeapCheckInterval(st), 0u);
    EXPECT_EQ(st, expected);
  }
}

}  // namespace
