// Stand-in for Darwin's Mach semaphores: counting semaphores of one process
// on POSIX semaphores, timed waits on CLOCK_MONOTONIC. The status values are
// the kernel-return codes callers test for.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kern_return_t;
typedef struct qvmach_semaphore* semaphore_t;  // null: no semaphore
typedef uintptr_t task_t;

enum {
  KERN_SUCCESS = 0,
  KERN_INVALID_ARGUMENT = 4,
  KERN_FAILURE = 5,
  KERN_RESOURCE_SHORTAGE = 6,
  KERN_ABORTED = 14,
  KERN_INVALID_TASK = 16,
  KERN_TERMINATED = 37,
  KERN_OPERATION_TIMED_OUT = 49,
};
enum { SYNC_POLICY_FIFO = 0 };

typedef struct {
  unsigned int tv_sec;
  int tv_nsec;
} mach_timespec_t;

// The calling task (any non-zero value stands for it).
task_t mach_task_self(void);
// A new semaphore with `value` (0 .. SEM_VALUE_MAX); KERN_INVALID_TASK for a
// task other than mach_task_self(), KERN_INVALID_ARGUMENT for a bad policy,
// value or output, KERN_RESOURCE_SHORTAGE when memory runs out.
kern_return_t semaphore_create(task_t task, semaphore_t* semaphore, int policy, int value);
kern_return_t semaphore_destroy(task_t task, semaphore_t semaphore);
kern_return_t semaphore_signal(semaphore_t semaphore);
// Waits without limit; KERN_ABORTED when a signal interrupted the wait.
kern_return_t semaphore_wait(semaphore_t semaphore);
// Waits up to `wait` (0 tries once); KERN_OPERATION_TIMED_OUT when it ran
// out, KERN_ABORTED when a signal interrupted the wait.
kern_return_t semaphore_timedwait(semaphore_t semaphore, mach_timespec_t wait);

#ifdef __cplusplus
}
#endif
