// The installed system inside the test's sandbox, its visaconf.ini, and a
// stand-in for the kernel's list of serial ports.
#pragma once

#include <string>
#include <vector>

namespace serialtest {

// Installs the system (library, carriols, descriptors) once per process.
void installSystem();
// Replaces visaconf.ini; `mode` is the file's mode.
void writeConfig(const std::string& text, unsigned mode = 0644);
std::string readConfig();

// A directory shaped like /sys/class/tty: each port an entry with a device
// and the DEVNAME (relative to /dev) its node has.
class TtyTree {
public:
    TtyTree();
    ~TtyTree();
    void add(const std::string& name, const std::string& devname);
    void remove(const std::string& name);
    const std::string& path() const { return m_root; }
    // Makes this tree the system's /sys/class/tty for the rest of the
    // sandbox's life; false when it cannot be mounted.
    bool mountOverSystem();

private:
    std::string m_root;
};

// "pts/N" of a device path "/dev/pts/N".
std::string devName(const std::string& devicePath);

}  // namespace serialtest
