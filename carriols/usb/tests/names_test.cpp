// USB resource strings: what the parse accepts, refuses and expands to, and
// the names a find reports.
#include "UsbParser.h"

#include <visa.h>

#include <gtest/gtest.h>

#include <string>

namespace usblink {
namespace {

// One table row. `expanded` is compared only when `status` is VI_SUCCESS.
struct ParseCase {
    std::string name;
    ViStatus status;
    std::string expanded;  // when accepted
};

class UsbNameParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UsbNameParse, StatusAndExpandedName) {
    const ParseCase& c = GetParam();
    // The sentinel 99 cannot expand to the USB0 the rows expect, so a parse that leaves the board
    // unwritten fails the row.
    ViUInt16 board = 99;
    tParseArgs args;
    EXPECT_EQ(ParseUsbRsrc(c.name.c_str(), &board, &args), c.status) << c.name;
    if (c.status == VI_SUCCESS) {
        EXPECT_EQ(ExpandedName(board, args), c.expanded);
    }
}

// 128 characters, one past the 127-character serial that the table accepts.
const std::string k128(128, 'S');

// Lower case is upper-cased in the expansion, decimal ids become four hex digits (4660 becomes
// 0x1234), and a missing board or interface becomes 0. Interface 256, an id above 0xFFFF and board
// 300 are refused. Names that are not USB INSTR or RAW names at all, such as another class,
// another interface type or a single colon, give VI_ERROR_RSRC_NFOUND rather than
// VI_ERROR_INV_RSRC_NAME.
INSTANTIATE_TEST_SUITE_P(
    Table, UsbNameParse,
    ::testing::Values(
        ParseCase{"usb0::0x1234::0x5678::MY123::instr", VI_SUCCESS, "USB0::0x1234::0x5678::MY123::0::INSTR"},
        ParseCase{"USB::4660::22136::SN::RAW", VI_SUCCESS, "USB0::0x1234::0x5678::SN::0::RAW"},
        ParseCase{"USB0::0x1234::0x5678::SN::3::INSTR", VI_SUCCESS, "USB0::0x1234::0x5678::SN::3::INSTR"},
        ParseCase{"USB7::0xabcd::0X00ff::QV-VISA-336592896::255::RAW", VI_SUCCESS,
                  "USB7::0xABCD::0x00FF::QV-VISA-336592896::255::RAW"},
        ParseCase{"USB0::0x1234::0x5678::" + std::string(127, 'S') + "::INSTR", VI_SUCCESS,
                  "USB0::0x1234::0x5678::" + std::string(127, 'S') + "::0::INSTR"},
        ParseCase{"USB0::0x1234::0x5678::SN::256::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        ParseCase{"USB0::0x1234::0x5678::SN::3x::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        ParseCase{"USB0::0x1234::0x5678::SN::::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        ParseCase{"USB0::0x10000::0x5678::SN::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        ParseCase{"USB0::0x1234::0x5678::::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        ParseCase{"USB0::0x1234::0x5678::" + k128 + "::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        ParseCase{"USB300::0x1234::0x5678::SN::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        ParseCase{"USB0::0xZZ::0x5678::SN::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        ParseCase{"USB0::0x1234::SN::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        ParseCase{"USB0::INSTR", VI_ERROR_INV_RSRC_NAME, ""},
        ParseCase{"USB0::0x1234::0x5678::SN::SOCKET", VI_ERROR_RSRC_NFOUND, ""},
        ParseCase{"GPIB0::5::INSTR", VI_ERROR_RSRC_NFOUND, ""},
        ParseCase{"USB", VI_ERROR_RSRC_NFOUND, ""},
        ParseCase{"US", VI_ERROR_RSRC_NFOUND, ""},
        ParseCase{"USB0:0x1234::0x5678::SN::INSTR", VI_ERROR_RSRC_NFOUND, ""}));

// The serial differs only in case, and the interface is omitted in one name and given as 0 in the
// other, yet the keys compare equal. A different class makes them differ. The board pointer may be
// null.
TEST(UsbNameParse, KeysCompareSerialIgnoringCase) {
    tParseArgs a, b;
    ASSERT_EQ(ParseUsbRsrc("USB0::0x1234::0x5678::abc::INSTR", nullptr, &a), VI_SUCCESS);
    ASSERT_EQ(ParseUsbRsrc("usb0::4660::22136::ABC::0::instr", nullptr, &b), VI_SUCCESS);
    EXPECT_TRUE(a == b);
    ASSERT_EQ(ParseUsbRsrc("USB0::0x1234::0x5678::abc::RAW", nullptr, &b), VI_SUCCESS);
    EXPECT_FALSE(a == b);
}

// The interface field is left out only when the interface is 0 and the fifth argument is 1.
// Interface 0 with 2, or interface 3 with 1, keeps it.
TEST(UsbFoundName, InterfaceFieldOnlyWhenNeeded) {
    EXPECT_EQ(FoundName(0x1234, 0xab, "SN", 0, 1, true), "USB0::0x1234::0x00AB::SN::INSTR");
    EXPECT_EQ(FoundName(0x1234, 0xab, "SN", 1, 2, false), "USB0::0x1234::0x00AB::SN::1::RAW");
    EXPECT_EQ(FoundName(0x1234, 0xab, "SN", 0, 2, true), "USB0::0x1234::0x00AB::SN::0::INSTR");
    EXPECT_EQ(FoundName(0x1234, 0xab, "SN", 3, 1, false), "USB0::0x1234::0x00AB::SN::3::RAW");
}

}  // namespace
}  // namespace usblink
