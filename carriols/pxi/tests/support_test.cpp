// Support library (status, semaphore, platform-status map), the INF cache
// over fixture files, and the PXI resource-string parser.
#include "PxiParser.h"

#include <qv/carriols/pxi/qvapal/Sync.h>
#include <qv/carriols/pxi/inf/InfParser.h>

#include <visa.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace nQVAPALS100;
using qvvisa::services::CInfParser;
using qvvisa::services::tPxiParser;
using qvvisa::services::tPxiParseResult;

// A zero code leaves the status alone and returns false. A positive warning is stored, but a later
// negative code replaces it. Once a negative code is held, every further call returns false and
// keeps that first error's code, component and line: here -1, "QvViPxi" and 42.
TEST(PxiStatus, FirstErrorWinsAndRecordsWhere) {
    tStatus s;
    EXPECT_FALSE(nQVAPALS100_setStatusCode(&s, 0, "c", "f", 1));
    EXPECT_TRUE(nQVAPALS100_setStatusCode(&s, 5, "c", "f", 1));
    EXPECT_TRUE(nQVAPALS100_setStatusCode(&s, -1, "QvViPxi", "/src/a.cpp", 42));
    EXPECT_FALSE(nQVAPALS100_setStatusCode(&s, 7, "x", "y", 2));
    EXPECT_FALSE(nQVAPALS100_setStatusCode(&s, -2, "x", "y", 2));
    EXPECT_EQ(s.code, -1);
    EXPECT_STREQ(s.component, "QvViPxi");
    EXPECT_EQ(s.line, 42u);

    // Over-long texts are cut to fit. The component keeps its first 9 characters. The
    // 122-character file name is squeezed into 100 by keeping its first 49 and last 49 characters
    // around a ".." marker, so the marker sits at indices 49-50 and the closing 'T' at index 99.
    const std::string path(120, 'p');
    tStatus t;
    nQVAPALS100_setStatusCode(&t, -3, "LongComponentName", (std::string("H") + path + "T").c_str(), 1);
    EXPECT_EQ(std::string(t.component), "LongCompo");
    EXPECT_EQ(std::strlen(t.file), 100u);
    EXPECT_EQ(std::string(t.file).substr(48, 5), "p..pp");
    EXPECT_EQ(t.file[99], 'T');

    tStatus copy;
    // Assigning copies the error held in s, including its file text, into an empty status and
    // reports true.
    EXPECT_TRUE(nQVAPALS100_assignStatus(&copy, &s));
    EXPECT_EQ(copy.code, -1);
    EXPECT_STREQ(copy.file, "/src/a.cpp");

    char text[512];
    // toString returns the number of characters written. The dump has one line per field and a
    // stack trace of a single zero address. A 20-byte buffer cannot hold it, so that call returns
    // -1 instead of a cut text.
    const int n = s.toString(text, sizeof text);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(text, n),
              "\ntStatus contents:\n\tcode = -1\n\tcomponent name = QvViPxi\n\tfile name: /src/a.cpp\n"
              "\tline number = 42\n\tstack trace:\n\t\t0x0000000000000000\n");
    EXPECT_EQ(s.toString(text, 20), -1);

    tStatus* heap = nQVAPALS100_createStatus();
    ASSERT_NE(heap, nullptr);
    // The size field of a status from createStatus reads 208. It is released through
    // destroyStatus, not delete.
    EXPECT_EQ(heap->size, 208u);
    nQVAPALS100_destroyStatus(heap);
}

TEST(PxiSemaphore, TimesOutWithLibraryStatus) {
    tStatus st;
    // The semaphore starts with a count of 0, so the first acquire with timeout 0 fails at once
    // and stores -52007 in st.
    nQVAPAL000::tSemaphore sem(0, st);
    ASSERT_EQ(st.code, 0);
    EXPECT_FALSE(sem.acquireWithStatus(0, nQVAPAL000::kWaitNormal, st));
    EXPECT_EQ(st.code, -52007);
    // An error already held: no wait at all.
    sem.release();
    // st already holds -52007, so this call returns false without waiting or taking the count that
    // release added. The fresh status below then takes that count, and its next wait times out
    // with -52007.
    EXPECT_FALSE(sem.acquireWithStatus(0, nQVAPAL000::kWaitNormal, st));
    tStatus fresh;
    EXPECT_TRUE(sem.acquireWithStatus(20, nQVAPAL000::kWaitNormal, fresh));
    EXPECT_FALSE(sem.acquireWithStatus(20, nQVAPAL000::kWaitNormal, fresh));
    EXPECT_EQ(fresh.code, -52007);

    tStatus named;
    // In this build, opening a semaphore by name reports -52002 through its status.
    nQVAPAL000::tSemaphore byName(0, "name", nQVAPAL000::kOpenOrCreate, named);
    EXPECT_EQ(named.code, -52002);
    tStatus failed;
    nQVAPALS100_setStatusCode(&failed, -9, "c", "f", 1);
    // A mutex built with a status that already holds an error is not created.
    nQVAPAL000::tMutex m(failed);
    EXPECT_FALSE(m.created());
}

// Only the platform band is translated. Zero, a VISA code and the neighbours -49999 and -55000
// come back unchanged, while codes from -50000 to -54999 are looked up in the table.
TEST(PxiStatusMap, MapsPlatformCodesOnly) {
    EXPECT_EQ(palStatusMapLookup(-50351), VI_ERROR_NSUP_ALIGN_OFFSET);
    EXPECT_EQ(palStatusMapLookup(-50550), VI_ERROR_TMO);
    EXPECT_EQ(palStatusMapLookup(-50000), VI_ERROR_INV_PARAMETER);
    EXPECT_EQ(palStatusMapLookup(-50265), VI_ERROR_INV_SETUP);
    EXPECT_EQ(palStatusMapLookup(VI_ERROR_RSRC_NFOUND), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(palStatusMapLookup(0), 0);
    EXPECT_EQ(palStatusMapLookup(-49999), -49999);
    EXPECT_EQ(palStatusMapLookup(-55000), -55000);
    // A platform code the table lacks is a failure, never success.
    EXPECT_EQ(palStatusMapLookup(-50019), VI_ERROR_SYSTEM_ERROR);
    EXPECT_EQ(palStatusMapLookup(-54999), VI_ERROR_SYSTEM_ERROR);
    // A warning-signed platform code maps to the positive form.
    EXPECT_EQ(palStatusMapLookup(50351), -VI_ERROR_NSUP_ALIGN_OFFSET);
}

// ---------------------------------------------------------------- INF cache

class InfCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name carries the process id, so test processes running at the same time use
        // separate folders. Removing it first keeps leftovers of an aborted run out of the scan.
        m_dir = std::filesystem::temp_directory_path() / ("pxiinf" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the cache scans the folder.
    void write(const std::string& name, const std::string& text) { std::ofstream(m_dir / name) << text; }
    // Builds one registry-style line: HKLM, the quoted key path ending in the hexadecimal id key,
    // the quoted value name, then the raw value.
    static std::string line(const std::string& key, const std::string& name, const std::string& value) {
        return "HKLM, \"SOFTWARE\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\" + key + "\", \"" + name + "\", " +
               value + "\n";
    }
    // A text value is written as type 0 followed by the quoted string.
    static std::string text(const std::string& v) { return "0, \"" + v + "\""; }
    std::filesystem::path m_dir;
};

// An 8-digit key gives vendor and device with both subsystem ids 0. A 16-digit key adds subsystem
// vendor and device. The hex digits may be in either case, as "1093c4c4..." shows.
TEST_F(InfCache, ReadsRecordsByTheirFourIds) {
    write("a.inf", "; comment\n[Section]\n" + line("1093C4C4", "IsThisMine", text("R32 0 == 1")) +
                       line("1093c4c41093ABCD", "numIsThisMineEntries", "0x00010001, 3") +
                       line("1093c4c41093ABCD", "IsThisMine0", text("m0")) +
                       line("1093c4c41093ABCD", "IsThisMine1", text("m1")) +
                       line("1093c4c41093ABCD", "IsThisMine2", text("m2")) +
                       line("1093c4c41093ABCD", "HowToSquelch", text("sq")) +
                       line("1093c4c41093ABCD", "EmergencyDisarm", text("disarm")) +
                       // Pair 1 before pair 0: ignored, one pair stays.
                       line("11112222", "IsThisMine1", text("late")) + line("11112222", "IsThisMine0", text("x")) +
                       // Two pairs and no count: invalid.
                       line("33334444", "IsThisMine0", text("a")) + line("33334444", "IsThisMine1", text("b")) +
                       // Malformed lines: lower-case HKLM, another case in the key, a 1024-character value.
                       "hklm, \"SOFTWARE\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\55556666\", \"IsThisMine\", "
                       "0, \"v\"\n" +
                       "HKLM, \"software\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\55556666\", \"IsThisMine\", "
                       "0, \"v\"\n" +
                       line("77778888", "EmergencyDisarm", text(std::string(1024, 'z'))) +
                       line("9999AAAA", "EmergencyDisarm", text(std::string(900, 'y'))));
    write("b.inf", line("1093C4C4", "IsThisMine", text("second file")));
    write("skip.INF", line("BBBBCCCC", "EmergencyDisarm", text("wrong case")));
    CInfParser cache(m_dir.string());
    ASSERT_EQ(cache.ScanInfFilesIfNeeded(), VI_SUCCESS);

    const auto* primary = cache.Find(0x1093, 0xC4C4, 0, 0);
    ASSERT_NE(primary, nullptr);
    // A lone IsThisMine without a count gives one entry, a HowToSquelch list padded to that one
    // entry, and an occupied slot count defaulting to 1.
    EXPECT_EQ(primary->numIsThisMineEntries, 1u);
    EXPECT_EQ(primary->howToSquelch.size(), 1u);
    EXPECT_EQ(primary->pxieOccupiedSlotCount, 1u);
    // Find needs all four ids to match exactly. A record with subsystem ids is not a fallback for
    // other subsystem ids.
    EXPECT_EQ(cache.Find(0x1093, 0xC4C4, 0x1093, 0x0001), nullptr);

    const auto* full = cache.Find(0x1093, 0xC4C4, 0x1093, 0xABCD);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->isThisMine, (std::vector<std::string>{"m0", "m1", "m2"}));
    // The count line "0x00010001, 3" sets three entries. The single HowToSquelch is copied to each
    // of them.
    EXPECT_EQ(full->howToSquelch, (std::vector<std::string>{"sq", "sq", "sq"}));
    EXPECT_EQ(full->emergencyDisarm, "disarm");

    const auto* ordered = cache.Find(0x1111, 0x2222, 0, 0);
    ASSERT_NE(ordered, nullptr);
    // IsThisMine1 came before IsThisMine0, so it was dropped and only "x" remains.
    EXPECT_EQ(ordered->isThisMine, std::vector<std::string>{"x"});
    // Two numbered entries without a count make the record invalid, so it is absent.
    EXPECT_EQ(cache.Find(0x3333, 0x4444, 0, 0), nullptr);
    // Both malformed 55556666 lines were rejected: the lower-case "hklm" and the lower-case
    // "software" in the key path.
    EXPECT_EQ(cache.Find(0x5555, 0x6666, 0, 0), nullptr);
    // The 1024-character value is refused, while the 900-character one below is kept.
    EXPECT_EQ(cache.Find(0x7777, 0x8888, 0, 0), nullptr);
    ASSERT_NE(cache.Find(0x9999, 0xAAAA, 0, 0), nullptr);
    // "skip.INF" was not read, so the extension must be lower case.
    EXPECT_EQ(cache.Find(0xBBBB, 0xCCCC, 0, 0), nullptr);

    // Filled: files added later are read only after Cleanup.
    write("c.inf", line("DDDDEEEE", "EmergencyDisarm", text("new")));
    // A cache that is already filled does not read the folder again. Only Cleanup empties it so
    // that the next scan sees c.inf.
    EXPECT_EQ(cache.ScanInfFilesIfNeeded(), VI_SUCCESS);
    EXPECT_EQ(cache.Find(0xDDDD, 0xEEEE, 0, 0), nullptr);
    cache.Cleanup();
    EXPECT_EQ(cache.ScanInfFilesIfNeeded(), VI_SUCCESS);
    EXPECT_NE(cache.Find(0xDDDD, 0xEEEE, 0, 0), nullptr);
}

TEST_F(InfCache, FirstFileWinsAndMissingFolderRetries) {
    write("one.inf", line("AAAA0001", "EmergencyDisarm", text("one")));
    write("two.inf", line("AAAA0001", "EmergencyDisarm", text("two")));
    CInfParser cache(m_dir.string());
    ASSERT_EQ(cache.ScanInfFilesIfNeeded(), VI_SUCCESS);
    // Directory order decides; whichever came first holds.
    const auto* r = cache.Find(0xAAAA, 0x0001, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->emergencyDisarm == "one" || r->emergencyDisarm == "two");

    CInfParser missing((m_dir / "none").string());
    // A missing folder fails the scan and leaves the cache unfilled. Once the folder exists, the
    // next call scans it and succeeds.
    EXPECT_EQ(missing.ScanInfFilesIfNeeded(), VI_ERROR_FILE_ACCESS);
    std::filesystem::create_directories(m_dir / "none");
    EXPECT_EQ(missing.ScanInfFilesIfNeeded(), VI_SUCCESS);
}

TEST(InfLines, PxieValuesAreValidated) {
    using namespace qvvisa::services;
    infParseHelpers::tModuleId id;
    infParseHelpers::tLineInfo li;
    // 65536 does not fit the slot count, so the line is refused.
    EXPECT_FALSE(infParseHelpers::AnalyzeLine("HKLM, \"SOFTWARE\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\"
                                              "11112222\", \"PXIeOccupiedSlotCount\", 0x00010001, 65536",
                                              id, li));
    // Spaces around the fields are allowed, and text after the number is ignored, so 65535 is
    // accepted.
    ASSERT_TRUE(infParseHelpers::AnalyzeLine("  HKLM ,\"SOFTWARE\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\"
                                             "11112222\" , \"PXIeOccupiedSlotCount\",0x00010001 , 65535 junk",
                                             id, li));
    EXPECT_EQ(li.kind, infParseHelpers::kPxieOccupiedSlotCount);
    EXPECT_EQ(li.value, 65535);
    // With two occupied slots, an offset of 2 fails and 1 passes. Clearing the slot-detect text
    // makes that same record fail.
    tInfInfo info;
    info.pxieOccupiedSlotCount = 2;
    info.pxieSlotNumberOffset = 2;
    info.pxieSlotDetect = "detect";
    EXPECT_FALSE(infParseHelpers::ValidateInfInfo(info));
    info.pxieSlotNumberOffset = 1;
    EXPECT_TRUE(infParseHelpers::ValidateInfInfo(info));
    info.pxieSlotDetect.clear();
    EXPECT_FALSE(infParseHelpers::ValidateInfInfo(info));
}

// ---------------------------------------------------------------- parser

struct ParseCase {
    const char* text;
    ViStatus status;
    ViInt32 rsrcClass;
    ViUInt16 bus, device, function;
};

TEST(PxiParser, FormsAndLimits) {
    // The cases cover case-insensitive input and an optional INSTR suffix. The dash form is
    // accepted only on interface 0. Interface 256, device 32 and function 8 fail, while FUNC7
    // passes. A missing interface number means 0. Backplane numbers 1 to 32767 pass and 0, -1 and
    // 32768 fail. Chassis 0 and slot 19 fail, and slot 18 passes. "1.2.3" fails while the slot
    // path "4.1,2" passes. Oversized numbers fail instead of wrapping.
    const ParseCase cases[] = {
        {"pxi0::2-12::instr", VI_SUCCESS, 0, 2, 12, 0},
        {"PXI0::2-12", VI_SUCCESS, 0, 2, 12, 0},
        {"PXI0::2-12.1::INSTR", VI_SUCCESS, 0, 2, 12, 1},
        {"PXI1::2-12::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI5::3::INSTR", VI_SUCCESS, 1, 5, 3, 0},
        {"PCI2::12::1::INSTR", VI_SUCCESS, 1, 2, 12, 1},
        {"PXI256::3::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI5::32::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI0::2-12.8::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI1::MEMACC", VI_ERROR_INTF_NUM_NCONFIG, 5, 0, 0, 0},
        {"PXI0::XMEMACC", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI0::memacc", VI_SUCCESS, 5, 0, 0, 0},
        {"PXI::MEMACC", VI_SUCCESS, 5, 0, 0, 0},
        {"PXI0:MEMACC", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI0::0::BACKPLANE", VI_ERROR_INV_RSRC_NAME, 6, 0, 0, 0},
        {"PXI0::-1::BACKPLANE", VI_ERROR_INV_RSRC_NAME, 6, 0, 0, 0},
        {"PXI0::32767::BACKPLANE", VI_SUCCESS, 6, 0, 0, 0},
        {"PXI0::32768::BACKPLANE", VI_ERROR_INV_RSRC_NAME, 6, 0, 0, 0},
        {"PXI0::CHASSIS1::SLOT19::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI0::CHASSIS0::SLOT1::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI0::CHASSIS1::SLOT18::INDEX65535", VI_SUCCESS, 3, 0, 0, 0},
        {"PXI0::CHASSIS1::SLOT3::FUNC7::INSTR", VI_SUCCESS, 2, 0, 0, 7},
        {"PXI0::1.2.3::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI0::4.1,2::INSTR", VI_SUCCESS, 4, 0, 0, 0},
        // Absurd numbers never wrap into range.
        {"PXI0::4294967298-1::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI99999999999999999999::1::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI0::2-\xB5::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"GPIB0::2::INSTR", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
        {"PXI0::", VI_ERROR_INV_RSRC_NAME, 0, 0, 0, 0},
    };
    for (const ParseCase& c : cases) {
        tPxiParseResult r;
        // The length is passed explicitly. On failure the result fields are not compared.
        EXPECT_EQ(tPxiParser::tryParse(c.text, std::strlen(c.text), r), c.status) << c.text;
        if (c.status != VI_SUCCESS) continue;
        EXPECT_EQ(r.intfType, VI_INTF_PXI) << c.text;
        EXPECT_EQ(r.rsrcClass, c.rsrcClass) << c.text;
        EXPECT_EQ(r.bus, c.bus) << c.text;
        EXPECT_EQ(r.device, c.device) << c.text;
        EXPECT_EQ(r.function, c.function) << c.text;
    }
    tPxiParseResult r;
    // A slot path of 119 + 1 + 119 = 239 characters is accepted, and one character more is
    // refused.
    EXPECT_EQ(tPxiParser::tryParse("PXI0::" + std::string(119, '1') + "," + std::string(119, '2'), r), VI_SUCCESS);
    EXPECT_EQ(r.slotPath.size(), 239u);
    EXPECT_EQ(tPxiParser::tryParse("PXI0::" + std::string(120, '1') + "," + std::string(119, '2'), r),
              VI_ERROR_INV_RSRC_NAME);
    EXPECT_EQ(tPxiParser::tryParse("PXI1::2-12::INSTR", r), VI_ERROR_INV_RSRC_NAME);
    // A failed parse still sets the interface type in the result.
    EXPECT_EQ(r.intfType, VI_INTF_PXI);
}

TEST(PxiParser, Formats) {
    char cls[256], name[256];
    // When the bool is set, the legacy form adds a function field ("::0"). A null class or name
    // pointer skips that output.
    tPxiParser::toStringInstrLegacy(3, 12, 0, false, cls, name);
    EXPECT_STREQ(name, "PXI3::12::INSTR");
    EXPECT_STREQ(cls, "INSTR");
    tPxiParser::toStringInstrLegacy(3, 12, 0, true, nullptr, name);
    EXPECT_STREQ(name, "PXI3::12::0::INSTR");
    tPxiParser::toStringInstrDashDot(0, 3, 12, 1, false, nullptr, name);
    EXPECT_STREQ(name, "PXI0::3-12.1::INSTR");
    tPxiParser::toStringBackplane(0, -2, cls, name);
    // The backplane number is written as given, even -2, which the parser refuses.
    EXPECT_STREQ(name, "PXI0::-2::BACKPLANE");
    EXPECT_STREQ(cls, "BACKPLANE");
    tPxiParser::toStringMemacc(0, cls, nullptr);
    EXPECT_STREQ(cls, "MEMACC");
    tPxiParser::toStringInstrSlotPath(0, "4.1,2", nullptr, name);
    EXPECT_STREQ(name, "PXI0::4.1,2::INSTR");
}

}  // namespace
