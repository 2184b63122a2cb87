// Hostile devices and hostile bus traffic, run under the sanitizers: every
// case must end in a status, never a crash, an overrun or a hang.
#include <qv/testing/sim/usb/Models.h>

#include "qv/platform/iokit/usbdesc.h"
#include "qv/platform/iokit/usbsim_wire.h"
#include <qv/testing/sim/usb/usbclient.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>

using namespace qv::usbsim;
using namespace usbtest;

namespace {

// Prepends a 9-byte configuration header. total overrides wTotalLength so a case can misstate it;
// it is stored little-endian, so 1000 becomes E8 03.
std::vector<uint8_t> config(std::vector<uint8_t> body, int total = -1, uint8_t numInterfaces = 1) {
  std::vector<uint8_t> c{9, 2, 0, 0, numInterfaces, 1, 0, 0x80, 50};
  for (uint8_t b : body) c.push_back(b);
  size_t t = total < 0 ? c.size() : static_cast<size_t>(total);
  c[2] = static_cast<uint8_t>(t);
  c[3] = static_cast<uint8_t>(t >> 8);
  return c;
}

// Nine bytes whatever bLength claims.
std::vector<uint8_t> interface(uint8_t number, uint8_t alt, uint8_t endpoints, uint8_t length = 9) {
  return {length, 4, number, alt, endpoints, 0xFF, 0, 0, 0};
}

// wMaxPacketSize is stored little-endian, so 0xFFFF keeps its high bits.
std::vector<uint8_t> endpoint(uint8_t address, uint8_t type, uint16_t maxPacket) {
  return {7, 5, address, type, static_cast<uint8_t>(maxPacket), static_cast<uint8_t>(maxPacket >> 8), 1};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (auto &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// Everything a caller of the stand-in can do with a device, with whatever
// it answers. Returns the pipe counts seen per interface.
std::vector<int> exercise(uint32_t location) {
  // An empty result means the device could not be found at that location.
  std::vector<int> pipes;
  Ref<IOUSBDeviceInterface320> dev(deviceAt(location));
  if (!dev) return pipes;
  UInt8 u8;
  UInt16 u16;
  UInt32 u32;
  (*dev)->GetDeviceClass(dev, &u8);
  (*dev)->GetDeviceVendor(dev, &u16);
  (*dev)->GetLocationID(dev, &u32);
  UInt8 configs = 0;
  (*dev)->GetNumberOfConfigurations(dev, &configs);
  // Index `configs` is one beyond the count, so the error path for that request is exercised too.
  for (UInt8 i = 0; i <= configs; ++i) {
    IOUSBConfigurationDescriptorPtr cd = nullptr;
    if ((*dev)->GetConfigurationDescriptorPtr(dev, i, &cd) != kIOReturnSuccess) continue;
    // A caller that trusts wTotalLength reads that far: the block must hold it.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(cd);
    unsigned sum = 0;
    for (unsigned k = 0; k < cd->wTotalLength; ++k) sum += bytes[k];
    (void)sum;
  }
  std::vector<uint8_t> d;
  // Requests string descriptors 0–4 in language 0x0409, then a configuration descriptor with the
  // largest possible length.
  for (uint8_t s = 0; s < 5; ++s) controlIn(dev, 0x80, 6, static_cast<uint16_t>(0x0300 | s), 0x0409, d, 255);
  controlIn(dev, 0x80, 6, 0x0200, 0, d, 0xFFFF);
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  for (uint8_t n = 0; n < 4; ++n) {
    Ref<IOUSBInterfaceInterface300> intf(interfaceOf(dev, n));
    if (!intf) break;
    if ((*intf)->USBInterfaceOpen(intf) != kIOReturnSuccess) continue;
    CFRunLoopSourceRef src = nullptr;
    (*intf)->CreateInterfaceAsyncEventSource(intf, &src);
    CFRunLoopAddSource(loop, src, kCFRunLoopDefaultMode);
    Completions c;
    size_t submitted = 0;
    std::vector<std::vector<uint8_t>> bufs;
    // Alternates 1 and 2 are tried even where they do not exist, and the result of
    // SetAlternateInterface is ignored. Pipe counts are recorded only for alternate 0.
    for (UInt8 alt = 0; alt < 3; ++alt) {
      if (alt) (*intf)->SetAlternateInterface(intf, alt);
      UInt8 count = 0;
      (*intf)->GetNumEndpoints(intf, &count);
      if (alt == 0) pipes.push_back(count);
      // Reference 0 and count + 1 lie outside the valid pipes on either side.
      for (UInt8 ref = 0; ref <= count + 1; ++ref) {
        UInt8 dir = 0, num, type = 0, interval;
        UInt16 mps = 0;
        if ((*intf)->GetPipeProperties(intf, ref, &dir, &num, &type, &mps, &interval) != kIOReturnSuccess)
          continue;
        bufs.emplace_back(64, 0);
        // Each accepted transfer is aborted at once; its completion must still arrive, which
        // runUntil and the count check verify.
        IOReturn r = dir == kUSBIn ? (*intf)->ReadPipeAsync(intf, ref, bufs.back().data(), 64, Completions::callback, &c)
                                   : (*intf)->WritePipeAsync(intf, ref, bufs.back().data(), 8, Completions::callback, &c);
        if (r == kIOReturnSuccess) {
          ++submitted;
          (*intf)->AbortPipe(intf, ref);
        } else if (mps == 0 && (type == kUSBBulk || type == kUSBInterrupt)) {
          EXPECT_EQ(r, kIOReturnBadArgument);
        }
      }
    }
    c.runUntil(submitted);
    EXPECT_EQ(c.count(), submitted);
    CFRunLoopRemoveSource(loop, src, kCFRunLoopDefaultMode);
    CFRelease(src);
  }
  return pipes;
}

TEST(UsbSimHostile, DescriptorTable) {
  // The interface claims 40 endpoints but 35 follow, with numbers cycling 1–15 and alternating OUT
  // and IN; 35 pipes are expected.
  std::vector<uint8_t> manyEndpoints = interface(0, 0, 40);
  for (uint8_t i = 0; i < 35; ++i) {
    auto e = endpoint(static_cast<uint8_t>((i % 15 + 1) | (i & 1 ? 0x80 : 0)), 2, 64);
    manyEndpoints.insert(manyEndpoints.end(), e.begin(), e.end());
  }
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    std::vector<int> pipes;  // pipes of interface 0, when it can be opened
  } cases[] = {
      {"wTotalLength cuts an interface short", config(cat({interface(0, 0, 1), endpoint(0x81, 2, 64)}), 14), {}},
      {"wTotalLength beyond the bytes", config(cat({interface(0, 0, 1), endpoint(0x81, 2, 64)}), 1000), {1}},
      {"fewer than 9 bytes", {9, 2, 5, 0}, {}},
      {"no bytes", {}, {}},
      {"zero-length descriptor", config(cat({{0, 4, 0, 0}, interface(0, 0, 0)})), {}},
      {"one-byte descriptor at the end", config({1}), {}},
      {"descriptor longer than the rest", config(interface(0, 0, 1, 200)), {}},
      {"more than 30 endpoints", config(manyEndpoints), {35}},
      {"zero packet size", config(cat({interface(0, 0, 2), endpoint(0x01, 2, 0), endpoint(0x81, 3, 0)})), {2}},
      {"packet size with high bits", config(cat({interface(0, 0, 1), endpoint(0x81, 2, 0xFFFF)})), {1}},
      {"endpoint before any interface", config(cat({endpoint(0x81, 2, 64), interface(0, 0, 0)})), {0}},
      {"endpoints beyond bNumEndpoints", config(cat({interface(0, 0, 0), endpoint(0x81, 2, 64)})), {0}},
      {"no interfaces announced", config(interface(0, 0, 0), -1, 0), {0}},
      {"configuration header of 255 bytes", [] {
         auto c = config({});
         c[0] = 255;
         return c;
       }(), {}},
      {"isochronous and control endpoints", config(cat({interface(0, 0, 2), endpoint(0x81, 1, 64), endpoint(0x02, 0, 64)})), {2}},
  };
  Bus bus;
  uint32_t loc = 0x20000000;
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    // Each case keeps the raw spec but replaces its configuration bytes with the case's bytes.
    DeviceSpec s = specs::raw(0x1234, 0x4321, "H");
    s.rawConfig = k.bytes;
    bus.plug(std::make_shared<RawDevice>(s), ++loc);
    auto pipes = exercise(loc);
    EXPECT_EQ(pipes, k.pipes);
    // The same bytes through the parser alone, at every cut.
    for (size_t cut = 0; cut <= k.bytes.size(); ++cut) qv::usbdesc::parseConfig(k.bytes.data(), cut);
    bus.unplug(loc);
  }
}

// Requests string descriptor 3, whose size these cases treat as the serial descriptor's. The
// expected sizes are 2 + 2 per character: "AB:CD" gives 12, 114 characters give 230, and 300
// characters stop at 254. An empty serial must stall.
TEST(UsbSimHostile, StringsAndIdentities) {
  struct Case {
    const char *name;
    uint16_t vendor, product;
    std::string serial;
    size_t wantBytes;  // serial descriptor size
  } cases[] = {
      {"no serial", 0x1234, 1, "", 0},
      {"serial with a colon", 0x1234, 2, "AB:CD", 12},
      {"114 characters", 0x1234, 3, std::string(114, 'S'), 230},
      {"115 characters", 0x1234, 4, std::string(115, 'S'), 232},
      {"beyond Latin-1", 0x1234, 5, "\xCE\xA9-\xF0\x9F\x98\x80", 10},
      {"vendor and product 0", 0, 0, "Z", 4},
      {"longer than a descriptor holds", 0x1234, 6, std::string(300, 'L'), 254},
  };
  Bus bus;
  uint32_t loc = 0x21000000;
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    bus.plug(std::make_shared<UsbtmcInstrument>(specs::usb488(k.vendor, k.product, k.serial)), ++loc);
    Ref<IOUSBDeviceInterface320> dev(deviceAt(loc));
    ASSERT_TRUE(dev);
    std::vector<uint8_t> d;
    IOReturn r = controlIn(dev, 0x80, 6, 0x0303, 0x0409, d, 255);
    if (k.wantBytes == 0) {
      EXPECT_EQ(r, kIOUSBPipeStalled);
    } else {
      EXPECT_EQ(r, kIOReturnSuccess);
      EXPECT_EQ(d.size(), k.wantBytes);
      EXPECT_EQ(d[0], k.wantBytes);
    }
    exercise(loc);
  }
}

// Two records are encoded and decoded whole, then every strict prefix must fail and leave out
// empty. The random junk uses a fixed seed, so the same inputs are decoded on every run.
TEST(UsbSimHostile, MalformedWireTrafficLeavesTheBusServing) {
  // Device lists cut at every byte decode to nothing, never to a partial list.
  qv::usbsim::wire::DeviceRecord rec;
  rec.id = 7;
  rec.location = 0x14100000;
  rec.deviceDescriptor.assign(18, 1);
  rec.configurations = {std::vector<uint8_t>(40, 2), {}};
  auto bytes = qv::usbsim::wire::encodeDevices({rec, rec});
  std::vector<qv::usbsim::wire::DeviceRecord> out;
  ASSERT_TRUE(qv::usbsim::wire::decodeDevices(bytes.data(), bytes.size(), out));
  EXPECT_EQ(out.size(), 2u);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    out.clear();
    EXPECT_FALSE(qv::usbsim::wire::decodeDevices(bytes.data(), cut, out));
    EXPECT_TRUE(out.empty());
  }
  std::mt19937 rng(17);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> junk(rng() % 64);
    for (auto &b : junk) b = static_cast<uint8_t>(rng());
    qv::usbsim::wire::decodeDevices(junk.data(), junk.size(), out);
  }

  Bus bus;
  bus.plug(std::make_shared<UsbtmcInstrument>(specs::usb488(0x1234, 0x5678, "W")), 0x14100000);
  // The socket is connected, the frame sent, and writing shut down; reads are then drained until
  // the server closes the connection.
  auto raw = [](const std::vector<uint8_t> &frame) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, qv::usbsim::wire::kSocketPath);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    shutdown(fd, SHUT_WR);
    char b[256];
    while (recv(fd, b, sizeof b, 0) > 0) {
    }
    close(fd);
  };
  // The 4-byte length prefix is header plus payload plus lengthDelta. With payload {1, 2} and a
  // delta of 50, the frame claims 50 more bytes than are sent.
  auto frame = [](qv::usbsim::wire::Header h, std::vector<uint8_t> payload, int32_t lengthDelta = 0) {
    uint32_t len = static_cast<uint32_t>(sizeof h + payload.size() + lengthDelta);
    std::vector<uint8_t> f(4 + sizeof h);
    std::memcpy(f.data(), &len, 4);
    std::memcpy(f.data() + 4, &h, sizeof h);
    for (uint8_t b : payload) f.push_back(b);
    return f;
  };
  using qv::usbsim::wire::Op;
  qv::usbsim::wire::Header h;
  h.seq = 1;
  h.dev = 1;
  raw({0xFF, 0xFF, 0xFF, 0xFF});  // a length beyond the limit
  raw({3, 0, 0, 0, 1, 2, 3});     // shorter than a header
  h.op = 999;
  raw(frame(h, {}));
  h.op = static_cast<uint32_t>(Op::Control);
  raw(frame(h, {1, 2, 3}));  // no room for a setup packet
  h.op = static_cast<uint32_t>(Op::Submit);
  h.c = 100;
  raw(frame(h, {1, 2}));  // OUT data shorter than its length
  raw(frame(h, {1, 2}, 50));  // cut off mid-frame
  // After every malformed frame the bus still lists the one device and still serves the full
  // exercise.
  EXPECT_EQ(locations(), (std::vector<uint32_t>{0x14100000}));
  exercise(0x14100000);
}

}  // namespace
