// The plug-in's exports over a recording socket: argument checks in their
// order, device listing, opening and closing, attributes and the emergency
// disarm rules, memory exhaustion, and the sticky first initialisation.
#include "plugin_device_fixture.h"

namespace pxiplugintest {
namespace {

using PluginExports = PluginDeviceTest;

TEST_F(PluginExports, ArgumentChecksComeInTheirOrder) {
    void* h = open();
    void* unknown = reinterpret_cast<void*>(0x1234);
    int16_t type = 0;
    uint64_t base = 0, size = 0;
    uint8_t buffer[16] = {};
    void* address = reinterpret_cast<void*>(1);
    struct Case {
        const char* what;
        int32_t got;
        int32_t want;
    };
    const Case cases[] = {
        {"open: null handle out first", PpiOpen(1, 300, 0, 0, nullptr), VI_ERROR_USER_BUF},
        {"open: segment 1", PpiOpen(1, 0, 0, 0, &address), VI_ERROR_INV_PARAMETER},
        {"open: bus 256", PpiOpen(0, 256, 0, 0, &address), VI_ERROR_INV_PARAMETER},
        {"open: device 32", PpiOpen(0, 0, 32, 0, &address), VI_ERROR_INV_PARAMETER},
        {"open: function 8", PpiOpen(0, 0, 0, 8, &address), VI_ERROR_INV_PARAMETER},
        {"space info: null handle before space", PpiGetSpaceInfo(nullptr, 9, nullptr, nullptr, nullptr),
         VI_ERROR_INV_PARAMETER},
        {"space info: space before buffers", PpiGetSpaceInfo(h, 6, nullptr, &base, &size), VI_ERROR_INV_SPACE},
        {"space info: buffers before handle", PpiGetSpaceInfo(unknown, 0, &type, nullptr, &size), VI_ERROR_USER_BUF},
        {"space info: unknown handle", PpiGetSpaceInfo(unknown, 0, &type, &base, &size), VI_ERROR_INV_OBJECT},
        {"attribute: null value before handle", PpiGetDeviceAttribute(unknown, VI_ATTR_MANF_ID, nullptr),
         VI_ERROR_USER_BUF},
        {"set attribute: unknown handle", QvVisaSetDeviceAttribute(unknown, 0, 0), VI_ERROR_INV_OBJECT},
        {"map: null address out", PpiMapMemory(h, 0, 0, 16, nullptr), VI_ERROR_USER_BUF},
        {"map: space 6", PpiMapMemory(h, 6, 0, 16, &address), VI_ERROR_INV_SPACE},
        {"map: size 0 before handle", PpiMapMemory(unknown, 0, 0, 0, &address), VI_ERROR_INV_PARAMETER},
        {"unmap: null address", PpiUnmapMemory(h, nullptr), VI_ERROR_INV_PARAMETER},
        {"read: null buffer before count", PpiBlockRead(h, 0, 9, 0, 4, 1, nullptr, 0, 0), VI_ERROR_USER_BUF},
        {"read: count 0 before space", PpiBlockRead(h, 0, 9, 0, 4, 1, buffer, 0, 0), VI_ERROR_INV_LENGTH},
        {"read: space 7 before handle", PpiBlockRead(unknown, 0, 7, 0, 4, 1, buffer, 1, 0), VI_ERROR_INV_SPACE},
        {"write: unknown handle", PpiBlockWrite(unknown, 0, 0, 0, 4, 1, buffer, 1, 0), VI_ERROR_INV_OBJECT},
        {"wait: null out before handle", PpiWaitInterrupt(unknown, 0, nullptr, nullptr), VI_ERROR_USER_BUF},
        {"enable: unknown handle", PpiEnableInterrupts(unknown, 1), VI_ERROR_INV_OBJECT},
        {"disable: null handle", PpiDisableAndAbortWaitInterrupt(nullptr), VI_ERROR_INV_PARAMETER},
        {"terminate", PpiTerminateIO(), VI_ERROR_NIMPL_OPER},
        {"memory read: null buffer", QvVisaMemaccReadData(0x1000, 4, nullptr), VI_ERROR_USER_BUF},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(address, nullptr) << "a refused open or map leaves the handle out null";
    // Only the one device open went to the kernel.
    EXPECT_EQ(kernel.socket.commands(), std::vector<uint32_t>{kPciCmdInstrOpenDevice});

    sPluginInitCount.store(0);  // not initialised: no handle is valid
    EXPECT_EQ(PpiGetSpaceInfo(h, 0, &type, &base, &size), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(PpiOpen(0, 0, 0, 0, &address), VI_ERROR_INV_SETUP);
    EXPECT_EQ(PpiClose(h), VI_ERROR_INV_SETUP);
    EXPECT_EQ(PpiFinalizePlugin(), VI_ERROR_INV_SETUP);
    EXPECT_EQ(QvVisaMemaccMemFree(0x1000), VI_ERROR_INV_SETUP);
    sPluginInitCount.store(1);
}

TEST_F(PluginExports, OpensListsAndClosesSessions) {
    void* h = open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(+RecordingSocket::request<tPciOpenDeviceRequest>(*last(kPciCmdInstrOpenDevice)).device, kDevDevice);
    EXPECT_EQ(PpiClose(nullptr), VI_WARN_NULL_OBJECT);
    EXPECT_EQ(PpiClose(h), VI_SUCCESS);
    EXPECT_EQ(PpiClose(h), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(+RecordingSocket::request<tPciHandleRequest>(*last(kPciCmdInstrCloseDevice)).handle, kDevHandle);

    // A device the kernel cannot open: its translated status, no handle, no
    // close of a device never opened.
    failures[kPciCmdInstrOpenDevice] = -50101;
    void* none = reinterpret_cast<void*>(1);
    sentSince();
    EXPECT_EQ(PpiOpen(0, 1, 2, 3, &none), VI_ERROR_CONN_LOST);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(sentSince(), std::vector<uint32_t>{kPciCmdInstrOpenDevice});
}

TEST_F(PluginExports, ListsDevicesAndReportsTheCountWhenArraysAreShort) {
    // bus 3 device 12 function 0 (user class), bus 5 device 1 function 2.
    locations = {0x01000C03, 0x00020105};
    int32_t count = -1;
    EXPECT_EQ(PpiGetDeviceIDs(0, 0, nullptr, nullptr, &count), VI_ERROR_INV_LENGTH);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(+RecordingSocket::request<tPciFindResourcesRequest>(*last(kPciCmdInstrFindResources)).userClassOnly, 1u);

    uint64_t ids[2] = {};
    uint16_t flags[2] = {};
    EXPECT_EQ(PpiGetDeviceIDs(1, 1, ids, nullptr, &count), VI_ERROR_USER_BUF) << "all devices need the flags";
    EXPECT_EQ(PpiGetDeviceIDs(1, 2, ids, flags, &count), VI_SUCCESS);
    EXPECT_EQ(+RecordingSocket::request<tPciFindResourcesRequest>(*last(kPciCmdInstrFindResources)).userClassOnly, 0u);
    EXPECT_EQ(ids[0], PpiDeviceId(0, 3, 12, 0));
    EXPECT_EQ(ids[1], PpiDeviceId(0, 5, 1, 2));
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);

    locations.clear();
    EXPECT_EQ(PpiGetDeviceIDs(0, 0, nullptr, nullptr, &count), VI_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(PpiGetDeviceIDs(0, -1, ids, flags, &count), VI_ERROR_USER_BUF);
    EXPECT_EQ(PpiGetDeviceIDs(0, 0, nullptr, nullptr, nullptr), VI_ERROR_USER_BUF);
}

TEST_F(PluginExports, AttributesAndTheirTable) {
    void* h = open();
    uint16_t value = 0xFFFF;
    struct Case {
        uint32_t attribute;
        int32_t get;
        uint16_t value;
        int32_t set;
    };
    const Case cases[] = {
        {VI_ATTR_DMA_ALLOW_EN, VI_SUCCESS, 0, VI_ERROR_ATTR_READONLY},
        {kAttrPxiAllowWriteCombine, VI_SUCCESS, 0, VI_ERROR_ATTR_READONLY},
        {VI_ATTR_MANF_ID, VI_SUCCESS, 0x1093, VI_ERROR_ATTR_READONLY},
        {VI_ATTR_MODEL_CODE, VI_SUCCESS, 0x7001, VI_ERROR_ATTR_READONLY},
        {0x3FFF0FFF, VI_ERROR_NSUP_ATTR, 0xFFFF, VI_ERROR_NSUP_ATTR},
    };
    for (const Case& c : cases) {
        value = 0xFFFF;
        EXPECT_EQ(PpiGetDeviceAttribute(h, c.attribute, &value), c.get) << std::hex << c.attribute;
        EXPECT_EQ(value, c.value) << std::hex << c.attribute;
        EXPECT_EQ(QvVisaSetDeviceAttribute(h, c.attribute, 1), c.set) << std::hex << c.attribute;
    }
    char name[256] = {};
    EXPECT_EQ(PpiGetDeviceAttribute(h, VI_ATTR_MANF_NAME, name), VI_SUCCESS);
    EXPECT_STREQ(name, "Corvane");
    EXPECT_EQ(PpiGetDeviceAttribute(h, VI_ATTR_MODEL_NAME, name), VI_ERROR_NSUP_ATTR);  // "Unknown"
    EXPECT_EQ(QvVisaSetDeviceAttribute(h, VI_ATTR_MANF_NAME, 0), VI_ERROR_ATTR_READONLY);

    // Without a subsystem vendor the primary ids stand.
    info.subsystemVendorId = 0;
    void* primary = nullptr;
    ASSERT_EQ(PpiOpen(0, 4, 0, 0, &primary), VI_SUCCESS);
    EXPECT_EQ(PpiGetDeviceAttribute(primary, VI_ATTR_MANF_ID, &value), VI_SUCCESS);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(PpiGetDeviceAttribute(primary, VI_ATTR_MODEL_CODE, &value), VI_SUCCESS);
    EXPECT_EQ(value, 0x5678);
}

// Memory-access blocks: at most 8 bytes travel inside the records, more are
// moved by the kernel straight between the block and the buffer.
TEST_F(PluginExports, MemoryAccessPicksItsCommandByLength) {
    uint8_t buffer[16] = {};
    struct Case {
        bool write;
        uint64_t length;
        uint32_t command;
    };
    const Case cases[] = {
        {false, 8, kPciCmdMemaccRead},
        {false, 9, kPciCmdMemaccMoveData},
        {true, 8, kPciCmdMemaccWrite},
        {true, 9, kPciCmdMemaccMoveData},
    };
    for (const Case& c : cases) {
        kernel.socket.sent.clear();
        EXPECT_EQ(
            c.write ? QvVisaMemaccWriteData(0x8000, c.length, buffer) : QvVisaMemaccReadData(0x8000, c.length, buffer),
            VI_SUCCESS);
        ASSERT_EQ(kernel.socket.commands(), std::vector<uint32_t>{c.command}) << c.write << " " << c.length;
        if (c.command == kPciCmdMemaccMoveData) {
            const auto m = RecordingSocket::request<tPciMemaccMoveRequest>(kernel.socket.sent[0]);
            EXPECT_EQ(+m.direction, c.write ? 0u : 1u);
            EXPECT_EQ(+m.length, c.length);
        }
    }
    failures[kPciCmdMemaccMemFree] = -50004;
    EXPECT_EQ(QvVisaMemaccMemFree(0x8000), VI_ERROR_INV_PARAMETER);
}

// The kernel holds an emergency handler while interrupts are enabled or the
// disarm attribute is on, and only then.
TEST_F(PluginExports, EmergencyDisarmFollowsTheAttributeAndTheInterrupts) {
    void* h = open();
    uint16_t on = 9;
    sentSince();
    EXPECT_EQ(QvVisaSetDeviceAttribute(h, kAttrPxiEmergencyDisarmEn, 0x10001), VI_SUCCESS);  // taken as 16 bits
    EXPECT_EQ(PpiGetDeviceAttribute(h, kAttrPxiEmergencyDisarmEn, &on), VI_SUCCESS);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(sentSince(), std::vector<uint32_t>{kPciCmdInstallEmergencyHandler});
    // Interrupts come and go without touching the requested handler.
    ASSERT_EQ(PpiEnableInterrupts(h, 4), VI_SUCCESS);
    ASSERT_EQ(PpiDisableAndAbortWaitInterrupt(h), VI_SUCCESS);
    for (uint32_t c : sentSince())
        EXPECT_TRUE(c != kPciCmdInstallEmergencyHandler && c != kPciCmdRemoveEmergencyHandler);
    EXPECT_EQ(QvVisaSetDeviceAttribute(h, kAttrPxiEmergencyDisarmEn, 0), VI_SUCCESS);
    EXPECT_EQ(sentSince(), std::vector<uint32_t>{kPciCmdRemoveEmergencyHandler});

    // Installed by the enabling; the attribute then answers the stored
    // result and leaves it to the disabling to remove it.
    ASSERT_EQ(PpiEnableInterrupts(h, 4), VI_SUCCESS);
    EXPECT_EQ(sentSince().front(), kPciCmdInstallEmergencyHandler);
    EXPECT_EQ(QvVisaSetDeviceAttribute(h, kAttrPxiEmergencyDisarmEn, 1), VI_SUCCESS);
    EXPECT_EQ(QvVisaSetDeviceAttribute(h, kAttrPxiEmergencyDisarmEn, 0), VI_SUCCESS);
    EXPECT_EQ(sentSince(), std::vector<uint32_t>{});
    ASSERT_EQ(PpiDisableAndAbortWaitInterrupt(h), VI_SUCCESS);
    EXPECT_EQ(sentSince(), (std::vector<uint32_t>{kPciCmdRemoveInterruptHandler, kPciCmdRemoveEmergencyHandler}));

    // A refused install is answered, translated, and not recorded as on.
    failures[kPciCmdInstallEmergencyHandler] = -50352;
    EXPECT_EQ(QvVisaSetDeviceAttribute(h, kAttrPxiEmergencyDisarmEn, 1), VI_ERROR_ALLOC);
    EXPECT_EQ(PpiGetDeviceAttribute(h, kAttrPxiEmergencyDisarmEn, &on), VI_SUCCESS);
    EXPECT_EQ(on, 0);
    failures.clear();

    // Closing removes a handler the attribute left installed.
    EXPECT_EQ(QvVisaSetDeviceAttribute(h, kAttrPxiEmergencyDisarmEn, 1), VI_SUCCESS);
    sentSince();
    EXPECT_EQ(PpiClose(h), VI_SUCCESS);
    EXPECT_EQ(sentSince(), (std::vector<uint32_t>{kPciCmdRemoveEmergencyHandler, kPciCmdInstrCloseDevice}));
}

// Memory that cannot be had: paluser's array new answers null and the
// exports report it (-50352 as VI_ERROR_ALLOC), leaving nothing behind.
TEST_F(PluginExports, ExhaustedMemoryIsReportedNotUsed) {
    // A reply buffer for INT32_MAX locations is more than paluser hands out.
    std::vector<uint64_t> ids(4);
    std::vector<uint16_t> flags(4);
    int32_t count = -1;
    EXPECT_EQ(PpiGetDeviceIDs(1, INT32_MAX, ids.data(), flags.data(), &count), VI_ERROR_ALLOC);
    EXPECT_EQ(count, -1);
    EXPECT_TRUE(kernel.socket.sent.empty());

    // No memory for the session.
    pluginSetAllocator([](size_t) -> void* { return nullptr; });
    void* h = reinterpret_cast<void*>(1);
    EXPECT_EQ(PpiOpen(0, kDevBus, kDevDevice, kDevFunction, &h), VI_ERROR_ALLOC);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(kernel.socket.sent.empty());
    EXPECT_EQ(PpiGetDeviceIDs(0, 4, ids.data(), nullptr, &count), VI_ERROR_ALLOC);

    // A session whose list cannot grow is closed again.
    pluginSetAllocator([](size_t size) -> void* {
        return size == sizeof(CPluginSession) ? new (tMemAllocationFlags(0)) uint8_t[size] : nullptr;
    });
    EXPECT_EQ(PpiOpen(0, kDevBus, kDevDevice, kDevFunction, &h), VI_ERROR_ALLOC);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(kernel.socket.commands(), (std::vector<uint32_t>{kPciCmdInstrOpenDevice, kPciCmdInstrCloseDevice}));

    // With memory again the plug-in works on.
    pluginSetAllocator(nullptr);
    h = open();
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(PpiClose(h), VI_SUCCESS);
}

// A first initialisation that cannot load the kernel extension stays the
// answer: later calls return it without trying again, even once the
// extension could be loaded.
TEST_F(PluginExports, AFailedFirstInitialisationStaysFailed) {
    sPluginInitCount.store(0);
    g_pPciSocket = nullptr;
    EXPECT_EQ(PpiInitializePlugin(), VI_ERROR_LIBRARY_NFOUND);
    EXPECT_FALSE(CPciInstrRsrc::IsPciKernelLoaded());
    kernelhost::installBundle("VisaPciKern", VISAPCIKERN_MODULE);
    EXPECT_EQ(PpiInitializePlugin(), VI_ERROR_LIBRARY_NFOUND);
    EXPECT_EQ(sPluginInitCount.load(), 0);
    EXPECT_FALSE(CPciInstrRsrc::IsPciKernelLoaded());
    // The extension loads now: only the plug-in's sticky status refused it.
    EXPECT_EQ(CPciInstrRsrc::LoadPciKernel(), VI_SUCCESS);
    CPciInstrRsrc::UnloadPciKernel();
    sPluginInitStatus = VI_SUCCESS;

    // A working first initialisation is counted; the last finalisation
    // unloads the library.
    ASSERT_EQ(PpiInitializePlugin(), VI_SUCCESS);
    EXPECT_TRUE(CPciInstrRsrc::IsPciKernelLoaded());
    EXPECT_EQ(PpiInitializePlugin(), VI_SUCCESS);
    EXPECT_EQ(sPluginInitCount.load(), 2);
    EXPECT_EQ(PpiFinalizePlugin(), VI_SUCCESS);
    EXPECT_TRUE(CPciInstrRsrc::IsPciKernelLoaded());
    EXPECT_EQ(PpiFinalizePlugin(), VI_SUCCESS);
    EXPECT_FALSE(CPciInstrRsrc::IsPciKernelLoaded());
    EXPECT_EQ(PpiFinalizePlugin(), VI_ERROR_INV_SETUP);
}

}  // namespace
}  // namespace pxiplugintest
