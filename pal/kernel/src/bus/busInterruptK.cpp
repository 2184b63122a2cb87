// Interrupt groups, their lines and ISR entries, and the group atomic
// operation (see busInterruptK.h). List changes run on caller threads under
// the group lock, the change itself inside a group atomic operation: the
// interrupt side sees the old or the new list, never a half-changed one,
// and never takes the group lock.
#include "qv/pal/kernel/busInterruptK.h"

#include <string.h>

#include "qv/pal/palThread.h"

#include "busCommonPrivK.h"

namespace {

// Warnings go only into a zero status.
void interruptWarn(int32_t *status, int32_t code) {
  // Neither an error nor an earlier warning is overwritten.
  if (status && *status == 0) *status = code;
}

uint64_t currentThread(tBusManager *manager) {
  // Falls back to the platform thread id when there is no manager, so ownerThread still names a
  // thread.
  return manager ? manager->getThreadNumber() : tThreadUtility::getCurrentThreadId();
}

// ----------------------------------------------------- growable arrays

template <class T>
tInterruptArray<T> *newArray(uint32_t capacity) {
  // The header and the pointer array are separate blocks; a capacity of 0 still gets one slot so
  // items is never empty.
  auto *a = static_cast<tInterruptArray<T> *>(tBusUnregisteredBaseClass::operator new(sizeof(tInterruptArray<T>)));
  if (!a) return nullptr;
  a->failed = 0;
  a->count = 0;
  a->capacity = capacity;
  a->items = static_cast<T **>(tBusUnregisteredBaseClass::operator new(sizeof(T *) * (capacity ? capacity : 1)));
  if (!a->items) {
    tBusUnregisteredBaseClass::operator delete(a);
    return nullptr;
  }
  return a;
}

template <class T>
void freeArray(tInterruptArray<T> *&a) {
  if (!a) return;
  tBusUnregisteredBaseClass::operator delete(a->items);
  tBusUnregisteredBaseClass::operator delete(a);
  a = nullptr;
}

// A copy of twice the capacity (1 from 0) holding the same elements; null
// (and the flag set on the source) when memory is short.
template <class T>
tInterruptArray<T> *grownCopy(tInterruptArray<T> *from) {
  // Only pointers are copied, so both arrays share elements; for example capacity 4 with 4 items
  // gives capacity 8 holding those 4.
  tInterruptArray<T> *a = newArray<T>(from->capacity ? from->capacity * 2 : 1);
  if (!a) {
    from->failed = 1;
    return nullptr;
  }
  // memcpy is skipped when there is nothing to copy.
  if (from->count) memcpy(static_cast<void *>(a->items), from->items, sizeof(T *) * from->count);
  a->count = from->count;
  return a;
}

// Where an entry of this priority goes: after every entry of the same or a
// higher priority.
uint32_t priorityPosition(const tInterruptArray<tInterruptGroup::tISRData> *a, uint32_t priority) {
  // Entries are kept in falling priority; for priorities [5,3,3,1] a new 3 goes at index 3, after
  // both existing 3s.
  uint32_t at = 0;
  while (at < a->count && a->items[at]->priority >= priority) ++at;
  return at;
}

template <class T>
void insertAt(tInterruptArray<T> *a, uint32_t at, T *item) {
  // Callers make sure count is below capacity before inserting.
  for (uint32_t i = a->count; i > at; --i) a->items[i] = a->items[i - 1];
  a->items[at] = item;
  ++a->count;
}

// Removes the element (later ones move down); false when it is not there.
template <class T>
bool removeItem(tInterruptArray<T> *a, T *item) {
  for (uint32_t i = 0; i < a->count; ++i)
    if (a->items[i] == item) {
      for (uint32_t j = i + 1; j < a->count; ++j) a->items[j - 1] = a->items[j];
      --a->count;
      return true;
    }
  return false;
}

// An operation given as a callable.
template <class F>
struct tLambdaOperation : iBusAtomicOperation {
  explicit tLambdaOperation(F f) : f(f) {}
  int32_t operateAtomically() override { return f(); }
  F f;
};
template <class F>
int32_t atomically(tInterruptGroup *group, F f) {
  tLambdaOperation<F> op(f);
  return group->runAtomicOperation(op);
}

}  // namespace

// ------------------------------------------------------------ the group

void *tInterruptGroup::operator new(size_t size, uint32_t id) noexcept {
  // Groups are allocated and found by id in the kCategory registry.
  return tBusRegisteredBaseClass::operator new(size, kCategory, id);
}

void tInterruptGroup::operator delete(void *p, uint32_t id) noexcept {
  tBusRegisteredBaseClass::operator delete(p, kCategory, id);
}

tInterruptGroup *tInterruptGroup::find(uint32_t id) {
  return static_cast<tInterruptGroup *>(tBusRegisteredBaseClass::_find(kCategory, id));
}

tInterruptGroup::tInterruptGroup() : busManager(kernelBusManager()) {
  int32_t status = 0;
  // If the lock cannot be made, groupLock stays null and attachLine and detachLine then report
  // memory full.
  groupLock = new tLock(&status);
  if (groupLock && palIsError(status)) {
    delete groupLock;
    groupLock = nullptr;
  }
}

tInterruptGroup::~tInterruptGroup() {
  delete groupLock;
  if (lines) {  // lines left attached: their entries are theirs
    freeArray(lines->array);
    tBusUnregisteredBaseClass::operator delete(lines);
  }
}

void tInterruptGroup::_postSecondaryInterrupt(tISRData *entry) {
  // Runs the entry's secondary resolver, if it has one.
  if (entry && entry->secondary) entry->secondary->resolve();
}

int32_t tInterruptGroup::runAtomicOperation(iBusAtomicOperation &operation) {
  // A thread already inside the atomic context or a service pass runs the operation inline; any
  // other thread goes through _runAtomicOperation.
  if ((locked.load() || servicing.load()) && ownerThread.load() == currentThread(busManager))
    return operation.operateAtomically();
  return _runAtomicOperation(operation);
}

void tInterruptGroup::_setLockState(uint32_t lockState) {
  if (lockState) {
    // ownerThread is set before locked and cleared after it, so while locked reads 1 the owner is
    // already recorded.
    ownerThread = currentThread(busManager);
    locked = 1;
  } else {
    locked = 0;
    ownerThread = 0;
  }
}

// A line's entries in order until one claims: 1 flushes the line's bus and
// posts the entry's secondary work; another non-zero value is the answer
// as it stands.
tBusInterruptStatusCode tInterruptGroup::_serviceLine(tBusInterruptLine *line) {
  tInterruptArray<tISRData> *entries = line ? line->entries : nullptr;
  for (uint32_t i = 0; entries && i < entries->count; ++i) {
    tISRData *e = entries->items[i];
    // An entry with no primary resolver counts as not claiming.
    tBusInterruptStatusCode r = e->primary ? e->primary->resolve() : 0;
    if (r == 1) {
      if (line->bus) line->bus->flush(nullptr);
      if (e->secondary) _postSecondaryInterrupt(e);
      return 1;
    }
    // A non-zero code other than 1 ends the walk and is returned as it stands.
    if (r) return r;
  }
  return 0;
}

int32_t tInterruptGroup::_servicePass(bool poll) {
  // Set so that atomic operations run by resolvers on this thread run inline.
  ownerThread = currentThread(busManager);
  servicing = 1;
  int32_t result = 0;
  tInterruptArray<tBusInterruptLine> *array = lines ? lines->array : nullptr;
  uint32_t count = array ? array->count : 0;
  // A single line outside a poll gets one walk and returns that line's code as it stands.
  if (count == 1 && !poll) {
    result = int32_t(_serviceLine(array->items[0]));
  } else if (count) {
    // Walks start one line further each pass; with 3 lines and start 2 the order is 2, 0, 1 and
    // the next start is 0.
    uint32_t start = lines->start < count ? lines->start : 0;
    // A poll walks on while a line claimed since the walk last passed the
    // start line: it ends after a whole clean round.
    bool claimedThisRound;
    do {
      claimedThisRound = false;
      for (uint32_t n = 0; n < count; ++n)
        if (_serviceLine(array->items[(start + n) % count])) claimedThisRound = true;
      // With several lines any claim is reported as 1.
      if (claimedThisRound) result = 1;
    } while (poll && claimedThisRound);
    lines->start = start + 1 < count ? start + 1 : 0;
  }
  servicing = 0;
  ownerThread = 0;
  return result;
}

int32_t tInterruptGroup::_serviceHardwareInterrupt(tInterruptGroupServiceLevel level) {
  uint32_t l = uint32_t(level);
  // Levels above 5 are rejected; 0 and 3 run inside the atomic operation, 3 and 4 poll, and 1, 2
  // and 5 make one plain pass.
  if (l > 5) return kPalErrNotPossible;
  if (l == 0 || l == 3) return atomically(this, [this, l] { return _servicePass(l == 3); });
  return _servicePass(l == 4);
}

void tInterruptGroup::_serviceSoftwareInterrupt(tISRData *entry) {
  if (entry && entry->secondary) entry->secondary->resolve();
}

tBusInterruptLine *tInterruptGroup::attachLine(tBusInterruptLine *line, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // An error already in the status makes this a no-op returning null.
  if (palIsError(*status)) return nullptr;
  if (!line) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  if (!groupLock) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  groupLock->lock();
  int32_t s = 0;
  tBusInterruptLine *result = line;
  // First line: the list is built and the group registers for interrupts; there is no interrupt
  // side yet, so no atomic operation is needed.
  if (!lines) {
    lines = static_cast<tLineList *>(tBusUnregisteredBaseClass::operator new(sizeof(tLineList)));
    tInterruptArray<tBusInterruptLine> *a = lines ? newArray<tBusInterruptLine>(1) : nullptr;
    if (!a) {
      tBusUnregisteredBaseClass::operator delete(lines);
      lines = nullptr;
      s = kPalErrMemoryFull;
      result = nullptr;
    } else {
      a->items[a->count++] = line;
      lines->array = a;
      lines->start = 0;
      lineCount = 1;
      s = _registerForInterrupts();
      // A failed registration undoes the list and the count.
      if (palIsError(s)) {
        lineCount = 0;
        freeArray(lines->array);
        tBusUnregisteredBaseClass::operator delete(lines);
        lines = nullptr;
        result = nullptr;
      }
    }
  } else if (lines->array->count < lines->array->capacity) {
    s = atomically(this, [this, line] {
      lines->array->items[lines->array->count++] = line;
      lines->start = 0;
      ++lineCount;
      return 0;
    });
  } else {
    // The grown copy is filled outside and swapped in atomically, and the old array is freed only
    // afterwards, so the interrupt side sees one whole list.
    tInterruptArray<tBusInterruptLine> *copy = grownCopy(lines->array);
    if (!copy) {
      s = kPalErrMemoryFull;
      result = nullptr;
    } else {
      copy->items[copy->count++] = line;
      tInterruptArray<tBusInterruptLine> *old = lines->array;
      s = atomically(this, [this, copy] {
        lines->array = copy;
        lines->start = 0;
        ++lineCount;
        return 0;
      });
      freeArray(old);
    }
  }
  palMergeStatus(status, s);
  groupLock->unlock();
  return result;
}

void tInterruptGroup::detachLine(tBusInterruptLine *&line, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // A null line is only a warning.
  if (!line) return interruptWarn(status, kPalWarnEntryNotFound);
  if (!groupLock) return palSetError(status, kPalErrMemoryFull);
  groupLock->lock();
  if (!lines) {
    interruptWarn(status, kPalWarnEntryNotFound);
  } else if (lineCount == 1) {
    if (lines->array->items[0] == line) {
      palMergeStatus(status, _unregisterForInterrupts());
      // The interrupt side may still be inside a pass over the list: it
      // goes under the group's atomic context.
      tLineList *gone = lines;
      atomically(this, [this] {
        lines = nullptr;
        lineCount = 0;
        return 0;
      });
      freeArray(gone->array);
      tBusUnregisteredBaseClass::operator delete(gone);
    } else {
      interruptWarn(status, kPalWarnEntryNotFound);
    }
  } else {
    tBusInterruptLine *l = line;
    int32_t r = atomically(this, [this, l]() -> int32_t {
      if (!removeItem(lines->array, l)) return kPalWarnEntryNotFound;
      lines->start = 0;
      --lineCount;
      return 0;
    });
    // A positive result is a warning and goes only into a zero status; anything else is merged.
    if (r > 0)
      interruptWarn(status, r);
    else
      palMergeStatus(status, r);
  }
  groupLock->unlock();
  // Cleared on every path that took the lock, including when the line was not found.
  line = nullptr;
}

// ---------------------------------------------------- simulated group

tInterruptGroupSimulated::tInterruptGroupSimulated() {
  iSync::tParam p;
  p.version = 1;
  p.species = iSync::kSpeciesMutex;
  // Recursive, so a thread already holding it can enter again.
  p.capabilities = iSync::kCapRecursive;
  int32_t status = 0;
  mutex_ = syncOpen(p, &status);
}

tInterruptGroupSimulated::~tInterruptGroupSimulated() {
  int32_t status = 0;
  if (mutex_) syncClose(mutex_, &status);
}

int32_t tInterruptGroupSimulated::_runAtomicOperation(iBusAtomicOperation &operation) {
  int32_t status = 0;
  // Without a mutex the operation still runs, unprotected.
  if (mutex_) mutex_->acquire(iSync::kTimeoutInfinite, &status);
  int32_t r = operation.operateAtomically();
  if (mutex_) mutex_->release(&status);
  return r;
}

// ------------------------------------------------------------ lines

tBusInterruptLine::tBusInterruptLine(iBus *bus, tInterruptGroup *group) : bus(bus), group(group) {}

tBusInterruptLine::~tBusInterruptLine() {
  // Each detach removes the first entry; detaching the last frees the array and nulls entries,
  // which ends the loop.
  while (entries && entries->count) {
    tInterruptGroup::tISRData *first = entries->items[0];
    detach(first, nullptr);
  }
  // Gives up this line's hold on its group after all entries are gone.
  tBusRegisteredBaseClass::destroy(group);
}

tInterruptGroup::tISRData *tBusInterruptLine::attach(unsigned priority, unsigned lineIndex,
                                                     iBusInterruptResolver *primary, iBusInterruptResolver *secondary,
                                                     unsigned owned, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  if (!group) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  auto *entry = new tInterruptGroup::tISRData;
  if (!entry) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  entry->group = group;
  entry->line = this;
  entry->lineIndex = lineIndex;
  entry->owned = owned;
  entry->primary = primary;
  entry->secondary = secondary;
  // A cookie is made only for entries with secondary work.
  entry->cookie = secondary ? group->_createSecondaryInterruptCookie() : nullptr;
  entry->priority = priority;

  int32_t s = 0;
  // The first entry creates the array and attaches this line to the group; an attach failure that
  // left no error is reported as memory full.
  if (!entries) {
    tInterruptArray<tInterruptGroup::tISRData> *a = newArray<tInterruptGroup::tISRData>(1);
    if (!a) {
      s = kPalErrMemoryFull;
    } else {
      a->items[a->count++] = entry;
      entries = a;
      attached = group->attachLine(this, &s);
      if (!attached) {
        entries = nullptr;
        freeArray(a);
        if (!palIsError(s)) s = kPalErrMemoryFull;
      } else {
        entryCount = 1;
      }
    }
  } else if (entries->count < entries->capacity) {
    // With room, the entry goes to its priority position in place inside the atomic operation.
    s = atomically(group, [this, entry] {
      insertAt(entries, priorityPosition(entries, entry->priority), entry);
      ++entryCount;
      return 0;
    });
  } else {
    // When full, the entry is inserted into a grown copy that is swapped in atomically; the old
    // array is freed afterwards.
    tInterruptArray<tInterruptGroup::tISRData> *copy = grownCopy(entries);
    if (!copy) {
      s = kPalErrMemoryFull;
    } else {
      insertAt(copy, priorityPosition(copy, entry->priority), entry);
      tInterruptArray<tInterruptGroup::tISRData> *old = entries;
      s = atomically(group, [this, copy] {
        entries = copy;
        return 0;
      });
      ++entryCount;
      freeArray(old);
    }
  }
  palMergeStatus(status, s);
  // Any error status, including one that was there before, discards the new entry.
  if (palIsError(*status)) {
    // Not in any list: the entry and its cookie go back.
    group->_destroySecondaryInterruptCookie(entry->cookie);
    delete entry;
    return nullptr;
  }
  return entry;
}

void tBusInterruptLine::detach(tInterruptGroup::tISRData *&entry, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // An entry of another line is not touched.
  if (!entry || entry->line != this) return interruptWarn(status, kPalWarnEntryNotFound);
  if (!entries) return interruptWarn(status, kPalWarnNoEntries);
  tInterruptGroup::tISRData *gone = entry;
  // The last entry: the whole line leaves the group before its array is freed.
  if (entryCount == 1) {
    if (entries->count != 1 || entries->items[0] != gone) return interruptWarn(status, kPalWarnEntryNotFound);
    entry = nullptr;  // before the list goes: the reference may point into it
    // Out of the group first: the interrupt side stops looking at the list.
    group->detachLine(attached, status);
    freeArray(entries);
    entryCount = 0;
  } else {
    int32_t r = atomically(group, [this, gone]() -> int32_t {
      if (!removeItem(entries, gone)) return kPalWarnEntryNotFound;
      --entryCount;
      return 0;
    });
    // A positive result is a warning; the entry is not freed and the reference is kept.
    if (r > 0) return interruptWarn(status, r);
    palMergeStatus(status, r);
    entry = nullptr;
  }
  group->_destroySecondaryInterruptCookie(gone->cookie);
  // Resolvers are deleted only when the entry was attached as owning them.
  if (gone->owned) {
    delete gone->secondary;
    delete gone->primary;
  }
  delete gone;
}

void tBusInterruptLine::runAtomicOperation(iBusAtomicOperation &operation, int32_t *status) {
  // Without a group the status gets kPalErrNullOrUnregistered and the operation does not run.
  int32_t r = group ? group->runAtomicOperation(operation) : kPalErrNullOrUnregistered;
  palMergeStatus(status, r);
}
