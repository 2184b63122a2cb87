// The call gate's user side: the connection, marshalling, the transport
// rule and the kernel-extension loader.
#include "qv/pal/user/palGate.h"

#include <dlfcn.h>
#include <libgen.h>
#include <limits.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include <qv/platform/kernel/client/ioconnect.h>

#include "palMemGate.h"
#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/user/palGateSeam.h"

// Passed to posix_spawn so the loader tool inherits this process's environment.
extern char **environ;

// ------------------------------------------------------------------ writer

tGrowableBufferWriter::tGrowableBufferWriter(uint8_t *buffer, uint32_t capacity, uint32_t start, int32_t *status)
    : buffer_(buffer), capacity_(capacity), start_(start), status_(status) {}

// Only a buffer that grow allocated is freed here. The initial buffer belongs to the caller.
tGrowableBufferWriter::~tGrowableBufferWriter() {
  if (owned_) delete[] buffer_;
}

// Growth doubles the capacity, with a 256-byte floor, or rounds the need up to 4 when doubling is
// too small. For example, capacity 64 with need 100 gives 256, and capacity 100 with need 301
// gives 304. Sizes above 32 bits are refused. Old bytes are copied and the new tail is
// zero-filled.
bool tGrowableBufferWriter::grow(uint64_t need) {
  if (need <= capacity_) return true;
  uint64_t twice = uint64_t(capacity_) * 2;
  uint64_t next = need > twice ? (need + 3) / 4 * 4 : (twice < 256 ? 256 : twice);
  uint8_t *n = next <= 0xFFFFFFFFull ? new (std::nothrow) uint8_t[next] : nullptr;
  if (!n) {
    palSetError(status_, kPalErrMemoryFull);
    return false;
  }
  memcpy(n, buffer_, capacity_);
  memset(n + capacity_, 0, size_t(next - capacity_));
  if (owned_) delete[] buffer_;
  buffer_ = n;
  capacity_ = uint32_t(next);
  owned_ = true;
  return true;
}

// The alignment is capped at the item size, so align 8 with size 4 aligns to 4. Padding is counted
// from the current length: at length 6, align 4 pads 2 bytes before the data.
void tGrowableBufferWriter::put(const void *bytes, uint32_t align, uint32_t size) {
  if (*status_ < 0) return;
  if (align > size && size) align = size;
  uint32_t at = length();
  uint32_t pad = (align - at % align) % align;
  if (!grow(uint64_t(at) + pad + size)) return;
  if (size) memcpy(buffer_ + at + pad, bytes, size);
  written_ += pad + size;
}

// A null string is written as the count 0. Otherwise the terminating NUL is included in the count.
void tGrowableBufferWriter::text(const char *s) {
  if (!s) return u32(0);
  buffer(s, uint32_t(strlen(s) + 1));
}

// The grow reserves the count word, its padding and the bytes up front. The bytes themselves
// follow the count unaligned, and null bytes are written as count 0.
void tGrowableBufferWriter::buffer(const void *bytes, uint32_t size) {
  if (!bytes) size = 0;
  if (*status_ < 0 || !grow(uint64_t(length()) + 8 + size)) return;
  u32(size);
  put(bytes, 1, size);
}

// A null array is written as count 0, and each element after the count is an aligned u32.
void tGrowableBufferWriter::u32Array(const uint32_t *elements, uint32_t count) {
  if (!elements) count = 0;
  u32(count);
  for (uint32_t i = 0; i < count; ++i) u32(elements[i]);
}

void tGrowableBufferWriter::i32Array(const int32_t *elements, uint32_t count) {
  u32Array(reinterpret_cast<const uint32_t *>(elements), count);
}

// ------------------------------------------------------------------ reader

tGrowableBufferReader::tGrowableBufferReader(const uint8_t *reply, uint32_t size, int32_t *status)
    : reply_(reply), size_(size), status_(status) {}

// The position is rounded up to the alignment first, so pos 5 with align 4 reads at 8. An item
// past the reply's end sets kPalErrOsCall and leaves the position unchanged. The bounds check uses
// 64-bit arithmetic to avoid wraparound.
const uint8_t *tGrowableBufferReader::take(uint32_t align, uint32_t size) {
  if (*status_ < 0) return nullptr;
  uint64_t at = (uint64_t(pos_) + align - 1) / align * align;
  if (at + size > size_) {  // a reply cut by its buffer
    palSetError(status_, kPalErrOsCall);
    return nullptr;
  }
  pos_ = uint32_t(at + size);
  return reply_ + at;
}

uint32_t tGrowableBufferReader::u32() {
  uint32_t v = 0;
  if (const uint8_t *p = take(4, 4)) memcpy(&v, p, 4);
  return v;
}

uint8_t tGrowableBufferReader::u8() {
  const uint8_t *p = take(1, 1);
  return p ? *p : 0;
}

uint16_t tGrowableBufferReader::u16() {
  uint16_t v = 0;
  if (const uint8_t *p = take(2, 2)) memcpy(&v, p, 2);
  return v;
}

uint64_t tGrowableBufferReader::u64() {
  uint64_t v = 0;
  // 64-bit values are aligned to 4 bytes, matching the writer's alignment cap.
  if (const uint8_t *p = take(4, 8)) memcpy(&v, p, 8);
  return v;
}

// All count bytes are consumed from the reply, even when capacity is smaller, so the following
// fields stay in step. Only the first capacity bytes are copied.
void tGrowableBufferReader::buffer(void *out, uint32_t capacity) {
  uint32_t count = u32();
  const uint8_t *p = take(1, count);
  if (p && out) memcpy(out, p, count < capacity ? count : capacity);
}

// Every element is consumed, but only the first capacity are stored. The full count is returned.
uint32_t tGrowableBufferReader::array(void *out, uint32_t capacity) {
  uint32_t count = u32();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = u32();
    if (out && i < capacity) memcpy(static_cast<uint8_t *>(out) + 4 * i, &v, 4);
  }
  return count;
}

// -------------------------------------------------------------- connection

namespace {

// Guards gConnection against concurrent open, query and close.
std::mutex gConnectionMutex;
uint32_t gConnection = kPalNoConnection;
// While openConnection runs, its version check calls back into palGateConnection on the same
// thread. This flag returns gConnection without locking, since the mutex is not recursive.
thread_local bool tOpening = false;  // the version check runs inside the open

void logDriver(const char *format, int value) {
  _palLogEvent("paluser", PAL_LOCATION, kPalLogWarning, "", format, value);
}
void logDriver(const char *text) { _palLogEvent("paluser", PAL_LOCATION, kPalLogWarning, "", "%s", text); }

// The caller must hold gConnectionMutex. The kernel is told to close before the service connection
// is closed.
void closeConnection() {
  if (gConnection == kPalNoConnection) return;
  IOConnectCallScalarMethod(gConnection, palgate::kSelectorClose, nullptr, 0, nullptr, nullptr);
  IOServiceClose(gConnection);
  gConnection = kPalNoConnection;
}

// The loader tools of this platform: programs beside this library.
std::string toolPath(const char *tool) {
  const char *base = strrchr(tool, '/');
  base = base ? base + 1 : tool;
  std::string name = strcmp(base, "kextload") == 0     ? "palkextload"
                     : strcmp(base, "kextunload") == 0 ? "palkextunload"
                                                       : "";
  Dl_info info;
  if (name.empty() || !dladdr(reinterpret_cast<void *>(&invokeKExtCommand), &info) || !info.dli_fname) return {};
  char copy[PATH_MAX];
  strncpy(copy, info.dli_fname, sizeof copy - 1);
  copy[sizeof copy - 1] = 0;
  return std::string(dirname(copy)) + "/" + name;
}

// Accepts 1 to 63 letters, digits, '.', '_' and '-', excluding "." and "..". A valid name
// therefore cannot contain '/'.
bool validName(const char *name) {
  size_t n = name ? strlen(name) : 0;
  if (n == 0 || n > 63 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

int32_t openConnection() {
  int32_t status = 0;
  io_service_t service = IO_OBJECT_NULL;
  // Two lookups are made, and the loader runs after a failed first lookup. The loader's status is
  // carried into the later version-check merge.
  for (int attempt = 0; attempt < 2 && !service; ++attempt) {
    CFMutableDictionaryRef matching = IOServiceMatching("PalKernelService");
    if (!matching) {
      logDriver("libKernelDriverInit: IOServiceMatching returned a NULL dictionary.\n");
      return kPalErrDriverMissing;
    }
    service = IOServiceGetMatchingService(kIOMasterPortDefault, matching);
    if (!service) invokeKExtCommand("/sbin/kextload", "palkern", &status);
  }
  if (!service) {
    logDriver("libKernelDriverInit: Couldn't find any service objects that match.\n");
    return kPalErrDriverMissing;
  }
  io_connect_t connect = IO_OBJECT_NULL;
  kern_return_t kr = IOServiceOpen(service, mach_task_self(), 0, &connect);
  IOObjectRelease(service);
  if (kr != KERN_SUCCESS) {
    logDriver("libKernelDriverInit: IOServiceOpen returned %d\n", kr & 0x3FFF);
    return kPalErrDriverMissing;
  }
  // gConnection is set before the open and version calls, because the version check sends through
  // the gate and reads it by way of tOpening.
  gConnection = connect;
  kr = IOConnectCallScalarMethod(connect, palgate::kSelectorOpen, nullptr, 0, nullptr, nullptr);
  if (kr != KERN_SUCCESS) {
    logDriver("libKernelDriverInit: userClientOpen returned %d\n", kr & 0x3FFF);
    closeConnection();
    return kPalErrDriverMissing;
  }
  palMergeStatus(&status, _checkVersion(kPalCurrentVersion, nullptr));
  if (status < 0) {
    closeConnection();
    logDriver("libKernelDriverInit: Version check failed. status=%d\n", status);
    return status;
  }
  // Start-up leaves the kernel's view of the memory manager to this moment.
  pimm::announceStacksToKernel();
  return status;
}

}  // namespace

// The connection opens lazily under the mutex. A failed open leaves no connection, so the next
// call tries again.
uint32_t palGateConnection(int32_t *status) {
  if (tOpening) return gConnection;
  std::lock_guard<std::mutex> g(gConnectionMutex);
  if (gConnection == kPalNoConnection) {
    tOpening = true;
    int32_t st = openConnection();
    tOpening = false;
    if (st < 0) palSetError(status, st);
  }
  return gConnection;
}

// Reports closed while this thread is still opening the connection.
bool palGateIsOpen() {
  if (tOpening) return false;
  std::lock_guard<std::mutex> g(gConnectionMutex);
  return gConnection != kPalNoConnection;
}

// The connection opens on first use; the row only closes it.
int32_t libKernelDriverInit(void *) { return 0; }

// The stacks leave the kernel before the connection they were announced over is closed.
int32_t libKernelDriverCleanup(void *) {
  pimm::stacksLeaveKernel();
  std::lock_guard<std::mutex> g(gConnectionMutex);
  closeConnection();
  return 0;
}

// A caller status already in error skips the call. The tool is spawned with -q and the extension
// path, and the wait is retried on EINTR. An abnormal exit gives kPalErrOsCall, and a nonzero exit
// code gives kPalErrLoaderFailed. Success clears a positive warning to 0.
void invokeKExtCommand(const char *tool, const char *name, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0) return;
  // The path field holds 89 bytes; a name that does not fit, or that is not
  // a plain file name, is refused rather than cut.
  std::string path = std::string("/Library/Extensions/") + (name ? name : "") + ".kext";
  std::string program = tool ? toolPath(tool) : std::string();
  if (!validName(name) || path.size() >= 89 || program.empty()) {
    palSetError(status, kPalErrLoaderFailed);
    return;
  }
  char *argv[] = {program.data(), const_cast<char *>("-q"), path.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    palSetError(status, kPalErrOsCall);
    return;
  }
  int ws = 0;
  pid_t got;
  do got = waitpid(pid, &ws, WUNTRACED);
  while (got < 0 && errno == EINTR);
  if (got < 0 || !WIFEXITED(ws))
    palSetError(status, kPalErrOsCall);
  else if (WEXITSTATUS(ws) != 0)
    palSetError(status, kPalErrLoaderFailed);
  else if (*status >= 0)
    *status = 0;
}

// --------------------------------------------------------------- transport

namespace {
// Release and acquire ordering make a seam's state visible to the thread that loads it.
std::atomic<iGateSeam *> gSeam{nullptr};
}  // namespace

void palGateSetSeam(iGateSeam *seam) { gSeam.store(seam, std::memory_order_release); }

// The request's leading bytes are overwritten with a header: target 0, interface, method, and
// status 0. An installed seam gets the first try. Otherwise the call goes through the kernel
// connection. A failed transport leaves kPalErrOsCall as the reply status. On success, the reply's
// first word is merged into *local.
bool palGateTransact(uint32_t iface, uint32_t method, tGrowableBufferWriter &request, uint8_t *reply,
                     uint32_t replySize, int32_t *local) {
  if (*local < 0) return false;
  uint8_t *header = request.data();
  uint64_t target = 0;
  int32_t zero = 0;
  memcpy(header + palgate::kHeaderTarget, &target, 8);
  memcpy(header + palgate::kHeaderInterface, &iface, 4);
  memcpy(header + palgate::kHeaderMethod, &method, 4);
  memcpy(header + palgate::kHeaderStatus, &zero, 4);
  uint32_t length = request.length();
  // A request or reply larger than kPalGateInband goes by address, with the kernel reading and
  // writing the caller's buffers. Anything smaller is copied in and out.
  bool byAddress = length > kPalGateInband || replySize > kPalGateInband;
  kern_return_t kr;
  int32_t seamResult = 0;
  iGateSeam *seam = gSeam.load(std::memory_order_acquire);
  if (seam && seam->transact(header, length, reply, replySize,
                             byAddress ? palgate::kSelectorCallOnMappedAddresses : palgate::kSelectorCallOnCopiedData,
                             seamResult)) {
    kr = seamResult;
  } else {
    uint32_t connection = palGateConnection(local);
    if (*local < 0) return false;
    if (byAddress) {
      uint64_t scalars[4] = {reinterpret_cast<uintptr_t>(header), reinterpret_cast<uintptr_t>(reply), length,
                             replySize};
      kr = IOConnectCallScalarMethod(connection, palgate::kSelectorCallOnMappedAddresses, scalars, 4, nullptr, nullptr);
    } else {
      size_t out = replySize;
      kr = IOConnectCallStructMethod(connection, palgate::kSelectorCallOnCopiedData, header, length, reply, &out);
    }
  }
  int32_t replyStatus = kPalErrOsCall;
  if (kr == KERN_SUCCESS) memcpy(&replyStatus, reply, 4);
  palMergeStatus(local, replyStatus);
  return *local >= 0;
}

// The caller's status is set only when the reply's status array is non-empty. It takes the first
// element if nonzero, or else local: an array [0] with local 5 gives 5.
void palGateReadStatus(tGrowableBufferReader &reader, int32_t *callerStatus, int32_t local) {
  int32_t returned = 0;
  uint32_t count = reader.array(&returned, 1);
  if (callerStatus && count) *callerStatus = returned != 0 ? returned : local;
}
