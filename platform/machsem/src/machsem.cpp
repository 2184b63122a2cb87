/*
 * Implements the Mach semaphore calls over POSIX unnamed semaphores. Each handle is a heap object
 * wrapping one process-private sem_t, made by semaphore_create and freed by semaphore_destroy.
 * Only the task value from mach_task_self is accepted. Signals and waits map errno to Mach codes
 * through fromErrno. Timed waits turn a relative Mach duration into an absolute CLOCK_MONOTONIC
 * deadline.
 */
#include <qv/platform/machsem/qvmach_semaphore.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <new>
#include <semaphore.h>

struct qvmach_semaphore {
  sem_t sem;
};

namespace {
constexpr task_t kSelf = 1;

// ETIMEDOUT from a timed wait and EAGAIN from sem_trywait both mean the count stayed zero for the
// time allowed.
kern_return_t fromErrno(int e) {
  switch (e) {
    case EINTR: return KERN_ABORTED;
    case ETIMEDOUT:
    case EAGAIN: return KERN_OPERATION_TIMED_OUT;
    case EINVAL: return KERN_INVALID_ARGUMENT;
    default: return KERN_FAILURE;
  }
}
}  // namespace

extern "C" {

task_t mach_task_self(void) { return kSelf; }

kern_return_t semaphore_create(task_t task, semaphore_t* semaphore, int policy, int value) {
  if (task != kSelf) return KERN_INVALID_TASK;
  if (semaphore == nullptr || policy != SYNC_POLICY_FIFO || value < 0 || value > SEM_VALUE_MAX)
    return KERN_INVALID_ARGUMENT;
  *semaphore = nullptr;
  auto* s = new (std::nothrow) qvmach_semaphore;
  if (s == nullptr) return KERN_RESOURCE_SHORTAGE;
  // pshared 0 shares the semaphore only among threads of this process; on failure the object is
  // freed and *semaphore stays null.
  if (sem_init(&s->sem, 0, static_cast<unsigned>(value)) != 0) {
    delete s;
    return KERN_FAILURE;
  }
  *semaphore = s;
  return KERN_SUCCESS;
}

kern_return_t semaphore_destroy(task_t task, semaphore_t semaphore) {
  if (task != kSelf) return KERN_INVALID_TASK;
  if (semaphore == nullptr) return KERN_INVALID_ARGUMENT;
  sem_destroy(&semaphore->sem);
  delete semaphore;
  return KERN_SUCCESS;
}

kern_return_t semaphore_signal(semaphore_t semaphore) {
  if (semaphore == nullptr) return KERN_INVALID_ARGUMENT;
  return sem_post(&semaphore->sem) == 0 ? KERN_SUCCESS : fromErrno(errno);
}

kern_return_t semaphore_wait(semaphore_t semaphore) {
  if (semaphore == nullptr) return KERN_INVALID_ARGUMENT;
  return sem_wait(&semaphore->sem) == 0 ? KERN_SUCCESS : fromErrno(errno);
}

kern_return_t semaphore_timedwait(semaphore_t semaphore, mach_timespec_t wait) {
  if (semaphore == nullptr || wait.tv_nsec < 0 || wait.tv_nsec >= 1000000000) return KERN_INVALID_ARGUMENT;
  // A zero duration tries once without blocking.
  if (wait.tv_sec == 0 && wait.tv_nsec == 0)
    return sem_trywait(&semaphore->sem) == 0 ? KERN_SUCCESS : fromErrno(errno);
  // Deadline is now plus wait, with the nanoseconds carried: 5 s 900000000 ns plus 0 s 200000000
  // ns gives 6 s 100000000 ns.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(wait.tv_sec);
  until.tv_nsec += wait.tv_nsec;
  if (until.tv_nsec >= 1000000000) {
    until.tv_nsec -= 1000000000;
    ++until.tv_sec;
  }
  // The deadline is measured on CLOCK_MONOTONIC, so wall-clock changes neither shorten nor stretch
  // the wait.
  return sem_clockwait(&semaphore->sem, CLOCK_MONOTONIC, &until) == 0 ? KERN_SUCCESS : fromErrno(errno);
}

}  // extern "C"
