// The plug-in's exports in this process over a recording socket that plays
// the kernel extension for one device, with the real notice queues of a
// kernel host in the sandbox (started by the first gate call). The plug-in
// is marked initialised without a kernel library (sPluginInitCount).
#pragma once

#include <gtest/gtest.h>
#include <qv/pal/gate/palGateSync.h>
#include <qv/pal/user/palGate.h>
#include <qv/pal/palMemRef.h>
#include <qv/pal/user/palMsgQ.h>
#include <qv/pal/palSync.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PluginSession.h"
#include "plugin_fixture.h"

extern "C" {
// Declared with C linkage so the tests call the plug-in's exports by their unmangled names, linked
// into this test process.
int32_t PpiInitializePlugin();
int32_t PpiFinalizePlugin();
int32_t PpiGetDeviceIDs(uint16_t allDevices, int32_t capacity, uint64_t* ids, uint16_t* userFlags, int32_t* count);
int32_t PpiOpen(int32_t segment, uint32_t bus, uint32_t device, uint32_t function, void** handle);
int32_t PpiClose(void* handle);
int32_t PpiGetSpaceInfo(void* handle, PpiSpace space, int16_t* type, uint64_t* base, uint64_t* size);
int32_t PpiGetDeviceAttribute(void* handle, uint32_t attribute, void* value);
int32_t QvVisaSetDeviceAttribute(void* handle, uint32_t attribute, uint64_t value);
int32_t PpiMapMemory(void* handle, PpiSpace space, uint64_t offset, uint64_t size, void** address);
int32_t PpiUnmapMemory(void* handle, void* address);
int32_t PpiBlockRead(void* handle, int32_t accessFlags, PpiSpace space, uint64_t offset, uint32_t width,
                     uint16_t increment, void* buffer, uint64_t count, uint32_t transferFlags);
int32_t PpiBlockWrite(void* handle, int32_t accessFlags, PpiSpace space, uint64_t offset, uint32_t width,
                      uint16_t increment, void* buffer, uint64_t count, uint32_t transferFlags);
int32_t PpiEnableInterrupts(void* handle, uint16_t queueLength);
int32_t PpiWaitInterrupt(void* handle, uint32_t timeoutMs, int16_t* sequenceIndex, uint32_t* data);
int32_t PpiDisableAndAbortWaitInterrupt(void* handle);
int32_t PpiTerminateIO();
int32_t QvVisaMemaccReadData(uint64_t busAddress, uint64_t length, void* buffer);
int32_t QvVisaMemaccWriteData(uint64_t busAddress, uint64_t length, const void* buffer);
int32_t QvVisaMemaccMemFree(uint64_t busAddress);
}

namespace pxiplugintest {

// The device the fake kernel serves: bus 3, device 12, function 0, ids
// 1234:5678 with subsystem 1093:7001; configuration space 256 bytes, BAR0
// 4 KiB of memory, BAR1 256 bytes of I/O, BAR2-BAR5 absent.
constexpr uint32_t kDevBus = 3, kDevDevice = 12, kDevFunction = 0;
// Handle the fake kernel returns for a successful open; close requests are checked against it.
constexpr uint32_t kDevHandle = 0x0C03;
// Size of BAR0, which SetUp puts in spaces slot 1 because slot 0 holds configuration space.
constexpr uint64_t kDevBar0Size = 4096;
// Every map reply carries this address, whatever offset or size was asked for.
constexpr uintptr_t kDevMappedAddress = 0x7F0000001000;
// SetUp empties this directory and writes the device's INF into it before each test.
const std::filesystem::path kDevInfDir = "/Library/Application Support/Corvane/qvpal/inf";

// The device's INF record: two sequence pairs and an emergency disarm text.
inline std::string deviceInf() {
    // Every line shares this key prefix; its last component joins the vendor, device, subsystem
    // vendor and subsystem ids that SetUp gives the device.
    const std::string key = "HKLM, \"SOFTWARE\\Corvane\\Common\\QV-PAL Database\\QV-VXI\\PCI\\1234567810937001\", ";
    // A count of 2 declares entries 0 and 1, each a BAR0 read check paired with a BAR0 squelching
    // write; the disarm text is a single BAR0 write.
    return "[Device]\n" + key + "\"numIsThisMineEntries\", 0x00010001, 2\n" + key +
           "\"IsThisMine0\", 0, \"R32 BAR0 0 1\"\n" + key + "\"HowToSquelch0\", 0, \"W32 BAR0 4 01\"\n" + key +
           "\"IsThisMine1\", 0, \"R32 BAR0 8 1\"\n" + key + "\"HowToSquelch1\", 0, \"W32 BAR0 12 01\"\n" + key +
           "\"EmergencyDisarm\", 0, \"W32 BAR0 40 0DEAD\"\n";
}

// Signals a queue's data event (gate interface 5, method 6: release) as the
// kernel's writer does; the boundary handle carries its token.
inline void releaseNoticeEvent(const tMsgQBoundaryHandle& queue) {
    // The event id is the two token halves, high word first; for example, tokens {1, 2} give
    // 0x0000000100000002.
    const uint64_t event = (uint64_t(queue.dataToken[0]) << 32) | queue.dataToken[1];
    uint8_t request[64];
    uint8_t reply[32] = {};
    int32_t local = 0, status = 0;
    tGrowableBufferWriter w(request, sizeof request, 24, &local);
    w.u64(event);
    // The auto-reset species goes after the event id and before the one-element status array.
    w.u32(iSync::kSpeciesEventAuto);
    w.i32Array(&status, 1);
    // Sends the release through the gate's sync interface; the reply is read into a zeroed buffer
    // and then dropped.
    palGateTransact(palgate::kInterfaceSync, palgate::sync::kRelease, w, reply, sizeof reply, &local);
}

// Ends a notice queue as the kernel's writer does when a handler goes: the
// end-of-data state, then the data event, so a blocked reader wakes.
inline void endNoticeQueue(const tMsgQBoundaryHandle& queue) {
    // The boundary handle's high and low address words join into the queue's shared control block;
    // word 3 holds its state bits.
    auto* block = reinterpret_cast<uint32_t*>((uint64_t(queue.addressHigh) << 32) | queue.addressLow);
    // The OR keeps the other state bits, and the flag is set before the event is released so the
    // woken reader sees it.
    __atomic_fetch_or(&block[3], kMsgQEndOfData, __ATOMIC_ACQ_REL);
    releaseNoticeEvent(queue);
}

// Appends one 16-byte notice to the queue and wakes its reader.
inline void putNotice(const tMsgQBoundaryHandle& queue, uint64_t value, uint64_t index) {
    auto* block = reinterpret_cast<uint32_t*>((uint64_t(queue.addressHigh) << 32) | queue.addressLow);
    // Word 4 is the ring's size in bytes and word 1 its write offset; the ring starts after the
    // five header words, 20 bytes in.
    const uint32_t size = block[4], at = block[1];
    auto* ring = reinterpret_cast<uint8_t*>(block) + 20;
    uint8_t record[20];
    // A record is a 4-byte length counting only the payload (16), then the 8-byte value and the
    // 8-byte index: 20 bytes in all.
    const uint32_t length = 16;
    std::memcpy(record, &length, 4);
    std::memcpy(record + 4, &value, 8);
    std::memcpy(record + 12, &index, 8);
    // Bytes wrap modulo the size, so a record can straddle the end; with size 64 and offset 60,
    // bytes 0..3 land at 60..63 and the rest at 0..15.
    for (uint32_t i = 0; i < sizeof record; ++i) ring[(at + i) % size] = record[i];
    // The new offset is published with release order only after every record byte is in, so a
    // reader that sees it sees the whole record; 60 + 20 wraps to 16 here.
    __atomic_store_n(&block[1], (at + sizeof record) % size, __ATOMIC_RELEASE);
    releaseNoticeEvent(queue);
}

// The kernel extension as the plug-in sees it: answers the device's
// commands, fails chosen ones (their status word), and ends a session's
// notice queue when its handler is removed (command 51).
class PluginDeviceTest : public ::testing::Test {
protected:
    // Installs the kernel host module once per process, rewrites the INF, describes the device,
    // routes every command to answer and marks the plug-in initialised.
    void SetUp() override {
        // The static lambda runs on the first SetUp only; later tests reuse the installed module.
        static const bool installed = [] {
            kernelhost::installPalkern(PALKERN_MODULE);
            return true;
        }();
        (void)installed;
        // Removing before creating leaves each test a directory that holds just this one INF.
        std::filesystem::remove_all(kDevInfDir);
        std::filesystem::create_directories(kDevInfDir);
        std::ofstream(kDevInfDir / "device.inf") << deviceInf();
        // The subsystem ids are nonzero, so the attributes report them; a test that zeroes the
        // subsystem vendor sees the primary ids instead.
        info.vendorId = 0x1234;
        info.deviceId = 0x5678;
        info.subsystemVendorId = 0x1093;
        info.subsystemId = 0x7001;
        // Slot 0 is configuration space and slots 1 and 2 are BAR0 and BAR1; slots left zero are
        // absent.
        spaces.size[0] = 256;
        spaces.kind[0] = 3;
        spaces.base[1] = 0xF0000000;
        spaces.size[1] = kDevBar0Size;
        spaces.kind[1] = 1;
        spaces.base[2] = 0xE000;
        spaces.size[2] = 256;
        spaces.kind[2] = 2;
        // The lambda captures this, which holds because the socket is a member and dies with the
        // fixture.
        kernel.socket.answer = [this](const tSentCommand& c, void* reply, int32_t* status) {
            answer(c, reply, status);
        };
        // A count of 1 makes the exports accept calls without PpiInitializePlugin ever loading a
        // kernel library.
        sPluginInitCount.store(1);
    }
    void TearDown() override {
        while (sPluginInitCount.load() > 0) PpiFinalizePlugin();
        // Restores the default allocator in case a test replaced it.
        pluginSetAllocator(nullptr);
        CPciInstrRsrc::cleanup();
    }

    // The reply is zeroed first, so any field a case leaves unset reads 0; a command listed in
    // failures gets that status in its reply, and any other gets 0.
    void answer(const tSentCommand& c, void* reply, int32_t*) {
        std::memset(reply, 0, c.replySize);
        int32_t fail = 0;
        if (failures.count(c.command) != 0) fail = failures[c.command];
        switch (c.command) {
            case kPciCmdInstrFindResources: {
                const auto request = RecordingSocket::request<tPciFindResourcesRequest>(c);
                // The head carries the status and the full count. Locations are copied only when
                // they fit both the requested maximum and the reply, so a short array still learns
                // the count; for example, 2 locations need 8 + 8 bytes.
                tPciFindResourceData head{fail, uint32_t(locations.size())};
                std::memcpy(reply, &head, sizeof head);
                if (locations.size() <= request.maximum && 8 + 4 * locations.size() <= c.replySize)
                    std::memcpy(static_cast<uint8_t*>(reply) + 8, locations.data(), 4 * locations.size());
                return;
            }
            case kPciCmdInstrOpenDevice: {
                tPciOpenDeviceReply r{};
                r.status = fail;
                // A negative status gets handle 0xFFFFFFFF; any other status gets kDevHandle.
                r.handle = fail < 0 ? 0xFFFFFFFF : kDevHandle;
                r.info = info;
                r.spaces = spaces;
                // Copies no more than the reply size the client gave.
                std::memcpy(reply, &r, std::min<size_t>(sizeof r, c.replySize));
                return;
            }
            case kPciCmdInstallInterruptHandler: {
                {
                    // The queue is stored under the request's cookie. queueOf looks it up by the
                    // session handle's value, so it finds the queue only when the plug-in's cookie
                    // is that handle.
                    const auto request = RecordingSocket::request<tPciInstallInterruptRequest>(c);
                    const uint64_t cookie = request.cookie;
                    std::lock_guard<std::mutex> g(queueMutex);
                    queues[cookie] = request.queue;
                }
                tPciInstallInterruptReply r{fail, 0, 0};
                std::memcpy(reply, &r, sizeof r);
                return;
            }
            case kPciCmdRemoveInterruptHandler: {
                // Ending the queue wakes a blocked reader; an unknown cookie is ignored, and break
                // leads to the status-only reply.
                std::lock_guard<std::mutex> g(queueMutex);
                const uint64_t cookie = RecordingSocket::request<tPciCookieRequest>(c).cookie;
                auto q = queues.find(cookie);
                if (q != queues.end()) {
                    endNoticeQueue(q->second);
                    queues.erase(q);
                }
                break;
            }
            case kPciCmdInstrMapAddress: {
                tPciInstrMapReply r{kDevMappedAddress, fail, 0};
                std::memcpy(reply, &r, sizeof r);
                return;
            }
            case kPciCmdInstrRead: {
                // Every read returns these eight bytes, whatever its offset or width.
                tPciDataReply r{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, fail};
                std::memcpy(reply, &r, sizeof r);
                return;
            }
            case kPciCmdInstrGetManfName:
            case kPciCmdInstrGetModelName: {
                tPciNameReply r{};
                // The manufacturer name is fixed text and the model name is "Unknown", which the
                // attribute test expects the plug-in to refuse.
                std::strcpy(r.text, c.command == kPciCmdInstrGetManfName ? "Corvane" : "Unknown");
                r.status = fail;
                std::memcpy(reply, &r, sizeof r);
                return;
            }
            default:
                break;
        }
        // Other commands get only the failure status, in their first four bytes, when the reply
        // has room for it.
        if (c.replySize >= 4) std::memcpy(reply, &fail, 4);  // a status-only reply
    }

    // Opens the fixture's device; a failed open records a test failure and may return null.
    void* open() {
        void* handle = nullptr;
        EXPECT_EQ(PpiOpen(0, kDevBus, kDevDevice, kDevFunction, &handle), VI_SUCCESS);
        return handle;
    }
    // The commands sent since the last call.
    std::vector<uint32_t> sentSince() {
        std::vector<uint32_t> all = kernel.socket.commands();
        // Returns only the commands after the previous mark; for example, with 3 sent the first
        // call returns all 3 and sets seen to 3, and after two more the next call returns just
        // those two.
        std::vector<uint32_t> fresh(all.begin() + long(seen), all.end());
        seen = all.size();
        return fresh;
    }
    // The last request of a command.
    const tSentCommand* last(uint32_t command) const {
        // Searches newest first, so a repeated command yields its latest request; returns null if
        // the command was never sent.
        for (auto c = kernel.socket.sent.rbegin(); c != kernel.socket.sent.rend(); ++c)
            if (c->command == command) return &*c;
        return nullptr;
    }
    tMsgQBoundaryHandle queueOf(void* handle) {
        std::lock_guard<std::mutex> g(queueMutex);
        // at throws if no handler was installed under this handle's value.
        return queues.at(reinterpret_cast<uint64_t>(handle));
    }

    // Declared first, so it is constructed before the other members and destroyed after them; its
    // socket replaces the plug-in's global socket for the fixture's life.
    ScopedRecordingSocket kernel;
    tPciDeviceInfo info{};
    tPciDeviceAddrSpacesInfo spaces{};
    // Raw location words that FindResources answers with, 4 bytes each.
    std::vector<uint32_t> locations;
    // Maps a command to a status; a listed command replies with that status until the test removes
    // it.
    std::map<uint32_t, int32_t> failures;
    std::mutex queueMutex;
    // Maps a cookie to its notice queue: filled on install, emptied on remove, and guarded by
    // queueMutex.
    std::map<uint64_t, tMsgQBoundaryHandle> queues;
    // Number of commands sentSince has already returned.
    size_t seen = 0;
};

}  // namespace pxiplugintest
