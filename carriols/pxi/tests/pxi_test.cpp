// The PXI carriol through the VISA API, in the sandbox, in two rows: over the
// device plug-in double installed at the plug-in path, and (QV_PXI_ROW=kernel)
// over the real device plug-in with palkernd and a simulated board. One table
// of session cases runs in both: find and parse, register access and its
// range rules, windows, interrupt events in both modes, MEMACC; I/O BARs,
// express attributes, the looping device and scripted counts are the
// double's alone.
#include <qv/testing/doubles/pxi-plugin/PxiPluginDouble.h>
#include <qv/visa/visacarriol.h>

#include <dlfcn.h>
#include <visa.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pxi_fixture.h"

namespace {

using namespace std::chrono_literals;

// Attribute id set on the resource manager before a search; once it is set to 0x8008, the expected
// lists also hold PXI0::MEMACC and, in the double row, function 1 of bus 3 device 4.
constexpr ViAttr kFindMode = 0x3FFF0190;

// Control interface of the device plug-in double; it is installed only in the double row, so every
// use sits behind !kernelRow() or PXI_DOUBLE_ONLY().
qv::testing::PxiDoubleApi g;
// Indices that g.add returned, passed back to setBar, memory and inject; the four devices differ
// only in the arguments given to add in SetUpTestSuite.
int g_pci, g_express, g_unregistered, g_looping;
// Created only in the kernel row; TearDownTestSuite deletes it in both rows, since deleting
// nullptr does nothing.
kernelhost::HostProcess* gPxiHost;

// Read on every call; an unset variable or any other value selects the double row.
bool kernelRow() {
    const char* row = std::getenv("QV_PXI_ROW");
    return row != nullptr && std::strcmp(row, "kernel") == 0;
}

// GTEST_SKIP returns from the test body, so this belongs at its top, before any session is opened;
// do/while(0) makes it a single statement.
#define PXI_DOUBLE_ONLY()                                                       \
    do {                                                                        \
        if (kernelRow()) GTEST_SKIP() << "a case of the device plug-in double"; \
    } while (0)

// Polls about every millisecond for up to 5000 tries, then checks once more so a condition that
// comes true during the last sleep still counts; returns false on time-out and leaves the reaction
// to the caller.
template <typename F>
bool waitFor(F&& done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

// What an interrupt event carries.
struct Intr {
    // The pair index as the test passed it.
    ViInt16 seq;
    // The whole value the event's data attribute should report, which is not always the raw
    // payload.
    ViUInt32 data;
};

// A session of the test's own on the board, to reach its registers.
ViSession gSideRm = VI_NULL, gSide = VI_NULL;
// Opened on first use and reused; if the resource manager fails to open, gSide stays VI_NULL and
// the next call tries again. TearDownTestSuite closes it by closing gSideRm.
ViSession sideSession() {
    if (gSide == VI_NULL && viOpenDefaultRM(&gSideRm) == VI_SUCCESS)
        viOpen(gSideRm, "PXI2::12::INSTR", VI_NULL, 0, &gSide);
    return gSide;
}

// Raises an interrupt of the board that sequence pair `pair` claims with
// `payload` (below 2^28); returns what its event carries. The double queues
// the notice itself; the simulated board gets its status register set and
// its line raised; the kernel's squelch clears the register.
Intr raiseIntr(ViInt16 pair, ViUInt32 payload) {
    // In the double row the event carries the pair and payload unchanged.
    if (!kernelRow()) {
        g.inject(g_pci, pair, payload);
        return {pair, payload};
    }
    // Pair plus one goes in the top four bits over the payload; pair 2 with 0xBEEF gives 3 << 28 |
    // 0xBEEF = 0x3000BEEF. A payload of 2^28 or more would spill into the pair bits.
    const ViUInt32 word = static_cast<ViUInt32>(pair + 1) << 28 | payload;
    const ViSession side = sideSession();
    EXPECT_EQ(viOut32(side, VI_PXI_BAR0_SPACE, pxitest::kStatusReg, word), VI_SUCCESS);
    // The control channel answers "ok\n" when the line was raised.
    EXPECT_EQ(kernelhost::control("raise 2:12.0"), "ok\n");
    // Waits until the register reads back 0, so the next raise does not overwrite a word that has
    // not been taken yet.
    EXPECT_TRUE(waitFor([&] {
        ViUInt32 v = 1;
        return viIn32(side, VI_PXI_BAR0_SPACE, pxitest::kStatusReg, &v) == VI_SUCCESS && v == 0;
    }));
    // The kernel row's event data is the full word, pair bits included.
    return {pair, word};
}

// The session record's window marker: set while the application may
// dereference the window.
bool marked(ViSession vi) {
    // A null record, such as for an unknown handle, counts as unmarked.
    const visaSessionPublic* rec = visaGetSesnImpl(vi);
    return rec != nullptr && rec->mapMarker != nullptr;
}

class Pxi : public ::testing::Test {
protected:
    // Runs once for the whole suite; an ASSERT failure here returns from this function only.
    static void SetUpTestSuite() {
        if (kernelRow()) {
            gPxiHost = new kernelhost::HostProcess;
            ASSERT_TRUE(pxitest::startKernelSystem(*gPxiHost, HOST_DIR));
            ASSERT_TRUE(qv::testing::AnnounceCarriol("PxiLink", PXILINK_PATH));
            // Loaded here for good: the carriol's unload at exit then does not
            // unload the plug-in's layer, whose process state would show as leaked.
            const std::string plugin = std::string(pxitest::kPluginDir) + "/PxiDevPlugin.so";
            ASSERT_NE(dlopen(plugin.c_str(), RTLD_NOW), nullptr) << dlerror();
            return;
        }
        // Double row: install the sandbox system, announce the carriol, install the double, then
        // describe the devices.
        ASSERT_TRUE(qv::testing::InstallSystem());
        ASSERT_TRUE(qv::testing::AnnounceCarriol("PxiLink", PXILINK_PATH));
        ASSERT_TRUE(qv::testing::InstallPxiDouble(DOUBLE_PATH, g));
        // Clears devices left from any earlier set-up, so the indices below start fresh.
        g.reset();
        g_pci = g.add(2, 12, 0, 1, 0, 0);
        // BAR0 is 4096 bytes of memory and BAR1 256 bytes of I/O; the range, window and offset
        // cases below rely on these sizes, for example 252 as the last 32-bit offset in BAR1.
        g.setBar(g_pci, 0, VI_PXI_ADDR_MEM, 0xF0000000, 4096);
        g.setBar(g_pci, 1, VI_PXI_ADDR_IO, 0xE000, 256);
        g_express = g.add(3, 4, 0, 1, 1, 0);
        // A 1 MiB BAR placed above 4 GiB; its base does not fit a 32-bit value, which the express
        // test checks.
        g.setBar(g_express, 0, VI_PXI_ADDR_MEM, 0x100000000ull, 1 << 20);
        // Shares bus 3 device 4 with the express device as function 1; it shows up only once the
        // search mode is set.
        g_unregistered = g.add(3, 4, 1, 0, 0, 0);
        g_looping = g.add(5, 1, 0, 1, 0, 1);
    }
    static void TearDownTestSuite() {
        // Closing the side resource manager also ends gSide, which was opened from it.
        if (gSideRm != VI_NULL) viClose(gSideRm);
        gSideRm = gSide = VI_NULL;
        delete gPxiHost;
        gPxiHost = nullptr;
    }
    // Each test gets a fresh resource manager; TearDown expects it still to be open, so a test
    // that closes m_rm must reopen it.
    void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&m_rm), VI_SUCCESS); }
    void TearDown() override { EXPECT_EQ(viClose(m_rm), VI_SUCCESS); }

    // Passing expect lets a case require a failing status; on failure the returned handle is
    // whatever viOpen left, usually VI_NULL.
    ViSession open(const char* name, ViStatus expect = VI_SUCCESS) {
        ViSession vi = VI_NULL;
        EXPECT_EQ(viOpen(m_rm, name, VI_NULL, 0, &vi), expect) << name;
        return vi;
    }
    // Returns an empty list on any viFindRsrc failure, no-match included; the first name comes
    // from viFindRsrc and the rest from viFindNext until count is reached.
    std::vector<std::string> find(const char* expr) {
        std::vector<std::string> names;
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char name[256] = {};
        if (viFindRsrc(m_rm, expr, &list, &count, name) < VI_SUCCESS) return names;
        names.emplace_back(name);
        while (names.size() < count && viFindNext(list, name) >= VI_SUCCESS) names.emplace_back(name);
        // Reached only when the search succeeded and so created a list.
        viClose(list);
        return names;
    }

    ViSession m_rm = VI_NULL;
};

// ---------------------------------------------------------------- find, parse, open

TEST_F(Pxi, FindListsRegisteredDevicesOrEverythingWithMemacc) {
    // The simulated system has two boards; with the mode set, at least one more name follows, and
    // MEMACC sorts first.
    if (kernelRow()) {
        EXPECT_EQ(find("PXI?*"), (std::vector<std::string>{"PXI2::12::INSTR", "PXI3::4::INSTR"}));
        EXPECT_EQ(find("PXI?*INSTR{VI_ATTR_PXI_DEV_NUM == 4}"), (std::vector<std::string>{"PXI3::4::INSTR"}));
        ASSERT_EQ(viSetAttribute(m_rm, kFindMode, 0x8008), VI_SUCCESS);
        const std::vector<std::string> all = find("pxi?*");
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all[0], "PXI0::MEMACC");
        return;
    }
    // Only device 3:4, which has two functions added, is expected with its function number.
    EXPECT_EQ(find("PXI?*"), (std::vector<std::string>{"PXI2::12::INSTR", "PXI3::4::0::INSTR", "PXI5::1::INSTR"}));
    ASSERT_EQ(viSetAttribute(m_rm, kFindMode, 0x8008), VI_SUCCESS);
    // With the mode set, MEMACC and the unregistered function 1 appear, in sorted order.
    EXPECT_EQ(find("pxi?*"), (std::vector<std::string>{"PXI0::MEMACC", "PXI2::12::INSTR", "PXI3::4::0::INSTR",
                                                       "PXI3::4::1::INSTR", "PXI5::1::INSTR"}));
    // The mode set above still holds, so the PXI part alone supplies all four: 2:12, both
    // functions of 3:4, and 5:1.
    EXPECT_EQ(find("(ASRL?*|PXI?*)INSTR").size(), 4u);
    // Attribute expressions ask the carriol for the names it adds.
    EXPECT_EQ(find("PXI?*INSTR{VI_ATTR_PXI_DEV_NUM == 4}").size(), 2u);
    // A remote resource name yields no PXI matches here.
    EXPECT_TRUE(find("visa://otherhost/PXI?*").empty());
    // An ASRL search never brings back a PXI name, whether or not any serial resource exists.
    for (const std::string& n : find("ASRL?*INSTR")) EXPECT_EQ(n.find("PXI"), std::string::npos);
}

// Expanded names always carry the function number: PXI0::2-12.1 becomes bus 2 device 12 function 1
// with interface number 2, and PXI3::12 gets function 0 added. Function 9 lies outside PCI's 0 to
// 7 range, and the oversized bus number is rejected as an invalid name, while backplane and
// chassis forms are not found.
TEST_F(Pxi, ParseRsrcExNamesAndClaims) {
    struct Case {
        const char* name;
        ViStatus status;
        ViUInt16 intfNum;
        const char* expanded;
        const char* cls;
    } cases[] = {
        {"PXI0::2-12.1::INSTR", VI_SUCCESS, 2, "PXI2::12::1::INSTR", "INSTR"},
        {"PXI3::12::INSTR", VI_SUCCESS, 3, "PXI3::12::0::INSTR", "INSTR"},
        {"pxi0::memacc", VI_SUCCESS, 0, "PXI0::MEMACC", "MEMACC"},
        {"PXI0::2::BACKPLANE", VI_ERROR_RSRC_NFOUND, 0, nullptr, nullptr},
        {"PXI0::CHASSIS1::SLOT2::INSTR", VI_ERROR_RSRC_NFOUND, 0, nullptr, nullptr},
        {"PXI0::2-12.9::INSTR", VI_ERROR_INV_RSRC_NAME, 0, nullptr, nullptr},
        {"PXI0::999999999999-1::INSTR", VI_ERROR_INV_RSRC_NAME, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        ViUInt16 type = 0, num = 0;
        // The alias starts non-empty so the test can see that the call clears it.
        char cls[256] = {}, expanded[256] = {}, alias[256] = "x";
        const ViStatus st = viParseRsrcEx(m_rm, c.name, &type, &num, cls, expanded, alias);
        if (c.status == VI_SUCCESS) {
            ASSERT_EQ(st, VI_SUCCESS) << c.name;
            EXPECT_EQ(type, VI_INTF_PXI) << c.name;
            EXPECT_EQ(num, c.intfNum) << c.name;
            EXPECT_STREQ(expanded, c.expanded);
            EXPECT_STREQ(cls, c.cls);
            EXPECT_STREQ(alias, "");
        } else {
            // Failing cases are checked only for being errors, not for the exact code.
            EXPECT_LT(st, VI_SUCCESS) << c.name;
        }
    }
    ViSession vi = VI_NULL;
    // VI_LOAD_CONFIG only warns and still opens a session, so that session must be closed.
    EXPECT_EQ(viOpen(m_rm, "PXI2::12::INSTR", VI_LOAD_CONFIG, 0, &vi), VI_WARN_CONFIG_NLOADED);
    viClose(vi);
    EXPECT_EQ(viOpen(m_rm, "PXI7::7::INSTR", VI_NULL, 0, &vi), VI_ERROR_RSRC_NFOUND);
}

// The carriol loads its plug-ins when the first resource manager of a period
// opens and releases them when the last one closes; sessions work again in
// the next period.
TEST_F(Pxi, PluginsLoadedWhileResourceManagersAreOpen) {
    // Every check here reads the double's init and finalize counters.
    PXI_DOUBLE_ONLY();
    // Earlier tests moved the counters, so only the differences from this snapshot are checked.
    const PxiDoubleCounts start = g.get();
    ViSession second = VI_NULL;
    // A second manager opened while m_rm is still open neither loads nor releases the plug-ins.
    ASSERT_EQ(viOpenDefaultRM(&second), VI_SUCCESS);
    ASSERT_EQ(viClose(second), VI_SUCCESS);
    EXPECT_EQ(g.get().initCalls, start.initCalls);
    EXPECT_EQ(g.get().finalizeCalls, start.finalizeCalls);
    // Each period closes the last manager (finalize +1), then opens one (init +1). Period 1:
    // finalize start+1, init start then start+1; period 2: finalize start+2, init start+1 then
    // start+2.
    for (int period = 1; period <= 2; ++period) {
        SCOPED_TRACE(period);
        ASSERT_EQ(viClose(m_rm), VI_SUCCESS);
        m_rm = VI_NULL;
        EXPECT_EQ(g.get().finalizeCalls, start.finalizeCalls + period);
        EXPECT_EQ(g.get().initCalls, start.initCalls + period - 1);
        ASSERT_EQ(viOpenDefaultRM(&m_rm), VI_SUCCESS);
        EXPECT_EQ(g.get().initCalls, start.initCalls + period);
        const ViSession vi = open("PXI2::12::INSTR");
        ViUInt16 id = 0;
        // A configuration read proves the reloaded plug-in serves sessions.
        EXPECT_EQ(viIn16(vi, VI_PXI_CFG_SPACE, 0, &id), VI_SUCCESS);
        EXPECT_EQ(viClose(vi), VI_SUCCESS);
    }
}

// ---------------------------------------------------------------- register access

TEST_F(Pxi, RegisterAccessReachesThePluginMemory) {
    const ViSession vi = open("PXI2::12::INSTR");
    ASSERT_EQ(viOut32(vi, VI_PXI_BAR0_SPACE, 0x10, 0xCAFEF00D), VI_SUCCESS);
    ViUInt32 v = 0;
    if (!kernelRow()) {
        // The double's memory holds the raw bytes, so memcpy reads the word in host byte order.
        std::memcpy(&v, g.memory(g_pci, 0) + 0x10, 4);
        EXPECT_EQ(v, 0xCAFEF00Du);
    }
    // Another session sees the device, not a copy.
    const ViSession other = open("PXI2::12::INSTR");
    v = 0;
    ASSERT_EQ(viIn32(other, VI_PXI_BAR0_SPACE, 0x10, &v), VI_SUCCESS);
    EXPECT_EQ(v, 0xCAFEF00Du);
    EXPECT_EQ(viClose(other), VI_SUCCESS);
    // 256 words at offset 1024 span bytes 1024 to 2047, inside the 4096-byte BAR0.
    std::vector<ViUInt32> out(256), in(256);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<ViUInt32>(i * 7);
    ASSERT_EQ(viMoveOut32(vi, VI_PXI_BAR0_SPACE, 1024, 256, out.data()), VI_SUCCESS);
    ASSERT_EQ(viMoveIn32(vi, VI_PXI_BAR0_SPACE, 1024, 256, in.data()), VI_SUCCESS);
    EXPECT_EQ(in, out);
    ViUInt16 id = 0;
    // PCI config offset 0 is the vendor ID register; both rows expect the same value.
    ASSERT_EQ(viIn16(vi, VI_PXI_CFG_SPACE, 0, &id), VI_SUCCESS);
    EXPECT_EQ(id, 0x1093);
    // Only the status is checked; this overwrites the first four words of in.
    ASSERT_EQ(viMoveEx(vi, VI_PXI_BAR0_SPACE, 1024, 4, VI_LOCAL_SPACE, reinterpret_cast<ViBusAddress64>(in.data()), 4,
                       4),
              VI_SUCCESS);

    // Worked cases: offset 4096 is past the 4096-byte BAR, giving INV_OFFSET. 4092 with count 2 at
    // increment 1 ends at 4100, giving INV_LENGTH, but at increment 0 both reads hit 4092 and
    // succeed. A count of 0x4000000000000001 times 4 wraps 64 bits to 4, and offset
    // 0xFFFFFFFFFFFFFFF8 plus 16 bytes wraps past zero; both must still be refused as lengths.
    struct Range {
        ViUInt16 space;
        ViBusAddress offset;
        ViBusSize count;
        ViUInt16 width;
        ViUInt16 increment;
        ViStatus status;
    } cases[] = {
        {9, 0, 1, 1, 1, VI_ERROR_INV_SPACE},
        {17, 0, 1, 1, 1, VI_ERROR_INV_SPACE},
        {VI_PXI_BAR2_SPACE, 0, 1, 1, 1, VI_ERROR_INV_SPACE},
        {VI_PXI_BAR0_SPACE, 1, 1, 2, 1, VI_ERROR_NSUP_ALIGN_OFFSET},
        {VI_PXI_BAR0_SPACE, 4096, 1, 4, 1, VI_ERROR_INV_OFFSET},
        {VI_PXI_BAR0_SPACE, 4092, 2, 4, 1, VI_ERROR_INV_LENGTH},
        {VI_PXI_BAR0_SPACE, 4092, 2, 4, 0, VI_SUCCESS},
        {VI_PXI_BAR0_SPACE, 0, 0, 4, 1, VI_ERROR_INV_LENGTH},
        {VI_PXI_BAR0_SPACE, 8, 0x4000000000000001ull, 4, 1, VI_ERROR_INV_LENGTH},
        {VI_PXI_BAR0_SPACE, 0xFFFFFFFFFFFFFFF8ull, 4, 4, 1, VI_ERROR_INV_LENGTH},
        {VI_PXI_CFG_SPACE, 256, 1, 1, 1, VI_ERROR_INV_OFFSET},
        {VI_PXI_BAR1_SPACE, 252, 1, 4, 1, VI_SUCCESS},
    };
    for (const Range& c : cases) {
        // The Ex reads walk the source by VI_ATTR_SRC_INCREMENT, so it is set before each case.
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SRC_INCREMENT, c.increment), VI_SUCCESS);
        // Holds at most two 32-bit values; every case with a larger count expects a failure before
        // any transfer.
        ViUInt32 buf[2] = {};
        ViStatus st;
        if (c.width == 1) st = viMoveIn8Ex(vi, c.space, c.offset, c.count, reinterpret_cast<ViUInt8*>(buf));
        else if (c.width == 2) st = viMoveIn16Ex(vi, c.space, c.offset, c.count, reinterpret_cast<ViUInt16*>(buf));
        else st = viMoveIn32Ex(vi, c.space, c.offset, c.count, buf);
        EXPECT_EQ(st, c.status) << c.space << " " << c.offset << " " << c.count;
    }
    // Increment 1 is restored for the later moves; 2 is refused as a state.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SRC_INCREMENT, 1), VI_SUCCESS);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_SRC_INCREMENT, 2), VI_ERROR_NSUP_ATTR_STATE);
    const auto local = reinterpret_cast<ViBusAddress64>(in.data());
    // Widths must match on both sides, 3 is no valid width, and each transfer here must run
    // between the device and local memory: local-to-local and BAR0-to-BAR1 are refused.
    EXPECT_EQ(viMoveEx(vi, VI_PXI_BAR0_SPACE, 0, 4, VI_LOCAL_SPACE, local, 2, 1), VI_ERROR_NSUP_VAR_WIDTH);
    EXPECT_EQ(viMoveEx(vi, VI_PXI_BAR0_SPACE, 0, 3, VI_LOCAL_SPACE, local, 3, 1), VI_ERROR_INV_WIDTH);
    EXPECT_EQ(viMoveEx(vi, VI_LOCAL_SPACE, local, 4, VI_LOCAL_SPACE, local, 4, 1), VI_ERROR_INV_PARAMETER);
    EXPECT_EQ(viMoveEx(vi, VI_PXI_BAR0_SPACE, 0, 4, VI_PXI_BAR1_SPACE, 0, 4, 1), VI_ERROR_INV_PARAMETER);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Pxi, ConfigurationSpaceAndExpressAttributes) {
    // The link attributes, the looping device and the express BAR exist only in the double.
    PXI_DOUBLE_ONLY();
    const ViSession pci = open("PXI2::12::INSTR");
    const ViSession pcie = open("PXI3::4::0::INSTR");
    // A capability list that loops ends the walk: the open does not hang.
    const ViSession looping = open("PXI5::1::INSTR");
    // Starts at 9 so a call that writes nothing cannot pass for 0.
    ViUInt16 express = 9;
    ViInt16 width = 0;
    ASSERT_EQ(viGetAttribute(pci, VI_ATTR_PXI_IS_EXPRESS, &express), VI_SUCCESS);
    EXPECT_EQ(express, 0);
    ASSERT_EQ(viGetAttribute(pci, VI_ATTR_PXI_MAX_LWIDTH, &width), VI_SUCCESS);
    // A conventional device reports -1 for link width.
    EXPECT_EQ(width, -1);
    ASSERT_EQ(viGetAttribute(looping, VI_ATTR_PXI_IS_EXPRESS, &express), VI_SUCCESS);
    EXPECT_EQ(express, 0);
    ASSERT_EQ(viGetAttribute(pcie, VI_ATTR_PXI_IS_EXPRESS, &express), VI_SUCCESS);
    EXPECT_EQ(express, 1);
    ASSERT_EQ(viGetAttribute(pcie, VI_ATTR_PXI_MAX_LWIDTH, &width), VI_SUCCESS);
    EXPECT_EQ(width, 8);
    ASSERT_EQ(viGetAttribute(pcie, VI_ATTR_PXI_ACTUAL_LWIDTH, &width), VI_SUCCESS);
    EXPECT_EQ(width, 4);
    ViUInt32 v = 0;
    // The express device's configuration space reaches 4096 bytes, while the conventional one's
    // ends at 256.
    EXPECT_EQ(viIn32Ex(pcie, VI_PXI_CFG_SPACE, 4092, &v), VI_SUCCESS);
    EXPECT_EQ(viIn32Ex(pci, VI_PXI_CFG_SPACE, 252, &v), VI_SUCCESS);
    EXPECT_EQ(viIn32Ex(pci, VI_PXI_CFG_SPACE, 256, &v), VI_ERROR_INV_OFFSET);

    char text[256] = {};
    ASSERT_EQ(viGetAttribute(pci, VI_ATTR_MODEL_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "Unknown");
    ASSERT_EQ(viGetAttribute(pci, VI_ATTR_MANF_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "Double Maker");
    ASSERT_EQ(viGetAttribute(pcie, VI_ATTR_RSRC_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "PXI3::4::0::INSTR");
    ViUInt16 dma = 7;
    // Enabling DMA only warns and leaves the attribute at 0; disabling succeeds.
    EXPECT_EQ(viSetAttribute(pci, VI_ATTR_DMA_ALLOW_EN, 1), VI_WARN_NSUP_ATTR_STATE);
    ASSERT_EQ(viGetAttribute(pci, VI_ATTR_DMA_ALLOW_EN, &dma), VI_SUCCESS);
    EXPECT_EQ(dma, 0);
    EXPECT_EQ(viSetAttribute(pci, VI_ATTR_DMA_ALLOW_EN, 0), VI_SUCCESS);
    EXPECT_EQ(viSetAttribute(pci, VI_ATTR_PXI_BUS_NUM, 1), VI_ERROR_ATTR_READONLY);
    ViUInt64 size = 0;
    // 1 << 20 is the size given to setBar for the express BAR0.
    ASSERT_EQ(viGetAttribute(pcie, VI_ATTR_PXI_MEM_SIZE_BAR0_64, &size), VI_SUCCESS);
    EXPECT_EQ(size, 1u << 20);
    ViUInt32 base32 = 0;
    // The 32-bit base attribute is refused for this BAR, whose base 0x100000000 from the set-up
    // does not fit 32 bits.
    EXPECT_EQ(viGetAttribute(pcie, VI_ATTR_PXI_MEM_BASE_BAR0_32, &base32), VI_ERROR_NSUP_OFFSET);
    for (ViSession s : {pci, pcie, looping}) EXPECT_EQ(viClose(s), VI_SUCCESS);
}

TEST_F(Pxi, WindowsEmulatedAndMapped) {
    const ViSession vi = open("PXI2::12::INSTR");
    ViUInt32 word = 0x12345678;
    // In the double row, the word placed in memory 6 at 0x10 is what the config-space read at 0x10
    // returns.
    if (!kernelRow()) std::memcpy(g.memory(g_pci, 6) + 0x10, &word, 4);
    // Read in both rows, so the later peek is compared with the device's actual value.
    ASSERT_EQ(viIn32(vi, VI_PXI_CFG_SPACE, 0x10, &word), VI_SUCCESS);
    ViAddr addr = nullptr;
    ASSERT_EQ(viMapAddressEx(vi, VI_PXI_CFG_SPACE, 0x10, 0x20, VI_FALSE, VI_NULL, &addr), VI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(addr), 0xCF000010u);
    EXPECT_FALSE(marked(vi));  // an emulated window is reached through the operations only
    ViUInt32 v = 0;
    // viPeek32 goes through the operations, not a dereference, as an emulated window requires.
    viPeek32(vi, addr, &v);
    EXPECT_EQ(v, word);
    ViAddr again = nullptr;
    // A session holds one window at a time.
    EXPECT_EQ(viMapAddressEx(vi, VI_PXI_CFG_SPACE, 0, 4, VI_FALSE, VI_NULL, &again), VI_ERROR_WINDOW_MAPPED);
    EXPECT_EQ(viUnmapAddress(vi), VI_SUCCESS);
    EXPECT_EQ(viUnmapAddress(vi), VI_ERROR_WINDOW_NMAPPED);

    // A size of 0 is refused for the memory BAR.
    EXPECT_EQ(viMapAddressEx(vi, VI_PXI_BAR0_SPACE, 0, 0, VI_FALSE, VI_NULL, &addr), VI_ERROR_INV_SIZE);
    if (!kernelRow()) {
        // An I/O BAR's emulated window with size 0 reaches the BAR's end.
        ASSERT_EQ(viMapAddressEx(vi, VI_PXI_BAR1_SPACE, 16, 0, VI_FALSE, VI_NULL, &addr), VI_SUCCESS);
        ViUInt64 winSize = 0;
        ASSERT_EQ(viGetAttribute(vi, VI_ATTR_WIN_SIZE_64, &winSize), VI_SUCCESS);
        // 256-byte BAR minus offset 16 leaves 240.
        EXPECT_EQ(winSize, 240u);
        EXPECT_EQ(viUnmapAddress(vi), VI_SUCCESS);
    }
    // 4000 + 200 = 4200 runs past the 4096-byte BAR.
    EXPECT_EQ(viMapAddressEx(vi, VI_PXI_BAR0_SPACE, 4000, 200, VI_FALSE, VI_NULL, &addr), VI_ERROR_INV_LENGTH);
    ASSERT_EQ(viMapAddressEx(vi, VI_PXI_BAR0_SPACE, 64, 128, VI_FALSE, VI_NULL, &addr), VI_SUCCESS);
    EXPECT_TRUE(marked(vi));
    // Window offset 64 plus 4 is BAR0 offset 68, which the register read below sees.
    viPoke32(vi, static_cast<char*>(addr) + 4, 0xA5A5A5A5);
    ASSERT_EQ(viIn32(vi, VI_PXI_BAR0_SPACE, 68, &v), VI_SUCCESS);
    EXPECT_EQ(v, 0xA5A5A5A5u);
    viPeek32(vi, static_cast<char*>(addr) + 4, &v);
    EXPECT_EQ(v, 0xA5A5A5A5u);
    ViUInt64 base = 0, bar0 = 0;
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_WIN_BASE_ADDR_64, &base), VI_SUCCESS);
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_PXI_MEM_BASE_BAR0_64, &bar0), VI_SUCCESS);
    // The window starts 64 bytes into BAR0; in the double row that is 0xF0000000 + 64.
    EXPECT_EQ(base, bar0 + 64);
    if (!kernelRow()) {
        EXPECT_EQ(bar0, 0xF0000000u);
    }
    EXPECT_EQ(viUnmapAddress(vi), VI_SUCCESS);
    EXPECT_FALSE(marked(vi));
    // Left mapped on purpose so that close has to release it.
    ASSERT_EQ(viMapAddressEx(vi, VI_PXI_BAR0_SPACE, 64, 128, VI_FALSE, VI_NULL, &addr), VI_SUCCESS);
    // Close releases the mapping.
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    if (!kernelRow()) {
        // Zero open sessions in the double shows that close released the mapping.
        EXPECT_EQ(g.get().openSessions, 0);
    }
}

// ---------------------------------------------------------------- interrupts

struct HandlerLog {
    // Shared between the interrupt thread and the test, hence atomics; the one global log is
    // reused, so each test resets the fields it relies on.
    std::atomic<int> calls{0};
    std::atomic<ViInt16> seq{0};
    std::atomic<ViUInt32> data{0};
    // Makes the handler close its own session.
    std::atomic<bool> closeSelf{false};
    std::atomic<bool> closed{false};
    // Holds the handler in its loop until cleared.
    std::atomic<bool> block{false};
    // Set before the blocking loop, so the test knows the handler is inside.
    std::atomic<bool> entered{false};
};
HandlerLog g_log;

// Records the event's pair and data, then may block or close its session; calls is incremented
// last, so waiting on calls guarantees the other fields are already stored.
ViStatus onInterrupt(ViSession vi, ViEventType, ViEvent event, ViAddr) {
    ViInt16 seq = 0;
    ViUInt32 data = 0;
    viGetAttribute(event, VI_ATTR_PXI_RECV_INTR_SEQ, &seq);
    viGetAttribute(event, VI_ATTR_PXI_RECV_INTR_DATA, &data);
    g_log.seq = seq;
    g_log.data = data;
    g_log.entered = true;
    while (g_log.block) std::this_thread::sleep_for(1ms);
    if (g_log.closeSelf) g_log.closed = viClose(vi) == VI_SUCCESS;
    ++g_log.calls;
    return VI_SUCCESS;
}

TEST_F(Pxi, InterruptsInHandlerMode) {
    const ViSession vi = open("PXI2::12::INSTR");
    g_log.calls = 0;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_PXI_INTR, &onInterrupt, nullptr), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR, VI_NULL), VI_SUCCESS);
    Intr sent = raiseIntr(2, 0xBEEF);
    ASSERT_TRUE(waitFor([] { return g_log.calls == 1; }));
    EXPECT_EQ(g_log.seq, sent.seq);
    EXPECT_EQ(g_log.data, sent.data);
    // Disable may return a success code above VI_SUCCESS, so only failure is ruled out.
    ASSERT_GE(viDisableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR), VI_SUCCESS);

    // Enabling again ends the old thread first and starts a new one.
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR, VI_NULL), VI_SUCCESS);
    sent = raiseIntr(0, 7);
    ASSERT_TRUE(waitFor([] { return g_log.calls == 2; }));
    EXPECT_EQ(g_log.seq, sent.seq);
    EXPECT_EQ(g_log.data, sent.data);
    if (!kernelRow()) {
        // The pair index is signed.
        g.inject(g_pci, -1, 7);
        ASSERT_TRUE(waitFor([] { return g_log.calls == 3; }));
        EXPECT_EQ(g_log.seq, -1);
    }
    ASSERT_GE(viDisableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR), VI_SUCCESS);
    // Two calls in the kernel row, where the -1 injection is skipped.
    EXPECT_EQ(g_log.calls, kernelRow() ? 2 : 3);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Pxi, InterruptsInQueueMode) {
    const ViSession vi = open("PXI2::12::INSTR");
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_MAX_QUEUE_LENGTH, 10), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_PXI_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    if (!kernelRow()) {
        // The double records the queue length the carriol handed it.
        EXPECT_EQ(g.get().lastQueueLength, 10);
    }
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    // Nothing has been raised yet, so the short wait times out.
    EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_PXI_INTR, 20, &type, &event), VI_ERROR_TMO);
    const Intr sent = raiseIntr(1, 0x1234);
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_PXI_INTR, 10000, &type, &event), VI_SUCCESS);
    EXPECT_EQ(type, VI_EVENT_PXI_INTR);
    ViInt16 seq = 0;
    ViUInt32 data = 0;
    ASSERT_EQ(viGetAttribute(event, VI_ATTR_PXI_RECV_INTR_SEQ, &seq), VI_SUCCESS);
    ASSERT_EQ(viGetAttribute(event, VI_ATTR_PXI_RECV_INTR_DATA, &data), VI_SUCCESS);
    EXPECT_EQ(seq, sent.seq);
    EXPECT_EQ(data, sent.data);
    viClose(event);
    // The wait took the only event, so the queue is already empty.
    EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_PXI_INTR, VI_QUEUE), VI_SUCCESS_QUEUE_EMPTY);
    raiseIntr(1, 1);
    raiseIntr(2, 2);
    // Two events were pending, so discarding returns plain success, and the following wait finds
    // nothing.
    EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_PXI_INTR, VI_QUEUE), VI_SUCCESS);
    EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_PXI_INTR, 20, &type, &event), VI_ERROR_TMO);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Pxi, AHandlerMayCloseItsOwnSession) {
    // The handler closes vi, so the test never closes it.
    const ViSession vi = open("PXI2::12::INSTR");
    g_log.calls = 0;
    g_log.closed = false;
    g_log.closeSelf = true;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_PXI_INTR, &onInterrupt, nullptr), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR, VI_NULL), VI_SUCCESS);
    raiseIntr(0, 0);
    ASSERT_TRUE(waitFor([] { return g_log.calls == 1; }));
    // Cleared so later tests' handlers keep their sessions.
    g_log.closeSelf = false;
    EXPECT_TRUE(g_log.closed);
    if (!kernelRow()) {
        EXPECT_TRUE(waitFor([] { return g.get().openSessions == 0; }));
    }
}

TEST_F(Pxi, ClosingBehindABusyHandlerLeavesOtherSessionsFree) {
    // The handler stays inside until block is cleared, which keeps the close below waiting.
    const ViSession vi = open("PXI2::12::INSTR");
    g_log.calls = 0;
    g_log.entered = false;
    g_log.block = true;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_PXI_INTR, &onInterrupt, nullptr), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR, VI_NULL), VI_SUCCESS);
    raiseIntr(0, 0);
    ASSERT_TRUE(waitFor([] { return g_log.entered.load(); }));
    std::atomic<bool> closed{false};
    // The close runs on its own thread because it waits for the handler to finish.
    std::thread closer([&] {
        viClose(vi);
        closed = true;
    });
    // The close waits for the handler, but not while holding the carriol's
    // machine-wide semaphore: another session opens and closes meanwhile.
    std::this_thread::sleep_for(50ms);
    // After 50 ms the close is still waiting on the handler.
    EXPECT_FALSE(closed);
    ViSession other = VI_NULL;
    EXPECT_EQ(viOpen(m_rm, "PXI3::4::0::INSTR", VI_NULL, 0, &other), VI_SUCCESS);
    EXPECT_EQ(viClose(other), VI_SUCCESS);
    // Releasing the handler lets it finish and the close return.
    g_log.block = false;
    closer.join();
    EXPECT_TRUE(closed);
}

// Enable and disable run under the library's event lock, and the interrupt
// thread takes that lock to raise each event: re-enabling while interrupts
// keep coming must never wait for a thread that waits for the lock. A fault
// hangs here (the test's time-out ends it).
TEST_F(Pxi, ReenablingWhileInterruptsKeepComing) {
    const ViSession vi = open("PXI2::12::INSTR");
    g_log.calls = 0;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_PXI_INTR, &onInterrupt, nullptr), VI_SUCCESS);
    // firing ends the thread; armed tells the kernel-row thread when to raise.
    std::atomic<bool> firing{true}, armed{false};
    // Opened before the thread starts, so the thread only reads side and never races the lazy
    // open.
    const ViSession side = kernelRow() ? sideSession() : VI_NULL;
    std::thread fire([&] {
        while (firing) {
            if (!kernelRow()) {
                g.inject(g_pci, 0, 5);
                std::this_thread::yield();
            } else if (armed) {
                // Pair 0 encoded as in raiseIntr: (0 + 1) << 28 | 5.
                viOut32(side, VI_PXI_BAR0_SPACE, pxitest::kStatusReg, 1u << 28 | 5);
                kernelhost::control("raise 2:12.0");
            } else {
                kernelhost::control("lower 2:12.0");  // no unclaimed rounds pile up
                std::this_thread::yield();
            }
        }
    });
    // Stops and joins the firing thread on every exit, early ASSERT returns included; destroying a
    // joinable std::thread would call std::terminate.
    struct Stop {
        std::atomic<bool>& firing;
        std::thread& fire;
        ~Stop() {
            firing = false;
            fire.join();
        }
    } stop{firing, fire};
    // Each round re-enables and waits for at least one new call; a round that gets none just times
    // out in waitFor without failing.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(viEnableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR, VI_NULL), VI_SUCCESS);
        armed = true;
        const int before = g_log.calls;
        waitFor([&] { return g_log.calls > before; });
        armed = false;
        ASSERT_GE(viDisableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR), VI_SUCCESS);
    }
    EXPECT_GT(g_log.calls, 0);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// ---------------------------------------------------------------- MEMACC

TEST_F(Pxi, MemaccBlocksOffsetsAndClose) {
    const ViSession vi = open("PXI0::MEMACC");
    ViBusAddress64 a = 99;
    // A zero size is refused, whatever a held beforehand.
    EXPECT_EQ(viMemAllocEx(vi, 0, &a), VI_ERROR_INV_SIZE);
    ASSERT_EQ(viMemAllocEx(vi, 4096, &a), VI_SUCCESS);
    ViBusAddress64 b = 0;
    ASSERT_EQ(viMemAllocEx(vi, 64, &b), VI_SUCCESS);
    if (!kernelRow()) {
        // A huge allocation fails and leaves b at 0.
        EXPECT_EQ(viMemAllocEx(vi, 1ull << 40, &b), VI_ERROR_ALLOC);
        EXPECT_EQ(b, 0u);
    }
    // 4092 is the last 32-bit word of the 4096-byte block.
    EXPECT_EQ(viOut32Ex(vi, VI_PXI_ALLOC_SPACE, a + 4092, 0xFEEDFACE), VI_SUCCESS);
    ViUInt32 v = 0;
    EXPECT_EQ(viIn32Ex(vi, VI_PXI_ALLOC_SPACE, a + 4092, &v), VI_SUCCESS);
    EXPECT_EQ(v, 0xFEEDFACEu);
    // 4094 is not 4-aligned.
    EXPECT_EQ(viIn32Ex(vi, VI_PXI_ALLOC_SPACE, a + 4094, &v), VI_ERROR_NSUP_ALIGN_OFFSET);
    // b + 64 is just past the 64-byte block.
    EXPECT_EQ(viIn32Ex(vi, VI_PXI_ALLOC_SPACE, b + 64, &v), VI_ERROR_INV_OFFSET);
    ViUInt32 two[2];
    // Two words from a + 4092 run past the block; MEMACC reports INV_SIZE here where BARs report
    // INV_LENGTH.
    EXPECT_EQ(viMoveIn32Ex(vi, VI_PXI_ALLOC_SPACE, a + 4092, 2, two), VI_ERROR_INV_SIZE);
    // The count times 4 wraps 64 bits, yet it is still refused.
    EXPECT_EQ(viMoveIn32Ex(vi, VI_PXI_ALLOC_SPACE, a, 0x4000000000000001ull, two), VI_ERROR_INV_SIZE);
    ViUInt16 h = 0;
    // Offset 1 fails on alignment, offset 2 on the space: alignment is checked before the space.
    EXPECT_EQ(viIn16Ex(vi, VI_PXI_CFG_SPACE, 1, &h), VI_ERROR_NSUP_ALIGN_OFFSET);
    EXPECT_EQ(viIn16Ex(vi, VI_PXI_CFG_SPACE, 2, &h), VI_ERROR_INV_SPACE);
    // A block is freed only by its start address.
    EXPECT_EQ(viMemFreeEx(vi, a + 4), VI_ERROR_INV_OFFSET);
    ViAddr addr = nullptr;
    // A window of size 0 ends just before its offset: refused at the block's start.
    EXPECT_EQ(viMapAddressEx(vi, VI_PXI_ALLOC_SPACE, a, 0, VI_FALSE, VI_NULL, &addr), VI_ERROR_INV_SIZE);
    if (!kernelRow()) {
        ASSERT_EQ(viMapAddressEx(vi, VI_PXI_ALLOC_SPACE, a + 4, 0, VI_FALSE, VI_NULL, &addr), VI_SUCCESS);
        EXPECT_EQ(viUnmapAddress(vi), VI_SUCCESS);
    }
    EXPECT_FALSE(marked(vi));
    // a + 96 + 4000 ends exactly at the block's end, a + 4096; offset 3996 in the window is a +
    // 4092, written above.
    ASSERT_EQ(viMapAddressEx(vi, VI_PXI_ALLOC_SPACE, a + 96, 4000, VI_FALSE, VI_NULL, &addr), VI_SUCCESS);
    EXPECT_TRUE(marked(vi));
    viPeek32(vi, static_cast<char*>(addr) + 3996, &v);
    EXPECT_EQ(v, 0xFEEDFACEu);
    EXPECT_EQ(viMapAddressEx(vi, VI_PXI_ALLOC_SPACE, a, 4, VI_FALSE, VI_NULL, &addr), VI_ERROR_WINDOW_MAPPED);
    // A block cannot be freed while a window is mapped.
    EXPECT_EQ(viMemFreeEx(vi, a), VI_ERROR_WINDOW_MAPPED);
    EXPECT_EQ(viUnmapAddress(vi), VI_SUCCESS);
    EXPECT_FALSE(marked(vi));
    // a + 200 + 4000 = a + 4200, past the block.
    EXPECT_EQ(viMapAddressEx(vi, VI_PXI_ALLOC_SPACE, a + 200, 4000, VI_FALSE, VI_NULL, &addr), VI_ERROR_INV_SIZE);
    // Increment 0 is refused here, unlike on BAR0 of the instrument.
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_SRC_INCREMENT, 0), VI_ERROR_NSUP_ATTR_STATE);
    char cls[256] = {};
    ASSERT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_CLASS, cls), VI_SUCCESS);
    EXPECT_STREQ(cls, "MEMACC");
    if (!kernelRow()) {
        // Two blocks, a and b, are still held; close frees both.
        EXPECT_EQ(g.get().memaccBlocks, 2);
    }
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    if (!kernelRow()) {
        EXPECT_EQ(g.get().memaccBlocks, 0);
    }
}

}  // namespace
