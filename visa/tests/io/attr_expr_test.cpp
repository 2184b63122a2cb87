/*
 * Tests the attribute-expression evaluator and its helpers. Evaluate takes the text after '{',
 * ending with a newline, together with a table of named values. It returns 1 for true, 0 for false
 * and -1 for a type or syntax error. A parameterised table covers operators and precedence,
 * unsigned/signed comparison, number and string constants, absent names, mismatches and malformed
 * text. Separate tests cover the nesting limit, prefixes and byte noise that must not crash, name
 * collection by ReferencedNames, the built-in name lookup, and the width, sign and kind rules for
 * raw attribute types.
 */
#include "attr_expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvvisa::attrexpr {
namespace {

// A GPIB resource on interface 0 at primary address 7.
std::vector<AttrValue> Table() {
    // Each row holds a name, a kind, a number and a string. Because the first row for a name wins,
    // "VI_ATTR_INTF_NUM == 0" is true even though a later row holds 9.
    return {
        {"VI_ATTR_INTF_NUM", ValueKind::Unsigned, 0, ""},
        {"VI_ATTR_INTF_TYPE", ValueKind::Unsigned, 1, ""},
        {"VI_ATTR_GPIB_PRIMARY_ADDR", ValueKind::Unsigned, 7, ""},
        {"VI_ATTR_SIGNED", ValueKind::Signed, -5, ""},
        {"VI_ATTR_RSRC_NAME", ValueKind::String, 0, "GPIB0::7::INSTR"},
        {"VI_ATTR_INTF_NUM", ValueKind::Unsigned, 9, ""},  // duplicate: first wins
    };
}

struct Case {
    // The test appends the terminating newline itself, so a body that already ends in "\n" ends up
    // with two and must fail.
    const char* body;  // text after '{', without the closing brace
    // 1 means true, 0 false, -1 error.
    int expected;
};

class EvaluateTest : public ::testing::TestWithParam<Case> {};

TEST_P(EvaluateTest, Evaluates) {
    const Case& c = GetParam();
    const std::string body = std::string(c.body) + "\n";
    EXPECT_EQ(Evaluate(body, Table()), c.expected) << c.body;
}

// && binds tighter than ||. Under that rule "INTF_NUM == 0 || INTF_NUM == 2 && INTF_TYPE == 9" is
// true || (false && false) = 1, whereas left-to-right grouping would give 0. Octal 010 is 8, so it
// does not equal 7. In 32 bits, 4294967291 wraps to -5.
INSTANTIATE_TEST_SUITE_P(
    Table, EvaluateTest,
    ::testing::Values(
        // comparisons and operators
        Case{"VI_ATTR_INTF_NUM == 0", 1}, Case{"VI_ATTR_INTF_NUM != 0", 0},
        Case{"vi_attr_intf_num == 0", 1},  // names compare without case
        Case{"VI_ATTR_GPIB_PRIMARY_ADDR > 5", 1}, Case{"VI_ATTR_GPIB_PRIMARY_ADDR < 7", 0},
        Case{"VI_ATTR_GPIB_PRIMARY_ADDR <= 7", 1}, Case{"VI_ATTR_GPIB_PRIMARY_ADDR >= 8", 0},
        Case{"VI_ATTR_INTF_NUM == 0 && VI_ATTR_GPIB_PRIMARY_ADDR > 5", 1},
        Case{"VI_ATTR_INTF_NUM == 1 || VI_ATTR_GPIB_PRIMARY_ADDR == 7", 1},
        Case{"VI_ATTR_INTF_NUM == 1 || VI_ATTR_INTF_NUM == 2 && VI_ATTR_INTF_TYPE == 1", 0},
        Case{"VI_ATTR_INTF_NUM == 0 || VI_ATTR_INTF_NUM == 2 && VI_ATTR_INTF_TYPE == 9", 1},
        Case{"!(VI_ATTR_INTF_NUM == 1) && VI_ATTR_INTF_TYPE == 1", 1},
        Case{"!VI_ATTR_INTF_NUM == 0 && VI_ATTR_INTF_TYPE == 1", 0},
        Case{"!!(VI_ATTR_INTF_NUM == 0)", 1},
        Case{"((VI_ATTR_INTF_NUM == 0))", 1},
        // unsigned against -1: -1 is the largest 64-bit number
        Case{"VI_ATTR_INTF_NUM > -1", 0}, Case{"VI_ATTR_INTF_NUM < -1", 1},
        Case{"VI_ATTR_SIGNED < 0", 1}, Case{"VI_ATTR_SIGNED == -5", 1}, Case{"VI_ATTR_SIGNED > -1", 0},
        // number constants: strtol with base 0, then 32 bits
        Case{"VI_ATTR_GPIB_PRIMARY_ADDR == 07", 1}, Case{"VI_ATTR_GPIB_PRIMARY_ADDR == 0x7", 1},
        Case{"VI_ATTR_GPIB_PRIMARY_ADDR == 0X07", 1}, Case{"VI_ATTR_GPIB_PRIMARY_ADDR == 010", 0},
        Case{"VI_ATTR_SIGNED == 4294967291", 1},  // wraps to -5
        // strings: exact, case matters
        Case{"VI_ATTR_RSRC_NAME == \"GPIB0::7::INSTR\"", 1},
        Case{"VI_ATTR_RSRC_NAME == \"gpib0::7::instr\"", 0},
        Case{"VI_ATTR_RSRC_NAME != \"X\"", 1}, Case{"VI_ATTR_RSRC_NAME != \"GPIB0::7::INSTR\"", 0},
        // names absent from the table compare false, with no type check
        Case{"VI_ATTR_NO_SUCH == 1 || VI_ATTR_INTF_NUM == 0", 1}, Case{"VI_ATTR_NO_SUCH == \"x\"", 0},
        Case{"VI_ATTR_NO_SUCH != 1", 0},
        // type mismatches
        Case{"VI_ATTR_RSRC_NAME == 5", -1}, Case{"VI_ATTR_INTF_NUM == \"0\"", -1},
        Case{"VI_ATTR_RSRC_NAME == \"X\" || VI_ATTR_INTF_NUM == \"0\"", -1},
        // syntax errors
        Case{"VI_ATTR_INTF_NUM = 0", -1}, Case{"", -1}, Case{" ", -1},
        Case{"VI_ATTR_INTF_NUM", -1}, Case{"VI_ATTR_INTF_NUM ==", -1}, Case{"0 == VI_ATTR_INTF_NUM", -1},
        Case{"VI_ATTR_RSRC_NAME < \"A\"", -1}, Case{"VI_ATTR_RSRC_NAME == \"\"", -1},
        Case{"VI_ATTR_RSRC_NAME == \"open", -1}, Case{"(VI_ATTR_INTF_NUM == 0", -1},
        Case{"VI_ATTR_INTF_NUM == 0)", -1}, Case{"VI_ATTR_INTF_NUM == 0 &&", -1},
        Case{"VI_ATTR_INTF_NUM == 0 & VI_ATTR_INTF_TYPE == 1", -1},
        Case{"VI_ATTR_INTF_NUM == 0 | VI_ATTR_INTF_TYPE == 1", -1},
        Case{"VI_ATTR_INTF_NUM == -0x1", -1}, Case{"VI_ATTR_INTF_NUM == 0x", -1},
        Case{"VI_ATTR_INTF_NUM == 0}", -1}, Case{"VI_ATTR_INTF_NUM == 0\n", -1},
        Case{"VI_ATTR_INTF_NUM == \xC3\xA9", -1}, Case{"VI_ATTR_INTF_NUM\t==\t0", 1}));

// The quoted constant contains ||, } and (, yet it is matched as one token against the whole
// stored value.
TEST(EvaluateTest, EveryStringValueIsComparedWholly) {
    // A string token may hold blanks, operators and braces.
    std::vector<AttrValue> t{{"VI_ATTR_X", ValueKind::String, 0, "a || b } ("}};
    EXPECT_EQ(Evaluate("VI_ATTR_X == \"a || b } (\"\n", t), 1);
}

// Nesting past kMaxNesting, whether by parentheses or by 200000 '!' signs, is rejected with -1
// instead of recursing without bound. Depth 100 stays within the limit and still evaluates
// normally.
TEST(EvaluateTest, DeepNestingIsRefusedNotOverflowed) {
    const int n = kMaxNesting + 10;
    std::string body(static_cast<std::size_t>(n), '(');
    body += "VI_ATTR_INTF_NUM == 0" + std::string(static_cast<std::size_t>(n), ')') + "\n";
    EXPECT_EQ(Evaluate(body, Table()), -1);
    EXPECT_EQ(Evaluate(std::string(200000, '!') + "VI_ATTR_INTF_NUM == 1\n", Table()), -1);

    std::string ok(100, '(');
    ok += "VI_ATTR_INTF_NUM == 0" + std::string(100, ')') + "\n";
    EXPECT_EQ(Evaluate(ok, Table()), 1);
}

TEST(EvaluateTest, MalformedInputNeverCrashes) {
    // Fuzz-style: every prefix of a few expressions, and a byte soup.
    const std::string samples[] = {
        "!(VI_ATTR_INTF_NUM == 1) && VI_ATTR_RSRC_NAME != \"X\" || VI_ATTR_SIGNED >= -0x10\n",
        "((((\"\"\"==!=<=>=||&&\n",
    };
    for (const std::string& s : samples)
        for (std::size_t i = 0; i <= s.size(); ++i) {
            // Every prefix, from empty up to the full text, is tried. Most are unterminated, but
            // the only acceptable results are -1, 0 or 1.
            const int r = Evaluate(std::string_view(s).substr(0, i), Table());
            EXPECT_TRUE(r == -1 || r == 0 || r == 1);
        }
    std::string soup;
    for (int i = 0; i < 4096; ++i) soup.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    // The generated bytes do not form a valid expression, so the result must be an error rather
    // than a crash or a value.
    EXPECT_EQ(Evaluate(soup, Table()), -1);
}

TEST(ReferencedNamesTest, CollectsNamesAfterTheBrace) {
    // Only upper-case VI_ATTR_ names after the '{' are collected. A name found inside a longer
    // word ("XVI_ATTR_A") yields the part from VI_ATTR_ on, and the 308-character name is left out
    // while the names around it are kept.
    EXPECT_EQ(ReferencedNames("VI_ATTR_X?*{VI_ATTR_INTF_NUM==0&&VI_ATTR_Y_2>1||vi_attr_z==0}"),
              (std::vector<std::string>{"VI_ATTR_INTF_NUM", "VI_ATTR_Y_2"}));
    EXPECT_TRUE(ReferencedNames("?*INSTR").empty());
    EXPECT_TRUE(ReferencedNames("?*{ }").empty());
    EXPECT_EQ(ReferencedNames("?*{XVI_ATTR_A == 1}"), (std::vector<std::string>{"VI_ATTR_A"}));
    const std::string longName = "VI_ATTR_" + std::string(300, 'A');
    EXPECT_EQ(ReferencedNames("?*{" + longName + "==1 || VI_ATTR_B == 2}"),
              (std::vector<std::string>{"VI_ATTR_B"}));
}

// Lookup ignores case, as the lower-case row shows, and returns both the attribute code and its
// type.
TEST(BuiltinTest, ResolvesLibraryNamesWithTheirTypes) {
    struct Row {
        const char* name;
        std::uint32_t attr;
        std::uint16_t type;
    } rows[] = {
        {"VI_ATTR_RSRC_SPEC_VERSION", 0x3FFF0170u, kTypeUInt32},
        {"VI_ATTR_RSRC_IMPL_VERSION", 0x3FFF0003u, kTypeUInt32},
        {"VI_ATTR_RSRC_MANF_NAME", 0xBFFF0174u, kTypeString},
        {"vi_attr_rsrc_manf_id", 0x3FFF0175u, kTypeUInt16},
        {"VI_ATTR_RSRC_NAME", 0xBFFF0002u, kTypeString},
        {"VI_ATTR_INTF_INST_NAME", 0xBFFF00E9u, kTypeString},
        {"VI_ATTR_INTF_TYPE", 0x3FFF0171u, kTypeUInt16},
        {"VI_ATTR_INTF_NUM", 0x3FFF0176u, kTypeUInt16},
        {"VI_ATTR_RSRC_LOCK_STATE", 0x3FFF0004u, kTypeUInt32},
    };
    for (const Row& r : rows) {
        std::uint32_t attr = 0;
        std::uint16_t type = 0;
        ASSERT_TRUE(LookupBuiltin(r.name, &attr, &type)) << r.name;
        EXPECT_EQ(attr, r.attr) << r.name;
        EXPECT_EQ(type, r.type) << r.name;
    }
    // A name outside the built-in set fails, and null output pointers are accepted in that case.
    EXPECT_FALSE(LookupBuiltin("VI_ATTR_GPIB_PRIMARY_ADDR", nullptr, nullptr));
}

// All four bytes are 0xFF, so each signed type widens to -1 while each unsigned type keeps its
// full value.
TEST(WidenTest, SignedTypesExtendBySign) {
    const unsigned char ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Widen(kTypeInt8, ff), -1);
    EXPECT_EQ(Widen(kTypeUInt8, ff), 0xFF);
    EXPECT_EQ(Widen(kTypeInt16, ff), -1);
    EXPECT_EQ(Widen(kTypeUInt16, ff), 0xFFFF);
    EXPECT_EQ(Widen(kTypeInt32, ff), -1);
    EXPECT_EQ(Widen(kTypeUInt32, ff), 0xFFFFFFFFll);
    EXPECT_EQ(TypeWidth(7), 0u);
    EXPECT_EQ(TypeWidth(kTypeString), 256u);
    EXPECT_EQ(KindOf(kTypeInt16), ValueKind::Signed);
    EXPECT_EQ(KindOf(kTypeString), ValueKind::String);
}

}  // namespace
}  // namespace qvvisa::attrexpr
