/*
 * Each test gets a process-wide simulated bus, a one-time system install with a USB configuration,
 * and its own default resource manager. Devices are plugged at fresh locations and unplugged at
 * teardown, after the resource manager is closed. The helpers wrap open, write, read, query and
 * find, and check their statuses.
 */
#include "usb_fixture.h"

#include <qv/testing/fixtures/install/Install.h>

namespace usbtest {

// Static and only ever increased by 0x10000 per plug, so no two plugs in the process share a
// location.
uint32_t UsbTest::s_nextLocation = 0x14100000;

qv::usbsim::Bus& bus() {
    static auto* b = new qv::usbsim::Bus;
    return *b;
}

void UsbTest::SetUp() {
    // The bus must exist before viOpenDefaultRM below.
    bus();
    // Done once per process. A failed ASSERT returns before `installed` is set, so the next test
    // tries again.
    static bool installed = false;
    if (!installed) {
        ASSERT_TRUE(qv::testing::InstallSystem());
        ASSERT_TRUE(qv::testing::WriteVisaConf("[USB-CONFIG]\nDefaultEndInMode=5\nPollInterruptOnReadSTB=1\n"));
        installed = true;
    }
    const ViStatus st = viOpenDefaultRM(&m_rm);
    ASSERT_EQ(st, VI_SUCCESS) << std::hex << st;
}

void UsbTest::TearDown() {
    if (m_rm != VI_NULL) {
        EXPECT_EQ(viClose(m_rm), VI_SUCCESS);
    }
    // This runs after the resource manager is closed, so no session still uses a device when it
    // goes.
    for (uint32_t loc : m_plugged) bus().unplug(loc);
}

uint32_t UsbTest::plug(std::shared_ptr<qv::usbsim::Device> device) {
    const uint32_t loc = bus().plug(std::move(device), s_nextLocation);
    s_nextLocation += 0x10000;
    m_plugged.push_back(loc);
    return loc;
}

ViSession UsbTest::open(const std::string& name, ViStatus expected) {
    ViSession vi = VI_NULL;
    const ViStatus st = viOpen(m_rm, name.c_str(), VI_NULL, 2000, &vi);
    EXPECT_EQ(st, expected) << name << " " << std::hex << st;
    return vi;
}

void UsbTest::write(ViSession vi, const std::string& text) {
    ViUInt32 n = 0;
    const ViStatus st = viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()), static_cast<ViUInt32>(text.size()), &n);
    ASSERT_EQ(st, VI_SUCCESS) << std::hex << st;
    ASSERT_EQ(n, text.size());
}

ViStatus UsbTest::read(ViSession vi, std::string& out, ViUInt32 max) {
    std::string buf(max, '\0');
    ViUInt32 n = 0;
    const ViStatus st = viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), max, &n);
    // Only the n bytes received are kept, also on an error, so a timed-out read still shows its
    // partial data.
    out.assign(buf.data(), n);
    return st;
}

std::string UsbTest::query(ViSession vi, const std::string& text) {
    write(vi, text);
    std::string out;
    const ViStatus st = read(vi, out);
    // Any completion code passes, such as VI_SUCCESS_TERM_CHAR or VI_SUCCESS_MAX_CNT; only errors
    // fail.
    EXPECT_GE(st, VI_SUCCESS) << std::hex << st;
    return out;
}

std::vector<std::string> UsbTest::find(const std::string& expr, ViStatus* status) {
    std::vector<std::string> names;
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[256] = {};
    const ViStatus st = viFindRsrc(m_rm, expr.c_str(), &list, &count, desc);
    if (status) *status = st;
    if (st < VI_SUCCESS) return names;
    names.push_back(desc);
    // viFindRsrc already put the first name in desc, so count - 1 more are fetched. A failed
    // viFindNext drops that name.
    for (ViUInt32 i = 1; i < count; ++i)
        if (viFindNext(list, desc) >= VI_SUCCESS) names.push_back(desc);
    viClose(list);
    return names;
}

}  // namespace usbtest
