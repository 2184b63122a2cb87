// A stand-in curl library for the shim's loading tests: exports the names the
// shim resolves and logs the calls that matter to $QV_FAKECURL_LOG. Built once
// complete and once without qvcurl_share_setopt (FAKECURL_OMIT_SHARE_SETOPT).
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
// Appends one formatted line per call to the file named by QV_FAKECURL_LOG, and does nothing when
// the variable is unset or the file cannot be opened. The file is opened in append mode on each
// call, so several calls together build one log line.
void logLine(const char* fmt, long value) {
  const char* path = std::getenv("QV_FAKECURL_LOG");
  if (!path) return;
  char line[96];
  int n = std::snprintf(line, sizeof line, fmt, value);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The write's result is tested but nothing is done with it, so a failed write is dropped
  // silently.
  if (::write(fd, line, static_cast<size_t>(n)) < 0) {
  }
  ::close(fd);
}
// Only its address is used: it is the non-null handle that curl_easy_init returns. Its value is
// never read.
int g_easy;
}  // namespace

// Each use defines an exported C function with no parameters that returns 0. The symbol exists for
// the shim to find, but calling it does nothing.
#define STUB(name) \
  extern "C" QV_EXPORT long name() { return 0; }

extern "C" QV_EXPORT int curl_global_init(long flags) {
  logLine("global_init %ld\n", flags);
  return 0;
}
extern "C" QV_EXPORT void* curl_easy_init() { return &g_easy; }
// Reads the next variadic argument as a long, whatever the option is. Option 3 with value 7 logs
// "easy_setopt 3 7" over two appends.
extern "C" QV_EXPORT int qvcurl_easy_setopt(void*, int option, va_list args) {
  logLine("easy_setopt %ld", option);
  logLine(" %ld\n", va_arg(args, long));
  return 0;
}

STUB(curl_easy_pause) STUB(curl_easy_strerror) STUB(curl_easy_escape)
STUB(curl_easy_unescape) STUB(qvcurl_formadd) STUB(curl_formfree) STUB(curl_free)
STUB(curl_getdate) STUB(curl_global_init_mem) STUB(curl_slist_append)
STUB(curl_slist_free_all) STUB(curl_version) STUB(curl_version_info)
STUB(curl_easy_perform) STUB(curl_easy_cleanup) STUB(qvcurl_easy_getinfo)
STUB(curl_easy_duphandle) STUB(curl_easy_reset) STUB(curl_easy_recv) STUB(curl_easy_send)
STUB(curl_global_cleanup) STUB(curl_multi_init) STUB(curl_multi_add_handle)
STUB(curl_multi_remove_handle) STUB(curl_multi_fdset) STUB(curl_multi_wait)
STUB(curl_multi_perform) STUB(curl_multi_cleanup) STUB(curl_multi_info_read)
STUB(curl_multi_strerror) STUB(curl_multi_socket) STUB(curl_multi_socket_action)
STUB(curl_multi_socket_all) STUB(curl_multi_timeout) STUB(qvcurl_multi_setopt)
STUB(curl_multi_assign) STUB(curl_share_init) STUB(curl_share_cleanup)
STUB(curl_share_strerror)
#ifndef FAKECURL_OMIT_SHARE_SETOPT
STUB(qvcurl_share_setopt)
#endif
