// The kernel host as a test process starts it, with one simulated PCI board
// at bus 0, device 4: BAR0 registers (kernel writes logged), BAR2 plain
// memory; class 'user' from its INF, pushed as at system start. And a raw
// command client of VisaPciKern in a process of its own.
#pragma once

#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <qv/testing/fixtures/kernelhost/PushInf.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "pcikern_testhex.h"
#include "qv/kernel/visapci/pciKernCommands.h"

// Writes the machine, installs palkern and VisaPciKern, starts the host into
// host (owned by the caller) and pushes the board's INF.
inline void startHostWithPciBoard(kernelhost::HostProcess*& host) {
    kernelhost::SimMachine m;
    kernelhost::SimPciFunction f;
    f.device = 4;
    f.vendor = 0x1234;
    f.deviceId = 0x5678;
    f.bars = {{0, "mem32", 4096, "registers"}, {2, "mem64", 0x2000, "memory"}};
    m.pci.push_back(f);
    m.write();
    kernelhost::installBundle("palkern", PALKERN_MODULE);
    kernelhost::installBundle("VisaPciKern", VISAPCI_MODULE);
    host = new kernelhost::HostProcess;
    ASSERT_TRUE(host->start(HOST_DIR));
    kernelhost::pushInf("board.inf",
                        "[Manufacturer]\nM\n[M]\nBoard=I,PCI\\VEN_1234&DEV_5678\n[I]\nAddReg=R\n[R]\n"
                        "HKR,,DeviceClass,0x00010001,0x75736572\n");
}

// A raw command client of the extension (its own process), as uid when uid >= 0.
struct PciKernRawClient {
    explicit PciKernRawClient(int uid = -1) : process(PCIKERN_CLIENT, {}, uid) {}
    kernelhost::ClientProcess process;

    std::string ask(const std::string& line) {
        process.send(line);
        return process.line();
    }
    void start() {
        ASSERT_EQ(ask("lib"), "lib 0") << kernelhost::kernelLog();
        ASSERT_EQ(ask("socket"), "socket 0");
    }
    // A command's reply bytes (the socket-level status must be 0).
    template <class T>
    std::vector<uint8_t> send(uint32_t command, const T& request, uint32_t replySize) {
        std::istringstream answer(ask("cmd " + std::to_string(command) + " " + pciHex(&request, sizeof request) + " " +
                                      std::to_string(replySize)));
        std::string tag, hex;
        int32_t st = 1;
        uint32_t length = 0;
        answer >> tag >> st >> length >> hex;
        EXPECT_EQ(st, 0) << command;
        return pciBytes(hex);
    }
    template <class R, class T>
    R reply(uint32_t command, const T& request) {
        std::vector<uint8_t> bytes = send(command, request, sizeof(R));
        R r{};
        memcpy(&r, bytes.data(), bytes.size() < sizeof r ? bytes.size() : sizeof r);
        return r;
    }
    template <class T>
    int32_t status(uint32_t command, const T& request) {
        return reply<tPciStatusReply>(command, request).status;
    }
    // A NUL-terminated text in this client: its address and length.
    std::pair<uint64_t, uint32_t> text(const std::string& t) {
        std::istringstream answer(ask("text " + t));
        std::string tag;
        unsigned long long address = 0;
        unsigned length = 0;
        answer >> tag >> address >> length;
        return {address, length};
    }
    tMsgQBoundaryHandle queue() {
        std::istringstream answer(ask("queue 1024"));
        std::string tag, hex;
        int32_t st = 1;
        answer >> tag >> st >> hex;
        EXPECT_EQ(st, 0);
        tMsgQBoundaryHandle h{};
        std::vector<uint8_t> b = pciBytes(hex);
        if (b.size() == sizeof h) memcpy(&h, b.data(), sizeof h);
        return h;
    }
    // The next notice {value, index}, or nothing after the timeout.
    std::vector<uint64_t> notice(uint32_t timeout = 10000) {
        std::istringstream answer(ask("notice " + std::to_string(timeout)));
        std::string tag, hex;
        int32_t st = 1;
        answer >> tag >> st >> hex;
        std::vector<uint8_t> b = pciBytes(hex);
        if (st < 0 || b.size() != 16) return {};
        uint64_t v[2];
        memcpy(v, b.data(), 16);
        return {v[0], v[1]};
    }
};
