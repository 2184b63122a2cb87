// Double of the TLS bootstrap: the shim's two entry points without a TLS
// library behind them.
//
// Behaviour comes from the environment, read at each call:
//   QV_SSLBOOTSTRAP_DOUBLE_LOG        append "init <handle>", "init null" and
//                                     "uninit <handle>" lines to this file, so
//                                     calls stay visible after an unload;
//   QV_SSLBOOTSTRAP_DOUBLE_INIT_FAILS Init fails (null, errno 1);
//   QV_SSLBOOTSTRAP_DOUBLE_DELAY_MS   Init sleeps this long first, to widen
//                                     races between first callers.
// The call counts can also be read in-process through the two counters.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

struct Handle {
  int magic = 0x55B0;
};

std::atomic<int> g_initCalls{0};
std::atomic<int> g_uninitCalls{0};
std::atomic<int> g_references{0};

void logLine(const char* what, const void* handle) {
  const char* path = std::getenv("QV_SSLBOOTSTRAP_DOUBLE_LOG");
  if (!path || !*path) return;
  char line[64];
  int n = handle ? std::snprintf(line, sizeof line, "%s %p\n", what, handle)
                 : std::snprintf(line, sizeof line, "%s null\n", what);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: O_APPEND keeps lines of concurrent callers whole.
  if (::write(fd, line, static_cast<size_t>(n)) < 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" QV_EXPORT void* SSLBOOTSTRAP_Init() {
  ++g_initCalls;
  if (const char* ms = std::getenv("QV_SSLBOOTSTRAP_DOUBLE_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  if (std::getenv("QV_SSLBOOTSTRAP_DOUBLE_INIT_FAILS")) {
    logLine("init", nullptr);
    errno = 1;
    return nullptr;
  }
  auto* h = new (std::nothrow) Handle;
  if (!h) {
    errno = 12;
    return nullptr;
  }
  ++g_references;
  logLine("init", h);
  return h;
}

extern "C" QV_EXPORT void SSLBOOTSTRAP_Uninit(void* handle) {
  if (!handle) return;
  ++g_uninitCalls;
  logLine("uninit", handle);
  --g_references;
  delete static_cast<Handle*>(handle);
}

extern "C" QV_EXPORT int SSLBOOTSTRAP_DoubleInitCalls() { return g_initCalls.load(); }
extern "C" QV_EXPORT int SSLBOOTSTRAP_DoubleUninitCalls() { return g_uninitCalls.load(); }
