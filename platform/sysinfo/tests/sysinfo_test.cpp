/*
 * Tests SysctlByName, PlatformSerialNumber and ReadOsRelease against fixture files written under a
 * temporary root, then checks the buffer rules of SysctlByName. Root redirects file reads for as
 * long as it lives and restores the real root when destroyed. text() and value() wrap SysctlByName
 * for strings and fixed-size values, so each expectation is a single comparison. Facts from uname
 * and sysinfo are compared with the kernel's own answers, since the root does not reach them.
 */
#include "qv/platform/sysinfo/qvsysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace qv::sysinfo;

namespace {

struct Root {
  // The folder is wiped before use, so leftovers from an earlier run cannot leak into a test.
  fs::path dir = fs::temp_directory_path() / "sysinfo-root";
  Root() {
    fs::remove_all(dir);
    SetRootForTesting(dir.string());
  }
  ~Root() {
    SetRootForTesting("");
    fs::remove_all(dir);
  }
  void put(const std::string& path, const std::string& text) {
    // substr(1) drops the leading slash. Joining an absolute path with / would replace dir instead
    // of nesting under it.
    const fs::path p = dir / path.substr(1);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
};

std::string text(const char* name) {
  // The buffer is read only on success; "<absent>" stands for any failure, whatever errno says.
  char buf[256] = "unchanged";
  std::size_t len = sizeof buf;
  return SysctlByName(name, buf, &len) == 0 ? std::string(buf) : "<absent>";
}

template <class T>
bool value(const char* name, T& v) {
  std::size_t len = sizeof v;
  // Also requires that the call reported exactly the size of T.
  return SysctlByName(name, &v, &len) == 0 && len == sizeof v;
}

}  // namespace

TEST(SysInfo, FactsFromFixtureFiles) {
  Root r;
  // The first processor's block ends at the blank line, so "Other" and stepping 3 must not be
  // reported. The brand keeps its inner double space after trimming.
  r.put("/proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: Acme\nmodel name\t:  Acme Core  9 \nstepping\t: 7\n\n"
        "processor\t: 1\nmodel name\t: Other\nstepping\t: 3\n");
  r.put("/proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  r.put("/sys/class/dmi/id/product_name", "Box 3000\n");
  r.put("/sys/class/dmi/id/product_serial", "SN-42\n");
  // Two packages, the first with two cores of which one is hyper-threaded.
  const char* topo[][2] = {{"0", "0"}, {"0", "0"}, {"0", "1"}, {"1", "0"}};
  for (int i = 0; i < 4; ++i) {
    const std::string d = "/sys/devices/system/cpu/cpu" + std::to_string(i) + "/topology/";
    r.put(d + "physical_package_id", std::string(topo[i][0]) + "\n");
    r.put(d + "core_id", std::string(topo[i][1]) + "\n");
  }
  // An entry in the CPU folder that is not cpuN must not be counted.
  r.put("/sys/devices/system/cpu/cpufreq/policy0", "");  // not a CPU
  // NAME carries escaped double quotes, VERSION_ID is in single quotes, and ID must be ignored.
  r.put("/etc/os-release", "# comment\nNAME=\"Debian \\\"GNU\\\"/Linux\"\nVERSION_ID='12'\nID=debian\n");

  EXPECT_EQ(text("machdep.cpu.brand_string"), "Acme Core  9");
  std::int32_t i32 = 0;
  EXPECT_TRUE(value("machdep.cpu.stepping", i32));
  EXPECT_EQ(i32, 7);
  EXPECT_TRUE(value("hw.physicalcpu", i32));
  EXPECT_EQ(i32, 3);
  BootTime bt{};
  EXPECT_TRUE(value("kern.boottime", bt));
  EXPECT_EQ(bt.seconds, 1700000000);
  EXPECT_EQ(bt.microseconds, 0);
  EXPECT_EQ(text("hw.model"), "Box 3000");
  EXPECT_EQ(PlatformSerialNumber(), "SN-42");
  std::string name, version;
  EXPECT_TRUE(ReadOsRelease(name, version));
  EXPECT_EQ(name, "Debian \"GNU\"/Linux");
  EXPECT_EQ(version, "12");

  // uname and sysinfo stay the kernel's.
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(text("hw.machine"), u.machine);
  std::uint64_t mem = 0;
  EXPECT_TRUE(value("hw.memsize", mem));
  EXPECT_GT(mem, 0u);
}

// Missing and malformed entries are absent facts, never a crash or a guess.
TEST(SysInfo, OddOrMissingEntriesAreAbsent) {
  Root r;
  // The root folder does not exist yet, so every file-based fact is absent.
  EXPECT_EQ(text("hw.model"), "<absent>");
  EXPECT_EQ(text("machdep.cpu.brand_string"), "<absent>");
  std::int32_t i32 = 0;
  EXPECT_FALSE(value("hw.physicalcpu", i32));
  BootTime bt{};
  EXPECT_FALSE(value("kern.boottime", bt));
  EXPECT_EQ(PlatformSerialNumber(), "");
  // The preset values check that ReadOsRelease clears both outputs even when it fails.
  std::string name = "x", version = "y";
  EXPECT_FALSE(ReadOsRelease(name, version));
  EXPECT_EQ(name + version, "");

  // A btime below zero, a stepping beyond 32 bits, a brand line without a colon and a non-numeric
  // package id each make their fact absent.
  r.put("/proc/stat", "btime -5\n");
  r.put("/proc/cpuinfo", "model name\nstepping\t: 9999999999999\n");
  // NAME without '=' is skipped, and the lone quote after VERSION_ID is kept as text.
  r.put("/etc/os-release", "NAME\nVERSION_ID=\"\nPRETTY_NAME=x\n");
  r.put("/sys/devices/system/cpu/cpu0/topology/physical_package_id", "zero\n");
  r.put("/sys/devices/system/cpu/cpu0/topology/core_id", "0\n");
  EXPECT_FALSE(value("kern.boottime", bt));
  EXPECT_FALSE(value("machdep.cpu.stepping", i32));
  EXPECT_EQ(text("machdep.cpu.brand_string"), "<absent>");
  EXPECT_FALSE(value("hw.physicalcpu", i32));
  EXPECT_TRUE(ReadOsRelease(name, version));
  EXPECT_EQ(name, "");
  EXPECT_EQ(version, "\"");

  EXPECT_EQ(text("no.such.name"), "<absent>");
  EXPECT_EQ(errno, ENOENT);
}

TEST(SysInfo, BufferContract) {
  char small[4];
  std::size_t len = sizeof small;
  // This relies on the machine name having at least four characters, so that it is cut to three
  // plus the terminator.
  EXPECT_EQ(SysctlByName("hw.machine", small, &len), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(len, sizeof small);
  EXPECT_EQ(small[3], '\0');
  std::uint16_t tooSmall;
  len = sizeof tooSmall;
  // A 2-byte buffer is smaller than the 8-byte memory size, so nothing is written.
  EXPECT_EQ(SysctlByName("hw.memsize", &tooSmall, &len), -1);
  EXPECT_EQ(errno, ENOMEM);
  // The null check happens before the name dispatch.
  EXPECT_EQ(SysctlByName("hw.memsize", nullptr, &len), -1);
  EXPECT_EQ(errno, EINVAL);
}
