// 32-bit counter with full-barrier operations; carries the reference counts of
// the library's shared objects.
#pragma once

#include "qv/foundation/Basics.h"

#include <atomic>

namespace qv::dsc::osdep {

class AtomicInt {
public:
    explicit AtomicInt(int start = 0) : value_(start)
    {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    AtomicInt(const AtomicInt&) = delete;
    AtomicInt& operator=(const AtomicInt&) = delete;

    // Both return the NEW value, so a reference count's owner frees the object
    // when decrement gives 0.
    int increment() { return value_.fetch_add(1, std::memory_order_seq_cst) + 1; }
    int decrement() { return value_.fetch_sub(1, std::memory_order_seq_cst) - 1; }
    int getCount() const { return value_.fetch_add(0, std::memory_order_seq_cst); }
    void replace(int v) { value_.store(v, std::memory_order_seq_cst); }
    // Returns the old value.
    int replaceAndReturn(int v) { return value_.exchange(v, std::memory_order_seq_cst); }
    // Stores desired only when the value equals expected; returns the value
    // found before.
    int compareExchange(int expected, int desired)
    {
        value_.compare_exchange_strong(expected, desired, std::memory_order_seq_cst);
        return expected;
    }

    bool operator==(int v) const { return getCount() == v; }
    bool operator!=(int v) const { return getCount() != v; }
    bool operator>(int v) const { return getCount() > v; }
    bool operator>=(int v) const { return getCount() >= v; }

private:
    mutable std::atomic<int> value_;
};

} // namespace qv::dsc::osdep
