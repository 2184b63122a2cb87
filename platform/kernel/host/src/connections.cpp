// palkernd's client connections: the lanes (one socket per client thread),
// their admission and accept loop, the end of a connection, and the
// kernel's upcalls into a client's process through the lane of its call.
#include "connections.h"
#include "host.h"

#include <qv/platform/kernel/client/kernwire.h>
#include <qv/platform/kernel/kpi/copyio.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace wire = qv::kernwire;

namespace palkernd {

bool peer(int fd, ucred &cred) {
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
}

namespace {

// Client memory the host maps must never shrink under it (a shrunk file
// faults the host with SIGBUS on its next access): only memfds sealed
// against shrinking, at least length bytes long, are taken.
bool sealedMemory(int fd, uint64_t length) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & F_SEAL_SHRINK) && uint64_t(st.st_size) >= length;
}

// A shared mapping of client memory, unmapped when its last pin goes.
kpi::RangePin mapClient(int fd, uint64_t length) {
  void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  return kpi::RangePin(p, [length](void *q) { munmap(q, length); });
}

// A client that does not answer an upcall in time loses its lane.
constexpr int kUpcallTimeoutMs = 5000;

// The lane whose call the calling thread runs, and its task.
struct CallingLane {
  int fd = -1;
  task_t task = nullptr;
  bool broken = false;
};
thread_local CallingLane tLane;

// One upcall and its answer of the given type; a lane that fails is ended.
bool upcall(const std::vector<uint8_t> &frame, int file, wire::Type answerType, std::vector<uint8_t> &answer) {
  if (tLane.broken || !wire::sendFrame(tLane.fd, frame, file)) {
    tLane.broken = true;
    return false;
  }
  pollfd p{tLane.fd, POLLIN, 0};
  int extra = -1;
  bool ok = poll(&p, 1, kUpcallTimeoutMs) == 1 && wire::recvFrame(tLane.fd, answer, &extra) > 0;
  if (extra >= 0) close(extra);
  wire::Reader r(answer.data(), answer.size());
  if (!ok || !r.ok() || r.type() != answerType) {
    IOLog("palkernd: upcall unanswered; the lane is closed\n");
    tLane.broken = true;
    shutdown(tLane.fd, SHUT_RDWR);
    return false;
  }
  return true;
}

bool sendUnmap(uint64_t address, uint64_t length, uint32_t mode) {
  wire::Writer w(wire::Type::Unmap, 0);
  std::vector<uint8_t> answer;
  if (!upcall(w.u64(address).u64(length).u32(mode).finish(), -1, wire::Type::Unmapped, answer)) return false;
  wire::Reader r(answer.data(), answer.size());
  int32_t result = kIOReturnError;
  r.i32(result);
  if (result != kIOReturnSuccess)
    IOLog("palkernd: pid %d did not unmap 0x%llx\n", kpi::hostTaskPid(tLane.task),
          static_cast<unsigned long long>(address));
  return true;
}

// Kernel memory mapped into a client: only on the lane whose call asks for
// it, into that lane's own process.
IOReturn mapIntoClient(task_t task, int fd, uint64_t offset, uint64_t length, bool readOnly, uint64_t *address) {
  *address = 0;
  if (tLane.fd < 0 || task != tLane.task) {
    IOLog("palkernd: mapping into pid %d refused: not its call\n", kpi::hostTaskPid(task));
    return kIOReturnNotPrivileged;
  }
  wire::Writer w(wire::Type::Map, 0);
  w.u64(offset).u64(length).u32(readOnly ? uint32_t(wire::kProtRead) : uint32_t(wire::kProtRead | wire::kProtWrite));
  std::vector<uint8_t> answer;
  if (!upcall(w.finish(), fd, wire::Type::Mapped, answer)) return kIOReturnError;
  wire::Reader r(answer.data(), answer.size());
  int32_t result = kIOReturnError;
  uint64_t at = 0;
  if (!r.i32(result) || !r.u64(at) || r.remaining()) result = kIOReturnError;
  if (result == kIOReturnSuccess && (!at || at + length < at)) result = kIOReturnError;
  if (result != kIOReturnSuccess) return result;
  *address = at;
  return kIOReturnSuccess;
}

// An unmap for a process that is not in this call waits for its next call
// (behind any still waiting, so the range's changes keep their order).
void changeInClient(task_t task, uint64_t address, uint64_t length, uint32_t mode) {
  auto t = Host::get().findTask(task);
  if (tLane.fd >= 0 && task == tLane.task) {
    std::vector<Task::PendingUnmap> due;
    if (t) {
      std::lock_guard<std::mutex> g(t->regionMutex);
      due.swap(t->pendingUnmaps);
    }
    for (const Task::PendingUnmap &u : due) sendUnmap(u.address, u.length, u.mode);
    if (sendUnmap(address, length, mode)) return;
  }
  if (t) {
    std::lock_guard<std::mutex> g(t->regionMutex);
    t->pendingUnmaps.push_back({address, length, mode});
  }
}

void unmapFromClient(task_t task, uint64_t address, uint64_t length) {
  changeInClient(task, address, length, wire::kUnmapRemove);
}

// A hot removal: the pages stay in the process, reading all ones, until its
// own unmap.
void revokeInClient(task_t task, uint64_t address, uint64_t length) {
  changeInClient(task, address, length, wire::kUnmapRevoke);
}

}  // namespace

kpi::UserMapper clientMapper() { return kpi::UserMapper{mapIntoClient, unmapFromClient, revokeInClient}; }

struct LaneServer {
  Host &host;
  int fd;
  ucred cred{};
  std::shared_ptr<Connection> conn{};
  bool primary = false;
  std::vector<uint8_t> in{};

  bool send(const std::vector<uint8_t> &frame) { return wire::sendFrame(fd, frame); }

  bool match(wire::Reader &r) {
    std::string name;
    if (!r.text(name)) return false;
    OSDictionary *d = IOService::serviceMatching(name.c_str());
    IOService *s = IOService::copyMatchingService(d);
    d->release();
    uint32_t id = 0;
    if (s) {
      std::lock_guard<std::mutex> g(host.mutex_);
      for (size_t i = 0; i < host.services_.size() && !id; ++i)
        if (host.services_[i] == s) id = uint32_t(i + 1);
      if (!id) {
        host.services_.push_back(s);
        s->retain();
        id = uint32_t(host.services_.size());
      }
      s->release();
    }
    wire::Writer w(wire::Type::Matched, r.sequence());
    return send(w.u32(id ? 1 : 0).u32(id).finish());
  }

  bool opened(int32_t result, uint32_t sequence) {
    wire::Writer w(wire::Type::Opened, sequence);
    w.i32(result).u32(conn && result == 0 ? conn->id : 0);
    uint8_t none[16] = {};
    w.raw(conn && result == 0 ? conn->token : none, 16);
    return send(w.finish()) && result == 0;
  }

  bool open(wire::Reader &r, int arenaFd) {
    uint32_t service, type;
    uint64_t arenaBase, arenaSize;
    if (!r.u32(service) || !r.u32(type) || !r.u64(arenaBase) || !r.u64(arenaSize)) return false;
    IOService *provider = nullptr;
    {
      std::lock_guard<std::mutex> g(host.mutex_);
      if (service >= 1 && service <= host.services_.size()) provider = host.services_[service - 1];
    }
    if (!provider) return opened(kIOReturnBadArgument, r.sequence());
    auto task = host.taskFor(cred.pid);
    if (!task) return opened(kIOReturnNoResources, r.sequence());
    if (arenaFd >= 0 && arenaSize) {
      std::lock_guard<std::mutex> g(task->regionMutex);
      if (!task->arena) {
        if (!sealedMemory(arenaFd, arenaSize) || arenaBase + arenaSize < arenaBase) {
          IOLog("palkernd: OPEN refused for pid %d (arena not a memfd sealed against shrinking)\n", int(cred.pid));
          return opened(kIOReturnBadArgument, r.sequence());
        }
        kpi::RangePin m = mapClient(arenaFd, arenaSize);
        if (!m) return opened(kIOReturnNoMemory, r.sequence());
        task->arena = true;
        kpi::hostTaskSetProcess(task->task, cred.pid, arenaBase, m.get(), arenaSize, m);
      }
    }
    kpi::hostTaskSetUid(task->task, cred.uid);
    auto c = std::make_shared<Connection>();
    c->task = task;
    c->uid = cred.uid;
    if (getrandom(c->token, sizeof c->token, 0) != sizeof c->token) return opened(kIOReturnNoResources, r.sequence());
    kpi::hostSetCurrentTask(task->task);
    IOService *client = nullptr;
    IOReturn result = provider->newUserClient(task->task, &c->uid, type, nullptr, &client);
    if (result != kIOReturnSuccess) {
      kpi::hostSetCurrentTask(nullptr);
      return opened(result, r.sequence());
    }
    c->client = client;
    {
      std::lock_guard<std::mutex> g(host.mutex_);
      c->id = host.nextConnection_++;
      host.connections_[c->id] = c;
    }
    conn = c;
    primary = true;
    return opened(0, r.sequence());
  }

  bool join(wire::Reader &r) {
    uint32_t id;
    uint8_t token[16];
    if (!r.u32(id) || !r.raw(token, sizeof token)) return false;
    std::shared_ptr<Connection> c;
    {
      std::lock_guard<std::mutex> g(host.mutex_);
      auto it = host.connections_.find(id);
      if (it != host.connections_.end()) c = it->second;
    }
    uint8_t diff = 0;
    for (size_t i = 0; c && i < sizeof token; ++i) diff |= uint8_t(token[i] ^ c->token[i]);
    if (!c || diff || c->task->pid != cred.pid) {
      IOLog("palkernd: JOIN refused for pid %d\n", int(cred.pid));
      return opened(kIOReturnNotPrivileged, r.sequence());
    }
    conn = c;
    kpi::hostSetCurrentTask(c->task->task);
    return opened(0, r.sequence());
  }

  // Unmaps left for this process while it was outside a call.
  void flushUnmaps() {
    std::vector<Task::PendingUnmap> due;
    {
      std::lock_guard<std::mutex> g(conn->task->regionMutex);
      due.swap(conn->task->pendingUnmaps);
    }
    for (const Task::PendingUnmap &u : due) sendUnmap(u.address, u.length, u.mode);
  }

  bool call(wire::Reader &r) {
    tLane.task = conn->task->task;
    flushUnmaps();
    wire::CallHead h;
    if (!r.u32(h.selector) || !r.u32(h.scalarCount) || !r.u32(h.structInSize) || !r.u32(h.scalarOutCap) ||
        !r.u32(h.structOutCap))
      return false;
    wire::Writer w(wire::Type::Reply, r.sequence());
    if (h.scalarCount > wire::kMaxScalars || h.scalarOutCap > wire::kMaxScalars || h.structInSize > wire::kMaxInband ||
        h.structOutCap > wire::kMaxInband) {
      return send(w.i32(kIOReturnBadArgument).u32(0).u32(0).finish());
    }
    uint64_t scalars[wire::kMaxScalars], out[wire::kMaxScalars] = {};
    alignas(8) uint8_t structIn[wire::kMaxInband], structOut[wire::kMaxInband];
    if (!r.raw(scalars, 8 * size_t(h.scalarCount)) || !r.raw(structIn, h.structInSize) ||
        !r.raw(structOut, h.structOutCap) || r.remaining())
      return false;
    IOExternalMethodArguments a{h.selector, scalars,        h.scalarCount, structIn,      h.structInSize,
                                out,        h.scalarOutCap, structOut,     h.structOutCap};
    IOReturn result =
        static_cast<IOUserClient *>(conn->client)->externalMethod(h.selector, &a, nullptr, nullptr, nullptr);
    uint32_t scalarsOut = a.scalarOutputCount <= h.scalarOutCap ? a.scalarOutputCount : 0;
    uint32_t structSize =
        result == kIOReturnSuccess && a.structureOutputSize <= h.structOutCap ? a.structureOutputSize : 0;
    w.i32(result).u32(scalarsOut).u32(structSize).raw(out, 8 * size_t(scalarsOut)).raw(structOut, structSize);
    return !tLane.broken && send(w.finish());
  }

  // REGION: a shared segment of the process, mapped for live access. Only
  // memfds sealed against shrinking are taken.
  bool region(wire::Reader &r, int fd) {
    uint64_t base, length;
    if (!r.u64(base) || !r.u64(length) || r.remaining()) return false;
    int32_t result = kIOReturnSuccess;
    Task &t = *conn->task;
    std::lock_guard<std::mutex> g(t.regionMutex);
    if (length == 0 || length > (64ull << 30) || base + length < base || t.regions.count(base) ||
        !sealedMemory(fd, length)) {
      IOLog("palkernd: REGION refused for pid %d\n", int(cred.pid));
      result = kIOReturnBadArgument;
    } else if (kpi::RangePin m = mapClient(fd, length)) {
      t.regions[base] = length;
      kpi::hostTaskAddRange(t.task, base, m.get(), length, m);
    } else {
      result = kIOReturnNoMemory;
    }
    wire::Writer w(wire::Type::Regioned, r.sequence());
    return send(w.i32(result).finish());
  }

  bool unregion(wire::Reader &r) {
    uint64_t base;
    if (!r.u64(base) || r.remaining()) return false;
    Task &t = *conn->task;
    std::lock_guard<std::mutex> g(t.regionMutex);
    auto it = t.regions.find(base);
    int32_t result = kIOReturnBadArgument;
    if (it != t.regions.end()) {
      // Calls of other lanes that use the region hold pins: it is unmapped
      // when the last of them completes.
      kpi::hostTaskRemoveRange(t.task, base);
      t.regions.erase(it);
      result = kIOReturnSuccess;
    }
    wire::Writer w(wire::Type::Regioned, r.sequence());
    return send(w.i32(result).finish());
  }

  bool kext(wire::Reader &r) {
    uint32_t op;
    std::string name;
    int result = 1;
    if (!r.u32(op) || !r.text(name)) return false;
    if (cred.uid != 0 || !wire::validKextName(name)) {
      IOLog("palkernd: KEXT refused for pid %d\n", int(cred.pid));
    } else if (op == wire::kKextLoad) {
      result = host.kextLoad(name);
    } else if (op == wire::kKextUnload) {
      result = host.kextUnload(name);
    }
    wire::Writer w(wire::Type::KextDone, r.sequence());
    return send(w.i32(result).finish());
  }

  void run() {
    if (!peer(fd, cred)) return;
    tLane = CallingLane{fd, nullptr, false};
    for (;;) {
      int attached = -1;
      long n = wire::recvFrame(fd, in, &attached);
      if (n <= 0) break;
      wire::Reader r(in.data(), in.size());
      bool keep = r.ok();
      if (keep) {
        switch (r.type()) {
          case wire::Type::Match:
            keep = !conn && match(r);
            break;
          case wire::Type::Open:
            keep = !conn && open(r, attached);
            break;
          case wire::Type::Join:
            keep = !conn && join(r);
            break;
          case wire::Type::Kext:
            keep = !conn && kext(r);
            break;
          case wire::Type::Call:
            keep = conn && call(r);
            break;
          case wire::Type::Region:
            keep = conn && region(r, attached);
            break;
          case wire::Type::Unregion:
            keep = conn && unregion(r);
            break;
          case wire::Type::Close:
            if (conn) {
              tLane.task = conn->task->task;
              host.endConnection(conn, false);
              wire::Writer w(wire::Type::Closed, r.sequence());
              send(w.i32(0).finish());
            }
            keep = false;
            break;
          default:
            keep = false;
            break;
        }
      }
      if (attached >= 0) close(attached);
      if (!keep) {
        if (!r.ok()) IOLog("palkernd: malformed frame from pid %d\n", int(cred.pid));
        break;
      }
    }
    // The primary lane's end without CLOSE: the process died.
    tLane = CallingLane{};
    if (conn && primary) host.endConnection(conn, true);
    kpi::hostSetCurrentTask(nullptr);
  }
};

// The lane's objects (its connection's last reference among them) go before
// the caller reports the lane ended: the modules' code stays needed till then.
void Host::serveLane(int fd) { LaneServer{*this, fd}.run(); }

// Lanes held per uid: one user's flood is refused at the cap, so the host's
// descriptors and threads stay for everyone else.  A refused lane gets one
// REFUSED frame and is closed, without a thread.
bool Host::admitLane(int fd, uint32_t &uid) {
  ucred cred{};
  bool admitted = false, report = false, stopping = false;
  size_t held = 0;
  if (peer(fd, cred)) {
    std::lock_guard<std::mutex> g(mutex_);
    held = lanesByUid_[cred.uid];
    admitted = held < lanesPerUid_;
    stopping = stopping_;
    if (stopping) {
      admitted = false;
    } else if (admitted) {
      ++lanesByUid_[cred.uid];
      laneFds_.push_back(fd);
    } else {
      report = !refusing_[cred.uid];
      refusing_[cred.uid] = true;
    }
  }
  uid = cred.uid;
  if (admitted) return true;
  if (stopping) {  // no new lanes while the host stops
    close(fd);
    return false;
  }
  if (report)
    IOLog("palkernd: lanes refused for uid %u (%zu held, at most %zu)\n", unsigned(cred.uid), held, lanesPerUid_);
  wire::Writer w(wire::Type::Refused, 0);
  wire::sendFrame(fd, w.i32(kIOReturnNoResources).finish());
  // What the client sent already is read, so the close is not a reset.
  char drop[64];
  while (recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
  }
  close(fd);
  return false;
}

void Host::laneEnded(int fd, uint32_t uid) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Closed under the lock: shutdown() never shuts a reused descriptor.
    for (size_t i = 0; i < laneFds_.size(); ++i)
      if (laneFds_[i] == fd) {
        laneFds_.erase(laneFds_.begin() + long(i));
        break;
      }
    close(fd);
    auto it = lanesByUid_.find(uid);
    size_t left = it == lanesByUid_.end() ? 0 : --it->second;
    if (it != lanesByUid_.end() && left == 0) lanesByUid_.erase(it);
    if (left < lanesPerUid_) refusing_.erase(uid);
  }
  laneClosed_.notify_all();
}

// Out of descriptors (or threads), the accept loop waits for a lane to close
// (at most 100 ms) instead of spinning on the listener; the pending clients
// stay in the backlog.
void Host::acceptLanes(int listener) {
  bool paused = false;
  auto pause = [&](const char *why) {
    if (!paused) {
      // The log needs a descriptor of its own: the spare one.
      if (spareFd_ >= 0) close(spareFd_);
      IOLog("palkernd: accepting paused (%s)\n", why);
      spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    paused = true;
    std::unique_lock<std::mutex> g(mutex_);
    laneClosed_.wait_for(g, std::chrono::milliseconds(100));
  };
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pause(strerror(errno));
        continue;
      }
      return;
    }
    // A refused lane frees its descriptor at once: the shortage is not over.
    uint32_t uid = 0;
    if (!admitLane(fd, uid)) continue;
    paused = false;
    try {
      std::thread([this, fd, uid] {
        serveLane(fd);
        laneEnded(fd, uid);
      }).detach();
    } catch (const std::system_error &) {
      laneEnded(fd, uid);
      pause("no thread");
    }
  }
}

// The descriptor limit a starter passed on (often 1,024) is raised to the
// hard limit; the per-uid lane cap leaves room for several users below it.
void Host::raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur / 4 < lanesPerUid_)
    lanesPerUid_ = rl.rlim_cur / 4 > 8 ? size_t(rl.rlim_cur / 4) : 8;
}

Connection::~Connection() {
  if (client) client->release();
}

void Host::endConnection(const std::shared_ptr<Connection> &c, bool died) {
  {
    std::lock_guard<std::mutex> g(c->endMutex);
    if (c->ended) return;
    c->ended = true;
  }
  task_t previous = current_task();
  kpi::hostSetCurrentTask(c->task->task);
  if (died) {
    kpi::hostTaskAbortWaits(c->task->task);
    static_cast<IOUserClient *>(c->client)->clientDied();
  } else {
    static_cast<IOUserClient *>(c->client)->clientClose();
  }
  kpi::hostSetCurrentTask(previous);
  std::lock_guard<std::mutex> g(mutex_);
  connections_.erase(c->id);
}

// Shuts every lane and aborts the kernel waits of every connected process,
// then waits for the lane threads to leave: a lane may be inside a call or
// running a dead process's clean-up, both in the modules' code.
bool Host::endLanes() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock<std::mutex> g(mutex_);
  while (!laneFds_.empty()) {
    std::vector<std::shared_ptr<Connection>> all;
    for (int fd : laneFds_) ::shutdown(fd, SHUT_RDWR);
    for (auto &[id, c] : connections_) all.push_back(c);
    g.unlock();
    // Aborts stay: a call that waits afterwards ends at once too.
    for (auto &c : all) kpi::hostTaskAbortWaits(c->task->task);
    all.clear();  // may drop a connection's last reference: not under the lock
    g.lock();
    if (std::chrono::steady_clock::now() > deadline) break;
    // Connections opened meanwhile get their waits aborted next round.
    laneClosed_.wait_for(g, std::chrono::milliseconds(100), [this] { return laneFds_.empty(); });
  }
  if (laneFds_.empty()) return true;
  IOLog("palkernd: %zu lanes still in calls; the kernel extensions stay loaded\n", laneFds_.size());
  return false;
}

}  // namespace palkernd
