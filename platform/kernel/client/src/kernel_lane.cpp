// User-client connections to the kernel host over lanes (see ioconnect.h).
#include "qv/platform/kernel/client/ioconnect.h"
#include "qv/platform/kernel/client/kernwire.h"

#include <fcntl.h>
#include <string.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace wire = qv::kernwire;

namespace {

// The registry's handle range for the kernel host (IOObjectRelease of
// platform/iokit knows it too).
constexpr uint32_t kServiceBase = kQvIOKernelServiceBase;  // kernel-service handles
constexpr uint32_t kConnectBase = kQvIOKernelConnectBase;  // connection handles

int connectHost() { return wire::connectSocket(wire::kSocketPath); }

// Pages the host mapped into this process; only they are ever unmapped or
// revoked on its word.
struct HostMapping {
  uint64_t length;
  int protection;
};
struct HostMappings {
  std::mutex mutex;
  std::map<uint64_t, HostMapping> byAddress;
};
HostMappings &hostMappings() {
  static HostMappings *m = new HostMappings;  // outlives static destruction
  return *m;
}

// MAP: the attached file's pages, shared, at an address of our choosing.
// Pages past the file's end would fault on access, so they are refused.
void serveMap(int fd, wire::Reader &r, int file) {
  uint64_t offset = 0, length = 0;
  uint32_t protection = 0;
  int32_t result = kIOReturnBadArgument;
  uint64_t address = 0;
  struct stat st;
  long page = sysconf(_SC_PAGESIZE);
  if (r.u64(offset) && r.u64(length) && r.u32(protection) && !r.remaining() && file >= 0 && length &&
      offset % uint64_t(page) == 0 && length % uint64_t(page) == 0 && offset + length > offset &&
      fstat(file, &st) == 0 && offset + length <= uint64_t(st.st_size) && (protection & wire::kProtRead)) {
    int prot = PROT_READ | ((protection & wire::kProtWrite) ? PROT_WRITE : 0);
    void *p = mmap(nullptr, length, prot, MAP_SHARED, file, off_t(offset));
    if (p == MAP_FAILED) {
      result = kIOReturnNoMemory;
    } else {
      address = reinterpret_cast<uintptr_t>(p);
      HostMappings &m = hostMappings();
      std::lock_guard<std::mutex> g(m.mutex);
      m.byAddress[address] = HostMapping{length, prot};
      result = kIOReturnSuccess;
    }
  }
  wire::Writer w(wire::Type::Mapped, r.sequence());
  wire::sendFrame(fd, w.i32(result).u64(address).finish());
}

// UNMAP: the range goes, or (revoked: its device was removed) becomes
// private pages reading all ones in place, so that the process's pointers
// into it still read what a removed device answers; its own unmap later
// takes them away.
void serveUnmap(int fd, wire::Reader &r) {
  uint64_t address = 0, length = 0;
  uint32_t mode = 0;
  int32_t result = kIOReturnBadArgument;
  if (r.u64(address) && r.u64(length) && r.u32(mode) && !r.remaining() &&
      (mode == wire::kUnmapRemove || mode == wire::kUnmapRevoke)) {
    HostMappings &m = hostMappings();
    std::lock_guard<std::mutex> g(m.mutex);
    auto it = m.byAddress.find(address);
    void *at = reinterpret_cast<void *>(uintptr_t(address));
    if (it != m.byAddress.end() && it->second.length == length) {
      if (mode == wire::kUnmapRemove) {
        munmap(at, length);
        m.byAddress.erase(it);
        result = kIOReturnSuccess;
      } else if (mmap(at, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
                 MAP_FAILED) {
        memset(at, 0xFF, length);
        mprotect(at, length, it->second.protection);
        result = kIOReturnSuccess;
      } else {
        result = kIOReturnNoMemory;
      }
    }
  }
  wire::Writer w(wire::Type::Unmapped, r.sequence());
  wire::sendFrame(fd, w.i32(result).finish());
}

// One request and its answer on a lane; false when the lane failed.  A lane
// the host refused (one user's lanes at their cap) holds one REFUSED frame:
// *refused then gets its status.
bool exchange(int fd, const std::vector<uint8_t> &frame, std::vector<uint8_t> &answer, wire::Type expected,
              int attach = -1, int32_t *refused = nullptr) {
  // After a failed send only what the host left in the lane is read.
  // A refused lane's close can also report a reset first (ECONNRESET, when
  // our frame reached it unread); the REFUSED frame is still queued then.
  bool sent = wire::sendFrame(fd, frame, attach);
  // Upcalls of the host arrive before the answer, while the request runs.
  for (;;) {
    int file = -1;
    if (wire::recvFrame(fd, answer, &file, sent ? 0 : MSG_DONTWAIT) <= 0 &&
        wire::recvFrame(fd, answer, &file, MSG_DONTWAIT) <= 0)
      return false;
    wire::Reader up(answer.data(), answer.size());
    bool upcall = up.ok() && sent && (up.type() == wire::Type::Map || up.type() == wire::Type::Unmap);
    if (upcall && up.type() == wire::Type::Map) serveMap(fd, up, file);
    if (upcall && up.type() == wire::Type::Unmap) serveUnmap(fd, up);
    if (file >= 0) close(file);
    if (!upcall) break;
  }
  wire::Reader r(answer.data(), answer.size());
  int32_t status;
  if (r.ok() && r.type() == wire::Type::Refused && refused && r.i32(status) && status != 0) *refused = status;
  return sent && r.ok() && r.type() == expected;
}

struct Connection {
  io_connect_t handle = 0;
  uint32_t id = 0;
  uint8_t token[16] = {};
  int primary = -1;
  pthread_t opener{};
  pid_t pid = 0;
  std::mutex closeMutex;
  bool closed = false;
};

// A lane of a thread other than the opener.
struct Lane {
  std::weak_ptr<Connection> connection;
  int fd = -1;
};

struct Registry {
  std::mutex mutex;
  uint32_t nextConnect = kConnectBase;
  std::map<io_connect_t, std::shared_ptr<Connection>> connections;
  std::map<Lane *, bool> lanes;  // every live joined lane, for fork
};

Registry &registry() {
  static Registry *r = new Registry;  // outlives static destruction
  return *r;
}

// The calling thread's joined lanes, closed when the thread ends.
struct ThreadLanes {
  std::map<io_connect_t, Lane *> byConnection;
  ~ThreadLanes() {
    Registry &reg = registry();
    std::lock_guard<std::mutex> g(reg.mutex);
    for (auto &[h, lane] : byConnection) {
      if (lane->fd >= 0) close(lane->fd);
      reg.lanes.erase(lane);
      delete lane;
    }
  }
};

// Held through a trivially destructible pointer and ended by a thread-exit
// key, which runs after every C++ thread-local destructor (and not for the
// thread that calls exit): a call from another thread-local's destructor
// still finds its lanes, and one after the key ends finds a fresh set.
thread_local ThreadLanes *tLanes = nullptr;
pthread_key_t gLanesKey;

void endThreadLanes(void *lanes) {
  delete static_cast<ThreadLanes *>(lanes);
  tLanes = nullptr;
}

ThreadLanes *threadLanes() {
  if (tLanes) return tLanes;
  static const bool keyed = pthread_key_create(&gLanesKey, endThreadLanes) == 0;
  auto *lanes = new (std::nothrow) ThreadLanes;
  if (lanes && (!keyed || pthread_setspecific(gLanesKey, lanes) != 0)) {
    delete lanes;
    lanes = nullptr;
  }
  tLanes = lanes;
  return lanes;
}

// A forked child inherits no connection: its lanes are closed and its calls
// refused.
void atforkChild() {
  Registry &reg = registry();
  new (&reg.mutex) std::mutex;  // the parent's other threads may have held it
  for (auto &[h, c] : reg.connections) {
    if (c->primary >= 0) close(c->primary);
    c->primary = -1;
    c->closed = true;
  }
  for (auto &[lane, live] : reg.lanes) {
    if (lane->fd >= 0) close(lane->fd);
    lane->fd = -1;
  }
}

void installAtfork() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, atforkChild); });
}

std::shared_ptr<Connection> findConnection(io_connect_t handle) {
  Registry &reg = registry();
  std::lock_guard<std::mutex> g(reg.mutex);
  auto it = reg.connections.find(handle);
  return it == reg.connections.end() ? nullptr : it->second;
}

// The calling thread's lane of the connection (joined on first use), or -1
// (*refused: the host's status when it refused the lane).
int laneFor(const std::shared_ptr<Connection> &c, int32_t *refused = nullptr) {
  if (c->closed || c->pid != getpid()) return -1;
  if (pthread_equal(c->opener, pthread_self())) return c->primary;
  ThreadLanes *lanes = threadLanes();
  if (!lanes) return -1;
  auto it = lanes->byConnection.find(c->handle);
  if (it != lanes->byConnection.end()) {
    Lane *lane = it->second;
    if (lane->connection.lock() == c && lane->fd >= 0) return lane->fd;
    if (lane->fd >= 0) close(lane->fd);
    lane->fd = -1;
  }
  int fd = connectHost();
  if (fd < 0) return -1;
  wire::Writer w(wire::Type::Join, 0);
  w.u32(c->id).raw(c->token, sizeof c->token);
  std::vector<uint8_t> answer;
  int32_t result = -1;
  if (exchange(fd, w.finish(), answer, wire::Type::Opened, -1, refused)) {
    wire::Reader r(answer.data(), answer.size());
    r.i32(result);
  }
  if (result != kIOReturnSuccess) {
    close(fd);
    return -1;
  }
  Lane *lane;
  if (it != lanes->byConnection.end()) {
    lane = it->second;
  } else {
    lane = new Lane;
    lanes->byConnection[c->handle] = lane;
  }
  lane->connection = c;
  lane->fd = fd;
  Registry &reg = registry();
  std::lock_guard<std::mutex> g(reg.mutex);
  reg.lanes[lane] = true;
  return fd;
}

}  // namespace

extern "C" {

io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching) {
  if (!matching) return IO_OBJECT_NULL;
  const char *cls = qvcfStringKeyText(
      static_cast<CFStringRef>(CFDictionaryGetValue(matching, CFSTR("IOProviderClass"))));
  std::string name = cls ? cls : "";
  CFRelease(matching);
  if (name.empty() || name.size() > 255) return IO_OBJECT_NULL;
  int fd = connectHost();
  if (fd < 0) return IO_OBJECT_NULL;
  wire::Writer w(wire::Type::Match, 0);
  w.text(name.c_str());
  std::vector<uint8_t> answer;
  uint32_t found = 0, service = 0;
  if (exchange(fd, w.finish(), answer, wire::Type::Matched)) {
    wire::Reader r(answer.data(), answer.size());
    if (!r.u32(found) || !r.u32(service)) found = 0;
  }
  close(fd);
  return found && service < kConnectBase - kServiceBase ? kServiceBase + service : IO_OBJECT_NULL;
}

kern_return_t IOServiceOpen(io_service_t service, mach_port_t, uint32_t type, io_connect_t *connect) {
  if (!connect || service < kServiceBase || service >= kConnectBase) return kIOReturnBadArgument;
  *connect = IO_OBJECT_NULL;
  installAtfork();
  int fd = connectHost();
  if (fd < 0) return kIOReturnNotFound;
  // The host copies borrowed memory with process_vm_*; Yama would refuse a
  // host that is not our ancestor, so that host (and only it) is named.
  ucred host{};
  socklen_t len = sizeof host;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &host, &len) == 0 && host.pid > 0)
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(host.pid), 0, 0, 0);
  int arenaFd = -1;
  uint64_t arenaBase = 0, arenaSize = 0;
  if (!qviokitArenaDescriptor(&arenaFd, &arenaBase, &arenaSize)) arenaFd = -1, arenaBase = arenaSize = 0;
  wire::Writer w(wire::Type::Open, 0);
  w.u32(service - kServiceBase).u32(type).u64(arenaBase).u64(arenaSize);
  std::vector<uint8_t> answer;
  int32_t result = kIOReturnError;
  auto c = std::make_shared<Connection>();
  if (exchange(fd, w.finish(), answer, wire::Type::Opened, arenaFd, &result)) {
    wire::Reader r(answer.data(), answer.size());
    if (!r.i32(result) || !r.u32(c->id) || !r.raw(c->token, sizeof c->token)) result = kIOReturnError;
  }
  if (result != kIOReturnSuccess) {
    close(fd);
    return result;
  }
  c->primary = fd;
  c->opener = pthread_self();
  c->pid = getpid();
  Registry &reg = registry();
  std::lock_guard<std::mutex> g(reg.mutex);
  c->handle = reg.nextConnect++;
  reg.connections[c->handle] = c;
  *connect = c->handle;
  return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
  std::shared_ptr<Connection> c;
  {
    Registry &reg = registry();
    std::lock_guard<std::mutex> g(reg.mutex);
    auto it = reg.connections.find(connect);
    if (it == reg.connections.end()) return kIOReturnBadArgument;
    c = it->second;
    reg.connections.erase(it);
  }
  std::lock_guard<std::mutex> g(c->closeMutex);
  if (c->closed || c->pid != getpid()) return kIOReturnSuccess;
  c->closed = true;
  wire::Writer w(wire::Type::Close, 0);
  std::vector<uint8_t> answer;
  // Any thread may close; the host runs the close on the primary lane.
  exchange(c->primary, w.finish(), answer, wire::Type::Closed);
  close(c->primary);
  c->primary = -1;
  return kIOReturnSuccess;
}

kern_return_t IOConnectCallMethod(io_connect_t connection, uint32_t selector, const uint64_t *input,
                                  uint32_t inputCnt, const void *inputStruct, size_t inputStructCnt,
                                  uint64_t *output, uint32_t *outputCnt, void *outputStruct,
                                  size_t *outputStructCnt) {
  std::shared_ptr<Connection> c = findConnection(connection);
  if (!c) return kIOReturnBadArgument;
  uint32_t outCap = outputCnt ? *outputCnt : 0;
  size_t structOutCap = outputStructCnt ? *outputStructCnt : 0;
  if (inputCnt > wire::kMaxScalars || outCap > wire::kMaxScalars || (inputCnt && !input) ||
      (inputStructCnt && !inputStruct) || (structOutCap && !outputStruct))
    return kIOReturnBadArgument;
  // Oversized inband structures still go to the host, which refuses them as
  // IOKit does; only what cannot travel at all stops here.
  if (wire::kHeaderSize + 20 + 8 * size_t(inputCnt) + inputStructCnt + structOutCap > wire::kMaxFrame)
    return kIOReturnBadArgument;
  int32_t refused = kIOReturnNotOpen;
  int fd = laneFor(c, &refused);
  if (fd < 0) return refused;
  wire::Writer w(wire::Type::Call, 0);
  w.u32(selector).u32(inputCnt).u32(uint32_t(inputStructCnt)).u32(outCap).u32(uint32_t(structOutCap));
  w.raw(input, 8 * size_t(inputCnt)).raw(inputStruct, inputStructCnt).raw(outputStruct, structOutCap);
  std::vector<uint8_t> answer;
  if (!exchange(fd, w.finish(), answer, wire::Type::Reply)) return kIOReturnNotOpen;
  wire::Reader r(answer.data(), answer.size());
  int32_t result;
  uint32_t scalars, structSize;
  if (!r.i32(result) || !r.u32(scalars) || !r.u32(structSize) || scalars > outCap || structSize > structOutCap)
    return kIOReturnError;
  if (!r.raw(output, 8 * size_t(scalars)) || !r.raw(outputStruct, structSize)) return kIOReturnError;
  if (outputCnt) *outputCnt = scalars;
  if (outputStructCnt && result == kIOReturnSuccess) *outputStructCnt = structSize;
  return result;
}

kern_return_t IOConnectCallScalarMethod(io_connect_t connection, uint32_t selector, const uint64_t *input,
                                        uint32_t inputCnt, uint64_t *output, uint32_t *outputCnt) {
  return IOConnectCallMethod(connection, selector, input, inputCnt, nullptr, 0, output, outputCnt, nullptr,
                             nullptr);
}

kern_return_t IOConnectCallStructMethod(io_connect_t connection, uint32_t selector, const void *inputStruct,
                                        size_t inputStructCnt, void *outputStruct, size_t *outputStructCnt) {
  return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr, nullptr,
                             outputStruct, outputStructCnt);
}

}  // extern "C"

namespace {
kern_return_t regionRequest(io_connect_t connect, wire::Writer &w, int fd) {
  std::shared_ptr<Connection> c = findConnection(connect);
  if (!c) return kIOReturnBadArgument;
  int32_t refused = kIOReturnNotOpen;
  int lane = laneFor(c, &refused);
  if (lane < 0) return refused;
  std::vector<uint8_t> answer;
  if (!exchange(lane, w.finish(), answer, wire::Type::Regioned, fd)) return kIOReturnNotOpen;
  wire::Reader r(answer.data(), answer.size());
  int32_t result = kIOReturnError;
  return r.i32(result) ? result : kIOReturnError;
}
}  // namespace

extern "C" kern_return_t qviokitConnectRegion(io_connect_t connect, const void *base, size_t length, int fd) {
  // The host maps only memory that cannot shrink under it.
  if (fd >= 0 && fcntl(fd, F_GET_SEALS) >= 0 && !(fcntl(fd, F_GET_SEALS) & F_SEAL_SHRINK))
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
  wire::Writer w(wire::Type::Region, 0);
  w.u64(reinterpret_cast<uintptr_t>(base)).u64(length);
  return regionRequest(connect, w, fd);
}

extern "C" kern_return_t qviokitConnectUnregion(io_connect_t connect, const void *base) {
  wire::Writer w(wire::Type::Unregion, 0);
  w.u64(reinterpret_cast<uintptr_t>(base));
  return regionRequest(connect, w, -1);
}
