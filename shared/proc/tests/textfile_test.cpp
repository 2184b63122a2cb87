/*
 * Tests TextFile on scratch files under /tmp. readLine returns the text after the last line feed
 * once with a line feed added, even when that text is empty, and an empty string on every later
 * call. Write truncates, AppendRead appends, and write(buf, n) keeps NUL bytes. A failed open
 * throws PosixError unless the third constructor argument is true, and then every call reports
 * failure.
 */
#include "qv/shared/proc/TextFile.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv/foundation/osdep/OSException.h"

namespace {

using namespace qv::dsc;
using namespace qv::dsc::osdep;

// Each call overwrites the file, so the cases can reuse one name.
std::string scratch(const std::string& name, const std::string& content) {
  const std::string path = "/tmp/" + name;
  // The temporary stream is flushed and closed at the end of this statement, so the content is on
  // disk before TextFile opens it.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string str(const NarrowString& s) { return std::string(s.c_str(), s.length()); }

TEST(TextFileTest, ReadLinesAddAFinalLineFeed) {
  struct Case {
    const char* content;
    std::vector<std::string> lines;  // successive readLine results
  };
  const Case cases[] = {
      {"a\nb", {"a\n", "b\n", "", ""}},
      {"a\n", {"a\n", "\n", ""}},
      {"", {"\n", ""}},
      {"one\r\ntwo\n\nthree\n", {"one\r\n", "two\n", "\n", "three\n", "\n", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    TextFile f(NarrowString(scratch("lines.txt", c.content).c_str()), TextFile::Read);
    ASSERT_TRUE(f.isOpen());
    for (const std::string& expected : c.lines) EXPECT_EQ(expected, str(f.readLine()));
  }
}

TEST(TextFileTest, WriteAppendAndFlush) {
  const std::string path = scratch("pid.txt", "old\n");
  {
    TextFile f(NarrowString(path.c_str()), TextFile::Write);
    // write returns the byte count and flush returns 0 on success.
    EXPECT_EQ(5, f.write(NarrowString("1234\n")));
    EXPECT_EQ(0, f.flush());
  }
  {
    TextFile f(NarrowString(path.c_str()), TextFile::AppendRead);
    const char bin[] = {'x', '\0', 'y', '\n'};
    EXPECT_EQ(4, f.write(bin, sizeof bin));
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The explicit length 9 keeps the NUL byte inside the expected text.
  EXPECT_EQ(std::string("1234\nx\0y\n", 9), ss.str());
}

TEST(TextFileTest, FailedOpen) {
  const NarrowString missing("/tmp/no/such/file");
  try {
    TextFile f(missing, TextFile::Read);
    ADD_FAILURE() << "opened";
  } catch (const PosixError& e) {
    // whatcode carries the errno value of the failed open.
    EXPECT_EQ(static_cast<std::uint32_t>(ENOENT), e.whatcode());
  }
  // With true as the third argument, the failed open leaves a closed object instead of throwing.
  TextFile f(missing, TextFile::Read, true);
  EXPECT_FALSE(f.isOpen());
  EXPECT_EQ("", str(f.readLine()));
  EXPECT_EQ(-1, f.write(NarrowString("x")));
  EXPECT_EQ(-1, f.flush());
  // Writing to a stream opened for reading fails.
  TextFile ro(NarrowString(scratch("ro.txt", "r\n").c_str()), TextFile::Read);
  EXPECT_EQ(-1, ro.write("abc", 3));
}

}  // namespace
