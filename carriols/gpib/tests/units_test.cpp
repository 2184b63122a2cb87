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

struct ParseCase {
    const char* name;
    ViStatus status;
    // Rows whose name must be refused leave the parse results out.
    ViUInt16 board = 0, primary = 0, secondary = 0;
    ViUInt32 intfc = 0;
};

TEST(GpibParser, Names) {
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
        if (c.status == VI_ERROR_INV_RSRC_NAME) continue;
        EXPECT_EQ(r.intfType, VI_INTF_GPIB) << c.name;
        EXPECT_EQ(r.board, c.board) << c.name;
        EXPECT_EQ(r.primary, c.primary) << c.name;
        EXPECT_EQ(r.secondary, c.secondary) << c.name;
        EXPECT_EQ(r.intfc, c.intfc) << c.name;
    }
    EXPECT_EQ(tGpibParser::tryParse(nullptr, nullptr), VI_ERROR_INV_RSRC_NAME);
    char text[256];
    tGpibParser::toStringInstr(65535, 30, 30, text);
    EXPECT_STREQ(text, "GPIB65535::30::30::INSTR");
    tGpibParser::toStringInstr(1, 4, 0xFFFF, text);
    EXPECT_STREQ(text, "GPIB1::4::INSTR");
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
        store.updateIdentification("GPIB0::5::INSTR", tRsrcId{"A&B", "<M>", "\"1\"", "x'"});
        store.updateIdentification("GPIB0::6::INSTR", tRsrcId{});
        store.writeAndFlush();
    }
    const std::string text = slurp(path);
    EXPECT_NE(text.find("Manufacturer=\"A&amp;B\" Model=\"&lt;M&gt;\" SerialNum=\"&quot;1&quot;\" FirmwareRev=\"x&apos;\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("GPIB0::6::INSTR"), std::string::npos);
    tRsrcIdMgr reader(path, false);
    EXPECT_EQ(reader.getIdentification("gpib0::5::instr").Model, "<M>");
    EXPECT_TRUE(reader.getIdentification("GPIB9::1::INSTR").empty());
    EXPECT_THROW(reader.writeAndFlush(), std::runtime_error);
}

TEST_F(Store, MalformedContentReadsAsEmpty) {
    const char* bad[] = {
        "",
        "<Root><Interfaces><Interface Name=\"GPIB0::INTFC\"><Resource/></Interface></Interfaces></Root>",
        "<Root><Interfaces>",
        "\xff\xfe garbage",
    };
    for (const char* text : bad) {
        std::ofstream(path, std::ios::trunc) << text;
        tRsrcIdMgr store(path, true);
        EXPECT_TRUE(store.getAllInterfaces().empty()) << text;
        EXPECT_TRUE(store.getAllResources().empty()) << text;
    }
}

TEST_F(Store, SymbolicLinksAndNonRegularFilesAreRefused) {
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "precious";
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_THROW(tRsrcIdMgr(path, true), std::runtime_error);
    EXPECT_EQ(slurp(victim), "precious");
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    EXPECT_THROW(tRsrcIdMgr(path, true), std::runtime_error);
}

TEST_F(Store, WriterExcludesSecondProcessUntilDone) {
    int ready[2];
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
    const int b = open(tmpl, O_RDWR);
    qverr::Status st;
    qvafa::FileLock la(a, st), lb(b, st);
    la.lock(st);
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
    qvafa::FileLock lbad(-1, bad);
    lbad.lock(bad);
    EXPECT_EQ(bad.code, -52008);
    const std::string json = bad.json ? bad.json : "";
    EXPECT_NE(json.find("\"error_constant\":\"qvapalerr_osFault\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"internal_error\":{\"api\":\"errno\",\"code\":" + std::to_string(EBADF)), std::string::npos)
        << json;
    lbad.lock(bad);  // an error already held: nothing changes
    EXPECT_EQ(bad.code, -52008);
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

#include <filesystem>

namespace {

TEST(GpibBinding, AbsentThenLegacyOnlyWithIbeosRouting) {
    namespace fs = std::filesystem;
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
    ASSERT_TRUE(gpibdrv::qv4882_IsDriverPresent());
    EXPECT_EQ(gpibdrv::g_CompatMode, 1);
    EXPECT_FALSE(gpibdrv::ibconfig(0, 0x25, 0x140A) & gpibdrv::ERR);
    void* lib = dlopen("/Library/Frameworks/QV488.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto calls = reinterpret_cast<int (*)()>(dlsym(lib, "gpibsim_ibeosCalls"));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(), 1);
    // Status comes from the per-thread accessors.
    EXPECT_TRUE(gpibdrv::ibconfig(0, 0x99, 1) & 0x0020);
    EXPECT_EQ(gpibdrv::ibdev(0, 31, 0, 13, 1, 0), -1);
    EXPECT_EQ(gpibdrv::ThreadIberr(), 4);
    dlclose(lib);
}

}  // namespace
