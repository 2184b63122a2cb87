/*
 * Implements a serial dispatch queue. Each queue owns one worker thread that runs submitted
 * function and context pairs one at a time, in FIFO order. qvDispatchAsync appends a task under
 * the queue mutex and wakes the worker. qvDispatchSync wraps its call in a SyncTask on the
 * caller's stack and blocks until the worker marks it done. qvDispatchRelease sets ending and
 * joins the worker, which first runs every task still queued; only then is the queue freed.
 */
#include "qv/platform/fsevents/fsevents.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

struct QvDispatchQueue {
    std::string label;
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::pair<void (*)(void*), void*>> tasks;
    bool ending = false;
    std::thread worker;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cond.wait(lock, [&] { return ending || !tasks.empty(); });
            if (tasks.empty()) return;  // ending, and everything ran
            auto task = tasks.front();
            tasks.pop_front();
            // The lock is released around the call so that other threads can enqueue meanwhile,
            // and so that a task can call qvDispatchAsync on its own queue without deadlocking on
            // this mutex.
            lock.unlock();
            task.first(task.second);
            lock.lock();
        }
    }
};

QvDispatchQueueRef qvDispatchQueueCreate(const char* label) {
    auto* q = new (std::nothrow) QvDispatchQueue;
    if (!q) return nullptr;
    try {
        q->label = label ? label : "";
        q->worker = std::thread([q] { q->run(); });
    } catch (...) {
        delete q;
        return nullptr;
    }
    return q;
}

void qvDispatchAsync(QvDispatchQueueRef q, void* context, void (*fn)(void*)) {
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->tasks.emplace_back(fn, context);
    }
    q->cond.notify_one();
}

namespace {
struct SyncTask {
    void (*fn)(void*);
    void* context;
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
};
void runSync(void* p) {
    auto* t = static_cast<SyncTask*>(p);
    t->fn(t->context);
    // done is set under the same mutex the waiter holds while checking it, so the notification
    // cannot fall between the waiter's check and its sleep.
    std::lock_guard<std::mutex> lock(t->mutex);
    t->done = true;
    t->cond.notify_all();
}
}  // namespace

void qvDispatchSync(QvDispatchQueueRef q, void* context, void (*fn)(void*)) {
    SyncTask task;
    task.fn = fn;
    task.context = context;
    qvDispatchAsync(q, &task, runSync);
    std::unique_lock<std::mutex> lock(task.mutex);
    // task lives on this stack frame, so returning only once done is set keeps it valid for as
    // long as runSync uses it.
    task.cond.wait(lock, [&] { return task.done; });
}

void qvDispatchRelease(QvDispatchQueueRef q) {
    if (!q) return;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        q->ending = true;
    }
    q->cond.notify_all();
    // join returns only after the worker has drained the remaining tasks, so q is deleted after
    // the last one has run.
    q->worker.join();
    delete q;
}
