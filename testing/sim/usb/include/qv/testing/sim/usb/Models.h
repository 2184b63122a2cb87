// Instrument models on the simulated USB bus: a USBTMC/USB488 instrument in
// front of the message-based instrument model the TCP/IP simulators share,
// a RAW (vendor-class) echo device, and ready-made device declarations.
#pragma once

#include <qv/testing/sim/instrument/InstrumentModel.h>
#include <qv/testing/sim/usb/Bus.h>

#include <array>

namespace qv::usbsim {

namespace specs {
// A USB488 interface (class 0xFE/3, protocol 1) with Bulk-OUT 0x01,
// Bulk-IN 0x82 and, when asked, Interrupt-IN 0x83; 512-byte bulk packets.
DeviceSpec usb488(uint16_t vendor, uint16_t product, std::string serial, bool interruptIn = true);
// A plain USBTMC interface (protocol 0), no Interrupt-IN.
DeviceSpec usbtmc(uint16_t vendor, uint16_t product, std::string serial);
// Class 0xFF, interface 0 with alternate settings 0-2 (see RawDevice).
DeviceSpec raw(uint16_t vendor, uint16_t product, std::string serial);
// Two USB488 interfaces (0 and 1) on one device.
DeviceSpec twoInterfaces(uint16_t vendor, uint16_t product, std::string serial);
}  // namespace specs

// Scripted behaviour: when the event happens, the action is taken, `times`
// times (0: every time). Rules are data, checked in order.
enum class On {
  BulkOut,           // bytes offered on Bulk-OUT
  RequestDevDepIn,   // a REQUEST_DEV_DEP_MSG_IN is about to be answered
  InitiateAbortBulkOut,
  InitiateAbortBulkIn,
  CheckAbortBulkOut,
  CheckAbortBulkIn,
  InitiateClear,
  CheckClear,
  ReadStatusByte,
};

struct Do {
  enum Kind {
    Delay,                  // answer after `delay` (replies and class requests)
    Never,                  // never answer (Bulk-OUT: hold the data, NAK)
    Stall,                  // stall the endpoint
    WrongBTag,              // reply with bTag + 1
    OversizedTransferSize,  // TransferSize one more than asked
    NoEom,                  // leave EOM clear on the reply
    Split,                  // at most `bytes` message bytes per reply
    FullPacket,             // a full packet where the short one is due
    Status,                 // answer a class request with `status` (and bTag `tag` when non-zero)
    KeepQueued,             // keep queued Bulk-IN data through an abort or clear
    Disconnect,             // leave the bus
    FinishOnAbort,          // INITIATE_ABORT_BULK_IN: a held reply goes out now; STATUS_FAILED with its bTag
  };
  Kind kind;
  std::chrono::milliseconds delay{0};
  size_t bytes = 0;
  uint8_t status = 0;
  uint8_t tag = 0;
};

struct Rule {
  On on;
  Do action;
  unsigned times = 1;
};

class UsbtmcInstrument : public Device {
 public:
  // Bulk-OUT 0x01, Bulk-IN 0x82, Interrupt-IN 0x83 (when the spec has it).
  explicit UsbtmcInstrument(DeviceSpec spec,
                            std::shared_ptr<siminstr::InstrumentModel> model = nullptr);

  siminstr::InstrumentModel &model() { return *m_model; }
  // Shortcut for the model's scripted answer to one command.
  void respond(std::string command, std::string reply);
  void script(std::vector<Rule> rules);
  // GET_CAPABILITIES response (byte 0 is the status).
  void setCapabilities(const std::array<uint8_t, 24> &caps);
  // CHECK_ABORT_* and CHECK_CLEAR_STATUS answer STATUS_PENDING this many
  // times before they finish.
  void setPendingChecks(unsigned count);

  // Interrupt-IN: a service request (0x81, stb) and vendor-specific packets.
  void raiseSrq(uint8_t stb);
  void notify(const std::vector<uint8_t> &bytes);

  struct Message {
    uint8_t msgId = 0, bTag = 0, attributes = 0;
    uint32_t transferSize = 0;
    std::string data;  // DEV_DEP_MSG_OUT / VENDOR_SPECIFIC_OUT payload
  };
  // Bulk-OUT messages in order (requests for replies included).
  std::vector<Message> messages() const;
  bool remoteEnabled() const;
  bool lockedOut() const;
  unsigned goToLocalCount() const;
  unsigned pulses() const;

 protected:
  void onAttach() override;
  ControlReply onControl(const Setup &setup, const std::vector<uint8_t> &out) override;
  OutResult onBulkOut(uint8_t ep, const uint8_t *data, size_t size) override;

 private:
  struct InRequest {
    uint8_t msgId, bTag, attributes, termChar;
    uint32_t size;
  };
  const Rule *take(On on);
  ControlReply answerControl(const Setup &setup);
  void handleMessage(const Message &m);
  void answer();
  std::vector<uint8_t> replyHeader(uint8_t msgId, uint8_t bTag, uint32_t size, uint8_t attrs);
  bool hasIntrIn() const;
  void resetState();

  std::shared_ptr<siminstr::InstrumentModel> m_model;
  std::vector<Rule> m_rules;
  std::array<uint8_t, 24> m_caps{};
  std::chrono::milliseconds m_controlDelay{0};  // of the request being answered
  unsigned m_pendingChecks = 0, m_checksLeft = 0;
  std::vector<uint8_t> m_stream;  // Bulk-OUT bytes not yet taken
  bool m_inMessage = false;       // a Bulk-OUT message is being received
  Message m_cur;
  uint32_t m_curNeed = 0;         // bytes of the current message still due (alignment included)
  std::string m_text;             // DEV_DEP_MSG_OUT text up to EOM
  uint32_t m_nbytesRxd = 0;
  std::string m_output;           // instrument output ready for reads
  std::string m_vendorOutput;     // VENDOR_SPECIFIC_OUT data, sent back by vendor-specific reads
  bool m_outputHeld = false;      // a delayed answer is on its way
  std::optional<InRequest> m_request;
  uint8_t m_lastInTag = 0;        // bTag of the reply being sent
  bool m_inInProgress = false;
  uint32_t m_nbytesTxd = 0;
  bool m_ren = false, m_llo = false;
  unsigned m_gtl = 0, m_pulses = 0;
  std::vector<Message> m_messages;
};

// Vendor-class device, interface 0:
//   alt 0: Bulk-OUT 0x01, Bulk-IN 0x81 (64), Interrupt-IN 0x82 (8),
//          Interrupt-OUT 0x03 (8), control endpoint 0x04 (64)
//   alt 1: Bulk-OUT 0x01, Bulk-IN 0x81 (64)
//   alt 2: Bulk-OUT 0x01, Bulk-IN 0x81 (512), Interrupt-IN 0x82 (64)
class RawDevice : public Device {
 public:
  enum class Mode { Echo, Responder4882 };
  explicit RawDevice(DeviceSpec spec);

  void setMode(Mode m);
  void setEchoPackets(Packets p);
  // Bytes queued on Bulk-IN now (as echo data would be).
  void queueBulkIn(const std::vector<uint8_t> &bytes, Packets p = Packets::Short);
  // Interrupt-IN data of any size, cut into packets.
  void notify(const std::vector<uint8_t> &bytes);
  // Bulk-OUT: hold data (NAK) until released / stall the next transfer.
  void holdOut(bool hold);
  void stallNextOut();
  void setStatusByte(uint8_t stb);

  unsigned triggers() const;
  std::vector<uint8_t> received() const;  // every Bulk-OUT and Interrupt-OUT byte
  uint8_t currentAlternate() const;

 protected:
  ControlReply onControl(const Setup &setup, const std::vector<uint8_t> &out) override;
  OutResult onBulkOut(uint8_t ep, const uint8_t *data, size_t size) override;
  void onAlternate(uint8_t intf, uint8_t alt) override;
  void onAttach() override;

 private:
  Mode m_mode = Mode::Echo;
  Packets m_packets = Packets::Short;
  bool m_hold = false, m_stallNext = false;
  uint8_t m_stb = 23;
  unsigned m_triggers = 0;
  uint8_t m_alt = 0;
  std::string m_line;
  std::vector<uint8_t> m_received;
  std::vector<uint8_t> m_controlData;  // vendor OUT data, returned by vendor IN
};

}  // namespace qv::usbsim
