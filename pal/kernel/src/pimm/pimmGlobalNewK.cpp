// The module's plain operator new and delete: page-locked blocks of the
// kernel memory manager (IOMalloc before the memory package starts). The
// version script keeps them local, so they serve only the module's own
// code and never replace the host's allocator.
#include <new>

#include "qv/pal/kernel/palAllocK.h"

void *operator new(size_t size) { return palkAlloc(size); }
void *operator new[](size_t size) { return palkAlloc(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return palkAlloc(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return palkAlloc(size); }
void operator delete(void *p) noexcept { palkFree(p); }
void operator delete[](void *p) noexcept { palkFree(p); }
void operator delete(void *p, size_t) noexcept { palkFree(p); }
void operator delete[](void *p, size_t) noexcept { palkFree(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { palkFree(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { palkFree(p); }
