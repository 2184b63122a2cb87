// Built-in groups, group configuration files and the safe-prime search.
#include "qv/syscfg/srp/srp_aux.h"
#include "qv/syscfg/srp/t_pwd.h"
#include "srp_internal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Used when t_openconf gets no stream or t_openconfbyname gets no path, and by the shared system
// handle.
const char kDefaultConf[] = "/etc/tpasswd.conf";

// Moduli and generators in radix 64. Indexes 0, 1, 2 and 6 are safe primes of
// our own (generator 2 generates the whole group: N = 3 mod 8); the others are
// the published groups their comments name.
t_preconf pre_params[] = {
    {
        "3t/tbj5CIxa2C90fFE3BtpXc9WGPBL0G08922kpecr.qo2RyS.eAnlJDyHk7UqSojSu/.g8pJYSP"
        "nT82UuZjqJ",
        "2", "own 512-bit safe prime", {0, nullptr}, {0, nullptr}},
    {
        "DWuledS9tnAHTk4KGSZyDgZE/JS4PPCivj5qI8SZd3ynEm1/gPzWKx8M2XoFOdAIs6S1Mj6XJoZS"
        "su9gdGddY.II2nd4PhOlIREGmxYkQth",
        "2", "own 640-bit safe prime", {0, nullptr}, {0, nullptr}},
    {
        "rvqKAzttmlf9doJ74uGKhUDkbixV/qcqgw4RQiClAhikya80W4JTN7JHZhYfgsuaZmVS4R9Eh18R"
        "PZ2S6k1uG29PkI.1ZLUlmwvQdaXbHdTeLklcty0JBFwh8MXihUzp",
        "2", "own 768-bit safe prime", {0, nullptr}, {0, nullptr}},
    {
        "///////////93zgY8MZ2DCJ6Oek0t1pHAG9E28fdp7G22xwcEnER8b5A27cED0JTxvKPiyqwGnim"
        "AmfjybyKDq/XDMrjKS95v8MrTc9UViRqJ4BffZes8F//////////",
        "7", "RFC 2409 First Oakley Group (768 bits)", {0, nullptr}, {0, nullptr}},
    {
        "Ewl2hcjiutMd3Fu2lgFnUXWSc67TVyy2vwYCKoS9MLsrdJVT9RgWTCuEqWJrfB6uE3LsE9GkOlaZ"
        "abS7M29sj5TnzUqOLJMjiwEzArfiLr9WbMRANlF68N5AVLcPWvNx6Zjl3m5Scp0BzJBz9TkgfhzK"
        "JZ.WtP3Mv/67I/0wmRZ",
        "2", "RFC 5054 1024-bit group", {0, nullptr}, {0, nullptr}},
    {
        "F//////////oG/QeY5emZJ4ncABWDmSqIa2JWYAPynq0Wk.fZiJco9HIWXvZZG4tU.L6RFDEaCRC"
        "2iARV9V53TFuJLjRL72HUI5jNPYNdx6z4n2wQOtxMiB/rosz0QtxUuuQ/jQYP.bhfya4NnB7.P9A"
        "6PHxEPJWV//////////",
        "5", "RFC 2409 Second Oakley Group (1024 bits)", {0, nullptr}, {0, nullptr}},
    {
        "3j4IBC0drJvPL9rTMNRa.7UdTXOvR/Na8qsiNL3dyfkKRw4Yyh4dGiTwphz4M/zE.I6bfEF/oKJR"
        "Jvnjb/Dy73VRN5r8fof6ROH0mg2n/poD2BOVWFxlwHvy5tSbziNZ4187feV0pd4MNFFQz3mAUsV9"
        "DSbNsU4rz9fZRfaV0WggDeC/HXsoWoYJlTBpyv2NkQGorhVHdT.x18NViOPdPR",
        "2", "own 1280-bit safe prime", {0, nullptr}, {0, nullptr}},
    {
        "dUyyhxav9tgnyIg65wHxkzkb7VIPh4o0lkwfOKiPp4rVJrzLRYVBtb76gKlaO7ef5LYGEw3G.4E0"
        "jbMxcYBetDy2YdpiP/3GWJInoBbvYHIRO9uBuxgsFKTKWu7RnR7yTau/IrFTdQ4LY/q.AvoCzMxV"
        "0PKvD9Odso/LFIItn8PbTov3VMn/ZEH2SqhtpBUkWtmcIkEflhX/YY/fkBKfBbe27/zUaKUUZEUY"
        "Z2H2nlCL60.JIPeZJSzsu/xHDVcx",
        "2", "RFC 5054 1536-bit group", {0, nullptr}, {0, nullptr}},
    {
        "2iQzj1CagQc/5ctbuJYLWlhtAsPHc7xWVyCPAKFRLWKADpASkqe9djWPFWTNTdeJtL8nAhImCn3S"
        "r/IAdQ1FrGw0WvQUstPx3FO9KNcXOwisOQ1VlL.gheAHYfbYyBaxXL.NcJx9TUwgWDT0hRzFzqSr"
        "dGGTN3FgSTA1v4QnHtEygNj3eZ.u0MThqWUaDiP87nqha7XnT66bkTCkQ8.7T8L4KZjIImrNrUft"
        "edTTBi.WCi.zlrBxDuOM0da0JbUkQlXqvp0yvJAPpC11nxmmZOAbQOywZGmu9nhZNuwTlxjfIro0"
        "FOdthaDTuZRL9VL7MRPUDo/DQEyW.d4H.UIlzp",
        "2", "RFC 5054 2048-bit group", {0, nullptr}, {0, nullptr}},
    {
        "///////////93zgY8MZ2DCJ6Oek0t1pHAG9E28fdp7G22xwcEnER8b5A27cED0JTxvKPiyqwGnim"
        "AmfjybyKDq/XDMrjKS95v8MrTc9UViRqJ4BffZVjQml/NBRq1hVjxZXh.rg9dwMkdoGHV4iVvaae"
        "Pb7iv5izmW1ykA5ZlmMOsaWs75NJccaMFwZz9CzVWsLT8zoZhPOSOlDM88LIkvxLAGTmbfPjPmmr"
        "Jagyc0JnT6m8oXWXV3AGNaOkDiuxuvvtB1WEXWER9uEYx0UYZxN5NV1lJ5B9tYlBzfLO5nWvbKby"
        "wfLgvHNI9XYO.WKG5NAEMeggn2sjCnSD151wCwXL8QlV7BfaxFk515ZRxmgAwd5NNGOCVREN3uMc"
        "uUJ7g/MkZDi9CzSUZ9JWIYLXdSxZqYOQqkvhyI/w1jcA26JOTW9pFiXgP58VAnWNUo0Ck.4NLtfX"
        "NMnt2OZ0kjb6uWZYJw1qvQinGzjR/E3z48vBWj4WgJhIol//////////",
        "5", "RFC 5054 3072-bit group", {0, nullptr}, {0, nullptr}},
    {
        "F//////////oG/QeY5emZJ4ncABWDmSqIa2JWYAPynq0Wk.fZiJco9HIWXvZZG4tU.L6RFDEaCRC"
        "2iARV9V53TFuJLjRL72HUI5jNPYNdx6z4n2wQOtxMiB/rosz0QtxUuuQ/jQYP.bhfya4NnB7.P9A"
        "6PHxEHRFS80VBYXOxy5cDf8DXnLqvff5Z.e/IJFNuDbNIFSewsM76BpLY25KhkUrIa7S9QMRMSCD"
        "KvAl9W4yNHi2CeO8Nmoa5v6BZREE.EUTomO3eO3coU3ekm7ee.rnLtmRqnIoTuho/QLM1SOEPL9V"
        "EgLQkKLqYOOcFe541LoZbgAgiGjhJCN3GHGUZEeLI6htnowPEpxXGHOs.yAYkfnLrq637spbm.5f"
        "k7anwlrhepR2JFN7eoKu4ebOPtEuz8c6jBkQ/4l.WRPYWXas7O2Spx8QcHI7oiO5tiW3BlX5rTwO"
        "LriTmc8mBhPHk88ua.WTEMhCKFRM/pW/H2EIuBH8AaX204QSZmIfuVcruXncX2zkbiccSCd66hqu"
        "ZmQb6WqjXKBsYM3wSegr4pesxl2smJUZlakZlmK7xxAfYXyMKTEQy1TcRAMJw2Gmw8ZEw66KLldx"
        "HzXAN3EujUlk1lTTY5mI1pG1f4drR1QgPEqwfYDZzt1Xl.tt92cm8zDz3N9D0OncV//////////",
        "5", "RFC 5054 4096-bit group", {0, nullptr}, {0, nullptr}},
    {
        "///////////93zgY8MZ2DCJ6Oek0t1pHAG9E28fdp7G22xwcEnER8b5A27cED0JTxvKPiyqwGnim"
        "AmfjybyKDq/XDMrjKS95v8MrTc9UViRqJ4BffZVjQml/NBRq1hVjxZXh.rg9dwMkdoGHV4iVvaae"
        "Pb7iv5izmW1ykA5ZlmMOsaWs75NJccaMFwZz9CzVWsLT8zoZhPOSOlDM88LIkvxLAGTmbfPjPmmr"
        "Jagyc0JnT6m8oXWXV3AGNaOkDiuxuvvtB1WEXWER9uEYx0UYZxN5NV1lJ5B9tYlBzfLO5nWvbKby"
        "wfLgvHNI9XYO.WKG5NAEMeggn2sjCnSD151wCwXL8QlV7BfaxFk515ZRxmgAwd5NNGOCVREN3uMc"
        "uUJ7g/MkZDi9CzSUZ9JWIYLXdSxZqYOQqkvhyI/w1jcA26JOTW9pFiXgP58VAnWNUo0Ck.4NLtfX"
        "NMnt2OZ0kjb6uWZYJw1qvQinGzjR/E3z48vBWj4WgI480HfoF1AdX.RNY76Q4BswMoQPmoSOQlJY"
        "F1gKQ3Is5GlQ9OFfoYhKJEZRkyBR1DwE.IwE/1GVligcA7nPHqvhm5sPifPFe933eYCxeOPHM.Vj"
        "7s4fSCxYrw.u6zrs8N187D06aIVLi5gfaxJgc8sFtS66/xVSaAR0ZqtqDSaq0eIIDiFwjD9yS2R1"
        "rDooO2P6tibr7dOzkZUz.F.K1gsUKmxbspWlGJ01hh1gK.sG9zWn5vSdi8PQYHZQFjlhpviKxKJE"
        "RBhErBiRstyKH.RC9Kip855HAzUlGc.uz04tZDA/MOFA0SPBakpmCkeLqN8T0/I2ryvkTFxsrLvm"
        "BqQO38Arg40na0iSdbddoN..n.Zp8wbwVZRCYBuF7KMt/rXQnKlK1x8hGLIgp8zjVhz8uTWKp5xI"
        "3u0tuAUN5Uxoc.Ce1g7LYxV5sdRrKAezYX./yEiPpB6Z4zLSsbR9x2xobZ8uV.ZNRZm4Q0G.ZsO/"
        "I63k4hyjMmjqTDRcbFaURSn09F//////////",
        "5", "RFC 5054 6144-bit group", {0, nullptr}, {0, nullptr}},
    {
        "3//////////yaFsg8XQC8qnCPYYu3S7D4f0au8YcVCT08BlgOx4viYKKe8UOuq1DtlbHcppJf36p"
        "0h2ctoNnGtJ.4rRMrHmaNaXRLsObv.nlHCGkccD.rh2/zSjlG6j.tkE6lxMecVfQwV915yIn/cII"
        "XcKUpaMpt207oueME/1PZQI3OSLTEQQHO/gFqapr.3PLqZtAEjbXnYyrOWXLAxdjKf1t2Mbcrd33"
        "LEIhoO1F5qR0ZA625yCf1UHYuspZlZddSi60w60vidWwBi1wAFjSLTy6zCKidUAylsbLWN63cLIN"
        "pgbMhb5T8c69Zw1H0LSevQYgh4BQqp5mq4K7epg5KXgzySkcJi.uK4MDll2ehgSLTT1WnzivSFXQ"
        "RXvCUhzQwCsmaprnwCbE1A9M6TpkFI9XhIxclnB/e6sOe8PDXs0dC.o6faKXyh61Tx80oxuHTNUc"
        "5TR7S9YC2wsKRY2E9Fe7Jbgp53srlyuFqGZak2qI2f8GW16d8y4gU7vjU8SPeGlRfR9fd39nXgzE"
        "8y6fHeDBOL2zebW.dAAjHCwDkxmji4texvBexy51..ogOeV5b7Jcl0NPcoba.WaCEY8pkXXb5Rv."
        "qVOIbmpkBNhxWRtNOXS4WSq0QH9zMmMgcJjEgOZO/TmOR/jzoGfi2FJVGroJG2X98sm/gqqdnm9i"
        "7KtB9W9aRUoNKUTZswDxtu/vG6hPvJ3kNRE2z1C06ki6fJxP0ds34NboUmXbg96De.s.lFcnJjHC"
        "vikixKknlRVnH7vimbIpCWKL4hrwz2RxZq0JUCqhzPWye1nakIxF0owXNHSXq3z8BNpcvq/lRLNd"
        "0lHfWCWhMeG36G2noUMUV9Vxx7wFCZgNf.Dio8lWyTHRV/M5h5IzG7iYj1LAhCZsr.lqZXs1JCNj"
        "8FW3VWfvSLxlARuoW6eTMBjyNQTlLGgZsA7x/mwndCiQCJrLpQLidiBlAMCZX/wDTkF0He13wFPZ"
        "z8OEuIlorR2tHqrkQK.HvjlX5PTAEIRnB.vUGuTtosgJBVZDY.nD1pkJ6wEyWojesTqm1q7wU/Yl"
        "n7xILszfDhf2HcEgjZd5hazMWq8xHqA/79U2EF5ilZdMKju/sullo4YjaY8Yu4f0Dy1nFhLwWQ8/"
        "37D7FyP6pgC6jBoyY6BuE5tVgTIt.Ym8VeUMWp0.rRtJe6Appriw9ufcqg4/W/HFWjtp4Eu7IhQZ"
        "P5b.YPe2LTmMJp7CK8HeKT.Qj86LtjVg6nrH2zVkTDS/hpQyCUpw9eDP16zEk7dv902KEBI1niru"
        "YQ02xLxZWhoHaDflm2RaULMEH7LdVfgfumKE9sLfJVo1zMw82vRd5WoO3TcEtJt///////////",
        "J", "RFC 5054 8192-bit group", {0, nullptr}, {0, nullptr}},
};
// The table has thirteen entries, so valid indexes for t_getpreparam run from 0 to 12.
constexpr int kPreCount = static_cast<int>(sizeof pre_params / sizeof pre_params[0]);

// Decodes one radix-64 field into a new buffer that the caller owns from then on. The size allows
// 6 bits per character plus one byte: 100 characters reserve (600 + 7) / 8 + 1 = 76 bytes. A
// decode that yields no bytes frees the buffer and fails.
bool decodePre(const char* text, t_num& out)
{
    auto* buf = static_cast<unsigned char*>(std::malloc((6 * std::strlen(text) + 7) / 8 + 1));
    if (buf == nullptr)
        return false;
    const int n = t_fromb64(buf, text);
    if (n <= 0) {
        std::free(buf);
        return false;
    }
    out.data = buf;
    out.len = n;
    return true;
}

// Odd primes 3..251 for trial division.
const unsigned char small_primes[] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,
    71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157,
    163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};

// True when one of the small primes divides n (n equal to one counts too).
bool trialdiv(BigInteger n)
{
    // A small prime itself, such as 7, is reported as divisible, so this test suits only
    // candidates above 251.
    for (unsigned char p : small_primes)
        if (BigIntegerModInt(n, p) == 0)
            return true;
    return false;
}

// 2^n mod n == 2 (base-2 Fermat test).
bool fermat2(BigInteger n, BigInteger two, BigInteger scratch)
{
    // For a prime n the result is 2: with n = 7, 2^7 = 128 and 128 mod 7 = 2, while n = 9 gives
    // 512 mod 9 = 8. Some composites also pass, so callers follow with BigIntegerCheckPrime.
    BigIntegerModExp(scratch, two, n, n);
    return BigIntegerCmpInt(scratch, 2) == 0;
}

// Steps from a residue mod 30 to the next of 11, 23, 29 (the residues a p
// with 2p + 1 also prime can have, besides small cases).
int sieve30Step(unsigned int r)
{
    // The targets repeat every 30, so 41 stands for 11 of the next block: r = 13 steps 10 to
    // residue 23, and r = 29 steps 12 to residue 11. Every target is odd, so an odd p stays odd
    // after the step.
    static const int next[] = {11, 23, 29, 41};
    for (int target : next)
        if (static_cast<int>(r) < target)
            return target - static_cast<int>(r);
    return 11 + 30 - static_cast<int>(r);
}

// Unlike the client's Big, this one takes a starting value, releases with BigIntegerFree and
// cannot be copied, so each BigInteger has a single owner.
struct Big {
    BigInteger v;
    explicit Big(unsigned int n = 0) : v(BigIntegerFromInt(n)) {}
    ~Big() { BigIntegerFree(v); }
    Big(const Big&) = delete;
    Big& operator=(const Big&) = delete;
    operator BigInteger() const { return v; }
};

// A prime p in [lo, hi) with q = 2p + 1 prime, into result. The search
// starts at a random point; reaching hi is reported to the caller.
int sophie_germain(BigInteger result, BigInteger lo, BigInteger hi)
{
    Big range, p, q, two(2), scratch, step;
    if (!range.v || !p.v || !q.v || !two.v || !scratch.v || !step.v)
        return -1;
    BigIntegerSub(range, hi, lo);
    // An empty or inverted interval fails at once.
    if (BigIntegerCmpInt(range, 0) <= 0)
        return -1;
    // Enough random bytes to cover the range: a range of 2^510 has 511 bits and takes 64 bytes.
    // The value is then reduced mod range and shifted by lo, so the start lies in [lo, hi).
    const int bytes = (BigIntegerBitLen(range) + 7) / 8;
    auto* r = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(bytes)));
    if (r == nullptr || t_random(r, static_cast<unsigned int>(bytes)) != 0) {
        std::free(r);
        return -1;
    }
    BigInteger start = BigIntegerFromBytes(r, bytes);
    std::free(r);
    if (start == nullptr)
        return -1;
    BigIntegerMod(p, start, range);
    BigIntegerFree(start);
    BigIntegerAdd(p, p, lo);
    // Forcing p odd can move it up to hi, in which case the loop below reports failure.
    if (BigIntegerModInt(p, 2) == 0)
        BigIntegerAddInt(p, p, 1);
    // The walk only climbs and never wraps round to lo, so a start near hi can fail even when the
    // interval holds a suitable prime.
    while (BigIntegerCmp(p, hi) < 0) {
        BigIntegerLShift(q, p, 1);
        BigIntegerAddInt(q, q, 1);
        // The cheap tests run first on both p and q, and the full primality check runs only on
        // candidates that pass them all.
        if (!trialdiv(p) && !trialdiv(q) && fermat2(p, two, scratch) && fermat2(q, two, scratch) &&
            BigIntegerCheckPrime(p) == 1 && BigIntegerCheckPrime(q) == 1) {
            // result is filled by adding zero to p, since p is released on return.
            BigIntegerAdd(result, p, Big(0));
            return 0;
        }
        // The first candidate is tested whatever its residue; after that, only residues 11, 23 and
        // 29 mod 30 are tried.
        BigIntegerAddInt(p, p, static_cast<unsigned int>(sieve30Step(BigIntegerModInt(p, 30))));
    }
    std::fputs("Prime generation failed!\n", stderr);
    return -1;
}

// Smallest g from 2 up with g^e mod N != 1.
bool smallestGenerator(BigInteger g, BigInteger e, BigInteger n)
{
    // Tries 2 to 65535 and returns false if none qualifies. For a safe prime N = 2p + 1 with e =
    // p, each candidate's order divides 2p, and c^p != 1 rules out orders 1 and p. Order 2 belongs
    // only to N - 1, so a small candidate that passes generates the whole group.
    Big r;
    for (unsigned int c = 2; c < 0x10000; ++c) {
        Big cand(c);
        BigIntegerModExp(r, cand, e, n);
        if (BigIntegerCmpInt(r, 1) != 0) {
            BigIntegerAdd(g, cand, Big(0));
            return true;
        }
    }
    return false;
}

// Stores N and g into the handle's owned buffers as entry 1.
t_confent* storeGroup(t_conf* conf, BigInteger n, BigInteger g)
{
    // Converts N and g to minimal big-endian bytes in the handle's buffers and points tcbuf at
    // them. The entry stays valid only until the handle's next read or generation overwrites those
    // buffers.
    if (BigIntegerToCstr(n, conf->modbuf) != 0 || BigIntegerToCstr(g, conf->genbuf) != 0)
        return nullptr;
    conf->tcbuf.index = 1;
    conf->tcbuf.modulus = {conf->modbuf->length, reinterpret_cast<unsigned char*>(conf->modbuf->data)};
    conf->tcbuf.generator = {conf->genbuf->length, reinterpret_cast<unsigned char*>(conf->genbuf->data)};
    return &conf->tcbuf;
}

// Handle shared by gettcent, gettcid, settcent and endtcent, opened on first use.
t_conf* sysconf = nullptr;

t_conf* systemConf()
{
    // A failed open leaves it null, so the next call tries again.
    if (sysconf == nullptr)
        sysconf = t_openconf(nullptr);
    return sysconf;
}

} // namespace

int t_getprecount() { return kPreCount; }

// The radix-64 text is decoded on first request and cached in the table, so later calls return the
// same decoded buffers. A null modulus pointer marks an entry that has not been decoded yet.
t_preconf* t_getpreparam(int index)
{
    if (index < 0 || index >= kPreCount)
        return nullptr;
    t_preconf& p = pre_params[index];
    if (p.modulus.data == nullptr) {
        if (!decodePre(p.mod_b64, p.modulus))
            return nullptr;
        if (!decodePre(p.gen_b64, p.generator)) {
            // When the generator fails to decode, the modulus is undone too, so the entry stays
            // undecoded and a later call retries both.
            std::free(p.modulus.data);
            p.modulus = {0, nullptr};
            return nullptr;
        }
    }
    return &p;
}

namespace {

t_conf* newConf()
{
    // The zeroed allocation leaves tcbuf empty, instream null and close_on_exit false until
    // t_openhandle sets them.
    auto* c = static_cast<t_conf*>(std::calloc(1, sizeof(t_conf)));
    if (c == nullptr)
        return nullptr;
    c->modbuf = cstr_new();
    c->genbuf = cstr_new();
    if (c->modbuf == nullptr || c->genbuf == nullptr) {
        cstr_free(c->modbuf);
        cstr_free(c->genbuf);
        std::free(c);
        return nullptr;
    }
    return c;
}

} // namespace

// A stream passed in stays open after t_closeconf. With null, the default file is opened and is
// closed along with the handle.
t_conf* t_openconf(std::FILE* f) { return t_openhandle<t_conf>(f, kDefaultConf, newConf); }

t_conf* t_openconfbyname(const char* path)
{
    return t_openhandle<t_conf>(nullptr, path != nullptr ? path : kDefaultConf, newConf);
}

// Null is accepted and ignored. The stream is closed only when this handle opened it.
void t_closeconf(t_conf* conf)
{
    if (conf == nullptr)
        return;
    if (conf->close_on_exit && conf->instream != nullptr)
        std::fclose(conf->instream);
    cstr_free(conf->modbuf);
    cstr_free(conf->genbuf);
    std::free(conf);
}

void t_rewindconf(t_conf* conf)
{
    if (conf != nullptr && conf->instream != nullptr)
        std::rewind(conf->instream);
}

// Reads records of the form index:modulus:generator, with both numbers in radix 64, and skips
// lines whose index is not positive or whose fields do not parse. The entry returned is the
// handle's tcbuf pointing into its buffers, overwritten by the next read. Returns null at end of
// input or when the temporary cstr cannot be allocated.
t_confent* t_getconfent(t_conf* conf)
{
    if (conf == nullptr || conf->instream == nullptr)
        return nullptr;
    cstr* text = cstr_new();
    if (text == nullptr)
        return nullptr;
    t_confent* result = nullptr;
    for (;;) {
        char indexbuf[16];
        int n;
        // The chain stops at the first failing step, so tcbuf.index and the modulus may already be
        // set from a line that is then skipped.
        if (t_nextfield(conf->instream, indexbuf, sizeof indexbuf) > 0 &&
            (conf->tcbuf.index = t_parseindex(indexbuf)) > 0 && t_nextcstrfield(conf->instream, text) > 0 &&
            (n = t_cstrfromb64(conf->modbuf, text->data)) > 0 &&
            (conf->tcbuf.modulus = {n, reinterpret_cast<unsigned char*>(conf->modbuf->data)}, true) &&
            t_nextcstrfield(conf->instream, text) > 0 && (n = t_cstrfromb64(conf->genbuf, text->data)) > 0) {
            conf->tcbuf.generator = {n, reinterpret_cast<unsigned char*>(conf->genbuf->data)};
            // After a complete record, the rest of its line is consumed so the next read starts on
            // a fresh line.
            t_nextline(conf->instream);
            result = &conf->tcbuf;
            break;
        }
        if (t_nextline(conf->instream) < 0)
            break;
    }
    cstr_free(text);
    return result;
}

// Rewinds and reads to the end. The pointer returned is the handle's tcbuf, so its contents are
// whatever the full scan left there.
t_confent* t_getconflast(t_conf* conf)
{
    t_rewindconf(conf);
    t_confent* last = nullptr;
    for (t_confent* e; (e = t_getconfent(conf)) != nullptr;)
        last = e;
    return last;
}

// Rewinds and returns the first record with a matching index, or null. An index of 0 or less never
// matches, since such lines are skipped.
t_confent* t_getconfbyindex(t_conf* conf, int index)
{
    t_rewindconf(conf);
    for (t_confent* e; (e = t_getconfent(conf)) != nullptr;)
        if (e->index == index)
            return e;
    return nullptr;
}

// Writes one record as index:modulus:generator plus a newline, the format t_getconfent reads.
// Returns 0 on success and -1 if allocation, encoding or writing fails; part of a record may
// already be written by then.
int t_putconfent(const t_confent* ent, std::FILE* f)
{
    cstr* m = cstr_new();
    cstr* g = cstr_new();
    int rc = -1;
    if (m != nullptr && g != nullptr && t_tob64cstr(m, ent->modulus.data, static_cast<unsigned>(ent->modulus.len)) &&
        t_tob64cstr(g, ent->generator.data, static_cast<unsigned>(ent->generator.len)) &&
        std::fprintf(f, "%d:%s:", ent->index, m->data) >= 0 && std::fprintf(f, "%s\n", g->data) >= 0)
        rc = 0;
    cstr_free(m);
    cstr_free(g);
    return rc;
}

// Resets tcbuf to index 0, with zero-length numbers aimed at the handle's buffers. The buffer
// contents are left as they are.
t_confent* t_newconfent(t_conf* conf)
{
    if (conf == nullptr)
        return nullptr;
    conf->tcbuf.index = 0;
    conf->tcbuf.modulus = {0, reinterpret_cast<unsigned char*>(conf->modbuf->data)};
    conf->tcbuf.generator = {0, reinterpret_cast<unsigned char*>(conf->genbuf->data)};
    return &conf->tcbuf;
}

// Orders by modulus length, then generator length, then the bytes of each: a 64-byte modulus sorts
// before a 128-byte one whatever the values. Zero means equal.
int t_cmpconfent(const t_confent* a, const t_confent* b)
{
    if (a->modulus.len != b->modulus.len)
        return a->modulus.len - b->modulus.len;
    if (a->generator.len != b->generator.len)
        return a->generator.len - b->generator.len;
    int c = std::memcmp(a->modulus.data, b->modulus.data, static_cast<std::size_t>(a->modulus.len));
    if (c != 0)
        return c;
    return std::memcmp(a->generator.data, b->generator.data, static_cast<std::size_t>(a->generator.len));
}

// Generates a safe prime N = 2p + 1 exactly bits long: for bits = 512, p lies in [2^510, 2^511),
// so N lies in [2^511 + 1, 2^512). The group is stored as entry 1. Returns null when no prime is
// found or no generator below 65536 qualifies.
t_confent* t_makeconfent(t_conf* conf, int bits)
{
    if (conf == nullptr || bits < 3)
        return nullptr;
    // p in [2^(bits-2), 2^(bits-1)), N = 2p + 1.
    Big one(1), lo, hi, p, n, g;
    BigIntegerLShift(lo, one, static_cast<unsigned>(bits - 2));
    BigIntegerLShift(hi, one, static_cast<unsigned>(bits - 1));
    if (sophie_germain(p, lo, hi) != 0)
        return nullptr;
    BigIntegerLShift(n, p, 1);
    BigIntegerAddInt(n, n, 1);
    if (!smallestGenerator(g, p, n))
        return nullptr;
    return storeGroup(conf, n, g);
}

// Builds N as a product of two safe primes of h1 and h2 bits, where h1 = bits / 2 and h2 is the
// rest: bits = 1025 gives 512 and 513. The lower bound 3 * 2^(h - 3) makes each 2p + 1 at least 3
// * 2^(h - 2) + 1, so the product exceeds 9 * 2^(bits - 4), which is above 2^(bits - 1). N
// therefore has exactly bits bits.
t_confent* t_makeconfent_c(t_conf* conf, int bits)
{
    if (conf == nullptr || bits < 6)
        return nullptr;
    // Two primes p1, p2 in [3 * 2^(h-3), 2^(h-1)); N = (2p1 + 1)(2p2 + 1).
    const int h1 = bits / 2, h2 = bits - bits / 2;
    Big one(1), p1, p2, lo, hi, n, t, e, g;
    const int halves[2] = {h1, h2};
    const BigInteger primes[2] = {p1, p2};
    for (int i = 0; i < 2; ++i) {
        BigIntegerLShift(lo, one, static_cast<unsigned>(halves[i] - 3));
        BigIntegerMulInt(lo, lo, 3);
        BigIntegerLShift(hi, one, static_cast<unsigned>(halves[i] - 1));
        if (sophie_germain(primes[i], lo, hi) != 0)
            return nullptr;
    }
    BigIntegerLShift(n, p1, 1);
    BigIntegerAddInt(n, n, 1);
    BigIntegerLShift(t, p2, 1);
    BigIntegerAddInt(t, t, 1);
    BigIntegerMul(n, n, t);
    // A candidate generator passes when c^(p1 p2) mod N is not 1.
    BigIntegerMul(e, p1, p2);
    if (!smallestGenerator(g, e, n))
        return nullptr;
    return storeGroup(conf, n, g);
}

// Returns 1 only when all three tests pass. Because of the trial division, primes up to 251, such
// as 7, give 0.
int t_isprime(const t_num* num)
{
    Big two(2), scratch;
    BigInteger n = BigIntegerFromBytes(num->data, num->len);
    if (n == nullptr)
        return 0;
    const int r = !trialdiv(n) && fermat2(n, two, scratch) && BigIntegerCheckPrime(n) == 1 ? 1 : 0;
    BigIntegerFree(n);
    return r;
}

// Returns the next record from the default file, opening it on the first call.
t_confent* gettcent()
{
    t_conf* c = systemConf();
    return c != nullptr ? t_getconfent(c) : nullptr;
}

// Searches the default file from its start for the given index.
t_confent* gettcid(int index)
{
    t_conf* c = systemConf();
    return c != nullptr ? t_getconfbyindex(c, index) : nullptr;
}

// Rewinds the system handle, opening it first if needed.
void settcent()
{
    if (systemConf() != nullptr)
        t_rewindconf(sysconf);
}

// Closes the handle so that the next call opens the file afresh.
void endtcent()
{
    t_closeconf(sysconf);
    sysconf = nullptr;
}
