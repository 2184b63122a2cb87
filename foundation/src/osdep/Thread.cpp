/*
 * Runs a Thread's proc on a new POSIX thread and manages its scheduling priority, and also
 * provides thread naming and sleep helpers. start hands a malloc'd StartRecord to body, which
 * frees it. startLock_ is held by start until start returns and then by body for the whole of
 * proc, so proc never runs before thread_ is set. A priority value packs a policy into its high 16
 * bits and a priority into its low 16 bits; priorityMap_ holds nine such values for the current
 * policy and is rebuilt whenever setPriorityNative switches policy. Joining happens once under
 * stateLock_ and is recorded in joined_, which start resets.
 */
#include "qv/foundation/osdep/Thread.h"

#include "OsdepThrow.h"
#include "qv/foundation/osdep/NumberConversion.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <sched.h>
#include <string>

namespace qv::dsc::osdep {

namespace {

constexpr const char* kThreadFile = "qv/dsc/osdep/Thread";

// The priority encoding carries the policy numbers of the library's other
// platforms; Linux numbers its policies differently (there 1 is FIFO), so
// they are mapped by meaning. Linux's batch and idle policies are
// time-sharing ones and read back as such.
struct PolicyPair {
    int native;
    int os;
};
// Only these three policies are mapped. An unknown native value gives -1 from nativeToOs, and an
// unknown OS policy reads back as PolicyOther.
constexpr PolicyPair kPolicies[] = {
    {Thread::PolicyOther, SCHED_OTHER},
    {Thread::PolicyRoundRobin, SCHED_RR},
    {Thread::PolicyFifo, SCHED_FIFO},
};

int nativeToOs(int native)
{
    for (const auto& p : kPolicies)
        if (p.native == native)
            return p.os;
    return -1;
}

int osToNative(int os)
{
    for (const auto& p : kPolicies)
        if (p.os == os)
            return p.native;
    return Thread::PolicyOther;
}

// From the signed scale -4..4 (offset by 4) to map indices.
constexpr int mappedPriorities[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};

struct StartRecord {
    Thread* self;
    char* name;
};

// Reads the policy a fresh default attribute object would use, falling back to SCHED_OTHER when
// the attribute calls fail.
int defaultPolicy()
{
    pthread_attr_t attr;
    int policy = SCHED_OTHER;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_getschedpolicy(&attr, &policy);
        pthread_attr_destroy(&attr);
    }
    return osToNative(policy);
}

// Likewise reads the default priority, which stays 0 if the attribute object cannot be made.
int defaultPriority()
{
    pthread_attr_t attr;
    sched_param param{};
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_getschedparam(&attr, &param);
        pthread_attr_destroy(&attr);
    }
    return param.sched_priority;
}

} // namespace

Thread::Thread() : policy_(defaultPolicy())
{
    populatePriorityMap();
}

Thread::~Thread() = default;

// Spreads nine levels from min to max around def: indices 0-1 and 7-8 pin to the ends, index 4 is
// def, and 2-3 and 5-6 step toward it. With min 1, max 99 and def 0, def is out of range and
// becomes 50, giving the map 1,1,25,49,50,51,75,99,99. With min = max = def = 0, as for
// SCHED_OTHER on Linux, all nine entries are 0.
void Thread::FillPriorityMap(int policy, int min, int max, int def, int map[9])
{
    if (def < min || def > max)
        def = (min + max) / 2;
    int p[9];
    p[0] = p[1] = min;
    if (def - min < 2) {
        p[2] = p[3] = min;
    } else {
        p[2] = (min + def) / 2;
        p[3] = def - 1;
    }
    p[4] = def;
    if (max - def < 2) {
        p[5] = p[6] = max;
    } else {
        p[5] = def + 1;
        p[6] = (max + def + 1) / 2;
    }
    p[7] = p[8] = max;
    for (int i = 0; i < 9; ++i)
        map[i] = static_cast<int>((static_cast<unsigned>(policy) << 16) | (static_cast<unsigned>(p[i]) & 0xFFFFu));
}

void Thread::populatePriorityMap()
{
    int os = nativeToOs(policy_);
    // An unmapped policy falls back to time-sharing ranges, and a failing range query (-1) leaves
    // a map of zeros.
    if (os < 0)
        os = SCHED_OTHER;
    int min = sched_get_priority_min(os);
    int max = sched_get_priority_max(os);
    if (min < 0 || max < 0)
        min = max = 0;
    FillPriorityMap(policy_, min, max, defaultPriority(), priorityMap_);
}

void Thread::start(const char* debugName, unsigned stackSize)
{
    started_ = true;
    startLock_.enter();
    struct Leave {
        CriticalSection& cs;
        ~Leave() { cs.leave(); }
    } leave{startLock_};
    joined_ = false;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        Raise(kThreadFile, __LINE__, PosixError(rc));
    // The guard area is added on top so the thread gets stackSize usable bytes; if adding it would
    // overflow size_t, only stackSize is requested. For example, 64 KiB requested with a 4 KiB
    // guard asks for 68 KiB.
    if (stackSize != 0) {
        std::size_t guard = 0;
        if (pthread_attr_getguardsize(&attr, &guard) != 0
            || guard > std::numeric_limits<std::size_t>::max() - stackSize)
            guard = 0;
        rc = pthread_attr_setstacksize(&attr, guard + stackSize);
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            Raise(kThreadFile, __LINE__, PosixError(rc));
        }
    } else if (IsOSDeterministic()) {
        pthread_attr_setstacksize(&attr, 0x40000);
    }

    // The record and its strdup'd name are released with free in body, or here if creation fails.
    auto* record = static_cast<StartRecord*>(std::malloc(sizeof(StartRecord)));
    if (record == nullptr) {
        pthread_attr_destroy(&attr);
        throw std::bad_alloc();
    }
    record->self = this;
    record->name = debugName != nullptr ? strdup(debugName) : nullptr;

    rc = pthread_create(&thread_, &attr, &Thread::body, record);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::free(record->name);
        std::free(record);
        // Clearing thread_ makes isCurrentThread, waitForThreadToTerminate and the priority calls
        // treat the object as having no thread.
        thread_ = pthread_t{};
        Raise(kThreadFile, __LINE__, PosixError(rc));
    }
}

void* Thread::body(void* arg)
{
    auto* record = static_cast<StartRecord*>(arg);
    Thread* self = record->self;
    if (record->name != nullptr) {
        ThreadSetDebugName(0, 0, record->name);
        std::free(record->name);
    }
    std::free(record);

    // Waits until start has returned, so thread_ is complete before proc runs.
    self->startLock_.enter();
    // Every signal is blocked in the new thread before proc runs, so asynchronous signals are
    // delivered to other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    int result = self->proc();
    self->startLock_.leave();
    // proc's int result becomes the thread's exit value by way of intptr_t.
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(result));
}

bool Thread::isCurrentThread() const
{
    // A zero-initialised pthread_t marks "no thread", so pthread_equal is consulted only after a
    // thread was created.
    return thread_ != pthread_t{} && pthread_equal(thread_, pthread_self());
}

void Thread::waitForThreadToTerminate()
{
    // The thread itself returns before the state lock: another thread may be
    // holding it while it joins this one.
    if (isCurrentThread())
        return;
    // Under stateLock_, concurrent waiters join at most once; a later caller sees joined_ and
    // returns at once.
    CriticalSectionLock guard(stateLock_);
    if (joined_)
        return;
    // A thread never created has nothing to join (joining the empty identity
    // would crash on Linux).
    if (thread_ != pthread_t{})
        pthread_join(thread_, nullptr);
    joined_ = true;
}

void Thread::cleanup()
{
    waitForThreadToTerminate();
    started_ = false;
}

void Thread::yield()
{
    sched_yield();
}

void Thread::setPriority(int value)
{
    // Accepts -4..4: -4 selects map index 0, the minimum, and 4 selects index 8, the maximum.
    if (value < -4 || value > 4)
        Raise(kThreadFile, __LINE__, exception::InvalidArgument());
    setPriorityNative(priorityMap_[mappedPriorities[value + 4]]);
}

void Thread::setPriorityMapped(int index)
{
    if (index < 0 || index > 8)
        Raise(kThreadFile, __LINE__, exception::InvalidArgument());
    setPriorityNative(priorityMap_[index]);
}

void Thread::setPriorityNative(int value)
{
    // Values up to 0xFFFF carry no policy and mean PolicyOther with that priority; larger values
    // take their policy from the high bits.
    int policy = value > 0xFFFF ? (value >> 16) : PolicyOther;
    sched_param param{};
    param.sched_priority = value & 0xFFFF;
    int os = nativeToOs(policy);
    if (os < 0)
        Raise(kThreadFile, __LINE__, PosixError(EINVAL));
    // The map is rebuilt before the thread check, so from here on it follows the new policy.
    if (policy != policy_) {
        policy_ = policy;
        populatePriorityMap();
    }
    if (thread_ == pthread_t{})
        Raise(kThreadFile, __LINE__, PosixError(ESRCH));
    int rc = pthread_setschedparam(thread_, os, &param);
    if (rc != 0)
        Raise(kThreadFile, __LINE__, PosixError(rc));
}

int Thread::getPriorityNative()
{
    if (thread_ == pthread_t{})
        Raise(kThreadFile, __LINE__, PosixError(ESRCH));
    int os = 0;
    sched_param param{};
    int rc = pthread_getschedparam(thread_, &os, &param);
    if (rc != 0)
        Raise(kThreadFile, __LINE__, PosixError(rc));
    // Reading back also stores the policy the OS reports in policy_.
    policy_ = osToNative(os);
    return static_cast<int>((static_cast<unsigned>(policy_) << 16)
                            | (static_cast<unsigned>(param.sched_priority) & 0xFFFFu));
}

int Thread::getPriorityMapped()
{
    // Returns the first index whose priority is at least the current one. With the map
    // 1,1,25,49,50,51,75,99,99, a current priority of 60 gives 6, and anything above 99 gives 8.
    int current = getPriorityNative() & 0xFFFF;
    for (int i = 0; i < 9; ++i)
        if ((priorityMap_[i] & 0xFFFF) >= current)
            return i;
    return 8;
}

WideString ThreadID::getDisplayStringHex() const
{
    // Formats the id in base 16 through UIntToString.
    return UIntToString(static_cast<std::uint64_t>(id_), 16);
}

void ThreadSetDebugName(unsigned long, unsigned long, const char* name)
{
    // The two unsigned long arguments are ignored; only the calling thread is named.
    if (name == nullptr)
        return;
    std::string text(name);
    // A long name keeps its first and last 30 bytes around "...", so a 70-byte name becomes 63
    // bytes before the cut below.
    if (text.size() >= 64) {
        std::string shortened(text, 0, 30);
        shortened.append("...");
        shortened.append(text, text.size() - 30, 30);
        text.swap(shortened);
    }
    // Linux holds 15 bytes; cut there, never splitting a UTF-8 sequence.
    constexpr std::size_t kLinuxMax = 15;
    if (text.size() > kLinuxMax) {
        std::size_t cut = kLinuxMax;
        // text[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx),
        // the cut moves back so the whole sequence goes, leaving at most 15 bytes plus the NUL
        // within pthread_setname_np's 16-byte limit.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    pthread_setname_np(pthread_self(), text.c_str());
}

// Naming another thread through its object does nothing on this platform.
void ThreadSetDebugName(const Thread&, const char*) {}

void Sleep(unsigned milliseconds)
{
    // For example, 1500 ms becomes 1 s and 500000000 ns.
    timespec request{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    timespec remaining{};
    // An interrupted sleep resumes with the time nanosleep reports as left, so signals do not
    // shorten the total; any other error ends the sleep.
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR)
        request = remaining;
}

bool IsOSDeterministic()
{
    return false;
}

} // namespace qv::dsc::osdep
