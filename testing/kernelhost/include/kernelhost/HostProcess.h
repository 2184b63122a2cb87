/*
 * Fixtures for tests across processes with the kernel host palkernd (run
 * inside the sandbox): the machine file, bundles under /Library/Extensions,
 * the host process itself, its control socket and log, and client processes
 * (the kernelhost_client program) driven through their standard streams.
 */
#ifndef QV_KERNELHOST_HOSTPROCESS_H
#define QV_KERNELHOST_HOSTPROCESS_H

#include <sys/types.h>

#include <functional>

#include <string>
#include <vector>

namespace kernelhost {

// The kernel section of /var/run/palkern/machine.json.
struct SimMachine {
  int versionMajor = 20;
  unsigned cpuCount = 2;
  unsigned long long memorySize = 8ull << 30;
  long long clockOffset = 0;
  void write() const;
};

// Links /Library/Extensions/<name>.kext to a built module (root-owned, not
// writable by group or others, as the host requires).
void installBundle(const std::string &name, const std::string &modulePath);

class HostProcess {
 public:
  // Starts palkernd from dir (where the build puts it) and waits until ready.
  bool start(const std::string &dir);
  // SIGTERM, then waits for the exit; the exit status, or -1.
  int stop();
  // A palkernd that some other process started (found by its socket).
  static bool running();
  pid_t pid() const { return pid_; }
  ~HostProcess();

 private:
  pid_t pid_ = -1;
};

// One command over control.sock; the answer ("" when the host is silent).
std::string control(const std::string &command);
// /var/run/palkern/kernel.log, whole.
std::string kernelLog();
int countIn(const std::string &text, const std::string &what);
// Waits until cond holds; false after about ten seconds.
bool waitFor(const std::function<bool()> &cond);

// A client process: `program args...` with a pipe on stdin and stdout.
class ClientProcess {
 public:
  ClientProcess(const std::string &program, const std::vector<std::string> &args);
  ~ClientProcess();  // kills it (SIGKILL) when it still runs
  // The next line of its output ("" at its end or after ten seconds).
  std::string line();
  void send(const std::string &line);
  void kill9();
  int wait();  // exit code, or 128 + signal
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

}  // namespace kernelhost

#endif
