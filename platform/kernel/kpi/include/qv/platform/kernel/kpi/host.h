/*
 * The host's side of the kernel stand-in: what the process that plays the
 * kernel sets up and injects (kernel version, clocks, boot arguments, CPU
 * count and memory size, tasks, the log sink).  Kernel code never calls these.
 */
#ifndef QV_KERN_HOST_H
#define QV_KERN_HOST_H

#include "qv/platform/kernel/kpi/kpi.h"

#include <functional>
#include <string>

namespace kpi {

struct HostOptions {
  int versionMajor = 20;
  int versionMinor = 0;
  unsigned cpuCount = 2;
  uint64_t memorySize = 8ull << 30;
  std::string bootArgs;            // "debug=0x4 name=value ..."
  std::string logPath = "/var/run/palkern/kernel.log";
};

// Applies the options; creates the device tree ("IODeviceTree:/cpus" with
// one child per CPU) and IOResources once.  Call before loading modules.
KPI_EXPORT void hostConfigure(const HostOptions &options);

// Log lines as IOLog writes them; the sink sees every text before it goes
// to the log file.  Null restores file-only logging.
using LogSink = std::function<void(const std::string &)>;
KPI_EXPORT void hostSetLogSink(LogSink sink);

// Panic and Debugger call this instead of aborting when it is set.
using HaltHook = std::function<void(bool debugger, const std::string &message)>;
KPI_EXPORT void hostSetHaltHook(HaltHook hook);

// Allocation knob: called with the size of every IOMalloc-family request;
// true makes that request fail (null).  Null removes it.
using AllocHook = std::function<bool(size_t)>;
KPI_EXPORT void hostSetAllocHook(AllocHook hook);

// Physical memory knobs.  shuffle: frames are handed out with gaps, so
// ordinary memory is never physically contiguous (contiguous buffers still
// are); high: every frame lies above 4 GiB.  Apply to later allocations.
struct PhysicalKnobs {
  bool shuffle = false;
  bool high = false;
};
KPI_EXPORT void hostSetPhysicalKnobs(const PhysicalKnobs &knobs);
// Frames in use (client pages wired and kernel buffers), for leak checks.
KPI_EXPORT size_t hostFramesInUse();
// Host memory behind a physical address (null: no page holds that frame).
KPI_EXPORT void *hostPhysicalToHost(uint64_t physical);
// The kernel-arena memfd that mappable kernel memory comes from.
KPI_EXPORT int hostKernelArenaFd();

// Host memory backed by a shared file: [host, host + length) shows fd from
// fileOffset on (memory BARs).  Only such memory can be mapped into a client
// process, which then holds the whole file: only files a client may see in
// whole are registered.
KPI_EXPORT void hostAddFileBacking(uint64_t host, uint64_t length, int fd, uint64_t fileOffset);
// Mapping into a client process's task: map hands the client fd's pages
// [offset, offset + length) and answers the address it chose (or an error),
// unmap takes them away again (now, or at the task's next call).  revoke
// turns the pages into private ones reading all ones (a hot removal: the
// process keeps the range, no longer the device's memory, until its own
// unmap); null: unmap.  Without a mapper, tasks share the kernel's address
// space.
struct UserMapper {
  IOReturn (*map)(task_t task, int fd, uint64_t offset, uint64_t length, bool readOnly, uint64_t *address);
  void (*unmap)(task_t task, uint64_t address, uint64_t length);
  void (*revoke)(task_t task, uint64_t address, uint64_t length) = nullptr;
};
KPI_EXPORT void hostSetUserMapper(const UserMapper &mapper);

// Clocks.  The calendar clock is real time plus an offset, or frozen at a
// set value; the timebase ratio is what clock_timebase_info answers (ticks
// of mach_absolute_time stay nanoseconds scaled by it).
KPI_EXPORT void hostSetCalendar(uint64_t secs, uint32_t nanosecs, bool frozen);
KPI_EXPORT void hostResetCalendar();
KPI_EXPORT void hostSetTimebase(uint32_t numer, uint32_t denom);

// Tasks: one per client process.  Slots differ in their low 32 bits; a
// freed slot is reused last.
KPI_EXPORT task_t hostTaskCreate(int pid);
KPI_EXPORT void hostTaskRelease(task_t task);
KPI_EXPORT int hostTaskPid(task_t task);
// The user the task's process runs as (its peer credentials; 0 by default).
KPI_EXPORT void hostTaskSetUid(task_t task, uint32_t uid);
// Makes the task current on the calling thread (null: kernel_task).
KPI_EXPORT void hostSetCurrentTask(task_t task);
// Ends the task's interruptible waits with THREAD_INTERRUPTED, and every
// such wait it starts afterwards at once (the task is dying).
KPI_EXPORT void hostTaskAbortWaits(task_t task);
// Number of threads blocked in a wait whose current task is the task.
KPI_EXPORT int hostTaskBlockedThreads(task_t task);

// The count of threads blocked on an event (tests wait on it, not on time).
KPI_EXPORT int hostWaitersOn(event_t event);

}  // namespace kpi

#endif
