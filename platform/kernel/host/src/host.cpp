// palkernd: the process that plays the kernel (see host.h): its start-up
// and stop, client processes, kernel extensions and the control socket; the
// client connections are connections.cpp.
#include "host.h"
#include "connections.h"
#include "usbmachine.h"

#include "pcimachine.h"

#include <qv/platform/kernel/host/usbbus.h>
#include <qv/platform/kernel/kpi/copyio.h>
#include <qv/platform/kernel/kpi/host.h>
#include <qv/platform/kernel/client/kernwire.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <thread>

namespace wire = qv::kernwire;

namespace palkernd {

namespace {

// The exclusive flock on this file keeps a second host from starting. The machine file gives the
// kernel options and the clock offset, and it is also handed to the PCI and USB machine loaders.
constexpr const char *kLockPath = "/var/run/palkern/palkernd.lock";
constexpr const char *kMachinePath = "/var/run/palkern/machine.json";
constexpr const char *kExtensions = "/Library/Extensions/";

// Binds under "<path>.new", sets its mode, starts listening, and only then renames it over path. A
// client reaching path therefore never finds this socket before its mode is set. Any failure
// closes the socket and gives -1.
int listenOn(const char *path, mode_t mode) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::string temp = std::string(path) + ".new";
  // A ".new" file left from an earlier run would make bind fail, so it is removed first.
  unlink(temp.c_str());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, temp.c_str(), sizeof a.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || chmod(temp.c_str(), mode) != 0 ||
      listen(fd, 64) != 0 || rename(temp.c_str(), path) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The module of a bundle: the file itself, or <dir>/<name>.so.  Only
// root-owned files that group and others cannot write are loaded.
std::string bundleModule(const std::string &name) {
  // A name that fails validKextName gives "" before any path is built. For "palkern" the path is
  // "/Library/Extensions/palkern.kext", or "/Library/Extensions/palkern.kext/palkern.so" when that
  // is a directory.
  if (!wire::validKextName(name)) return {};
  std::string path = kExtensions + name + ".kext";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) {
    path += "/" + name + ".so";
    if (stat(path.c_str(), &st) != 0) return {};
  }
  // stat follows symbolic links, so these checks apply to the file a link reaches.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    IOLog("palkernd: refused bundle %s (owner or mode)\n", path.c_str());
    return {};
  }
  return path;
}

// A missing or unparsable file gives the default HostOptions. A bad value in the kernel section
// stops reading at that key: earlier keys keep what was read, and later ones keep their defaults.
kpi::HostOptions readMachine() {
  kpi::HostOptions o;
  namespace pt = boost::property_tree;
  pt::ptree tree;
  try {
    pt::read_json(kMachinePath, tree);
  } catch (const std::exception &) {
    return o;  // no machine file: defaults, no devices
  }
  try {
    o.versionMajor = tree.get("kernel.version_major", o.versionMajor);
    o.cpuCount = tree.get("kernel.cpu_count", o.cpuCount);
    o.memorySize = tree.get("kernel.memory_size", o.memorySize);
    o.bootArgs = tree.get("kernel.boot_args", o.bootArgs);
  } catch (const std::exception &) {
    fprintf(stderr, "palkernd: malformed kernel section in %s\n", kMachinePath);
  }
  return o;
}

// Reads the machine file again. A kernel.clock_offset of N seconds sets the calendar, not frozen,
// to the current real time plus N; -3600 puts it one hour behind. Any error leaves the calendar as
// it is.
void applyClockOffset() {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  try {
    pt::read_json(kMachinePath, tree);
    if (auto off = tree.get_optional<long long>("kernel.clock_offset")) {
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      kpi::hostSetCalendar(uint64_t(ts.tv_sec + *off), uint32_t(ts.tv_nsec), false);
    }
  } catch (const std::exception &) {
  }
}

// Given to palkern through its initClnSetTestHook. It logs each init or cleanup event with its
// module, or "" for null, and always returns 0.
int32_t traceRow(uint32_t event, const char *module, bool init) {
  IOLog("palkernd: %s %u %s\n", init ? "init" : "cleanup", event, module ? module : "");
  return 0;
}

}  // namespace

// Runs when the last shared reference goes. It forgets and then releases the kernel task, closes
// the pidfd, and wakes the watcher so its next pass erases the expired entry.
Task::~Task() {
  if (task) {
    kpi::hostTaskForget(task);
    kpi::hostTaskRelease(task);
  }
  if (pidfd >= 0) close(pidfd);
  Host::get().wakeWatcher();
}

// Allocated and never deleted, so no exit-time destructor runs for the host.
Host &Host::get() {
  static Host *h = new Host;
  return *h;
}

// Counts only live tasks. Expired entries stay in tasks_ until the watcher's next pass.
size_t Host::taskCount() {
  std::lock_guard<std::mutex> g(mutex_);
  size_t n = 0;
  for (auto &[pid, t] : tasks_)
    if (!t.expired()) ++n;
  return n;
}

// Looks up the pid and returns the entry only when it holds this same kernel task. A task of an
// earlier process whose pid was reused gives nullptr.
std::shared_ptr<Task> Host::findTask(task_t task) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = tasks_.find(kpi::hostTaskPid(task));
  auto t = it == tasks_.end() ? nullptr : it->second.lock();
  return t && t->task == task ? t : nullptr;
}

// All of this runs under mutex_, so concurrent calls for one pid share one Task. If pidfd_open
// fails, pidfd stays negative and the watcher never polls this task. If hostTaskCreate fails,
// nothing is recorded and the Task's destructor closes the pidfd.
std::shared_ptr<Task> Host::taskFor(int pid) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = tasks_.find(pid);
  if (it != tasks_.end())
    if (auto t = it->second.lock()) return t;
  auto t = std::make_shared<Task>();
  t->pid = pid;
  t->pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  t->task = kpi::hostTaskCreate(pid);
  if (!t->task) return nullptr;
  kpi::hostTaskSetProcess(t->task, pid, 0, nullptr, 0);
  tasks_[pid] = t;
  wakeWatcher();
  return t;
}

// A dead process's blocked waits end at once (-50700), so its lanes see the
// end of their sockets and the primary lane runs the clean-up.
void Host::watchDeaths() {
  watchTasks();
  std::lock_guard<std::mutex> g(mutex_);
  // Set under mutex_ and notified so that shutdown, waiting on laneClosed_, learns the watcher
  // holds no task references any more.
  watcherEnded_ = true;
  laneClosed_.notify_all();
}

// Each pass rebuilds the poll set under mutex_: the wake eventfd first, then each live task's
// pidfd, erasing expired entries on the way. A pidfd turns readable when its process exits.
void Host::watchTasks() {
  for (;;) {
    if (stopping_) return;
    // Weak references only: a watched task still goes with its last
    // connection (its end wakes this loop).
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    // watched[i - 1] belongs to fds[i], because fds[0] is the eventfd.
    std::vector<std::weak_ptr<Task>> watched;
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto t = it->second.lock();
        if (!t) {
          it = tasks_.erase(it);
          continue;
        }
        if (t->pidfd >= 0) {
          fds.push_back({t->pidfd, POLLIN, 0});
          watched.push_back(t);
        }
        ++it;
      }
    }
    // A poll error other than EINTR ends the watcher for good.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      uint64_t n;
      // Reading resets the eventfd counter, so several wakes make a single pass.
      if (read(wakeFd_, &n, sizeof n) < 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      auto t = watched[i - 1].lock();
      if (!fds[i].revents || !t || fds[i].fd != t->pidfd) continue;
      kpi::hostTaskAbortWaits(t->task);
      std::lock_guard<std::mutex> g(mutex_);
      // Only the map's weak entry goes. The Task lives on while connections hold it, and the next
      // taskFor for this pid makes a new one.
      tasks_.erase(t->pid);  // a reused pid gets a new task
    }
  }
}

void Host::wakeWatcher() {
  uint64_t one = 1;
  // Before run creates the eventfd (wakeFd_ still -1), a wake does nothing.
  if (wakeFd_ >= 0 && write(wakeFd_, &one, sizeof one) < 0) {
  }
}

// ---------------------------------------------------------- kernel extensions

bool Host::loadPalkern() { return kextLoad("palkern") == 0; }

// Returns 0 for a name already in kexts_. Otherwise it resolves the bundle file, loads it, and
// appends it in load order. The lock is not held during the load itself.
int Host::kextLoad(const std::string &name) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto &[n, m] : kexts_)
      if (n == name) return 0;  // loaded already
  }
  std::string path = bundleModule(name);
  if (path.empty()) {
    IOLog("palkernd: no bundle for %s\n", name.c_str());
    return 1;
  }
  kpi::LoadOptions o;
  // Only palkern gets global set and the preInit hook.
  o.global = name == "palkern";
  // palkern's init and cleanup rows go to the kernel log.
  if (o.global)
    o.preInit = [](void *handle, void *) {
      // When the module exports no initClnSetTestHook, dlsym gives null and no hook is set.
      if (auto set = reinterpret_cast<void (*)(int32_t (*)(uint32_t, const char *, bool))>(
              dlsym(handle, "initClnSetTestHook")))
        set(traceRow);
    };
  kpi::LoadedModule *m = nullptr;
  IOReturn r = kpi::kextLoad(path.c_str(), o, &m);
  if (r != kIOReturnSuccess) {
    IOLog("palkernd: load of %s failed (0x%x)\n", name.c_str(), unsigned(r));
    return 1;
  }
  std::lock_guard<std::mutex> g(mutex_);
  kexts_.emplace_back(name, m);
  return 0;
}

// Refuses an unknown name, and refuses palkern while any connection exists. Unloading palkern also
// stops the host. With duplicate names, the last match is taken.
int Host::kextUnload(const std::string &name) {
  kpi::LoadedModule *m = nullptr;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto &[n, lm] : kexts_)
      if (n == name) m = lm;
    if (m && name == "palkern" && !connections_.empty()) {
      IOLog("palkernd: palkern has clients\n");
      return 1;
    }
  }
  if (!m || kpi::kextUnload(m) != kIOReturnSuccess) return 1;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // The entry is found again by module pointer, because the lock was released during the unload.
    for (size_t i = 0; i < kexts_.size(); ++i)
      if (kexts_[i].second == m) kexts_.erase(kexts_.begin() + long(i));
  }
  if (name == "palkern") requestStop();
  return 0;
}

std::string Host::kextList() {
  std::lock_guard<std::mutex> g(mutex_);
  std::string s;
  for (auto &[n, m] : kexts_) s += n + "\n";
  return s;
}

// Wakes the poll at the end of run through stopFd_. shutdown then runs on that thread.
void Host::requestStop() {
  uint64_t one = 1;
  if (write(stopFd_, &one, sizeof one) < 0) {
  }
}

// ------------------------------------------------------------ control socket

void Host::serveControl(int listener) {
  // Serves one root client at a time, command by command, until the client closes or the send
  // fails. Accept errors other than EINTR and ECONNABORTED end the control thread.
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred cred{};
    std::vector<uint8_t> buf;
    // Credentials are checked before each command. A non-root peer is closed without an answer.
    while (peer(fd, cred) && cred.uid == 0) {
      char line[512];
      // Each command is one SEQPACKET record of at most 511 bytes. A trailing newline would make
      // the exact == comparisons fail.
      ssize_t n = recv(fd, line, sizeof line - 1, 0);
      if (n <= 0) break;
      line[n] = 0;
      std::string cmd(line), answer = "error\n";
      long long secs = 0;
      int pid = 0;
      // "blocked 42" answers the blocked-thread count of pid 42's task, or 0 when there is no live
      // task.
      if (sscanf(line, "blocked %d", &pid) == 1) {
        std::shared_ptr<Task> t;
        {
          std::lock_guard<std::mutex> g(mutex_);
          auto it = tasks_.find(pid);
          if (it != tasks_.end()) t = it->second.lock();
        }
        answer = std::to_string(t ? kpi::hostTaskBlockedThreads(t->task) : 0) + "\n";
      } else if (cmd == "ping") {
        answer = "ok\n";
      } else if (cmd == "tasks") {
        answer = std::to_string(taskCount()) + "\n";
      } else if (cmd == "pids") {
        std::lock_guard<std::mutex> g(mutex_);
        answer.clear();
        for (auto &[pid, t] : tasks_)
          if (!t.expired()) answer += std::to_string(pid) + "\n";
      } else if (cmd == "kexts") {
        answer = kextList();
      } else if (sscanf(line, "calendar %lld", &secs) == 1 && secs >= 0) {
        kpi::hostSetCalendar(uint64_t(secs), 0, cmd.find("frozen") != std::string::npos);
        answer = "ok\n";
      } else if (cmd == "stop") {
        requestStop();
        answer = "ok\n";
      } else if (controlUsb(cmd, &answer)) {
        answer += "\n";
      } else if (controlPci(cmd, &answer)) {
        answer += "\n";
      }
      if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    close(fd);
  }
}

// ------------------------------------------------------------------ life

bool Host::shutdown() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Set first, so watchTasks returns on its next pass instead of polling again.
    stopping_ = true;
  }
  // When lanes are still inside calls, shutdown stops here. Connections, services and modules then
  // stay.
  if (!endLanes()) return false;
  // The death watcher holds task references for moments: it ends first.
  wakeWatcher();
  {
    std::unique_lock<std::mutex> g(mutex_);
    laneClosed_.wait(g, [this] { return watcherEnded_; });
  }
  // Each lane ended its own connection; any left end here, and their last
  // references go before the modules do.
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto &[id, c] : connections_) all.push_back(c);
  }
  // These are ended as deaths, so their waits are aborted first. Clearing the vector drops the
  // last references before any module is unloaded.
  for (auto &c : all) endConnection(c, true);
  all.clear();
  usbBus().stop();
  std::vector<std::pair<std::string, kpi::LoadedModule *>> kexts;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Each matched service's single reference is released before the modules are unloaded.
    for (IOService *s : services_) s->release();
    services_.clear();
    kexts = kexts_;
    kexts_.clear();
  }
  bool unloaded = true;
  // Modules unload in reverse load order: [palkern, a, b] goes b, a, palkern. A module that
  // refuses is logged and the rest still go.
  for (size_t i = kexts.size(); i-- > 0;) {
    if (kpi::kextUnload(kexts[i].second) == kIOReturnSuccess) continue;
    IOLog("palkernd: %s stays loaded\n", kexts[i].first.c_str());
    unloaded = false;
  }
  return unloaded;
}

// Returns 2 when another host holds the lock, and 1 when a start-up step fails.
int Host::run(const Options &options) {
  mkdir(wire::kRunDir, 0755);
  // The descriptor is never closed, so the flock lasts as long as the process.
  int lock = open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    fprintf(stderr, "palkernd: another host holds %s\n", kLockPath);
    return 2;
  }
  if (options.daemon) {
    setsid();
    // Nothing of the starter's streams stays open: its readers see their end.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
  }
  // Only the signal fd sees SIGTERM and SIGINT.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGTERM);
  sigaddset(&stopSet, SIGINT);
  // Blocked before any thread is created, so every thread inherits the mask and the signals stay
  // pending for the signalfd.
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  kpi::hostConfigure(readMachine());
  applyClockOffset();
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  // Removes a previous host's client socket, so no client reaches it while this host starts.
  unlink(wire::kSocketPath);
  kpi::hostSetUserMapper(clientMapper());
  loadPciMachine(kMachinePath);  // the hardware is there before the kernel extension looks
  if (!loadPalkern()) {
    fprintf(stderr, "palkernd: palkern did not load\n");
    return 1;
  }
  plugMachineUsbDevices(kMachinePath);
  usbBus().start();  // the simulated bus's devices, when there is one
  // The control socket is root-only; the client socket is open to everyone.
  int control = listenOn(wire::kControlPath, 0600);
  int listener = listenOn(wire::kSocketPath, 0666);
  if (listener < 0 || control < 0) {
    perror("palkernd: socket");
    return 1;
  }
  // The threads are detached and never joined. shutdown reaches them through stopping_, the
  // eventfds and laneClosed_.
  std::thread([this] { watchDeaths(); }).detach();
  std::thread([this, control] { serveControl(control); }).detach();
  spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::thread([this, listener] { acceptLanes(listener); }).detach();
  IOLog("palkernd: ready\n");
  // This byte is what palkextload's startHost waits for after spawning the host.
  if (options.readyFd >= 0) {
    char ready = 1;
    if (write(options.readyFd, &ready, 1) < 0) {
    }
    close(options.readyFd);
  }
  // Wait for SIGTERM/SIGINT or a stop request.
  int sfd = signalfd(-1, &stopSet, SFD_CLOEXEC);
  pollfd fds[2] = {{sfd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  // Only EINTR restarts the wait. A signal, a stop request or another error goes on to shut down.
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  unlink(wire::kSocketPath);
  unlink(wire::kControlPath);
  bool clean = shutdown();
  IOLog("palkernd: stopped\n");
  if (!clean) {
    // A module left loaded keeps its state, and may still run on a lane:
    // the exit-time destructors of its statics must not run behind it.
    fflush(nullptr);
    // _exit skips atexit handlers and static destructors; fflush runs first so buffered output
    // still reaches its files. The exit status is 0 even here.
    _exit(0);
  }
  return 0;
}

}  // namespace palkernd
