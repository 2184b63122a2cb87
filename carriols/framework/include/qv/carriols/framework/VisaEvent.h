// A signalable flag (auto- or manual-reset) for handing a condition from a
// worker thread to the threads that wait for it. Thread-safe.
#pragma once

#include <visatype.h>

#include <ctime>
#include <pthread.h>

namespace qv::carriol {

// Absolute CLOCK_MONOTONIC time `ms` from now, for the event's waits.
void TimeoutToTimespec(ViUInt32 ms, timespec* ts);

class visaEvent {
public:
    visaEvent(bool manualReset, bool initiallySignalled);
    ~visaEvent();
    visaEvent(const visaEvent&) = delete;
    visaEvent& operator=(const visaEvent&) = delete;

    // Signals: a manual-reset event wakes every waiter, an auto-reset one a
    // single waiter.
    void set();
    void reset();
    // Reads the flag; an auto-reset event is cleared by reading it signalled.
    bool check();
    void wait();
    // Waits up to ms (0: reads the flag); true when signalled.
    bool wait(ViUInt32 ms);
    bool checkOnly();
    void resetIfAuto();

private:
    struct Block {
        pthread_cond_t cond;
        pthread_mutex_t mutex;
        bool manualReset;
        bool signalled;
    };
    Block* m_block;
};

}  // namespace qv::carriol
