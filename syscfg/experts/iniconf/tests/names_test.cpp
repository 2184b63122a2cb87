/*
 * Checks the name parsers of the configuration library: the kind codes of cfgIsValidRsrcName, the
 * GPIB, USB, TCP/IP and serial splitters, the preferred-alias and host-part checks, and their
 * length limits. Each case is a fixed string or one built to an exact length, and each expectation
 * is read straight from the return value or the output buffers.
 */
#include "qv/syscfg/experts/iniconf/iniconf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One table row: the name under test and the kind code it must give, where 0 means refused and
// each accepted interface family answers with its own code.
struct KindCase {
    const char* name;
    int kind;
};

TEST(RsrcName, Kinds) {
    // 8 + 260 + 7 = 275 characters, over the limit, so it must be refused.
    const std::string longName = "TCPIP0::" + std::string(260, 'h') + "::INSTR";
    // "TCPIP0::" is 8 characters and "::INSTR" is 7, so 240 host letters make a name exactly 255
    // long, which must still be accepted.
    const std::string edge255 = "TCPIP0::" + std::string(255 - 15, 'h') + "::INSTR";
    // Out-of-range numbers (GPIB primary 31, ASRL 0 and 257, VXI address 512, a five-digit USB
    // vendor, USB interface 256), unknown class words and missing parts must give 0, while an
    // omitted board number such as "GPIB::5::INSTR" is accepted.
    const KindCase cases[] = {
        {"tcpip0::host::inst0::instr", 106},
        {"TCPIP0::host::5025::SOCKET", 106},
        {"TCPIP0::host::INSTR", 106},
        {"TCPIP::host::INSTR", 106},
        {"TCPIP0::host::FOO", 0},
        {"TCPIP0::host::INSTRUMENT", 0},
        {"GPIB0::5::INSTR", 103},
        {"GPIB::5::INSTR", 103},
        {"GPIB0::31::INSTR", 0},
        {"GPIB100::5::INSTR", 0},
        {"GPIB0::5::3::INSTR", 103},
        {"GPIB0::5::31::INSTR", 0},
        {"GPIB0::INTFC", 0},
        {"ASRL1::INSTR", 104},
        {"ASRL256", 104},
        {"ASRL0::INSTR", 0},
        {"ASRL257::INSTR", 0},
        {"ASRL0::host::4::INSTR", 105},
        {"ASRL::host::4::INSTR", 105},
        {"ASRL0::host::9::INSTR", 0},
        {"ASRL1::host::4::INSTR", 0},
        {"VXI0::1::INSTR", 101},
        {"VXI::511", 101},
        {"VXI1::1::INSTR", 0},
        {"VXI0::512::INSTR", 0},
        {"VXI0::1::FOO", 0},
        {"VXI0::MEMACC", 109},
        {"GPIB-VXI0::MEMACC", 110},
        {"GPIB-VXI::255::INSTR", 108},
        {"GPIB-VXI31::1::INSTR", 0},
        {"GPIB-VXI12::3", 108},
        {"USB0::0x1234::0x5678::SN1::INSTR", 112},
        {"USB0::0x12345::0x5678::SN1::INSTR", 0},
        {"USB0::0x1234::0x5678::SN1::0::RAW", 112},
        {"USB0::0x1234::0x5678::SN1::SOCKET", 0},
        {"USB::0x1234::0x5678::SN1::INSTR", 112},
        {"USB0::0x1234::0x5678::SN1::256::INSTR", 0},
        {"visa://host/GPIB0::1::INSTR", 111},
        {"PXI0::2-0::INSTR", 999},
        {"PXI0::20", 999},
        {"PXI0::2", 0},
        {"nocolon", 0},
        {"::", 0},
        {"", 0},
        {longName.c_str(), 0},
        {edge255.c_str(), 106},
    };
    // Streaming the name labels any failing row.
    for (const auto& c : cases) EXPECT_EQ(cfgIsValidRsrcName(c.name), c.kind) << c.name;
    EXPECT_EQ(cfgIsValidRsrcName(nullptr), 0);
}

// A USB serial part of 133 characters is accepted and 134 refused; the 134-byte buffer holds the
// longest accepted serial plus its terminator, and null stands for outputs not wanted.
TEST(RsrcName, UsbSerialOver133IsRefused) {
    std::string ok = "USB0::0x1234::0x5678::" + std::string(133, 'S') + "::INSTR";
    std::string bad = "USB0::0x1234::0x5678::" + std::string(134, 'S') + "::INSTR";
    char serial[134];
    EXPECT_EQ(GetUsbInfoFromRsrcString(ok.c_str(), nullptr, nullptr, nullptr, nullptr, serial), 1);
    EXPECT_EQ(std::strlen(serial), 133u);
    EXPECT_EQ(GetUsbInfoFromRsrcString(bad.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(RsrcName, Parsers) {
    // Outputs start at 9 so a passing check proves the parser wrote them.
    std::uint16_t board = 9, primary = 9, secondary = 9;
    std::uint32_t combined = 0;
    ASSERT_EQ(GetGpibInfoFromRsrcString("GPIB0::5::3::INSTR", &board, &primary, &secondary, &combined), 1);
    EXPECT_EQ(combined, 0x6305u);
    ASSERT_EQ(GetGpibInfoFromRsrcString("GPIB2::7::INSTR", &board, &primary, &secondary, &combined), 1);
    EXPECT_EQ(board, 2);
    // Without a secondary address the parser reports 0xFFFF and the combined value is the primary
    // alone, 7.
    EXPECT_EQ(secondary, 0xFFFF);
    EXPECT_EQ(combined, 7u);

    std::uint16_t vendor = 0, product = 0;
    std::uint8_t intf = 0;
    char serial[134];
    // The vendor is hexadecimal and the product decimal; both parse, and the optional interface
    // number 3 is returned.
    ASSERT_EQ(GetUsbInfoFromRsrcString("USB1::0x1234::22136::SN1::3::INSTR", &board, &vendor, &product, &intf, serial), 1);
    EXPECT_EQ(board, 1);
    EXPECT_EQ(vendor, 0x1234);
    EXPECT_EQ(product, 22136);
    EXPECT_EQ(intf, 3);
    EXPECT_STREQ(serial, "SN1");

    char cls[256], host[256], device[256];
    std::uint16_t port = 0;
    ASSERT_EQ(GetTcpipInfoFromRsrcString("TCPIP0::h.example::5025::SOCKET", cls, host, device, &port), 1);
    EXPECT_STREQ(host, "h.example");
    EXPECT_EQ(port, 5025);
    ASSERT_EQ(GetTcpipInfoFromRsrcString("TCPIP::h::inst0::INSTR", cls, host, device, &port), 1);
    EXPECT_STREQ(device, "inst0");
    ASSERT_EQ(GetTcpipInfoFromRsrcString("TCPIP0::h::INSTR", cls, host, device, &port), 1);
    EXPECT_STREQ(device, "");
    // Board 1 is refused by this parser, while the kind check above accepts "TCPIP::" with no
    // number.
    EXPECT_EQ(GetTcpipInfoFromRsrcString("TCPIP1::host::INSTR", cls, host, device, &port), 0);
    // 520 host characters exceed the 256-byte output buffers, so the call must fail.
    std::string huge = "TCPIP0::" + std::string(520, 'x') + "::INSTR";
    EXPECT_EQ(GetTcpipInfoFromRsrcString(huge.c_str(), cls, host, device, &port), 0);

    char alias[256];
    // A dotted IP address gives no alias and an empty buffer; a host name gives its first label,
    // "scope", with or without a domain.
    EXPECT_EQ(cfgGetTcpipPreferredAlias("TCPIP0::192.168.1.4::INSTR", alias), 0);
    EXPECT_STREQ(alias, "");
    EXPECT_EQ(cfgGetTcpipPreferredAlias("TCPIP0::scope.lab.example::INSTR", alias), 1);
    EXPECT_STREQ(alias, "scope");
    EXPECT_EQ(cfgGetTcpipPreferredAlias("TCPIP0::scope::INSTR", alias), 1);
    EXPECT_STREQ(alias, "scope");

    EXPECT_EQ(cfgIsValidTcpipResourcePart("host-1.example"), 1);
    // Spaces, colons and either quote mark make a host or device part invalid.
    for (const char* bad : {"a b", "a:b", "a'b", "a\"b"}) EXPECT_EQ(cfgIsValidTcpipResourcePart(bad), 0) << bad;

    const struct {
        const char* name;
        int ok;
        std::uint16_t port;
    } serialCases[] = {{"ASRL3::INSTR", 1, 3}, {"ASRL3", 1, 3}, {"ASRL3::INSTRx", 0, 0}, {"COM3", 0, 0}};
    for (const auto& c : serialCases) {
        // Reset before each call so a port left by the previous row cannot pass.
        port = 0;
        EXPECT_EQ(GetSerialInfoFromRsrcString(c.name, &port), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.name;
        }
    }
}

}  // namespace
