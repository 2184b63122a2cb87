// The PXI system over the real device plug-in, inside a test's sandbox: the
// installed system, palkernd with a simulated board at bus 2 device 12 (and a
// PCI Express function at bus 3 device 4), the kernel's INF that makes both
// user-class devices, and the plug-in's INF-cache file with three interrupt
// sequence pairs and a disarm program for the board.
#pragma once

#include <qv/pal/gate/palGateInterfaces.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/testing/fixtures/install/Install.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace pxitest {

constexpr unsigned kVendor = 0x1093;
constexpr unsigned kBoardId = 0x7001;
constexpr unsigned kExpressId = 0x7002;
// The board's BAR0 registers: the interrupt status register (its top nibble
// names the sequence pair that claims it, the squelch clears it) and the
// register the disarm program writes.
constexpr unsigned kStatusReg = 0x20;
constexpr unsigned kDisarmReg = 0x40;
constexpr unsigned long long kBar1Size = 1ull << 20;
const char* const kDisarmWrite = "0x40 4 0xdead";

inline const char* const kPluginDir = "/Library/Preferences/QVvisa/PxiPlugins/PxiDevPlugin.framework";
inline const char* const kInfCacheDir = "/Library/Application Support/Corvane/qvpal/inf";

inline std::string infKey(unsigned device) {
    char key[96];
    std::snprintf(key, sizeof key, "\"SOFTWARE\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\%04X%04X\"", kVendor,
                  device);
    return key;
}

// The plug-in's INF-cache file: pair i claims a status word whose top nibble
// is i + 1 and clears the register.
inline std::string infCacheText() {
    const std::string key = infKey(kBoardId);
    std::string text = "[Board]\n";
    text += "HKLM, " + key + ", \"numIsThisMineEntries\", 0x00010001, 3\n";
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        text += "HKLM, " + key + ", \"IsThisMine" + n + "\", 0, \"C32 BAR0 20 0F0000000 0" + std::to_string(i + 1) +
                "0000000\"\n";
        text += "HKLM, " + key + ", \"HowToSquelch" + n + "\", 0, \"W32 BAR0 20 0\"\n";
    }
    text += "HKLM, " + key + ", \"EmergencyDisarm\", 0, \"W32 BAR0 40 0DEAD\"\n";
    return text;
}

inline bool writeFile(const std::filesystem::path& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::trunc);
    return static_cast<bool>(out << text) && static_cast<bool>(out.flush());
}

// Both functions in palkernd's machine file.
inline void writeMachine() {
    kernelhost::SimMachine m;
    kernelhost::SimPciFunction board;
    board.bus = 2;
    board.device = 12;
    board.vendor = kVendor;
    board.deviceId = kBoardId;
    board.bars = {{0, "mem32", 4096, "registers"}, {1, "mem32", kBar1Size, "memory"}};
    m.pci.push_back(board);
    kernelhost::SimPciFunction express;
    express.bus = 3;
    express.device = 4;
    express.vendor = kVendor;
    express.deviceId = kExpressId;
    express.configSize = 4096;
    express.maxLinkWidth = 8;
    express.linkWidth = 4;
    express.bars = {{0, "mem64", 1 << 20, "memory"}};
    m.pci.push_back(express);
    m.write();
}

// The kernel's INF database gets both functions as class 'user'.
inline bool pushKernelInf() {
    io_service_t service = IOServiceGetMatchingService(0, IOServiceMatching("PalKernelService"));
    if (service == 0) return false;
    io_connect_t connection = 0;
    const bool opened = IOServiceOpen(service, 0, 0, &connection) == KERN_SUCCESS;
    IOObjectRelease(service);
    if (!opened) return false;
    const std::string inf =
        "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1093&DEV_7001\nExpress=I,PCI\\VEN_1093&DEV_7002\n[I]\nAddReg=R\n"
        "[R]\nHKR,,DeviceClass,0x00010001,0x75736572\n";
    const char name[] = "pxiboard.inf";
    uint64_t scalars[2] = {uint64_t(uintptr_t(inf.data())), inf.size()};
    bool ok = IOConnectCallMethod(connection, palgate::kSelectorInfDump, scalars, 2, name, sizeof name, nullptr,
                                  nullptr, nullptr, nullptr) == KERN_SUCCESS;
    ok = ok && IOConnectCallMethod(connection, palgate::kSelectorDoneDumpingInf, nullptr, 0, nullptr, 0, nullptr,
                                   nullptr, nullptr, nullptr) == KERN_SUCCESS;
    return IOServiceClose(connection) == KERN_SUCCESS && ok;
}

// Lays the system out (the plug-in at its path comes from the install step)
// and starts the host; VisaPciKern stays unloaded until the plug-in needs it.
inline bool startKernelSystem(kernelhost::HostProcess& host, const std::string& hostDir) {
    if (!qv::testing::InstallSystem()) return false;
    if (!writeFile(std::filesystem::path(kInfCacheDir) / "pxiboard.inf", infCacheText())) return false;
    writeMachine();
    return host.start(hostDir) && pushKernelInf();
}

inline bool kextLoaded(const std::string& name) {
    return kernelhost::control("kexts").find(name + "\n") != std::string::npos;
}

}  // namespace pxitest
