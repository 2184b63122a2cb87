/*
 * Sets up the sandbox the serial carriol's tests run in: a one-time system install, replacement of
 * visaconf.ini as a whole file, a temporary directory shaped like /sys/class/tty that can be
 * bind-mounted over the real one, and a child process wired to two pipes. writeConfig writes a
 * sibling file and renames it over the target, so readers see either the old text or the new.
 * startPeer blocks until the child has printed its status line, and endPeer must follow each
 * startPeer to close both pipe ends and reap the child.
 */
#include "serial_fixture.h"

#include <qv/testing/Install.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace serialtest {

namespace fs = std::filesystem;

void installSystem() {
    // The function-local flag makes every call after the first return at once.
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_TRUE(qv::testing::InstallSystem());
}

void writeConfig(const std::string& text, unsigned mode) {
    const fs::path path = "/Library/Preferences/QVvisa/visaconf.ini";
    const fs::path tmp = path.string() + ".new";
    {
        std::ofstream c(tmp);
        c << text;
    }
    // The mode is set before the rename, so the file appears under its final name already carrying
    // it.
    chmod(tmp.c_str(), mode);
    fs::rename(tmp, path);
}

std::string readConfig() {
    std::ifstream in("/Library/Preferences/QVvisa/visaconf.ini");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TtyTree::TtyTree() {
    char tmpl[] = "/tmp/ttyclassXXXXXX";
    // mkdtemp replaces the six X characters in place and creates the directory.
    m_root = mkdtemp(tmpl);
}

TtyTree::~TtyTree() {
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

void TtyTree::add(const std::string& name, const std::string& devname) {
    const fs::path e = fs::path(m_root) / name;
    fs::create_directories(e / "device");
    // Each entry gets a device subdirectory and a uevent file with a fixed MAJOR and the given
    // DEVNAME.
    std::ofstream(e / "uevent") << "MAJOR=188\nDEVNAME=" << devname << "\n";
}

void TtyTree::remove(const std::string& name) { fs::remove_all(fs::path(m_root) / name); }

bool TtyTree::mountOverSystem() {
    // A bind mount with MS_BIND shows this directory's contents at /sys/class/tty.
    return ::mount(m_root.c_str(), "/sys/class/tty", nullptr, MS_BIND, nullptr) == 0;
}

// Strips the fixed "/dev/" prefix, so "/dev/pts/3" gives "pts/3"; the input must start with that
// prefix.
std::string devName(const std::string& devicePath) { return devicePath.substr(std::string("/dev/").size()); }

Peer startPeer(const char* peerPath, const std::string& rsrc, unsigned long* status) {
    int toChild[2], fromChild[2];
    Peer p;
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return p;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&fa, toChild[1]);  // else its input never ends
    posix_spawn_file_actions_addclose(&fa, fromChild[0]);
    const char* argv[] = {peerPath, rsrc.c_str(), nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, peerPath, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(toChild[0]);
    close(fromChild[1]);
    p.pid = pid;
    p.in = toChild[1];
    p.out = fromChild[0];
    // Reads one byte at a time, at most 9: the eight hex digits and the newline the peer prints.
    // The zeroed 16-byte buffer keeps the text terminated for strtoul.
    char line[16] = {};
    size_t n = 0;
    while (n < 9 && read(p.out, line + n, 1) == 1) ++n;
    *status = std::strtoul(line, nullptr, 16);
    return p;
}

void endPeer(Peer& p, bool kill9) {
    // With kill9 the peer dies while still holding its session; otherwise closing its input ends
    // its read loop and it closes the session itself.
    if (kill9) kill(p.pid, SIGKILL);
    close(p.in);
    close(p.out);
    int st = 0;
    // Blocks until the child exits and reaps it.
    waitpid(p.pid, &st, 0);
}

}  // namespace serialtest
