// Spaces, mapping and block transfers of a plug-in session: which space a
// call reaches, the range, width and alignment checks (counts whose byte
// size passes 64 bits included), and which command carries the data.
#include "plugin_device_fixture.h"

namespace pxiplugintest {
namespace {

using PluginTransfers = PluginDeviceTest;

// Space 6 is refused by PpiGetSpaceInfo and PpiMapMemory but accepted by PpiBlockRead, so
// configuration space can only be reached through transfers.
TEST_F(PluginTransfers, SpaceSixIsConfigurationSpaceOnlyForTransfers) {
    void* h = open();
    int16_t type = -1;
    uint64_t base = 0, size = 0;
    ASSERT_EQ(PpiGetSpaceInfo(h, 0, &type, &base, &size), VI_SUCCESS);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(base, 0xF0000000u);
    EXPECT_EQ(size, kDevBar0Size);
    ASSERT_EQ(PpiGetSpaceInfo(h, 5, &type, &base, &size), VI_SUCCESS);
    EXPECT_EQ(type, 0) << "an absent BAR";
    EXPECT_EQ(PpiGetSpaceInfo(h, 6, &type, &base, &size), VI_ERROR_INV_SPACE);
    void* address = nullptr;
    EXPECT_EQ(PpiMapMemory(h, 6, 0, 4, &address), VI_ERROR_INV_SPACE);

    uint32_t word = 0;
    ASSERT_EQ(PpiBlockRead(h, 0, 6, 0x40, 4, 1, &word, 1, 0), VI_SUCCESS);
    const auto read = RecordingSocket::request<tPciInstrReadRequest>(*last(kPciCmdInstrRead));
    // Configuration space goes to the kernel as space 0. BAR spaces go as their index plus one, as
    // the map request and the inline transfer checks below show.
    EXPECT_EQ(+read.space, 0u);
    EXPECT_EQ(+read.offset, 0x40u);
    // The fixture's reply bytes, read as a little-endian 32-bit word, must land in the caller's
    // buffer unchanged.
    EXPECT_EQ(word, 0x44332211u) << "the reply's data reach the caller";
}

TEST_F(PluginTransfers, MapsOneWindowAtATime) {
    void* h = open();
    void* address = nullptr;
    struct Case {
        PpiSpace space;
        uint64_t offset, size;
        int32_t want;
    };
    // Spaces 1 (I/O) and 2 (absent) cannot be mapped. A size of UINT64_MAX fails as a size before
    // the range is tried. An offset equal to the BAR size is already outside it. A window of 8
    // bytes from four bytes before the end runs 4 bytes past it.
    const Case refused[] = {
        {1, 0, 16, VI_ERROR_INV_SPACE},  // I/O
        {2, 0, 16, VI_ERROR_INV_SPACE},  // absent
        {0, 16, UINT64_MAX, VI_ERROR_INV_SIZE},
        {0, kDevBar0Size, 1, VI_ERROR_INV_OFFSET},
        {0, kDevBar0Size - 4, 8, VI_ERROR_INV_LENGTH},
    };
    for (const Case& c : refused)
        EXPECT_EQ(PpiMapMemory(h, c.space, c.offset, c.size, &address), c.want) << c.space << " " << c.offset;
    // None of the refused cases may reach the kernel.
    EXPECT_EQ(last(kPciCmdInstrMapAddress), nullptr);

    ASSERT_EQ(PpiMapMemory(h, 0, 0, kDevBar0Size, &address), VI_SUCCESS);
    EXPECT_EQ(address, reinterpret_cast<void*>(kDevMappedAddress));
    const auto map = RecordingSocket::request<tPciInstrMapRequest>(*last(kPciCmdInstrMapAddress));
    // BAR0 goes out as kernel space 1, and the session handle serves as the cookie that ties the
    // mapping to the session.
    EXPECT_EQ(+map.space, 1u);
    EXPECT_EQ(+map.cookie, reinterpret_cast<uint64_t>(h));
    void* again = nullptr;
    // Only one window per session: a second map is refused while one is mapped, and unmapping
    // needs the exact mapped address, not one inside the window.
    EXPECT_EQ(PpiMapMemory(h, 0, 0, 16, &again), VI_ERROR_WINDOW_MAPPED);
    EXPECT_EQ(PpiUnmapMemory(h, static_cast<uint8_t*>(address) + 4), VI_ERROR_INV_PARAMETER);
    EXPECT_EQ(PpiUnmapMemory(h, address), VI_SUCCESS);
    EXPECT_EQ(+RecordingSocket::request<tPciCookieRequest>(*last(kPciCmdInstrUnmapAddress)).cookie,
              reinterpret_cast<uint64_t>(h));
    EXPECT_EQ(PpiUnmapMemory(h, address), VI_ERROR_WINDOW_NMAPPED);

    // A mapping the kernel refuses leaves the session unmapped.
    failures[kPciCmdInstrMapAddress] = -50352;
    // Kernel code -50352 comes back as VI_ERROR_ALLOC through the platform-status map, and the out
    // address is set back to null.
    EXPECT_EQ(PpiMapMemory(h, 0, 0, 16, &address), VI_ERROR_ALLOC);
    EXPECT_EQ(address, nullptr);
    failures.clear();
    ASSERT_EQ(PpiMapMemory(h, 0, 0, 16, &address), VI_SUCCESS);
    // Closing unmaps what is still mapped, then closes the device.
    sentSince();
    EXPECT_EQ(PpiClose(h), VI_SUCCESS);
    // Close must unmap the still-mapped window before it closes the device.
    EXPECT_EQ(sentSince(), (std::vector<uint32_t>{kPciCmdInstrUnmapAddress, kPciCmdInstrCloseDevice}));
}

TEST_F(PluginTransfers, RangeWidthAndAlignmentDecideTheCommand) {
    void* h = open();
    constexpr uint32_t kNone = 0;
    struct Case {
        const char* what;
        bool write;
        PpiSpace space;
        uint64_t offset;
        uint32_t width;
        uint16_t increment;
        uint64_t count;
        int32_t want;
        uint32_t command;
    };
    // Inline read or write carries up to 8 bytes, and 9 bytes switch to a move. With increment 0
    // every unit hits one address, so 1000 units at the BAR's last 4 bytes stay in range. The wrap
    // case starts 8 bytes below 2^64 and needs 16 bytes.
    const Case cases[] = {
        {"one register", false, 0, 0, 4, 1, 1, VI_SUCCESS, kPciCmdInstrRead},
        {"8 x 1 byte inline", false, 0, 0, 1, 1, 8, VI_SUCCESS, kPciCmdInstrRead},
        {"9 x 1 byte moved", false, 0, 0, 1, 1, 9, VI_SUCCESS, kPciCmdInstrMoveData},
        {"8 x 1 byte written inline", true, 0, 0, 1, 1, 8, VI_SUCCESS, kPciCmdInstrWrite},
        {"9 x 1 byte written moved", true, 0, 0, 1, 1, 9, VI_SUCCESS, kPciCmdInstrMoveData},
        {"I/O BAR", false, 1, 0, 2, 1, 1, VI_SUCCESS, kPciCmdInstrRead},
        {"1000 units at one address, the BAR's last 4 bytes", false, 0, kDevBar0Size - 4, 4, 0, 1000, VI_SUCCESS,
         kPciCmdInstrMoveData},
        {"last 8 bytes", false, 0, kDevBar0Size - 8, 4, 1, 2, VI_SUCCESS, kPciCmdInstrRead},
        {"one unit past the end", false, 0, kDevBar0Size - 4, 4, 1, 2, VI_ERROR_INV_LENGTH, kNone},
        {"offset at the end", false, 0, kDevBar0Size, 4, 0, 1, VI_ERROR_INV_OFFSET, kNone},
        {"misaligned", false, 0, 2, 4, 1, 1, VI_ERROR_NSUP_ALIGN_OFFSET, kNone},
        {"width 3", false, 0, 0, 3, 1, 1, VI_ERROR_INV_SIZE, kNone},
        {"width 16", true, 0, 0, 16, 1, 1, VI_ERROR_INV_SIZE, kNone},
        {"absent BAR", false, 2, 0, 4, 1, 1, VI_ERROR_INV_SPACE, kNone},
        {"range wraps", false, 0, 0xFFFFFFFFFFFFFFF8, 8, 1, 2, VI_ERROR_INV_LENGTH, kNone},
        // count x width past 64 bits: 2^61 + 1 units of 8 bytes would look
        // like 8 bytes, and any count at one address like one unit.
        {"byte size wraps to 8", false, 0, 0, 8, 1, (uint64_t{1} << 61) + 1, VI_ERROR_INV_LENGTH, kNone},
        {"byte size wraps, one address", true, 0, 0, 4, 0, UINT64_MAX / 2, VI_ERROR_INV_LENGTH, kNone},
    };
    // 8192 bytes covers the largest accepted case, 1000 units of 4 bytes, which is 4000 bytes.
    std::vector<uint8_t> buffer(8192);
    for (const Case& c : cases) {
        // The recording is cleared so that each case's commands are judged on their own.
        kernel.socket.sent.clear();
        const int32_t got =
            c.write ? PpiBlockWrite(h, 2, c.space, c.offset, c.width, c.increment, buffer.data(), c.count, 0x5A)
                    : PpiBlockRead(h, 1, c.space, c.offset, c.width, c.increment, buffer.data(), c.count, 0x5A);
        EXPECT_EQ(got, c.want) << c.what;
        if (c.command == kNone) {
            // A rejected call must send no command at all.
            EXPECT_TRUE(kernel.socket.sent.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(kernel.socket.commands(), std::vector<uint32_t>{c.command}) << c.what;
        if (c.command == kPciCmdInstrMoveData) {
            const auto m = RecordingSocket::request<tPciInstrMoveRequest>(kernel.socket.sent[0]);
            // The move request carries direction 0 for a write and 1 for a read, and passes the
            // caller's buffer address and the transfer flags through as they are.
            EXPECT_EQ(+m.direction, c.write ? 0u : 1u) << c.what;
            EXPECT_EQ(+m.count, c.count) << c.what;
            EXPECT_EQ(+m.increment, c.increment) << c.what;
            EXPECT_EQ(+m.unused, 0x5Au) << c.what << ": transfer flags";
            EXPECT_EQ(+m.buffer, reinterpret_cast<uint64_t>(buffer.data())) << c.what;
        } else {
            const auto r = RecordingSocket::request<tPciInstrReadRequest>(kernel.socket.sent[0]);
            EXPECT_EQ(+r.space, c.space + 1) << c.what;
            // Only the total byte count is compared, so the inline request may carry the bytes in
            // units other than the caller's width.
            EXPECT_EQ(+r.width * r.count, c.width * c.count) << c.what;
            EXPECT_EQ(+r.increment, c.increment) << c.what;
        }
    }

    // A kernel failure comes back translated.
    failures[kPciCmdInstrMoveData] = -50008;
    // 16 units of 4 bytes need a move, and the move's kernel failure -50008 comes back as
    // VI_ERROR_INV_LENGTH.
    EXPECT_EQ(PpiBlockRead(h, 0, 0, 0, 4, 1, buffer.data(), 16, 0), VI_ERROR_INV_LENGTH);
}

}  // namespace
}  // namespace pxiplugintest
