/*
 * Tests the in-memory document model: handle creation and option setters, name matching with and
 * without case and whitespace sensitivity, duplicate handling, one-based positions, renaming and
 * removal. It also covers the checks on names and values given to puts, escaping, typed getters
 * and putters with their error codes, and the source lines recorded by lookups. The last test
 * applies thousands of random edits to a document and to a plain list model of the lookup rules,
 * current-section cache included, and compares every answer.
 */
#include "qv/ini/qvini.h"

#include "ini_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <locale.h>
#include <random>
#include <vector>

using namespace initest;

namespace {

TEST(IniHandle, NewRefusesFlagsAndDisposeIgnoresNull) {
    // IniNew accepts only 0 as its flags; any other value gives null.
    EXPECT_EQ(IniNew(1), nullptr);
    EXPECT_EQ(IniNew(-1), nullptr);
    IniDispose(nullptr);
    // Null handles give a clear status instead of a crash.
    EXPECT_EQ(IniPut(nullptr, "s", "i", "v", 0), INI_ERR_INVALID);
    EXPECT_EQ(IniNumberOfSections(nullptr), INI_ERR_INVALID);
    int v;
    EXPECT_EQ(IniGetInt(nullptr, "s", "i", &v), INI_ERR_INVALID);
}

TEST(IniHandle, OptionSettersReturnPreviousValues) {
    Doc d = newDoc();
    // Each setter returns the setting it replaced, so the first calls show the defaults: duplicate
    // checking on, sensitive matching off, read options 1. A fresh handle reports -1 for both the
    // line of last access and the first unrecognized line.
    EXPECT_EQ(IniSetDuplicateChecking(d.get(), 0), 1);
    EXPECT_EQ(IniSetDuplicateChecking(d.get(), 1), 0);
    EXPECT_EQ(IniSetCaseAndWhitespaceSensitiveChecking(d.get(), 1), 0);
    EXPECT_EQ(IniSetCaseAndWhitespaceSensitiveChecking(d.get(), 0), 1);
    EXPECT_EQ(IniSetReadOptions(d.get(), 7), 1);
    EXPECT_EQ(IniLineOfLastAccess(d.get()), -1);
    EXPECT_EQ(IniLineOfFirstUnrecognizedLine(d.get()), -1);
}

TEST(IniHandle, SplitCharacterOf128OrMoreIsRefusedAndKeepsOldOptions) {
    Doc d = newDoc();
    ASSERT_EQ(IniSetWriteOptions(d.get(), 20, 0, 8), 1);
    // Refused calls return INI_ERR_BAD_INT and leave every write option as it was, including the
    // width of 20 set first.
    EXPECT_EQ(IniSetWriteOptions(d.get(), -1, 200, 0), INI_ERR_BAD_INT);
    EXPECT_EQ(IniSetWriteOptions(d.get(), -1, -1, 0), INI_ERR_BAD_INT);
    // 31 characters split to fit 20 per line: "k Line0001 = " takes 13, leaving 7, so the pieces
    // are 7, 7, 7, 7 and 3.
    IniPut(d.get(), "s", "k", "0123456789012345678901234567890", 0);
    // Still split at 20 with " = ": the refused calls changed nothing.
    EXPECT_EQ(written(d.get()), "[s]\nk Line0001 = 0123456\nk Line0002 = 7890123\nk Line0003 = 4567890\n"
                                "k Line0004 = 1234567\nk Line0005 = 890\n\n");
}

TEST(IniLookup, InsensitiveAndExactNameMatching) {
    Doc d = newDoc();
    // Section, item and value are all stored trimmed.
    ASSERT_EQ(IniPut(d.get(), "  Foo ", " Key\t", " value ", 0), 1);
    const char* name = nullptr;
    ASSERT_EQ(IniNthSectionName(d.get(), 1, &name), 1);
    EXPECT_STREQ(name, "Foo");  // stored names are trimmed
    // Insensitive matching trims and ignores case but keeps inner whitespace, so "F oo" fails.
    // Exact matching needs the stored bytes. Null and empty names match nothing in either mode.
    struct Case {
        const char* section;
        int insensitive, exact;
    } cases[] = {
        {"Foo", 1, 1}, {"foo", 1, 0}, {" FOO ", 1, 0}, {"Foo\t", 1, 0},
        {"Fo", 0, 0},  {"Foox", 0, 0}, {"F oo", 0, 0}, {nullptr, 0, 0}, {"", 0, 0},
    };
    for (const auto& c : cases) {
        IniSetCaseAndWhitespaceSensitiveChecking(d.get(), 0);
        EXPECT_EQ(IniSectionExists(d.get(), c.section), c.insensitive) << (c.section ? c.section : "null");
        // The item lookup is checked only in insensitive mode, where "KEY" matches the stored
        // "Key".
        EXPECT_EQ(IniItemExists(d.get(), c.section, "KEY"), c.insensitive);
        IniSetCaseAndWhitespaceSensitiveChecking(d.get(), 1);
        EXPECT_EQ(IniSectionExists(d.get(), c.section), c.exact) << (c.section ? c.section : "null");
    }
    const char* v = nullptr;
    IniSetCaseAndWhitespaceSensitiveChecking(d.get(), 0);
    ASSERT_EQ(IniGetPointerToRawString(d.get(), "foo", "key", &v), 1);
    EXPECT_STREQ(v, "value");
}

// With duplicate checking on, a put whose name matches an existing item ("A" against "a") replaces
// its value. With it off, a second item is appended, and lookups and removals find the first one
// in list order.
TEST(IniLookup, DuplicateCheckingDecidesBetweenReplaceAndAppend) {
    Doc d = newDoc();
    IniPut(d.get(), "s", "a", "1", 0);
    IniPut(d.get(), "s", "A", "2", 0);
    EXPECT_EQ(IniNumberOfItems(d.get(), "s"), 1);
    const char* v;
    IniGetPointerToRawString(d.get(), "s", "a", &v);
    EXPECT_STREQ(v, "2");

    IniSetDuplicateChecking(d.get(), 0);
    IniPut(d.get(), "s", "a", "3", 0);
    EXPECT_EQ(IniNumberOfItems(d.get(), "s"), 2);
    IniGetPointerToRawString(d.get(), "s", "a", &v);
    EXPECT_STREQ(v, "2");  // lookups keep finding the first
    ASSERT_EQ(IniRemoveItem(d.get(), "s", "a"), 1);
    IniGetPointerToRawString(d.get(), "s", "a", &v);
    EXPECT_STREQ(v, "3");
}

TEST(IniLookup, PositionsAreOneBasedWithLastAndFirstAliases) {
    Doc d = newDoc();
    IniPut(d.get(), "one", "a", "1", 0);
    IniPut(d.get(), "two", "b", "2", 0);
    IniPut(d.get(), "two", "c", "3", 0);
    struct Case {
        int n;
        const char* section;
    } cases[] = {{1, "one"}, {2, "two"}, {0, "two"}, {-1, "one"}, {3, nullptr}, {-2, nullptr}, {INT_MIN, nullptr}};
    for (const auto& c : cases) {
        // A non-null sentinel shows that the output is written even when the call fails.
        const char* name = reinterpret_cast<const char*>(1);
        EXPECT_EQ(IniNthSectionName(d.get(), c.n, &name), c.section ? 1 : 0) << c.n;
        if (c.section)
            EXPECT_STREQ(name, c.section);
        else
            EXPECT_EQ(name, nullptr);
    }
    const char* name;
    const char* value;
    ASSERT_EQ(IniNthItemName(d.get(), "two", 0, &name), 1);
    EXPECT_STREQ(name, "c");
    ASSERT_EQ(IniNthItemPointerToString(d.get(), "two", -1, &value), 1);
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(IniNthItemName(d.get(), "two", 3, &name), 0);
    EXPECT_EQ(IniNthItemName(d.get(), "missing", 1, &name), 0);
    EXPECT_EQ(IniNumberOfItems(d.get(), "missing"), 0);
    // Entries made in memory have no source line and report -1.
    EXPECT_EQ(IniLineOfSection(d.get(), "two"), -1);  // made in memory
    EXPECT_EQ(IniLineOfItem(d.get(), "two", "b"), -1);
}

TEST(IniEdit, RenameAndRemove) {
    Doc d = newDoc();
    IniPut(d.get(), "a", "x", "1", 0);
    IniPut(d.get(), "b", "y", "2", 0);
    // The new name is trimmed before it is stored.
    EXPECT_EQ(IniRenameSection(d.get(), "a", "  c  "), 1);
    EXPECT_EQ(IniSectionExists(d.get(), "a"), 0);
    EXPECT_EQ(IniItemExists(d.get(), "c", "x"), 1);
    EXPECT_EQ(IniRenameSection(d.get(), "missing", "z"), 0);
    // A blank name gives INI_ERR_EMPTY_NAME, and a name holding a line break gives
    // INI_ERR_INVALID; neither renames.
    EXPECT_EQ(IniRenameSection(d.get(), "c", " "), INI_ERR_EMPTY_NAME);
    EXPECT_EQ(IniRenameSection(d.get(), "c", "x]\n[y"), INI_ERR_INVALID);

    EXPECT_EQ(IniRemoveItem(d.get(), "c", "x"), 1);
    EXPECT_EQ(IniRemoveItem(d.get(), "c", "x"), 0);
    EXPECT_EQ(IniSectionExists(d.get(), "c"), 1);  // an empty section stays
    // "b" is the current section after this lookup; removing it must not
    // leave the lookup cache dangling.
    EXPECT_EQ(IniItemExists(d.get(), "b", "y"), 1);
    EXPECT_EQ(IniRemoveSection(d.get(), "b"), 1);
    EXPECT_EQ(IniRemoveSection(d.get(), "b"), 0);
    EXPECT_EQ(IniItemExists(d.get(), "b", "y"), 0);
    EXPECT_EQ(IniNumberOfSections(d.get()), 1);
    EXPECT_EQ(written(d.get()), "[c]\n\n");
}

TEST(IniPutValue, NamesMustNotBeEmptyAndNothingMayBreakTheLine) {
    Doc d = newDoc();
    // Empty, null or blank names give INI_ERR_EMPTY_NAME. Line breaks anywhere, a quote character
    // of '\n' or 300, an item name starting with '[' or ';' after trimming, '=' in an item name
    // and ']' in a section name give INI_ERR_INVALID. A section name may still start with '[', and
    // a value may hold '=', ';' and brackets.
    struct Case {
        const char *section, *item, *value;
        int quote, result;
    } cases[] = {
        {"", "i", "v", 0, INI_ERR_EMPTY_NAME},        {"s", "", "v", 0, INI_ERR_EMPTY_NAME},
        {nullptr, "i", "v", 0, INI_ERR_EMPTY_NAME},   {"s", nullptr, "v", 0, INI_ERR_EMPTY_NAME},
        {" \t", "i", "v", 0, INI_ERR_EMPTY_NAME},     {"s", "i", "a\nb", 0, INI_ERR_INVALID},
        {"s", "i", "a\rb", 0, INI_ERR_INVALID},       {"s\n[x]", "i", "v", 0, INI_ERR_INVALID},
        {"s", "i\nj=1", "v", 0, INI_ERR_INVALID},     {"s", "i", "v", '\n', INI_ERR_INVALID},
        {"s", "i", "v", 300, INI_ERR_INVALID},        {"s", " [ALIASES]", "v", 0, INI_ERR_INVALID},
        {"s", ";i", "v", 0, INI_ERR_INVALID},         {"s", "a=b", "v", 0, INI_ERR_INVALID},
        {"s]x", "i", "v", 0, INI_ERR_INVALID},        {"s", "i", nullptr, 0, 1},
        {"[s", "i[;]", "a=b;[c]", 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IniPut(d.get(), c.section, c.item, c.value, c.quote), c.result)
            << (c.section ? c.section : "null") << "/" << (c.item ? c.item : "null");
    EXPECT_EQ(IniNumberOfSections(d.get()), 2);  // failed puts left nothing behind
    // Only the accepted puts remain: "s" with an empty i, and "[s", whose header is written as
    // "[[s]".
    EXPECT_EQ(written(d.get()), "[s]\ni = \n\n[[s]\ni[;] = a=b;[c]\n\n");
    // A raw put stores the text as given, so a newline is refused; the escaped put stores it as \n
    // instead.
    EXPECT_EQ(IniPutRawString(d.get(), "s", "j", "x\ny"), INI_ERR_INVALID);
    // Escaped strings carry line breaks safely.
    EXPECT_EQ(IniPutString(d.get(), "s", "j", "x\ny"), 1);
    char* copy = nullptr;
    ASSERT_EQ(IniGetStringCopy(d.get(), "s", "j", &copy), 1);
    EXPECT_STREQ(copy, "x\ny");
    // The copy belongs to the caller and is released with free.
    free(copy);
}

TEST(IniPutValue, TypedPutsStoreTheirText) {
    Doc d = newDoc();
    // Each typed put stores the text its getter reads. Doubles use 15 significant digits in
    // exponent form, and any nonzero boolean becomes True. A raw string is wrapped in double
    // quotes without escaping, options 0, 0 store a string as given, and a null string with
    // options 1, 1 becomes an empty quoted value.
    IniPutInt(d.get(), "s", "int", -12);
    IniPutUInt(d.get(), "s", "uint", 4294967295u);
    IniPutDouble(d.get(), "s", "double", 1.5);
    IniPutBoolean(d.get(), "s", "true", 7);
    IniPutBoolean(d.get(), "s", "false", 0);
    IniPutRawString(d.get(), "s", "raw", "a\\tb");
    IniPutStringWithOptions(d.get(), "s", "plain", "a\tb", 0, 0);
    IniPutStringWithOptions(d.get(), "s", "null", nullptr, 1, 1);
    EXPECT_EQ(written(d.get()), "[s]\n"
                                "int = -12\n"
                                "uint = 4294967295\n"
                                "double = 1.50000000000000e+00\n"
                                "true = True\n"
                                "false = False\n"
                                "raw = \"a\\tb\"\n"
                                "plain = a\tb\n"
                                "null = \"\"\n\n");
}

TEST(IniPutValue, DoublesUseAPointWhateverTheLocale) {
    Doc d = newDoc();
    // Switches only this thread's locale, to one with a decimal comma. The C.UTF-8 fallback, which
    // uses a point, keeps the test running where the German locale is missing.
    locale_t de = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    if (!de) de = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    ASSERT_NE(de, static_cast<locale_t>(nullptr));
    const locale_t old = uselocale(de);
    IniPutDouble(d.get(), "s", "x", 2.25);
    double v = 0;
    const int r = IniGetDouble(d.get(), "s", "x", &v);
    uselocale(old);
    freelocale(de);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(v, 2.25);
    const char* raw;
    IniGetPointerToRawString(d.get(), "s", "x", &raw);
    // The stored text has a point and the same 15-digit form under any locale.
    EXPECT_STREQ(raw, "2.25000000000000e+00");
}

TEST(IniEscape, PutStringEscapesAndGetStringRestores) {
    Doc d = newDoc();
    // Covers tab, newline, quote, backslash, a control byte, DEL and a two-byte UTF-8 character.
    const std::string value = std::string("a\tb\nc\"d\\e") + '\x01' + "f\x7f" + "\xc3\xa9";
    ASSERT_EQ(IniPutString(d.get(), "s", "k", value.c_str()), 1);
    const char* raw;
    IniGetPointerToRawString(d.get(), "s", "k", &raw);
    // Tab, newline, quote and backslash get named escapes. Other bytes below 32 and 0x7f become \x
    // with two lowercase hex digits, and bytes of 128 and above pass unchanged.
    EXPECT_STREQ(raw, "a\\tb\\nc\\\"d\\\\e\\x01f\\x7f\xc3\xa9");
    const char* back;
    ASSERT_EQ(IniGetPointerToString(d.get(), "s", "k", &back), 1);
    EXPECT_EQ(std::string(back), value);
    // Surrounding spaces do not survive: the value reads back as "padded".
    IniPutString(d.get(), "s", "k", "  padded  ");
    IniGetPointerToString(d.get(), "s", "k", &back);
    EXPECT_STREQ(back, "padded");
}

TEST(IniEscape, UnescapingOfStoredText) {
    struct Case {
        const char* stored;
        int result;
        const char* value;
    } cases[] = {
        {"a\\qb", 1, "aqb"},
        {"\\\\n", 1, "\\n"},
        {"\\x41\\x4a\\x4A", 1, "AJJ"},
        {"\\xZ1", 1, "\xf1"},     // a non-digit counts as -1: 16*-1 + 1
        {"\\\"q\\\"", 1, "\"q\""},
        {"end\\", 1, "end"},      // a lone backslash at the end writes nothing
        {"cut\\x4", INI_ERR_INVALID, nullptr},
        {"cut\\x", INI_ERR_INVALID, nullptr},
        {"\\\\x41", 1, "\\x41"},  // an escaped backslash does not start an escape
    };
    Doc d = newDoc();
    // Each stored text is put raw and then read back by pointer, into a buffer and as a copy, and
    // all three must agree. For "\xZ1", -16 + 1 = -15 taken as a byte is 241, that is 0xf1. On a
    // cut-off \x escape all three give INI_ERR_INVALID: the pointer stays at the stored text, the
    // buffer is emptied and the copy is null.
    for (const auto& c : cases) {
        ASSERT_EQ(IniPut(d.get(), "s", "k", c.stored, 0), 1);
        const char* p = nullptr;
        EXPECT_EQ(IniGetPointerToString(d.get(), "s", "k", &p), c.result) << c.stored;
        if (c.result == 1) {
            EXPECT_STREQ(p, c.value) << c.stored;
        } else {
            EXPECT_STREQ(p, c.stored);  // left at the stored text
        }
        char buf[16] = "junk";
        EXPECT_EQ(IniGetStringIntoBuffer(d.get(), "s", "k", buf, sizeof buf), c.result);
        if (c.result != 1) {
            EXPECT_STREQ(buf, "");
        }
        char* copy = reinterpret_cast<char*>(1);
        EXPECT_EQ(IniGetStringCopy(d.get(), "s", "k", &copy), c.result);
        if (c.result == 1) {
            EXPECT_STREQ(copy, c.value);
        } else {
            EXPECT_EQ(copy, nullptr);
        }
        // Only a successful copy is freed; on failure copy is null and free of null does nothing.
        free(c.result == 1 ? copy : nullptr);
    }
}

TEST(IniGetValue, MissingItemsAndBuffers) {
    Doc d = newDoc();
    IniPut(d.get(), "s", "k", "abcdef", 0);
    const char* p = reinterpret_cast<const char*>(1);
    // A missing item or section gives 0 and sets the output pointer to null.
    EXPECT_EQ(IniGetPointerToString(d.get(), "s", "missing", &p), 0);
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<const char*>(1);
    EXPECT_EQ(IniGetPointerToRawString(d.get(), "missing", "k", &p), 0);
    EXPECT_EQ(p, nullptr);

    char buf[8] = "xxxxxxx";
    // A short buffer truncates and still returns 1: size 4 holds "abc" and its terminator, size 1
    // only the terminator.
    EXPECT_EQ(IniGetStringIntoBuffer(d.get(), "s", "k", buf, 4), 1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(IniGetRawStringIntoBuffer(d.get(), "s", "k", buf, 1), 1);
    EXPECT_STREQ(buf, "");
    std::strcpy(buf, "xxx");
    // A missing item empties the buffer, while a zero size or a null buffer is refused with
    // INI_ERR_INVALID.
    EXPECT_EQ(IniGetRawStringIntoBuffer(d.get(), "s", "none", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(IniGetRawStringIntoBuffer(d.get(), "s", "k", buf, 0), INI_ERR_INVALID);
    EXPECT_EQ(IniGetRawStringIntoBuffer(d.get(), "s", "k", nullptr, 8), INI_ERR_INVALID);
    char* copy = nullptr;
    ASSERT_EQ(IniGetRawStringCopy(d.get(), "s", "k", &copy), 1);
    EXPECT_STREQ(copy, "abcdef");
    free(copy);
}

TEST(IniGetValue, Integers) {
    // Decimal only, with an optional sign directly before the digits and whitespace around them.
    // Hex, inner spaces, trailing text and out-of-range values are refused. The unsigned getter
    // refuses any minus sign, even in "-0", and accepts up to 4294967295.
    struct Case {
        const char* text;
        int intResult;
        int intValue;
        int uintResult;
        unsigned uintValue;
    } cases[] = {
        {"-12", 1, -12, INI_ERR_BAD_UINT, 0},
        {"+7", 1, 7, 1, 7},
        {"  42  ", 1, 42, 1, 42},
        {"- 12", INI_ERR_BAD_INT, 0, INI_ERR_BAD_UINT, 0},
        {"12a", INI_ERR_BAD_INT, 0, INI_ERR_BAD_UINT, 0},
        {"1 2", INI_ERR_BAD_INT, 0, INI_ERR_BAD_UINT, 0},
        {"+", INI_ERR_BAD_INT, 0, INI_ERR_BAD_UINT, 0},
        {"+-1", INI_ERR_BAD_INT, 0, INI_ERR_BAD_UINT, 0},
        {"1-", INI_ERR_BAD_INT, 0, INI_ERR_BAD_UINT, 0},
        {"0x10", INI_ERR_BAD_INT, 0, INI_ERR_BAD_UINT, 0},
        {"2147483647", 1, INT_MAX, 1, 2147483647u},
        {"2147483648", INI_ERR_BAD_INT, 0, 1, 2147483648u},
        {"-2147483648", 1, INT_MIN, INI_ERR_BAD_UINT, 0},
        {"-2147483649", INI_ERR_BAD_INT, 0, INI_ERR_BAD_UINT, 0},
        {"4294967295", INI_ERR_BAD_INT, 0, 1, 4294967295u},
        {"4294967296", INI_ERR_BAD_INT, 0, INI_ERR_BAD_UINT, 0},
        {"99999999999999999999", INI_ERR_BAD_INT, 0, INI_ERR_BAD_UINT, 0},
        {"-0", 1, 0, INI_ERR_BAD_UINT, 0},
        {"\"\"", 0, 0, 0, 0},  // read as an empty value: not found, no error
    };
    for (const auto& c : cases) {
        // With INI_READ_STRIP_DQUOTES the last case reads as an empty value.
        Doc d = parsed(std::string("[s]\nk=") + c.text + "\n", INI_READ_STRIP_DQUOTES);
        int iv = 555;
        unsigned uv = 555;
        EXPECT_EQ(IniGetInt(d.get(), "s", "k", &iv), c.intResult) << c.text;
        // A failed or empty get leaves the output at its previous 555.
        EXPECT_EQ(iv, c.intResult == 1 ? c.intValue : 555) << c.text;
        EXPECT_EQ(IniGetUInt(d.get(), "s", "k", &uv), c.uintResult) << c.text;
        EXPECT_EQ(uv, c.uintResult == 1 ? c.uintValue : 555u) << c.text;
    }
    Doc d = newDoc();
    int iv = 5;
    // A missing section gives 0 and leaves the output unchanged.
    EXPECT_EQ(IniGetInt(d.get(), "s", "k", &iv), 0);
    EXPECT_EQ(iv, 5);
}

TEST(IniGetValue, DoublesAndBooleans) {
    // Infinity in any case and with either sign is accepted. A finite text that overflows, like
    // 1e999, is refused, as are trailing text and a decimal comma.
    struct Case {
        const char* text;
        int result;
        double value;
    } doubles[] = {
        {"1.5", 1, 1.5},         {"inf", 1, HUGE_VAL},   {" -INF ", 1, -HUGE_VAL}, {"+Inf", 1, HUGE_VAL},
        {"1e999", INI_ERR_BAD_DOUBLE, 0}, {"1.5x", INI_ERR_BAD_DOUBLE, 0}, {"-2.5e-3", 1, -0.0025},
        {"1,5", INI_ERR_BAD_DOUBLE, 0},
    };
    for (const auto& c : doubles) {
        Doc d = newDoc();
        IniPut(d.get(), "s", "k", c.text, 0);
        double v = 0;
        EXPECT_EQ(IniGetDouble(d.get(), "s", "k", &v), c.result) << c.text;
        if (c.result == 1) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // Booleans accept True and False in any case, with surrounding spaces. Anything else, "1"
    // included, gives INI_ERR_BAD_BOOLEAN and leaves the output at 9.
    struct BCase {
        const char* text;
        int result, value;
    } bools[] = {{"TRUE", 1, 1}, {"false", 1, 0}, {" True", 1, 1}, {"yes", INI_ERR_BAD_BOOLEAN, 9},
                 {"1", INI_ERR_BAD_BOOLEAN, 9}};
    for (const auto& c : bools) {
        Doc d = newDoc();
        IniPut(d.get(), "s", "k", c.text, 0);
        int v = 9;
        EXPECT_EQ(IniGetBoolean(d.get(), "s", "k", &v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(IniGetValue, GettersRecordTheLineOfLastAccess) {
    Doc d = parsed("[s]\na=1\n\nb=2\n");
    int v;
    IniGetInt(d.get(), "s", "b", &v);
    EXPECT_EQ(IniLineOfLastAccess(d.get()), 4);
    IniItemExists(d.get(), "s", "a");
    EXPECT_EQ(IniLineOfLastAccess(d.get()), 2);
    // A lookup that finds nothing leaves the recorded line at 2.
    IniItemExists(d.get(), "s", "none");
    EXPECT_EQ(IniLineOfLastAccess(d.get()), 2);
}

// Lookups of big documents go through a hash index; drive random edits on a
// document and on a plain model of the documented rules (search in list
// order, the current-section cache) and compare every answer.
TEST(IniLookup, IndexedLookupsAgreeWithPlainSearchUnderRandomEdits) {
    struct MItem {
        std::string name, value;
    };
    struct MSection {
        std::string name;
        std::vector<MItem> items;
    };
    const char* names[] = {"a", "A", "b", "B", "key", "KEY", "Key", "k1", "k2", "k3", "k4", "k5", "k6",
                           "k7", "k8", "k9", "x", "y", "z", "w"};
    const char* lookups[] = {"a", " A ", "b\t", "key", "KEY", "k1", " k5", "x", "q", "Key "};
    // Runs all four combinations of exact matching and duplicate checking, each with its own fixed
    // seed so that a failure repeats.
    for (int exact = 0; exact <= 1; ++exact) {
        for (int dup = 0; dup <= 1; ++dup) {
            std::mt19937 rng(1234 + exact * 2 + dup);
            Doc d = newDoc();
            IniSetCaseAndWhitespaceSensitiveChecking(d.get(), exact);
            IniSetDuplicateChecking(d.get(), dup);
            std::vector<MSection> model;
            long current = -1;
            int mode = exact;
            // Mirrors the name rule: exact mode compares bytes, otherwise both sides are trimmed
            // of whitespace and upper-cased before comparing.
            auto match = [&](const std::string& stored, const std::string& look) {
                if (mode) return stored == look;
                auto t = [](std::string s) {
                    const char* ws = " \t\n\v\f\r";
                    s.erase(0, s.find_first_not_of(ws));
                    s.erase(s.find_last_not_of(ws) + 1);
                    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    return s;
                };
                return t(stored) == t(look);
            };
            // Mirrors the current-section cache: the last section found or created is tried first.
            // When two sections match one name, as can happen after a rename or after switching to
            // insensitive matching, the cached one wins over list order.
            auto findSec = [&](const std::string& n) -> long {
                if (current >= 0 && match(model[current].name, n)) return current;
                for (size_t i = 0; i < model.size(); ++i)
                    if (match(model[i].name, n)) return current = static_cast<long>(i);
                return -1;
            };
            // Items are searched in list order, so the first match wins.
            auto findItem = [&](long s, const std::string& n) -> long {
                for (size_t i = 0; i < model[s].items.size(); ++i)
                    if (match(model[s].items[i].name, n)) return static_cast<long>(i);
                return -1;
            };
            // Per step: 40% puts, 10% item removals, section removals in 1 of 80 steps, renames in
            // 1 of 40, a rule switch in 1 of 500, and 30% lookups.
            for (int step = 0; step < 4000; ++step) {
                // Puts use the bare names. Removals, renames and gets use lookups, which add
                // whitespace and case variants plus "q", a name that is never stored.
                const std::string sec = names[rng() % 20];
                const std::string item = names[rng() % 20];
                const std::string look = lookups[rng() % 10];
                const std::string val = std::to_string(step);
                switch (rng() % 10) {
                case 0: case 1: case 2: case 3: {
                    // Every put must succeed. The model appends a missing section and makes it
                    // current, then replaces a matching item only when duplicate checking is on.
                    ASSERT_EQ(IniPut(d.get(), sec.c_str(), item.c_str(), val.c_str(), 0), 1);
                    long s = findSec(sec);
                    if (s < 0) {
                        model.push_back({sec, {}});
                        s = current = static_cast<long>(model.size()) - 1;
                    }
                    const long i = findItem(s, item);
                    if (i >= 0 && dup) model[s].items[i].value = val;
                    else model[s].items.push_back({item, val});
                    break;
                }
                case 4: {
                    const long s = findSec(sec);
                    const long i = s >= 0 ? findItem(s, look) : -1;
                    ASSERT_EQ(IniRemoveItem(d.get(), sec.c_str(), look.c_str()), i >= 0 ? 1 : 0);
                    if (i >= 0) model[s].items.erase(model[s].items.begin() + i);
                    break;
                }
                case 5: {
                    if (rng() % 8) break;
                    const long s = findSec(look);
                    ASSERT_EQ(IniRemoveSection(d.get(), look.c_str()), s >= 0 ? 1 : 0);
                    if (s >= 0) {
                        // Removing the cached section clears the cache, and removing one before it
                        // shifts the cached index down by one.
                        model.erase(model.begin() + s);
                        if (current == s) current = -1;
                        else if (current > s) --current;
                    }
                    break;
                }
                case 6: {
                    // Switching the rule changes which stored names collide, so later lookups must
                    // follow the new rule at once.
                    if (rng() % 50 == 0) {  // switching the name rule mid-way
                        mode = !mode;
                        IniSetCaseAndWhitespaceSensitiveChecking(d.get(), mode);
                    }
                    if (rng() % 4) break;
                    const long s = findSec(look);
                    ASSERT_EQ(IniRenameSection(d.get(), look.c_str(), sec.c_str()), s >= 0 ? 1 : 0);
                    if (s >= 0) model[s].name = sec;
                    break;
                }
                default: {
                    const long s = findSec(sec);
                    const long i = s >= 0 ? findItem(s, look) : -1;
                    const char* v = nullptr;
                    // Both sides must agree on whether the item is found and, if it is, on its
                    // value.
                    ASSERT_EQ(IniGetPointerToRawString(d.get(), sec.c_str(), look.c_str(), &v), i >= 0 ? 1 : 0)
                        << "step " << step;
                    if (i >= 0) {
                        ASSERT_EQ(model[s].items[i].value, v) << "step " << step;
                    }
                }
                }
            }
            // At the end, the section counts must agree as well.
            EXPECT_EQ(IniNumberOfSections(d.get()), static_cast<int>(model.size()));
        }
    }
}

}  // namespace
