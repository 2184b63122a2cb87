// Number and string helpers of the support library. Digits above 9 are
// upper-case letters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nQVAPAL000 {

// Digits of value in radix (2 .. 36, at least one) and a NUL; returns the
// NUL's address.
char* itoa(char* buffer, uint64_t value, uint32_t radix);
// Exactly `width` low-order digits, zero-padded, and a NUL.
char* paditoa(char* buffer, uint64_t value, uint64_t width, uint32_t radix);
// A radix prefix ("0x", none for 10, else "<radix>#"), then the digits.
char* xitoa(char* buffer, uint64_t value, uint32_t radix);
// Reads "0x..", decimal, or "<radix>#<digits>" after white space.
uint64_t xatoul(const char* text);
uint32_t atol(const char* text, uint32_t radix);
// Exactly n characters and a NUL: the last n of text, or text padded with NULs.
void xstrrncpy(char* buffer, const char* text, size_t n);
size_t getTokenCount(const char* text);
void tokenizeString(size_t capacity, char* text, char** tokens);
// 0 equal, -1 when a sorts first (signed characters), else 1.
int strcmp(const char* a, const char* b);

}  // namespace nQVAPAL000
