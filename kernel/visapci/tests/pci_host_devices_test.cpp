// VisaPciKern's device commands in palkernd, driven by raw command clients:
// two processes share the simulated board's instance, configuration space
// gives the vendor id, the access rules answer their codes, hot removal
// forgets the handle; a raised line delivers {value, pair index} to the
// notifier's queue, a second installer joins; and the disarm program of a
// last owner killed with SIGKILL runs once (the board's write log).
#include <gtest/gtest.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "pci_host_board.h"
#include "pcikern_testhex.h"
#include "qv/kernel/visapci/pciKernCommands.h"

namespace {

using kernelhost::ClientProcess;
using kernelhost::control;

kernelhost::HostProcess* gDevHost;
constexpr uint32_t kDevHandle = 4 * 256;  // bus 0, device 4, function 0

struct DevHostEnvironment : ::testing::Environment {
    void SetUp() override { startHostWithPciBoard(gDevHost); }
    void TearDown() override {
        EXPECT_EQ(gDevHost->stop(), 0);
        delete gDevHost;
    }
};
const auto* sDevHostEnvironment = ::testing::AddGlobalTestEnvironment(new DevHostEnvironment);

struct DevClient : PciKernRawClient {
    uint32_t open(tPciOpenDeviceReply* out = nullptr) {
        auto r = reply<tPciOpenDeviceReply>(kPciCmdInstrOpenDevice, tPciOpenDeviceRequest{0, 4, 0});
        EXPECT_EQ(r.status, 0);
        if (out) *out = r;
        return r.handle;
    }
    int32_t read(uint32_t space, uint64_t offset, uint32_t width, uint64_t* value = nullptr) {
        auto r =
            reply<tPciDataReply>(kPciCmdInstrRead, tPciInstrReadRequest{kDevHandle, space, offset, width, 1, 1, 0});
        if (value) {
            *value = 0;
            memcpy(value, r.data, width < 8 ? width : 8);  // the rest of the reply is left as sent
        }
        return r.status;
    }
    int32_t disarm(const std::string& program) {
        auto [address, length] = text(program);
        return status(kPciCmdInstallEmergencyHandler, tPciInstallEmergencyRequest{kDevHandle, length, address});
    }
};

std::string devWriteLog() { return control("writelog 0:4.0 0"); }

TEST(VisaPciKernDevices, SharedInstanceAccessCodesAndRemoval) {
    DevClient a, b;
    ASSERT_NO_FATAL_FAILURE(a.start());
    ASSERT_NO_FATAL_FAILURE(b.start());
    tPciOpenDeviceReply opened{};
    EXPECT_EQ(a.open(&opened), kDevHandle);
    EXPECT_EQ(opened.info.vendorId, 0x1234);
    EXPECT_EQ(opened.info.deviceId, 0x5678);
    EXPECT_EQ(opened.info.userClass, 1u);
    EXPECT_EQ(opened.spaces.kind[1], 1);
    EXPECT_EQ(opened.spaces.size[1], 4096u);
    EXPECT_EQ(b.open(), kDevHandle);

    // One instance: a write by one process reads back in the other.
    tPciInstrWriteRequest w{{kDevHandle, 1, 0x10, 4, 1, 1, 0}, {}};
    uint32_t v = 0x5A5A1234;
    memcpy(w.data, &v, 4);
    devWriteLog();
    EXPECT_EQ(a.status(kPciCmdInstrWrite, w), 0);
    EXPECT_EQ(devWriteLog(), "0x10 4 0x5a5a1234\nend\n");
    uint64_t value = 0;
    EXPECT_EQ(b.read(1, 0x10, 4, &value), 0);
    EXPECT_EQ(value, 0x5A5A1234u);
    EXPECT_EQ(a.read(0, 0, 2, &value), 0);  // configuration space: the vendor id
    EXPECT_EQ(value & 0xFFFF, 0x1234u);

    EXPECT_EQ(a.read(1, 1, 2), -50351);  // odd 2-byte access
    EXPECT_EQ(a.read(1, 4094, 2), 0);
    EXPECT_EQ(a.read(1, 4092, 4), 0);
    tPciInstrReadRequest last2{kDevHandle, 1, 4094, 2, 2, 1, 0};  // 4 bytes at the last 2
    EXPECT_EQ(a.reply<tPciDataReply>(kPciCmdInstrRead, last2).status, -50008);
    EXPECT_EQ(a.read(1, 4096, 4), -50007);  // at the size
    EXPECT_EQ(a.read(4, 0, 4), -50017);     // BAR3: absent

    // A window mapped into a process shows what a command wrote; the rules
    // of the range; the mapping goes once.
    tPciInstrWriteRequest w2{{kDevHandle, 3, 0x10, 4, 1, 1, 0}, {}};
    v = 0xCAFEF00D;
    memcpy(w2.data, &v, 4);
    EXPECT_EQ(b.status(kPciCmdInstrWrite, w2), 0);
    auto mapped = a.reply<tPciInstrMapReply>(kPciCmdInstrMapAddress, tPciInstrMapRequest{kDevHandle, 3, 0, 0x2000, 7});
    ASSERT_EQ(mapped.status, 0);
    EXPECT_NE(mapped.address, 0u);
    EXPECT_EQ(a.ask("peek " + std::to_string(mapped.address + 0x10) + " 4"), "peek 0df0feca");
    struct MapCase {
        uint32_t space;
        uint64_t offset, length;
        int32_t status;
    };
    for (const MapCase& c :
         {MapCase{4, 0, 16, -50017}, MapCase{3, 0x2000, 16, -50007}, MapCase{3, 0x1FF0, 0x20, -50008},
          MapCase{3, 16, ~0ull, -50008}, MapCase{7, 0, 16, -50017}}) {
        auto r = a.reply<tPciInstrMapReply>(kPciCmdInstrMapAddress,
                                            tPciInstrMapRequest{kDevHandle, c.space, c.offset, c.length, 8});
        EXPECT_EQ(r.status, c.status) << c.space << " " << c.offset << " " << c.length;
        EXPECT_EQ(r.address, 0u);
    }
    EXPECT_EQ(b.status(kPciCmdInstrUnmapAddress, tPciCookieRequest{kDevHandle, 7}), -50020);  // not b's
    EXPECT_EQ(a.status(kPciCmdInstrUnmapAddress, tPciCookieRequest{kDevHandle, 7}), 0);
    EXPECT_EQ(a.status(kPciCmdInstrUnmapAddress, tPciCookieRequest{kDevHandle, 7}), -50020);
    // One left mapped: the instance's end releases it.
    mapped = b.reply<tPciInstrMapReply>(kPciCmdInstrMapAddress, tPciInstrMapRequest{kDevHandle, 1, 0, 4096, 9});
    EXPECT_EQ(mapped.status, 0);

    // Names of the instance.
    auto name = a.reply<tPciNameReply>(kPciCmdInstrGetManfName, tPciHandleRequest{kDevHandle});
    EXPECT_EQ(std::string(name.text), "Unknown");

    // Hot removal with a disarm program and a notifier installed (the
    // program's writes go to a board that is gone: its run shows in the
    // in-process tests); the handle is forgotten for both processes.
    EXPECT_EQ(a.disarm("W32 BAR0 44 0BEEF"), 0);
    tPciInstallInterruptRequest install{kDevHandle, 0xA1, a.queue(), 1};
    EXPECT_EQ(a.reply<tPciInstallInterruptReply>(kPciCmdInstallInterruptHandler, install).status, 0);
    EXPECT_EQ(control("unplug 0:4.0"), "ok\n");
    EXPECT_TRUE(kernelhost::waitFor([&] { return a.read(1, 0x10, 4) == -50101; }));
    EXPECT_EQ(b.read(0, 0, 2), -50101);
    EXPECT_EQ(b.status(kPciCmdInstrCloseDevice, tPciHandleRequest{kDevHandle}), -50020);
    EXPECT_TRUE(a.notice().empty());  // the notifier's queue was ended
    EXPECT_EQ(control("plug 0:4.0"), "ok\n");
    EXPECT_TRUE(kernelhost::waitFor([&] {
        auto r = a.reply<tPciOpenDeviceReply>(kPciCmdInstrOpenDevice, tPciOpenDeviceRequest{0, 4, 0});
        return r.status == 0 && a.status(kPciCmdInstrCloseDevice, tPciHandleRequest{kDevHandle}) == 0;
    }));
}

TEST(VisaPciKernDevices, RaisedLineNotifiesEveryInstaller) {
    DevClient a, b;
    ASSERT_NO_FATAL_FAILURE(a.start());
    ASSERT_NO_FATAL_FAILURE(b.start());
    ASSERT_EQ(a.open(), kDevHandle);
    ASSERT_EQ(b.open(), kDevHandle);
    tPciInstallInterruptRequest install{kDevHandle, 0xA1, a.queue(), 2};
    auto r = a.reply<tPciInstallInterruptReply>(kPciCmdInstallInterruptHandler, install);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.existed, 0);
    install.cookie = 0xB2;
    install.queue = b.queue();
    r = b.reply<tPciInstallInterruptReply>(kPciCmdInstallInterruptHandler, install);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.existed, 1);

    // Pair 0 never matches; pair 1 captures the status register and clears it.
    auto pair = [&](uint32_t index, const std::string& mine, const std::string& squelch) {
        auto [m, ml] = a.text(mine);
        auto [s, sl] = a.text(squelch);
        return a.status(kPciCmdAddSequencesToInterruptHandler,
                        tPciAddSequencesRequest{kDevHandle, ml, m, s, sl, index});
    };
    EXPECT_EQ(pair(2, "R32 BAR0 20", "W32 BAR0 24 1"), -50005);  // past the count
    EXPECT_EQ(pair(0, "C32 BAR0 20 0FF 77", "W32 BAR0 28 1"), 0);
    EXPECT_EQ(pair(1, "R32 BAR0 20", "W32 BAR0 24 1"), 0);

    tPciInstrWriteRequest w{{kDevHandle, 1, 0x20, 4, 1, 1, 0}, {}};
    uint32_t v = 0x1234;
    memcpy(w.data, &v, 4);
    EXPECT_EQ(a.status(kPciCmdInstrWrite, w), 0);
    devWriteLog();
    EXPECT_EQ(control("raise 0:4.0"), "ok\n");
    std::vector<uint64_t> n = a.notice();
    EXPECT_EQ(control("lower 0:4.0"), "ok\n");
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0], 0x1234u);
    EXPECT_EQ(n[1], 1u);
    n = b.notice();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0], 0x1234u);
    EXPECT_EQ(n[1], 1u);
    EXPECT_EQ(devWriteLog().substr(0, 11), "0x24 4 0x1\n");

    EXPECT_EQ(a.status(kPciCmdRemoveInterruptHandler, tPciCookieRequest{kDevHandle, 0xA1}), 0);
    EXPECT_EQ(b.status(kPciCmdRemoveInterruptHandler, tPciCookieRequest{kDevHandle, 0xB2}), 0);
    EXPECT_EQ(b.status(kPciCmdRemoveInterruptHandler, tPciCookieRequest{kDevHandle, 0xB2}), -50020);
    // A queue that is no queue of the caller's is refused.
    tMsgQBoundaryHandle forged{};
    forged.size = 4096;
    forged.addressLow = 0x1000;
    forged.dataToken[1] = 0x12345678;
    install = {kDevHandle, 0xC3, forged, 1};
    EXPECT_LT(b.reply<tPciInstallInterruptReply>(kPciCmdInstallInterruptHandler, install).status, 0);
    for (DevClient* c : {&a, &b}) EXPECT_EQ(c->status(kPciCmdInstrCloseDevice, tPciHandleRequest{kDevHandle}), 0);
}

TEST(VisaPciKernDevices, KilledLastOwnerRunsTheDisarmOnce) {
    DevClient keeper, a;
    ASSERT_NO_FATAL_FAILURE(keeper.start());
    ASSERT_NO_FATAL_FAILURE(a.start());
    ASSERT_EQ(keeper.open(), kDevHandle);  // keeps the instance open throughout
    ASSERT_EQ(a.open(), kDevHandle);
    EXPECT_EQ(a.disarm("W32 BAR0 40 bad"), -50020);
    EXPECT_EQ(a.disarm("W32 BAR0 40 0DEAD"), 0);
    EXPECT_EQ(a.disarm("ignored: the program is there"), 0);  // a owns it twice
    // It dies holding a window mapping and a notifier too.
    auto mapped = a.reply<tPciInstrMapReply>(kPciCmdInstrMapAddress, tPciInstrMapRequest{kDevHandle, 1, 0, 4096, 3});
    EXPECT_EQ(mapped.status, 0);
    tPciInstallInterruptRequest install{kDevHandle, 0xA1, a.queue(), 1};
    EXPECT_EQ(a.reply<tPciInstallInterruptReply>(kPciCmdInstallInterruptHandler, install).status, 0);
    devWriteLog();
    a.process.kill9();
    a.process.wait();
    std::string log;
    EXPECT_TRUE(kernelhost::waitFor([&] {
        log += devWriteLog();
        return kernelhost::countIn(log, "0x40 4 0xdead") >= 1;
    })) << log;
    // Once: nothing more after a later command's round trip.
    EXPECT_EQ(keeper.read(1, 0x40, 4), 0);
    log += devWriteLog();
    EXPECT_EQ(kernelhost::countIn(log, "0x40"), 1) << log;
    EXPECT_EQ(keeper.status(kPciCmdInstrCloseDevice, tPciHandleRequest{kDevHandle}), 0);
}

}  // namespace
