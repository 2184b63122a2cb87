// The GPIB driver library double: boards and devices simulated in memory,
// per-thread status, asynchronous transfers and notification callbacks run
// on a driver thread of its own. Built as QV4882.so and (QV_GPIB_LEGACY) as
// the legacy QV488.so.
#include <qv/testing/doubles/gpib-driver/GpibDouble.h>

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Exports each entry point with C linkage and default visibility, so the loader and dlsym can find
// it by its plain name even when the rest of the library is built with hidden symbols.
#define GPIB_API extern "C" __attribute__((visibility("default")))

namespace {

// Bits of the ibsta word. fail always sets ERR and sometimes TIMO. boardState derives CIC, ATN,
// TACS, LACS, CMPL, SRQI and RQS from the simulated board and device. END comes from reads that
// drain a device's output.
enum : int {
    ERR = 0x8000, TIMO = 0x4000, END = 0x2000, SRQI = 0x1000, RQS = 0x0800, CMPL = 0x0100,
    CIC = 0x0020, ATN = 0x0010, TACS = 0x0008, LACS = 0x0004,
};
// Values of the iberr word. When EDVR is reported, the count slot carries an operating-system
// style code instead. The numeric errors 12, 15, 16 and 20 used further down are passed without
// names.
enum : int { EDVR = 0, ECIC = 1, ENOL = 2, EADR = 3, EARG = 4, ESAC = 5, EABO = 6, ENEB = 7, EOIP = 10, ECAP = 11 };
// Board handles are simply the board numbers 0 to 99. Only boards 0 and 1 are present after a
// reset.
constexpr int kBoards = 100;
// ibdev hands out device handles from 128 upward. Handles 100 to 127 are never marked used, so
// descriptor always rejects them.
constexpr int kFirstDevice = 128;
// Milliseconds of each timeout code (0 = none).
constexpr unsigned kTimeouts[] = {0, 0, 0, 0, 0, 1, 3, 10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000, 300000,
                                  1000000};

using Callback = int (*)(int, int, int, long, void*);

// A simulated listener, found by the exact triple board, pad and sad. sad is -1 for no secondary,
// or the plain secondary number, not the 0x60-based bus form.
struct Device {
    Device(int b, int p, int s) : board(b), pad(p), sad(s) {}
    int board, pad, sad;
    // deviceReceives appends replies here. ibrd, asynchronous reads, Receive and the file reads
    // consume it from the front. ibclr, DevClear, DevClearList and ResetSys empty it.
    std::string output;  // what the device will send
    std::map<std::string, std::string> scripts;
    // Serial-poll byte. ibrsp and ReadStatusByte report bit 0x40 only while srq is still set.
    uint8_t stb = 0;
    bool srq = false;
    // While any device on a board is stuck, RQS notifications for device handles on that board
    // report error 16. Only AllSpoll clears it.
    bool stuck = false;
    int spolled = 0;
};

// State of one handle. Board slots 0 to 99 are filled in on demand by descriptor. Device slots are
// reset to defaults by ibdev and by ibonl(ud, 0).
struct Descriptor {
    bool used = false;
    // Because board handles have pad -1, deviceOf returns nullptr for them. Device-only calls such
    // as ibwrt and ibtrg then fail with ENOL.
    int board = 0, pad = -1, sad = -1;  // pad -1: the board itself
    // tmo is a timeout code indexing kTimeouts; the default 13 gives 10000 ms. The low byte of eos
    // is the end-of-string character, and bit 0x400 turns on stopping at it in readDevice.
    int tmo = 13, eot = 1, eos = 0;
    // Values stored by ibconfig, keyed by option number. ibask returns them, or 0 when unset.
    // readDevice reads options 0x0C and 0x0F, and ibppc keeps its value under 0x10.
    std::map<int, int> config;
    // Event bits for which the driver thread calls cb. The thread clears the mask before each call
    // and installs the callback's return value as the next mask.
    int notifyMask = 0;
    Callback cb = nullptr;
    void* ref = nullptr;
    bool busy = false;  // asynchronous transfer in progress
    bool done = true;
    bool outcomeDue = false;  // a finished transfer no wait has reported yet
    // The caller's buffer is kept by pointer, not copied. It must stay valid until the driver
    // thread has run the transfer.
    char* asyncBuf = nullptr;
    long asyncCount = 0;
    bool asyncRead = false;
    // Outcome of the last asynchronous transfer. It is reported by ibwait, by CMPL notifications
    // and, after ibstop, as ERR with EABO.
    int asyncSta = 0, asyncErr = 0;
    long asyncCnt = 0;
};

// Bus state of one interface. cic, atn, talker and listener feed boardState. commands collects
// bytes from ibcmd and SendCmds until gpibsim_takeCommands drains them.
struct Board {
    bool present = false;
    bool cic = true, ren = false, atn = false, talker = false, listener = false;
    std::vector<uint8_t> commands;
    // Reported by ibask option 1 on a board handle. Nothing shown here changes it from 0.
    int ownPad = 0;
    std::vector<short> listeners;  // addressed by SendSetup
    // RcvRespMsg reads from this address. Left at -1, it resolves to pad 255 in addressed, so the
    // read fails with ENOL.
    short addressedTalker = -1;    // addressed by ReceiveSetup
    bool llo = false;
    // Bit mask of parallel-poll lines. PPollConfig sets bit line-1, PPollUnconfig clears all bits,
    // and PPoll and ibrpp report the mask.
    int ppoll = 0;  // parallel-poll lines configured
};

// A pending failure of one named function. times counts down in injected, and the entry stays in
// the map at zero without firing again.
struct Injection {
    int iberr;
    long count;
    int times;
};

// The whole simulation. Every field is read and written only under m. cv wakes the driver thread
// and the waits in ibwait and WaitSRQ whenever state changes.
struct Sim {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Device> devices;
    // Slots 0 to 99 are boards and 128 to 383 are device handles, so ibdev fails once 256 devices
    // are open.
    Descriptor desc[kFirstDevice + 256];
    Board boards[kBoards];
    std::map<std::string, Injection> inject;
    long inflate = 0;
    int ibeosCalls = 0;
    bool asyncAtOnce = false;
    std::map<std::string, int> calls;  // by function name
    // A process-wide copy of the most recent status from any thread, returned by Ibsta, Iberr and
    // Ibcnt. The t_ variables hold the per-thread copy.
    int lastSta = 0, lastErr = 0;
    long lastCnt = 0;
    std::thread worker;
    // Set by unloadDouble to end the driver thread's loop.
    bool stop = false;
};

// A function-local static, so the constructor function can use it before other statics exist. It
// is never deleted, so the destructor function can still reach the mutex and thread.
Sim& sim() {
    static Sim* s = new Sim;  // outlives static teardown (the library is never unmapped)
    return *s;
}

// Status of the calling thread's last driver call, returned by ThreadIbsta, ThreadIberr and
// ThreadIbcnt. Other threads never overwrite it.
thread_local int t_sta = 0, t_err = 0;
thread_local long t_cnt = 0;

// Every entry point ends through finish or fail. It records the status in both the per-thread and
// the process-wide slots and returns sta, so callers can return it as ibsta.
int finish(Sim& s, int sta, int err, long cnt) {
    t_sta = sta;
    t_err = err;
    t_cnt = cnt;
    s.lastSta = sta;
    s.lastErr = err;
    s.lastCnt = cnt;
    return sta;
}

// Adds optional extra status bits. For example, fail(s, EABO, 0, TIMO) returns 0xC000 with iberr
// EABO.
int fail(Sim& s, int err, long cnt = 0, int extra = 0) { return finish(s, ERR | extra, err, cnt); }

// An injected failure of `fn`, if one is due.
bool injected(Sim& s, const char* fn, int* sta) {
    // The key is the exact name given by SIM_ENTER. For example, gpibsim_injectError("ibwrt",
    // ENOL, 0, 2) fails the next two ibwrt calls, and the third runs normally. A times value of 0
    // or below never fires.
    auto it = s.inject.find(fn);
    if (it == s.inject.end() || it->second.times <= 0) return false;
    --it->second.times;
    *sta = fail(s, it->second.iberr, it->second.count);
    return true;
}

// A linear search on the exact triple, so sad -1 matches only devices added without a secondary.
Device* findDevice(Sim& s, int board, int pad, int sad) {
    for (auto& d : s.devices)
        if (d.board == board && d.pad == pad && d.sad == sad) return &d;
    return nullptr;
}

// The bounds check covers all 384 slots. A board slot is marked used with pad -1 on every lookup,
// even for an absent board, so the driver thread visits it from then on. Device slots count only
// after ibdev.
Descriptor* descriptor(Sim& s, int ud) {
    if (ud < 0 || ud >= static_cast<int>(std::size(s.desc))) return nullptr;
    if (ud < kBoards) {
        s.desc[ud].used = true;
        s.desc[ud].board = ud;
        s.desc[ud].pad = -1;
        return s.boards[ud].present ? &s.desc[ud] : nullptr;
    }
    return s.desc[ud].used ? &s.desc[ud] : nullptr;
}

// Returns nullptr for board handles and for device handles whose address has no listener,
// including after gpibsim_reset.
Device* deviceOf(Sim& s, const Descriptor& d) { return d.pad < 0 ? nullptr : findDevice(s, d.board, d.pad, d.sad); }

// Builds the status from the board flags. CMPL is set whenever no asynchronous transfer is in
// progress. SRQI is set if any device on the board has srq, and RQS only if this handle's own
// device does. Stuck devices leave srq false, so they raise neither bit.
int boardState(Sim& s, const Descriptor& d) {
    const Board& b = s.boards[d.board];
    int sta = 0;
    if (b.cic) sta |= CIC;
    if (b.atn) sta |= ATN;
    if (b.talker) sta |= TACS;
    if (b.listener) sta |= LACS;
    if (!d.busy) sta |= CMPL;
    for (auto& dev : s.devices)
        if (dev.board == d.board && dev.srq) sta |= SRQI;
    if (Device* dev = deviceOf(s, d); dev && dev->srq) sta |= RQS;
    return sta;
}

// Converts between the stored secondary number and the bus form. For example, field 0x63 gives 3
// and sad 3 gives 0x63. Any field below 0x60, including 0, means no secondary.
int sadField(int sad) { return sad < 0 ? 0 : sad + 0x60; }
int sadFromField(int field) { return field >= 0x60 ? field - 0x60 : -1; }

// Trailing CR and LF are stripped only for matching, so "MEAS?\n" hits a script keyed "MEAS?".
// Scripts win over the built-in case-insensitive *IDN? reply; pad 5 answers "*idn?\r\n" with
// "QV,GPIBSIM,5,1.0\n". Unmatched text echoes with its terminators. Replies accumulate across
// writes.
void deviceReceives(Device& dev, const std::string& text) {
    std::string key = text;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (auto it = dev.scripts.find(key); it != dev.scripts.end()) {
        dev.output += it->second;
    } else if (strcasecmp(key.c_str(), "*IDN?") == 0) {
        dev.output += "QV,GPIBSIM," + std::to_string(dev.pad) + ",1.0\n";
    } else {
        dev.output += text;
    }
}

// Reads what the device has; END when the read empties it.
int readDevice(Sim& s, Descriptor& d, char* buf, long count, long* got) {
    Device* dev = deviceOf(s, d);
    *got = 0;
    // ERR without TIMO. The callers map this to ENOL.
    if (dev == nullptr) return ERR;  // no listener
    // Nothing pending reports a timeout. ibrd and runTransfer turn it into EABO.
    if (dev->output.empty()) return ERR | TIMO;
    long n = std::min<long>(count, static_cast<long>(dev->output.size()));
    // End-of-string stopping is on when config option 0x0C is nonzero or eos has bit 0x400. The
    // character comes from option 0x0F once that has been set, otherwise from the low byte of eos.
    const bool reos = (d.config[0x0C] != 0) || (d.eos & 0x400);
    const int eosChar = d.config.count(0x0F) ? d.config[0x0F] : (d.eos & 0xFF);
    bool hitEos = false;
    // The read stops just after the first end-of-string character within the first n bytes. With
    // output "12\n34\n", eos '\n' plus 0x400 and count 100, the first read returns "12\n" without
    // END. The second returns "34\n" with END, because n then equals the size.
    if (reos) {
        const size_t at = dev->output.find(static_cast<char>(eosChar));
        if (at != std::string::npos && static_cast<long>(at) < n) {
            n = static_cast<long>(at) + 1;
            hitEos = static_cast<size_t>(n) < dev->output.size();
        }
    }
    std::memcpy(buf, dev->output.data(), static_cast<size_t>(n));
    dev->output.erase(0, static_cast<size_t>(n));
    *got = n;
    return dev->output.empty() && !hitEos ? END : 0;
}

// Carries out the asynchronous transfer of `d` and records its outcome.
void runTransfer(Sim& s, Descriptor& d) {
    long got = 0;
    int sta = 0;
    // Runs under s.m, either on the driver thread or directly from startAsync. A write delivers
    // exactly asyncCount bytes as one message.
    if (d.asyncRead) {
        sta = readDevice(s, d, d.asyncBuf, d.asyncCount, &got);
    } else if (Device* dev = deviceOf(s, d)) {
        deviceReceives(*dev, std::string(d.asyncBuf, static_cast<size_t>(d.asyncCount)));
        got = d.asyncCount;
    } else {
        sta = ERR;
    }
    d.asyncSta = sta;
    // An empty device output gives EABO, no listener gives ENOL, and success gives 0.
    d.asyncErr = (sta & ERR) ? ((sta & TIMO) ? EABO : ENOL) : 0;
    d.asyncCnt = got;
    d.busy = false;
    d.done = true;
    // Lets a later ibwait with mask 0 report this outcome once. ibstop leaves it unset.
    d.outcomeDue = true;
    // Wakes ibwait loops blocked on cv, and the driver thread itself.
    s.cv.notify_all();
}

// The driver thread: runs asynchronous transfers and notification callbacks.
void driverThread() {
    // The thread holds s.m except while it waits and while a callback runs. Callbacks may
    // therefore call driver functions, which take s.m themselves.
    Sim& s = sim();
    std::unique_lock<std::mutex> g(s.m);
    while (!s.stop) {
        bool fired = false;
        // Each pass visits every used slot in order. A pending transfer is run before that slot's
        // notification check, so the same pass can report its CMPL.
        for (int ud = 0; ud < static_cast<int>(std::size(s.desc)); ++ud) {
            Descriptor& d = s.desc[ud];
            if (!d.used) continue;
            if (d.busy) runTransfer(s, d);
            if (d.cb == nullptr || d.notifyMask == 0) continue;
            int sta = boardState(s, d);
            int err = 0;
            const Device* dev = deviceOf(s, d);
            // Needs a device handle. Any stuck device on the same board counts, not just this
            // handle's own device.
            const bool stuck = dev != nullptr && [&] {
                for (auto& x : s.devices)
                    if (x.board == d.board && x.stuck) return true;
                return false;
            }();
            // The stuck case fires with ERR and error 16 whenever RQS is requested and this device
            // is not requesting service. Otherwise the handle fires only for RQS or CMPL present
            // in both status and mask. Since CMPL holds whenever nothing is busy, a callback that
            // keeps returning CMPL is called on every pass.
            if ((d.notifyMask & RQS) && stuck && !(sta & RQS)) {
                sta |= ERR;
                err = 16;
            } else if (!(sta & d.notifyMask & (RQS | CMPL))) {
                continue;
            }
            // The count is always that of the last transfer, even for an RQS notice.
            long cnt = d.asyncCnt;
            if (sta & CMPL) {
                sta |= d.asyncSta;
                // A status that already has ERR, as in the stuck case, keeps its error 16.
                if (!(sta & ERR)) err = d.asyncErr;
            }
            Callback cb = d.cb;
            void* ref = d.ref;
            // The mask is cleared before unlocking so no pass fires this handle again during the
            // call. The return value becomes the new mask only if neither ibnotify nor a reset
            // changed the callback or mask meanwhile. A return of 0 disarms the handle.
            d.notifyMask = 0;
            g.unlock();
            const int next = cb(ud, sta, err, cnt, ref);
            g.lock();
            if (d.cb == cb && d.notifyMask == 0) d.notifyMask = next;
            fired = true;
        }
        // When nothing fired, the thread sleeps up to 20 ms or until notified. Changes made
        // without a notify are still picked up within that time.
        if (!fired) s.cv.wait_for(g, std::chrono::milliseconds(20));
    }
}

std::once_flag g_threadOnce;

// The driver thread starts lazily on the first ibdev, ibnotify or asynchronous start. Board
// handles used only with ibwait never start it.
void startOnce() {
    std::call_once(g_threadOnce, [] { sim().worker = std::thread(driverThread); });
}

// The driver thread ends with the process's static teardown.
__attribute__((destructor)) void unloadDouble() {
    // stop is set under the lock and then signalled, so the thread sees it on its next check. join
    // runs only if the thread was ever started.
    Sim& s = sim();
    {
        std::lock_guard<std::mutex> g(s.m);
        s.stop = true;
    }
    s.cv.notify_all();
    if (s.worker.joinable()) s.worker.join();
}

// The caller holds s.m. Pending transfers and callbacks are dropped without being reported. The
// driver thread, its stop flag and the last status stay as they are.
void resetLocked(Sim& s) {
    s.devices.clear();
    s.inject.clear();
    s.inflate = 0;
    s.ibeosCalls = 0;
    s.asyncAtOnce = false;
    s.calls.clear();
    for (auto& d : s.desc) d = Descriptor{};
    for (int b = 0; b < kBoards; ++b) {
        s.boards[b] = Board{};
        s.boards[b].present = b < 2;
    }
}

// Runs when the library is loaded. For "0:5,0:9:3", the first scan reads 0 and 5 and sad stays -1.
// The second reads 0 and 9, then parses 3 after the colon as the plain secondary number. Parsing
// stops at the first entry without two numbers, and duplicates are added twice.
__attribute__((constructor)) void loadDouble() {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    resetLocked(s);
    if (const char* env = std::getenv("QV_GPIBSIM_LISTENERS")) {
        const char* p = env;
        while (*p) {
            int b = 0, pad = 0, sad = -1, used = 0;
            if (std::sscanf(p, "%d:%d%n", &b, &pad, &used) < 2) break;
            p += used;
            if (*p == ':' && std::sscanf(p + 1, "%d%n", &sad, &used) == 1) p += used + 1;
            s.devices.push_back(Device(b, pad, sad));
            if (*p == ',') ++p;
        }
    }
}

// Holds the non-recursive s.m for the whole call through a unique_lock, which ibwait and WaitSRQ
// use to wait on cv. The call is counted before injection, so an injected failure is still
// counted. Code inside must not call another entry point that uses this macro.
#define SIM_ENTER(fn)                     \
    Sim& s = sim();                       \
    std::unique_lock<std::mutex> lk(s.m); \
    ++s.calls[fn];                        \
    if (int injSta = 0; injected(s, fn, &injSta)) return injSta

// The same for the multi-device routines, which return nothing.
#define SIM_ENTER_VOID(fn)                \
    Sim& s = sim();                       \
    std::unique_lock<std::mutex> lk(s.m); \
    ++s.calls[fn];                        \
    if (int injSta = 0; injected(s, fn, &injSta)) return

}  // namespace

// ---- control -------------------------------------------------------------

GPIB_API void gpibsim_reset(void) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    resetLocked(s);
}
// Duplicate addresses are ignored. Neither the board's presence nor the pad range is checked.
GPIB_API void gpibsim_addListener(int board, int pad, int sad) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    if (!findDevice(s, board, pad, sad)) s.devices.push_back(Device(board, pad, sad));
}
// Does nothing if no listener exists at that address. Incoming text is stripped before lookup, so
// a request given with a trailing newline can never match.
GPIB_API void gpibsim_script(int board, int pad, int sad, const char* request, const char* reply) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    if (Device* d = findDevice(s, board, pad, sad)) d->scripts[request] = reply;
}
// For example, stb 0x10 becomes 0x50. The notify lets notifications and waits see the request
// promptly.
GPIB_API void gpibsim_assertSrq(int board, int pad, int sad, uint8_t stb) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    if (Device* d = findDevice(s, board, pad, sad)) {
        d->stb = stb | 0x40;
        d->srq = true;
    }
    s.cv.notify_all();
}
// srq stays false, so neither RQS nor SRQI appears. The only effect is the error-16 notices from
// the driver thread.
GPIB_API void gpibsim_stuckSrq(int board, int pad, int sad) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    if (Device* d = findDevice(s, board, pad, sad)) {
        d->stb = 0x40;
        d->stuck = true;
    }
    s.cv.notify_all();
}
// Returns -1 when no listener exists at that address.
GPIB_API int gpibsim_allSpollCount(int board, int pad, int sad) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    Device* d = findDevice(s, board, pad, sad);
    return d ? d->spolled : -1;
}
// Replaces any earlier injection for the same name, so times 0 cancels it.
GPIB_API void gpibsim_injectError(const char* function, int iberr, long count, int times) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    s.inject[function] = Injection{iberr, count, times};
}
GPIB_API void gpibsim_inflateReadCount(long extra) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    s.inflate = extra;
}
// All queued bytes are cleared even when size is smaller, so the surplus is lost. Returns -1 for a
// board number outside 0 to 99.
GPIB_API int gpibsim_takeCommands(int board, uint8_t* buffer, int size) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    if (board < 0 || board >= kBoards) return -1;
    auto& c = s.boards[board].commands;
    const int n = std::min<int>(size, static_cast<int>(c.size()));
    if (n > 0) std::memcpy(buffer, c.data(), static_cast<size_t>(n));
    c.clear();
    return n;
}
// ATN is left as it is. The notify makes the driver thread re-evaluate notifications.
GPIB_API void gpibsim_setBoardState(int board, int talker, int listener, int cic) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    if (board < 0 || board >= kBoards) return;
    s.boards[board].talker = talker != 0;
    s.boards[board].listener = listener != 0;
    s.boards[board].cic = cic != 0;
    s.cv.notify_all();
}
GPIB_API int gpibsim_renAsserted(int board) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    return board >= 0 && board < kBoards && s.boards[board].ren;
}
GPIB_API int gpibsim_ibeosCalls(void) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    return s.ibeosCalls;
}
GPIB_API void gpibsim_completeAsyncAtOnce(int on) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    s.asyncAtOnce = on != 0;
}
// A null name looks up the empty name, which no function counts.
GPIB_API int gpibsim_calls(const char* function) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.calls.find(function ? function : "");
    return it == s.calls.end() ? 0 : it->second;
}
// An absent board makes descriptor fail for its handle, so ibfindA, ibdev and the board routines
// fail with EDVR or EARG. Device handles already open on it keep working.
GPIB_API void gpibsim_setBoardPresent(int board, int present) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.m);
    if (board >= 0 && board < kBoards) s.boards[board].present = present != 0;
}

// ---- status --------------------------------------------------------------

GPIB_API int ThreadIbsta(void) { return t_sta; }
GPIB_API int ThreadIberr(void) { return t_err; }
// The long count is truncated to int.
GPIB_API int ThreadIbcnt(void) { return static_cast<int>(t_cnt); }
#ifndef QV_GPIB_LEGACY
// Reports whichever thread called last, unlike the Thread variants.
GPIB_API int Ibsta(void) { return sim().lastSta; }
GPIB_API int Iberr(void) { return sim().lastErr; }
GPIB_API int Ibcnt(void) { return static_cast<int>(sim().lastCnt); }
#else
// Sets the eos word, whose bit 0x400 and low byte readDevice uses to stop at the end-of-string
// character.
GPIB_API int ibeos(int ud, int v) {
    SIM_ENTER("ibeos");
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    ++s.ibeosCalls;
    d->eos = v;
    return finish(s, boardState(s, *d), 0, 0);
}
#endif

// ---- board and device functions ------------------------------------------

GPIB_API int ibfindA(const char* name) {
    // sscanf ignores trailing text, so "gpib1abc" yields board 1. The board number itself is the
    // handle, and absent boards fail.
    SIM_ENTER("ibfindA");
    int b = -1;
    if (name == nullptr || std::sscanf(name, "gpib%d", &b) != 1 || descriptor(s, b) == nullptr) {
        fail(s, EDVR, 0xE028002C);
        return -1;
    }
    finish(s, CMPL, 0, 0);
    return b;
}

// sad is taken in bus form: 0 for none, or 0x60 plus the number. A board number outside 0 to 99
// fails with EDVR. An absent board or a pad outside 0 to 30 fails with EARG.
GPIB_API int ibdev(int board, int pad, int sad, int tmo, int eot, int eos) {
    SIM_ENTER("ibdev");
    startOnce();
    if (descriptor(s, board) == nullptr || pad < 0 || pad > 30) {
        fail(s, board < 0 || board >= kBoards ? EDVR : EARG, 0xE028002C);
        return -1;
    }
    // Takes the lowest free slot from 128 upward and resets it, so no state from an earlier handle
    // survives. tmo is stored unchecked, and ibwait falls back to code 13 when it is outside 0 to
    // 17.
    for (int ud = kFirstDevice; ud < static_cast<int>(std::size(s.desc)); ++ud) {
        Descriptor& d = s.desc[ud];
        if (d.used) continue;
        d = Descriptor{};
        d.used = true;
        d.board = board;
        d.pad = pad;
        d.sad = sadFromField(sad);
        d.tmo = tmo;
        d.eot = eot;
        d.eos = eos;
        finish(s, CMPL, 0, 0);
        return ud;
    }
    // All 256 device slots are in use.
    fail(s, EDVR, 0xE1000054);
    return -1;
}

// v 0 frees a device slot, dropping any pending transfer and callback. Board handles are never
// taken offline, and a nonzero v changes nothing.
GPIB_API int ibonl(int ud, int v) {
    SIM_ENTER("ibonl");
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    if (v == 0 && ud >= kFirstDevice) *d = Descriptor{};
    return finish(s, CMPL, 0, 0);
}

// Option 1 gives the board's own address or the device's pad. Option 3 gives the configured
// timeout, or the ibdev value if never configured. Any other option gives its stored value or 0. A
// null value pointer on a valid handle fails with EARG.
GPIB_API int ibask(int ud, int option, int* value) {
    SIM_ENTER("ibask");
    Descriptor* d = descriptor(s, ud);
    if (!d || value == nullptr) return fail(s, d ? EARG : EDVR, 0xE0140004);
    switch (option) {
        case 1: *value = ud < kBoards ? s.boards[ud].ownPad : d->pad; break;
        case 3: *value = d->config.count(3) ? d->config[3] : d->tmo; break;
        default: *value = d->config.count(option) ? d->config[option] : 0; break;
    }
    return finish(s, boardState(s, *d), 0, 0);
}

// Option 3 also updates tmo, which ibwait uses. Option 0x0B on a board handle sets the board's REN
// flag. Every value is stored for ibask.
GPIB_API int ibconfig(int ud, int option, int value) {
    SIM_ENTER("ibconfig");
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
#ifdef QV_GPIB_LEGACY
    if (option == 0x25) return fail(s, ECAP);
#endif
    if (option == 0x0B && ud < kBoards) s.boards[ud].ren = value != 0;
    if (option == 3) d->tmo = value;
    d->config[option] = value;
    return finish(s, boardState(s, *d), 0, 0);
}

// Only options 0, 1, 10 and 11 are handled; any other fails with ECAP. Success reports status 0,
// not CMPL. ud is examined only by option 1.
GPIB_API int ibexpert(int ud, int option, void* in, void* out) {
    SIM_ENTER("ibexpert");
    switch (option) {
        case 0: return finish(s, 0, 0, 0);
        case 1:
            if (ud < 0 || ud >= kBoards || !s.boards[ud].present || out == nullptr) return fail(s, EARG);
            *static_cast<int*>(out) = 0x70;
            return finish(s, 0, 0, 0);
        case 10:
            if (out == nullptr) return fail(s, EARG);
            // out must hold kBoards ints, that is 100 of them.
            for (int b = 0; b < kBoards; ++b) static_cast<int*>(out)[b] = s.boards[b].present;
            return finish(s, 0, 0, 0);
        case 11:
            if (out == nullptr || in == nullptr) return fail(s, EARG);
            // out must hold 21 bytes. in is only checked for null.
            std::strcpy(static_cast<char*>(out), "Simulated GPIB board");
            return finish(s, 0, 0, 0);
        default: return fail(s, ECAP);
    }
}

GPIB_API int iblines(int ud, short* lines) {
    SIM_ENTER("iblines");
    Descriptor* d = descriptor(s, ud);
    if (!d || lines == nullptr) return fail(s, EDVR, 0xE0140004);
    *lines = static_cast<short>(0x0010 | 0x0002 | (s.boards[d->board].ren ? 0x1000 : 0));
    return finish(s, boardState(s, *d), 0, 0);
}

// sad is in bus form. The answer covers the handle's board whether ud is a board or a device
// handle.
GPIB_API int ibln(int ud, int pad, int sad, short* listen) {
    SIM_ENTER("ibln");
    Descriptor* d = descriptor(s, ud);
    if (!d || listen == nullptr) return fail(s, EDVR, 0xE0140004);
    *listen = findDevice(s, d->board, pad, sadFromField(sad)) != nullptr;
    return finish(s, boardState(s, *d), 0, 0);
}

// Board handles only; a device handle fails with EARG.
GPIB_API int ibsic(int ud) {
    SIM_ENTER("ibsic");
    Descriptor* d = descriptor(s, ud);
    if (!d || ud >= kBoards) return fail(s, d ? EARG : EDVR, 0xE0140004);
    s.boards[ud].cic = true;
    s.boards[ud].atn = true;
    return finish(s, boardState(s, *d), 0, 0);
}

// A transfer still in progress fails with EOIP. For example, with inflate 3, a 10-byte read
// reports ibcnt 13.
GPIB_API int ibrd(int ud, void* buf, long count) {
    SIM_ENTER("ibrd");
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    if (d->busy) return fail(s, EOIP);
    long got = 0;
    const int r = readDevice(s, *d, static_cast<char*>(buf), count, &got);
    // An empty device gives EABO plus TIMO, and no listener gives ENOL. The count is 0 either way.
    if (r & ERR) return fail(s, (r & TIMO) ? EABO : ENOL, got, r & TIMO);
    return finish(s, boardState(s, *d) | r, 0, got + s.inflate);
}

// The whole buffer reaches the device as one message, and count is reported unchanged.
GPIB_API int ibwrt(int ud, const void* buf, long count) {
    SIM_ENTER("ibwrt");
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    if (d->busy) return fail(s, EOIP);
    Device* dev = deviceOf(s, *d);
    if (!dev) return fail(s, ENOL);
    deviceReceives(*dev, std::string(static_cast<const char*>(buf), static_cast<size_t>(count)));
    return finish(s, boardState(s, *d), 0, count);
}

// Only one asynchronous transfer may run per board. Any busy handle on the same board, including
// this one, gives EOIP. With asyncAtOnce the transfer runs under the lock and its outcome is
// returned directly. Otherwise the status lacks CMPL, and the driver thread runs the transfer on
// its next pass.
static int startAsync(Sim& s, int ud, void* buf, long count, bool read) {
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    for (auto& other : s.desc)
        if (other.used && other.busy && other.board == d->board) return fail(s, EOIP);
    startOnce();
    d->busy = true;
    d->done = false;
    d->asyncBuf = static_cast<char*>(buf);
    d->asyncCount = count;
    d->asyncRead = read;
    d->asyncCnt = 0;
    if (s.asyncAtOnce) {
        runTransfer(s, *d);
        return finish(s, boardState(s, *d) | d->asyncSta, d->asyncErr, d->asyncCnt);
    }
    s.cv.notify_all();
    return finish(s, boardState(s, *d), 0, 0);
}

GPIB_API int ibrda(int ud, void* buf, long count) {
    SIM_ENTER("ibrda");
    return startAsync(s, ud, buf, count, true);
}

GPIB_API int ibwrta(int ud, const void* buf, long count) {
    SIM_ENTER("ibwrta");
    return startAsync(s, ud, const_cast<void*>(buf), count, false);
}

// Clearing busy before the driver thread reaches the transfer cancels it. The abort reports
// asyncCnt, which startAsync set to 0. outcomeDue is left unset, so a later mask-0 poll does not
// report the abort, though a CMPL wait does.
GPIB_API int ibstop(int ud) {
    SIM_ENTER("ibstop");
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    if (d->busy) {
        d->busy = false;
        d->done = true;
        d->asyncSta = ERR;
        d->asyncErr = EABO;
        return finish(s, boardState(s, *d) | ERR, EABO, d->asyncCnt);
    }
    return finish(s, boardState(s, *d), 0, 0);
}

GPIB_API int ibwait(int ud, int mask) {
    SIM_ENTER("ibwait");
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    // For example, code 11 gives 1000 ms, the default 13 gives 10000 ms, and codes 0 to 4 give 0,
    // which means no limit.
    const auto limit = std::chrono::milliseconds(kTimeouts[d->tmo >= 0 && d->tmo <= 17 ? d->tmo : 13]);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int sta = boardState(s, *d);
        // The call returns when the mask is 0 or any requested bit other than TIMO is present. The
        // condition is checked before the deadline, so a condition that is already true wins.
        if (mask == 0 || (sta & mask & ~TIMO)) {
            // A poll (mask 0) reports a finished transfer's outcome once, as a wait for CMPL does.
            if ((sta & CMPL) && ((mask & CMPL) || d->outcomeDue)) {
                d->outcomeDue = false;
                // A wait with CMPL in the mask reports the stored outcome every time, not just
                // once.
                return finish(s, sta | d->asyncSta, d->asyncErr, d->asyncCnt);
            }
            return finish(s, sta, 0, 0);
        }
        // Times out only if TIMO is in the mask and the limit is nonzero. Otherwise the call waits
        // until the condition holds.
        if ((mask & TIMO) && limit.count() != 0 && std::chrono::steady_clock::now() >= until)
            return finish(s, sta | TIMO, 0, 0);
        // wait_for releases the lock, so the driver thread and other calls can proceed. The status
        // is re-evaluated every 5 ms or on notify.
        s.cv.wait_for(lk, std::chrono::milliseconds(5));
    }
}

// A null callback sets the mask to 0, and a mask of 0 drops the callback, so either one disarms
// notifications. The notify wakes the driver thread to check the new mask.
GPIB_API int ibnotify(int ud, int mask, Callback cb, void* ref) {
    SIM_ENTER("ibnotify");
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    startOnce();
    d->notifyMask = cb ? mask : 0;
    d->cb = mask ? cb : nullptr;
    d->ref = ref;
    s.cv.notify_all();
    return finish(s, boardState(s, *d), 0, 0);
}

// Clears srq, so RQS and SRQI stop. After gpibsim_assertSrq with 0x10, the first poll reads 0x50
// and a second reads 0x10. stuck is not cleared. A board handle gets EABO with TIMO.
GPIB_API int ibrsp(int ud, char* spr) {
    SIM_ENTER("ibrsp");
    Descriptor* d = descriptor(s, ud);
    if (!d || spr == nullptr) return fail(s, EDVR, 0xE0140004);
    Device* dev = deviceOf(s, *d);
    if (!dev) return fail(s, EABO, 0, TIMO);
    *spr = static_cast<char>(dev->srq ? dev->stb : (dev->stb & ~0x40));
    dev->srq = false;
    return finish(s, boardState(s, *d), 0, 1);
}

// Shared by ibtrg and ibclr. It checks the handle and the listener and changes no device state.
static int deviceAction(Sim& s, int ud) {
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    if (!deviceOf(s, *d)) return fail(s, ENOL);
    return finish(s, boardState(s, *d), 0, 0);
}

GPIB_API int ibtrg(int ud) {
    SIM_ENTER("ibtrg");
    return deviceAction(s, ud);
}
GPIB_API int ibclr(int ud) {
    SIM_ENTER("ibclr");
    const int sta = deviceAction(s, ud);
    // The repeated lookup runs under the same lock, so it finds the device deviceAction checked.
    // Only the pending output is dropped; srq and stb stay.
    if (!(sta & ERR)) deviceOf(s, *descriptor(s, ud))->output.clear();
    return sta;
}
// Reports status only; the board's lockout flag is untouched.
GPIB_API int ibloc(int ud) {
    SIM_ENTER("ibloc");
    Descriptor* d = descriptor(s, ud);
    return d ? finish(s, boardState(s, *d), 0, 0) : fail(s, EDVR, 0xE0140004);
}

GPIB_API int iblck(int ud, int, unsigned, void*) {
    SIM_ENTER("iblck");
    Descriptor* d = descriptor(s, ud);
    return d ? finish(s, boardState(s, *d), 0, 0) : fail(s, EDVR, 0xE0140004);
}

// Board handles only. The call fails with ECIC once the board has lost control through ibpct,
// PassControl or gpibsim_setBoardState.
GPIB_API int ibcmd(int ud, const void* buf, long count) {
    SIM_ENTER("ibcmd");
    Descriptor* d = descriptor(s, ud);
    if (!d || ud >= kBoards) return fail(s, d ? EARG : EDVR, 0xE0140004);
    if (!s.boards[ud].cic) return fail(s, ECIC);
    auto* p = static_cast<const uint8_t*>(buf);
    s.boards[ud].commands.insert(s.boards[ud].commands.end(), p, p + count);
    s.boards[ud].atn = true;
    return finish(s, boardState(s, *d), 0, count);
}

// Device handles get EDVR here, whereas ibcmd gives them EARG.
GPIB_API int ibgts(int ud, int) {
    SIM_ENTER("ibgts");
    Descriptor* d = descriptor(s, ud);
    if (!d || ud >= kBoards) return fail(s, EDVR, 0xE0140004);
    s.boards[ud].atn = false;
    return finish(s, boardState(s, *d), 0, 0);
}

GPIB_API int ibcac(int ud, int) {
    SIM_ENTER("ibcac");
    Descriptor* d = descriptor(s, ud);
    if (!d || ud >= kBoards) return fail(s, EDVR, 0xE0140004);
    if (!s.boards[ud].cic) return fail(s, ECIC);
    s.boards[ud].atn = true;
    return finish(s, boardState(s, *d), 0, 0);
}

// ---- multi-device routines -----------------------------------------------

GPIB_API void FindLstn(int board, const short* list, short* results, int limit) {
    // Each list entry is compared as a plain pad, so an entry with a secondary byte matches
    // nothing. Every listener at a matching pad is added, e.g. 0:9:3 as 9 | 0x63 << 8 = 0x6309.
    // Finding more than limit fails with error 20 and count limit.
    SIM_ENTER_VOID("FindLstn");
    if (descriptor(s, board) == nullptr || list == nullptr || results == nullptr) {
        fail(s, EDVR, 0xE0140004);
        return;
    }
    int n = 0;
    for (const short* a = list; *a != static_cast<short>(0xFFFF); ++a) {
        for (auto& d : s.devices) {
            if (d.board != board || d.pad != *a) continue;
            if (n >= limit) {
                fail(s, 20, n);
                return;
            }
            results[n++] = static_cast<short>(d.pad | (sadField(d.sad) << 8));
        }
    }
    finish(s, CMPL, 0, n);
}

// Each entry holds the pad in its low byte and the bus-form secondary in its high byte. Every
// entry counts toward the total, known or not. Polling clears srq and stuck but keeps stb, so a
// later ibrsp sees it masked. results may be null.
GPIB_API void AllSpoll(int board, const short* list, short* results) {
    SIM_ENTER_VOID("AllSpoll");
    if (descriptor(s, board) == nullptr || list == nullptr) {
        fail(s, EDVR, 0xE0140004);
        return;
    }
    int n = 0;
    for (const short* a = list; *a != static_cast<short>(0xFFFF); ++a, ++n) {
        const int pad = *a & 0xFF;
        const int sad = sadFromField((*a >> 8) & 0xFF);
        Device* d = findDevice(s, board, pad, sad);
        if (results) results[n] = d ? d->stb : 0;
        if (d) {
            ++d->spolled;
            d->srq = d->stuck = false;
        }
    }
    finish(s, CMPL, 0, n);
}

// ---- the functions the carriol does not call -----------------------------

namespace {

// A null string gives an empty result, and each non-ASCII character becomes '?'.
std::string narrow(const wchar_t* w) {
    std::string out;
    for (; w && *w; ++w) out += *w < 0x80 ? static_cast<char>(*w) : '?';
    return out;
}

// Uses the same address word as AllSpoll. A value of -1 resolves to pad 255, which ibdev never
// accepts.
Device* addressed(Sim& s, int board, short addr) {
    return findDevice(s, board, addr & 0xFF, sadFromField((addr >> 8) & 0xFF));
}

// Board of a multi-device routine; fails the call when it is not there.
bool boardOk(Sim& s, int board) {
    if (board >= 0 && board < kBoards && descriptor(s, board) != nullptr) return true;
    fail(s, EDVR, 0xE0140004);
    return false;
}

// Only valid after boardOk has passed for the same board.
int boardDone(Sim& s, int board, long count) { return finish(s, boardState(s, *descriptor(s, board)), 0, count); }

// Writes all pending device output to the file, truncating it, then clears the output and reports
// END with the byte count. If opening or writing fails, the call returns error 12 and the output
// stays.
int readFile(Sim& s, int ud, const std::string& path) {
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    Device* dev = deviceOf(s, *d);
    if (!dev) return fail(s, ENOL);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail(s, 12 /* EFSO */);
    const long n = static_cast<long>(dev->output.size());
    const bool ok = std::fwrite(dev->output.data(), 1, dev->output.size(), f) == dev->output.size();
    std::fclose(f);
    if (!ok) return fail(s, 12);
    dev->output.clear();
    return finish(s, boardState(s, *d) | END, 0, n);
}

// The whole file is delivered as one message, so script matching sees its entire contents minus
// trailing CR and LF.
int writeFile(Sim& s, int ud, const std::string& path) {
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    Device* dev = deviceOf(s, *d);
    if (!dev) return fail(s, ENOL);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(s, 12);
    std::string text;
    char chunk[256];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
    deviceReceives(*dev, text);
    return finish(s, boardState(s, *d), 0, static_cast<long>(text.size()));
}

}  // namespace

// Counts itself under its own lock and releases it before calling ibcmd, which takes s.m again.
// The call therefore also counts as ibcmd and is subject to ibcmd's injections, not its own.
GPIB_API int ibcmda(int ud, const void* buf, long count) {
    {
        Sim& s = sim();
        std::lock_guard<std::mutex> g(s.m);
        ++s.calls["ibcmda"];
    }
    return ibcmd(ud, buf, count);  // the bytes are on the bus before it returns
}

GPIB_API int ibfindW(const wchar_t* name) {
    SIM_ENTER("ibfindW");
    int b = -1;
    const std::string n = narrow(name);
    if (std::sscanf(n.c_str(), "gpib%d", &b) != 1 || descriptor(s, b) == nullptr) {
        fail(s, EDVR, 0xE028002C);
        return -1;
    }
    finish(s, CMPL, 0, 0);
    return b;
}

// Requires a listener. The board then fails ibcmd and ibcac with ECIC until ibsic, SendIFC or
// gpibsim_setBoardState restores control.
GPIB_API int ibpct(int ud) {
    SIM_ENTER("ibpct");
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    if (!deviceOf(s, *d)) return fail(s, ENOL);
    s.boards[d->board].cic = false;
    return finish(s, boardState(s, *d), 0, 0);
}

GPIB_API int ibppc(int ud, int v) {
    SIM_ENTER("ibppc");
    Descriptor* d = descriptor(s, ud);
    if (!d) return fail(s, EDVR, 0xE0140004);
    // The first call reports 0, since operator[] inserts a zero. The board's ppoll mask is not
    // affected.
    const int old = d->config[0x10];  // the previous configuration, as ibcnt/iberr of the real driver
    d->config[0x10] = v;
    return finish(s, boardState(s, *d), 0, old);
}

GPIB_API int ibrdfA(int ud, const char* path) {
    SIM_ENTER("ibrdfA");
    return readFile(s, ud, path ? path : "");
}
GPIB_API int ibrdfW(int ud, const wchar_t* path) {
    SIM_ENTER("ibrdfW");
    return readFile(s, ud, narrow(path));
}

GPIB_API int ibrpp(int ud, char* ppr) {
    SIM_ENTER("ibrpp");
    Descriptor* d = descriptor(s, ud);
    if (!d || ppr == nullptr) return fail(s, d ? EARG : EDVR, 0xE0140004);
    *ppr = static_cast<char>(s.boards[d->board].ppoll);
    return finish(s, boardState(s, *d), 0, 0);
}

GPIB_API int ibwrtfA(int ud, const char* path) {
    SIM_ENTER("ibwrtfA");
    return writeFile(s, ud, path ? path : "");
}
GPIB_API int ibwrtfW(int ud, const wchar_t* path) {
    SIM_ENTER("ibwrtfW");
    return writeFile(s, ud, narrow(path));
}

// An unknown address is ignored, and the call still succeeds.
GPIB_API void DevClear(int board, short addr) {
    SIM_ENTER_VOID("DevClear");
    if (!boardOk(s, board)) return;
    if (Device* d = addressed(s, board, addr)) d->output.clear();
    boardDone(s, board, 0);
}

GPIB_API void DevClearList(int board, const short* list) {
    SIM_ENTER_VOID("DevClearList");
    if (!boardOk(s, board)) return;
    for (const short* a = list; a && *a != static_cast<short>(0xFFFF); ++a)
        if (Device* d = addressed(s, board, *a)) d->output.clear();
    boardDone(s, board, 0);
}

// The address list is ignored, and REN is left set.
GPIB_API void EnableLocal(int board, const short*) {
    SIM_ENTER_VOID("EnableLocal");
    if (!boardOk(s, board)) return;
    s.boards[board].llo = false;
    boardDone(s, board, 0);
}

GPIB_API void EnableRemote(int board, const short*) {
    SIM_ENTER_VOID("EnableRemote");
    if (!boardOk(s, board)) return;
    s.boards[board].ren = true;
    boardDone(s, board, 0);
}

// The first device of the list requesting service: its status byte, its index in the count.
GPIB_API void FindRQS(int board, const short* list, short* status) {
    // The count is the zero-based index of the first requesting device. With list {5, 9, 0xFFFF}
    // and device 9 requesting, status gets its stb and the count is 1. If none requests, the call
    // fails with error 15 and the count is the list length.
    SIM_ENTER_VOID("FindRQS");
    if (!boardOk(s, board)) return;
    long i = 0;
    for (const short* a = list; a && *a != static_cast<short>(0xFFFF); ++a, ++i) {
        Device* d = addressed(s, board, *a);
        if (d && d->srq) {
            if (status) *status = d->stb;
            d->srq = false;
            boardDone(s, board, i);
            return;
        }
    }
    fail(s, 15 /* ETAB */, i);
}

GPIB_API void PPoll(int board, short* result) {
    SIM_ENTER_VOID("PPoll");
    if (!boardOk(s, board)) return;
    if (result) *result = static_cast<short>(s.boards[board].ppoll);
    boardDone(s, board, 0);
}

GPIB_API void PPollConfig(int board, short, int line, int sense) {
    SIM_ENTER_VOID("PPollConfig");
    if (!boardOk(s, board)) return;
    if (line < 1 || line > 8) {
        fail(s, EARG);
        return;
    }
    if (sense) s.boards[board].ppoll |= 1 << (line - 1);
    boardDone(s, board, 0);
}

GPIB_API void PPollUnconfig(int board, const short*) {
    SIM_ENTER_VOID("PPollUnconfig");
    if (!boardOk(s, board)) return;
    s.boards[board].ppoll = 0;
    boardDone(s, board, 0);
}

// Requires a listener at addr, then the board stops being controller-in-charge.
GPIB_API void PassControl(int board, short addr) {
    SIM_ENTER_VOID("PassControl");
    if (!boardOk(s, board)) return;
    if (!addressed(s, board, addr)) {
        fail(s, ENOL);
        return;
    }
    s.boards[board].cic = false;
    boardDone(s, board, 0);
}

namespace {
// Reads from the device at `addr` (-1: the addressed talker) into buf.
void receiveFrom(Sim& s, int board, short addr, void* buf, long count) {
    // Unlike readDevice, there is no end-of-string handling. An empty output returns 0 bytes with
    // END instead of a timeout.
    if (!boardOk(s, board)) return;
    Device* d = addressed(s, board, addr < 0 ? s.boards[board].addressedTalker : addr);
    if (!d || buf == nullptr) {
        fail(s, d ? EARG : ENOL);
        return;
    }
    const long n = std::min<long>(count, static_cast<long>(d->output.size()));
    std::memcpy(buf, d->output.data(), static_cast<size_t>(n));
    d->output.erase(0, static_cast<size_t>(n));
    finish(s, boardState(s, *descriptor(s, board)) | (d->output.empty() ? END : 0), 0, n);
}

// A null list sends to `one` only; otherwise the 0xFFFF-terminated list is used and `one` is
// ignored. The first unknown address fails with ENOL after earlier devices already got the text. A
// null buf sends empty text but still reports count.
void sendTo(Sim& s, int board, const short* list, short one, const void* buf, long count) {
    if (!boardOk(s, board)) return;
    std::vector<short> to = list ? std::vector<short>() : std::vector<short>{one};
    for (const short* a = list; a && *a != static_cast<short>(0xFFFF); ++a) to.push_back(*a);
    const std::string text(static_cast<const char*>(buf), buf ? static_cast<size_t>(count) : 0);
    for (short a : to) {
        Device* d = addressed(s, board, a);
        if (!d) {
            fail(s, ENOL);
            return;
        }
        deviceReceives(*d, text);
    }
    boardDone(s, board, count);
}
}  // namespace

// Reads from the talker set by ReceiveSetup. Without one, the call fails with ENOL.
GPIB_API void RcvRespMsg(int board, void* buf, long count, int) {
    SIM_ENTER_VOID("RcvRespMsg");
    receiveFrom(s, board, -1, buf, count);
}

// Behaves like ibrsp, with srq cleared and bit 0x40 shown only while it was set.
GPIB_API void ReadStatusByte(int board, short addr, short* result) {
    SIM_ENTER_VOID("ReadStatusByte");
    if (!boardOk(s, board)) return;
    Device* d = addressed(s, board, addr);
    if (!d) {
        fail(s, EABO, 0, TIMO);
        return;
    }
    if (result) *result = d->srq ? d->stb : (d->stb & ~0x40);
    d->srq = false;
    boardDone(s, board, 1);
}

GPIB_API void Receive(int board, short addr, void* buf, long count, int) {
    SIM_ENTER_VOID("Receive");
    receiveFrom(s, board, addr, buf, count);
}

// The address is stored unchecked until a later RcvRespMsg uses it.
GPIB_API void ReceiveSetup(int board, short addr) {
    SIM_ENTER_VOID("ReceiveSetup");
    if (!boardOk(s, board)) return;
    s.boards[board].addressedTalker = addr;
    boardDone(s, board, 0);
}

// Empties the pending output of each listed device and sets REN; the lockout flag is untouched.
GPIB_API void ResetSys(int board, const short* list) {
    SIM_ENTER_VOID("ResetSys");
    if (!boardOk(s, board)) return;
    for (const short* a = list; a && *a != static_cast<short>(0xFFFF); ++a)
        if (Device* d = addressed(s, board, *a)) d->output.clear();
    s.boards[board].ren = true;
    boardDone(s, board, 0);
}

GPIB_API void Send(int board, short addr, const void* buf, long count, int) {
    SIM_ENTER_VOID("Send");
    sendTo(s, board, nullptr, addr, buf, count);
}

// Unlike ibcmd, there is no controller check and ATN is left alone.
GPIB_API void SendCmds(int board, const void* cmds, long count) {
    SIM_ENTER_VOID("SendCmds");
    if (!boardOk(s, board)) return;
    auto* p = static_cast<const uint8_t*>(cmds);
    if (p) s.boards[board].commands.insert(s.boards[board].commands.end(), p, p + count);
    boardDone(s, board, count);
}

GPIB_API void SendDataBytes(int board, const void* buf, long count, int) {
    SIM_ENTER_VOID("SendDataBytes");
    if (!boardOk(s, board)) return;
    // Without a prior SendSetup the list is empty, so nothing is delivered, yet count is still
    // reported.
    std::vector<short> to = s.boards[board].listeners;
    to.push_back(static_cast<short>(0xFFFF));
    sendTo(s, board, to.data(), 0, buf, count);
}

// Restores controller-in-charge; ATN is left as it is.
GPIB_API void SendIFC(int board) {
    SIM_ENTER_VOID("SendIFC");
    if (!boardOk(s, board)) return;
    s.boards[board].cic = true;
    boardDone(s, board, 0);
}

GPIB_API void SendLLO(int board) {
    SIM_ENTER_VOID("SendLLO");
    if (!boardOk(s, board)) return;
    s.boards[board].llo = true;
    boardDone(s, board, 0);
}

GPIB_API void SendList(int board, const short* list, const void* buf, long count, int) {
    SIM_ENTER_VOID("SendList");
    // A null list becomes an empty terminated list, which lives until the call returns, so nothing
    // is sent and the call succeeds.
    sendTo(s, board, list ? list : std::vector<short>{static_cast<short>(0xFFFF)}.data(), 0, buf, count);
}

GPIB_API void SendSetup(int board, const short* list) {
    SIM_ENTER_VOID("SendSetup");
    if (!boardOk(s, board)) return;
    s.boards[board].listeners.clear();
    // Replaces the listener list used by SendDataBytes.
    for (const short* a = list; a && *a != static_cast<short>(0xFFFF); ++a) s.boards[board].listeners.push_back(*a);
    boardDone(s, board, 0);
}

GPIB_API void SetRWLS(int board, const short*) {
    SIM_ENTER_VOID("SetRWLS");
    if (!boardOk(s, board)) return;
    s.boards[board].ren = true;
    s.boards[board].llo = true;
    boardDone(s, board, 0);
}

GPIB_API void TestSRQ(int board, short* result) {
    SIM_ENTER_VOID("TestSRQ");
    if (!boardOk(s, board)) return;
    // Reports the current SRQ line without waiting.
    if (result) *result = (boardState(s, *descriptor(s, board)) & SRQI) != 0;
    boardDone(s, board, 0);
}

// Every device passes its self-test (result 0).
GPIB_API void TestSys(int board, const short* list, short* results) {
    // results may be null, and the reported count is always 0.
    SIM_ENTER_VOID("TestSys");
    if (!boardOk(s, board)) return;
    long n = 0;
    for (const short* a = list; a && *a != static_cast<short>(0xFFFF); ++a, ++n)
        if (results) results[n] = 0;
    boardDone(s, board, 0);
}

GPIB_API void Trigger(int board, short addr) {
    SIM_ENTER_VOID("Trigger");
    if (!boardOk(s, board)) return;
    if (!addressed(s, board, addr)) {
        fail(s, ENOL);
        return;
    }
    boardDone(s, board, 0);
}

GPIB_API void TriggerList(int board, const short* list) {
    SIM_ENTER_VOID("TriggerList");
    // The list is not examined, so the call succeeds for any present board.
    if (!boardOk(s, board)) return;
    boardDone(s, board, 0);
    (void)list;
}

// Waits for SRQ within the board's time-out; the result tells whether it came.
GPIB_API void WaitSRQ(int board, short* result) {
    SIM_ENTER_VOID("WaitSRQ");
    if (!boardOk(s, board)) return;
    // Uses the board handle's tmo, 13 by default, which ibconfig option 3 on the board handle
    // changes. Unlike ibwait, a zero limit checks once without waiting.
    Descriptor& d = *descriptor(s, board);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeouts[d.tmo >= 0 && d.tmo <= 17 ? d.tmo : 13]);
    while (!(boardState(s, d) & SRQI) && std::chrono::steady_clock::now() < until)
        s.cv.wait_for(lk, std::chrono::milliseconds(5));
    const bool srq = (boardState(s, d) & SRQI) != 0;
    if (result) *result = srq;
    // A missing SRQ adds TIMO but not ERR.
    finish(s, boardState(s, d) | (srq ? 0 : TIMO), 0, 0);
}
