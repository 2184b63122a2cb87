// The simulated USB bus as the host's USB hardware. One stream connection
// to the bus carries every request of every device; a reader thread takes
// the replies and the pushed completions. The host claims a device's
// interfaces when the kernel first needs them, so user-side programs see
// them taken as by a kernel driver; it seizes the device itself only for
// the requests that need it.
#include <qv/platform/iokit/usbsim_wire.h>
#include <qv/platform/kernel/host/usbbus.h>
#include <qv/platform/kernel/kpi/usbsim.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

namespace palkernd {

namespace wire = qv::usbsim::wire;

namespace {

// A bus that does not answer within this is treated as not there (the call
// fails with a time-out); sends blocked this long drop the connection. A
// control request's own time-out may be longer, up to kLongestReplyMs.
constexpr uint32_t kReplyMs = 5000;
constexpr uint32_t kLongestReplyMs = 60000;
constexpr int kSendTimeoutSec = 5;
// Unplugs are not announced by the bus: a scan this often finds them (a
// transfer that meets a missing device triggers one at once).
constexpr auto kScanPeriod = std::chrono::milliseconds(200);
// More devices than a bus can address are not published.
constexpr size_t kMaxDevices = 127;
// The claiming token of the host on the bus (one owner for all its claims).
constexpr uint64_t kOwner = 0x6B65726E;  // "kern"

}  // namespace

class BusConnection {
 public:
  using Done = kpi::UsbRemoteDevice::Done;

  ~BusConnection() { close(); }

  // Connects to the bus; null when it is not there.
  static std::shared_ptr<BusConnection> open(std::function<void()> trouble) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    timeval tv{kSendTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect and send
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, wire::kSocketPath, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return nullptr;
    }
    auto c = std::shared_ptr<BusConnection>(new BusConnection(fd, std::move(trouble)));
    c->reader_ = std::thread([c = c.get()] { c->readLoop(); });
    return c;
  }

  bool alive() {
    std::lock_guard<std::mutex> g(mutex_);
    return !dead_;
  }

  // Ends the connection: waiters fail and pending transfers complete with
  // no device; nothing is called back afterwards.
  void close() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      trouble_ = nullptr;
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

  // One request and its reply, waited for at most timeoutMs.
  IOReturn request(wire::Header h, const void *payload, size_t size, wire::Frame &reply,
                   uint32_t timeoutMs = kReplyMs) {
    Waiter w;
    std::unique_lock<std::mutex> l(mutex_);
    if (dead_) return kIOReturnNoDevice;
    h.seq = nextSeq();
    waiters_[h.seq] = &w;
    l.unlock();
    if (!send(h, payload, size)) {
      l.lock();
      waiters_.erase(h.seq);
      return kIOReturnNoDevice;
    }
    l.lock();
    if (!replied_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return w.finished; })) {
      waiters_.erase(h.seq);
      return kIOUSBTransactionTimeout;
    }
    reply = std::move(w.reply);
    return w.status;
  }

  // A request whose reply nobody waits for.
  void post(wire::Header h) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (dead_) return;
      h.seq = nextSeq();
    }
    send(h, nullptr, 0);
  }

  // Starts a transfer; done runs once, unless this answers a failure.
  IOReturn submit(wire::Header h, const void *out, uint32_t length, Done done) {
    uint32_t id;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (dead_) return kIOReturnNoDevice;
      do id = nextXfer_++;
      while (id == 0 || pending_.count(id));
      pending_[id] = Pending{length, bool(h.b & 0x80), std::move(done)};
    }
    h.c = length;
    h.d = id;
    wire::Frame reply;
    IOReturn r = request(h, out, out ? length : 0, reply);
    if (r != kIOReturnSuccess) {
      // A time-out leaves the bus's side unknown: it is aborted there, and a
      // late completion finds no entry.
      std::lock_guard<std::mutex> g(mutex_);
      if (!pending_.erase(id)) return kIOReturnSuccess;  // completed (the connection died)
    }
    return r;
  }

  void troubled() {
    std::function<void()> t;
    {
      std::lock_guard<std::mutex> g(mutex_);
      t = trouble_;
    }
    if (t) t();
  }

 private:
  struct Waiter {
    bool finished = false;
    IOReturn status = kIOReturnNoDevice;
    wire::Frame reply;
  };
  struct Pending {
    uint32_t length;
    bool in;
    Done done;
  };

  BusConnection(int fd, std::function<void()> trouble) : fd_(fd), trouble_(std::move(trouble)) {}

  uint32_t nextSeq() {
    uint32_t s = nextSeq_++;
    return s ? s : nextSeq_++;
  }

  bool send(const wire::Header &h, const void *payload, size_t size) {
    std::lock_guard<std::mutex> g(sendMutex_);
    if (wire::sendFrame(fd_, h, payload, size)) return true;
    ::shutdown(fd_, SHUT_RDWR);  // a bus that stopped reading is gone
    return false;
  }

  void readLoop() {
    wire::Frame f;
    // A cut, oversized or malformed frame ends the connection like a close.
    while (wire::recvFrame(fd_, f)) {
      if (f.h.op == static_cast<uint32_t>(wire::Op::Complete)) {
        complete(f);
        continue;
      }
      std::lock_guard<std::mutex> g(mutex_);
      auto it = waiters_.find(f.h.seq);
      if (it == waiters_.end()) continue;  // timed out, or never asked
      it->second->status = f.h.status;
      it->second->reply = std::move(f);
      it->second->finished = true;
      waiters_.erase(it);
      replied_.notify_all();
    }
    std::map<uint32_t, Pending> lost;
    {
      std::lock_guard<std::mutex> g(mutex_);
      dead_ = true;
      for (auto &[seq, w] : waiters_) {
        w->status = kIOReturnNoDevice;
        w->finished = true;
      }
      waiters_.clear();
      lost.swap(pending_);
      replied_.notify_all();
    }
    for (auto &[id, p] : lost) p.done(kIOReturnNoDevice, 0, {});
    {
      std::lock_guard<std::mutex> g(sendMutex_);
      std::lock_guard<std::mutex> g2(mutex_);
      ::close(fd_);
      fd_ = -1;
    }
    troubled();
  }

  void complete(wire::Frame &f) {
    Pending p;
    {
      std::lock_guard<std::mutex> g(mutex_);
      auto it = pending_.find(f.h.d);
      if (it == pending_.end()) return;
      p = std::move(it->second);
      pending_.erase(it);
    }
    // Never more than was asked for, whatever the bus claims.
    uint32_t bytes = p.in ? uint32_t(std::min<size_t>(f.payload.size(), p.length)) : std::min(f.h.a, p.length);
    if (p.in && f.payload.size() > bytes) f.payload.resize(bytes);
    p.done(f.h.status, bytes, f.payload);
    if (f.h.status == kIOReturnNoDevice) troubled();
  }

  std::mutex mutex_, sendMutex_;
  std::condition_variable replied_;
  int fd_;
  bool dead_ = false;
  std::function<void()> trouble_;
  uint32_t nextSeq_ = 1, nextXfer_ = 1;
  std::map<uint32_t, Waiter *> waiters_;
  std::map<uint32_t, Pending> pending_;
  std::thread reader_;
};

namespace {

// One device of the bus behind a nub.
class BusDevice final : public kpi::UsbRemoteDevice {
 public:
  BusDevice(std::shared_ptr<BusConnection> bus, uint64_t id) : bus_(std::move(bus)), id_(id) {}

  IOReturn control(int interface, uint8_t endpoint, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                   uint16_t length, uint8_t *data, uint32_t *done, uint32_t timeoutMs) override {
    *done = 0;
    if (length && !data) return kIOReturnBadArgument;
    if (interface >= 0) {
      IOReturn c = claim(uint8_t(interface));
      if (c != kIOReturnSuccess) return c;
    }
    const bool in = type & 0x80;
    std::vector<uint8_t> payload{type,
                                 request,
                                 uint8_t(value),
                                 uint8_t(value >> 8),
                                 uint8_t(index),
                                 uint8_t(index >> 8),
                                 uint8_t(length),
                                 uint8_t(length >> 8)};
    if (!in && length) payload.insert(payload.end(), data, data + length);
    wire::Header h = header(wire::Op::Control, interface < 0 ? wire::kDeviceRecipient : uint32_t(interface), endpoint);
    const uint32_t wait = timeoutMs ? std::min(timeoutMs, kLongestReplyMs) : kReplyMs;
    wire::Frame reply;
    IOReturn r = bus_->request(h, payload.data(), payload.size(), reply, wait);
    if (r == kIOReturnNotOpen && interface < 0) {
      // A state-changing request: sent with the device seized for it.
      IOReturn s = seize();
      if (s == kIOReturnSuccess) {
        r = bus_->request(h, payload.data(), payload.size(), reply, wait);
        unseize();
      }
    }
    trouble(r);
    if (r != kIOReturnSuccess && r != kIOUSBPipeStalled) return r;
    if (in) {
      size_t n = std::min<size_t>(reply.payload.size(), length);
      if (n) memcpy(data, reply.payload.data(), n);
      *done = uint32_t(n);
    } else {
      *done = std::min<uint32_t>(reply.h.a, length);
    }
    return r;
  }

  IOReturn setConfiguration(uint8_t value) override {
    IOReturn r = seize();
    if (r != kIOReturnSuccess) return r;
    std::set<uint8_t> old;
    {
      std::lock_guard<std::mutex> g(mutex_);
      old.swap(claimed_);
    }
    for (uint8_t n : old) simple(wire::Op::CloseInterface, n, 0);
    r = simple(wire::Op::SetConfig, value, 0);
    unseize();
    return r;
  }

  IOReturn setAlternate(uint8_t interface, uint8_t alternate) override {
    IOReturn r = claim(interface);
    return r != kIOReturnSuccess ? r : simple(wire::Op::SetAlt, interface, alternate);
  }

  IOReturn submit(uint8_t interface, uint8_t endpoint, const uint8_t *out, uint32_t length, Done done) override {
    if (length > wire::kMaxFrame - sizeof(wire::Header)) return kIOReturnBadArgument;
    IOReturn r = claim(interface);
    if (r != kIOReturnSuccess) return r;
    r = bus_->submit(header(wire::Op::Submit, interface, endpoint), (endpoint & 0x80) ? nullptr : out, length,
                     std::move(done));
    if (r == kIOUSBTransactionTimeout) abort(interface, endpoint);
    trouble(r);
    return r;
  }

  void abort(uint8_t interface, uint8_t endpoint) override {
    if (claimed(interface)) bus_->post(header(wire::Op::Abort, interface, endpoint));
  }

  IOReturn clearHalt(uint8_t interface, uint8_t endpoint) override {
    IOReturn r = claim(interface);
    return r != kIOReturnSuccess ? r : simple(wire::Op::ClearHalt, interface, endpoint);
  }

  void release() override {
    std::set<uint8_t> claims;
    {
      std::lock_guard<std::mutex> g(mutex_);
      claims.swap(claimed_);
    }
    for (uint8_t n : claims) bus_->post(header(wire::Op::CloseInterface, n, 0));
  }

 private:
  wire::Header header(wire::Op op, uint32_t a, uint32_t b) const {
    wire::Header h;
    h.op = static_cast<uint32_t>(op);
    h.dev = id_;
    h.owner = kOwner;
    h.a = a;
    h.b = b;
    return h;
  }
  IOReturn simple(wire::Op op, uint32_t a, uint32_t b) {
    wire::Frame reply;
    IOReturn r = bus_->request(header(op, a, b), nullptr, 0, reply);
    trouble(r);
    return r;
  }
  void trouble(IOReturn r) {
    if (r == kIOReturnNoDevice) bus_->troubled();
  }
  // The device is seized only for the requests that need it, so a user-side
  // program may still seize it (to re-enumerate it, say).
  IOReturn seize() { return simple(wire::Op::OpenDevice, 0, 0); }
  void unseize() { simple(wire::Op::CloseDevice, 0, 0); }
  bool claimed(uint8_t interface) {
    std::lock_guard<std::mutex> g(mutex_);
    return claimed_.count(interface) != 0;
  }
  IOReturn claim(uint8_t interface) {
    std::lock_guard<std::mutex> g(mutex_);
    if (claimed_.count(interface)) return kIOReturnSuccess;
    IOReturn r = simple(wire::Op::OpenInterface, interface, 0);
    if (r == kIOReturnSuccess) claimed_.insert(interface);
    return r;
  }

  std::shared_ptr<BusConnection> bus_;
  const uint64_t id_;
  std::mutex mutex_;  // claims; held across their round trip so one claim goes out
  std::set<uint8_t> claimed_;
};

}  // namespace

// ------------------------------------------------------------------ watcher

UsbBusWatcher::~UsbBusWatcher() { stop(); }

void UsbBusWatcher::start() {
  std::lock_guard<std::mutex> g(mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void UsbBusWatcher::stop() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(scanMutex_);
  unplugAll();
  refused_.clear();
  parked_.clear();
  if (bus_) bus_->close();
  bus_.reset();
}

void UsbBusWatcher::poke() {
  std::lock_guard<std::mutex> g(mutex_);
  poked_ = true;
  cv_.notify_all();
}

size_t UsbBusWatcher::published() {
  std::lock_guard<std::mutex> g(scanMutex_);
  return plugged_.size();
}

void UsbBusWatcher::run() {
  std::unique_lock<std::mutex> l(mutex_);
  while (!stopping_) {
    poked_ = false;
    l.unlock();
    scan();
    l.lock();
    cv_.wait_for(l, kScanPeriod, [this] { return stopping_ || poked_; });
  }
}

// The bus went away, and so did its devices (locked: scanMutex_).
void UsbBusWatcher::dropBus() {
  if (!plugged_.empty()) IOLog("palkernd: usb bus lost\n");
  unplugAll();
  refused_.clear();
  parked_.clear();
  bus_->close();
  bus_.reset();
}

// Locked (scanMutex_).
void UsbBusWatcher::unplugAll() {
  for (auto &[location, id] : plugged_) kpi::hostUsbUnplug(location);
  plugged_.clear();
}

int UsbBusWatcher::scan() {
  std::lock_guard<std::mutex> g(scanMutex_);
  if (bus_ && !bus_->alive()) dropBus();
  if (!bus_) {
    if (access(wire::kSocketPath, F_OK) != 0) return -1;
    bus_ = BusConnection::open([this] { poke(); });
    if (!bus_) return -1;
  }
  wire::Header h;
  h.op = static_cast<uint32_t>(wire::Op::Enumerate);
  wire::Frame reply;
  std::vector<wire::DeviceRecord> list;
  IOReturn r = bus_->request(h, nullptr, 0, reply);
  if (r == kIOReturnNoDevice) {
    dropBus();
    return -1;
  }
  if (r != kIOReturnSuccess) return int(plugged_.size());
  if (!wire::decodeDevices(reply.payload.data(), reply.payload.size(), list)) {
    IOLog("palkernd: usb bus sent a malformed device list\n");
    return int(plugged_.size());
  }
  std::map<uint32_t, const wire::DeviceRecord *> now;
  for (auto &d : list) now.emplace(d.location, &d);
  for (auto it = plugged_.begin(); it != plugged_.end();) {
    auto n = now.find(it->first);
    if (n == now.end() || n->second->id != it->second) {
      kpi::hostUsbUnplug(it->first);
      IOLog("palkernd: usb bus device at 0x%08x unplugged\n", it->first);
      it = plugged_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = refused_.begin(); it != refused_.end();) {
    auto n = now.find(it->first);
    it = n == now.end() || n->second->id != it->second ? refused_.erase(it) : std::next(it);
  }
  for (auto it = parked_.begin(); it != parked_.end();) {
    auto n = now.find(it->first);
    it = n == now.end() || n->second->id != it->second ? parked_.erase(it) : std::next(it);
  }
  for (auto &[location, d] : now) {
    if (plugged_.count(location) || refused_.count(location) || parked_.count(location)) continue;
    if (plugged_.size() >= kMaxDevices) break;
    kpi::UsbDeviceSpec spec;
    spec.location = location;
    spec.deviceDescriptor = d->deviceDescriptor;
    spec.configurations = d->configurations;
    spec.address = uint16_t(plugged_.size() % 127 + 1);
    if (!kpi::hostUsbPlugRemote(spec, std::make_shared<BusDevice>(bus_, d->id))) {
      IOLog("palkernd: usb bus device at 0x%08x refused\n", location);
      refused_[location] = d->id;
      continue;
    }
    IOLog("palkernd: usb bus device at 0x%08x plugged\n", location);
    plugged_[location] = d->id;
  }
  return int(plugged_.size());
}

bool UsbBusWatcher::unplug(uint32_t location) {
  std::lock_guard<std::mutex> g(scanMutex_);
  auto it = plugged_.find(location);
  if (it == plugged_.end()) return false;
  kpi::hostUsbUnplug(location);
  parked_[location] = it->second;
  plugged_.erase(it);
  return true;
}

bool UsbBusWatcher::plug(uint32_t location) {
  {
    std::lock_guard<std::mutex> g(scanMutex_);
    if (!parked_.erase(location)) return false;
  }
  scan();
  std::lock_guard<std::mutex> g(scanMutex_);
  return plugged_.count(location) != 0;
}

UsbBusWatcher &usbBus() {
  static auto *w = new UsbBusWatcher;  // its threads may outlive static destruction
  return *w;
}

}  // namespace palkernd
