// The plug-in manager over two copies of the plug-in double: device-list
// growth and its bound, the duplicate-id rule, multi-function marks, opens
// through the one automatic refresh, reload after cleanup.
#include "PxiPluginManager.h"

#include <qv/testing/doubles/pxi-plugin/PxiPluginDouble.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using namespace qvvisa::pxi;

struct Double {
    void* lib = nullptr;
    decltype(&PxiDoubleReset) reset = nullptr;
    decltype(&PxiDoubleAddDevice) add = nullptr;
    decltype(&PxiDoubleGetCounts) counts = nullptr;
    decltype(&PxiDoubleSetGrowth) growth = nullptr;
    decltype(&PxiDoubleSetFakeCount) fake = nullptr;

    explicit Double(const char* path) {
        lib = dlopen(path, RTLD_NOW);
        reset = reinterpret_cast<decltype(reset)>(dlsym(lib, "PxiDoubleReset"));
        add = reinterpret_cast<decltype(add)>(dlsym(lib, "PxiDoubleAddDevice"));
        counts = reinterpret_cast<decltype(counts)>(dlsym(lib, "PxiDoubleGetCounts"));
        growth = reinterpret_cast<decltype(growth)>(dlsym(lib, "PxiDoubleSetGrowth"));
        fake = reinterpret_cast<decltype(fake)>(dlsym(lib, "PxiDoubleSetFakeCount"));
        reset();
    }
    PxiDoubleCounts get() const {
        PxiDoubleCounts c{};
        counts(&c);
        return c;
    }
};

class TwoPlugins : public CPluginManager {
public:
    // A manager left by a test releases its plug-ins (an image unload would
    // leave them alone).
    ~TwoPlugins() override { CleanupPlugins(); }

protected:
    ViStatus _EnumeratePlugins(std::vector<std::string>& paths) override {
        paths = {DOUBLE_PATH, "/nonexistent/Nothing.framework", DOUBLE2_PATH};
        return VI_SUCCESS;
    }
};

class PluginManager : public ::testing::Test {
protected:
    Double a{DOUBLE_PATH};
    Double b{DOUBLE2_PATH};
};

TEST_F(PluginManager, GrowsOnceForThreeHundredDevicesAndGivesUpOnEndlessGrowth) {
    for (int i = 0; i < 300; ++i) a.add(static_cast<uint16_t>(i / 32), static_cast<uint16_t>(i % 32), 0, 1, 0, 0);
    TwoPlugins m;
    ASSERT_EQ(m._InitializePlugins(), VI_SUCCESS);
    std::vector<tDeviceInformation> list;
    ASSERT_EQ(m.GetDeviceIDs(list, 1), VI_SUCCESS);
    EXPECT_EQ(list.size(), 300u);
    EXPECT_EQ(a.get().getIdsCalls, 2);

    b.add(200, 1, 0, 1, 0, 0);
    a.growth(1);
    ASSERT_EQ(m.GetDeviceIDs(list, 1), VI_SUCCESS);
    EXPECT_EQ(a.get().getIdsCalls, 2 + 3);
    ASSERT_EQ(list.size(), 1u);  // only the second plug-in's device
    EXPECT_EQ(list[0].id.bus, 200);

    // Garbage counts: nothing of the plug-in is taken, nothing overruns.
    a.growth(0);
    a.fake(0x7FFFFFFF);
    ASSERT_EQ(m.GetDeviceIDs(list, 1), VI_SUCCESS);
    EXPECT_EQ(list.size(), 1u);
    a.fake(-5);
    ASSERT_EQ(m.GetDeviceIDs(list, 1), VI_SUCCESS);
    EXPECT_EQ(list.size(), 1u);
}

TEST_F(PluginManager, DuplicateIdsAndMultiFunctionMarks) {
    a.add(1, 2, 0, 0, 0, 0);  // unregistered in the first plug-in
    b.add(1, 2, 0, 1, 0, 0);  // registered in the second: the second wins
    a.add(3, 4, 0, 1, 0, 0);
    b.add(3, 4, 0, 1, 0, 0);  // both registered: the first stays
    a.add(3, 4, 1, 0, 0, 0);
    TwoPlugins m;
    m._InitializePlugins();
    std::vector<tDeviceInformation> list;
    ASSERT_EQ(m.GetDeviceIDs(list, 1), VI_SUCCESS);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, (tDeviceId{0, 1, 2, 0}));
    EXPECT_EQ(list[0].registered, 1);
    EXPECT_EQ(list[0].multiFunction, 0);
    EXPECT_EQ(list[1].id, (tDeviceId{0, 3, 4, 0}));
    EXPECT_EQ(list[1].multiFunction, 1);
    EXPECT_EQ(list[2].multiFunction, 1);
    EXPECT_NE(list[0].plugin, list[1].plugin);

    ASSERT_EQ(m.GetDeviceIDs(list, 0), VI_SUCCESS);
    EXPECT_EQ(list.size(), 2u);  // the unregistered function 1 is left out

    // A device that appears after the last refresh opens through one refresh.
    a.add(9, 9, 0, 1, 0, 0);
    tDevicePluginHandle h;
    uint16_t registered = 0, multi = 0;
    ASSERT_EQ(m.Open({0, 9, 9, 0}, &registered, &multi, h), VI_SUCCESS);
    EXPECT_NE(h.handle, nullptr);
    EXPECT_EQ(registered, 1);
    EXPECT_EQ(m.Open({0, 9, 9, 5}, &registered, &multi, h), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(h.handle, nullptr);
}

TEST_F(PluginManager, CleanupThenReloadInitialisesAgain) {
    const PxiDoubleCounts before = a.get();
    TwoPlugins m;
    m._InitializePlugins();
    m._InitializePlugins();  // loaded once only
    EXPECT_EQ(a.get().initCalls, before.initCalls + 1);
    EXPECT_NE(m.GetMemaccPlugin(), nullptr);
    m.CleanupPlugins();
    EXPECT_EQ(a.get().finalizeCalls, before.finalizeCalls + 1);
    EXPECT_EQ(m.GetMemaccPlugin(), nullptr);
    m._InitializePlugins();
    EXPECT_EQ(a.get().initCalls, before.initCalls + 2);
}

}  // namespace
