// Interrupt register programs (their grammar and execution), the resolver
// the bus calls when the line fires, the notifiers that carry notices into
// user processes' queues with their shares per process and per user, and
// the per-device handlers of commands 24, 50 and 51.
#include <qv/platform/kernel/kpi/IOPCIDevice.h>
#include <string.h>

#include "pciDeviceK.h"
#include "qv/pal/kernel/msgQK.h"
#include "qv/pal/palMemRef.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// ASCII-only upper-casing, used for space names; op and width letters are compared as written, so
// they are case-sensitive.
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// The tokens of one step (between begin and end).
struct tIntrTokens {
    // Start and length of up to five tokens; count tells how many are filled.
    const char* at[5];
    uint32_t length[5];
    uint32_t count = 0;
};

// Splits on spaces and tabs and stops after five tokens, dropping any text beyond them; for
// example "M32 BAR0 10 ff 3" gives exactly five tokens.
void splitStep(const char* begin, const char* end, tIntrTokens& t) {
    const char* p = begin;
    while (p < end && t.count < 5) {
        while (p < end && isBlank(*p)) ++p;
        if (p == end) break;
        const char* q = p;
        while (q < end && !isBlank(*q)) ++q;
        t.at[t.count] = p;
        t.length[t.count] = uint32_t(q - p);
        ++t.count;
        p = q;
    }
}

// A number of the grammar: hexadecimal, beginning with a decimal digit, an
// optional "0x" after a leading 0; it ends at the first other character.
bool parseNumber(const char* text, uint32_t length, uint64_t* value) {
    // "10" yields 16, since digits are hexadecimal even without the prefix. "0x1F" skips two
    // characters and yields 31, and "12z" stops at z and yields 18 but still succeeds. Digits
    // beyond sixteen shift the high bits out.
    if (length == 0 || !isDigit(text[0])) return false;
    uint32_t i = 0;
    if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
    uint64_t v = 0;
    for (; i < length && hexValue(text[i]) >= 0; ++i) v = (v << 4) | uint64_t(hexValue(text[i]));
    *value = v;
    return true;
}

// Window of a space token: 0 "CFG", n + 1 "BARn"; -1 when refused.
int parseSpace(const char* text, uint32_t length) {
    // "cfg" matches in any case; for "BAR2" the digit converts to 2 and the window is 3, while
    // digits above 5 are refused.
    if (length == 3 && upper(text[0]) == 'C' && upper(text[1]) == 'F' && upper(text[2]) == 'G') return 0;
    if (length == 4 && upper(text[0]) == 'B' && upper(text[1]) == 'A' && upper(text[2]) == 'R') {
        char digit[2] = {text[3], 0};
        uint32_t n = palASCIIToU32Base10(digit);
        return n <= 5 ? int(n) + 1 : -1;
    }
    return -1;
}

// Fills step from one text step of the form op-width, space, offset, then values. Only the first
// two characters of the first token are examined, so "R32" and "R3x" both mean a 4-byte read. A
// first token shorter than two characters, or fewer than three tokens, is refused.
bool parseStep(const tPciAddressSpaces& spaces, const char* begin, const char* end, tPciIntrStep& step) {
    tIntrTokens t;
    splitStep(begin, end, t);
    if (t.count < 3 || t.length[0] < 2) return false;
    uint32_t op;
    switch (t.at[0][0]) {
        case 'C':
            op = kPciOpCompareEqual;
            break;
        case 'N':
            op = kPciOpCompareNotEqual;
            break;
        case 'R':
            op = kPciOpRead;
            break;
        case 'W':
            op = kPciOpWrite;
            break;
        case 'M':
            op = kPciOpModify;
            break;
        default:
            return false;
    }
    uint32_t width;
    switch (t.at[0][1]) {
        case '8':
            width = 1;
            break;
        case '1':
            width = 2;
            break;
        case '3':
            width = 4;
            break;
        case '6':
            width = 8;
            break;
        default:
            return false;
    }
    int window = parseSpace(t.at[1], t.length[1]);
    if (window < 0) return false;
    // A window is usable only when it has a bus space or a kernel mapping and its kind is not
    // absent.
    bool open = spaces.spaceIds[window] != 0 || spaces.kernelAddresses[window] != 0;
    if (!open || spaces.info.kind[window] == kPciKindAbsent) return false;
    uint64_t offset;
    if (!parseNumber(t.at[2], t.length[2], &offset)) return false;
    uint64_t size = spaces.info.size[window];
    // The unit must be aligned to its width, must not wrap, and must lie wholly inside the window.
    // With size 0x100 and width 4, offset 0xFC passes (its last byte is 0xFF), 0xFE fails
    // alignment and 0x100 fails the size test.
    if (offset % width || offset + width - 1 < offset || offset >= size || offset + width - 1 >= size) return false;
    uint64_t mask = 0, data = 0;
    // Reads take no values; writes need data as the fourth token; compare and modify need mask
    // then data as fourth and fifth tokens. Extra tokens are ignored.
    if (op == kPciOpWrite) {
        if (t.count < 4 || !parseNumber(t.at[3], t.length[3], &data)) return false;
    } else if (op != kPciOpRead) {
        if (t.count < 5 || !parseNumber(t.at[3], t.length[3], &mask) || !parseNumber(t.at[4], t.length[4], &data))
            return false;
    }
    step.space = spaces.spaceIds[window];
    step.offset = offset;
    // With a kernel mapping, the step keeps a direct address and is run by MMIO loads and stores;
    // otherwise it is run through the bus by space and offset.
    step.kernelAddress = spaces.kernelAddresses[window]
                             ? reinterpret_cast<uint8_t*>(uintptr_t(spaces.kernelAddresses[window] + offset))
                             : nullptr;
    // Width sits in the low bits and the operation above bit 8; readUnit, writeUnit and execute
    // take them apart with & 0xF and >> 8 & 0xFF.
    step.operation = width | (op << 8);
    step.data = data;
    step.mask = mask;
    step.lastValue = 0;
    return true;
}

// The non-empty ';'-separated steps of text, each handed to f (false stops).
template <class F>
bool forEachStep(const char* text, uint32_t length, F f) {
    // Empty steps are skipped without calling f, so "a;;b;" hands over only "a" and "b". The first
    // false from f ends the walk and is returned.
    const char* end = text + length;
    for (const char* p = text; p < end;) {
        const char* q = p;
        while (q < end && *q != ';') ++q;
        if (q > p && !f(p, q)) return false;
        p = q + 1;
    }
    return true;
}

// Reverses byte order within the unit, so 0x1234 at width 2 becomes 0x3412; width 1 and any other
// width pass through unchanged.
uint64_t swapWidth(uint64_t v, uint32_t width) {
    switch (width) {
        case 2:
            return __builtin_bswap16(uint16_t(v));
        case 4:
            return __builtin_bswap32(uint32_t(v));
        case 8:
            return __builtin_bswap64(v);
    }
    return v;
}

// Reads one unit for step s. A mapped step loads directly, failing with kPalErrOffsetOutside, and
// is byte-swapped afterwards when the spaces ask for it. Otherwise the bus read is followed by
// getAndClearStatus, whose negative status is returned and whose other values become 0. Any width
// other than 1, 2 or 4 reads 8 bytes.
int32_t readUnit(const tPciIntrStep& s, const tPciAddressSpaces& spaces, uint64_t* value) {
    uint32_t width = s.operation & 0xF;
    if (s.kernelAddress) {
        uint64_t v = 0;
        if (!IOPCIDevice::mmioLoad(uint64_t(uintptr_t(s.kernelAddress)), width, &v)) return kPalErrOffsetOutside;
        *value = spaces.byteSwap ? swapWidth(v, width) : v;
        return 0;
    }
    iBus* bus = spaces.bus;
    unsigned long at = s.offset;
    switch (width) {
        case 1:
            *value = bus->read8(s.space, at, kBusModeReadWrite);
            break;
        case 2:
            *value = bus->read16(s.space, at, kBusModeReadWrite);
            break;
        case 4:
            *value = bus->read32(s.space, at, kBusModeReadWrite);
            break;
        default:
            *value = bus->read64(s.space, at, kBusModeReadWrite);
    }
    int32_t st = bus->getAndClearStatus(s.space);
    return st < 0 ? st : 0;
}

int32_t writeUnit(const tPciIntrStep& s, const tPciAddressSpaces& spaces, uint64_t value) {
    uint32_t width = s.operation & 0xF;
    if (s.kernelAddress) {
        // Swapped before the store, mirroring the swap readUnit applies after its load.
        uint64_t v = spaces.byteSwap ? swapWidth(value, width) : value;
        return IOPCIDevice::mmioStore(uint64_t(uintptr_t(s.kernelAddress)), width, v) ? 0 : kPalErrOffsetOutside;
    }
    iBus* bus = spaces.bus;
    unsigned long at = s.offset;
    // Bus writes of 1, 2 and 4 bytes pass the value truncated to 32 bits; the bus status is then
    // checked as in readUnit.
    switch (width) {
        case 1:
            bus->write8(s.space, at, uint32_t(value), kBusModeWrite);
            break;
        case 2:
            bus->write16(s.space, at, uint32_t(value), kBusModeWrite);
            break;
        case 4:
            bus->write32(s.space, at, uint32_t(value), kBusModeWrite);
            break;
        default:
            bus->write64(s.space, at, (unsigned long)value, kBusModeWrite);
    }
    int32_t st = bus->getAndClearStatus(s.space);
    return st < 0 ? st : 0;
}

}  // namespace

// ----------------------------------------------------------------- programs

tPciIntrSequence::~tPciIntrSequence() {
    // Steps came from _memNewUsingCRT, so they go back through _memDelete; a program with no steps
    // has nothing to free.
    if (steps) _memDelete(steps);
}

// Makes two passes over the text. The first counts non-empty steps to size a zeroed, page-locked
// array; the second parses each step into the next slot in the same order, so the index never
// passes count. Null or empty text gives a program with no steps, which execute refuses with
// kPalErrLengthOutside.
int32_t tPciIntrSequence::parse(const tPciAddressSpaces& spaces, const char* text, tPciIntrSequence** program) {
    *program = nullptr;
    uint32_t length = text ? palStrLen(text) : 0;
    uint32_t count = 0;
    forEachStep(text, length, [&](const char*, const char*) {
        ++count;
        return true;
    });
    int32_t st = 0;
    auto* p = new (&st) tPciIntrSequence;
    if (!p) return st;
    if (count) {
        p->steps =
            static_cast<tPciIntrStep*>(_memNewUsingCRT(uint64_t(count) * sizeof(tPciIntrStep), kPimmPageLocked, &st));
        if (!p->steps) {
            delete p;
            // A failed allocation that left st non-negative is still reported as memory full.
            return st < 0 ? st : kPalErrMemoryFull;
        }
        memset(p->steps, 0, count * sizeof(tPciIntrStep));
    }
    uint32_t i = 0;
    bool ok = forEachStep(
        text, length, [&](const char* begin, const char* end) { return parseStep(spaces, begin, end, p->steps[i++]); });
    if (!ok) {
        delete p;
        // Any malformed step fails the whole text with kPalErrTokenUnknown, and the partly filled
        // program is freed.
        return kPalErrTokenUnknown;
    }
    p->stepCount = count;
    *program = p;
    return 0;
}

// Runs the steps in order and stops at the first error or failed compare, leaving earlier writes
// in place. The first value read by a read or compare step is kept as capturedValue for the
// resolver's notice. With mask 0x80 and data 0x80, a value of 0x83 passes a C step and stops an N
// step with kPciErrNotMatched.
int32_t tPciIntrSequence::execute(tPciIntrSequence* program, const tPciAddressSpaces& spaces) {
    // Reset on each run so the captured value always comes from this run.
    program->captured = 0;
    if (program->stepCount == 0) return kPalErrLengthOutside;
    for (uint32_t i = 0; i < program->stepCount; ++i) {
        tPciIntrStep& s = program->steps[i];
        uint32_t op = (s.operation >> 8) & 0xFF;
        uint64_t value = 0;
        int32_t st = 0;
        switch (op) {
            case kPciOpRead:
            case kPciOpCompareEqual:
            case kPciOpCompareNotEqual:
                st = readUnit(s, spaces, &value);
                if (st < 0) return st;
                s.lastValue = value;
                if (!program->captured) {
                    program->capturedValue = value;
                    program->captured = 1;
                }
                if (op == kPciOpCompareEqual && (s.mask & value) != s.data) return kPciErrNotMatched;
                if (op == kPciOpCompareNotEqual && (s.mask & value) == s.data) return kPciErrNotMatched;
                break;
            case kPciOpModify:
                st = readUnit(s, spaces, &value);
                if (st < 0) return st;
                // Keeps the bits outside mask and takes the masked bits from data: value 0xF0,
                // mask 0x0F and data 0x05 give 0xF5.
                value = (value & ~s.mask) | (s.data & s.mask);
                // For a modify, lastValue holds what is written rather than what was read.
                s.lastValue = value;
                st = writeUnit(s, spaces, value);
                if (st < 0) return st;
                break;
            case kPciOpWrite:
                st = writeUnit(s, spaces, s.data);
                if (st < 0) return st;
                break;
            default:
                return kPalErrWrongState;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- notifiers

namespace {

// Notifiers held by one process or one user (under the shares lock); a
// count goes when it is back to 0.
struct tPciShareCount : tPciKernelObject {
    // Key is a process or a user id, depending on which list the node is in.
    uint64_t key;
    uint32_t count;
    tPciShareCount* next;
};
// Heads of the per-process and per-user lists, changed only under the shares lock by charge and
// uncharge.
tPciShareCount* gPciProcessNotifiers = nullptr;
tPciShareCount* gPciUserNotifiers = nullptr;

// Returns the link that points at the node for key, or the list's final null link, so the caller
// can insert or unlink in place.
tPciShareCount** pciShareFind(tPciShareCount*& head, uint64_t key) {
    tPciShareCount** link = &head;
    while (*link && (*link)->key != key) link = &(*link)->next;
    return link;
}

// Creates a node with count 0 on first use, then counts one more notifier unless the key already
// holds limit; a failed allocation refuses.
bool pciShareTake(tPciShareCount*& head, uint64_t key, uint32_t limit) {
    tPciShareCount** link = pciShareFind(head, key);
    if (!*link) {
        int32_t st = 0;
        auto* c = new (&st) tPciShareCount;
        if (!c) return false;
        c->key = key;
        c->count = 0;
        c->next = nullptr;
        *link = c;
    }
    if ((*link)->count >= limit) return false;
    ++(*link)->count;
    return true;
}

void pciShareGive(tPciShareCount*& head, uint64_t key) {
    tPciShareCount** link = pciShareFind(head, key);
    tPciShareCount* c = *link;
    // A count of 2 becomes 1 and the node stays. A count of 1 becomes 0, as does a node already at
    // 0, and that node is unlinked and freed. An unknown key is ignored.
    if (!c || (c->count && --c->count)) return;
    *link = c->next;
    delete c;
}

}  // namespace

// Takes one share for the process and one for the user, both or neither: when the user is at its
// limit, the process share is given back. uid 0 is never counted, and without a shares lock the
// charge is refused.
bool tPciNotifierShares::charge(uint64_t process, uint32_t uid) {
    if (uid == 0) return true;  // root, as with the host's other shares
    if (!gPciLocks.shares) return false;
    gPciLocks.shares->enter();
    bool taken = pciShareTake(gPciProcessNotifiers, process, kPerProcess);
    if (taken && !pciShareTake(gPciUserNotifiers, uid, kPerUser)) {
        pciShareGive(gPciProcessNotifiers, process);
        taken = false;
    }
    gPciLocks.shares->leave();
    return taken;
}

// Gives back both shares that charge took; uid 0 had nothing taken and is skipped.
void tPciNotifierShares::uncharge(uint64_t process, uint32_t uid) {
    if (uid == 0 || !gPciLocks.shares) return;
    gPciLocks.shares->enter();
    pciShareGive(gPciProcessNotifiers, process);
    pciShareGive(gPciUserNotifiers, uid);
    gPciLocks.shares->leave();
}

// Builds a notifier that writes into queue, and each failure undoes what came before it. The share
// is charged before the allocation and given back on any later failure, and a writer made with a
// failing status is destroyed.
int32_t tPciIntrNotifier::create(uint64_t process, uint32_t uid, uint64_t cookie, const tMsgQBoundaryHandle& queue,
                                 tPciIntrNotifier** notifier) {
    *notifier = nullptr;
    // Charged first: installs with a new cookie each time must not grow the
    // host, and every interrupt's notices, without end.
    if (!tPciNotifierShares::charge(process, uid)) return kPalErrMemoryFull;
    int32_t st = 0;
    auto* n = new (&st) tPciIntrNotifier;
    if (!n) {
        tPciNotifierShares::uncharge(process, uid);
        return st;
    }
    n->process = process;
    n->uid = uid;
    n->cookie = cookie;
    tMsgQWriteFactory::tParam param;
    param.version = 1;
    param.handle = queue;
    param.unused = 1;
    param.kind = 1;
    n->writer = tMsgQWriteFactory::create(param, &st);
    if (st < 0 || !n->writer) {
        int32_t s = 0;
        if (n->writer) tMsgQWriteFactory::destroy(n->writer, &s);
        delete n;
        tPciNotifierShares::uncharge(process, uid);
        // A null writer with no error status is still reported as memory full.
        return st < 0 ? st : kPalErrMemoryFull;
    }
    *notifier = n;
    return 0;
}

// Marks the queue's end before destroying the writer, then gives back the shares using the process
// and user stored at creation, so each created notifier is uncharged once. A null notifier does
// nothing.
void tPciIntrNotifier::destroy(tPciIntrNotifier* notifier) {
    if (!notifier) return;
    if (notifier->writer) {
        notifier->writer->setEof();
        int32_t st = 0;
        tMsgQWriteFactory::destroy(notifier->writer, &st);
    }
    tPciNotifierShares::uncharge(notifier->process, notifier->uid);
    delete notifier;
}

// Frees a chain linked by next, reading next before each destroy.
void tPciIntrNotifier::destroyList(tPciIntrNotifier* list) {
    while (list) {
        tPciIntrNotifier* next = list->next;
        destroy(list);
        list = next;
    }
}

// Sends one notice of value and pair index to each notifier in the chain at *head. The notifier
// lock is held so install, remove and cleanup cannot relink the chain during the walk. Write
// results are not checked, so one failing queue does not stop the rest.
void tPciIntrNotifier::notifyAll(tPciIntrNotifier* const* head, uint64_t value, uint64_t index) {
    tPciIntrNotice notice{value, index};
    pciLockIsr(gPciLocks.notifier);
    for (tPciIntrNotifier* n = *head; n; n = n->next) {
        uint32_t written = 0;
        int32_t st = 0;
        n->writer->write(&notice, sizeof notice, 0, tMsgQStatusSetting(0), &written, &st);
    }
    pciUnlockIsr(gPciLocks.notifier);
}

// ----------------------------------------------------------------- resolver

tPciIntrResolver::tPciIntrResolver(tPciAddressSpaces* spaces, tPciIntrNotifier* const* notifiers, uint32_t count)
    : spaces_(spaces), notifiers_(notifiers), count_(count) {}

// Frees every pair's programs, then both arrays; either array may be null when install failed
// before filling it, so each is checked.
tPciIntrResolver::~tPciIntrResolver() {
    for (uint32_t i = 0; i < count_; ++i) {
        if (isThisMine_) delete isThisMine_[i];
        if (howToSquelch_) delete howToSquelch_[i];
    }
    if (isThisMine_) _memDelete(isThisMine_);
    if (howToSquelch_) _memDelete(howToSquelch_);
}

// Called by the bus when the line fires. The first pair whose isThisMine program succeeds claims
// the interrupt: its squelch program runs with the result ignored, every notifier gets that pair's
// captured value and index, and 2 is returned. When no pair claims it, 0 is returned. With three
// pairs where pair 1 matches, pair 2 is never run.
tBusInterruptStatusCode tPciIntrResolver::resolve() {
    if (spaces_->closing) return 0;
    // busy is raised before the second closing check, so a close that set closing in between is
    // seen before any register is touched; every return below lowers busy again.
    ++spaces_->busy;
    if (spaces_->closing) {
        --spaces_->busy;
        return 0;
    }
    uint32_t i = 0;
    for (; i < count_; ++i)
        if (isThisMine_[i] && tPciIntrSequence::execute(isThisMine_[i], *spaces_) == 0) break;
    if (i == count_) {
        --spaces_->busy;
        return 0;
    }
    // 0 is sent when the matching program read nothing.
    uint64_t value = isThisMine_[i]->captured ? isThisMine_[i]->capturedValue : 0;
    if (howToSquelch_[i]) tPciIntrSequence::execute(howToSquelch_[i], *spaces_);
    tPciIntrNotifier::notifyAll(notifiers_, value, i);
    --spaces_->busy;
    return 2;
}

// ----------------------------------------------------------------- handlers

int32_t tPciIntrHandler::install(tPciIntrHandler*& slot, iBus* bus, tPciAddressSpaces* spaces, uint64_t process,
                                 uint32_t uid, uint64_t cookie, uint32_t count, const tMsgQBoundaryHandle& queue,
                                 uint16_t* existed) {
    // Joins process to the device's interrupt handler with a notifier on queue, creating the
    // handler and its zeroed pair arrays when the slot is empty. The notifier is created and
    // charged before any lock is taken. The new handler is published, or the notifier added to the
    // existing one, under the interrupt lock. existed is set to 1 only when a handler was already
    // there, and is written only on success.
    if (existed) *existed = 0;
    if (count == 0) return kPalErrLengthOutside;
    // A pair index is 16 bits wide in a device's INF description: a larger
    // count is no request a device can need, refused before anything is
    // allocated for it.
    if (count > kPciIntrMaxPairs) return kPalErrValueRange;
    tPciIntrNotifier* notifier = nullptr;
    int32_t st = tPciIntrNotifier::create(process, uid, cookie, queue, &notifier);
    if (st < 0) return st;
    // The pair arrays are made only for a device without a handler (a later
    // install joins the first handler and its count is not used): the
    // command lock keeps the slot as it is seen here.
    gPciLocks.interruptCommand->enter();
    // With a handler already in the slot, nothing is allocated here and install only adds its
    // notifier further down.
    tPciIntrHandler* handler = slot ? nullptr : new (&st) tPciIntrHandler;
    if (handler) {
        handler->bus = bus;
        handler->count = count;
        handler->spaces = spaces;
        // The resolver keeps the address of the head, so notifiers added later are reached by
        // notifyAll.
        handler->resolver = new (&st) tPciIntrResolver(spaces, &handler->notifiers, count);
    }
    if (handler && handler->resolver) {
        uint64_t bytes = uint64_t(count) * sizeof(tPciIntrSequence*);
        handler->resolver->isThisMine_ =
            static_cast<tPciIntrSequence**>(_memNewUsingCRT(bytes, kPimmZeroFill | kPimmPageLocked, &st));
        handler->resolver->howToSquelch_ =
            static_cast<tPciIntrSequence**>(_memNewUsingCRT(bytes, kPimmZeroFill | kPimmPageLocked, &st));
        // Either array missing with no error status is turned into memory full so the cleanup
        // below runs.
        if (handler->resolver->isThisMine_ && handler->resolver->howToSquelch_) {
            memset(handler->resolver->isThisMine_, 0, bytes);
            memset(handler->resolver->howToSquelch_, 0, bytes);
        } else if (st >= 0) {
            st = kPalErrMemoryFull;
        }
    }
    if (st < 0) {
        gPciLocks.interruptCommand->leave();
        // destroy accepts null, and the resolver destructor copes with missing arrays.
        destroy(handler);
        tPciIntrNotifier::destroy(notifier);
        return st;
    }
    uint16_t had = 0;
    pciLockIsr(gPciLocks.interrupt);
    // A device being closed takes no new notifier; the unused handler and notifier are freed after
    // the locks are left.
    if (spaces->closing) {
        st = kPalErrNotFound;
    } else if (slot) {
        had = 1;
        pciLockIsr(gPciLocks.notifier);
        notifier->next = slot->notifiers;
        slot->notifiers = notifier;
        pciUnlockIsr(gPciLocks.notifier);
    } else {
        handler->notifiers = notifier;
        slot = handler;
        handler = nullptr;
    }
    pciUnlockIsr(gPciLocks.interrupt);
    gPciLocks.interruptCommand->leave();
    // handler is still set only when the closing check refused it.
    if (handler) destroy(handler);
    if (st < 0) {
        tPciIntrNotifier::destroy(notifier);
        return st;
    }
    if (existed) *existed = had;
    return 0;
}

// Parses a pair of programs before taking any lock, then stores them at index, freeing any pair
// already there. It refuses when there is no handler, when index is outside count, or when the
// handler is already reserved. Once every index holds both programs, the interrupt is reserved
// with the resolver. With count 2, adding index 0 only stores it, and adding index 1 then
// reserves.
int32_t tPciIntrHandler::addSequences(tPciIntrHandler*& slot, tPciAddressSpaces* spaces, const char* isThisMine,
                                      const char* howToSquelch, uint32_t index) {
    tPciIntrSequence *mine = nullptr, *squelch = nullptr;
    int32_t st = tPciIntrSequence::parse(*spaces, isThisMine, &mine);
    if (st < 0) return st;
    st = tPciIntrSequence::parse(*spaces, howToSquelch, &squelch);
    if (st < 0) {
        delete mine;
        return st;
    }
    // One command at a time on handlers: the handler found here stays until
    // its line is reserved.
    gPciLocks.interruptCommand->enter();
    pciLockIsr(gPciLocks.interrupt);
    tPciIntrHandler* handler = slot;
    bool arm = false;
    if (!handler) {
        st = kPalErrMissing;
    } else if (index >= handler->count) {
        st = kPalErrValueRange;  // outside the pair arrays
    } else if (handler->reservation) {
        st = kPalErrTokenUnknown;  // armed: the resolver may be running these programs
    } else {
        tPciIntrResolver* r = handler->resolver;
        delete r->isThisMine_[index];
        delete r->howToSquelch_[index];
        r->isThisMine_[index] = mine;
        r->howToSquelch_[index] = squelch;
        mine = squelch = nullptr;
        arm = true;
        for (uint32_t i = 0; i < handler->count; ++i)
            if (!r->isThisMine_[i] || !r->howToSquelch_[i]) arm = false;
    }
    pciUnlockIsr(gPciLocks.interrupt);
    if (arm) {
        // Reserved outside the interrupt lock but under the command lock, so no other command
        // changes the pairs meanwhile; the resolver may run from this point on.
        void* reservation = handler->bus->reserveInterruptResources(0, 1, *handler->resolver, &st);
        if (st >= 0 && reservation) {
            pciLockIsr(gPciLocks.interrupt);
            handler->reservation = reservation;
            pciUnlockIsr(gPciLocks.interrupt);
        } else {
            if (reservation) {
                int32_t s = 0;
                handler->bus->relinquishInterruptResources(reservation, &s);
            }
            if (st >= 0) st = kPalErrMemoryFull;
            // The pair comes out again, so that a later command can add it.
            pciLockIsr(gPciLocks.interrupt);
            mine = handler->resolver->isThisMine_[index];
            squelch = handler->resolver->howToSquelch_[index];
            handler->resolver->isThisMine_[index] = nullptr;
            handler->resolver->howToSquelch_[index] = nullptr;
            pciUnlockIsr(gPciLocks.interrupt);
        }
    }
    gPciLocks.interruptCommand->leave();
    // These are null after a successful store; otherwise they hold the refused or withdrawn pair,
    // which is freed here.
    delete mine;
    delete squelch;
    return st;
}

// Removes the first notifier matching both process and cookie. When none remain, the handler
// leaves the slot and is destroyed, which gives back its reservation. Both are freed after the
// interrupt lock is left but before the command lock is. Returns 0 even when nothing matched, and
// kPalErrTokenUnknown only when there is no handler.
int32_t tPciIntrHandler::remove(tPciIntrHandler*& slot, uint64_t process, uint64_t cookie) {
    tPciIntrNotifier* taken = nullptr;
    tPciIntrHandler* detached = nullptr;
    gPciLocks.interruptCommand->enter();
    pciLockIsr(gPciLocks.interrupt);
    if (!slot) {
        pciUnlockIsr(gPciLocks.interrupt);
        gPciLocks.interruptCommand->leave();
        return kPalErrTokenUnknown;
    }
    pciLockIsr(gPciLocks.notifier);
    for (tPciIntrNotifier** link = &slot->notifiers; *link; link = &(*link)->next) {
        if ((*link)->process == process && (*link)->cookie == cookie) {
            taken = *link;
            *link = taken->next;
            taken->next = nullptr;
            break;
        }
    }
    bool empty = slot->notifiers == nullptr;
    pciUnlockIsr(gPciLocks.notifier);
    if (empty) {
        detached = slot;
        slot = nullptr;
    }
    pciUnlockIsr(gPciLocks.interrupt);
    tPciIntrNotifier::destroy(taken);
    destroy(detached);
    gPciLocks.interruptCommand->leave();
    return 0;
}

// Moves every notifier of process onto notifiers and, when none remain, moves the handler onto
// handlers through its next field. Nothing is freed here; the caller destroys both lists later.
void tPciIntrHandler::cleanupProcess(tPciIntrHandler*& slot, uint64_t process, tPciIntrNotifier*& notifiers,
                                     tPciIntrHandler*& handlers) {
    pciLockIsr(gPciLocks.interrupt);
    if (slot) {
        pciLockIsr(gPciLocks.notifier);
        for (tPciIntrNotifier** link = &slot->notifiers; *link;) {
            tPciIntrNotifier* n = *link;
            if (n->process != process) {
                link = &n->next;
                continue;
            }
            *link = n->next;
            n->next = notifiers;
            notifiers = n;
        }
        bool empty = slot->notifiers == nullptr;
        pciUnlockIsr(gPciLocks.notifier);
        if (empty) {
            slot->next = handlers;
            handlers = slot;
            slot = nullptr;
        }
    }
    pciUnlockIsr(gPciLocks.interrupt);
}

// Gives back the reservation before deleting the resolver, since the bus was handed the resolver
// when it was reserved. It then frees the resolver with its programs, and every notifier. A null
// handler does nothing.
void tPciIntrHandler::destroy(tPciIntrHandler* handler) {
    if (!handler) return;
    if (handler->bus && handler->reservation) {
        int32_t st = 0;
        handler->bus->relinquishInterruptResources(handler->reservation, &st);
    }
    handler->reservation = nullptr;
    delete handler->resolver;
    tPciIntrNotifier::destroyList(handler->notifiers);
    delete handler;
}

// Frees a chain linked through next, as cleanupProcess builds it.
void tPciIntrHandler::destroyList(tPciIntrHandler* list) {
    while (list) {
        tPciIntrHandler* next = list->next;
        destroy(list);
        list = next;
    }
}
