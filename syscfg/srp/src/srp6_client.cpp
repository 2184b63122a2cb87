// The SRP-6 and SRP-6a client methods (SHA-1). The session key K is 40 bytes
// of MGF1-SHA1 over S, which neither RFC 2945 nor RFC 5054 uses: peers of
// this system expect it.
#include "qv/syscfg/srp/srp.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Length in bytes of the session key K: the MGF1 output size, the size of ClientState::k and the
// length key_ex returns through its result.
enum { kKeyLen = 40 };

// Per-session client state, owned through srp->method_state from init to finish. Both SHA-1
// contexts are fed piece by piece as the steps run, so the calls must come in order: params,
// genpub, key, respond, then verify.
struct ClientState {
    SHA1_CTX hash;   // the client proof M1
    SHA1_CTX ckhash; // the expected server proof
    // K as computed by key_ex; respond appends it to the server-proof context.
    unsigned char k[kKeyLen];
};

// Gives null before init and after finish, since method_state is null then.
ClientState* state(SRP* srp) { return static_cast<ClientState*>(srp->method_state); }

void update(SHA1_CTX* ctx, const void* p, std::size_t n)
{
    SHA1Update(ctx, static_cast<const unsigned char*>(p), static_cast<unsigned int>(n));
}

void sha1(unsigned char out[SHA_DIGESTSIZE], const void* p, std::size_t n)
{
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    update(&ctx, p, n);
    SHA1Final(out, &ctx);
}

// Byte length of N, rounded up: a 1024-bit modulus gives 128, and a 1023-bit one gives (1023 + 7)
// / 8 = 128 too.
int modulusBytes(SRP* srp) { return (BigIntegerBitLen(srp->modulus) + 7) / 8; }

// The number big-endian, left-padded with zeros to len bytes (len 0: minimal).
bool bytesOf(BigInteger n, std::vector<unsigned char>& out, int len)
{
    cstr* s = cstr_new();
    if (s == nullptr || BigIntegerToCstrEx(n, s, len) != 0) {
        cstr_free(s);
        return false;
    }
    out.assign(s->data, s->data + s->length);
    cstr_clear_free(s);
    return true;
}

// Owns one BigInteger that starts at zero and is released with BigIntegerClearFree when its scope
// ends, so every early return in key_ex frees it. The conversion lets it stand wherever a
// BigInteger is expected, and a temporary Big() serves as a zero operand.
struct Big {
    BigInteger v = BigIntegerFromInt(0);
    ~Big() { BigIntegerClearFree(v); }
    operator BigInteger() const { return v; }
};

// Returns -1 if allocation fails, leaving method_state as it was. On success both hash contexts
// are started, ready for params.
int srp6_client_init_common(SRP* srp, int flags)
{
    srp->role = SRP_ROLE_CLIENT;
    srp->flags = flags;
    auto* st = static_cast<ClientState*>(std::calloc(1, sizeof(ClientState)));
    if (st == nullptr)
        return -1;
    SHA1Init(&st->hash);
    SHA1Init(&st->ckhash);
    srp->method_state = st;
    return 0;
}

// SRP-6a sets SRP_FLAG_LEFT_PAD, which makes key_ex pad A and B to the modulus length before
// computing u. It installs no group_check.
int srp6a_client_init(SRP* srp) { return srp6_client_init_common(srp, SRP_FLAG_MOD_ACCEL | SRP_FLAG_LEFT_PAD); }

int srp6_client_init(SRP* srp)
{
    // Only the SRP-6 variant installs the default parameter check callback.
    srp->group_check = SRP_CLIENT_default_param_verify_cb;
    return srp6_client_init_common(srp, SRP_FLAG_MOD_ACCEL);
}

int srp6_client_finish(SRP* srp)
{
    if (srp->method_state != nullptr) {
        // The state is zeroed before it is freed, so K and the hash contexts do not linger in
        // released memory. A second call finds null and just returns 0.
        std::memset(srp->method_state, 0, sizeof(ClientState));
        std::free(srp->method_state);
        srp->method_state = nullptr;
    }
    return 0;
}

// Seeds M1 with H(N) xor H(g), H(user) and the salt, in that order. genpub then adds A, and key_ex
// adds B, K and any extra data, giving M1 = H(H(N) xor H(g) | H(U) | s | A | B | K | extra).
// Always returns 0.
int srp6_client_params(SRP* srp, const unsigned char* mod, int modlen, const unsigned char* gen, int genlen,
                       const unsigned char* salt, int saltlen)
{
    unsigned char hn[SHA_DIGESTSIZE], hg[SHA_DIGESTSIZE], hi[SHA_DIGESTSIZE];
    sha1(hn, mod, static_cast<std::size_t>(modlen));
    sha1(hg, gen, static_cast<std::size_t>(genlen));
    for (int i = 0; i < SHA_DIGESTSIZE; ++i)
        hn[i] ^= hg[i];
    sha1(hi, srp->user->data, static_cast<std::size_t>(srp->user->length));
    ClientState* st = state(srp);
    update(&st->hash, hn, sizeof hn);
    update(&st->hash, hi, sizeof hi);
    update(&st->hash, salt, static_cast<std::size_t>(saltlen));
    return 0;
}

// Takes the bytes in a as the private value x and derives the verifier v = g^x mod N, replacing
// any earlier x and v. Returns -1 when the modulus is not set yet or an allocation fails.
int srp6_client_auth(SRP* srp, const unsigned char* a, int alen)
{
    BigInteger x = BigIntegerFromBytes(a, alen);
    BigInteger v = BigIntegerFromInt(0);
    if (x == nullptr || v == nullptr || srp->modulus == nullptr) {
        BigIntegerClearFree(x);
        BigIntegerClearFree(v);
        return -1;
    }
    BigIntegerModExp(v, srp->generator, x, srp->modulus, srp->num_ctx, srp->accel);
    // Releasing the previous values lets auth or passwd run more than once without leaking.
    for (BigInteger* slot : {&srp->x, &srp->verifier})
        if (*slot != nullptr)
            BigIntegerClearFree(*slot);
    srp->x = x;
    srp->verifier = v;
    return 0;
}

// Derives x = SHA1(salt | SHA1(user | ":" | password)) and hands it to auth. The salt must be set
// first, or -1 is returned.
int srp6_client_passwd(SRP* srp, const unsigned char* pass, int passlen)
{
    if (srp->salt == nullptr)
        return -1;
    unsigned char inner[SHA_DIGESTSIZE], x[SHA_DIGESTSIZE];
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    update(&ctx, srp->user->data, static_cast<std::size_t>(srp->user->length));
    update(&ctx, ":", 1);
    update(&ctx, pass, static_cast<std::size_t>(passlen));
    SHA1Final(inner, &ctx);
    SHA1Init(&ctx);
    update(&ctx, srp->salt->data, static_cast<std::size_t>(srp->salt->length));
    update(&ctx, inner, sizeof inner);
    SHA1Final(x, &ctx);
    const int r = srp6_client_auth(srp, x, sizeof x);
    std::memset(inner, 0, sizeof inner);
    std::memset(x, 0, sizeof x);
    return r;
}

// Draws the secret a, computes A = g^a mod N and returns A's minimal big-endian bytes through
// *result, which must already hold a cstr. Those same bytes go into both hash contexts.
int srp6_client_genpub(SRP* srp, cstr** result)
{
    if (srp->modulus == nullptr || srp->generator == nullptr)
        return -1;
    const int bits = BigIntegerBitLen(srp->modulus);
    // The secret length comes from SRP_get_secret_bits for this modulus size and must fall within
    // 1..4096 bytes.
    const int slen = (SRP_get_secret_bits(bits) + 7) / 8;
    if (slen <= 0 || slen > 4096)
        return -1;
    std::vector<unsigned char> r(static_cast<std::size_t>(slen));
    // A failing generator fails the step: the secret never comes from
    // whatever the buffer held.
    if (t_random(r.data(), static_cast<unsigned int>(slen)) != 0)
        return -1;
    BigInteger a = BigIntegerFromBytes(r.data(), slen);
    std::memset(r.data(), 0, r.size());
    BigInteger pa = BigIntegerFromInt(0);
    if (a == nullptr || pa == nullptr) {
        BigIntegerClearFree(a);
        BigIntegerFree(pa);
        return -1;
    }
    // a becomes the random value plus the modulus bit length: with a 1024-bit N, a = r + 1024.
    BigIntegerAddInt(a, a, static_cast<unsigned int>(bits));
    BigIntegerModExp(pa, srp->generator, a, srp->modulus, srp->num_ctx, srp->accel);
    if (srp->secret_a != nullptr)
        BigIntegerClearFree(srp->secret_a);
    if (srp->pub_a != nullptr)
        BigIntegerFree(srp->pub_a);
    srp->secret_a = a;
    srp->pub_a = pa;
    // If the conversion fails, a and A are already stored in srp, but nothing has been hashed.
    if (BigIntegerToCstr(pa, *result) != 0)
        return -1;
    ClientState* st = state(srp);
    update(&st->hash, (*result)->data, static_cast<std::size_t>((*result)->length));
    update(&st->ckhash, (*result)->data, static_cast<std::size_t>((*result)->length));
    return 0;
}

// The common key step with multiplier k.
int srp6_client_key_ex(SRP* srp, cstr** result, const unsigned char* pubkey, int pubkeylen, BigInteger k)
{
    // Requires genpub, and auth or passwd, to have run first. A B longer than the modulus in bytes
    // is refused before anything is hashed.
    const int nlen = modulusBytes(srp);
    if (pubkeylen > nlen || srp->pub_a == nullptr || srp->verifier == nullptr || srp->secret_a == nullptr)
        return -1;
    ClientState* st = state(srp);

    // u = H(A' | B')
    std::vector<unsigned char> a, b;
    // With left padding (SRP-6a), A and B are hashed at the modulus length: for a 128-byte N and a
    // 127-byte B, one zero byte goes in front of B. Without padding, A is minimal and B is hashed
    // exactly as received.
    const bool pad = (srp->flags & SRP_FLAG_LEFT_PAD) != 0;
    if (!bytesOf(srp->pub_a, a, pad ? nlen : 0))
        return -1;
    if (pad)
        b.assign(static_cast<std::size_t>(nlen - pubkeylen), 0);
    b.insert(b.end(), pubkey, pubkey + pubkeylen);
    unsigned char u[SHA_DIGESTSIZE];
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    update(&ctx, a.data(), a.size());
    update(&ctx, b.data(), b.size());
    SHA1Final(u, &ctx);
    if (srp->scrambler != nullptr)
        BigIntegerFree(srp->scrambler);
    srp->scrambler = BigIntegerFromBytes(u, sizeof u);

    // B goes into M1 unpadded and before the range check below, so a rejected B has already
    // entered the hash.
    update(&st->hash, pubkey, static_cast<std::size_t>(pubkeylen));

    // 0 < B < N
    BigInteger gb = BigIntegerFromBytes(pubkey, pubkeylen);
    if (gb == nullptr || srp->scrambler == nullptr) {
        BigIntegerFree(gb);
        return -1;
    }
    if (BigIntegerCmp(gb, srp->modulus) >= 0 || BigIntegerCmpInt(gb, 0) == 0) {
        BigIntegerFree(gb);
        return -1;
    }

    // S = (B + k(N - v) mod N)^(a + u x) mod N
    Big base, e, s;
    // Adding k(N - v) instead of subtracting kv keeps every intermediate non-negative. Since v =
    // g^x mod N lies below N, the reduced base equals B - kv mod N.
    BigIntegerSub(base, srp->modulus, srp->verifier);
    BigIntegerMul(base, base, k, srp->num_ctx);
    BigIntegerAdd(base, base, gb);
    BigIntegerMod(base, base, srp->modulus, srp->num_ctx);
    BigIntegerFree(gb);
    // The exponent a + u x is not reduced before the exponentiation.
    BigIntegerMul(e, srp->scrambler, srp->x, srp->num_ctx);
    BigIntegerAdd(e, e, srp->secret_a);
    BigIntegerModExp(s, base, e, srp->modulus, srp->num_ctx, srp->accel);
    if (srp->premaster != nullptr)
        BigIntegerClearFree(srp->premaster);
    srp->premaster = BigIntegerFromInt(0);
    // s is cleared when its Big leaves scope, so S is copied into premaster by adding zero, and
    // the copy survives in srp.
    if (srp->premaster == nullptr || BigIntegerAdd(srp->premaster, s, Big()) != 0)
        return -1;

    // K = MGF1-SHA1(S), 40 bytes
    std::vector<unsigned char> sb;
    // S is taken at its minimal length, not padded to the modulus, before MGF1 stretches it to 40
    // bytes.
    if (!bytesOf(srp->premaster, sb, 0))
        return -1;
    t_mgf1(st->k, kKeyLen, sb.data(), static_cast<unsigned int>(sb.size()));
    std::memset(sb.data(), 0, sb.size());

    update(&st->hash, st->k, kKeyLen);
    // Extra data ends M1 only when it is non-empty; srp->extra must be non-null here.
    if (srp->extra->length > 0)
        update(&st->hash, srp->extra->data, static_cast<std::size_t>(srp->extra->length));
    return cstr_setn(*result, reinterpret_cast<const char*>(st->k), kKeyLen) < 0 ? -1 : 0;
}

// Computes the SRP-6a multiplier k = SHA1(N | PAD(g)), with N minimal and g left-padded to the
// modulus length, then runs the common step with it. A zero k makes the step fail with -1.
int srp6a_client_key(SRP* srp, cstr** result, unsigned char* pubkey, int pubkeylen)
{
    if (srp->modulus == nullptr || srp->generator == nullptr)
        return -1;
    // k = H(N | PAD(g))
    std::vector<unsigned char> n, g;
    if (!bytesOf(srp->modulus, n, 0) || !bytesOf(srp->generator, g, modulusBytes(srp)))
        return -1;
    unsigned char kd[SHA_DIGESTSIZE];
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    update(&ctx, n.data(), n.size());
    update(&ctx, g.data(), g.size());
    SHA1Final(kd, &ctx);
    BigInteger k = BigIntegerFromBytes(kd, sizeof kd);
    if (k == nullptr)
        return -1;
    int r = -1;
    if (BigIntegerCmpInt(k, 0) != 0)
        r = srp6_client_key_ex(srp, result, pubkey, pubkeylen, k);
    BigIntegerFree(k);
    return r;
}

int srp6_client_key(SRP* srp, cstr** result, unsigned char* pubkey, int pubkeylen)
{
    // SRP-6 uses the fixed multiplier 3.
    BigInteger k = BigIntegerFromInt(3);
    if (k == nullptr)
        return -1;
    const int r = srp6_client_key_ex(srp, result, pubkey, pubkeylen, k);
    BigIntegerFree(k);
    return r;
}

// Finishing the M1 context yields the client proof. The server-proof context then takes M1 and K,
// so verify compares against H(A | M1 | K). This call must follow key_ex and precede verify.
int srp6_client_respond(SRP* srp, cstr** proof)
{
    ClientState* st = state(srp);
    unsigned char m1[SHA_DIGESTSIZE];
    SHA1Final(m1, &st->hash);
    update(&st->ckhash, m1, sizeof m1);
    update(&st->ckhash, st->k, kKeyLen);
    return cstr_setn(*proof, reinterpret_cast<const char*>(m1), sizeof m1) < 0 ? -1 : 0;
}

// Returns 0 only for a proof of exactly 20 bytes that matches the finished server-proof context.
int srp6_client_verify(SRP* srp, const unsigned char* proof, int prooflen)
{
    unsigned char expected[SHA_DIGESTSIZE];
    SHA1Final(expected, &state(srp)->ckhash);
    return prooflen == SHA_DIGESTSIZE && std::memcmp(expected, proof, SHA_DIGESTSIZE) == 0 ? 0 : -1;
}

// Slots follow SRP_METHOD's order. The two tables differ only in their init and key functions.
SRP_METHOD srp6_client_meth = {
    "SRP-6 client", srp6_client_init, srp6_client_finish, srp6_client_params, srp6_client_auth,
    srp6_client_passwd, srp6_client_genpub, srp6_client_key, srp6_client_verify, srp6_client_respond,
    nullptr,
};

SRP_METHOD srp6a_client_meth = {
    "SRP-6a client", srp6a_client_init, srp6_client_finish, srp6_client_params, srp6_client_auth,
    srp6_client_passwd, srp6_client_genpub, srp6a_client_key, srp6_client_verify, srp6_client_respond,
    nullptr,
};

} // namespace

SRP_METHOD* SRP6_client_method() { return &srp6_client_meth; }

SRP_METHOD* SRP6a_client_method() { return &srp6a_client_meth; }
