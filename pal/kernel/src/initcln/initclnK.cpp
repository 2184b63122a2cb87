// The kernel's init/cleanup table: rows in dependency order (debug output
// first; memory before everything that allocates; sync before threads,
// libraries and sockets; the per-process table and the kernel-to-user
// channel before the bus manager). Cleanups run in reverse.
#include "qv/pal/palInitCln.h"
#include "qv/pal/palLib.h"
#include "qv/pal/kernel/libK.h"
#include "qv/pal/palSync.h"
#include "qv/pal/palSysInfo.h"
#include "qv/pal/palTimer.h"
#include "palRowsK.h"
#include "qv/pal/kernel/pimmPackageK.h"
#include "qv/pal/kernel/msgQK.h"
#include "qv/pal/palThread.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/kernel/infK.h"

namespace {

using F = tInitClnFunction;
// Fills the four function and argument fields of a row with the pending functions defined at the
// end of this file, which do nothing and return 0.
#define PENDING palPendingRowInit, nullptr, palPendingRowCleanup, nullptr
// Packs a small integer into a row's void* argument. initTableShared, for example, reads its slot
// count back by casting the pointer to uintptr_t.
#define ARG(n) reinterpret_cast<void *>(uintptr_t(n))

// Adapters that give the memory package's load and unload calls the void* signature
// tInitClnFunction expects.
int32_t memoryInit(void *) { return pimmLoad(); }
int32_t memoryCleanup(void *) { return pimmUnload(); }
int32_t memoryProcessInit(void *) { return pimmLoadAnotherProcess(); }
int32_t memoryProcessCleanup(void *) { return pimmUnloadAnotherProcess(); }

// Each table starts and ends with an all-null row that bounds it. perProcTable comes before
// k2uCall because initKernelToUserCallK claims a slot with allocTableSlot. That call needs the
// free list that initTableShared builds, here with 128 slots from ARG(128). msgQ also comes before
// k2uCall, since k2u writers are created through the factory that needs msgQInit's list mutex.
const tInitClnRow kPackage[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {"debug", debugInit, nullptr, debugCleanup, nullptr},
    {"guid", tSSGUIDInit, nullptr, tSSGUIDCleanup, nullptr},
    {"sysInfo", sysInfoInit, nullptr, sysInfoCleanup, nullptr},
    {"timer", timerInitK, nullptr, timerCleanup, nullptr},
    {"memory", memoryInit, nullptr, memoryCleanup, nullptr},
    {"sync", syncInit, nullptr, syncCleanUp, nullptr},
    {"thread", tThreadFactoryInternal::init, nullptr, tThreadFactoryInternal::cleanup, nullptr},
    {"lib", tLib::init, nullptr, tLib::cleanup, nullptr},
    {"kernelExtensionLoader", initKernelExtensionLoader, nullptr, cleanupKernelExtensionLoader, nullptr},
    {"socket", libSocketInit, nullptr, libSocketCleanup, nullptr},
    {"msgQ", msgQInit, nullptr, msgQCleanup, nullptr},
    {"perProcTable", initTableShared, ARG(128), cleanupTableShared, nullptr},
    {"k2uCall", initKernelToUserCallK, nullptr, cleanupKernelToUserCallK, nullptr},
    // Beyond the usual rows: the INF database the bus rows' drivers consult is made before them and ends after them.
    {"inf", infLoad, nullptr, infUnload, nullptr},
    {"bus", busLoad, ARG(0), busUnload, ARG(0)},
    {"busDevice", busLoad, ARG(4), busUnload, ARG(4)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Runs once for the first process. The same busLoad and busUnload appear in several tables, each
// with its own argument.
const tInitClnRow kFirstProcess[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {"bus", busLoad, ARG(1), busUnload, ARG(1)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// perProcTbl comes before k2uCall so that, with cleanups run in reverse,
// cleanupKernelToUserCallPerProcess still finds this process's slot record before
// cleanupTablePerProcess frees it.
const tInitClnRow kEveryProcess[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {"memory", memoryProcessInit, nullptr, memoryProcessCleanup, nullptr},
    {"syncProcess", syncProcessInit, nullptr, syncProcessCleanup, nullptr},
    {"kernelExtensionLoader", initKernelExtensionLoaderPackage, nullptr, cleanupKernelExtensionLoaderProcess, nullptr},
    {"socket", libSocketProcessInit, nullptr, libSocketProcessCleanup, nullptr},
    {"msgQ", msgQInitProcess, nullptr, msgQCleanupProcess, nullptr},
    {"perProcTbl", initTablePerProcess, nullptr, cleanupTablePerProcess, nullptr},
    {"k2uCall", initKernelToUserCallPerProcess, nullptr, cleanupKernelToUserCallPerProcess, nullptr},
    {"bus", busLoad, ARG(2), busUnload, ARG(2)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Holds only the two bounding rows, so nothing runs per thread.
const tInitClnRow kEveryThread[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Indexed by phase: the package, the first process, every process and every thread.
const tInitClnRow *const initClnTables[4] = {kPackage, kFirstProcess, kEveryProcess, kEveryThread};
const char *const gInitClnLogModule = "palkern";

// Used only by rows filled through PENDING.
int32_t palPendingRowInit(void *) { return 0; }
int32_t palPendingRowCleanup(void *) { return 0; }
