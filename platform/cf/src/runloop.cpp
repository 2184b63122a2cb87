// Run loops and callback sources.
//
// Lock order: a source's mutex is never held while a loop's mutex is taken
// from the source side; the loop takes a source's mutex (loop, then source)
// only to move its queued calls out.
#include "qv/platform/cf/runloop.h"

#include "cfobject.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct Call {
  void (*fn)(void *);
  void (*discard)(void *);
  void *arg;
};

bool isDefaultMode(CFStringRef mode) {
  const char *m = qvcfStringKeyText(mode);
  return m && (std::strcmp(m, "kCFRunLoopDefaultMode") == 0 ||
               std::strcmp(m, "kCFRunLoopCommonModes") == 0);
}

}  // namespace

struct __CFRunLoop : qvcf::Object {
  __CFRunLoop() : Object(Kind::RunLoop) {}
  ~__CFRunLoop() override;

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<CFRunLoopSourceRef> sources;  // retained
  bool stop = false;
  bool running = false;
  bool signalled = false;  // a source has work

  void signal() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      signalled = true;
    }
    wake.notify_all();
  }
};

struct __CFRunLoopSource : qvcf::Object {
  __CFRunLoopSource() : Object(Kind::Source) {}
  ~__CFRunLoopSource() override {
    for (auto &c : calls)
      if (c.discard) c.discard(c.arg);
  }

  std::mutex mutex;
  std::deque<Call> calls;
  CFRunLoopRef loop = nullptr;  // not retained: the loop retains the source
};

__CFRunLoop::~__CFRunLoop() {
  for (auto *s : sources) {
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->loop == this) s->loop = nullptr;
    }
    s->release();
  }
}

namespace {

// Owns the thread's loop; a retain by someone else keeps it beyond the thread.
struct ThreadLoop {
  CFRunLoopRef loop = nullptr;
  ~ThreadLoop() {
    if (!loop) return;
    // Nothing runs this loop any more: its sources keep their calls queued
    // (a producer must not signal a loop that may be going away).
    {
      std::lock_guard<std::mutex> lock(loop->mutex);
      for (auto *s : loop->sources) {
        std::lock_guard<std::mutex> sl(s->mutex);
        s->loop = nullptr;
      }
    }
    loop->release();
  }
};
thread_local ThreadLoop t_loop;

void detach(CFRunLoopRef rl, CFRunLoopSourceRef source) {
  auto it = std::find(rl->sources.begin(), rl->sources.end(), source);
  if (it == rl->sources.end()) return;
  rl->sources.erase(it);
  {
    std::lock_guard<std::mutex> lock(source->mutex);
    if (source->loop == rl) source->loop = nullptr;
  }
  source->release();
}

}  // namespace

extern "C" {

CFRunLoopRef CFRunLoopGetCurrent(void) {
  if (!t_loop.loop) t_loop.loop = new __CFRunLoop;
  return t_loop.loop;
}

void CFRunLoopRun(void) {
  CFRunLoopRef rl = CFRunLoopGetCurrent();
  std::unique_lock<std::mutex> lock(rl->mutex);
  rl->running = true;
  while (!rl->stop && !rl->sources.empty()) {
    // Take one batch of calls from every source, then run them unlocked.
    std::vector<Call> batch;
    for (auto *s : rl->sources) {
      std::lock_guard<std::mutex> sl(s->mutex);
      if (s->calls.empty()) continue;
      batch.insert(batch.end(), s->calls.begin(), s->calls.end());
      s->calls.clear();
    }
    if (batch.empty()) {
      if (!rl->signalled) rl->wake.wait(lock);
      rl->signalled = false;
      continue;
    }
    // The thread's own reference keeps the loop alive during the calls.
    lock.unlock();
    for (auto &c : batch) c.fn(c.arg);
    lock.lock();
  }
  rl->stop = false;
  rl->running = false;
}

void CFRunLoopStop(CFRunLoopRef rl) {
  if (!rl) return;
  {
    std::lock_guard<std::mutex> lock(rl->mutex);
    rl->stop = true;
  }
  rl->wake.notify_all();
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
  if (!rl || !source || !isDefaultMode(mode)) return;
  CFRunLoopRef old;
  {
    std::lock_guard<std::mutex> sl(source->mutex);
    old = source->loop;
  }
  if (old == rl) return;
  if (old) CFRunLoopRemoveSource(old, source, mode);
  {
    std::lock_guard<std::mutex> lock(rl->mutex);
    source->retain();
    rl->sources.push_back(source);
    std::lock_guard<std::mutex> sl(source->mutex);
    source->loop = rl;
    rl->signalled = true;  // calls queued before the add run now
  }
  rl->wake.notify_all();
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
  if (!rl || !source || !isDefaultMode(mode)) return;
  {
    std::lock_guard<std::mutex> lock(rl->mutex);
    detach(rl, source);
  }
  rl->wake.notify_all();  // a run with no sources left returns
}

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode) {
  if (!rl || !source || !isDefaultMode(mode)) return 0;
  std::lock_guard<std::mutex> lock(rl->mutex);
  return std::find(rl->sources.begin(), rl->sources.end(), source) != rl->sources.end();
}

CFRunLoopSourceRef qvcfSourceCreate(void) { return new (std::nothrow) __CFRunLoopSource; }

void qvcfSourcePost(CFRunLoopSourceRef source, void (*fn)(void *), void (*discard)(void *),
                    void *arg) {
  if (!source || !fn) {
    if (discard) discard(arg);
    return;
  }
  CFRunLoopRef loop;
  {
    std::lock_guard<std::mutex> sl(source->mutex);
    source->calls.push_back(Call{fn, discard, arg});
    loop = source->loop;
    // The loop cannot go away here: it holds the source, and detaching
    // clears source->loop under this mutex first.
    if (loop) loop->retain();
  }
  if (loop) {
    loop->signal();
    loop->release();
  }
}

CFIndex qvcfSourcePendingCount(CFRunLoopSourceRef source) {
  if (!source) return 0;
  std::lock_guard<std::mutex> sl(source->mutex);
  return static_cast<CFIndex>(source->calls.size());
}

}  // extern "C"
