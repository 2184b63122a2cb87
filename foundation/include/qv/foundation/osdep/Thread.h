// Thread base class (the subclass supplies proc), thread identities, debug
// names and sleeping.
#pragma once

#include "qv/foundation/Basics.h"
#include "qv/foundation/String.h"
#include "qv/foundation/osdep/CriticalSection.h"

#include <pthread.h>

namespace qv::dsc::osdep {

class Thread {
public:
    Thread();
    // Neither stops nor joins: owners call cleanup first.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The thread's body; its result is the thread's exit value. It must not
    // let an exception escape.
    virtual int proc() = 0;

    // Starts proc on a new thread named debugName (may be null), with
    // stackSize bytes of stack above the guard (0: the default). Throws
    // PosixError.
    void start(const char* debugName, unsigned stackSize = 0);
    void start(unsigned stackSize = 0) { start(nullptr, stackSize); }

    bool isCurrentThread() const;
    // Joins once; returns at once when called on the thread itself or after
    // an earlier join.
    void waitForThreadToTerminate();
    void cleanup();
    static void yield();

    // -4 (lowest) .. 4 (highest).
    void setPriority(int value);
    // 0 (lowest) .. 8 (highest).
    void setPriorityMapped(int index);
    // Policy in the upper 16 bits (1 time-sharing, 2 round-robin, 4 FIFO),
    // priority within the policy in the lower 16; a value up to 0xFFFF means
    // time-sharing.
    void setPriorityNative(int value);
    int getPriorityNative();
    int getPriorityMapped();
    void populatePriorityMap();

    // Native policy numbers of the priority encoding.
    static constexpr int PolicyOther = 1;
    static constexpr int PolicyRoundRobin = 2;
    static constexpr int PolicyFifo = 4;

    // Fills map[0..8] for a policy with the scheduler's range [min, max] and
    // the default priority def; each entry carries the policy in the upper
    // 16 bits.
    static void FillPriorityMap(int policy, int min, int max, int def, int map[9]);

private:
    static void* body(void* arg);

    pthread_t thread_{};
    bool joined_ = false;
    CriticalSection stateLock_;
    CriticalSection startLock_;
    int policy_ = PolicyOther;
    bool started_ = false;
    int priorityMap_[9] = {};
};

class ThreadID {
public:
    ThreadID() = default;
    explicit ThreadID(pthread_t id) : id_(id) {}

    static ThreadID getCallingID() { return ThreadID(pthread_self()); }
    bool operator==(const ThreadID& other) const { return pthread_equal(id_, other.id_) != 0; }
    bool operator!=(const ThreadID& other) const { return !(*this == other); }
    bool operator<(const ThreadID& other) const
    {
        return static_cast<std::uint64_t>(id_) < static_cast<std::uint64_t>(other.id_);
    }
    bool isCurrentThread() const { return pthread_equal(id_, pthread_self()) != 0; }
    // The raw value in upper-case hexadecimal, no prefix or padding.
    WideString getDisplayStringHex() const;
    pthread_t raw() const { return id_; }

private:
    pthread_t id_{};
};

// Names the CALLING thread (the numbers are ignored). Names of 64 characters
// or more become the first 30, "..." and the last 30; Linux then keeps the
// first 15 bytes. Failures are ignored.
void ThreadSetDebugName(unsigned long, unsigned long, const char* name);
void ThreadSetDebugName(const Thread&, const char*);

// Sleeps the full time, also when signals interrupt it.
void Sleep(unsigned milliseconds);

// Whether the platform is treated as a real-time system: never here.
bool IsOSDeterministic();

} // namespace qv::dsc::osdep
