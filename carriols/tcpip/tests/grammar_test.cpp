/*
 * Table-driven tests of the TCPIP resource-string parser. Each case gives an input and its
 * expected status; on success it also gives the protocol, the host as written and normalized, the
 * device, the port and the canonical name. Each canonical name must parse back to the same
 * protocol, host, device and port. Further tests check what a failed parse leaves in its result,
 * how toString fills and cuts its buffers, and that hostile bytes never yield a canonical name
 * that fails to parse.
 */
#include "TcpipParser.h"

#include <visa.h>

#include <gtest/gtest.h>

#include <string>

using namespace qvvisa::services;

namespace {

// A failing case lists only input and status; the fields after status are checked only when status
// is VI_SUCCESS.
struct Case {
    std::string input;
    ViStatus status = VI_SUCCESS;
    ViUInt32 protocol = kProtocolUnspecified;
    std::string host = {};
    std::string normalized = {};
    std::string device = {};
    ViUInt16 port = 0;
    std::string canonical = {};  // checked when the parse succeeds
};

// Per the cases, a 255-character host is accepted and a 256-character one is rejected, bracketed
// or not.
const std::string k255(255, 'h');
const std::string k256(256, 'h');

// Per these rows, an INSTR name without a device keeps the protocol unspecified. inst, hpib and
// gpib devices map to VXI-11, while dev and hislip devices map to HiSLIP. A port follows a comma
// or is its own field; a colon, an empty port or one above 65535 is rejected. Brackets are
// stripped in the normalized host, and an IPv4-mapped address normalizes to dotted IPv4. TCPIP1
// parses but reports an unconfigured board.
const Case kCases[] = {
    // INSTR, protocol chosen by the device name.
    {"tcpip::myhost::instr", VI_SUCCESS, kProtocolUnspecified, "myhost", "myhost", "", 0, "TCPIP0::myhost::INSTR"},
    {"TCPIP0::myhost", VI_SUCCESS, kProtocolUnspecified, "myhost", "myhost", "", 0, "TCPIP0::myhost::INSTR"},
    {"TCPIP0::myhost::inst0", VI_SUCCESS, kProtocolVxi11, "myhost", "myhost", "inst0", 0,
     "TCPIP0::myhost::inst0::INSTR"},
    {"TCPIP0::myhost::Vxi11Dev::INSTR", VI_SUCCESS, kProtocolVxi11, "myhost", "myhost", "Vxi11Dev", 0,
     "TCPIP0::myhost::Vxi11Dev::INSTR"},
    {"TCPIP0::myhost::hpib7::INSTR", VI_SUCCESS, kProtocolVxi11, "myhost", "myhost", "hpib7", 0,
     "TCPIP0::myhost::hpib7::INSTR"},
    {"TCPIP0::myhost::dev0::INSTR", VI_SUCCESS, kProtocolHislip, "myhost", "myhost", "dev0", 0,
     "TCPIP0::myhost::dev0::INSTR"},
    {"TCPIP0::myhost::gpib0,5::INSTR", VI_SUCCESS, kProtocolVxi11, "myhost", "myhost", "gpib0,5", 0,
     "TCPIP0::myhost::gpib0,5::INSTR"},
    {"TCPIP0::myhost::hislip0,4880::INSTR", VI_SUCCESS, kProtocolHislip, "myhost", "myhost", "hislip0", 4880,
     "TCPIP0::myhost::hislip0,4880::INSTR"},
    {"TCPIP0::myhost::inst0::1024::INSTR", VI_SUCCESS, kProtocolVxi11, "myhost", "myhost", "inst0", 1024,
     "TCPIP0::myhost::inst0::1024::INSTR"},
    {"TCPIP0::myhost::inst0:1024::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::myhost::hislip0:4880::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::myhost::hislip0,::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::myhost::hislip0,70000::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::myhost::inst0::12a::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::myhost::::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::myhost:", VI_ERROR_INV_RSRC_NAME},
    // IPv6 and IPv4-mapped hosts.
    {"TCPIP0::[fe80::1]::inst0::INSTR", VI_SUCCESS, kProtocolVxi11, "[fe80::1]", "fe80::1", "inst0", 0,
     "TCPIP0::[fe80::1]::inst0::INSTR"},
    {"TCPIP0::[::ffff:10.1.2.3]::hislip0::INSTR", VI_SUCCESS, kProtocolHislip, "[::ffff:10.1.2.3]", "10.1.2.3",
     "hislip0", 0, "TCPIP0::[::ffff:10.1.2.3]::hislip0::INSTR"},
    {"TCPIP0::[10.1.2.3]::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::[fe80::1::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::[]::INSTR", VI_ERROR_INV_RSRC_NAME},
    // SOCKET.
    {"TCPIP0::myhost::5025::SOCKET", VI_SUCCESS, kProtocolSocket, "myhost", "myhost", "", 5025,
     "TCPIP0::myhost::5025::SOCKET"},
    {"tcpip::127.0.0.1::65535::socket", VI_SUCCESS, kProtocolSocket, "127.0.0.1", "127.0.0.1", "", 65535,
     "TCPIP0::127.0.0.1::65535::SOCKET"},
    {"TCPIP0::[::1]::5025::SOCKET", VI_SUCCESS, kProtocolSocket, "[::1]", "::1", "", 5025,
     "TCPIP0::[::1]::5025::SOCKET"},
    {"TCPIP0::myhost::70000::SOCKET", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::myhost::50x::SOCKET", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::myhost::SOCKET", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::myhost::::SOCKET", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::myhost::99999999999999999999::SOCKET", VI_ERROR_INV_RSRC_NAME},
    // Interface part.
    {"TCPIP", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::", VI_ERROR_INV_RSRC_NAME},
    {"TCPIPX::h::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPI::h::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"GPIB0::5::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP1::myhost::INSTR", VI_ERROR_INTF_NUM_NCONFIG},
    {"TCPIP70000::myhost::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP99999999999999999999::myhost::INSTR", VI_ERROR_INV_RSRC_NAME},
    // Length limits of host and device.
    {"TCPIP0::" + k255 + "::INSTR", VI_SUCCESS, kProtocolUnspecified, k255, k255, "", 0,
     "TCPIP0::" + k255 + "::INSTR"},
    {"TCPIP0::" + k256 + "::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::[" + k256 + ":]::INSTR", VI_ERROR_INV_RSRC_NAME},
    {"TCPIP0::h::inst" + std::string(252, 'd') + "::INSTR", VI_ERROR_INV_RSRC_NAME},
};

TEST(TcpipGrammar, ParsesAndFormatsTable) {
    for (const Case& c : kCases) {
        // Only the first 80 characters are traced, since the length-limit inputs run past 260.
        SCOPED_TRACE(c.input.substr(0, 80));
        tTcpipParseResult r;
        // ASSERT ends the test at the first wrong status, because the field checks below would be
        // meaningless after it.
        ASSERT_EQ(tTcpipParser::tryParse(c.input.c_str(), r), c.status);
        if (c.status != VI_SUCCESS) continue;
        EXPECT_EQ(r.interfaceType, VI_INTF_TCPIP);
        // Every success row omits the board or gives 0, so board 0 is expected throughout.
        EXPECT_EQ(r.boardNumber, 0);
        EXPECT_EQ(r.protocol, c.protocol);
        EXPECT_EQ(r.hostAddress, c.host);
        EXPECT_EQ(r.normalizedAddress, c.normalized);
        EXPECT_EQ(r.deviceName, c.device);
        EXPECT_EQ(r.port, c.port);
        // Canonical form uppercases TCPIP and the class and supplies TCPIP0 and ::INSTR when
        // missing, e.g. "tcpip::myhost::instr" gives "TCPIP0::myhost::INSTR".
        EXPECT_EQ(tTcpipParser::canonicalName(r), c.canonical);

        // The canonical name parses back to the same result.
        tTcpipParseResult again;
        ASSERT_EQ(tTcpipParser::tryParse(c.canonical.c_str(), again), VI_SUCCESS);
        EXPECT_EQ(again.protocol, r.protocol);
        EXPECT_EQ(again.hostAddress, r.hostAddress);
        EXPECT_EQ(again.deviceName, r.deviceName);
        EXPECT_EQ(again.port, r.port);
    }
}

TEST(TcpipGrammar, FailedParseKeepsWhatWasRead) {
    tTcpipParseResult r;
    // Board 3 is read but not configured; the result still holds the interface type and board
    // number read before the failure.
    EXPECT_EQ(tTcpipParser::tryParse("TCPIP3::host::INSTR", r), VI_ERROR_INTF_NUM_NCONFIG);
    EXPECT_EQ(r.interfaceType, VI_INTF_TCPIP);
    EXPECT_EQ(r.boardNumber, 3);

    EXPECT_EQ(tTcpipParser::tryParse("TCPIPX::h::INSTR", r), VI_ERROR_INV_RSRC_NAME);
    // The same result object is reused, so interfaceType 0 here shows that tryParse reset it
    // before failing on the bad prefix.
    EXPECT_EQ(r.interfaceType, 0) << "a failed parse starts from a fresh result";
    EXPECT_EQ(tTcpipParser::tryParse(nullptr, r), VI_ERROR_INV_RSRC_NAME);
}

TEST(TcpipGrammar, ToStringFillsBuffersAndCutsLongNames) {
    tTcpipParseResult r;
    ASSERT_EQ(tTcpipParser::tryParse("TCPIP0::h::5025::SOCKET", r), VI_SUCCESS);
    char cls[256], name[256];
    tTcpipParser::toString(r, cls, name);
    EXPECT_STREQ(cls, "SOCKET");
    EXPECT_STREQ(name, "TCPIP0::h::5025::SOCKET");
    // Null buffers are accepted: the call must simply not write through them.
    tTcpipParser::toString(r, nullptr, nullptr);

    // Host and device at their limits make a name longer than the buffer.
    const std::string longName = "TCPIP0::" + k255 + "::inst" + std::string(200, 'd') + "::INSTR";
    ASSERT_EQ(tTcpipParser::tryParse(longName.c_str(), r), VI_SUCCESS);
    EXPECT_GT(tTcpipParser::canonicalName(r).size(), 255u);
    tTcpipParser::toString(r, cls, name);
    EXPECT_STREQ(cls, "INSTR");
    // The canonical name is over 255 characters, so the 256-byte buffer receives 255 of them plus
    // the terminator.
    EXPECT_EQ(std::string(name).size(), 255u);
}

// Byte patterns a fuzzer would try: no crash, no accepted garbage.
TEST(TcpipGrammar, SurvivesHostileInput) {
    // The input with an embedded NUL reaches the parser through c_str, so the parser sees only
    // "TCPIP0::h::in".
    const std::string inputs[] = {
        "TCPIP0::\xff\xfe::INSTR", "TCPIP0::h::\x80\x81", "TCPIP0::[:::::]::5::SOCKET", "TCPIP0::h::,",
        "TCPIP0::h::inst0::", "TCPIP0::h::inst0::::INSTR", std::string("TCPIP0::h::in\0st0", 17), "::::::::",
        "TCPIP0::h::" + std::string(4000, ','), "TCPIP0::[" + std::string(4000, ':'),
    };
    for (const std::string& in : inputs) {
        tTcpipParseResult r;
        const ViStatus st = tTcpipParser::tryParse(in.c_str(), r);
        // Rejecting any of these inputs is fine; an input that is accepted must still yield a
        // canonical name that parses again.
        if (st == VI_SUCCESS) {
            tTcpipParseResult again;
            EXPECT_EQ(tTcpipParser::tryParse(tTcpipParser::canonicalName(r).c_str(), again), VI_SUCCESS) << in;
        }
    }
}

}  // namespace
