// In-process and machine-wide events with manual or automatic reset, and
// polling waits for any or all of several events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "qv/foundation/StringFwd.h"

namespace qv::dsc::osdep {

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// An event of one process. An automatic-reset event releases one waiter per
// signal and is reset by the check or wait that sees it.
class Event {
 public:
  Event(bool manualReset, bool initialState);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  // The state; an automatic-reset event is then reset.
  bool check();
  // The state, unchanged.
  bool checkOnly();
  void wait();
  // kInfinite: wait(), true; 0: check(); otherwise waits up to the time
  // (monotonic clock) and answers whether the event was signalled. An
  // automatic-reset event is reset on return in every case.
  bool wait(std::uint32_t milliseconds);
  void resetIfAuto();

 private:
  struct Block {
    std::condition_variable cond;
    std::mutex mutex;
    bool manualReset;
    bool signalled;
  };
  Block* block_;
};

// An event shared by name between processes (System V semaphores plus small
// state files in the shared inter-process directory). Objects of one name in
// a process share one record. The initial state applies only when no other
// process has the event open. Failures throw PosixError.
class NamedEvent {
 public:
  // Names are file names: empty names, "." and ".." and names holding '/'
  // throw PosixError (EINVAL), as does a name the process already holds with
  // the other reset mode.
  NamedEvent(const WideString& name, bool manualReset, bool initialState);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  void set();
  void reset();
  bool check();
  bool checkOnly();
  // Blocks in the kernel.
  void wait();
  // kInfinite: wait(), true; 0: check(); otherwise polls in 50 ms steps.
  bool wait(std::uint32_t milliseconds);
  void resetIfAuto();

  struct Data;

 private:
  Data* data_;
};

// Wait for any: the index of the first signalled event in array order (only
// that one is consumed); kInfinite when the time ran out. Wait for all: 0
// once every event has been seen signalled (automatic-reset ones are then
// reset; nothing is consumed while waiting); kInfinite when the time ran out.
// Polls every intervalMs (at least 1 ms). A count of 0 gives 0.
std::uint32_t WaitForMultipleEvents(std::uint32_t count, Event* const* events, bool waitAll,
                                    std::uint32_t timeoutMs, std::uint32_t intervalMs);
std::uint32_t WaitForMultipleEvents(std::uint32_t count, NamedEvent* const* events, bool waitAll,
                                    std::uint32_t timeoutMs, std::uint32_t intervalMs);

}  // namespace qv::dsc::osdep
