// The SRP library's arithmetic and encodings: big integers over Crypto++,
// SHA-1, random bytes, MGF1, hex and radix-64 text, the colon-separated field
// reader of the library's files and the timer entropy source.
//
// Status results are 0 for success and -1 for failure unless a comment says
// otherwise.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qv/syscfg/srp/cstr.h"

// Opaque pointers; contexts and accelerators are always null here.
typedef void* BigInteger;
typedef void* BigIntegerCtx;
typedef void* BigIntegerModAccel;

BigInteger BigIntegerFromInt(unsigned int n);
BigInteger BigIntegerFromBytes(const unsigned char* bytes, int length);
// Writes min(size, minimal length) bytes big-endian; 0 on error.
int BigIntegerToBytes(BigInteger x, unsigned char* buffer, int size);
int BigIntegerToCstr(BigInteger x, cstr* out);
int BigIntegerToCstrEx(BigInteger x, cstr* out, int length);
// Decimal digits followed by '.', at most size - 1 characters and a NUL.
int BigIntegerToHex(BigInteger x, char* buffer, int size);
// Digits 0-9A-Z of radix 2..36 and a NUL; -1 (and "" when size > 0) when
// they do not fit in size bytes.
int BigIntegerToString(BigInteger x, char* buffer, int size, unsigned int radix);
int BigIntegerBitLen(BigInteger x);
int BigIntegerCmp(BigInteger a, BigInteger b);
int BigIntegerCmpInt(BigInteger a, unsigned int n);
unsigned int BigIntegerModInt(BigInteger x, unsigned int m, BigIntegerCtx ctx = nullptr);
int BigIntegerDivInt(BigInteger r, BigInteger x, unsigned int m, BigIntegerCtx ctx = nullptr);
int BigIntegerLShift(BigInteger r, BigInteger x, unsigned int n);
int BigIntegerAdd(BigInteger r, BigInteger a, BigInteger b);
int BigIntegerAddInt(BigInteger r, BigInteger a, unsigned int n);
int BigIntegerSub(BigInteger r, BigInteger a, BigInteger b);
int BigIntegerSubInt(BigInteger r, BigInteger a, unsigned int n);
int BigIntegerMul(BigInteger r, BigInteger a, BigInteger b, BigIntegerCtx ctx = nullptr);
int BigIntegerMulInt(BigInteger r, BigInteger a, unsigned int n, BigIntegerCtx ctx = nullptr);
int BigIntegerMod(BigInteger r, BigInteger a, BigInteger m, BigIntegerCtx ctx = nullptr);
int BigIntegerModMul(BigInteger r, BigInteger a, BigInteger b, BigInteger m,
                     BigIntegerCtx ctx = nullptr);
int BigIntegerModExp(BigInteger r, BigInteger b, BigInteger e, BigInteger m,
                     BigIntegerCtx ctx = nullptr, BigIntegerModAccel accel = nullptr);
// 1 prime, 0 composite, -1 on error.
int BigIntegerCheckPrime(BigInteger x, BigIntegerCtx ctx = nullptr);
int BigIntegerFree(BigInteger x);
int BigIntegerClearFree(BigInteger x);
BigIntegerCtx BigIntegerCtxNew();
int BigIntegerCtxFree(BigIntegerCtx ctx);
BigIntegerModAccel BigIntegerModAccelNew(BigInteger m, BigIntegerCtx ctx);
int BigIntegerModAccelFree(BigIntegerModAccel accel);
int BigIntegerInitialize();
int BigIntegerFinalize();
int BigIntegerUseEngine(const char* name);
int BigIntegerReleaseEngine();

// SHA-1 (FIPS 180-1).
struct SHA1_CTX {
    std::uint32_t state[5];
    std::uint32_t count[2]; // bit count: [0] low word, [1] high word
    unsigned char buffer[64];
};
enum { SHA_DIGESTSIZE = 20 };
void SHA1Init(SHA1_CTX* ctx);
void SHA1Update(SHA1_CTX* ctx, const unsigned char* data, unsigned int length);
// Writes the digest and wipes the context.
void SHA1Final(unsigned char digest[20], SHA1_CTX* ctx);
void SHA1Transform(std::uint32_t state[5], const unsigned char block[64]);

// Random bytes from an auto-seeded ANSI X9.17 generator over AES; seeds the
// pool on first use. -1 when the generator fails (the buffer is then zeroed,
// never left holding earlier contents).
int t_random(unsigned char* buffer, unsigned int count);
int cryptoxx_randomize(unsigned char* buffer, unsigned int count);
void t_stronginitrand();
void t_initrand();
// Replaces the generator for tests (null restores it); the function returns
// 0 or -1 like cryptoxx_randomize.
typedef int (*t_random_source)(unsigned char* buffer, unsigned int count);
void t_set_random_source(t_random_source source);

// MGF1 with SHA-1 (PKCS #1).
void t_mgf1(unsigned char* out, unsigned int outlen, const unsigned char* seed,
            unsigned int seedlen);
// Interleaved SHA-1 of the bytes into 40 bytes; null when out of memory.
unsigned char* t_sessionkey(unsigned char* key40, const unsigned char* bytes, unsigned int length);

// Text conversions; the caller's buffer must be large enough.
char* t_tohex(char* out, const unsigned char* bytes, unsigned int length);
char* t_tohexcstr(cstr* out, const unsigned char* bytes, unsigned int length);
int t_fromhex(unsigned char* out, const char* text);
char* t_tob64(char* out, const unsigned char* bytes, unsigned int length);
char* t_tob64cstr(cstr* out, const unsigned char* bytes, unsigned int length);
// Byte count, or -1 when the work buffer cannot be allocated.
int t_fromb64(unsigned char* out, const char* text);
int t_cstrfromb64(cstr* out, const char* text);

// Colon-separated fields: up to ':' (consumed), CR or LF (left) or EOF.
int t_nextfield(std::FILE* f, char* buffer, unsigned int size);
int t_nextcstrfield(std::FILE* f, cstr* out);
// Skips past the next LF; -1 at end of file.
int t_nextline(std::FILE* f);

// Timer entropy (SIGALRM and a one-shot interval timer; not thread-safe).
unsigned long raw_truerand();
unsigned long raw_n_truerand(unsigned long n);
