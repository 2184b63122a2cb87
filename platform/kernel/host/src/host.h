// The kernel host's pieces: client processes (tasks), connections and their
// lanes, loaded kernel extensions, and the control socket.
#pragma once

#include <qv/platform/kernel/kpi/IOService.h>
#include <qv/platform/kernel/kpi/kmod.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palkernd {

// A client process: its kernel task, held by a pidfd.  Its arena and
// regions are mapped through the stand-in's ranges, whose pins unmap them
// after the last call that uses them.
struct Task {
  task_t task = nullptr;
  int pid = 0;
  int pidfd = -1;
  std::mutex regionMutex;
  bool arena = false;
  std::map<uint64_t, uint64_t> regions;  // user base -> length
  // Unmaps of kernel memory mapped into the process, waiting for its next
  // call, in order: a revoked range stays as pages reading all ones.
  struct PendingUnmap {
    uint64_t address, length;
    uint32_t mode;  // wire::kUnmap*
  };
  std::vector<PendingUnmap> pendingUnmaps;
  ~Task();
};

struct Connection {
  uint32_t id = 0;
  uint8_t token[16] = {};
  std::shared_ptr<Task> task;
  IOService *client = nullptr;  // one reference
  uint32_t uid = 0;
  std::mutex endMutex;
  bool ended = false;
  ~Connection();
};

struct Options {
  bool daemon = false;
  int readyFd = -1;
};

class Host {
 public:
  static Host &get();
  int run(const Options &options);  // the process's exit code

  // Lanes.
  void serveLane(int fd);
  // Ends a connection once: a close, or a death (waits aborted first).
  void endConnection(const std::shared_ptr<Connection> &c, bool died);

  // Kernel extensions by bundle name under /Library/Extensions.
  int kextLoad(const std::string &name);    // 0 or 1
  int kextUnload(const std::string &name);  // 0 or 1
  std::string kextList();

  size_t taskCount();
  std::shared_ptr<Task> findTask(task_t task);
  // Lanes one uid may hold at once; more are refused.
  size_t lanesPerUid() const { return lanesPerUid_; }
  void wakeWatcher();
  void requestStop();

 private:
  std::shared_ptr<Task> taskFor(int pid);
  void watchDeaths();
  void watchTasks();
  void serveControl(int listener);
  // False when a module stays loaded (refused to stop, or lanes still run it).
  bool shutdown();
  bool loadPalkern();
  void raiseDescriptorLimit();
  void acceptLanes(int listener);
  bool admitLane(int fd, uint32_t &uid);  // false: refused (and closed)
  void laneEnded(int fd, uint32_t uid);
  // Ends the lanes at shutdown: false when some are still inside a call
  // after the grace time (the modules they may be running then stay).
  bool endLanes();

  std::mutex mutex_;
  std::map<int, std::weak_ptr<Task>> tasks_;
  std::map<uint32_t, std::shared_ptr<Connection>> connections_;
  std::vector<IOService *> services_;  // matched services, one reference each
  std::vector<std::pair<std::string, kpi::LoadedModule *>> kexts_;  // load order
  uint32_t nextConnection_ = 1;
  std::map<uint32_t, size_t> lanesByUid_;
  std::map<uint32_t, bool> refusing_;  // uids refused since they were last under the cap
  std::vector<int> laneFds_;           // lanes being served (their threads run)
  bool watcherEnded_ = false;
  std::condition_variable laneClosed_;
  size_t lanesPerUid_ = 256;
  int spareFd_ = -1;  // given up for a moment to log when out of descriptors
  int wakeFd_ = -1;  // wakes the death watcher when tasks change
  int stopFd_ = -1;
  std::atomic<bool> stopping_{false};
  friend struct LaneServer;
};

}  // namespace palkernd
