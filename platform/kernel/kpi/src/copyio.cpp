// copyin/copyout over the host's record of client processes.
#include "qv/platform/kernel/kpi/copyio.h"

#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <map>
#include <vector>
#include <mutex>

namespace {

struct Range {
  uint64_t base = 0, size = 0;
  uint8_t *host = nullptr;
  kpi::RangePin pin;  // the mapping, while the range is the task's
};

struct Process {
  int pid = 0;
  std::vector<Range> ranges;  // the arena first, then regions
};

std::mutex gMutex;
std::map<task_t, Process> gProcesses;

// The host address of a range inside one of the task's shared ranges, or
// null; *pin then holds that range's mapping.
uint8_t *inArena(const Process &p, user_addr_t address, size_t length, kpi::RangePin *pin) {
  for (const Range &r : p.ranges)
    if (r.host && address >= r.base && length <= r.size && address - r.base <= r.size - length) {
      if (pin) *pin = r.pin;
      return r.host + (address - r.base);
    }
  return nullptr;
}

int copy(user_addr_t user, void *kernel, size_t length, bool in) {
  if (length == 0) return 0;
  if (user + length < user) return EFAULT;
  // kernel_task and harness tasks live in this process: the same checked
  // copy, so a bad address is EFAULT rather than a fault.
  int pid = getpid();
  uint8_t *at = nullptr;
  kpi::RangePin pin;  // a region withdrawn meanwhile stays mapped for this copy
  {
    std::lock_guard<std::mutex> g(gMutex);
    auto it = gProcesses.find(current_task());
    if (it != gProcesses.end()) {
      pid = it->second.pid;
      at = inArena(it->second, user, length, &pin);
    }
  }
  if (at) {
    if (in) memcpy(kernel, at, length);
    else memcpy(at, kernel, length);
    return 0;
  }
  iovec local{kernel, length}, remoteIov{reinterpret_cast<void *>(user), length};
  ssize_t n =
      in ? process_vm_readv(pid, &local, 1, &remoteIov, 1, 0) : process_vm_writev(pid, &local, 1, &remoteIov, 1, 0);
  return n == ssize_t(length) ? 0 : EFAULT;
}

}  // namespace

extern "C" {
int copyin(user_addr_t userAddress, void *kernelAddress, size_t length) {
  return copy(userAddress, kernelAddress, length, true);
}
int copyout(const void *kernelAddress, user_addr_t userAddress, size_t length) {
  return copy(userAddress, const_cast<void *>(kernelAddress), length, false);
}
}

namespace kpi {
void hostTaskSetProcess(task_t task, int pid, uint64_t arenaUserBase, void *arenaHostBase, uint64_t arenaSize,
                        RangePin arenaMapping) {
  std::lock_guard<std::mutex> g(gMutex);
  Process &p = gProcesses[task];
  p.pid = pid;
  if (arenaHostBase)
    p.ranges.insert(p.ranges.begin(),
                    Range{arenaUserBase, arenaSize, static_cast<uint8_t *>(arenaHostBase), std::move(arenaMapping)});
}
void hostTaskAddRange(task_t task, uint64_t userBase, void *hostBase, uint64_t size, RangePin mapping) {
  std::lock_guard<std::mutex> g(gMutex);
  auto it = gProcesses.find(task);
  if (it != gProcesses.end())
    it->second.ranges.push_back(Range{userBase, size, static_cast<uint8_t *>(hostBase), std::move(mapping)});
}
void hostTaskRemoveRange(task_t task, uint64_t userBase) {
  std::lock_guard<std::mutex> g(gMutex);
  auto it = gProcesses.find(task);
  if (it == gProcesses.end()) return;
  auto &v = it->second.ranges;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].base == userBase) {
      v.erase(v.begin() + long(i));
      return;
    }
}
int hostTaskReach(task_t task, uint64_t user, uint64_t length, uint8_t **host, RangePin *pin) {
  *host = nullptr;
  std::lock_guard<std::mutex> g(gMutex);
  auto it = gProcesses.find(task);
  if (it == gProcesses.end()) return kReachSame;
  *host = inArena(it->second, user, length, pin);
  return *host ? kReachShared : kReachCopy;
}
void hostTaskForget(task_t task) {
  std::lock_guard<std::mutex> g(gMutex);
  gProcesses.erase(task);
}
}  // namespace kpi
