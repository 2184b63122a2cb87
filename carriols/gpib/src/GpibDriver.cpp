// Binding of the GPIB driver library by name: the bundle is loaded on the
// first call of any wrapper and each function resolved on its own first call.
#include "GpibDriver.h"

#include <qv/platform/cf/bundle.h>

#include <atomic>
#include <mutex>

namespace gpibdrv {

// Process-wide copies of the driver's last status, error and count. afterCall rewrites them after
// each wrapped call, and setShellError rewrites them when there is no driver or no such function.
// LoadFunction sets g_CompatMode to 2 when QV4882 is bound, 1 for QV488 and 0 when neither loads.
int ibsta = 0, iberr = 0, ibcnt = 0;
long ibcntl = 0;
int g_CompatMode = 0;

namespace {

// Published with release ordering only after a bundle has loaded and g_CompatMode is set. Null
// means nothing is loaded yet, loading failed, or ReleaseDriver has run.
std::atomic<qvcfBundleRef> Gpib32Lib{nullptr};
// Set only when neither bundle loads, so Ibsta, Iberr and Ibcnt answer the globals that
// setShellError wrote. The next successful wrapped call clears it in afterCall.
std::atomic<int> g_UseShellStatus{0};
std::mutex g_loadLock;  // one bundle load at a time
using StatusFn = int (*)();
// Filled only by loadBundle with accessors true, which is the QV4882 path, and read only while
// g_CompatMode is 2.
std::atomic<StatusFn> IBSTA_FPtr{nullptr}, IBERR_FPtr{nullptr}, IBCNT_FPtr{nullptr};

// The answer for a missing driver or function: the ERR status bit alone, with error and counts
// zero.
void setShellError() {
    ibsta = ERR;
    iberr = 0;
    ibcnt = 0;
    ibcntl = 0;
}

// The driver bundle at `path`; with `accessors`, only when it has Ibsta,
// Iberr and Ibcnt (the current driver's status accessors).
qvcfBundleRef loadBundle(const char* path, bool accessors) {
    // Creates the bundle and loads its code, releasing it on any failure so that a rejected
    // candidate keeps no reference.
    qvcfBundleRef b = qvcfBundleCreate(path);
    if (b == nullptr) return nullptr;
    if (!qvcfBundleLoadExecutable(b)) {
        qvcfBundleRelease(b);
        return nullptr;
    }
    // All three accessors must resolve; otherwise this bundle is dropped and LoadFunction tries
    // the legacy one.
    if (accessors) {
        auto sta = reinterpret_cast<StatusFn>(qvcfBundleGetFunctionPointerForName(b, "Ibsta"));
        auto err = reinterpret_cast<StatusFn>(qvcfBundleGetFunctionPointerForName(b, "Iberr"));
        auto cnt = reinterpret_cast<StatusFn>(qvcfBundleGetFunctionPointerForName(b, "Ibcnt"));
        if (!sta || !err || !cnt) {
            qvcfBundleRelease(b);
            return nullptr;
        }
        IBSTA_FPtr = sta;
        IBERR_FPtr = err;
        IBCNT_FPtr = cnt;
    }
    return b;
}

// Caches the first non-null lookup in the caller's own slot. A failed lookup stores null, so the
// next call asks LoadFunction again, and that also retries the bundle load.
template <typename F>
F resolve(std::atomic<void*>& slot, const char* name) {
    void* p = slot.load(std::memory_order_acquire);
    if (p == nullptr) {
        p = LoadFunction(name);
        slot.store(p, std::memory_order_release);
    }
    return reinterpret_cast<F>(p);
}

// Slots for the per-thread status accessors, filled lazily by threadValue.
std::atomic<void*> THREADIBSTA_FPtr{nullptr}, THREADIBERR_FPtr{nullptr}, THREADIBCNT_FPtr{nullptr};

// Returns `fallback` when no bundle is loaded or it lacks `name`, and caches nothing in that case.
// For example, if QV488 has no ThreadIbsta, afterCall leaves ibsta as it was.
int threadValue(std::atomic<void*>& slot, const char* name, int fallback) {
    // Resolved without LoadFunction's error marking once the bundle is in.
    void* p = slot.load(std::memory_order_acquire);
    if (p == nullptr) {
        qvcfBundleRef b = Gpib32Lib.load();
        if (b == nullptr) return fallback;
        p = qvcfBundleGetFunctionPointerForName(b, name);
        if (p == nullptr) return fallback;
        slot.store(p, std::memory_order_release);
    }
    return reinterpret_cast<StatusFn>(p)();
}

// Copies the driver's status into the process-wide variables after a call.
void afterCall() {
    // A successful call ends shell-status mode, so the getters below read the driver again.
    g_UseShellStatus = 0;
    // QV4882 is read through the accessors that loadBundle checked. Otherwise the per-thread
    // accessors are used, with each global standing as its own fallback.
    if (g_CompatMode == 2) {
        ibsta = IBSTA_FPtr.load()();
        iberr = IBERR_FPtr.load()();
        ibcnt = IBCNT_FPtr.load()();
    } else {
        ibsta = threadValue(THREADIBSTA_FPtr, "ThreadIbsta", ibsta);
        iberr = threadValue(THREADIBERR_FPtr, "ThreadIberr", iberr);
        ibcnt = threadValue(THREADIBCNT_FPtr, "ThreadIbcnt", ibcnt);
    }
    // ibcntl always mirrors ibcnt here; the driver's long count is not read separately.
    ibcntl = ibcnt;
}

}  // namespace

// Double-checked load: the lock-free fast path takes the published bundle, and only threads that
// find it null serialize on g_loadLock and check again.
void* LoadFunction(const char* name) {
    qvcfBundleRef b = Gpib32Lib.load(std::memory_order_acquire);
    if (b == nullptr) {
        std::lock_guard<std::mutex> g(g_loadLock);
        b = Gpib32Lib.load();
        if (b == nullptr) {
            // QV4882 is preferred and must carry the status accessors; QV488 is accepted without
            // them.
            if ((b = loadBundle("/Library/Frameworks/QV4882.framework", true)) != nullptr) {
                g_CompatMode = 2;
            } else if ((b = loadBundle("/Library/Frameworks/QV488.framework", false)) != nullptr) {
                g_CompatMode = 1;
            } else {
                // Gpib32Lib stays null here, so every later wrapper call tries both bundles again.
                setShellError();
                g_CompatMode = 0;
                g_UseShellStatus = 1;
                return nullptr;
            }
            // Stored after g_CompatMode so that any thread seeing the bundle through the acquire
            // load also sees the mode.
            Gpib32Lib.store(b, std::memory_order_release);
        }
    }
    // A missing symbol sets the shell error but not g_UseShellStatus, so the getters keep reading
    // the driver.
    void* f = qvcfBundleGetFunctionPointerForName(b, name);
    if (f == nullptr) setShellError();
    return f;
}

// Clears the handle under the load lock so that a later LoadFunction loads afresh. Function
// pointers already cached in the wrappers' slots are not cleared.
void ReleaseDriver() {
    std::lock_guard<std::mutex> g(g_loadLock);
    qvcfBundleRelease(Gpib32Lib.exchange(nullptr));
}

// Loads the driver if needed; true when the bound bundle exports ibask.
bool qv4882_IsDriverPresent() {
    static std::atomic<void*> fp{nullptr};
    return resolve<void*>(fp, "ibask") != nullptr;
}

// Shell status wins, then the QV4882 accessor; otherwise the per-thread value, falling back to the
// global. Iberr and Ibcnt follow the same order.
int Ibsta() {
    if (g_UseShellStatus) return ibsta;
    if (g_CompatMode == 2) return IBSTA_FPtr.load()();
    return threadValue(THREADIBSTA_FPtr, "ThreadIbsta", ibsta);
}
int Iberr() {
    if (g_UseShellStatus) return iberr;
    if (g_CompatMode == 2) return IBERR_FPtr.load()();
    return threadValue(THREADIBERR_FPtr, "ThreadIberr", iberr);
}
int Ibcnt() {
    if (g_UseShellStatus) return ibcnt;
    if (g_CompatMode == 2) return IBCNT_FPtr.load()();
    return threadValue(THREADIBCNT_FPtr, "ThreadIbcnt", ibcnt);
}
// These skip the shell-status check and go straight to the per-thread accessor, or to the global
// when it is absent.
int ThreadIbsta() { return threadValue(THREADIBSTA_FPtr, "ThreadIbsta", ibsta); }
int ThreadIberr() { return threadValue(THREADIBERR_FPtr, "ThreadIberr", iberr); }
int ThreadIbcnt() { return threadValue(THREADIBCNT_FPtr, "ThreadIbcnt", ibcnt); }

// A wrapper returning the driver's status word (or `absent` without driver).
#define QV_GPIB_WRAP(name, absent, params, args)                  \
    int name params {                                             \
        static std::atomic<void*> fp{nullptr};                    \
        using Fn = int(*) params;                                 \
        Fn f = resolve<Fn>(fp, #name);                            \
        if (f == nullptr) return absent;                          \
        const int r = f args;                                     \
        afterCall();                                              \
        return r;                                                 \
    }
// The void form returns silently without a driver; callers then learn the outcome from ThreadIbsta
// and ThreadIbcnt, which afterCall or setShellError have updated.
#define QV_GPIB_WRAP_VOID(name, params, args)                     \
    void name params {                                            \
        static std::atomic<void*> fp{nullptr};                    \
        using Fn = void(*) params;                                \
        Fn f = resolve<Fn>(fp, #name);                            \
        if (f == nullptr) return;                                 \
        f args;                                                   \
        afterCall();                                              \
    }

// Each wrapper owns a static slot, so every name is resolved once. When absent, status-returning
// wrappers answer ibsta, which setShellError left as ERR; descriptor-returning ones answer -1.
QV_GPIB_WRAP(ibask, ibsta, (int ud, int option, int* value), (ud, option, value))
QV_GPIB_WRAP(ibcac, ibsta, (int ud, int v), (ud, v))
QV_GPIB_WRAP(ibclr, ibsta, (int ud), (ud))
QV_GPIB_WRAP(ibcmd, ibsta, (int ud, const void* buf, long count), (ud, buf, count))
QV_GPIB_WRAP(ibdev, -1, (int board, int pad, int sad, int tmo, int eot, int eos), (board, pad, sad, tmo, eot, eos))
QV_GPIB_WRAP(ibexpert, -1, (int ud, int option, void* in, void* out), (ud, option, in, out))
QV_GPIB_WRAP(ibfindA, -1, (const char* name), (name))
QV_GPIB_WRAP(ibgts, ibsta, (int ud, int v), (ud, v))
QV_GPIB_WRAP(iblck, ibsta, (int ud, int v, unsigned timeout, void* reserved), (ud, v, timeout, reserved))
QV_GPIB_WRAP(iblines, ibsta, (int ud, short* lines), (ud, lines))
QV_GPIB_WRAP(ibln, ibsta, (int ud, int pad, int sad, short* listen), (ud, pad, sad, listen))
QV_GPIB_WRAP(ibloc, ibsta, (int ud), (ud))
QV_GPIB_WRAP(ibnotify, ibsta, (int ud, int mask, NotifyCallback callback, void* ref), (ud, mask, callback, ref))
QV_GPIB_WRAP(ibonl, ibsta, (int ud, int v), (ud, v))
QV_GPIB_WRAP(ibrd, ibsta, (int ud, void* buf, long count), (ud, buf, count))
QV_GPIB_WRAP(ibrda, ibsta, (int ud, void* buf, long count), (ud, buf, count))
QV_GPIB_WRAP(ibrsp, ibsta, (int ud, char* spr), (ud, spr))
QV_GPIB_WRAP(ibsic, ibsta, (int ud), (ud))
QV_GPIB_WRAP(ibstop, ibsta, (int ud), (ud))
QV_GPIB_WRAP(ibtrg, ibsta, (int ud), (ud))
QV_GPIB_WRAP(ibwait, ibsta, (int ud, int mask), (ud, mask))
QV_GPIB_WRAP(ibwrt, ibsta, (int ud, const void* buf, long count), (ud, buf, count))
QV_GPIB_WRAP(ibwrta, ibsta, (int ud, const void* buf, long count), (ud, buf, count))
QV_GPIB_WRAP_VOID(FindLstn, (int board, const short* list, short* results, int limit), (board, list, results, limit))
QV_GPIB_WRAP_VOID(AllSpoll, (int board, const short* list, short* results), (board, list, results))
QV_GPIB_WRAP(ibcmda, ibsta, (int ud, const void* buf, long count), (ud, buf, count))
QV_GPIB_WRAP(ibfindW, -1, (const wchar_t* name), (name))
QV_GPIB_WRAP(ibpct, ibsta, (int ud), (ud))
QV_GPIB_WRAP(ibppc, ibsta, (int ud, int v), (ud, v))
QV_GPIB_WRAP(ibrdfA, ibsta, (int ud, const char* path), (ud, path))
QV_GPIB_WRAP(ibrdfW, ibsta, (int ud, const wchar_t* path), (ud, path))
QV_GPIB_WRAP(ibrpp, ibsta, (int ud, char* ppr), (ud, ppr))
QV_GPIB_WRAP(ibwrtfA, ibsta, (int ud, const char* path), (ud, path))
QV_GPIB_WRAP(ibwrtfW, ibsta, (int ud, const wchar_t* path), (ud, path))
QV_GPIB_WRAP_VOID(DevClear, (int board, short addr), (board, addr))
QV_GPIB_WRAP_VOID(DevClearList, (int board, const short* list), (board, list))
QV_GPIB_WRAP_VOID(EnableLocal, (int board, const short* list), (board, list))
QV_GPIB_WRAP_VOID(EnableRemote, (int board, const short* list), (board, list))
QV_GPIB_WRAP_VOID(FindRQS, (int board, const short* list, short* status), (board, list, status))
QV_GPIB_WRAP_VOID(PPoll, (int board, short* result), (board, result))
QV_GPIB_WRAP_VOID(PPollConfig, (int board, short addr, int line, int sense), (board, addr, line, sense))
QV_GPIB_WRAP_VOID(PPollUnconfig, (int board, const short* list), (board, list))
QV_GPIB_WRAP_VOID(PassControl, (int board, short addr), (board, addr))
QV_GPIB_WRAP_VOID(RcvRespMsg, (int board, void* buf, long count, int termination), (board, buf, count, termination))
QV_GPIB_WRAP_VOID(ReadStatusByte, (int board, short addr, short* result), (board, addr, result))
QV_GPIB_WRAP_VOID(Receive, (int board, short addr, void* buf, long count, int termination),
                  (board, addr, buf, count, termination))
QV_GPIB_WRAP_VOID(ReceiveSetup, (int board, short addr), (board, addr))
QV_GPIB_WRAP_VOID(ResetSys, (int board, const short* list), (board, list))
QV_GPIB_WRAP_VOID(Send, (int board, short addr, const void* buf, long count, int eotMode),
                  (board, addr, buf, count, eotMode))
QV_GPIB_WRAP_VOID(SendCmds, (int board, const void* cmds, long count), (board, cmds, count))
QV_GPIB_WRAP_VOID(SendDataBytes, (int board, const void* buf, long count, int eotMode), (board, buf, count, eotMode))
QV_GPIB_WRAP_VOID(SendIFC, (int board), (board))
QV_GPIB_WRAP_VOID(SendLLO, (int board), (board))
QV_GPIB_WRAP_VOID(SendList, (int board, const short* list, const void* buf, long count, int eotMode),
                  (board, list, buf, count, eotMode))
QV_GPIB_WRAP_VOID(SendSetup, (int board, const short* list), (board, list))
QV_GPIB_WRAP_VOID(SetRWLS, (int board, const short* list), (board, list))
QV_GPIB_WRAP_VOID(TestSRQ, (int board, short* result), (board, result))
QV_GPIB_WRAP_VOID(TestSys, (int board, const short* list, short* results), (board, list, results))
QV_GPIB_WRAP_VOID(Trigger, (int board, short addr), (board, addr))
QV_GPIB_WRAP_VOID(TriggerList, (int board, const short* list), (board, list))
QV_GPIB_WRAP_VOID(WaitSRQ, (int board, short* result), (board, result))

namespace {
// Kept private: only ibconfig reaches it, for the legacy library.
QV_GPIB_WRAP(ibeos, ibsta, (int ud, int v), (ud, v))
}  // namespace

// The legacy driver sets the end-of-string mode through ibeos.
int ibconfig(int ud, int option, int value) {
    // Loads the bundle first so that g_CompatMode is decided before the branch. Without this, the
    // first call in a process bound to QV488 would skip the ibeos route.
    if (Gpib32Lib.load() == nullptr) LoadFunction("ibconfig");
    // Only option 0x25 is rerouted, and only under QV488; any other option and QV4882 go to
    // ibconfig itself.
    if (option == 0x25 && g_CompatMode == 1) return ibeos(ud, value);
    static std::atomic<void*> fp{nullptr};
    using Fn = int (*)(int, int, int);
    Fn f = resolve<Fn>(fp, "ibconfig");
    // No ibconfig in the bundle: answer the status that setShellError left.
    if (f == nullptr) return ibsta;
    const int r = f(ud, option, value);
    afterCall();
    return r;
}

}  // namespace gpibdrv
