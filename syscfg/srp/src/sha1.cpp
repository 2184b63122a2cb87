// SHA-1: the block function is Crypto++'s; buffering and padding here, so the
// context keeps the library's plain layout.
#include "qv/syscfg/srp/srp_aux.h"

#include <cryptopp/sha.h>

#include <cstring>

// Runs one compression on a 64-byte block. The bytes are converted to big-endian words, and the
// state is copied through aligned locals.
void SHA1Transform(std::uint32_t state[5], const unsigned char block[64])
{
    // Crypto++ takes the block as big-endian words and wants 16-byte alignment.
    alignas(16) CryptoPP::word32 s[5];
    alignas(16) CryptoPP::word32 w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = CryptoPP::word32(block[4 * i]) << 24 | CryptoPP::word32(block[4 * i + 1]) << 16 |
               CryptoPP::word32(block[4 * i + 2]) << 8 | block[4 * i + 3];
    std::memcpy(s, state, sizeof s);
    CryptoPP::SHA1::Transform(s, w);
    std::memcpy(state, s, sizeof s);
}

void SHA1Init(SHA1_CTX* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xC3D2E1F0;
    ctx->count[0] = ctx->count[1] = 0;
}

// count holds the message length in bits, low word first. length << 3 loses the top three bits of
// length, which length >> 29 adds to the high word; a wrap of the low word carries one. With 50
// bytes buffered and 100 new: 14 fill the buffer, one block is hashed straight from data, and 22
// are left buffered.
void SHA1Update(SHA1_CTX* ctx, const unsigned char* data, unsigned int length)
{
    unsigned int used = (ctx->count[0] >> 3) & 63;
    const std::uint32_t bits = length << 3;
    if ((ctx->count[0] += bits) < bits)
        ++ctx->count[1];
    ctx->count[1] += length >> 29;
    unsigned int i = 0;
    if (used + length >= 64) {
        i = 64 - used;
        std::memcpy(ctx->buffer + used, data, i);
        SHA1Transform(ctx->state, ctx->buffer);
        for (; i + 63 < length; i += 64)
            SHA1Transform(ctx->state, data + i);
        used = 0;
    }
    if (length > i)
        std::memcpy(ctx->buffer + used, data + i, length - i);
}

// The bit count is captured before padding and written big-endian, high word first. After the 0x80
// byte, zeros bring the buffered length to 56 mod 64; for example, 57 bytes used gives 63 zeros.
// The context is wiped, so SHA1Init is needed before reuse.
void SHA1Final(unsigned char digest[20], SHA1_CTX* ctx)
{
    unsigned char count[8];
    for (int i = 0; i < 8; ++i)
        count[i] = static_cast<unsigned char>(ctx->count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
    static const unsigned char pad0x80 = 0x80;
    static const unsigned char zeros[64] = {};
    SHA1Update(ctx, &pad0x80, 1);
    const unsigned int used = (ctx->count[0] >> 3) & 63;
    SHA1Update(ctx, zeros, used <= 56 ? 56 - used : 120 - used);
    SHA1Update(ctx, count, 8);
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char>(ctx->state[i >> 2] >> ((3 - (i & 3)) * 8));
    std::memset(ctx, 0, sizeof *ctx);
}
