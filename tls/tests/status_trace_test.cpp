// The status chain, the interface lookup and the trace client, in process,
// against the trace engine double.
#include "TraceLogger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv/foundation/Exception.h"

namespace fs = std::filesystem;
using qv::dsc::StatusChain;
using qv::traceengine::MyTraceLogger;

namespace {

// The buffer is sized by serializationSize(), and serialize() moves cur forward as it writes. The
// check makes the predicted size and the bytes actually written agree exactly.
std::vector<unsigned char> serialized(const StatusChain& c)
{
    std::vector<unsigned char> b(c.serializationSize());
    unsigned char* cur = b.data();
    c.serialize(cur, b.data() + b.size());
    EXPECT_EQ(cur, b.data() + b.size());
    return b;
}

TEST(StatusChain, SerialisedForm)
{
    StatusChain c;
    // A new chain starts at kUnset, not at 0.
    EXPECT_EQ(c.code(), StatusChain::kUnset);
    c.set(-1);
    // With only a code set, the form is 12 bytes. The comparison pins down every one of them.
    EXPECT_EQ(serialized(c), (std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A present but empty message goes out as no message.
    c.current().createMessage(L"");
    // The empty message adds nothing: the size stays at the same 12 bytes as with no message at
    // all.
    EXPECT_EQ(c.serializationSize(), 12u);
    auto bytes = serialized(c);
    StatusChain back;
    const unsigned char* cur = bytes.data();
    back.deserialize(cur, bytes.data() + bytes.size());
    EXPECT_EQ(back.code(), -1);
    // Reading it back gives a null message, not an empty one.
    EXPECT_EQ(back.message(), nullptr);

    // Code, message and history round trip, oldest first.
    c.set(5);
    // pushCurrent moves the current code and message into the history, and the following set
    // starts a new current entry. So code 5 is pushed first, then -7 with its message.
    c.pushCurrent();
    c.set(-7);
    c.current().createMessage(L"h\u00e9llo");
    c.pushCurrent();
    c.set(-9);
    c.current().createMessage(L"last");
    EXPECT_EQ(c.serializationSize(), (4 + 4 + 4) + 4 + (8) + (8 + 6));
    bytes = serialized(c);
    cur = bytes.data();
    back.deserialize(cur, bytes.data() + bytes.size());
    EXPECT_EQ(back.code(), -9);
    ASSERT_NE(back.message(), nullptr);
    EXPECT_EQ(std::wstring(back.message()->c_str()), L"last");
    ASSERT_NE(back.history(), nullptr);
    ASSERT_EQ(back.history()->size(), 2u);
    // Index 0 holds the code pushed first (5), and index 1 holds the later -7 entry with its
    // message.
    EXPECT_EQ((*back.history())[0].code, 5);
    EXPECT_EQ(std::wstring((*back.history())[1].message->c_str()), L"h\u00e9llo");
    // at() checks bounds and throws the library's OutOfRange for index 2 of a two-entry history.
    EXPECT_THROW(back.history()->at(2), qv::dsc::exception::OutOfRange);
}

TEST(StatusChain, HostileBytes)
{
    StatusChain c;
    c.set(-1);
    // With one entry in the history, the truncations below also cut through the history part, not
    // just the current entry.
    c.pushCurrent();
    auto bytes = serialized(c);
    // Every truncation is refused; none reads past the end.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        const unsigned char* cur = cut.data();
        StatusChain back;
        EXPECT_THROW(back.deserialize(cur, cut.data() + cut.size()), qv::dsc::exception::Exception) << n;
    }
    // A history count beyond the bytes that follow.
    std::vector<unsigned char> big = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
    const unsigned char* cur = big.data();
    StatusChain back;
    EXPECT_THROW(back.deserialize(cur, big.data() + big.size()), qv::dsc::exception::DeserializationError);
    // A message count beyond the end.
    std::vector<unsigned char> msg = {1, 0, 0, 0, 200, 0, 0, 0, 'a'};
    cur = msg.data();
    // back is reused after its failed deserialize, so that failure must leave it usable for
    // another attempt.
    EXPECT_THROW(back.deserialize(cur, msg.data() + msg.size()), qv::dsc::exception::DeserializationError);
    // Too little room to write.
    std::vector<unsigned char> small(bytes.size() - 1);
    unsigned char* w = small.data();
    // A buffer one byte short must make serialize throw BufferOverflow instead of writing past its
    // end.
    EXPECT_THROW(c.serialize(w, small.data() + small.size()), qv::dsc::exception::BufferOverflow);
}

TEST(StatusChain, MergeCopyAndReset)
{
    // Traced through the table, a negative code in the other chain wins (0 merge -2 gives -2, -1
    // merge -2 gives -2). A negative mine is kept against a non-negative theirs (-1 merge 3 gives
    // -1). Otherwise theirs replaces mine (3 merge 4 gives 4, unset merge 0 gives 0), except that
    // a 0 does not replace a positive code (3 merge 0 gives 3).
    const std::int32_t U = StatusChain::kUnset;
    const struct {
        std::int32_t mine, theirs, result;
    } cases[] = {
        {-1, 0, -1}, {-1, 3, -1}, {-1, -2, -2}, {0, 3, 3}, {0, -2, -2},
        {U, 0, 0},   {3, 0, 3},   {3, 4, 4},    {0, 0, 0}, {U, -5, -5},
    };
    for (const auto& c : cases) {
        StatusChain a, b;
        a.set(c.mine);
        b.set(c.theirs);
        a.merge(b);
        EXPECT_EQ(a.code(), c.result) << c.mine << " merge " << c.theirs;
    }
    StatusChain a, b;
    a.set(-3);
    a.current().createMessage(L"why");
    a.pushCurrent();
    // After the copy, b's history grows to 2 while a's stays at 1, so the copy does not share a's
    // history storage.
    b.copy(a);
    b.pushCurrent();
    EXPECT_EQ(a.history()->size(), 1u);
    EXPECT_EQ(b.history()->size(), 2u);
    EXPECT_EQ(std::wstring(b.message()->c_str()), L"why");
    // set() drops the current message but leaves the history as it was.
    b.set(2);
    EXPECT_EQ(b.message(), nullptr);
    EXPECT_EQ(b.history()->size(), 2u);
    // reset() returns the chain to kUnset and drops the history, while clear() sets the code to 0.
    b.reset();
    EXPECT_EQ(b.code(), StatusChain::kUnset);
    EXPECT_EQ(b.history(), nullptr);
    b.clear();
    EXPECT_EQ(b.code(), 0);
}

// ---- interface lookup and trace client ------------------------------------

const std::string kCfgDir = "/tmp/tracecfg";
const std::string kLog = "/tmp/trace-client.log";
// SetUp copies the library named by QV_TRACEENGINE_DOUBLE to this path before each test, and the
// logger loads it from here.
const std::string kEngine = "/Library/Frameworks/libqv_traceengine.so";

// Gives an empty list when the log file does not exist, which is how the tests see "nothing was
// written".
std::vector<std::string> logLines()
{
    std::vector<std::string> lines;
    std::ifstream in(kLog);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

class TraceClient : public ::testing::Test {
protected:
    // Environment variables set by one test stay set in the process, so every switch is unset
    // here. The engine file, configuration directory and log are also rebuilt for each test.
    void SetUp() override
    {
        fs::create_directories("/Library/Frameworks");
        fs::copy_file(QV_TRACEENGINE_DOUBLE, kEngine, fs::copy_options::overwrite_existing);
        fs::remove_all(kCfgDir);
        fs::create_directories(kCfgDir);
        fs::remove(kLog);
        setenv("QV_TRACEENGINE_CFGDIR", kCfgDir.c_str(), 1);
        setenv("QV_TRACEENGINE_LOG", kLog.c_str(), 1);
        for (const char* v : {"QV_TRACEENGINE_TAGNAMES", "QV_TRACEENGINE_NO_BLOCKS", "QV_TRACEENGINE_REFUSE",
                              "QV_TRACEENGINE_UNSET"})
            unsetenv(v);
    }
    // Writes the whole configuration as t.cfg and replaces any earlier text. The loggers here are
    // all named "t".
    void config(const std::string& text) { std::ofstream(kCfgDir + "/t.cfg") << text; }
};

TEST_F(TraceClient, InterfaceLookup)
{
    StatusChain status;
    // Constructing the getter does not touch status. Only calls to it set a code.
    qv::dsc::GetInterfaceFuncNoThrow<qv::traceengine::ITraceEngine2> getter(2000, status, L"GetInterface");
    EXPECT_EQ(status.code(), StatusChain::kUnset);
    // The bootstrap library loads but has no GetInterface export, so the lookup fails with
    // kMissingExport.
    qv::dsc::osdep::SharedLibrary without(QV_SSLBOOTSTRAP, true);
    ASSERT_TRUE(without.isLoaded());
    EXPECT_FALSE(getter(without));
    EXPECT_EQ(status.code(), StatusChain::kMissingExport);

    qv::dsc::osdep::SharedLibrary engine(kEngine.c_str(), true);
    EXPECT_TRUE(getter(engine));
    EXPECT_EQ(status.code(), 0);
    // The switch makes the export refuse, which the lookup reports as -1.
    setenv("QV_TRACEENGINE_REFUSE", "1", 1);
    EXPECT_FALSE(getter(engine));
    EXPECT_EQ(status.code(), -1);
    unsetenv("QV_TRACEENGINE_REFUSE");
    // An export that leaves the chain unset gives nothing: unset is an error.
    status.reset();
    setenv("QV_TRACEENGINE_UNSET", "1", 1);
    EXPECT_FALSE(getter(engine));
}

TEST_F(TraceClient, ConfigurationLines)
{
    const std::string longName(200, 'n');
    const std::string longWord(1100, 'x');
    config("Name : 5 : yes\n"
           "Off : 6 : no\n"
           "Two : 7\n"
           "Glued: 8 : yes\n"
           "Glued:9:yes\n"
           "Big : 256 : yes\n"
           "Neg : -1 : yes\n"
           "First : 10 : yes\n"
           "Second : 10 : no\n"
           "Output_File : 11 : /tmp/somewhere\n" +
           longName + " : 12 : yes\n" +
           // Read 1022 characters at a time: the tail arrives as a line of
           // its own, naming tag 13 with the last 78 x's.
           longWord + " : 13 : yes\n"
                      "Case : 14 : YES\n"
                      "\x01\x02 : zz\n"
                      "Last : 255 : yes\n"
                      "Zero : 0 : yes");
    MyTraceLogger log("t", false);
    ASSERT_TRUE(log.isEnabled());
    // The cases trace these rules. A line without a space before its colon is ignored (8, 9). A
    // line without a third field gives a named but disabled tag (7). For a repeated tag, the later
    // line wins (10). The Output_File line names no tag (11). Only lowercase "yes" enables a tag
    // (14). Tags 0 and 255 are kept, while 256 and -1 are not. A 200-character name leaves an
    // empty name (12).
    const struct {
        int tag;
        bool enabled;
        std::string name;
    } cases[] = {
        {5, true, "Name"},   {6, false, "Off"},    {7, false, "Two"},      {8, false, "<unknown tag>"},
        {9, false, "<unknown tag>"}, {10, false, "Second"}, {11, false, "<unknown tag>"}, {12, true, ""},
        {13, true, std::string(78, 'x')}, {14, false, "Case"}, {255, true, "Last"}, {0, true, "Zero"},
        {256, false, "<unknown tag>"}, {-1, false, "<unknown tag>"}, {99, false, "<unknown tag>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log.XTraceTagIsEnabled(c.tag), c.enabled) << c.tag;
        EXPECT_EQ(log.XGetTraceTagName(c.tag), c.name) << c.tag;
    }
    testing::internal::CaptureStdout();
    log.DumpTraceTagTable();
    const std::string dump = testing::internal::GetCapturedStdout();
    // The dump lists tags in ascending order, each number right-aligned in four places. So tag 0
    // comes first as "   0)", followed by tag 5.
    EXPECT_EQ(dump.substr(0, dump.find('\n', dump.find('\n') + 1) + 1), "   0) yes : Zero\n   5) yes : Name\n");
}

TEST_F(TraceClient, LineFormatsAndCut)
{
    config("Tag : 3 : yes\n");
    {
        MyTraceLogger log("t", false);
        log.XTraceLog(3, "fn", "hello %d", 42);
        // Tag 4 has no configuration line, so nothing is written for it. That is why the log ends
        // up with five lines: hello, the error, the long line, "#close 1" and "plain".
        log.XTraceLog(4, "fn", "not enabled");
        log.XTraceError("efn", "bad %s", "thing");
        // The 600-character message is cut, so the whole written line is 511 characters.
        log.XTraceLog(3, "fn", "%s", std::string(600, 'm').c_str());
        log.CloseTraceLogFileAfterEachWrite(true);
    }
    // With this set to 0, the second logger's lines lose the tag name field: four fields instead
    // of five.
    setenv("QV_TRACEENGINE_TAGNAMES", "0", 1);
    {
        MyTraceLogger log("t", false);
        log.XTraceLog(3, "fn", "plain");
    }
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 5u);
    // Splits a line on " | ". The condition s <= l.size() still adds a last, empty field when a
    // line ends with the separator.
    auto fields = [](const std::string& l) {
        std::vector<std::string> f;
        for (std::size_t s = 0, e; s <= l.size(); s = e + 3) {
            e = l.find(" | ", s);
            if (e == std::string::npos)
                e = l.size();
            f.push_back(l.substr(s, e - s));
        }
        return f;
    };
    const auto first = fields(lines[0]);
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0].substr(0, 2), "t=");
    // The first field is "t=" followed only by uppercase hexadecimal digits.
    EXPECT_EQ(first[0].find_first_not_of("0123456789ABCDEF", 2), std::string::npos) << first[0];
    EXPECT_EQ(std::vector<std::string>(first.begin() + 1, first.end()),
              (std::vector<std::string>{"t", "Tag", "fn", "hello 42"}));
    const auto error = fields(lines[1]);
    EXPECT_EQ(std::vector<std::string>(error.begin() + 1, error.end()),
              (std::vector<std::string>{"ERROR", "t", "efn", "bad thing"}));
    EXPECT_EQ(lines[2].size(), 511u);
    EXPECT_EQ(lines[3], "#close 1");
    const auto plain = fields(lines[4]);
    EXPECT_EQ(std::vector<std::string>(plain.begin() + 1, plain.end()),
              (std::vector<std::string>{"t", "fn", "plain"}));
}

TEST_F(TraceClient, WithoutConfigurationOnlyErrors)
{
    // Constructed with true and no t.cfg, the log gets "#configure", and tag lines are dropped
    // while errors are still written.
    MyTraceLogger log("t", true);
    log.XTraceLog(1, "fn", "dropped");
    log.XTraceError("fn", "kept");
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "#configure");
    EXPECT_NE(lines[1].find("| ERROR | t | fn | kept"), std::string::npos);
}

TEST_F(TraceClient, NoBlockAvailable)
{
    // With no block to be had, the error itself is lost and only "#noblock" reaches the log.
    setenv("QV_TRACEENGINE_NO_BLOCKS", "1", 1);
    MyTraceLogger log("t", false);
    log.XTraceError("fn", "lost");
    EXPECT_EQ(logLines(), std::vector<std::string>{"#noblock"});
}

TEST_F(TraceClient, WithoutTheEngineNothingHappens)
{
    config("Tag : 3 : yes\n");
    // First round: the engine file is removed. Second round: it is present but refuses. Each time,
    // the logger must stay disabled, answer with defaults and write nothing.
    for (int refused = 0; refused < 2; ++refused) {
        if (refused)
            setenv("QV_TRACEENGINE_REFUSE", "1", 1);
        else
            fs::remove(kEngine);
        MyTraceLogger log("t", true);
        EXPECT_FALSE(log.isEnabled());
        EXPECT_FALSE(log.XTraceTagIsEnabled(3));
        EXPECT_STREQ(log.XGetTraceTagName(3), "<unknown tag>");
        log.XTraceLog(3, "fn", "x");
        log.XTraceError("fn", "x");
        log.CloseTraceLogFileAfterEachWrite(true);
        testing::internal::CaptureStdout();
        log.DumpTraceTagTable();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(logLines().empty());
        // Puts the library back, so the second round loads one that refuses rather than finding
        // none.
        fs::copy_file(QV_TRACEENGINE_DOUBLE, kEngine, fs::copy_options::overwrite_existing);
    }
}

} // namespace
