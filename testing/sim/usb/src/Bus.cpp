// The bus: one thread serves every connected process; models and tests
// change the bus under one recursive lock. Replies to a request always go
// out before the completions it causes, so a caller that got "aborted" back
// has its completion already queued.
#include <qv/testing/sim/usb/Bus.h>

#include "qv/platform/iokit/iokit.h"
#include "qv/platform/iokit/usbdesc.h"
#include "qv/platform/iokit/usbsim_wire.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>

namespace qv::usbsim {

namespace wire = qv::usbsim::wire;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDriver = -2;  // owner client of an interface held by a driver

// Identifies who holds a device or interface: the connection id plus the token the client puts in
// each frame header. Two values match only when both parts match, so one connection using two
// tokens counts as two owners. A client of -1 means nobody holds it.
struct Owner {
  int client = -1;
  uint64_t token = 0;
  bool operator==(const Owner &o) const { return client == o.client && token == o.token; }
  bool none() const { return client == -1; }
};

// One queued bulk or interrupt transfer. The id comes back in the completion's d field so the
// client can match it. For OUT, length equals the payload size, because Submit refuses anything
// else.
struct Xfer {
  int client;
  uint32_t id;
  uint32_t length;
  bool in;
  std::vector<uint8_t> data;  // OUT: the bytes to send; IN: the bytes received
  size_t moved = 0;           // OUT bytes accepted
};

// The type is the low two bits of bmAttributes. While halted is set, the pumps end every pending
// transfer as stalled. Pending transfers are served strictly from the front, in the order they
// were submitted.
struct Endpoint {
  uint8_t intf = 0;
  uint8_t type = 2;
  uint16_t maxPacket = 0;
  bool halted = false;
  std::deque<std::vector<uint8_t>> packets;  // IN data waiting for the host
  std::deque<Xfer> pending;
};

// One plug location, kept in the map after unplug, so driverHeld, abortsLost and reenumerations
// outlast detach and attach. Each attach gets a new nonzero instance, which clients use as the
// device id. An interface missing from alts runs alternate 0.
struct Port {
  uint32_t location = 0;
  std::shared_ptr<Device> model;
  uint64_t instance = 0;  // 0 while unplugged
  uint8_t config = 0;
  std::map<uint8_t, uint8_t> alts;
  Owner deviceOwner;
  std::map<uint8_t, Owner> claims;
  std::set<uint8_t> driverHeld;
  bool abortsLost = false;  // pipe aborts leave transfers pending
  std::map<uint8_t, Endpoint> eps;
  unsigned reenumerations = 0;
};

// Made by Device::after. The instance ties the timer to one attach: if the device is unplugged or
// re-attached before it is due, byInstance fails and the loop drops the timer without running it.
struct Timer {
  Clock::time_point when;
  uint64_t instance;
  std::function<void()> fn;
};

// A control reply held back by the model.
struct Deferred {
  // The reply header already carries its final status (success or stall). The payload is the IN
  // data to send with it.
  Clock::time_point when;
  uint64_t instance;
  int client;
  wire::Header reply;
  std::vector<uint8_t> payload;
};

}  // namespace

// All bus state is guarded by one recursive mutex. Model hooks run with it held and may call
// Device methods that lock it again on the same thread.
struct Bus::Impl {
  mutable std::recursive_mutex mutex;
  int listenFd = -1;
  // An eventfd the loop polls, so that stop requests and new timers cut a blocking poll short.
  int wakeFd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  // Client ids come from nextClient, which only grows, so an id is never reused after dropClient.
  std::map<int, int> clients;  // id -> fd
  int nextClient = 1;
  uint64_t nextInstance = 1;
  std::map<uint32_t, Port> ports;  // by location
  std::vector<Timer> timers;
  std::vector<Deferred> deferred;

  // Adds 1 to the eventfd counter, making it readable. The loop's poll then returns and drains it.
  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  // Linear search. Unplugged ports hold instance 0 and ids start at 1, so 0 never matches.
  Port *byInstance(uint64_t id) {
    for (auto &p : ports)
      if (p.second.instance && p.second.instance == id) return &p.second;
    return nullptr;
  }

  // Only attached ports count. If the same model is attached at two locations, the lowest location
  // wins because the map is ordered.
  Port *byModel(const Device *d) {
    for (auto &p : ports)
      if (p.second.instance && p.second.model.get() == d) return &p.second;
    return nullptr;
  }

  // Frames for an unknown client id, such as one already dropped, are silently discarded. When a
  // write fails, shutdown makes the socket read EOF, so the loop removes the client later rather
  // than this call changing the clients map.
  void send(int client, const wire::Header &h, const std::vector<uint8_t> &payload = {}) {
    auto it = clients.find(client);
    if (it == clients.end()) return;
    if (!wire::sendFrame(it->second, h, payload.data(), payload.size())) {
      // A dead client is dropped by the loop when its socket reads EOF.
      ::shutdown(it->second, SHUT_RDWR);
    }
  }

  // A completion frame: a carries the byte count, d the transfer id, and any IN bytes travel as
  // the payload.
  void complete(Xfer &x, IOReturn status, uint32_t bytes, const std::vector<uint8_t> &in = {}) {
    wire::Header h;
    h.op = static_cast<uint32_t>(wire::Op::Complete);
    h.status = status;
    h.a = bytes;
    h.d = x.id;
    send(x.client, h, in);
  }

  // Ends every pending transfer with the bytes moved so far (IN data that
  // arrived goes with it).
  void completeAll(Endpoint &e, IOReturn status) {
    // For example, an OUT transfer of 100 bytes with 64 accepted completes with status aborted and
    // a count of 64. An IN transfer reports however many bytes it had gathered.
    while (!e.pending.empty()) {
      Xfer x = std::move(e.pending.front());
      e.pending.pop_front();
      if (x.in)
        complete(x, status, static_cast<uint32_t>(x.data.size()), x.data);
      else
        complete(x, status, static_cast<uint32_t>(x.moved));
    }
  }

  // The endpoints of the running configuration and settings.
  void rebuild(Port &p) {
    // Every transfer on the old endpoints ends aborted, and queued IN packets are dropped with the
    // map. New endpoints start unhalted. Endpoint 0 never appears in the map.
    for (auto &e : p.eps) completeAll(e.second, kIOReturnAborted);
    p.eps.clear();
    if (p.config == 0) return;
    const DeviceSpec &s = p.model->spec();
    // Uses the first valid descriptor whose value equals the running config. Within it, each
    // interface contributes only the endpoints of the alternate selected in alts (0 if absent).
    for (size_t i = 0;; ++i) {
      std::vector<uint8_t> bytes = s.configDescriptor(i);
      if (bytes.empty()) break;
      usbdesc::Config c = usbdesc::parseConfig(bytes.data(), bytes.size());
      if (!c.valid || c.value != p.config) continue;
      for (auto &a : c.alts) {
        auto alt = p.alts.find(a.number);
        if ((alt == p.alts.end() ? 0 : alt->second) != a.alternate) continue;
        for (auto &e : a.endpoints) {
          Endpoint &ep = p.eps[e.address];
          ep.intf = a.number;
          ep.type = e.attributes & 3;
          ep.maxPacket = e.maxPacket;
        }
      }
      break;
    }
  }

  // Does the running configuration have this interface (and setting)?
  bool hasAlt(const Port &p, uint8_t intf, int alt) {
    // An alt of -1 accepts any alternate of the interface. Only the first valid descriptor with
    // the running config's value is examined. Running out of descriptors gives false.
    const DeviceSpec &s = p.model->spec();
    for (size_t i = 0;; ++i) {
      std::vector<uint8_t> bytes = s.configDescriptor(i);
      if (bytes.empty()) return false;
      usbdesc::Config c = usbdesc::parseConfig(bytes.data(), bytes.size());
      if (!c.valid || c.value != p.config) continue;
      for (auto &a : c.alts)
        if (a.number == intf && (alt < 0 || a.alternate == alt)) return true;
      return false;
    }
  }

  // A new instance makes every id clients held for the previous attach answer NoDevice. The port
  // starts in the first configuration unless startUnconfigured is set, and an unparsable first
  // descriptor leaves it unconfigured (0). The model learns its bus and location before onAttach,
  // so the hook can already queue data.
  void attach(Port &p) {
    p.instance = nextInstance++;
    p.alts.clear();
    p.claims.clear();
    p.deviceOwner = Owner{};
    const DeviceSpec &s = p.model->spec();
    p.config = 0;
    if (!s.startUnconfigured) {
      std::vector<uint8_t> bytes = s.configDescriptor(0);
      usbdesc::Config c = usbdesc::parseConfig(bytes.data(), bytes.size());
      p.config = c.valid ? c.value : 0;
    }
    rebuild(p);
    p.model->m_bus = owner;
    p.model->m_location = p.location;
    p.model->onAttach();
  }

  void detach(Port &p) {
    // Held-back control replies for this attach go out now with NoDevice instead of their own
    // status. Transfers then complete with NoDevice. Config and alts are left as they are until
    // attach resets them.
    for (auto it = deferred.begin(); it != deferred.end();) {
      if (it->instance != p.instance) {
        ++it;
        continue;
      }
      it->reply.status = kIOReturnNoDevice;
      send(it->client, it->reply);
      it = deferred.erase(it);
    }
    for (auto &e : p.eps) completeAll(e.second, kIOReturnNoDevice);
    p.eps.clear();
    p.instance = 0;
    p.claims.clear();
    p.deviceOwner = Owner{};
    // The model's bus pointer is cleared only if it still records this location, so a model
    // re-attached at another location keeps its bus.
    if (p.model->m_location == p.location) p.model->m_bus = nullptr;
  }

  // Hands IN packets to waiting transfers.
  void pumpIn(Endpoint &e) {
    while (!e.pending.empty()) {
      if (e.halted) {
        completeAll(e, kIOUSBPipeStalled);
        return;
      }
      if (e.packets.empty()) return;
      Xfer &x = e.pending.front();
      std::vector<uint8_t> pkt = std::move(e.packets.front());
      e.packets.pop_front();
      size_t room = x.length - x.data.size();
      bool overrun = pkt.size() > room;
      x.data.insert(x.data.end(), pkt.begin(), pkt.begin() + static_cast<long>(std::min(room, pkt.size())));
      if (overrun || pkt.size() < e.maxPacket || x.data.size() == x.length) {
        Xfer done = std::move(x);
        e.pending.pop_front();
        complete(done, overrun ? kIOReturnOverrun : kIOReturnSuccess,
                 static_cast<uint32_t>(done.data.size()), done.data);
      }
    }
  }

  // Offers OUT data to the model. The model may change the bus from its
  // hook (leave it, queue data), so the endpoint is looked up afresh after
  // every call.
  void pumpOut(Port &p, uint8_t address) {
    for (;;) {
      auto it = p.eps.find(address);
      if (!p.instance || it == p.eps.end() || it->second.pending.empty()) return;
      Endpoint &e = it->second;
      if (e.halted) {
        completeAll(e, kIOUSBPipeStalled);
        return;
      }
      // These identify the transfer, because the hook may rebuild or detach the port and leave e
      // dangling. After the call they show whether the same transfer is still at the front.
      const uint64_t instance = p.instance;
      const uint32_t id = e.pending.front().id;
      const int client = e.pending.front().client;
      std::vector<uint8_t> offered(e.pending.front().data.begin() +
                                       static_cast<long>(e.pending.front().moved),
                                   e.pending.front().data.end());
      OutResult r = p.model->onBulkOut(address, offered.data(), offered.size());
      it = p.eps.find(address);
      if (p.instance != instance || it == p.eps.end() || it->second.pending.empty() ||
          it->second.pending.front().id != id || it->second.pending.front().client != client)
        return;  // the transfer was ended from inside the hook
      Endpoint &now = it->second;
      Xfer &x = now.pending.front();
      // Acceptance is capped at what was offered, so a model reporting more cannot push moved past
      // the data size.
      x.moved += std::min(r.accepted, offered.size());
      if (r.action == OutAction::Stall) {
        now.halted = true;
        continue;  // completes everything pending as stalled
      }
      if (x.moved < x.data.size()) return;  // held (NAK): stays pending
      Xfer done = std::move(x);
      now.pending.pop_front();
      complete(done, kIOReturnSuccess, static_cast<uint32_t>(done.moved));
      if (r.action == OutAction::Hold) return;
    }
  }

  // Bit 7 of the address selects direction: 0x81 is IN, 0x01 is OUT. Unknown addresses do nothing.
  void pump(Port &p, uint8_t address) {
    auto it = p.eps.find(address);
    if (it == p.eps.end()) return;
    if (address & 0x80)
      pumpIn(it->second);
    else
      pumpOut(p, address);
  }

  void abortEndpoint(Endpoint &e) { completeAll(e, kIOReturnAborted); }

  // Besides closing the socket, this frees device ownership and every interface claim held by the
  // client, and discards its pending transfers without completions. Deferred replies addressed to
  // it stay queued, and send skips them.
  void dropClient(int client) {
    auto it = clients.find(client);
    if (it == clients.end()) return;
    ::close(it->second);
    clients.erase(it);
    for (auto &pp : ports) {
      Port &p = pp.second;
      if (p.deviceOwner.client == client) p.deviceOwner = Owner{};
      for (auto c = p.claims.begin(); c != p.claims.end();)
        c = c->second.client == client ? p.claims.erase(c) : std::next(c);
      for (auto &e : p.eps) {
        auto &q = e.second.pending;
        q.erase(std::remove_if(q.begin(), q.end(), [&](const Xfer &x) { return x.client == client; }),
                q.end());
      }
    }
  }

  // Records every control request that reaches the device, including those synthesised for
  // SetConfig, SetAlt and ClearHalt.
  void logControl(Port &p, const Setup &s) { p.model->m_controlLog.push_back(s); }

  ControlReply standard(Port &p, const Setup &s, const std::vector<uint8_t> &out, IOReturn &status);
  void handle(int client, wire::Frame &f);
  void loop();

  Bus *owner = nullptr;
};

// Serves standard requests from the port state and spec; any request it does not know stalls. The
// recipient is the low five bits of bmRequestType, and 2 means an endpoint, whose address is in
// wIndex. A refusal that is not a stall is reported through status.
ControlReply Bus::Impl::standard(Port &p, const Setup &s, const std::vector<uint8_t> &out,
                                 IOReturn &status) {
  (void)out;
  const DeviceSpec &spec = p.model->spec();
  const uint8_t recipient = s.bmRequestType & 0x1F;
  switch (s.bRequest) {
    case 0:  // GET_STATUS
      if (recipient == 2) {
        auto e = p.eps.find(static_cast<uint8_t>(s.wIndex));
        if (e == p.eps.end()) return ControlReply::stalled();
        return ControlReply::ok({static_cast<uint8_t>(e->second.halted ? 1 : 0), 0});
      }
      return ControlReply::ok({0, 0});
    case 1:  // CLEAR_FEATURE
    case 3:  // SET_FEATURE
      // Feature selector 0 is ENDPOINT_HALT. Setting it does not end pending transfers; they stall
      // at the next pump. Clearing it only unhalts the endpoint and tells the model.
      if (recipient == 2 && s.wValue == 0) {
        auto e = p.eps.find(static_cast<uint8_t>(s.wIndex));
        if (e == p.eps.end()) return ControlReply::stalled();
        e->second.halted = s.bRequest == 3;
        if (s.bRequest == 1) p.model->onHaltCleared(static_cast<uint8_t>(s.wIndex));
        return ControlReply::ok();
      }
      return ControlReply::stalled();
    case 6: {  // GET_DESCRIPTOR
      // The high byte of wValue is the descriptor type and the low byte the index. For example,
      // 0x0200 asks for configuration 0. String index 0 returns the language list.
      const uint8_t type = s.wValue >> 8, index = s.wValue & 0xFF;
      if (type == 1) return ControlReply::ok(spec.deviceDescriptor());
      if (type == 2) {
        auto d = spec.configDescriptor(index);
        return d.empty() ? ControlReply::stalled() : ControlReply::ok(d);
      }
      if (type == 3) {
        auto d = spec.stringDescriptor(index);
        return d ? ControlReply::ok(*d) : ControlReply::stalled();
      }
      return ControlReply::stalled();
    }
    case 8:  // GET_CONFIGURATION
      return ControlReply::ok({p.config});
    case 9: {  // SET_CONFIGURATION
      const uint8_t value = static_cast<uint8_t>(s.wValue);
      // Value 0 (unconfigure) is always accepted. Other values must match a valid descriptor.
      if (value != 0) {
        bool found = false;
        for (size_t i = 0; !found; ++i) {
          auto bytes = spec.configDescriptor(i);
          if (bytes.empty()) break;
          auto c = usbdesc::parseConfig(bytes.data(), bytes.size());
          found = c.valid && c.value == value;
        }
        if (!found) return ControlReply::stalled();
      }
      // Any live claim refuses the change with ExclusiveAccess rather than a stall. Otherwise alts
      // reset to 0 and rebuild aborts every transfer, even when the value is unchanged.
      for (auto &c : p.claims)
        if (!c.second.none()) {
          status = kIOReturnExclusiveAccess;
          return ControlReply::ok();
        }
      p.config = value;
      p.alts.clear();
      rebuild(p);
      return ControlReply::ok();
    }
    case 10: {  // GET_INTERFACE
      // Also stalls when the interface is not in the running configuration, including while
      // unconfigured.
      if (spec.stallGetInterface || !hasAlt(p, static_cast<uint8_t>(s.wIndex), -1))
        return ControlReply::stalled();
      auto a = p.alts.find(static_cast<uint8_t>(s.wIndex));
      return ControlReply::ok({a == p.alts.end() ? uint8_t{0} : a->second});
    }
    case 11: {  // SET_INTERFACE
      const uint8_t intf = static_cast<uint8_t>(s.wIndex), alt = static_cast<uint8_t>(s.wValue);
      // A switch rebuilds every endpoint, so transfers on all interfaces abort, not only this one.
      // The model hears of the change after the new endpoints exist.
      if (!hasAlt(p, intf, alt)) return ControlReply::stalled();
      p.alts[intf] = alt;
      rebuild(p);
      p.model->onAlternate(intf, alt);
      return ControlReply::ok();
    }
  }
  return ControlReply::stalled();
}

// Decodes one request frame and answers it. Every reply echoes the op and seq so the client can
// pair it with its request. Requests that queue work always reply before pumping, so a completion
// never precedes its accept.
void Bus::Impl::handle(int client, wire::Frame &f) {
  wire::Header r;
  r.op = f.h.op;
  r.seq = f.h.seq;
  std::vector<uint8_t> payload;
  const Owner who{client, f.h.owner};
  const auto op = static_cast<wire::Op>(f.h.op);
  Port *p = nullptr;

  auto reply = [&](IOReturn status) {
    r.status = status;
    send(client, r, payload);
  };

  // Needs no device id; lists only attached ports. The configuration loop stops at the first empty
  // descriptor past the declared count, giving one entry per declared configuration, or a single
  // raw descriptor when only rawConfig is set.
  if (op == wire::Op::Enumerate) {
    std::vector<wire::DeviceRecord> list;
    for (auto &pp : ports) {
      Port &q = pp.second;
      if (!q.instance) continue;
      wire::DeviceRecord d;
      d.id = q.instance;
      d.location = q.location;
      d.currentConfig = q.config;
      d.deviceDescriptor = q.model->spec().deviceDescriptor();
      for (size_t i = 0;; ++i) {
        auto c = q.model->spec().configDescriptor(i);
        if (c.empty() && (i >= q.model->spec().configurations.size())) break;
        d.configurations.push_back(std::move(c));
      }
      list.push_back(std::move(d));
    }
    payload = wire::encodeDevices(list);
    return reply(kIOReturnSuccess);
  }

  // Every other op names a device by instance id in dev. An id from before a re-attach gets
  // NoDevice.
  p = byInstance(f.h.dev);
  if (!p) return reply(kIOReturnNoDevice);
  const uint8_t intf = static_cast<uint8_t>(f.h.a);
  auto holds = [&](uint8_t n) {
    auto c = p->claims.find(n);
    return c != p->claims.end() && c->second == who;
  };

  switch (op) {
    case wire::Op::State:
      r.a = p->config;
      return reply(kIOReturnSuccess);
    case wire::Op::OpenDevice:
      // A second open by the same owner succeeds; any other owner gets ExclusiveAccess until
      // CloseDevice or its connection drops.
      if (!p->deviceOwner.none() && !(p->deviceOwner == who)) return reply(kIOReturnExclusiveAccess);
      p->deviceOwner = who;
      return reply(kIOReturnSuccess);
    case wire::Op::CloseDevice:
      if (!(p->deviceOwner == who)) return reply(kIOReturnNotOpen);
      p->deviceOwner = Owner{};
      return reply(kIOReturnSuccess);
    case wire::Op::OpenInterface: {
      // Needs a configured device that has the interface. Interfaces held by a driver or by any
      // owner, even the caller, refuse. The current alternate is returned in b.
      if (p->config == 0 || !hasAlt(*p, intf, -1)) return reply(kIOReturnBadArgument);
      if (p->driverHeld.count(intf)) return reply(kIOReturnExclusiveAccess);
      auto c = p->claims.find(intf);
      if (c != p->claims.end() && !c->second.none()) return reply(kIOReturnExclusiveAccess);
      p->claims[intf] = who;
      auto a = p->alts.find(intf);
      r.b = a == p->alts.end() ? 0 : a->second;
      return reply(kIOReturnSuccess);
    }
    case wire::Op::CloseInterface: {
      if (!holds(intf)) return reply(kIOReturnNotOpen);
      // The claim is released first, then the interface's transfers end aborted.
      p->claims.erase(intf);
      for (auto &e : p->eps)
        if (e.second.intf == intf) abortEndpoint(e.second);
      return reply(kIOReturnSuccess);
    }
    case wire::Op::SetConfig: {
      if (!(p->deviceOwner == who)) return reply(kIOReturnNotOpen);
      // Runs as SET_CONFIGURATION through the standard handler. A stall (unknown value) maps to
      // BadArgument, and claimed interfaces give ExclusiveAccess.
      Setup s{0x00, 9, static_cast<uint16_t>(f.h.a), 0, 0, 0};
      logControl(*p, s);
      IOReturn status = kIOReturnSuccess;
      ControlReply c = standard(*p, s, {}, status);
      return reply(status != kIOReturnSuccess ? status : c.stall ? kIOReturnBadArgument : kIOReturnSuccess);
    }
    case wire::Op::SetAlt: {
      if (!holds(intf)) return reply(kIOReturnNotOpen);
      const uint8_t alt = static_cast<uint8_t>(f.h.b);
      // hasAlt is checked here, so the standard handler cannot stall and its status is not read.
      if (!hasAlt(*p, intf, alt)) return reply(kIOReturnBadArgument);
      Setup s{0x01, 11, alt, intf, 0, 0};
      logControl(*p, s);
      IOReturn status = kIOReturnSuccess;
      standard(*p, s, {}, status);
      return reply(kIOReturnSuccess);
    }
    case wire::Op::Control: {
      // The payload is the 8-byte setup packet, little-endian, followed by OUT data. For example,
      // 80 06 00 01 00 00 12 00 is GET_DESCRIPTOR for the device descriptor with wLength 18.
      if (f.payload.size() < 8) return reply(kIOReturnBadArgument);
      Setup s;
      s.bmRequestType = f.payload[0];
      s.bRequest = f.payload[1];
      s.wValue = static_cast<uint16_t>(f.payload[2] | f.payload[3] << 8);
      s.wIndex = static_cast<uint16_t>(f.payload[4] | f.payload[5] << 8);
      s.wLength = static_cast<uint16_t>(f.payload[6] | f.payload[7] << 8);
      s.endpoint = static_cast<uint8_t>(f.h.b);
      std::vector<uint8_t> out(f.payload.begin() + 8, f.payload.end());
      // Requests sent through an interface need its claim. Requests sent to the device need it
      // open when they are state-changing standard writes not aimed at an endpoint
      // (CLEAR/SET_FEATURE, SET_ADDRESS, SET_CONFIGURATION, SET_INTERFACE), or whenever the spec
      // sets requestsNeedOpen.
      const bool viaInterface = f.h.a != wire::kDeviceRecipient;
      if (viaInterface && !holds(intf)) return reply(kIOReturnNotOpen);
      // Standard means type bits 5 and 6 are zero on the default pipe. Class and vendor requests,
      // or requests on another endpoint, go to the model.
      const bool isStandard = (s.bmRequestType & 0x60) == 0 && s.endpoint == 0;
      const uint8_t recipient = s.bmRequestType & 0x1F;
      const bool changesState =
          isStandard && !(s.bmRequestType & 0x80) && (recipient != 2) &&
          (s.bRequest == 1 || s.bRequest == 3 || s.bRequest == 5 || s.bRequest == 9 || s.bRequest == 11);
      if (!viaInterface && (changesState || p->model->spec().requestsNeedOpen) &&
          !(p->deviceOwner == who))
        return reply(kIOReturnNotOpen);
      logControl(*p, s);
      IOReturn status = kIOReturnSuccess;
      ControlReply c = isStandard ? standard(*p, s, out, status) : p->model->onControl(s, out);
      if (status != kIOReturnSuccess) return reply(status);
      // IN data longer than wLength is cut to it. For OUT, a reports the bytes taken, min(out
      // size, wLength).
      if (s.bmRequestType & 0x80) {
        if (c.data.size() > s.wLength) c.data.resize(s.wLength);
        payload = std::move(c.data);
      } else {
        r.a = static_cast<uint32_t>(std::min<size_t>(out.size(), s.wLength));
      }
      // A delayed reply keeps its final status and waits in deferred for the loop. A status
      // refusal never waits, because it returned above.
      if (c.delay.count() > 0) {
        r.status = c.stall ? kIOUSBPipeStalled : kIOReturnSuccess;
        deferred.push_back(Deferred{Clock::now() + c.delay, p->instance, client, r, std::move(payload)});
        return;  // the loop sends it when due
      }
      if (c.stall) return reply(kIOUSBPipeStalled);
      return reply(kIOReturnSuccess);
    }
    case wire::Op::Submit: {
      const uint8_t address = static_cast<uint8_t>(f.h.b);
      if (!holds(intf)) return reply(kIOReturnNotOpen);
      auto e = p->eps.find(address);
      // Only bulk (2) and interrupt (3) endpoints of the caller's claimed interface take
      // transfers.
      if (e == p->eps.end() || e->second.intf != intf || e->second.type == 0 || e->second.type == 1)
        return reply(kIOReturnBadArgument);
      if (e->second.maxPacket == 0) return reply(kIOReturnBadArgument);  // moves nothing, ever
      // d carries the transfer id and c the length.
      Xfer x{client, f.h.d, f.h.c, bool(address & 0x80), {}, 0};
      if (!(address & 0x80)) {
        if (f.payload.size() != f.h.c) return reply(kIOReturnBadArgument);
        x.data = std::move(f.payload);
      } else {
        // The reserve is capped at 1 MiB; the transfer may still gather up to c bytes.
        x.data.reserve(std::min<uint32_t>(f.h.c, 1u << 20));
      }
      e->second.pending.push_back(std::move(x));
      reply(kIOReturnSuccess);
      return pump(*p, address);
    }
    case wire::Op::Abort:
    case wire::Op::ClearHalt: {
      const uint8_t address = static_cast<uint8_t>(f.h.b);
      if (!holds(intf)) return reply(kIOReturnNotOpen);
      auto e = p->eps.find(address);
      if (e == p->eps.end() || e->second.intf != intf) return reply(kIOReturnBadArgument);
      // With abortsLost set, the transfers stay pending and the reply still reports success.
      // Queued IN packets survive either way.
      if (!p->abortsLost) abortEndpoint(e->second);
      if (op == wire::Op::ClearHalt) {
        // Host halt cleared; the device gets CLEAR_FEATURE(ENDPOINT_HALT).
        Setup s{0x02, 1, 0, address, 0, 0};
        logControl(*p, s);
        IOReturn status = kIOReturnSuccess;
        standard(*p, s, {}, status);
      }
      return reply(kIOReturnSuccess);
    }
    case wire::Op::ReEnumerate: {
      if (!(p->deviceOwner == who)) return reply(kIOReturnNotOpen);
      p->reenumerations++;
      // The reply goes out before detach and attach, so the caller learns of success before its id
      // turns stale. The new attach clears ownership.
      reply(kIOReturnSuccess);
      detach(*p);
      attach(*p);
      return;
    }
    default:
      return reply(kIOReturnUnsupported);
  }
}

// Each pass builds the poll set under the lock: listen socket, eventfd, then one slot per client,
// with ids recording which client owns each slot. The timeout is the milliseconds to the earliest
// timer or deferred reply plus one, so truncation cannot wake it early: 2.4 ms becomes 2 then 3.
// With nothing due it is -1, blocking until activity.
void Bus::Impl::loop() {
  while (!stop) {
    std::vector<pollfd> fds{{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    std::vector<int> ids;
    int timeout = -1;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      for (auto &c : clients) {
        fds.push_back({c.second, POLLIN, 0});
        ids.push_back(c.first);
      }
      auto now = Clock::now();
      auto consider = [&](Clock::time_point when) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
        ms = std::max<long long>(ms, 0);
        if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
      };
      for (auto &t : timers) consider(t.when);
      for (auto &d : deferred) consider(d.when);
    }
    // Any poll failure other than EINTR ends the thread.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wakeFd, &v, sizeof v);
    }
    // The lock stays held for accept, frame handling, timers and deferred replies, so models and
    // tests see no half-done step.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients[nextClient++] = fd;
    }
    // A client accepted in this pass is first polled on the next. Clients dropped earlier in the
    // pass are skipped by the find.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!fds[i + 2].revents) continue;
      auto it = clients.find(ids[i]);
      if (it == clients.end()) continue;
      wire::Frame f;
      if (!wire::recvFrame(it->second, f)) {
        dropClient(ids[i]);
        continue;
      }
      handle(ids[i], f);
    }
    // Due timers (a timer may add timers).
    auto now = Clock::now();
    // Due timers are moved out before any runs, so a timer that adds timers leaves the list
    // intact; the new ones wait for a later pass.
    std::vector<Timer> due;
    for (auto it = timers.begin(); it != timers.end();) {
      if (it->when <= now) {
        due.push_back(std::move(*it));
        it = timers.erase(it);
      } else {
        ++it;
      }
    }
    for (auto &t : due)
      if (byInstance(t.instance)) t.fn();
    // Uses the same now as the timers. Replies deferred by a timer in this pass wait at least
    // until the next pass.
    for (auto it = deferred.begin(); it != deferred.end();) {
      if (it->when > now) {
        ++it;
        continue;
      }
      send(it->client, it->reply, it->payload);
      it = deferred.erase(it);
    }
  }
}

// Removes any stale socket file before binding, and allows a backlog of 64. A socket, bind or
// listen failure throws runtime_error with the errno text. The thread starts last, once every
// descriptor is set.
Bus::Bus() : m(std::make_unique<Impl>()) {
  m->owner = this;
  ::mkdir("/var/run/qvusbsim", 0755);
  ::unlink(wire::kSocketPath);
  m->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, wire::kSocketPath, sizeof addr.sun_path - 1);
  if (m->listenFd < 0 || ::bind(m->listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(m->listenFd, 64) != 0)
    throw std::runtime_error(std::string("usbsim: cannot serve ") + wire::kSocketPath + ": " +
                             std::strerror(errno));
  m->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m->thread = std::thread([this] { m->loop(); });
}

// The stop flag is set and the eventfd written so a blocked poll returns. The thread is joined
// before the lock is taken. Attached ports are then detached, so deferred replies and pending
// transfers answer NoDevice before the sockets close.
Bus::~Bus() {
  m->stop = true;
  m->wake();
  m->thread.join();
  std::lock_guard<std::recursive_mutex> lock(m->mutex);
  for (auto &pp : m->ports)
    if (pp.second.instance) m->detach(pp.second);
  for (auto &c : m->clients) ::close(c.second);
  ::close(m->listenFd);
  ::close(m->wakeFd);
  ::unlink(wire::kSocketPath);
}

// Creates the port if needed and detaches any model already there first. The new attach always
// gets a fresh instance.
uint32_t Bus::plug(std::shared_ptr<Device> device, uint32_t location) {
  std::lock_guard<std::recursive_mutex> lock(m->mutex);
  Port &p = m->ports[location];
  if (p.instance) m->detach(p);
  p.location = location;
  p.model = std::move(device);
  m->attach(p);
  return location;
}

void Bus::unplug(uint32_t location) {
  std::lock_guard<std::recursive_mutex> lock(m->mutex);
  auto it = m->ports.find(location);
  if (it != m->ports.end() && it->second.instance) m->detach(it->second);
}

// An unknown location returns 0. A newLocation of 0 or equal to location re-attaches in place.
// Otherwise the whole port record, including driverHeld, abortsLost and the re-enumeration count,
// moves to the new key.
uint32_t Bus::replug(uint32_t location, uint32_t newLocation) {
  std::lock_guard<std::recursive_mutex> lock(m->mutex);
  auto it = m->ports.find(location);
  if (it == m->ports.end()) return 0;
  if (it->second.instance) m->detach(it->second);
  if (newLocation && newLocation != location) {
    Port moved = std::move(it->second);
    m->ports.erase(it);
    moved.location = newLocation;
    Port &p = m->ports[newLocation] = std::move(moved);
    m->attach(p);
    return newLocation;
  }
  m->attach(it->second);
  return location;
}

// Creates the port entry if absent. It affects only later OpenInterface calls and leaves existing
// claims alone.
void Bus::holdByDriver(uint32_t location, uint8_t interfaceNumber, bool held) {
  std::lock_guard<std::recursive_mutex> lock(m->mutex);
  auto &set = m->ports[location].driverHeld;
  if (held)
    set.insert(interfaceNumber);
  else
    set.erase(interfaceNumber);
}

// Creates the port entry if absent. It is read by Abort and ClearHalt.
void Bus::loseAborts(uint32_t location, bool lost) {
  std::lock_guard<std::recursive_mutex> lock(m->mutex);
  m->ports[location].abortsLost = lost;
}

// Counts ReEnumerate requests since the port entry was created; unplugging does not reset it.
unsigned Bus::reenumerations(uint32_t location) const {
  std::lock_guard<std::recursive_mutex> lock(m->mutex);
  auto it = m->ports.find(location);
  return it == m->ports.end() ? 0 : it->second.reenumerations;
}

size_t Bus::clients() const {
  std::lock_guard<std::recursive_mutex> lock(m->mutex);
  return m->clients.size();
}

// ------------------------------------------------------------ Device
Device::Device(DeviceSpec spec) : m_spec(std::move(spec)) {}
Device::~Device() = default;

// While attached this takes the bus mutex, so model code and the loop run one at a time.
std::unique_lock<std::recursive_mutex> Device::lock() const {
  // Unplugged models still serialise with themselves through a private lock.
  static std::recursive_mutex idle;
  return std::unique_lock<std::recursive_mutex>(m_bus ? m_bus->m->mutex : idle);
}

std::vector<Setup> Device::controlLog() const { return locked(m_controlLog); }

// The default refuses every class and vendor request with a stall.
ControlReply Device::onControl(const Setup &, const std::vector<uint8_t> &) {
  return ControlReply::stalled();
}

OutResult Device::onBulkOut(uint8_t, const uint8_t *, size_t) { return {}; }

// Splits data into maxPacket chunks: with maxPacket 64, 130 bytes become 64, 64 and 2. With Short
// and a length that is a multiple of 64, a zero-length packet is added so the transfer ends: 128
// bytes become 64, 64, 0, and empty data becomes one zero-length packet.
void Device::queueIn(uint8_t ep, const std::vector<uint8_t> &data, Packets how) {
  auto l = lock();
  if (!m_bus) return;
  Port *p = m_bus->m->byModel(this);
  if (!p) return;
  auto e = p->eps.find(ep);
  if (e == p->eps.end() || e->second.maxPacket == 0) return;
  const size_t mp = e->second.maxPacket;
  for (size_t off = 0; off < data.size(); off += mp)
    e->second.packets.emplace_back(data.begin() + static_cast<long>(off),
                                   data.begin() + static_cast<long>(std::min(off + mp, data.size())));
  if (how == Packets::Short && data.size() % mp == 0) e->second.packets.emplace_back();
  m_bus->m->pumpIn(e->second);
}

// Queues the packet unsplit. A packet larger than maxPacket can overrun the receiving transfer,
// and a shorter one ends it.
void Device::queuePacket(uint8_t ep, std::vector<uint8_t> packet) {
  auto l = lock();
  if (!m_bus) return;
  Port *p = m_bus->m->byModel(this);
  if (!p) return;
  auto e = p->eps.find(ep);
  if (e == p->eps.end()) return;
  e->second.packets.push_back(std::move(packet));
  m_bus->m->pumpIn(e->second);
}

size_t Device::queuedPackets(uint8_t ep) const {
  auto l = lock();
  if (!m_bus) return 0;
  Port *p = m_bus->m->byModel(this);
  if (!p) return 0;
  auto e = p->eps.find(ep);
  return e == p->eps.end() ? 0 : e->second.packets.size();
}

size_t Device::pendingTransfers(uint8_t ep) const {
  auto l = lock();
  if (!m_bus) return 0;
  Port *p = m_bus->m->byModel(this);
  if (!p) return 0;
  auto e = p->eps.find(ep);
  return e == p->eps.end() ? 0 : e->second.pending.size();
}

// Only undelivered IN packets go; pending transfers stay queued.
void Device::dropQueued(uint8_t ep) {
  auto l = lock();
  if (!m_bus) return;
  if (Port *p = m_bus->m->byModel(this)) {
    auto e = p->eps.find(ep);
    if (e != p->eps.end()) e->second.packets.clear();
  }
}

// Pending transfers stall at once, and later ones stall at their pump until
// CLEAR_FEATURE(ENDPOINT_HALT) clears the halt.
void Device::halt(uint8_t ep) {
  auto l = lock();
  if (!m_bus) return;
  if (Port *p = m_bus->m->byModel(this)) {
    auto e = p->eps.find(ep);
    if (e == p->eps.end()) return;
    e->second.halted = true;
    m_bus->m->completeAll(e->second, kIOUSBPipeStalled);
  }
}

// Re-offers held OUT data to the model. On an IN address it delivers queued packets instead.
void Device::releaseOut(uint8_t ep) {
  auto l = lock();
  if (!m_bus) return;
  if (Port *p = m_bus->m->byModel(this)) m_bus->m->pump(*p, ep);
}

// The timer is bound to the current attach and runs on the bus thread with the lock held. The wake
// makes the loop recompute its poll timeout.
void Device::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto l = lock();
  if (!m_bus) return;
  Port *p = m_bus->m->byModel(this);
  if (!p) return;
  m_bus->m->timers.push_back(Timer{Clock::now() + delay, p->instance, std::move(fn)});
  m_bus->m->wake();
}

// The port keeps the model, so plug or replug can attach it again.
void Device::unplugSelf() {
  auto l = lock();
  if (!m_bus) return;
  if (Port *p = m_bus->m->byModel(this)) m_bus->m->detach(*p);
}

}  // namespace qv::usbsim
