// Counted strings.
#include "qv/syscfg/srp/cstr.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Shared buffer for every empty string. A cap of 0 marks data as not owned, so it is never freed.
char g_empty[1] = {0};

void* Cmalloc(std::size_t n, void*) { return std::malloc(n); }
void Cfree(void* p, void*) { std::free(p); }

cstr_allocator malloc_allocator = {Cmalloc, Cfree, nullptr};
cstr_allocator* default_alloc = &malloc_allocator;

// Frees the buffer only when it is owned, wiping its full capacity first if asked. The string is
// left empty but still usable.
void releaseData(cstr* s, bool wipe)
{
    if (s->cap > 0) {
        if (wipe)
            std::memset(s->data, 0, static_cast<std::size_t>(s->cap));
        s->allocator->free(s->data, s->allocator->heap);
    }
    s->data = g_empty;
    s->length = 0;
    s->cap = 0;
}

// Drops one reference. Only when the count reaches zero do the buffer and the struct go back to
// the string's own allocator. Null is ignored.
void drop(cstr* s, bool wipe)
{
    if (s == nullptr || --s->ref > 0)
        return;
    releaseData(s, wipe);
    cstr_allocator* a = s->allocator;
    a->free(s, a->heap);
}

} // namespace

// Affects only strings created later without an explicit allocator; null restores malloc and free.
void cstr_set_allocator(cstr_allocator* alloc)
{
    default_alloc = alloc != nullptr ? alloc : &malloc_allocator;
}

cstr* cstr_new_alloc(cstr_allocator* alloc)
{
    if (alloc == nullptr)
        alloc = default_alloc;
    auto* s = static_cast<cstr*>(alloc->alloc(sizeof(cstr), alloc->heap));
    if (s == nullptr)
        return nullptr;
    s->data = g_empty;
    s->length = 0;
    s->cap = 0;
    s->ref = 1;
    s->allocator = alloc;
    return s;
}

cstr* cstr_new() { return cstr_new_alloc(nullptr); }

cstr* cstr_createn(const char* bytes, int n)
{
    cstr* s = cstr_new();
    if (s != nullptr && cstr_setn(s, bytes, n) < 0) {
        cstr_free(s);
        return nullptr;
    }
    return s;
}

cstr* cstr_create(const char* text)
{
    return cstr_createn(text, static_cast<int>(std::strlen(text)));
}

cstr* cstr_dup_alloc(const cstr* src, cstr_allocator* alloc)
{
    cstr* s = cstr_new_alloc(alloc);
    if (s != nullptr && cstr_copy(s, src) < 0) {
        cstr_free(s);
        return nullptr;
    }
    return s;
}

cstr* cstr_dup(const cstr* src) { return cstr_dup_alloc(src, nullptr); }

// Ensures capacity for n bytes. Returns 0 if there is already enough, 1 after growing, or -1 on
// failure. Growth at least doubles with a floor of 4: cap 10 with n 12 gives 20, and cap 0 with n
// 2 gives 4. The contents and terminator are copied, so an empty string's shared buffer works as
// the source.
int cstr_alloc(cstr* s, int n)
{
    // n counts the terminating NUL too.
    if (n < 0)
        return -1;
    if (n <= s->cap)
        return 0;
    long long want = n;
    if (want < 2LL * s->cap)
        want = 2LL * s->cap;
    if (want < 4)
        want = 4;
    if (want > INT_MAX)
        return -1;
    auto* p = static_cast<char*>(s->allocator->alloc(static_cast<std::size_t>(want), s->allocator->heap));
    if (p == nullptr)
        return -1;
    std::memcpy(p, s->data, static_cast<std::size_t>(s->length) + 1);
    if (s->cap > 0)
        s->allocator->free(s->data, s->allocator->heap);
    s->data = p;
    s->cap = static_cast<int>(want);
    return 1;
}

int cstr_setn(cstr* s, const char* bytes, int n)
{
    // n == INT_MAX is refused because n + 1 would overflow. memmove allows bytes to overlap the
    // current buffer.
    if (n < 0 || n == INT_MAX || cstr_alloc(s, n + 1) < 0)
        return -1;
    if (n > 0)
        std::memmove(s->data, bytes, static_cast<std::size_t>(n));
    s->length = n;
    s->data[n] = '\0';
    return 1;
}

int cstr_set(cstr* s, const char* text) { return cstr_setn(s, text, static_cast<int>(std::strlen(text))); }

int cstr_copy(cstr* dst, const cstr* src) { return cstr_setn(dst, src->data, src->length); }

// Shrinking only moves the terminator and keeps the capacity; growing zero-fills the new bytes.
// Returns 0 when n already equals the length.
int cstr_set_length(cstr* s, int n)
{
    if (n < 0)
        return -1;
    if (n == s->length)
        return 0;
    if (n < s->length) {
        s->data[n] = '\0';
        s->length = n;
        return 1;
    }
    if (n == INT_MAX || cstr_alloc(s, n + 1) < 0)
        return -1;
    std::memset(s->data + s->length, 0, static_cast<std::size_t>(n - s->length) + 1);
    s->length = n;
    return 1;
}

int cstr_appendn(cstr* s, const char* bytes, int n)
{
    // This check keeps length + n + 1 within int.
    if (n < 0 || n > INT_MAX - 1 - s->length)
        return -1;
    if (n == 0)
        return 1;
    // bytes may lie inside s: note the offset before the buffer moves.
    const bool inside = bytes >= s->data && bytes < s->data + s->length;
    const std::ptrdiff_t off = inside ? bytes - s->data : 0;
    if (cstr_alloc(s, s->length + n + 1) < 0)
        return -1;
    if (inside)
        bytes = s->data + off;
    std::memmove(s->data + s->length, bytes, static_cast<std::size_t>(n));
    s->length += n;
    s->data[s->length] = '\0';
    return 1;
}

int cstr_append(cstr* s, const char* text) { return cstr_appendn(s, text, static_cast<int>(std::strlen(text))); }

int cstr_append_str(cstr* s, const cstr* other) { return cstr_appendn(s, other->data, other->length); }

// Each cstr_use needs a matching cstr_free or cstr_clear_free.
void cstr_use(cstr* s) { ++s->ref; }

void cstr_free(cstr* s) { drop(s, false); }

// Wipes the buffer only when this call drops the last reference.
void cstr_clear_free(cstr* s) { drop(s, true); }

// Releases the buffer whatever the reference count, leaving the struct alive and empty.
void cstr_empty(cstr* s) { releaseData(s, false); }
