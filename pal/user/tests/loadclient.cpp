// A library that reports the start-up result named by QVTEST_LOAD_STATUS
// while it is being loaded.
#include <stdlib.h>

#include "qv/pal/palLib.h"

namespace {
struct Report {
  Report() {
    if (const char *s = getenv("QVTEST_LOAD_STATUS")) libSetSSPackageClientLoadStatus(int32_t(atoi(s)));
  }
} gReport;
}  // namespace
