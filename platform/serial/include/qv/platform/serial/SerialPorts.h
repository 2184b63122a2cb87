// The machine's serial ports as the kernel lists them in sysfs, and line
// speeds set by value (any rate the driver accepts, not only the termios
// table's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::serial {

struct PortInfo {
    std::string name;        // kernel name, "ttyUSB0"
    std::string devicePath;  // device file, "/dev/ttyUSB0"
};

// Where discovery looks. Tests point it at a fixture tree laid out like
// /sys/class/tty (entries with a "device" link and a "uevent" file).
struct DiscoveryRoots {
    std::string sysClassTty = "/sys/class/tty";
    std::string dev = "/dev";
};

// Serial ports backed by a device, in natural name order (ttyS2 before
// ttyS10). Left out: virtual terminals and pseudo-terminals (no device),
// Bluetooth serial ports (rfcomm, or a device of the bluetooth subsystem),
// and 8250 slots without a UART behind them (type 0). An unreadable root
// gives an empty list.
std::vector<PortInfo> ListSerialPorts(const DiscoveryRoots& roots = {});

// Sets input and output speed of an open terminal to `baud` through
// termios2/BOTHER; 0 or an errno value.
int SetLineSpeed(int fd, uint32_t baud);
// The output speed the terminal keeps; 0 or an errno value.
int GetLineSpeed(int fd, uint32_t* baud);

}  // namespace qv::serial
