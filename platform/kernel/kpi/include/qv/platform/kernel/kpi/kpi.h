/*
 * Stand-in for the kernel services a macOS kernel extension calls: kernel
 * log, sleep, allocation, IOLock / IORecursiveLock / IOSimpleLock, waits
 * (assert_wait, thread_block, thread_wakeup), kernel threads, tasks, clocks,
 * boot arguments, sysctl, panic and the atomics.
 *
 * On Linux this is user-space code in the process that plays the kernel (a
 * test program or the kernel host).  Kernel locks are an owner word plus a
 * condition variable, never a bare std::mutex: they are held across calls,
 * released on other threads and may outlive the thread that took them.
 * "Interrupts" are a per-thread flag: nothing is masked, but the flag lets
 * code and tests see that a spin lock disabled them.  Tasks are records the
 * host makes per client process; current_task() is a thread-local that the
 * host sets for the thread serving that process.
 *
 * What it cannot do: preemption control, real interrupt masking, physical
 * memory (see the memory stand-ins), thread priorities.
 */
#ifndef QV_KERN_KPI_H
#define QV_KERN_KPI_H

#include <stddef.h>
#include <stdint.h>

#define KPI_EXPORT __attribute__((visibility("default")))

extern "C" {

typedef int kern_return_t;
typedef int IOReturn;
typedef uint32_t IOOptionBits;
typedef uint64_t AbsoluteTime;

enum : kern_return_t { KERN_SUCCESS = 0, KERN_FAILURE = 5, KERN_RESOURCE_SHORTAGE = 6 };

#define kIOReturnSuccess 0
#define kIOReturnError ((IOReturn)0xE00002BC)
#define kIOReturnNoMemory ((IOReturn)0xE00002BD)
#define kIOReturnNoResources ((IOReturn)0xE00002BE)
#define kIOReturnBadArgument ((IOReturn)0xE00002C2)
#define kIOReturnUnsupported ((IOReturn)0xE00002C7)
#define kIOReturnNotPrivileged ((IOReturn)0xE00002C1)
#define kIOReturnExclusiveAccess ((IOReturn)0xE00002C5)
#define kIOReturnNotOpen ((IOReturn)0xE00002CD)
#define kIOReturnNoDevice ((IOReturn)0xE00002C0)
#define kIOReturnNotReady ((IOReturn)0xE00002D8)
#define kIOReturnAborted ((IOReturn)0xE00002EB)

/* Tasks and threads are opaque to kernel code. */
typedef struct kpi_task *task_t;
typedef struct kpi_thread *thread_t;
KPI_EXPORT extern task_t kernel_task;
KPI_EXPORT task_t current_task(void);
KPI_EXPORT thread_t current_thread(void);
/* The user of the current task's process (kernel_task: 0), and of a task. */
KPI_EXPORT uint32_t kauth_getuid(void);
KPI_EXPORT uint32_t kpi_task_uid(task_t task);

/* Kernel version, set by the host before a module loads (default 20). */
KPI_EXPORT extern int version_major;
KPI_EXPORT extern int version_minor;

/* Log and time. */
KPI_EXPORT void IOLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
KPI_EXPORT void IOSleep(unsigned milliseconds);
KPI_EXPORT void IODelay(unsigned microseconds);
KPI_EXPORT void clock_get_calendar_nanotime(uint64_t *secs, uint32_t *nanosecs);
KPI_EXPORT void clock_get_system_nanotime(uint64_t *secs, uint32_t *nanosecs);
struct mach_timebase_info { uint32_t numer, denom; };
KPI_EXPORT void clock_timebase_info(struct mach_timebase_info *info);
KPI_EXPORT uint64_t mach_absolute_time(void);
KPI_EXPORT void clock_interval_to_deadline(uint32_t interval, uint32_t scale_factor, uint64_t *deadline);
enum { kNanosecondScale = 1, kMicrosecondScale = 1000, kMillisecondScale = 1000000, kSecondScale = 1000000000 };

/* Boot arguments, system values, halting. */
KPI_EXPORT int PE_parse_boot_argn(const char *name, void *value, int size);
KPI_EXPORT int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, void *newp, size_t newlen);
KPI_EXPORT void panic(const char *format, ...) __attribute__((format(printf, 1, 2)));
KPI_EXPORT void Debugger(const char *message);

/* Allocation. */
KPI_EXPORT void *IOMalloc(size_t size);
KPI_EXPORT void IOFree(void *address, size_t size);
KPI_EXPORT void *IOMallocAligned(size_t size, size_t alignment);
KPI_EXPORT void IOFreeAligned(void *address, size_t size);

/* Atomics (return the old value). */
KPI_EXPORT int32_t OSAddAtomic(int32_t amount, volatile int32_t *address);
KPI_EXPORT int32_t OSIncrementAtomic(volatile int32_t *address);
KPI_EXPORT int32_t OSDecrementAtomic(volatile int32_t *address);
KPI_EXPORT int OSCompareAndSwap(uint32_t oldValue, uint32_t newValue, volatile uint32_t *address);
KPI_EXPORT int OSCompareAndSwapPtr(void *oldValue, void *newValue, void *volatile *address);

/* "Interrupt" state of the calling thread; returns the previous state. */
KPI_EXPORT int ml_set_interrupts_enabled(int enable);
KPI_EXPORT int ml_get_interrupts_enabled(void);

/* Waits.  An interruptible wait ends with THREAD_INTERRUPTED when the host
 * aborts its task's waits (the task died). */
typedef int wait_result_t;
typedef int wait_interrupt_t;
typedef void *event_t;
enum { THREAD_UNINT = 0, THREAD_INTERRUPTIBLE = 1, THREAD_ABORTSAFE = 2 };
enum { THREAD_WAITING = -1, THREAD_AWAKENED = 0, THREAD_TIMED_OUT = 1, THREAD_INTERRUPTED = 2, THREAD_RESTART = 3 };
#define THREAD_CONTINUE_NULL ((void (*)(void *, wait_result_t))0)
KPI_EXPORT wait_result_t assert_wait(event_t event, wait_interrupt_t interruptible);
KPI_EXPORT wait_result_t assert_wait_deadline(event_t event, wait_interrupt_t interruptible, uint64_t deadline);
KPI_EXPORT wait_result_t thread_block(void (*continuation)(void *, wait_result_t));
KPI_EXPORT kern_return_t thread_wakeup_prim(event_t event, int one_thread, wait_result_t result);
#define thread_wakeup(e) thread_wakeup_prim((e), 0, THREAD_AWAKENED)
#define thread_wakeup_one(e) thread_wakeup_prim((e), 1, THREAD_AWAKENED)

/* Kernel threads. */
typedef void (*thread_continue_t)(void *parameter, wait_result_t result);
KPI_EXPORT kern_return_t kernel_thread_start(thread_continue_t continuation, void *parameter, thread_t *new_thread);
KPI_EXPORT void thread_deallocate(thread_t thread);
KPI_EXPORT void thread_terminate_self(void) __attribute__((noreturn));

/* IOLock: a sleeping mutex. */
typedef struct kpi_lock IOLock;
KPI_EXPORT IOLock *IOLockAlloc(void);
KPI_EXPORT void IOLockFree(IOLock *lock);
KPI_EXPORT void IOLockLock(IOLock *lock);
KPI_EXPORT int IOLockTryLock(IOLock *lock);
KPI_EXPORT void IOLockUnlock(IOLock *lock);
KPI_EXPORT int IOLockSleep(IOLock *lock, void *event, uint32_t interType);
KPI_EXPORT int IOLockSleepDeadline(IOLock *lock, void *event, AbsoluteTime deadline, uint32_t interType);
KPI_EXPORT void IOLockWakeup(IOLock *lock, void *event, int oneThread);

/* IORecursiveLock. */
typedef struct kpi_rlock IORecursiveLock;
KPI_EXPORT IORecursiveLock *IORecursiveLockAlloc(void);
KPI_EXPORT void IORecursiveLockFree(IORecursiveLock *lock);
KPI_EXPORT void IORecursiveLockLock(IORecursiveLock *lock);
KPI_EXPORT int IORecursiveLockTryLock(IORecursiveLock *lock);
KPI_EXPORT void IORecursiveLockUnlock(IORecursiveLock *lock);
KPI_EXPORT int IORecursiveLockHaveLock(const IORecursiveLock *lock);

/* IOSimpleLock: a spin lock. */
typedef struct kpi_slock IOSimpleLock;
typedef int IOInterruptState;
KPI_EXPORT IOSimpleLock *IOSimpleLockAlloc(void);
KPI_EXPORT void IOSimpleLockFree(IOSimpleLock *lock);
KPI_EXPORT void IOSimpleLockLock(IOSimpleLock *lock);
KPI_EXPORT int IOSimpleLockTryLock(IOSimpleLock *lock);
KPI_EXPORT void IOSimpleLockUnlock(IOSimpleLock *lock);
KPI_EXPORT IOInterruptState IOSimpleLockLockDisableInterrupt(IOSimpleLock *lock);
KPI_EXPORT void IOSimpleLockUnlockEnableInterrupt(IOSimpleLock *lock, IOInterruptState state);

} /* extern "C" */

#endif
