// PXI sessions over the real device plug-in, end to end in the sandbox: the
// first open loads VisaPciKern through the loader; register commands show in
// the board's write log, windows and block moves reach its BARs; a one-byte
// MEMACC block is a whole kernel page; waits without limit end on disable and
// close; a process killed while it owns enabled interrupts is disarmed once,
// and a second process on the same board keeps working.
#include <qv/carriols/pxi/qvapal/Ppi.h>

#include <dlfcn.h>
#include <unistd.h>
#include <visa.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pxi_fixture.h"

namespace {

using kernelhost::ClientProcess;
using kernelhost::control;
using kernelhost::countIn;
using kernelhost::waitFor;

kernelhost::HostProcess* gHost;

struct KernelSystem : ::testing::Environment {
    void SetUp() override {
        gHost = new kernelhost::HostProcess;
        ASSERT_TRUE(pxitest::startKernelSystem(*gHost, HOST_DIR));
        ASSERT_TRUE(qv::testing::AnnounceCarriol("PxiLink", PXILINK_PATH));
    }
    void TearDown() override { delete gHost; }
};
const auto* sKernelSystem = ::testing::AddGlobalTestEnvironment(new KernelSystem);

std::string boardWriteLog() { return control("writelog 2:12.0 0"); }

// Threads of this process blocked in the kernel (in a wait for a notice).
int blockedHere() { return std::atoi(control("blocked " + std::to_string(getpid())).c_str()); }

// The installed plug-in's exports, from the image the carriol loaded (left
// loaded, as the carriol leaves it).
// The installed plug-in, loaded beside PxiLink's copy, with its start and
// end resolved.
struct Plugin {
    void* lib = nullptr;
    PpiInitializePluginFn init = nullptr;
    PpiFinalizePluginFn fini = nullptr;
    template <typename F>
    F get(const char* name) {
        return reinterpret_cast<F>(dlsym(lib, name));
    }
    Plugin() {
        lib = dlopen((std::string(pxitest::kPluginDir) + "/PxiDevPlugin.so").c_str(), RTLD_NOW);
        EXPECT_NE(lib, nullptr) << dlerror();
        init = get<PpiInitializePluginFn>("PpiInitializePlugin");
        fini = get<PpiFinalizePluginFn>("PpiFinalizePlugin");
    }
};

class PxiKernel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&m_rm), VI_SUCCESS); }
    void TearDown() override { EXPECT_EQ(viClose(m_rm), VI_SUCCESS); }
    ViSession openBoard(const char* name = "PXI2::12::INSTR") {
        ViSession vi = VI_NULL;
        EXPECT_EQ(viOpen(m_rm, name, VI_NULL, 0, &vi), VI_SUCCESS) << name << "\n" << kernelhost::kernelLog();
        return vi;
    }
    ViSession m_rm = VI_NULL;
};

struct Client {
    ClientProcess process{PXI_CLIENT, {}};
    std::string ask(const std::string& line) {
        process.send(line);
        return process.line();
    }
};

// Runs first: nothing in the sandbox has loaded the kernel extension yet.
// The carriol initialises the plug-in (which loads it) when the resource
// manager first opens.
TEST(PxiKernelLoad, OpenLoadsTheKernelExtensionAndReachesTheBoard) {
    EXPECT_TRUE(pxitest::kextLoaded("palkern"));
    EXPECT_FALSE(pxitest::kextLoaded("VisaPciKern"));
    ViSession rm = VI_NULL, vi = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    ASSERT_EQ(viOpen(rm, "PXI0::2-12::INSTR", VI_NULL, 0, &vi), VI_SUCCESS) << kernelhost::kernelLog();
    EXPECT_TRUE(pxitest::kextLoaded("VisaPciKern"));

    // A register write is one kernel command: the board logs it.
    boardWriteLog();
    ASSERT_EQ(viOut32(vi, VI_PXI_BAR0_SPACE, 0x10, 0x5A5A1234), VI_SUCCESS);
    EXPECT_EQ(boardWriteLog(), "0x10 4 0x5a5a1234\nend\n");
    ViUInt32 v = 0;
    ASSERT_EQ(viIn32(vi, VI_PXI_BAR0_SPACE, 0x10, &v), VI_SUCCESS);
    EXPECT_EQ(v, 0x5A5A1234u);
    ViUInt16 vendor = 0;
    ASSERT_EQ(viIn16(vi, VI_PXI_CFG_SPACE, 0, &vendor), VI_SUCCESS);
    EXPECT_EQ(vendor, pxitest::kVendor);

    // A mapped window and the kernel's commands see the same memory.
    ASSERT_EQ(viOut32(vi, VI_PXI_BAR1_SPACE, 0x100, 0xCAFEF00D), VI_SUCCESS);
    ViAddr addr = nullptr;
    ASSERT_EQ(viMapAddress(vi, VI_PXI_BAR1_SPACE, 0, 4096, VI_FALSE, VI_NULL, &addr), VI_SUCCESS);
    viPeek32(vi, static_cast<char*>(addr) + 0x100, &v);
    EXPECT_EQ(v, 0xCAFEF00Du);
    viPoke32(vi, static_cast<char*>(addr) + 0x104, 0x600DF00D);
    ASSERT_EQ(viIn32(vi, VI_PXI_BAR1_SPACE, 0x104, &v), VI_SUCCESS);
    EXPECT_EQ(v, 0x600DF00Du);
    EXPECT_EQ(viUnmapAddress(vi), VI_SUCCESS);

    // Block moves straight between a malloc'd buffer and the BAR.
    constexpr size_t kWords = 16384;
    std::unique_ptr<ViUInt32, decltype(&std::free)> out(static_cast<ViUInt32*>(std::malloc(kWords * 4)), &std::free);
    std::unique_ptr<ViUInt32, decltype(&std::free)> in(static_cast<ViUInt32*>(std::malloc(kWords * 4)), &std::free);
    ASSERT_TRUE(out && in);
    for (size_t i = 0; i < kWords; ++i) out.get()[i] = static_cast<ViUInt32>(i * 2654435761u);
    std::memset(in.get(), 0, kWords * 4);
    ASSERT_EQ(viMoveOut32(vi, VI_PXI_BAR1_SPACE, 0x1000, kWords, out.get()), VI_SUCCESS);
    ASSERT_EQ(viMoveIn32(vi, VI_PXI_BAR1_SPACE, 0x1000, kWords, in.get()), VI_SUCCESS);
    EXPECT_EQ(std::memcmp(in.get(), out.get(), kWords * 4), 0);
    // Past the BAR's end.
    EXPECT_EQ(viMoveIn32(vi, VI_PXI_BAR1_SPACE, pxitest::kBar1Size - 4, 2, in.get()), VI_ERROR_INV_LENGTH);
    EXPECT_EQ(viIn32(vi, VI_PXI_BAR1_SPACE, pxitest::kBar1Size, &v), VI_ERROR_INV_OFFSET);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_EQ(viClose(rm), VI_SUCCESS);
}

TEST_F(PxiKernel, AOneByteBlockIsAKernelPage) {
    Plugin p;
    ASSERT_NE(p.lib, nullptr);
    auto alloc = p.get<QvVisaMemaccMemAllocFn>("QvVisaMemaccMemAlloc");
    auto release = p.get<QvVisaMemaccMemFreeFn>("QvVisaMemaccMemFree");
    auto map = p.get<QvVisaMemaccMapAddressFn>("QvVisaMemaccMapAddress");
    auto unmap = p.get<QvVisaMemaccUnmapAddressFn>("QvVisaMemaccUnmapAddress");
    auto read = p.get<QvVisaMemaccReadDataFn>("QvVisaMemaccReadData");
    ASSERT_TRUE(p.init && p.fini && alloc && release && map && unmap && read);
    ASSERT_EQ(p.init(), VI_SUCCESS);
    uint64_t bus = 0;
    ASSERT_EQ(alloc(1, 0, 0, &bus), VI_SUCCESS);
    void* user = nullptr;
    ASSERT_EQ(map(bus, 4096, &user), VI_SUCCESS);
    ASSERT_NE(user, nullptr);
    const uint32_t word = 0x0BADCAFE;
    std::memcpy(static_cast<char*>(user) + 4092, &word, 4);
    uint32_t back = 0;
    EXPECT_EQ(read(bus + 4092, 4, &back), VI_SUCCESS);
    EXPECT_EQ(back, word);
    EXPECT_EQ(unmap(user), VI_SUCCESS);
    user = nullptr;
    EXPECT_EQ(map(bus, 4097, &user), VI_ERROR_INV_SIZE);  // the range leaves the block
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(release(bus), VI_SUCCESS);
    EXPECT_EQ(p.fini(), VI_SUCCESS);

    // Through VISA the block is the size asked for.
    ViSession vi = VI_NULL;
    ASSERT_EQ(viOpen(m_rm, "PXI0::MEMACC", VI_NULL, 0, &vi), VI_SUCCESS);
    ViBusAddress offset = 0;
    ASSERT_EQ(viMemAlloc(vi, 1, &offset), VI_SUCCESS);
    ViUInt8 byte = 0;
    EXPECT_EQ(viOut8(vi, VI_PXI_ALLOC_SPACE, offset, 0x5A), VI_SUCCESS);
    EXPECT_EQ(viIn8(vi, VI_PXI_ALLOC_SPACE, offset, &byte), VI_SUCCESS);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(viIn8(vi, VI_PXI_ALLOC_SPACE, offset + 1, &byte), VI_ERROR_INV_OFFSET);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// Block moves at every width and in both directions land where the mapped
// BAR shows them, unit by unit: odd counts, a move ending exactly at the
// BAR's end, and one past it that fails with the BAR untouched.
TEST_F(PxiKernel, BlockMovesAtEveryWidthMatchTheMapping) {
    const ViSession vi = openBoard();
    ASSERT_NE(vi, VI_NULL);
    ViAddr window = nullptr;
    ASSERT_EQ(viMapAddress(vi, VI_PXI_BAR1_SPACE, 0, pxitest::kBar1Size, VI_FALSE, VI_NULL, &window), VI_SUCCESS);
    auto* bar = static_cast<uint8_t*>(window);
    using Move = ViStatus (*)(ViSession, ViUInt16, ViBusAddress, ViBusSize, void*);
    struct Width {
        uint32_t bytes;
        Move in, out;
    } widths[] = {
        {1,
         [](ViSession v, ViUInt16 s, ViBusAddress o, ViBusSize n, void* b) {
             return viMoveIn8(v, s, o, n, static_cast<ViUInt8*>(b));
         },
         [](ViSession v, ViUInt16 s, ViBusAddress o, ViBusSize n, void* b) {
             return viMoveOut8(v, s, o, n, static_cast<ViUInt8*>(b));
         }},
        {2,
         [](ViSession v, ViUInt16 s, ViBusAddress o, ViBusSize n, void* b) {
             return viMoveIn16(v, s, o, n, static_cast<ViUInt16*>(b));
         },
         [](ViSession v, ViUInt16 s, ViBusAddress o, ViBusSize n, void* b) {
             return viMoveOut16(v, s, o, n, static_cast<ViUInt16*>(b));
         }},
        {4,
         [](ViSession v, ViUInt16 s, ViBusAddress o, ViBusSize n, void* b) {
             return viMoveIn32(v, s, o, n, static_cast<ViUInt32*>(b));
         },
         [](ViSession v, ViUInt16 s, ViBusAddress o, ViBusSize n, void* b) {
             return viMoveOut32(v, s, o, n, static_cast<ViUInt32*>(b));
         }},
        {8,
         [](ViSession v, ViUInt16 s, ViBusAddress o, ViBusSize n, void* b) {
             return viMoveIn64(v, s, o, n, static_cast<ViUInt64*>(b));
         },
         [](ViSession v, ViUInt16 s, ViBusAddress o, ViBusSize n, void* b) {
             return viMoveOut64(v, s, o, n, static_cast<ViUInt64*>(b));
         }},
    };
    struct Place {
        uint64_t offset;  // in units
        uint64_t count;
        bool fits;
    };
    uint32_t seed = 1;
    for (const Width& w : widths) {
        const uint64_t units = pxitest::kBar1Size / w.bytes;
        const Place places[] = {
            {3, 1001, true},            // an odd count from an odd unit
            {0, units, true},           // the whole BAR
            {units - 777, 777, true},   // ending exactly at the end
            {units - 777, 778, false},  // one unit past it
        };
        for (const Place& p : places) {
            SCOPED_TRACE(::testing::Message() << w.bytes << "-byte units, " << p.count << " from unit " << p.offset);
            const size_t bytes = size_t(p.count * w.bytes), at = size_t(p.offset * w.bytes);
            std::vector<uint8_t> out(bytes), in(bytes, 0xEE);
            for (uint8_t& b : out) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
            std::vector<uint8_t> before(bar, bar + pxitest::kBar1Size);
            const ViStatus want = p.fits ? VI_SUCCESS : VI_ERROR_INV_LENGTH;
            EXPECT_EQ(w.out(vi, VI_PXI_BAR1_SPACE, at, p.count, out.data()), want);
            if (!p.fits) {
                EXPECT_EQ(std::memcmp(bar, before.data(), pxitest::kBar1Size), 0) << "a refused move wrote";
                EXPECT_EQ(w.in(vi, VI_PXI_BAR1_SPACE, at, p.count, in.data()), want);
                continue;
            }
            EXPECT_EQ(std::memcmp(bar + at, out.data(), bytes), 0);
            EXPECT_EQ(std::memcmp(bar, before.data(), at), 0) << "written before the range";
            EXPECT_EQ(std::memcmp(bar + at + bytes, before.data() + at + bytes, pxitest::kBar1Size - at - bytes), 0)
                << "written after the range";
            // Read back what the mapping changes under it.
            for (size_t i = 0; i < bytes; ++i) bar[at + i] = uint8_t(out[i] ^ 0x5A);
            ASSERT_EQ(w.in(vi, VI_PXI_BAR1_SPACE, at, p.count, in.data()), VI_SUCCESS);
            EXPECT_EQ(std::memcmp(in.data(), bar + at, bytes), 0);
        }
    }
    EXPECT_EQ(viUnmapAddress(vi), VI_SUCCESS);

    // A register BAR sees every unit of a block, in order and at its width.
    boardWriteLog();
    const ViUInt16 words[3] = {0x1111, 0x2222, 0x3333};
    ASSERT_EQ(viMoveOut16(vi, VI_PXI_BAR0_SPACE, 0x20, 3, const_cast<ViUInt16*>(words)), VI_SUCCESS);
    EXPECT_EQ(boardWriteLog(), "0x20 2 0x1111\n0x22 2 0x2222\n0x24 2 0x3333\nend\n");
    ViUInt16 back[3] = {};
    ASSERT_EQ(viMoveIn16(vi, VI_PXI_BAR0_SPACE, 0x20, 3, back), VI_SUCCESS);
    EXPECT_EQ(std::memcmp(back, words, sizeof words), 0);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// The plug-in's own checks and the kernel's, at and past a BAR's end, with
// widths and counts that do not fit.
TEST_F(PxiKernel, BlockTransfersAtAndPastTheEndOfASpace) {
    Plugin p;
    ASSERT_NE(p.lib, nullptr);
    auto open = p.get<PpiOpenFn>("PpiOpen");
    auto close = p.get<PpiCloseFn>("PpiClose");
    auto read = p.get<PpiBlockTransferFn>("PpiBlockRead");
    auto write = p.get<PpiBlockTransferFn>("PpiBlockWrite");
    ASSERT_TRUE(p.init && p.fini && open && close && read && write);
    ASSERT_EQ(p.init(), VI_SUCCESS);
    void* h = nullptr;
    ASSERT_EQ(open(0, 2, 12, 0, &h), VI_SUCCESS);
    struct Case {
        PpiSpace space;
        uint64_t offset;
        uint32_t width;
        uint64_t count;
        uint16_t increment;
        ViStatus status;
    } cases[] = {
        {0, 4092, 4, 1, 1, VI_SUCCESS},
        {0, 4096, 4, 1, 1, VI_ERROR_INV_OFFSET},
        {0, 4092, 4, 2, 1, VI_ERROR_INV_LENGTH},
        {0, 4092, 4, 1000, 0, VI_SUCCESS},  // one address for every unit
        {0, 4094, 4, 1, 1, VI_ERROR_NSUP_ALIGN_OFFSET},
        {0, 0, 3, 1, 1, VI_ERROR_INV_SIZE},
        {0, 8, 8, UINT64_MAX / 8 + 1, 1, VI_ERROR_INV_LENGTH},  // count x width wraps
        {0, 8, 4, UINT64_MAX / 4, 1, VI_ERROR_INV_LENGTH},
        {0, UINT64_MAX - 3, 4, 1, 1, VI_ERROR_INV_OFFSET},
        {1, pxitest::kBar1Size - 8, 8, 1, 1, VI_SUCCESS},
        {1, pxitest::kBar1Size - 4096, 4, 1024, 1, VI_SUCCESS},
        {1, pxitest::kBar1Size - 4096, 4, 1025, 1, VI_ERROR_INV_LENGTH},
        {2, 0, 4, 1, 1, VI_ERROR_INV_SPACE},  // absent
        {6, 252, 4, 1, 1, VI_SUCCESS},        // configuration space
        {6, 256, 4, 1, 1, VI_ERROR_INV_OFFSET},
        {7, 0, 4, 1, 1, VI_ERROR_INV_SPACE},
    };
    std::vector<uint8_t> buffer(8192);
    for (const Case& c : cases) {
        EXPECT_EQ(read(h, 0, c.space, c.offset, c.width, c.increment, buffer.data(), c.count, 0), c.status)
            << c.space << " " << c.offset << " " << c.width << " " << c.count;
        if (c.space != 6) {
            EXPECT_EQ(write(h, 0, c.space, c.offset, c.width, c.increment, buffer.data(), c.count, 0), c.status)
                << c.space << " " << c.offset << " " << c.width << " " << c.count;
        }
    }
    uint16_t vendor = 0;
    EXPECT_EQ(read(h, 0, 6, 0, 2, 1, &vendor, 1, 0), VI_SUCCESS);
    EXPECT_EQ(vendor, pxitest::kVendor);
    EXPECT_EQ(close(h), VI_SUCCESS);
    EXPECT_EQ(p.fini(), VI_SUCCESS);
}

TEST_F(PxiKernel, WaitsWithoutLimitEndOnDisableAndClose) {
    Plugin p;
    ASSERT_NE(p.lib, nullptr);
    auto open = p.get<PpiOpenFn>("PpiOpen");
    auto close = p.get<PpiCloseFn>("PpiClose");
    auto enable = p.get<PpiEnableInterruptsFn>("PpiEnableInterrupts");
    auto wait = p.get<PpiWaitInterruptFn>("PpiWaitInterrupt");
    auto disable = p.get<PpiDisableAndAbortWaitInterruptFn>("PpiDisableAndAbortWaitInterrupt");
    ASSERT_TRUE(p.init && p.fini && open && close && enable && wait && disable);
    ASSERT_EQ(p.init(), VI_SUCCESS);
    void* h = nullptr;
    ASSERT_EQ(open(0, 2, 12, 0, &h), VI_SUCCESS);
    const int blockedBefore = blockedHere();
    for (bool byClose : {false, true}) {
        ASSERT_EQ(enable(h, 4), VI_SUCCESS);
        ViStatus waited = VI_SUCCESS;
        std::thread waiter([&] {
            int16_t seq = 0;
            uint32_t data = 0;
            waited = wait(h, 0xFFFFFFFFu, &seq, &data);
        });
        EXPECT_TRUE(waitFor([&] { return blockedHere() > blockedBefore; }));
        EXPECT_EQ(byClose ? close(h) : disable(h), VI_SUCCESS);
        waiter.join();
        EXPECT_EQ(waited, VI_ERROR_ABORT) << (byClose ? "close" : "disable");
    }
    EXPECT_EQ(p.fini(), VI_SUCCESS);

    // Through VISA: the carriol's interrupt thread waits without limit; the
    // disable and the close end its wait.
    const ViSession vi = openBoard();
    ASSERT_EQ(viInstallHandler(
                  vi, VI_EVENT_PXI_INTR, [](ViSession, ViEventType, ViEvent, ViAddr) -> ViStatus { return VI_SUCCESS; },
                  nullptr),
              VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR, VI_NULL), VI_SUCCESS);
    EXPECT_TRUE(waitFor([&] { return blockedHere() > blockedBefore; }));
    EXPECT_GE(viDisableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_PXI_INTR, VI_HNDLR, VI_NULL), VI_SUCCESS);
    EXPECT_TRUE(waitFor([&] { return blockedHere() > blockedBefore; }));
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_TRUE(waitFor([&] { return blockedHere() == blockedBefore; }));
}

TEST_F(PxiKernel, AKilledOwnerIsDisarmedOnce) {
    const ViSession keeper = openBoard();  // keeps the device open throughout
    Client a;
    ASSERT_EQ(a.ask("open PXI2::12::INSTR"), "open 0");
    ASSERT_EQ(a.ask("enable"), "enable 0");  // installs the board's disarm program
    boardWriteLog();
    a.process.kill9();
    a.process.wait();
    std::string log;
    EXPECT_TRUE(waitFor([&] {
        log += boardWriteLog();
        return countIn(log, pxitest::kDisarmWrite) >= 1;
    })) << log;
    // Once: nothing more after a later command's round trip.
    ViUInt32 v = 0;
    EXPECT_EQ(viIn32(keeper, VI_PXI_BAR0_SPACE, pxitest::kDisarmReg, &v), VI_SUCCESS);
    EXPECT_EQ(v, 0xDEADu);
    log += boardWriteLog();
    EXPECT_EQ(countIn(log, pxitest::kDisarmWrite), 1) << log;
    EXPECT_EQ(viClose(keeper), VI_SUCCESS);
}

TEST_F(PxiKernel, TwoProcessesShareTheBoardAndOneMayDie) {
    Client a, b;
    for (Client* c : {&a, &b}) {
        ASSERT_EQ(c->ask("open PXI2::12::INSTR"), "open 0");
        ASSERT_EQ(c->ask("enable"), "enable 0");
    }
    ASSERT_EQ(a.ask("out32 30 1111"), "out32 0");
    EXPECT_EQ(b.ask("in32 30"), "in32 0 1111");

    // An interrupt reaches both processes' handlers.
    const ViSession side = openBoard();
    const auto fire = [&] {
        ASSERT_EQ(viOut32(side, VI_PXI_BAR0_SPACE, pxitest::kStatusReg, 0x10000042), VI_SUCCESS);
        ASSERT_EQ(control("raise 2:12.0"), "ok\n");
    };
    fire();
    EXPECT_TRUE(waitFor([&] { return a.ask("count") == "count 1" && b.ask("count") == "count 1"; }));

    a.process.kill9();
    a.process.wait();
    EXPECT_EQ(b.ask("out32 34 2222"), "out32 0");
    EXPECT_EQ(b.ask("in32 34"), "in32 0 2222");
    fire();
    EXPECT_TRUE(waitFor([&] { return b.ask("count") == "count 2"; }));
    EXPECT_EQ(b.ask("close"), "close 0");
    EXPECT_EQ(viClose(side), VI_SUCCESS);
}

}  // namespace
