/*
 * In-process kernel host for tests: configures the kernel stand-in (kernel
 * version, CPU count, boot arguments, clocks), loads a module as the kernel
 * host will (dlopen, init routines, kmod start, personalities, matching),
 * captures the kernel log, records the init/cleanup rows a module runs and
 * injects failures into chosen rows, and plays client processes: simulated
 * tasks that open and close the layer's provider service and die.
 *
 * The test program must export the stand-in (qv_link_kernkpi) so that the
 * module binds to it.
 */
#ifndef QV_KERNELHOST_H
#define QV_KERNELHOST_H

#include <kern/IOService.h>
#include <kern/host.h>
#include <kern/kmod.h>

#include <condition_variable>
#include <functional>
#include <type_traits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kernelhost {

struct Options {
  int versionMajor = 20;
  unsigned cpuCount = 2;
  std::string bootArgs;
  std::string logPath = "/var/run/palkern/kernel.log";  // "" keeps the log in memory only
};

class KernelHost {
 public:
  explicit KernelHost(const Options &options = {});
  ~KernelHost();  // unloads what it loaded
  KernelHost(const KernelHost &) = delete;
  KernelHost &operator=(const KernelHost &) = delete;

  // Loads a module; the result of kpi::kextLoad.
  IOReturn load(const std::string &path);
  IOReturn unload();
  bool loaded() const { return module_ != nullptr; }
  kpi::LoadedModule *module() const { return module_; }
  void *symbol(const char *name) const;

  // The started service of that class, or null; no reference is added.
  IOService *service(const char *className) const;

  // Kernel log lines as IOLog wrote them (each text one entry).
  std::vector<std::string> log() const;
  std::vector<std::string> takeLog();
  // Lines of the log that contain the text.
  int countLog(const std::string &text) const;

  // Init/cleanup rows run, as "init <event> <module>" or "cleanup <event>
  // <module>", events 0-3.
  std::vector<std::string> rows() const;
  void clearRows();
  // The row's init (or cleanup) answers status instead of running.
  void failRow(int event, const std::string &module, int32_t status, bool init = true);

  // Test hook of the module (installed between dlopen and its init routines).
  void hookInitRows(void *dlHandle);

 private:
  friend int32_t rowHook(uint32_t, const char *, bool);
  int32_t onRow(uint32_t event, const char *module, bool init);
  Options options_;
  kpi::LoadedModule *module_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> log_, rows_;
  struct Fault {
    int event;
    std::string module;
    int32_t status;
    bool init;
  };
  std::vector<Fault> faults_;
};

// A client process: a task of its own that opens and closes a provider as the
// user client does, and dies.
class SimTask {
 public:
  explicit SimTask(int pid);
  ~SimTask();
  SimTask(const SimTask &) = delete;
  SimTask &operator=(const SimTask &) = delete;

  task_t task() const { return task_; }
  // Open and close of the provider with this task current (one client
  // object per open).
  bool open(IOService *provider);
  void close();
  // Death: blocked interruptible waits end (-50700), then the close runs.
  void die();
  bool isOpen() const { return client_ != nullptr; }

  // Runs f on the task's own thread (its primary lane: kernel mutexes are
  // owned by threads, so each task acts from a thread of its own) and
  // returns f's result.
  template <class F>
  auto run(F f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      post([&] { f(); });
    } else {
      R result{};
      post([&] { result = f(); });
      return result;
    }
  }
  // Runs f on a new thread with this task current.
  std::thread spawn(std::function<void()> f);
  // Threads of this task blocked in a kernel wait.
  int blockedThreads() const { return kpi::hostTaskBlockedThreads(task_); }

 private:
  void post(const std::function<void()> &job);
  void worker();
  task_t task_;
  std::mutex jobMutex_;
  std::condition_variable jobCv_;
  const std::function<void()> *job_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
  IOService *provider_ = nullptr;
  IOService *client_ = nullptr;
};

// Waits until cond holds; gives up after about ten seconds (false).
bool waitUntil(const std::function<bool()> &cond);

}  // namespace kernelhost

#endif
