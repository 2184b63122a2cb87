/*
 * Answers a fixed set of sysctl-style names from Linux sources: the uname and sysinfo calls, and
 * text files under /proc, /sys and /etc, each read fresh on every call. Every file path goes
 * through rooted(), which prefixes the test root held in g_root under g_rootLock, so
 * SetRootForTesting redirects all file reads at once. SysctlByName dispatches on the name and
 * gathers the fact with the small readers here. It hands the result out through putString or
 * putValue, or returns absent() when the source is missing or malformed.
 */
#include "qv/platform/sysinfo/qvsysinfo.h"

#include <dirent.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

namespace qv::sysinfo {
namespace {

// Guards g_root, which SetRootForTesting may change while another thread is building a path.
std::mutex g_rootLock;
std::string g_root;

// Plain concatenation: every path passed in starts with a slash, so the root needs no trailing
// one.
std::string rooted(const char* path) {
  std::lock_guard<std::mutex> l(g_rootLock);
  return g_root + path;
}

// Example: "  a b \n" gives "a b"; text made only of whitespace gives the empty string.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The first line of a small sysfs or proc file, trimmed; false when unreadable.
bool firstLine(const std::string& path, std::string& out) {
  // Takes a path that is already rooted. An empty file counts as unreadable.
  std::ifstream in(path);
  if (!in || !std::getline(in, out)) return false;
  out = trim(out);
  return true;
}

// The value of the first "key : value" line of the first processor.
bool cpuinfoField(const char* key, std::string& out) {
  std::ifstream in(rooted("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    // Because of this break, a key that appears only in a later processor's block is never found.
    if (trim(line).empty()) break;  // end of the first processor's block
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trim(line.substr(0, colon)) == key) {
      out = trim(line.substr(colon + 1));
      return true;
    }
  }
  return false;
}

// Whole decimal text into [lo, hi].
bool parseInt(const std::string& s, long long lo, long long hi, long long& v) {
  if (s.empty()) return false;
  // errno is cleared first because strtoll sets it only on overflow. end must reach the
  // terminator, so "12x" fails.
  errno = 0;
  char* end = nullptr;
  v = std::strtoll(s.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0' && v >= lo && v <= hi;
}

bool bootSeconds(long long& seconds) {
  // Finds the line that starts with "btime ". Its value must be a whole, non-negative count of
  // seconds no larger than 2^62.
  std::ifstream in(rooted("/proc/stat"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("btime ", 0) == 0) return parseInt(trim(line.substr(6)), 0, (1LL << 62), seconds);
  return false;
}

// Physical cores: distinct (package, core) pairs of the CPUs that have a
// topology; 0 when none can be read.
int physicalCores() {
  const std::string base = rooted("/sys/devices/system/cpu");
  DIR* d = ::opendir(base.c_str());
  if (!d) return 0;
  std::set<std::pair<long long, long long>> cores;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // Only cpuN entries count. Folders such as cpufreq or cpuidle fail the digit test.
    if (std::strncmp(n, "cpu", 3) != 0 || n[3] < '0' || n[3] > '9') continue;
    std::string pkg, core;
    long long p, c;
    const std::string topo = base + "/" + n + "/topology/";
    // A CPU missing either file, or with a non-numeric id, is skipped. Hyper-threads share a pair,
    // so the set counts each core once.
    if (firstLine(topo + "physical_package_id", pkg) && firstLine(topo + "core_id", core) &&
        parseInt(pkg, -1, 1LL << 31, p) && parseInt(core, -1, 1LL << 31, c))
      cores.insert({p, c});
  }
  ::closedir(d);
  return static_cast<int>(cores.size());
}

int putString(const std::string& s, void* old, std::size_t* oldlen) {
  const std::size_t need = s.size() + 1;
  // A zero-length buffer cannot hold even the terminator.
  if (*oldlen == 0) {
    errno = ENOMEM;
    return -1;
  }
  // Example: "x86_64" needs 7 bytes. With *oldlen 4, the code copies "x86", puts the terminator at
  // index 3, leaves *oldlen at 4 and fails with ENOMEM.
  const std::size_t n = need <= *oldlen ? need : *oldlen;
  std::memcpy(old, s.data(), n - 1);
  static_cast<char*>(old)[n - 1] = '\0';
  *oldlen = n;
  if (n < need) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

template <class T>
int putValue(const T& v, void* old, std::size_t* oldlen) {
  // Numbers are never cut: a short buffer fails whole, and *oldlen is left as given.
  if (*oldlen < sizeof v) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(old, &v, sizeof v);
  *oldlen = sizeof v;
  return 0;
}

int absent() {
  errno = ENOENT;
  return -1;
}

// Unescapes an os-release value: double or single quotes, backslash escapes
// inside double quotes.
std::string osReleaseValue(const std::string& raw) {
  std::string v = trim(raw);
  // Only a value that opens and closes with the same quote is unquoted. A lone quote character is
  // returned as it stands.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      // A backslash is dropped and the character after it is kept, except when the backslash is
      // the last character before the closing quote. Example: "a\"b" becomes a"b.
      if (q == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return v;
}

}  // namespace

void SetRootForTesting(const std::string& root) {
  std::lock_guard<std::mutex> l(g_rootLock);
  g_root = root;
}

int SysctlByName(const char* name, void* old, std::size_t* oldlen) {
  if (!name || !old || !oldlen) {
    errno = EINVAL;
    return -1;
  }
  const std::string n(name);
  if (n == "hw.machine") {
    utsname u;
    if (::uname(&u) != 0) return absent();
    return putString(u.machine, old, oldlen);
  }
  if (n == "hw.model") {
    std::string s;
    if (!firstLine(rooted("/sys/class/dmi/id/product_name"), s)) return absent();
    return putString(s, old, oldlen);
  }
  if (n == "hw.memsize") {
    struct sysinfo si;
    if (::sysinfo(&si) != 0) return absent();
    // Widened to 64 bits before the multiply, so the product cannot wrap in a 32-bit unsigned
    // long.
    return putValue(static_cast<std::uint64_t>(si.totalram) * si.mem_unit, old, oldlen);
  }
  if (n == "kern.boottime") {
    long long s;
    if (!bootSeconds(s)) return absent();
    // Only whole seconds are known, so microseconds and padding are zero.
    return putValue(BootTime{s, 0, 0}, old, oldlen);
  }
  if (n == "hw.physicalcpu") {
    const int cores = physicalCores();
    // Zero readable cores is reported as absent rather than as a count.
    if (cores <= 0) return absent();
    return putValue(static_cast<std::int32_t>(cores), old, oldlen);
  }
  if (n == "machdep.cpu.brand_string") {
    std::string s;
    if (!cpuinfoField("model name", s)) return absent();
    return putString(s, old, oldlen);
  }
  if (n == "machdep.cpu.stepping") {
    std::string s;
    long long v;
    // The stepping must fit the 32-bit value that is handed out.
    if (!cpuinfoField("stepping", s) || !parseInt(s, INT32_MIN, INT32_MAX, v)) return absent();
    return putValue(static_cast<std::int32_t>(v), old, oldlen);
  }
  return absent();
}

std::string PlatformSerialNumber() {
  std::string s;
  return firstLine(rooted("/sys/class/dmi/id/product_serial"), s) ? s : std::string();
}

bool ReadOsRelease(std::string& name, std::string& versionId) {
  name.clear();
  versionId.clear();
  // A later NAME or VERSION_ID line overrides an earlier one. Lines without '=', and keys other
  // than these two, are ignored.
  std::ifstream in(rooted("/etc/os-release"));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    if (key == "NAME") name = osReleaseValue(line.substr(eq + 1));
    else if (key == "VERSION_ID") versionId = osReleaseValue(line.substr(eq + 1));
  }
  return true;
}

}  // namespace qv::sysinfo
