/*
 * Tests port discovery against a throwaway tree laid out like /sys/class/tty, and line-speed
 * setting against a pseudo-terminal. FixtureTree builds tty entries whose device directories link
 * to a bus or driver folder, and writes their type and uevent files. roots() points
 * ListSerialPorts at that tree with /dev as the device folder, and names() flattens the result to
 * "name=path" so one comparison covers it. The speed test opens a pty pair so that SetLineSpeed
 * and GetLineSpeed act on a real terminal descriptor.
 */
#include <qv/platform/serial/SerialPorts.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qv::serial::DiscoveryRoots;
using qv::serial::ListSerialPorts;

namespace {

// A tree shaped like /sys/class/tty with its device directories.
class FixtureTree {
public:
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. The bus and
    // driver folders are made up front because they serve as symlink targets.
    FixtureTree() {
        char tmpl[] = "/tmp/ttytreeXXXXXX";
        root_ = mkdtemp(tmpl);
        fs::create_directories(root_ / "class/tty");
        fs::create_directories(root_ / "bus/bluetooth");
        fs::create_directories(root_ / "bus/usb-serial");
        fs::create_directories(root_ / "drivers/serial8250");
    }
    // Removes the whole tree, links included, when the test ends.
    ~FixtureTree() { fs::remove_all(root_); }

    // A tty entry; with `subsystem`/`driver` its device links to them.
    void add(const std::string& name, bool device, const std::string& subsystem = "",
             const std::string& driver = "", const std::string& type = "", const std::string& devname = "") {
        const fs::path e = root_ / "class/tty" / name;
        fs::create_directories(e);
        // Without a device link, the entry stands for a tty with no hardware behind it.
        if (device) {
            const fs::path d = root_ / "devices" / name;
            fs::create_directories(d);
            fs::create_directory_symlink(d, e / "device");
            if (!subsystem.empty()) fs::create_directory_symlink(root_ / "bus" / subsystem, d / "subsystem");
            if (!driver.empty()) fs::create_directory_symlink(root_ / "drivers" / driver, d / "driver");
        }
        if (!type.empty()) std::ofstream(e / "type") << type << "\n";
        // MAJOR and MINOR are fixed. DEVNAME defaults to the entry's own name, so it differs only
        // when a devname is given.
        std::ofstream(e / "uevent") << "MAJOR=188\nMINOR=0\nDEVNAME=" << (devname.empty() ? name : devname) << "\n";
    }
    DiscoveryRoots roots() const { return {(root_ / "class/tty").string(), "/dev"}; }

private:
    fs::path root_;
};

std::vector<std::string> names(const std::vector<qv::serial::PortInfo>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.name + "=" + p.devicePath);
    return out;
}

}  // namespace

// Expected: tty0 (no device), both Bluetooth entries and ttyS1 (type 0) are dropped. Numbers
// compare by value, so ttyUSB2 comes before ttyUSB10. ttyACM0 takes its DEVNAME path, and ttyX,
// whose DEVNAME climbs out of /dev, falls back to its own name.
TEST(SerialDiscovery, ListsDevicePortsInNaturalOrderAndSkipsTheRest) {
    FixtureTree t;
    t.add("tty0", false);                                          // virtual terminal
    t.add("ttyUSB10", true, "usb-serial");
    t.add("ttyUSB2", true, "usb-serial");
    t.add("rfcomm0", true, "bluetooth");                           // Bluetooth by name
    t.add("ttyBT1", true, "bluetooth");                            // Bluetooth by subsystem
    t.add("ttyS0", true, "", "serial8250", "4");                   // a UART is there
    t.add("ttyS1", true, "", "serial8250", "0");                   // empty slot
    t.add("ttyACM0", true, "usb-serial", "", "", "serial/acm0");   // DEVNAME differs
    t.add("ttyX", true, "usb-serial", "", "", "../etc/passwd");    // refused DEVNAME
    EXPECT_EQ(names(ListSerialPorts(t.roots())),
              (std::vector<std::string>{"ttyACM0=/dev/serial/acm0", "ttyS0=/dev/ttyS0", "ttyUSB2=/dev/ttyUSB2",
                                        "ttyUSB10=/dev/ttyUSB10", "ttyX=/dev/ttyX"}));
}

TEST(SerialDiscovery, MissingRootListsNothing) {
    EXPECT_TRUE(ListSerialPorts({"/nonexistent/class/tty", "/dev"}).empty());
}

TEST(SerialSpeed, NonStandardRatesAreKeptByThePort) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // The slave side of a fresh pty is a terminal descriptor that accepts termios2 requests.
    const int fd = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // 31337 is not a standard rate, so it can round-trip only through the BOTHER path of
    // SetLineSpeed.
    for (uint32_t baud : {250000u, 9600u, 31337u}) {
        EXPECT_EQ(qv::serial::SetLineSpeed(fd, baud), 0);
        uint32_t got = 0;
        EXPECT_EQ(qv::serial::GetLineSpeed(fd, &got), 0);
        EXPECT_EQ(got, baud);
    }
    EXPECT_EQ(qv::serial::SetLineSpeed(fd, 0), EINVAL);
    // Other settings survive a speed change.
    termios t{};
    // CSTOPB is set through glibc's termios to check that SetLineSpeed rewrites only the speed
    // bits of the flags it read.
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_cflag |= CSTOPB;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    EXPECT_EQ(qv::serial::SetLineSpeed(fd, 250000), 0);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    close(fd);
    // On a closed descriptor the TCGETS2 ioctl fails first, and its errno is returned as it
    // stands.
    EXPECT_EQ(qv::serial::SetLineSpeed(fd, 9600), EBADF);
    close(master);
}
