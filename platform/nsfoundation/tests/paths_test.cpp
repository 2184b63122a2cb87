/*
 * Checks the path answer for each domain with HOME forced, the literal tilde form when expansion
 * is off, and the zero answers for an empty domain mask, an unsupported directory and a buffer too
 * small.
 */
#include "qv/platform/nsfoundation/qvns_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

TEST(NsPaths, ApplicationSupportOfEachDomain) {
  // A fixed HOME makes the user's path predictable and keeps the password database out of the
  // lookup.
  setenv("HOME", "/home/someone", 1);
  char buf[256];
  EXPECT_EQ(1u, qvnsSearchPathForDirectoriesInDomains(qvnsApplicationSupportDirectory, qvnsUserDomainMask, 1, buf,
                                                      sizeof buf));
  EXPECT_STREQ("/home/someone/Library/Application Support", buf);
  EXPECT_EQ(1u, qvnsSearchPathForDirectoriesInDomains(qvnsApplicationSupportDirectory, qvnsUserDomainMask, 0, buf,
                                                      sizeof buf));
  EXPECT_STREQ("~/Library/Application Support", buf);
  EXPECT_EQ(1u, qvnsSearchPathForDirectoriesInDomains(qvnsApplicationSupportDirectory, qvnsLocalDomainMask, 1, buf,
                                                      sizeof buf));
  EXPECT_STREQ("/Library/Application Support", buf);
  EXPECT_EQ(0u, qvnsSearchPathForDirectoriesInDomains(qvnsApplicationSupportDirectory, 0, 1, buf, sizeof buf));
  EXPECT_EQ(0u, qvnsSearchPathForDirectoriesInDomains(5, qvnsLocalDomainMask, 1, buf, sizeof buf));
  // Eight bytes cannot hold the 28-character local path plus its terminator, so nothing is copied
  // and the call answers 0.
  EXPECT_EQ(0u, qvnsSearchPathForDirectoriesInDomains(qvnsApplicationSupportDirectory, qvnsLocalDomainMask, 1, buf, 8));
}
