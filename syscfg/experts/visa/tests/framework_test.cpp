// The VISA expert as the framework loads it: libsyscfgcore.so, loaded from
// the installed system by a process that has not loaded the VISA library and
// has no environment, finds the installed plug-in through its descriptor,
// searches it, and hands its change notifications to a client as item URIs.
// This program links neither library: the body runs in a fresh process.
#include <qv/syscfg/Framework.h>
#include <qv/syscfg/SysString.h>

#include <qv/testing/fixtures/visa-expert/BagSink.h>
#include "VisaTags.h"

#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/testing/sim/instrument/RawSocketServer.h>
#include <qv/testing/fixtures/install/Install.h>

#include <qv/testing/fixtures/syscfg/in_child.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using namespace visaexpert;
// Checks the VISA expert end to end through the framework library. The outer test installs the
// system and reruns this binary, selecting only the disabled body, with no environment but the
// sanitizer options. The body serves one instrument on a local socket, lists an online and a
// refusing TCPIP resource, and writes two GPIB resources into the resource-ID store. It then loads
// libsyscfgcore.so by path, searches and checks presence by item URI, registers a client, rewrites
// the store and expects a removed, an added and a changed notification in that order.
const char* const kStore = "/Library/Preferences/QVvisa/visarsrc.xml";

// Notification sink that lives on the test's stack frame, so its reference counts are fixed
// values; each callback drains the URI list, appends the kind and names under the mutex and wakes
// the waiting thread.
struct Client : IztSysNotificationHandler {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<int, std::vector<std::wstring>>> events;
    HRESULT QueryInterface(const IID&, void** out) override {
        *out = this;
        return S_OK;
    }
    std::uint32_t AddRef() override { return 2; }
    std::uint32_t Release() override { return 1; }
    HRESULT NotifySystemEvent(void*, ztSysNotifyEventType kind, IztSysEnumStringList* uris) override {
        auto names = drainStrings(uris);
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(kind, names);
        cond.notify_all();
        return S_OK;
    }
};

// Writes the resources under GPIB0 plus one identification record for GPIB0::4::INSTR whose serial
// is "S" followed by the length of resources, so a different list also changes 4's identity: the
// first call's two 34-character entries give S68, the second call's entries (34 + 34 + 20) give
// S88.
void writeStore(const std::string& resources) {
    std::ofstream("/tmp/store.xml") << "<Root><Interfaces><Interface Name=\"GPIB0\">" << resources
                                    << "</Interface></Interfaces><Identification>"
                                       "<Resource Name=\"GPIB0::4::INSTR\" Manufacturer=\"M\" Model=\"X\" SerialNum=\"S"
                                    << resources.size() << "\" FirmwareRev=\"1\"/></Identification></Root>";
    // Python copies the staged file into the store while holding an exclusive flock, opening it r+
    // when it exists so the same file is truncated and rewritten in place, and fsyncs before
    // exiting.
    std::string cmd = std::string("/usr/bin/python3 -c 'import fcntl,os\nf=open(\"") + kStore +
                      "\",\"r+\" if os.path.exists(\"" + kStore +
                      "\") else \"w\")\nfcntl.flock(f,fcntl.LOCK_EX)\nf.seek(0)\nf.truncate()\n"
                      "f.write(open(\"/tmp/store.xml\").read())\nf.flush()\nos.fsync(f.fileno())'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

std::wstring text(IztSysPropertyBag* bag, unsigned tag) {
    CqvBStr s;
    return SUCCEEDED(bag->GetStringProperty(tag, &s)) && s ? std::wstring(static_cast<wchar_t*>(s)) : L"";
}

// Runs the body below in a new process of this program with an empty
// environment (the sanitizers' own options pass).
TEST(VisaExpertInFramework, SearchAndStoreEvents) {
    ASSERT_TRUE(qv::testing::InstallSystem());
    // argv[0] is this executable; the filter and the disabled-test flag make the child run only
    // the clean-process body.
    std::vector<std::string> args{"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                  "--gtest_filter=VisaExpertInFramework.DISABLED_InCleanProcess"};
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The child's stdout goes to a file and stderr is duplicated onto it, so both streams land in
    // the one file read back below.
    posix_spawn_file_actions_addopen(&files, 1, "/tmp/clean-child.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream out("/tmp/clean-child.out");
    const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // Exit status 0 alone would also pass if the filter matched no test, so the gtest summary must
    // report one passed test.
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

// Disabled so ordinary runs skip it; only the spawned child enables it with
// --gtest_also_run_disabled_tests.
TEST(VisaExpertInFramework, DISABLED_InCleanProcess) {
    for (char** e = environ; *e != nullptr; ++e)
        ASSERT_TRUE(std::strstr(*e, "SAN_OPTIONS=") != nullptr) << "runs only with an empty environment: " << *e;
    inChild([] {
        qv::siminstr::InstrumentModel model;
        qv::siminstr::RawSocketServer server(model);
        std::uint16_t port = server.start(0);
        ASSERT_NE(port, 0);
        const std::string online = "TCPIP0::127.0.0.1::" + std::to_string(port) + "::SOCKET";
        const std::string refused = "TCPIP0::127.0.0.1::" + std::to_string(refusedPort()) + "::SOCKET";
        ASSERT_TRUE(qv::testing::WriteVisaConf("[TCPIP-RSRCS]\nNumOfResources=2\nName0=\"" + online +
                                               "\"\nEnabled0=1\nStatic0=1\nName1=\"" + refused +
                                               "\"\nEnabled1=1\nStatic1=1\n"));
        writeStore("<Resource Name=\"GPIB0::4::INSTR\"/><Resource Name=\"GPIB0::5::INSTR\"/>");

        // RTLD_NOLOAD only finds an already loaded library, so a null result shows this process
        // has not pulled in libVISA.so before the framework loads.
        ASSERT_EQ(dlopen("libVISA.so", RTLD_NOW | RTLD_NOLOAD), nullptr) << "this process links no VISA";
        void* lib = dlopen(QV_INSTALLED_LIB_DIR "/libsyscfgcore.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto create = reinterpret_cast<qvsysInstantiateFramework3Func>(dlsym(lib, "qvsysInstantiateFramework3"));
        ASSERT_NE(create, nullptr);
        IztSysFramework* fw = nullptr;
        ASSERT_EQ(create(1, 0, ztSysFilterMode_MatchAny, nullptr, &fw), S_OK);

        IztSysEnumPropertyBag* bags = nullptr;
        ASSERT_EQ(fw->SearchForItemsAndProperties(L"", &bags), S_OK);
        std::map<std::wstring, int> present;
        IztSysPropertyBag* bag = nullptr;
        // Next returns S_OK while it fetched a bag; IsPresent stays -1 when the read fails, and
        // each bag is recorded under its item URI and released.
        while (bags->Next(1, &bag, nullptr) == S_OK) {
            int v = -1;
            bag->GetIntegerProperty(ztSysAttrTag_IsPresent, &v);
            present[text(bag, ztSysAttrTag_ItemURI)] = v;
            bag->Release();
        }
        bags->Release();
        auto uri = [](const std::string& name) { return L"//localhost/qv-visa/" + std::wstring(name.begin(), name.end()); };
        EXPECT_EQ(present[uri(online)], 1);
        // count avoids operator[] inserting an entry: the refused resource may be missing from the
        // results or listed as not present.
        EXPECT_EQ(present.count(uri(refused)) ? present[uri(refused)] : 0, 0);  // offline, or filtered out
        EXPECT_EQ(present[uri("GPIB0::4::INSTR")], 1);  // known only to the resource-ID store

        Client client;
        ASSERT_EQ(fw->RegisterNotificationCallback(L"", &client, nullptr), S_OK);
        // 5 removed, 6 added, 4's identity changed: removed, added, changed.
        writeStore("<Resource Name=\"GPIB0::4::INSTR\"/><Resource Name=\"GPIB0::6::INSTR\"/><Resource Name=\"x\"/>");
        {
            std::unique_lock<std::mutex> lock(client.mutex);
            // Waits without a time limit; the predicate covers spurious wakeups and events that
            // arrived before the wait began.
            client.cond.wait(lock, [&] { return client.events.size() >= 3; });
            EXPECT_EQ(client.events.size(), 3u);
            // Kinds 2, 1 and 3 are removed, added and changed in that order; only the removed and
            // changed events have their URI lists checked.
            EXPECT_EQ(client.events[0].first, 2);
            EXPECT_EQ(client.events[0].second, std::vector<std::wstring>{uri("GPIB0::5::INSTR")});
            EXPECT_EQ(client.events[1].first, 1);
            EXPECT_EQ(client.events[2].first, 3);
            EXPECT_EQ(client.events[2].second, std::vector<std::wstring>{uri("GPIB0::4::INSTR")});
        }
        // A null handler unregisters the client, which lives on this stack frame, before the
        // framework is released and the server stopped.
        fw->RegisterNotificationCallback(L"", nullptr, nullptr);
        fw->Release();
        server.stop();
    });
}

}  // namespace
