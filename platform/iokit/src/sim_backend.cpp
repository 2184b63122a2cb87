// The simulated backend: every call is a request to the bus of
// testing/sim/usb over its Unix socket; a reader thread takes the replies
// and the pushed completions. Claims are the bus's, held per connection,
// so they end when this process does.
#include "usb_backend.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace qv::iokit {

namespace wire = qv::usbsim::wire;

namespace {

// Device ids handed to the stand-in carry the connection's generation in
// their top bits, so ids of a restarted bus never alias an old device.
constexpr int kGenShift = 40;
constexpr uint64_t kBusIdMask = (uint64_t{1} << kGenShift) - 1;

class SimBackend final : public Backend {
 public:
  const char *name() const override { return "sim"; }

  IOReturn enumerate(std::vector<DeviceRecord> &out) override {
    out.clear();
    wire::Frame reply;
    wire::Header h;
    h.op = static_cast<uint32_t>(wire::Op::Enumerate);
    uint64_t gen;
    IOReturn r = request(h, nullptr, 0, reply, 0, &gen, /*connect=*/true);
    if (r == kIOReturnNoDevice) return kIOReturnSuccess;  // no bus: no devices
    if (r != kIOReturnSuccess) return r;
    if (!wire::decodeDevices(reply.payload.data(), reply.payload.size(), out)) {
      out.clear();
      return kIOReturnError;
    }
    for (auto &d : out) d.id = (gen << kGenShift) | (d.id & kBusIdMask);
    return kIOReturnSuccess;
  }

  IOReturn configuration(uint64_t dev, uint8_t &value) override {
    wire::Frame reply;
    IOReturn r = simple(wire::Op::State, dev, 0, 0, 0, &reply);
    value = r == kIOReturnSuccess ? static_cast<uint8_t>(reply.h.a) : 0;
    return r;
  }

  IOReturn openDevice(uint64_t dev, uint64_t owner) override {
    return simple(wire::Op::OpenDevice, dev, owner, 0, 0);
  }
  IOReturn closeDevice(uint64_t dev, uint64_t owner) override {
    return simple(wire::Op::CloseDevice, dev, owner, 0, 0);
  }

  IOReturn openInterface(uint64_t dev, uint8_t intf, uint64_t owner, uint8_t &alt) override {
    wire::Frame reply;
    IOReturn r = simple(wire::Op::OpenInterface, dev, owner, intf, 0, &reply);
    alt = r == kIOReturnSuccess ? static_cast<uint8_t>(reply.h.b) : 0;
    return r;
  }
  IOReturn closeInterface(uint64_t dev, uint8_t intf, uint64_t owner) override {
    return simple(wire::Op::CloseInterface, dev, owner, intf, 0);
  }
  IOReturn setConfiguration(uint64_t dev, uint64_t owner, uint8_t value) override {
    return simple(wire::Op::SetConfig, dev, owner, value, 0);
  }
  IOReturn setAlternate(uint64_t dev, uint8_t intf, uint64_t owner, uint8_t alt) override {
    return simple(wire::Op::SetAlt, dev, owner, intf, alt);
  }

  IOReturn control(uint64_t dev, uint64_t owner, int intf, uint8_t endpoint, const Setup &setup,
                   void *data, uint32_t &done, uint32_t timeoutMs) override {
    done = 0;
    if (setup.wLength && !data) return kIOReturnBadArgument;
    const bool in = setup.bmRequestType & 0x80;
    std::vector<uint8_t> payload(8);
    payload[0] = setup.bmRequestType;
    payload[1] = setup.bRequest;
    std::memcpy(&payload[2], &setup.wValue, 2);
    std::memcpy(&payload[4], &setup.wIndex, 2);
    std::memcpy(&payload[6], &setup.wLength, 2);
    if (!in && setup.wLength)
      payload.insert(payload.end(), static_cast<uint8_t *>(data),
                     static_cast<uint8_t *>(data) + setup.wLength);
    wire::Header h;
    h.op = static_cast<uint32_t>(wire::Op::Control);
    h.dev = dev;
    h.owner = owner;
    h.a = intf < 0 ? wire::kDeviceRecipient : static_cast<uint32_t>(intf);
    h.b = endpoint;
    wire::Frame reply;
    IOReturn r = request(h, payload.data(), payload.size(), reply, timeoutMs);
    if (r != kIOReturnSuccess && r != kIOUSBPipeStalled) return r;
    if (in) {
      size_t n = std::min<size_t>(reply.payload.size(), setup.wLength);
      if (n) std::memcpy(data, reply.payload.data(), n);
      done = static_cast<uint32_t>(n);
    } else {
      done = std::min<uint32_t>(reply.h.a, setup.wLength);
    }
    return r;
  }

  IOReturn submit(uint64_t dev, uint8_t intf, uint64_t owner, uint8_t endpoint, void *buffer,
                  uint32_t length, Completion done) override {
    if (length && !buffer) return kIOReturnBadArgument;
    const bool in = endpoint & 0x80;
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      id = m_nextXfer++;
      if (id == 0) id = m_nextXfer++;
      m_pending[id] = Pending{static_cast<uint8_t *>(buffer), length, in, std::move(done), dev >> kGenShift};
    }
    wire::Header h;
    h.op = static_cast<uint32_t>(wire::Op::Submit);
    h.dev = dev;
    h.owner = owner;
    h.a = intf;
    h.b = endpoint;
    h.c = length;
    h.d = id;
    wire::Frame reply;
    IOReturn r = request(h, in ? nullptr : buffer, in ? 0 : length, reply, 0);
    if (r != kIOReturnSuccess) {
      // Refused: the bus never completes it (or the connection died and the
      // reader already did; then the entry is gone and nothing is called).
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pending.erase(id);
    }
    return r;
  }

  IOReturn abort(uint64_t dev, uint8_t intf, uint64_t owner, uint8_t endpoint) override {
    return simple(wire::Op::Abort, dev, owner, intf, endpoint);
  }
  IOReturn clearHalt(uint64_t dev, uint8_t intf, uint64_t owner, uint8_t endpoint) override {
    return simple(wire::Op::ClearHalt, dev, owner, intf, endpoint);
  }
  IOReturn reenumerate(uint64_t dev, uint64_t owner) override {
    return simple(wire::Op::ReEnumerate, dev, owner, 0, 0);
  }

 private:
  struct Pending {
    uint8_t *buffer;
    uint32_t length;
    bool in;
    Completion done;
    uint64_t gen;
  };
  struct Waiter {
    uint64_t gen = 0;  // the connection the request went out on
    bool finished = false;
    IOReturn status = kIOReturnNoDevice;
    wire::Frame reply;
  };

  IOReturn simple(wire::Op op, uint64_t dev, uint64_t owner, uint32_t a, uint32_t b,
                  wire::Frame *out = nullptr) {
    wire::Header h;
    h.op = static_cast<uint32_t>(op);
    h.dev = dev;
    h.owner = owner;
    h.a = a;
    h.b = b;
    wire::Frame reply;
    return request(h, nullptr, 0, out ? *out : reply, 0);
  }

  // Sends one request and waits for its reply. timeoutMs 0: until the reply
  // or the loss of the bus. Device requests of an older connection answer
  // NoDevice without a round trip.
  IOReturn request(wire::Header h, const void *payload, size_t size, wire::Frame &reply,
                   uint32_t timeoutMs, uint64_t *genOut = nullptr, bool connect = false) {
    // A request that may connect tries a second time on a fresh connection
    // when the bus it knew has gone (a restarted bus).
    for (int attempt = 0;; ++attempt) {
      IOReturn r = requestOnce(h, payload, size, reply, timeoutMs, genOut, connect);
      if (r != kIOReturnNoDevice || !connect || attempt == 1) return r;
    }
  }

  IOReturn requestOnce(wire::Header h, const void *payload, size_t size, wire::Frame &reply,
                       uint32_t timeoutMs, uint64_t *genOut, bool connect) {
    Waiter w;
    int fd;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_fd < 0 && connect && !connectLocked()) return kIOReturnNoDevice;
      if (m_fd < 0) return kIOReturnNoDevice;
      if (h.dev) {
        if ((h.dev >> kGenShift) != m_gen) return kIOReturnNoDevice;
        h.dev &= kBusIdMask;
      }
      if (genOut) *genOut = m_gen;
      h.seq = m_nextSeq++;
      if (h.seq == 0) h.seq = m_nextSeq++;
      w.gen = m_gen;
      m_waiters[h.seq] = &w;
      fd = m_fd;
    }
    bool sent;
    {
      // Sends are serialised apart from the tables so the reader thread is
      // never held up by a sender blocked on a full socket.
      std::lock_guard<std::mutex> sendLock(m_sendMutex);
      sent = wire::sendFrame(fd, h, payload, size);
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!sent) {
      m_waiters.erase(h.seq);
      if (m_fd == fd) {
        // The reader closes the socket when it sees the end.
        ::shutdown(fd, SHUT_RDWR);
        m_fd = -1;
      }
      return kIOReturnNoDevice;
    }
    auto ready = [&] { return w.finished; };
    if (timeoutMs == 0) {
      m_replied.wait(lock, ready);
    } else if (!m_replied.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
      m_waiters.erase(h.seq);
      return kIOUSBTransactionTimeout;
    }
    reply = std::move(w.reply);
    return w.status;
  }

  bool connectLocked() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, wire::kSocketPath, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    m_fd = fd;
    ++m_gen;
    std::thread(&SimBackend::readLoop, this, fd, m_gen).detach();
    return true;
  }

  void readLoop(int fd, uint64_t gen) {
    wire::Frame f;
    while (wire::recvFrame(fd, f)) {
      if (f.h.op == static_cast<uint32_t>(wire::Op::Complete)) {
        complete(f);
        continue;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_waiters.find(f.h.seq);
      if (it == m_waiters.end()) continue;  // its waiter timed out
      it->second->status = f.h.status;
      it->second->reply = std::move(f);
      it->second->finished = true;
      m_waiters.erase(it);
      m_replied.notify_all();
    }
    // The bus is gone: fail what waits and complete what is pending.
    std::vector<Completion> lost;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_fd == fd) m_fd = -1;
      for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        if (it->second->gen != gen) {
          ++it;
          continue;
        }
        it->second->status = kIOReturnNoDevice;
        it->second->finished = true;
        it = m_waiters.erase(it);
      }
      for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second.gen == gen) {
          lost.push_back(std::move(it->second.done));
          it = m_pending.erase(it);
        } else {
          ++it;
        }
      }
      m_replied.notify_all();
    }
    ::close(fd);
    for (auto &done : lost) done(kIOReturnNoDevice, 0);
  }

  void complete(wire::Frame &f) {
    Completion done;
    uint32_t bytes = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_pending.find(f.h.d);
      if (it == m_pending.end()) return;
      Pending &p = it->second;
      if (p.in) {
        // Never more than the buffer holds, whatever the bus claims.
        bytes = static_cast<uint32_t>(std::min<size_t>(f.payload.size(), p.length));
        if (bytes) std::memcpy(p.buffer, f.payload.data(), bytes);
      } else {
        bytes = std::min(f.h.a, p.length);
      }
      done = std::move(p.done);
      m_pending.erase(it);
    }
    done(f.h.status, bytes);
  }

  std::mutex m_mutex;
  std::mutex m_sendMutex;
  std::condition_variable m_replied;
  int m_fd = -1;
  uint64_t m_gen = 0;
  uint32_t m_nextSeq = 1;
  uint32_t m_nextXfer = 1;
  std::map<uint32_t, Waiter *> m_waiters;
  std::map<uint32_t, Pending> m_pending;
};

class NullBackend final : public Backend {
 public:
  const char *name() const override { return "null"; }
  IOReturn enumerate(std::vector<DeviceRecord> &out) override {
    out.clear();
    return kIOReturnSuccess;
  }
  IOReturn configuration(uint64_t, uint8_t &value) override {
    value = 0;
    return kIOReturnNoDevice;
  }
  IOReturn openDevice(uint64_t, uint64_t) override { return kIOReturnNoDevice; }
  IOReturn closeDevice(uint64_t, uint64_t) override { return kIOReturnNoDevice; }
  IOReturn openInterface(uint64_t, uint8_t, uint64_t, uint8_t &) override {
    return kIOReturnNoDevice;
  }
  IOReturn closeInterface(uint64_t, uint8_t, uint64_t) override { return kIOReturnNoDevice; }
  IOReturn setConfiguration(uint64_t, uint64_t, uint8_t) override { return kIOReturnNoDevice; }
  IOReturn setAlternate(uint64_t, uint8_t, uint64_t, uint8_t) override {
    return kIOReturnNoDevice;
  }
  IOReturn control(uint64_t, uint64_t, int, uint8_t, const Setup &, void *, uint32_t &done,
                   uint32_t) override {
    done = 0;
    return kIOReturnNoDevice;
  }
  IOReturn submit(uint64_t, uint8_t, uint64_t, uint8_t, void *, uint32_t, Completion) override {
    return kIOReturnNoDevice;
  }
  IOReturn abort(uint64_t, uint8_t, uint64_t, uint8_t) override { return kIOReturnNoDevice; }
  IOReturn clearHalt(uint64_t, uint8_t, uint64_t, uint8_t) override { return kIOReturnNoDevice; }
  IOReturn reenumerate(uint64_t, uint64_t) override { return kIOReturnNoDevice; }
};

}  // namespace

std::unique_ptr<Backend> makeSimBackend() { return std::make_unique<SimBackend>(); }
std::unique_ptr<Backend> makeNullBackend() { return std::make_unique<NullBackend>(); }

Backend &backend() {
  // Kept for the life of the process: completions may still arrive from its
  // reader thread while static objects are destroyed.
  static Backend *chosen = [] {
    return ::access(wire::kSocketPath, F_OK) == 0 ? makeSimBackend().release()
                                                  : makeNullBackend().release();
  }();
  return *chosen;
}

}  // namespace qv::iokit
