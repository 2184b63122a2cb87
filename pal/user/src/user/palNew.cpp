// The layer's operator new and delete. Plain forms take runtime memory
// behind a 16-byte prefix marked 0xFEFEFEFE; forms with flags or a heap take
// blocks of the memory manager, whose prefix holds the block handle; every
// delete form tells the two apart by that word. None throws.
//
// The plain global operators are in palNewCopy.cpp.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "palMemUser.h"
#include "qv/pal/palMemRef.h"

namespace {

// First prefix word of a runtime allocation; the second holds its size, and the other 8 bytes are
// unused.
constexpr uint32_t kRuntimeMarker = 0xFEFEFEFEu;

void *runtimeNew(uint64_t n, int32_t *status) {
  // The bound keeps n + 16 under 2^32: 0xFFFFFFEF gives 0xFFFFFFFF.
  if (n >= 0xFFFFFFF0ull) {
    palSetError(status, kPalErrValueRange);
    return nullptr;
  }
  // The size plus the 16-byte prefix; returning p + 16 keeps malloc's alignment modulo 16.
  auto *p = static_cast<uint8_t *>(malloc(size_t(n) + 16));
  if (!p) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  uint32_t head[2] = {kRuntimeMarker, uint32_t(n)};
  memcpy(p, head, sizeof head);
  return p + 16;
}

void *blockNew(uint64_t n, iMemHeap *heap, int32_t *status, uint32_t flags) {
  tMemBlockReferenceBase r;
  r.allocate(n, heap, status, flags, 16);
  return r.getPointer(status);
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_get_ownership(const volatile void *p);
// Ours start 16 bytes into a runtime allocation; the start of one is not
// ours (and its prefix is the sanitizer's red zone).
bool startsForeignAllocation(void *p) { return __sanitizer_get_ownership(p); }
#else
// Without the sanitizer, every pointer is treated as one of ours.
bool startsForeignAllocation(void *) { return false; }
#endif

// Memory of another allocator's plain new (the runtime's own, when the
// library was loaded later, or the sanitizer's) goes back to that
// allocator: the sanitizer's operator delete, else free, which the runtime's
// operator new allocates with.
void releaseForeign(void *p) {
#if defined(__SANITIZE_ADDRESS__)
  using Delete = void (*)(void *);
  // Looked up once: the library defining __asan_init is reopened without loading, and its own
  // plain delete is taken from that handle, not from the process's global scope, where this
  // module's copy may come first.
  static Delete sanitizerDelete = [] {
    Dl_info info{};
    void *init = dlsym(RTLD_DEFAULT, "__asan_init");
    void *lib = init && dladdr(init, &info) ? dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD) : nullptr;
    return lib ? reinterpret_cast<Delete>(dlsym(lib, "_ZdlPv")) : nullptr;
  }();
  if (sanitizerDelete) return sanitizerDelete(p);
#endif
  ::free(p);
}

}  // namespace

// Sizes above 32 bits fail with kPalErrTooLarge, and a status already in error returns null. Flags
// 0 and size 100 give a 116-byte malloc with the marker prefix; any flag gives a block.
void *_memNewUsingCRT(uint64_t size, uint32_t flags, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (size > 0xFFFFFFFFull) palSetError(status, kPalErrTooLarge);
  if (palIsError(*status)) return nullptr;
  if (flags) return blockNew(size, nullptr, status, flags);
  return runtimeNew(size, status);
}

// Always a block, even for flags 0; failures are not reported.
void *_memNew(uint64_t size, uint32_t flags) {
  int32_t status = 0;
  return blockNew(size, nullptr, &status, flags);
}

void _memDelete(void *pointer) {
  if (!pointer) return;
  // Checked first: the start of a sanitizer allocation has no prefix of ours to read.
  if (startsForeignAllocation(pointer)) return releaseForeign(pointer);
  auto *p = static_cast<uint8_t *>(pointer) - 16;
  uint32_t word;
  memcpy(&word, p, 4);
  // The marker frees the malloc start, 16 bytes back; a zero word is left alone.
  if (word == kRuntimeMarker) return ::free(p);
  if (!word) return;
  // A block's prefix names a header whose memory starts here; any other
  // word is not ours.
  tMemBlockReferenceBase r;
  r.handle = word;
  if (r.getPointer(nullptr) != pointer) return releaseForeign(pointer);
  r.free(nullptr);
}

// Uses the plain nothrow new, which the layer's copy answers with a marked runtime allocation.
void *pimm::plainNewForTest(size_t size) { return ::operator new(size, std::nothrow); }

// memNew takes runtime memory with flags 0 and a block with any flag; memDelete frees either.
extern "C" void *memNew(uint64_t size, uint32_t flags) { return operator new[](size, tMemAllocationFlags(flags)); }
extern "C" void memDelete(void *pointer) {
  if (pointer) operator delete[](pointer, tMemAllocationFlags(0));
}
extern "C" void *pimmNewPointer(uint64_t size, uint32_t flags) {
  return operator new[](size, tPIMMallocationFlags(flags));
}
extern "C" void pimmDeletePointer(void *pointer) {
  if (pointer) operator delete[](pointer, tPIMMallocationFlags(0));
}

// ------------------------------------------------------ the layer's forms

void *operator new(size_t size, tMemAllocationFlags flags) noexcept { return _memNewUsingCRT(size, flags, nullptr); }
void *operator new[](size_t size, tMemAllocationFlags flags) noexcept { return _memNewUsingCRT(size, flags, nullptr); }
// With a status pointer, an error already in it makes new return null.
void *operator new(size_t size, tMemAllocationFlags flags, int32_t *status) noexcept {
  return _memNewUsingCRT(size, flags, status);
}
void *operator new[](size_t size, tMemAllocationFlags flags, int32_t *status) noexcept {
  return _memNewUsingCRT(size, flags, status);
}
// Heap forms always take a block, even with no flags; without a status pointer, failures are not
// reported.
void *operator new(size_t size, iMemHeap *heap, tMemAllocationFlags flags) noexcept {
  int32_t status = 0;
  return blockNew(size, heap, &status, flags);
}
void *operator new[](size_t size, iMemHeap *heap, tMemAllocationFlags flags) noexcept {
  int32_t status = 0;
  return blockNew(size, heap, &status, flags);
}
void *operator new(size_t size, iMemHeap *heap, int32_t *status, tMemAllocationFlags flags) noexcept {
  int32_t local = 0;
  return blockNew(size, heap, status ? status : &local, flags);
}
void *operator new[](size_t size, iMemHeap *heap, int32_t *status, tMemAllocationFlags flags) noexcept {
  return operator new(size, heap, status, flags);
}
void *operator new(size_t size, uint32_t value, tMemAllocationFlags flags, const void *devices) noexcept {
  tMemBlockReferenceBase r;
  r.allocate(size, value, nullptr, flags, 16, devices);
  return nullptr;
}
void *operator new[](size_t size, uint32_t value, tMemAllocationFlags flags, const void *devices) noexcept {
  return operator new(size, value, flags, devices);
}
void *operator new(size_t size, uint32_t value, int32_t *status, tMemAllocationFlags flags,
                   const void *devices) noexcept {
  tMemBlockReferenceBase r;
  r.allocate(size, value, status, flags, 16, devices);
  return nullptr;
}
void *operator new[](size_t size, uint32_t value, int32_t *status, tMemAllocationFlags flags,
                     const void *devices) noexcept {
  return operator new(size, value, status, flags, devices);
}
// A nonzero answer from allocateMemory means failure and yields null; blocks are aligned to 8.
void *operator new(size_t size, tPIMMallocationFlags flags) noexcept {
  tPIMMblockReferenceBase r;
  return r.allocateMemory(size, flags, 8) ? nullptr : r.getPointer();
}
void *operator new[](size_t size, tPIMMallocationFlags flags) noexcept { return operator new(size, flags); }
void *operator new(size_t size, tPIMMheapReference &heap, tPIMMallocationFlags flags) noexcept {
  tPIMMblockReferenceBase r;
  return r.allocateMemory(heap, size, flags, 8) ? nullptr : r.getPointer();
}
void *operator new[](size_t size, tPIMMheapReference &heap, tPIMMallocationFlags flags) noexcept {
  return operator new(size, heap, flags);
}

// Every delete form, whatever its extra arguments, goes to _memDelete, which tells runtime memory
// from blocks by the prefix word.
void operator delete(void *p, tMemAllocationFlags) noexcept { _memDelete(p); }
void operator delete[](void *p, tMemAllocationFlags) noexcept { _memDelete(p); }
void operator delete(void *p, tMemAllocationFlags, int32_t *) noexcept { _memDelete(p); }
void operator delete[](void *p, tMemAllocationFlags, int32_t *) noexcept { _memDelete(p); }
void operator delete(void *p, iMemHeap *, tMemAllocationFlags) noexcept { _memDelete(p); }
void operator delete[](void *p, iMemHeap *, tMemAllocationFlags) noexcept { _memDelete(p); }
void operator delete(void *p, iMemHeap *, int32_t *, tMemAllocationFlags) noexcept { _memDelete(p); }
void operator delete[](void *p, iMemHeap *, int32_t *, tMemAllocationFlags) noexcept { _memDelete(p); }
void operator delete(void *p, tPIMMallocationFlags) noexcept { _memDelete(p); }
void operator delete[](void *p, tPIMMallocationFlags) noexcept { _memDelete(p); }
void operator delete(void *p, tPIMMheapReference &, tPIMMallocationFlags) noexcept { _memDelete(p); }
void operator delete[](void *p, tPIMMheapReference &, tPIMMallocationFlags) noexcept { _memDelete(p); }
