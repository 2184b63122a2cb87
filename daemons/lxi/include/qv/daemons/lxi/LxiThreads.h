// The daemon's control-socket thread and its browse and resolve threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <qv/daemons/lxi/nde.h>
#include "qv/shared/proc/Event.h"

namespace lxi {

class LxiTargetMap;

// One-byte commands on a loopback TCP socket: "R" rewrites the VISA
// configuration (echoed), "S" ends the thread.
class LxiDiscoverySocketThread {
 public:
  static constexpr unsigned char kRefresh = 0x52;
  static constexpr unsigned char kStop = 0x53;
  // A client gets this long to send its command.
  static constexpr unsigned kReceiveTimeoutMs = 5000;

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
  int client_ = -1;    // the current connection, released by the next accept
  std::shared_ptr<LxiTargetMap> map_;
};

class LxiServiceResolver {
 public:
  explicit LxiServiceResolver(std::shared_ptr<LxiTargetMap> map) : map_(std::move(map)) {}
  void addInstanceToResolve(const nde::mDNSServiceInstance &instance);
  bool isResolveQueueEmpty();
  void signalExit();
  void resolveInstancesLoop();
  // Seconds given to one resolve.
  static constexpr int kResolveSeconds = 5;

 private:
  std::atomic<bool> exiting_{false};
  std::condition_variable cond_;
  std::mutex mutex_;
  std::shared_ptr<LxiTargetMap> map_;
  std::deque<nde::mDNSServiceInstance> queue_;
  std::optional<nde::mDNSServiceInstance> resolving_;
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
  qv::dsc::osdep::Event browseStarted_{false, false};
  std::shared_ptr<nde::ndeBrowseEventHandler> handler_;
  LxiServiceResolver resolver_;
  std::thread resolverThread_;
  std::shared_ptr<LxiTargetMap> map_;
};

}  // namespace lxi
