// A small daemon framework: command line, daemonizing with a start
// handshake over a pipe, the PID file, the single-instance lock, stop
// signals and logging. A subclass supplies the work (serve).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/foundation/Exception.h"
#include "qv/shared/proc/Event.h"

namespace qv::dsc::osdep {

class Mutex;

enum ServerState : uint32_t { kStopped = 0, kStopping = 1, kRunning = 2 };
enum RunMode : uint32_t { kDaemonMode = 0, kConsoleMode = 1, kStopMode = 3 };
enum Request : int32_t { kNoRequest = 0, kStopRequest = 1, kRestartRequest = 2 };

class Daemon {
 public:
  virtual ~Daemon();
  virtual uint32_t serve(void *arg) = 0;
  virtual void sleepNotification() {}
  virtual void wakeupNotification() {}
  virtual void parseCmdLine();
  virtual void displayHelp();
  virtual void readConfig() {}
  virtual void printVersion();

  template <class T>
  static Daemon *SummonDaemon(const std::wstring &name, const std::wstring &display, const std::wstring &third,
                              const std::wstring &description, int argc, char **argv) {
    std::lock_guard<std::recursive_mutex> lock(s_factoryGuard);
    if (!s_theDaemon) s_theDaemon = new T(name, display, third, description, argc, argv);
    return s_theDaemon;
  }
  static void VanquishDaemon();

  uint32_t start(void *arg);
  void stop();
  void restart();
  int32_t wait();
  int32_t wait(uint32_t milliseconds);
  ServerState getState() const { return state_; }
  void updateState(ServerState state, int = 0);
  void log(const std::wstring &message, int severity);
  static int translateSeverityCode(int severity);
  // Sends SIGQUIT to the running instance named by the PID file and waits
  // up to the time for its instance lock to come free.
  static void signalStop(const std::wstring &serviceName, bool, uint32_t milliseconds);
  static bool isRunning(const std::wstring &serviceName);
  static bool isStopped(const std::wstring &serviceName) { return !isRunning(serviceName); }
  static std::string GetPIDFilePath(const std::wstring &serviceName);
  void install() {}
  void uninstall() {}

  RunMode runMode() const { return runMode_; }
  // Set when a daemonizing parent saw its child fail to start.
  bool childFailed() const { return childFailed_; }

 protected:
  Daemon(const std::wstring &name, const std::wstring &display, const std::wstring &third,
         const std::wstring &description, int argc, char **argv);

 private:
  void daemonize();
  void startSignalThread();
  void signalHandler(int sig);
  [[noreturn]] void fail(const char *message);

  std::vector<std::string> args_;
  RunMode runMode_ = kDaemonMode;
  std::string version_ = "1.0";
  Event requestEvent_{false, false};
  std::wstring serviceName_;
  std::string serviceNameNarrow_;
  std::wstring displayName_;
  std::wstring third_;
  std::wstring description_;
  std::atomic<ServerState> state_{kStopped};
  int32_t pendingRequest_ = kNoRequest;
  std::unique_ptr<Mutex> instanceLock_;
  bool quiet_ = false;
  std::recursive_mutex stateLock_;
  int startPipe_ = -1;
  uint64_t startTimeout_ = 10;
  bool syslogOpen_ = false;
  bool childFailed_ = false;

  static Daemon *s_theDaemon;
  static std::recursive_mutex s_factoryGuard;
};

}  // namespace qv::dsc::osdep
