/*
 * Pins the expert's pure helpers on fixed inputs, then fills fresh dynamic property bags through
 * the alias-only and GPIB populators and reads the properties back.
 */
#include "BagHelpers.h"

#include <qv/syscfg/PropertyBag.h>
#include <qv/syscfg/SysString.h>

#include <gtest/gtest.h>

namespace {

using namespace visaexpert;

TEST(BagHelpers, NamesNumbersAndSerials) {
    const struct {
        const char* model;
        unsigned number;
    } models[] = {{"DMM 7510", 7510}, {"34401A", 34401}, {"MSO 5 Series 54", 0}, {"scope", 0}, {"", 0}, {"X-200B", 200}};
    for (const auto& m : models) EXPECT_EQ(ParseModelNameNumber(m.model), m.number) << m.model;

    // Hex serials shorter than eight digits are left-padded with zeros, keeping case; a non-hex
    // character such as G leaves the text unchanged, and empty stays empty.
    EXPECT_EQ(NormalizeSerialNumber(L"1A2B"), L"00001A2B");
    EXPECT_EQ(NormalizeSerialNumber(L"1a2b3"), L"0001a2b3");
    EXPECT_EQ(NormalizeSerialNumber(L"12345678"), L"12345678");
    EXPECT_EQ(NormalizeSerialNumber(L"12G"), L"12G");
    EXPECT_EQ(NormalizeSerialNumber(L""), L"");

    // Returns the text after the dash inside the parentheses; without that pattern the input comes
    // back whole.
    EXPECT_EQ(ExtractSerialPortDescription(L"ASRL1 (/dev/ttyS0 - Built-in Serial)"), L"Built-in Serial");
    EXPECT_EQ(ExtractSerialPortDescription(L"no parenthesis - here"), L"no parenthesis - here");
    EXPECT_EQ(ExtractSerialPortDescription(L"(a) - after"), L"(a) - after");

    // Matching is case-sensitive, and a name with a URL prefix or no colons yields kClassNone even
    // when it ends in a known suffix.
    EXPECT_EQ(GetClassFromName(L"TCPIP0::h::5025::SOCKET"), kClassSocket);
    EXPECT_EQ(GetClassFromName(L"PXI0::1::BACKPLANE"), kClassBackplane);
    EXPECT_EQ(GetClassFromName(L"USB0::1::2::S::RAW"), kClassRaw);
    EXPECT_EQ(GetClassFromName(L"GPIB0::INTFC"), kClassIntfc);
    EXPECT_EQ(GetClassFromName(L"GPIB0::5::instr"), kClassNone);  // exact case
    EXPECT_EQ(GetClassFromName(L"visa://h/GPIB0::5::INSTR"), kClassNone);
    EXPECT_EQ(GetClassFromName(L"nocolon"), kClassNone);

    // Aliases may be empty or up to 80 characters of letters, digits, dashes and underscores;
    // spaces and quotes fail.
    EXPECT_TRUE(IsValidAlias(std::wstring(80, L'a')));
    EXPECT_FALSE(IsValidAlias(std::wstring(81, L'a')));
    EXPECT_TRUE(IsValidAlias(L""));
    EXPECT_TRUE(IsValidAlias(L"scope-1_b"));
    EXPECT_FALSE(IsValidAlias(L"my scope"));
    EXPECT_FALSE(IsValidAlias(L"a'b"));
    EXPECT_TRUE(IsValidResourceName(L"PXI0::2-0::INSTR"));
    EXPECT_FALSE(IsValidResourceName(L"TCPIP0::a b::INSTR"));
    EXPECT_FALSE(IsValidResourceName(std::wstring(256, L'a')));
    EXPECT_TRUE(IsValidPortBinding("/dev/ttyS0"));
    // A binding must be absolute, at least four characters long, and its parent folder must exist.
    EXPECT_TRUE(IsValidPortBinding("/dev"));  // 4 characters, parent exists
    EXPECT_FALSE(IsValidPortBinding("/ab"));
    EXPECT_FALSE(IsValidPortBinding("dev/ttyS0"));
    EXPECT_FALSE(IsValidPortBinding("/no/such/dir/tty"));
}

TEST(BagHelpers, AliasOnlyAndGpibBags) {
    IztSysPropertyBag4* bag = nullptr;
    ASSERT_EQ(CztDynamicPropertyBag::Create(&bag), S_OK);
    PopulateDefaultProperties(bag);
    // A lowercase asrl prefix still maps to the serial bus; the alias-only bag is marked not
    // present and not a device.
    PopulateAliasOnlyBag(kClassInstr, L"asrl3::INSTR", bag);
    EXPECT_EQ(readUnsigned(bag, ztSysAttrTag_ConnectsToBusType), unsigned{kBusSerial});
    EXPECT_EQ(readString(bag, ztSysAttrTag_DriverItemName0), L"asrl3::INSTR");
    EXPECT_EQ(readInteger(bag, ztSysAttrTag_IsPresent), 0);
    EXPECT_FALSE(readBoolean(bag, ztSysAttrTag_ItemIsDevice));
    // Reuses the same bag: an unknown interface prefix, and the backplane class on a GPIB name,
    // raise an HRESULT.
    EXPECT_THROW(PopulateAliasOnlyBag(kClassInstr, L"FOO0::1::INSTR", bag), HRESULT);
    EXPECT_THROW(PopulateAliasOnlyBag(kClassBackplane, L"GPIB0::1::BACKPLANE", bag), HRESULT);
    bag->Release();

    ASSERT_EQ(CztDynamicPropertyBag::Create(&bag), S_OK);
    PopulateDefaultProperties(bag);
    qvvisa::services::tGpibParseResult parse;
    parse.board = 2;
    parse.primary = 7;
    // Only board and primary are set on the parse result; the secondary address then reads back as
    // -1.
    GetPropertiesOfGpibItem("GPIB2::7::INSTR", parse, bag);
    EXPECT_EQ(readString(bag, ztSysAttrTag_ConnectsToLinkName), L"GPIB2");
    EXPECT_EQ(readInteger(bag, ztSysAttrTag_GpibSecondaryAddress), -1);
    EXPECT_EQ(readInteger(bag, ztSysAttrTag_IsPresent), 1);
    GetIdentificationProperties({"Maker", "DMM 7510", "SN9", "1.2"}, bag);
    EXPECT_EQ(readString(bag, ztSysAttrTag_VendorName), L"Maker");
    EXPECT_EQ(readUnsigned(bag, ztSysAttrTag_ModelNameNumber), 7510u);
    EXPECT_EQ(readString(bag, ztSysAttrTag_FirmwareRevision), L"1.2");
    bag->Release();
}

}  // namespace
