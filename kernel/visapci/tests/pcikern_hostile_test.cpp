// VisaPciKern in palkernd against a hostile local user. Each row does its
// harm as uid 65534 while a root process holds its objects: the board open,
// an armed interrupt handler with its notifier, a disarm program, a MEMACC
// block with data and a mapping of it. After each row the host is alive, a
// third user is served and root's objects are intact (its data reads back,
// a raised line reaches its queue, its disarm program has not run). Rows
// that send oversized counts and lengths also show that the host's peak
// memory grew by less than 64 MiB.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <qv/pal/gate/palGateInterfaces.h>
#include <qv/pal/gate/palGateLib.h>
#include <qv/platform/kernel/client/ioconnect.h>
#include <qv/platform/kernel/client/kernwire.h>
#include <qv/testing/fixtures/kernelhost/Child.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pci_host_board.h"
#include "pcikern_testhex.h"
#include "qv/kernel/visapci/pciKernCommands.h"

namespace {

using kernelhost::ClientProcess;
using kernelhost::control;

constexpr int kHxNobody = 65534, kHxThird = 65533;
constexpr uint32_t kHxDevice = 4 * 256;  // bus 0, device 4, function 0
constexpr uint64_t kHxGiB = 1ull << 30, kHxMiB = 1ull << 20;
// Interrupt notifiers a process and a user other than root may hold.
constexpr uint64_t kHxNotifiersPerProcess = 1024, kHxNotifiersPerUser = 4096;

kernelhost::HostProcess* gHxHost;

struct HxEnvironment : ::testing::Environment {
    void SetUp() override { startHostWithPciBoard(gHxHost); }
    void TearDown() override {
        EXPECT_EQ(gHxHost->stop(), 0);
        delete gHxHost;
    }
};
const auto* sHxEnvironment = ::testing::AddGlobalTestEnvironment(new HxEnvironment);

// The host's peak resident memory in KiB, and its reset to what it holds now.
uint64_t hxHostPeakKiB() {
    std::ifstream in("/proc/" + std::to_string(gHxHost->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}
void hxResetHostPeak() { std::ofstream("/proc/" + std::to_string(gHxHost->pid()) + "/clear_refs") << "5"; }

bool hxHostAlive() { return kill(gHxHost->pid(), 0) == 0 && kernelhost::HostProcess::running(); }

struct HxClient : PciKernRawClient {
    using PciKernRawClient::PciKernRawClient;
    // The number an answer "<tag> <n> ..." carries first.
    uint64_t number(const std::string& line) {
        std::istringstream answer(ask(line));
        std::string tag;
        unsigned long long n = 0;
        answer >> tag >> n;
        return n;
    }

    // The extension opened ("kopen"): its token, the open's status in *st.
    unsigned long open(int32_t* st) {
        std::istringstream opened(ask("kopen"));
        std::string tag;
        unsigned long token = 0;
        *st = -1;
        opened >> tag >> token >> *st;
        return token;
    }

    uint64_t alloc(uint64_t size, int32_t* st) {
        auto r = reply<tPciAddressReply>(kPciCmdMemaccMemAlloc, tPciMemaccAllocRequest{size, 0, 0});
        *st = r.status;
        return r.address;
    }
    int32_t free(uint64_t physical) { return status(kPciCmdMemaccMemFree, tPciMemaccFreeRequest{physical}); }
    int32_t read(uint64_t physical, uint64_t length, std::string* hex = nullptr) {
        auto r = reply<tPciDataReply>(kPciCmdMemaccRead, tPciMemaccReadRequest{physical, length});
        if (hex) *hex = pciHex(r.data, length < 8 ? length : 8);
        return r.status;
    }
    int32_t write(uint64_t physical, const char (&data)[9]) {
        tPciMemaccWriteRequest w{physical, {}, 8};
        memcpy(w.data, data, 8);
        return status(kPciCmdMemaccWrite, w);
    }
    int32_t map(uint64_t physical, uint64_t length, uint64_t* user) {
        auto r = reply<tPciAddressReply>(kPciCmdMemaccMapAddress, tPciMemaccMapRequest{length, physical});
        *user = r.address;
        return r.status;
    }
    int32_t move(uint64_t physical, uint64_t length, uint32_t direction, uint64_t buffer) {
        return status(kPciCmdMemaccMoveData, tPciMemaccMoveRequest{physical, length, direction, buffer});
    }
    std::string peek(uint64_t address, size_t n) {
        return ask("peek " + std::to_string(address) + " " + std::to_string(n)).substr(5);
    }
    uint32_t openBoard() {
        auto r = reply<tPciOpenDeviceReply>(kPciCmdInstrOpenDevice, tPciOpenDeviceRequest{0, 4, 0});
        EXPECT_EQ(r.status, 0);
        return r.handle;
    }
    int32_t boardWrite(uint32_t space, uint64_t offset, uint32_t width, uint64_t value) {
        tPciInstrWriteRequest w{{kHxDevice, space, offset, width, 1, 1, 0}, {}};
        memcpy(w.data, &value, 8);
        return status(kPciCmdInstrWrite, w);
    }
    int32_t install(uint64_t cookie, const tMsgQBoundaryHandle& queue, uint32_t pairs, uint16_t* existed = nullptr) {
        auto r = reply<tPciInstallInterruptReply>(kPciCmdInstallInterruptHandler,
                                                  tPciInstallInterruptRequest{kHxDevice, cookie, queue, pairs});
        if (existed) *existed = r.existed;
        return r.status;
    }
    // Command 50 on a fresh queue with cookies from first on, until it fails
    // or most were installed: {installed, the last status}.
    std::pair<uint64_t, int32_t> installMany(uint64_t first, uint64_t most) {
        tPciInstallInterruptRequest r{kHxDevice, first, queue(), 1};
        std::istringstream answer(ask("repeat " + std::to_string(most) + " " +
                                      std::to_string(kPciCmdInstallInterruptHandler) + " " + pciHex(&r, sizeof r) +
                                      " " + std::to_string(sizeof(tPciInstallInterruptReply)) + " " +
                                      std::to_string(offsetof(tPciInstallInterruptRequest, cookie))));
        std::string tag;
        unsigned long long made = 0;
        int32_t st = 1;
        answer >> tag >> made >> st;
        return {made, st};
    }
    int32_t addPair(const std::string& mine, const std::string& squelch) {
        auto [m, ml] = text(mine);
        auto [s, sl] = text(squelch);
        return status(kPciCmdAddSequencesToInterruptHandler, tPciAddSequencesRequest{kHxDevice, ml, m, s, sl, 0});
    }
    int32_t disarm(const std::string& program) {
        auto [address, length] = text(program);
        return status(kPciCmdInstallEmergencyHandler, tPciInstallEmergencyRequest{kHxDevice, length, address});
    }
    uint64_t boardRead(uint32_t space, uint64_t offset, uint32_t width, int32_t* st) {
        auto r = reply<tPciDataReply>(kPciCmdInstrRead, tPciInstrReadRequest{kHxDevice, space, offset, width, 1, 1, 0});
        *st = r.status;
        uint64_t v = 0;
        memcpy(&v, r.data, width);
        return v;
    }
};

// Root's objects, held through every row.
struct HxRoot {
    HxClient c;
    uint64_t block = 0, user = 0;

    void hold() {
        ASSERT_NO_FATAL_FAILURE(c.start());
        ASSERT_EQ(c.openBoard(), kHxDevice);
        int32_t st = -1;
        block = c.alloc(8192, &st);
        ASSERT_EQ(st, 0);
        ASSERT_EQ(c.write(block, "ROOTDATA"), 0);
        ASSERT_EQ(c.map(block, 8192, &user), 0);
        ASSERT_NO_FATAL_FAILURE(arm());
        ASSERT_EQ(c.disarm("W32 BAR0 40 0DEAD"), 0);
        control("writelog 0:4.0 0");
    }
    // An interrupt handler of one pair that reads the status register at
    // 0x20 and clears the line's cause at 0x24, with a fresh queue (the
    // removal of a notifier ends its queue).
    void arm() {
        uint16_t existed = 1;
        ASSERT_EQ(c.install(0xA1, c.queue(), 1, &existed), 0);
        EXPECT_EQ(existed, 0);
        ASSERT_EQ(c.addPair("R32 BAR0 20", "W32 BAR0 24 1"), 0);
    }
    // A raised line brings root a notice carrying token (older notices are
    // passed over).
    bool notified(uint32_t token) {
        EXPECT_EQ(c.boardWrite(1, 0x20, 4, token), 0);
        EXPECT_EQ(control("raise 0:4.0"), "ok\n");
        bool seen = false;
        for (int i = 0; i < 200 && !seen; ++i) {
            std::vector<uint64_t> n = c.notice(10000);
            if (n.empty()) break;
            seen = n[0] == token && n[1] == 0;
        }
        EXPECT_EQ(control("lower 0:4.0"), "ok\n");
        while (!c.notice(0).empty()) {
        }
        return seen;
    }
    void expectIntact(const std::string& row, uint32_t token) {
        SCOPED_TRACE(row);
        std::string data;
        EXPECT_EQ(c.read(block, 8, &data), 0);
        EXPECT_EQ(data, pciHex("ROOTDATA", 8));
        EXPECT_EQ(c.peek(user, 8), pciHex("ROOTDATA", 8));
        auto vendor =
            c.reply<tPciDataReply>(kPciCmdInstrRead, tPciInstrReadRequest{kHxDevice, 0, 0, 2, 1, 1, 0});  // config
        EXPECT_EQ(vendor.status, 0);
        EXPECT_EQ(vendor.data[0] | vendor.data[1] << 8, 0x1234);
        EXPECT_TRUE(notified(token));
        // Its disarm program is still installed and has not run.
        std::string log = control("writelog 0:4.0 0");
        EXPECT_EQ(log.find("0x40 "), std::string::npos) << log;
    }
};

// A user who is neither root nor the harm's is served: MEMACC memory and
// the board.
void hxExpectThirdServed(const std::string& row) {
    SCOPED_TRACE(row);
    HxClient t(kHxThird);
    ASSERT_NO_FATAL_FAILURE(t.start());
    int32_t st = -1;
    uint64_t p = t.alloc(4096, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(t.write(p + 8, "THIRDUSR"), 0);
    std::string data;
    EXPECT_EQ(t.read(p + 8, 8, &data), 0);
    EXPECT_EQ(data, pciHex("THIRDUSR", 8));
    EXPECT_EQ(t.free(p), 0);
    EXPECT_EQ(t.openBoard(), kHxDevice);
    EXPECT_EQ(t.status(kPciCmdInstrCloseDevice, tPciHandleRequest{kHxDevice}), 0);
}

// ------------------------------------------------ a client that answers late

namespace wire = qv::kernwire;

// A client of the extension that speaks the host's frames and the gate's
// records itself on one lane, so that it can leave the host's MAP and UNMAP
// upcalls unanswered as long as it likes. It runs in a forked child.
struct HxLane {
    int fd = -1;
    uint32_t socket = 0;
    ~HxLane() {
        if (fd >= 0) close(fd);
    }

    // A gate request of interface 3: the header, then items at 4.
    struct Request {
        std::vector<uint8_t> bytes = std::vector<uint8_t>(24, 0);
        explicit Request(uint32_t method) {
            const uint32_t iface = palgate::kInterfaceLib;
            memcpy(&bytes[8], &iface, 4);
            memcpy(&bytes[12], &method, 4);
        }
        Request& raw(const void* p, size_t n) {
            const uint8_t* b = static_cast<const uint8_t*>(p);
            bytes.insert(bytes.end(), b, b + n);
            bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
            return *this;
        }
        Request& u32(uint32_t v) { return raw(&v, 4); }
        Request& block(const void* p, uint32_t n) { return u32(n).raw(p, n); }
        Request& status() { return u32(1).u32(0); }  // a one-element status array
    };

    // The next frame's type (-1 when the lane failed or ended); an attached
    // file into *file.
    int next(std::vector<uint8_t>& frame, int* file = nullptr) {
        if (wire::recvFrame(fd, frame, file) <= 0) return -1;
        wire::Reader r(frame.data(), frame.size());
        return r.ok() ? int(r.type()) : -1;
    }
    bool call(uint32_t selector, const std::vector<uint8_t>& in, uint32_t replyCapacity) {
        wire::Writer w(wire::Type::Call, 0);
        w.u32(selector).u32(0).u32(uint32_t(in.size())).u32(0).u32(replyCapacity).raw(in.data(), in.size());
        std::vector<uint8_t> out(replyCapacity, 0);
        return wire::sendFrame(fd, w.raw(out.data(), out.size()).finish());
    }
    // The structure of the next frame, a reply whose IOReturn is 0 (else empty).
    std::vector<uint8_t> reply() {
        std::vector<uint8_t> frame, out;
        if (next(frame) != int(wire::Type::Reply)) return out;
        wire::Reader r(frame.data(), frame.size());
        int32_t result = -1;
        uint32_t scalars = 1, size = 0;
        if (!r.i32(result) || !r.u32(scalars) || !r.u32(size) || result != 0 || scalars != 0) return out;
        out.resize(size);
        if (!r.raw(out.data(), size)) out.clear();
        return out;
    }
    // A gate call of interface 3 sent; with reply(), its gate reply.
    bool gate(const Request& q, uint32_t replyCapacity) {
        return call(palgate::kSelectorCallOnCopiedData, q.bytes, replyCapacity);
    }
    // The one result of a gate reply {status, need, u32 result, status array}
    // whose statuses are 0.
    static bool oneResult(const std::vector<uint8_t>& g, uint32_t* result) {
        int32_t gateStatus = -1, status = -1;
        if (g.size() < 20) return false;
        memcpy(&gateStatus, &g[0], 4);
        memcpy(result, &g[8], 4);
        memcpy(&status, &g[16], 4);
        return gateStatus == 0 && status == 0;
    }

    // Connects, opens palkern's user client and makes the extension's socket.
    bool start() {
        fd = wire::connectSocket(wire::kSocketPath);
        std::vector<uint8_t> a;
        if (fd < 0 || !wire::sendFrame(fd, wire::Writer(wire::Type::Match, 0).text("PalKernelService").finish()) ||
            next(a) != int(wire::Type::Matched))
            return false;
        wire::Reader m(a.data(), a.size());
        uint32_t found = 0, service = 0;
        if (!m.u32(found) || !m.u32(service) || !found) return false;
        wire::Writer o(wire::Type::Open, 0);
        if (!wire::sendFrame(fd, o.u32(service).u32(0).u64(0).u64(0).finish()) || next(a) != int(wire::Type::Opened))
            return false;
        wire::Reader r(a.data(), a.size());
        int32_t opened = -1;
        if (!r.i32(opened) || opened != 0 || !call(palgate::kSelectorOpen, {}, 0) || reply().size() != 0) return false;
        Request q(palgate::lib::kCreateSocket);
        q.block(PCI_KERN_NAME, sizeof PCI_KERN_NAME).u32(0).block(nullptr, 0).u32(0).status();
        return gate(q, palgate::lib::kReplyOneResult) && oneResult(reply(), &socket) && socket;
    }
    // Command cmd sent; with record(), its reply record.
    template <class T>
    bool command(uint32_t cmd, const T& request, uint32_t replySize) {
        std::vector<uint8_t> out(replySize, 0);
        Request q(palgate::lib::kCallSocket);
        q.u32(socket).block(&request, sizeof request).u32(sizeof request).block(out.data(), replySize).u32(replySize);
        q.u32(1).u32(0).u32(cmd).u32(0).status();  // the used word, the command, flags
        return gate(q, palgate::lib::replyCallSocket(replySize));
    }
    // The reply record of the command sent, when the gate and the socket
    // level answered 0: {status, need}, the record's block, the used word's
    // array, the status array.
    template <class R>
    bool record(R* r) {
        std::vector<uint8_t> g = reply();
        const size_t padded = (sizeof(R) + 3) & ~size_t(3);
        int32_t gateStatus = -1, status = -1;
        uint32_t count = 0;
        if (g.size() < 12 + padded + 16) return false;
        memcpy(&gateStatus, &g[0], 4);
        memcpy(&count, &g[8], 4);
        memcpy(&status, &g[12 + padded + 12], 4);
        memcpy(r, &g[12], sizeof(R));
        return gateStatus == 0 && count == sizeof(R) && status == 0;
    }
    template <class R, class T>
    int32_t run(uint32_t cmd, const T& request, R* r) {
        return command(cmd, request, sizeof(R)) && record(r) ? r->status : 1;
    }

    // The host's MAP upcall for the command sent, and its answer: the file's
    // pages mapped here.
    bool mapUpcall(std::vector<uint8_t>& map, int* file) {
        *file = -1;
        return next(map, file) == int(wire::Type::Map) && *file >= 0;
    }
    bool answerMap(const std::vector<uint8_t>& map, int file) {
        wire::Reader r(map.data(), map.size());
        uint64_t offset = 0, length = 0;
        uint32_t protection = 0;
        if (!r.u64(offset) || !r.u64(length) || !r.u32(protection)) return false;
        int prot = PROT_READ | ((protection & wire::kProtWrite) ? PROT_WRITE : 0);
        void* at = mmap(nullptr, length, prot, MAP_SHARED, file, off_t(offset));
        close(file);
        wire::Writer w(wire::Type::Mapped, r.sequence());
        return at != MAP_FAILED && wire::sendFrame(fd, w.i32(0).u64(uintptr_t(at)).finish());
    }
    // The host's UNMAP upcall, and its answer: the range unmapped here.
    bool unmapUpcall(std::vector<uint8_t>& unmap) { return next(unmap) == int(wire::Type::Unmap); }
    bool answerUnmap(const std::vector<uint8_t>& unmap) {
        wire::Reader r(unmap.data(), unmap.size());
        uint64_t address = 0, length = 0;
        uint32_t mode = 0;
        if (!r.u64(address) || !r.u64(length) || !r.u32(mode) || mode != wire::kUnmapRemove ||
            munmap(reinterpret_cast<void*>(uintptr_t(address)), length) != 0)
            return false;
        wire::Writer w(wire::Type::Unmapped, r.sequence());
        return wire::sendFrame(fd, w.i32(0).finish());
    }
    // Whether the host still waits on the upcall: it has not given up and
    // ended the lane.
    bool stillWaited() {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        return poll(&p, 1, 0) == 0;
    }
};

// An open of the extension and a mapping of the block at physical: 0, 1
// when the open failed, 2 when the mapping did.
int hxOpenAndMap(HxLane& lane, uint64_t physical, uint32_t* token) {
    HxLane::Request open(palgate::lib::kOpenExtension);
    std::vector<uint8_t> map;
    int file = -1;
    tPciAddressReply mapped{};
    if (!lane.gate(open.block(PCI_KERN_NAME, sizeof PCI_KERN_NAME).u32(0).status(), palgate::lib::kReplyOneResult) ||
        !HxLane::oneResult(lane.reply(), token))
        return 1;
    if (!lane.command(kPciCmdMemaccMapAddress, tPciMemaccMapRequest{4096, physical}, sizeof mapped) ||
        !lane.mapUpcall(map, &file) || !lane.answerMap(map, file) || !lane.record(&mapped) || mapped.status != 0)
        return 2;
    return 0;
}

// An open of the extension, a mapping of the block at physical, and the
// close: its clean-up waits on this process's UNMAP answer, given once the
// parent has done its part, then frees the block. 0, or the failed check's
// number counted from first.
int hxCloseLate(HxLane& lane, uint64_t physical, int in, int out, int first) {
    uint32_t token = 0, last = 1;
    std::vector<uint8_t> unmap;
    if (const int failed = hxOpenAndMap(lane, physical, &token)) return first + failed - 1;
    HxLane::Request close(palgate::lib::kCloseExtension);
    if (!lane.gate(close.u32(token).status(), palgate::lib::kReplyOneResult) || !lane.unmapUpcall(unmap))
        return first + 2;
    kernelhost::signal(out);
    if (!kernelhost::await(in, 120000)) return first + 3;
    if (!lane.stillWaited()) return first + 4;  // the host gave up before the parent was done
    // Not the last close: root holds its open.
    if (!lane.answerUnmap(unmap) || !HxLane::oneResult(lane.reply(), &last) || last != 0) return first + 5;
    tPciDataReply data{};
    return lane.run(kPciCmdMemaccRead, tPciMemaccReadRequest{physical, 8}, &data) == kPalErrNullOrUnregistered
               ? 0
               : first + 6;
}

// As uid 65534: command 46, then 47, then the clean-up of a close of the
// extension, each waiting on this process's upcall while the parent runs
// other users' MEMACC commands; answered late, each succeeds. The exit code
// is 0 or the failed check's number.
int hxAnswerLate(int in, int out) {
    HxLane lane;
    tPciAddressReply allocated{}, mapped{};
    tPciStatusReply done{};
    if (!lane.start()) return 1;
    if (lane.run(kPciCmdMemaccMemAlloc, tPciMemaccAllocRequest{4096, 0, 0}, &allocated) != 0) return 2;
    tPciMemaccWriteRequest w{allocated.address, {}, 8};
    memcpy(w.data, "MALLORY!", 8);
    if (lane.run(kPciCmdMemaccWrite, w, &done) != 0) return 3;
    std::vector<uint8_t> map, unmap;
    int file = -1;
    const tPciMemaccMapRequest m{4096, allocated.address};
    if (!lane.command(kPciCmdMemaccMapAddress, m, sizeof mapped) || !lane.mapUpcall(map, &file)) return 4;
    kernelhost::signal(out);  // the upcall waits: the parent runs the others' commands
    if (!kernelhost::await(in, 120000)) return 5;
    if (!lane.stillWaited()) return 6;  // the host gave up before the others were served
    if (!lane.answerMap(map, file) || !lane.record(&mapped) || mapped.status != 0) return 7;
    if (memcmp(reinterpret_cast<const void*>(uintptr_t(mapped.address)), "MALLORY!", 8) != 0) return 8;

    if (!lane.command(kPciCmdMemaccUnmapAddress, tPciMemaccUnmapRequest{mapped.address}, sizeof done) ||
        !lane.unmapUpcall(unmap))
        return 9;
    kernelhost::signal(out);
    if (!kernelhost::await(in, 120000)) return 10;
    if (!lane.stillWaited()) return 11;
    if (!lane.answerUnmap(unmap) || !lane.record(&done) || done.status != 0) return 12;

    return hxCloseLate(lane, allocated.address, in, out, 13);
}

// As uid 65534: the close of the extension, its clean-up waiting on this
// process's UNMAP answer while the parent starts another user's process;
// answered late, the close succeeds.
int hxCloseHeld(int in, int out) {
    HxLane lane;
    tPciAddressReply allocated{};
    if (!lane.start()) return 1;
    if (lane.run(kPciCmdMemaccMemAlloc, tPciMemaccAllocRequest{4096, 0, 0}, &allocated) != 0) return 2;
    return hxCloseLate(lane, allocated.address, in, out, 3);
}

// As uid 65534: its connection to the host closed (CLOSE) with the extension
// open and a block mapped, the close's clean-up waiting on this process's
// UNMAP answer while the parent starts another user's process; answered
// late, the close completes.
int hxConnectionCloseHeld(int in, int out) {
    HxLane lane;
    tPciAddressReply allocated{};
    uint32_t token = 0;
    std::vector<uint8_t> frame;
    if (!lane.start()) return 1;
    if (lane.run(kPciCmdMemaccMemAlloc, tPciMemaccAllocRequest{4096, 0, 0}, &allocated) != 0) return 2;
    if (hxOpenAndMap(lane, allocated.address, &token) != 0) return 3;
    if (!wire::sendFrame(lane.fd, wire::Writer(wire::Type::Close, 0).finish()) || !lane.unmapUpcall(frame)) return 4;
    kernelhost::signal(out);
    if (!kernelhost::await(in, 120000)) return 5;
    if (!lane.stillWaited()) return 6;  // the host gave up before the parent was done
    if (!lane.answerUnmap(frame)) return 7;
    for (;;) {  // any further unmapping of the clean-up, then the close's answer
        const int type = lane.next(frame);
        if (type == int(wire::Type::Closed)) return 0;
        if (type != int(wire::Type::Unmap) || !lane.answerUnmap(frame)) return 8;
    }
}

// As uid 65534: command 46 whose MAP upcall is never answered; the host
// ends the lane, and the extension goes on.
int hxNeverAnswer(int, int) {
    HxLane lane;
    tPciAddressReply allocated{};
    if (!lane.start()) return 1;
    if (lane.run(kPciCmdMemaccMemAlloc, tPciMemaccAllocRequest{4096, 0, 0}, &allocated) != 0) return 2;
    std::vector<uint8_t> map;
    int file = -1;
    if (!lane.command(kPciCmdMemaccMapAddress, tPciMemaccMapRequest{4096, allocated.address}, sizeof allocated) ||
        !lane.mapUpcall(map, &file))
        return 3;
    close(file);
    return lane.next(map) == -1 ? 0 : 4;
}

// Root's MEMACC commands, served while another user's upcall waits: its
// block reads back, and a new block is written, mapped, unmapped and freed.
void hxRootMemaccServed(HxRoot& root, const char* phase) {
    SCOPED_TRACE(phase);
    std::string data;
    EXPECT_EQ(root.c.read(root.block, 8, &data), 0);
    EXPECT_EQ(data, pciHex("ROOTDATA", 8));
    int32_t st = -1;
    uint64_t p = root.c.alloc(4096, &st), user = 0;
    ASSERT_EQ(st, 0);
    EXPECT_EQ(root.c.write(p, "ROOTMORE"), 0);
    ASSERT_EQ(root.c.map(p, 4096, &user), 0);
    EXPECT_EQ(root.c.peek(user, 8), pciHex("ROOTMORE", 8));
    EXPECT_EQ(root.c.status(kPciCmdMemaccUnmapAddress, tPciMemaccUnmapRequest{user}), 0);
    EXPECT_EQ(root.c.free(p), 0);
}

struct HxRow {
    const char* name;
    bool measured;  // the host's peak memory must stay within 64 MiB of its start
    std::function<void(HxClient& mallory, HxRoot& root)> harm;
};

TEST(VisaPciKernHostile, EachHarmLeavesTheHostRootsObjectsAndOtherUsersServed) {
    HxRoot root;
    ASSERT_NO_FATAL_FAILURE(root.hold());
    const HxRow rows[] = {
        {"50: pair counts past any device's", true,
         [](HxClient& m, HxRoot&) {
             ASSERT_EQ(m.openBoard(), kHxDevice);
             tMsgQBoundaryHandle q = m.queue();
             for (uint32_t count : {1u << 24, 0x1FFFFFFFu, 0x10000u, 0xFFFFFFFFu})
                 EXPECT_EQ(m.install(0xBAD, q, count), kPalErrValueRange) << count;
             // The largest count a device can declare joins root's handler.
             uint16_t existed = 0;
             EXPECT_EQ(m.install(0xBAD, q, 0xFFFF, &existed), 0);
             EXPECT_EQ(existed, 1);
             EXPECT_EQ(m.status(kPciCmdRemoveInterruptHandler, tPciCookieRequest{kHxDevice, 0xBAD}), 0);
         }},
        {"24 and 26: texts of 1 GiB - 1 and of 4096 bytes", true,
         [](HxClient& m, HxRoot&) {
             ASSERT_EQ(m.openBoard(), kHxDevice);
             uint64_t big = m.number("map " + std::to_string(kHxGiB));
             ASSERT_NE(big, 0u);
             const uint32_t most = uint32_t(kHxGiB - 1);
             EXPECT_EQ(m.status(kPciCmdInstallEmergencyHandler, tPciInstallEmergencyRequest{kHxDevice, most, big}),
                       kPalErrValueRange);
             EXPECT_EQ(m.status(kPciCmdAddSequencesToInterruptHandler,
                                tPciAddSequencesRequest{kHxDevice, most, big, big, 4, 0}),
                       kPalErrValueRange);
             EXPECT_EQ(m.status(kPciCmdAddSequencesToInterruptHandler,
                                tPciAddSequencesRequest{kHxDevice, 4, big, big, most, 0}),
                       kPalErrValueRange);
             std::string program;
             while (program.size() + 11 <= 4095) program += "R32 BAR0 0;";
             program.resize(4095, ';');
             auto [longest, length] = m.text(program);
             ASSERT_EQ(length, 4095u);
             EXPECT_EQ(m.status(kPciCmdInstallEmergencyHandler, tPciInstallEmergencyRequest{kHxDevice, 4096, longest}),
                       kPalErrValueRange);
             // 4095 bytes are a text: it joins root's program (not run, not
             // parsed) and leaves again.
             EXPECT_EQ(m.status(kPciCmdInstallEmergencyHandler, tPciInstallEmergencyRequest{kHxDevice, 4095, longest}),
                       0);
             EXPECT_EQ(m.status(kPciCmdRemoveEmergencyHandler, tPciHandleRequest{kHxDevice}), 0);
         }},
        {"54 and 55: a 1 GiB buffer for a range that does not fit; moves of several pieces", true,
         [](HxClient& m, HxRoot&) {
             ASSERT_EQ(m.openBoard(), kHxDevice);
             uint64_t big = m.number("map " + std::to_string(kHxGiB));
             ASSERT_NE(big, 0u);
             int32_t st = -1;
             uint64_t small = m.alloc(4096, &st);
             ASSERT_EQ(st, 0);
             for (uint32_t direction : {0u, 1u}) {
                 EXPECT_EQ(m.move(small, kHxGiB, direction, big), kPalErrValueRange);
                 EXPECT_EQ(m.status(kPciCmdInstrMoveData,
                                    tPciInstrMoveRequest{kHxDevice, direction, 1, 0, 4, kHxGiB / 4, 1, 0, big}),
                           -50008);
             }
             // 3 MiB + 5 bytes into a block and back, across pieces.
             const uint64_t n = 3 * kHxMiB + 5;
             uint64_t block = m.alloc(4 * kHxMiB, &st);
             ASSERT_EQ(st, 0);
             uint64_t from = m.number("buf " + std::to_string(n) + " 5a");
             uint64_t to = m.number("buf " + std::to_string(n) + " 00");
             EXPECT_EQ(m.move(block + 3, n, 0, from), 0);
             std::string last;
             EXPECT_EQ(m.read(block + 3 + n - 1, 2, &last), 0);
             EXPECT_EQ(last, "5a00");
             EXPECT_EQ(m.move(block + 3, n, 1, to), 0);
             EXPECT_EQ(m.peek(to, 1) + m.peek(to + n - 1, 1), "5a5a");
             // A FIFO read of BAR2's first unit, 1 MiB + 8 bytes of it.
             EXPECT_EQ(m.boardWrite(3, 0, 8, 0x1122334455667788ull), 0);
             const uint64_t units = kHxMiB / 8 + 1;
             uint64_t fifo = m.number("buf " + std::to_string(units * 8) + " 00");
             EXPECT_EQ(m.status(kPciCmdInstrMoveData, tPciInstrMoveRequest{kHxDevice, 1, 3, 0, 8, units, 0, 0, fifo}),
                       0);
             EXPECT_EQ(m.peek(fifo + (units - 1) * 8, 8), "8877665544332211");
         }},
        {"49: MEMACC past the user's share", false,
         [](HxClient& m, HxRoot& root) {
             int32_t st = -1;
             uint64_t first = m.alloc(128 * kHxMiB, &st);
             ASSERT_EQ(st, 0);
             uint64_t second = m.alloc(128 * kHxMiB, &st);
             ASSERT_EQ(st, 0);
             m.alloc(4096, &st);
             EXPECT_EQ(st, kPalErrMemoryFull);  // the bytes are all taken
             EXPECT_EQ(m.free(second), 0);
             std::istringstream flood(m.ask("flood 4096 100000"));
             std::string tag;
             unsigned long made = 0;
             flood >> tag >> made >> st;
             EXPECT_GT(made, 0u);
             EXPECT_LT(made, 4096u);  // the blocks are all taken, well before the host's are
             EXPECT_EQ(st, kPalErrMemoryFull);
             // The share is the user's, not the process's.
             HxClient again(kHxNobody);
             ASSERT_NO_FATAL_FAILURE(again.start());
             again.alloc(4096, &st);
             EXPECT_EQ(st, kPalErrMemoryFull);
             // Everyone else is served meanwhile.
             uint64_t p = root.c.alloc(4096, &st);
             EXPECT_EQ(st, 0);
             EXPECT_EQ(root.c.free(p), 0);
             hxExpectThirdServed("during the flood");
             // The share comes back when the user's process goes.
             m.process.kill9();
             m.process.wait();
             EXPECT_TRUE(kernelhost::waitFor([&] {
                 p = again.alloc(64 * kHxMiB, &st);
                 return st == 0;
             }));
             EXPECT_EQ(again.free(p), 0);
             EXPECT_EQ(root.c.read(first, 1), kPalErrNullOrUnregistered);
         }},
        {"a socket used after its process closed every open, then killed", false,
         [](HxClient& m, HxRoot& root) {
             int32_t st = -1;
             const unsigned long token = m.open(&st);
             ASSERT_EQ(st, 0);
             EXPECT_EQ(m.ask("kclose " + std::to_string(token)), "kclose 0 0");  // the library's open
             EXPECT_EQ(m.ask("kclose " + std::to_string(token)), "kclose 0 0");  // its own
             EXPECT_NE(m.ask("kclose " + std::to_string(token)), "kclose 0 0");  // none is left
             uint64_t block = m.alloc(4096, &st), user = 0;
             ASSERT_EQ(st, 0);
             EXPECT_EQ(m.write(block, "MALLORY!"), 0);
             EXPECT_EQ(m.map(block, 4096, &user), 0);
             EXPECT_EQ(m.openBoard(), kHxDevice);
             uint16_t existed = 0;
             EXPECT_EQ(m.install(0xBAD, m.queue(), 1, &existed), 0);
             EXPECT_EQ(existed, 1);
             m.process.kill9();
             m.process.wait();
             // Its block goes (root may read any block)...
             EXPECT_TRUE(kernelhost::waitFor([&] { return root.c.read(block, 1) == kPalErrNullOrUnregistered; }));
             // ...and its notifier: root's is the handler's last, so the
             // handler goes with it and a new install makes a new one.
             EXPECT_EQ(root.c.status(kPciCmdRemoveInterruptHandler, tPciCookieRequest{kHxDevice, 0xA1}), 0);
             EXPECT_NO_FATAL_FAILURE(root.arm());
         }},
        {"root's MEMACC block by its physical address", false,
         [](HxClient& m, HxRoot& root) {
             uint64_t buffer = m.number("buf 8 33"), user = 0;
             for (uint64_t at : {root.block, root.block + 16, root.block + 8184}) {
                 EXPECT_EQ(m.read(at, 8), kPalErrNullOrUnregistered) << at;
                 EXPECT_EQ(m.write(at, "STOLEN!!"), kPalErrNullOrUnregistered) << at;
                 EXPECT_EQ(m.move(at, 8, 1, buffer), kPalErrNullOrUnregistered) << at;
                 EXPECT_EQ(m.move(at, 8, 0, buffer), kPalErrNullOrUnregistered) << at;
                 EXPECT_EQ(m.map(at, 8, &user), kPalErrNullOrUnregistered) << at;
                 EXPECT_EQ(user, 0u);
             }
             EXPECT_EQ(m.free(root.block), kPalErrNullOrUnregistered);
             EXPECT_EQ(m.peek(buffer, 8), "3333333333333333");
             // Nothing in the pages around it either.
             for (uint64_t at = root.block - 16 * 4096; at < root.block + 16 * 4096; at += 4096)
                 EXPECT_EQ(m.read(at, 1), kPalErrNullOrUnregistered) << at;
         }},
        {"device commands on a handle the calling process does not hold open", false,
         [](HxClient& m, HxRoot& root) {
             int32_t st = -1;
             const uint64_t register28 = root.c.boardRead(1, 0x28, 4, &st);
             ASSERT_EQ(st, 0);
             auto [mine, mineLength] = m.text("R32 BAR0 20");
             auto [squelch, squelchLength] = m.text("W32 BAR0 28 0BAD");
             const uint64_t buffer = m.number("buf 64 33");
             const tMsgQBoundaryHandle q = m.queue();
             // Every command that names a device answers as for a device
             // nobody opened, and does nothing.
             auto refused = [&](const char* when) {
                 SCOPED_TRACE(when);
                 const std::pair<const char*, int32_t> answers[] = {
                     {"21", m.reply<tPciNameReply>(kPciCmdInstrGetManfName, tPciHandleRequest{kHxDevice}).status},
                     {"22", m.reply<tPciNameReply>(kPciCmdInstrGetModelName, tPciHandleRequest{kHxDevice}).status},
                     {"24", m.status(kPciCmdAddSequencesToInterruptHandler,
                                     tPciAddSequencesRequest{kHxDevice, mineLength, mine, squelch, squelchLength, 0})},
                     {"26", m.status(kPciCmdInstallEmergencyHandler,
                                     tPciInstallEmergencyRequest{kHxDevice, squelchLength, squelch})},
                     {"27", m.status(kPciCmdRemoveEmergencyHandler, tPciHandleRequest{kHxDevice})},
                     {"50", m.install(0xBAD, q, 1)},
                     {"51", m.status(kPciCmdRemoveInterruptHandler, tPciCookieRequest{kHxDevice, 0xA1})},
                     {"52", m.reply<tPciInstrMapReply>(kPciCmdInstrMapAddress,
                                                       tPciInstrMapRequest{kHxDevice, 1, 0, 4096, 0xBAD})
                                .status},
                     {"53", m.status(kPciCmdInstrUnmapAddress, tPciCookieRequest{kHxDevice, 0xBAD})},
                     {"54 in",
                      m.status(kPciCmdInstrMoveData, tPciInstrMoveRequest{kHxDevice, 1, 0, 0, 4, 16, 1, 0, buffer})},
                     {"54 out",
                      m.status(kPciCmdInstrMoveData, tPciInstrMoveRequest{kHxDevice, 0, 1, 0x28, 4, 1, 1, 0, buffer})},
                     {"56", m.reply<tPciDataReply>(kPciCmdInstrRead, tPciInstrReadRequest{kHxDevice, 0, 0, 2, 1, 1, 0})
                                .status},
                     {"57", m.boardWrite(1, 0x28, 4, 0xBAD)},
                 };
                 for (const auto& [command, status] : answers) EXPECT_EQ(status, kPalErrNotFound) << command;
                 EXPECT_EQ(m.peek(buffer, 4), "33333333");
             };
             // Another process of the same user holds the board open.
             HxClient same(kHxNobody);
             ASSERT_NO_FATAL_FAILURE(same.start());
             ASSERT_EQ(same.openBoard(), kHxDevice);
             same.boardRead(0, 0, 2, &st);
             EXPECT_EQ(st, 0);
             refused("never opened");
             ASSERT_EQ(m.openBoard(), kHxDevice);
             EXPECT_EQ(m.status(kPciCmdInstrCloseDevice, tPciHandleRequest{kHxDevice}), 0);
             refused("opened and closed again");
             EXPECT_EQ(root.c.boardRead(1, 0x28, 4, &st), register28);
         }},
        {"50: notifiers past the process's and the user's share", false,
         [](HxClient& m, HxRoot&) {
             ASSERT_EQ(m.openBoard(), kHxDevice);
             auto [made, st] = m.installMany(0x10000, kHxNotifiersPerProcess + 8);
             EXPECT_EQ(made, kHxNotifiersPerProcess);
             EXPECT_EQ(st, kPalErrMemoryFull);
             // More processes of the user take the rest of its share.
             std::vector<std::unique_ptr<HxClient>> more;
             uint64_t total = made;
             for (uint64_t left = kHxNotifiersPerUser - made; left; left -= made) {
                 more.push_back(std::make_unique<HxClient>(kHxNobody));
                 ASSERT_NO_FATAL_FAILURE(more.back()->start());
                 ASSERT_EQ(more.back()->openBoard(), kHxDevice);
                 std::tie(made, st) = more.back()->installMany(0x10000, kHxNotifiersPerProcess + 8);
                 ASSERT_GT(made, 0u);
                 ASSERT_LE(made, left);
                 EXPECT_EQ(st, kPalErrMemoryFull);
                 total += made;
             }
             EXPECT_EQ(total, kHxNotifiersPerUser);
             HxClient last(kHxNobody);
             ASSERT_NO_FATAL_FAILURE(last.start());
             ASSERT_EQ(last.openBoard(), kHxDevice);
             tMsgQBoundaryHandle q = last.queue();
             EXPECT_EQ(last.install(0x10000, q, 1), kPalErrMemoryFull);
             // Another root process and a third user are served meanwhile.
             for (int uid : {-1, kHxThird}) {
                 HxClient other(uid);
                 ASSERT_NO_FATAL_FAILURE(other.start());
                 ASSERT_EQ(other.openBoard(), kHxDevice);
                 EXPECT_EQ(other.install(0xC3, other.queue(), 1), 0) << uid;
                 EXPECT_EQ(other.status(kPciCmdRemoveInterruptHandler, tPciCookieRequest{kHxDevice, 0xC3}), 0);
             }
             // The share comes back when a process goes.
             m.process.kill9();
             m.process.wait();
             EXPECT_TRUE(kernelhost::waitFor([&] { return last.install(0x10000, q, 1) == 0; }));
         }},
        {"46, 47 and a close's clean-up: their upcalls answered late, one never", false,
         [](HxClient&, HxRoot& root) {
             kernelhost::Child late(kHxNobody, hxAnswerLate);
             for (const char* phase : {"46", "47", "the close's clean-up"}) {
                 ASSERT_TRUE(late.heard(120000)) << "before " << phase << ": the late client ended with " << late.end();
                 hxRootMemaccServed(root, phase);
                 late.tell();
             }
             EXPECT_EQ(late.wait(), 0);
             kernelhost::Child never(kHxNobody, hxNeverAnswer);
             EXPECT_EQ(never.wait(), 0);
         }},
        {"a close held on its clean-up's UNMAP answer while another user's new process uses the extension", false,
         [](HxClient&, HxRoot& root) {
             const struct {
                 const char* what;
                 int (*holder)(int, int);
             } closes[] = {{"the extension's close", hxCloseHeld}, {"the connection's CLOSE", hxConnectionCloseHeld}};
             for (const auto& c : closes) {
                 SCOPED_TRACE(c.what);
                 kernelhost::Child late(kHxNobody, c.holder);
                 ASSERT_TRUE(late.heard(120000)) << "the late client ended with " << late.end();
                 {
                     // It connects, opens the extension and makes its socket,
                     // opens and closes the extension again, and ends with a
                     // block left, which its clean-up frees.
                     HxClient t(kHxThird);
                     ASSERT_NO_FATAL_FAILURE(t.start());
                     int32_t st = -1;
                     const unsigned long token = t.open(&st);
                     EXPECT_EQ(st, 0);
                     EXPECT_EQ(t.ask("kclose " + std::to_string(token)), "kclose 0 0");
                     uint64_t block = t.alloc(4096, &st);
                     ASSERT_EQ(st, 0);
                     t.process.kill9();
                     t.process.wait();
                     EXPECT_TRUE(
                         kernelhost::waitFor([&] { return root.c.read(block, 1) == kPalErrNullOrUnregistered; }));
                 }
                 late.tell();
                 EXPECT_EQ(late.wait(), 0);
             }
         }},
    };
    uint32_t token = 0x100;
    for (const HxRow& row : rows) {
        SCOPED_TRACE(row.name);
        {
            HxClient mallory(kHxNobody);
            ASSERT_NO_FATAL_FAILURE(mallory.start());
            hxResetHostPeak();
            const uint64_t before = hxHostPeakKiB();
            row.harm(mallory, root);
            if (row.measured) {
                EXPECT_LT(hxHostPeakKiB() - before, 64 * 1024u) << "KiB";
            }
        }
        ASSERT_TRUE(hxHostAlive()) << row.name;
        hxExpectThirdServed(row.name);
        root.expectIntact(row.name, ++token);
    }
    EXPECT_EQ(kernelhost::countIn(kernelhost::kernelLog(), "rror"), 0) << kernelhost::kernelLog();
}

}  // namespace
