// Stand-in for the Darwin facts the built-in system expert reads: sysctl
// values by name, the platform serial number of the I/O registry, and the
// product name and version of the operating system.
//
// On Linux: "hw.machine" is uname's machine, "hw.model" the DMI product name,
// "hw.memsize" sysinfo's total RAM, "kern.boottime" /proc/stat's btime,
// "hw.physicalcpu" the distinct (package, core) pairs of the sysfs CPU
// topology, "machdep.cpu.brand_string" and "machdep.cpu.stepping" the first
// processor of /proc/cpuinfo. The serial number is the DMI product serial
// (readable by root only; empty otherwise). Product name and version are
// NAME and VERSION_ID of /etc/os-release. Anything missing or unreadable is
// reported as absent, never guessed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::sysinfo {

// Darwin's struct timeval as "kern.boottime" hands it out (16 bytes).
struct BootTime {
  std::int64_t seconds;
  std::int32_t microseconds;
  std::int32_t pad;
};

// sysctlbyname's contract for the names above: 0 on success; -1 with errno
// ENOENT for an unknown or unreadable name, ENOMEM when *oldlen is too small
// (a string is then cut to fit, terminator included), EINVAL for null
// arguments. Strings are written with their terminator.
int SysctlByName(const char* name, void* old, std::size_t* oldlen);

// The DMI product serial; empty when it cannot be read.
std::string PlatformSerialNumber();

// NAME and VERSION_ID of os-release (quotes and escapes removed); false and
// both empty when the file cannot be read. A missing key leaves its value
// empty.
bool ReadOsRelease(std::string& name, std::string& versionId);

// Tests only: a folder that stands for "/" when /proc, /sys and /etc files
// are read (uname and sysinfo stay the kernel's). Empty: the real root.
void SetRootForTesting(const std::string& root);

}  // namespace qv::sysinfo
