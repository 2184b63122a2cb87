/*
 * Copies between kernel memory and the current task's memory (the kernel's
 * copyin/copyout).  A client process of the kernel host is reached through
 * its arena mapping when the range lies there, else with process_vm_*; a
 * harness task of the host's own process shares the kernel's addresses.
 */
#ifndef QV_KERN_COPYIO_H
#define QV_KERN_COPYIO_H

#include "qv/platform/kernel/kpi/kpi.h"

#include <errno.h>

#include <memory>

extern "C" {
typedef uint64_t user_addr_t;
// 0, or EFAULT when the range cannot be read or written (ESRCH: the task is
// gone, also reported as EFAULT).
KPI_EXPORT int copyin(user_addr_t userAddress, void *kernelAddress, size_t length);
KPI_EXPORT int copyout(const void *kernelAddress, user_addr_t userAddress, size_t length);
}

namespace kpi {
// Keeps a shared range's host mapping alive: the host's own reference goes
// when the range is withdrawn, and the mapping is unmapped (by the pin's
// deleter) once no call or wired descriptor holds it any more.
using RangePin = std::shared_ptr<void>;

// The host tells the stand-in which process a task is and where its arena
// is mapped (null hostBase: no arena).  Forgotten at hostTaskForget.
KPI_EXPORT void hostTaskSetProcess(task_t task, int pid, uint64_t arenaUserBase, void *arenaHostBase,
                                   uint64_t arenaSize, RangePin arenaMapping = {});
KPI_EXPORT void hostTaskForget(task_t task);
// Further shared ranges of the task (regions), reached like the arena.
KPI_EXPORT void hostTaskAddRange(task_t task, uint64_t userBase, void *hostBase, uint64_t size, RangePin mapping = {});
KPI_EXPORT void hostTaskRemoveRange(task_t task, uint64_t userBase);
// How the kernel reaches [user, user + length) of the task: kReachSame for a
// task of the host's own process (the same address), kReachShared with
// *host set when the range lies in the arena or a region (live memory; *pin,
// when given, then holds its mapping), kReachCopy when only copies reach it
// (process_vm_*).
enum { kReachSame = 0, kReachShared = 1, kReachCopy = 2 };
KPI_EXPORT int hostTaskReach(task_t task, uint64_t user, uint64_t length, uint8_t **host, RangePin *pin = nullptr);
}  // namespace kpi

#endif
