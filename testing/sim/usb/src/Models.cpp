// USBTMC/USB488 device side and the RAW echo device.
#include <qv/testing/sim/usb/Models.h>

#include <algorithm>
#include <cstring>

namespace qv::usbsim {

namespace {

// USBTMC and USB488 message ids and status values, as the device sends them.
enum : uint8_t {
  kDevDepMsgOut = 1,
  kRequestDevDepMsgIn = 2,
  kVendorOut = 126,
  kRequestVendorIn = 127,
  kTrigger = 128,
};
enum : uint8_t {
  kSuccess = 0x01,
  kPending = 0x02,
  kFailed = 0x80,
  kNotInProgress = 0x81,
  kInterruptInBusy = 0x20,
};
// The IN addresses carry bit 7, the USB direction bit; tmcSpec and hasIntrIn compare endpoint
// addresses against these exact values.
constexpr uint8_t kBulkOut = 0x01, kBulkIn = 0x82, kIntrIn = 0x83;

// Appends x least significant byte first, as the 32-bit fields of USBTMC headers are laid out;
// 0x00000105 appends 05 01 00 00.
void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Reads four little-endian bytes; p[3] is widened to uint32_t before the 24-bit shift so the top
// byte is not shifted into the sign bit of a promoted int.
uint32_t get32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Rounds n up to a multiple of four (0 → 0, 5 → 8, 8 → 8), the padding USBTMC puts after each
// message payload.
size_t aligned(size_t n) { return (n + 3) & ~size_t{3}; }

// Builds one configuration holding `interfaces` identical interfaces, each with a single alternate
// setting. Every interface has the Bulk-OUT and Bulk-IN endpoints, plus the Interrupt-IN endpoint
// when interruptIn is set, so all of them reuse the same addresses.
DeviceSpec tmcSpec(uint16_t vendor, uint16_t product, std::string serial, uint8_t protocol,
                   bool interruptIn, int interfaces) {
  DeviceSpec s;
  s.vendor = vendor;
  s.product = product;
  s.serial = std::move(serial);
  s.productName = "Simulated USBTMC instrument";
  ConfigSpec c;
  for (int i = 0; i < interfaces; ++i) {
    AltSpec a;
    a.cls = 0xFE;
    a.subclass = 3;
    a.protocol = protocol;
    a.endpoints = {{kBulkOut, 2, 512, 0}, {kBulkIn, 2, 512, 0}};
    if (interruptIn) a.endpoints.push_back({kIntrIn, 3, 8, 1});
    c.interfaces.push_back(InterfaceSpec{{a}});
  }
  s.configurations.push_back(c);
  return s;
}

}  // namespace

namespace specs {

// Protocol 1 marks the interface as USB488; the UsbtmcInstrument constructor looks for that value
// to enable its USB488 capability bytes.
DeviceSpec usb488(uint16_t vendor, uint16_t product, std::string serial, bool interruptIn) {
  return tmcSpec(vendor, product, std::move(serial), 1, interruptIn, 1);
}

// Protocol 0 with no Interrupt-IN, so READ_STATUS_BYTE on such a device answers inline.
DeviceSpec usbtmc(uint16_t vendor, uint16_t product, std::string serial) {
  return tmcSpec(vendor, product, std::move(serial), 0, false, 1);
}

DeviceSpec twoInterfaces(uint16_t vendor, uint16_t product, std::string serial) {
  return tmcSpec(vendor, product, std::move(serial), 1, true, 2);
}

// A vendor-class device with one interface and three alternate settings that differ in endpoint
// set and packet sizes; RawDevice tracks which alternate the host selects.
DeviceSpec raw(uint16_t vendor, uint16_t product, std::string serial) {
  DeviceSpec s;
  s.vendor = vendor;
  s.product = product;
  s.serial = std::move(serial);
  s.cls = 0xFF;
  s.productName = "Simulated RAW device";
  AltSpec a0, a1, a2;
  a0.endpoints = {{0x01, 2, 64, 0}, {0x81, 2, 64, 0}, {0x82, 3, 8, 1}, {0x03, 3, 8, 1}, {0x04, 0, 64, 0}};
  a1.endpoints = {{0x01, 2, 64, 0}, {0x81, 2, 64, 0}};
  a2.endpoints = {{0x01, 2, 512, 0}, {0x81, 2, 512, 0}, {0x82, 3, 64, 1}};
  s.configurations.push_back(ConfigSpec{1, {InterfaceSpec{{a0, a1, a2}}}});
  return s;
}

}  // namespace specs

// ------------------------------------------------------------- USBTMC
UsbtmcInstrument::UsbtmcInstrument(DeviceSpec spec, std::shared_ptr<siminstr::InstrumentModel> model)
    : Device(std::move(spec)),
      m_model(model ? std::move(model) : std::make_shared<siminstr::InstrumentModel>()) {
  // bcdUSBTMC 1.00; INDICATOR_PULSE; TermChar; USB488: bcd 1.00, 488.2,
  // REN/GTL/LLO and TRIGGER, with the device capabilities of a full
  // 488.2 device.
  bool usb488 = false;
  // Any alternate setting of any configuration with protocol 1 is enough to switch on the USB488
  // capability bytes.
  for (auto &c : this->spec().configurations)
    for (auto &i : c.interfaces)
      for (auto &a : i.alts) usb488 |= a.protocol == 1;
  // The bytes not listed stay zero. Byte 4 bit 2 is what INDICATOR_PULSE checks, and byte 5 bit 0
  // is what answer() checks before honouring a TermChar request.
  m_caps = {kSuccess, 0, 0x00, 0x01, 0x04, 0x01};
  // Byte 14 bit 1 gates REN_CONTROL, GO_TO_LOCAL and LOCAL_LOCKOUT in answerControl; 0x07 has that
  // bit set.
  if (usb488) {
    m_caps[12] = 0x00;
    m_caps[13] = 0x01;
    m_caps[14] = 0x07;
    m_caps[15] = 0x0F;
  }
}

// The reply is scripted on the instrument model, not in the transport rules, so it is sent with
// whatever framing the transport rules currently produce.
void UsbtmcInstrument::respond(std::string command, std::string reply) {
  m_model->script(std::move(command), siminstr::Reply::text(std::move(reply)));
}

// Replaces the whole rule list, so the `times` counters start again from the new rules' values.
void UsbtmcInstrument::script(std::vector<Rule> rules) {
  auto l = lock();
  m_rules = std::move(rules);
}

void UsbtmcInstrument::setCapabilities(const std::array<uint8_t, 24> &caps) {
  auto l = lock();
  m_caps = caps;
}

// m_pendingChecks is the reload value used on attach and on every INITIATE request; m_checksLeft
// is what each CHECK request counts down.
void UsbtmcInstrument::setPendingChecks(unsigned count) {
  auto l = lock();
  m_pendingChecks = m_checksLeft = count;
}

// The first byte 0x81 sets this packet apart from READ_STATUS_BYTE notifications, which start with
// 0x80 | tag.
void UsbtmcInstrument::raiseSrq(uint8_t stb) { queuePacket(kIntrIn, {0x81, stb}); }

void UsbtmcInstrument::notify(const std::vector<uint8_t> &bytes) { queueIn(kIntrIn, bytes, Packets::Exact); }

std::vector<UsbtmcInstrument::Message> UsbtmcInstrument::messages() const { return locked(m_messages); }
bool UsbtmcInstrument::remoteEnabled() const { return locked(m_ren); }
bool UsbtmcInstrument::lockedOut() const { return locked(m_llo); }
unsigned UsbtmcInstrument::goToLocalCount() const { return locked(m_gtl); }
unsigned UsbtmcInstrument::pulses() const { return locked(m_pulses); }

// Decides whether READ_STATUS_BYTE returns the status byte inline or sends it on Interrupt-IN.
bool UsbtmcInstrument::hasIntrIn() const {
  for (auto &c : spec().configurations)
    for (auto &i : c.interfaces)
      for (auto &a : i.alts)
        for (auto &e : a.endpoints)
          if (e.address == kIntrIn) return true;
  return false;
}

// The first rule for `on`, in list order, wins. A times value of 0 matches on every call and is
// never used up. ~0u marks a rule as spent. Any other count is decremented: with times = 2 the
// rule matches twice, is then set to ~0u and is skipped afterwards. The returned pointer points
// into m_rules and is only valid until script() replaces the list.
const Rule *UsbtmcInstrument::take(On on) {
  for (auto &r : m_rules) {
    if (r.on != on) continue;
    if (r.times == 0) return &r;
    if (r.times == ~0u) continue;  // used up
    if (--r.times == 0) r.times = ~0u;
    return &r;
  }
  return nullptr;
}

// Drops partial input, accumulated text, pending output and the waiting request. Recorded
// messages, counters, m_lastInTag and the byte counts are left as they are.
void UsbtmcInstrument::resetState() {
  m_stream.clear();
  m_inMessage = false;
  m_text.clear();
  m_output.clear();
  m_vendorOutput.clear();
  m_outputHeld = false;
  m_request.reset();
  m_inInProgress = false;
}

void UsbtmcInstrument::onAttach() {
  resetState();
  m_checksLeft = m_pendingChecks;
}

// Builds the 12-byte Bulk-IN header: msgId, bTag, its bitwise inverse, a zero byte, the 32-bit
// size, the attribute byte and three zero bytes. bTag 0x05 gives 05 FA.
std::vector<uint8_t> UsbtmcInstrument::replyHeader(uint8_t msgId, uint8_t bTag, uint32_t size,
                                                   uint8_t attrs) {
  std::vector<uint8_t> h{msgId, bTag, static_cast<uint8_t>(~bTag), 0};
  put32(h, size);
  h.insert(h.end(), {attrs, 0, 0, 0});
  return h;
}

// A scripted Stall, Hold or Disconnect acts before the data is buffered, so those bytes are never
// parsed. Otherwise bytes build up in m_stream across calls, and the loop below takes as many
// whole messages as are present; one transfer can carry several messages or only part of one.
OutResult UsbtmcInstrument::onBulkOut(uint8_t ep, const uint8_t *data, size_t size) {
  if (ep != kBulkOut) return {};
  if (const Rule *r = take(On::BulkOut)) {
    if (r->action.kind == Do::Stall) return {OutAction::Stall, 0};
    if (r->action.kind == Do::Never) return {OutAction::Hold, 0};
    if (r->action.kind == Do::Disconnect) {
      unplugSelf();
      return {OutAction::Hold, 0};
    }
  }
  m_stream.insert(m_stream.end(), data, data + size);
  for (;;) {
    if (!m_inMessage) {
      // A header is only parsed once all 12 bytes are present; fewer wait for the next transfer.
      if (m_stream.size() < 12) break;
      const uint8_t *h = m_stream.data();
      // Byte 2 must be the inverse of bTag: bTag 0x05 needs 0xFA.
      if ((h[1] ^ h[2]) != 0xFF) {
        // A broken header: the device halts Bulk-OUT, as the class asks.
        m_stream.clear();
        return {OutAction::Stall, 0};
      }
      // transferSize is read from bytes 4–7 and the attributes from byte 8. Byte 9, the TermChar,
      // matters only for IN requests.
      m_cur = Message{h[0], h[1], h[8], get32(h + 4), {}};
      const uint8_t termChar = h[9];
      m_stream.erase(m_stream.begin(), m_stream.begin() + 12);
      m_nbytesRxd = 0;
      // For payload messages, m_curNeed counts the padded bytes still to consume: a transferSize
      // of 5 needs 8 bytes, and 3 of them are padding.
      if (m_cur.msgId == kDevDepMsgOut || m_cur.msgId == kVendorOut) {
        m_inMessage = true;
        m_curNeed = static_cast<uint32_t>(aligned(m_cur.transferSize));
        continue;
      }
      // Header-only messages are recorded here; payload messages are recorded in handleMessage
      // once complete.
      m_messages.push_back(m_cur);
      if (m_cur.msgId == kRequestDevDepMsgIn || m_cur.msgId == kRequestVendorIn) {
        // A new request replaces any waiting one. answer() may queue a reply at once if output is
        // already there.
        m_request = InRequest{m_cur.msgId, m_cur.bTag, m_cur.attributes, termChar, m_cur.transferSize};
        answer();
      } else if (m_cur.msgId == kTrigger) {
        // TRIGGER reaches the model as the command "*TRG", and the model's reply is discarded.
        m_model->handle("*TRG");
      } else {
        // An unknown message id drops everything buffered and halts Bulk-OUT.
        m_stream.clear();
        return {OutAction::Stall, 0};
      }
      continue;
    }
    // n consumes up to the padded need, while keep stops at transferSize so padding never reaches
    // data. With transferSize 5 arriving as 3 bytes and then 5: the first pass has n = 3 and keep
    // = 3, leaving m_curNeed at 5; the second has n = 5 and keep = min(5, 5 − 3) = 2.
    size_t n = std::min<size_t>(m_curNeed, m_stream.size());
    size_t keep = std::min<size_t>(n, m_cur.transferSize - std::min<size_t>(m_cur.data.size(), m_cur.transferSize));
    m_cur.data.append(reinterpret_cast<const char *>(m_stream.data()), keep);
    m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<long>(n));
    m_curNeed -= static_cast<uint32_t>(n);
    // m_nbytesRxd counts payload bytes only and is reported by CHECK_ABORT_BULK_OUT_STATUS.
    m_nbytesRxd += static_cast<uint32_t>(keep);
    if (m_curNeed > 0) break;
    m_inMessage = false;
    handleMessage(m_cur);
  }
  return {};
}

// Vendor data only builds up for a later REQUEST_VENDOR_SPECIFIC_IN. Device-dependent text builds
// up until a message with EOM (attribute bit 0) arrives, and then goes to the model with one
// trailing newline removed: "MEA" without EOM followed by "S?\n" with EOM gives "MEAS?".
void UsbtmcInstrument::handleMessage(const Message &m) {
  m_messages.push_back(m);
  if (m.msgId == kVendorOut) {
    m_vendorOutput += m.data;  // echoed by REQUEST_VENDOR_SPECIFIC_IN
    return;
  }
  if (m.msgId != kDevDepMsgOut) return;
  m_text += m.data;
  if (!(m.attributes & 1)) return;  // no EOM yet
  std::string text = std::move(m_text);
  // A moved-from std::string is valid but its contents are unspecified, so it is cleared to start
  // the next command empty.
  m_text.clear();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  siminstr::Reply r = m_model->handle(text);
  if (r.drop) {
    unplugSelf();
    return;
  }
  // The reply's data and its chunks are sent as one stream. An empty reply queues nothing, so a
  // waiting request keeps waiting.
  std::string out = r.data;
  for (auto &c : r.chunks) out += c;
  if (out.empty()) return;
  // While the delay runs, m_outputHeld makes answer() return without replying; the timer callback
  // appends the output and retries the waiting request.
  if (r.delay.count() > 0) {
    m_outputHeld = true;
    after(r.delay, [this, out] {
      m_outputHeld = false;
      m_output += out;
      answer();
    });
    return;
  }
  m_output += out;
  answer();
}

// Answers a waiting REQUEST_DEV_DEP_MSG_IN once output is there; until
// then the Bulk-IN endpoint has nothing (the host's read stays pending).
void UsbtmcInstrument::answer() {
  if (!m_request) return;
  const InRequest req = *m_request;
  const bool vendor = req.msgId == kRequestVendorIn;
  // Vendor requests are answered even with no output (a header with size 0); device-dependent
  // requests wait for output that is not held.
  if (!vendor && (m_output.empty() || m_outputHeld)) return;
  // The rule is only consulted when a reply could go out, so a request that is waiting does not
  // use up rules.
  const Rule *rule = take(On::RequestDevDepIn);
  Do::Kind kind = rule ? rule->action.kind : Do::Status;
  // The request is consumed with no reply, but its tag stays current so INITIATE_ABORT_BULK_IN can
  // still find it through m_lastInTag.
  if (kind == Do::Never) {
    m_request.reset();
    m_inInProgress = true;  // the host still waits for this bTag
    m_lastInTag = req.bTag;
    m_nbytesTxd = 0;
    return;
  }
  // The rule that chose Delay is already spent, so the retry consults the rules again and may get
  // the default status reply.
  if (kind == Do::Delay) {
    m_outputHeld = true;
    after(rule->action.delay, [this] {
      m_outputHeld = false;
      answer();
    });
    return;
  }
  if (kind == Do::Disconnect) {
    unplugSelf();
    return;
  }
  std::string &output = vendor ? m_vendorOutput : m_output;
  size_t n = std::min<size_t>(req.size, output.size());
  uint8_t attrs = 0;
  // TermChar applies only if the request sets attribute bit 1 and capability byte 5 bit 0 is set.
  // With output "1.5\n2.0\n", size 100 and TermChar '\n', the reply ends after the first newline
  // (n = 4) and attribute bit 1 is set.
  const bool termWanted = (req.attributes & 2) && (m_caps[5] & 1);
  if (termWanted) {
    size_t t = output.find(static_cast<char>(req.termChar));
    if (t != std::string::npos && t < n) {
      n = t + 1;
      attrs |= 2;
    }
  }
  // Split replies with at most rule->action.bytes bytes, but never with 0, so each reply moves the
  // output forward.
  if (kind == Do::Split) n = std::min(n, std::max<size_t>(rule->action.bytes, 1));
  // EOM is set only when the reply drains the output. With 10 bytes waiting and a request size of
  // 4, n = 4, there is no EOM, and 6 bytes wait for the next request.
  if (n == output.size() && kind != Do::NoEom) attrs |= 1;
  uint8_t tag = kind == Do::WrongBTag ? static_cast<uint8_t>(req.bTag + 1) : req.bTag;
  uint32_t size = kind == Do::OversizedTransferSize ? req.size + 1 : static_cast<uint32_t>(n);
  std::vector<uint8_t> bytes = replyHeader(vendor ? kRequestVendorIn : kRequestDevDepMsgIn, tag, size, attrs);
  bytes.insert(bytes.end(), output.begin(), output.begin() + static_cast<long>(n));
  // The header and data are zero-padded to a multiple of four bytes.
  bytes.resize(aligned(bytes.size()), 0);
  output.erase(0, n);
  m_request.reset();
  // The tag and byte count are kept for the abort and check requests, which report them.
  m_lastInTag = req.bTag;
  m_inInProgress = true;
  m_nbytesTxd = static_cast<uint32_t>(n);
  if (kind == Do::FullPacket) {
    // Where the zero-length packet would end a reply that fills its last
    // packet, a full packet follows instead.
    queueIn(kBulkIn, bytes, Packets::Exact);
    if (bytes.size() % 512 == 0) queuePacket(kBulkIn, std::vector<uint8_t>(512, 0));
  } else {
    queueIn(kBulkIn, bytes, Packets::Short);
  }
}

ControlReply UsbtmcInstrument::onControl(const Setup &s, const std::vector<uint8_t> &) {
  // The delay is reset on every request; a scripted Delay or Never in answerControl sets it, and
  // it is copied onto the reply here.
  m_controlDelay = std::chrono::milliseconds(0);
  ControlReply r = answerControl(s);
  r.delay = m_controlDelay;
  return r;
}

ControlReply UsbtmcInstrument::answerControl(const Setup &s) {
  // Bits 5–6 of bmRequestType must be 01, the USB class request type.
  if ((s.bmRequestType & 0x60) != 0x20) return ControlReply::stalled();  // class requests only
  // The tag is the low byte of wValue.
  const uint8_t tag = static_cast<uint8_t>(s.wValue);
  // shape is the reply that would normally be sent. Stall replaces it with a stall. Delay and
  // Never only set m_controlDelay and return false, so the normal handling still runs and is sent
  // late. Status replaces byte 0 with the rule's status, and byte 1 with the rule's tag when that
  // tag is non-zero.
  auto scripted = [&](On on, ControlReply &out, std::vector<uint8_t> shape) {
    const Rule *r = take(on);
    if (!r) return false;
    if (r->action.kind == Do::Stall) {
      out = ControlReply::stalled();
      return true;
    }
    // Late or never: the answer as usual, held back (a day stands for never).
    if (r->action.kind == Do::Delay) m_controlDelay = r->action.delay;
    if (r->action.kind == Do::Never) m_controlDelay = std::chrono::hours(24);
    if (r->action.kind != Do::Status) return false;
    shape[0] = r->action.status;
    if (shape.size() > 1 && r->action.tag) shape[1] = r->action.tag;
    out = ControlReply::ok(shape);
    return true;
  };
  // Each CHECK request answers PENDING while checks remain: after setPendingChecks(2), two CHECK
  // requests get PENDING and the third gets SUCCESS.
  auto pendingCheck = [&] {
    if (m_checksLeft == 0) return false;
    --m_checksLeft;
    return true;
  };
  // Any unspent KeepQueued rule, whatever its trigger, keeps Bulk-IN data queued through abort and
  // clear; this check does not consume it.
  const bool keepQueued = [&] {
    for (auto &r : m_rules)
      if (r.action.kind == Do::KeepQueued && r.times != ~0u) return true;
    return false;
  }();
  ControlReply reply;
  switch (s.bRequest) {
    case 1: {  // INITIATE_ABORT_BULK_OUT
      // NOT_IN_PROGRESS if no payload message is being received, FAILED naming the current tag on
      // a mismatch; otherwise the partial message and buffered bytes are dropped. m_nbytesRxd is
      // kept for the status check.
      if (scripted(On::InitiateAbortBulkOut, reply, {0, m_cur.bTag})) return reply;
      m_checksLeft = m_pendingChecks;
      if (!m_inMessage) return ControlReply::ok({kNotInProgress, m_cur.bTag});
      if (tag != m_cur.bTag) return ControlReply::ok({kFailed, m_cur.bTag});
      m_inMessage = false;
      m_stream.clear();
      return ControlReply::ok({kSuccess, tag});
    }
    case 2: {  // CHECK_ABORT_BULK_OUT_STATUS
      // Bytes 4–7 carry the payload byte count of the aborted message.
      std::vector<uint8_t> r{kSuccess, 0, 0, 0};
      put32(r, m_nbytesRxd);
      if (scripted(On::CheckAbortBulkOut, reply, r)) return reply;
      if (pendingCheck()) r[0] = kPending;
      return ControlReply::ok(r);
    }
    case 3: {  // INITIATE_ABORT_BULK_IN
      // A reply held back completes as the abort arrives: the transfer of
      // that tag is over (STATUS_FAILED naming it) and its data on its way.
      const Rule *first = nullptr;
      // The first live rule is only looked at here, not consumed, so scripted() below can still
      // use it when the FinishOnAbort conditions do not hold.
      for (auto &r : m_rules)
        if (r.on == On::InitiateAbortBulkIn && r.times != ~0u && !first) first = &r;
      if (first && first->action.kind == Do::FinishOnAbort && m_request && m_outputHeld && tag == m_request->bTag) {
        take(On::InitiateAbortBulkIn);
        m_outputHeld = false;
        answer();
        return ControlReply::ok({kFailed, tag});
      }
      // The current transfer is the waiting request if there is one, otherwise the last reply sent
      // while m_inInProgress is still set.
      if (scripted(On::InitiateAbortBulkIn, reply, {0, m_lastInTag})) return reply;
      m_checksLeft = m_pendingChecks;
      const bool waiting = m_request.has_value();
      if (!waiting && !m_inInProgress) return ControlReply::ok({kNotInProgress, 0});
      const uint8_t current = waiting ? m_request->bTag : m_lastInTag;
      if (tag != current) return ControlReply::ok({kFailed, current});
      if (waiting) {
        m_request.reset();
        // A request that was still waiting had sent nothing, so the count reported afterwards is
        // 0.
        m_nbytesTxd = 0;
      }
      m_inInProgress = false;
      if (!keepQueued) {
        // Whatever the host has not taken is dropped; a short packet ends
        // the host's transfer.
        dropQueued(kBulkIn);
        queuePacket(kBulkIn, {});
      }
      return ControlReply::ok({kSuccess, tag});
    }
    case 4: {  // CHECK_ABORT_BULK_IN_STATUS
      std::vector<uint8_t> r{kSuccess, 0, 0, 0};
      put32(r, m_nbytesTxd);
      if (scripted(On::CheckAbortBulkIn, reply, r)) return reply;
      // Packets the host has not read yet keep the abort PENDING, with bit 0 of byte 1 set,
      // whatever the pending-check count.
      if (queuedPackets(kBulkIn) > 0) {
        r[0] = kPending;
        r[1] = 1;  // bmAbortBulkIn.D0: data still queued
      } else if (pendingCheck()) {
        r[0] = kPending;
      }
      return ControlReply::ok(r);
    }
    case 5:  // INITIATE_CLEAR
      if (scripted(On::InitiateClear, reply, {0})) return reply;
      m_checksLeft = m_pendingChecks;
      // Clearing also drops received input and the waiting request, not only output.
      resetState();
      if (!keepQueued) dropQueued(kBulkIn);
      return ControlReply::ok({kSuccess});
    case 6: {  // CHECK_CLEAR_STATUS
      std::vector<uint8_t> r{kSuccess, 0};
      if (scripted(On::CheckClear, reply, r)) return reply;
      // As with the Bulk-IN abort check, queued data keeps CLEAR pending before the pending-check
      // count is looked at.
      if (queuedPackets(kBulkIn) > 0) {
        r = {kPending, 1};  // bmClear.D0
      } else if (pendingCheck()) {
        r[0] = kPending;
      }
      return ControlReply::ok(r);
    }
    case 7:  // GET_CAPABILITIES
      // Returns all 24 bytes as they stand, including any set through setCapabilities.
      return ControlReply::ok(std::vector<uint8_t>(m_caps.begin(), m_caps.end()));
    case 64:  // INDICATOR_PULSE
      if (!(m_caps[4] & 4)) return ControlReply::ok({kFailed});
      ++m_pulses;
      return ControlReply::ok({kSuccess});
    case 128: {  // READ_STATUS_BYTE
      // The tag is masked to 7 bits: wValue 0x85 gives t = 0x05 and the notification 0x85, stb.
      const uint8_t t = tag & 0x7F;
      if (scripted(On::ReadStatusByte, reply, {0, t, 0})) return reply;
      const uint8_t stb = m_model->statusByte();
      // Without Interrupt-IN the status byte is returned inline. With it, the reply carries 0 and
      // the byte goes out on Interrupt-IN, or INTERRUPT_IN_BUSY is returned if a packet is already
      // queued there.
      if (!hasIntrIn()) return ControlReply::ok({kSuccess, t, stb});
      if (queuedPackets(kIntrIn) > 0) return ControlReply::ok({kInterruptInBusy, t, 0});
      queuePacket(kIntrIn, {static_cast<uint8_t>(0x80 | t), stb});
      return ControlReply::ok({kSuccess, t, 0});
    }
    case 160:  // REN_CONTROL
    case 161:  // GO_TO_LOCAL
    case 162:  // LOCAL_LOCKOUT
      if (!(m_caps[14] & 2)) return ControlReply::ok({kFailed});
      if (s.bRequest == 160) {
        // wValue bit 0 sets REN; turning REN off also ends local lockout.
        m_ren = s.wValue & 1;
        if (!m_ren) m_llo = false;
      } else if (s.bRequest == 161) {
        ++m_gtl;
      } else {
        m_llo = true;
      }
      return ControlReply::ok({kSuccess});
  }
  // Any other class request is stalled.
  return ControlReply::stalled();
}

// ---------------------------------------------------------------- RAW
RawDevice::RawDevice(DeviceSpec spec) : Device(std::move(spec)) {}

void RawDevice::setMode(Mode m) {
  auto l = lock();
  m_mode = m;
}
void RawDevice::setEchoPackets(Packets p) {
  auto l = lock();
  m_packets = p;
}
void RawDevice::queueBulkIn(const std::vector<uint8_t> &bytes, Packets p) { queueIn(0x81, bytes, p); }
void RawDevice::notify(const std::vector<uint8_t> &bytes) { queueIn(0x82, bytes, Packets::Exact); }
// The lock is released before releaseOut(0x01) is called, so that call runs without this device's
// lock.
void RawDevice::holdOut(bool hold) {
  {
    auto l = lock();
    m_hold = hold;
  }
  if (!hold) releaseOut(0x01);
}
// A one-shot flag that applies to whichever OUT endpoint is written next, and it is checked before
// hold.
void RawDevice::stallNextOut() {
  auto l = lock();
  m_stallNext = true;
}
void RawDevice::setStatusByte(uint8_t stb) {
  auto l = lock();
  m_stb = stb;
}
unsigned RawDevice::triggers() const { return locked(m_triggers); }
std::vector<uint8_t> RawDevice::received() const { return locked(m_received); }
uint8_t RawDevice::currentAlternate() const { return locked(m_alt); }

void RawDevice::onAttach() {
  m_alt = 0;
  m_line.clear();
}

void RawDevice::onAlternate(uint8_t, uint8_t alt) { m_alt = alt; }

// The order matters: a pending stall wins over hold, and held data is not recorded here. Only
// endpoint 0x01 is echoed or parsed.
OutResult RawDevice::onBulkOut(uint8_t ep, const uint8_t *data, size_t size) {
  if (m_stallNext) {
    m_stallNext = false;
    return {OutAction::Stall, 0};
  }
  if (m_hold) return {OutAction::Hold, 0};
  m_received.insert(m_received.end(), data, data + size);
  if (ep != 0x01) return {};  // Interrupt-OUT: recorded only
  if (m_mode == Mode::Echo) {
    // Echo returns exactly the bytes received, split into packets as set by setEchoPackets.
    queueIn(0x81, std::vector<uint8_t>(data, data + size), m_packets);
    return {};
  }
  // Line mode splits on '\n' and keeps any unfinished line for the next transfer. Only "*STB?" and
  // "*TRG" act; any other line is dropped. "*STB?\n*TR" queues the decimal status byte and a
  // newline (65 → "65\n") and keeps "*TR".
  m_line.append(reinterpret_cast<const char *>(data), size);
  for (size_t nl; (nl = m_line.find('\n')) != std::string::npos;) {
    std::string cmd = m_line.substr(0, nl);
    m_line.erase(0, nl + 1);
    if (cmd == "*STB?") {
      std::string a = std::to_string(m_stb) + "\n";
      queueIn(0x81, std::vector<uint8_t>(a.begin(), a.end()));
    } else if (cmd == "*TRG") {
      ++m_triggers;
    }
  }
  return {};
}

// Only vendor requests are accepted. An IN request returns the data stored by the last vendor OUT
// request, and an OUT request replaces that data.
ControlReply RawDevice::onControl(const Setup &s, const std::vector<uint8_t> &out) {
  if ((s.bmRequestType & 0x60) != 0x40) return ControlReply::stalled();  // vendor requests only
  if (s.bmRequestType & 0x80) return ControlReply::ok(m_controlData);
  m_controlData = out;
  return ControlReply::ok();
}

}  // namespace qv::usbsim
