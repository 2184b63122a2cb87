// Kernel services: log, time, allocation, atomics, boot arguments, tasks,
// threads, waits and the IOLock family.
#include "internal.h"

#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

// Defaults that hostConfigure overwrites with the configured versions.
int version_major = 20;
int version_minor = 0;

namespace kpi {
namespace {

HostOptions gOptions;
// Also held for the halt hook and for the log file append, so log lines from different threads
// neither interleave nor race with a sink change.
std::mutex gLogMutex;
LogSink gLogSink;
HaltHook gHaltHook;

std::mutex gAllocMutex;
AllocHook gAllocHook;

std::mutex gClockMutex;
// Calendar state, guarded by gClockMutex. A frozen calendar reports exactly the values that were
// set, while an unfrozen one adds the offset to real time.
bool gCalendarSet = false, gCalendarFrozen = false;
int64_t gCalendarOffsetNs = 0;  // set value minus real time at the set
uint64_t gFrozenSecs = 0;
uint32_t gFrozenNanos = 0;
// Absolute ticks relate to nanoseconds as abs = ns * denom / numer. With numer 125 and denom 3,
// 1000 ns becomes 24 ticks, and 24 ticks convert back to 1000 ns.
std::atomic<uint32_t> gTimebaseNumer{1}, gTimebaseDenom{1};

uint64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace

const HostOptions &hostOptions() { return gOptions; }

uint64_t nanosToAbs(uint64_t ns) {
  // The 128-bit product keeps ns * denom from overflowing before the division.
  return uint64_t((unsigned __int128)ns * gTimebaseDenom.load() / gTimebaseNumer.load());
}
uint64_t absToNanos(uint64_t abs) {
  return uint64_t((unsigned __int128)abs * gTimebaseNumer.load() / gTimebaseDenom.load());
}

// Takes no lock, so it is meant to run before other threads read gOptions.
void hostConfigure(const HostOptions &options) {
  gOptions = options;
  version_major = options.versionMajor;
  version_minor = options.versionMinor;
  registryConfigure(options.cpuCount);
}

void hostSetAllocHook(AllocHook hook) {
  std::lock_guard<std::mutex> g(gAllocMutex);
  gAllocHook = std::move(hook);
}

// Returns true only when a hook is installed and refuses this size. With no hook, every allocation
// is allowed.
bool allocationRefused(size_t size) {
  std::lock_guard<std::mutex> g(gAllocMutex);
  return gAllocHook && gAllocHook(size);
}

void hostSetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> g(gLogMutex);
  gLogSink = std::move(sink);
}

void hostSetHaltHook(HaltHook hook) {
  std::lock_guard<std::mutex> g(gLogMutex);
  gHaltHook = std::move(hook);
}

// The offset is the set time minus real time at this moment. If the calendar is set to 100 s while
// real time is 1000 s, the offset is -900 s, and real time 1010 s later reads as 110 s.
void hostSetCalendar(uint64_t secs, uint32_t nanosecs, bool frozen) {
  std::lock_guard<std::mutex> g(gClockMutex);
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  gCalendarSet = true;
  gCalendarFrozen = frozen;
  gFrozenSecs = secs;
  gFrozenNanos = nanosecs;
  gCalendarOffsetNs = int64_t(secs * 1000000000ull + nanosecs) -
                      int64_t(uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec));
}

// Returns to plain real time. The frozen values stay stored but are no longer read.
void hostResetCalendar() {
  std::lock_guard<std::mutex> g(gClockMutex);
  gCalendarSet = gCalendarFrozen = false;
}

// A zero is replaced by 1, so neither conversion ever divides by zero.
void hostSetTimebase(uint32_t numer, uint32_t denom) {
  gTimebaseNumer = numer ? numer : 1;
  gTimebaseDenom = denom ? denom : 1;
}

}  // namespace kpi

using namespace kpi;

extern "C" {

// ---------------------------------------------------------------- log, time

void IOLog(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char small[1024];
  va_list copy;
  va_copy(copy, ap);
  // Formats first into a stack buffer. It uses a copy of ap because ap is needed again when the
  // text does not fit.
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string text;
  if (n >= 0 && size_t(n) < sizeof small) {
    text.assign(small, size_t(n));
  } else if (n >= 0) {
    text.resize(size_t(n) + 1);
    vsnprintf(text.data(), text.size(), format, ap);
    text.resize(size_t(n));
  }
  va_end(ap);
  // The lock is held for the sink and the file append together, so each message reaches both in
  // the same order across threads.
  std::lock_guard<std::mutex> g(gLogMutex);
  if (gLogSink) gLogSink(text);
  const std::string &path = gOptions.logPath;
  if (path.empty()) return;
  std::string dir = path.substr(0, path.rfind('/'));
  // The directory is created on every call and any failure is ignored, for instance when it
  // already exists.
  mkdir(dir.c_str(), 0755);
  // Uses append mode, and the glibc "e" flag opens the file close-on-exec. The file is opened and
  // closed for each message.
  if (FILE *f = fopen(path.c_str(), "ae")) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
}

void IOSleep(unsigned milliseconds) {
  // For example, 1500 ms becomes 1 s plus 500,000,000 ns.
  timespec ts{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  // nanosleep writes the time still remaining into ts, so a sleep interrupted by a signal resumes
  // for only what is left.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Busy-waits on the monotonic clock, yielding the CPU on each pass rather than sleeping.
void IODelay(unsigned microseconds) {
  uint64_t end = monotonicNanos() + uint64_t(microseconds) * 1000;
  while (monotonicNanos() < end) sched_yield();
}

void clock_get_calendar_nanotime(uint64_t *secs, uint32_t *nanosecs) {
  std::lock_guard<std::mutex> g(gClockMutex);
  if (gCalendarFrozen) {
    *secs = gFrozenSecs;
    *nanosecs = gFrozenNanos;
    return;
  }
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t ns = int64_t(uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec));
  if (gCalendarSet) ns += gCalendarOffsetNs;
  // A negative offset larger than real time clamps the result to zero instead of wrapping.
  if (ns < 0) ns = 0;
  *secs = uint64_t(ns) / 1000000000ull;
  *nanosecs = uint32_t(uint64_t(ns) % 1000000000ull);
}

void clock_get_system_nanotime(uint64_t *secs, uint32_t *nanosecs) {
  uint64_t ns = monotonicNanos();
  *secs = ns / 1000000000ull;
  *nanosecs = uint32_t(ns % 1000000000ull);
}

void clock_timebase_info(struct mach_timebase_info *info) {
  info->numer = gTimebaseNumer;
  info->denom = gTimebaseDenom;
}

uint64_t mach_absolute_time(void) { return nanosToAbs(monotonicNanos()); }

// The interval times the scale factor is taken as nanoseconds and turned into absolute ticks. The
// product of two 32-bit values always fits in 64 bits.
void clock_interval_to_deadline(uint32_t interval, uint32_t scale_factor, uint64_t *deadline) {
  *deadline = mach_absolute_time() + nanosToAbs(uint64_t(interval) * scale_factor);
}

// ------------------------------------------------- boot args, sysctl, halt

int PE_parse_boot_argn(const char *name, void *value, int size) {
  const std::string &args = gOptions.bootArgs;
  size_t pos = 0, len = strlen(name);
  // Boot arguments are split on single spaces, and the first matching item wins.
  while (pos < args.size()) {
    size_t end = args.find(' ', pos);
    if (end == std::string::npos) end = args.size();
    std::string item = args.substr(pos, end - pos);
    pos = end + 1;
    // An item matches only when it equals the name or continues with '=' right after it. So name
    // "debug" matches "debug" and "debug=5", but not "debugger".
    if (item.compare(0, len, name) != 0 || (item.size() > len && item[len] != '=')) continue;
    // A bare flag reads as 1. strtoull with base 0 accepts hex and octal, so "a=0x10" gives 16.
    unsigned long long v = item.size() > len ? strtoull(item.c_str() + len + 1, nullptr, 0) : 1;
    switch (size) {
      case 1: *static_cast<uint8_t *>(value) = uint8_t(v); break;
      case 2: *static_cast<uint16_t *>(value) = uint16_t(v); break;
      case 4: *static_cast<uint32_t *>(value) = uint32_t(v); break;
      case 8: *static_cast<uint64_t *>(value) = uint64_t(v); break;
      // Any size other than 1, 2, 4 or 8 writes nothing and reports no match.
      default: return 0;
    }
    return 1;
  }
  return 0;
}

int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, void *newp, size_t newlen) {
  (void)newp;
  // Only reading "hw.memsize" is served, and any request carrying new data fails.
  if (newlen != 0 || strcmp(name, "hw.memsize") != 0 || !oldlenp) return -1;
  // A null buffer is a size query: it reports 8 bytes and succeeds.
  if (!oldp) {
    *oldlenp = sizeof(uint64_t);
    return 0;
  }
  if (*oldlenp < sizeof(uint64_t)) return -1;
  uint64_t v = gOptions.memorySize;
  memcpy(oldp, &v, sizeof v);
  *oldlenp = sizeof v;
  return 0;
}

static void halt(bool debugger, const std::string &message) {
  // The hook is copied under the lock and then called without it. The hook can therefore call
  // IOLog, which takes the same mutex, without deadlocking.
  HaltHook hook;
  {
    std::lock_guard<std::mutex> g(gLogMutex);
    hook = gHaltHook;
  }
  if (hook) {
    hook(debugger, message);
    // When a hook is installed and it returns, halt returns as well, so panic and Debugger return
    // to their callers.
    return;
  }
  fprintf(stderr, "%s: %s\n", debugger ? "Debugger" : "panic", message.c_str());
  abort();
}

void panic(const char *format, ...) {
  // The message is truncated to 1023 characters.
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  halt(false, text);
}

void Debugger(const char *message) { halt(true, message ? message : ""); }

// -------------------------------------------------------------- allocation

void *IOMalloc(size_t size) { return size && !allocationRefused(size) ? malloc(size) : nullptr; }
void IOFree(void *address, size_t) { free(address); }
// The alignment is raised to pointer size because posix_memalign needs a multiple of sizeof(void
// *).
void *IOMallocAligned(size_t size, size_t alignment) {
  if (!size || allocationRefused(size)) return nullptr;
  if (alignment < sizeof(void *)) alignment = sizeof(void *);
  void *p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}
void IOFreeAligned(void *address, size_t) { free(address); }

// ----------------------------------------------------------------- atomics

int32_t OSAddAtomic(int32_t amount, volatile int32_t *address) {
  // Returns the value from before the addition.
  return __atomic_fetch_add(address, amount, __ATOMIC_SEQ_CST);
}
int32_t OSIncrementAtomic(volatile int32_t *address) { return OSAddAtomic(1, address); }
int32_t OSDecrementAtomic(volatile int32_t *address) { return OSAddAtomic(-1, address); }
int OSCompareAndSwap(uint32_t oldValue, uint32_t newValue, volatile uint32_t *address) {
  // Returns nonzero only if the swap happened. On a failed swap the current value lands in the
  // local oldValue, which the caller never sees.
  return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}
int OSCompareAndSwapPtr(void *oldValue, void *newValue, void *volatile *address) {
  return __atomic_compare_exchange_n(address, &oldValue, newValue, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

}  // extern "C"

// ------------------------------------------------------------------- tasks

namespace {

constexpr int kTaskSlots = 1024;
// Slot 0 never enters the free queue, so kernel_task is never handed out or released.
kpi_task gTaskPool[kTaskSlots + 1];  // slot 0 is kernel_task
std::mutex gTaskMutex;
// A FIFO queue, so a slot that has just been released is reused only after all the other free
// slots.
std::deque<int> gFreeSlots;
bool gTaskPoolReady = false;

// Fills the free queue on first use. Its caller holds gTaskMutex, so the fill happens exactly
// once.
void taskPoolInit() {
  if (gTaskPoolReady) return;
  for (int i = 1; i <= kTaskSlots; ++i) gFreeSlots.push_back(i);
  gTaskPoolReady = true;
}

}  // namespace

task_t kernel_task = &gTaskPool[0];

// ------------------------------------------------------------ thread records

namespace {

// The holder is thread_local, so its destructor runs at thread exit and drops the running thread's
// reference to its record.
struct ThreadHolder {
  kpi_thread *thread = nullptr;
  ~ThreadHolder() {
    if (thread && --thread->refs == 0) delete thread;
  }
};
thread_local ThreadHolder tSelf;

// Threads not started through kernel_thread_start get a record lazily, the first time they need
// one.
kpi_thread *self() {
  if (!tSelf.thread) tSelf.thread = new kpi_thread;
  return tSelf.thread;
}

// Every asserted wait is in this list, guarded by gWaitMutex.
std::mutex gWaitMutex;
std::vector<kpi_thread *> gWaiters;

// Swap-removes the entry, so the list does not keep its order.
void unlistWaiter(kpi_thread *t) {
  for (size_t i = 0; i < gWaiters.size(); ++i) {
    if (gWaiters[i] == t) {
      gWaiters[i] = gWaiters.back();
      gWaiters.pop_back();
      return;
    }
  }
}

}  // namespace

namespace kpi {

// Returns null when all 1024 slots are taken. A new task starts with uid 0 and one reference.
task_t hostTaskCreate(int pid) {
  std::lock_guard<std::mutex> g(gTaskMutex);
  taskPoolInit();
  if (gFreeSlots.empty()) return nullptr;
  int slot = gFreeSlots.front();
  gFreeSlots.pop_front();
  kpi_task *t = &gTaskPool[slot];
  t->pid = pid;
  t->uid = 0;
  t->refs = 1;
  t->dying = false;
  t->inUse = true;
  return t;
}

// Null and kernel_task are ignored. At zero references the slot goes back to the queue, with its
// index recovered from the pointer difference.
void hostTaskRelease(task_t task) {
  if (!task || task == kernel_task) return;
  std::lock_guard<std::mutex> g(gTaskMutex);
  if (--task->refs > 0) return;
  task->inUse = false;
  gFreeSlots.push_back(int(task - gTaskPool));
}

int hostTaskPid(task_t task) { return task ? task->pid : 0; }

void hostTaskSetUid(task_t task, uint32_t uid) {
  if (task && task != kernel_task) task->uid = uid;
}

// kernel_task is stored as null, and current_task turns null back into kernel_task.
void hostSetCurrentTask(task_t task) { self()->task = task == kernel_task ? nullptr : task; }

// Sets dying first, so that any later interruptible assert_wait_deadline on this task fails at
// once. Then it wakes the task's current interruptible waiters with THREAD_INTERRUPTED.
// Uninterruptible waits are left untouched.
void hostTaskAbortWaits(task_t task) {
  std::lock_guard<std::mutex> g(gWaitMutex);
  task->dying = true;
  for (size_t i = 0; i < gWaiters.size();) {
    kpi_thread *t = gWaiters[i];
    if (t->task == task && t->interruptible != THREAD_UNINT) {
      t->result = THREAD_INTERRUPTED;
      t->asserted = false;
      t->cv.notify_all();
      gWaiters[i] = gWaiters.back();
      gWaiters.pop_back();
    } else {
      ++i;
    }
  }
}

// Counts only threads actually inside thread_block, not those that have merely asserted a wait.
// Threads with no task count as kernel_task.
int hostTaskBlockedThreads(task_t task) {
  std::lock_guard<std::mutex> g(gWaitMutex);
  int n = 0;
  for (kpi_thread *t : gWaiters)
    if ((t->task ? t->task : kernel_task) == task && t->blocked) ++n;
  return n;
}

int hostWaitersOn(event_t event) {
  std::lock_guard<std::mutex> g(gWaitMutex);
  int n = 0;
  for (kpi_thread *t : gWaiters)
    if (t->waitEvent == event && t->blocked) ++n;
  return n;
}

}  // namespace kpi

extern "C" {

task_t current_task(void) {
  kpi_thread *t = self();
  return t->task ? t->task : kernel_task;
}

thread_t current_thread(void) { return self(); }

uint32_t kauth_getuid(void) {
  kpi_thread *t = self();
  return t->task ? t->task->uid : 0;
}

uint32_t kpi_task_uid(task_t task) { return task && task != kernel_task ? task->uid : 0; }

// The interrupt flag is only a per-thread value. The previous value is returned so the caller can
// restore it.
int ml_set_interrupts_enabled(int enable) {
  kpi_thread *t = self();
  int old = t->interruptsEnabled;
  t->interruptsEnabled = enable != 0;
  return old;
}

int ml_get_interrupts_enabled(void) { return self()->interruptsEnabled; }

// ------------------------------------------------------------------- waits

wait_result_t assert_wait_deadline(event_t event, wait_interrupt_t interruptible, uint64_t deadline) {
  // Records the wait under gWaitMutex before the caller releases whatever it holds, so a wakeup
  // issued in between still finds the waiter. A deadline of 0 means no deadline.
  kpi_thread *t = self();
  std::lock_guard<std::mutex> g(gWaitMutex);
  t->waitEvent = event;
  t->interruptible = interruptible;
  t->deadline = deadline;
  // An interruptible wait by a dying task fails immediately and is never listed.
  if (interruptible != THREAD_UNINT && t->task && t->task->dying) {
    t->result = THREAD_INTERRUPTED;
    t->asserted = false;
    return THREAD_INTERRUPTED;
  }
  t->result = THREAD_WAITING;
  t->asserted = true;
  gWaiters.push_back(t);
  return THREAD_WAITING;
}

wait_result_t assert_wait(event_t event, wait_interrupt_t interruptible) {
  return assert_wait_deadline(event, interruptible, 0);
}

wait_result_t thread_block(void (*continuation)(void *, wait_result_t)) {
  (void)continuation;
  kpi_thread *t = self();
  std::unique_lock<std::mutex> g(gWaitMutex);
  // When the thread was already woken or refused before blocking, this returns the stored result
  // without sleeping. A leftover THREAD_WAITING is reported as THREAD_AWAKENED.
  if (!t->asserted) return t->result == THREAD_WAITING ? THREAD_AWAKENED : t->result;
  t->blocked = true;
  // Loops because condition variables can wake spuriously. Only a waker or a timeout clears
  // asserted.
  while (t->asserted) {
    if (t->deadline) {
      uint64_t now = mach_absolute_time();
      // The deadline is in absolute ticks. On a timeout no waker has removed the thread, so it
      // unlists itself.
      if (now >= t->deadline) {
        unlistWaiter(t);
        t->asserted = false;
        t->result = THREAD_TIMED_OUT;
        break;
      }
      t->cv.wait_for(g, std::chrono::nanoseconds(absToNanos(t->deadline - now)));
    } else {
      t->cv.wait(g);
    }
  }
  t->blocked = false;
  t->waitEvent = nullptr;
  return t->result;
}

// Wakes listed waiters on this event with the given result. With one_thread set it stops after the
// first match in list order, which swap removal does not keep as the order of assertion.
kern_return_t thread_wakeup_prim(event_t event, int one_thread, wait_result_t result) {
  std::lock_guard<std::mutex> g(gWaitMutex);
  bool woke = false;
  for (size_t i = 0; i < gWaiters.size();) {
    kpi_thread *t = gWaiters[i];
    if (t->waitEvent == event && t->asserted) {
      t->result = result;
      t->asserted = false;
      t->cv.notify_all();
      gWaiters[i] = gWaiters.back();
      gWaiters.pop_back();
      woke = true;
      if (one_thread) break;
    } else {
      ++i;
    }
  }
  // Returns 24 when no thread was waiting on the event.
  return woke ? KERN_SUCCESS : 24 /* KERN_NOT_WAITING */;
}

// ------------------------------------------------------------------ threads

namespace {
struct ThreadStart {
  thread_continue_t fn;
  void *parameter;
  kpi_thread *thread;
};

// The start record is copied and freed first. Assigning tSelf makes the holder drop the running
// thread's reference when this thread exits.
void *threadTrampoline(void *arg) {
  ThreadStart start = *static_cast<ThreadStart *>(arg);
  delete static_cast<ThreadStart *>(arg);
  tSelf.thread = start.thread;  // the holder drops the running thread's reference
  start.fn(start.parameter, THREAD_AWAKENED);
  return nullptr;
}
}  // namespace

kern_return_t kernel_thread_start(thread_continue_t continuation, void *parameter, thread_t *new_thread) {
  auto *t = new kpi_thread;
  // Two references: the holder drops one at thread exit, and thread_deallocate drops the caller's.
  t->refs = 2;  // the running thread and the caller
  auto *start = new ThreadStart{continuation, parameter, t};
  pthread_t id;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached, so no join is ever needed.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&id, &attr, threadTrampoline, start);
  pthread_attr_destroy(&attr);
  // When creation fails, both allocations are freed and *new_thread is left unwritten.
  if (rc != 0) {
    delete start;
    delete t;
    return KERN_RESOURCE_SHORTAGE;
  }
  *new_thread = t;
  return KERN_SUCCESS;
}

void thread_deallocate(thread_t thread) {
  if (thread && --thread->refs == 0) delete thread;
}

// pthread_exit runs the thread_local destructors, so the holder still drops the thread's
// reference.
void thread_terminate_self(void) { pthread_exit(nullptr); }

// ------------------------------------------------------------------- locks

}  // extern "C"

// The std::mutex only guards owner and is never held between calls. The IOLock itself is the owner
// field, and waiters sleep on cv until it is null. Unlock does not check which thread calls it.
struct kpi_lock {
  std::mutex m;
  std::condition_variable cv;
  kpi_thread *owner = nullptr;
};

// owner is atomic, so a thread can test whether it already holds the lock without taking the inner
// mutex.
struct kpi_rlock {
  kpi_lock lock;
  std::atomic<kpi_thread *> owner{nullptr};
  unsigned count = 0;
};

// A spin lock with no owner record.
struct kpi_slock {
  std::atomic_flag flag = ATOMIC_FLAG_INIT;
};

extern "C" {

IOLock *IOLockAlloc(void) { return new (std::nothrow) kpi_lock; }
void IOLockFree(IOLock *lock) { delete lock; }

void IOLockLock(IOLock *lock) {
  kpi_thread *me = self();
  std::unique_lock<std::mutex> g(lock->m);
  lock->cv.wait(g, [&] { return lock->owner == nullptr; });
  lock->owner = me;
}

int IOLockTryLock(IOLock *lock) {
  std::lock_guard<std::mutex> g(lock->m);
  if (lock->owner) return 0;
  lock->owner = self();
  return 1;
}

// Notifies after releasing the mutex, so the woken thread can take it straight away.
void IOLockUnlock(IOLock *lock) {
  {
    std::lock_guard<std::mutex> g(lock->m);
    lock->owner = nullptr;
  }
  lock->cv.notify_one();
}

// The wait is asserted before the unlock, so a wakeup from a thread that takes the lock next
// cannot be missed. The lock is taken again before the block result is returned. The deadline is
// in absolute ticks, and 0 means none.
int IOLockSleepDeadline(IOLock *lock, void *event, AbsoluteTime deadline, uint32_t interType) {
  assert_wait_deadline(event, int(interType), deadline);
  IOLockUnlock(lock);
  wait_result_t r = thread_block(THREAD_CONTINUE_NULL);
  IOLockLock(lock);
  return r;
}

int IOLockSleep(IOLock *lock, void *event, uint32_t interType) {
  return IOLockSleepDeadline(lock, event, 0, interType);
}

void IOLockWakeup(IOLock *lock, void *event, int oneThread) {
  (void)lock;
  thread_wakeup_prim(event, oneThread, THREAD_AWAKENED);
}

IORecursiveLock *IORecursiveLockAlloc(void) { return new (std::nothrow) kpi_rlock; }
void IORecursiveLockFree(IORecursiveLock *lock) { delete lock; }

void IORecursiveLockLock(IORecursiveLock *lock) {
  kpi_thread *me = self();
  // A nested acquisition by the owner only bumps the count.
  if (lock->owner.load() == me) {
    ++lock->count;
    return;
  }
  IOLockLock(&lock->lock);
  lock->owner = me;
  lock->count = 1;
}

int IORecursiveLockTryLock(IORecursiveLock *lock) {
  kpi_thread *me = self();
  if (lock->owner.load() == me) {
    ++lock->count;
    return 1;
  }
  if (!IOLockTryLock(&lock->lock)) return 0;
  lock->owner = me;
  lock->count = 1;
  return 1;
}

void IORecursiveLockUnlock(IORecursiveLock *lock) {
  // The lock is released only when the count falls to zero. owner is cleared before the inner
  // unlock, so it cannot overwrite the next owner's assignment.
  if (--lock->count > 0) return;
  lock->owner = nullptr;
  IOLockUnlock(&lock->lock);
}

int IORecursiveLockHaveLock(const IORecursiveLock *lock) { return lock->owner.load() == self(); }

IOSimpleLock *IOSimpleLockAlloc(void) { return new (std::nothrow) kpi_slock; }
void IOSimpleLockFree(IOSimpleLock *lock) { delete lock; }

// Spins, yielding the CPU between attempts.
void IOSimpleLockLock(IOSimpleLock *lock) {
  while (lock->flag.test_and_set(std::memory_order_acquire)) sched_yield();
}

int IOSimpleLockTryLock(IOSimpleLock *lock) { return !lock->flag.test_and_set(std::memory_order_acquire); }

void IOSimpleLockUnlock(IOSimpleLock *lock) { lock->flag.clear(std::memory_order_release); }

// Returns the previous per-thread interrupt flag, which the matching unlock restores after
// releasing the lock.
IOInterruptState IOSimpleLockLockDisableInterrupt(IOSimpleLock *lock) {
  int old = ml_set_interrupts_enabled(0);
  IOSimpleLockLock(lock);
  return old;
}

void IOSimpleLockUnlockEnableInterrupt(IOSimpleLock *lock, IOInterruptState state) {
  IOSimpleLockUnlock(lock);
  ml_set_interrupts_enabled(state);
}

}  // extern "C"
