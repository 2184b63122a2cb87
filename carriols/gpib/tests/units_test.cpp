// The parser, the resource-ID store with its locked file, and the file lock.
#include <qv/carriols/gpib/rsrcstore/FileLock.h>
#include <qv/carriols/gpib/rsrcstore/GpibParser.h>
#include <qv/carriols/gpib/rsrcstore/RsrcIdMgr.h>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

namespace {

using qvvisa::services::tGpibParser;
using qvvisa::services::tGpibParseResult;
using qvvisa::services::tNameSet;
using qvvisa::services::tRsrcId;
using qvvisa::services::tRsrcIdMgr;

// One row of the parser table: the name handed to tryParse, the status it must return, and the
// board, primary, secondary and interface flag expected whenever that status is not
// VI_ERROR_INV_RSRC_NAME.
struct ParseCase {
    const char* name;
    ViStatus status;
    // Rows whose name must be refused leave the parse results out.
    ViUInt16 board = 0, primary = 0, secondary = 0;
    ViUInt32 intfc = 0;
};

TEST(GpibParser, Names) {
    // A name with no secondary field expects 0xFFFF there, and interface names, bare like GPIB3 or
    // ending in ::INTFC, expect intfc 1 with primary 0; names match in any case, and fields must
    // be plain decimal with no blanks, sign, hex prefix or trailing separator.
    const ParseCase cases[] = {
        {"GPIB0::5::INSTR", VI_SUCCESS, 0, 5, 0xFFFF, 0},
        {"gpib0::5::instr", VI_SUCCESS, 0, 5, 0xFFFF, 0},
        {"GPIB::5", VI_SUCCESS, 0, 5, 0xFFFF, 0},
        {"GPIB2::7::3::INSTR", VI_SUCCESS, 2, 7, 3, 0},
        {"GPIB3", VI_SUCCESS, 3, 0, 0xFFFF, 1},
        {"GPIB3::INTFC", VI_SUCCESS, 3, 0, 0xFFFF, 1},
        {"gpib::intfc", VI_SUCCESS, 0, 0, 0xFFFF, 1},
        {"GPIB100::5::INSTR", VI_ERROR_RSRC_NFOUND, 100, 5, 0xFFFF, 0},
        {"GPIB3::", VI_ERROR_INV_RSRC_NAME},
        {"GPIB0::31::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"GPIB0::5::31::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"GPIB70000::1::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"GPIB0::99999999999999999999::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"GPIB0::-1::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"GPIB0:: 5::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"GPIB0::5::INSTR::", VI_ERROR_INV_RSRC_NAME},
        {"GPIB0::5::", VI_ERROR_INV_RSRC_NAME},
        {"GPIB0::0x5::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"GPIB", VI_ERROR_INV_RSRC_NAME},
        {"ASRL1::INSTR", VI_ERROR_INV_RSRC_NAME},
        {"", VI_ERROR_INV_RSRC_NAME},
    };
    for (const auto& c : cases) {
        tGpibParseResult r;
        EXPECT_EQ(tGpibParser::tryParse(c.name, &r), c.status) << c.name;
        // Only a refused name skips the field checks: GPIB100::5::INSTR returns
        // VI_ERROR_RSRC_NFOUND yet must still fill the result with board 100, primary 5 and
        // secondary 0xFFFF.
        if (c.status == VI_ERROR_INV_RSRC_NAME) continue;
        EXPECT_EQ(r.intfType, VI_INTF_GPIB) << c.name;
        EXPECT_EQ(r.board, c.board) << c.name;
        EXPECT_EQ(r.primary, c.primary) << c.name;
        EXPECT_EQ(r.secondary, c.secondary) << c.name;
        EXPECT_EQ(r.intfc, c.intfc) << c.name;
    }
    // A null name, even with a null result pointer, must come back as a refused name.
    EXPECT_EQ(tGpibParser::tryParse(nullptr, nullptr), VI_ERROR_INV_RSRC_NAME);
    char text[256];
    // The longest form here, board 65535 with two two-digit addresses, is 24 characters, and a
    // secondary of 0xFFFF leaves the third field out, as the second call shows.
    tGpibParser::toStringInstr(65535, 30, 30, text);
    EXPECT_STREQ(text, "GPIB65535::30::30::INSTR");
    tGpibParser::toStringInstr(1, 4, 0xFFFF, text);
    EXPECT_STREQ(text, "GPIB1::4::INSTR");
}

// Reads the whole file so the store's output can be compared byte for byte, newlines and
// indentation included.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives every store test a fresh directory from mkdtemp, which fills in the XXXXXX of tmpl in
// place; dir copies the result before tmpl goes out of scope, and path names a file in it that
// does not exist yet.
class Store : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvrsrcXXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/visarsrc.xml";
    }
    void TearDown() override { (void)!system(("rm -rf " + dir).c_str()); }
    std::string dir, path;
};

TEST_F(Store, MissingFileIsCreatedWorldWritableAndWrittenAsThePartSays) {
    // With umask 022 a plain create would drop the group and other write bits, so the 0666
    // expected below shows the store sets the mode itself; the old mask returns only after the
    // store's scope has closed.
    const mode_t old = umask(022);
    {
        tRsrcIdMgr store(path, true);
        EXPECT_TRUE(store.getAllInterfaces().empty());
        store.addResource("GPIB0::INTFC", "GPIB0::5::INSTR");
        store.writeAndFlush();
    }
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    // The expected layout: the declaration line, three spaces of indent per level, self-closing
    // Resource elements and a final newline.
    EXPECT_EQ(slurp(path),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<Root>\n"
              "   <Interfaces>\n"
              "      <Interface Name=\"GPIB0::INTFC\">\n"
              "         <Resource Name=\"GPIB0::5::INSTR\"/>\n"
              "      </Interface>\n"
              "   </Interfaces>\n"
              "</Root>\n");
    // Same name in another case: no change, no rewrite.
    const auto before = st.st_mtim;
    {
        tRsrcIdMgr store(path, true);
        store.addResource("gpib0::intfc", "gpib0::5::instr");
        store.writeAndFlush();
    }
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the nanosecond part of the modification time is compared; an equal value shows the
    // second writeAndFlush left the file untouched.
    EXPECT_EQ(st.st_mtim.tv_nsec, before.tv_nsec);
    // Emptied interface disappears, and with it Interfaces.
    {
        tRsrcIdMgr store(path, true);
        store.updateResources("GPIB0::INTFC", {});
        store.writeAndFlush();
    }
    EXPECT_EQ(slurp(path), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
}

TEST_F(Store, IdentificationKeptEscapedAndEmptyRecordsDropped) {
    {
        tRsrcIdMgr store(path, true);
        // Each field carries XML special characters, so between them all five entity escapes are
        // checked, in the attribute order Manufacturer, Model, SerialNum, FirmwareRev.
        store.updateIdentification("GPIB0::5::INSTR", tRsrcId{"A&B", "<M>", "\"1\"", "x'"});
        // An identification whose fields are all empty writes no record, so this name must not
        // appear in the file at all.
        store.updateIdentification("GPIB0::6::INSTR", tRsrcId{});
        store.writeAndFlush();
    }
    const std::string text = slurp(path);
    EXPECT_NE(text.find("Manufacturer=\"A&amp;B\" Model=\"&lt;M&gt;\" SerialNum=\"&quot;1&quot;\" FirmwareRev=\"x&apos;\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("GPIB0::6::INSTR"), std::string::npos);
    // A store opened with false still reads: lookup matches names in any case and returns
    // unescaped values, an unknown name gives an empty record, and writeAndFlush throws.
    tRsrcIdMgr reader(path, false);
    EXPECT_EQ(reader.getIdentification("gpib0::5::instr").Model, "<M>");
    EXPECT_TRUE(reader.getIdentification("GPIB9::1::INSTR").empty());
    EXPECT_THROW(reader.writeAndFlush(), std::runtime_error);
}

TEST_F(Store, MalformedContentReadsAsEmpty) {
    // Empty content, a Resource with no Name, an unclosed document and bytes that are not XML must
    // each read as a store with nothing in it, not as an error.
    const char* bad[] = {
        "",
        "<Root><Interfaces><Interface Name=\"GPIB0::INTFC\"><Resource/></Interface></Interfaces></Root>",
        "<Root><Interfaces>",
        "\xff\xfe garbage",
    };
    for (const char* text : bad) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the store opens the path.
        std::ofstream(path, std::ios::trunc) << text;
        tRsrcIdMgr store(path, true);
        EXPECT_TRUE(store.getAllInterfaces().empty()) << text;
        EXPECT_TRUE(store.getAllResources().empty()) << text;
    }
}

TEST_F(Store, SymbolicLinksAndNonRegularFilesAreRefused) {
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious";
    // The store path becomes a link to another file; the constructor must throw and the linked
    // file must keep its content.
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_THROW(tRsrcIdMgr(path, true), std::runtime_error);
    EXPECT_EQ(slurp(victim), "precious");
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    EXPECT_THROW(tRsrcIdMgr(path, true), std::runtime_error);
}

TEST_F(Store, WriterExcludesSecondProcessUntilDone) {
    int ready[2];
    // The pipe tells the parent the child is running; the child then opens its own store while the
    // parent's is alive, and exits 0 only if it sees the resource the parent flushed before
    // store.reset().
    ASSERT_EQ(pipe(ready), 0);
    auto store = std::make_unique<tRsrcIdMgr>(path, true);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        (void)!write(ready[1], "x", 1);
        tRsrcIdMgr second(path, true);  // blocks until the parent's store goes
        _exit(second.getAllResources().count("GPIB0::5::INSTR") == 1 ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    store->addResource("GPIB0::INTFC", "GPIB0::5::INSTR");
    store->writeAndFlush();
    store.reset();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileLock, TryLockAgainstAnotherOpenAndBadDescriptor) {
    char tmpl[] = "/tmp/qvlockXXXXXX";
    const int a = mkstemp(tmpl);
    // b is a second open of the same file, so the two FileLock objects do not share one
    // descriptor.
    const int b = open(tmpl, O_RDWR);
    qverr::Status st;
    qvafa::FileLock la(a, st), lb(b, st);
    la.lock(st);
    // A busy lock makes try_lock return false without setting an error code, and a shared try also
    // fails while the exclusive lock is held.
    EXPECT_FALSE(lb.try_lock(st));
    EXPECT_EQ(st.code, 0);
    EXPECT_FALSE(lb.try_lock_sharable());
    la.unlock();
    EXPECT_TRUE(lb.try_lock());
    lb.unlock();
    close(a);
    close(b);
    unlink(tmpl);

    qverr::Status bad;
    // On descriptor -1 the failure goes into the status: a negative code plus JSON naming the
    // error constant and the errno value EBADF.
    qvafa::FileLock lbad(-1, bad);
    lbad.lock(bad);
    EXPECT_EQ(bad.code, -52008);
    const std::string json = bad.json ? bad.json : "";
    EXPECT_NE(json.find("\"error_constant\":\"qvapalerr_osFault\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"internal_error\":{\"api\":\"errno\",\"code\":" + std::to_string(EBADF)), std::string::npos)
        << json;
    lbad.lock(bad);  // an error already held: nothing changes
    EXPECT_EQ(bad.code, -52008);
    // The overloads without a status throw qverr::Exception instead, its message naming the same
    // error constant.
    try {
        qvafa::FileLock(-1).lock();
        FAIL() << "no exception";
    } catch (const qverr::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("qvapalerr_osFault"), std::string::npos);
    }
}

}  // namespace

// ---- driver binding (this process has no driver until the test installs one)

#include "GpibDriver.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

TEST(GpibBinding, AbsentThenLegacyOnlyWithIbeosRouting) {
    namespace fs = std::filesystem;
    // With no driver file installed, every wrapper answers with its fallback: these status and
    // descriptor values, and zero for iberr and the compatibility mode.
    ASSERT_FALSE(fs::exists("/Library/Frameworks/QV4882.so"));
    EXPECT_EQ(gpibdrv::ibask(0, 1, nullptr), 0x8000);
    EXPECT_EQ(gpibdrv::ThreadIberr(), 0);
    EXPECT_EQ(gpibdrv::ibdev(0, 5, 0, 13, 1, 0), -1);
    EXPECT_EQ(gpibdrv::ibfindA("gpib0"), -1);
    EXPECT_FALSE(gpibdrv::qv4882_IsDriverPresent());
    EXPECT_EQ(gpibdrv::g_CompatMode, 0);

    // A current-driver bundle without its status accessors counts as absent.
    fs::create_directories("/Library/Frameworks");
    fs::copy_file(QV488_PATH, "/Library/Frameworks/QV4882.so");
    EXPECT_FALSE(gpibdrv::qv4882_IsDriverPresent());

    // The legacy driver: end-of-string mode goes through ibeos.
    fs::copy_file(QV488_PATH, "/Library/Frameworks/QV488.so");
    // Presence is checked again on each call: false with only QV4882.so, true once QV488.so is
    // copied in, which also sets g_CompatMode to 1.
    ASSERT_TRUE(gpibdrv::qv4882_IsDriverPresent());
    EXPECT_EQ(gpibdrv::g_CompatMode, 1);
    EXPECT_FALSE(gpibdrv::ibconfig(0, 0x25, 0x140A) & gpibdrv::ERR);
    // RTLD_NOLOAD returns a handle only for a library already loaded, so non-null shows the
    // binding loaded QV488.so; dlclose below drops only this extra reference.
    void* lib = dlopen("/Library/Frameworks/QV488.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto calls = reinterpret_cast<int (*)()>(dlsym(lib, "gpibsim_ibeosCalls"));
    ASSERT_NE(calls, nullptr);
    // The simulator counts ibeos calls, and exactly one shows the ibconfig call above went through
    // ibeos.
    EXPECT_EQ(calls(), 1);
    // Status comes from the per-thread accessors.
    EXPECT_TRUE(gpibdrv::ibconfig(0, 0x99, 1) & 0x0020);
    EXPECT_EQ(gpibdrv::ibdev(0, 31, 0, 13, 1, 0), -1);
    EXPECT_EQ(gpibdrv::ThreadIberr(), 4);
    dlclose(lib);
}

}  // namespace

namespace {

// Runs after the test above, which installs the legacy driver; alone it
// installs that driver itself.
TEST(GpibBinding, EveryOtherWrapperReachesTheDriverByName) {
    namespace fs = std::filesystem;
    fs::create_directories("/Library/Frameworks");
    if (!fs::exists("/Library/Frameworks/QV488.so")) fs::copy_file(QV488_PATH, "/Library/Frameworks/QV488.so");
    ASSERT_TRUE(gpibdrv::qv4882_IsDriverPresent());
    void* lib = dlopen("/Library/Frameworks/QV488.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto calls = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "gpibsim_calls"));
    auto reset = reinterpret_cast<void (*)()>(dlsym(lib, "gpibsim_reset"));
    auto addListener = reinterpret_cast<void (*)(int, int, int)>(dlsym(lib, "gpibsim_addListener"));
    auto takeCommands = reinterpret_cast<int (*)(int, uint8_t*, int)>(dlsym(lib, "gpibsim_takeCommands"));
    ASSERT_TRUE(calls && reset && addListener && takeCommands);
    reset();
    addListener(0, 5, -1);
    // After the simulator reset and addListener(0, 5, -1), ibdev on board 0, primary 5 must return
    // a descriptor, which the descriptor-based cases below share.
    const int dev = gpibdrv::ibdev(0, 5, 0, 13, 1, 0);
    ASSERT_GE(dev, 0);

    const fs::path dir = fs::temp_directory_path() / "gpib-binding";
    fs::create_directories(dir);
    const std::string out = (dir / "out.txt").string(), in = (dir / "in.txt").string();
    std::ofstream(in) << "*IDN?\n";
    const std::wstring win(in.begin(), in.end()), wout(out.begin(), out.end());
    static const char idn[] = "*IDN?\n";
    static const uint8_t cmds[] = {0x3F, 0x25};
    const short list[] = {5, static_cast<short>(0xFFFF)};
    char buf[64] = {};
    short word = 0;
    short words[4] = {};
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"ibcmda", [&] { gpibdrv::ibcmda(0, cmds, 2); }},
        {"ibfindW", [&] { EXPECT_EQ(gpibdrv::ibfindW(L"gpib1"), 1); }},
        {"ibpct", [&] { gpibdrv::ibpct(dev); }},
        {"ibppc", [&] { gpibdrv::ibppc(dev, 0x61); }},
        {"ibwrtfA", [&] { gpibdrv::ibwrtfA(dev, in.c_str()); }},
        {"ibrdfA", [&] { gpibdrv::ibrdfA(dev, out.c_str()); }},
        {"ibwrtfW", [&] { gpibdrv::ibwrtfW(dev, win.c_str()); }},
        {"ibrdfW", [&] { gpibdrv::ibrdfW(dev, wout.c_str()); }},
        {"ibrpp", [&] { gpibdrv::ibrpp(dev, buf); }},
        {"DevClear", [&] { gpibdrv::DevClear(0, 5); }},
        {"DevClearList", [&] { gpibdrv::DevClearList(0, list); }},
        {"EnableLocal", [&] { gpibdrv::EnableLocal(0, list); }},
        {"EnableRemote", [&] { gpibdrv::EnableRemote(0, list); }},
        {"FindRQS", [&] { gpibdrv::FindRQS(0, list, &word); }},
        {"PPoll", [&] { gpibdrv::PPoll(0, &word); }},
        {"PPollConfig", [&] { gpibdrv::PPollConfig(0, 5, 1, 1); }},
        {"PPollUnconfig", [&] { gpibdrv::PPollUnconfig(0, list); }},
        {"PassControl", [&] { gpibdrv::PassControl(0, 5); }},
        {"SendIFC", [&] { gpibdrv::SendIFC(0); }},
        {"Send", [&] { gpibdrv::Send(0, 5, idn, 6, 1); }},
        {"Receive", [&] { gpibdrv::Receive(0, 5, buf, sizeof buf, 0x100); }},
        {"SendSetup", [&] { gpibdrv::SendSetup(0, list); }},
        {"SendDataBytes", [&] { gpibdrv::SendDataBytes(0, idn, 6, 1); }},
        {"ReceiveSetup", [&] { gpibdrv::ReceiveSetup(0, 5); }},
        {"RcvRespMsg", [&] { gpibdrv::RcvRespMsg(0, buf, sizeof buf, 0x100); }},
        {"SendList", [&] { gpibdrv::SendList(0, list, idn, 6, 1); }},
        {"DevClear", [&] { gpibdrv::DevClear(0, 5); }},
        {"ReadStatusByte", [&] { gpibdrv::ReadStatusByte(0, 5, &word); }},
        {"ResetSys", [&] { gpibdrv::ResetSys(0, list); }},
        {"SendCmds", [&] { gpibdrv::SendCmds(0, cmds, 2); }},
        {"SendLLO", [&] { gpibdrv::SendLLO(0); }},
        {"SetRWLS", [&] { gpibdrv::SetRWLS(0, list); }},
        {"TestSRQ", [&] { gpibdrv::TestSRQ(0, &word); }},
        {"TestSys", [&] { gpibdrv::TestSys(0, list, words); }},
        {"Trigger", [&] { gpibdrv::Trigger(0, 5); }},
        {"TriggerList", [&] { gpibdrv::TriggerList(0, list); }},
        {"WaitSRQ",
         [&] {
             gpibdrv::ibconfig(0, 3, 1);  // no time-out: the wait ends at once
             gpibdrv::WaitSRQ(0, &word);
         }},
    };
    for (const Case& c : cases) {
        // The counter for the case's name is read before and after, so each call must add exactly
        // one even when a name appears twice in the table.
        const int before = calls(c.name);
        c.call();
        EXPECT_EQ(calls(c.name), before + 1) << c.name;
        // The driver's per-thread status lands in the process-wide variables.
        EXPECT_EQ(gpibdrv::ibsta, gpibdrv::ThreadIbsta()) << c.name;
        EXPECT_EQ(gpibdrv::ibcnt, gpibdrv::ThreadIbcnt()) << c.name;
        EXPECT_EQ(gpibdrv::ibcntl, gpibdrv::ibcnt) << c.name;
    }
    // What went through reached the bus and the device.
    uint8_t sent[8] = {};
    // Four command bytes are expected on board 0; ibcmda and SendCmds each pass the two bytes of
    // cmds.
    EXPECT_EQ(takeCommands(0, sent, sizeof sent), 4);
    std::ifstream read(out);
    std::string line;
    std::getline(read, line);
    // out.txt holds what the read-to-file cases stored; its first line is the simulated device's
    // reply to the *IDN? query sent from in.txt.
    EXPECT_EQ(line, "QV,GPIBSIM,5,1.0");
    gpibdrv::Send(0, 5, idn, 6, 1);
    // Send passes 6 bytes, the length of *IDN? and its newline.
    EXPECT_EQ(gpibdrv::ibcnt, 6);
    std::memset(buf, 0, sizeof buf);
    // buf is cleared first so the reply ends in a NUL for EXPECT_STREQ; 17 is the 16 characters of
    // the reply plus its newline.
    gpibdrv::Receive(0, 5, buf, sizeof buf, 0x100);
    EXPECT_STREQ(buf, "QV,GPIBSIM,5,1.0\n");
    EXPECT_EQ(gpibdrv::ibcnt, 17);
    EXPECT_TRUE(gpibdrv::ibsta & gpibdrv::END);
    // A routine on a board that is not there fails with EDVR.
    gpibdrv::SendIFC(7);
    EXPECT_TRUE(gpibdrv::ibsta & gpibdrv::ERR);
    // Even with ERR set, iberr reads 0 here, and ibfindW for gpib7 finds no board either.
    EXPECT_EQ(gpibdrv::iberr, 0);
    EXPECT_EQ(gpibdrv::ibfindW(L"gpib7"), -1);
    gpibdrv::ibonl(dev, 0);
    fs::remove_all(dir);
}

}  // namespace
