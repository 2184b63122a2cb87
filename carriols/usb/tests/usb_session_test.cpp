// UsbLink through the VISA API against the simulated USB bus: finds, USB
// INSTR sessions (USBTMC/USB488) and USB RAW sessions.
#include "usb_fixture.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

using namespace qv::usbsim;
using namespace std::chrono_literals;

namespace usbtest {
namespace {

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::shared_ptr<UsbtmcInstrument> instrument(const std::string& serial, bool intrIn = true) {
    auto t = std::make_shared<UsbtmcInstrument>(specs::usb488(0x1234, 0x5678, serial, intrIn));
    t->respond("*IDN?", "Corvane,USB-1000," + serial + ",1.0\n");
    return t;
}

// A RAW device whose only interface carries `endpoints` (hostile shapes).
std::shared_ptr<RawDevice> rawWith(const std::string& serial, std::vector<EndpointSpec> endpoints) {
    DeviceSpec s = specs::raw(0x2345, 0x0002, serial);
    s.configurations[0].interfaces[0].alts.resize(1);
    s.configurations[0].interfaces[0].alts[0].endpoints = std::move(endpoints);
    return std::make_shared<RawDevice>(s);
}

using UsbFind = UsbTest;

TEST_F(UsbFind, ListsInstrAndRawNamesWithInterfaceNumbersAndSerialFallbacks) {
    plug(instrument("TMC1"));
    plug(std::make_shared<RawDevice>(specs::raw(0x2345, 0x0001, "RAW1")));
    plug(std::make_shared<UsbtmcInstrument>(specs::twoInterfaces(0x1234, 0x0002, "DUO")));
    const uint32_t noSerial = plug(std::make_shared<RawDevice>(specs::raw(0x2345, 0x0003, "")));
    DeviceSpec zero = specs::raw(0, 0, "ZERO");
    plug(std::make_shared<RawDevice>(zero));
    const uint32_t held = plug(std::make_shared<RawDevice>(specs::raw(0x2345, 0x0004, "HELD")));
    bus().holdByDriver(held, 0);

    const auto names = find("USB?*");
    EXPECT_TRUE(has(names, "USB0::0x1234::0x5678::TMC1::INSTR"));
    EXPECT_TRUE(has(names, "USB0::0x2345::0x0001::RAW1::RAW"));
    EXPECT_TRUE(has(names, "USB0::0x1234::0x0002::DUO::0::INSTR"));
    EXPECT_TRUE(has(names, "USB0::0x1234::0x0002::DUO::1::INSTR"));
    EXPECT_TRUE(has(names, "USB0::0x2345::0x0003::QV-VISA-" + std::to_string(noSerial) + "::RAW"));
    EXPECT_EQ(names.size(), 5u);  // no zero ids, nothing held by another driver

    ViStatus st = VI_SUCCESS;
    EXPECT_TRUE(find("GPIB?*INSTR", &st).empty());
    EXPECT_EQ(st, VI_ERROR_RSRC_NFOUND);
    EXPECT_TRUE(has(find("(GPIB|USB)?*RAW"), "USB0::0x2345::0x0001::RAW1::RAW"));
    EXPECT_EQ(find("?*INSTR").size(), 3u);
}

TEST_F(UsbFind, ADuplicateNameIsListedOnceAndTheFindGoesOn) {
    plug(instrument("TWIN"));
    plug(instrument("TWIN"));
    plug(std::make_shared<RawDevice>(specs::raw(0x2345, 0x0001, "AFTER")));
    ViStatus st = VI_ERROR_SYSTEM_ERROR;
    const auto names = find("USB?*", &st);
    EXPECT_EQ(st, VI_SUCCESS);
    EXPECT_EQ(std::count(names.begin(), names.end(), "USB0::0x1234::0x5678::TWIN::INSTR"), 1);
    EXPECT_TRUE(has(names, "USB0::0x2345::0x0001::AFTER::RAW"));
}

TEST_F(UsbFind, AnInterfaceHeldByAVisaSessionIsStillListed) {
    plug(instrument("BUSY"));
    const ViSession vi = open("USB0::0x1234::0x5678::BUSY::INSTR");
    EXPECT_TRUE(has(find("USB?*"), "USB0::0x1234::0x5678::BUSY::INSTR"));
    viClose(vi);
}

TEST_F(UsbFind, NothingPluggedFindsNothing) {
    ViStatus st = VI_SUCCESS;
    EXPECT_TRUE(find("USB?*", &st).empty());
    EXPECT_EQ(st, VI_ERROR_RSRC_NFOUND);
}

// An interface the carriol cannot serve safely is refused at open.
TEST_F(UsbFind, InterfacesWithTooManyEndpointsOrAZeroPacketSizeAreRefused) {
    std::vector<EndpointSpec> many;
    for (uint8_t i = 1; i <= 15; ++i) {
        many.push_back({i, 2, 64, 0});
        many.push_back({static_cast<uint8_t>(0x80 | i), 2, 64, 0});
    }
    many.push_back({0x8F, 3, 8, 1});  // the 31st
    plug(rawWith("MANY", many));
    plug(rawWith("ZERO", {{0x01, 2, 64, 0}, {0x81, 2, 0, 0}}));
    plug(rawWith("THIRTY", std::vector<EndpointSpec>(many.begin(), many.begin() + 30)));
    open("USB0::0x2345::0x0002::MANY::RAW", VI_ERROR_INV_SETUP);
    open("USB0::0x2345::0x0002::ZERO::RAW", VI_ERROR_INV_SETUP);
    const ViSession vi = open("USB0::0x2345::0x0002::THIRTY::RAW");
    ViUInt16 pipes = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_NUM_PIPES, &pipes), VI_SUCCESS);
    EXPECT_EQ(pipes, 30);
    viClose(vi);
}

// ------------------------------------------------------------------ INSTR

class UsbInstr : public UsbTest {
protected:
    void SetUp() override {
        UsbTest::SetUp();
        tmc = instrument("SN1");
        loc = plug(tmc);
        vi = open(kName);
    }
    void TearDown() override {
        if (vi != VI_NULL) viClose(vi);
        UsbTest::TearDown();
    }
    static constexpr const char* kName = "USB0::0x1234::0x5678::SN1::INSTR";
    std::shared_ptr<UsbtmcInstrument> tmc;
    uint32_t loc = 0;
    ViSession vi = VI_NULL;
};

TEST_F(UsbInstr, QueryUsesTheFramingAndOneTagSequence) {
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
    const auto m = tmc->messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].msgId, 1);
    EXPECT_EQ(m[0].transferSize, 6u);
    EXPECT_EQ(m[0].attributes & 1, 1);  // EOM
    EXPECT_EQ(m[0].data, "*IDN?\n");
    EXPECT_EQ(m[1].msgId, 2);
    EXPECT_EQ(m[1].transferSize, 256u);
    // Tags run 2, 3, (4: READ_STATUS_BYTE), 5, 6.
    EXPECT_EQ(m[0].bTag, 2);
    EXPECT_EQ(m[1].bTag, 3);
    EXPECT_EQ(m[2].bTag, 5);
    EXPECT_EQ(m[3].bTag, 6);
}

TEST_F(UsbInstr, TagsWrapFrom127To2) {
    for (int i = 0; i < 130; ++i) write(vi, "X\n");
    const auto m = tmc->messages();
    ASSERT_EQ(m.size(), 130u);
    EXPECT_EQ(m[125].bTag, 127);
    EXPECT_EQ(m[126].bTag, 2);
}

}  // namespace
}  // namespace usbtest
