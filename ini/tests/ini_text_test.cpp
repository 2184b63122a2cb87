/*
 * Checks how INI text is parsed and written through the library's C API, mostly with tables of
 * cases. dumpLines flattens a document into one string of sections and items with their line
 * numbers, so that one comparison covers names, values and positions. The parse tests cover line
 * forms, line ends, duplicates, quote stripping, long lines, byte-order marks, reader-callback
 * errors and the joining of split items. The write tests cover splitting long values into numbered
 * pieces that read back whole, blank lines between sections, and writer-callback errors. A seeded
 * random test ends the file by checking that any text reads and then rewrites stably.
 */
#include "qv/ini/qvini.h"

#include "ini_test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace initest;

namespace {

// Sections with their lines, items with their values and lines.
std::string dumpLines(IniHandle h) {
    // Entries are visited by position, 1 to n, and each one ends with a space. A section with no
    // name appears in the expected strings as "[(null)]@-1".
    std::string o;
    const int n = IniNumberOfSections(h);
    for (int i = 1; i <= n; ++i) {
        const char* s = nullptr;
        IniNthSectionName(h, i, &s);
        const std::string sec = s;
        o += "[" + sec + "]@" + std::to_string(IniLineOfSection(h, sec.c_str())) + " ";
        const int m = IniNumberOfItems(h, sec.c_str());
        for (int k = 1; k <= m; ++k) {
            const char* name = nullptr;
            const char* value = nullptr;
            IniNthItemName(h, sec.c_str(), k, &name);
            IniNthItemPointerToString(h, sec.c_str(), k, &value);
            // The line is looked up by name, so two items with the same name both show the line of
            // the one found first. For example, "A Line0001=1" followed by "A Line0001=2" gives
            // "A=1@2 A=2@2".
            o += std::string(name) + "=" + value + "@" + std::to_string(IniLineOfItem(h, sec.c_str(), name)) + " ";
        }
    }
    return o;
}

// firstUnrecognized is -1 when every line was understood.
struct ParseCase {
    std::string text;
    int flags;
    std::string expected;
    int firstUnrecognized;
};

// The expected strings show these rules. Empty or unclosed section headers and a nameless "=x" are
// unrecognized. A blank line is reported as unrecognized, as in "[s]\na=1\n\nb=2", which reports
// 3. CR LF and LF CR each count as one line end, while "\r\r\n" counts as two. A NUL byte ends a
// line. With flag 8, items before any section are kept, and ':' splits a name from its value.
TEST(IniParse, LineForms) {
    const ParseCase cases[] = {
        {"  [ Main ]  trailing\na=1\n", 2, "[Main]@1 a=1@2 ", -1},
        {"[ ]\n[Main\n=x\n[s]\na=\n", 2, "[s]@4 ", 1},
        {"[s]\na=\n  = x\n", 2 | 1, "[s]@1 a=@2 ", 3},
        {"[s]\nnovalue\n", 2, "[s]@1 ", 2},
        {"[s]\n  ; comment\na = b = c\n", 2, "[s]@1 a=b = c@3 ", -1},
        {"x=1\n[s]\na:=b\nc : d\ne=f\ng:h=i\n", 8, "[(null)]@-1 x=1@1 [s]@2 a=b@3 c=d@4 e=f@5 g=h=i@6 ", -1},
        {"x=1\n[s]\na:=b\n", 2, "[s]@2 a:=b@3 ", -1},  // without flag 8 the stray item vanishes
        {"[s]\na=1\n\nb=2\n", 2, "[s]@1 a=1@2 b=2@4 ", 3},
        // Line ends: CR LF, LF CR and mixed give the same numbers.
        {"[s]\r\na=1\r\nb=2\r\n", 2, "[s]@1 a=1@2 b=2@3 ", -1},
        {"[s]\n\ra=1\n\rb=2\n\r", 2, "[s]@1 a=1@2 b=2@3 ", -1},
        {"[s]\r\na=1\nb=2\r", 2, "[s]@1 a=1@2 b=2@3 ", -1},
        {std::string("[s]\0a=1\0\nb=2", 12), 2, "[s]@1 a=1@2 b=2@3 ", -1},
        {"\n[s]\na=1", 2, "[s]@2 a=1@3 ", 1},
        {"\r\n\r\n[s]\n", 2, "[s]@3 ", 1},
        {"[s]\r\r\na=1\n", 2, "[s]@1 a=1@3 ", 2},
        {"[s]\n\na=1\n", 2, "[s]@1 a=1@3 ", 2},
        // Duplicates: a repeated section continues, a repeated item is replaced in place.
        {"[s]\na=1\n[t]\nb=2\n[S]\na=3\nc=4\n", 2, "[s]@5 a=3@6 c=4@7 [t]@3 b=2@4 ", -1},
        // A byte-order mark too short to be one is ordinary text.
        {"\xEF\xBB\n[s]\n", 2, "[s]@2 ", 1},
        {"\xEF\xBB\xBF[s]\na=1\n", 2, "[s]@1 a=1@2 ", -1},
    };
    // Each case is parsed with its own read flags, and both the layout and the first unrecognized
    // line are compared.
    for (const auto& c : cases) {
        Doc d = parsed(c.text, c.flags);
        EXPECT_EQ(dumpLines(d.get()), c.expected) << c.text;
        EXPECT_EQ(IniLineOfFirstUnrecognizedLine(d.get()), c.firstUnrecognized) << c.text;
    }
}

// With duplicate checking off, the second [s] becomes a separate section and both a entries stay
// in the first one. Looking up "a" finds the first entry, whose value is "1".
TEST(IniParse, DuplicatesOffKeepEveryEntry) {
    Doc d = newDoc();
    IniSetDuplicateChecking(d.get(), 0);
    ASSERT_EQ(parse(d.get(), "[s]\na=1\na=2\n[s]\nb=3\n"), 0);
    const char* v;
    EXPECT_EQ(IniNumberOfSections(d.get()), 2);
    EXPECT_EQ(IniNumberOfItems(d.get(), "s"), 2);
    IniGetPointerToRawString(d.get(), "s", "a", &v);
    EXPECT_STREQ(v, "1");
}

TEST(IniParse, ReplacedItemReportsTheEarlierLine) {
    Doc d = parsed("[s]\na=1\nb=2\na=3\n");
    EXPECT_EQ(IniLineOfLastAccess(d.get()), 2);
    EXPECT_EQ(IniLineOfItem(d.get(), "s", "a"), 4);
}

// With flags 2 | 4, both double and single quotes are stripped. A lone quote stays as it is, an
// empty pair gives "", and inner padding is kept. Writing with no flags and width 80 must restore
// the original text exactly, plus one blank line.
TEST(IniParse, QuotesAreStrippedAndWrittenBack) {
    const std::string text = "[s]\na=\"x\"\nb='y'\nc=\"\nd=\"\"\ne=\"a\" b\"\nf=\" pad \"\n";
    Doc both = parsed(text, 2 | 4);
    const char* v;
    IniGetPointerToRawString(both.get(), "s", "a", &v);
    EXPECT_STREQ(v, "x");
    IniGetPointerToRawString(both.get(), "s", "b", &v);
    EXPECT_STREQ(v, "y");
    IniGetPointerToRawString(both.get(), "s", "c", &v);
    EXPECT_STREQ(v, "\"");
    IniGetPointerToRawString(both.get(), "s", "d", &v);
    EXPECT_STREQ(v, "");
    IniGetPointerToRawString(both.get(), "s", "f", &v);
    EXPECT_STREQ(v, " pad ");
    IniSetWriteOptions(both.get(), 80, 0, 0);
    EXPECT_EQ(written(both.get()), text + "\n");

    // Flag 2 alone strips only double quotes and flag 0 strips neither, yet an item whose value is
    // an empty quoted pair still exists.
    Doc doubleOnly = parsed(text, 2);
    IniGetPointerToRawString(doubleOnly.get(), "s", "b", &v);
    EXPECT_STREQ(v, "'y'");
    Doc none = parsed(text, 0);
    IniGetPointerToRawString(none.get(), "s", "a", &v);
    EXPECT_STREQ(v, "\"x\"");
    EXPECT_EQ(IniItemExists(none.get(), "s", "d"), 1);
}

TEST(IniParse, LongLinesReadWholeWhereverTheirEndFalls) {
    // "[s]\r\n" takes 5 bytes, so lengths near 2079 put the CR LF across the
    // reader's 2084-byte block; 256 and 512 fill the line buffer exactly.
    for (size_t len : {1u, 254u, 255u, 256u, 257u, 511u, 512u, 513u, 2077u, 2078u, 2079u, 2080u, 10000u, 300000u}) {
        for (const char* end : {"\r\n", "\n", "\n\r", "\r"}) {
            const std::string value(len, 'v');
            const std::string text = std::string("[s]") + end + "k=" + value + end + "z=1" + end;
            Doc d = parsed(text);
            const char* v = nullptr;
            ASSERT_EQ(IniGetPointerToRawString(d.get(), "s", "k", &v), 1) << len;
            EXPECT_EQ(std::string(v), value) << len;
            EXPECT_EQ(IniLineOfItem(d.get(), "s", "z"), 3) << len;
            EXPECT_EQ(IniLineOfFirstUnrecognizedLine(d.get()), -1) << len;
        }
    }
}

// Marks other than the three-byte UTF-8 one make the read fail with INI_ERR_UNICODE_FILE, even
// when nothing follows the mark. The UTF-8 mark alone and empty input both read successfully.
TEST(IniParse, ByteOrderMarks) {
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {std::string("\xFF\xFE\0\0[s]", 7), INI_ERR_UNICODE_FILE},
        {std::string("\0\0\xFE\xFF[s]", 7), INI_ERR_UNICODE_FILE},
        {"\xFF\xFE[\0s\0]\0", INI_ERR_UNICODE_FILE},
        {"\xFE\xFF\0[", INI_ERR_UNICODE_FILE},
        {"\xFF\xFE", INI_ERR_UNICODE_FILE},
        {"\xEF\xBB\xBF", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        Doc d = newDoc();
        EXPECT_EQ(parse(d.get(), c.text), c.result);
    }
}

// A read clears earlier sections, items added in memory and the recorded unrecognized line.
TEST(IniParse, ReadReplacesTheDocument) {
    Doc d = parsed("[old]\na=1\nbroken\n");
    ASSERT_EQ(IniLineOfFirstUnrecognizedLine(d.get()), 3);
    IniPut(d.get(), "mem", "b", "2", 0);
    ASSERT_EQ(parse(d.get(), "[new]\nc=3\n"), 0);
    EXPECT_EQ(dumpLines(d.get()), "[new]@1 c=3@2 ");
    EXPECT_EQ(IniLineOfFirstUnrecognizedLine(d.get()), -1);
}

// The reader fills buf with at most max characters plus a NUL, and reports end of file, whether
// the line is complete and its line number. On the third call it returns -99, which stops the
// read; IniRead passes -99 back and keeps the two lines already parsed.
TEST(IniParse, ReaderErrorsStopReadingAndKeepWhatWasParsed) {
    struct Feed {
        int calls = 0;
    } feed;
    Doc d = newDoc();
    const int r = IniRead(
        d.get(),
        [](void* ctx, char* buf, int max, int* eof, int* complete, int* line) {
            auto* f = static_cast<Feed*>(ctx);
            const char* lines[] = {"[s]", "a=1"};
            if (f->calls == 2) return -99;
            EXPECT_GE(max, 3);
            std::snprintf(buf, static_cast<size_t>(max) + 1, "%s", lines[f->calls]);
            *eof = 0;
            *complete = 1;
            *line = ++f->calls;
            return 0;
        },
        &feed);
    EXPECT_EQ(r, -99);
    EXPECT_EQ(dumpLines(d.get()), "[s]@1 a=1@2 ");
    EXPECT_EQ(IniRead(d.get(), nullptr, nullptr), INI_ERR_INVALID);
    EXPECT_EQ(IniReadFromFilePtr(d.get(), nullptr), INI_ERR_INVALID);
}

// Items named "<name> Line<digits>" are joined into <name> at the line of the first piece. A run
// must start at Line0001, and a repeated Line0001 starts a new run. The expected strings show that
// "Line", "Line0001x", a number of overflowing size and "My Line Line0001" stay literal. The
// joined value keeps the inner spaces of stripped quoted pieces, so "a " and " b" give "a  b".
TEST(IniParse, SplitItemsAreJoined) {
    struct Case {
        std::string items;
        std::string expected;
    } cases[] = {
        {"A Line0001=ab\nA Line0002=cd\nB=x\n", "[s]@1 A=abcd@2 B=x@4 "},
        {"A Line0001=1\nA Line0001=2\n", "[s]@1 A=1@2 A=2@2 "},  // two runs
        {"A Line0002=x\n", "[s]@1 A Line0002=x@2 "},
        {"My Line Line0001=x\n", "[s]@1 My Line Line0001=x@2 "},
        {"A Line0001=a\nB Line0007=b\nC Line1=c\n", "[s]@1 A=ab@2 C=c@4 "},
        {"A Line0001=a\nA Line=b\n", "[s]@1 A=a@2 A Line=b@3 "},
        {"A Line0001x=a\n", "[s]@1 A Line0001x=a@2 "},
        {"A Line99999999999999999999=a\n", "[s]@1 A Line99999999999999999999=a@2 "},
        {"q=0\nA Line0001=\"a \"\nA Line0002=\" b\"\n", "[s]@1 q=0@2 A=a  b@3 "},
    };
    for (const auto& c : cases) {
        Doc d = newDoc();
        // Duplicate checking is off so that the two A runs in the second case stay separate
        // entries.
        IniSetDuplicateChecking(d.get(), 0);
        ASSERT_EQ(parse(d.get(), "[s]\n" + c.items), 0);
        EXPECT_EQ(dumpLines(d.get()), c.expected) << c.items;
    }
}

// maxLen is the line width, splitChar is a preferred cut point, quote is placed around each piece,
// and result is the expected IniWrite return.
struct SplitCase {
    int maxLen, splitChar, flags;
    const char* name;
    std::string value;
    int quote;
    int result;
    std::string expected;
};

// With width 20 and flag 8, "k Line0001 = " takes 13 characters and leaves 7 for the value, so the
// 30 letters make 7+7+7+7+2. Quotes leave room for 5 per piece. With ',' as splitChar, a piece
// ends at the last comma that fits. At width 12 even the prefix will not fit, so the write fails.
// A width of -1 means no limit.
TEST(IniWriteText, LongItemsAreSplitAndReadBackWhole) {
    const std::string v30 = "abcdefghijklmnopqrstuvwxyz0123";
    const SplitCase cases[] = {
        {20, 0, 8, "k", "0123456789", 0, 0, "k = 0123456789\n"},
        {20, 0, 8, "k", v30, 0, 0,
         "k Line0001 = abcdefg\nk Line0002 = hijklmn\nk Line0003 = opqrstu\nk Line0004 = vwxyz01\n"
         "k Line0005 = 23\n"},
        {20, 0, 0, "k", v30, 0, 0,
         "k Line0001=abcdefg\nk Line0002=hijklmn\nk Line0003=opqrstu\nk Line0004=vwxyz01\nk Line0005=23\n"},
        {20, 0, 8, "k", v30, '"', 0,
         "k Line0001 = \"abcde\"\nk Line0002 = \"fghij\"\nk Line0003 = \"klmno\"\nk Line0004 = \"pqrst\"\n"
         "k Line0005 = \"uvwxy\"\nk Line0006 = \"z0123\"\n"},
        {20, ',', 8, "k", "ab,cd,efgh,ijklmnop", 0, 0,
         "k Line0001 = ab,cd,\nk Line0002 = efgh,\nk Line0003 = ijklmno\nk Line0004 = p\n"},
        // Unquoted pieces are trimmed when read: cuts avoid white space.
        {20, 0, 8, "k", "aaaaaa bbbbbb cccccc", 0, 0,
         "k Line0001 = aaaaa\nk Line0002 = a bbbbb\nk Line0003 = b ccccc\nk Line0004 = c\n"},
        {20, 0, 8, "k", "aaa   bbbbbbbbbbbbbbbb", '"', 0,
         "k Line0001 = \"aaa  \"\nk Line0002 = \" bbbb\"\nk Line0003 = \"bbbbb\"\nk Line0004 = \"bbbbb\"\n"
         "k Line0005 = \"bb\"\n"},
        {12, 0, 8, "k", "123456789", 0, INI_ERR_NO_ROOM_TO_SPLIT, ""},
        {-1, 0, 8, "k", std::string(5000, 'x'), 0, 0, "k = " + std::string(5000, 'x') + "\n"},
        {-7, 0, 8, "k", "x", 0, INI_ERR_NO_ROOM_TO_SPLIT, ""},
    };
    for (const auto& c : cases) {
        Doc d = newDoc();
        ASSERT_EQ(IniSetWriteOptions(d.get(), c.maxLen, c.splitChar, c.flags | INI_WRITE_BLANK_LINES), 1);
        ASSERT_EQ(IniPut(d.get(), "s", c.name, c.value.c_str(), c.quote), 1);
        int rc = 0;
        const std::string out = written(d.get(), &rc);
        EXPECT_EQ(rc, c.result) << c.value;
        if (c.result < 0) continue;
        EXPECT_EQ(out, "[s]\n" + c.expected + "\n") << c.value;
        // Every output line must fit the width whenever a positive width is set.
        for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
            if (c.maxLen > 0) {
                EXPECT_LE(static_cast<int>(end - start), c.maxLen);
            }
        // Reading the output back with the default flags must rebuild exactly the original value.
        Doc back = parsed(out);
        const char* v = nullptr;
        ASSERT_EQ(IniGetPointerToRawString(back.get(), "s", c.name, &v), 1);
        EXPECT_EQ(std::string(v), c.value);
    }
}

// Every cut in k would put a space at the edge of a piece, so k stays as one over-long piece. The
// "56" in m gives exactly one clean cut, and m splits there even though the pieces are longer than
// 7.
TEST(IniWriteText, UnquotedValueWithoutACleanCutStaysWhole) {
    Doc d = newDoc();
    IniSetWriteOptions(d.get(), 20, 0, 8);
    IniPut(d.get(), "s", "k", "1 2 3 4 5 6 7 8 9", 0);
    IniPut(d.get(), "s", "m", "1 2 3 4 56 7 8 9 0", 0);
    const std::string out = written(d.get());
    EXPECT_EQ(out, "[s]\nk Line0001 = 1 2 3 4 5 6 7 8 9\nm Line0001 = 1 2 3 4 5\nm Line0002 = 6 7 8 9 0\n\n");
    Doc back = parsed(out);
    const char* v;
    IniGetPointerToRawString(back.get(), "s", "k", &v);
    EXPECT_STREQ(v, "1 2 3 4 5 6 7 8 9");
    IniGetPointerToRawString(back.get(), "s", "m", &v);
    EXPECT_STREQ(v, "1 2 3 4 56 7 8 9 0");
}

// Width 14 leaves one character per piece, so the 10001 q's need 10001 pieces, and the last name
// has five digits, Line10001.
TEST(IniWriteText, TenThousandPiecesStillJoin) {
    Doc d = newDoc();
    IniSetWriteOptions(d.get(), 14, 0, 8);
    const std::string value(10001, 'q');
    IniPut(d.get(), "s", "k", value.c_str(), 0);
    const std::string out = written(d.get());
    EXPECT_NE(out.find("\nk Line10001 = q\n"), std::string::npos);
    Doc back = parsed(out);
    const char* v = nullptr;
    ASSERT_EQ(IniGetPointerToRawString(back.get(), "s", "k", &v), 1);
    EXPECT_EQ(std::string(v), value);
}

// The expected texts show that a blank line follows each section by default. Write flag 16 drops
// those blank lines for sections that were read, but a section added with IniPut still gets them.
// Items read before any section, with flag 8, are written first and with no header.
TEST(IniWriteText, BlankLinesAndTheNullSection) {
    struct Case {
        std::string text;
        int readFlags, writeFlags;
        std::string added;
        std::string expected;
    } cases[] = {
        {"[a]\nx=1\n[c]\nz=3\n", 2, 8, "", "[a]\nx = 1\n\n[c]\nz = 3\n\n"},
        {"[a]\nx=1\n[c]\nz=3\n", 2, 8 | 16, "", "[a]\nx = 1\n[c]\nz = 3\n"},
        {"[a]\nx=1\n", 2, 8 | 16, "b", "[a]\nx = 1\n\n[b]\ny = 2\n\n"},
        {"[a]\nx=1\n", 2, 0, "b", "[a]\nx=1\n\n[b]\ny=2\n\n"},
        {"x=1\n[a]\ny=2\n", 8, 8, "", "x = 1\n\n[a]\ny = 2\n\n"},
        {"x=1\n[a]\ny=2\n", 8, 8 | 16, "", "x = 1\n[a]\ny = 2\n"},
        // The default build drops comments whatever the flags say.
        {"; top\n[a]\n; c\nx=1\n\n; end\n", 2 | 16, 8 | 16, "", "[a]\nx = 1\n"},
    };
    for (const auto& c : cases) {
        Doc d = parsed(c.text, c.readFlags);
        IniSetWriteOptions(d.get(), 80, 0, c.writeFlags);
        if (!c.added.empty()) IniPut(d.get(), c.added.c_str(), "y", "2", 0);
        EXPECT_EQ(written(d.get()), c.expected) << c.text;
    }
}

// A negative writer result stops the write, and IniWrite returns it after exactly two calls. When
// every call returns 5, an empty document gives 0 and a filled one gives 5.
TEST(IniWriteText, WriterErrorsStopWriting) {
    Doc d = newDoc();
    IniPut(d.get(), "s", "a", "1", 0);
    IniPut(d.get(), "s", "b", "2", 0);
    int calls = 0;
    const int r = IniWrite(
        d.get(),
        [](void* ctx, const char*) {
            int* n = static_cast<int*>(ctx);
            return ++*n == 2 ? -77 : 5;
        },
        &calls);
    EXPECT_EQ(r, -77);
    EXPECT_EQ(calls, 2);
    Doc empty = newDoc();
    EXPECT_EQ(IniWrite(empty.get(), [](void*, const char*) { return 5; }, nullptr), 0);
    EXPECT_EQ(IniWrite(d.get(), [](void*, const char*) { return 5; }, nullptr), 5);
}

// Random text from the characters that matter to the format, under the
// sanitizers: reading never fails or overruns, and what is written once
// reads back to the same document (writing it again gives the same text).
TEST(IniParse, RandomTextReadsAndRewritesStably) {
    // The fixed seed makes every round repeatable. About a third of the characters come from the
    // alphabet, which includes NUL, line ends and the parts of "Line" names, and the rest are
    // lowercase letters. Read flags, duplicate checking and the width (no limit, or 60 to 119) are
    // drawn at random.
    const std::string alphabet = "[]=:;\"'\\x0aZ \t\r\n\v" + std::string(1, '\0') + "LineL ine";
    std::mt19937 rng(77);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const size_t len = rng() % 300;
        for (size_t i = 0; i < len; ++i) {
            if (rng() % 3 == 0)
                text += alphabet[rng() % alphabet.size()];
            else
                text += static_cast<char>('a' + rng() % 26);
        }
        const int readFlags = static_cast<int>(rng() % 32);
        Doc d = newDoc();
        IniSetDuplicateChecking(d.get(), static_cast<int>(rng() % 2));
        IniSetReadOptions(d.get(), readFlags);
        const int maxLen = (rng() % 2) ? -1 : 60 + static_cast<int>(rng() % 60);
        IniSetWriteOptions(d.get(), maxLen, 0, 8);
        ASSERT_EQ(parse(d.get(), text), 0);
        // The getters' results are not checked; they are called so that the sanitizers watch their
        // conversion code on odd values.
        for (int s = 1; s <= IniNumberOfSections(d.get()); ++s) {
            const char* sec;
            IniNthSectionName(d.get(), s, &sec);
            const std::string secName = sec;
            for (int k = 1; k <= IniNumberOfItems(d.get(), secName.c_str()); ++k) {
                const char* name;
                IniNthItemName(d.get(), secName.c_str(), k, &name);
                const std::string itemName = name;
                const char* p;
                int i;
                unsigned u;
                double dbl;
                IniGetPointerToString(d.get(), secName.c_str(), itemName.c_str(), &p);
                IniGetInt(d.get(), secName.c_str(), itemName.c_str(), &i);
                IniGetUInt(d.get(), secName.c_str(), itemName.c_str(), &u);
                IniGetDouble(d.get(), secName.c_str(), itemName.c_str(), &dbl);
            }
        }
        // A write may fail only because a piece has no room. Otherwise, rereading the output and
        // writing again must give identical text.
        int rc = 0;
        const std::string once = written(d.get(), &rc);
        if (rc < 0) {
            EXPECT_EQ(rc, INI_ERR_NO_ROOM_TO_SPLIT);
            continue;
        }
        ASSERT_EQ(parse(d.get(), once), 0);
        EXPECT_EQ(written(d.get(), &rc), once) << "round " << round;
    }
}

}  // namespace
