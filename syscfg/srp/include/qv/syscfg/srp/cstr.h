// Counted, reference-counted byte strings of the SRP library. The bytes are
// always followed by a NUL; an empty string points at a shared static "".
#pragma once

#include <cstddef>

struct cstr_allocator {
    void* (*alloc)(std::size_t n, void* heap);
    void (*free)(void* p, void* heap);
    void* heap;
};

struct cstr {
    char* data;
    int length;
    int cap;
    int ref;
    cstr_allocator* allocator;
};

// The record cstr_new and its relatives use when given none (null restores
// the malloc-based default).
void cstr_set_allocator(cstr_allocator* alloc);

cstr* cstr_new();
cstr* cstr_new_alloc(cstr_allocator* alloc);
cstr* cstr_create(const char* text);
cstr* cstr_createn(const char* bytes, int n);
cstr* cstr_dup(const cstr* s);
cstr* cstr_dup_alloc(const cstr* s, cstr_allocator* alloc);

// 1 on success, -1 when growing fails.
int cstr_setn(cstr* s, const char* bytes, int n);
int cstr_set(cstr* s, const char* text);
int cstr_copy(cstr* dst, const cstr* src);
// 1 when changed, 0 when already that long, -1 when growing fails.
int cstr_set_length(cstr* s, int n);
// 0 when large enough, 1 after growing, -1 when allocation fails.
int cstr_alloc(cstr* s, int n);
int cstr_appendn(cstr* s, const char* bytes, int n);
int cstr_append(cstr* s, const char* text);
int cstr_append_str(cstr* s, const cstr* other);

void cstr_use(cstr* s);
void cstr_free(cstr* s);
// As cstr_free, zeroing the bytes before they are released.
void cstr_clear_free(cstr* s);
void cstr_empty(cstr* s);
