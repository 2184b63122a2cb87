// VisaPciKern in palkernd, driven by raw command clients: loading on demand
// and unloading after the last close, the command socket's checks of
// command numbers and records, and MEMACC memory across processes.
#include <gtest/gtest.h>
#include <qv/testing/fixtures/kernelhost/HostProcess.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "pcikern_testhex.h"
#include "qv/kernel/visapci/pciKernCommands.h"

namespace {

using kernelhost::ClientProcess;

// Installs palkern and the VisaPciKern bundle once for the whole binary; installing does not load
// the bundle, which the first test checks before any client opens.
struct D1Environment : ::testing::Environment {
    void SetUp() override {
        kernelhost::installPalkern(PALKERN_MODULE);
        kernelhost::installBundle("VisaPciKern", VISAPCI_MODULE);
    }
};
// The static initializer registers the environment before the tests run; gtest takes ownership of
// it.
const auto* sD1Environment = ::testing::AddGlobalTestEnvironment(new D1Environment);

// True only when "VisaPciKern" occurs exactly once in the host's "kexts" listing.
bool d1Loaded() { return kernelhost::countIn(kernelhost::control("kexts"), "VisaPciKern") == 1; }

struct D1Reply {
    // Starts nonzero so an answer line that fails to parse fails every check for a zero socket
    // status.
    int32_t status = 1;  // the socket-level status
    uint32_t length = 0;
    std::vector<uint8_t> bytes;
    int32_t i32(size_t at) const { return int32_t(u64(at, 4)); }
    uint64_t u64(size_t at, size_t n = 8) const {
        uint64_t v = 0;
        // Reads only when all n bytes lie inside the reply, else gives 0; with 8 bytes, u64(4)
        // gives 0 while u64(4, 4) reads.
        if (at + n <= bytes.size()) memcpy(&v, bytes.data() + at, n);
        return v;
    }
    // An empty reply counts as untouched; otherwise every byte must still be the 0xEE the tests
    // treat as unwritten.
    bool untouched() const {
        for (uint8_t b : bytes)
            if (b != 0xEE) return false;
        return true;
    }
};

// One client process of the extension.
struct D1Client {
    explicit D1Client(int uid = -1) : process(PCIKERN_CLIENT, {}, uid) {}
    ClientProcess process;

    // One line out, one line back, so a client's requests are answered strictly in order.
    std::string ask(const std::string& line) {
        process.send(line);
        return process.line();
    }
    // Both steps must answer 0; an ASSERT here returns only from open, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    void open() {
        ASSERT_EQ(ask("lib"), "lib 0") << kernelhost::kernelLog();
        ASSERT_EQ(ask("socket"), "socket 0");
    }
    D1Reply raw(uint32_t command, const void* request, size_t size, uint32_t replySize, int32_t status = 0) {
        std::ostringstream line;
        // Request bytes go as hex ("-" when empty), followed by the reply size and the status the
        // socket call arrives with.
        line << "cmd " << command << " " << pciHex(request, size) << " " << replySize << " " << status;
        std::istringstream answer(ask(line.str()));
        std::string tag, hex;
        D1Reply r;
        // The tag is skipped; a "-" hex field yields no bytes.
        answer >> tag >> r.status >> r.length >> hex;
        r.bytes = pciBytes(hex);
        return r;
    }
    template <class T>
    D1Reply send(uint32_t command, const T& request, uint32_t replySize) {
        return raw(command, &request, sizeof request, replySize);
    }
    // The status in the reply of a command that answers only a status.
    template <class T>
    int32_t status(uint32_t command, const T& request) {
        // A 4-byte reply holds just the command's status at offset 0; the socket call itself must
        // succeed.
        D1Reply r = send(command, request, 4);
        EXPECT_EQ(r.status, 0);
        return r.i32(0);
    }
    uint64_t buffer(size_t size, uint8_t fill) {
        std::ostringstream line;
        line << "buf " << size << " " << std::hex << unsigned(fill);
        // The answer is "buf " and then the buffer's address in the client process, in decimal;
        // the fill byte goes in hex.
        return strtoull(ask(line.str()).substr(4).c_str(), nullptr, 10);
    }
    std::string peek(uint64_t address, size_t n) {
        // Drops the "peek " prefix, leaving the hex of n bytes at that address in this client's
        // process.
        return ask("peek " + std::to_string(address) + " " + std::to_string(n)).substr(5);
    }

    // MEMACC commands.
    uint64_t alloc(uint64_t size, int32_t expect = 0) {
        // The 12-byte reply holds the block's physical address at offset 0 and the status at
        // offset 8.
        D1Reply r = send(kPciCmdMemaccMemAlloc, tPciMemaccAllocRequest{size, 0, 0}, 12);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.i32(8), expect) << size;
        return r.u64(0);
    }
    int32_t read(uint64_t physical, uint64_t length, std::string* data = nullptr) {
        D1Reply r = send(kPciCmdMemaccRead, tPciMemaccReadRequest{physical, length}, 12);
        // At most the first 8 reply bytes go into data, as hex.
        if (data) *data = pciHex(r.bytes.data(), length < 8 ? length : 8);
        return r.i32(8);
    }
    // Takes an 8-letter literal plus its NUL; exactly 8 bytes are written.
    int32_t write(uint64_t physical, const char (&data)[9]) {
        tPciMemaccWriteRequest w{physical, {}, 8};
        memcpy(w.data, data, 8);
        return status(kPciCmdMemaccWrite, w);
    }
    int32_t map(uint64_t physical, uint64_t length, uint64_t* user) {
        // The map request lists the length before the physical address; the user address comes
        // back at offset 0 and the status at 8.
        D1Reply r = send(kPciCmdMemaccMapAddress, tPciMemaccMapRequest{length, physical}, 12);
        *user = r.u64(0);
        return r.i32(8);
    }
    int32_t unmap(uint64_t user) { return status(kPciCmdMemaccUnmapAddress, tPciMemaccUnmapRequest{user}); }
    int32_t free(uint64_t physical) { return status(kPciCmdMemaccMemFree, tPciMemaccFreeRequest{physical}); }
};

TEST(VisaPciKernSocket, LoadsOnDemandRefusesUnloadWhileOpenAndUnloadsAfterTheLastClose) {
    D1Client a, b;
    ASSERT_FALSE(d1Loaded());
    ASSERT_NO_FATAL_FAILURE(a.open());
    EXPECT_TRUE(d1Loaded());
    // a's open makes the stop refuse with -50251, and the module stays.
    EXPECT_EQ(a.ask("kextunload"), "kextunload -50251");  // open: the stop refuses
    EXPECT_TRUE(d1Loaded());
    // Kept to show after the reload that the old block is gone.
    uint64_t physical = a.alloc(16);
    std::string token = b.ask("kopen");
    ASSERT_EQ(token.substr(token.rfind(' ')), " 0") << token;
    // The answer is "kopen TOKEN STATUS": the token lies between the 6-character prefix and the
    // last space.
    token = token.substr(6, token.rfind(' ') - 6);
    EXPECT_EQ(a.ask("unload"), "unload 0");  // b still holds it
    EXPECT_TRUE(d1Loaded());
    // b's close is the last one, answering 1 and status 0, after which the unload succeeds.
    EXPECT_EQ(b.ask("kclose " + token), "kclose 1 0");  // the last close of a module loaded on demand
    EXPECT_EQ(b.ask("kextunload"), "kextunload 0");
    // Polled rather than checked once, since the listing may still show the module right after the
    // answer.
    EXPECT_TRUE(kernelhost::waitFor([] { return !d1Loaded(); }));
    // Loaded again, it starts afresh: the old block is gone.
    ASSERT_NO_FATAL_FAILURE(a.open());
    EXPECT_EQ(a.read(physical, 1), kPalErrNullOrUnregistered);
    EXPECT_EQ(a.ask("unload"), "unload 0");
    EXPECT_TRUE(kernelhost::waitFor([] { return !d1Loaded(); }));
    // "rror" matches both "Error" and "error" in the kernel log.
    EXPECT_EQ(kernelhost::countIn(kernelhost::kernelLog(), "rror"), 0) << kernelhost::kernelLog();
}

TEST(VisaPciKernSocket, UnknownCommandsAnswerAtSocketLevelAndLeaveTheReply) {
    D1Client a;
    ASSERT_NO_FATAL_FAILURE(a.open());
    uint8_t request[64] = {};
    for (uint32_t command : {3u, 20u, 23u, 25u, 28u, 30u, 45u, 60u, 0x80000000u, 0xFFFFFFFFu}) {
        D1Reply r = a.raw(command, request, sizeof request, 64);
        EXPECT_EQ(r.status, kPalErrOutOfRange) << command;
        EXPECT_TRUE(r.untouched()) << command;
    }
    // A call that arrives failed does nothing.
    D1Reply r = a.raw(kPciCmdMemaccGetPreallocSetting, nullptr, 0, 8, -7);
    EXPECT_EQ(r.status, -7);
    EXPECT_TRUE(r.untouched());
    r = a.raw(kPciCmdMemaccGetPreallocSetting, nullptr, 0, 8);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.length, 8u);
    // With a zero status the reply uses all 8 bytes; its first two bytes are 0 and the status sits
    // at offset 4.
    EXPECT_EQ(r.u64(0, 2), 0u);
    EXPECT_EQ(r.i32(4), kPalErrNotSupported);
}

TEST(VisaPciKernSocket, CutRecordsOversizedCountsAndUnterminatedTextsAreRefused) {
    D1Client a;
    ASSERT_NO_FATAL_FAILURE(a.open());
    // A request shorter than its record: -50005 in the reply, nothing done.
    tPciMemaccAllocRequest alloc{4096, 0, 0};
    // Only 8 bytes of the record are sent: the socket accepts, the command answers
    // kPalErrValueRange at offset 8 and leaves the address field as filled.
    D1Reply r = a.raw(kPciCmdMemaccMemAlloc, &alloc, 8, 12);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.i32(8), kPalErrValueRange);
    EXPECT_EQ(r.u64(0), 0xEEEEEEEEEEEEEEEEull);
    // A reply shorter than its record, and one that cannot hold the status.
    r = a.send(kPciCmdInstrOpenDevice, tPciOpenDeviceRequest{0, 4, 0}, 100);
    EXPECT_EQ(r.i32(0), kPalErrValueRange);
    EXPECT_EQ(r.u64(4, 4), 0xEEEEEEEEu);
    // An 8-byte reply cannot hold the map status at offset 8, so the socket itself refuses and
    // writes nothing.
    r = a.send(kPciCmdMemaccMapAddress, tPciMemaccMapRequest{8, 0}, 8);
    EXPECT_EQ(r.status, kPalErrValueRange);
    EXPECT_TRUE(r.untouched());
    // Command 0's codes must fit the reply.
    r = a.send(kPciCmdInstrFindResources, tPciFindResourcesRequest{0, 100, 0}, 16);
    EXPECT_EQ(r.i32(0), kPalErrValueRange);
    EXPECT_EQ(r.u64(4, 4), 0xEEEEEEEEu);

    // 64 bytes of 'a' with no NUL anywhere, so any text inside it is unterminated.
    uint64_t buffer = a.buffer(64, 0x61);  // "aaaa...", no NUL
    uint64_t text = a.buffer(8, 0);        // an empty text
    // Each request is sent as the table is built, in listed order; at is where the command's
    // status lies (8 for the 12-byte read replies) and status what it must be.
    struct Case {
        const char* what;
        D1Reply reply;
        size_t at;
        int32_t status;
    } cases[] = {
        {"54: width x count above 32 bits",
         a.send(kPciCmdInstrMoveData, tPciInstrMoveRequest{1, 1, 1, 0, 4, 0x40000000, 1, 0, buffer}, 4), 0,
         kPalErrValueRange},
        {"54: count above 32 bits",
         a.send(kPciCmdInstrMoveData, tPciInstrMoveRequest{1, 1, 1, 0, 1, 1ull << 32, 1, 0, buffer}, 4), 0,
         kPalErrValueRange},
        {"54: within 32 bits reaches the handle",
         a.send(kPciCmdInstrMoveData, tPciInstrMoveRequest{1, 1, 1, 0, 4, 16, 1, 0, buffer}, 4), 0, kPalErrNotFound},
        {"56: width 4 x 3", a.send(kPciCmdInstrRead, tPciInstrReadRequest{1, 1, 0, 4, 3, 1, 0}, 12), 8,
         kPalErrValueRange},
        {"56: width 8 x 1", a.send(kPciCmdInstrRead, tPciInstrReadRequest{1, 1, 0, 8, 1, 1, 0}, 12), 8,
         kPalErrNotFound},
        {"57: 2 x 2^63 wraps", a.send(kPciCmdInstrWrite, tPciInstrWriteRequest{{1, 1, 0, 2, 1ull << 63, 1, 0}, {}}, 4),
         0, kPalErrValueRange},
        {"58: 9 bytes", a.send(kPciCmdMemaccRead, tPciMemaccReadRequest{0x1000, 9}, 12), 8, kPalErrValueRange},
        {"59: 9 bytes", a.send(kPciCmdMemaccWrite, tPciMemaccWriteRequest{0x1000, {}, 9}, 4), 0, kPalErrValueRange},
        {"55: 2^32 bytes", a.send(kPciCmdMemaccMoveData, tPciMemaccMoveRequest{0x1000, 1ull << 32, 1, buffer}, 4), 0,
         kPalErrValueRange},
        {"24: no NUL after the text",
         a.send(kPciCmdAddSequencesToInterruptHandler, tPciAddSequencesRequest{1, 4, buffer, text, 0, 0}, 4), 0,
         kPalErrValueRange},
        {"24: length 2^32 - 1",
         a.send(kPciCmdAddSequencesToInterruptHandler, tPciAddSequencesRequest{1, 0xFFFFFFFF, buffer, text, 0, 0}, 4),
         0, kPalErrValueRange},
        {"24: terminated texts reach the handle",
         a.send(kPciCmdAddSequencesToInterruptHandler, tPciAddSequencesRequest{1, 0, text, text, 0, 0}, 4), 0,
         kPalErrNotFound},
        // The byte after the text is still the buffer's own.
        {"26: no NUL after the text",
         a.send(kPciCmdInstallEmergencyHandler, tPciInstallEmergencyRequest{1, 63, buffer}, 4), 0, kPalErrValueRange},
        {"26: a text that cannot be locked",
         a.send(kPciCmdInstallEmergencyHandler, tPciInstallEmergencyRequest{1, 4, 0x10}, 4), 0, -50353},
        {"27: unknown handle", a.send(kPciCmdRemoveEmergencyHandler, tPciHandleRequest{1}, 4), 0, kPalErrNotFound},
        {"2: unknown handle", a.send(kPciCmdInstrCloseDevice, tPciHandleRequest{1}, 4), 0, kPalErrTokenUnknown},
    };
    // Worked examples: width 4 × 0x40000000 is 2^32 and refused, 4 × 16 passes to the handle
    // lookup; 2 × 2^63 wraps to 0 in 64 bits yet is refused; length 63 ends on the buffer's last
    // byte, still 'a'.
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply.status, 0) << c.what;
        EXPECT_EQ(c.reply.i32(c.at), c.status) << c.what;
    }
    // The refused moves named this buffer, and it still holds 'a's.
    EXPECT_EQ(a.peek(buffer, 4), "61616161");  // a refused move wrote nothing
}

TEST(VisaPciKernSocket, MemaccBlocksRoundUpAndRangesStayInsideTheirBlock) {
    D1Client a;
    ASSERT_NO_FATAL_FAILURE(a.open());
    // Size 0 is refused and no address comes back.
    EXPECT_EQ(a.alloc(0, kPalErrLengthOutside), 0u);
    // A 1 in the request's last field is not supported and yields no address.
    D1Reply r = a.send(kPciCmdMemaccMemAlloc, tPciMemaccAllocRequest{64, 0, 1}, 12);
    EXPECT_EQ(r.i32(8), kPalErrNotSupported);
    EXPECT_EQ(r.u64(0), 0u);
    struct Case {
        uint64_t asked, size;
        uint32_t kind;
    } cases[] = {{1, 4096, 0}, {4097, 4112, 0}, {8192, 8192, 1}};
    for (const Case& c : cases) {
        tPciMemaccAllocRequest request{c.asked, c.kind, 0};
        r = a.send(kPciCmdMemaccMemAlloc, request, 12);
        ASSERT_EQ(r.i32(8), 0) << c.asked;
        uint64_t p = r.u64(0);
        ASSERT_NE(p, 0u);
        if (c.kind) {
            EXPECT_LT(p + c.size, 1ull << 32);
        }
        EXPECT_EQ(a.read(p + c.size - 1, 1), 0) << c.asked;
        // Four bytes from two before the end run two bytes past the block.
        EXPECT_EQ(a.read(p + c.size - 2, 4), kPalErrValueRange) << c.asked;  // runs out of the block
        // A zero-length range at the block's start counts as ending before it; at p + 1 it lies
        // inside.
        EXPECT_EQ(a.read(p, 0), kPalErrValueRange) << c.asked;               // ends before the block
        EXPECT_EQ(a.read(p + 1, 0), 0) << c.asked;
        // Only the exact start address frees a block.
        EXPECT_EQ(a.free(p + 16), kPalErrNullOrUnregistered) << c.asked;  // inside, not the start
        EXPECT_EQ(a.free(p), 0);
        EXPECT_EQ(a.read(p, 1), kPalErrNullOrUnregistered);
        // After the free, neither a read nor a second free finds the block.
        EXPECT_EQ(a.free(p), kPalErrNullOrUnregistered);
    }
}

// b runs as the same user as a, c as another.
TEST(VisaPciKernSocket, MemaccWritesShowThroughMappingsAndOnlyTheOwnerFreesOrUnmaps) {
    D1Client a, b, c(65534);
    ASSERT_NO_FATAL_FAILURE(a.open());
    ASSERT_NO_FATAL_FAILURE(b.open());
    ASSERT_NO_FATAL_FAILURE(c.open());
    uint64_t p = a.alloc(8192), user = 0, other = 0;
    // Maps only the block's second page, so user + 16 is physical p + 4096 + 16.
    ASSERT_EQ(a.map(p + 4096, 4096, &user), 0);
    ASSERT_NE(user, 0u);
    EXPECT_EQ(a.write(p + 4096 + 16, "ABCDEFGH"), 0);
    EXPECT_EQ(a.peek(user + 16, 8), pciHex("ABCDEFGH", 8));
    EXPECT_EQ(a.map(p + 4096, 4097, &other), kPalErrValueRange);          // past the block
    // The length wraps, so the range's end lands back inside the block; the refused map leaves
    // other at 0.
    EXPECT_EQ(a.map(p + 4096, ~0ull - 4000, &other), kPalErrValueRange);  // wraps back into it
    EXPECT_EQ(other, 0u);
    // Moves between a caller's buffer and the block.
    uint64_t buffer = a.buffer(32, 0x5A);
    // Direction 0 copies the caller's buffer into the block, as seen through a's mapping;
    // direction 1 copies back out.
    EXPECT_EQ(a.status(kPciCmdMemaccMoveData, tPciMemaccMoveRequest{p + 4096 + 100, 32, 0, buffer}), 0);
    EXPECT_EQ(a.peek(user + 100, 4), "5a5a5a5a");
    uint64_t back = a.buffer(8, 0);
    EXPECT_EQ(a.status(kPciCmdMemaccMoveData, tPciMemaccMoveRequest{p + 4096 + 16, 8, 1, back}), 0);
    EXPECT_EQ(a.peek(back, 8), pciHex("ABCDEFGH", 8));

    // Another user's process finds no block there: it neither reads, writes,
    // moves nor maps it.
    std::string data;
    // c's own buffer keeps its 0x33 fill, showing the refused move from the block wrote nothing
    // into it.
    uint64_t theirs = c.buffer(8, 0x33), none = 0;
    EXPECT_EQ(c.read(p + 4096 + 16, 8, &data), kPalErrNullOrUnregistered);
    EXPECT_EQ(c.write(p + 4096 + 16, "STOLEN!!"), kPalErrNullOrUnregistered);
    EXPECT_EQ(c.status(kPciCmdMemaccMoveData, tPciMemaccMoveRequest{p + 4096 + 16, 8, 1, theirs}),
              kPalErrNullOrUnregistered);
    EXPECT_EQ(c.status(kPciCmdMemaccMoveData, tPciMemaccMoveRequest{p + 4096 + 16, 8, 0, theirs}),
              kPalErrNullOrUnregistered);
    EXPECT_EQ(c.map(p, 8192, &none), kPalErrNullOrUnregistered);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(c.peek(theirs, 8), "3333333333333333");

    // Another process of the same user reads, writes and maps the block, but
    // frees and unmaps only its own.
    EXPECT_EQ(b.read(p + 4096 + 16, 8, &data), 0);
    EXPECT_EQ(data, pciHex("ABCDEFGH", 8));
    // b maps the whole block, so its offset 4096 + 16 is the same byte as a's user + 16.
    ASSERT_EQ(b.map(p, 8192, &other), 0);
    // b may use a's block but cannot free it or undo a's mapping, nor can a undo b's.
    EXPECT_EQ(b.free(p), kPalErrNullOrUnregistered);
    EXPECT_EQ(b.unmap(user), kPalErrNullOrUnregistered);
    EXPECT_EQ(a.unmap(other), kPalErrNullOrUnregistered);
    EXPECT_EQ(a.peek(user + 16, 8), pciHex("ABCDEFGH", 8));

    // Freed while mapped: gone from the list, its memory kept for the mappings.
    EXPECT_EQ(a.free(p), 0);
    EXPECT_EQ(a.read(p, 1), kPalErrNullOrUnregistered);
    EXPECT_EQ(a.free(p), kPalErrNullOrUnregistered);
    // The new block's writes do not show through the old mappings, so the mapped memory was not
    // handed out again.
    uint64_t q = a.alloc(4096);
    EXPECT_EQ(a.write(q, "ZZZZZZZZ"), 0);
    EXPECT_EQ(a.peek(user + 16, 8), pciHex("ABCDEFGH", 8));
    EXPECT_EQ(b.peek(other + 4096 + 16, 8), pciHex("ABCDEFGH", 8));
    EXPECT_EQ(a.unmap(user), 0);
    // A mapping undone once is no longer known.
    EXPECT_EQ(a.unmap(user), kPalErrNullOrUnregistered);
    EXPECT_EQ(b.peek(other + 4096 + 16, 8), pciHex("ABCDEFGH", 8));
    EXPECT_EQ(b.unmap(other), 0);
    EXPECT_EQ(a.free(q), 0);
}

// A user who allocates until MEMACC runs out takes neither the host's
// descriptors nor its service: others still connect and are served, and
// the memory comes back when the flooder dies.
TEST(VisaPciKernSocket, AFloodOfBlocksLeavesTheHostServingOthers) {
    D1Client flooder(65534), healthy;
    ASSERT_NO_FATAL_FAILURE(flooder.open());
    ASSERT_NO_FATAL_FAILURE(healthy.open());
    // The answer is "flood MADE STATUS": how many 4096-byte blocks were made before the status
    // stopped it.
    std::istringstream answer(flooder.ask("flood 4096 100000"));
    std::string tag;
    unsigned long made = 0;
    int32_t status = 0;
    answer >> tag >> made >> status;
    EXPECT_GT(made, 0u);
    EXPECT_LT(made, 100000u);
    EXPECT_EQ(status, kPalErrMemoryFull);
    D1Client late;
    ASSERT_NO_FATAL_FAILURE(late.open());
    // A client connecting after the flood is still served.
    D1Reply r = late.raw(kPciCmdMemaccGetPreallocSetting, nullptr, 0, 8);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.i32(4), kPalErrNotSupported);
    flooder.process.kill9();
    // 128 + 9 is the shell-style exit status for death by signal 9.
    EXPECT_EQ(flooder.process.wait(), 128 + 9);
    uint64_t p = 0;
    // Polls until an allocation succeeds again; p keeps the last address returned so it can be
    // freed.
    EXPECT_TRUE(kernelhost::waitFor([&] {
        D1Reply a = healthy.send(kPciCmdMemaccMemAlloc, tPciMemaccAllocRequest{4096, 0, 0}, 12);
        p = a.u64(0);
        return a.i32(8) == 0;
    }));
    EXPECT_EQ(healthy.free(p), 0);
}

// A killed client's open stays counted (palkern keeps it), so the module stays
// loaded; its blocks and mappings go with its clean-up.
TEST(VisaPciKernSocket, AKilledClientsBlocksAndMappingsAreCleanedUp) {
    D1Client b;
    ASSERT_NO_FATAL_FAILURE(b.open());
    uint64_t kept = 0, theirs = 0, user = 0, other = 0;
    {
        D1Client a;
        ASSERT_NO_FATAL_FAILURE(a.open());
        kept = a.alloc(4096);
        theirs = a.alloc(4096);
        ASSERT_EQ(a.map(kept, 4096, &user), 0);
        EXPECT_EQ(a.write(kept, "KEPTKEPT"), 0);
        // b maps a's block before a dies, so that mapping outlives a's clean-up.
        ASSERT_EQ(b.map(kept, 4096, &other), 0);
        a.process.kill9();
        EXPECT_EQ(a.process.wait(), 128 + 9);
    }
    // Polled until a's clean-up has dropped its unmapped block.
    EXPECT_TRUE(kernelhost::waitFor([&] { return b.read(theirs, 1) == kPalErrNullOrUnregistered; }));
    EXPECT_EQ(b.read(kept, 1), kPalErrNullOrUnregistered);
    // Even with the block gone from the list, b's mapping still shows a's bytes.
    EXPECT_EQ(b.peek(other, 8), pciHex("KEPTKEPT", 8));  // b's mapping keeps the memory
    EXPECT_EQ(b.unmap(other), 0);
    EXPECT_EQ(b.ask("unload"), "unload 0");
}

}  // namespace
