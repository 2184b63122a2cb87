// Helpers of the tests that drive PXI sessions through the installed system
// into the real device plug-in and the kernel host: simulated boards of the
// machine file and their INF file pushed to the kernel, INF files of the
// plug-in's INF folder, the host's pid, and a process forked before this
// one first talks to the kernel host.
#pragma once

#include <qv/testing/fixtures/install/Install.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace hostilepxi {

constexpr const char* kInfFolder = "/Library/Application Support/Corvane/qvpal/inf";
// The key of a device model's values in the INF folder's files.
constexpr const char* kInfKey = "HKLM,\"SOFTWARE\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\";

// A board at bus 2 of the simulated machine: BAR0 4 KiB of registers
// (writes logged), BAR1 `memory` bytes of memory.
inline kernelhost::SimPciFunction board(unsigned device, unsigned deviceId, unsigned long long memory = 8192) {
    kernelhost::SimPciFunction f;
    f.bus = 2;
    f.device = device;
    f.vendor = 0x1234;
    f.deviceId = deviceId;
    f.classCode = 0x118000;
    f.bars = {{0, "mem32", 4096, "registers"}, {1, "mem32", memory, "memory"}};
    return f;
}

// The kernel's INF file of the boards (vendor 0x1234, these device ids):
// they get the class 'user', so the kernel extension lists them.
inline std::string boardsInf(const std::vector<unsigned>& deviceIds) {
    std::string models, text;
    char line[96];
    for (unsigned id : deviceIds) {
        std::snprintf(line, sizeof line, "Board%u=Install,PCI\\VEN_1234&DEV_%04X\n", id, id);
        models += line;
    }
    return "[Manufacturer]\nCorvane=Models\n[Models]\n" + models +
           "[Install]\nAddReg=Install.Reg\n[Install.Reg]\nHKR,,DeviceClass,0x00010001,0x75736572\n";
}

// One INF line of the model (vendor 0x1234, deviceId): `name` and the rest
// of the line as written after it (", 0, \"text\"" or ",0x00010001,3").
inline std::string infLine(unsigned deviceId, const std::string& name, const std::string& rest) {
    char id[16];
    std::snprintf(id, sizeof id, "1234%04X", deviceId & 0xFFFF);
    return std::string(kInfKey) + id + "\",\"" + name + "\"" + rest + "\n";
}
inline std::string infText(unsigned deviceId, const std::string& name, const std::string& text) {
    return infLine(deviceId, name, ",0,\"" + text + "\"");
}

inline bool writeInf(const std::string& name, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(kInfFolder, ec);
    std::ofstream out(std::string(kInfFolder) + "/" + name, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(out << bytes) && static_cast<bool>(out.flush());
}

// Runs an installed program; its exit code (-1 when it did not run).
inline int runInstalled(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int ws = 0;
    if (waitpid(pid, &ws, 0) != pid) return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// Hands the boards' INF file to the running kernel with the installed
// tool, as the system's start-up does.
inline bool pushBoardsInf(const std::vector<unsigned>& deviceIds) {
    const std::string path = "/var/tmp/boards.inf";
    std::ofstream(path, std::ios::trunc) << boardsInf(deviceIds);
    return runInstalled({"/Library/Corvane/bin/infpush", path}) == 0;
}

// The installed system and the machine file; then the kernel loaded through
// the installed loader, as at start-up, and the boards' INF file pushed.
inline bool installPxiSystem(const kernelhost::SimMachine& machine) {
    if (!qv::testing::InstallSystem()) return false;
    machine.write();
    std::vector<unsigned> ids;
    for (const auto& f : machine.pci) ids.push_back(f.deviceId);
    return runInstalled({"/Library/Corvane/lib/palkextload", "-q", "/Library/Extensions/palkern.kext"}) == 0 &&
           pushBoardsInf(ids);
}

// Keeps the device plug-in mapped until the process ends, once the carriol
// has loaded it: what the plug-in's statics still hold when the carriol
// unloads it is then reachable, not reported as leaked by the sanitizer.
inline void keepPluginLoaded() {
    dlopen("/Library/Preferences/QVvisa/PxiPlugins/PxiDevPlugin.framework/PxiDevPlugin.so",
           RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// The pid of the running kernel host (the peer of its socket), or -1.
inline pid_t kernelHostPid() {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", "/var/run/palkern/kernel.sock");
    pid_t pid = -1;
    ucred cred{};
    socklen_t n = sizeof cred;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0)
        pid = cred.pid;
    close(fd);
    return pid;
}

// A process forked from this one before it first talks to the kernel host
// (a fork later would share this process's connection). It waits until
// run() and then answers one line, what `body` returns.
class ForkedClient {
public:
    explicit ForkedClient(std::function<std::string()> body) {
        int go[2], answer[2];
        if (pipe2(go, O_CLOEXEC) != 0) return;
        if (pipe2(answer, O_CLOEXEC) != 0) {
            close(go[0]);
            close(go[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(go[1]);
            close(answer[0]);
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) _exit(0);
            const std::string line = body() + "\n";
            const ssize_t w = write(answer[1], line.data(), line.size());
            _exit(w == static_cast<ssize_t>(line.size()) ? 0 : 1);
        }
        close(go[0]);
        close(answer[1]);
        go_ = go[1];
        answer_ = answer[0];
    }
    ~ForkedClient() {
        if (go_ >= 0) close(go_);
        if (answer_ >= 0) close(answer_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ForkedClient(const ForkedClient&) = delete;
    ForkedClient& operator=(const ForkedClient&) = delete;

    // Lets the process run its body; its line ("" when it ended without
    // one, or gave none in a minute: it hangs).
    std::string run() {
        if (pid_ <= 0 || write(go_, "g", 1) != 1) return "";
        std::string line;
        char c;
        pollfd p{answer_, POLLIN, 0};
        while (poll(&p, 1, 60000) == 1 && read(answer_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1, answer_ = -1;
};

}  // namespace hostilepxi
