// Shared heaps, shared objects and user-mode header stacks: what the kernel
// keeps of user processes' memory managers.
//
// User stacks are decoded only through the kernel's own record of each
// mapping (kernel address, size, owner), never through the user-writable
// lists or stack heads: a user handle names a slot inside a range the
// kernel locked for that stack, and unlocks use the recorded size.
#include <qv/platform/kernel/kpi/kpi.h>
#include <string.h>

#include <map>
#include <new>

#include "palSyncNativeKernel.h"
#include "qv/pal/kernel/pimmPackageK.h"
#include "pimmPrivK.h"

namespace {

constexpr uint32_t kBuckets = 101;
constexpr uint32_t kListBytes = kPimmStackSlots * sizeof(tPIMMstackEntry);  // 0x8000
constexpr uint32_t kMaxStackBytes = kPimmStackHeadSize + kPimmHeaderSize * 8192;

template <class T>
T *make() {
  void *p = pimmk::internalAlloc(sizeof(T));
  return p ? new (p) T{} : nullptr;
}

void copyName(char (&to)[256], const char *from) {
  size_t n = from ? strnlen(from, 255) : 0;
  memcpy(to, from ? from : "", n);
  to[n] = 0;
}

// ------------------------------------------------------ shared heaps

struct ProcessNode {
  task_t process;
  ProcessNode *next;
};

// A heap and the processes registered with it; it goes with the last.
struct HeapRecord {
  tPIMMsharedHeapDescriptor d;
  HeapRecord *bucketNext;
  ProcessNode *users;
};

HeapRecord *gHeapTable[kBuckets];
ProcessNode *gHeapUsers;
uint64_t gNextHeapId = 1;  // ids are counters: no kernel address reaches a process

tSyncMutexFast *gSharedHeapMutex;  // from package start to package end

struct HeapHeld {
  int32_t s = 0;
  HeapHeld() {
    if (gSharedHeapMutex) gSharedHeapMutex->acquire(iSync::kTimeoutInfinite, &s);
  }
  ~HeapHeld() {
    if (gSharedHeapMutex) gSharedHeapMutex->release(&s);
  }
};

HeapRecord *findHeap(uint64_t id) {
  if (!id) return nullptr;
  for (HeapRecord *r = gHeapTable[uint32_t(id) % kBuckets]; r; r = r->bucketNext)
    if (r->d.id == id) return r;
  return nullptr;
}

void clearDescriptor(tPIMMsharedHeapDescriptor &d) {
  memset(&d, 0, 36);
  d.name[0] = 0;
}

void copyOut(const HeapRecord *r, tPIMMsharedHeapDescriptor &d) {
  memcpy(&d, &r->d, 36);
  memcpy(d.name, r->d.name, sizeof d.name);
}

void unlinkHeap(HeapRecord *r) {
  for (HeapRecord **at = &gHeapTable[uint32_t(r->d.id) % kBuckets]; *at; at = &(*at)->bucketNext) {
    if (*at == r) {
      *at = r->bucketNext;
      break;
    }
  }
  if (HeapRecord *p = findHeap(r->d.previous)) p->d.next = r->d.next;
  if (HeapRecord *n = findHeap(r->d.next)) n->d.previous = r->d.previous;
}

bool addProcess(ProcessNode *&list, task_t process) {
  for (ProcessNode *n = list; n; n = n->next)
    if (n->process == process) return true;
  ProcessNode *n = make<ProcessNode>();
  if (!n) return false;
  *n = {process, list};
  list = n;
  return true;
}

void removeProcess(ProcessNode *&list, task_t process) {
  for (ProcessNode **at = &list; *at; at = &(*at)->next) {
    if ((*at)->process == process) {
      ProcessNode *n = *at;
      *at = n->next;
      pimmk::internalFree(n);
      return;
    }
  }
}

void freeHeap(HeapRecord *r) {
  while (r->users) removeProcess(r->users, r->users->process);
  pimmk::internalFree(r);
}

// Withdraws process from r; the heap goes when no process is left.
void leaveHeap(HeapRecord *r, task_t process) {
  removeProcess(r->users, process);
  if (r->users) return;
  unlinkHeap(r);
  freeHeap(r);
}

bool addHeapUser(task_t process) {
  for (ProcessNode *n = gHeapUsers; n; n = n->next)
    if (n->process == process) return true;
  ProcessNode *n = make<ProcessNode>();
  if (!n) return false;
  *n = {process, gHeapUsers};
  gHeapUsers = n;
  return true;
}

bool addHeapUserHeld(task_t process) {
  HeapHeld held;
  return addHeapUser(process);
}

bool isHeapUser(task_t process) {
  HeapHeld held;
  for (ProcessNode *n = gHeapUsers; n; n = n->next)
    if (n->process == process) return true;
  return false;
}

// The process is the only one left using shared memory.
bool soleHeapUser(task_t process) {
  HeapHeld held;
  return gHeapUsers && gHeapUsers->process == process && !gHeapUsers->next;
}

void freeAllHeaps() {
  for (HeapRecord *&head : gHeapTable) {
    while (head) {
      HeapRecord *r = head;
      head = r->bucketNext;
      freeHeap(r);
    }
  }
}

// ---------------------------------------------------- shared objects

struct ObjectRecord {
  uint32_t count;
  uint32_t size;
  uint32_t handle;
  task_t creator;
  uint32_t origin;
  char name[256];
  ObjectRecord *bucketNext;
};

struct MapEntry {
  task_t process;
  ObjectRecord *record;
  MapEntry *next;
  uint32_t uid;  // the registering process's user (0: kernel or administrator)
};

ObjectRecord *gNameTable[kBuckets];
MapEntry *gObjectMap;

// Registrations one user's processes may hold together (the administrator
// and the kernel are not bounded), and each user's count (under the lock).
constexpr uint32_t kMaxUserRegistrations = 4096;
std::map<uint32_t, uint32_t> *gRegistrationsByUid;

bool chargeRegistration(uint32_t uid) {
  if (!uid) return true;
  try {
    if (!gRegistrationsByUid) gRegistrationsByUid = new std::map<uint32_t, uint32_t>;
    uint32_t &n = (*gRegistrationsByUid)[uid];
    if (n >= kMaxUserRegistrations) return false;
    ++n;
    return true;
  } catch (...) {
    return false;
  }
}

void unchargeRegistration(uint32_t uid) {
  if (!uid || !gRegistrationsByUid) return;
  auto it = gRegistrationsByUid->find(uid);
  if (it != gRegistrationsByUid->end() && --it->second == 0) gRegistrationsByUid->erase(it);
}

ObjectRecord *findObject(const char *name) {
  for (ObjectRecord *r = gNameTable[pimmk::sharedObjectHash(name) % kBuckets]; r; r = r->bucketNext)
    if (strncmp(r->name, name, 255) == 0) return r;
  return nullptr;
}

// False: no memory, or the user's share of registrations is taken.
bool addMapEntry(ObjectRecord *r) {
  const uint32_t uid = kauth_getuid();
  if (!chargeRegistration(uid)) return false;
  MapEntry *e = make<MapEntry>();
  if (!e) {
    unchargeRegistration(uid);
    return false;
  }
  *e = {current_task(), r, gObjectMap, uid};
  gObjectMap = e;
  return true;
}

// Drops one registration already out of the map; the warning 50101 when it
// was the last.
int32_t releaseEntry(MapEntry *e) {
  ObjectRecord *r = e->record;
  unchargeRegistration(e->uid);
  pimmk::internalFree(e);
  if (--r->count > 0) return 0;
  for (ObjectRecord **at = &gNameTable[pimmk::sharedObjectHash(r->name) % kBuckets]; *at; at = &(*at)->bucketNext) {
    if (*at == r) {
      *at = r->bucketNext;
      break;
    }
  }
  pimmk::internalFree(r);
  return kPalWarnSharedObjectGone;
}

int32_t dropEntry(MapEntry *e) {
  for (MapEntry **at = &gObjectMap; *at; at = &(*at)->next) {
    if (*at == e) {
      *at = e->next;
      break;
    }
  }
  return releaseEntry(e);
}

// ---------------------------------------------------- user stacks

struct UserStack {
  uint64_t kernel;  // 0: not mapped
  uint32_t size;
  tMemoryDescriptorLock *lock;
  task_t owner;   // null: no owner (shared ownership)
  task_t locker;  // the process that locked it
};

struct UserList {
  tPIMMstackEntry *kernel;  // null: not mapped
  tMemoryDescriptorLock *lock;
  task_t by;
  UserStack stacks[kPimmStackSlots];
};

UserList gLocal, gShared;

// A process's own stacks: every process has its own slots, so that one
// process taking slots leaves every other process's free (gLocal keeps only
// the list of the process that mapped it).
struct ProcessStacks {
  task_t task;
  ProcessStacks *next;
  UserStack stacks[kPimmStackSlots];
};
ProcessStacks *gProcessStacks;

ProcessStacks *stacksOf(task_t task, bool create) {
  for (ProcessStacks *p = gProcessStacks; p; p = p->next)
    if (p->task == task) return p;
  if (!create) return nullptr;
  ProcessStacks *p = make<ProcessStacks>();
  if (!p) return nullptr;
  p->task = task;
  p->next = gProcessStacks;
  gProcessStacks = p;
  return p;
}

void dropStacksOf(ProcessStacks *p) {
  for (const UserStack &s : p->stacks)
    if (s.kernel) return;
  for (ProcessStacks **at = &gProcessStacks; *at; at = &(*at)->next) {
    if (*at == p) {
      *at = p->next;
      break;
    }
  }
  pimmk::internalFree(p);
}

// The slot of an origin's stack for the calling process (null: none yet
// and not create, or no memory).
UserStack *slotOf(uint32_t origin, uint32_t index, bool create) {
  if (origin != kPimmOriginProcess) return &gShared.stacks[index];
  ProcessStacks *p = stacksOf(current_task(), create);
  return p ? &p->stacks[index] : nullptr;
}

UserList &listOf(uint32_t origin) { return origin == kPimmOriginProcess ? gLocal : gShared; }

// The list entry goes only for the stack the list holds (the shared list,
// or the process list of the process that mapped it).
int32_t unlockStack(UserList &list, UserStack &s, uint32_t index) {
  if (!s.kernel) return 0;
  reinterpret_cast<tPIMMstackHead *>(s.kernel)->lockRecord = 0;
  if (list.kernel && (&list == &gShared || list.by == s.locker)) list.kernel[index].second = 0;
  int32_t st = unlockMemoryDescriptor(reinterpret_cast<void *>(s.kernel), s.size, s.lock, nullptr);
  s = {};
  return st;
}
int32_t unlockStack(UserList &list, uint32_t index) { return unlockStack(list, list.stacks[index], index); }

int32_t unmapList(UserList &list) {
  if (!list.kernel) return 0;
  int32_t st = unlockMemoryDescriptor(list.kernel, kListBytes, list.lock, nullptr);
  list.kernel = nullptr;
  list.lock = nullptr;
  list.by = nullptr;
  return st;
}

void keepFirst(int32_t &first, int32_t s) {
  if (palIsError(s) && !first) first = s;
}

bool usableOrigin(uint32_t o) { return o == kPimmOriginShared || o == kPimmOriginProcess; }

}  // namespace

// ------------------------------------------------------ shared heaps

int32_t pimmk::querySharedHeapWithKernel(tPIMMsharedHeapDescriptor &d) {
  HeapHeld held;
  HeapRecord *r = findHeap(d.id);
  if (!r) {
    clearDescriptor(d);
    return kPalErrNotFound;
  }
  copyOut(r, d);
  return 0;
}

int32_t pimmk::registerSharedHeapWithKernel(uint32_t exclusive, tPIMMsharedHeapDescriptor &d) {
  HeapHeld held;
  if (!addHeapUser(current_task())) {
    clearDescriptor(d);
    return kPalErrNotPossible;
  }
  if (d.id) {
    HeapRecord *r = findHeap(d.id);
    if (!r) return kPalErrNotFound;
    if (!addProcess(r->users, current_task())) return kPalErrNotPossible;
    copyOut(r, d);
    return 0;
  }
  d.name[255] = 0;
  for (HeapRecord *head : gHeapTable) {
    for (HeapRecord *r = head; r; r = r->bucketNext) {
      if (strcmp(r->d.name, d.name) != 0) continue;
      if (exclusive) {
        clearDescriptor(d);
        return kPalErrSharedHeapExists;
      }
      if (!addProcess(r->users, current_task())) return kPalErrNotPossible;
      copyOut(r, d);
      return 0;
    }
  }
  if (!d.size) return kPalErrMissing;
  HeapRecord *previous = d.previous ? findHeap(d.previous) : nullptr;
  if (d.previous && !previous) {
    clearDescriptor(d);
    return kPalErrNotFound;
  }
  HeapRecord *r = make<HeapRecord>();
  if (!r) {
    clearDescriptor(d);
    return kPalErrMemoryFull;
  }
  if (!addProcess(r->users, current_task())) {
    pimmk::internalFree(r);
    clearDescriptor(d);
    return kPalErrNotPossible;
  }
  r->d.id = gNextHeapId++;
  r->d.size = d.size;
  r->d.parameter = d.parameter;
  r->d.flags = d.flags;
  copyName(r->d.name, d.name);
  if (previous) {
    r->d.previous = previous->d.id;
    previous->d.next = r->d.id;
  }
  HeapRecord *&bucket = gHeapTable[uint32_t(r->d.id) % kBuckets];
  r->bucketNext = bucket;
  bucket = r;
  copyOut(r, d);
  return 0;
}

int32_t pimmk::unregisterSharedHeapWithKernel(tPIMMsharedHeapDescriptor &d) {
  HeapHeld held;
  HeapRecord *r = findHeap(d.id);
  if (!r) return kPalErrNotFound;
  copyOut(r, d);
  leaveHeap(r, current_task());
  return 0;
}

int32_t pimmk::attachToSharedHeap(const tPIMMsharedHeapDescriptor &d, uint32_t direction,
                                  tPIMMsharedHeapDescriptor &out) {
  HeapHeld held;
  HeapRecord *r = findHeap(d.id);
  if (!r) {
    clearDescriptor(out);
    return kPalErrNotFound;
  }
  HeapRecord *other = findHeap(direction ? r->d.next : r->d.previous);
  if (other)
    copyOut(other, out);
  else
    clearDescriptor(out);
  return 0;
}

bool pimmk::releaseSharedHeapUser(task_t process) {
  HeapHeld held;
  for (HeapRecord *head : gHeapTable) {
    for (HeapRecord *r = head, *next; r; r = next) {
      next = r->bucketNext;
      leaveHeap(r, process);  // unlinks only r from its bucket
    }
  }
  for (ProcessNode **at = &gHeapUsers; *at; at = &(*at)->next) {
    if ((*at)->process == process) {
      ProcessNode *n = *at;
      *at = n->next;
      pimmk::internalFree(n);
      break;
    }
  }
  if (gHeapUsers) return false;
  freeAllHeaps();
  return true;
}

// ---------------------------------------------------- shared objects

uint32_t pimmk::sharedObjectHash(const char *name) {
  uint32_t h = 0;
  for (uint32_t i = 0; i < 255 && name[i]; ++i) h = i ^ uint32_t(int32_t(static_cast<signed char>(name[i]))) ^ h ^ (h << 3);
  return h;
}

int32_t pimmk::registerSharedObject(const char *name, uint32_t size, uint32_t flags, uint32_t origin,
                                    uint32_t &handle) {
  if (!name) return kPalErrNotFound;
  pimmk::tDefaultManagerHeld held;
  ObjectRecord *r = findObject(name);
  if (!r) {
    if (!handle) return (flags & kMemSharedCreate) ? int32_t(kPalWarnSharedObjectMissing) : int32_t(kPalErrNotFound);
    if (!(flags & kMemSharedCreate)) return kPalErrNotFound;
    r = make<ObjectRecord>();
    if (!r) return kPalErrMemoryFull;
    r->count = 1;
    r->size = size;
    r->handle = handle;
    r->creator = current_task();
    r->origin = origin;
    copyName(r->name, name);
    ObjectRecord *&bucket = gNameTable[sharedObjectHash(r->name) % kBuckets];
    r->bucketNext = bucket;
    bucket = r;
    if (!addMapEntry(r)) {
      for (ObjectRecord **at = &bucket; *at; at = &(*at)->bucketNext) {
        if (*at == r) {
          *at = r->bucketNext;
          break;
        }
      }
      pimmk::internalFree(r);
      return kPalErrMemoryFull;
    }
    return 0;
  }
  if (flags & kMemSharedExclusive) return kPalErrExists;
  if (r->size < size || r->origin != origin || (handle && r->handle != handle)) return kPalErrNotFound;
  if (!addMapEntry(r)) return kPalErrMemoryFull;
  ++r->count;
  handle = r->handle;
  return 0;
}

int32_t pimmk::unregisterSharedObject(uint32_t handle, bool fromUser) {
  pimmk::tDefaultManagerHeld held;
  for (MapEntry *e = gObjectMap; e; e = e->next) {
    if (e->record->handle != handle) continue;
    bool mine = e->process == current_task();
    if (fromUser ? (mine && e->record->origin != kPimmOriginKernel) : (mine || e->record->origin == kPimmOriginKernel))
      return dropEntry(e);
  }
  return kPalErrNotFound;
}

int32_t pimmk::releaseSharedObjects(uint32_t origin, task_t process) {
  pimmk::tDefaultManagerHeld held;
  // One walk: each entry dropped is unlinked where the walk stands (a
  // dropped registration frees only its own record, never another entry).
  for (MapEntry **at = &gObjectMap; *at;) {
    MapEntry *e = *at;
    if (e->record->origin == origin && (origin == kPimmOriginKernel || e->process == process)) {
      *at = e->next;
      releaseEntry(e);
    } else {
      at = &e->next;
    }
  }
  return 0;
}

unsigned pimmk::sharedObjectCount() {
  pimmk::tDefaultManagerHeld held;
  unsigned n = 0;
  for (ObjectRecord *head : gNameTable)
    for (ObjectRecord *r = head; r; r = r->bucketNext) ++n;
  return n;
}

void tMemBlockReferenceBase::openSharedMemory(const char *name, uint64_t size, uint32_t flags, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return;
  if (size > 0xFFFFFFFFull) return palSetError(status, kPalErrTooLarge);
  if (!name) return palSetError(status, kPalErrNotFound);
  pimmk::tDefaultManagerHeld held;
  uint32_t found = 0;
  int32_t s = pimmk::registerSharedObject(name, uint32_t(size), flags, kPimmOriginKernel, found);
  if (s == 0) {
    handle = found;
    if (!_getBlock()) palSetError(status, kPalErrNotFound);
    return;
  }
  if (s != kPalWarnSharedObjectMissing) return palSetError(status, s);
  tMemBlockReferenceBase made;
  int32_t st = 0;
  made.allocate(size, &st, kPimmManagerOwn | kPimmZeroFill, 16);
  if (palIsError(st)) return palSetError(status, st);
  uint32_t h = made.handle;
  s = pimmk::registerSharedObject(name, uint32_t(size), flags, kPimmOriginKernel, h);
  if (palIsError(s)) {
    made.free(nullptr);
    return palSetError(status, s);
  }
  handle = made.handle;
}

void tMemBlockReferenceBase::closeSharedMemory(int32_t *status) {
  if (!handle) return;
  int32_t s = pimmk::unregisterSharedObject(handle);
  if (s == kPalWarnSharedObjectGone)
    free(nullptr);
  else
    palMergeStatus(status, s);
  handle = 0;
}

// --------------------------------------------------- user stacks

tPIMMblock *pimm::foreignBlockHeader(uint32_t handle) {
  if (handle & kPimmHandleKernel) return nullptr;  // the kernel list is this build's own
  uint32_t field = (handle >> 16) & 0x3FFF, slot = handle & 0xFFFF;
  if (field < 1 || field > kPimmStackSlots) return nullptr;
  pimmk::tDefaultManagerHeld held;
  const UserStack *found =
      slotOf((handle & kPimmHandleShared) ? kPimmOriginShared : kPimmOriginProcess, field - 1, false);
  if (!found) return nullptr;
  const UserStack &s = *found;
  if (s.kernel <= 1 || uint64_t(kPimmStackHeadSize) + uint64_t(kPimmHeaderSize) * (slot + 1) > s.size) return nullptr;
  return reinterpret_cast<tPIMMblock *>(s.kernel + kPimmStackHeadSize + uint64_t(kPimmHeaderSize) * slot);
}

// The shared list and stacks of a floating generation whose processes have
// all gone (the list's mapper and every stack's locker): the next first
// process's list replaces them. True when they were dropped.
static bool dropGoneSharedGeneration() {
  task_t me = current_task();
  pimmk::tDefaultManagerHeld held;
  if (gShared.by == me || isHeapUser(gShared.by)) return false;
  for (const UserStack &s : gShared.stacks)
    if (s.kernel > 1 && s.locker != me && isHeapUser(s.locker)) return false;
  for (uint32_t i = 0; i < kPimmStackSlots; ++i)
    if (gShared.stacks[i].kernel > 1) unlockStack(gShared, i);
  unmapList(gShared);
  return true;
}

int32_t pimmk::initializeUserModeBlockHeaderStackList(uint64_t listAddress, uint32_t origin, uint32_t &mapped) {
  mapped = 0;
  if (!usableOrigin(origin)) return kPalErrOutOfRange;
  lockProcessMutex();
  int32_t st = 0;
  UserList &list = listOf(origin);
  uint32_t count = 0;
  if (origin == kPimmOriginProcess && !registerStackListProcess(current_task(), &count)) {
    st = kPalErrMemoryFull;
  } else if (origin == kPimmOriginShared && !addHeapUserHeld(current_task())) {
    st = kPalErrNotPossible;
  } else if (origin == kPimmOriginProcess && count >= 2) {
    mapped = 0;  // only the first process's list is mapped
  } else if (list.kernel && !(origin == kPimmOriginShared && dropGoneSharedGeneration())) {
    mapped = origin == kPimmOriginProcess && list.by == current_task();  // the kept mapping stays
  } else {
    char *k = nullptr;
    st = lockMemoryDescriptor(reinterpret_cast<char *>(listAddress), kListBytes, 0, nullptr, &k, &list.lock);
    if (!palIsError(st)) {
      pimmk::tDefaultManagerHeld held;
      list.kernel = reinterpret_cast<tPIMMstackEntry *>(k);
      list.by = current_task();
      mapped = origin == kPimmOriginProcess;
    }
  }
  unlockProcessMutex();
  return st;
}

int32_t pimmk::removeUserModeBlockHeaderStackList(uint32_t origin) {
  if (!usableOrigin(origin)) return kPalErrOutOfRange;
  pimmk::tDefaultManagerHeld held;
  if (origin == kPimmOriginProcess) return stackListProcessCount() ? 0 : unmapList(gLocal);
  // The shared list goes by the process that mapped it, or by the last
  // process using shared memory once that one has gone.
  if (gShared.by && gShared.by != current_task() && !soleHeapUser(current_task())) return kPalErrNullOrUnregistered;
  return unmapList(gShared);
}

int32_t pimmk::lockUserModeBlockHeaderStack(uint64_t stackAddress, uint32_t index, uint32_t size, uint32_t origin,
                                            uint32_t ownership) {
  if (!usableOrigin(origin) || index >= kPimmStackSlots || size < kPimmStackHeadSize + kPimmHeaderSize ||
      size > kMaxStackBytes || (size - kPimmStackHeadSize) % kPimmHeaderSize)
    return kPalErrOutOfRange;
  // A process using shared stacks keeps them mapped until the last such process leaves.
  if (origin == kPimmOriginShared && !addHeapUserHeld(current_task())) return kPalErrNotPossible;
  UserList &list = listOf(origin);
  {
    pimmk::tDefaultManagerHeld held;
    UserStack *claim = slotOf(origin, index, true);
    if (!claim) return kPalErrMemoryFull;
    if (claim->kernel) return kPalErrExists;
    claim->kernel = 1;  // claimed while the lock is made
  }
  char *k = nullptr;
  tMemoryDescriptorLock *lock = nullptr;
  int32_t st = lockMemoryDescriptor(reinterpret_cast<char *>(stackAddress), size, 0, nullptr, &k, &lock);
  pimmk::tDefaultManagerHeld held;
  UserStack &s = *slotOf(origin, index, true);  // kept while claimed
  if (palIsError(st)) {
    s = {};
    if (ProcessStacks *p = origin == kPimmOriginProcess ? stacksOf(current_task(), false) : nullptr) dropStacksOf(p);
    return st;
  }
  task_t me = current_task();
  s = {reinterpret_cast<uint64_t>(k), size, lock, origin == kPimmOriginProcess && ownership != 1 ? me : nullptr, me};
  if (list.kernel && (origin == kPimmOriginShared || list.by == me)) list.kernel[index].second = s.kernel;
  // The head's lock-record word holds a token, not a kernel address.
  reinterpret_cast<tPIMMstackHead *>(k)->lockRecord = index + 1;
  return 0;
}

int32_t pimmk::unlockUserModeBlockHeaderStack(uint32_t index, uint32_t, uint32_t origin) {
  if (!usableOrigin(origin) || index >= kPimmStackSlots) return kPalErrOutOfRange;
  pimmk::tDefaultManagerHeld held;
  UserList &list = listOf(origin);
  UserStack *found = slotOf(origin, index, false);
  // A process's stack is its own; a shared stack is let go by the last
  // process mapping it, which need not be the one that made it.
  bool allowed = origin == kPimmOriginShared ? isHeapUser(current_task()) : found && found->locker == current_task();
  if (!found || found->kernel <= 1 || !allowed) return kPalErrNullOrUnregistered;
  int32_t st = unlockStack(list, *found, index);
  if (origin == kPimmOriginProcess) dropStacksOf(stacksOf(current_task(), false));
  return st;
}

int32_t pimmk::releaseUserStacksOf(task_t process, bool lastShared, bool noneLeft) {
  pimmk::tDefaultManagerHeld held;
  int32_t first = 0;
  for (ProcessStacks *p = gProcessStacks, *next; p; p = next) {
    next = p->next;
    for (uint32_t i = 0; i < kPimmStackSlots; ++i) {
      UserStack &s = p->stacks[i];
      if (s.kernel > 1 && (s.owner ? s.owner == process : lastShared || noneLeft))
        keepFirst(first, unlockStack(gLocal, s, i));
    }
    dropStacksOf(p);
  }
  if (lastShared) {
    for (uint32_t i = 0; i < kPimmStackSlots; ++i)
      if (gShared.stacks[i].kernel > 1) keepFirst(first, unlockStack(gShared, i));
    keepFirst(first, unmapList(gShared));
  }
  if (noneLeft) keepFirst(first, unmapList(gLocal));
  return first;
}

unsigned pimmk::mappedUserStackCount() {
  pimmk::tDefaultManagerHeld held;
  unsigned n = (gLocal.kernel != nullptr) + (gShared.kernel != nullptr);
  for (uint32_t i = 0; i < kPimmStackSlots; ++i) n += gShared.stacks[i].kernel > 1;
  for (ProcessStacks *p = gProcessStacks; p; p = p->next)
    for (const UserStack &s : p->stacks) n += s.kernel > 1;
  return n;
}

void pimmk::endSharedRegistries() {
  releaseSharedObjects(kPimmOriginKernel, nullptr);
  {
    pimmk::tDefaultManagerHeld held;
    while (gObjectMap) dropEntry(gObjectMap);
    delete gRegistrationsByUid;
    gRegistrationsByUid = nullptr;
  }
  releaseUserStacksOf(nullptr, true, true);
  {
    HeapHeld held;
    while (gHeapUsers) {
      ProcessNode *n = gHeapUsers;
      gHeapUsers = n->next;
      pimmk::internalFree(n);
    }
    freeAllHeaps();
  }
  delete gSharedHeapMutex;
  gSharedHeapMutex = nullptr;
}

int32_t pimmk::startSharedRegistries() {
  int32_t status = 0;
  if (!gSharedHeapMutex) gSharedHeapMutex = new tSyncMutexFast(iSync::tParam{}, &status);
  return gSharedHeapMutex ? status : kPalErrMemoryFull;
}
