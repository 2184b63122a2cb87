// CPciInstrRsrc over a recording socket with INF files in the real INF
// folder of the sandbox: the interrupt handler's commands 50, 24 and 51 from
// the records, the primary-id retry by [PXI-CONFIG] TryPrimarySystemIds, the
// emergency handler, hostile INF files, the names and the closing command.
#include <gtest/gtest.h>
#include <qv/carriols/pxi/inf/InfParser.h>
#include <qv/carriols/pxi/qvapal/Status.h>
#include <qv/visa/visacarriol.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin_fixture.h"

namespace {

using pxiplugintest::RecordingSocket;
using pxiplugintest::ScopedRecordingSocket;
using pxiplugintest::tSentCommand;

// Folder the INF cache scans. SetUp and TearDown empty it, so each test sees only the records it
// writes; when it is missing, both handlers answer VI_ERROR_FILE_ACCESS.
const std::filesystem::path kRsrcInfDir = "/Library/Application Support/Corvane/qvpal/inf";
// Where [PXI-CONFIG] TryPrimarySystemIds is read. TearDown deletes it and drops the ini cache, so
// one test's setting never reaches the next.
const std::filesystem::path kRsrcVisaConf = "/Library/Preferences/QVvisa/visaconf.ini";

// A device session with chosen ids and handle.
struct KernTestRsrc : CPciInstrRsrc {
    // Sets the ids and handle directly, with no kernel open. The default handle 0xFFFFFFFF counts
    // as not open, so destruction sends no closing command.
    KernTestRsrc(uint16_t vendor, uint16_t device, uint16_t subsystemVendor, uint16_t subsystem,
                 uint32_t handle = 0xFFFFFFFFu) {
        // These four ids pick the INF key: vendor 0x1234, device 0x5678, subsystem vendor 0x1093
        // and subsystem 0x7001 look up "1234567810937001".
        m_info.vendorId = vendor;
        m_info.deviceId = device;
        m_info.subsystemVendorId = subsystemVendor;
        m_info.subsystemId = subsystem;
        m_handle = handle;
    }
};

// One registry line under the PCI database key; key is the hex id string, e.g. "12345678" for
// primary ids alone.
std::string infLine(const std::string& key, const std::string& name, const std::string& value) {
    return "HKLM, \"SOFTWARE\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\" + key + "\", \"" + name + "\", " +
           value + "\n";
}
// String value form, as the records' IsThisMine, HowToSquelch and EmergencyDisarm entries use.
std::string infText(const std::string& v) { return "0, \"" + v + "\""; }
// Numeric value form, as used for numIsThisMineEntries.
std::string infNumber(const std::string& v) { return "0x00010001, " + v; }

// A record of n pairs "m<i>" / "s<i>" and a disarm text.
std::string infRecord(const std::string& key, unsigned n, const std::string& disarm = "") {
    // The declared count comes first, so n always matches the pairs written below.
    std::string r = "[Device]\n" + infLine(key, "numIsThisMineEntries", infNumber(std::to_string(n)));
    // Pair i carries texts "m<i>" and "s<i>", so tests can check each command 24 received the
    // right pair in the right slot.
    for (unsigned i = 0; i < n; ++i)
        r += infLine(key, "IsThisMine" + std::to_string(i), infText("m" + std::to_string(i))) +
             infLine(key, "HowToSquelch" + std::to_string(i), infText("s" + std::to_string(i)));
    // Only a non-empty disarm adds EmergencyDisarm, so records without it exercise the branch
    // where the emergency handler installs nothing.
    if (!disarm.empty()) r += infLine(key, "EmergencyDisarm", infText(disarm));
    return r;
}

// The commands' answers: command 50's existed flag, a failing command.
struct KernScript {
    // Copied into command 50's reply. With 1, the resource joins an existing handler and sends no
    // pairs.
    uint16_t existed = 0;
    // No command the tests send is numbered 0, so by default every command succeeds.
    uint32_t failCommand = 0;
    // Only consulted for command 24, so one pair can fail while the pairs before it succeed.
    uint32_t failPair = 0;
    int32_t failStatus = 0;
    void install(RecordingSocket& socket) {
        // Writes each command's status where its reply layout holds it; the transport status is
        // left untouched.
        socket.answer = [this](const tSentCommand& c, void* reply, int32_t*) {
            int32_t status = 0;
            // Any failing command other than 24 fails whenever it is sent; command 24 fails only
            // for the chosen pair index.
            if (c.command == failCommand &&
                (c.command != kPciCmdAddSequencesToInterruptHandler ||
                 RecordingSocket::request<tPciAddSequencesRequest>(c).pairIndex == failPair))
                status = failStatus;
            if (c.command == kPciCmdInstallInterruptHandler) {
                // Reply to command 50: status, the existed flag, and a zero third field.
                tPciInstallInterruptReply r{status, existed, 0};
                std::memcpy(reply, &r, sizeof r);
            } else if (c.command == kPciCmdInstrGetManfName || c.command == kPciCmdInstrGetModelName) {
                // Name replies carry a 256-byte text first, so their status sits at offset 256.
                std::memcpy(static_cast<char*>(reply) + 256, &status, 4);
            } else {
                // Every other command's reply starts with its 4-byte status.
                std::memcpy(reply, &status, 4);
            }
        };
    }
};

class KernRsrc : public ::testing::Test {
protected:
    void SetUp() override {
        // Removing then recreating leaves an empty folder, whatever a failed earlier test left
        // behind.
        std::filesystem::remove_all(kRsrcInfDir);
        std::filesystem::create_directories(kRsrcInfDir);
        // Drops the parsed INF cache so this test's files are scanned afresh.
        CPciInstrRsrc::cleanup();
        script.install(s.socket);
    }
    void TearDown() override {
        std::filesystem::remove_all(kRsrcInfDir);
        std::filesystem::remove(kRsrcVisaConf);
        // Without this, the removed visaconf.ini would still answer from the cache.
        dropVisaIniCache();
        CPciInstrRsrc::cleanup();
    }
    static void writeFile(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static void writeInf(const std::string& name, const std::string& text) { writeFile(kRsrcInfDir / name, text); }
    // Empty section, key and null buffer are used here only to make the ini reader forget its
    // cached file.
    static void dropVisaIniCache() { visaGetIniStringIntoBuffer("", "", "", nullptr, nullptr, 0); }
    // A null text removes the file, which is the "file missing" case of the primary-id test.
    static void visaConf(const std::string* text) {
        if (text != nullptr)
            writeFile(kRsrcVisaConf, *text);
        else
            std::filesystem::remove(kRsrcVisaConf);
        dropVisaIniCache();
    }
    // Returns the commands since the last call and clears the record, so each check sees only the
    // latest calls.
    std::vector<uint32_t> sent() {
        std::vector<uint32_t> c = s.socket.commands();
        s.socket.sent.clear();
        return c;
    }
    // Requests carry strings as addresses. Checking for a NUL at length also checks that the
    // length excludes the terminator.
    static std::string text(uint64_t address, uint32_t length) {
        const char* p = reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
        EXPECT_EQ(p[length], '\0');
        return std::string(p, length);
    }

    ScopedRecordingSocket s;
    KernScript script;
    // Compared byte for byte with the copy sent in command 50.
    tMsgQBoundaryHandle queue{7, 0, 0x1000, 4096, 0, {0, 9}, {0, 10}, 0};
    // Its address is the cookie that commands 50 and 51 carry.
    int owner = 0;
};

TEST_F(KernRsrc, ThreePairsSendTheHandlerThenEachPairAndAFailingPairRemovesIt) {
    writeInf("board.inf", infRecord("1234567810937001", 3));
    KernTestRsrc rsrc(0x1234, 0x5678, 0x1093, 0x7001, 0x0C12);
    EXPECT_EQ(rsrc.installInterruptHandler(&owner, queue, nullptr, nullptr), VI_SUCCESS);
    // One command 50 with the pair count, then one command 24 per pair in index order.
    ASSERT_EQ(s.socket.commands(), (std::vector<uint32_t>{50, 24, 24, 24}));
    auto install = RecordingSocket::request<tPciInstallInterruptRequest>(s.socket.sent[0]);
    // Unary plus turns the field into a plain value before EXPECT_EQ binds it by reference.
    EXPECT_EQ(+install.handle, 0x0C12u);
    EXPECT_EQ(+install.cookie, reinterpret_cast<uintptr_t>(&owner));
    EXPECT_EQ(+install.pairCount, 3u);
    EXPECT_EQ(std::memcmp(&install.queue, &queue, sizeof queue), 0);
    for (uint32_t i = 0; i < 3; ++i) {
        auto pair = RecordingSocket::request<tPciAddSequencesRequest>(s.socket.sent[1 + i]);
        EXPECT_EQ(+pair.handle, 0x0C12u);
        EXPECT_EQ(+pair.pairIndex, i);
        EXPECT_EQ(text(pair.isThisMine, pair.isThisMineLength), "m" + std::to_string(i));
        EXPECT_EQ(text(pair.howToSquelch, pair.howToSquelchLength), "s" + std::to_string(i));
    }
    // Clears the record so the next check starts empty.
    sent();

    // Another session on the device joins the existing handler.
    script.existed = 1;
    // With existed set, only command 50 is sent; the pairs already belong to the handler.
    EXPECT_EQ(rsrc.installInterruptHandler(&owner, queue, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(sent(), (std::vector<uint32_t>{50}));
    script.existed = 0;

    // Pair 1 refused: the handler is removed again, the failure translated.
    script.failCommand = kPciCmdAddSequencesToInterruptHandler;
    script.failPair = 1;
    script.failStatus = kPalErrValueRange;
    // kPalErrValueRange from pair 1 becomes VI_ERROR_INV_SIZE.
    EXPECT_EQ(rsrc.installInterruptHandler(&owner, queue, nullptr, nullptr), VI_ERROR_INV_SIZE);
    // Pair 0 succeeds and pair 1 fails. Pair 2 is never sent; command 51 undoes the handler.
    ASSERT_EQ(s.socket.commands(), (std::vector<uint32_t>{50, 24, 24, 51}));
    auto removal = RecordingSocket::request<tPciCookieRequest>(s.socket.sent[3]);
    EXPECT_EQ(+removal.handle, 0x0C12u);
    EXPECT_EQ(+removal.cookie, reinterpret_cast<uintptr_t>(&owner));
    sent();

    // Command 50 refused: nothing follows.
    script.failCommand = kPciCmdInstallInterruptHandler;
    script.failStatus = kPalErrMemoryFull;
    // When command 50 fails, there is no handler to remove, so no 51 follows; kPalErrMemoryFull
    // becomes VI_ERROR_ALLOC.
    EXPECT_EQ(rsrc.installInterruptHandler(&owner, queue, nullptr, nullptr), VI_ERROR_ALLOC);
    EXPECT_EQ(sent(), (std::vector<uint32_t>{50}));

    script.failCommand = kPciCmdRemoveInterruptHandler;
    script.failStatus = -50020;
    // Kernel status -50020 becomes VI_ERROR_SYSTEM_ERROR; each removal sends its command 51
    // whether or not it fails.
    EXPECT_EQ(rsrc.removeInterruptHandler(&owner), VI_ERROR_SYSTEM_ERROR);
    script.failCommand = 0;
    EXPECT_EQ(rsrc.removeInterruptHandler(&owner), VI_SUCCESS);
    EXPECT_EQ(sent(), (std::vector<uint32_t>{51, 51}));
}

TEST_F(KernRsrc, PrimaryIdsServeTheInterruptHandlerOnlyWhenAllowedAndNeverTheEmergencyHandler) {
    // Only a primary-id record exists. Devices with subsystem ids 1093/7001 find it only through
    // the retry.
    writeInf("primary.inf", infRecord("12345678", 1, "W32 BAR0 40 0DEAD"));
    const std::string on = "[PXI-CONFIG]\nTryPrimarySystemIds=1\n";
    const std::string off = "[PXI-CONFIG]\nTryPrimarySystemIds=0\n";
    const std::string other = "[PXI-CONFIG]\nResourceStringFormat=1\n";
    struct PrimaryCase {
        const char* name;
        const std::string* conf;
        uint16_t subsystemVendor, subsystem;
        ViStatus result;
    };
    // Only an explicit TryPrimarySystemIds=1 allows the retry; 0, a missing key and a missing file
    // all refuse it.
    for (const PrimaryCase& c : {PrimaryCase{"allowed", &on, 0x1093, 0x7001, VI_SUCCESS},
                                 PrimaryCase{"refused", &off, 0x1093, 0x7001, VI_ERROR_INV_SETUP},
                                 PrimaryCase{"key missing", &other, 0x1093, 0x7001, VI_ERROR_INV_SETUP},
                                 PrimaryCase{"file missing", nullptr, 0x1093, 0x7001, VI_ERROR_INV_SETUP},
                                 // Subsystem ids that repeat the primary ones retry without asking.
                                 PrimaryCase{"same ids", &off, 0x1234, 0x5678, VI_SUCCESS}}) {
        SCOPED_TRACE(c.name);
        visaConf(c.conf);
        KernTestRsrc rsrc(0x1234, 0x5678, c.subsystemVendor, c.subsystem);
        // Also true when the subsystem ids repeat the primary ones, as in the "same ids" case.
        EXPECT_EQ(rsrc.shouldTryPrimarySystemIds(), c.result == VI_SUCCESS);
        EXPECT_EQ(rsrc.installInterruptHandler(&owner, queue, nullptr, nullptr), c.result);
        // The primary record has one pair, so success means command 50 and a single 24. A refusal
        // sends nothing.
        const std::vector<uint32_t> expected =
            c.result == VI_SUCCESS ? std::vector<uint32_t>{50, 24} : std::vector<uint32_t>{};
        EXPECT_EQ(sent(), expected);
        uint16_t installed = 7;
        // The emergency handler never retries with primary ids. It reports a set-up error and
        // resets installed from 7 to 0.
        EXPECT_EQ(rsrc.installEmergencyHandler(&owner, installed), VI_ERROR_INV_SETUP);
        EXPECT_EQ(installed, 0);
        EXPECT_TRUE(sent().empty());
    }
    // A device with subsystem vendor 0 finds the record directly.
    KernTestRsrc plain(0x1234, 0x5678, 0, 0);
    uint16_t installed = 0;
    EXPECT_EQ(plain.installEmergencyHandler(&owner, installed), VI_SUCCESS);
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(sent(), (std::vector<uint32_t>{26}));
}

TEST_F(KernRsrc, EmergencyHandlerSendsTheDisarmTextUnlessThereIsNone) {
    // The second record, device 0x5679, has no EmergencyDisarm.
    writeInf("a.inf", infRecord("1234567810937001", 1, "W32 BAR0 40 0DEAD") + infRecord("1234567910937001", 1));
    KernTestRsrc armed(0x1234, 0x5678, 0x1093, 0x7001, 0x0C12);
    uint16_t installed = 0;
    EXPECT_EQ(armed.installEmergencyHandler(&owner, installed), VI_SUCCESS);
    EXPECT_EQ(installed, 1);
    ASSERT_EQ(s.socket.commands(), (std::vector<uint32_t>{26}));
    auto request = RecordingSocket::request<tPciInstallEmergencyRequest>(s.socket.sent[0]);
    EXPECT_EQ(+request.handle, 0x0C12u);
    // Command 26 carries the record's disarm text with its length.
    EXPECT_EQ(text(request.text, request.length), "W32 BAR0 40 0DEAD");
    sent();

    script.failCommand = kPciCmdInstallEmergencyHandler;
    script.failStatus = -50101;
    // -50101 becomes VI_ERROR_CONN_LOST, and installed is reset to 0 on failure.
    EXPECT_EQ(armed.installEmergencyHandler(&owner, installed), VI_ERROR_CONN_LOST);
    EXPECT_EQ(installed, 0);
    script.failCommand = kPciCmdRemoveEmergencyHandler;
    EXPECT_EQ(armed.removeEmergencyHandler(&owner), VI_ERROR_CONN_LOST);
    script.failCommand = 0;
    EXPECT_EQ(armed.removeEmergencyHandler(&owner), VI_SUCCESS);
    // Removal sends command 27 each time, including the failing attempt.
    EXPECT_EQ(sent(), (std::vector<uint32_t>{26, 27, 27}));

    // A record without a disarm text installs nothing; no record at all is
    // a set-up error.
    KernTestRsrc quiet(0x1234, 0x5679, 0x1093, 0x7001);
    installed = 7;
    EXPECT_EQ(quiet.installEmergencyHandler(&owner, installed), VI_SUCCESS);
    EXPECT_EQ(installed, 0);
    KernTestRsrc unknown(0x1111, 0x2222, 0, 0);
    // No record for these ids: VI_ERROR_INV_SETUP, sending nothing.
    EXPECT_EQ(unknown.installEmergencyHandler(&owner, installed), VI_ERROR_INV_SETUP);
    EXPECT_TRUE(sent().empty());
}

TEST_F(KernRsrc, TheCacheIsReadOnceUntilCleanedUpAndAMissingFolderIsRetried) {
    std::filesystem::remove_all(kRsrcInfDir);
    KernTestRsrc rsrc(0x1234, 0x5678, 0, 0);
    uint16_t installed = 0;
    // A missing folder is not cached as empty, so the next call scans again.
    EXPECT_EQ(rsrc.installInterruptHandler(&owner, queue, nullptr, nullptr), VI_ERROR_FILE_ACCESS);
    EXPECT_EQ(rsrc.installEmergencyHandler(&owner, installed), VI_ERROR_FILE_ACCESS);
    writeInf("late.inf", infRecord("12345678", 2));
    // Both records from late.inf count: two pairs give 50, 24, 24.
    EXPECT_EQ(rsrc.installInterruptHandler(&owner, queue, nullptr, nullptr), VI_SUCCESS);  // scanned now
    writeInf("later.inf", infRecord("11112222", 1));
    KernTestRsrc later(0x1111, 0x2222, 0, 0);
    // The cache was filled before later.inf existed, so its record stays unseen until cleanup.
    EXPECT_EQ(later.installInterruptHandler(&owner, queue, nullptr, nullptr), VI_ERROR_INV_SETUP);
    CPciInstrRsrc::cleanup();
    EXPECT_EQ(later.installInterruptHandler(&owner, queue, nullptr, nullptr), VI_SUCCESS);
    // The failed calls sent nothing; later's single pair adds 50, 24.
    EXPECT_EQ(sent(), (std::vector<uint32_t>{50, 24, 24, 50, 24}));
}

TEST_F(KernRsrc, HostileInfFilesNeverCrashAndGiveTheirStatuses) {
    // Carries a NUL, a control byte and a 0xff byte inside a line.
    static const char kNoise[] = "HKLM\0\x01\xff, \"\n";
    const std::string key = "\"SOFTWARE\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\";
    // Cut lines: a pair whose line ends inside its text, a file that ends
    // inside a key.
    writeInf("cut.inf", infLine("00010001", "numIsThisMineEntries", infNumber("2")) +
                            infLine("00010001", "IsThisMine0", infText("m0")) + "HKLM, " + key +
                            "00010001\", \"IsThisMine1\", 0, \"R32 BAR0\n" + "HKLM, " + key + "0001");
    // Huge pair counts: declared far beyond the texts, past a u16, and many
    // real pairs.
    writeInf("huge.inf", infLine("00020001", "numIsThisMineEntries", infNumber("65535")) +
                             infLine("00020001", "IsThisMine0", infText("m0")) +
                             infLine("00020002", "numIsThisMineEntries", infNumber("65536")) +
                             infLine("00020002", "IsThisMine0", infText("m0")) +
                             infLine("00020002", "IsThisMine1", infText("m1")) + infRecord("00020003", 500));
    // Missing pairs: a gap in the indexes, squelch texts that do not match.
    writeInf("gaps.inf",
             infLine("00030001", "numIsThisMineEntries", infNumber("3")) +
                 infLine("00030001", "IsThisMine0", infText("m0")) + infLine("00030001", "IsThisMine2", infText("m2")) +
                 infLine("00030002", "numIsThisMineEntries", infNumber("3")) +
                 infLine("00030002", "IsThisMine0", infText("m0")) + infLine("00030002", "IsThisMine1", infText("m1")) +
                 infLine("00030002", "IsThisMine2", infText("m2")) +
                 infLine("00030002", "HowToSquelch0", infText("s0")) +
                 infLine("00030002", "HowToSquelch1", infText("s1")) +
                 infLine("00030003", "EmergencyDisarm", infText("W32 BAR0 40 0DEAD")));
    // Over-long physical lines, control bytes and NULs, and an .inf that is
    // a folder.
    writeInf("noise.inf", std::string(5000, 'H') + "\n" + std::string(kNoise, sizeof kNoise - 1) +
                              infLine("00040001", "IsThisMine", "0, \"" + std::string(3000, 'x') + "\"") +
                              infLine("00040002", "IsThisMine", infText("m0")));
    // A folder with an .inf name must be skipped, not read.
    std::filesystem::create_directories(kRsrcInfDir / "folder.inf");

    struct HostileCase {
        uint16_t vendor, device;
        ViStatus result;
        size_t commands;
    };
    // Vendor and device spell each record's key, e.g. 2:3 is "00020003". Only its 500 real pairs
    // (501 commands with 50) and the valid record after the noise succeed; every broken record is
    // refused before any command.
    for (const HostileCase& c : {HostileCase{1, 1, VI_ERROR_INV_SETUP, 0}, HostileCase{2, 1, VI_ERROR_INV_SETUP, 0},
                                 HostileCase{2, 2, VI_ERROR_INV_SETUP, 0}, HostileCase{2, 3, VI_SUCCESS, 501},
                                 HostileCase{3, 1, VI_ERROR_INV_SETUP, 0}, HostileCase{3, 2, VI_ERROR_INV_SETUP, 0},
                                 HostileCase{3, 3, VI_ERROR_INV_SETUP, 0}, HostileCase{4, 1, VI_ERROR_INV_SETUP, 0},
                                 HostileCase{4, 2, VI_SUCCESS, 2}}) {
        SCOPED_TRACE(std::to_string(c.vendor) + ":" + std::to_string(c.device));
        KernTestRsrc rsrc(c.vendor, c.device, 0, 0);
        EXPECT_EQ(rsrc.installInterruptHandler(&owner, queue, nullptr, nullptr), c.result);
        EXPECT_EQ(sent().size(), c.commands);
    }
    // A record that carries only a disarm program arms no interrupts.
    KernTestRsrc disarmOnly(3, 3, 0, 0);
    uint16_t installed = 0;
    EXPECT_EQ(disarmOnly.installEmergencyHandler(&owner, installed), VI_SUCCESS);
    EXPECT_EQ(installed, 1);
}

TEST_F(KernRsrc, AnUnusableCacheMutexAnswersAllocWithoutTouchingTheCache) {
    writeInf("board.inf", infRecord("12345678", 1, "W32 BAR0 40 0DEAD"));
    KernTestRsrc rsrc(0x1234, 0x5678, 0, 0);
    // Saved and restored so the failure cannot leak into later tests.
    const int32_t saved = qvvisa::services::s_InfParserMutexStatus.code;
    qvvisa::services::s_InfParserMutexStatus.code = nQVAPAL000::kStatusOsFailure;
    uint16_t installed = 7;
    // A failed cache mutex answers VI_ERROR_ALLOC before any lookup, and installed is reset from 7
    // to 0.
    EXPECT_EQ(rsrc.installInterruptHandler(&owner, queue, nullptr, nullptr), VI_ERROR_ALLOC);
    EXPECT_EQ(rsrc.installEmergencyHandler(&owner, installed), VI_ERROR_ALLOC);
    EXPECT_EQ(installed, 0);
    CPciInstrRsrc::cleanup();  // does nothing
    qvvisa::services::s_InfParserMutexStatus.code = saved;
    EXPECT_TRUE(sent().empty());
    // The cache was left as it was, so the record is still found once the mutex status is
    // restored.
    EXPECT_EQ(rsrc.installInterruptHandler(&owner, queue, nullptr, nullptr), VI_SUCCESS);
}

TEST_F(KernRsrc, NamesFollowTheUnknownRules) {
    struct NameCase {
        int32_t transport, kernel;
        const char* kernelName;
        ViStatus result;
        const char* name;
    };
    for (const NameCase& c :
         {NameCase{0, 0, "Acme PXI-6000", VI_SUCCESS, "Acme PXI-6000"},
          NameCase{0, 0, "Unknown", VI_ERROR_NSUP_ATTR, "Unknown"}, NameCase{0, 0, "", VI_SUCCESS, ""},
          NameCase{0, -50101, "stale", VI_ERROR_CONN_LOST, "Unknown"},
          NameCase{-50003, 0, "", VI_ERROR_INV_PARAMETER, "Unknown"}}) {
        // Sets the transport status through the pointer and the kernel status inside the reply.
        s.socket.answer = [&c](const tSentCommand&, void* reply, int32_t* status) {
            *status = c.transport;
            tPciNameReply r{};
            // Copying one byte short keeps the zeroed last byte as the terminator.
            std::strncpy(r.text, c.kernelName, sizeof r.text - 1);
            r.status = c.kernel;
            std::memcpy(reply, &r, sizeof r);
        };
        KernTestRsrc rsrc(1, 2, 0, 0);
        char manf[256] = "x", model[256] = "x";
        EXPECT_EQ(rsrc.getManfName(manf), c.result) << c.kernelName;
        EXPECT_STREQ(manf, c.name);
        EXPECT_EQ(rsrc.getModelName(model), c.result) << c.kernelName;
        EXPECT_STREQ(model, c.name);
        // The manufacturer name uses command 21 and the model name command 22.
        EXPECT_EQ(sent(), (std::vector<uint32_t>{21, 22}));
    }
    // The callback holds a reference to a case that no longer exists, so it is cleared before
    // TearDown.
    s.socket.answer = nullptr;
}

TEST_F(KernRsrc, DestructionClosesAnOpenDeviceOnly) {
    { KernTestRsrc closed(1, 2, 0, 0, 0xFFFFFFFFu); }
    EXPECT_TRUE(sent().empty());
    { KernTestRsrc open(1, 2, 0, 0, 0x00050C12); }
    ASSERT_EQ(s.socket.commands(), (std::vector<uint32_t>{2}));
    // Command 2 carries the handle the session held.
    EXPECT_EQ(+RecordingSocket::request<tPciHandleRequest>(s.socket.sent[0]).handle, 0x00050C12u);
}

}  // namespace
