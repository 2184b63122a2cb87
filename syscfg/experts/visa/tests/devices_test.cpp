// The expert's properties of open USB, PXI, VXI and GPIB-VXI devices and of
// PXI and VXI backplanes, over a carriol of fixed instruments
// (fake_instruments.cpp) announced in the installed system.
#include <qv/syscfg/Expert.h>
#include <qv/syscfg/PropertyBag.h>
#include <qv/syscfg/SysString.h>
#include <qv/testing/fixtures/install/Install.h>
#include <qv/testing/fixtures/visa-expert/BagSink.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "VisaTags.h"

// Factory for the expert under test; SetUp calls it once per test to get a fresh expert.
extern "C" HRESULT createSysApiExpert(IztSysExpert** out);

namespace {

using namespace visaexpert;

// A property as text: numbers in decimal, Booleans 0 or 1; "-" when absent.
std::string text(IztSysPropertyBag* bag, unsigned tag) {
    // A failed type query gives "-" and an unlisted type "?". Wide characters are narrowed by a
    // plain cast, so only ASCII compares faithfully.
    ztSysAttributeType type{};
    if (FAILED(bag->GetPropertyType(tag, &type))) return "-";
    switch (type) {
        case ztSysAttrType_String: {
            CqvBStr s;
            bag->GetStringProperty(tag, &s);
            std::string out;
            for (const wchar_t* p = s ? static_cast<const wchar_t*>(s) : L""; *p; ++p) out += static_cast<char>(*p);
            return out;
        }
        case ztSysAttrType_Integer: {
            int v = 0;
            bag->GetIntegerProperty(tag, &v);
            return std::to_string(v);
        }
        case ztSysAttrType_UnsignedInteger: {
            unsigned v = 0;
            bag->GetUnsignedIntegerProperty(tag, &v);
            return std::to_string(v);
        }
        case ztSysAttrType_Boolean: {
            int v = 0;
            bag->GetBooleanProperty(tag, &v);
            return v ? "1" : "0";
        }
        default:
            return "?";
    }
}

class Devices : public ::testing::Test {
protected:
    // The fixed instruments are this sandbox's only carriol: the installed
    // ones would claim their buses' names first.
    static void SetUpTestSuite() {
        ASSERT_TRUE(qv::testing::InstallSystem());
        const std::filesystem::path carriols = "/Library/Preferences/QVvisa/Carriol";
        for (const auto& entry : std::filesystem::directory_iterator(carriols)) std::filesystem::remove(entry.path());
        ASSERT_TRUE(qv::testing::AnnounceCarriol("ExpertTestInstruments", FAKE_INSTRUMENTS_SO));
    }
    void SetUp() override {
        // The alias maps 'meter' to the USB device, and the first case checks it as
        // DriverUserAlias0.
        ASSERT_TRUE(qv::testing::WriteVisaConf(
            "[ALIASES]\nNumAliases=1\nAlias0=\"'meter','USB0::0x7C51::0x1234::1A2B::INSTR'\"\n"));
        ASSERT_EQ(createSysApiExpert(&expert), S_OK);
        ASSERT_EQ(expert->Initialize(), S_OK);
    }
    void TearDown() override {
        // Skipped when SetUp failed before the expert was created.
        if (!expert) return;
        expert->Finalize();
        expert->Release();
    }
    IztSysExpert* expert = nullptr;
};

TEST_F(Devices, OpenDevicesAndBackplanes) {
    using Tags = std::vector<std::pair<unsigned, const char*>>;
    // Each case lists only the tags it checks. The USB numbers follow from the resource name:
    // vendor 0x7C51 prints as 31825, model 0x1234 as 4660, and serial 1A2B is padded to eight
    // characters as 00001A2B. A "-1" can only come from an Integer property, since unsigned values
    // print without a sign.
    const struct {
        const wchar_t* item;
        Tags expected;
    } cases[] = {
        {L"USB0::0x7C51::0x1234::1A2B::INSTR",
         {{ztSysAttrTag_IsPresent, "1"},
          {ztSysAttrTag_ItemIsDevice, "1"},
          {ztSysAttrTag_ConnectsToBusType, "2"},
          {ztSysAttrTag_DriverUserAlias0, "meter"},
          {ztSysAttrTag_VendorName, "Corvane"},
          {ztSysAttrTag_ModelName, "DMM 34"},
          {ztSysAttrTag_ModelNameNumber, "34"},
          {ztSysAttrTag_IsMakerProduct, "1"},
          {ztSysAttrTag_UsbInterfaceNumber, "2"},
          {ztSysAttrTag_ModelNumber, "4660"},
          {ztSysAttrTag_VendorNumber, "31825"},
          {ztSysAttrTag_SerialNumber, "00001A2B"},
          {qvvisaTag_Usb4882Compliant, "1"}}},
        {L"PXI0::5-3.1::INSTR",
         {{ztSysAttrTag_ConnectsToBusType, "1"},
          {ztSysAttrTag_ModelNameNumber, "5000"},
          {ztSysAttrTag_IsMakerProduct, "1"},
          {ztSysAttrTag_SlotNumber, "4"},
          {ztSysAttrTag_ConnectsToLinkName, "PXI2"},
          {ztSysAttrTag_ModelNumber, "8755"},
          {ztSysAttrTag_VendorNumber, "31825"},
          {ztSysAttrTag_PxiBusNumber, "5"},
          {ztSysAttrTag_PxiDeviceNumber, "3"},
          {ztSysAttrTag_PxiFunctionNumber, "1"},
          {ztSysAttrTag_PxiActualLinkWidth, "4"},
          {ztSysAttrTag_PxiMaxLinkWidth, "8"},
          {qvvisaTag_PxiIsRegistered, "1"},
          {0x1048000, "-1"},
          {0x1079000, "-1"},
          {0x107a000, "0"}}},
        // Slot and chassis unknown to the device; a model name with two
        // groups of digits has no number.
        {L"PXI1::2-0.0::INSTR",
         {{ztSysAttrTag_SlotNumber, "-1"},
          {ztSysAttrTag_ConnectsToLinkName, ""},
          {ztSysAttrTag_ModelNameNumber, "0"},
          {ztSysAttrTag_IsMakerProduct, "0"},
          {ztSysAttrTag_PxiActualLinkWidth, "-1"},
          {qvvisaTag_PxiIsRegistered, "0"}}},
        {L"VXI0::8::INSTR",
         {{ztSysAttrTag_ConnectsToBusType, "4"},
          {ztSysAttrTag_VendorNumber, "3921"},
          {ztSysAttrTag_IsMakerProduct, "1"},
          {ztSysAttrTag_SlotNumber, "3"},
          {ztSysAttrTag_ConnectsToLinkName, "VXI0::0::BACKPLANE"},
          {ztSysAttrTag_ModelNumber, "1792"},
          {ztSysAttrTag_ModelNameNumber, "700"},
          {0x107a000, "0"}}},
        {L"GPIB-VXI1::9::INSTR",
         {{ztSysAttrTag_ConnectsToBusType, "4"},
          {ztSysAttrTag_IsMakerProduct, "0"},
          {ztSysAttrTag_SlotNumber, "6"},
          {ztSysAttrTag_ConnectsToLinkName, ""}}},
        {L"PXI0::1::BACKPLANE",
         {{ztSysAttrTag_IsChassis, "1"},
          {ztSysAttrTag_ItemIsDevice, "0"},
          {ztSysAttrTag_ConnectsToBusType, "0"},
          {ztSysAttrTag_ChassisBusType, "1"},
          {ztSysAttrTag_ChassisName, "PXI1"},
          {ztSysAttrTag_ChassisNumber, "-1"},
          {ztSysAttrTag_IsMakerProduct, "1"},
          {ztSysAttrTag_ModelNameNumber, "18"},
          {0x103b000, "1"}}},
        // Vendor and model are optional for a backplane.
        {L"VXI0::0::BACKPLANE",
         {{ztSysAttrTag_IsChassis, "1"},
          {ztSysAttrTag_ChassisBusType, "4"},
          {ztSysAttrTag_ChassisName, "VXI0::0::BACKPLANE"},
          {ztSysAttrTag_ChassisNumber, "-1"},
          {ztSysAttrTag_VendorName, ""},
          {0x103b000, "0"}}},
    };
    // An item the expert cannot report stops the test, because its bag would be unusable; each
    // mismatch names the tag in hex and the item.
    for (const auto& c : cases) {
        IztSysPropertyBag* bag = nullptr;
        ASSERT_EQ(expert->GetPropertiesOfItem(c.item, &bag), S_OK) << c.item;
        for (const auto& [tag, value] : c.expected)
            EXPECT_EQ(text(bag, tag), value) << "tag 0x" << std::hex << tag << " of " << c.item;
        bag->Release();
    }

    // A device whose required model code cannot be read: the failed fill
    // leaves an alias-only report of the item (its bag already has an alias).
    IztSysPropertyBag* half = nullptr;
    // The call still succeeds: ModelNumber is absent ("-"), while the bus type is still reported
    // as 2.
    ASSERT_EQ(expert->GetPropertiesOfItem(L"USB0::0x1::0x2::BROKEN::INSTR", &half), S_OK);
    EXPECT_EQ(text(half, ztSysAttrTag_ModelNumber), "-");
    EXPECT_EQ(text(half, ztSysAttrTag_ConnectsToBusType), "2");
    half->Release();

    // A search reports the devices and backplanes too.
    Collection found;
    // Collection::find compares DriverItemName0 without regard to letter case, so each case's item
    // must be among the bags the search added.
    ASSERT_EQ(expert->SearchForItemsAndProperties(&found), S_OK);
    for (const auto& c : cases) EXPECT_NE(found.find(c.item), nullptr) << c.item;
}

}  // namespace
