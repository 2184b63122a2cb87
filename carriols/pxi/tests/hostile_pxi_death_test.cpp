// A kernel host that dies under open PXI sessions (SIGKILL while transfers
// run and an interrupt thread waits in the plug-in): the sessions' calls
// answer errors, a queue wait without limit ends, every viClose returns,
// nothing crashes or hangs; a process that starts after
// brings a new kernel host up on demand and is served.
#include <visa.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hostile_fixture.h"

namespace hostilepxi {
namespace {

constexpr unsigned kDeathBoard = 12;
constexpr ViBusSize kDeathMemory = 1 << 20;

// The fresh process's work: its first open brings a new kernel host up on
// demand, which knows no board's INF yet (the board is not found); with the
// INF pushed again, it opens the board by its other name and reads the
// identification register. Answers both statuses and the register.
std::string freshOpen() {
    ViSession rm = VI_NULL, vi = VI_NULL;
    ViUInt32 ids = 0;
    char line[96];
    ViStatus first = viOpenDefaultRM(&rm);
    if (first >= VI_SUCCESS) first = viOpen(rm, "PXI0::2-12::INSTR", VI_NULL, 0, &vi);
    if (vi != VI_NULL) viClose(vi);
    vi = VI_NULL;
    ViStatus st = pushBoardsInf({kDeathBoard}) ? VI_SUCCESS : VI_ERROR_SYSTEM_ERROR;
    if (st >= VI_SUCCESS) st = viOpen(rm, "PXI0::2-12::INSTR", VI_NULL, 0, &vi);
    if (st >= VI_SUCCESS) st = viIn32(vi, VI_PXI_CFG_SPACE, 0, &ids);
    std::snprintf(line, sizeof line, "%d %d %08x", static_cast<int>(first), static_cast<int>(st),
                  static_cast<unsigned>(ids));
    if (vi != VI_NULL) viClose(vi);
    if (rm != VI_NULL) viClose(rm);
    return line;
}

ViStatus countInterrupt(ViSession, ViEventType, ViEvent, ViAddr handle) {
    static_cast<std::atomic<int>*>(handle)->fetch_add(1);
    return VI_SUCCESS;
}

TEST(HostilePxiHostDeath, CallsFailClosesReturnAndANewHostServesAFreshProcess) {
    // Forked before this process first reaches the kernel host.
    ForkedClient fresh(freshOpen);
    kernelhost::SimMachine m;
    m.pci.push_back(board(kDeathBoard, kDeathBoard, kDeathMemory));
    ASSERT_TRUE(installPxiSystem(m));
    ASSERT_TRUE(writeInf("death.inf", infLine(kDeathBoard, "numIsThisMineEntries", ",0x00010001,1") +
                                          infText(kDeathBoard, "IsThisMine0", "N32 BAR0 0 0FFFFFFFF 0") +
                                          infText(kDeathBoard, "HowToSquelch0", "W32 BAR0 0 0") +
                                          infText(kDeathBoard, "EmergencyDisarm", "W32 BAR0 4 0")));

    ViSession rm = VI_NULL, reader = VI_NULL, handled = VI_NULL, queued = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    ASSERT_EQ(viOpen(rm, "PXI2::12::INSTR", VI_NULL, 0, &reader), VI_SUCCESS);
    keepPluginLoaded();
    ASSERT_EQ(viOpen(rm, "PXI2::12::INSTR", VI_NULL, 0, &handled), VI_SUCCESS);
    ASSERT_EQ(viOpen(rm, "PXI2::12::INSTR", VI_NULL, 0, &queued), VI_SUCCESS);
    const pid_t host = kernelHostPid();
    ASSERT_GT(host, 0);

    ViAddr window = nullptr;
    ASSERT_EQ(viMapAddress(reader, VI_PXI_BAR1_SPACE, 0, kDeathMemory, VI_FALSE, VI_NULL, &window), VI_SUCCESS);
    // An interrupt thread waiting without limit in the plug-in, and a queue.
    std::atomic<int> interrupts{0};
    ASSERT_EQ(viInstallHandler(handled, VI_EVENT_PXI_INTR, countInterrupt, &interrupts), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(handled, VI_EVENT_PXI_INTR, VI_HNDLR, VI_NULL), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(queued, VI_EVENT_PXI_INTR, VI_QUEUE, VI_NULL), VI_SUCCESS);
    // Transfers in flight, until one fails.
    std::atomic<int> moved{0};
    std::atomic<ViStatus> moveFailure{VI_SUCCESS};
    std::thread mover([&] {
        std::vector<ViUInt32> buffer(kDeathMemory / 4);
        for (;;) {
            const ViStatus st = viMoveIn32(reader, VI_PXI_BAR1_SPACE, 0, buffer.size(), buffer.data());
            if (st < VI_SUCCESS) {
                moveFailure = st;
                return;
            }
            ++moved;
        }
    });
    ASSERT_TRUE(kernelhost::waitFor([&] { return moved >= 2; }));

    ASSERT_EQ(kill(host, SIGKILL), 0);
    mover.join();
    EXPECT_LT(moveFailure.load(), VI_SUCCESS);

    ViUInt32 v = 0;
    EXPECT_LT(viIn32(reader, VI_PXI_BAR0_SPACE, 0, &v), VI_SUCCESS);
    EXPECT_LT(viOut32(reader, VI_PXI_BAR0_SPACE, 0, 1), VI_SUCCESS);
    EXPECT_LT(viIn32(reader, VI_PXI_CFG_SPACE, 0, &v), VI_SUCCESS);
    ViSession another = VI_NULL;
    EXPECT_LT(viOpen(rm, "PXI2::12::INSTR", VI_NULL, 0, &another), VI_SUCCESS);
    // Disabling and unmapping may report the lost kernel; closing does not.
    viDisableEvent(handled, VI_EVENT_PXI_INTR, VI_HNDLR);
    EXPECT_EQ(viClose(handled), VI_SUCCESS);
    EXPECT_EQ(interrupts.load(), 0);
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    EXPECT_EQ(viWaitOnEvent(queued, VI_EVENT_PXI_INTR, 0, &type, &event), VI_ERROR_TMO);
    // A wait without limit ends with the plug-in's failure instead of polling
    // a dead queue forever (should it not, the close below ends it).
    std::future<ViStatus> forever = std::async(std::launch::async, [queued] {
        ViEventType t = 0;
        ViEvent e = VI_NULL;
        return viWaitOnEvent(queued, VI_EVENT_PXI_INTR, VI_TMO_INFINITE, &t, &e);
    });
    EXPECT_TRUE(
        kernelhost::waitFor([&] { return forever.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(viClose(queued), VI_SUCCESS);
    EXPECT_EQ(forever.get(), VI_ERROR_SYSTEM_ERROR);
    viUnmapAddress(reader);
    EXPECT_EQ(viClose(reader), VI_SUCCESS);
    EXPECT_EQ(viClose(rm), VI_SUCCESS);

    // A process that starts now brings a new kernel host up and is served.
    EXPECT_EQ(fresh.run(), std::to_string(VI_ERROR_RSRC_NFOUND) + " 0 000c1234");
    const pid_t next = kernelHostPid();
    EXPECT_GT(next, 0);
    EXPECT_NE(next, host);
}

}  // namespace
}  // namespace hostilepxi
