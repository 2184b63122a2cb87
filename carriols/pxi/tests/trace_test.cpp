// Trace of the support library: prefixes, the line buffer, the hex dump,
// the formatter's overflow, destinations and block tracers.
#include <qv/carriols/pxi/qvapal/Trace.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace nQVAPAL000;

// Records each line the tracer emits. The width overload keeps exactly `width` characters, and
// close is only flagged.
class Capture : public iTraceDestination {
public:
    void put(const char* text) override { lines.emplace_back(text); }
    void put(const char* text, unsigned width) override { lines.emplace_back(text, width); }
    void configure(int, char**) override {}
    void inquire(char*, unsigned, unsigned*) override {}
    bool open() override { return true; }
    void close() override { closed = true; }
    const char* getDescription() const override { return "capture"; }
    std::vector<std::string> lines;
    bool closed = false;
};

TEST(PxiTrace, PrefixLineAndNesting) {
    Capture out;
    tTrace t(out);
    t.disableLineNumber();
    t.disableFileName();
    // With line number and file name off, the prefix is "[component", padded with '-' to 49
    // characters, then "]". An unsigned number with base 16 prints as "0xFF", and a bool prints as
    // "true(1)".
    t.putPrefix("QvViPxi", 0, 7, "/a/b.cpp", 0, kTracePlain);
    t.put("x").put(255u, 16).put(-3).put(true).endl();
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], "[QvViPxi" + std::string(49 - 8, '-') + "] x0xFF-3true(1)\n");

    t.enableLineNumber();
    t.enableFileName();
    t.setMinPrefixWidth(0);
    // With a minimum width of 0 and truncation on, this prefix is dropped entirely.
    t.putPrefix("C", 0, 6, "f", 0, kTracePlain);  // width 0, truncated: no prefix at all
    t.put("bare").endl();
    t.disableTruncation();
    // With truncation off, only the file name after the last '/' or '\\' appears. Lines inside a
    // begun block gain two spaces of indent until the block ends, and wide text prints as L"...".
    t.putPrefix("C", 0, 7, "/a/b.cpp", 0, kTraceBlockBegin);
    t.endl();
    t.putPrefix("C", 0, 8, "c\\d.cpp", 0, kTracePlain);
    t.put(L"wide").endl();
    t.putPrefix("C", 0, 9, "e.cpp", 0, kTraceBlockEnd);
    t.endl();
    EXPECT_EQ(out.lines[1], "bare\n");
    EXPECT_EQ(out.lines[2], "[C--7--b.cpp] \n");
    EXPECT_EQ(out.lines[3], "[C--8--d.cpp]   L\"wide\"\n");
    EXPECT_EQ(out.lines[4], "[C--9--e.cpp] \n");

    // A long text leaves in pieces of 253 characters.
    out.lines.clear();
    // The 300 characters leave as 253 and then the rest.
    t.put(std::string(300, 'a').c_str()).endl();
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0].size(), 253u);
}

TEST(PxiTrace, HexDumpAndFormatterOverflow) {
    Capture out;
    tTrace t(out);
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>('A' + i);
    // Each 4-byte group prints in reverse byte order, four groups per line. Missing groups print
    // as XXXXXXXX, and the character column shows the bytes.
    t.put(bytes, 20, 4);
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_NE(out.lines[0].find(": 44434241 48474645 4C4B4A49 504F4E4D : ABCDEFGHIJKLMNOP\n"), std::string::npos);
    EXPECT_NE(out.lines[1].find(": 54535251 XXXXXXXX XXXXXXXX XXXXXXXX : QRST\n"), std::string::npos);

    out.lines.clear();
    // An overflowing format emits the warning, then the first 1023 characters and a newline.
    t.putf("%s", std::string(1100, 'z').c_str()).endl();
    std::string all;
    for (auto& l : out.lines) all += l;
    EXPECT_EQ(all.rfind("!!Formatted string exceeds kMaxTraceLine characters!!", 0), 0u);
    EXPECT_EQ(all.size(), std::strlen("!!Formatted string exceeds kMaxTraceLine characters!!") + 1023u + 1u);
}

TEST(PxiTrace, DestinationsAndBlocks) {
    Capture first, second;
    tTrace t(first);
    t.setMinPrefixWidth(0);
    // Switching announces the new destination on the old one, closes the old one and returns it.
    EXPECT_EQ(&t.setDestination(second), &first);
    EXPECT_EQ(first.lines.back(), "Switching trace destination to capture\n");
    EXPECT_TRUE(first.closed);
    t.disableLineNumber();
    t.disableFileName();
    t.disableComponentName();
    t.setMinPrefixWidth(0);
    nQVAPALS100::tStatus st;
    {
        // The block tracer writes the name, this pointer and status code with "{" and raises the
        // nesting level. Its destructor writes the closing line and lowers the level again.
        tBlockTracer block("C", 0, 1, "f", 0, "work", nullptr, &st, t);
        EXPECT_EQ(t.getNestingLevel(), 1);
    }
    EXPECT_EQ(t.getNestingLevel(), 0);
    ASSERT_EQ(second.lines.size(), 2u);
    EXPECT_EQ(second.lines[0], "work; this=0x0; tStatus code=0 {\n");
    EXPECT_EQ(second.lines[1], "} tStatus code=0; work\n");
    t.enableMutex();
    EXPECT_TRUE(t.mutexIsEnabled());
    t.putPrefix("C", 0, 1, "f", 0, kTracePlain);
    t.put(st).endl();
    t.disableMutex();
    char buf[32];
    unsigned needed = 0;
    tConsoleTraceDestination().inquire(buf, sizeof buf, &needed);
    EXPECT_STREQ(buf, " --destination apal");
    // The needed size counts the terminator: 19 characters plus 1.
    EXPECT_EQ(needed, 20u);
}

}  // namespace
