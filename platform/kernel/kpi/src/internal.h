// Records shared by the stand-in's sources.
#ifndef QV_KERN_INTERNAL_H
#define QV_KERN_INTERNAL_H

#include "qv/platform/kernel/kpi/host.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

struct kpi_task {
  int pid = 0;
  uint32_t uid = 0;  // the client process's user (0 until the host sets it)
  std::atomic<int> refs{0};
  std::atomic<bool> dying{false};
  bool inUse = false;
};

struct kpi_thread {
  std::atomic<int> refs{1};
  task_t task = nullptr;  // null: kernel_task
  bool interruptsEnabled = true;
  // Wait state, guarded by the wait table's mutex.
  event_t waitEvent = nullptr;
  int interruptible = THREAD_UNINT;
  uint64_t deadline = 0;  // mach_absolute_time units, 0 = none
  wait_result_t result = THREAD_AWAKENED;
  bool asserted = false;
  bool blocked = false;
  std::condition_variable cv;
};

namespace kpi {
const HostOptions &hostOptions();
void registryConfigure(unsigned cpuCount);
bool allocationRefused(size_t size);
uint64_t nanosToAbs(uint64_t ns);
uint64_t absToNanos(uint64_t abs);
// Physical frames of device memory (a BAR at host address, placed at
// physical) in the frame table, and their removal.
void bindDeviceFrames(uint64_t host, uint64_t length, uint64_t physical);
void unbindDeviceFrames(uint64_t host, uint64_t length);
// An interrupt event source took an interrupt for its work loop: on the
// interrupt thread this claims the round it runs.
void interruptClaimed();
// Client mappings of [host, host + length) (a hot-removed BAR) are taken
// away: now from a process in this call, at its next call from others.
void revokeClientMappings(uint64_t host, uint64_t length);
// A device's access to memory by physical address (false: a page without a
// frame; what lies before it is copied).
bool physicalCopy(uint64_t physical, void *buffer, size_t length, bool toMemory);
// The simulated PCI machine's lock (recursive), which the device models
// hold while they change state; the interrupt line of a function.
std::recursive_mutex &pciMachineMutex();
}  // namespace kpi

#endif
