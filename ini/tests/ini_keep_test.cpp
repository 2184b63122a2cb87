/*
 * Tests that comment lines, blank lines and unrecognized lines survive reading and writing. This
 * holds when INI_READ_KEEP_COMMENTS is set for reading and INI_WRITE_BLANK_LINES for writing. A
 * kept line travels with the item or section after it, so edits leave it in place and a removal
 * passes it on to whatever follows.
 */
#include "qv/ini/qvini.h"

#include "ini_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace initest;

namespace {

// Holds comments before any section, an indented comment, a line that is neither item nor comment,
// and a comment after the last item. Together these cover each kind of place a kept line can sit.
const std::string kConfig =
    "; VISA configuration\n"
    "; written by hand\n"
    "\n"
    "[VISA-CONFIG]\n"
    "; memory\n"
    "SharedMemSize = 524288\n"
    "   ; indented comment\n"
    "not an item line\n"
    "Flag = True\n"
    "\n"
    "[TCPIP-RSRCS]\n"
    "NumOfResources = 1\n"
    "\n"
    "; trailing\n";

// Removes the first occurrence of each whole line, newline included. A line that is not found
// fails the test and leaves the text unchanged.
std::string without(std::string text, std::initializer_list<const char*> lines) {
    for (const char* l : lines) {
        const size_t p = text.find(std::string(l) + "\n");
        EXPECT_NE(p, std::string::npos) << l;
        if (p != std::string::npos) text.erase(p, std::string(l).size() + 1);
    }
    return text;
}

constexpr int kRead = INI_READ_STRIP_DQUOTES | INI_READ_KEEP_COMMENTS;
constexpr int kWrite = INI_WRITE_SPACED_EQUALS | INI_WRITE_BLANK_LINES;

TEST(IniKeepComments, FileRoundTripKeepsCommentsAndBlankLinesInPlace) {
    const std::string dir = tempDir();
    const std::string path = dir + "/visaconf.ini";
    spit(path, kConfig);
    Doc d = newDoc();
    IniSetReadOptions(d.get(), kRead);
    IniSetWriteOptions(d.get(), 384, 0, kWrite | INI_WRITE_VIA_TEMP | INI_WRITE_UNIQUE_TEMP);
    ASSERT_EQ(IniReadFromFile(d.get(), path.c_str()), 0);
    EXPECT_EQ(IniLineOfFirstUnrecognizedLine(d.get()), 3);
    ASSERT_EQ(IniWriteToFile(d.get(), path.c_str()), 0);
    EXPECT_EQ(slurp(path), kConfig);

    IniPutInt(d.get(), "VISA-CONFIG", "SharedMemSize", 1048576);
    IniPutInt(d.get(), "VISA-CONFIG", "Added", 5);
    ASSERT_EQ(IniWriteToFile(d.get(), path.c_str()), 0);
    std::string expected = kConfig;
    // The changed value is rewritten in place.
    expected.replace(expected.find("524288"), 6, "1048576");
    // 12 is the length of "Flag = True\n": the new item goes after the section's last item, ahead
    // of the blank line.
    expected.insert(expected.find("Flag = True\n") + 12, "Added = 5\n");
    EXPECT_EQ(slurp(path), expected);
}

TEST(IniKeepComments, RemovalsMoveKeptLinesToWhatFollows) {
    struct Case {
        const char* what;
        std::function<int(IniHandle)> op;
        std::string expected;
    } cases[] = {
        {"first item", [](IniHandle h) { return IniRemoveItem(h, "VISA-CONFIG", "SharedMemSize"); },
         without(kConfig, {"SharedMemSize = 524288"})},
        {"last item of a section", [](IniHandle h) { return IniRemoveItem(h, "VISA-CONFIG", "Flag"); },
         without(kConfig, {"Flag = True"})},
        {"last item of the document", [](IniHandle h) { return IniRemoveItem(h, "TCPIP-RSRCS", "NumOfResources"); },
         without(kConfig, {"NumOfResources = 1"})},
        {"section", [](IniHandle h) { return IniRemoveSection(h, "VISA-CONFIG"); },
         without(kConfig, {"[VISA-CONFIG]", "SharedMemSize = 524288", "Flag = True"})},
        {"last section", [](IniHandle h) { return IniRemoveSection(h, "TCPIP-RSRCS"); },
         without(kConfig, {"[TCPIP-RSRCS]", "NumOfResources = 1"})},
        {"everything",
         [](IniHandle h) { return IniRemoveSection(h, "TCPIP-RSRCS") + IniRemoveSection(h, "VISA-CONFIG"); },
         "; VISA configuration\n; written by hand\n\n; memory\n   ; indented comment\nnot an item line\n\n\n"
         "; trailing\n"},
    };
    // Each case starts from a fresh parse. Only the removed entry's own lines disappear, and the
    // kept lines above it stay in the output.
    for (const auto& c : cases) {
        Doc d = parsed(kConfig, kRead);
        IniSetWriteOptions(d.get(), 384, 0, kWrite);
        // The last case adds the results of its two removals, so it expects at least 1.
        EXPECT_GE(c.op(d.get()), 1) << c.what;
        EXPECT_EQ(written(d.get()), c.expected) << c.what;
    }
}

TEST(IniKeepComments, FlagsDecideWhetherLinesAreKept) {
    // Kept lines are written only if they were kept when reading and INI_WRITE_BLANK_LINES is set.
    // The first case drops them when reading and gets no blank lines at all. The second keeps them
    // but, without that write flag, writes only one blank line after each section. An empty
    // document writes nothing, and two blank lines alone are kept.
    struct Case {
        std::string text;
        int readFlags, writeFlags;
        std::string expected;
    } cases[] = {
        {kConfig, INI_READ_STRIP_DQUOTES, kWrite, "[VISA-CONFIG]\nSharedMemSize = 524288\nFlag = True\n"
                                                  "[TCPIP-RSRCS]\nNumOfResources = 1\n"},
        {kConfig, kRead, INI_WRITE_SPACED_EQUALS, "[VISA-CONFIG]\nSharedMemSize = 524288\nFlag = True\n\n"
                                                  "[TCPIP-RSRCS]\nNumOfResources = 1\n\n"},
        // Items before any section land in "(null)", written without a header
        // but with their kept lines.
        {"; c\nx=1\n[a]\ny=2\n", INI_READ_COLON_AND_NULL | INI_READ_KEEP_COMMENTS, kWrite,
         "; c\nx = 1\n[a]\ny = 2\n"},
        // Lines between the pieces of a split item stay in front of it.
        {"[s]\nA Line0001 = x\n; mid\nA Line0002 = y\n", kRead, kWrite, "[s]\n; mid\nA = xy\n"},
        // A replaced item keeps only the lines above its latest occurrence.
        {"[s]\n; one\na=1\n; two\na=2\n", kRead, kWrite, "[s]\n; two\na = 2\n"},
        {"", kRead, kWrite, ""},
        {"\n\n", kRead, kWrite, "\n\n"},
    };
    for (const auto& c : cases) {
        Doc d = parsed(c.text, c.readFlags);
        IniSetWriteOptions(d.get(), 384, 0, c.writeFlags);
        EXPECT_EQ(written(d.get()), c.expected) << c.text;
    }
}

}  // namespace
