// infscan against the simulated USB bus: every listed device that is
// attached is enumerated again, once per listing; files that do not parse
// re-enumerate nothing.
#include <gtest/gtest.h>
#include <qv/testing/sim/usb/Bus.h>
#include <qv/testing/sim/usb/Models.h>

#include <random>

#include "run.h"

using namespace qv::usbsim;

namespace {

// Bus locations of the two devices; the bus counts re-enumerations per location.
constexpr uint32_t kRawLoc = 0x14200000, kOtherLoc = 0x14300000;

// Each test gets its own bus. SetUp plugs device 1234:9ABC at kRawLoc and 0A0B:0001 at kOtherLoc.
class InfScan : public ::testing::Test {
protected:
    void SetUp() override {
        bus.plug(std::make_shared<RawDevice>(specs::raw(0x1234, 0x9ABC, "RAW1")), kRawLoc);
        bus.plug(std::make_shared<RawDevice>(specs::raw(0x0A0B, 0x0001, "RAW2")), kOtherLoc);
    }
    // Writes each text to /tmp/scan<i>.inf and hands them all to a single infscan run.
    RunResult scan(const std::vector<std::string>& texts) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < texts.size(); ++i)
            paths.push_back(writeFile("/tmp/scan" + std::to_string(i) + ".inf", texts[i]));
        return runProgram(INFSCAN, paths);
    }
    Bus bus;
};

// Wraps device lines in a Manufacturer section that points at a Models section, followed by an
// empty Install section.
std::string models(const std::string& lines) {
    return "[Manufacturer]\nMaker=Models\n[Models]\n" + lines + "[Install]\n";
}

TEST_F(InfScan, ReenumeratesListedDevicesOncePerListing) {
    struct Row {
        const char* name;
        std::string text;
        unsigned raw, other;
    };
    // Expected re-enumerations per row: lowercase IDs match, and an MI_ suffix still names the
    // device. Non-USB buses and unattached IDs give none. Any parse failure gives none, even for
    // devices listed before it.
    const std::vector<Row> rows = {
        {"one listing", models("A=Install,USB\\VID_1234&PID_9ABC\nP=Install,PCI\\VEN_1234&DEV_9ABC\n"), 1, 0},
        {"two listings", models("A=Install,USB\\VID_1234&PID_9ABC\nB=Install,usb\\vid_1234&pid_9abc\n"), 2, 0},
        {"interface suffix", models("A=Install,USB\\VID_0A0B&PID_0001&MI_00\n"), 0, 1},
        {"no USB device", models("P=Install,PCI\\VEN_1234&DEV_9ABC\nF=Install,1394\\A02D&10001\n"), 0, 0},
        {"not attached", models("A=Install,USB\\VID_FFFF&PID_FFFF\n"), 0, 0},
        {"syntax error after the devices", models("A=Install,USB\\VID_1234&PID_9ABC\n") + "=broken\n", 0, 0},
        {"unterminated continuation", models("A=Install,USB\\VID_1234&PID_9ABC\n") + "x\\", 0, 0},
        {"no Manufacturer", "[Models]\nA=Install,USB\\VID_1234&PID_9ABC\n[Install]\n", 0, 0},
        // Devices sort descending: the bad ID comes first and stops the file.
        {"undecodable ID first", models("A=Install,USB\\VID_1234&PID_9ABC\nB=Install,USB\\VID_9\n"), 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The bus persists across rows, so each row compares the change around its own scan.
        unsigned raw = bus.reenumerations(kRawLoc), other = bus.reenumerations(kOtherLoc);
        RunResult result = scan({r.text});
        // Bad files never change the exit code.
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(bus.reenumerations(kRawLoc) - raw, r.raw);
        EXPECT_EQ(bus.reenumerations(kOtherLoc) - other, r.other);
    }
}

TEST_F(InfScan, UsageAndLoadErrors) {
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-h"}, {"--help"}}) {
        RunResult r = runProgram(INFSCAN, args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, std::string("Usage: ") + INFSCAN + " -h [inf-files]...\n");
    }
    // The first file is handled completely; the second cannot be loaded.
    writeFile("/tmp/first.inf", models("A=Install,USB\\VID_1234&PID_9ABC\n"));
    // The run stops at missing.inf, so the third argument, first.inf again, is never scanned: one
    // re-enumeration in all.
    RunResult r = runProgram(INFSCAN, {"/tmp/first.inf", "/tmp/missing.inf", "/tmp/first.inf"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("cInfFile(): /tmp/missing.inf could not be opened\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Unable to load INF file: No such file or directory\n"), std::string::npos);
    EXPECT_EQ(bus.reenumerations(kRawLoc), 1u);
    struct Row {
        std::string path;
        const char* message;
    };
    // The FIFO and the empty file are expected to fail with ENOMEM's message. A non-.inf name, a
    // bare "inf" and a directory are expected to fail with ENOENT's.
    mkfifo("/tmp/fifo.inf", 0644);
    writeFile("/tmp/empty.inf", "");
    const std::vector<Row> rows = {
        {"/tmp/first.txt", "No such file or directory"}, {"inf", "No such file or directory"},
        {"/tmp/empty.inf", "Cannot allocate memory"},    {"/tmp/fifo.inf", "Cannot allocate memory"},
        {"/tmp", "No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        r = runProgram(INFSCAN, {row.path});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.output.find(std::string("Unable to load INF file: ") + row.message), std::string::npos) << r.output;
    }
    // The base name is cut at the first ".", the extension in any case.
    writeFile("/tmp/Device.Setup.INF", models("A=Install,USB\\VID_1234&PID_9ABC\n"));
    r = runProgram(INFSCAN, {"/tmp/Device.Setup.INF"});
    EXPECT_EQ(r.exitCode, 0);
    // The count goes from 1 to 2 because the fixture's bus kept the earlier run's count.
    EXPECT_EQ(bus.reenumerations(kRawLoc), 2u);
}

// Hostile files end the run normally, without re-enumerating anything.
TEST_F(InfScan, HostileFiles) {
    // A fixed seed gives the same random files on every run.
    std::mt19937 random(23);
    std::vector<std::string> texts;
    for (int i = 0; i < 8; ++i) {
        // Each random file holds 1 to 65536 bytes of arbitrary values, NULs included.
        std::string t(size_t(random() % 65536) + 1, 0);
        for (char& c : t) c = char(random());
        texts.push_back(t);
    }
    // The crafted files are an unmatched quote, an unclosed bracket before 100000 percent signs, a
    // 2000-character hardware ID, and repeated %x% references to a 1000-character [Strings] value.
    texts.push_back(models("\"A=Install,USB\\VID_1234&PID_9ABC\n"));
    texts.push_back(models("A=Install,[USB\\VID_1234&PID_9ABC\n") + std::string(100000, '%'));
    texts.push_back(models("A=Install," + std::string(2000, 'U') + "\n"));
    texts.push_back("[Strings]\nx=" + std::string(1000, 'x') + "\n" +
                    models(std::string(20, 'a') + "=%x%%x%%x%%x%%x%%x%%x%%x%%x%,USB\\VID_1234&PID_9ABC\n"));
    // All twelve files go to one run, so exit 0 shows that none of them ended it.
    RunResult r = scan(texts);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(bus.reenumerations(kRawLoc), 0u);
}

}  // namespace
