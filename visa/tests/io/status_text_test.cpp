/*
 * Tests the error-message file lookup and the fixed unknown-code text directly, against a fresh
 * temporary directory instead of the installed one. The fixture makes a base directory with an
 * English subdirectory, writes message files there and calls LookupInFiles with the base. A
 * matching entry is a line starting with <qverror code="N"> for the decimal status, and the line
 * after it holds the description. The cases pin down how the name and "(Hex ...)" part are
 * stripped, which entries count as empty and fall through to other files, which file names are
 * read, and the 255-character cut.
 */
#include "status_text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace qvvisa::statustext {
namespace {

class StatusTextTest : public ::testing::Test {
protected:
    // mkdtemp gives each test its own directory; the ASSERTs end SetUp before any file is written
    // if it cannot be made.
    void SetUp() override {
        char tmpl[] = "/tmp/statustext.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        ASSERT_EQ(mkdir((base_ + "/English").c_str(), 0755), 0);
    }
    // Removes the temporary tree after every test, whatever the outcome.
    void TearDown() override { std::system(("rm -rf '" + base_ + "'").c_str()); }

    void Write(const std::string& name, const std::string& text) {
        std::ofstream(base_ + "/English/" + name, std::ios::binary) << text;
    }
    // Returns an empty string when nothing is found, so callers that must tell "not found" from an
    // empty result pass found.
    std::string Lookup(std::int32_t status, bool* found = nullptr) {
        char desc[256];
        std::memset(desc, 'x', sizeof desc);
        const bool ok = LookupInFiles(base_, status, desc);
        if (found) *found = ok;
        return ok ? std::string(desc) : std::string();
    }

    std::string base_;
};

// Entries need no closing tag: each new <qverror> line starts the next entry.
TEST_F(StatusTextTest, DescriptionLineForms) {
    Write("VISAmain.xml",
          "<qverrors>\n"
          "<qverror code=\"-1073807339\">\n"
          "VI_ERROR_TMO: (Hex 0xBFFF0015) Timeout expired before operation completed.\n"
          "</qverror>\n"
          "<qverror code=\"-1073807360\">\r\n"
          "Whole line without colon\r\n"
          "<qverror code=\"1073676294\">\n"
          "VI_SUCCESS_EVENT_EN:\t  Plain sentence after a colon.\n"
          "<qverror code=\"-1\">\n"
          "NAME: (Hex 0x1 no closing parenthesis\n"
          "<qverror code=\"-2\">\n"
          "NAME:   \n"
          "<qverror code=\"-3\">\n"
          "NAME: (Hex 0xFFFFFFFD)\n"
          "<qverror code=\"-4\">\n");
    EXPECT_EQ(Lookup(static_cast<std::int32_t>(0xBFFF0015)), "Timeout expired before operation completed.");
    // A line without a colon is taken whole; its CRLF ending is dropped along with the newline.
    EXPECT_EQ(Lookup(static_cast<std::int32_t>(0xBFFF0000)), "Whole line without colon");
    // Tabs and spaces after the colon are skipped.
    EXPECT_EQ(Lookup(0x3FFF0006), "Plain sentence after a colon.");
    bool found = true;
    for (std::int32_t empty : {-1, -2, -3, -4}) {  // nothing left, or no line after the tag
        Lookup(empty, &found);
        EXPECT_FALSE(found) << empty;
    }
}

// A tag preceded by spaces is not recognised, so code -5 is not found.
TEST_F(StatusTextTest, TagMustStartTheLine) {
    Write("VISA1", "  <qverror code=\"-5\">\nNAME: indented\n");
    bool found = true;
    Lookup(-5, &found);
    EXPECT_FALSE(found);
}

// The VISA prefix is case-sensitive and needs no suffix; a file written between two calls is seen
// by the next lookup.
TEST_F(StatusTextTest, OnlyFilesNamedVisaAreRead) {
    Write("visa-lower", "<qverror code=\"-6\">\nN: lower case name\n");
    Write("Other", "<qverror code=\"-6\">\nN: other\n");
    bool found = true;
    Lookup(-6, &found);
    EXPECT_FALSE(found);
    Write("VISAlate", "<qverror code=\"-6\">\nN: found\n");
    EXPECT_EQ(Lookup(-6), "found");
    // A directory named VISA* is skipped, not an error.
    ASSERT_EQ(mkdir((base_ + "/English/VISAdir").c_str(), 0755), 0);
    EXPECT_EQ(Lookup(-6), "found");
}

// Entries holding only a Hex part do not end the search: the lookup goes on to the other VISA
// files until one gives text.
TEST_F(StatusTextTest, EmptyDescriptionFallsThroughToTheNextFile) {
    Write("VISAa", "<qverror code=\"-7\">\nN: (Hex 0x7)\n");
    Write("VISAb", "<qverror code=\"-7\">\nN: (Hex 0x7)\n");
    bool found = true;
    Lookup(-7, &found);
    EXPECT_FALSE(found);
    Write("VISAc", "<qverror code=\"-7\">\nN: second file\n");
    EXPECT_EQ(Lookup(-7), "second file");
}

TEST_F(StatusTextTest, LongDescriptionsAreCutTo255) {
    const std::string sentence(400, 's');
    Write("VISAlong", "<qverror code=\"-8\">\nN: " + sentence + "\n");
    // 400 characters are cut to 255, leaving room for the terminator in a 256-byte buffer.
    EXPECT_EQ(Lookup(-8), sentence.substr(0, 255));
    // A line longer than the 511-character read piece continues in the next
    // piece; the description is still cut to 255.
    Write("VISAlong", "<qverror code=\"-9\">\n" + std::string(700, 'y') + "\n");
    EXPECT_EQ(Lookup(-9), std::string(255, 'y'));
}

// A missing directory yields false and leaves the buffer exactly as it was.
TEST_F(StatusTextTest, MissingDirectoryFindsNothing) {
    char desc[256] = "untouched";
    EXPECT_FALSE(LookupInFiles(base_ + "/absent", -1, desc));
    EXPECT_STREQ(desc, "untouched");
}

// Eight upper-case hex digits, padded with leading zeros: 0x15 gives 0x00000015.
TEST(FormatUnknownTest, EightUpperCaseDigits) {
    char desc[256];
    FormatUnknown(static_cast<std::int32_t>(0xBFFF0015), desc);
    EXPECT_STREQ(desc, "Unknown status value 0xBFFF0015");
    FormatUnknown(0x15, desc);
    EXPECT_STREQ(desc, "Unknown status value 0x00000015");
}

}  // namespace
}  // namespace qvvisa::statustext
