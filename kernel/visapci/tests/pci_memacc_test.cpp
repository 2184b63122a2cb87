// MEMACC mappings in one process, the simulated process's MAP answer held
// by the test: a mapping whose command 46 finishes after its process's
// clean-up has run is undone in the process, and nothing of it stays filed.
#include <qv/platform/kernel/kpi/host.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pciMemaccK.h"
#include "pci_device_fixture.h"

namespace {

using kernelhost::SimTask;

constexpr uint32_t kMxUid = 65534;

// The simulated process's side of its mappings: a MAP answer may be held.
struct MxProcess {
    std::mutex mutex;
    std::condition_variable cv;
    bool holdMaps = false, mapWaiting = false;
    uint64_t next = 0x7F0000000000ull;
    std::vector<uint64_t> mapped, unmapped;
} gMx;

IOReturn mxMap(task_t, int, uint64_t, uint64_t length, bool, uint64_t* address) {
    std::unique_lock<std::mutex> l(gMx.mutex);
    gMx.mapWaiting = gMx.holdMaps;
    gMx.cv.notify_all();
    gMx.cv.wait(l, [] { return !gMx.holdMaps; });
    gMx.mapWaiting = false;
    *address = gMx.next;
    gMx.next += (length + 4095) & ~uint64_t(4095);
    gMx.mapped.push_back(*address);
    return kIOReturnSuccess;
}

void mxUnmap(task_t, uint64_t address, uint64_t) {
    std::lock_guard<std::mutex> g(gMx.mutex);
    gMx.unmapped.push_back(address);
}

class PciMemacc : public PciDevices {
protected:
    void SetUp() override {
        PciDevices::SetUp();
        ASSERT_EQ(task.run([] { return initMgr(kInitClnEveryProcess); }), 0);
        pid = task.run([] { return tProcessUtility::getCurrentProcessId(); });
        int32_t st = 0;
        memacc = std::make_unique<tPciMemaccManager>(&st);
        ASSERT_EQ(st, 0);
        kpi::hostSetUserMapper({mxMap, mxUnmap});
    }
    void TearDown() override {
        memacc.reset();
        kpi::hostSetUserMapper({});
        task.run([] { return cleanupMgr(kInitClnEveryProcess); });
        PciDevices::TearDown();
    }
    void holdMaps(bool hold) {
        std::lock_guard<std::mutex> g(gMx.mutex);
        gMx.holdMaps = hold;
        gMx.cv.notify_all();
    }
    SimTask task{710};
    uint64_t pid = 0;
    std::unique_ptr<tPciMemaccManager> memacc;
};

TEST_F(PciMemacc, AMappingFinishedAfterItsProcesssCleanupIsUndoneAndNotFiled) {
    uint64_t physical = 0;
    ASSERT_EQ(task.run([&] { return memacc->allocate(4096, 0, 0, kMxUid, &physical); }), 0);
    holdMaps(true);
    int32_t mapped = 1;
    uint64_t user = 1;
    std::thread command = task.spawn([&] { mapped = memacc->map(physical, 4096, kMxUid, &user); });
    {
        std::unique_lock<std::mutex> l(gMx.mutex);
        gMx.cv.wait(l, [] { return gMx.mapWaiting; });
    }
    // The process closes the extension meanwhile: its clean-up.
    EXPECT_EQ(task.run([&] { return memacc->cleanupProcessMappings(pid); }), 0);
    EXPECT_EQ(task.run([&] { return memacc->cleanupProcessBlocks(pid); }), 0);
    holdMaps(false);
    command.join();
    EXPECT_EQ(mapped, kPalErrNullOrUnregistered);
    EXPECT_EQ(user, 0u);
    EXPECT_EQ(memacc->mappingCount(), 0u);
    EXPECT_EQ(memacc->blockCount(), 0u);  // freed by the clean-up, kept for the mapping till now
    std::lock_guard<std::mutex> g(gMx.mutex);
    EXPECT_EQ(gMx.unmapped, gMx.mapped);
}

}  // namespace
