// The kernel command client over a recording socket: every command's number
// and request bytes at their offsets, and what each client function does
// with the reply (presets, copies, statuses, refusals made before sending).
#include <gtest/gtest.h>
#include <qv/carriols/pxi/qvapal/Status.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plugin_fixture.h"

namespace {

using pxiplugintest::RecordingSocket;
using pxiplugintest::ScopedRecordingSocket;
using pxiplugintest::tSentCommand;

// Request bytes built field by field at the offsets of the wire format.
struct KernBytes {
    // Starts zero-filled, so any offset the builder does not set must be zero in the sent request.
    std::vector<uint8_t> b;
    explicit KernBytes(size_t n) : b(n, 0) {}
    KernBytes& u16(size_t at, uint16_t v) { return put(at, &v, 2); }
    KernBytes& u32(size_t at, uint32_t v) { return put(at, &v, 4); }
    KernBytes& u64(size_t at, uint64_t v) { return put(at, &v, 8); }
    // Copies n host-order bytes at offset at with no bounds check and returns *this for chaining;
    // a case's trailing .b copies out the finished vector.
    KernBytes& put(size_t at, const void* p, size_t n) {
        std::memcpy(b.data() + at, p, n);
        return *this;
    }
};

// Pointers travel in requests as 64-bit integers, so expected records compare them as numbers.
uint64_t kernAddr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct KernCommandCase {
    const char* name;
    uint32_t command;
    uint32_t replySize;
    std::function<int32_t()> call;
    std::vector<uint8_t> request;
};

// Each client call must send exactly one command whose number, request bytes and reply size match
// its case. mine, squelch, buffer and userAddress are static because captureless lambdas can only
// name variables with static storage.
TEST(PxiKernClient, EachCommandSendsItsNumberAndRequestBytes) {
    ScopedRecordingSocket s;
    static const char mine[] = "R32 BAR0 10";
    static const char squelch[] = "W32 BAR0 14 1";
    static char buffer[64];
    static void* userAddress = reinterpret_cast<void*>(uintptr_t(0x7F0012345000));
    tMsgQBoundaryHandle queue{};
    // Distinct words 0xA0-0xA9 fill the 40 bytes the interrupts request copies at offset 12, so a
    // misplaced word shows up in the comparison.
    for (uint32_t i = 0; i < 10; ++i) reinterpret_cast<uint32_t*>(&queue)[i] = 0xA0 + i;
    // An 8-byte header plus three 4-byte slots, matching the find case's reply size of 8 + 4 * 3 =
    // 20 for capacity 3.
    tPciFindResourceData* found = static_cast<tPciFindResourceData*>(std::calloc(1, 8 + 4 * 3));
    uint32_t handle = 0;
    tPciDeviceInfo info{};
    tPciDeviceAddrSpacesInfo spaces{};
    char name[256];
    void* mapped = nullptr;
    uint16_t setting = 0, existed = 0;
    uint64_t bus = 0;
    uint32_t word = 0;
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t readBack[8] = {};

    // The records are packed: 64-bit fields sit at 4-byte offsets in several of them (interrupts
    // at 4, read at 20), and the prealloc command sends no request bytes at all.
    const KernCommandCase cases[] = {
        {"find", 0, 8 + 4 * 3, [&] { return kernelInstrFindResources(3, 1, found); },
         KernBytes(12).u32(4, 3).u32(8, 1).b},
        {"open", 1, 160, [&] { return kernelInstrOpenDevice(0x12, 0x0C, 0x05, &handle, &info, &spaces); },
         KernBytes(6).u16(0, 0x12).u16(2, 0x0C).u16(4, 0x05).b},
        {"close", 2, 4, [] { return kernelInstrCloseDevice(0x00050C12); }, KernBytes(4).u32(0, 0x00050C12).b},
        {"manf", 21, 260, [&] { return kernelInstrGetManfName(0x0411, name); }, KernBytes(4).u32(0, 0x0411).b},
        {"model", 22, 260, [&] { return kernelInstrGetModelName(0x0412, name); }, KernBytes(4).u32(0, 0x0412).b},
        {"sequences", 24, 4,
         [] {
             // Lengths exclude the terminator (sizeof - 1), and both strings are sent by address
             // rather than copied into the request.
             return kernelAddSequencesToInterruptHandler(0x0413, mine, sizeof mine - 1, squelch, sizeof squelch - 1, 2);
         },
         KernBytes(32)
             .u32(0, 0x0413)
             .u32(4, sizeof mine - 1)
             .u64(8, kernAddr(mine))
             .u64(16, kernAddr(squelch))
             .u32(24, sizeof squelch - 1)
             .u32(28, 2)
             .b},
        {"emergency", 26, 4, [] { return kernelInstallEmergencyHandler(0x0414, squelch, sizeof squelch - 1); },
         KernBytes(16).u32(0, 0x0414).u32(4, sizeof squelch - 1).u64(8, kernAddr(squelch)).b},
        {"emergency off", 27, 4, [] { return kernelRemoveEmergencyHandler(0x0415); }, KernBytes(4).u32(0, 0x0415).b},
        {"memacc free", 29, 4, [] { return kernelMemaccMemFree(0x1122334455667788); },
         KernBytes(8).u64(0, 0x1122334455667788).b},
        {"memacc map", 46, 12, [&] { return kernelMemaccMapAddress(0xB000, 0x2000, &mapped); },
         KernBytes(16).u64(0, 0x2000).u64(8, 0xB000).b},
        {"memacc unmap", 47, 4, [] { return kernelMemaccUnmapAddress(userAddress); },
         KernBytes(8).u64(0, kernAddr(userAddress)).b},
        {"prealloc", 48, 8, [&] { return kernelMemaccGetPreallocSetting(&setting); }, {}},
        {"memacc alloc", 49, 12, [&] { return kernelMemaccMemAlloc(0x3000, 1, 2, &bus); },
         KernBytes(16).u64(0, 0x3000).u32(8, 1).u32(12, 2).b},
        {"interrupts", 50, 8,
         [&] { return kernelInstallInterruptHandler(0xC0FFEE0011, 0x0416, queue, 3, buffer, buffer, 7, &existed); },
         KernBytes(56).u32(0, 0x0416).u64(4, 0xC0FFEE0011).put(12, &queue, 40).u32(52, 3).b},
        {"interrupts off", 51, 4, [] { return kernelRemoveInterruptHandler(0xC0FFEE0011, 0x0417); },
         KernBytes(12).u32(0, 0x0417).u64(4, 0xC0FFEE0011).b},
        {"map", 52, 16, [&] { return kernelInstrMapAddress(0x0418, 0xABCD, 3, 0x40, 0x100, &word, &mapped); },
         KernBytes(32).u32(0, 0x0418).u32(4, 3).u64(8, 0x40).u64(16, 0x100).u64(24, 0xABCD).b},
        {"unmap", 53, 4, [] { return kernelInstrUnmapAddress(0x0419, 0xABCD); },
         KernBytes(12).u32(0, 0x0419).u64(4, 0xABCD).b},
        // Arguments in (handle, direction, increment, window, ...) order; the
        // record has the window before the offset and the increment late.
        {"move", 54, 4, [] { return kernelInstrMoveData(0x041A, 0, 1, 2, 0x80, 4, 1000, 9, buffer); },
         KernBytes(48)
             .u32(0, 0x041A)
             .u32(4, 0)
             .u32(8, 2)
             .u64(12, 0x80)
             .u32(20, 4)
             .u64(24, 1000)
             .u32(32, 1)
             .u32(36, 9)
             .u64(40, kernAddr(buffer))
             .b},
        {"memacc move", 55, 4, [] { return kernelMemaccMoveData(0xC000, 1, 4096, buffer); },
         KernBytes(28).u64(0, 0xC000).u64(8, 4096).u32(16, 1).u64(20, kernAddr(buffer)).b},
        {"read", 56, 12, [&] { return kernelInstrRead(0x041B, 0, 6, 0x1C, 2, 4, 5, readBack); },
         KernBytes(36).u32(0, 0x041B).u32(4, 6).u64(8, 0x1C).u32(16, 2).u64(20, 4).u32(28, 0).u32(32, 5).b},
        {"write", 57, 4, [&] { return kernelInstrWrite(0x041C, 1, 0, 0x10, 1, 3, 0, data); },
         KernBytes(44).u32(0, 0x041C).u32(4, 0).u64(8, 0x10).u32(16, 1).u64(20, 3).u32(28, 1).put(36, data, 3).b},
        {"memacc read", 58, 12, [&] { return kernelMemaccRead(0xD000, 8, readBack); },
         KernBytes(16).u64(0, 0xD000).u64(8, 8).b},
        {"memacc write", 59, 4, [&] { return kernelMemaccWrite(0xD008, 5, data); },
         KernBytes(24).u64(0, 0xD008).put(8, data, 5).u64(16, 5).b},
    };
    // sent is cleared before each case, so the size check counts only that call's commands.
    for (const KernCommandCase& c : cases) {
        s.socket.sent.clear();
        EXPECT_EQ(c.call(), 0) << c.name;
        ASSERT_EQ(s.socket.sent.size(), 1u) << c.name;
        const tSentCommand& sent = s.socket.sent[0];
        EXPECT_EQ(sent.command, c.command) << c.name;
        EXPECT_EQ(sent.request, c.request) << c.name;
        EXPECT_EQ(sent.replySize, c.replySize) << c.name;
    }
    std::free(found);
}

// Answers every command with a reply filled with `fill`, the status word at
// `statusAt` set to `kernel`, and the transport status `transport`.
struct KernAnswer {
    // With fill 0x5A every copied field reads as a repeated 0x5A byte, e.g. 0x5A5A5A5A for a u32
    // or 0x5A5A for a u16.
    uint8_t fill = 0x5A;
    int32_t kernel = 0;
    int32_t transport = 0;
    // A negative transport status leaves the reply buffer untouched, so the client sees only that
    // status.
    void install(RecordingSocket& socket) {
        socket.answer = [this](const tSentCommand& c, void* reply, int32_t* status) {
            *status = transport;
            if (transport < 0) return;
            std::memset(reply, fill, c.replySize);
            const size_t at = statusOffset(c.command);
            std::memcpy(static_cast<uint8_t*>(reply) + at, &kernel, 4);
        };
    }
    // Where each command's reply keeps its status word: after the 256-byte name text, after an
    // 8-byte leading field, after the 4-byte prealloc setting, or else first.
    static size_t statusOffset(uint32_t command) {
        switch (command) {
            case kPciCmdInstrGetManfName:
            case kPciCmdInstrGetModelName:
                return 256;
            case kPciCmdMemaccMapAddress:
            case kPciCmdMemaccMemAlloc:
            case kPciCmdInstrMapAddress:
            case kPciCmdInstrRead:
            case kPciCmdMemaccRead:
                return 8;
            case kPciCmdMemaccGetPreallocSetting:
                return 4;
            default:
                return 0;
        }
    }
};

// Per the table below: statuses 0 and 5 copy both outputs and data, a negative kernel status
// copies outputs but not inline data, and a negative transport status copies nothing and is
// returned as is.
TEST(PxiKernClient, RepliesAreCopiedOutByTheirRules) {
    ScopedRecordingSocket s;
    KernAnswer a;
    a.install(s.socket);
    struct Outputs {
        uint32_t handle = 7;
        tPciDeviceInfo info{};
        uint8_t data[16];
        char name[300];
        void* address = nullptr;
        uint16_t setting = 3, existed = 3;
        uint64_t bus = 3;
        uint32_t word = 3;
        Outputs() {
            std::memset(data, 0xEE, sizeof data);
            std::memset(name, 'q', sizeof name);
        }
    };
    // transport, kernel status; expected result; whether outputs changed.
    struct RuleCase {
        int32_t transport, kernel;
        int32_t result;
        bool outputsCopied, dataCopied;
    };
    for (const RuleCase& r : {RuleCase{0, 0, 0, true, true}, RuleCase{0, 5, 5, true, true},
                              RuleCase{0, -50101, -50101, true, false}, RuleCase{-50003, 0, -50003, false, false}}) {
        a.transport = r.transport;
        a.kernel = r.kernel;
        SCOPED_TRACE(std::to_string(r.transport) + " " + std::to_string(r.kernel));
        const uint64_t pattern = 0x5A5A5A5A5A5A5A5Aull;

        Outputs o;
        // The open call passes a null address-space output, which the client accepts; on a failed
        // transport the preset handle 7 and the zeroed info survive.
        EXPECT_EQ(kernelInstrOpenDevice(0, 4, 0, &o.handle, &o.info, nullptr), r.result);
        EXPECT_EQ(o.handle, r.outputsCopied ? 0x5A5A5A5Au : 7u);
        EXPECT_EQ(o.info.vendorId, r.outputsCopied ? 0x5A5A : 0);

        EXPECT_EQ(kernelMemaccMapAddress(0, 1, &o.address), r.result);
        EXPECT_EQ(kernAddr(o.address), r.outputsCopied ? pattern : 0u);
        EXPECT_EQ(kernelMemaccGetPreallocSetting(&o.setting), r.result);
        EXPECT_EQ(o.setting, r.outputsCopied ? 0x5A5A : 3);
        EXPECT_EQ(kernelMemaccMemAlloc(1, 0, 0, &o.bus), r.result);
        EXPECT_EQ(o.bus, r.outputsCopied ? pattern : 3u);
        o.address = nullptr;
        EXPECT_EQ(kernelInstrMapAddress(1, 2, 1, 0, 4, &o.word, &o.address), r.result);
        EXPECT_EQ(o.word, r.outputsCopied ? 0x5A5A5A5Au : 3u);
        EXPECT_EQ(kernAddr(o.address), r.outputsCopied ? pattern : 0u);
        EXPECT_EQ(kernelInstallInterruptHandler(1, 2, tMsgQBoundaryHandle{}, 1, nullptr, nullptr, 0, &o.existed),
                  r.result);
        EXPECT_EQ(o.existed, r.outputsCopied ? 0x5A5A : 3);

        // Inline reads copy width x count bytes, and only on success.
        EXPECT_EQ(kernelInstrRead(1, 1, 1, 0, 2, 3, 0, o.data), r.result);
        // Width 2 times count 3 is 6 bytes, so data[0]-data[5] may change and data[6] must keep
        // 0xEE.
        EXPECT_EQ(o.data[5], r.dataCopied ? 0x5A : 0xEE);
        EXPECT_EQ(o.data[6], 0xEE);
        // Seven bytes written at data + 8 reach data[14] at most, so data[15] must keep 0xEE.
        EXPECT_EQ(kernelMemaccRead(0, 7, o.data + 8), r.result);
        EXPECT_EQ(o.data[14], r.dataCopied ? 0x5A : 0xEE);
        EXPECT_EQ(o.data[15], 0xEE);

        // A name the kernel left unterminated is cut at 255 characters; a
        // failed transport leaves the preset empty text.
        EXPECT_EQ(kernelInstrGetManfName(1, o.name), r.result);
        // The reply's 256 name bytes are all 0x5A with no terminator, so the copy ends at 255
        // characters; this holds even for a negative kernel status, since only a failed transport
        // leaves the text empty.
        EXPECT_EQ(std::strlen(o.name), r.transport < 0 ? 0u : 255u);
        // name[256] keeping 'q' shows the client writes at most 256 bytes into the caller's
        // buffer.
        EXPECT_EQ(o.name[256], 'q');
        // A null name buffer is accepted, and the status is still returned.
        EXPECT_EQ(kernelInstrGetModelName(1, nullptr), r.result);

        // Unary + turns each captureless lambda into a plain function pointer, so the braced list
        // has a single element type.
        for (int32_t (*statusOnly)() :
             {+[] { return kernelInstrCloseDevice(1); }, +[] { return kernelRemoveEmergencyHandler(1); },
              +[] { return kernelMemaccMemFree(1); }, +[] { return kernelInstrUnmapAddress(1, 2); },
              +[] { return kernelRemoveInterruptHandler(1, 2); }})
            EXPECT_EQ(statusOnly(), r.result);
    }
}

// Every refusal below must return before anything is sent; the empty sent list checks that.
TEST(PxiKernClient, RefusalsAreMadeWithoutSending) {
    ScopedRecordingSocket s;
    uint8_t data[16] = {};
    // More than the 8 inline bytes, or counts whose product wraps.
    EXPECT_EQ(kernelInstrRead(1, 1, 1, 0, 1, 9, 0, data), kPalErrValueRange);
    // Width 4 times count 3 is 12 bytes, over the 8 inline bytes.
    EXPECT_EQ(kernelInstrRead(1, 1, 1, 0, 4, 3, 0, data), kPalErrValueRange);
    // 2 times 0x8000000000000001 wraps to 2 in 64 bits, which would fit; the refusal shows the
    // product is checked for overflow, not just its wrapped value.
    EXPECT_EQ(kernelInstrRead(1, 1, 1, 0, 2, 0x8000000000000001ull, 0, data), kPalErrValueRange);
    EXPECT_EQ(kernelInstrWrite(1, 1, 1, 0, 16, 1, 0, data), kPalErrValueRange);
    EXPECT_EQ(kernelMemaccRead(0, 9, data), kPalErrValueRange);
    EXPECT_EQ(kernelMemaccWrite(0, ~0ull, data), kPalErrValueRange);
    EXPECT_EQ(kernelInstrRead(1, 1, 1, 0, 4, 1, 0, nullptr), kPalErrNullOrUnregistered);
    // Command 0: no reply record, or a capacity whose reply length a u32
    // cannot hold.
    EXPECT_EQ(kernelInstrFindResources(1, 0, nullptr), kPalErrNullOrUnregistered);
    tPciFindResourceData head{};
    // 8 + 4 * 0x40000000 is 8 more than 2^32, so the reply length cannot fit in a u32.
    EXPECT_EQ(kernelInstrFindResources(0x40000000u, 0, &head), kPalErrValueRange);
    EXPECT_TRUE(s.socket.sent.empty());

    // Nothing else is refused at the edge: 8 bytes inline, a count of 0.
    EXPECT_EQ(kernelInstrRead(1, 1, 1, 0, 8, 1, 0, data), 0);
    EXPECT_EQ(kernelMemaccWrite(0, 0, nullptr), 0);
    EXPECT_EQ(s.socket.sent.size(), 2u);
}

// The kernel answers count 3 whatever capacity was asked for; the client still copies the count
// while the caller's record has room for fewer slots.
TEST(PxiKernClient, FindWritesTheCountEvenPastTheCapacity) {
    ScopedRecordingSocket s;
    s.socket.answer = [](const tSentCommand& c, void* reply, int32_t*) {
        // request<T> views the recorded request bytes as the find request, whose maximum is the
        // capacity the client sent.
        const uint32_t capacity = RecordingSocket::request<tPciFindResourcesRequest>(c).maximum;
        auto* head = static_cast<tPciFindResourceData*>(reply);
        head->status = 0;
        head->count = 3;
        if (capacity >= 3)
            for (uint32_t i = 0; i < 3; ++i) reinterpret_cast<uint32_t*>(head + 1)[i] = 0x1000000u | (i << 8);
    };
    std::vector<uint32_t> record(2 + 1, 0xEEEEEEEEu);
    auto* head = reinterpret_cast<tPciFindResourceData*>(record.data());
    EXPECT_EQ(kernelInstrFindResources(1, 1, head), 0);
    EXPECT_EQ(head->count, 3u);
    // With capacity 1 the answer writes no slots, so the single slot keeps its 0xEEEEEEEE
    // sentinel.
    EXPECT_EQ(record[2], 0xEEEEEEEEu);
    record.assign(2 + 3, 0);
    head = reinterpret_cast<tPciFindResourceData*>(record.data());
    EXPECT_EQ(kernelInstrFindResources(3, 1, head), 0);
    // Slot 2 is 0x1000000 | (2 << 8) = 0x1000200, stored after the two header words, at record[4].
    EXPECT_EQ(record[4], 0x1000200u);
}

// This needs no socket left installed by earlier tests. Without one, calls return kPalErrNotFound
// and leave preset outputs such as handle 5 untouched.
TEST(PxiKernClient, NoSocketAnswersTheLostLinkStatusAndASocketInPlaceIsKept) {
    ASSERT_EQ(g_pPciSocket, nullptr);
    uint32_t handle = 5;
    EXPECT_EQ(kernelInstrOpenDevice(0, 4, 0, &handle, nullptr, nullptr), kPalErrNotFound);
    EXPECT_EQ(handle, 5u);
    EXPECT_EQ(kernelInstrCloseDevice(1), kPalErrNotFound);
    EXPECT_EQ(palStatusMapLookup(kPalErrNotFound), VI_ERROR_CONN_LOST);
    EXPECT_FALSE(CPciInstrRsrc::IsPciKernelLoaded());

    // A socket in place is kept by a load and left by an unload: only a
    // library the client loaded itself is unloaded.
    ScopedRecordingSocket s;
    // With a socket already installed, load succeeds without loading a library, so unload keeps
    // the socket and s_hPciKernel stays null.
    EXPECT_EQ(CPciInstrRsrc::LoadPciKernel(), VI_SUCCESS);
    EXPECT_EQ(CPciInstrRsrc::UnloadPciKernel(), VI_SUCCESS);
    EXPECT_EQ(g_pPciSocket, &s.socket);
    EXPECT_EQ(s_hPciKernel, nullptr);
}

}  // namespace
