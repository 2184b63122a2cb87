/*
 * Lists the machine's serial ports by walking the tty class directory in sysfs. An entry is kept
 * only when it has a device link, is not Bluetooth serial, and is not an empty 8250 slot. Its
 * device path comes from DEVNAME in the entry's uevent file when that name stays inside the device
 * root, else from the entry's own name. The result is sorted so that runs of digits compare by
 * numeric value.
 */
#include <qv/platform/serial/SerialPorts.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::serial {

namespace {

// A missing or unreadable file gives an empty string, which never equals the values the callers
// test for.
std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string linkBase(const std::string& path) {
    char target[4096];
    // readlink does not add a terminator, so one byte is kept free for it. Failure or an empty
    // target gives an empty name.
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    const std::string t(target);
    const size_t slash = t.rfind('/');
    // Only the last component matters: a driver or subsystem link is compared by its final name.
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

// DEVNAME from the uevent file (relative to /dev), else the entry's name.
std::string deviceName(const std::string& entry, const std::string& name) {
    std::ifstream in(entry + "/uevent");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DEVNAME=", 0) == 0) {
            std::string dev = line.substr(8);
            // A name that climbs out of /dev is not taken.
            if (!dev.empty() && dev.find("..") == std::string::npos && dev[0] != '/') return dev;
        }
    }
    return name;
}

// rfcomm devices match by name. Other Bluetooth serial devices match by the subsystem link of the
// device behind them.
bool isWireless(const std::string& entry, const std::string& name) {
    if (name.rfind("rfcomm", 0) == 0) return true;
    return linkBase(entry + "/device/subsystem") == "bluetooth";
}

// An 8250 port slot the kernel reserves whether or not a UART exists.
bool isEmptyUartSlot(const std::string& entry) {
    // Only the serial8250 driver is checked. Its slots report type 0 when no UART answers.
    if (linkBase(entry + "/device/driver") != "serial8250") return false;
    return readFirstLine(entry + "/type") == "0";
}

// ttyS2 < ttyS10: runs of digits compare by value.
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const std::string da = a.substr(i, ie - i), db = b.substr(j, je - j);
            // Leading zeros are stripped, so a longer significant run is larger. For example, "2"
            // against "10" decides on length 1 < 2. An all-zero run becomes empty, so "0" and "00"
            // compare equal and the comparison goes on.
            const size_t za = da.find_first_not_of('0'), zb = db.find_first_not_of('0');
            const std::string va = za == std::string::npos ? "" : da.substr(za);
            const std::string vb = zb == std::string::npos ? "" : db.substr(zb);
            if (va.size() != vb.size()) return va.size() < vb.size();
            if (va != vb) return va < vb;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // When one name is a prefix of the other, the one with fewer characters left comes first.
    // Equal names give false, as a strict order needs.
    return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<PortInfo> ListSerialPorts(const DiscoveryRoots& roots) {
    std::vector<PortInfo> ports;
    DIR* dir = opendir(roots.sysClassTty.c_str());
    if (dir == nullptr) return ports;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        const std::string entry = roots.sysClassTty + "/" + name;
        struct stat st {};
        // stat follows the link, so a device link with no target is skipped as well.
        if (stat((entry + "/device").c_str(), &st) != 0) continue;  // virtual terminal or pty
        if (isWireless(entry, name) || isEmptyUartSlot(entry)) continue;
        ports.push_back({name, roots.dev + "/" + deviceName(entry, name)});
    }
    closedir(dir);
    // Sorting happens after collecting, because readdir returns entries in no fixed order.
    std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) { return naturalLess(a.name, b.name); });
    return ports;
}

}  // namespace qv::serial
