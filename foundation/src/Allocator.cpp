/*
 * Wraps the C heap. The throwing forms raise std::bad_alloc when malloc or realloc gives null, the
 * NoThrow forms return that null, and DLLFree releases every block with std::free.
 */
#include "qv/foundation/Allocator.h"

#include <cstdlib>
#include <new>

extern "C" void qv_dsc_basics_ReleaseDefinedTo1() {}

namespace qv::dsc {

void* DLLMalloc(std::size_t size)
{
    void* p = std::malloc(size);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* DLLMallocNoThrow(std::size_t size) noexcept
{
    return std::malloc(size);
}

void* DLLRealloc(void* p, std::size_t size)
{
    // A live block resized to 0 is freed here and null returned, so it never reaches realloc.
    if (p && size == 0) {
        std::free(p);
        return nullptr;
    }
    void* r = std::realloc(p, size);
    if (!r && size != 0)
        throw std::bad_alloc();
    return r;
}

void* DLLReallocNoThrow(void* p, std::size_t size) noexcept
{
    if (p && size == 0) {
        std::free(p);
        return nullptr;
    }
    return std::realloc(p, size);
}

void DLLFree(void* p) noexcept
{
    std::free(p);
}

bool MakeDLLMallocThrow(bool) noexcept
{
    return false;
}

} // namespace qv::dsc
