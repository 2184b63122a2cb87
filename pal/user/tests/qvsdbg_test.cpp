/*
 * Tests the debug trace printer: the bracketed prefix of component, file and line, filtering by
 * level, truncation of long output, and the bounded string helpers the printer uses. The Trace
 * fixture sends qvsdbg_debugPrint into gCaptured, so each printed line can be compared as a
 * string. TearDown restores the default printer, the default prefix spec and level 0x1000, so one
 * test's changes do not carry into the next.
 */
#include "qv/pal/user/qvsdbg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Sets the component name that appears as the first prefix field.
QVSDBG_DEFINE_COMPONENT("paluser");

namespace {

std::vector<std::string> gCaptured;
void capture(const char *text) { gCaptured.emplace_back(text); }

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    gCaptured.clear();
    qvsdbg_debugPrint = capture;
  }
  void TearDown() override {
    qvsdbg_debugPrint = qvsdbg_debugPrint_default;
    qvsdbg_prefixSpec = qvsdbg_prefixSpec_default;
    qvsdbg_level = 0x1000;
  }
};

}  // namespace

TEST_F(Trace, PrefixFieldsAndWidths) {
  qvsdbg_Line l{"src/a.cpp", 48, nullptr};
  qvsdbg_printfln(&l, "hello %d", 7);
  qvsdbg_Line longPath{"/very/long/path/to/the/source/folder/of/file.cpp", 12345, "\n"};
  qvsdbg_printfln(&longPath, "x");
  qvsdbg_Line zero{nullptr, 0, nullptr};
  qvsdbg_printfln(&zero, "z");
  ASSERT_EQ(3u, gCaptured.size());
  // Prefix fields are right-aligned and padded: the component to 10 characters, the file to 32,
  // and the line to 4 digits with leading zeros. A null trailer adds nothing after the message.
  EXPECT_EQ("[   paluser|                       src/a.cpp|0048] hello 7", gCaptured[0]);
  // Fields longer than their widths keep their ends.
  EXPECT_EQ("[   paluser|to/the/source/folder/of/file.cpp|2345] x\n", gCaptured[1]);
  EXPECT_EQ("[   paluser|                                |0000] z", gCaptured[2]);
}

TEST_F(Trace, LevelsPlainLinesAndNoPrefix) {
  // Only levels of 4096 and above print here, so 4095 and, below, 100 are dropped.
  qvsdbg_lprintf(4095, "no");
  qvsdbg_lprintf(4096, "yes %s", "!");
  qvsdbg_Line l{"f", 1, nullptr};
  qvsdbg_lprintfln(100, &l, "filtered");
  qvsdbg_printf("plain");
  // A prefix spec whose first entry is null prints no prefix at all.
  static const qvsdbg_PrefixFn none[] = {nullptr};
  qvsdbg_prefixSpec = none;
  qvsdbg_printfln(&l, "bare");
  EXPECT_EQ((std::vector<std::string>{"yes !", "plain", "bare"}), gCaptured);
}

TEST_F(Trace, LongMessagesKeepTheTrailer) {
  std::string msg(600, 'm');
  qvsdbg_Line l{"f.cpp", 9, "<END>\n"};
  qvsdbg_printfln(&l, "%s", msg.c_str());
  ASSERT_EQ(1u, gCaptured.size());
  // Output is capped at 511 characters. The message is cut so that the six-character trailer still
  // ends the line, starting at position 505.
  EXPECT_EQ(511u, gCaptured[0].size());
  EXPECT_EQ("<END>\n", gCaptured[0].substr(505));
  qvsdbg_printf("%s", msg.c_str());
  EXPECT_EQ(511u, gCaptured[1].size());
  std::string hugeTrailer(700, 't');
  qvsdbg_Line t{"f", 1, hugeTrailer.c_str()};
  qvsdbg_printfln(&t, "m");
  // Even a trailer longer than the cap gives exactly 511 characters.
  EXPECT_EQ(511u, gCaptured[2].size());
}

TEST_F(Trace, TextHelpers) {
  char buf[8];
  // Returns where copying stopped and how much room is left: 8 bytes minus the 3 copied leaves 5.
  // With 4 bytes, 3 characters fit beside the terminator and the room is 0.
  qvsdbg_CopyResult r = qvsdbg_xstrncpy(buf, "abc", sizeof buf);
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(buf + 3, r.position);
  EXPECT_EQ(5u, r.room);
  r = qvsdbg_xstrncpy(buf, "abcdefghij", 4);
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(buf + 3, r.position);
  EXPECT_EQ(0u, r.room);
  char cat[8] = "a";
  // Returns the bytes used, terminator included. Here 7 characters fit in 8 bytes, so it returns
  // 8; in the next call 4 characters give 5.
  EXPECT_EQ(8u, qvsdbg_strncatn(cat, sizeof cat, 3, "bc", "defg", "hij"));
  EXPECT_STREQ("abcdefg", cat);
  char cat2[16] = "";
  EXPECT_EQ(5u, qvsdbg_strncatn(cat2, sizeof cat2, 2, "ab", "cd"));
  char tail[16];
  // Writes a field of the given width, padding on the left and keeping the end of the source, and
  // returns the terminator's position: "7" at width 4 with '0' gives "0007". Width 0 copies the
  // whole source, and the buffer size caps the padding.
  EXPECT_EQ(tail + 4, qvsdbg_prefixCopyFromTail(tail, sizeof tail, "7", 4, '0'));
  EXPECT_STREQ("0007", tail);
  qvsdbg_prefixCopyFromTail(tail, sizeof tail, "abcdef", 3, ' ');
  EXPECT_STREQ("def", tail);
  qvsdbg_prefixCopyFromTail(tail, 3, "x", 6, ' ');  // bounded by the room
  EXPECT_STREQ("  ", tail);
  qvsdbg_prefixCopyFromTail(tail, sizeof tail, "whole", 0, ' ');
  EXPECT_STREQ("whole", tail);
  EXPECT_EQ(5, qvsdbg_cond_(5));
  EXPECT_EQ(0u, qvsdbg_strlen(nullptr));

  char out[6];
  // Formats into the caller's 6-byte buffer, cut to 5 characters plus the terminator.
  qvsdbg_VarLineToBuffer vb(out, sizeof out);
  vb.println("%s", "formatted");
  EXPECT_STREQ("forma", out);
  EXPECT_TRUE(gCaptured.empty());  // formats into the buffer, prints nothing
  qvsdbg_VarLine v("v.cpp", 3);
  v.println("n=%d", 1);
  ASSERT_EQ(1u, gCaptured.size());
  EXPECT_EQ("[   paluser|                           v.cpp|0003] n=1", gCaptured[0]);
}
