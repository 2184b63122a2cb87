// The daemon's control-socket thread and its browse and resolve threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <qv/daemons/lxi/nde.h>
#include "qv/shared/proc/Event.h"

namespace lxi {

class LxiTargetMap;

// One-byte commands on a loopback TCP socket: "R" rewrites the VISA
// configuration (echoed); "S" ends the thread, but only when signalExit sent
// it, so no other client can end it. Clients are served side by side: one
// that says nothing is dropped after kReceiveTimeoutMs and delays no other.
class LxiDiscoverySocketThread {
 public:
  static constexpr unsigned char kRefresh = 0x52;
  static constexpr unsigned char kStop = 0x53;
  // A client gets this long to send its command.
  static constexpr unsigned kReceiveTimeoutMs = 5000;
  // Connections waiting for their command; the oldest goes for a new one.
  static constexpr size_t kMaxClients = 64;

  explicit LxiDiscoverySocketThread(std::shared_ptr<LxiTargetMap> map);
  // 0, or 0xBFFF0000 when the socket cannot listen.
  int32_t initializeSocket();
  void socketLoop();
  void signalExit();
  unsigned port() const { return port_; }
  int publishLxiDiscoveryPort(unsigned) { return 0; }
  int unpublishLxiDiscoveryPort() { return 0; }

  ~LxiDiscoverySocketThread();

 private:
  unsigned port_ = 0;
  int listener_ = -1;  // bound to 127.0.0.1 only
  std::atomic<bool> stopping_{false};
  std::shared_ptr<LxiTargetMap> map_;
};

// Resolves queued instances one at a time and hands each resolved one to a
// bounded pool of fetch threads, which make its target (reading its
// documents) side by side. The configuration is rewritten once all queued
// work is done, or kSettleMs after the first change not yet written, so a
// slow instrument never holds back another one's entry.
class LxiServiceResolver {
 public:
  explicit LxiServiceResolver(std::shared_ptr<LxiTargetMap> map) : map_(std::move(map)) {}
  void addInstanceToResolve(const nde::mDNSServiceInstance &instance);
  bool isResolveQueueEmpty();
  void signalExit();
  // Runs the resolving, the fetch threads and the rewrites until signalExit;
  // returns once they have all ended.
  void resolveInstancesLoop();
  // Seconds given to one resolve.
  static constexpr int kResolveSeconds = 5;
  static constexpr int kFetchThreads = 8;
  static constexpr int kSettleMs = 1000;

 private:
  struct Fetch {
    nde::mDNSServiceInstance instance;
    std::string hostName, address;
  };
  void fetchLoop();
  void rewriteLoop();
  void changed();     // under mutex_
  bool idle() const;  // under mutex_

  std::atomic<bool> exiting_{false};
  std::condition_variable cond_;
  std::mutex mutex_;
  std::shared_ptr<LxiTargetMap> map_;
  std::deque<nde::mDNSServiceInstance> queue_;
  std::optional<nde::mDNSServiceInstance> resolving_;
  std::deque<Fetch> fetches_;
  int fetching_ = 0;
  bool changed_ = false;
  std::chrono::steady_clock::time_point changedSince_;
};

class LxiServiceBrowseThread {
 public:
  explicit LxiServiceBrowseThread(std::shared_ptr<LxiTargetMap> map);
  ~LxiServiceBrowseThread();
  int browseLoop();
  void signalExit();
  static void browse_reply(const nde::InstanceSet &instances, void *context, int operationType);
  static void resolveLxiTarget(const nde::mDNSServiceInstance &instance, void *context);

 private:
  std::atomic<bool> exiting_{false};
  // Set when a browse runs (its handler is known) and when the loop ends.
  // In-process, not named: another local user could consume a named one and hang the stop.
  qv::dsc::osdep::Event browseStarted_{false, false};
  std::shared_ptr<nde::ndeBrowseEventHandler> handler_;
  LxiServiceResolver resolver_;
  std::thread resolverThread_;
  std::shared_ptr<LxiTargetMap> map_;
};

}  // namespace lxi
