// The kernel host's pieces: client processes (tasks), connections and their
// lanes, loaded kernel extensions, and the control socket.
#pragma once

#include <qv/platform/kernel/kpi/IOService.h>
#include <qv/platform/kernel/kpi/kmod.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palkernd {

// A client process: its kernel task, held by a pidfd, and its arena mapping.
struct Task {
  task_t task = nullptr;
  int pid = 0;
  int pidfd = -1;
  void *arena = nullptr;
  size_t arenaSize = 0;
  std::mutex regionMutex;
  std::map<uint64_t, std::pair<void *, size_t>> regions;  // user base -> host mapping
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
  void wakeWatcher();
  void requestStop();

 private:
  std::shared_ptr<Task> taskFor(int pid);
  void watchDeaths();
  void serveControl(int listener);
  void shutdown();
  bool loadPalkern();

  std::mutex mutex_;
  std::map<int, std::weak_ptr<Task>> tasks_;
  std::map<uint32_t, std::shared_ptr<Connection>> connections_;
  std::vector<IOService *> services_;  // matched services, one reference each
  std::vector<std::pair<std::string, kpi::LoadedModule *>> kexts_;  // load order
  uint32_t nextConnection_ = 1;
  int wakeFd_ = -1;  // wakes the death watcher when tasks change
  int stopFd_ = -1;
  std::atomic<bool> stopping_{false};
  friend struct LaneServer;
};

}  // namespace palkernd
