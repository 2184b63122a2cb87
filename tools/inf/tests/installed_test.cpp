// The installed INF tools, started with an empty environment (only the
// sanitizers' options pass): their libraries come from the installed layout.
#include <gtest/gtest.h>
#include <qv/testing/fixtures/install/Install.h>
#include <qv/testing/sim/usb/Bus.h>
#include <qv/testing/sim/usb/Models.h>

#include <cstdlib>

#include "run.h"

namespace {

// Runs the installed tool through env -i, which clears the environment. Only the sanitizer option
// variables set for the test are passed on, as NAME=value assignments.
RunResult runClean(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> all{"-i"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) all.push_back(std::string(name) + "=" + value);
    all.push_back(std::string(QV_INSTALLED_BIN_DIR) + "/" + tool);
    all.insert(all.end(), args.begin(), args.end());
    return runProgram("/usr/bin/env", all);
}

TEST(InstalledInfTools, RunFromTheInstalledLayout) {
    ASSERT_TRUE(qv::testing::InstallSystem());
    for (const char* tool : {"infpush", "infscan"}) {
        RunResult r = runClean(tool, {"--help"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // The usage line echoes argv[0], which here is the full installed path.
        EXPECT_EQ(r.output, std::string("Usage: ") + QV_INSTALLED_BIN_DIR + "/" + tool + " -h [inf-files]...\n");
    }
    qv::usbsim::Bus bus;
    // One device at 0x14200000, which the scan must re-enumerate exactly once.
    bus.plug(std::make_shared<qv::usbsim::RawDevice>(qv::usbsim::specs::raw(0x1234, 0x9ABC, "RAW1")), 0x14200000);
    writeFile("/tmp/installed.inf",
              "[Manufacturer]\nMaker=Models\n[Models]\nA=Install,USB\\VID_1234&PID_9ABC\n[Install]\n");
    RunResult r = runClean("infscan", {"/tmp/installed.inf"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(bus.reenumerations(0x14200000), 1u);
}

}  // namespace
