/*
 * Checks the string and vector containers: string assign, append and truncate, and vector append,
 * copy, reassign and resize, with no allocation failure reported.
 */
#include "qv/pal/palContainers.h"

#include <gtest/gtest.h>

TEST(PalContainers, StringAssignAppendTruncate) {
  tSSBasicString<char> s;
  EXPECT_STREQ("", s.c_str());
  EXPECT_EQ(0u, s.size());
  EXPECT_TRUE(s.assign("hello world", 5));  // up to count characters
  EXPECT_STREQ("hello", s.c_str());
  EXPECT_TRUE(s.assign("ab\0cd", 5));  // or to the first terminator
  EXPECT_STREQ("ab", s.c_str());
  std::string big(1000, 'x');
  EXPECT_TRUE(s.append(big.c_str()));
  // The two characters kept from "ab" plus the thousand appended give 1002.
  EXPECT_EQ(1002u, s.size());
  s.truncate(1);
  EXPECT_STREQ("a", s.c_str());
  EXPECT_FALSE(s.allocationFailed());
}

TEST(PalContainers, VectorGrowsCopiesAndResizes) {
  tSSVector<int> v;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(v.append(i));
  EXPECT_EQ(100u, v.size());
  EXPECT_EQ(99, v[99]);
  tSSVector<int> c(v);
  EXPECT_EQ(100u, c.size());
  EXPECT_EQ(42, c[42]);
  // Assigning an empty vector empties the copy while v keeps its 100 items.
  c = tSSVector<int>();
  EXPECT_EQ(0u, c.size());
  EXPECT_TRUE(v.resize(150));
  EXPECT_EQ(0, v[149]);  // new items are zero
  EXPECT_TRUE(v.resize(2));
  EXPECT_EQ(2u, v.size());
}
