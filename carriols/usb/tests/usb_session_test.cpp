// UsbLink through the VISA API against the simulated USB bus: finds, USB
// INSTR sessions (USBTMC/USB488) and USB RAW sessions.
#include "usb_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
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

// "ab\ncd" written with the termination character enabled reads back as
// "ab\n", ended by it, and then "cd".
void expectTermCharSplit(ViSession vi) {
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("ab\ncd"), 5, &n), VI_SUCCESS);
    char buf[100] = {};
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(std::string(buf, n), "ab\n");
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "cd");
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

// Attribute expressions read the USB attributes of each candidate.
TEST_F(UsbFind, AttributeExpressionsSelectByTheDevicesAttributes) {
    plug(instrument("TMC1"));
    plug(std::make_shared<RawDevice>(specs::raw(0x2345, 0x0001, "RAW1")));
    const std::string tmc1 = "USB0::0x1234::0x5678::TMC1::INSTR", raw1 = "USB0::0x2345::0x0001::RAW1::RAW";
    struct Row {
        const char* expr;
        std::vector<std::string> names;
    };
    const Row rows[] = {
        {"USB?*{VI_ATTR_MANF_ID==0x1234}", {tmc1}},
        {"USB?*{VI_ATTR_MODEL_CODE==0x0001}", {raw1}},
        {"USB?*{VI_ATTR_USB_SERIAL_NUM==\"RAW1\"}", {raw1}},
        {"USB?*INSTR{VI_ATTR_USB_INTFC_NUM==0}", {tmc1}},
        {"USB?*RAW{VI_ATTR_USB_INTFC_NUM==0 && VI_ATTR_MANF_ID==0x2345}", {raw1}},
        {"USB?*{VI_ATTR_USB_CLASS==0xFE}", {tmc1}},
        {"USB?*{VI_ATTR_4882_COMPLIANT==1}", {tmc1}},  // RAW sessions have no such attribute
        {"USB?*{VI_ATTR_MANF_ID==0x9999}", {}},
    };
    for (const Row& r : rows) {
        ViStatus st = VI_SUCCESS;
        EXPECT_EQ(find(r.expr, &st), r.names) << r.expr;
        EXPECT_EQ(st, r.names.empty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS) << r.expr;
    }
}

// A serial string too long for a name, descriptors that do not add up,
// and a recognised device that fails the open end up neither listed nor opened.
TEST_F(UsbFind, DevicesThatCannotBeNamedOrOpenedAreLeftOut) {
    plug(std::make_shared<RawDevice>(specs::raw(0x2345, 0x0005, std::string(114, 'S'))));
    plug(std::make_shared<RawDevice>(specs::raw(0x2345, 0x0006, std::string(115, 'S'))));
    DeviceSpec bad = specs::raw(0x2345, 0x0007, "BADLEN");
    bad.rawConfig = std::vector<uint8_t>{9, 2, 34,   0, 1,  1,    0, 0x80, 50,  // configuration
                                         9, 4, 0,    0, 2,  0xFF, 0, 0,    0,   // interface 0, two endpoints
                                         7, 5, 0x01, 2, 64, 0,    0,            // Bulk-OUT
                                         9, 5, 0x81, 2, 64, 0,    0, 0,    0};  // an endpoint of 9 bytes
    plug(std::make_shared<RawDevice>(bad));
    const auto names = find("USB?*");
    EXPECT_EQ(names, std::vector<std::string>{"USB0::0x2345::0x0005::" + std::string(114, 'S') + "::RAW"});
    open("USB0::0x2345::0x0007::BADLEN::RAW", VI_ERROR_INV_LENGTH);

    // The first device the name fits is not USBTMC: the open stops there.
    DeviceSpec twinRaw = specs::raw(0x1234, 0x5678, "TWIN");
    plug(std::make_shared<RawDevice>(twinRaw));
    plug(instrument("TWIN"));
    open("USB0::0x1234::0x5678::TWIN::INSTR", VI_ERROR_INV_SETUP);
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

// Class, subclass and protocol are the device's when it has a class, else
// those of the interface's current alternate setting.
TEST_F(UsbFind, ClassInformationIsTheDevicesOrTheCurrentSettings) {
    DeviceSpec tmcClass = specs::usb488(0x1234, 0x0011, "DEVCLS");
    tmcClass.cls = 0xFE;
    tmcClass.subclass = 3;
    tmcClass.protocol = 0;
    tmcClass.configurations[0].interfaces[0].alts[0].cls = 0xFF;  // the interface says otherwise
    plug(std::make_shared<UsbtmcInstrument>(tmcClass));
    DeviceSpec rawClass = specs::raw(0x2345, 0x0011, "RAWCLS");
    rawClass.subclass = 0x12;
    rawClass.protocol = 0x34;
    plug(std::make_shared<RawDevice>(rawClass));
    DeviceSpec perAlt = specs::raw(0x2345, 0x0012, "ALTCLS");
    perAlt.cls = 0;
    AltSpec& alt2 = perAlt.configurations[0].interfaces[0].alts[2];
    alt2.cls = 0xDC;
    alt2.subclass = 1;
    alt2.protocol = 2;
    plug(std::make_shared<RawDevice>(perAlt));

    struct Row {
        const char* name;
        ViInt16 alternate;  // set first when not -1
        ViInt16 cls, subclass, protocol;
    };
    const Row rows[] = {
        {"USB0::0x1234::0x0011::DEVCLS::INSTR", -1, 0xFE, 3, 0},
        {"USB0::0x2345::0x0011::RAWCLS::RAW", -1, 0xFF, 0x12, 0x34},
        {"USB0::0x2345::0x0012::ALTCLS::RAW", -1, 0xFF, 0, 0},
        {"USB0::0x2345::0x0012::ALTCLS::RAW", 2, 0xDC, 1, 2},
        {"USB0::0x2345::0x0012::ALTCLS::RAW", 0, 0xFF, 0, 0},
    };
    for (const Row& r : rows) {
        const ViSession vi = open(r.name);
        if (r.alternate >= 0) {
            ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_ALT_SETTING, static_cast<ViAttrState>(r.alternate)), VI_SUCCESS);
        }
        ViInt16 got[3] = {-1, -1, -1};
        EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_CLASS, &got[0]), VI_SUCCESS);
        EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_SUBCLASS, &got[1]), VI_SUCCESS);
        EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_PROTOCOL, &got[2]), VI_SUCCESS);
        EXPECT_EQ(got[0], r.cls) << r.name << " " << r.alternate;
        EXPECT_EQ(got[1], r.subclass) << r.name << " " << r.alternate;
        EXPECT_EQ(got[2], r.protocol) << r.name << " " << r.alternate;
        viClose(vi);
    }
    EXPECT_EQ(find("USB?*{VI_ATTR_USB_PROTOCOL==0x34}"), std::vector<std::string>{"USB0::0x2345::0x0011::RAWCLS::RAW"});
    EXPECT_EQ(find("USB?*INSTR{VI_ATTR_USB_CLASS==0xFE && VI_ATTR_USB_PROTOCOL==0}"),
              std::vector<std::string>{"USB0::0x1234::0x0011::DEVCLS::INSTR"});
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


TEST_F(UsbInstr, TerminationCharacterIsEmulatedWhenTheDeviceCannotEndOnIt) {
    std::array<uint8_t, 24> caps{1, 0, 0, 1, 0x04, 0x00};  // no TermChar capability
    caps[14] = 0x07;
    tmc->setCapabilities(caps);
    viClose(vi);
    vi = open(kName);
    tmc->respond("LINES?", "ab\ncd\n");
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    write(vi, "LINES?\n");
    std::string out;
    EXPECT_EQ(read(vi, out, 10), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(out, "ab\n");
    EXPECT_EQ(read(vi, out, 10), VI_SUCCESS);  // the rest, from the read-ahead buffer, ends the message
    EXPECT_EQ(out, "cd\n");
    EXPECT_EQ(tmc->messages().size(), 2u);  // one request for the reply
}

TEST_F(UsbInstr, TwoSessionsShareOneConnection) {
    const ViSession second = open(kName);
    EXPECT_EQ(query(second, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
    const auto m = tmc->messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[2].bTag, m[1].bTag + 1);  // one engine, one tag sequence
    viClose(second);
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
}

TEST_F(UsbInstr, UnplugGivesConnectionLostAndReplugWorksAgain) {
    bus().unplug(loc);
    ViUInt32 n = 0;
    EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_ERROR_CONN_LOST);
    EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_ERROR_CONN_LOST);
    bus().replug(loc);
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
}

TEST_F(UsbInstr, ATimedOutReadIsAbortedAndTheNextQueryWorks) {
    tmc->script({{On::RequestDevDepIn, Do{Do::Never}}});
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    write(vi, "*IDN?\n");
    std::string out;
    EXPECT_EQ(read(vi, out), VI_ERROR_TMO);
    EXPECT_TRUE(out.empty());
    // The answer the instrument still holds goes with a clear.
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
}

TEST_F(UsbInstr, AReplyCompletingDuringTheAbortIsKeptWhole) {
    // The reply arrives just after the read gave up, while the abort runs:
    // the read becomes a success with every byte of it.
    tmc->script({{On::RequestDevDepIn, Do{Do::Delay, 10s}}, {On::InitiateAbortBulkIn, Do{Do::FinishOnAbort}}});
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    write(vi, "*IDN?\n");
    std::string out;
    EXPECT_EQ(read(vi, out), VI_SUCCESS);
    EXPECT_EQ(out, "Corvane,USB-1000,SN1,1.0\n");
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
}

// The request of a read is held back, so the device is still on the reply
// to the request before: the abort chases that one by the tag it names.
TEST_F(UsbInstr, AnAbortChasesTheTransferTheDeviceIsStillOn) {
    tmc->respond("LONG?", std::string(100, 'x') + "\n");
    write(vi, "LONG?\n");
    std::string out;
    ASSERT_EQ(read(vi, out, 10), VI_SUCCESS_MAX_CNT);  // request tag 3, the reply goes on
    tmc->script({{On::BulkOut, Do{Do::Never}}});       // the next request never arrives
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    EXPECT_EQ(read(vi, out, 10), VI_ERROR_TMO);
    std::vector<uint16_t> aborts;
    for (const qv::usbsim::Setup& s : tmc->controlLog())
        if (s.bmRequestType == 0xA2 && s.bRequest == 3) aborts.push_back(s.wValue);
    EXPECT_EQ(aborts, (std::vector<uint16_t>{4, 3}));
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
}

// A long reply read in pieces smaller than itself: each read asks for what
// is left of its count, and the pieces join up to the whole reply.
TEST_F(UsbInstr, ALongReplyIsReadInPieces) {
    std::string payload(1000000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i % 26);
    write(vi, "ECHO " + payload + "\n");
    std::string reply, piece;
    ViStatus st;
    while ((st = read(vi, piece, 1 << 16)) == VI_SUCCESS_MAX_CNT) reply += piece;
    EXPECT_EQ(st, VI_SUCCESS);
    reply += piece;
    EXPECT_EQ(reply.size(), payload.size() + 1);
    EXPECT_TRUE(reply == payload + "\n");
}

// A halt before any byte moved is cleared and the transfer repeated.
TEST_F(UsbInstr, AStalledWriteIsClearedAndRepeated) {
    tmc->script({{On::BulkOut, Do{Do::Stall}}});
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
}

TEST_F(UsbInstr, ClearEndsABlockedRead) {
    tmc->script({{On::RequestDevDepIn, Do{Do::Never}}});
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 20000), VI_SUCCESS);
    write(vi, "*IDN?\n");
    const auto started = std::chrono::steady_clock::now();
    auto reader = std::async(std::launch::async, [&] {
        std::string out;
        return read(vi, out);
    });
    // Wait until the request for the reply is out.
    while (tmc->messages().size() < 2) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    EXPECT_EQ(reader.get(), VI_ERROR_ABORT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
}

// Voluntary context switches of one thread of this process: each time it
// went to sleep.
long sleepsOf(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// A read waiting for its reply sleeps until the transfer ends or a clear
// wakes it: while other requests cross the bus it is not woken at all (a
// waiter that looked again every millisecond would be, over and over).
TEST_F(UsbInstr, AWaitingReadSleepsUntilItsTransferEnds) {
    tmc->script({{On::RequestDevDepIn, Do{Do::Never}}});
    const ViSession other = open(kName);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 60000), VI_SUCCESS);
    write(vi, "*IDN?\n");
    std::atomic<pid_t> tid{0};
    auto reader = std::async(std::launch::async, [&] {
        tid = gettid();
        std::string out;
        return read(vi, out);
    });
    // One request of the other session's: a GET_STATUS round trip on the bus.
    auto roundTrip = [&] {
        ViInt16 state = 0;
        return viGetAttribute(other, VI_ATTR_USB_BULK_OUT_STATUS, &state);
    };
    // The reader's Bulk-IN transfer is out; the bus answers in order, so
    // after one more round trip the reader has its submission's answer.
    while (tid == 0 || tmc->pendingTransfers(0x82) == 0) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(roundTrip(), VI_SUCCESS);
    const long before = sleepsOf(tid);
    ASSERT_GE(before, 0);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(roundTrip(), VI_SUCCESS);
    // At most the fall asleep that may still have been ahead of it.
    EXPECT_LE(sleepsOf(tid) - before, 1) << "the waiting reader was woken while nothing for it happened";
    EXPECT_EQ(viClear(other), VI_SUCCESS);
    EXPECT_EQ(reader.get(), VI_ERROR_ABORT);
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
    viClose(other);
}

// Reads served from the read-ahead buffer run without the engine lock: a
// clear from another thread must not pull the buffer from under them.
TEST_F(UsbInstr, ReadAheadBufferSurvivesConcurrentClears) {
    std::array<uint8_t, 24> caps{1, 0, 0, 1, 0x04, 0x00};
    caps[14] = 0x07;
    tmc->setCapabilities(caps);
    viClose(vi);
    vi = open(kName);
    const ViSession other = open(kName);
    tmc->respond("MANY?", std::string(2000, 'x') + "\n");
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, 'x'), VI_SUCCESS);
    std::atomic<bool> stop{false};
    auto clearer = std::async(std::launch::async, [&] {
        while (!stop) viClear(other);
    });
    for (int round = 0; round < 20; ++round) {
        write(vi, "MANY?\n");
        for (int i = 0; i < 50; ++i) {
            std::string out;
            const ViStatus st = read(vi, out, 4);
            ASSERT_TRUE(st == VI_SUCCESS_TERM_CHAR || st == VI_ERROR_ABORT || st == VI_ERROR_TMO ||
                        st == VI_SUCCESS || st == VI_SUCCESS_MAX_CNT) << std::hex << st;
            if (st == VI_SUCCESS_TERM_CHAR) {
                EXPECT_EQ(out, "x");
            }
            if (st < VI_SUCCESS) break;
        }
    }
    stop = true;
    clearer.get();
    viClose(other);
}

TEST_F(UsbInstr, ServiceRequestReachesEverySessionThatEnabledIt) {
    const ViSession second = open(kName);
    for (ViSession s : {vi, second}) ASSERT_EQ(viEnableEvent(s, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    tmc->raiseSrq(0x50);
    for (ViSession s : {vi, second}) {
        ViEventType type = 0;
        ViEvent ev = VI_NULL;
        ASSERT_EQ(viWaitOnEvent(s, VI_EVENT_SERVICE_REQ, 5000, &type, &ev), VI_SUCCESS);
        EXPECT_EQ(type, VI_EVENT_SERVICE_REQ);
        viClose(ev);
    }
    // Discarding drops the pending request the next status byte would show.
    EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
    EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS_QUEUE_EMPTY);
    ViUInt16 stb = 0;
    tmc->model().setStatusByte(0x10);
    // The poller reads the notification: allow for a loaded machine.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0x10);
    viClose(second);
}

TEST_F(UsbInstr, StatusByteArrivesOnInterruptInOrInTheReply) {
    tmc->model().setStatusByte(0x21);
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0x21);
    auto plain = std::make_shared<UsbtmcInstrument>(specs::usbtmc(0x1234, 0x0009, "PLAIN"));
    plain->model().setStatusByte(0x42);
    plug(plain);
    const ViSession p = open("USB0::0x1234::0x0009::PLAIN::INSTR");
    EXPECT_EQ(viReadSTB(p, &stb), VI_SUCCESS);  // no Interrupt-IN: the byte is in the reply
    EXPECT_EQ(stb, 0x42);
    viClose(p);
}

TEST_F(UsbInstr, AttributesComeFromTheDevice) {
    ViUInt16 v16 = 0;
    char text[256] = {};
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_MANF_ID, &v16), VI_SUCCESS);
    EXPECT_EQ(v16, 0x1234);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_MODEL_CODE, &v16), VI_SUCCESS);
    EXPECT_EQ(v16, 0x5678);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_SERIAL_NUM, text), VI_SUCCESS);
    EXPECT_STREQ(text, "SN1");
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, kName);
    ViInt16 pipe = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_INTR_IN_PIPE, &pipe), VI_SUCCESS);
    EXPECT_EQ(pipe, 0x83);
    ViBoolean b = VI_FALSE;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_4882_COMPLIANT, &b), VI_SUCCESS);
    EXPECT_EQ(b, VI_TRUE);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, 3), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_USB_SERIAL_NUM, 0), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    EXPECT_EQ(tmc->messages().back().msgId, 128);
    EXPECT_EQ(viGpibControlREN(vi, VI_GPIB_REN_DEASSERT_GTL), VI_SUCCESS);
    EXPECT_FALSE(tmc->remoteEnabled());
    EXPECT_EQ(viGpibControlREN(vi, 7), VI_ERROR_INV_MODE);

    ViVersion version = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_IMPL_VERSION, &version), VI_SUCCESS);
    EXPECT_EQ(version, 0x1300500u);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "USB0");
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_INTF_INST_NAME, 0), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_MAX_INTR_SIZE, &v16), VI_SUCCESS);
    EXPECT_EQ(v16, 8);  // the Interrupt-IN endpoint's packet size
}

// Time-outs below 50 ms become 50, other negative ones are refused; the
// pipes of an INSTR session are the engine's and cannot be written at all.
TEST_F(UsbInstr, AttributeWritesAreCheckedByKind) {
    struct Row {
        ViAttr attr;
        ViAttrState value;
        ViStatus status;
        ViUInt32 timeout;  // VI_ATTR_TMO_VALUE afterwards
    };
    const Row rows[] = {
        {VI_ATTR_TMO_VALUE, 5000, VI_SUCCESS, 5000},
        {VI_ATTR_TMO_VALUE, 0, VI_SUCCESS, 50},
        {VI_ATTR_TMO_VALUE, 49, VI_SUCCESS, 50},
        {VI_ATTR_TMO_VALUE, 51, VI_SUCCESS, 51},
        {VI_ATTR_TMO_VALUE, VI_TMO_INFINITE, VI_SUCCESS, VI_TMO_INFINITE},
        {VI_ATTR_TMO_VALUE, 0x80000000u, VI_ERROR_NSUP_ATTR_STATE, VI_TMO_INFINITE},
        {VI_ATTR_USB_BULK_OUT_PIPE, 0x01, VI_ERROR_NSUP_ATTR, VI_TMO_INFINITE},
        {VI_ATTR_USB_BULK_IN_PIPE, 0x82, VI_ERROR_NSUP_ATTR, VI_TMO_INFINITE},
        {VI_ATTR_USB_INTR_IN_PIPE, 0xFFFF, VI_ERROR_NSUP_ATTR, VI_TMO_INFINITE},
        {VI_ATTR_USB_CTRL_PIPE, 0, VI_ERROR_NSUP_ATTR, VI_TMO_INFINITE},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(viSetAttribute(vi, r.attr, r.value), r.status) << std::hex << r.attr << " " << r.value;
        ViUInt32 tmo = 0;
        EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, &tmo), VI_SUCCESS);
        EXPECT_EQ(tmo, r.timeout) << std::hex << r.attr << " " << r.value;
    }
    ViInt16 pipe = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_BULK_IN_PIPE, &pipe), VI_SUCCESS);
    EXPECT_EQ(pipe, 0x82);
}

// A failed status-byte read leaves 0, not what the caller's variable held.
TEST_F(UsbInstr, AFailedStatusByteReadGivesZero) {
    tmc->script({{On::ReadStatusByte, Do{Do::Stall}}});
    ViUInt16 stb = 0xBEEF;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_IO);
    EXPECT_EQ(stb, 0);
    bus().unplug(loc);
    stb = 0xBEEF;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_CONN_LOST);
    EXPECT_EQ(stb, 0);
    bus().replug(loc);
}

// A clear is the device's: a service request already received still shows
// in the next status byte.
TEST_F(UsbInstr, ClearKeepsAPendingServiceRequest) {
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    tmc->raiseSrq(0x50);
    ViEvent ev = VI_NULL;
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 5000, nullptr, &ev), VI_SUCCESS);
    viClose(ev);
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    tmc->model().setStatusByte(0x10);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10000), VI_SUCCESS);
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 0x50);  // RQS: the request is still pending
    EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS_QUEUE_EMPTY);  // the read took it
}

// While the device is away, enabling an event is refused like any other
// operation that needs it; back again, the enable works.
TEST_F(UsbInstr, EnablingAnEventNeedsTheDevice) {
    bus().unplug(loc);
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_ERROR_CONN_LOST);
    EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_ERROR_CONN_LOST);
    EXPECT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_ERROR_CONN_LOST);
    bus().replug(loc);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
    tmc->raiseSrq(0x40);
    ViEvent ev = VI_NULL;
    EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 5000, nullptr, &ev), VI_SUCCESS);
    viClose(ev);
}

// A write the device does not take in time is aborted; the device's answer
// to INITIATE_ABORT_BULK_OUT decides what the write reports.
TEST_F(UsbInstr, AnAbortedWriteReportsWhatTheDeviceTook) {
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    struct Row {
        const char* what;
        uint8_t status;  // of INITIATE_ABORT_BULK_OUT (0: the device's own answer)
        bool ownTag;     // the response names the write's bTag
        ViStatus result;
        ViUInt32 count;
    };
    const Row rows[] = {
        {"failed with the write's tag: it had the whole message", 0x80, true, VI_SUCCESS, 6},
        {"failed with another tag", 0x80, false, VI_ERROR_TMO, 0},
        {"no transfer in progress", 0, false, VI_ERROR_TMO, 0},
    };
    uint8_t tag = 2;  // tags of the writes: 2, 3, 4
    for (const Row& r : rows) {
        std::vector<Rule> rules{{On::BulkOut, Do{Do::Never}}};
        if (r.status != 0)
            rules.push_back({On::InitiateAbortBulkOut,
                             Do{Do::Status, 0ms, 0, r.status, static_cast<uint8_t>(r.ownTag ? tag : tag + 1)}});
        tmc->script(rules);
        const size_t before = tmc->controlLog().size();
        ViUInt32 n = 99;
        EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), r.result) << r.what;
        EXPECT_EQ(n, r.count) << r.what;
        std::vector<uint16_t> aborts;
        const auto log = tmc->controlLog();
        for (size_t i = before; i < log.size(); ++i)
            if (log[i].bmRequestType == 0xA2 && log[i].bRequest == 1) aborts.push_back(log[i].wValue);
        EXPECT_EQ(aborts, std::vector<uint16_t>{tag}) << r.what;
        ++tag;
    }
    tmc->script({});
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
}

// With VI_PROT_USBTMC_VENDOR writes go out as VENDOR_SPECIFIC_OUT (never
// with EOM) and reads ask with REQUEST_VENDOR_SPECIFIC_IN (never with
// TermCharEnabled: the termination character is looked for here).
TEST_F(UsbInstr, VendorSpecificMessagesHaveTheirOwnIds) {
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_USBTMC_VENDOR), VI_SUCCESS);
    expectTermCharSplit(vi);
    auto m = tmc->messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].msgId, 126);
    EXPECT_EQ(m[0].attributes, 0);
    EXPECT_EQ(m[0].data, "ab\ncd");
    EXPECT_EQ(m[1].msgId, 127);
    EXPECT_EQ(m[1].attributes, 0);
    EXPECT_EQ(m[1].transferSize, 100u);
    ViUInt16 prot = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_IO_PROT, &prot), VI_SUCCESS);
    EXPECT_EQ(prot, VI_PROT_USBTMC_VENDOR);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_NORMAL), VI_SUCCESS);
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,SN1,1.0\n");
    m = tmc->messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[2].msgId, 1);
    EXPECT_EQ(m[3].msgId, 2);
}

// Mode 4 asserts REN before the lockout: two requests, in that order.
TEST_F(UsbInstr, RenModesSendTheirRequestsInOrder) {
    struct Row {
        ViUInt16 mode;
        std::vector<std::pair<uint8_t, uint16_t>> requests;  // bRequest, wValue
    };
    const Row rows[] = {
        {VI_GPIB_REN_ASSERT_LLO, {{160, 1}, {162, 0}}},
        {VI_GPIB_REN_ASSERT_ADDRESS_LLO, {{160, 1}, {162, 0}}},
        {VI_GPIB_REN_DEASSERT_GTL, {{161, 0}, {160, 0}}},
        {VI_GPIB_REN_ADDRESS_GTL, {{161, 0}}},
    };
    for (const Row& r : rows) {
        const size_t before = tmc->controlLog().size();
        ASSERT_EQ(viGpibControlREN(vi, r.mode), VI_SUCCESS) << r.mode;
        std::vector<std::pair<uint8_t, uint16_t>> seen;
        const auto log = tmc->controlLog();
        for (size_t i = before; i < log.size(); ++i) seen.emplace_back(log[i].bRequest, log[i].wValue);
        EXPECT_EQ(seen, r.requests) << r.mode;
    }
}

// Request fields that do not fit the setup packet, and a direction bit
// against the call, are refused before anything reaches the device.
TEST_F(UsbInstr, ControlRequestArgumentsAreCheckedBeforeAnythingIsSent) {
    struct Row {
        bool in;
        ViInt16 type, request;
        ViStatus status;
    };
    const Row rows[] = {
        {true, 0x21, 7, VI_ERROR_INV_MASK},          // host-to-device type on an IN request
        {false, 0xA1, 7, VI_ERROR_INV_MASK},         // device-to-host type on an OUT request
        {false, 0x21, 256, VI_ERROR_INV_PARAMETER},  // would go out as request 0
        {true, 0xA1, 256, VI_ERROR_INV_PARAMETER},
        {false, 0x21, -1, VI_ERROR_INV_PARAMETER},
        {false, 0x121, 7, VI_ERROR_INV_PARAMETER},  // would go out as type 0x21
        {true, static_cast<ViInt16>(0xFFA1), 7, VI_ERROR_INV_PARAMETER},
    };
    ViByte data[24] = {};
    for (const Row& r : rows) {
        const size_t before = tmc->controlLog().size();
        ViUInt16 got = 99;
        const ViStatus st = r.in ? viUsbControlIn(vi, r.type, r.request, 0, 0, sizeof data, data, &got)
                                 : viUsbControlOut(vi, r.type, r.request, 0, 0, 0, nullptr);
        EXPECT_EQ(st, r.status) << std::hex << r.type << " " << r.request << " " << st;
        EXPECT_EQ(tmc->controlLog().size(), before) << std::hex << r.type << " " << r.request;
        if (r.in) {
            EXPECT_EQ(got, 0);
        }
    }
    // The edges of the byte range go out as they are.
    ViUInt16 got = 0;
    EXPECT_EQ(viUsbControlIn(vi, 0xA1, 7, 0, 0, sizeof data, data, &got), VI_SUCCESS);  // GET_CAPABILITIES
    EXPECT_EQ(got, sizeof data);
    EXPECT_EQ(tmc->controlLog().back().bRequest, 7);
    viUsbControlOut(vi, 0x21, 255, 0, 0, 0, nullptr);
    EXPECT_EQ(tmc->controlLog().back().bRequest, 255);
    EXPECT_EQ(tmc->controlLog().back().bmRequestType, 0x21);
}

// What an interface cannot do is a setup error, and a service request needs
// USB488: checked before the device is asked anything.
using UsbCapabilities = UsbTest;

TEST_F(UsbCapabilities, TriggersAndEventsNeedTheInterfaceToHaveThem) {
    auto noTrigger = instrument("NOTRG");
    std::array<uint8_t, 24> caps{1, 0, 0, 1, 0x04, 0x01};
    caps[14] = 0x06;  // REN/GTL/LLO and 488.2, no TRIGGER
    noTrigger->setCapabilities(caps);
    DeviceSpec tmcIntr = specs::usb488(0x1234, 0x5678, "TMCINTR");
    tmcIntr.configurations[0].interfaces[0].alts[0].protocol = 0;  // plain USBTMC with Interrupt-IN
    struct Row {
        const char* serial;
        std::shared_ptr<UsbtmcInstrument> device;
        ViStatus trigger, srq, usbIntr;
    };
    const Row rows[] = {
        {"FULL", instrument("FULL"), VI_SUCCESS, VI_SUCCESS, VI_SUCCESS},
        {"NOTRG", noTrigger, VI_ERROR_INV_SETUP, VI_SUCCESS, VI_SUCCESS},
        {"NOINTR", instrument("NOINTR", false), VI_SUCCESS, VI_ERROR_INV_SETUP, VI_ERROR_INV_SETUP},
        {"TMCINTR", std::make_shared<UsbtmcInstrument>(tmcIntr), VI_ERROR_INV_SETUP, VI_ERROR_INV_EVENT, VI_SUCCESS},
        {"PLAIN", std::make_shared<UsbtmcInstrument>(specs::usbtmc(0x1234, 0x5678, "PLAIN")), VI_ERROR_INV_SETUP,
         VI_ERROR_INV_EVENT, VI_ERROR_INV_SETUP},
    };
    for (const Row& r : rows) {
        plug(r.device);
        const ViSession vi = open(std::string("USB0::0x1234::0x5678::") + r.serial + "::INSTR");
        const size_t messages = r.device->messages().size();
        EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), r.trigger) << r.serial;
        EXPECT_EQ(r.device->messages().size(), messages + (r.trigger == VI_SUCCESS ? 1 : 0)) << r.serial;
        EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), r.srq) << r.serial;
        EXPECT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), r.usbIntr) << r.serial;
        // A refused enable leaves the event off.
        EXPECT_EQ(viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE),
                  r.srq == VI_SUCCESS ? VI_SUCCESS : VI_SUCCESS_EVENT_DIS)
            << r.serial;
        viClose(vi);
    }
}

// -------------------------------------------------------------------- RAW

class UsbRaw : public UsbTest {
protected:
    void SetUp() override {
        UsbTest::SetUp();
        dev = std::make_shared<RawDevice>(specs::raw(0x2345, 0x0001, "RAW1"));
        loc = plug(dev);
        vi = open(kName);
    }
    void TearDown() override {
        if (vi != VI_NULL) viClose(vi);
        UsbTest::TearDown();
    }
    static constexpr const char* kName = "USB0::0x2345::0x0001::RAW1::RAW";
    std::shared_ptr<RawDevice> dev;
    uint32_t loc = 0;
    ViSession vi = VI_NULL;
};

TEST_F(UsbRaw, EndInModesDecideWhatEndsARead) {
    ViUInt16 mode = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_END_IN, &mode), VI_SUCCESS);
    EXPECT_EQ(mode, VI_USB_END_SHORT_OR_COUNT);  // the configured default
    std::string out;
    write(vi, "hello");
    EXPECT_EQ(read(vi, out, 100), VI_SUCCESS);  // the short packet ends it
    EXPECT_EQ(out, "hello");

    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_END_IN, VI_USB_END_NONE), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
    write(vi, "hello");
    EXPECT_EQ(read(vi, out, 100), VI_ERROR_TMO);  // only the count or the time-out
    EXPECT_EQ(out, "hello");

    // Mode 4: a count met by full packets still collects the closing short one.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_END_IN, VI_USB_END_SHORT), VI_SUCCESS);
    dev->queueBulkIn(std::vector<uint8_t>(128, 'z'), Packets::Short);
    dev->queueBulkIn({'n', 'e', 'x', 't'});
    EXPECT_EQ(read(vi, out, 128), VI_SUCCESS);
    EXPECT_EQ(out, std::string(128, 'z'));
    EXPECT_EQ(read(vi, out, 100), VI_SUCCESS);
    EXPECT_EQ(out, "next");
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_USB_END_IN, 3), VI_ERROR_NSUP_ATTR_STATE);
}

// What a RAW session is, and that it sends no END.
TEST_F(UsbRaw, ClassAttributesAreFixed) {
    char text[256] = {};
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_INTF_INST_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "USB0");
    ViBoolean end = VI_FALSE;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_SEND_END_EN, &end), VI_ERROR_NSUP_ATTR);
    struct Row {
        ViAttr attr;
        ViAttrState value;
        ViStatus status;
    };
    for (const Row& r : {Row{VI_ATTR_SEND_END_EN, VI_TRUE, VI_ERROR_NSUP_ATTR},
                         Row{VI_ATTR_INTF_INST_NAME, 0, VI_ERROR_ATTR_READONLY},
                         Row{VI_ATTR_RSRC_CLASS, 0, VI_ERROR_ATTR_READONLY},
                         Row{VI_ATTR_IO_PROT, 5, VI_ERROR_NSUP_ATTR_STATE}})
        EXPECT_EQ(viSetAttribute(vi, r.attr, r.value), r.status) << std::hex << r.attr;
}

// A transfer the stack never ends, even aborted, is given up on 20 s after
// the abort: the read fails, the record stays busy until the transfer ends,
// and the bytes that end it never reach the given-up caller's buffer (freed
// here: ASan would see the write).
TEST_F(UsbRaw, ATransferTheStackNeverEndsIsGivenUpOn) {
    bus().loseAborts(loc);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
    {
        std::string gone;
        EXPECT_EQ(read(vi, gone, 64), VI_ERROR_SYSTEM_ERROR);
    }
    std::string out;
    EXPECT_EQ(read(vi, out, 64), VI_ERROR_RSRC_BUSY);
    dev->queueBulkIn({'l', 'a', 't', 'e'});  // ends the stuck transfer
    dev->queueBulkIn({'f', 'r', 'e', 's', 'h'});
    bus().loseAborts(loc, false);
    // Its data is dropped; the record serves again once it has ended.
    ViStatus st;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((st = read(vi, out, 64)) == VI_ERROR_RSRC_BUSY && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(st, VI_SUCCESS);
    EXPECT_EQ(out, "fresh");
}

// Names and pipe states are read from the device when asked for.
TEST_F(UsbRaw, NamesAndPipeStatesAreReadFromTheDevice) {
    char text[256] = {};
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_MANF_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "Corvane");
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_MODEL_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "Simulated RAW device");
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_MODEL_NAME, 0), VI_ERROR_ATTR_READONLY);

    ViInt16 state = 0;
    dev->halt(0x81);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_BULK_IN_STATUS, &state), VI_SUCCESS);
    EXPECT_EQ(state, VI_USB_PIPE_STALLED);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_USB_BULK_IN_STATUS, VI_USB_PIPE_STALLED), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_USB_BULK_IN_STATUS, VI_USB_PIPE_READY), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_BULK_IN_STATUS, &state), VI_SUCCESS);
    EXPECT_EQ(state, VI_USB_PIPE_READY);
    write(vi, "back");
    std::string out;
    EXPECT_EQ(read(vi, out, 100), VI_SUCCESS);
    EXPECT_EQ(out, "back");

    // No manufacturer string, no Interrupt-IN pipe.
    DeviceSpec s = specs::raw(0x2345, 0x0003, "BARE");
    s.manufacturer.clear();
    s.configurations[0].interfaces[0].alts.resize(1);
    s.configurations[0].interfaces[0].alts[0].endpoints = {{0x01, 2, 64, 0}, {0x81, 2, 64, 0}};
    plug(std::make_shared<RawDevice>(s));
    const ViSession bare = open("USB0::0x2345::0x0003::BARE::RAW");
    EXPECT_EQ(viGetAttribute(bare, VI_ATTR_MANF_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "Unknown");
    EXPECT_EQ(viGetAttribute(bare, VI_ATTR_USB_INTR_IN_STATUS, &state), VI_WARN_NULL_OBJECT);
    EXPECT_EQ(state, VI_USB_PIPE_STATE_UNKNOWN);
    EXPECT_EQ(viSetAttribute(bare, VI_ATTR_USB_INTR_IN_STATUS, VI_USB_PIPE_READY), VI_ERROR_INV_SETUP);
    ViUInt16 maxIntr = 0;
    EXPECT_EQ(viGetAttribute(bare, VI_ATTR_USB_MAX_INTR_SIZE, &maxIntr), VI_SUCCESS);
    EXPECT_EQ(maxIntr, 1);
    viClose(bare);

    // A serial string with a ':' cannot be named by it, but it is the attribute.
    const uint32_t colonLoc = plug(std::make_shared<RawDevice>(specs::raw(0x2345, 0x0004, "AB:CD")));
    const ViSession colon = open("USB0::0x2345::0x0004::QV-VISA-" + std::to_string(colonLoc) + "::RAW");
    EXPECT_EQ(viGetAttribute(colon, VI_ATTR_USB_SERIAL_NUM, text), VI_SUCCESS);
    EXPECT_STREQ(text, "AB:CD");
    viClose(colon);
}

TEST_F(UsbRaw, TerminationCharacterKeepsTheRestForTheNextRead) { expectTermCharSplit(vi); }

TEST_F(UsbRaw, TriggerAndStatusByteAreEmulatedWith4882Strings) {
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_INV_SETUP);
    dev->setMode(RawDevice::Mode::Responder4882);
    dev->setStatusByte(23);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb, 23);
    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    for (int i = 0; i < 500 && dev->triggers() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(dev->triggers(), 1u);
}

TEST_F(UsbRaw, AlternateSettingIsKeptAcrossAReconnect) {
    const ViSession second = open(kName);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_USB_ALT_SETTING, 2), VI_ERROR_INV_SETUP);  // not alone
    viClose(second);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_ALT_SETTING, 2), VI_SUCCESS);
    EXPECT_EQ(dev->currentAlternate(), 2);
    bus().unplug(loc);
    ViUInt32 n = 0;
    EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("x"), 1, &n), VI_ERROR_CONN_LOST);
    // Cached attributes stay readable; the alternate setting needs the device.
    ViUInt16 manf = 0;
    ViInt16 alt = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_MANF_ID, &manf), VI_SUCCESS);
    EXPECT_EQ(manf, 0x2345);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_ALT_SETTING, &alt), VI_ERROR_CONN_LOST);
    bus().replug(loc);
    std::string out;
    write(vi, "again");
    EXPECT_EQ(read(vi, out, 600), VI_SUCCESS);
    EXPECT_EQ(out, "again");
    EXPECT_EQ(dev->currentAlternate(), 2);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_ALT_SETTING, &alt), VI_SUCCESS);
    EXPECT_EQ(alt, 2);

    // A new connection takes the setting the device reports.
    viClose(vi);
    vi = open(kName);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_ALT_SETTING, &alt), VI_SUCCESS);
    EXPECT_EQ(alt, 2);
    ViUInt16 pipe = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_BULK_IN_PIPE, &pipe), VI_SUCCESS);
    EXPECT_EQ(pipe, 0x81);
    ViUInt16 maxIntr = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_MAX_INTR_SIZE, &maxIntr), VI_SUCCESS);
    EXPECT_EQ(maxIntr, 64);  // the Interrupt-IN endpoint of setting 2
}

// A clear resets only a halted pipe; one that is not halted keeps its state.
TEST_F(UsbRaw, ClearResetsOnlyHaltedPipes) {
    auto clears = [&](ViUInt8 ep) {
        size_t n = 0;
        for (const qv::usbsim::Setup& s : dev->controlLog())
            n += s.bmRequestType == 0x02 && s.bRequest == 1 && s.wIndex == ep;
        return n;
    };
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    EXPECT_EQ(clears(0x81) + clears(0x01), 0u);
    dev->halt(0x81);
    EXPECT_EQ(viClear(vi), VI_SUCCESS);
    EXPECT_EQ(clears(0x81), 1u);
    EXPECT_EQ(clears(0x01), 0u);
    write(vi, "after");
    std::string out;
    EXPECT_EQ(read(vi, out, 100), VI_SUCCESS);
    EXPECT_EQ(out, "after");
}

TEST_F(UsbRaw, InterruptEventsAreCutToEachSessionsMaximum) {
    const ViSession big = open(kName);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_MAX_INTR_SIZE, 4), VI_SUCCESS);
    for (ViSession s : {vi, big}) ASSERT_EQ(viEnableEvent(s, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    dev->notify({1, 2, 3, 4, 5, 6});
    struct Expect {
        ViSession vi;
        ViUInt16 size;
        ViStatus status;
    };
    for (const Expect& e : {Expect{vi, 4, VI_WARN_QUEUE_OVERFLOW}, Expect{big, 6, VI_SUCCESS}}) {
        ViEvent ev = VI_NULL;
        ASSERT_EQ(viWaitOnEvent(e.vi, VI_EVENT_USB_INTR, 5000, nullptr, &ev), VI_SUCCESS);
        ViUInt16 size = 0;
        ViStatus status = 0;
        ViUInt8 data[64] = {};
        EXPECT_EQ(viGetAttribute(ev, VI_ATTR_USB_RECV_INTR_SIZE, &size), VI_SUCCESS);
        EXPECT_EQ(viGetAttribute(ev, VI_ATTR_STATUS, &status), VI_SUCCESS);
        EXPECT_EQ(viGetAttribute(ev, VI_ATTR_USB_RECV_INTR_DATA, data), VI_SUCCESS);
        EXPECT_EQ(size, e.size);
        EXPECT_EQ(status, e.status);
        EXPECT_EQ(data[0], 1);
        EXPECT_EQ(data[size - 1], size);
        ViEventType type = 0;
        ViVersion version = 0;
        char manf[256] = {};
        EXPECT_EQ(viGetAttribute(ev, VI_ATTR_EVENT_TYPE, &type), VI_SUCCESS);
        EXPECT_EQ(type, VI_EVENT_USB_INTR);
        EXPECT_EQ(viGetAttribute(ev, VI_ATTR_RSRC_IMPL_VERSION, &version), VI_SUCCESS);
        EXPECT_EQ(version, 0x1300500u);
        EXPECT_EQ(viGetAttribute(ev, VI_ATTR_RSRC_MANF_NAME, manf), VI_SUCCESS);
        EXPECT_STREQ(manf, "Corvane");
        viClose(ev);
    }
    viClose(big);
}

// The next interrupt event of a session: its data, or empty when none came.
std::vector<ViUInt8> nextIntr(ViSession vi) {
    ViEvent ev = VI_NULL;
    if (viWaitOnEvent(vi, VI_EVENT_USB_INTR, 5000, nullptr, &ev) < VI_SUCCESS) return {};
    ViUInt16 size = 0;
    ViUInt8 data[256] = {};
    viGetAttribute(ev, VI_ATTR_USB_RECV_INTR_SIZE, &size);
    viGetAttribute(ev, VI_ATTR_USB_RECV_INTR_DATA, data);
    viClose(ev);
    return {data, data + size};
}

TEST_F(UsbRaw, EnablingAnEventNeedsTheDevice) {
    bus().unplug(loc);
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("x"), 1, &n), VI_ERROR_CONN_LOST);
    EXPECT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_ERROR_CONN_LOST);
    bus().replug(loc);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    dev->notify({3, 4});
    EXPECT_EQ(nextIntr(vi), (std::vector<ViUInt8>{3, 4}));
}

// Interrupt-IN packets that are not status-byte notifications reach an
// INSTR session as USB interrupt events, cut to its maximum size, which
// cannot grow while the event is enabled.
TEST_F(UsbInstr, VendorNotificationsBecomeUsbInterruptEvents) {
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_USB_MAX_INTR_SIZE, 16), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_USB_MAX_INTR_SIZE, 4), VI_SUCCESS);
    struct Row {
        std::vector<uint8_t> packet;
        std::vector<ViUInt8> data;
        ViStatus status;
    };
    const Row rows[] = {
        {{1, 2, 3}, {1, 2, 3}, VI_SUCCESS},
        {{0x05, 0x06}, {0x05, 0x06}, VI_SUCCESS},  // two bytes, but bit 7 clear: not a status byte
        {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4}, VI_WARN_QUEUE_OVERFLOW},
    };
    for (const Row& r : rows) {
        tmc->notify(r.packet);
        ViEvent ev = VI_NULL;
        ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_USB_INTR, 5000, nullptr, &ev), VI_SUCCESS);
        ViUInt16 size = 0;
        ViStatus status = -1;
        ViUInt8 data[64] = {};
        EXPECT_EQ(viGetAttribute(ev, VI_ATTR_USB_RECV_INTR_SIZE, &size), VI_SUCCESS);
        EXPECT_EQ(viGetAttribute(ev, VI_ATTR_USB_RECV_INTR_DATA, data), VI_SUCCESS);
        EXPECT_EQ(viGetAttribute(ev, VI_ATTR_STATUS, &status), VI_SUCCESS);
        EXPECT_EQ(std::vector<ViUInt8>(data, data + size), r.data);
        EXPECT_EQ(status, r.status);
        viClose(ev);
    }
}

// Each Interrupt-IN endpoint in use has its poller; a session gets the
// packets of the pipe it selected.
TEST_F(UsbRaw, TwoInterruptEndpointsOfOneInterfaceBothDeliver) {
    const auto twoint = rawWith("TWOINT", {{0x01, 2, 64, 0}, {0x81, 2, 64, 0}, {0x82, 3, 8, 1}, {0x85, 3, 8, 1}});
    plug(twoint);
    const std::string name = "USB0::0x2345::0x0002::TWOINT::RAW";
    const ViSession a = open(name), b = open(name);
    ASSERT_EQ(viSetAttribute(b, VI_ATTR_USB_INTR_IN_PIPE, 0x85), VI_SUCCESS);
    for (ViSession s : {a, b}) ASSERT_EQ(viEnableEvent(s, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    twoint->queueIn(0x85, {5, 6, 7});
    twoint->queueIn(0x82, {1, 2});
    EXPECT_EQ(nextIntr(a), (std::vector<ViUInt8>{1, 2}));
    EXPECT_EQ(nextIntr(b), (std::vector<ViUInt8>{5, 6, 7}));
    EXPECT_EQ(viClose(a), VI_SUCCESS);
    EXPECT_EQ(viClose(b), VI_SUCCESS);
}

// The poller runs until its last user lets it go; its size cannot grow
// while events are enabled.
TEST_F(UsbRaw, ThePollerOutlivesTheFirstOfTwoSessions) {
    const ViSession other = open(kName);
    for (ViSession s : {vi, other}) ASSERT_EQ(viEnableEvent(s, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    EXPECT_EQ(viSetAttribute(other, VI_ATTR_USB_MAX_INTR_SIZE, 64), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(viSetAttribute(other, VI_ATTR_USB_MAX_INTR_SIZE, 4), VI_SUCCESS);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    vi = VI_NULL;
    dev->notify({9, 8});
    EXPECT_EQ(nextIntr(other), (std::vector<ViUInt8>{9, 8}));
    // Disabled, the session alone on the poller may grow its size.
    EXPECT_EQ(viDisableEvent(other, VI_EVENT_USB_INTR, VI_QUEUE), VI_SUCCESS);
    EXPECT_EQ(viSetAttribute(other, VI_ATTR_USB_MAX_INTR_SIZE, 64), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(other, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    dev->notify({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(nextIntr(other).size(), 10u);
    EXPECT_EQ(viClose(other), VI_SUCCESS);
    EXPECT_EQ(dev->pendingTransfers(0x82), 0u);  // stopped, its read aborted
}

// A handler may disable its event and grow the session's interrupt size: the
// poller, whose buffer holds the handler's packet, takes the size at its next
// read and later packets arrive whole.
TEST_F(UsbRaw, AHandlerMayGrowTheInterruptSize) {
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_MAX_INTR_SIZE, 4), VI_SUCCESS);
    std::promise<ViStatus> grown;
    const ViHndlr grow = [](ViSession s, ViEventType, ViEvent, ViAddr user) -> ViStatus {
        ViStatus st = viDisableEvent(s, VI_EVENT_USB_INTR, VI_HNDLR);
        if (st >= VI_SUCCESS) st = viSetAttribute(s, VI_ATTR_USB_MAX_INTR_SIZE, 64);
        static_cast<std::promise<ViStatus>*>(user)->set_value(st);
        return VI_SUCCESS;
    };
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_USB_INTR, grow, &grown), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_HNDLR, VI_NULL), VI_SUCCESS);
    std::future<ViStatus> done = grown.get_future();
    dev->notify({1, 2});
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the handler did not return";
    EXPECT_EQ(done.get(), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    dev->notify({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(nextIntr(vi).size(), 10u);
}

// Handlers run on the poller's thread. One that closes its session, the
// device's only one, ends that poller from its own thread: the close
// returns, the thread ends once the handler has, and the device opens,
// answers and delivers again.
using UsbHandlers = UsbTest;

TEST_F(UsbHandlers, AHandlerMayCloseItsOwnSession) {
    auto tmc = instrument("HC1");
    auto raw = std::make_shared<RawDevice>(specs::raw(0x2345, 0x0001, "HC2"));
    plug(tmc);
    plug(raw);
    const std::string instr = "USB0::0x1234::0x5678::HC1::INSTR", rawName = "USB0::0x2345::0x0001::HC2::RAW";
    struct Row {
        const char* what;
        const std::string& name;
        ViEventType type;
        std::function<void()> raise;
        const char* ask;
        const char* answer;
    };
    const auto srq = [&] { tmc->raiseSrq(0x50); };
    const auto rawIntr = [&] { raw->notify({1, 2}); };
    const auto vendor = [&] { tmc->notify({1, 2, 3}); };
    const char* idn = "Corvane,USB-1000,HC1,1.0\n";
    const Row rows[] = {
        {"service request", instr, VI_EVENT_SERVICE_REQ, srq, "*IDN?\n", idn},
        {"RAW interrupt", rawName, VI_EVENT_USB_INTR, rawIntr, "ping", "ping"},
        {"vendor notification", instr, VI_EVENT_USB_INTR, vendor, "*IDN?\n", idn},
    };
    struct Closed {
        pid_t thread = 0;
        std::promise<ViStatus> status;
    };
    // The event is closed first: a context still open when its session goes
    // dies with the session's tables, without the event table's close that
    // frees its data.
    const ViHndlr closeOwn = [](ViSession s, ViEventType, ViEvent ev, ViAddr user) -> ViStatus {
        auto* c = static_cast<Closed*>(user);
        c->thread = gettid();
        viClose(ev);
        c->status.set_value(viClose(s));
        return VI_SUCCESS;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Closed closed;
        std::future<ViStatus> done = closed.status.get_future();
        ViSession vi = open(r.name);
        ASSERT_EQ(viInstallHandler(vi, r.type, closeOwn, &closed), VI_SUCCESS);
        ASSERT_EQ(viEnableEvent(vi, r.type, VI_HNDLR, VI_NULL), VI_SUCCESS);
        r.raise();
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the handler's close did not return";
        EXPECT_EQ(done.get(), VI_SUCCESS);
        // The handler's thread, the poller's, ends once the handler returns.
        const std::string task = "/proc/self/task/" + std::to_string(closed.thread);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_NE(access(task.c_str(), F_OK), 0) << "the poller did not end";
        // Opened again from this thread: it answers, and a new poller delivers.
        vi = open(r.name);
        ASSERT_NE(vi, VI_NULL);
        EXPECT_EQ(query(vi, r.ask), r.answer);
        ASSERT_EQ(viEnableEvent(vi, r.type, VI_QUEUE, VI_NULL), VI_SUCCESS);
        r.raise();
        ViEvent ev = VI_NULL;
        EXPECT_EQ(viWaitOnEvent(vi, r.type, 5000, nullptr, &ev), VI_SUCCESS);
        if (ev != VI_NULL) viClose(ev);
        EXPECT_EQ(viClose(vi), VI_SUCCESS);
    }
}

// A status-byte read that finds Interrupt-IN busy takes the waiting
// notification itself and raises it on its own thread. A handler there that
// closes the session, its device's last, does so while the read is on the
// stack: the read still returns whole, and the device opens again. The
// poller is held in a service-request handler meanwhile, so the read, not
// the poller, takes the notification.
TEST_F(UsbHandlers, AHandlerMayCloseItsSessionUnderAStatusByteRead) {
    auto tmc = instrument("HC3");
    plug(tmc);
    const std::string name = "USB0::0x1234::0x5678::HC3::INSTR";
    struct Shared {
        std::promise<void> pollerHeld, release;
        std::shared_future<void> released = release.get_future().share();
        pid_t handlerThread = 0;
        ViStatus closed = VI_ERROR_SYSTEM_ERROR;
    } shared;
    const ViHndlr holdPoller = [](ViSession, ViEventType, ViEvent, ViAddr user) -> ViStatus {
        auto* s = static_cast<Shared*>(user);
        s->pollerHeld.set_value();
        s->released.wait();
        return VI_SUCCESS;
    };
    const ViHndlr closeOwn = [](ViSession vi, ViEventType, ViEvent ev, ViAddr user) -> ViStatus {
        auto* s = static_cast<Shared*>(user);
        s->handlerThread = gettid();
        viClose(ev);
        s->release.set_value();
        s->closed = viClose(vi);
        return VI_SUCCESS;
    };
    ViSession vi = open(name);
    // Longer than the library's wait for the read in the handler's close.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 60000), VI_SUCCESS);
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, holdPoller, &shared), VI_SUCCESS);
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_USB_INTR, closeOwn, &shared), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_HNDLR, VI_NULL), VI_SUCCESS);
    tmc->raiseSrq(0x50);
    ASSERT_EQ(shared.pollerHeld.get_future().wait_for(30s), std::future_status::ready);
    tmc->notify({1, 2, 3});
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(shared.handlerThread, gettid()) << "the read did not raise the notification itself";
    EXPECT_EQ(shared.closed, VI_SUCCESS);
    vi = open(name);
    ASSERT_NE(vi, VI_NULL);
    EXPECT_EQ(query(vi, "*IDN?\n"), "Corvane,USB-1000,HC3,1.0\n");
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(UsbRaw, AsynchronousReadCompletesThroughTheEventQueue) {
    ViUInt8 buf[64] = {};
    ViJobId job = 0;
    EXPECT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_ERROR_QUEUE_ERROR);  // no queue enabled
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    ASSERT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_SUCCESS);
    write(vi, "async");
    ViEvent ev = VI_NULL;
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 5000, nullptr, &ev), VI_SUCCESS);
    ViUInt32 count = 0;
    ViStatus status = -1;
    EXPECT_EQ(viGetAttribute(ev, VI_ATTR_RET_COUNT_32, &count), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(ev, VI_ATTR_STATUS, &status), VI_SUCCESS);
    ViJobId evJob = 0;
    ViBuf evBuf = nullptr;
    EXPECT_EQ(viGetAttribute(ev, VI_ATTR_JOB_ID, &evJob), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(ev, VI_ATTR_BUFFER, &evBuf), VI_SUCCESS);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(status, VI_SUCCESS);  // the short packet ended it
    EXPECT_NE(job, 0u);
    EXPECT_EQ(evJob, job);
    EXPECT_EQ(evBuf, buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "async");
    viClose(ev);
}

class UsbRawAsync : public UsbRaw {
protected:
    void SetUp() override {
        UsbRaw::SetUp();
        ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    }
    struct Completion {
        ViStatus status = -1;
        ViUInt32 count = 0;
        ViJobId job = 0;
    };
    // Waits for the completion event of the pending read.
    Completion complete(ViUInt32 tmo = 5000) {
        Completion c;
        ViEvent ev = VI_NULL;
        EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, tmo, nullptr, &ev), VI_SUCCESS);
        if (ev == VI_NULL) return c;
        viGetAttribute(ev, VI_ATTR_STATUS, &c.status);
        viGetAttribute(ev, VI_ATTR_RET_COUNT_32, &c.count);
        viGetAttribute(ev, VI_ATTR_JOB_ID, &c.job);
        viClose(ev);
        return c;
    }
    ViUInt8 buf[64] = {};
    ViJobId job = 0;
};

// Without the count or a termination character the read stays pending
// across event waits and gathers the data of several transfers.
TEST_F(UsbRawAsync, AReadStaysPendingUntilItsEnd) {
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_END_IN, VI_USB_END_NONE), VI_SUCCESS);
    ASSERT_EQ(viReadAsync(vi, buf, 10, &job), VI_SUCCESS);
    write(vi, "hello");
    EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 200, nullptr, nullptr), VI_ERROR_TMO);
    EXPECT_EQ(viReadAsync(vi, buf, 10, nullptr), VI_ERROR_IN_PROGRESS);
    write(vi, "world!");
    const Completion c = complete();
    EXPECT_EQ(c.status, VI_SUCCESS_MAX_CNT);  // "!" stays buffered
    EXPECT_EQ(c.count, 10u);
    EXPECT_EQ(c.job, job);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "helloworld");
    std::string rest;
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
    EXPECT_EQ(read(vi, rest, 1), VI_SUCCESS);
    EXPECT_EQ(rest, "!");
}

TEST_F(UsbRawAsync, TheTerminationCharacterEndsARead) {
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    write(vi, "ab\ncd");
    ASSERT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_SUCCESS);
    Completion c = complete();
    EXPECT_EQ(c.status, VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), c.count), "ab\n");
    // The rest was buffered: the next read completes within its start.
    ASSERT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_SUCCESS);
    c = complete(0);
    EXPECT_EQ(c.status, VI_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), c.count), "cd");
}

TEST_F(UsbRawAsync, TerminateEndsThePendingRead) {
    ASSERT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_SUCCESS);
    EXPECT_EQ(viTerminate(vi, VI_NULL, job + 1), VI_ERROR_INV_JOB_ID);
    EXPECT_EQ(viTerminate(vi, VI_NULL, job), VI_SUCCESS);
    const Completion c = complete();
    EXPECT_EQ(c.status, VI_ERROR_ABORT);
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(c.job, job);
    // The pipe serves the next read.
    write(vi, "next");
    std::string out;
    EXPECT_EQ(read(vi, out, 64), VI_SUCCESS);
    EXPECT_EQ(out, "next");
}

TEST_F(UsbRawAsync, CloseEndsAReadInFlight) {
    ASSERT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_SUCCESS);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    vi = open(kName);
    write(vi, "after");
    std::string out;
    EXPECT_EQ(read(vi, out, 64), VI_SUCCESS);
    EXPECT_EQ(out, "after");
}

// Handlers are served by the library's simulation: the read runs at once.
TEST_F(UsbRawAsync, HandlersGetTheCompletionOfAnImmediateRead) {
    struct Seen {
        ViStatus status = -1;
        ViUInt32 count = 0;
    } seen;
    const ViHndlr handler = [](ViSession, ViEventType, ViEvent ev, ViAddr user) -> ViStatus {
        auto* s = static_cast<Seen*>(user);
        viGetAttribute(ev, VI_ATTR_STATUS, &s->status);
        viGetAttribute(ev, VI_ATTR_RET_COUNT_32, &s->count);
        return VI_SUCCESS;
    };
    ASSERT_EQ(viDisableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE), VI_SUCCESS);
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, handler, &seen), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
    write(vi, "hi");
    EXPECT_EQ(viReadAsync(vi, buf, sizeof buf, &job), VI_SUCCESS_SYNC);
    EXPECT_EQ(seen.status, VI_SUCCESS);
    EXPECT_EQ(seen.count, 2u);
}

// Vendor data sent out on the control pipe comes back in (the RAW model keeps it).
void controlRoundTrip(ViSession vi, const std::vector<ViUInt8>& data) {
    const auto n = static_cast<ViUInt16>(data.size());
    EXPECT_EQ(viUsbControlOut(vi, 0x40, 1, 0, 0, n, data.data()), VI_SUCCESS);
    std::vector<ViUInt8> in(8);
    ViUInt16 got = 0;
    EXPECT_EQ(viUsbControlIn(vi, 0xC0, 2, 0, 0, 8, in.data(), &got), VI_SUCCESS);
    in.resize(got);
    EXPECT_EQ(in, data);
}

// Bulk-OUT 0x01, Bulk-IN 0x81 and 0x85, Interrupt-IN 0x82 and 0x86,
// Interrupt-OUT 0x03, control endpoint 0x04.
class UsbRawPipes : public UsbTest {
protected:
    void SetUp() override {
        UsbTest::SetUp();
        dev = rawWith("PIPES", {{0x01, 2, 64, 0}, {0x81, 2, 64, 0}, {0x85, 2, 64, 0}, {0x82, 3, 8, 1},
                                {0x86, 3, 8, 1}, {0x03, 3, 8, 1}, {0x04, 0, 64, 0}});
        plug(dev);
        vi = open("USB0::0x2345::0x0002::PIPES::RAW");
    }
    void TearDown() override {
        if (vi != VI_NULL) viClose(vi);
        UsbTest::TearDown();
    }
    ViInt16 pipe(ViAttr attr) {
        ViInt16 v = 0;
        EXPECT_EQ(viGetAttribute(vi, attr, &v), VI_SUCCESS);
        return v;
    }
    std::shared_ptr<RawDevice> dev;
    ViSession vi = VI_NULL;
};

TEST_F(UsbRawPipes, PipesAreSelectedFromTheInterfacesEndpoints) {
    constexpr ViAttrState kNone = 0xFFFF;
    struct Row {
        ViAttr attr;
        ViAttrState value;
        ViStatus status;
        ViInt16 selected;  // read back afterwards
    };
    const Row rows[] = {
        {VI_ATTR_USB_BULK_OUT_PIPE, 0x01, VI_SUCCESS, 0x01},  // already selected
        {VI_ATTR_USB_BULK_OUT_PIPE, 0x77, VI_ERROR_INV_SETUP, 0x01},
        {VI_ATTR_USB_BULK_OUT_PIPE, 0x85, VI_ERROR_NSUP_ATTR_STATE, 0x01},
        {VI_ATTR_USB_BULK_OUT_PIPE, 0x04, VI_ERROR_NSUP_ATTR_STATE, 0x01},
        {VI_ATTR_USB_BULK_OUT_PIPE, 0x03, VI_SUCCESS, 0x03},  // interrupt OUT serves too
        {VI_ATTR_USB_BULK_OUT_PIPE, kNone, VI_SUCCESS, -1},
        {VI_ATTR_USB_BULK_IN_PIPE, 0x181, VI_ERROR_INV_SETUP, 0x81},
        {VI_ATTR_USB_BULK_IN_PIPE, 0x01, VI_ERROR_NSUP_ATTR_STATE, 0x81},
        {VI_ATTR_USB_BULK_IN_PIPE, 0x82, VI_ERROR_INV_SETUP, 0x81},  // the Interrupt-IN pipe
        {VI_ATTR_USB_BULK_IN_PIPE, 0x86, VI_SUCCESS, 0x86},          // interrupt IN serves too
        {VI_ATTR_USB_INTR_IN_PIPE, 0x86, VI_ERROR_INV_SETUP, 0x82},  // now the Bulk-IN pipe
        {VI_ATTR_USB_INTR_IN_PIPE, 0x85, VI_ERROR_NSUP_ATTR_STATE, 0x82},
        {VI_ATTR_USB_INTR_IN_PIPE, 0x44, VI_ERROR_INV_SETUP, 0x82},
        {VI_ATTR_USB_BULK_IN_PIPE, kNone, VI_SUCCESS, -1},
        {VI_ATTR_USB_INTR_IN_PIPE, 0x86, VI_SUCCESS, 0x86},
        {VI_ATTR_USB_INTR_IN_PIPE, kNone, VI_SUCCESS, -1},
        {VI_ATTR_USB_CTRL_PIPE, 0x81, VI_ERROR_NSUP_ATTR_STATE, 0},
        {VI_ATTR_USB_CTRL_PIPE, 0x05, VI_ERROR_INV_SETUP, 0},
        {VI_ATTR_USB_CTRL_PIPE, 0x04, VI_SUCCESS, 0x04},
        {VI_ATTR_USB_CTRL_PIPE, 0, VI_SUCCESS, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(viSetAttribute(vi, r.attr, r.value), r.status) << std::hex << r.attr << " " << r.value;
        EXPECT_EQ(pipe(r.attr), r.selected) << std::hex << r.attr << " " << r.value;
    }
    // Without pipes there is nothing to move bytes or events on.
    ViUInt8 byte = 0;
    ViUInt32 n = 0;
    EXPECT_EQ(viWrite(vi, &byte, 1, &n), VI_ERROR_INV_SETUP);
    EXPECT_EQ(viRead(vi, &byte, 1, &n), VI_ERROR_INV_SETUP);
    EXPECT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_ERROR_INV_SETUP);
    ViInt16 state = 0;
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_USB_BULK_IN_STATUS, VI_USB_PIPE_READY), VI_ERROR_INV_SETUP);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_BULK_IN_STATUS, &state), VI_WARN_NULL_OBJECT);
}

// Reads, writes and interrupt events follow the selected pipes; the
// Interrupt-IN pipe stays while its events are enabled.
TEST_F(UsbRawPipes, TransfersUseTheSelectedPipes) {
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_BULK_IN_PIPE, 0x85), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_BULK_OUT_PIPE, 0x03), VI_SUCCESS);
    dev->queueIn(0x81, {'f', 'i', 'r', 's', 't'});
    dev->queueIn(0x85, {'s', 'e', 'c', 'o', 'n', 'd'});
    std::string out;
    EXPECT_EQ(read(vi, out, 64), VI_SUCCESS);
    EXPECT_EQ(out, "second");
    write(vi, "to3");
    const std::vector<uint8_t> got = dev->received();
    EXPECT_EQ(std::string(got.begin(), got.end()), "to3");  // interrupt OUT: no echo
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_BULK_IN_PIPE, 0x81), VI_SUCCESS);
    EXPECT_EQ(read(vi, out, 64), VI_SUCCESS);
    EXPECT_EQ(out, "first");
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_CTRL_PIPE, 0x04), VI_SUCCESS);
    controlRoundTrip(vi, {4, 5});

    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_INTR_IN_PIPE, 0x86), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_USB_INTR_IN_PIPE, 0x82), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_USB_INTR_IN_PIPE, 0xFFFF), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(pipe(VI_ATTR_USB_INTR_IN_PIPE), 0x86);
    dev->queueIn(0x86, {6, 6}, Packets::Exact);
    ViEvent ev = VI_NULL;
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_USB_INTR, 5000, nullptr, &ev), VI_SUCCESS);
    ViUInt8 data[8] = {};
    EXPECT_EQ(viGetAttribute(ev, VI_ATTR_USB_RECV_INTR_DATA, data), VI_SUCCESS);
    EXPECT_EQ(data[0], 6);
    viClose(ev);
    ASSERT_EQ(viDisableEvent(vi, VI_EVENT_USB_INTR, VI_QUEUE), VI_SUCCESS);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_USB_INTR_IN_PIPE, 0x82), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_USB_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    dev->notify({2});
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_USB_INTR, 5000, nullptr, &ev), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(ev, VI_ATTR_USB_RECV_INTR_DATA, data), VI_SUCCESS);
    EXPECT_EQ(data[0], 2);
    viClose(ev);
}

// A setting change keeps the pipes the session chose while the new setting
// has them; a pipe it lacks falls back to its first endpoint of the kind.
TEST_F(UsbTest, ChosenPipesSurviveASettingChangeThatKeepsThem) {
    DeviceSpec s = specs::raw(0x2345, 0x0013, "KEEP");
    std::vector<AltSpec>& alts = s.configurations[0].interfaces[0].alts;
    alts[0].endpoints = {{0x01, 2, 64, 0}, {0x02, 2, 64, 0}, {0x81, 2, 64, 0}, {0x85, 2, 64, 0},
                         {0x83, 3, 8, 1},  {0x86, 3, 8, 1},  {0x04, 0, 64, 0}};
    alts[1].endpoints = {{0x01, 2, 64, 0}, {0x02, 2, 64, 0}, {0x81, 2, 64, 0}, {0x85, 2, 64, 0},
                         {0x83, 3, 16, 1}, {0x86, 3, 16, 1}, {0x04, 0, 64, 0}};
    alts[2].endpoints = {{0x01, 2, 512, 0}, {0x81, 2, 512, 0}, {0x83, 3, 32, 1}};
    plug(std::make_shared<RawDevice>(s));
    const ViSession vi = open("USB0::0x2345::0x0013::KEEP::RAW");
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_BULK_OUT_PIPE, 0x02), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_BULK_IN_PIPE, 0x85), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_INTR_IN_PIPE, 0x86), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_CTRL_PIPE, 0x04), VI_SUCCESS);
    struct Row {
        ViAttrState alternate;
        ViInt16 bulkOut, bulkIn, intrIn, ctrl;
        ViUInt16 maxIntr;
    };
    const Row rows[] = {
        {1, 0x02, 0x85, 0x86, 0x04, 16},  // all still there: kept
        {2, 0x01, 0x81, 0x83, 0, 32},     // gone: the first of each kind
        {0, 0x01, 0x81, 0x83, 0, 8},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_USB_ALT_SETTING, r.alternate), VI_SUCCESS);
        ViInt16 got[4] = {};
        const ViAttr attrs[4] = {VI_ATTR_USB_BULK_OUT_PIPE, VI_ATTR_USB_BULK_IN_PIPE, VI_ATTR_USB_INTR_IN_PIPE,
                                 VI_ATTR_USB_CTRL_PIPE};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(viGetAttribute(vi, attrs[i], &got[i]), VI_SUCCESS);
        EXPECT_EQ(got[0], r.bulkOut) << r.alternate;
        EXPECT_EQ(got[1], r.bulkIn) << r.alternate;
        EXPECT_EQ(got[2], r.intrIn) << r.alternate;
        EXPECT_EQ(got[3], r.ctrl) << r.alternate;
        ViUInt16 maxIntr = 0;
        EXPECT_EQ(viGetAttribute(vi, VI_ATTR_USB_MAX_INTR_SIZE, &maxIntr), VI_SUCCESS);
        EXPECT_EQ(maxIntr, r.maxIntr) << r.alternate;
    }
    viClose(vi);
}

TEST_F(UsbRaw, VendorControlTransfersGoBothWays) {
    controlRoundTrip(vi, {7, 8, 9});
    ViUInt8 in[8] = {};
    ViUInt16 got = 0;
    EXPECT_EQ(viUsbControlIn(vi, 0x40, 2, 0, 0, 8, in, &got), VI_ERROR_INV_MASK);  // a host-to-device type
}

}  // namespace
}  // namespace usbtest
