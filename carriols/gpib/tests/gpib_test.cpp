// GpibLink through the VISA API in the sandbox, over the driver double
// installed where the binding looks for it. Each suite runs in a process of
// its own (see CMakeLists.txt): GpibFull with the current driver,
// GpibNoDriver without any.
#include <qv/testing/doubles/gpib-driver/GpibDouble.h>
#include <qv/testing/fixtures/install/Install.h>

#include <visa.h>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so the child process inherits the variables that were set just before the
// spawn.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Store in which searches record the resources they find; the find tests compare its whole text.
const char* const kStore = "/Library/Preferences/QVvisa/visarsrc.xml";

// Entry points of the driver double, resolved by name from the installed library; dlopen of the
// same path gives back the image already mapped in the process, so state changed through these
// pointers is the state the binding sees.
struct Sim {
    decltype(&gpibsim_reset) reset;
    decltype(&gpibsim_addListener) addListener;
    decltype(&gpibsim_script) script;
    decltype(&gpibsim_assertSrq) assertSrq;
    decltype(&gpibsim_stuckSrq) stuckSrq;
    decltype(&gpibsim_allSpollCount) allSpollCount;
    decltype(&gpibsim_injectError) injectError;
    decltype(&gpibsim_inflateReadCount) inflateReadCount;
    decltype(&gpibsim_renAsserted) renAsserted;
    decltype(&gpibsim_setBoardPresent) setBoardPresent;
    decltype(&gpibsim_takeCommands) takeCommands;
    decltype(&gpibsim_setBoardState) setBoardState;
    decltype(&gpibsim_completeAsyncAtOnce) completeAsyncAtOnce;
};

Sim g_sim;

// A failing ASSERT returns only from bind itself, so the suite setup goes on binding the remaining
// names.
template <typename F>
void bind(void* lib, F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    ASSERT_NE(f, nullptr) << name;
}

// A missing file gives an empty string rather than an error; the no-driver test depends on that
// when the store has never been written.
std::string slurp(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits up to 5 s for a condition.
template <typename F>
bool eventually(F f) {
    // 500 tries spaced 10 ms apart come to about 5 s, and the call after the loop gives the
    // condition one last check.
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

class GpibFull : public ::testing::Test {
protected:
    // Runs once per process: it installs the system, copies the driver double into place, writes
    // this suite's devices into the configuration, and binds the double's controls.
    static void SetUpTestSuite() {
        ASSERT_TRUE(qv::testing::InstallSystem());
        fs::create_directories("/Library/Frameworks");
        // A second process finds the driver in place (never rewrite a mapped library).
        if (!fs::exists("/Library/Frameworks/QV4882.so"))
            fs::copy_file(QV4882_PATH, "/Library/Frameworks/QV4882.so");
        // Device 7 disabled, device 12 static (listed without polling).
        s_base = slurp("/Library/Preferences/QVvisa/visaconf.ini");
        // Adds two alias entries to the installed configuration: device 7 with Enabled0=0 and
        // device 12 with Static1=1.
        const std::string conf = s_base +
                                 "\n[GPIB-RSRC-ALIAS]\nNumOfResources=2\nName0=GPIB0::7::INSTR\nEnabled0=0\n"
                                 "Name1=GPIB0::12::INSTR\nStatic1=1\n";
        s_conf = conf;
        // The spawned SearchLoop process has this variable set and relies on the configuration its
        // parent already wrote, so it leaves the file untouched while the parent is searching.
        if (getenv("QV_GPIB_SEARCH_LOOP") == nullptr) {
            ASSERT_TRUE(qv::testing::WriteVisaConf(conf));
        }
        // RTLD_NOW resolves every symbol at load time, so a missing symbol makes dlopen fail here
        // instead of failing later at a call.
        void* lib = dlopen("/Library/Frameworks/QV4882.so", RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
        bind(lib, g_sim.reset, "gpibsim_reset");
        bind(lib, g_sim.addListener, "gpibsim_addListener");
        bind(lib, g_sim.script, "gpibsim_script");
        bind(lib, g_sim.assertSrq, "gpibsim_assertSrq");
        bind(lib, g_sim.stuckSrq, "gpibsim_stuckSrq");
        bind(lib, g_sim.allSpollCount, "gpibsim_allSpollCount");
        bind(lib, g_sim.injectError, "gpibsim_injectError");
        bind(lib, g_sim.inflateReadCount, "gpibsim_inflateReadCount");
        bind(lib, g_sim.renAsserted, "gpibsim_renAsserted");
        bind(lib, g_sim.setBoardPresent, "gpibsim_setBoardPresent");
        bind(lib, g_sim.takeCommands, "gpibsim_takeCommands");
        bind(lib, g_sim.setBoardState, "gpibsim_setBoardState");
        bind(lib, g_sim.completeAsyncAtOnce, "gpibsim_completeAsyncAtOnce");
    }
    // Each test starts from a reset double with two listeners on board 0: pad 5 with no secondary
    // (-1), and pad 9 with secondary 3, which match GPIB0::5::INSTR and GPIB0::9::3::INSTR.
    void SetUp() override {
        g_sim.reset();
        g_sim.addListener(0, 5, -1);
        g_sim.addListener(0, 9, 3);
        ASSERT_EQ(viOpenDefaultRM(&m_rm), VI_SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(viClose(m_rm), VI_SUCCESS); }

    // Checks the status against the expected one but returns the handle either way, so a test can
    // expect a failure and still close whatever it got.
    ViSession open(const char* name, ViStatus expected = VI_SUCCESS) {
        ViSession vi = VI_NULL;
        EXPECT_EQ(viOpen(m_rm, name, VI_NULL, 0, &vi), expected) << name;
        return vi;
    }

    ViSession m_rm = VI_NULL;
    static std::string s_base, s_conf;  // installed configuration, and with this suite's devices
};

std::string GpibFull::s_base, GpibFull::s_conf;

// Expected store after a full search of board 0: static device 12 and both listeners are present,
// and device 7 is left out because it is disabled.
const char* const kFoundStore =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<Root>\n"
    "   <Interfaces>\n"
    "      <Interface Name=\"GPIB0::INTFC\">\n"
    "         <Resource Name=\"GPIB0::12::INSTR\"/>\n"
    "         <Resource Name=\"GPIB0::5::INSTR\"/>\n"
    "         <Resource Name=\"GPIB0::9::3::INSTR\"/>\n"
    "      </Interface>\n"
    "   </Interfaces>\n"
    "</Root>\n";

// Device 12 has no listener and is found only because it is static.
TEST_F(GpibFull, FindListsListenersAndStaticDevicesAndRecordsThem) {
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char name[256] = {};
    ASSERT_EQ(viFindRsrc(m_rm, "GPIB?*INSTR", &list, &count, name), VI_SUCCESS);
    std::set<std::string> names{name};
    for (ViUInt32 i = 1; i < count; ++i) {
        ASSERT_EQ(viFindNext(list, name), VI_SUCCESS);
        names.insert(name);
    }
    viClose(list);
    EXPECT_EQ(names, (std::set<std::string>{"GPIB0::5::INSTR", "GPIB0::9::3::INSTR", "GPIB0::12::INSTR"}));
    EXPECT_EQ(slurp(kStore), kFoundStore);

    // A specific find without a listener removes the name from the store.
    EXPECT_EQ(viFindRsrc(m_rm, "GPIB0::12::INSTR", &list, &count, name), VI_ERROR_RSRC_NFOUND);
    // After the failed specific search the store no longer names device 12 anywhere.
    EXPECT_EQ(slurp(kStore).find("GPIB0::12::INSTR"), std::string::npos);
    // Not ours: skipped.
    EXPECT_EQ(viFindRsrc(m_rm, "ASRL?*INSTR", &list, &count, name), VI_ERROR_RSRC_NFOUND);
}

// Run only as the second process of the test below.
TEST_F(GpibFull, SearchLoop) {
    // Skipped unless the spawning test set the variable, so an ordinary run never loops here.
    if (getenv("QV_GPIB_SEARCH_LOOP") == nullptr) GTEST_SKIP();
    for (int i = 0; i < 30; ++i) {
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char name[256];
        ASSERT_EQ(viFindRsrc(m_rm, "GPIB?*INSTR", &list, &count, name), VI_SUCCESS);
        viClose(list);
    }
}

// Runs this same executable filtered to SearchLoop, so two processes each perform 30 searches at
// the same time; the listener list "0:5,0:9:3" mirrors the pads that SetUp adds.
TEST_F(GpibFull, TwoProcessesSearchingTogetherKeepTheStoreWhole) {
    setenv("QV_GPIB_SEARCH_LOOP", "1", 1);
    setenv("QV_GPIBSIM_LISTENERS", "0:5,0:9:3", 1);
    char exe[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=GpibFull.SearchLoop";
    char* argv[] = {exe, filter, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, exe, nullptr, nullptr, argv, environ), 0);
    // Unset right after the spawn, so only the child sees it.
    unsetenv("QV_GPIB_SEARCH_LOOP");
    for (int i = 0; i < 30; ++i) {
        ViFindList list = VI_NULL;
        ViUInt32 count = 0;
        char name[256];
        ASSERT_EQ(viFindRsrc(m_rm, "GPIB?*INSTR", &list, &count, name), VI_SUCCESS);
        viClose(list);
        // After every single search the store must match in full; a torn or interleaved write from
        // either process would fail this comparison.
        const std::string text = slurp(kStore);
        ASSERT_EQ(text, kFoundStore);
    }
    int status = 0;
    // An exit status of 0 means all 30 of the child's searches succeeded as well.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(slurp(kStore), kFoundStore);
}

TEST_F(GpibFull, SynchronousQueriesEndAndTermination) {
    const ViSession vi = open("GPIB0::5::INSTR");
    ViUInt32 n = 0;
    char buf[64] = {};
    // The returned count equals the 6 bytes that were written.
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
    EXPECT_EQ(n, 6u);
    ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buf), sizeof buf, &n), VI_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "QV,GPIBSIM,5,1.0\n");

    // Scripts a two-line answer to MEAS?, so the reads below can be split first by the term char
    // and then by the count.
    g_sim.script(0, 5, -1, "MEAS?", "1.5\n2.5\n");
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("MEAS?\n"), 6, &n), VI_SUCCESS);
    // With the term char enabled, the read stops at the first newline: "1.5\n" comes back with
    // VI_SUCCESS_TERM_CHAR.
    ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buf), sizeof buf, &n), VI_SUCCESS_TERM_CHAR);
    EXPECT_EQ(std::string(buf, n), "1.5\n");
    // The 4 bytes "2.5\n" remain; a count of 2 takes "2." with VI_SUCCESS_MAX_CNT, and the next
    // read gets "5\n", which reports VI_SUCCESS even though it ends in the term char.
    ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buf), 2, &n), VI_SUCCESS_MAX_CNT);
    ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buf), sizeof buf, &n), VI_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "5\n");
    // Nothing to read: the driver times out.
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buf), sizeof buf, &n), VI_ERROR_TMO);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(GpibFull, DriverErrorsAndNonsenseCounts) {
    const ViSession vi = open("GPIB0::5::INSTR");
    ViUInt32 n = 0;
    char buf[8] = {};
    // Contention (error 10) is retried until it clears.
    g_sim.injectError("ibwrt", 10, 0, 3);
    EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("ab"), 2, &n), VI_SUCCESS);
    // EDVR carries the operating-system code in the count.
    g_sim.injectError("ibwrt", 0, static_cast<long>(0xE1062746), 1);
    EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("ab"), 2, &n), VI_ERROR_CONN_LOST);
    // Driver error 2 comes back as VI_ERROR_NLISTENERS and, below, error 9 on ibrd as VI_ERROR_IO.
    g_sim.injectError("ibwrt", 2, 0, 1);
    EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("ab"), 2, &n), VI_ERROR_NLISTENERS);
    g_sim.injectError("ibrd", 9, 0, 1);
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buf), sizeof buf, &n), VI_ERROR_IO);
    // A driver reporting more than it delivered never makes the count exceed the buffer.
    g_sim.inflateReadCount(1000);
    // Asks for only 4 bytes of the 8-byte buffer, so the count is checked against the requested
    // size rather than the array size.
    ASSERT_EQ(viRead(vi, reinterpret_cast<ViBuf>(buf), 4, &n), VI_SUCCESS);
    EXPECT_LE(n, 4u);
    g_sim.inflateReadCount(0);
    viClose(vi);
}

TEST_F(GpibFull, OpenStatusesAndAttributes) {
    // No device: opens, but says so; a disabled static device does not open.
    ViSession absent = open("GPIB0::20::INSTR", VI_SUCCESS_DEV_NPRESENT);
    viClose(absent);
    ViSession vi = VI_NULL;
    // Device 7 is listed with Enabled0=0, so opening it fails instead of warning.
    EXPECT_EQ(viOpen(m_rm, "GPIB0::7::INSTR", VI_NULL, 0, &vi), VI_ERROR_RSRC_NFOUND);
    // Declined as not theirs by the other installed carriols, which the
    // library may report first.
    const ViStatus bad = viOpen(m_rm, "GPIB0::31::INSTR", VI_NULL, 0, &vi);
    EXPECT_TRUE(bad == VI_ERROR_INV_RSRC_NAME || bad == VI_ERROR_RSRC_NFOUND) << bad;
    // Board 100 must not open; any failure status is accepted.
    EXPECT_NE(viOpen(m_rm, "GPIB100::1::INSTR", VI_NULL, 0, &vi), VI_SUCCESS);
    // Configuration loading is not supported, yet the session still opens with a warning, so it
    // has to be closed.
    EXPECT_EQ(viOpen(m_rm, "GPIB0::5::INSTR", VI_LOAD_CONFIG, 0, &vi), VI_WARN_CONFIG_NLOADED);
    viClose(vi);

    const ViSession a = open("GPIB0::5::INSTR");
    const ViSession b = open("GPIB0::9::3::INSTR");
    ViUInt16 sec = 0;
    EXPECT_EQ(viGetAttribute(a, VI_ATTR_GPIB_SECONDARY_ADDR, &sec), VI_SUCCESS);
    // A device opened without a secondary address reports VI_NO_SEC_ADDR rather than 0.
    EXPECT_EQ(sec, VI_NO_SEC_ADDR);
    EXPECT_EQ(viGetAttribute(b, VI_ATTR_GPIB_SECONDARY_ADDR, &sec), VI_SUCCESS);
    EXPECT_EQ(sec, 3);
    ViUInt32 tmo = 0;
    EXPECT_EQ(viSetAttribute(a, VI_ATTR_TMO_VALUE, 2500), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(a, VI_ATTR_TMO_VALUE, &tmo), VI_SUCCESS);
    // The 2500 that was set reads back as 3000.
    EXPECT_EQ(tmo, 3000u);
    EXPECT_EQ(viSetAttribute(a, VI_ATTR_GPIB_HS488_CBL_LEN, 16), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(viSetAttribute(a, VI_ATTR_SUPPRESS_END_EN, 1), VI_ERROR_NSUP_ATTR_STATE);
    // The primary address is fixed once the session is open.
    EXPECT_EQ(viSetAttribute(a, VI_ATTR_GPIB_PRIMARY_ADDR, 4), VI_ERROR_ATTR_READONLY);
    char text[256] = {};
    EXPECT_EQ(viGetAttribute(a, VI_ATTR_INTF_INST_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "GPIB0  (Simulated GPIB board)");
    EXPECT_EQ(viGetAttribute(b, VI_ATTR_RSRC_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "GPIB0::9::3::INSTR");

    EXPECT_EQ(viAssertTrigger(a, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    EXPECT_EQ(viClear(a), VI_SUCCESS);
    // Mode 7 is rejected before the driver sees it; the two valid modes are then checked against
    // the double's REN line on board 0.
    EXPECT_EQ(viGpibControlREN(a, 7), VI_ERROR_INV_MODE);
    EXPECT_EQ(viGpibControlREN(a, VI_GPIB_REN_DEASSERT), VI_SUCCESS);
    EXPECT_EQ(g_sim.renAsserted(0), 0);
    EXPECT_EQ(viGpibControlREN(a, VI_GPIB_REN_ASSERT_ADDRESS), VI_SUCCESS);
    EXPECT_EQ(g_sim.renAsserted(0), 1);
    viClose(b);
    viClose(a);
}

// Handlers write these fields on the driver's thread while the test thread polls them, so every
// shared field is atomic; main records the thread that constructed the object.
struct Seen {
    std::atomic<int> count{0};
    std::atomic<ViStatus> status{0};
    std::atomic<ViUInt32> retCount{0};
    std::atomic<ViUInt16> stb{0};
    std::atomic<bool> otherThread{false};
    std::thread::id main = std::this_thread::get_id();
};

// Copies the status and byte count out of the completion event and records whether it ran off the
// test thread; count is incremented last, so a waiter that sees the new count also sees the other
// fields.
ViStatus onCompletion(ViSession, ViEventType, ViEvent event, ViAddr user) {
    auto* seen = static_cast<Seen*>(user);
    ViStatus st = 0;
    ViUInt32 n = 0;
    viGetAttribute(event, VI_ATTR_STATUS, &st);
    viGetAttribute(event, VI_ATTR_RET_COUNT_32, &n);
    seen->status = st;
    seen->retCount = n;
    seen->otherThread = std::this_thread::get_id() != seen->main;
    ++seen->count;
    return VI_SUCCESS;
}

TEST_F(GpibFull, AsynchronousTransfersCompleteOnTheDriverThread) {
    const ViSession vi = open("GPIB0::5::INSTR");
    Seen seen;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, &onCompletion, &seen), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
    ViJobId job = 0;
    static const char query[] = "*IDN?\n";
    ASSERT_EQ(viWriteAsync(vi, reinterpret_cast<ViConstBuf>(query), 6, &job), VI_SUCCESS);
    // Each completion runs the handler once, so the count marks how many transfers have finished.
    ASSERT_TRUE(eventually([&] { return seen.count == 1; }));
    EXPECT_EQ(seen.status, VI_SUCCESS);
    EXPECT_EQ(seen.retCount, 6u);
    EXPECT_TRUE(seen.otherThread);
    char buf[64] = {};
    ASSERT_EQ(viReadAsync(vi, reinterpret_cast<ViBuf>(buf), sizeof buf, &job), VI_SUCCESS);
    ASSERT_TRUE(eventually([&] { return seen.count == 2; }));
    EXPECT_EQ(seen.status, VI_SUCCESS);
    // The handler's byte count gives the length of the reply held in the buffer.
    EXPECT_EQ(std::string(buf, seen.retCount), "QV,GPIBSIM,5,1.0\n");
    // Zero bytes complete at once.
    EXPECT_EQ(viWriteAsync(vi, reinterpret_cast<ViConstBuf>(query), 0, &job), VI_SUCCESS_SYNC);
    ASSERT_TRUE(eventually([&] { return seen.count == 3; }));
    // Job id 0 is accepted, while an id that was never issued, 12345, gives VI_ERROR_INV_JOB_ID.
    EXPECT_EQ(viTerminate(vi, VI_NULL, 0), VI_SUCCESS);
    EXPECT_EQ(viTerminate(vi, VI_NULL, 12345), VI_ERROR_INV_JOB_ID);
    viClose(vi);
}

// The double finishes each asynchronous transfer at once, so both transfers below return
// VI_SUCCESS_SYNC instead of VI_SUCCESS.
TEST_F(GpibFull, TransfersTheDriverCompletesAtOnceEndSynchronously) {
    g_sim.completeAsyncAtOnce(1);
    const ViSession vi = open("GPIB0::5::INSTR");
    static const char query[] = "*IDN?\n";
    ViJobId job = 0;
    // With a handler and with the queue: the completion is posted before
    // the call returns.
    Seen seen;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, &onCompletion, &seen), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
    EXPECT_EQ(viWriteAsync(vi, reinterpret_cast<ViConstBuf>(query), 6, &job), VI_SUCCESS_SYNC);
    ASSERT_TRUE(eventually([&] { return seen.count == 1; }));
    EXPECT_EQ(seen.status, VI_SUCCESS);
    EXPECT_EQ(seen.retCount, 6u);
    // ASSERT_GE accepts VI_SUCCESS as well as any positive completion code that the disable may
    // return.
    ASSERT_GE(viDisableEvent(vi, VI_EVENT_IO_COMPLETION, VI_ALL_MECH), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    char buf[64] = {};
    EXPECT_EQ(viReadAsync(vi, reinterpret_cast<ViBuf>(buf), sizeof buf, &job), VI_SUCCESS_SYNC);
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    // A timeout of 0 succeeds only because the completion was queued before viReadAsync returned.
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, &type, &event), VI_SUCCESS);
    ViUInt32 n = 0;
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_RET_COUNT_32, &n), VI_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "QV,GPIBSIM,5,1.0\n");
    viClose(event);
    viClose(vi);
}

// Reads the status byte from inside the handler, on the driver's thread, and keeps it for the test
// to check.
ViStatus onSrq(ViSession vi, ViEventType, ViEvent, ViAddr user) {
    auto* seen = static_cast<Seen*>(user);
    ViUInt16 stb = 0;
    viReadSTB(vi, &stb);
    seen->stb = stb;
    seen->otherThread = std::this_thread::get_id() != seen->main;
    ++seen->count;
    return VI_SUCCESS;
}

TEST_F(GpibFull, ServiceRequestsRunOnTheDriverThreadAndReArm) {
    const ViSession vi = open("GPIB0::5::INSTR");
    Seen seen;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, &onSrq, &seen), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
    // The handler's poll sees the byte given here with 0x40 added: 0x10 becomes 0x50, and 0x01
    // below becomes 0x41.
    g_sim.assertSrq(0, 5, -1, 0x10);
    ASSERT_TRUE(eventually([&] { return seen.count == 1; }));
    EXPECT_EQ(seen.stb, 0x50);
    EXPECT_TRUE(seen.otherThread);
    g_sim.assertSrq(0, 5, -1, 0x01);
    ASSERT_TRUE(eventually([&] { return seen.count == 2; }));
    EXPECT_EQ(seen.stb, 0x41);
    ViUInt16 stb = 0xFF;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    // A poll made after the handler has run gives the plain byte 0x01, without the 0x40 seen
    // inside the handler.
    EXPECT_EQ(stb, 0x01);
    viClose(vi);
}

TEST_F(GpibFull, StuckSrqPollsDevicesNoLocalSessionOwns) {
    const ViSession vi = open("GPIB0::5::INSTR");
    Seen seen;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, &onSrq, &seen), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
    g_sim.stuckSrq(0, 9, 3);
    // Device 9::3 has no session in this process, so it is the one that gets polled.
    ASSERT_TRUE(eventually([&] { return g_sim.allSpollCount(0, 9, 3) >= 1; }));
    EXPECT_EQ(g_sim.allSpollCount(0, 5, -1), 0);  // ours: never polled behind our back
    viClose(vi);
}

// 4 pads times 30 secondaries give 120 listeners, and 10 pads times 6 secondaries give 60 static
// entries; the pads do not overlap, so the search must count 180.
TEST_F(GpibFull, FullListenerListWithEveryStaticEntry) {
    // 120 listeners (the driver's limit) and 60 static devices on board 1.
    std::string conf = s_base + "\n[GPIB-RSRC-ALIAS]\nNumOfResources=60\n";
    int i = 0;
    for (int pad = 20; pad < 30; ++pad)
        for (int sad = 0; sad < 6; ++sad, ++i)
            conf += "Name" + std::to_string(i) + "=GPIB1::" + std::to_string(pad) + "::" + std::to_string(sad) +
                    "::INSTR\nStatic" + std::to_string(i) + "=1\n";
    ASSERT_TRUE(qv::testing::WriteVisaConf(conf));
    for (int pad = 1; pad <= 4; ++pad)
        for (int sad = 0; sad < 30; ++sad) g_sim.addListener(1, pad, sad);
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char name[256] = {};
    EXPECT_EQ(viFindRsrc(m_rm, "GPIB1::?*INSTR", &list, &count, name), VI_SUCCESS);
    EXPECT_EQ(count, 180u);
    viClose(list);
    // Restores this suite's configuration for the tests that follow.
    ASSERT_TRUE(qv::testing::WriteVisaConf(s_conf));
}

// Board 99 is present and has a listener but is disabled in the configuration, so every one of the
// 300 opens must fail while another thread keeps re-reading the configuration.
TEST_F(GpibFull, ConfigurationReReadNeverShowsADisabledBoardEnabled) {
    ASSERT_TRUE(qv::testing::WriteVisaConf(s_base + "\n[GPIB-CONFIG]\nAllBoardsEnabled=0\nBoard99=0\n"));
    // Board 99 is read last, so a rewrite in place would show it enabled longest.
    g_sim.setBoardPresent(99, 1);
    g_sim.addListener(99, 5, -1);
    std::atomic<bool> stop{false};
    // Every parse re-reads the configuration into the shared board block.
    std::thread rereader([&] {
        ViUInt16 type = 0, board = 0;
        while (!stop) viParseRsrcEx(m_rm, "GPIB1::5::INSTR", &type, &board, nullptr, nullptr, nullptr);
    });
    int opened = 0;
    for (int i = 0; i < 300; ++i) {
        ViSession vi = VI_NULL;
        if (viOpen(m_rm, "GPIB99::5::INSTR", VI_NULL, 0, &vi) >= VI_SUCCESS) {
            ++opened;
            viClose(vi);
        }
    }
    stop = true;
    rereader.join();
    EXPECT_EQ(opened, 0);
    ASSERT_TRUE(qv::testing::WriteVisaConf(s_conf));
}

// Takes at most 64 bytes of recorded bus commands; a negative count from the double yields an
// empty vector.
std::vector<uint8_t> commands(int board) {
    uint8_t buf[64];
    const int n = g_sim.takeCommands(board, buf, sizeof buf);
    return std::vector<uint8_t>(buf, buf + std::max(n, 0));
}

TEST_F(GpibFull, IntfcCommandsPassControlAndAtn) {
    const ViSession vi = open("GPIB0::INTFC");
    // Discards the commands recorded during the open, so each check below sees only the bytes of
    // its own call.
    commands(0);
    ViUInt32 n = 0;
    static const ViByte cmd[] = {0x3F, 0x25};
    EXPECT_EQ(viGpibCommand(vi, cmd, 2, &n), VI_SUCCESS);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(commands(0), (std::vector<uint8_t>{0x3F, 0x25}));
    EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
    // Triggering from the interface session puts a single command byte on the bus.
    EXPECT_EQ(commands(0), (std::vector<uint8_t>{0x08}));
    EXPECT_EQ(viGpibPassControl(vi, 5, VI_NO_SEC_ADDR), VI_SUCCESS);
    EXPECT_EQ(commands(0), (std::vector<uint8_t>{0x3F, 0x20, 0x45, 0x09}));
    EXPECT_EQ(viGpibPassControl(vi, 5, 3), VI_SUCCESS);
    // A secondary address of 3 adds exactly one byte to the pass-control sequence, placed before
    // its last byte.
    EXPECT_EQ(commands(0), (std::vector<uint8_t>{0x3F, 0x20, 0x45, 0x63, 0x09}));
    // Primary address 31 is rejected before any byte is sent.
    EXPECT_EQ(viGpibPassControl(vi, 31, VI_NO_SEC_ADDR), VI_ERROR_INV_PARAMETER);
    EXPECT_EQ(viGpibControlATN(vi, VI_GPIB_ATN_DEASSERT), VI_SUCCESS);
    ViInt16 atn = -2;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_GPIB_ATN_STATE, &atn), VI_SUCCESS);
    EXPECT_EQ(atn, 0);
    EXPECT_EQ(viGpibControlATN(vi, VI_GPIB_ATN_ASSERT), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_GPIB_ATN_STATE, &atn), VI_SUCCESS);
    EXPECT_EQ(atn, 1);
    // Mode 4 is not an ATN mode and is rejected.
    EXPECT_EQ(viGpibControlATN(vi, 4), VI_ERROR_INV_MODE);
    EXPECT_EQ(viGpibSendIFC(vi), VI_SUCCESS);
    char text[256] = {};
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, text), VI_SUCCESS);
    EXPECT_STREQ(text, "GPIB0::INTFC");
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_GPIB_SECONDARY_ADDR, VI_NO_SEC_ADDR), VI_SUCCESS);
    viClose(vi);
}

TEST_F(GpibFull, IntfcBoardEventsFollowTheBusState) {
    const ViSession vi = open("GPIB0::INTFC");
    Seen unused;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_GPIB_TALK, &onSrq, &unused), VI_SUCCESS);
    // TALK events can only be queued; the handler install succeeds, but enabling the handler
    // mechanism gives VI_ERROR_NSUP_MECH.
    EXPECT_EQ(viEnableEvent(vi, VI_EVENT_GPIB_TALK, VI_HNDLR, VI_NULL), VI_ERROR_NSUP_MECH);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_GPIB_TALK, VI_QUEUE, VI_NULL), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_GPIB_LISTEN, VI_QUEUE, VI_NULL), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_GPIB_CIC, VI_QUEUE, VI_NULL), VI_SUCCESS);
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    // The board is controller-in-charge from the start.
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_GPIB_CIC, 5000, &type, &event), VI_SUCCESS);
    ViBoolean cic = 2;
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_GPIB_RECV_CIC_STATE, &cic), VI_SUCCESS);
    EXPECT_EQ(cic, 1);
    viClose(event);
    // Changes board 0's state 50 ms later, while the main thread is blocked in the TALK wait
    // below.
    std::thread bus([] {
        std::this_thread::sleep_for(50ms);
        g_sim.setBoardState(0, 1, 0, 1);
    });
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_GPIB_TALK, 5000, &type, &event), VI_SUCCESS);
    bus.join();
    EXPECT_EQ(type, VI_EVENT_GPIB_TALK);
    // Pending until its event object is closed: no second TALK event.
    EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_GPIB_TALK, 0, &type, VI_NULL), VI_ERROR_TMO);
    viClose(event);
    // With the TALK event closed, a new state change produces a LISTEN event.
    g_sim.setBoardState(0, 0, 1, 1);
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_GPIB_LISTEN, 5000, &type, &event), VI_SUCCESS);
    viClose(event);
    viClose(vi);
}

// The starting thread stays alive until the wait is over, so its thread id cannot be handed to the
// waiting thread.
TEST_F(GpibFull, IntfcWaitPollsForATransferAnotherThreadStarted) {
    const ViSession vi = open("GPIB0::INTFC");
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    char buf[16];
    std::atomic<bool> started{false}, done{false};
    // The starting thread lives on, so the waiter cannot reuse its id.
    std::thread starter([&] {
        ViJobId job = 0;
        EXPECT_EQ(viReadAsync(vi, reinterpret_cast<ViBuf>(buf), sizeof buf, &job), VI_SUCCESS);
        started = true;
        eventually([&] { return done.load(); });
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // Another thread may not block in the driver for that job, but even its
    // wait without limit polls the status and collects the finished transfer.
    ViEventType type = 0;
    ViEvent event = VI_NULL;
    std::atomic<ViStatus> waited{VI_ERROR_TMO};
    std::thread waiter([&] {
        waited = viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, VI_TMO_INFINITE, &type, &event);
        done = true;
    });
    // If the wait never ends, closing the session releases it, so the joins below cannot hang.
    const bool collected = eventually([&] { return done.load(); });
    if (!collected) viClose(vi);  // ends the wait
    waiter.join();
    starter.join();
    ASSERT_TRUE(collected);
    ASSERT_EQ(waited.load(), VI_SUCCESS);
    EXPECT_EQ(type, VI_EVENT_IO_COMPLETION);
    ViStatus st = VI_SUCCESS;
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_STATUS, &st), VI_SUCCESS);
    EXPECT_EQ(st, VI_ERROR_NLISTENERS);  // a board alone has nobody to read from
    viClose(event);
    viClose(vi);
}

TEST_F(GpibFull, IntfcOpensOnTheReinitialisedBoardAfterAFailedLookup) {
    // Board used by this process, so a failed lookup re-initialises it.
    viClose(open("GPIB0::5::INSTR"));
    g_sim.injectError("ibfindA", 0, static_cast<long>(0xE0140004), 1);
    const ViSession vi = open("GPIB0::INTFC");
    commands(0);
    static const ViByte cmd[] = {0x3F};
    ViUInt32 n = 0;
    // The single command byte reaches board 0, so the session is bound to the re-initialised
    // board.
    EXPECT_EQ(viGpibCommand(vi, cmd, 1, &n), VI_SUCCESS);
    EXPECT_EQ(commands(0), (std::vector<uint8_t>{0x3F}));
    viClose(vi);
}

// ---- without a driver ----------------------------------------------------

class GpibNoDriver : public ::testing::Test {
protected:
    // Only installs the system; this suite never copies the driver into place.
    static void SetUpTestSuite() { ASSERT_TRUE(qv::testing::InstallSystem()); }
    void SetUp() override {
        // Runs only when the variable is set, which is the separate no-driver run.
        if (getenv("QV_GPIB_NODRIVER") == nullptr) GTEST_SKIP() << "runs as carriols_gpib_nodriver";
    }
};

TEST_F(GpibNoDriver, OpensAndSearchesFailCleanly) {
    ASSERT_FALSE(fs::exists("/Library/Frameworks/QV4882.so"));
    ViSession rm = VI_NULL;
    ASSERT_EQ(viOpenDefaultRM(&rm), VI_SUCCESS);
    ViSession vi = VI_NULL;
    // With no driver library present, the open fails with VI_ERROR_LIBRARY_NFOUND.
    EXPECT_EQ(viOpen(rm, "GPIB0::5::INSTR", VI_NULL, 0, &vi), VI_ERROR_LIBRARY_NFOUND);
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char name[256];
    EXPECT_EQ(viFindRsrc(rm, "GPIB?*INSTR", &list, &count, name), VI_ERROR_RSRC_NFOUND);
    // A failed search never creates the store.
    EXPECT_FALSE(fs::exists(kStore));
    viClose(rm);
}

}  // namespace
