// The process's registry of shared heaps: which heap object of this process
// stands for a shared-heap id.
#include <new>

#include "palMemShared.h"

namespace {
// Holds the registry's mutex for a scope; ok false with the failure in *status.
struct RegistryHeld {
  iSync *mutex;
  bool ok;
  // ok is true only when the mutex exists, acquire returned true and left no error; otherwise
  // status gets the acquire error, or kPalErrNullOrUnregistered for a null mutex or a plain false.
  RegistryHeld(iSync *m, int32_t *status) : mutex(m) {
    int32_t st = 0;
    ok = m && m->acquire(iSync::kTimeoutInfinite, &st) && !palIsError(st);
    if (!ok) palSetError(status, palIsError(st) ? st : kPalErrNullOrUnregistered);
  }
  ~RegistryHeld() {
    int32_t st = 0;
    if (ok) mutex->release(&st);
  }
};
}  // namespace

// Frees every node of every bucket without taking the mutex; each bucket head is left null.
tPIMMsharedHeapRegistry::~tPIMMsharedHeapRegistry() {
  for (Node *&head : buckets_) {
    while (head) {
      Node *n = head;
      head = n->next;
      delete n;
    }
  }
}

// Callers hold the mutex. The bucket comes from the id's low 32 bits, so 0x100000007 and 7 share a
// chain and are told apart by the full id.
tPIMMsharedHeapRegistry::Node *tPIMMsharedHeapRegistry::find(uint64_t id) const {
  for (Node *n = buckets_[uint32_t(id) % kBuckets]; n; n = n->next)
    if (n->id == id) return n;
  return nullptr;
}

tPIMMheap *tPIMMsharedHeapRegistry::querySharedHeapWithProcess(uint64_t id, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  RegistryHeld held(mutex_, status);
  if (!held.ok) return nullptr;
  Node *n = find(id);
  return n ? n->heap : nullptr;
}

void tPIMMsharedHeapRegistry::registerSharedHeapWithProcess(tPIMMheap *heap, uint64_t id, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  RegistryHeld held(mutex_, status);
  if (!held.ok) return;
  // A known id gets its heap replaced, so an id never has two nodes.
  if (Node *n = find(id)) {
    n->heap = heap;
    return;
  }
  uint32_t b = uint32_t(id) % kBuckets;
  // New nodes go at the head of the chain with no previous node; when allocation fails, the bucket
  // and the registry are marked faulty.
  Node *n = new (std::nothrow) Node{id, heap, nullptr, buckets_[b]};
  if (!n) {
    faultyBucket_[b] = true;
    faulty_ = true;
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  if (buckets_[b]) buckets_[b]->previous = n;
  buckets_[b] = n;
}

void tPIMMsharedHeapRegistry::unregisterSharedHeapWithProcess(uint64_t id, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  RegistryHeld held(mutex_, status);
  if (!held.ok) return;
  Node *n = find(id);
  if (!n) return palSetError(status, kPalErrNotFound);
  // The head node has no previous one, so the bucket itself is repointed.
  if (n->previous)
    n->previous->next = n->next;
  else
    buckets_[uint32_t(id) % kBuckets] = n->next;
  if (n->next) n->next->previous = n->previous;
  delete n;
}

tPIMMheap *tPIMMsharedHeapRegistry::anyHeap() {
  int32_t st = 0;
  RegistryHeld held(mutex_, &st);
  if (!held.ok) return nullptr;
  // Gives the heap of the first non-empty bucket's head, in bucket order; null when nothing is
  // registered or the mutex fails.
  for (Node *n : buckets_)
    if (n) return n->heap;
  return nullptr;
}
