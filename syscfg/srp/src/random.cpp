// Random bytes, the one-time pool seeding and the timer entropy source.
#include "qv/syscfg/srp/srp_aux.h"

#include <cryptopp/aes.h>
#include <cryptopp/osrng.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

extern char** environ;

namespace {

// Caller-supplied generator; null means the Crypto++ generator is used.
std::atomic<t_random_source> g_source{nullptr};
std::once_flag g_seeded;
unsigned char randpool[SHA_DIGESTSIZE];

void sha1Of(SHA1_CTX* ctx, const void* p, std::size_t n)
{
    SHA1Update(ctx, static_cast<const unsigned char*>(p), static_cast<unsigned int>(n));
}

// The pool digest. Nothing reads it back (random output always comes from the
// generator); it is kept as the seeding's record of the process's state. The
// temporary-file source (/tmp/rnd.<pid>) is left out: its name was predictable
// and its status added nothing the other sources lack.
void seedPool()
{
    struct {
        unsigned char urandom[20];
        unsigned long truerand[2];
        std::uint16_t when[2];
        std::uint16_t pid, ppid;
        unsigned char env[SHA_DIGESTSIZE];
        unsigned char files[SHA_DIGESTSIZE];
    } preseed;
    // Zeroing first makes the padding, and any source that fails, hash as zeros.
    std::memset(&preseed, 0, sizeof preseed);

    bool haveUrandom = false;
    // The read retries on EINTR. The timer source runs only when no bytes came from /dev/urandom,
    // since each call busy-waits through eleven timer ticks.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd > 0) {
        ssize_t n;
        do
            n = ::read(fd, preseed.urandom, sizeof preseed.urandom);
        while (n < 0 && errno == EINTR);
        haveUrandom = n > 0;
    }
    if (fd >= 0)
        ::close(fd);
    if (!haveUrandom)
        preseed.truerand[0] = raw_truerand();

    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    // Only the low 16 bits of the time and the process ids are kept.
    preseed.when[0] = static_cast<std::uint16_t>(tv.tv_sec);
    preseed.when[1] = static_cast<std::uint16_t>(tv.tv_usec);
    preseed.pid = static_cast<std::uint16_t>(::getpid());
    preseed.ppid = static_cast<std::uint16_t>(::getppid());

    SHA1_CTX ctx;
    SHA1Init(&ctx);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        sha1Of(&ctx, *e, strnlen(*e, 255));
    SHA1Final(preseed.env, &ctx);

    SHA1Init(&ctx);
    struct stat st, prev;
    std::string dir = ".";
    if (::stat(dir.c_str(), &st) == 0) {
        sha1Of(&ctx, &st, sizeof st);
        prev = st;
        dir = "..";
        // Walks up through "..", "../.." and so on for at most 40 levels. It stops when stat fails
        // or when a directory's device and inode equal the previous one, as at the root, whose
        // parent is itself.
        for (int level = 0; level < 40; ++level, dir += "/..") {
            if (::stat(dir.c_str(), &st) != 0 || (st.st_dev == prev.st_dev && st.st_ino == prev.st_ino))
                break;
            sha1Of(&ctx, &st, sizeof st);
            prev = st;
        }
    }
    if (::fstat(0, &st) == 0)
        sha1Of(&ctx, &st, sizeof st);
    SHA1Final(preseed.files, &ctx);

    if (!haveUrandom)
        preseed.truerand[1] = raw_truerand();
    SHA1Init(&ctx);
    sha1Of(&ctx, &preseed, sizeof preseed);
    SHA1Final(randpool, &ctx);
    std::memset(&preseed, 0, sizeof preseed);
}

// ---- timer entropy ------------------------------------------------------

volatile sig_atomic_t done;
volatile unsigned long count;
unsigned long ocount;
unsigned long buffer;

// Arms a one-shot real-time timer; because it_interval is zero, SIGALRM fires once.
void tick()
{
    struct itimerval it = {};
    it.it_value.tv_usec = 16665; // one sixtieth of a second
    if (::setitimer(ITIMER_REAL, &it, nullptr) != 0)
        std::perror("tick");
}

void interrupt(int)
{
    // A tick that arrived before the counter moved measures nothing: wait for
    // another.
    if (count != 0)
        done = 1;
    else
        tick();
}

// Counts in a busy loop until the alarm fires, then folds the count into three bits mixed with the
// previous result. Those bits are shifted into buffer, which keeps bits from earlier calls.
unsigned long roulette()
{
    done = 0;
    count = 0;
    tick();
    while (!done)
        count = count + 1;
    unsigned long c = count;
    c ^= (c >> 3) ^ (c >> 6) ^ ocount;
    c &= 7;
    ocount = c;
    buffer = (buffer << 3) ^ c;
    return buffer;
}

} // namespace

// Runs eleven rounds, about 33 fresh bits in buffer, with the alarm handler installed. The
// previous SIGALRM action is restored before returning.
unsigned long raw_truerand()
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, &old);
    count = 0;
    unsigned long r = 0;
    for (int i = 0; i < 11; ++i)
        r = roulette();
    ::sigaction(SIGALRM, &old, nullptr);
    return r;
}

// Returns a value below n, or 0 when n is 0. Draws, shifted right one bit, that are not above
// 0x7FFFFFFF % n are redrawn before reducing mod n; for n 10 the slop is 7.
unsigned long raw_n_truerand(unsigned long n)
{
    if (n == 0)
        return 0;
    const unsigned long slop = 0x7FFFFFFFUL % n;
    unsigned long v;
    do
        v = raw_truerand() >> 1;
    while (v <= slop);
    return v % n;
}

// call_once runs seedPool once, even under concurrent callers.
void t_initrand() { std::call_once(g_seeded, seedPool); }

void t_stronginitrand() { t_initrand(); }

int cryptoxx_randomize(unsigned char* buf, unsigned int n)
{
    try {
        // A fresh generator is made for each call and seeds itself from the operating system. Any
        // exception becomes -1.
        CryptoPP::AutoSeededX917RNG<CryptoPP::AES> rng;
        rng.GenerateBlock(buf, n);
        return 0;
    } catch (...) {
        return -1;
    }
}

// A source returns 0 on success; null restores the Crypto++ generator.
void t_set_random_source(t_random_source source) { g_source.store(source); }

int t_random(unsigned char* buf, unsigned int n)
{
    t_initrand();
    // A zero-length request returns 0 without calling any source.
    if (n == 0)
        return 0;
    t_random_source source = g_source.load();
    const int rc = source != nullptr ? source(buf, n) : cryptoxx_randomize(buf, n);
    if (rc != 0) {
        // Never hand out what the buffer held before.
        std::memset(buf, 0, n);
        return -1;
    }
    return 0;
}
