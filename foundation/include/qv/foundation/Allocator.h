// The library's block allocator. Every string buffer and vector storage comes
// from here, and blocks handed to callers are released with DLLFree.
#pragma once

#include "qv/foundation/Basics.h"

namespace qv::dsc {

// malloc; throws std::bad_alloc on a null result.
void* DLLMalloc(std::size_t size);
void* DLLMallocNoThrow(std::size_t size) noexcept;
// A non-null block with size 0 is freed and null returned. Otherwise realloc;
// a null result for a non-zero size throws std::bad_alloc, the old block
// staying valid.
void* DLLRealloc(void* p, std::size_t size);
void* DLLReallocNoThrow(void* p, std::size_t size) noexcept;
void DLLFree(void* p) noexcept;
// Kept for callers; has no effect.
bool MakeDLLMallocThrow(bool) noexcept;

} // namespace qv::dsc
