// infpush against palkernd: files reach the kernel's INF database one at a
// time, selector 5 follows, and a caller that is not root is refused.
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include "run.h"

namespace {

using kernelhost::countIn;
using kernelhost::kernelLog;

// No test touches it directly; it is kept so that TearDown can delete it.
kernelhost::HostProcess* gHost;

// Installs the palkern module and starts one host before any test runs. A failed start fails
// SetUp.
struct Environment : ::testing::Environment {
    void SetUp() override {
        kernelhost::installPalkern(PALKERN_MODULE);
        gHost = new kernelhost::HostProcess;
        ASSERT_TRUE(gHost->start(HOST_DIR));
    }
    void TearDown() override { delete gHost; }
};
// Registered during static initialisation; googletest takes the environment and runs it.
const auto* sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// A minimal valid INF that lists one PCI device.
const char* kGood = "[Manufacturer]\nMaker\n[Maker]\nBoard=Install,PCI\\VEN_1234&DEV_5678\n[Install]\n";

// The kernel log is shared across tests and runs, so these counts add up over the whole program.
int added(const std::string& name) { return countIn(kernelLog(), "palkern: INF file " + name + " added"); }

TEST(InfPush, BothFilesReachTheDatabase) {
    writeFile("/tmp/alpha.inf", kGood);
    writeFile("/tmp/Beta.Setup.INF", kGood);
    RunResult r = runProgram(INFPUSH, {"/tmp/alpha.inf", "/tmp/Beta.Setup.INF"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "cInfFile(): working on /tmp/alpha.inf\ncInfFile(): working on /tmp/Beta.Setup.INF\n");
    EXPECT_EQ(added("alpha"), 1);
    EXPECT_EQ(added("Beta"), 1);  // the base name, cut at its first "."
}

TEST(InfPush, StopsAtTheFirstFailure) {
    writeFile("/tmp/first.inf", kGood);
    writeFile("/tmp/third.inf", kGood);
    // broken.inf is only pushed in the second run below.
    writeFile("/tmp/broken.inf", "[Manufacturer]\n=x\n");
    RunResult r = runProgram(INFPUSH, {"/tmp/first.inf", "/tmp/missing.inf", "/tmp/third.inf"});
    // The missing second file ends the run after the first was pushed, so the third is never
    // reached.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("Unable to load INF file: No such file or directory\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("DoneDumping"), std::string::npos) << r.output;  // selector 5 succeeded
    EXPECT_EQ(added("first"), 1);
    EXPECT_EQ(added("third"), 0);
    // The kernel refuses the second: only the first was pushed.
    r = runProgram(INFPUSH, {"/tmp/first.inf", "/tmp/broken.inf", "/tmp/third.inf"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("palkernDumpInf: IOConnectMethodScalarIStructureO failed 701 \n"
                            "palkernDumpInf failed, giving up\n"),
              std::string::npos)
        << r.output;
    // One from each run.
    EXPECT_EQ(added("first"), 2);
    EXPECT_EQ(added("broken"), 0);
    EXPECT_EQ(added("third"), 0);
}

TEST(InfPush, UsageAndNamesThatAreNoInfFiles) {
    // No arguments, -h and --help all print the usage text and exit 0.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-h"}, {"--help"}}) {
        RunResult r = runProgram(INFPUSH, args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, std::string("Usage: ") + INFPUSH + " -h [inf-files]...\n");
    }
    // With a second argument, "-h" is no option but a file name that cannot be opened.
    RunResult r = runProgram(INFPUSH, {"-h", "/tmp/alpha.inf"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "Unable to load INF file: No such file or directory\n");
    writeFile("/tmp/empty.inf", "");
    r = runProgram(INFPUSH, {"/tmp/empty.inf"});
    EXPECT_EQ(r.exitCode, 1);
    // An empty file fails to load with ENOMEM's message.
    EXPECT_NE(r.output.find("Unable to load INF file: Cannot allocate memory\n"), std::string::npos) << r.output;
}

TEST(InfPush, CallerThatIsNotRootIsRefused) {
    writeFile("/tmp/user.inf", kGood);
    // Uid 65534 runs infpush without root through runProgram, which also sets the group id to the
    // same number.
    RunResult r = runProgram(INFPUSH, {"/tmp/user.inf"}, 65534);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("palkernDumpInf: IOConnectMethodScalarIStructureO failed 705 \n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("kQvpalUserClientDoneDumpingInf 705\n"), std::string::npos) << r.output;
    EXPECT_EQ(added("user"), 0);
    // The refusal is logged exactly once.
    EXPECT_EQ(countIn(kernelLog(), "refused: uid 65534 is not an administrator"), 1);
    // The host goes on serving root.
    r = runProgram(INFPUSH, {"/tmp/user.inf"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(added("user"), 1);
}

}  // namespace
