// viFindRsrc with an attribute expression in braces: the carriol matches the
// regular-expression part and asks visaMatchAttrExpr, which opens each
// candidate for a moment and reads the attributes the expression names.
#include "io_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace iotest {
namespace {

using Names = std::vector<std::string>;

// One search expression, the status viFindRsrc must return, and the names it must list.
struct FindCase {
  const char *expr;
  ViStatus expected;
  Names found;  // in any order
};

class FindAttrTest : public IoTest, public ::testing::WithParamInterface<FindCase> {};

// The first match comes back in desc, and the remaining count-1 matches come from viFindNext. Both
// lists are sorted before they are compared, because the order is not fixed.
TEST_P(FindAttrTest, ReturnsTheMatchingSubset) {
  const FindCase &c = GetParam();
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char desc[256] = "";
  EXPECT_EQ(viFindRsrc(rm_, c.expr, &list, &count, desc), c.expected) << c.expr;
  Names found;
  // The list is only read and closed when the search succeeded.
  if (c.expected == VI_SUCCESS) {
    found.push_back(desc);
    for (ViUInt32 i = 1; i < count; ++i) {
      EXPECT_EQ(viFindNext(list, desc), VI_SUCCESS);
      found.push_back(desc);
    }
    viClose(list);
  }
  Names expected = c.found;
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected) << c.expr;
}

// The four resources of the carriol, in the order its FindRsrc tries them.
const Names kAll{"IOTEST0::FULL::INSTR", "IOTEST1::NOEX::INSTR", "IOTEST2::EXONLY::INSTR", "IOTEST0::BARE::INSTR"};

// The carriol's level is n*10, giving 0, 10, 20 and 0, so "> 5" keeps NOEX and EXONLY. Its signed
// value is -n, giving 0, -1, -2 and 0, so "< -1" keeps EXONLY. An unknown name makes its term
// false, so "||" still matches through the other term. A type mismatch or broken syntax makes the
// whole search fail with VI_ERROR_INV_EXPR. Lowercase names still match.
INSTANTIATE_TEST_SUITE_P(
    Table, FindAttrTest,
    ::testing::Values(
        FindCase{"IOTEST?*INSTR", VI_SUCCESS, kAll},
        FindCase{"IOTEST?*INSTR{VI_ATTR_INTF_NUM == 0}", VI_SUCCESS, {"IOTEST0::FULL::INSTR", "IOTEST0::BARE::INSTR"}},
        FindCase{"iotest?*instr{vi_attr_intf_num != 0}", VI_SUCCESS,
                 {"IOTEST1::NOEX::INSTR", "IOTEST2::EXONLY::INSTR"}},
        FindCase{"?*{VI_ATTR_INTF_TYPE == 42 && VI_ATTR_INTF_NUM >= 2}", VI_SUCCESS, {"IOTEST2::EXONLY::INSTR"}},
        // names only the carriol knows, through its callback
        FindCase{"IOTEST?*{VI_ATTR_IOTEST_LEVEL > 5}", VI_SUCCESS,
                 {"IOTEST1::NOEX::INSTR", "IOTEST2::EXONLY::INSTR"}},
        FindCase{"IOTEST?*{VI_ATTR_IOTEST_SIGNED < -1}", VI_SUCCESS, {"IOTEST2::EXONLY::INSTR"}},
        FindCase{"IOTEST?*{VI_ATTR_IOTEST_KIND == \"BARE\"}", VI_SUCCESS, {"IOTEST0::BARE::INSTR"}},
        FindCase{"IOTEST?*{VI_ATTR_RSRC_NAME != \"IOTEST0::FULL::INSTR\"}", VI_SUCCESS,
                 {"IOTEST1::NOEX::INSTR", "IOTEST2::EXONLY::INSTR", "IOTEST0::BARE::INSTR"}},
        FindCase{"IOTEST?*{!(VI_ATTR_INTF_NUM == 1) && VI_ATTR_INTF_TYPE == 42}", VI_SUCCESS,
                 {"IOTEST0::FULL::INSTR", "IOTEST2::EXONLY::INSTR", "IOTEST0::BARE::INSTR"}},
        FindCase{"IOTEST?*{VI_ATTR_NO_SUCH == 1 || VI_ATTR_INTF_NUM == 0}", VI_SUCCESS,
                 {"IOTEST0::FULL::INSTR", "IOTEST0::BARE::INSTR"}},
        // an unsigned attribute against -1, the largest 64-bit number
        FindCase{"IOTEST?*{VI_ATTR_INTF_NUM > -1}", VI_ERROR_RSRC_NFOUND, {}},
        FindCase{"IOTEST?*{VI_ATTR_NO_SUCH == 1}", VI_ERROR_RSRC_NFOUND, {}},
        FindCase{"IOTEST?*{VI_ATTR_IOTEST_ODD == 1}", VI_ERROR_RSRC_NFOUND, {}},
        FindCase{"IOTEST?*{ }", VI_ERROR_RSRC_NFOUND, {}},
        FindCase{"IOTEST?*{VI_ATTR_RSRC_NAME == 5}", VI_ERROR_INV_EXPR, {}},
        FindCase{"IOTEST?*{VI_ATTR_INTF_NUM == \"0\"}", VI_ERROR_INV_EXPR, {}},
        FindCase{"IOTEST?*{VI_ATTR_INTF_NUM = 0}", VI_ERROR_INV_EXPR, {}},
        FindCase{"IOTEST?*{VI_ATTR_INTF_NUM == 0", VI_ERROR_INV_EXPR, {}}));

// Only NOEX matches, yet the log shows each of the four resources opened once and closed once for
// the attribute check.
TEST_F(IoTest, EachCandidateIsOpenedAndClosedOnceForTheMatch) {
  ViFindList list = VI_NULL;
  char desc[256];
  ASSERT_EQ(viFindRsrc(rm_, "IOTEST?*{VI_ATTR_INTF_NUM == 1}", &list, nullptr, desc), VI_SUCCESS);
  EXPECT_STREQ(desc, "IOTEST1::NOEX::INSTR");
  viClose(list);
  std::vector<std::string> opens, closes;
  for (const std::string &line : Log()) {
    if (line.rfind("Open ", 0) == 0) opens.push_back(line.substr(5));
    // The find list's own close is logged without a resource name, so it is left out.
    if (line.rfind("Close ", 0) == 0 && line != "Close findlist") closes.push_back(line.substr(6));
  }
  Names all = kAll;
  std::sort(all.begin(), all.end());
  std::sort(opens.begin(), opens.end());
  std::sort(closes.begin(), closes.end());
  EXPECT_EQ(opens, all);
  EXPECT_EQ(closes, all);
}

}  // namespace
}  // namespace iotest
