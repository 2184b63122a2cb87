/*
 * Drives the TCP/IP carriol end to end through the VISA API. The TcpipTest fixture supplies a
 * resource manager in m_rm, a scripted model in m_model, and helpers to open a socket session,
 * write a string and read a reply with its status. Tests cover finding and opening resources, the
 * resource-manager parse slot, termination character and END, IEEE 488.2 emulation, asynchronous
 * reads and viTerminate, lost peers, lock identity, concurrent sessions and a shared block seen
 * from a second process. Scripts set on the model before each write decide the reply: chunked with
 * pauses, dropped, reset or silent.
 */
#include "visa_fixture.h"

#include <qv/visa/visacarriol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using namespace tcpiptest;
using namespace std::chrono_literals;
using qv::siminstr::Reply;

namespace {

using Clock = std::chrono::steady_clock;

// Reads a string attribute into a zeroed 256-byte buffer. A failure is recorded with the attribute
// shown in hex, and an empty string comes back.
std::string textAttr(ViObject vi, ViAttr attr) {
    char buf[256] = {};
    EXPECT_EQ(viGetAttribute(vi, attr, buf), VI_SUCCESS) << std::hex << attr;
    return buf;
}

// Value-initialised, so a failed get yields zero. T must match the attribute's width, because
// viGetAttribute writes the value through the pointer.
template <typename T>
T attrOf(ViObject vi, ViAttr attr) {
    T v{};
    EXPECT_EQ(viGetAttribute(vi, attr, &v), VI_SUCCESS) << std::hex << attr;
    return v;
}

// --- Find and open ---------------------------------------------------------

TEST_F(TcpipTest, FindListsEnabledConfiguredResources) {
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[256] = {};
    // "?*" matches every name. desc receives the first match and count the total, and viFindNext
    // supplies the rest, hence the loop starts at 1.
    ASSERT_EQ(viFindRsrc(m_rm, "?*", &list, &count, desc), VI_SUCCESS);
    std::set<std::string> found{desc};
    for (ViUInt32 i = 1; i < count; ++i) {
        ASSERT_EQ(viFindNext(list, desc), VI_SUCCESS);
        found.insert(desc);
    }
    viClose(list);
    // Only the two enabled entries are listed; the one on port 5026 is disabled and is checked
    // below.
    EXPECT_EQ(found, (std::set<std::string>{socketName(kPortMain), socketName(kPortAlias, "scope7.local")}));

    ASSERT_EQ(viFindRsrc(m_rm, "?*SOCKET", &list, &count, desc), VI_SUCCESS);
    std::set<std::string> sockets{desc};
    for (ViUInt32 i = 1; i < count; ++i) {
        ASSERT_EQ(viFindNext(list, desc), VI_SUCCESS);
        sockets.insert(desc);
    }
    viClose(list);
    // Both entries are socket resources, so the "?*SOCKET" pattern gives the same set.
    EXPECT_EQ(sockets, found);

    // An attribute part is evaluated on a session opened on each entry.
    ASSERT_EQ(viFindRsrc(m_rm, "TCPIP?*SOCKET{VI_ATTR_TCPIP_PORT==5027}", &list, &count, desc), VI_SUCCESS);
    // Only the entry whose port attribute reads 5027 passes the attribute filter.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::string(desc), socketName(kPortAlias, "scope7.local"));
    viClose(list);

    EXPECT_EQ(viFindRsrc(m_rm, "TCPIP?*::5026::SOCKET", &list, &count, desc), VI_ERROR_RSRC_NFOUND)
        << "disabled entry";
    // No entry has port 1, so the filter leaves nothing.
    EXPECT_EQ(viFindRsrc(m_rm, "TCPIP?*{VI_ATTR_TCPIP_PORT==1}", &list, &count, desc), VI_ERROR_RSRC_NFOUND);
    // An unclosed bracket makes the pattern itself invalid, which is a different status from
    // finding nothing.
    EXPECT_EQ(viFindRsrc(m_rm, "?*[", &list, &count, desc), VI_ERROR_INV_EXPR);
}

TEST_F(TcpipTest, OpenWriteReadCloseQueriesTheInstrument) {
    const ViSession vi = openSocket();
    ASSERT_NE(vi, VI_NULL);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    write(vi, "*IDN?\n");
    std::string reply;
    EXPECT_EQ(read(vi, reply), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(reply, "Corvane,SIM-1000,SN0001,1.0\n");

    EXPECT_EQ(textAttr(vi, VI_ATTR_RSRC_CLASS), "SOCKET");
    EXPECT_EQ(textAttr(vi, VI_ATTR_RSRC_NAME), socketName(kPortMain));
    EXPECT_EQ(textAttr(vi, VI_ATTR_TCPIP_ADDR), "127.0.0.1");
    EXPECT_EQ(textAttr(vi, VI_ATTR_TCPIP_HOSTNAME), "127.0.0.1");
    EXPECT_EQ(textAttr(vi, VI_ATTR_RSRC_MANF_NAME), "Corvane");
    // Only the prefix is compared; whatever follows inside the parentheses is not checked.
    EXPECT_EQ(textAttr(vi, VI_ATTR_INTF_INST_NAME).rfind("TCPIP0  (", 0), 0u);
    EXPECT_EQ(attrOf<ViUInt16>(vi, VI_ATTR_TCPIP_PORT), kPortMain);
    // Defaults on a freshly opened session: no-delay and keep-alive on, END suppressed and normal
    // I/O protocol.
    EXPECT_EQ(attrOf<ViBoolean>(vi, VI_ATTR_TCPIP_NODELAY), VI_TRUE);
    EXPECT_EQ(attrOf<ViBoolean>(vi, VI_ATTR_TCPIP_KEEPALIVE), VI_TRUE);
    EXPECT_EQ(attrOf<ViBoolean>(vi, VI_ATTR_SUPPRESS_END_EN), VI_TRUE);
    EXPECT_EQ(attrOf<ViUInt16>(vi, VI_ATTR_IO_PROT), VI_PROT_NORMAL);

    struct {
        ViAttr attr;
        ViAttrState value;
        ViStatus status;
    } sets[] = {
        {VI_ATTR_TCPIP_PORT, 1, VI_ERROR_ATTR_READONLY},
        {VI_ATTR_TMO_VALUE, 0x80000000u, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_IO_PROT, 2, VI_ERROR_NSUP_ATTR_STATE},
        {VI_ATTR_DMA_ALLOW_EN, 1, VI_WARN_NSUP_ATTR_STATE},
        {VI_ATTR_TCPIP_NODELAY, VI_TRUE, VI_SUCCESS},
        {VI_ATTR_TCPIP_NODELAY, VI_FALSE, VI_SUCCESS},
        {VI_ATTR_TCPIP_KEEPALIVE, VI_FALSE, VI_SUCCESS},
    };
    // Sets apply in table order, and the no-delay pair ends on VI_FALSE, so the readbacks below
    // see the last value written. DMA allow only warns; the other bad values fail.
    for (const auto& s : sets) EXPECT_EQ(viSetAttribute(vi, s.attr, s.value), s.status) << std::hex << s.attr;
    EXPECT_EQ(attrOf<ViBoolean>(vi, VI_ATTR_TCPIP_NODELAY), VI_FALSE);
    EXPECT_EQ(attrOf<ViBoolean>(vi, VI_ATTR_TCPIP_KEEPALIVE), VI_FALSE);

    // A session table without the operation: the library answers for it.
    EXPECT_EQ(viGpibControlREN(vi, VI_GPIB_REN_ASSERT), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(TcpipTest, LinkLocalHostConnectsToConfiguredAddress) {
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpen(m_rm, socketName(kPortAlias, "scope7.local").c_str(), VI_NULL, 2000, &vi), VI_SUCCESS);
    // The hostname attribute keeps the name as written, while the address attribute shows where
    // the connection actually went.
    EXPECT_EQ(textAttr(vi, VI_ATTR_TCPIP_HOSTNAME), "scope7.local");
    EXPECT_EQ(textAttr(vi, VI_ATTR_TCPIP_ADDR), "127.0.0.1");
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    write(vi, "*IDN?\n");
    std::string reply;
    EXPECT_EQ(read(vi, reply), VI_SUCCESS_TERM_CHAR);
    // The different identification reply shows that the alias port reaches a second instrument
    // model.
    EXPECT_EQ(reply, "Corvane,SCOPE-7,SN0007,2.0\n");
    viClose(vi);
}

TEST_F(TcpipTest, BadResourceStringsAndAbsentPeers) {
    struct Case {
        const char* name;
        ViStatus status;
    } cases[] = {
        {"TCPIP0::127.0.0.1::5999::SOCKET", VI_ERROR_RSRC_NFOUND},  // nothing listens
        {"TCPIP0::127.0.0.1::70000::SOCKET", VI_ERROR_INV_RSRC_NAME},
        {"TCPIP1::127.0.0.1::5025::SOCKET", VI_ERROR_INTF_NUM_NCONFIG},
        // INSTR resources with no instrument behind them.
        {"TCPIP0::127.0.0.1::inst0::INSTR", VI_ERROR_RSRC_NFOUND},
        {"TCPIP0::127.0.0.1::hislip0::INSTR", VI_ERROR_RSRC_NFOUND},
        {"TCPIP0::[127.0.0.1]::5025::SOCKET", VI_ERROR_INV_RSRC_NAME},
        {"TCPIP0::no-such-host.invalid::5025::SOCKET", VI_ERROR_RSRC_NFOUND},
    };
    for (const Case& c : cases) {
        ViSession vi = VI_NULL;
        // Each name is opened with a 1000 ms timeout.
        const ViStatus st = viOpen(m_rm, c.name, VI_NULL, 1000, &vi);
        // A name this carriol finds malformed is declined as not theirs by
        // the other installed carriols, which the library reports first.
        if (c.status == VI_ERROR_INV_RSRC_NAME && st == VI_ERROR_RSRC_NFOUND) continue;
        EXPECT_EQ(st, c.status) << c.name;
    }

    // The parse slot itself: a board other than 0 is declined with its own
    // status and still reports the interface it read.
    visaVtbl* rmTable = nullptr;
    // Fetching the resource manager's table by name lets the test call the parse slot directly,
    // without the library choosing among carriols.
    ASSERT_EQ(visaRegisterTable("QvViEnet C++ Vector Table for RsrcMgr", VISA_CARRIOL_SPEC_VERSION, 0, &rmTable),
              VI_SUCCESS);
    ASSERT_NE(rmTable->oper[VISA_SLOT_ParseRsrcEx], nullptr);
    ViUInt16 type = 0, num = 0;
    // The outputs are pre-filled with "x" so the checks can tell which of them the slot overwrote.
    char cls[256] = "x", expanded[256] = "x", alias[256] = "x";
    EXPECT_EQ(VISA_SLOT_FN(rmTable, ParseRsrcEx)(m_rm, "TCPIP3::host::INSTR", &type, &num, cls, expanded, alias),
              VI_ERROR_INTF_NUM_NCONFIG);
    EXPECT_EQ(type, VI_INTF_TCPIP);
    EXPECT_EQ(num, 3);
    // Lower-case prefix and class are accepted. The expanded name is the canonical upper-case form
    // with board 0 filled in, and alias is cleared to empty.
    EXPECT_EQ(VISA_SLOT_FN(rmTable, ParseRsrcEx)(m_rm, "tcpip::h::5025::socket", &type, &num, cls, expanded, alias),
              VI_SUCCESS);
    EXPECT_STREQ(cls, "SOCKET");
    EXPECT_STREQ(expanded, "TCPIP0::h::5025::SOCKET");
    EXPECT_STREQ(alias, "");
    // Other buses are left to their carriols; malformed TCPIP names are refused.
    struct Refused {
        const char* name;
        ViStatus status;
        ViUInt16 type;  // reported only once the TCPIP prefix was read
    } refused[] = {
        {"GPIB0::5::INSTR", VI_ERROR_INV_RSRC_NAME, 0},
        {"ASRL1::INSTR", VI_ERROR_INV_RSRC_NAME, 0},
        {"USB0::0x1234::0x5678::SN::INSTR", VI_ERROR_INV_RSRC_NAME, 0},
        {"TCPIP0::", VI_ERROR_INV_RSRC_NAME, VI_INTF_TCPIP},
        {"TCPIP0::host::::SOCKET", VI_ERROR_INV_RSRC_NAME, VI_INTF_TCPIP},
        {"TCPIP0::host::port::SOCKET", VI_ERROR_INV_RSRC_NAME, VI_INTF_TCPIP},
        {"TCPIP0::host::0x10::SOCKET", VI_ERROR_INV_RSRC_NAME, VI_INTF_TCPIP},
        {"TCPIP70000::host::5025::SOCKET", VI_ERROR_INV_RSRC_NAME, 0},
    };
    for (const Refused& r : refused) {
        // type is reset before each call so a TCPIP value left by an earlier case cannot pass the
        // check; a 0 in the table means type is not checked.
        type = 0;
        EXPECT_EQ(VISA_SLOT_FN(rmTable, ParseRsrcEx)(m_rm, r.name, &type, &num, cls, expanded, alias), r.status)
            << r.name;
        if (r.type != 0) {
            EXPECT_EQ(type, r.type) << r.name;
        }
        ViSession vi = VI_NULL;
        // Whichever carriol answers, the open must fail; only the sign of the status is checked,
        // not which error it is.
        EXPECT_LT(viOpen(m_rm, r.name, VI_NULL, 1000, &vi), VI_SUCCESS) << r.name;
    }
    // A name whose canonical form cannot fit the library's 256 bytes.
    const std::string tooLong = "TCPIP0::" + std::string(250, 'h') + "::5025::SOCKET";
    EXPECT_EQ(VISA_SLOT_FN(rmTable, ParseRsrcEx)(m_rm, tooLong.c_str(), &type, &num, cls, expanded, alias),
              VI_ERROR_INV_RSRC_NAME);

    // pnum starts at 7 so the check proves the call actually writes 0.
    ViUInt16 ptype = 0, pnum = 7;
    EXPECT_EQ(viParseRsrc(m_rm, "TCPIP0::10.0.0.1::5025::SOCKET", &ptype, &pnum), VI_SUCCESS);
    EXPECT_EQ(ptype, VI_INTF_TCPIP);
    EXPECT_EQ(pnum, 0);
}

// --- Termination character and END ---------------------------------------

TEST_F(TcpipTest, TermCharSplitsOneSegmentAcrossReads) {
    // One segment carrying two messages; "PARTS?" arrives in two chunks 100 ms apart, and
    // "ACROSS?" in chunks whose boundaries fall on either side of the line feeds.
    m_model.script("TWO?", Reply::text("AB\nCD\n"));
    m_model.script("PARTS?", Reply::inChunks({"AB", "CD\n"}, 100ms));
    m_model.script("ACROSS?", Reply::inChunks({"AB\nC", "D", "\nEF\n"}, 50ms));
    const ViSession vi = openSocket();
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    write(vi, "TWO?\n");
    std::string r;
    EXPECT_EQ(read(vi, r), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(r, "AB\n");
    // The second message is already buffered: even a zero timeout reads it.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 0), VI_SUCCESS);
    EXPECT_EQ(read(vi, r), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(r, "CD\n");
    // With nothing buffered and a zero timeout, the read fails at once and the reply string comes
    // back empty.
    EXPECT_EQ(read(vi, r), VI_ERROR_TMO);
    EXPECT_EQ(r, "");

    // A message in two segments is gathered up to its termination character;
    // a count that ends first gives what fits.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
    write(vi, "PARTS?\n");
    // END is suppressed by default, so the 100 ms pause between chunks does not end the read; it
    // continues until the line feed.
    EXPECT_EQ(read(vi, r), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(r, "ABCD\n");

    // Segment boundaries that fall behind a termination character: what
    // follows it waits in the buffer and is joined with the next segments.
    write(vi, "ACROSS?\n");
    for (const char* want : {"AB\n", "CD\n", "EF\n"}) {
        EXPECT_EQ(read(vi, r), VI_SUCCESS_TERM_CHAR);
        EXPECT_EQ(r, want);
    }
    write(vi, "TWO?\n");
    // Count 2 stops after "AB" with MAX_CNT. Count 1 then takes the line feed and reports
    // TERM_CHAR, so the status names the condition that ended the read. "CD\n" stays buffered.
    EXPECT_EQ(read(vi, r, 2), VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(r, "AB");
    EXPECT_EQ(read(vi, r, 1), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(r, "\n");

    // Another termination character.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, 'C'), VI_SUCCESS);
    // With 'C' as the termination character, the "CD\n" still buffered from the TWO? reply yields
    // just "C".
    EXPECT_EQ(read(vi, r), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(r, "C");
    viClose(vi);
}

TEST_F(TcpipTest, PauseEndsAReadOnlyWhenEndIsNotSuppressed) {
    m_model.script("TEN?", Reply::text("0123456789"));
    const ViSession vi = openSocket();
    // The reply carries no termination character: with it enabled the same
    // rules hold.
    for (const ViBoolean termEn : {VI_FALSE, VI_TRUE}) {
        SCOPED_TRACE(termEn ? "termination character enabled" : "termination character disabled");
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, termEn), VI_SUCCESS);
        // 600 ms is the limit, against which the two timing checks below are set.
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 600), VI_SUCCESS);

        // END not suppressed: the peer's pause (short wait) ends the message.
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SUPPRESS_END_EN, VI_FALSE), VI_SUCCESS);
        write(vi, "TEN?\n");
        std::string r;
        auto t0 = Clock::now();
        // Count 100 exceeds the ten bytes and no terminator comes. Finishing under 400 ms shows
        // the pause ended the read, not the 600 ms timeout, and the status is plain success.
        EXPECT_EQ(read(vi, r, 100), VI_SUCCESS);
        EXPECT_EQ(r, "0123456789");
        EXPECT_LT(Clock::now() - t0, 400ms);

        // Suppressed: the read waits for the whole timeout and keeps what came.
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SUPPRESS_END_EN, VI_TRUE), VI_SUCCESS);
        write(vi, "TEN?\n");
        t0 = Clock::now();
        // The same ten bytes arrive, but with END suppressed only the timeout ends the read; the
        // data is kept and the status is a timeout.
        EXPECT_EQ(read(vi, r, 100), VI_ERROR_TMO);
        EXPECT_EQ(r, "0123456789");
        EXPECT_GE(Clock::now() - t0, 600ms);

        // Exactly what is there: the count, not a pause, ends the read.
        write(vi, "TEN?\n");
        EXPECT_EQ(read(vi, r, 10), VI_SUCCESS_MAX_CNT);
        EXPECT_EQ(r, "0123456789");

        // A zero timeout fails at once when nothing is there.
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 0), VI_SUCCESS);
        t0 = Clock::now();
        EXPECT_EQ(read(vi, r, 10), VI_ERROR_TMO);
        // Under 200 ms shows that a zero timeout does not wait at all.
        EXPECT_LT(Clock::now() - t0, 200ms);
    }
    viClose(vi);
}

// A silent instrument: every kind of read gives up after about its timeout.
TEST_F(TcpipTest, SilentPeerTimesOutAfterTheSetTime) {
    // An empty scripted reply means the model sends nothing back.
    m_model.script("QUIET?", Reply::text(""));
    const ViSession vi = openSocket();
    // Reading the status byte needs the 488.2 strings protocol; without it the read fails with
    // INV_SETUP, as shown in a later test.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
    m_model.script("*STB?", Reply::text(""));
    struct {
        const char* what;
        ViBoolean termEn;
        ViUInt32 timeout;
        bool statusByte;
    } cases[] = {
        {"raw read", VI_FALSE, 300, false},
        {"termination-character read", VI_TRUE, 300, false},
        {"longer raw read", VI_FALSE, 1200, false},
        {"status byte", VI_FALSE, 300, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, c.termEn), VI_SUCCESS);
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, c.timeout), VI_SUCCESS);
        const auto t0 = Clock::now();
        if (c.statusByte) {
            ViUInt16 stb = 0;
            EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_TMO);
        } else {
            write(vi, "QUIET?\n");
            std::string r;
            EXPECT_EQ(read(vi, r), VI_ERROR_TMO);
            EXPECT_EQ(r, "");
        }
        const auto took = Clock::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(c.timeout));
        // The lower bound is the timeout itself, and 1.5 s of slack keeps a slow machine from
        // failing the upper bound.
        EXPECT_LT(took, std::chrono::milliseconds(c.timeout) + 1500ms);
    }
    viClose(vi);
}

// A reply many times the socket's buffers arrives in many segments; every
// byte comes through once, in order, in both read modes.
TEST_F(TcpipTest, LargeReplyStreamsWhole) {
    std::string bulk(300000, '\0');
    // Letters cycle A to Z, and only the final byte is a line feed, so with the termination
    // character enabled all 300000 bytes form one message.
    for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>('A' + i % 26);
    bulk.back() = '\n';
    m_model.script("BULK?", Reply::text(bulk));
    const ViSession vi = openSocket();
    // The buffer has 100 bytes to spare, so in termination-character mode the count never ends the
    // read first.
    std::vector<char> buf(bulk.size() + 100);
    struct {
        ViBoolean termEn;
        ViUInt32 count;
        ViStatus status;
    } cases[] = {
        {VI_TRUE, static_cast<ViUInt32>(buf.size()), VI_SUCCESS_TERM_CHAR},
        {VI_FALSE, static_cast<ViUInt32>(bulk.size()), VI_SUCCESS_MAX_CNT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.termEn ? "termination character" : "count");
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, c.termEn), VI_SUCCESS);
        write(vi, "BULK?\n");
        ViUInt32 n = 0;
        EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), c.count, &n), c.status);
        ASSERT_EQ(n, bulk.size());
        // Comparing every byte catches loss, duplication or reordering across segments.
        EXPECT_TRUE(std::equal(bulk.begin(), bulk.end(), buf.begin()));
    }
    viClose(vi);
}

// --- IEEE 488.2 emulation --------------------------------------------------

TEST_F(TcpipTest, StatusByteTriggerAndClearNeed4882Strings) {
    const ViSession vi = openSocket();
    ViUInt16 stb = 0;
    // Under the normal protocol, status byte and trigger refuse with INV_SETUP until the 488.2
    // strings protocol is set.
    EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_INV_SETUP);
    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_ERROR_INV_SETUP);
    // Normal protocol: clear only discards, no "*CLS" goes out.
    m_model.script("JUNK?", Reply::text("left over\n"));
    write(vi, "JUNK?\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    // Under the normal protocol the clear only discards input; the model sees no clear command.
    EXPECT_EQ(m_model.clearCount(), 0u);

    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
    // The status byte set here is what the next read returns before any "*STB?" script replaces
    // the reply.
    m_model.setStatusByte(72);
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 72);

    // Replies in one segment or split across several; one that stops short
    // of its line feed is a timeout, not a smaller number.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 500), VI_SUCCESS);
    struct {
        const char* what;
        Reply reply;
        ViStatus status;
        ViUInt16 stb;
    } replies[] = {
        {"300", Reply::text("300\n"), VI_SUCCESS, 44},
        {"0", Reply::text("0\n"), VI_SUCCESS, 0},
        {"OK", Reply::text("OK\n"), VI_ERROR_INV_PROT, 0},
        {"7|2", Reply::inChunks({"7", "2\n"}, 50ms), VI_SUCCESS, 72},
        {"2|5|5CRLF", Reply::inChunks({"2", "5", "5\r\n"}, 30ms), VI_SUCCESS, 255},
        {"72|LF", Reply::inChunks({"72", "\n"}, 50ms), VI_SUCCESS, 72},
        {"7 and silence", Reply::text("7"), VI_ERROR_TMO, 0},
    };
    for (const auto& c : replies) {
        m_model.script("*STB?", c.reply);
        // stb is reset so that a failing read which leaves it untouched shows 0.
        stb = 0;
        EXPECT_EQ(viReadSTB(vi, &stb), c.status) << c.what;
        EXPECT_EQ(stb, c.stb) << c.what;
    }
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);

    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    // Only the default trigger protocol is supported; VI_TRIG_PROT_ON is refused.
    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_ON), VI_ERROR_INV_PROT);

    // With ClearSendsCLS = 1: input discarded first, then "*CLS".
    write(vi, "JUNK?\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    std::string r;
    // A 300 ms timeout with nothing coming shows the clear discarded the "left over" reply.
    EXPECT_EQ(read(vi, r), VI_ERROR_TMO);
    EXPECT_EQ(r, "") << "the reply was discarded";
    // The one trigger comes from the default-protocol assert above, and the one clear comes from
    // this viClear.
    EXPECT_EQ(m_model.triggerCount(), 1u);
    EXPECT_EQ(m_model.clearCount(), 1u);
    viClose(vi);
}

TEST_F(TcpipTest, FlushAndSetBufDiscardInput) {
    m_model.script("TWO?", Reply::text("AB\nCD\n"));
    const ViSession vi = openSocket();
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    write(vi, "TWO?\n");
    std::string r;
    ASSERT_EQ(read(vi, r), VI_SUCCESS_TERM_CHAR);
    // Discards the "CD\n" still buffered after the first message was read.
    EXPECT_EQ(viFlush(vi, VI_IO_IN_BUF_DISCARD), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
    EXPECT_EQ(read(vi, r), VI_ERROR_TMO) << "buffered CD was discarded";

    // This size is refused as an invalid parameter, and the buffer setting is left unchanged.
    EXPECT_EQ(viSetBuf(vi, VI_IO_IN_BUF, 0x80000000u), VI_ERROR_INV_PARAMETER);
    // A tiny read buffer still carries whole messages.
    EXPECT_EQ(viSetBuf(vi, VI_IO_IN_BUF, 1), VI_SUCCESS);
    write(vi, "*IDN?\n");
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
    EXPECT_EQ(read(vi, r), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(r, "Corvane,SIM-1000,SN0001,1.0\n");
    viClose(vi);
}

// --- Asynchronous read and termination ---------------------------------------

TEST_F(TcpipTest, AsyncReadCompletesThroughWaitOnEvent) {
    const ViSession vi = openSocket();
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    char buf[128] = {};
    ViJobId job = 0;
    // An asynchronous read needs the completion event enabled with queuing first.
    EXPECT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &job), VI_ERROR_QUEUE_ERROR)
        << "completion event not enabled";

    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    write(vi, "*IDN?\n");
    ASSERT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &job), VI_SUCCESS);
    ViJobId second = 0;
    // Only one asynchronous job may be pending per session.
    EXPECT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &second), VI_ERROR_IN_PROGRESS);

    ViEventType type = 0;
    ViEvent ev = VI_NULL;
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 2000, &type, &ev), VI_SUCCESS);
    EXPECT_EQ(type, static_cast<ViEventType>(VI_EVENT_IO_COMPLETION));
    EXPECT_EQ(attrOf<ViStatus>(ev, VI_ATTR_STATUS), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(attrOf<ViJobId>(ev, VI_ATTR_JOB_ID), job);
    // The returned count is read as a 64-bit value.
    const auto count = attrOf<ViUInt64>(ev, VI_ATTR_RET_COUNT);
    EXPECT_EQ(std::string(buf, count), "Corvane,SIM-1000,SN0001,1.0\n");
    viClose(ev);

    // The carriol does not carry out jobs for handlers; the library then
    // runs the read itself, synchronously.
    ASSERT_EQ(viDisableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
    write(vi, "*IDN?\n");
    std::memset(buf, 0, sizeof buf);
    // With the event enabled only for suspended handlers, the read runs synchronously and reports
    // SUCCESS_SYNC.
    EXPECT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &job), VI_SUCCESS_SYNC);
    // 28 is the length of the identification reply, line feed included.
    EXPECT_EQ(std::string(buf, 28), "Corvane,SIM-1000,SN0001,1.0\n");
    viClose(vi);
}

TEST_F(TcpipTest, TerminateAbortsAPendingAsyncRead) {
    const ViSession vi = openSocket();
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    char buf[64];
    ViJobId job = 0;
    // No command is written, so this job can only end by terminating it.
    ASSERT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &job), VI_SUCCESS);
    ViEvent ev = VI_NULL;
    EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 100, VI_NULL, &ev), VI_ERROR_TMO) << "nothing came yet";

    const auto t0 = Clock::now();
    // Terminating by job id returns within a second and posts a completion event that carries
    // ABORT.
    EXPECT_EQ(viTerminate(vi, VI_NULL, job), VI_SUCCESS);
    EXPECT_LT(Clock::now() - t0, 1s);
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 1000, VI_NULL, &ev), VI_SUCCESS);
    EXPECT_EQ(attrOf<ViStatus>(ev, VI_ATTR_STATUS), VI_ERROR_ABORT);
    EXPECT_EQ(attrOf<ViJobId>(ev, VI_ATTR_JOB_ID), job);
    viClose(ev);

    // The session stays usable.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    write(vi, "*IDN?\n");
    std::string r;
    EXPECT_EQ(read(vi, r), VI_SUCCESS_TERM_CHAR);

    // Closing with a job pending ends the job first.
    ASSERT_EQ(viReadAsync(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &job), VI_SUCCESS);
    const auto t1 = Clock::now();
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    // The close ends the pending job within 3 s instead of leaving it to wait.
    EXPECT_LT(Clock::now() - t1, 3s);
}

// A read blocked on a silent instrument ends as soon as another thread
// terminates it, long before its timeout; the session stays usable.
TEST_F(TcpipTest, TerminateEndsABlockedReadFromAnotherThread) {
    m_model.script("QUIET?", Reply::text(""));
    const ViSession vi = openSocket();
    struct {
        ViBoolean termEn;
        ViUInt32 timeout;
    } cases[] = {{VI_FALSE, 20000}, {VI_TRUE, 20000}, {VI_FALSE, VI_TMO_INFINITE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "termEn " << int(c.termEn) << " timeout " << c.timeout);
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, c.termEn), VI_SUCCESS);
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, c.timeout), VI_SUCCESS);
        write(vi, "QUIET?\n");
        ViStatus st = VI_SUCCESS;
        Clock::duration took{};
        // st and took are captured by reference and read only after join.
        std::thread reader([&] {
            std::string r;
            const auto t0 = Clock::now();
            st = read(vi, r);
            took = Clock::now() - t0;
        });
        // The 200 ms sleep gives the reader time to enter its blocking wait before the terminate
        // is issued.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(viTerminate(vi, VI_NULL, VI_NULL), VI_SUCCESS);
        reader.join();
        EXPECT_EQ(st, VI_ERROR_ABORT);
        EXPECT_LT(took, 10s);
    }
    // Normal settings are restored to show that a session which had reads terminated still queries
    // correctly.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    write(vi, "*IDN?\n");
    std::string r;
    EXPECT_EQ(read(vi, r), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(r, "Corvane,SIM-1000,SN0001,1.0\n");
    viClose(vi);
}

// --- Lost peers -------------------------------------------------------------

TEST_F(TcpipTest, DroppedPeerGivesConnectionLost) {
    // "BYE" ends the stream and "RESET" resets the connection; both must read as connection lost.
    m_model.script("BYE", Reply::dropped(false));
    m_model.script("RESET", Reply::dropped(true));
    for (const char* how : {"BYE\n", "RESET\n"}) {
        SCOPED_TRACE(how);
        const ViSession vi = openSocket();
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
        write(vi, how);
        std::string r;
        EXPECT_EQ(read(vi, r), VI_ERROR_CONN_LOST);
        // Writes fail too once the stack has seen the peer go.
        ViStatus st = VI_SUCCESS;
        // Up to 50 writes 10 ms apart, about half a second in all, give the stack time to notice
        // the peer has gone.
        for (int i = 0; i < 50 && st == VI_SUCCESS; ++i) {
            ViUInt32 n = 0;
            st = viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n);
            if (st == VI_SUCCESS) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(st, VI_ERROR_CONN_LOST);
        // Closing a session whose peer is gone still succeeds.
        EXPECT_EQ(viClose(vi), VI_SUCCESS);
    }
}

TEST_F(TcpipTest, SessionsOfOneInstrumentShareALockIdentity) {
    const ViSession a = openSocket();
    const ViSession b = openSocket();
    const visaSessionPublic* ra = visaGetSesnImpl(a);
    const visaSessionPublic* rb = visaGetSesnImpl(b);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    // Two sessions on the same instrument carry the same identity: the first field is derived from
    // the address and the second is the port.
    EXPECT_EQ(ra->rsrcIdent1, rb->rsrcIdent1);
    EXPECT_EQ(ra->rsrcIdent1, 0xD7B7E7A8u) << "CRC-32 of \"127.0.0.1\"";
    EXPECT_EQ(ra->rsrcIdent2, kPortMain);
    viClose(a);
    viClose(b);
}

// Sessions on several threads at once, each with its own connection.
TEST_F(TcpipTest, ConcurrentSessionsKeepTheirMessagesApart) {
    // The counter is atomic because all four threads increment it.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            ViSession vi = VI_NULL;
            // Odd threads use the main port and even threads the alias, so two threads share each
            // instrument.
            if (viOpen(m_rm, socketName(t % 2 ? kPortMain : kPortAlias).c_str(), VI_NULL, 2000, &vi) != VI_SUCCESS)
                return;
            viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
            const std::string want = t % 2 ? "Corvane,SIM-1000,SN0001,1.0\n" : "Corvane,SCOPE-7,SN0007,2.0\n";
            for (int i = 0; i < 25; ++i) {
                ViUInt32 n = 0;
                char buf[64];
                if (viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n) != VI_SUCCESS) break;
                if (viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n) != VI_SUCCESS_TERM_CHAR) break;
                // Only an exact match counts, so any reply that went to the wrong session would
                // leave good below 100.
                if (std::string(buf, n) == want) ++good;
            }
            viClose(vi);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 4 * 25);
}

// A second process that loads the carriol attaches to the block the first
// one created and leaves its content alone.
constexpr const char* kLockTable = "QvViTcpip Hislip Lock Num Table";

TEST_F(TcpipTest, SecondProcessAttachesToTheSharedBlock) {
    void* block = nullptr;
    ViUInt16 created = 1;
    // created starts at 1 so the check proves the call sets it to 0.
    ASSERT_EQ(visaAllocShared(kLockTable, 4096, &block, &created), VI_SUCCESS);
    EXPECT_EQ(created, 0) << "the carriol made it when it loaded";
    auto* bytes = static_cast<unsigned char*>(block);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << "the creator zeroed it";
    // Byte 100 is marked so the child process can show it sees the same memory.
    bytes[100] = 0xA5;

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Re-runs this test binary filtered to the disabled child test, while the parent's servers
        // stay up because the parent blocks in waitpid.
        execl("/proc/self/exe", "child", "--gtest_filter=TcpipChild.DISABLED_SeesTheMark",
              "--gtest_also_run_disabled_tests", nullptr);
        // Reached only if exec fails. _exit leaves the forked copy without running the parent's
        // destructors or exit handlers.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child exits with 0 only if all its assertions passed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // Restoring the byte returns the block to the all-zero content the check above expects.
    bytes[100] = 0;
}

// Runs only as the child of the test above, on the parent's instruments.
TEST(TcpipChild, DISABLED_SeesTheMark) {
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    // The carriol loaded here as well and reaches the instrument.
    ViSession vi = VI_NULL;
    // Opening a session shows the carriol loaded in this process and reaches the parent's server
    // on the main port.
    ASSERT_EQ(viOpen(rm, socketName(kPortMain).c_str(), VI_NULL, 2000, &vi), VI_SUCCESS);
    viClose(vi);
    void* block = nullptr;
    ViUInt16 created = 1;
    ASSERT_EQ(visaAllocShared(kLockTable, 4096, &block, &created), VI_SUCCESS);
    EXPECT_EQ(created, 0);
    // The parent's mark is visible here, so this process attached to the same block rather than
    // creating a new one.
    EXPECT_EQ(static_cast<unsigned char*>(block)[100], 0xA5);
    viClose(rm);
}

}  // namespace
