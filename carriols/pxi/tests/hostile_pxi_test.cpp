// Bad input end to end, through the installed system into the real device
// plug-in and the kernel host (started on demand): hostile files in the INF
// folder, register offsets and widths at and past a BAR's end, and counts
// whose byte length wraps. Every case answers a status; nothing crashes or
// hangs.
#include <visa.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostile_fixture.h"

namespace hostilepxi {
namespace {

constexpr ViAttr kAttrEmergencyDisarm = 0x3FFF820F;

// Device numbers (and device ids) of the boards, one INF case each.
enum : unsigned {
    kCutLine = 1,
    kAbsurdCount = 2,
    kMissingPair = 3,
    kOverlongText = 4,
    kRefusedProgram = 5,
    kOffsetPastEnd = 6,
    kValid = 7,
    kRefusedDisarm = 8,
    kNoRecord = 9,
    kRangeBoard = 12,
};

std::string hostileInfFiles() {
    std::string valid = infLine(kValid, "numIsThisMineEntries", ",0x00010001,1") +
                        infText(kValid, "IsThisMine0", "N32 BAR0 0 0FFFFFFFF 0") +
                        infText(kValid, "HowToSquelch0", "W32 BAR0 0 0") +
                        infText(kValid, "EmergencyDisarm", "W32 BAR0 4 0");
    // Texts the cache keeps but the kernel extension refuses: an unknown
    // operation, a space no board has, and registers at and past BAR0's end.
    std::string refused = infText(kRefusedProgram, "IsThisMine", "Q32 BAR0 0 0") +
                          infText(kRefusedProgram, "HowToSquelch", "W32 BAR9 0 0") +
                          infText(kOffsetPastEnd, "IsThisMine", "R32 BAR0 0FFC") +
                          infText(kOffsetPastEnd, "HowToSquelch", "W32 BAR0 1000 0") +
                          infText(kRefusedDisarm, "IsThisMine", "R32 BAR0 0") +
                          infText(kRefusedDisarm, "EmergencyDisarm", "W64 BAR0 0FFC 0");
    // Declared counts that do not match the texts, and a missing pair.
    std::string counts = infLine(kAbsurdCount, "numIsThisMineEntries", ",0x00010001,65535") +
                         infText(kAbsurdCount, "IsThisMine0", "R32 BAR0 0") +
                         infLine(kMissingPair, "numIsThisMineEntries", ",0x00010001,3") +
                         infText(kMissingPair, "IsThisMine0", "R32 BAR0 0") +
                         infText(kMissingPair, "IsThisMine2", "R32 BAR0 8");
    // A text of 1024 characters (read as pieces of a long line).
    std::string overlong = infLine(kOverlongText, "numIsThisMineEntries", ",0x00010001,1") +
                           infText(kOverlongText, "IsThisMine0", "R32 BAR0 0" + std::string(1014, ' '));
    return "[Valid]\n" + valid + "[Refused]\n" + refused + "[Counts]\n" + counts + "[Overlong]\n" + overlong;
}

class HostilePxi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kernelhost::SimMachine m;
        for (unsigned d : {kCutLine, kAbsurdCount, kMissingPair, kOverlongText, kRefusedProgram, kOffsetPastEnd, kValid,
                           kRefusedDisarm, kNoRecord})
            m.pci.push_back(board(d, d));
        m.pci.push_back(board(kRangeBoard, kRangeBoard, 1 << 20));
        ASSERT_TRUE(installPxiSystem(m));

        ASSERT_TRUE(writeInf("hostile.inf", hostileInfFiles()));
        // Lines cut short: in the key, in a text, and the file's last line.
        const std::string full = infText(kCutLine, "IsThisMine0", "R32 BAR0 0");
        ASSERT_TRUE(writeInf("cut.inf", infLine(kCutLine, "numIsThisMineEntries", ",0x00010001,1") +
                                            full.substr(0, 30) + "\n" + full.substr(0, full.size() - 6) + "\n" +
                                            full.substr(0, full.size() - 3)));
        // Binary junk: every byte value, NULs inside lines, a 1 MiB line.
        std::string junk;
        for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
        junk += std::string(1 << 20, 'H') + "\n" + std::string(3, '\0') + infText(kCutLine, "IsThisMine0", "R32");
        ASSERT_TRUE(writeInf("junk.inf", junk));
        // Entries that are no readable file: a FIFO with no writer, a
        // folder, a link to nowhere and a character device that never ends.
        const std::string folder = kInfFolder;
        ASSERT_EQ(mkfifo((folder + "/fifo.inf").c_str(), 0644), 0);
        ASSERT_EQ(mkdir((folder + "/folder.inf").c_str(), 0755), 0);
        ASSERT_EQ(symlink("/nonexistent/x.inf", (folder + "/dangling.inf").c_str()), 0);
        ASSERT_EQ(symlink("/dev/zero", (folder + "/zero.inf").c_str()), 0);
    }
    void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&m_rm), VI_SUCCESS); }
    void TearDown() override { EXPECT_EQ(viClose(m_rm), VI_SUCCESS); }

    ViSession open(unsigned device) {
        ViSession vi = VI_NULL;
        const std::string name = "PXI0::2-" + std::to_string(device) + "::INSTR";
        EXPECT_EQ(viOpen(m_rm, name.c_str(), VI_NULL, 0, &vi), VI_SUCCESS) << name;
        keepPluginLoaded();
        return vi;
    }

    ViSession m_rm = VI_NULL;
};

// Interrupts and emergency disarm of each board, with the programs the INF
// folder's hostile files left it: no valid record gives VI_ERROR_INV_SETUP,
// programs the kernel extension refuses give an error and leave no handler
// behind (a second try fails the same way).
TEST_F(HostilePxi, InfFilesGiveStatusesNeverACrashOrAHang) {
    struct Case {
        unsigned device;
        ViStatus enable;  // VI_QUEUE enable, VI_SUCCESS or an error
        ViStatus disarm;  // the emergency disarm attribute set to 1
        bool anyError;    // the enable's error is the kernel's, translated
    } cases[] = {
        {kCutLine, VI_ERROR_INV_SETUP, VI_ERROR_INV_SETUP, false},
        {kAbsurdCount, VI_ERROR_INV_SETUP, VI_ERROR_INV_SETUP, false},
        {kMissingPair, VI_ERROR_INV_SETUP, VI_ERROR_INV_SETUP, false},
        {kOverlongText, VI_ERROR_INV_SETUP, VI_ERROR_INV_SETUP, false},
        {kNoRecord, VI_ERROR_INV_SETUP, VI_ERROR_INV_SETUP, false},
        {kRefusedProgram, VI_ERROR_SYSTEM_ERROR, VI_SUCCESS, true},
        {kOffsetPastEnd, VI_ERROR_SYSTEM_ERROR, VI_SUCCESS, true},
        {kRefusedDisarm, VI_SUCCESS, VI_ERROR_SYSTEM_ERROR, true},
        {kValid, VI_SUCCESS, VI_SUCCESS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const ViSession vi = open(c.device);
        const ViStatus enabled = viEnableEvent(vi, VI_EVENT_PXI_INTR, VI_QUEUE, VI_NULL);
        if (c.enable == VI_SUCCESS) {
            EXPECT_EQ(enabled, VI_SUCCESS);
            EXPECT_EQ(viDisableEvent(vi, VI_EVENT_PXI_INTR, VI_QUEUE), VI_SUCCESS);
        } else if (c.anyError) {
            EXPECT_LT(enabled, VI_SUCCESS);
            EXPECT_EQ(viEnableEvent(vi, VI_EVENT_PXI_INTR, VI_QUEUE, VI_NULL), enabled);
        } else {
            EXPECT_EQ(enabled, c.enable);
        }
        const ViStatus disarm = viSetAttribute(vi, kAttrEmergencyDisarm, 1);
        if (c.disarm == VI_SUCCESS || !c.anyError) {
            EXPECT_EQ(disarm, c.disarm);
        } else {
            EXPECT_LT(disarm, VI_SUCCESS);
        }
        EXPECT_EQ(viSetAttribute(vi, kAttrEmergencyDisarm, 0), VI_SUCCESS);
        EXPECT_EQ(viClose(vi), VI_SUCCESS);
    }
}

// Register access at and past the end of BAR0 (4 KiB) and BAR1 (1 MiB), of
// absent BARs and of configuration space, through the kernel's commands;
// counts whose byte length wraps; windows that leave a BAR.
TEST_F(HostilePxi, RangesAndWrappingCountsAreRefusedWithTheirStatus) {
    const ViSession vi = open(kRangeBoard);
    ASSERT_NE(vi, VI_NULL);
    struct Access {
        ViUInt16 space;
        ViBusAddress64 offset;
        ViUInt16 width;
        ViBusSize count;
        ViUInt16 increment;
        ViStatus status;
    } cases[] = {
        {VI_PXI_BAR0_SPACE, 4092, 4, 1, 1, VI_SUCCESS},
        {VI_PXI_BAR0_SPACE, 4088, 8, 1, 1, VI_SUCCESS},
        {VI_PXI_BAR0_SPACE, 4096, 4, 1, 1, VI_ERROR_INV_OFFSET},
        {VI_PXI_BAR0_SPACE, 4094, 4, 1, 1, VI_ERROR_NSUP_ALIGN_OFFSET},
        {VI_PXI_BAR0_SPACE, 4092, 8, 1, 1, VI_ERROR_NSUP_ALIGN_OFFSET},
        {VI_PXI_BAR0_SPACE, 4092, 4, 2, 1, VI_ERROR_INV_LENGTH},
        {VI_PXI_BAR0_SPACE, 4088, 1, 8, 1, VI_SUCCESS},  // inside the records
        {VI_PXI_BAR0_SPACE, 4088, 1, 9, 1, VI_ERROR_INV_LENGTH},
        {VI_PXI_BAR0_SPACE, 4092, 4, 1000, 0, VI_SUCCESS},  // one address
        {VI_PXI_BAR1_SPACE, (1 << 20) - 4, 4, 1, 1, VI_SUCCESS},
        {VI_PXI_BAR1_SPACE, 1 << 20, 4, 1, 1, VI_ERROR_INV_OFFSET},
        {VI_PXI_BAR1_SPACE, 0, 4, (1 << 18) + 1, 1, VI_ERROR_INV_LENGTH},
        // Byte lengths that wrap to 4 and to 0, an end that wraps.
        {VI_PXI_BAR1_SPACE, 0, 4, 0x4000000000000001ull, 1, VI_ERROR_INV_LENGTH},
        {VI_PXI_BAR1_SPACE, 0, 4, 0x4000000000000000ull, 1, VI_ERROR_INV_LENGTH},
        {VI_PXI_BAR1_SPACE, 0, 2, 0x8000000000000000ull, 1, VI_ERROR_INV_LENGTH},
        {VI_PXI_BAR1_SPACE, 0xFFFFFFFFFFFFFFFCull, 4, 2, 1, VI_ERROR_INV_LENGTH},
        {VI_PXI_BAR1_SPACE, 0xFFFFFFFFFFFFFFF8ull, 8, 1, 1, VI_ERROR_INV_OFFSET},
        {VI_PXI_BAR2_SPACE, 0, 4, 1, 1, VI_ERROR_INV_SPACE},
        {VI_PXI_CFG_SPACE, 252, 4, 1, 1, VI_SUCCESS},
        {VI_PXI_CFG_SPACE, 256, 4, 1, 1, VI_ERROR_INV_OFFSET},
    };
    for (const Access& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.space << " " << c.offset << " w" << c.width << " x" << c.count << " i" << c.increment);
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SRC_INCREMENT, c.increment), VI_SUCCESS);
        // Only cases that succeed move data: their buffer is as large.
        std::vector<uint8_t> data(c.status == VI_SUCCESS ? c.width * c.count : 16);
        void* p = data.data();
        ViStatus st;
        switch (c.width) {
            case 1:
                st = viMoveIn8Ex(vi, c.space, c.offset, c.count, static_cast<ViUInt8*>(p));
                break;
            case 2:
                st = viMoveIn16Ex(vi, c.space, c.offset, c.count, static_cast<ViUInt16*>(p));
                break;
            case 4:
                st = viMoveIn32Ex(vi, c.space, c.offset, c.count, static_cast<ViUInt32*>(p));
                break;
            default:
                st = viMoveIn64Ex(vi, c.space, c.offset, c.count, static_cast<ViUInt64*>(p));
                break;
        }
        EXPECT_EQ(st, c.status);
        if (c.count == 1) {
            ViUInt32 v32 = 0;
            ViUInt64 v64 = 0;
            if (c.width == 4) {
                EXPECT_EQ(viIn32Ex(vi, c.space, c.offset, &v32), c.status);
            } else if (c.width == 8) {
                EXPECT_EQ(viIn64Ex(vi, c.space, c.offset, &v64), c.status);
            }
        }
    }
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SRC_INCREMENT, 1), VI_SUCCESS);
    ViUInt32 ids = 0;
    ASSERT_EQ(viIn32(vi, VI_PXI_CFG_SPACE, 0, &ids), VI_SUCCESS);
    EXPECT_EQ(ids, (ViUInt32{kRangeBoard} << 16) | 0x1234u);

    // Windows: past the end, a size that wraps, none, an absent BAR; the
    // whole BAR maps and its last word reads through the mapping.
    struct Window {
        ViUInt16 space;
        ViBusAddress64 offset;
        ViBusSize size;
        ViStatus status;
    } windows[] = {
        {VI_PXI_BAR1_SPACE, 1 << 20, 4, VI_ERROR_INV_OFFSET},
        {VI_PXI_BAR1_SPACE, (1 << 20) - 4, 8, VI_ERROR_INV_LENGTH},
        {VI_PXI_BAR1_SPACE, 16, ~0ull, VI_ERROR_INV_LENGTH},
        {VI_PXI_BAR1_SPACE, 16, 0, VI_ERROR_INV_SIZE},
        {VI_PXI_BAR2_SPACE, 0, 4096, VI_ERROR_INV_SPACE},
    };
    for (const Window& w : windows) {
        SCOPED_TRACE(::testing::Message() << w.space << " " << w.offset << " " << w.size);
        ViAddr address = nullptr;
        EXPECT_EQ(viMapAddressEx(vi, w.space, w.offset, w.size, VI_FALSE, VI_NULL, &address), w.status);
        EXPECT_EQ(address, nullptr);
    }
    ASSERT_EQ(viOut32(vi, VI_PXI_BAR1_SPACE, (1 << 20) - 4, 0xA5A55A5A), VI_SUCCESS);
    ViAddr window = nullptr;
    ASSERT_EQ(viMapAddress(vi, VI_PXI_BAR1_SPACE, 0, 1 << 20, VI_FALSE, VI_NULL, &window), VI_SUCCESS);
    ViUInt32 last = 0;
    viPeek32(vi, static_cast<char*>(window) + (1 << 20) - 4, &last);
    EXPECT_EQ(last, 0xA5A55A5Au);
    EXPECT_EQ(viUnmapAddress(vi), VI_SUCCESS);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

}  // namespace
}  // namespace hostilepxi
