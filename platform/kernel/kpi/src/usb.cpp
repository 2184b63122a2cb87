// The IOUSB nubs over simulated USB devices (see IOUSB.h and usbsim.h).
// One mutex guards every device's state; completions and time-outs run on
// one USB thread, with no lock held, in the order they were made.
#include "qv/platform/kernel/kpi/usbsim.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace kpi {

namespace {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ USB thread

class UsbThread {
 public:
  // Starts the thread on first use, so nothing runs until the first job or poke. Jobs run in the
  // order they are posted.
  void post(std::function<void()> job) {
    std::lock_guard<std::mutex> g(mutex_);
    start();
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }
  // Wakes the thread to look at time-outs again.
  void poke() {
    // Takes the lock and starts the thread like post, so the first submit with a time-out also has
    // a thread to watch it.
    std::lock_guard<std::mutex> g(mutex_);
    start();
    cv_.notify_one();
  }
  // Runs at static destruction. It sets stop_ under the lock so run sees it before waiting again,
  // then joins. A job already running finishes first.
  ~UsbThread() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::function<Clock::time_point()> nextDeadline;  // earliest pending time-out
  std::function<void()> expire;                     // ends due transfers (posts their completions)

 private:
  void start() {
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  // Each turn gives queued jobs priority over time-outs. Only when the queue is empty does it ask
  // for the earliest deadline and expire what is due. Otherwise it sleeps until that deadline or a
  // notify.
  void run() {
    std::unique_lock<std::mutex> l(mutex_);
    while (!stop_) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // The job runs unlocked so that it can post or poke without deadlock.
        l.unlock();
        job();
        l.lock();
        continue;
      }
      // nextDeadline and expire take the port mutex. Calling them unlocked keeps this thread from
      // holding both mutexes at once, while submitters take the port mutex and then this one.
      l.unlock();
      Clock::time_point when = nextDeadline ? nextDeadline() : Clock::time_point::max();
      // A due deadline is handled at once. expire posts completions, and the loop runs them before
      // it looks at deadlines again.
      if (when <= Clock::now()) {
        if (expire) expire();
        l.lock();
        continue;
      }
      l.lock();
      // Between the unlock above and this lock a post may have queued a job and notified no one.
      // Checking again here keeps that job from waiting until the next wake-up.
      if (!jobs_.empty() || stop_) continue;
      // With no pending deadline it waits only for a notify. Otherwise it waits until the
      // deadline.
      if (when == Clock::time_point::max())
        cv_.wait(l);
      else
        cv_.wait_until(l, when);
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// One USB thread for the whole process, built on first call.
UsbThread &usbThread() {
  static UsbThread t;
  return t;
}

// The completion is captured by value, so the caller's struct may go away before the job runs. A
// completion with no action is dropped.
void deliver(const IOUSBCompletion &c, IOReturn status, uint32_t residual) {
  if (!c.action) return;
  usbThread().post([c, status, residual] { c.action(c.target, c.parameter, status, residual); });
}

// ------------------------------------------------------------ descriptors

// Walks the descriptors of a configuration without trusting a length: a
// descriptor shorter than 2 bytes or running past the end ends the walk.
template <class F>
void walk(const std::vector<uint8_t> &config, F f) {
  size_t total = config.size();
  // bytes 2..3 of a configuration descriptor are wTotalLength. The walk stops at the smaller of
  // that and the vector size. For example, 34 bytes with wTotalLength 25 are walked only to 25.
  if (total >= 4) total = std::min<size_t>(total, config[2] | config[3] << 8);
  for (size_t off = 0; off + 2 <= total;) {
    size_t len = config[off];
    // A zero length would otherwise loop forever at the same offset.
    if (len < 2 || off + len > total) return;
    // The callback returns false to end the walk early.
    if (!f(&config[off], len)) return;
    off += len;
  }
}

// maxPacket holds only the 11-bit packet size, without the high-bandwidth bits.
struct EndpointInfo {
  uint8_t address, attributes;
  uint16_t maxPacket;
};

// The endpoints of interface n, alternate a (at most bNumEndpoints of those
// that follow its descriptor); false when there is no such setting.
bool endpointsOf(const std::vector<uint8_t> &config, uint8_t n, uint8_t a, std::vector<EndpointInfo> *out) {
  bool found = false, inside = false;
  unsigned left = 0;
  walk(config, [&](const uint8_t *d, size_t len) {
    // Type 4 is an interface descriptor. Finding another one while inside the wanted setting ends
    // the walk, because that setting's endpoints are over.
    if (d[1] == 4 && len >= 9) {
      if (inside) return false;
      inside = d[2] == n && d[3] == a;
      found |= inside;
      // bNumEndpoints caps how many of the following endpoint descriptors (type 5) are taken.
      // Extra ones are ignored.
      left = d[4];
    } else if (d[1] == 5 && len >= 7 && inside && left > 0) {
      --left;
      // Bytes 4..5 are wMaxPacketSize, and only bits 0..10 are kept. For example, 0x1400 | 0x200
      // gives 0x200.
      if (out) out->push_back({d[2], d[3], uint16_t((d[4] | d[5] << 8) & 0x7FF)});
    }
    return true;
  });
  return found;
}

}  // namespace

// ------------------------------------------------------------ device state

struct Xfer {
  IOUSBCompletion completion{};
  uint8_t *data = nullptr;
  uint32_t length = 0;
  // max means no time-out. earliest and expireDue ignore it in practice.
  Clock::time_point deadline = Clock::time_point::max();
  // A held transfer never times out. While at the front of the queue it blocks pumpIn from giving
  // data to anything behind it.
  bool held = false;
  // 0 means a local transfer. nextId starts at 1, so a remote transfer always has a non-zero id.
  uint64_t id = 0;  // a remote device's transfer
};

struct UsbEndpointState {
  // A halted endpoint fails every new transfer with kIOUSBPipeStalled until a CLEAR_FEATURE
  // request or ClearPipeStall resets it.
  bool halted = false;
  // Bumped whenever the endpoint's pipes are replaced. A pipe whose generation_ differs is stale,
  // and endpointOf rejects it.
  uint32_t generation = 0;
  std::deque<std::vector<uint8_t>> queued;  // IN messages
  std::deque<Xfer> pending;
  // Injected faults, each used up by one submitted transfer in arrival order.
  std::deque<UsbFault> faults;
};

// The state of one plugged device. It is kept alive by the registry after unplug, so stale nubs
// and pipes can still read gone.
struct UsbPort {
  UsbDeviceSpec spec;
  bool gone = false;
  IOUSBDevice *nub = nullptr;
  // The bConfigurationValue in use. 0 means unconfigured.
  uint8_t config = 0;
  std::map<uint8_t, UsbEndpointState> eps;
  std::vector<IOUSBInterface *> interfaces;  // of the running configuration, retained
  // Each block stays here for the port's life, so pointers returned by
  // GetFullConfigurationDescriptor stay valid.
  std::vector<std::vector<uint8_t>> padded;  // configuration blocks handed out
  // One line per device request, as hex "type request value index length", for example "80 06 0100
  // 0000 0012".
  std::vector<std::string> log;
  std::shared_ptr<UsbRemoteDevice> remote;  // serves requests and transfers when set
  std::map<uint8_t, uint8_t> interfaceOf;   // endpoint address -> interface number
  uint64_t nextId = 1;

  static std::mutex &mutex() {
    static auto *m = new std::mutex;  // outlives the USB thread at exit
    return *m;
  }

  // Locked.
  void endAll(UsbEndpointState &e, IOReturn status) {
    // Every pending transfer ends with status and a residual equal to its full length, since no
    // data moved. Queued IN data is kept.
    while (!e.pending.empty()) {
      Xfer x = e.pending.front();
      e.pending.pop_front();
      deliver(x.completion, status, x.length);
    }
  }
  // Matches queued IN messages to pending reads in FIFO order. A read takes at most its length
  // from the front message, and the rest stays for the next read.
  void pumpIn(UsbEndpointState &e) {
    while (!e.pending.empty() && !e.pending.front().held && !e.queued.empty()) {
      Xfer x = e.pending.front();
      e.pending.pop_front();
      std::vector<uint8_t> &m = e.queued.front();
      // For example, a 64-byte read against a 100-byte message copies 64 and leaves 36 bytes
      // queued, with residual 0. A 64-byte read against a 10-byte message copies 10 with residual
      // 54. An empty message still completes one read with nothing copied.
      uint32_t n = uint32_t(std::min<size_t>(x.length, m.size()));
      if (n) memcpy(x.data, m.data(), n);
      m.erase(m.begin(), m.begin() + n);
      if (m.empty()) e.queued.pop_front();
      deliver(x.completion, kIOReturnSuccess, x.length - n);
    }
  }
  // A fault due on the endpoint, applied to this transfer; true when the
  // transfer is finished with it (or stays held).
  bool fault(UsbEndpointState &e, Xfer &x, IOReturn *refused) {
    // The halted check comes before injected faults, so a halt does not use up a queued fault.
    if (e.halted) {
      deliver(x.completion, kIOUSBPipeStalled, x.length);
      return true;
    }
    if (e.faults.empty()) return false;
    UsbFault f = e.faults.front();
    e.faults.pop_front();
    switch (f) {
      case UsbFault::Stall:
        // The halt outlasts this transfer: later submits stall in the branch above until cleared.
        e.halted = true;
        deliver(x.completion, kIOUSBPipeStalled, x.length);
        return true;
      case UsbFault::Timeout:
        deliver(x.completion, kIOUSBTransactionTimeout, x.length);
        return true;
      case UsbFault::Hold:
        // The transfer is queued as pending, but no data or time-out will end it. Only an abort, a
        // configuration change or an unplug does.
        x.held = true;
        x.deadline = Clock::time_point::max();
        e.pending.push_back(x);
        return true;
      case UsbFault::Refuse:
        *refused = kIOReturnNotResponding;
        return true;
    }
    return false;
  }

  void logRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    char line[40];
    // The formatted line is 20 characters, well within the buffer.
    snprintf(line, sizeof line, "%02x %02x %04x %04x %04x", type, request, value, index, length);
    log.push_back(line);
  }

  // Descriptors shorter than 9 bytes are skipped because byte 5, bConfigurationValue, is read from
  // them.
  const std::vector<uint8_t> *configByValue(uint8_t value) const {
    for (auto &c : spec.configurations)
      if (c.size() >= 9 && c[5] == value) return &c;
    return nullptr;
  }

  // A device request answered by the device (locked). IN data goes to
  // data; the bytes moved to *done.
  IOReturn request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length, uint8_t *data,
                   uint32_t *done) {
    *done = 0;
    // An unplugged device answers nothing, and nothing is logged.
    if (gone) return kIOReturnNoDevice;
    logRequest(type, req, value, index, length);
    // IN data is cut to wLength. For example, wLength 9 against a 34-byte configuration gives done
    // 9, the header alone.
    auto answer = [&](const std::vector<uint8_t> &bytes) {
      *done = uint32_t(std::min<size_t>(length, bytes.size()));
      if (*done && data) memcpy(data, bytes.data(), *done);
      return kIOReturnSuccess;
    };
    // Bits 5..6 of bmRequestType select class or vendor requests. Only standard requests are
    // modelled, and the rest stall.
    if ((type & 0x60) != 0) return kIOUSBPipeStalled;  // no class or vendor model
    const uint8_t recipient = type & 0x1F;
    switch (req) {
      case 0:  // GET_STATUS
        // Recipient 2 is an endpoint. wIndex names it, and bit 0 of the reply is its halt state.
        if (recipient == 2) {
          auto e = eps.find(uint8_t(index));
          if (e == eps.end()) return kIOUSBPipeStalled;
          return answer({uint8_t(e->second.halted ? 1 : 0), 0});
        }
        return answer({0, 0});
      case 1:  // CLEAR_FEATURE(ENDPOINT_HALT)
        // Value 0 is ENDPOINT_HALT. Clearing resets only the halt flag, and pending transfers are
        // left as they are.
        if (recipient == 2 && value == 0) {
          auto e = eps.find(uint8_t(index));
          if (e == eps.end()) return kIOUSBPipeStalled;
          e->second.halted = false;
          return kIOReturnSuccess;
        }
        return kIOUSBPipeStalled;
      case 6: {  // GET_DESCRIPTOR
        // The high byte of wValue is the descriptor type and the low byte is the index.
        // Configurations are looked up by index, not by value.
        const uint8_t kind = value >> 8, i = value & 0xFF;
        if (kind == 1) return answer(spec.deviceDescriptor);
        if (kind == 2) return i < spec.configurations.size() ? answer(spec.configurations[i]) : kIOUSBPipeStalled;
        if (kind == 3) {
          auto s = spec.strings.find(i);
          return s == spec.strings.end() ? kIOUSBPipeStalled : answer(s->second);
        }
        return kIOUSBPipeStalled;
      }
      case 8:  // GET_CONFIGURATION
        // The reply is one byte: the current configuration value.
        return answer({config});
    }
    return kIOUSBPipeStalled;
  }

  // Pipes of interface n at alternate a; every endpoint it had before is
  // aborted and its old pipes go stale (locked).
  void buildPipes(IOUSBInterface *intf, uint8_t a) {
    // The old pipes' endpoints are aborted and get a new generation before the pipe array is
    // replaced, so they can no longer submit.
    for (unsigned i = 0; intf->pipes_ && i < intf->pipes_->getCount(); ++i) {
      auto *p = static_cast<IOUSBPipe *>(intf->pipes_->getObject(i));
      auto e = eps.find(p->address_);
      if (e != eps.end()) {
        endAll(e->second, kIOReturnAborted);
        e->second.generation++;
        e->second.queued.clear();
      }
    }
    OSSafeReleaseNULL(intf->pipes_);
    intf->pipes_ = OSArray::withCapacity(4);
    intf->alternate_ = a;
    std::vector<EndpointInfo> list;
    // With no running configuration the list stays empty, and the interface gets no pipes.
    if (const std::vector<uint8_t> *c = configByValue(config)) endpointsOf(*c, intf->number_, a, &list);
    // One new generation per endpoint, however often the setting lists it.
    std::vector<uint8_t> renewed;
    // The duplicate check keeps two listings of one address from bumping its generation twice.
    // Otherwise the first pipe built would already be stale.
    for (auto &info : list)
      if (std::find(renewed.begin(), renewed.end(), info.address) == renewed.end()) {
        renewed.push_back(info.address);
        eps[info.address].generation++;
      }
    for (auto &info : list) {
      interfaceOf[info.address] = intf->number_;
      auto *p = new IOUSBPipe;
      p->init();
      p->port_ = this;
      p->address_ = info.address;
      p->type_ = info.attributes & 3;
      p->maxPacket_ = info.maxPacket;
      // Bits 0..1 of bmAttributes give the transfer type. Bit 7 of the address gives the direction
      // of non-control endpoints.
      p->direction_ = p->type_ == kUSBControl ? kUSBAnyDirn : (info.address & 0x80) ? kUSBIn : kUSBOut;
      if (std::find(spec.bidirectional.begin(), spec.bidirectional.end(), info.address) != spec.bidirectional.end())
        p->direction_ = kUSBAnyDirn;
      // eps[] creates the endpoint state the first time an address appears.
      p->generation_ = eps[info.address].generation;
      intf->pipes_->setObject(p);
      p->release();
    }
  }

  // The nub of a new device, with its default pipe.
  static IOUSBDevice *makeNub(UsbPort *port) {
    // Pipe zero has address 0 and no entry in eps. Control requests on it skip the generation
    // check.
    auto *nub = new IOUSBDevice;
    nub->init(nullptr);
    nub->port_ = port;
    nub->pipeZero_ = new IOUSBPipe;
    nub->pipeZero_->init();
    nub->pipeZero_->port_ = port;
    nub->pipeZero_->type_ = kUSBControl;
    nub->pipeZero_->direction_ = kUSBAnyDirn;
    // Byte 7 of the device descriptor is bMaxPacketSize0. plug has already checked the length is
    // 18.
    nub->pipeZero_->maxPacket_ = port->spec.deviceDescriptor[7];
    return nub;
  }

  // A remote device's transfer ended (any thread): the IN data into the
  // caller's buffer, never more than it asked for, unless the transfer
  // was ended here already (abort, time-out, unplug).
  void remoteDone(uint8_t address, uint64_t id, IOReturn status, uint32_t bytes, const std::vector<uint8_t> &in) {
    // Takes the port mutex itself because the remote device may call back from any thread.
    std::lock_guard<std::mutex> g(mutex());
    auto e = eps.find(address);
    if (e == eps.end()) return;
    auto &q = e->second.pending;
    auto it = std::find_if(q.begin(), q.end(), [id](const Xfer &x) { return x.id == id; });
    // Not found means the transfer was already ended here and its completion already posted. The
    // late result is dropped.
    if (it == q.end()) return;
    Xfer x = *it;
    q.erase(it);
    // For example, a 64-byte IN transfer told 100 bytes with 40 bytes of data copies 40, and the
    // residual is 24. OUT transfers copy nothing and report bytes capped at length.
    uint32_t n = std::min(bytes, x.length);
    if (address & 0x80) {
      n = uint32_t(std::min<size_t>(n, in.size()));
      if (n) memcpy(x.data, in.data(), n);
    }
    // A stall from the device also halts the local state, so later submits fail at once in fault.
    if (status == kIOUSBPipeStalled) e->second.halted = true;
    deliver(x.completion, status, x.length - n);
  }

  // The endpoint of a live pipe, or null (locked).
  UsbEndpointState *endpointOf(const IOUSBPipe *p) {
    // A pipe goes stale once the device is gone or its endpoint's generation has moved on since
    // the pipe was built.
    if (gone) return nullptr;
    auto e = eps.find(p->address_);
    if (e == eps.end() || e->second.generation != p->generation_) return nullptr;
    return &e->second;
  }
};

namespace {

// ports maps a location to a plugged port and loses the entry on unplug, while all keeps every
// port ever plugged.
struct Registry {
  std::map<uint32_t, UsbPort *> ports;
  std::vector<std::unique_ptr<UsbPort>> all;  // ports live as long as the process (stale nubs point here)
};
Registry &registry() {
  static auto *r = new Registry;  // outlives the USB thread at exit
  return *r;
}

// Scans every port, unplugged ones included, for the earliest deadline. Held transfers and
// transfers without a time-out contribute max.
Clock::time_point earliest() {
  std::lock_guard<std::mutex> g(UsbPort::mutex());
  Clock::time_point t = Clock::time_point::max();
  for (auto &p : registry().all)
    for (auto &e : p->eps)
      for (auto &x : e.second.pending) t = std::min(t, x.deadline);
  return t;
}

void expireDue() {
  // A remote device still holds the transfers that timed out here: they are
  // aborted there too, before their completions run (so before a caller can
  // submit again), lest the device's next data land in a dead transfer.
  std::vector<std::tuple<std::shared_ptr<UsbRemoteDevice>, uint8_t, uint8_t>> aborts;
  {
    std::lock_guard<std::mutex> g(UsbPort::mutex());
    const auto now = Clock::now();
    for (auto &p : registry().all)
      for (auto &e : p->eps) {
        auto &q = e.second.pending;
        bool remoteDue = false;
        for (auto it = q.begin(); it != q.end();) {
          // Expired transfers complete with kIOUSBTransactionTimeout and a full-length residual,
          // and leave the queue.
          if (it->deadline <= now) {
            remoteDue |= it->id != 0;
            deliver(it->completion, kIOUSBTransactionTimeout, it->length);
            it = q.erase(it);
          } else {
            ++it;
          }
        }
        // At most one abort per endpoint, however many of its remote transfers expired in this
        // pass.
        if (remoteDue && p->remote && !p->gone) aborts.emplace_back(p->remote, p->interfaceOf[e.first], e.first);
      }
  }
  // The aborts run after the mutex is released, because the remote device may call remoteDone,
  // which takes it.
  for (auto &[remote, intf, address] : aborts) remote->abort(intf, address);
}

// Connects the USB thread to the port deadlines only once, before the first transfer or plug needs
// time-outs.
void armThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    usbThread().nextDeadline = earliest;
    usbThread().expire = expireDue;
  });
}

// A time-out of 0 ms means the transfer never times out.
Clock::time_point deadlineAfter(uint32_t ms) {
  return ms ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
}

}  // namespace
}  // namespace kpi

using kpi::UsbPort;

// ------------------------------------------------------------------ pipes

OSDefineMetaClassAndStructors(IOUSBPipe, OSObject)

    void IOUSBPipe::free() {
  OSObject::free();
}

// Queues a bulk or interrupt transfer and completes it asynchronously. Whether it reached a remote
// device, the local IN queue or an OUT loopback, every accepted transfer finishes through deliver.
static IOReturn submit(IOUSBPipe *pipe, UsbPort *port, IOMemoryDescriptor *buffer, uint32_t noDataTimeout,
                       IOByteCount reqCount, IOUSBCompletion *completion, bool in) {
  if (!port || !completion || !completion->action) return kIOReturnBadArgument;
  if (pipe->GetType() != kUSBBulk && pipe->GetType() != kUSBInterrupt) return kIOReturnBadArgument;
  // A zero-length transfer needs no buffer. Otherwise the buffer must be prepared and hold
  // reqCount bytes.
  if (reqCount && (!buffer || buffer->getLength() < reqCount || !buffer->isPrepared())) return kIOReturnBadArgument;
  // Xfer.length is 32-bit, so a larger count would be cut.
  if (reqCount > 0xFFFFFFFFu) return kIOReturnBadArgument;
  kpi::armThread();
  std::unique_lock<std::mutex> l(UsbPort::mutex());
  kpi::UsbEndpointState *e = port->endpointOf(pipe);
  // A null endpoint means either an unplugged device or a pipe replaced by a configuration or
  // alternate change.
  if (!e) return port->gone ? kIOReturnNoDevice : kIOReturnNotOpen;
  kpi::Xfer x;
  x.completion = *completion;
  x.data = buffer ? reinterpret_cast<uint8_t *>(buffer->getAddress()) : nullptr;
  x.length = uint32_t(reqCount);
  x.deadline = kpi::deadlineAfter(noDataTimeout);
  IOReturn refused = kIOReturnSuccess;
  // A fault that finishes the transfer returns its refusal, or success when a completion was
  // already posted.
  if (port->fault(*e, x, &refused)) return refused;
  if (port->remote) {
    const uint8_t address = pipe->GetEndpointAddress(), intf = port->interfaceOf[address];
    const uint64_t id = x.id = port->nextId++;
    // The transfer is queued before the mutex is dropped, so remoteDone can find it even when the
    // device finishes before submit returns.
    e->pending.push_back(x);
    auto remote = port->remote;
    l.unlock();
    // Wakes the thread so it takes this transfer's deadline into account.
    kpi::usbThread().poke();
    IOReturn r = remote->submit(intf, address, in ? nullptr : x.data, x.length,
                                [port, address, id](IOReturn st, uint32_t bytes, const std::vector<uint8_t> &data) {
                                  port->remoteDone(address, id, st, bytes, data);
                                });
    if (r == kIOReturnSuccess) return r;
    // On refusal the transfer is taken back out of the queue, so the caller gets the error and no
    // completion as well.
    l.lock();
    auto &q = port->eps[address].pending;
    auto it = std::find_if(q.begin(), q.end(), [id](const kpi::Xfer &p) { return p.id == id; });
    if (it == q.end()) return kIOReturnSuccess;  // ended here meanwhile: its completion is out
    q.erase(it);
    return r;
  }
  if (in) {
    // A read waits for queued IN data. pumpIn may complete it at once if data is already waiting.
    e->pending.push_back(x);
    port->pumpIn(*e);
    kpi::usbThread().poke();
    return kIOReturnSuccess;
  }
  // A local OUT transfer always succeeds. When the spec pairs this endpoint with an IN endpoint,
  // the data is queued there and may complete a waiting read.
  auto peer = port->spec.loopback.find(pipe->GetEndpointAddress());
  if (peer != port->spec.loopback.end()) {
    kpi::UsbEndpointState &back = port->eps[peer->second];
    back.queued.emplace_back(x.data, x.data + x.length);
    port->pumpIn(back);
  }
  kpi::deliver(x.completion, kIOReturnSuccess, 0);
  return kIOReturnSuccess;
}

IOReturn IOUSBPipe::Read(IOMemoryDescriptor *buffer, uint32_t noDataTimeout, uint32_t, IOByteCount reqCount,
                         IOUSBCompletion *completion) {
  // kUSBAnyDirn pipes pass both direction checks.
  if (direction_ == kUSBOut) return kIOReturnBadArgument;
  return submit(this, port_, buffer, noDataTimeout, reqCount, completion, true);
}

IOReturn IOUSBPipe::Write(IOMemoryDescriptor *buffer, uint32_t noDataTimeout, uint32_t, IOByteCount reqCount,
                          IOUSBCompletion *completion) {
  if (direction_ == kUSBIn) return kIOReturnBadArgument;
  return submit(this, port_, buffer, noDataTimeout, reqCount, completion, false);
}

IOReturn IOUSBPipe::ControlRequest(IOUSBDevRequestDesc *r, uint32_t noDataTimeout, uint32_t completionTimeout,
                                   IOUSBCompletion *completion) {
  if (!r) return kIOReturnBadArgument;
  // The descriptor form is checked for length here and then handled by the plain-pointer overload.
  // The bytes done are copied back afterwards.
  if (r->wLength && (!r->pData || r->pData->getLength() < r->wLength)) return kIOReturnBadArgument;
  IOUSBDevRequest plain{r->bmRequestType,
                        r->bRequest,
                        r->wValue,
                        r->wIndex,
                        r->wLength,
                        r->pData ? reinterpret_cast<void *>(r->pData->getAddress()) : nullptr,
                        0};
  IOReturn ret = ControlRequest(&plain, noDataTimeout, completionTimeout, completion);
  r->wLenDone = plain.wLenDone;
  return ret;
}

// Serves control requests either synchronously or through a completion. The request itself is
// answered before this returns in either case, and the timeouts matter only to a remote device.
IOReturn IOUSBPipe::ControlRequest(IOUSBDevRequest *r, uint32_t noDataTimeout, uint32_t, IOUSBCompletion *completion) {
  if (!port_ || !r || type_ != kUSBControl) return kIOReturnBadArgument;
  if (r->wLength && !r->pData) return kIOReturnBadArgument;
  kpi::armThread();
  std::unique_lock<std::mutex> l(UsbPort::mutex());
  // Pipe zero has no endpoint entry, so only other control pipes are checked for staleness.
  if (address_ != 0 && !port_->endpointOf(this)) return port_->gone ? kIOReturnNoDevice : kIOReturnNotOpen;
  uint32_t done = 0;
  // Only IN requests give a buffer to receive data, so the local model never writes into an OUT
  // request's data.
  uint8_t *in = (r->bmRequestType & 0x80) ? static_cast<uint8_t *>(r->pData) : nullptr;
  IOReturn status;
  if (port_->remote) {
    if (port_->gone) return kIOReturnNoDevice;
    port_->logRequest(r->bmRequestType, r->bRequest, r->wValue, r->wIndex, r->wLength);
    auto remote = port_->remote;
    // -1 marks the default pipe, which belongs to no interface.
    const int intf = address_ == 0 ? -1 : port_->interfaceOf[address_];
    l.unlock();
    status = remote->control(intf, address_, r->bmRequestType, r->bRequest, r->wValue, r->wIndex, r->wLength,
                             in ? in : static_cast<uint8_t *>(r->pData), &done, noDataTimeout);
    // A remote device cannot report more than wLength.
    done = std::min<uint32_t>(done, r->wLength);
  } else {
    status = port_->request(r->bmRequestType, r->bRequest, r->wValue, r->wIndex, r->wLength, in, &done);
  }
  // A successful OUT request moved its whole data stage. For example, wLength 8 gives wLenDone 8.
  if (!(r->bmRequestType & 0x80) && status == kIOReturnSuccess) done = r->wLength;
  r->wLenDone = done;
  if (!completion) return status;
  // An unplugged device gets no completion. The caller sees kIOReturnNoDevice directly.
  if (status == kIOReturnNoDevice) return status;
  kpi::deliver(*completion, status, r->wLength - done);
  return kIOReturnSuccess;
}

IOReturn IOUSBPipe::Abort() {
  if (!port_) return kIOReturnNotOpen;
  std::unique_lock<std::mutex> l(UsbPort::mutex());
  kpi::UsbEndpointState *e = port_->endpointOf(this);
  // Aborting pipe zero succeeds without doing anything when it has no endpoint entry.
  if (!e) return address_ == 0 ? kIOReturnSuccess : port_->gone ? kIOReturnNoDevice : kIOReturnNotOpen;
  port_->endAll(*e, kIOReturnAborted);
  if (auto remote = port_->remote) {
    const uint8_t intf = port_->interfaceOf[address_];
    l.unlock();
    // Local transfers end first. Then the device drops its copies, without the mutex because it
    // may call back.
    remote->abort(intf, address_);
  }
  return kIOReturnSuccess;
}

IOReturn IOUSBPipe::ClearPipeStall(bool withDeviceRequest) {
  if (!port_) return kIOReturnNotOpen;
  std::unique_lock<std::mutex> l(UsbPort::mutex());
  // Pipe zero never halts here. Clearing it only reports whether the device is still present.
  if (address_ == 0) return port_->gone ? kIOReturnNoDevice : kIOReturnSuccess;
  kpi::UsbEndpointState *e = port_->endpointOf(this);
  if (!e) return port_->gone ? kIOReturnNoDevice : kIOReturnNotOpen;
  port_->endAll(*e, kIOReturnAborted);
  // Pending transfers are aborted before the halt is cleared, so nothing queued while halted
  // survives into the cleared state.
  e->halted = false;
  if (auto remote = port_->remote) {
    // The device's side aborts, clears its halt and sends the request.
    const uint8_t intf = port_->interfaceOf[address_];
    l.unlock();
    return remote->clearHalt(intf, address_);
  }
  if (withDeviceRequest) {
    uint32_t done;
    // A local device gets CLEAR_FEATURE(ENDPOINT_HALT), which is logged and re-checks the
    // endpoint.
    IOReturn r = port_->request(0x02, 1, 0, address_, 0, nullptr, &done);
    if (r != kIOReturnSuccess) return r;
  }
  return kIOReturnSuccess;
}

// ------------------------------------------------------------- interfaces

OSDefineMetaClassAndStructors(IOUSBInterface, IOService)

    void IOUSBInterface::free() {
  OSSafeReleaseNULL(pipes_);
  IOService::free();
}

IOReturn IOUSBInterface::SetAlternateInterface(IOService *forClient, uint16_t alternateSetting) {
  if (!port_) return kIOReturnNotOpen;
  // Only a client holding the interface open may switch settings.
  if (!isOpen(forClient)) return kIOReturnNotOpen;
  std::unique_lock<std::mutex> l(UsbPort::mutex());
  if (port_->gone) return kIOReturnNoDevice;
  const std::vector<uint8_t> *c = port_->configByValue(port_->config);
  // An alternate that has no interface descriptor in the running configuration is refused before
  // anything is logged or sent.
  if (!c || alternateSetting > 0xFF || !kpi::endpointsOf(*c, number_, uint8_t(alternateSetting), nullptr))
    return kIOReturnBadArgument;
  // Logged as SET_INTERFACE with the interface as recipient, even if the device then refuses it.
  port_->logRequest(0x01, 11, alternateSetting, number_, 0);
  if (auto remote = port_->remote) {
    l.unlock();
    IOReturn r = remote->setAlternate(number_, uint8_t(alternateSetting));
    if (r != kIOReturnSuccess) return r;
    l.lock();
    // The device may have been unplugged while the mutex was dropped, so pipes are rebuilt only if
    // it is still present.
    if (port_->gone) return kIOReturnNoDevice;
  }
  port_->buildPipes(this, uint8_t(alternateSetting));
  return kIOReturnSuccess;
}

IOUSBPipe *IOUSBInterface::FindNextPipe(IOUSBPipe *current, IOUSBFindEndpointRequest *request) {
  std::lock_guard<std::mutex> g(UsbPort::mutex());
  if (!pipes_ || !request) return nullptr;
  unsigned i = 0;
  // When current is not in the array, i ends past the end and nothing is returned.
  if (current) {
    while (i < pipes_->getCount() && pipes_->getObject(i) != current) ++i;
    ++i;
  }
  for (; i < pipes_->getCount(); ++i) {
    auto *p = static_cast<IOUSBPipe *>(pipes_->getObject(i));
    if (request->type != kUSBAnyType && request->type != p->GetType()) continue;
    if (request->direction != kUSBAnyDirn && request->direction != p->GetDirection()) continue;
    return p;
  }
  return nullptr;
}

// ----------------------------------------------------------------- device

OSDefineMetaClassAndStructors(IOUSBDevice, IOService)

    namespace {
  uint16_t word(const std::vector<uint8_t> &d, size_t at) { return uint16_t(d[at] | d[at + 1] << 8); }
}  // namespace

uint16_t IOUSBDevice::GetVendorID() const { return word(port_->spec.deviceDescriptor, 8); }
uint16_t IOUSBDevice::GetProductID() const { return word(port_->spec.deviceDescriptor, 10); }
uint8_t IOUSBDevice::GetSpeed() const { return port_->spec.speed; }
uint16_t IOUSBDevice::GetAddress() const { return port_->spec.address; }
uint8_t IOUSBDevice::GetNumConfigurations() const { return port_->spec.deviceDescriptor[17]; }

IOReturn IOUSBDevice::DeviceRequest(IOUSBDevRequest *request, uint32_t noDataTimeout, uint32_t completionTimeout,
                                    IOUSBCompletion *completion) {
  return pipeZero_->ControlRequest(request, noDataTimeout, completionTimeout, completion);
}

// Returns a private copy zero-padded to at least 9 bytes and to wTotalLength. A short descriptor
// can therefore be read as a full header and full block.
const IOUSBConfigurationDescriptor *IOUSBDevice::GetFullConfigurationDescriptor(uint8_t configIndex) {
  std::lock_guard<std::mutex> g(UsbPort::mutex());
  if (port_->gone || configIndex >= port_->spec.configurations.size()) return nullptr;
  std::vector<uint8_t> block = port_->spec.configurations[configIndex];
  if (block.empty()) return nullptr;
  // For example, an 18-byte block whose wTotalLength says 25 is padded with 7 zero bytes.
  size_t total = block.size() >= 4 ? size_t(block[2] | block[3] << 8) : 0;
  block.resize(std::max({block.size(), total, size_t(9)}), 0);
  // Each call adds a new block, and none is freed while the port lives.
  port_->padded.push_back(std::move(block));
  return reinterpret_cast<const IOUSBConfigurationDescriptor *>(port_->padded.back().data());
}

// Changes configuration in three steps: check and commit under the mutex, tear down the old
// interfaces unlocked, then build one interface per interface number of the new configuration.
IOReturn IOUSBDevice::SetConfiguration(IOService *forClient, uint8_t configValue, bool) {
  if (!isOpen(forClient)) return kIOReturnNotOpen;
  std::vector<IOUSBInterface *> old;
  {
    std::unique_lock<std::mutex> g(UsbPort::mutex());
    if (port_->gone) return kIOReturnNoDevice;
    // Value 0 unconfigures and needs no matching descriptor.
    if (configValue && !port_->configByValue(configValue)) return kIOReturnBadArgument;
    // Any open interface blocks the change, so clients must close their interfaces first.
    for (IOUSBInterface *i : port_->interfaces)
      if (i->isOpen()) return kIOReturnExclusiveAccess;
    port_->logRequest(0x00, 9, configValue, 0, 0);
    if (auto remote = port_->remote) {
      g.unlock();
      IOReturn r = remote->setConfiguration(configValue);
      if (r != kIOReturnSuccess) return r;
      g.lock();
      if (port_->gone) return kIOReturnNoDevice;
    }
    // Every endpoint is aborted and gets a new generation, so all pipes of the old configuration
    // go stale.
    for (auto &e : port_->eps) {
      port_->endAll(e.second, kIOReturnAborted);
      e.second.generation++;
      e.second.queued.clear();
    }
    old.swap(port_->interfaces);
    port_->config = configValue;
  }
  // terminate and release run without the mutex, because they may call back into this code.
  for (IOUSBInterface *i : old) {
    i->terminate();
    i->release();
  }
  if (!configValue) return kIOReturnSuccess;
  std::vector<uint8_t> numbers;
  {
    std::lock_guard<std::mutex> g(UsbPort::mutex());
    // This lookup cannot fail: the value was checked above, and a port's spec does not change
    // after plug.
    kpi::walk(*port_->configByValue(configValue), [&](const uint8_t *d, size_t len) {
      // Alternate settings repeat an interface number, and each number gets only one interface.
      if (d[1] == 4 && len >= 9 && std::find(numbers.begin(), numbers.end(), d[2]) == numbers.end())
        numbers.push_back(d[2]);
      return true;
    });
  }
  for (uint8_t n : numbers) {
    auto *intf = new IOUSBInterface;
    intf->init(nullptr);
    intf->port_ = port_;
    intf->number_ = n;
    intf->setProperty("bInterfaceNumber", n, 8);
    intf->attach(this);
    // Each interface starts at alternate 0. Its pipes are built under the mutex after it is
    // attached and started.
    intf->start(this);
    std::lock_guard<std::mutex> g(UsbPort::mutex());
    port_->buildPipes(intf, 0);
    port_->interfaces.push_back(intf);
  }
  return kIOReturnSuccess;
}

// Walks interfaces in creation order. A current interface that is not found, or is the last, ends
// the walk with null.
IOUSBInterface *IOUSBDevice::FindNextInterface(IOUSBInterface *current, IOUSBFindInterfaceRequest *) {
  std::lock_guard<std::mutex> g(UsbPort::mutex());
  auto &v = port_->interfaces;
  if (!current) return v.empty() ? nullptr : v.front();
  auto it = std::find(v.begin(), v.end(), current);
  if (it == v.end() || ++it == v.end()) return nullptr;
  return *it;
}

bool IOUSBDevice::terminate(IOOptionBits options) {
  std::vector<IOUSBInterface *> old;
  std::shared_ptr<kpi::UsbRemoteDevice> remote;
  {
    std::lock_guard<std::mutex> g(UsbPort::mutex());
    if (port_) {
      // The remote device is released only by the first terminate, so it is not released twice.
      if (!port_->gone) remote = port_->remote;
      port_->gone = true;
      // Pending transfers end with kIOReturnNoDevice. Later submits fail because gone is set.
      for (auto &e : port_->eps) port_->endAll(e.second, kIOReturnNoDevice);
      old.swap(port_->interfaces);
    }
  }
  if (remote) remote->release();
  bool r = IOService::terminate(options);
  // The interfaces' references are dropped only after the service terminate, which may still reach
  // them as children.
  for (IOUSBInterface *i : old) i->release();
  return r;
}

void IOUSBDevice::free() {
  OSSafeReleaseNULL(pipeZero_);
  IOService::free();
}

// ------------------------------------------------------------------- host

namespace kpi {

namespace {
// The host controller: the provider of every device nub.
IOService *usbHost() {
  // The host controller is built once, under the registry root, and every nub is attached to it.
  static IOService *host = [] {
    auto *h = new IOService;
    h->init(nullptr);
    h->setName("IOUSBHostController");
    h->attachToParent(IORegistryEntry::getRegistryRoot(), gIOServicePlane);
    h->start(nullptr);
    return h;
  }();
  return host;
}
}  // namespace

namespace {
bool plug(const UsbDeviceSpec &spec, std::shared_ptr<UsbRemoteDevice> remote) {
  // A device descriptor is exactly 18 bytes, and the nub reads offsets up to 17 from it.
  if (spec.deviceDescriptor.size() != 18) return false;
  armThread();
  auto port = std::make_unique<UsbPort>();
  port->spec = spec;
  port->remote = std::move(remote);
  IOUSBDevice *nub = UsbPort::makeNub(port.get());
  nub->setName("IOUSBDevice");
  nub->setProperty("idVendor", word(spec.deviceDescriptor, 8), 16);
  nub->setProperty("idProduct", word(spec.deviceDescriptor, 10), 16);
  nub->setProperty("locationID", spec.location, 32);
  port->nub = nub;
  {
    std::lock_guard<std::mutex> g(UsbPort::mutex());
    // A location already in use is refused. The new nub is released and the port, still owned by
    // the unique_ptr, is destroyed.
    if (registry().ports.count(spec.location)) {
      nub->release();
      return false;
    }
    registry().ports[spec.location] = port.get();
    registry().all.push_back(std::move(port));
  }
  // Attach, start and registration happen without the mutex, because they may call back into the
  // nub.
  nub->attach(usbHost());
  nub->start(usbHost());
  nub->registerService();
  return true;
}
}  // namespace

bool hostUsbPlug(const UsbDeviceSpec &spec) { return plug(spec, nullptr); }

// A null remote device is refused before anything is built.
bool hostUsbPlugRemote(const UsbDeviceSpec &spec, std::shared_ptr<UsbRemoteDevice> remote) {
  return remote && plug(spec, std::move(remote));
}

bool hostUsbUnplug(uint32_t location) {
  IOUSBDevice *nub = nullptr;
  {
    std::lock_guard<std::mutex> g(UsbPort::mutex());
    auto it = registry().ports.find(location);
    if (it == registry().ports.end()) return false;
    nub = it->second->nub;
    // Only the lookup entry is removed. The port itself stays in registry().all for stale pipes.
    registry().ports.erase(it);
  }
  // The release drops the reference held since plug.
  nub->terminate();
  nub->release();
  return true;
}

// Locations are collected first, because hostUsbUnplug takes the mutex itself.
void hostUsbUnplugAll() {
  std::vector<uint32_t> locations;
  {
    std::lock_guard<std::mutex> g(UsbPort::mutex());
    for (auto &p : registry().ports) locations.push_back(p.first);
  }
  for (uint32_t l : locations) hostUsbUnplug(l);
}

namespace {
UsbPort *portAt(uint32_t location) {
  auto it = registry().ports.find(location);
  return it == registry().ports.end() ? nullptr : it->second;
}
}  // namespace

bool hostUsbInject(uint32_t location, uint8_t endpoint, UsbFault fault, unsigned count) {
  std::lock_guard<std::mutex> g(UsbPort::mutex());
  UsbPort *p = portAt(location);
  if (!p) return false;
  // eps[] creates the endpoint if needed, so faults can be set before any pipe exists. A count of
  // 0 adds nothing.
  for (unsigned i = 0; i < count; ++i) p->eps[endpoint].faults.push_back(fault);
  return true;
}

bool hostUsbQueueIn(uint32_t location, uint8_t endpoint, const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> g(UsbPort::mutex());
  UsbPort *p = portAt(location);
  // Only IN endpoints (bit 7 set) of a local device accept queued data.
  if (!p || p->remote || !(endpoint & 0x80)) return false;  // a remote device sends its own data
  UsbEndpointState &e = p->eps[endpoint];
  e.queued.push_back(bytes);
  p->pumpIn(e);
  return true;
}

IOUSBDevice *hostUsbDevice(uint32_t location) {
  std::lock_guard<std::mutex> g(UsbPort::mutex());
  UsbPort *p = portAt(location);
  return p ? p->nub : nullptr;
}

std::vector<std::string> hostUsbRequestLog(uint32_t location) {
  std::lock_guard<std::mutex> g(UsbPort::mutex());
  UsbPort *p = portAt(location);
  return p ? p->log : std::vector<std::string>{};
}

// Counts transfers still waiting, held ones included.
size_t hostUsbPending(uint32_t location, uint8_t endpoint) {
  std::lock_guard<std::mutex> g(UsbPort::mutex());
  UsbPort *p = portAt(location);
  if (!p) return 0;
  auto e = p->eps.find(endpoint);
  return e == p->eps.end() ? 0 : e->second.pending.size();
}

}  // namespace kpi
