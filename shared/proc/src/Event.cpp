// In-process events and the polling multi-event waits; see qv/shared/proc/Event.h.
#include "qv/shared/proc/Event.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "qv/foundation/osdep/Thread.h"

namespace qv::dsc::osdep {

// The two empty braces value-initialise the block's mutex and condition variable; the state lives
// behind a pointer owned by this object and deleted in the destructor.
Event::Event(bool manualReset, bool initialState)
    : block_(new Block{{}, {}, manualReset, initialState}) {}

Event::~Event() { delete block_; }

void Event::set() {
  std::lock_guard<std::mutex> lock(block_->mutex);
  block_->signalled = true;
  // A manual-reset signal stays set, so every waiter may go; an automatic one is cleared by the
  // first waiter to wake, so waking more than one would be wasted.
  if (block_->manualReset) block_->cond.notify_all();
  else block_->cond.notify_one();
}

void Event::reset() {
  std::lock_guard<std::mutex> lock(block_->mutex);
  block_->signalled = false;
}

bool Event::check() {
  std::lock_guard<std::mutex> lock(block_->mutex);
  // Reading and clearing under one lock makes an automatic signal count once: after one set, check
  // gives true and then false.
  const bool s = block_->signalled;
  if (!block_->manualReset) block_->signalled = false;
  return s;
}

bool Event::checkOnly() {
  std::lock_guard<std::mutex> lock(block_->mutex);
  return block_->signalled;
}

void Event::wait() {
  std::unique_lock<std::mutex> lock(block_->mutex);
  // The predicate covers spurious wakeups, and clearing while the lock is still held lets only one
  // automatic waiter take each signal.
  block_->cond.wait(lock, [this] { return block_->signalled; });
  if (!block_->manualReset) block_->signalled = false;
}

bool Event::wait(std::uint32_t milliseconds) {
  if (milliseconds == kInfinite) {
    wait();
    return true;
  }
  // A zero timeout is a single poll, consuming like check.
  if (milliseconds == 0) return check();
  // The deadline is on the monotonic clock, so clock changes neither cut a
  // wait short nor stretch it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> lock(block_->mutex);
  block_->cond.wait_until(lock, deadline, [this] { return block_->signalled; });
  // The state is read after wait_until returns, so a signal that lands at the deadline still
  // counts.
  const bool s = block_->signalled;
  if (!block_->manualReset) block_->signalled = false;
  return s;
}

// Lets waitAll consume automatic events only after every event has been seen signalled.
void Event::resetIfAuto() {
  std::lock_guard<std::mutex> lock(block_->mutex);
  if (!block_->manualReset) block_->signalled = false;
}

namespace {

using Clock = std::chrono::steady_clock;

// Gives 0 once the deadline has passed, which ends the polling loops below.
std::uint32_t msLeft(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return 0;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

template <class E>
std::uint32_t waitAny(std::uint32_t count, E* const* events, std::uint32_t timeoutMs,
                      std::uint32_t interval) {
  // Scans in array order, so the lowest signalled index wins; kInfinite means none was signalled.
  auto pass = [&]() -> std::uint32_t {
    for (std::uint32_t i = 0; i < count; ++i)
      if (events[i]->check()) return i;  // consumes only this one
    return kInfinite;
  };
  std::uint32_t found = pass();
  if (found != kInfinite) return found;
  if (timeoutMs == kInfinite) {
    for (;;) {
      Sleep(interval);
      if ((found = pass()) != kInfinite) return found;
    }
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Whole intervals are slept while at least one remains; with a timeout of 120 and an interval of
  // 50, passes run near 50 and 100, then the last ~20 ms are slept before a final pass, so the
  // wait ends close to the timeout.
  for (std::uint32_t left = msLeft(deadline); left >= interval; left = msLeft(deadline)) {
    Sleep(interval);
    if ((found = pass()) != kInfinite) return found;
  }
  Sleep(msLeft(deadline));
  return pass();
}

template <class E>
std::uint32_t waitAll(std::uint32_t count, E* const* events, std::uint32_t timeoutMs,
                      std::uint32_t interval) {
  std::vector<E*> missing(events, events + count);
  // Nothing is consumed while waiting: an event counts once seen signalled.
  auto pass = [&] {
    // Events seen signalled leave the list for good, even if something resets them before the
    // others arrive.
    missing.erase(std::remove_if(missing.begin(), missing.end(),
                                 [](E* e) { return e->checkOnly(); }),
                  missing.end());
    if (!missing.empty()) return false;
    // Every automatic event is reset here, including those seen in earlier passes.
    for (std::uint32_t i = 0; i < count; ++i) events[i]->resetIfAuto();
    return true;
  };
  if (pass()) return 0;
  if (timeoutMs == kInfinite) {
    for (;;) {
      Sleep(interval);
      if (pass()) return 0;
    }
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (std::uint32_t left = msLeft(deadline); left >= interval; left = msLeft(deadline)) {
    Sleep(interval);
    if (pass()) return 0;
  }
  Sleep(msLeft(deadline));
  return pass() ? 0 : kInfinite;
}

template <class E>
std::uint32_t waitMultiple(std::uint32_t count, E* const* events, bool all, std::uint32_t timeoutMs,
                           std::uint32_t intervalMs) {
  if (count == 0) return 0;
  // A null array or any null entry returns kInfinite at once, the same value as a timeout; a count
  // of 0 has already returned 0.
  if (!events || std::find(events, events + count, nullptr) != events + count) return kInfinite;
  // An interval of 0 becomes 1 ms so the infinite loops do not spin.
  const std::uint32_t interval = std::max<std::uint32_t>(intervalMs, 1);
  return all ? waitAll(count, events, timeoutMs, interval)
             : waitAny(count, events, timeoutMs, interval);
}

}  // namespace

// Both overloads share one template, which needs only check, checkOnly and resetIfAuto from the
// event type.
std::uint32_t WaitForMultipleEvents(std::uint32_t count, Event* const* events, bool waitAll,
                                    std::uint32_t timeoutMs, std::uint32_t intervalMs) {
  return waitMultiple(count, events, waitAll, timeoutMs, intervalMs);
}

std::uint32_t WaitForMultipleEvents(std::uint32_t count, NamedEvent* const* events, bool waitAll,
                                    std::uint32_t timeoutMs, std::uint32_t intervalMs) {
  return waitMultiple(count, events, waitAll, timeoutMs, intervalMs);
}

}  // namespace qv::dsc::osdep
