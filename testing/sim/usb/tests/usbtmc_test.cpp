// The USBTMC/USB488 instrument model driven through the IOKit USB stand-in
// alone: framing, status byte and interrupts, abort and clear sequences,
// local/remote control, and scripted faults.
#include <qv/testing/sim/usb/Models.h>

#include <qv/testing/sim/usb/usbclient.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>

using namespace qv::usbsim;
using namespace usbtest;
using namespace std::chrono_literals;

namespace {

// The one device of each test; tests that reopen plug a new device at the same location after
// unplugging.
constexpr uint32_t kLoc = 0x14100000;

// Builds the 12-byte USBTMC bulk header: MsgID, bTag, its inverse, a reserved byte, TransferSize
// little-endian, attributes, TermChar and two reserved bytes; header(2, 3, 100, 0) gives 02 03 FC
// 00 64 00 00 00 00 00 00 00.
std::vector<uint8_t> header(uint8_t msgId, uint8_t tag, uint32_t size, uint8_t attrs, uint8_t term = 0) {
  std::vector<uint8_t> h{msgId, tag, static_cast<uint8_t>(~tag), 0};
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(size >> (8 * i)));
  h.insert(h.end(), {attrs, term, 0, 0});
  return h;
}

// A DEV_DEP_MSG_OUT (MsgID 1) with EOM in bit 0, padded to a multiple of 4: "*IDN?\n" is 12 + 6 =
// 18 bytes, sent as 20.
std::vector<uint8_t> devDepOut(uint8_t tag, const std::string &text, bool eom = true) {
  auto m = header(1, tag, static_cast<uint32_t>(text.size()), eom ? 1 : 0);
  m.insert(m.end(), text.begin(), text.end());
  m.resize((m.size() + 3) & ~size_t{3}, 0);
  return m;
}

uint32_t le32(const std::vector<uint8_t> &v, size_t at) {
  // The top byte is widened to uint32_t first so the shift by 24 cannot overflow a signed int.
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

class Usbtmc : public ::testing::Test {
 protected:
  // Plugs the spec, opens the device and interface 0, and finds bulk OUT 0x01, bulk IN 0x82 and
  // interrupt IN 0x83; intr stays 0 when the spec has no interrupt endpoint.
  void open(DeviceSpec spec) {
    tmc = std::make_shared<UsbtmcInstrument>(std::move(spec));
    tmc->respond("*IDN?", "QV,SIM,0,1.0\n");
    bus.plug(tmc, kLoc);
    dev.reset(deviceAt(kLoc));
    intf.reset(openInterface(kLoc, 0));
    // ASSERT_TRUE only leaves open, so the test body keeps going after a failed open.
    ASSERT_TRUE(dev && intf);
    (*intf)->CreateInterfaceAsyncEventSource(intf, &src);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), src, kCFRunLoopDefaultMode);
    out = pipeOf(intf, 0x01);
    in = pipeOf(intf, 0x82);
    intr = pipeOf(intf, 0x83);
  }
  void SetUp() override { open(specs::usb488(0x1234, 0x5678, "SN1")); }
  // Tests that reopen call TearDown themselves first; gtest then calls it again for the new
  // source.
  void TearDown() override {
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), src, kCFRunLoopDefaultMode);
    CFRelease(src);
  }

  // Waits for exactly this write: it notes the entry count, runs the loop until one more entry
  // exists, and returns that entry's result; a refused submission is returned as is.
  IOReturn write(std::vector<uint8_t> bytes) {
    size_t n = c.count();
    IOReturn r = (*intf)->WritePipeAsync(intf, out, bytes.data(), static_cast<UInt32>(bytes.size()),
                                         Completions::callback, &c);
    if (r != kIOReturnSuccess) return r;
    c.runUntil(n + 1);
    return c.entries.at(n).result;
  }
  // Starts a read; collect() waits for it.
  void startRead(UInt8 pipe, size_t size) {
    buf.assign(size, 0);
    ASSERT_EQ((*intf)->ReadPipeAsync(intf, pipe, buf.data(), static_cast<UInt32>(size),
                                     Completions::callback, &c),
              kIOReturnSuccess);
  }
  std::vector<uint8_t> collect(IOReturn *result = nullptr) {
    size_t n = c.count();
    c.runUntil(n + 1);
    auto &e = c.entries.at(n);
    if (result) *result = e.result;
    // Only the bytes the read actually moved are returned.
    return std::vector<uint8_t>(buf.begin(), buf.begin() + e.bytes);
  }
  std::vector<uint8_t> read(UInt8 pipe, size_t size, IOReturn *result = nullptr) {
    startRead(pipe, size);
    return collect(result);
  }
  std::vector<uint8_t> control(uint8_t type, uint8_t request, uint16_t value, uint16_t length) {
    std::vector<uint8_t> d;
    // For type 0xA2, an endpoint recipient, wIndex is the bulk-IN endpoint 0x82; other requests go
    // to interface 0.
    EXPECT_EQ(controlIn(dev, type, request, value, type == 0xA2 ? 0x82 : 0, d, length), kIOReturnSuccess);
    return d;
  }
  std::vector<uint8_t> classIn(uint8_t request, uint16_t value, uint16_t length) {
    return control(0xA1, request, value, length);
  }
  // A query through one message and one request; the reply transfer.
  std::vector<uint8_t> query(const std::string &text, uint8_t tag, uint32_t size = 100,
                             size_t readSize = 8192) {
    // Sends the message with tag, then REQUEST_DEV_DEP_MSG_IN (MsgID 2) with tag + 1 and size as
    // the largest reply, and reads the reply transfer.
    EXPECT_EQ(write(devDepOut(tag, text)), kIOReturnSuccess);
    EXPECT_EQ(write(header(2, static_cast<uint8_t>(tag + 1), size, 0)), kIOReturnSuccess);
    return read(in, readSize);
  }

  Bus bus;
  std::shared_ptr<UsbtmcInstrument> tmc;
  Ref<IOUSBDeviceInterface320> dev;
  Ref<IOUSBInterfaceInterface300> intf;
  CFRunLoopSourceRef src = nullptr;
  UInt8 out = 0, in = 0, intr = 0;
  // One Completions for every transfer, so entry indexes keep growing through a test.
  Completions c;
  std::vector<uint8_t> buf;
};

TEST_F(Usbtmc, QueryRoundTripThroughTheStandInAlone) {
  // GET_CAPABILITIES (request 7) returns 24 bytes, the first being the status, 1 for success.
  auto caps = classIn(7, 0, 24);
  ASSERT_EQ(caps.size(), 24u);
  EXPECT_EQ(caps[0], 1);
  EXPECT_EQ(caps[14] & 0x07, 0x07);

  auto reply = query("*IDN?\n", 2);
  // 12 header bytes plus 13 text bytes padded to 16.
  ASSERT_EQ(reply.size(), 12u + 16u);  // 13 bytes aligned to 4
  EXPECT_EQ(reply[0], 2);
  // The reply carries the tag of the request, 2 + 1.
  EXPECT_EQ(reply[1], 3);
  EXPECT_EQ(reply[2], static_cast<uint8_t>(~3));
  EXPECT_EQ(le32(reply, 4), 13u);
  EXPECT_EQ(reply[8] & 1, 1);  // EOM
  EXPECT_EQ(std::string(reply.begin() + 12, reply.begin() + 25), "QV,SIM,0,1.0\n");
  auto msgs = tmc->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].data, "*IDN?\n");
  EXPECT_EQ(msgs[1].msgId, 2);

  // A reply longer than asked comes in pieces, EOM on the last; the
  // termination character ends a piece when the reader asks for it.
  tmc->respond("LIST?", "a,b\nc,d\n");
  ASSERT_EQ(write(devDepOut(4, "LIST?\n")), kIOReturnSuccess);
  // Attribute 2 enables TermChar '\n', so the first piece is "a,b\n", 4 bytes, without EOM.
  ASSERT_EQ(write(header(2, 5, 100, 2, '\n')), kIOReturnSuccess);
  auto first = read(in, 8192);
  EXPECT_EQ(le32(first, 4), 4u);
  EXPECT_EQ(first[8], 2);  // ended on TermChar, no EOM
  // A 2-byte request takes "c,"; the next request gets the remaining "d\n" with EOM.
  ASSERT_EQ(write(header(2, 6, 2, 0)), kIOReturnSuccess);
  auto second = read(in, 8192);
  EXPECT_EQ(le32(second, 4), 2u);
  EXPECT_EQ(second[8], 0);
  ASSERT_EQ(write(header(2, 7, 100, 0)), kIOReturnSuccess);
  auto third = read(in, 8192);
  EXPECT_EQ(le32(third, 4), 2u);
  EXPECT_EQ(third[8], 1);
}

TEST_F(Usbtmc, StatusByteAndServiceRequestsOnInterruptIn) {
  tmc->model().setStatusByte(0x10);
  // READ_STATUS_BYTE (request 128) with bTag 5 answers success and tag 5 but 0 in place of the
  // status, which is sent on interrupt IN.
  EXPECT_EQ(classIn(128, 5, 3), (std::vector<uint8_t>{1, 5, 0}));
  // The notification is still queued: the next request is refused as busy.
  EXPECT_EQ(classIn(128, 6, 3)[0], 0x20);
  // The notification carries 0x80 | 5 and the status byte 0x10.
  EXPECT_EQ(read(intr, 8), (std::vector<uint8_t>{0x85, 0x10}));
  tmc->raiseSrq(0x50);
  // A service request arrives as 0x81 followed by its status byte; notify passes raw bytes through
  // unchanged.
  EXPECT_EQ(read(intr, 8), (std::vector<uint8_t>{0x81, 0x50}));
  tmc->notify({1, 2, 3});
  EXPECT_EQ(read(intr, 8), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(Usbtmc, StatusByteInTheResponseWithoutInterruptIn) {
  TearDown();
  bus.unplug(kLoc);
  // The fourth argument false gives an interface without interrupt IN, so the status byte comes in
  // the third byte of the reply.
  open(specs::usb488(0x1234, 0x5678, "SN2", false));
  tmc->model().setStatusByte(0x42);
  EXPECT_EQ(intr, 0);
  EXPECT_EQ(classIn(128, 9, 3), (std::vector<uint8_t>{1, 9, 0x42}));
}

TEST_F(Usbtmc, AbortBulkInWhileTheReplyIsHeldBack) {
  // The reply to the request is held back for 60 s, so the read is still pending when the abort
  // comes.
  tmc->script({{On::RequestDevDepIn, Do{Do::Delay, 60s}}});
  ASSERT_EQ(write(devDepOut(2, "*IDN?\n")), kIOReturnSuccess);
  ASSERT_EQ(write(header(2, 3, 100, 0)), kIOReturnSuccess);
  startRead(in, 8192);
  // INITIATE_ABORT_BULK_IN (request 3) takes the bTag in wValue; 0x80 is a failure and the current
  // tag 3 is reported.
  EXPECT_EQ(control(0xA2, 3, 9, 2), (std::vector<uint8_t>{0x80, 3}));  // not the current bTag
  EXPECT_EQ(control(0xA2, 3, 3, 2), (std::vector<uint8_t>{0x01, 3}));
  IOReturn r;
  // The read ends with nothing moved.
  auto got = collect(&r);  // ended by a short packet
  EXPECT_EQ(r, kIOReturnSuccess);
  EXPECT_TRUE(got.empty());
  // CHECK_ABORT_BULK_IN_STATUS (request 4) reports success and 0 bytes moved in bytes 4 to 7.
  auto check = control(0xA2, 4, 0, 8);
  EXPECT_EQ(check[0], 1);
  EXPECT_EQ(le32(check, 4), 0u);
  EXPECT_EQ(control(0xA2, 3, 4, 2)[0], 0x81);  // nothing in progress now
}

TEST_F(Usbtmc, AbortBulkOutOfAMessageCutShortAndPendingChecks) {
  // The first two status checks report pending (2) before the third succeeds.
  tmc->setPendingChecks(2);
  // The header promises 100 bytes but only 40 follow, so the message is incomplete when aborted.
  auto m = header(1, 7, 100, 1);
  m.insert(m.end(), 40, 'x');
  ASSERT_EQ(write(m), kIOReturnSuccess);
  // INITIATE_ABORT_BULK_OUT (request 1) for bTag 7; the check reports the 40 bytes received.
  EXPECT_EQ(control(0xA2, 1, 7, 2), (std::vector<uint8_t>{0x01, 7}));
  EXPECT_EQ(control(0xA2, 2, 0, 8)[0], 2);
  EXPECT_EQ(control(0xA2, 2, 0, 8)[0], 2);
  auto done = control(0xA2, 2, 0, 8);
  EXPECT_EQ(done[0], 1);
  EXPECT_EQ(le32(done, 4), 40u);
  EXPECT_EQ(control(0xA2, 1, 7, 2)[0], 0x81);
  // The device takes a fresh message afterwards.
  EXPECT_EQ(le32(query("*IDN?\n", 8), 4), 13u);
}

TEST_F(Usbtmc, ClearWaitsUntilQueuedDataIsReadAndKeepQueuedHoldsIt) {
  // KeepQueued leaves the pending reply queued after INITIATE_CLEAR, so the clear stays pending
  // until it is read.
  tmc->script({{On::InitiateClear, Do{Do::KeepQueued}, 0}});
  ASSERT_EQ(write(devDepOut(2, "*IDN?\n")), kIOReturnSuccess);
  ASSERT_EQ(write(header(2, 3, 100, 0)), kIOReturnSuccess);
  EXPECT_EQ(classIn(5, 0, 1), (std::vector<uint8_t>{1}));
  // CHECK_CLEAR_STATUS (request 6) reports pending; after the queued reply is read it reports
  // success with bmClear 0.
  EXPECT_EQ(classIn(6, 0, 2), (std::vector<uint8_t>{2, 1}));  // bmClear.D0: data queued
  EXPECT_FALSE(read(in, 8192).empty());
  EXPECT_EQ(classIn(6, 0, 2), (std::vector<uint8_t>{1, 0}));
}

TEST_F(Usbtmc, RemoteLocalAndIndicatorRequests) {
  // INDICATOR_PULSE (request 64) is counted by the model.
  EXPECT_EQ(classIn(64, 0, 1), (std::vector<uint8_t>{1}));
  EXPECT_EQ(tmc->pulses(), 1u);
  // REN_CONTROL (160) with wValue 1 enables remote; LOCAL_LOCKOUT (162) and GO_TO_LOCAL (161)
  // follow, and REN off clears both remote and lockout.
  EXPECT_EQ(classIn(160, 1, 1), (std::vector<uint8_t>{1}));
  EXPECT_TRUE(tmc->remoteEnabled());
  EXPECT_EQ(classIn(162, 0, 1), (std::vector<uint8_t>{1}));
  EXPECT_TRUE(tmc->lockedOut());
  EXPECT_EQ(classIn(161, 0, 1), (std::vector<uint8_t>{1}));
  EXPECT_EQ(tmc->goToLocalCount(), 1u);
  EXPECT_EQ(classIn(160, 0, 1), (std::vector<uint8_t>{1}));
  EXPECT_FALSE(tmc->remoteEnabled());
  EXPECT_FALSE(tmc->lockedOut());
  // A plain USBTMC interface has no USB488 requests.
  TearDown();
  bus.unplug(kLoc);
  open(specs::usbtmc(0x1234, 0x5678, "SN3"));
  // A plain USBTMC interface answers the USB488 request with a failure status 0x80 and changes
  // nothing.
  EXPECT_EQ(classIn(160, 1, 1), (std::vector<uint8_t>{0x80}));
  EXPECT_FALSE(tmc->remoteEnabled());
}

TEST_F(Usbtmc, ScriptedFaultsShowInTheReplyHeader) {
  struct Case {
    const char *name;
    Do action;
    uint8_t wantTag;
    uint32_t wantSize;
    uint8_t wantAttrs;
  } cases[] = {
      {"wrong bTag", Do{Do::WrongBTag}, 4, 13, 1},
      {"oversized TransferSize", Do{Do::OversizedTransferSize}, 3, 101, 1},
      {"missing EOM", Do{Do::NoEom}, 3, 13, 0},
      {"split reply", Do{Do::Split, 0ms, 5}, 3, 5, 0},
  };
  // Each case scripts the fault for the request of a *IDN? query whose normal reply has tag 3,
  // size 13 and EOM set.
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    tmc->script({{On::RequestDevDepIn, k.action}});
    auto reply = query("*IDN?\n", 2);
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(reply[1], k.wantTag);
    EXPECT_EQ(le32(reply, 4), k.wantSize);
    EXPECT_EQ(reply[8], k.wantAttrs);
    // INITIATE_CLEAR drops any leftover reply so the next case starts clean; its answer is not
    // checked.
    classIn(5, 0, 1);  // clear what is left
  }
  // A reply that fills its packet exactly is followed by a full packet
  // where the zero-length one is due.
  tmc->respond("BLOCK?", std::string(500, 'b'));
  tmc->script({{On::RequestDevDepIn, Do{Do::FullPacket}}});
  EXPECT_EQ(query("BLOCK?\n", 2, 1000, 512).size(), 512u);
  // With the fault, a further 512-byte transfer follows the exactly full reply; the second query
  // shows the script does not repeat.
  EXPECT_EQ(read(in, 512).size(), 512u);
  EXPECT_EQ(query("BLOCK?\n", 4, 1000, 512).size(), 512u);
  EXPECT_EQ(read(in, 512).size(), 0u);  // normally: the zero-length packet
  // A stalled Bulk-OUT shows on the pipe.
  tmc->script({{On::BulkOut, Do{Do::Stall}}});
  // The scripted stall fails the write, and GET_STATUS on endpoint 0x01 then shows the halt set.
  EXPECT_EQ(write(devDepOut(4, "*RST\n")), kIOUSBPipeStalled);
  std::vector<uint8_t> st;
  ASSERT_EQ(controlIn(dev, 0x82, 0, 0, 0x01, st, 2), kIOReturnSuccess);
  EXPECT_EQ(st[0], 1);
  // Disconnect: the device leaves the bus.
  ASSERT_EQ((*intf)->ClearPipeStallBothEnds(intf, out), kIOReturnSuccess);
  tmc->script({{On::BulkOut, Do{Do::Disconnect}}});
  EXPECT_EQ(write(devDepOut(5, "*RST\n")), kIOReturnNoDevice);
  // This test plugs only one device, so the bus is then empty.
  EXPECT_TRUE(locations().empty());
}

TEST_F(Usbtmc, ClassRequestsAnsweredLateOrNever) {
  tmc->script({{On::ReadStatusByte, Do{Do::Never}}, {On::InitiateClear, Do{Do::Delay, 30ms}}});
  std::vector<uint8_t> d(3);
  // Time-outs of 100 ms each; a status request that is never answered ends with
  // TransactionTimeout.
  IOUSBDevRequestTO req{0xA1, 128, 2, 0, 3, d.data(), 0, 100, 100};
  EXPECT_EQ((*dev)->DeviceRequestTO(dev, &req), kIOUSBTransactionTimeout);
  EXPECT_EQ(classIn(5, 0, 1), (std::vector<uint8_t>{1}));  // late, within its time-out
  // A request that waits without a time-out ends when the device leaves.
  tmc->script({{On::ReadStatusByte, Do{Do::Never}}});
  auto waiting = std::async(std::launch::async, [&] {
    std::vector<uint8_t> b(3);
    // Zero time-outs, so the request waits on another thread with no limit.
    IOUSBDevRequestTO r{0xA1, 128, 3, 0, 3, b.data(), 0, 0, 0};
    return (*dev)->DeviceRequestTO(dev, &r);
  });
  // Polls the device's control log so the unplug happens only once the request is already held by
  // the device.
  auto held = [&] {
    for (auto &s : tmc->controlLog())
      if (s.bRequest == 128 && s.wValue == 3) return true;
    return false;
  };
  while (!held()) std::this_thread::yield();
  // Unplugging ends the waiting request with NoDevice.
  bus.unplug(kLoc);
  EXPECT_EQ(waiting.get(), kIOReturnNoDevice);
}

}  // namespace
