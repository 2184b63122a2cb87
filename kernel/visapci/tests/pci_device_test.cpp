// The device side in one process: the device manager over a simulated PCI
// board (find, shared opens, windows and the access rules, names, removal),
// the register-program grammar and its effects on the board, and the
// emergency disarm programs' owners.
#include "pci_device_fixture.h"

#include <map>
#include <random>
#include <sstream>

namespace {

// Reads a register of a window through the instance.
uint64_t readReg(tPciDeviceInstance* d, uint32_t window, uint64_t offset, uint32_t width, int32_t* status) {
    // The leading 1 selects a read (the write in the widths test passes 0 and is logged) and the
    // second 1 steps the offset per unit; the register's value lands in v and the access status
    // goes to status, which a caller checks before trusting the value.
    uint64_t v = 0;
    *status = d->access(1, 1, window, offset, width, 1, 0, &v);
    return v;
}

// Opening returns the board's code, device 4 times 256, and fills both the identity and the window
// table: window 0 is configuration space and windows 1 to 3 are BAR0 to BAR2, so a window number
// is its BAR's number plus one.
TEST_F(PciDevices, OpensAreSharedAndIdentifyTheBoard) {
    tPciDeviceInfo info{};
    tPciDeviceAddrSpacesInfo spaces{};
    int32_t st = 0;
    EXPECT_EQ(open(1, &st, &info, &spaces), kBoardHandle);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(info.vendorId, 0x1234);
    EXPECT_EQ(info.deviceId, 0x5678);
    EXPECT_EQ(info.subsystemId, 0x9ABC);
    // userClass 1 comes from the DeviceClass value the fixture's INF adds in SetUp, the board's
    // class 'user'.
    EXPECT_EQ(info.userClass, 1u);
    EXPECT_EQ(info.multiFunction, 0u);
    EXPECT_EQ(info.currentLinkWidth, 0xFFFF);  // a conventional function
    EXPECT_EQ(spaces.kind[0], kPciKindConfig);
    EXPECT_EQ(spaces.kind[1], kPciKindMemory);
    EXPECT_EQ(spaces.size[1], 4096u);
    EXPECT_EQ(spaces.kind[2], kPciKindIO);
    EXPECT_EQ(spaces.kind[3], kPciKindMemory);
    EXPECT_EQ(spaces.size[3], 0x2000u);
    EXPECT_EQ(spaces.kind[4], kPciKindAbsent);

    // lookup takes a hold on the instance for a process that has the board open; each successful
    // lookup is paired with a release, and both processes get the same shared instance.
    tPciDeviceInstance* first = manager->lookup(kBoardHandle, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(manager->lookup(kBoardHandle, 2), nullptr);  // not opened by process 2 yet
    EXPECT_EQ(open(2), kBoardHandle);
    tPciDeviceInstance* second = manager->lookup(kBoardHandle, 2);
    EXPECT_EQ(first, second);
    tPciDeviceManager::release(first);
    tPciDeviceManager::release(second);

    // A process that never opened cannot close; each open closes once, and a
    // process reaches the device until its last open is closed.
    EXPECT_EQ(open(1), kBoardHandle);
    EXPECT_EQ(manager->closeDevice(kBoardHandle, 3), kPalErrTokenUnknown);
    EXPECT_EQ(manager->closeDevice(kBoardHandle, 1), 0);
    tPciDeviceInstance* still = manager->lookup(kBoardHandle, 1);
    ASSERT_NE(still, nullptr);
    tPciDeviceManager::release(still);
    EXPECT_EQ(manager->closeDevice(kBoardHandle, 1), 0);
    EXPECT_EQ(manager->closeDevice(kBoardHandle, 1), kPalErrTokenUnknown);
    EXPECT_EQ(manager->lookup(kBoardHandle, 1), nullptr);  // closed by process 1
    // Process 2's open does not depend on process 1's closes: it still reaches the shared
    // instance.
    tPciDeviceInstance* left = manager->lookup(kBoardHandle, 2);
    ASSERT_NE(left, nullptr);
    tPciDeviceManager::release(left);
    EXPECT_EQ(manager->closeDevice(kBoardHandle, 2), 0);
    EXPECT_EQ(manager->lookup(kBoardHandle, 2), nullptr);
    EXPECT_EQ(manager->closeDevice(kBoardHandle, 2), kPalErrTokenUnknown);

    // An absent function.
    uint32_t handle = 0;
    // Device 9 has no function on the bus; the failed open reports removal and sets the handle to
    // all ones.
    EXPECT_EQ(manager->openDevice(0, 9, 0, 1, &handle, &info, &spaces), kPalErrRemoved);
    EXPECT_EQ(handle, 0xFFFFFFFFu);
}

// Plugging function 1 of the same device makes both functions report multiFunction 1; the handle
// adds the function times 65536 to the device's 1024, and function 2, never plugged, fails as
// absent.
TEST_F(PciDevices, FunctionsOfAMultiFunctionDevice) {
    kpi::PciFunctionSpec second = pciBoardSpec();
    second.function = 1;
    std::string why;
    ASSERT_TRUE(kpi::hostPciPlug(second, &why)) << why;
    tPciDeviceInfo info{};
    tPciDeviceAddrSpacesInfo spaces{};
    uint32_t handle = 0;
    EXPECT_EQ(manager->openDevice(0, kBoardDevice, 0, 1, &handle, &info, &spaces), 0);
    EXPECT_EQ(handle, kBoardHandle);
    EXPECT_EQ(info.multiFunction, 1u);
    info = {};
    EXPECT_EQ(manager->openDevice(0, kBoardDevice, 1, 1, &handle, &info, &spaces), 0);
    EXPECT_EQ(handle, kBoardHandle + 65536);
    EXPECT_EQ(info.multiFunction, 1u);
    EXPECT_EQ(manager->openDevice(0, kBoardDevice, 2, 1, &handle, &info, &spaces), kPalErrRemoved);
    EXPECT_EQ(handle, 0xFFFFFFFFu);
}

// The reply is a head followed by room for four codes; the first argument is that room: with 4 the
// single board's code is listed, with 0 only the count is filled and the preset 0xAAAAAAAA stays.
TEST_F(PciDevices, FindResourcesCountsAndListsCodes) {
    struct {
        tPciFindResourceData head;
        uint32_t codes[4];
    } reply{};
    EXPECT_EQ(manager->findResources(4, 0, &reply.head), 0);
    EXPECT_EQ(reply.head.count, 1u);
    // The listed code carries the user-class flag for a device of that class, so the flag is
    // masked off before comparing with the board handle.
    EXPECT_EQ(reply.codes[0] & ~kPciLocationUserClass, kBoardHandle);
    reply = {};
    reply.codes[0] = 0xAAAAAAAA;
    EXPECT_EQ(manager->findResources(0, 0, &reply.head), 0);
    EXPECT_EQ(reply.head.count, 1u);
    EXPECT_EQ(reply.codes[0], 0xAAAAAAAAu);  // no room: no codes
    reply = {};
    EXPECT_EQ(manager->findResources(4, 1, &reply.head), 0);  // class 'user' only
    EXPECT_EQ(reply.head.count, 1u);
    EXPECT_EQ(reply.codes[0], kBoardHandle | kPciLocationUserClass);
}

TEST_F(PciDevices, AccessRulesAndWidths) {
    ASSERT_EQ(open(1), kBoardHandle);
    // tPciInstanceHold pairs lookup and release for the scope and tests false when the process has
    // no open of the board.
    tPciInstanceHold d(*manager, kBoardHandle, 1);
    ASSERT_TRUE(d);
    int32_t st = 0;
    // Configuration space through the bus: the vendor id.
    EXPECT_EQ(readReg(d.get(), 0, 0, 2, &st), 0x1234u);
    EXPECT_EQ(st, 0);
    // Memory BAR through its kernel mapping: a write is logged and reads back.
    uint32_t v = 0x5A5A1234;
    // A write (first argument 0) of one 4-byte unit to window 1, which is BAR0; the register model
    // logs offset, width and value in hex, and the 2-byte read at 0x12 returns the upper half,
    // 0x5A5A.
    EXPECT_EQ(d->access(0, 1, 1, 0x10, 4, 1, 0, &v), 0);
    EXPECT_EQ(writeLog(), "0x10 4 0x5a5a1234\n");
    EXPECT_EQ(readReg(d.get(), 1, 0x10, 4, &st), 0x5A5A1234u);
    EXPECT_EQ(readReg(d.get(), 1, 0x12, 2, &st), 0x5A5Au);
    // Without increment every unit uses the same register: only it is checked.
    uint32_t units[100];
    // With increment 0 the 100 units all hit offset 4092, whose 4 bytes end exactly at the
    // 4096-byte size, so the call succeeds; with increment, two units span 4092 to 4100 and
    // overrun.
    EXPECT_EQ(d->access(1, 0, 1, 4092, 4, 100, 0, units), 0);
    EXPECT_EQ(d->access(1, 1, 1, 4092, 4, 2, 0, units), kPalErrLengthOutside);

    struct Case {
        uint32_t window;
        uint64_t offset;
        uint32_t width;
        uint64_t count;
        int32_t status;
    };
    // The span checked is width times count, so 4 times 0x4000000000000001 wraps to 4 in 64 bits
    // and must still be refused; window 0 is configuration space, where offset 256 already lies
    // outside.
    const Case cases[] = {
        {1, 1, 2, 1, kPalErrMisaligned},     // odd 2-byte access
        {1, 4094, 4, 1, kPalErrMisaligned},  // misaligned for 4
        {1, 4092, 8, 1, kPalErrMisaligned},
        {1, 4096 - 2, 2, 2, kPalErrLengthOutside},               // 4 bytes at the last 2
        {1, 4096, 4, 1, kPalErrOffsetOutside},                   // at the size
        {1, 0, 4, 0x4000000000000001ull, kPalErrLengthOutside},  // span wraps
        {1, 0, 3, 1, kPalErrValueRange},
        {1, 0, 16, 1, kPalErrValueRange},
        {1, 0, 0, 1, kPalErrValueRange},
        {4, 0, 4, 1, kPalErrObjectNotFound},  // absent BAR
        {7, 0, 4, 1, kPalErrObjectNotFound},
        {0, 256, 1, 1, kPalErrOffsetOutside},
    };
    for (const Case& c : cases) {
        uint64_t buffer[2] = {};
        EXPECT_EQ(d->access(1, 1, c.window, c.offset, c.width, c.count, 0, buffer), c.status)
            << c.window << " " << c.offset << " " << c.width << " " << c.count;
    }
    // The only write in this test is the one taken at the top, so an empty log shows that none of
    // the refused accesses reached the board.
    EXPECT_EQ(writeLog(), "");
}

TEST_F(PciDevices, NamesAreCutAndUnknownIsSpelledOut) {
    ASSERT_EQ(open(1), kBoardHandle);
    tPciInstanceHold d(*manager, kBoardHandle, 1);
    ASSERT_TRUE(d);
    struct Case {
        std::string stored, expected;
    };
    const Case cases[] = {
        {"????", "Unknown"}, {"???", "???"}, {"", ""}, {std::string(300, 'x'), std::string(255, 'x')}};
    for (const Case& c : cases) {
        tSSBasicString<char> text;
        ASSERT_TRUE(text.assign(c.stored.c_str()));
        int32_t st = 0;
        d->device->setString(kDevStringAttrManufacturerName, text, &st);
        d->device->setString(kDevStringAttrProductName, text, &st);
        ASSERT_EQ(st, 0);
        char field[256];
        memset(field, 'Z', sizeof field);
        EXPECT_EQ(d->getManufacturerName(field), 0);
        EXPECT_EQ(std::string(field), c.expected);
        memset(field, 'Z', sizeof field);
        EXPECT_EQ(d->getModelName(field), 0);
        EXPECT_EQ(std::string(field), c.expected);
    }
}

// A device that answers reads from tables: ids, and enumerated attributes
// with the status each read leaves.
class PciIdDevice : public iDevice {
public:
    struct Answer {
        uint32_t value;
        int32_t status;
    };
    std::map<uint32_t, Answer> ids, codes;

    // Only the 32-bit and enumerated getters answer from the tables; every other member of the
    // interface is a stub that does nothing or returns an empty value.
    uint32_t get(tDevAttribute32Bit key, int32_t* status) override { return answer(ids, key, status); }
    tDevEnumeratedAttributes get(tDevAttributeEnumerated key, int32_t* status) override {
        return answer(codes, key, status);
    }
    void set(tDevAttribute32Bit, const uint32_t&, int32_t*) override {}
    void set(tDevAttributeEnumerated, const tDevEnumeratedAttributes&, int32_t*) override {}
    void set(tDevAttributeSignal, const tSSVector<tDevSignal>&, int32_t*) override {}
    void set(tDevAttributeAddress, const tSSVector<tDevAddress>&, int32_t*) override {}
    void set(tDevAttributeOS, uint32_t, void*, int32_t*) override {}
    void set(uint32_t, const tDevUserData*, int32_t*) override {}
    void* get(tDevAttributeOS, int32_t*) override { return nullptr; }
    tSSVector<tDevSignal> get(tDevAttributeSignal, int32_t*) override { return {}; }
    tSSVector<tDevAddress> get(tDevAttributeAddress, int32_t*) override { return {}; }
    tDevUserData* get(uint32_t, int32_t*) override { return nullptr; }
    uint32_t getMasterObject() override { return 0; }
    iBus* newBusObject(int32_t*) override { return nullptr; }
    void deleteBusObject(iBus*&, int32_t*) override {}
    void setString(tDevAttributeString, const tSSBasicString<char>&, int32_t*) override {}
    void getString(tDevAttributeString, tSSBasicString<char>&, int32_t*) override {}
    void setVectorChar(tDevAttributeVectorChar, const tSSVector<char>&, int32_t*) override {}
    tSSVector<char> getVectorChar(tDevAttributeVectorChar, int32_t*) override { return {}; }
    nQVKELD100::iAsynchronousStream* createAsynchronousStream(const nQVKELD100::tStreamParameter&, int32_t*) override {
        return nullptr;
    }
    nQVKELD100::iIsochronousStream* createIsochronousStream(const nQVKELD100::tStreamParameter&, int32_t*) override {
        return nullptr;
    }
    void destroyAsynchronousStream(nQVKELD100::iAsynchronousStream*, int32_t*) override {}
    void destroyIsochronousStream(nQVKELD100::iIsochronousStream*, int32_t*) override {}
    void addObserver(uint32_t, void*, int32_t*) override {}
    void removeObserver(uint32_t, void*, int32_t*) override {}
    void getKELDDeviceDescriptor(nQVKELD100::iDescriptor*, int32_t*) override {}
    void toString(tSSBasicString<char>&, int32_t*) override {}

private:
    // A key absent from the table answers 0 with status 50001. The status is set when still 0, or
    // when a negative answer meets a positive one, so a failure replaces a warning but never the
    // reverse: 50001 then -50005 ends as -50005, while -50101 then 50001 stays -50101.
    static uint32_t answer(const std::map<uint32_t, Answer>& table, uint32_t key, int32_t* status) {
        auto it = table.find(key);
        Answer a = it == table.end() ? Answer{0, 50001} : it->second;
        if (*status == 0 || (a.status < 0 && *status > 0)) *status = a.status;
        return a.value;
    }
};

TEST(PciIdentify, ClassAndLinkWidths) {
    constexpr uint32_t kUser = palFourCC("user"), kUnset = kDevNotSet;
    struct Case {
        const char* what;
        PciIdDevice::Answer cls, width, maxWidth;
        int32_t result;
        uint32_t userClass;
        uint16_t current, maximum;
    };
    // A clean current width of 4 keeps its value even when the maximum read fails, while any other
    // failed or warned read among class and widths leaves both widths 0xFFFE; only the maximum's
    // failure becomes identify's result, and userClass is 1 only for the 'user' code.
    const Case cases[] = {
        {"unreadable class", {0, -50101}, {4, 0}, {8, 0}, 0, 0, 0xFFFE, 0xFFFE},
        {"no link", {kUser, 0}, {kUnset, 0}, {8, 0}, 0, 1, 0xFFFF, 0xFFFF},
        {"width with a warning", {kUser, 0}, {4, 50001}, {8, 0}, 0, 1, 0xFFFE, 0xFFFE},
        {"width unreadable", {1, 0}, {4, -50005}, {8, 0}, 0, 0, 0xFFFE, 0xFFFE},
        {"widths", {kUser, 0}, {4, 0}, {8, 0}, 0, 1, 4, 8},
        {"maximum unreadable", {kUser, 0}, {4, 0}, {8, -50005}, -50005, 1, 4, 0xFFFE},
    };
    for (const Case& c : cases) {
        PciIdDevice d;
        d.ids = {{23, {0x1234, 0}}, {2, {0x5678, 0}}, {20, {0x4321, 0}}, {19, {0x9ABC, 0}}};
        d.codes = {{0, c.cls}, {12, c.width}, {11, c.maxWidth}};
        tPciDeviceInstance instance;
        instance.device = &d;
        EXPECT_EQ(instance.identify(), c.result) << c.what;
        EXPECT_EQ(instance.info.vendorId, 0x1234) << c.what;
        EXPECT_EQ(instance.info.deviceId, 0x5678) << c.what;
        EXPECT_EQ(instance.info.subsystemVendorId, 0x4321) << c.what;
        EXPECT_EQ(instance.info.subsystemId, 0x9ABC) << c.what;
        EXPECT_EQ(instance.info.userClass, c.userClass) << c.what;
        EXPECT_EQ(instance.info.currentLinkWidth, c.current) << c.what;
        EXPECT_EQ(instance.info.maximumLinkWidth, c.maximum) << c.what;
        // The pointer is cleared before the instance leaves scope, so it keeps no reference to the
        // device that ends with this iteration.
        instance.device = nullptr;
    }
    // A failed id read is the open's failure.
    PciIdDevice d;
    // Only the first id key is answered, with a failure; identify returns that status, so a
    // failing id read fails the open, unlike the class and width reads above.
    d.ids = {{23, {0, -50101}}};
    tPciDeviceInstance instance;
    instance.device = &d;
    EXPECT_EQ(instance.identify(), -50101);
}

// ------------------------------------------------------------- programs

class PciPrograms : public PciDevices {
protected:
    // Every program test runs against an open held by process 1 for the whole test; the trailing
    // writeLog drains anything logged while opening, so each test's log starts empty.
    void SetUp() override {
        PciDevices::SetUp();
        ASSERT_EQ(open(1), kBoardHandle);
        hold = std::make_unique<tPciInstanceHold>(*manager, kBoardHandle, 1);
        ASSERT_TRUE(*hold);
        spaces = &(*hold)->spaces;
        writeLog();
    }
    void TearDown() override {
        // The hold is dropped before the base tear-down deletes the manager it was taken from.
        hold.reset();
        PciDevices::TearDown();
    }
    // Parses and runs a program: the parse status, then the run's.
    std::pair<int32_t, int32_t> run(const char* text, uint64_t* captured = nullptr) {
        // A refused parse must leave the program pointer null and nothing runs; otherwise the
        // program runs once, and captured reports the kept value, or all ones when no step
        // captured.
        tPciIntrSequence* p = nullptr;
        int32_t st = tPciIntrSequence::parse(*spaces, text, &p);
        if (st < 0) {
            EXPECT_EQ(p, nullptr);
            return {st, 0};
        }
        int32_t ran = tPciIntrSequence::execute(p, *spaces);
        if (captured) *captured = p->captured ? p->capturedValue : ~0ull;
        delete p;
        return {st, ran};
    }
    void poke(uint64_t offset, uint32_t width, uint64_t value) {
        // Writes the register directly through window 1 and drains the log, so the poke's own
        // write is not counted against the program under test.
        ASSERT_EQ((*hold)->access(0, 1, 1, offset, width, 1, 0, &value), 0);
        writeLog();
    }
    std::unique_ptr<tPciInstanceHold> hold;
    tPciAddressSpaces* spaces = nullptr;
};

TEST_F(PciPrograms, ValidProgramsAndTheirEffects) {
    // BAR0's word at 0x10 is preset for the reads and compares below: its low byte 0x01 under mask
    // 0FF equals 1, so C32 with 1 passes, C32 with 2 does not match, and N32 behaves the other way
    // round.
    poke(0x10, 4, 0x11223301);
    uint64_t captured = 0;
    struct Case {
        const char* text;
        int32_t result;
        const char* log;    // BAR0's writes
        uint64_t captured;  // ~0: nothing captured
    };
    // Numbers are hex with or without 0x and steps are split by semicolons, blanks and empty steps
    // skipped; "R8 CFG 0" captures 0x34, the low byte of vendor id 0x1234.
    const Case cases[] = {
        {"R32 BAR0 10", 0, "", 0x11223301},
        {"C32 BAR0 10 0FF 1", 0, "", 0x11223301},
        {"C32 BAR0 10 0FF 2", kPciErrNotMatched, "", 0x11223301},
        {"N32 BAR0 10 0FF 1", kPciErrNotMatched, "", 0x11223301},
        {"N32 BAR0 0x10 0FF 2", 0, "", 0x11223301},
        {"W32 BAR0 0x20 0", 0, "0x20 4 0x0\n", ~0ull},
        {"W32 BAR0 20 0FF", 0, "0x20 4 0xff\n", ~0ull},
        {"W8 bar0 0X21 7", 0, "0x21 1 0x7\n", ~0ull},
        {"  R8 CFG 0 ;;W16  BAR0\t22 0ABCD ;", 0, "0x22 2 0xabcd\n", 0x34},
        {";;R8 CFG 0;;", 0, "", 0x34},
        {"R16 CFG 0;R8 CFG 1", 0, "", 0x1234},  // the first read is kept
        {"W64 BAR0 28 0123456789ABCDEF", 0, "0x28 8 0x123456789abcdef\n", ~0ull},
        {"R32xyz BAR0 10 extra tokens", 0, "", 0x11223301},
        {"R32 BAR1 0", kPalErrOffsetOutside, "", ~0ull},  // the bus's failure stops it
        {"R32 BAR2 1FFC", 0, "", 0},                      // the memory BAR's last word
        {"R32 BARx 10", 0, "", 0x11223301},               // a non-digit reads as BAR0
        {"", kPalErrLengthOutside, "", ~0ull},
        {";;;", kPalErrLengthOutside, "", ~0ull},
    };
    for (const Case& c : cases) {
        auto [parsed, ran] = run(c.text, &captured);
        EXPECT_EQ(parsed, 0) << c.text;
        EXPECT_EQ(ran, c.result) << c.text;
        EXPECT_EQ(writeLog(), c.log) << c.text;
        EXPECT_EQ(captured, c.captured) << c.text;
    }
    // Modify: (old AND NOT mask) OR (value AND mask), written back.
    poke(2, 2, 0x1234);
    // M16 at offset 2 reads 0x1234, keeps the bits outside mask 0xF0 (0x1204) and ORs in 0x50
    // under the mask, writing 0x1254.
    EXPECT_EQ(run("M16 BAR0 2 0F0 50"), std::make_pair(0, 0));
    EXPECT_EQ(writeLog(), "0x2 2 0x1254\n");
}

TEST_F(PciPrograms, BadTextsAreRefused) {
    const char* const texts[] = {
        "r32 BAR0 0",                  // lower-case operation
        "X32 BAR0 0",                  // unknown operation
        "R4 BAR0 0",                   // unknown width
        "R BAR0 0",                    // no width
        "R32 BAR6 0",                  // no such BAR
        "R32 BAR3 0",                  // absent BAR
        "R32 cfgx 0",                  // space token of 4 characters that is not a BAR
        "R32 CF 0",                    //
        "R32 BAR10 0",                 // five characters
        "R32 BAR0 2",                  // not aligned
        "R64 BAR0 4",                  //
        "R32 BAR0 1000",               // at the size
        "R32 BAR0 FFFFFFFFFFFFFFFC",   // wraps (and begins with a letter)
        "R32 BAR0 0FFFFFFFFFFFFFFFC",  // wraps
        "R8 CFG 100",                  // past configuration space
        "W32 BAR0 x20 0",              // offset must begin with a digit
        "W32 BAR0 20 FF",              // value must begin with a digit
        "C32 BAR0 10 FF 1",            // so must a mask
        "M16 BAR0 2 F0 50",            //
        "W32 BAR0 20",                 // no value
        "C32 BAR0 10 FF",              // no value
        "M16 BAR0 2 F0",               //
        "C32 BAR0 10 0FF x1",
        "R32 BAR0",               // no offset
        "R32",                    //
        " ",                      // a step of blanks
        "R8 CFG 0;;R8 CFG 1000",  // a later step refused
        "R8 CFG 0;\xff\xfe\x01;",
    };
    // Each text is refused during parsing, so run never executes it; a bad later step refuses the
    // whole text, and the empty log confirms that no earlier step ran.
    for (const char* text : texts) EXPECT_EQ(run(text).first, kPalErrTokenUnknown) << text;
    EXPECT_EQ(writeLog(), "");
}

TEST_F(PciPrograms, ShuffledTokensParseOrAreRefusedCleanly) {
    // Texts of grammar pieces in random order and cut anywhere: every one is
    // accepted or refused with -50020, and whatever is accepted runs.
    std::vector<std::string> pieces;
    std::istringstream alphabet(
        "R W C N M r 8 16 32 64 ; CFG BAR0 BAR2 bar BAR9 0 0x 10 FF 0FF 1FFC \xff -1 x 0xFFFFFFFFFFFFFFFFF "
        "00000000000000001000");
    for (std::string piece; alphabet >> piece;) pieces.push_back(piece);
    pieces.insert(pieces.end(), {" ", "  ", "\t"});
    // A fixed seed makes the 3000 texts the same on every run; each text joins up to 11 random
    // pieces and is then cut at a random length that may be zero.
    std::mt19937 random(12345);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (int n = int(random() % 12); n > 0; --n) text += pieces[random() % pieces.size()];
        text = text.substr(0, random() % (text.size() + 1));
        auto [parsed, ran] = run(text.c_str());
        EXPECT_TRUE(parsed == 0 || parsed == kPalErrTokenUnknown) << text;
        // run reports 0 as the run status when parsing refused, so this checks that no executed
        // program returns a positive status.
        EXPECT_TRUE(ran <= 0) << text;
    }
}

// --------------------------------------------------------------- disarm

TEST_F(PciDevices, DisarmRunsOnceWhenTheLastOwnerEnds) {
    // Both processes open the board, so ownership of the disarm program, not the opens, decides
    // when it runs.
    ASSERT_EQ(open(1), kBoardHandle);
    ASSERT_EQ(open(2), kBoardHandle);
    writeLog();
    {
        tPciInstanceHold d(*manager, kBoardHandle, 1);
        ASSERT_TRUE(d);
        EXPECT_EQ(pciEmergencyInstall(d.get(), 1, "W32 BAR0 40 0DEAD"), 0);
        // A second owner's text is not read; one process may own twice.
        EXPECT_EQ(pciEmergencyInstall(d.get(), 2, "not a program"), 0);
        // Process 2 installs twice and removes once, so it stays an owner; removing for process 7,
        // which never installed, still succeeds.
        EXPECT_EQ(pciEmergencyInstall(d.get(), 2, "W32 BAR0 44 1"), 0);
        EXPECT_EQ(pciEmergencyRemove(d.get(), 2), 0);
        EXPECT_EQ(pciEmergencyRemove(d.get(), 7), 0);  // never an owner
        EXPECT_EQ(pciEmergencyInstall(d.get(), 3, "bad text;"), 0);
        EXPECT_EQ(pciEmergencyRemove(d.get(), 3), 0);
    }
    // The program kept is the first owner's text, and it runs only when process 2, the last owner,
    // ends, writing 0xDEAD at 0x40 exactly once.
    manager->cleanupProcess(1);
    EXPECT_EQ(writeLog(), "");  // process 2 still owns it
    manager->cleanupProcess(2);
    EXPECT_EQ(writeLog(), "0x40 4 0xdead\n");
    EXPECT_EQ(manager->lookup(kBoardHandle, 2), nullptr);  // no opener left
}

TEST_F(PciDevices, DisarmIsNotRunWhenWithdrawnOrClosed) {
    ASSERT_EQ(open(1), kBoardHandle);
    {
        tPciInstanceHold d(*manager, kBoardHandle, 1);
        // The first owner's text is parsed at install, so a program naming an absent window is
        // refused there.
        EXPECT_EQ(pciEmergencyInstall(d.get(), 1, "R32 BAR4 0"), kPalErrTokenUnknown);  // an absent window
        EXPECT_EQ(pciEmergencyInstall(d.get(), 1, "W32 BAR0 40 1"), 0);
        EXPECT_EQ(pciEmergencyRemove(d.get(), 1), 0);
        EXPECT_EQ(pciEmergencyInstall(d.get(), 1, "W32 BAR0 40 2"), 0);
    }
    writeLog();
    // Remove then reinstall leaves the second program in place; closing the last open deletes it
    // without running, and the later clean-up has nothing left to run.
    EXPECT_EQ(manager->closeDevice(kBoardHandle, 1), 0);  // the last opener: deleted unrun
    manager->cleanupProcess(1);
    EXPECT_EQ(writeLog(), "");
}

TEST_F(PciDevices, RemovalRunsDisarmAndForgetsTheHandle) {
    ASSERT_EQ(open(1), kBoardHandle);
    {
        tPciInstanceHold d(*manager, kBoardHandle, 1);
        EXPECT_EQ(pciEmergencyInstall(d.get(), 1, "W32 BAR0 48 0BEEF"), 0);
    }
    writeLog();
    // A command holding the instance while the removal runs: the instance
    // lives until that command lets go.
    tPciDeviceInstance* held = manager->lookup(kBoardHandle, 1);
    ASSERT_NE(held, nullptr);
    // Removal runs the disarm program at once and drops the handle from lookup, while the
    // reference taken above keeps the instance usable: its configuration read still succeeds.
    manager->removeDevice(kBoardHandle, 1);
    EXPECT_EQ(writeLog(), "0x48 4 0xbeef\n");
    EXPECT_EQ(manager->lookup(kBoardHandle, 1), nullptr);
    uint32_t v = 0;
    EXPECT_EQ(held->access(1, 1, 0, 0, 4, 1, 0, &v), 0);
    tPciDeviceManager::release(held);
    // The program already ran at removal, so clean-up of its owner writes nothing more.
    manager->cleanupProcess(1);
    EXPECT_EQ(writeLog(), "");
}

}  // namespace
