// Per-process start and end of the library's services, the machine-wide
// shared segment with its named blocks, the VISA semaphores and the small
// process services carriols use.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "internal.h"

// Both timeouts are reset to wait-forever by resetProcessState at each services start;
// qvvisaTerminateServices drops the services one to 0 while the library unloads.
ViUInt32 visaSvcLocalTmo = kVisaWaitForever;
ViUInt32 visaLocalTmo = kVisaWaitForever;
ViUInt32 visaInternalTimeoutMsec = 15000;
ViUInt32 visaSleepAfterPolls = 10;
ViUInt32 visaSleepAfterPollsTimeoutMsec = 1;
// Read from the "MaxNumResources" setting at start and accepted only from 1 to 0x100000; it sizes
// the services block as 436 bytes per resource plus 440.
ViUInt32 visaMaxResources = 512;
// Set to 1 while this process terminates and cleared again by resetProcessState when services
// start.
std::atomic<int> visaDllUnloading{0};
std::atomic<int> visaSvcDllUnloading{0};
// The pid of the process whose services are running, -1 otherwise; comparing it with currentPid()
// is how a forked child sees that the inherited state is not its own.
ViInt32 visaSvcProcId = -1;

// Points 4 bytes into the services block, just after the ViUInt16 process count at its start.
visaRsrcRecord *visaRsrcRecords = nullptr;
// Points at the 2-byte library block carved in qvvisaInitializeLibraryIfNeeded.
ViUInt16 *visaSharedUnloadCarriols = nullptr;
visaSemHandle *visaSemRsrcList = nullptr;
visaSemHandle *visaSemAllRsrc = nullptr;

namespace {

constexpr const char *kCoreSemName = "QV_VISA_CORE_MAC_X";
constexpr const char *kRefSemName = "/QV-VISA semaphore reference count key x86";
constexpr const char *kServicesBlock = "QV-VISA Services Shared Data";
constexpr const char *kGlobalSemBlock = "QV-VISA Global Semaphore Data";
constexpr const char *kLibraryBlock = "QV-VISA Library Shared Data";
// Equal to sizeof(BlockHeader), as the static_assert below checks; every block in the segment
// starts with one header.
constexpr ViInt32 kHeaderSize = 84;

// A negative blockSize marks a used block of -blockSize bytes named blockName; a non-negative one
// marks the free tail, whose value is the room left after its own header.
struct BlockHeader {
  char blockName[80];
  ViInt32 blockSize;
};
static_assert(sizeof(BlockHeader) == 84, "segment block header layout");

// One semaphore slot (in shared memory for the global list).
struct SemSlot {
  // References from all processes; zero marks the slot as free for visaSemAlloc to claim.
  ViInt32 useCount;
  // -1 and ~0 in ownerThread mean no owner.
  ViInt32 ownerPid;
  ViUInt64 ownerThread;
  ViUInt16 recursive;
  ViUInt16 reserved;
  // The owner's acquire depth: 1 after a fresh acquire, raised by recursive re-acquires, and the
  // semaphore is posted when release brings it to 0.
  ViInt32 holdCount;
  char semName[80];
};
static_assert(sizeof(SemSlot) == 104, "semaphore slot layout");

// The slots and this process's handles run in parallel by index.
struct SemList {
  SemSlot *slots = nullptr;
  // Nonzero: slots in the shared segment and named POSIX semaphores; zero: calloc'd slots and
  // unnamed semaphores.
  ViUInt16 global = 0;
  ViInt32 count = 0;
  // Global semaphore names are built from it as "prefix #index x86".
  char prefix[80] = {};
  // This process's handle for each slot, null where it has none.
  visaSemHandle **handles = nullptr;
};

}  // namespace

struct visaSemHandle {
  ViUInt16 global;
  SemSlot *slot;
  SemList *list;
  ViInt32 index;
  // Several visaSemAlloc calls for one name share this handle; it is freed only when the count
  // reaches zero.
  ViInt32 refs;  // references of this process
  sem_t *posix;  // global: the named semaphore
  sem_t local;   // local: an unnamed one (any thread may post it)
};

namespace {

// Only meaningful together with visaSvcProcId == currentPid(), so a forked child that inherits a 1
// still starts its own services.
int gServicesStarted = 0;
int gLibraryStarted = 0;
// Plays the same role for the library start that visaSvcProcId plays for services.
ViInt32 gCoreProcId = -1;
// -1 is shmat's failure value and means no segment is attached.
void *gSegment = reinterpret_cast<void *>(-1);
int gSegmentId = -1;
ViInt32 gSegmentSize = 0x80000;
// Processes with services started; the one that brings it to zero also removes the segment.
ViUInt16 *gProcessCount = nullptr;
// A failed start removes the segment only when this process created the services block.
bool gCreatedServicesBlock = false;
SemList gSystemSems;
SemList gProcessSems;
// Lets visaAllocShared skip taking the core lock from a thread that already holds it during start
// or terminate.
thread_local bool tHoldingCore = false;
// Serialises the threads of one process during start; the core lock serialises processes.
pthread_mutex_t gStartMutex = PTHREAD_MUTEX_INITIALIZER;

// The process and thread ids are asked for on every semaphore acquire and
// lock-protected operation; each would otherwise be a system call. A forked
// child drops both in the fork handler below, so it sees its own pid and the
// library starts again for it.
std::atomic<ViInt32> gCachedPid{0};
// Initial-exec: one load from the thread pointer instead of a call to the
// TLS resolver on every semaphore acquire.
__attribute__((tls_model("initial-exec"))) thread_local ViUInt64 tCachedTid = 0;

// Zero is never the caller's own pid, so it means "not cached"; threads that race both store the
// same value, so relaxed ordering suffices.
ViInt32 currentPid() {
  ViInt32 pid = gCachedPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<ViInt32>(::getpid());
    gCachedPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Registered as the child handler of pthread_atfork; the forking thread is the only one in the
// child, so clearing its thread id covers every thread there.
void forgetIdsInChild() {
  gCachedPid.store(0, std::memory_order_relaxed);
  tCachedTid = 0;
}

// Restarts the wait when a signal interrupts it; any other error ends the loop.
void semWaitForever(sem_t *s) {
  while (::sem_wait(s) != 0 && errno == EINTR) {
  }
}

// A named semaphore that a dying holder cannot leave taken.  Every holder
// of the semaphore also holds an advisory file lock, which the kernel drops
// when its process ends; so whoever gets the file lock and finds the
// semaphore taken knows its holder died, goes ahead, and restores it.
class RobustNamedLock {
 public:
  // Keeps the two pointers, not copies; both callers pass string literals.
  RobustNamedLock(const char *semName, const char *lockPath) : semName_(semName), lockPath_(lockPath) {}

  // The recursive mutex queues threads of this process first, then the file lock queues processes;
  // returns false, with the mutex released, only when the semaphore cannot be opened.
  bool lock() {
    mutex_.lock();
    if (!open()) {
      mutex_.unlock();
      return false;
    }
    if (fd_ >= 0) {
      // Retries the file lock after a signal, so this only returns holding it.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
      ::sem_trywait(sem_);  // taken with the file lock free: its holder died
    } else {
      // Without the lock file there is no way to detect a dead holder, so this falls back to a
      // plain wait.
      semWaitForever(sem_);
    }
    return true;
  }

  // The semaphore is posted before the file lock is dropped; in the other order the next file-lock
  // holder could find it still taken, go ahead, and the two later posts would leave its value at
  // 2.
  void unlock() {
    ::sem_post(sem_);
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    mutex_.unlock();
  }

  // Forgets the handles (a forked child must not share the parent's file lock).
  void reset() {
    // Only the process that opened the descriptor closes it.
    if (fd_ >= 0 && pid_ == ::getpid()) ::close(fd_);
    fd_ = -1;
    sem_ = SEM_FAILED;
    pid_ = -1;
  }

  bool available() const { return sem_ != SEM_FAILED && pid_ == ::getpid(); }

 private:
  bool open() {
    // In a forked child the inherited handles are dropped without being closed and reopened, so
    // the child's flock is on its own open file and independent of the parent's.
    if (pid_ != ::getpid()) {  // first use, or a forked child
      fd_ = -1;
      sem_ = SEM_FAILED;
      pid_ = ::getpid();
    }
    if (sem_ == SEM_FAILED) {
      // Creates the semaphore with value 1 if it does not exist; an existing one keeps its value.
      sem_ = ::sem_open(semName_, O_CREAT, 0777, 1);
      if (sem_ == SEM_FAILED) return false;
    }
    if (fd_ < 0) {
      fd_ = ::open(lockPath_, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      // Forces mode 0666 so processes of other users can open the file whatever the umask was at
      // creation.
      if (fd_ >= 0) ::fchmod(fd_, 0666);
    }
    return true;
  }

  const char *semName_;
  const char *lockPath_;
  std::recursive_mutex mutex_;
  sem_t *sem_ = SEM_FAILED;
  int fd_ = -1;
  pid_t pid_ = -1;
};

// Waits on s for at most ms (kVisaWaitForever: without limit) on the monotonic clock.
bool semWaitFor(sem_t *s, ViUInt32 ms) {
  if (ms == kVisaWaitForever) {
    semWaitForever(s);
    return true;
  }
  if (::sem_trywait(s) == 0) return true;
  if (ms == 0) return false;
  struct timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Example: ms = 2500 at {10 s, 800000000 ns} gives {12 s, 1300000000 ns}, normalised to {13 s,
  // 300000000 ns}.
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (::sem_clockwait(s, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

RobustNamedLock &coreLock() {
  // Allocated and never deleted, so the lock stays usable from atexit handlers after static
  // destructors have run.
  static auto *l = new RobustNamedLock(kCoreSemName, "/var/tmp/.QV_VISA_CORE_MAC_X.lock");
  return *l;
}
RobustNamedLock &refSem() {
  static auto *l = new RobustNamedLock(kRefSemName, "/var/tmp/.QV-VISA semaphore reference count key x86.lock");
  return *l;
}
// Set only after startServicesLocked has opened the reference semaphore; while false, refLock and
// refUnlock do nothing.
bool gRefOpen = false;

void refLock() {
  if (gRefOpen) refSem().lock();
}
void refUnlock() {
  if (gRefOpen) refSem().unlock();
}

void globalSemName(const SemList &list, ViInt32 index, char *out, size_t size) {
  // Example: prefix "QVVISA_G_MUTEX" and index 3 give "QVVISA_G_MUTEX #3 x86".
  snprintf(out, size, "%s #%d x86", list.prefix, index);
}

// Opens this process's handle on slot `index` (the slot is already named).
visaSemHandle *openHandle(SemList &list, ViInt32 index, ViUInt16 recursive, bool fresh) {
  // The caller holds the reference semaphore; calloc pairs with the free in closeHandleLocked.
  auto *h = static_cast<visaSemHandle *>(calloc(1, sizeof(visaSemHandle)));
  if (!h) return nullptr;
  h->global = list.global;
  h->slot = &list.slots[index];
  h->list = &list;
  h->index = index;
  h->refs = 1;
  if (list.global) {
    char name[128];
    globalSemName(list, index, name, sizeof name);
    h->posix = ::sem_open(name, O_CREAT, 0777, 1);
    if (h->posix == SEM_FAILED) {
      free(h);
      return nullptr;
    }
    if (fresh) {
      // Nobody references a fresh slot, so nobody can hold it: a value left
      // behind by a process that died holding an earlier slot of this index
      // (named semaphores outlive the segment) is reset to free.
      while (::sem_trywait(h->posix) == 0) {
      }
      ::sem_post(h->posix);
    }
  } else if (::sem_init(&h->local, 0, 1) != 0) {
    free(h);
    return nullptr;
  }
  list.handles[index] = h;
  h->slot->useCount++;
  // The flag is stored in the shared slot, so the latest opener's value is the one acquire sees.
  h->slot->recursive = recursive;
  return h;
}

// The caller holds the reference semaphore; the shared useCount drops once per reference, but the
// handle is freed only when this process's refs reach zero.
void closeHandleLocked(visaSemHandle *h) {
  SemSlot *slot = h->slot;
  if (slot->useCount > 0) slot->useCount--;
  if (--h->refs > 0) return;
  if (h->global) {
    ::sem_close(h->posix);
  } else {
    // A local slot is reset so visaSemAlloc can claim it again.
    slot->ownerPid = -1;
    slot->ownerThread = ~0ull;
    slot->recursive = 0;
    slot->holdCount = 0;
    slot->useCount = 0;
    ::sem_destroy(&h->local);
  }
  h->list->handles[h->index] = nullptr;
  free(h);
}

// A shared table is initialised only when its block was just created, so an existing block keeps
// the slots of other processes; a private table is always initialised.
bool createList(SemList &list, ViInt32 count, ViUInt16 global, const char *prefix, SemSlot *sharedSlots,
                bool initSlots) {
  if (count < 1) return false;
  list.global = global;
  list.count = count;
  qvvisaCopyString(list.prefix, sizeof list.prefix, prefix);
  list.handles = static_cast<visaSemHandle **>(calloc(static_cast<size_t>(count), sizeof(visaSemHandle *)));
  if (!list.handles) return false;
  if (sharedSlots) {
    list.slots = sharedSlots;
  } else {
    list.slots = static_cast<SemSlot *>(calloc(static_cast<size_t>(count), sizeof(SemSlot)));
    if (!list.slots) {
      free(list.handles);
      list.handles = nullptr;
      return false;
    }
    initSlots = true;
  }
  if (initSlots) {
    for (ViInt32 i = 0; i < count; ++i) {
      memset(&list.slots[i], 0, sizeof(SemSlot));
      list.slots[i].ownerPid = -1;
      list.slots[i].ownerThread = ~0ull;
    }
  }
  return true;
}

void closeList(SemList &list) {
  if (!list.handles) return;
  refLock();
  for (ViInt32 i = 0; i < list.count; ++i) {
    visaSemHandle *h = list.handles[i];
    if (!h) continue;
    // Setting refs to 1 makes closeHandleLocked free each handle in one call.
    h->refs = 1;  // this process's references all end now
    closeHandleLocked(h);
  }
  refUnlock();
  free(list.handles);
  list.handles = nullptr;
  // Global slots belong to the shared segment and are left there.
  if (!list.global) free(list.slots);
  list.slots = nullptr;
  list.count = 0;
}

// If the slot's owner process is gone, frees the semaphore it left taken.
// Runs under the reference semaphore so only one waiter posts.
void recoverDeadOwner(visaSemHandle *h) {
  ViInt32 owner = h->slot->ownerPid;
  // A slot owned by this process has a live holder, so there is nothing to recover.
  if (owner <= 0 || owner == visaSvcProcId) return;
  ViUInt16 alive = 1;
  // A failed liveness check is treated as alive, so only a holder proven gone is recovered.
  if (visaProcIsAlive(owner, &alive) != VI_SUCCESS || alive) return;
  refLock();
  // Rechecked under the lock: the first waiter clears ownerPid, so a second waiter that saw the
  // same dead owner does not post again.
  if (h->slot->ownerPid == owner) {
    h->slot->ownerPid = -1;
    h->slot->ownerThread = ~0ull;
    h->slot->holdCount = 0;
    ::sem_post(h->posix);
  }
  refUnlock();
}

void detachSegment(bool remove) {
  if (gSegment != reinterpret_cast<void *>(-1)) ::shmdt(gSegment);
  gSegment = reinterpret_cast<void *>(-1);
  // IPC_RMID marks the segment for removal; the system deletes it once the last process detaches.
  if (remove && gSegmentId != -1) ::shmctl(gSegmentId, IPC_RMID, nullptr);
  gSegmentId = -1;
}

// Runs at every services start, including in a forked child whose globals are copies of the
// parent's; pointers are forgotten, not freed.
void resetProcessState() {
  visaSvcDllUnloading = 0;
  visaDllUnloading = 0;
  gSegment = reinterpret_cast<void *>(-1);
  gSegmentId = -1;
  visaSvcLocalTmo = kVisaWaitForever;
  visaLocalTmo = kVisaWaitForever;
  visaRsrcRecords = nullptr;
  gProcessCount = nullptr;
  visaSvcProcId = -1;
  visaMaxResources = 512;
  // A forked child inherits the parent's lists; they are not its own.
  gSystemSems = SemList();
  gProcessSems = SemList();
  gRefOpen = false;
  gLibraryStarted = 0;
  gCreatedServicesBlock = false;
  visaSemRsrcList = nullptr;
  visaSemAllRsrc = nullptr;
  visaSharedUnloadCarriols = nullptr;
}

// Runs under the core lock and gStartMutex; returns 1 when services are up, 0 after undoing a
// partial start.
int startServicesLocked() {
  resetProcessState();
  // Locking once opens the reference semaphore; only then are refLock and refUnlock turned on.
  if (!refSem().lock()) return 0;  // opens it; the start fails without it
  refSem().unlock();
  gRefOpen = true;

  ViUInt32 shmSize = qvvisaIniU32("SharedMemSize", 0x80000);
  visaMaxResources = qvvisaIniU32("MaxNumResources", 512);
  ViInt32 numSystem = static_cast<ViInt32>(qvvisaIniU32("NumSystemSems", 12));
  ViInt32 numProcess = static_cast<ViInt32>(qvvisaIniU32("NumProcessSems", 512));
  // Accepts segments from 1 KiB to 1 GiB.
  if (shmSize < 1024 || shmSize > 0x40000000u || visaMaxResources < 1 || visaMaxResources > 0x100000u) return 0;
  gSegmentSize = static_cast<ViInt32>(shmSize);

  // The key comes from the library file's path, so every process using that file attaches the same
  // segment.
  key_t key = ::ftok(kVisaLibraryFile, 1);
  if (key == -1) return 0;
  gSegmentId = ::shmget(key, static_cast<size_t>(gSegmentSize), IPC_CREAT | 0777);
  if (gSegmentId == -1) return 0;
  struct shmid_ds ds;
  if (::shmctl(gSegmentId, IPC_STAT, &ds) != 0) return 0;
  // An existing, larger segment is used at its own size.
  if (ds.shm_segsz > static_cast<size_t>(gSegmentSize) && ds.shm_segsz <= 0x40000000u)
    gSegmentSize = static_cast<ViInt32>(ds.shm_segsz);
  // With no process attached, the contents belong to nobody alive and are rebuilt.
  bool fresh = ds.shm_nattch == 0;
  gSegment = ::shmat(gSegmentId, nullptr, 0);
  if (gSegment == reinterpret_cast<void *>(-1)) {
    gSegmentId = -1;
    return 0;
  }
  if (fresh) {
    memset(gSegment, 0, static_cast<size_t>(gSegmentSize));
    // The whole segment becomes one free tail; with 0x80000 bytes that tail holds 524288 - 84 =
    // 524204.
    static_cast<BlockHeader *>(gSegment)->blockSize = gSegmentSize - kHeaderSize;
  }

  bool ok = false;
  void *data = nullptr;
  ViUInt16 created = 0;
  do {
    // Example: 512 resources give 436 * 512 + 440 = 223672 bytes, a 2-byte process count at offset
    // 0 and the records from offset 4.
    ViInt32 svcSize = static_cast<ViInt32>(436 * visaMaxResources + 440);
    if (visaAllocShared(kServicesBlock, svcSize, &data, &created) != VI_SUCCESS) break;
    gCreatedServicesBlock = created != 0;
    gProcessCount = static_cast<ViUInt16 *>(data);
    if (created) *gProcessCount = 0;
    visaRsrcRecords = reinterpret_cast<visaRsrcRecord *>(static_cast<char *>(data) + 4);
    if (numSystem < 1 || numSystem > 4096 || numProcess < 1 || numProcess > 65536) break;
    if (visaAllocShared(kGlobalSemBlock, 104 * numSystem, &data, &created) != VI_SUCCESS) break;
    if (!createList(gSystemSems, numSystem, 1, "QVVISA_G_MUTEX", static_cast<SemSlot *>(data), created != 0)) break;
    char prefix[80];
    snprintf(prefix, sizeof prefix, "%d QVVISA_PROCESS_MUTEX", currentPid());
    // The pid keeps this process's list prefix distinct from other processes' prefixes.
    if (!createList(gProcessSems, numProcess, 0, prefix, nullptr, true)) break;
    visaSvcProcId = currentPid();
    if (!visaInitObjectLists()) break;
    ok = true;
  } while (false);

  // Every step undone in reverse; the segment is removed only when this process created the
  // services block.
  if (!ok) {
    visaFreeObjectLists();
    closeList(gProcessSems);
    closeList(gSystemSems);
    detachSegment(gCreatedServicesBlock);
    visaSvcProcId = -1;
    return 0;
  }
  (*gProcessCount)++;
  gServicesStarted = 1;
  return 1;
}

}  // namespace

// ---------------------------------------------------------------- start / end

int qvvisaInitializeServicesIfNeeded() {
  // A fast path without the mutex; the pid check makes a forked child start again.
  if (gServicesStarted && visaSvcProcId == currentPid()) return 1;
  pthread_mutex_lock(&gStartMutex);
  // Checked again under the mutex, since another thread may have finished the start meanwhile.
  if (gServicesStarted && visaSvcProcId == currentPid()) {
    pthread_mutex_unlock(&gStartMutex);
    return 1;
  }
  gServicesStarted = 0;
  struct stat st;
  // The same file ftok uses for the segment key; without it no key can be made.
  if (::stat(kVisaLibraryFile, &st) != 0) {
    pthread_mutex_unlock(&gStartMutex);
    return 0;
  }
  if (!coreLock().lock()) {
    pthread_mutex_unlock(&gStartMutex);
    return 0;
  }
  // visaAllocShared calls made during the start must not take the core lock again.
  tHoldingCore = true;
  int result = startServicesLocked();
  tHoldingCore = false;
  coreLock().unlock();
  pthread_mutex_unlock(&gStartMutex);
  return result;
}

int qvvisaInitializeLibraryIfNeeded() {
  // Needs services already started, since visaAllocShared fails when no segment is attached.
  if (gLibraryStarted && gCoreProcId == currentPid()) return 1;
  gLibraryStarted = 0;
  visaDllUnloading = 0;
  void *data = nullptr;
  ViUInt16 created = 0;
  // 2 bytes are rounded up to an 8-byte block; a process that is not the first gets the existing
  // block.
  if (visaAllocShared(kLibraryBlock, 2, &data, &created) != VI_SUCCESS) return 0;
  visaSharedUnloadCarriols = static_cast<ViUInt16 *>(data);
  if (visaSemAlloc("QV-VISA Resource List", 1, 1, &visaSemRsrcList) != VI_SUCCESS) return 0;
  if (visaSemAlloc("QV-VISA Mutex for All Resources", 1, 1, &visaSemAllRsrc) != VI_SUCCESS) return 0;
  gLibraryStarted = 1;
  gCoreProcId = currentPid();
  return 1;
}

int InitVisaLibraryAndServices() {
  // The library start is tried only when services are up.
  return qvvisaInitializeServicesIfNeeded() && qvvisaInitializeLibraryIfNeeded();
}

int qvvisaTerminateServices() {
  // Only the process that started services may end them.
  if (!gServicesStarted || visaSvcProcId != currentPid()) return 0;
  visaSvcDllUnloading = 1;
  visaSvcLocalTmo = 0;
  qvvisaDropIniCache();
  // Goes on even when the core lock cannot be opened; locked records whether to unlock.
  bool locked = coreLock().lock();
  tHoldingCore = true;
  bool last = false;
  // Decremented under the core lock; the process that brings the count to zero removes the
  // segment.
  if (gProcessCount && *gProcessCount > 0) last = --(*gProcessCount) == 0;
  visaFreeObjectLists();
  closeList(gProcessSems);
  closeList(gSystemSems);
  // Turned off only after both lists are closed, because closeList still takes the reference
  // semaphore.
  gRefOpen = false;
  visaRsrcRecords = nullptr;
  gProcessCount = nullptr;
  detachSegment(last);
  gServicesStarted = 0;
  gLibraryStarted = 0;
  tHoldingCore = false;
  if (locked) coreLock().unlock();
  return 1;
}

namespace {

// The atexit handler: tracing off, common teardown, then services; it does nothing in a process
// that did not start services.
void CinitQvVisa() {
  if (!gServicesStarted || visaSvcProcId != currentPid()) return;
  qvvisaTraceOff();
  qvvisaTerminateCommon();
  qvvisaTerminateServices();
}

__attribute__((constructor)) void visaLoadInit() {
  ::pthread_atfork(nullptr, nullptr, forgetIdsInChild);
  InitVisaLibraryAndServices();  // viOpenDefaultRM retries when this fails
  ::atexit(CinitQvVisa);
}

}  // namespace

// ---------------------------------------------------------------- shared memory

extern "C" QV_EXPORT ViStatus visaAllocShared(const char *name, ViInt32 size, void **data, ViUInt16 *created) {
  // Walks the block chain from the segment start: a used block of the same name is returned,
  // otherwise a new block is carved from the free tail.
  if (!name || !data || !created) return VI_ERROR_USER_BUF;
  if (size < 1 || size > 0x3FFFFFF8) return VI_ERROR_INV_PARAMETER;
  // Rounded up to a multiple of 8; for example 2 becomes 8 and 13 becomes 16.
  ViInt32 rounded = (size + 7) & ~7;
  if (gSegment == reinterpret_cast<void *>(-1)) return VI_ERROR_SYSTEM_ERROR;
  // Carriols of several processes may carve blocks at once; the library's
  // own calls already run under the start semaphore.
  bool lock = !tHoldingCore && coreLock().lock();
  ViStatus status = VI_ERROR_SYSTEM_ERROR;
  char *base = static_cast<char *>(gSegment);
  ViInt64 off = 0;
  const ViInt64 end = gSegmentSize;
  // Stops when no full header fits before the segment end.
  while (off + kHeaderSize <= end) {
    auto *h = reinterpret_cast<BlockHeader *>(base + off);
    ViInt64 remaining = end - off - kHeaderSize;
    if (h->blockSize < 0) {
      ViInt64 len = -static_cast<ViInt64>(h->blockSize);
      if (len > remaining) break;  // corrupt chain
      // Names of 80 or more characters never match, since the stored name is cut to 80 bytes.
      if (strncmp(h->blockName, name, sizeof h->blockName) == 0 && strlen(name) < sizeof h->blockName) {
        // A named block found with another size returns VI_ERROR_SYSTEM_ERROR rather than a second
        // block.
        if (len == rounded) {
          *data = base + off + kHeaderSize;
          *created = 0;
          status = VI_SUCCESS;
        }
        break;
      }
      off += kHeaderSize + len;
      continue;
    }
    // The free tail.
    if (h->blockSize > remaining) break;
    if (strlen(name) >= sizeof h->blockName) {
      status = VI_ERROR_INV_PARAMETER;
      break;
    }
    // The tail must hold the new block plus a header for the next tail; for example a tail of
    // 524204 and a block of 223672 leave 524204 - 223672 - 84 = 300448.
    if (h->blockSize < rounded + kHeaderSize) {
      status = VI_ERROR_ALLOC;
      break;
    }
    auto *tail = reinterpret_cast<BlockHeader *>(base + off + kHeaderSize + rounded);
    memset(tail->blockName, 0, sizeof tail->blockName);
    tail->blockSize = h->blockSize - rounded - kHeaderSize;
    memset(h->blockName, 0, sizeof h->blockName);
    memcpy(h->blockName, name, strlen(name));
    // A negative size marks the block as used.
    h->blockSize = -rounded;
    *data = base + off + kHeaderSize;
    *created = 1;
    status = VI_SUCCESS;
    break;
  }
  if (lock) coreLock().unlock();
  return status;
}

// ---------------------------------------------------------------- semaphores

extern "C" QV_EXPORT ViStatus visaSemAlloc(const char *name, ViUInt16 global, ViUInt16 recursive,
                                           visaSemHandle **sem) {
  // The scan stops at the first slot whose useCount is zero and claims it, so a name is found only
  // among the in-use slots before that point.
  if (!name || !sem) return VI_ERROR_USER_BUF;
  // 79 characters plus the terminator fill semName.
  if (strlen(name) > 79) return VI_ERROR_INV_PARAMETER;
  SemList &list = global ? gSystemSems : gProcessSems;
  // The list is not created until services start.
  if (!list.handles) return VI_ERROR_ALLOC;
  ViStatus status = VI_ERROR_ALLOC;
  refLock();
  for (ViInt32 i = 0; i < list.count; ++i) {
    SemSlot &slot = list.slots[i];
    if (slot.useCount > 0) {
      if (strncmp(slot.semName, name, sizeof slot.semName) != 0) continue;
      // This process already has the handle, so only the counts grow.
      if (visaSemHandle *h = list.handles[i]) {
        h->refs++;
        slot.useCount++;
        *sem = h;
        status = VI_SUCCESS;
      } else if ((*sem = openHandle(list, i, recursive, false)) != nullptr) {
        status = VI_SUCCESS;
      }
      break;
    }
    memset(&slot, 0, sizeof slot);
    slot.ownerPid = -1;
    slot.ownerThread = ~0ull;
    qvvisaCopyString(slot.semName, sizeof slot.semName, name);
    if ((*sem = openHandle(list, i, recursive, true)) != nullptr) status = VI_SUCCESS;
    else memset(slot.semName, 0, sizeof slot.semName);
    break;
  }
  refUnlock();
  return status;
}

extern "C" QV_EXPORT ViStatus visaSemAcquire(visaSemHandle *sem, ViUInt32 timeout, ViUInt16 *acquired) {
  // A re-acquire by the owning thread of a recursive semaphore only raises holdCount.
  if (!sem || !gServicesStarted) return VI_ERROR_INV_OBJECT;
  SemSlot *slot = sem->slot;
  // Only a recursive semaphore needs to know its owner thread.
  const bool recursive = slot->recursive != 0;
  // A non-recursive semaphore records ~0 as its owner thread, so the check below cannot match.
  const ViUInt64 self = recursive ? visaThreadGetID() : ~0ull;
  if (recursive && slot->ownerPid == visaSvcProcId && slot->ownerThread == self && slot->holdCount > 0) {
    slot->holdCount++;
    if (acquired) *acquired = 1;
    return VI_SUCCESS;
  }
  bool got;
  if (sem->global && ::sem_trywait(sem->posix) == 0) {
    got = true;  // uncontended: no clock read, no wait set up
  } else if (sem->global) {
    // Wait in short slices so a holder that died is noticed and recovered.
    ViUInt32 start = visaGetTickCount();
    for (;;) {
      // Unsigned subtraction keeps the elapsed time right when the tick count wraps.
      ViUInt32 elapsed = visaGetTickCount() - start;
      ViUInt32 slice = 50;
      // Once the timeout has passed, a slice of 0 makes a last try without waiting.
      if (timeout != kVisaWaitForever) slice = timeout > elapsed ? std::min<ViUInt32>(timeout - elapsed, 50) : 0;
      got = semWaitFor(sem->posix, slice);
      if (got || (timeout != kVisaWaitForever && visaGetTickCount() - start >= timeout)) break;
      recoverDeadOwner(sem);
    }
  } else {
    // Holders of a local semaphore are threads of this process, so no dead-owner recovery is
    // needed.
    got = semWaitFor(&sem->local, timeout);
  }
  if (!got) {
    if (acquired) *acquired = 0;
    return VI_ERROR_TMO;
  }
  // Owner fields are written only after the semaphore is held.
  slot->ownerPid = visaSvcProcId;
  slot->ownerThread = self;
  slot->holdCount = 1;
  if (acquired) *acquired = 1;
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaSemRelease(visaSemHandle *sem, ViUInt16 *acquired) {
  if (!sem || !gServicesStarted) return VI_ERROR_INV_OBJECT;
  // Callers may pass their acquire result; 0 means there is nothing to release.
  if (acquired && *acquired == 0) return VI_SUCCESS;
  SemSlot *slot = sem->slot;
  if (slot->holdCount <= 0) return VI_ERROR_SESN_NLOCKED;
  if (--slot->holdCount == 0) {
    // Owner fields are cleared before the post, so they cannot overwrite those of the next owner.
    slot->ownerPid = -1;
    slot->ownerThread = ~0ull;
    if (::sem_post(sem->global ? sem->posix : &sem->local) != 0) return VI_ERROR_ABORT;
  }
  if (acquired) *acquired = 0;
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaSemFree(visaSemHandle *sem) {
  if (!sem) return VI_ERROR_INV_OBJECT;
  // Global semaphores are refused here; they are closed only when the lists are closed.
  if (sem->global) return VI_ERROR_NSUP_OPER;
  refLock();
  closeHandleLocked(sem);
  refUnlock();
  return VI_SUCCESS;
}

// ---------------------------------------------------------------- process services

extern "C" QV_EXPORT ViInt32 visaProcGetID(void) { return currentPid(); }

// Milliseconds on the monotonic clock, wrapping at 32 bits; callers compare differences.
extern "C" QV_EXPORT ViUInt32 visaGetTickCount(void) {
  // Wraps about every 49.7 days, so only differences between readings are meaningful.
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ViUInt32>(static_cast<ViUInt64>(ts.tv_sec) * 1000u + static_cast<ViUInt64>(ts.tv_nsec) / 1000000u);
}

extern "C" QV_EXPORT void visaSleep(ViUInt32 ms) {
  // A sleep of 0 just yields the processor.
  if (ms == 0) {
    sched_yield();
    return;
  }
  // Example: 1500 ms gives {1 s, 500000000 ns}.
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // After a signal, nanosleep leaves the remaining time in ts and the loop sleeps only that long.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

extern "C" QV_EXPORT ViUInt64 visaThreadGetID(void) {
  // The kernel thread id, cached per thread and cleared in a forked child by forgetIdsInChild.
  if (tCachedTid == 0) tCachedTid = static_cast<ViUInt64>(::syscall(SYS_gettid));
  return tCachedTid;
}

extern "C" QV_EXPORT ViUInt16 visaProcIsSame(ViInt32 pid1, ViInt32 pid2) { return pid1 == pid2 ? 1 : 0; }

extern "C" QV_EXPORT ViStatus visaProcIsAlive(ViInt32 pid, ViUInt16 *alive) {
  if (!alive) return VI_ERROR_USER_BUF;
  if (pid <= 0) {  // 0 and negatives would probe process groups
    *alive = 0;
    return VI_SUCCESS;
  }
  // Signal 0 checks that the process exists without sending anything.
  if (::kill(pid, 0) == 0) {
    // A zombie has ended; only its parent has not reaped it yet.
    char path[64], buf[256];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    *alive = 1;
    // If the stat file cannot be read, the process stays counted as alive.
    if (FILE *f = fopen(path, "r")) {
      size_t n = fread(buf, 1, sizeof buf - 1, f);
      fclose(f);
      buf[n] = 0;
      // The last ')' ends the command name, which may itself contain ')' or spaces; the state
      // letter follows it after one space.
      const char *paren = strrchr(buf, ')');
      if (paren && paren[1] == ' ' && paren[2] == 'Z') *alive = 0;
    }
    return VI_SUCCESS;
  }
  if (errno == ESRCH) {
    *alive = 0;
    return VI_SUCCESS;
  }
  // EPERM means a process exists but belongs to another user; callers such as recoverDeadOwner
  // then treat it as alive.
  return errno == EPERM ? VI_ERROR_NPERMISSION : VI_ERROR_SYSTEM_ERROR;
}
