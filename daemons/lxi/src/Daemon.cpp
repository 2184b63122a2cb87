// The daemon framework on POSIX.
#include "Daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "qv/shared/proc/ExePath.h"
#include "qv/foundation/osdep/Mutex.h"

namespace qv::dsc::osdep {

// The one daemon object: SummonDaemon makes it and VanquishDaemon deletes it, both under
// s_factoryGuard, and the signal thread takes the same guard before calling into it, so a signal
// is never delivered to an object being deleted.
Daemon *Daemon::s_theDaemon = nullptr;
std::recursive_mutex Daemon::s_factoryGuard;

namespace {

constexpr const char *kPidDirectory = "/var/run/velcor";
// Blocked in startSignalThread and then taken by sigwait; in signalHandler SIGHUP asks for a
// restart and the other three ask for a stop.
constexpr int kStopSignals[] = {SIGHUP, SIGTERM, SIGQUIT, SIGINT};

std::string narrow(const std::wstring &w) {
  std::string s;
  for (wchar_t c : w) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return s;
}

// Widens byte by byte, with no decoding; it is used for ASCII messages and names.
std::wstring wide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

std::string exeBaseName() { return narrow(std::wstring(GetExeBaseName().c_str())); }

// readlink does not terminate what it writes, so one byte of the buffer is kept back for the
// terminator; an error or an empty result gives "".
std::string linkTarget(const std::string &path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

// Whether the process runs this program (not just any process that reused
// the number written in a stale PID file).
bool runsThisProgram(pid_t pid) {
  // When the own executable path cannot be read, the answer is false, so signalStop sends no
  // signal at all.
  const std::string self = linkTarget("/proc/self/exe");
  return !self.empty() && linkTarget("/proc/" + std::to_string(pid) + "/exe") == self;
}

// Help, version, a bad -timeout and every start failure leave through this exception; start passes
// it on to its caller.
[[noreturn]] void throwFailure() { QV_DSC_THROW(qv::dsc::exception::ServiceFailure()); }

}  // namespace

Daemon::Daemon(const std::wstring &name, const std::wstring &display, const std::wstring &third,
               const std::wstring &description, int argc, char **argv)
    : serviceName_(name),
      serviceNameNarrow_(narrow(name)),
      displayName_(display),
      third_(third),
      description_(description),
      instanceLock_(std::make_unique<Mutex>(WideString(name.c_str()))) {
  // Only the arguments after the program name are kept, and a null entry becomes "". The instance
  // lock is named after the service, so a second instance and signalStop both meet the same lock.
  for (int i = 1; i < argc; ++i) args_.push_back(argv[i] ? argv[i] : "");
}

Daemon::~Daemon() {
  if (syslogOpen_) closelog();
}

void Daemon::VanquishDaemon() {
  std::lock_guard<std::recursive_mutex> lock(s_factoryGuard);
  delete s_theDaemon;
  s_theDaemon = nullptr;
}

// With no arguments the daemon runs in the console; otherwise it stays in kDaemonMode unless an
// option changes the mode. Words without a leading '-' and unknown options are passed over, and
// when options repeat, the last mode option wins.
void Daemon::parseCmdLine() {
  if (args_.empty()) {
    runMode_ = kConsoleMode;
    return;
  }
  for (size_t i = 0; i < args_.size(); ++i) {
    const char *a = args_[i].c_str();
    if (a[0] != '-') continue;
    if (strcasecmp(a, "-quiet") == 0) {
      quiet_ = true;
    } else if (strcasecmp(a, "-console") == 0 || strcasecmp(a, "-win95") == 0) {
      runMode_ = kConsoleMode;
    } else if (strcasecmp(a, "-stop") == 0 || strcasecmp(a, "-endtask") == 0) {
      runMode_ = kStopMode;
    } else if (strcasecmp(a, "-version") == 0) {
      // -version and -help print their text and then throw, so start ends the run without serving.
      printVersion();
      throwFailure();
    } else if (strcasecmp(a, "-help") == 0 || strcasecmp(a, "-?") == 0) {
      displayHelp();
      throwFailure();
    } else if (strcasecmp(a, "-timeout") == 0) {
      // The value must be decimal and from 1 to 300 seconds. "-timeout 0", "-timeout 500",
      // "-timeout 12x" and a trailing "-timeout" all show the help and fail. A leading '-' is
      // refused because strtoul would accept "-5" and negate it.
      unsigned long v = 0;
      bool ok = i + 1 < args_.size();
      if (ok) {
        const std::string &t = args_[++i];
        char *end = nullptr;
        errno = 0;
        v = strtoul(t.c_str(), &end, 10);
        ok = !t.empty() && t[0] != '-' && *end == 0 && errno == 0 && v >= 1 && v <= 300;
      }
      if (!ok) {
        displayHelp();
        throwFailure();
      }
      // daemonize uses this as the number of seconds the parent waits for the child to report that
      // it is running.
      startTimeout_ = v;
    }
  }
}

void Daemon::displayHelp() {
  const std::wstring base = wide(exeBaseName());
  std::wstring text = L"Usage: " + base + L" [-console | -help | -version]\n";
  text += L"-start [-quiet] <params>\t\tStart the daemon/service\n";
  text += L"-stop [-quiet]\t\t\tStop the daemon/service\n";
  text += L"-timeout TIME \t\tTime to wait (in seconds) for process daemon/service to initialize\n";
  text += L"Note: -quiet is an optional argument that suppresses dialog boxes\n";
  text += L"\n";
  log(text, 0);
}

void Daemon::printVersion() {
  printf("%s (%s) %s\n", exeBaseName().c_str(), narrow(displayName_).c_str(), version_.c_str());
  printf("\n");
  printf("Discovers LXI instruments on the local network and lists their\n");
  printf("resources in the VISA configuration.\n");
  printf("This program comes with no warranty; see the documentation of the\n");
  printf("instrument I/O software for its terms.\n");
  fflush(stdout);
}

// 0 gives info, 1 debug and 2 warning; 3 (as passed by fail) and every other value give an error.
int Daemon::translateSeverityCode(int severity) {
  switch (severity) {
    case 0: return LOG_INFO;
    case 1: return LOG_DEBUG;
    case 2: return LOG_WARNING;
    default: return LOG_ERR;
  }
}

// With -quiet nothing is logged at all. In console mode the message is printed after the display
// name; in every other mode it goes to syslog, which daemonize opens in the child.
void Daemon::log(const std::wstring &message, int severity) {
  if (quiet_) return;
  if (runMode_ == kConsoleMode) {
    printf("%s : %s\n", narrow(displayName_).c_str(), narrow(message).c_str());
    fflush(stdout);
  } else {
    syslog(translateSeverityCode(severity), "%s", narrow(message).c_str());
  }
}

void Daemon::fail(const char *message) {
  log(wide(message), 3);
  throwFailure();
}

// The request is stored under stateLock_ before the event is set, so a waiter that the event wakes
// reads the new request; a second request made before the first is taken replaces it.
void Daemon::stop() {
  {
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    pendingRequest_ = kStopRequest;
  }
  requestEvent_.set();
}

void Daemon::restart() {
  {
    std::lock_guard<std::recursive_mutex> lock(stateLock_);
    pendingRequest_ = kRestartRequest;
  }
  requestEvent_.set();
}

// Reading and clearing the request under the lock hands each request to one wait only.
int32_t Daemon::wait() {
  requestEvent_.wait();
  std::lock_guard<std::recursive_mutex> lock(stateLock_);
  int32_t r = pendingRequest_;
  pendingRequest_ = kNoRequest;
  return r;
}

int32_t Daemon::wait(uint32_t milliseconds) {
  // On a time-out the pending request is left untouched and kNoRequest is returned.
  if (!requestEvent_.wait(milliseconds)) return kNoRequest;
  std::lock_guard<std::recursive_mutex> lock(stateLock_);
  int32_t r = pendingRequest_;
  pendingRequest_ = kNoRequest;
  return r;
}

// The first change to kRunning in daemon mode writes one zero byte to the start pipe, which lets
// the waiting parent in daemonize exit with status 0. The pipe is then closed and startPipe_ is
// set to -1, so later calls write nothing.
void Daemon::updateState(ServerState state, int) {
  const ServerState previous = state_.exchange(state);
  if (runMode_ == kDaemonMode && state == kRunning && previous != state && startPipe_ >= 0) {
    const char ok = 0;
    ssize_t n;
    do {
      n = write(startPipe_, &ok, 1);
    } while (n < 0 && errno == EINTR);
    while (close(startPipe_) != 0 && errno == EINTR) {
    }
    startPipe_ = -1;
  }
}

// The order matters: configuration first, then the command line, then the single-instance lock.
// -stop skips the lock because it only signals the running instance. Any failure here reports
// kStopped and rethrows.
uint32_t Daemon::start(void *arg) {
  try {
    readConfig();
    parseCmdLine();
    if (runMode_ != kStopMode && !instanceLock_->tryLock()) fail("Attempted to start multiple instances of the daemon");
  } catch (...) {
    updateState(kStopped);
    throw;
  }
  // daemonize returns only in the child, since the parent either exits or throws, so serve runs in
  // the detached process.
  if (runMode_ == kDaemonMode) {
    try {
      daemonize();
    } catch (...) {
      instanceLock_->unlock();
      updateState(kStopped);
      log(L"Failed to start Daemon", 3);
      throw;
    }
  }
  if (runMode_ == kStopMode) {
    // Stop mode signals the running instance, waits up to 30 s for it to end, and returns 0
    // without serving.
    signalStop(serviceName_, false, 30000);
    return 0;
  }
  try {
    const uint32_t result = serve(arg);
    instanceLock_->unlock();
    return result;
  } catch (const qv::dsc::exception::ServiceFailure &) {
    instanceLock_->unlock();
    updateState(kStopped);
    log(L"Failed to start Daemon", 3);
    throw;
  }
}

// The pipe carries the start handshake: the parent keeps the read end and waits, while the child
// keeps the write end until updateState(kRunning) sends it one zero byte.
void Daemon::daemonize() {
  int fds[2];
  if (pipe(fds) != 0) _exit(1);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throwFailure();
  }
  // After EINTR, select is called again with only the time that is left, so signals do not stretch
  // the wait. With a 10 s timeout and a signal at 3 s, the second select waits about 7 s.
  if (pid > 0) {
    close(fds[1]);
    char byte = 1;
    ssize_t got = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(startTimeout_);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) left = std::chrono::microseconds(0);
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fds[0], &set);
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      int r = select(fds[0] + 1, &set, nullptr, nullptr, &tv);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        do {
          got = read(fds[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
      }
      break;
    }
    close(fds[0]);
    // Only one byte of value 0 counts as success. An end of file (the child closed the pipe or
    // died), a time-out or a read error all mark the start as failed.
    if (got == 1 && byte == 0) _exit(0);
    // The child did not report running: the start failed.
    childFailed_ = true;
    throwFailure();
  }

  close(fds[0]);
  // The child keeps the write end until updateState reports kRunning.
  startPipe_ = fds[1];
  // Files of the daemon are not writable by others.
  umask(022);
  openlog(serviceNameNarrow_.c_str(), LOG_PID, LOG_DAEMON);
  syslogOpen_ = true;
  // setsid detaches the child from the controlling terminal; chdir("/") keeps it from holding any
  // mounted directory busy.
  if (setsid() < 0) fail("Failed to create a new SID for child process");
  if (chdir("/") != 0) fail("Failed to set current working directory to \"/\"");
  // The mkdir result is ignored because the directory may already exist; a real failure shows up
  // when the PID file cannot be opened.
  mkdir(kPidDirectory, 0755);
  {
    const std::string path = GetPIDFilePath(serviceName_);
    // O_NOFOLLOW refuses a symbolic link at the PID file's path, and O_TRUNC removes any longer
    // old number.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0;
    if (ok) {
      const std::string text = std::to_string(getpid());
      ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ok = close(fd) == 0 && ok;
    }
    if (!ok) fail("Failed to write pid to file");
  }
  int null = open("/dev/null", O_RDWR);
  if (null < 0) fail("Failed to open handle to /dev/null");
  const bool mapped = dup2(null, 0) == 0 && dup2(null, 1) == 1 && dup2(null, 2) == 2;
  // The /dev/null descriptor is closed only when it is not itself one of 0, 1 or 2.
  if (null > 2) close(null);
  if (!mapped) fail("Failed to map stdio handles to /dev/null");
  // The signal thread is started after the fork because threads are not carried over into the
  // forked child.
  startSignalThread();
}

// The stop signals are blocked in every thread and taken by one thread with
// sigwait, so the work a signal asks for (locks, events) runs outside any
// signal handler.
void Daemon::startSignalThread() {
  // The mask is set in the calling thread before the waiting thread is made, so that thread and
  // the threads started later from this one inherit it; a stop signal then reaches only sigwait.
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      // When sigwait fails, the thread just waits again.
      if (sigwait(&set, &sig) != 0) continue;
      std::lock_guard<std::recursive_mutex> lock(s_factoryGuard);
      if (s_theDaemon) s_theDaemon->signalHandler(sig);
    }
  }).detach();
}

void Daemon::signalHandler(int sig) {
  // A stop signal first sets kStopping and then posts the stop request; SIGHUP posts a restart and
  // leaves the state as it is.
  if (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM) {
    updateState(kStopping);
    stop();
  } else if (sig == SIGHUP) {
    restart();
  }
}

std::string Daemon::GetPIDFilePath(const std::wstring &serviceName) {
  return std::string(kPidDirectory) + "/" + narrow(serviceName) + ".pid";
}

// True when another holder has the instance lock; if the lock was free, it is taken only for a
// moment and then released.
bool Daemon::isRunning(const std::wstring &serviceName) {
  Mutex lock{WideString(serviceName.c_str())};
  if (!lock.tryLock()) return true;
  lock.unlock();
  return false;
}

// Signals the instance only when the PID file holds a number in pid_t range, the instance lock is
// held, and that process runs the same executable. It then polls the lock every 100 ms. Once the
// lock is free it removes the PID file; on a time-out the file stays. A time of 0 means 30000 ms.
void Daemon::signalStop(const std::wstring &serviceName, bool, uint32_t milliseconds) {
  const std::string path = GetPIDFilePath(serviceName);
  long pid = 0;
  if (FILE *f = fopen(path.c_str(), "r")) {
    if (fscanf(f, "%ld", &pid) != 1) pid = 0;
    fclose(f);
  }
  if (pid <= 0 || pid > INT_MAX) return;
  // Only a running instance that holds the lock, and only this program.
  if (!isRunning(serviceName) || !runsThisProgram(static_cast<pid_t>(pid))) return;
  if (kill(static_cast<pid_t>(pid), SIGQUIT) != 0) return;
  if (milliseconds == 0) milliseconds = 30000;
  const auto since = std::chrono::steady_clock::now();
  Mutex lock{WideString(serviceName.c_str())};
  for (;;) {
    if (lock.tryLock()) {
      lock.unlock();
      while (unlink(path.c_str()) != 0 && errno == EINTR) {
      }
      return;
    }
    if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(milliseconds)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qv::dsc::osdep
