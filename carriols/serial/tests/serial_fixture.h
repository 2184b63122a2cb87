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

// A second process (serial_peer) holding `rsrc` open until its input ends.
struct Peer {
    int pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
};
// Starts the peer program at `peerPath` on `rsrc` and returns once it
// printed its open status (hexadecimal), stored in `*status`.
Peer startPeer(const char* peerPath, const std::string& rsrc, unsigned long* status);
// Ends the peer: SIGKILL first with `kill9`, else by closing its input.
void endPeer(Peer& p, bool kill9);

}  // namespace serialtest
