// The IOKit USB stand-in against the simulated bus: enumeration, claims
// across processes, run-loop delivery, aborts, stalls, unplug and replug.
#include <qv/testing/sim/usb/Models.h>

#include <qv/testing/sim/usb/usbclient.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace qv::usbsim;
using namespace usbtest;
using namespace std::chrono_literals;

namespace {

// The three locations SetUp plugs; the expected lists below give them in the order they were
// plugged, and a replugged or moved device comes back at the end.
constexpr uint32_t kTmcLoc = 0x14100000, kRawLoc = 0x14200000, kZeroLoc = 0x14300000;

// ASSERT_NE inside a void function only leaves this helper on failure, so the calling test goes
// on; the file is overwritten each time.
void writeFile(const char *path, const char *text) {
  FILE *f = std::fopen(path, "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text, f);
  std::fclose(f);
}

// Starts a helper with its stdout on a pipe; returns its first line.
std::string spawnAndReadLine(std::vector<std::string> args, pid_t &pid) {
  int out[2];
  // If the pipe cannot be made, the result is an empty line and pid is left unset, so the caller's
  // comparison with the expected line fails.
  if (pipe(out) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout becomes the pipe's write end, and the child closes its copy of the read
  // end.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn, not posix_spawnp, so argv[0] must be a usable path; the child inherits this
  // process's environment.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must close its write end, or a child that exits without printing a newline would
  // leave the read loop blocked forever instead of seeing end-of-file.
  close(out[1]);
  std::string line;
  char ch;
  while (rc == 0 && read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  // Only the first line is kept; the child keeps running, and the caller must kill or wait for it
  // through pid.
  close(out[0]);
  return line;
}

// Each test gets a fresh Bus with three devices, and each event source added through openRaw is
// removed in TearDown.
class UsbSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // tmc and raw are kept so tests can drive the models directly; the zero-ID device is held only
    // by the bus.
    tmc = std::make_shared<UsbtmcInstrument>(specs::usb488(0x1234, 0x5678, "SN1"));
    raw = std::make_shared<RawDevice>(specs::raw(0x1234, 0x9ABC, "RAW1"));
    // Vendor and product are both 0, yet the device is still listed by locations() in the first
    // test.
    DeviceSpec zero = specs::raw(0, 0, "Z");
    bus.plug(tmc, kTmcLoc);
    bus.plug(raw, kRawLoc);
    bus.plug(std::make_shared<RawDevice>(zero), kZeroLoc);
  }

  // An opened RAW interface with its event source on this thread's loop.
  InterfaceRef openRaw() {
    IOReturn r;
    // Interface 0 of the RAW device; on failure the IOReturn is printed in hex with the
    // expectation.
    InterfaceRef intf = openInterface(kRawLoc, 0, &r);
    EXPECT_NE(intf, nullptr) << std::hex << r;
    if (!intf) return nullptr;
    CFRunLoopSourceRef src = nullptr;
    (*intf)->CreateInterfaceAsyncEventSource(intf, &src);
    // Completions for this interface run only while this thread's run loop runs in the default
    // mode, as the completion test checks.
    CFRunLoopAddSource(CFRunLoopGetCurrent(), src, kCFRunLoopDefaultMode);
    // sources[0] is the first interface opened through openRaw, which the completion test polls.
    sources.push_back(src);
    return intf;
  }

  // Uses CFRunLoopGetCurrent, so it must run on the thread that added the sources, which for gtest
  // is the test thread.
  void TearDown() override {
    for (auto *s : sources) {
      CFRunLoopRemoveSource(CFRunLoopGetCurrent(), s, kCFRunLoopDefaultMode);
      CFRelease(s);
    }
  }

  Bus bus;
  std::shared_ptr<UsbtmcInstrument> tmc;
  std::shared_ptr<RawDevice> raw;
  std::vector<CFRunLoopSourceRef> sources;
};

TEST_F(UsbSim, EnumeratesDeclaredDevicesWithStableLocationsInBothInterfaceVersions) {
  EXPECT_STREQ(qviokitBackendName(), "sim");
  EXPECT_EQ(locations(), (std::vector<uint32_t>{kTmcLoc, kRawLoc, kZeroLoc}));
  // The same device is fetched through both interface IDs and must give the same answers each
  // time.
  for (CFUUIDRef iid : {kIOUSBDeviceInterfaceID320, kIOUSBDeviceInterfaceID187}) {
    Ref<IOUSBDeviceInterface320> dev(deviceAt(kTmcLoc, iid));
    ASSERT_TRUE(dev);
    UInt16 vid = 0, pid = 0;
    // cls starts at 9, so reading back 0 shows that GetDeviceClass wrote it.
    UInt8 cls = 9, serialIndex = 0, configs = 0;
    EXPECT_EQ((*dev)->GetDeviceVendor(dev, &vid), kIOReturnSuccess);
    (*dev)->GetDeviceProduct(dev, &pid);
    (*dev)->GetDeviceClass(dev, &cls);
    (*dev)->USBGetSerialNumberStringIndex(dev, &serialIndex);
    (*dev)->GetNumberOfConfigurations(dev, &configs);
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(pid, 0x5678);
    EXPECT_EQ(cls, 0);
    EXPECT_EQ(serialIndex, 3);
    EXPECT_EQ(configs, 1);
    IOUSBConfigurationDescriptorPtr cd = nullptr;
    ASSERT_EQ((*dev)->GetConfigurationDescriptorPtr(dev, 0, &cd), kIOReturnSuccess);
    EXPECT_EQ(cd->bNumInterfaces, 1);
    // With one configuration the only valid index is 0, so index 1 is a bad argument.
    EXPECT_EQ((*dev)->GetConfigurationDescriptorPtr(dev, 1, &cd), kIOReturnBadArgument);
    // The serial string through a standard request, unopened.
    std::vector<uint8_t> s;
    // GET_DESCRIPTOR (type 0x80, request 6) for string index 3, the serial index read above, in
    // language 0x0409, without opening the device.
    ASSERT_EQ(controlIn(dev, 0x80, 6, 0x0303, 0x0409, s, 255), kIOReturnSuccess);
    // "SN1" as a string descriptor is a 2-byte header plus 3 UTF-16LE characters, 2 + 6 = 8 bytes,
    // so 'S' sits at 2 and '1' at 6.
    ASSERT_EQ(s.size(), 8u);
    EXPECT_EQ(s[2], 'S');
    EXPECT_EQ(s[6], '1');
  }
  // Replugging makes a new service at the same place; the old object is stale.
  Ref<IOUSBDeviceInterface320> old(deviceAt(kTmcLoc));
  // After replug, the object fetched before it refers to the old service and answers NoDevice.
  bus.replug(kTmcLoc);
  std::vector<uint8_t> d;
  // wValue 0x0100 asks for the device descriptor, whose standard length is 18.
  EXPECT_EQ(controlIn(old, 0x80, 6, 0x0100, 0, d, 18), kIOReturnNoDevice);
  Ref<IOUSBDeviceInterface320> again(deviceAt(kTmcLoc));
  ASSERT_TRUE(again);
  EXPECT_EQ(controlIn(again, 0x80, 6, 0x0100, 0, d, 18), kIOReturnSuccess);
  EXPECT_EQ(d.size(), 18u);
  // Moved to another port: found there only.
  bus.replug(kTmcLoc, 0x14400000);
  // The moved device is listed after the two that stayed.
  EXPECT_EQ(locations(), (std::vector<uint32_t>{kRawLoc, kZeroLoc, 0x14400000}));
}

TEST_F(UsbSim, MatchingByIdsAndReEnumerationThroughVersion187) {
  // IOServiceGetMatchingServices consumes this dictionary's reference, so it is never released
  // here.
  CFMutableDictionaryRef match = IOServiceMatching("IOUSBDevice");
  SInt32 vid = 0x1234, pid = 0x9ABC;
  CFNumberRef v = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &vid);
  CFNumberRef p = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &pid);
  CFDictionarySetValue(match, CFSTR("idVendor"), v);
  CFDictionarySetValue(match, CFSTR("idProduct"), p);
  // The dictionary retains the numbers, so the local references can go at once.
  CFRelease(v);
  CFRelease(p);
  io_iterator_t it = 0;
  // Only RAW has product 0x9ABC, so exactly one service is expected.
  ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, match, &it), KERN_SUCCESS);
  int found = 0;
  while (io_service_t s = IOIteratorNext(it)) {
    ++found;
    IOCFPlugInInterface **plugin = nullptr;
    SInt32 score;
    // The wrong user-client type is refused.
    EXPECT_NE(IOCreatePlugInInterfaceForService(s, kIOUSBInterfaceUserClientTypeID,
                                                kIOCFPlugInInterfaceID, &plugin, &score),
              KERN_SUCCESS);
    ASSERT_EQ(IOCreatePlugInInterfaceForService(s, kIOUSBDeviceUserClientTypeID,
                                                kIOCFPlugInInterfaceID, &plugin, &score),
              KERN_SUCCESS);
    IOUSBDeviceInterface187 **dev = nullptr;
    ASSERT_EQ((*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID187),
                                        reinterpret_cast<LPVOID *>(&dev)),
              S_OK);
    // Re-enumeration needs the device open first.
    EXPECT_EQ((*dev)->USBDeviceReEnumerate(dev, 0), kIOReturnNotOpen);
    ASSERT_EQ((*dev)->USBDeviceOpenSeize(dev), kIOReturnSuccess);
    EXPECT_EQ((*dev)->USBDeviceReEnumerate(dev, 0), kIOReturnSuccess);
    // Re-enumeration replaced the opened instance, so closing through this object finds nothing
    // open.
    EXPECT_EQ((*dev)->USBDeviceClose(dev), kIOReturnNotOpen);  // that instance is gone
    (*dev)->Release(dev);
    (*plugin)->Release(plugin);
    IOObjectRelease(s);
  }
  IOObjectRelease(it);
  EXPECT_EQ(found, 1);
  // Re-enumeration is counted per location: once for RAW, never for the TMC device.
  EXPECT_EQ(bus.reenumerations(kRawLoc), 1u);
  EXPECT_EQ(bus.reenumerations(kTmcLoc), 0u);
  // The re-enumerated device is listed again at once, so the count stays at 3.
  EXPECT_EQ(locations().size(), 3u);  // back at once
}

TEST_F(UsbSim, ClaimsAreExclusiveWithinTheProcessAndAgainstDrivers) {
  Ref<IOUSBInterfaceInterface300> first(openInterface(kTmcLoc, 0));
  ASSERT_TRUE(first);
  IOReturn r;
  // A second open of an interface already held in this process is refused, and succeeds again once
  // the first is closed.
  EXPECT_EQ(openInterface(kTmcLoc, 0, &r), nullptr);
  EXPECT_EQ(r, kIOReturnExclusiveAccess);
  EXPECT_EQ((*first)->USBInterfaceClose(first), kIOReturnSuccess);
  Ref<IOUSBInterfaceInterface300> second(openInterface(kTmcLoc, 0));
  EXPECT_TRUE(second);

  // holdByDriver marks RAW interface 0 as held by a driver, so the process cannot claim it.
  bus.holdByDriver(kRawLoc, 0);
  EXPECT_EQ(openInterface(kRawLoc, 0, &r), nullptr);
  EXPECT_EQ(r, kIOReturnExclusiveAccess);

  // Interfaces of one device are claimed apart.
  bus.plug(std::make_shared<UsbtmcInstrument>(specs::twoInterfaces(0x1234, 0x5679, "TWO")), 0x14500000);
  // Interfaces 0 and 1 of one device are claimed separately; only reopening an already-held one
  // fails.
  Ref<IOUSBInterfaceInterface300> i0(openInterface(0x14500000, 0)), i1(openInterface(0x14500000, 1));
  EXPECT_TRUE(i0 && i1);
  EXPECT_EQ(openInterface(0x14500000, 1, &r), nullptr);
  EXPECT_EQ(r, kIOReturnExclusiveAccess);

  // Device-level opens are exclusive between two objects for the same device, even with interface
  // 0 held by a driver; b succeeds only after a closes.
  Ref<IOUSBDeviceInterface320> a(deviceAt(kRawLoc)), b(deviceAt(kRawLoc));
  EXPECT_EQ((*a)->USBDeviceOpenSeize(a), kIOReturnSuccess);
  EXPECT_EQ((*b)->USBDeviceOpenSeize(b), kIOReturnExclusiveAccess);
  EXPECT_EQ((*a)->USBDeviceClose(a), kIOReturnSuccess);
  EXPECT_EQ((*b)->USBDeviceOpenSeize(b), kIOReturnSuccess);
}

TEST_F(UsbSim, AClaimOfAnotherProcessEndsWhenItIsKilled) {
  pid_t pid;
  // The helper parses the decimal location with strtoul base 0, and prints "claimed" only once it
  // holds interface 0.
  ASSERT_EQ(spawnAndReadLine({USBSIM_CLAIM, std::to_string(kTmcLoc), "0"}, pid), "claimed");

  IOReturn r;
  EXPECT_EQ(openInterface(kTmcLoc, 0, &r), nullptr);
  EXPECT_EQ(r, kIOReturnExclusiveAccess);

  // SIGKILL gives the helper no chance to close, so the claim can only end when the bus notices
  // its connection is gone.
  kill(pid, SIGKILL);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The bus sees the connection close; wait for that, not for a time.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  InterfaceRef intf = nullptr;
  while (!(intf = openInterface(kTmcLoc, 0, &r)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_NE(intf, nullptr) << std::hex << r;
  (*intf)->Release(intf);
}

TEST_F(UsbSim, CompletionsRunOnlyInsideTheRunLoopThatHoldsTheSource) {
  Ref<IOUSBInterfaceInterface300> intf(openRaw());
  ASSERT_TRUE(intf);
  // pipeOf maps an endpoint address to a pipe ref, 0 when there is none; 0x01 is bulk OUT 1 and
  // 0x81 bulk IN 1.
  const UInt8 out = pipeOf(intf, 0x01), in = pipeOf(intf, 0x81);
  ASSERT_TRUE(out && in);
  Completions c;
  char msg[] = "hello";
  char buf[64] = {};
  // The read is posted before the write; the RAW model hands the written bytes back to it, as the
  // check of buf below expects.
  ASSERT_EQ((*intf)->ReadPipeAsync(intf, in, buf, sizeof buf, Completions::callback, &c), kIOReturnSuccess);
  ASSERT_EQ((*intf)->WritePipeAsync(intf, out, msg, 5, Completions::callback, &c), kIOReturnSuccess);
  // Both transfers finished on the bus, yet nothing ran: the loop is idle.
  while (qvcfSourcePendingCount(sources[0]) < 2) std::this_thread::yield();
  EXPECT_EQ(c.count(), 0u);
  // runUntil runs this thread's loop until two entries exist, which is why each entry records this
  // thread.
  c.runUntil(2);
  ASSERT_EQ(c.count(), 2u);
  for (auto &e : c.entries) {
    EXPECT_EQ(e.result, kIOReturnSuccess);
    EXPECT_EQ(e.bytes, 5u);
    EXPECT_EQ(e.thread, std::this_thread::get_id());
  }
  // buf was zeroed, so the 5 echoed bytes form a terminated string.
  EXPECT_STREQ(buf, "hello");
  // Without an event source there is nowhere to deliver: refused at once.
  Ref<IOUSBInterfaceInterface300> tmcIntf(openInterface(kTmcLoc, 0));
  // The TMC interface has no event source, so the async read is refused immediately with
  // NoResources.
  EXPECT_EQ((*tmcIntf)->ReadPipeAsync(tmcIntf, pipeOf(tmcIntf, 0x82), buf, 64, Completions::callback, &c),
            kIOReturnNoResources);
  // Wrong direction and unknown pipes are refused.
  EXPECT_EQ((*intf)->ReadPipeAsync(intf, out, buf, 64, Completions::callback, &c), kIOReturnBadArgument);
  // 99 is not a pipe ref of this interface.
  EXPECT_EQ((*intf)->ReadPipeAsync(intf, 99, buf, 64, Completions::callback, &c), kIOReturnBadArgument);
}

TEST_F(UsbSim, AbortCompletesPendingTransfersWithTheBytesMoved) {
  Ref<IOUSBInterfaceInterface300> intf(openRaw());
  ASSERT_TRUE(intf);
  const UInt8 in = pipeOf(intf, 0x81), out = pipeOf(intf, 0x01);
  // One full packet arrives; the 256-byte read waits for more.
  raw->queueBulkIn(std::vector<uint8_t>(64, 0xAB), Packets::Exact);
  std::vector<uint8_t> buf(256);
  Completions c;
  ASSERT_EQ((*intf)->ReadPipeAsync(intf, in, buf.data(), 256, Completions::callback, &c), kIOReturnSuccess);
  // holdOut keeps the write from reaching the device, so it is still pending when aborted.
  raw->holdOut(true);
  char msg[8] = "abc";
  ASSERT_EQ((*intf)->WritePipeAsync(intf, out, msg, 3, Completions::callback, &c), kIOReturnSuccess);
  EXPECT_EQ((*intf)->AbortPipe(intf, in), kIOReturnSuccess);
  EXPECT_EQ((*intf)->AbortPipe(intf, out), kIOReturnSuccess);
  c.runUntil(2);
  ASSERT_EQ(c.count(), 2u);
  // The read completes first with the 64 bytes already moved into buf; the held write reports 0
  // bytes and the device received nothing.
  EXPECT_EQ(c.entries[0].result, kIOReturnAborted);
  EXPECT_EQ(c.entries[0].bytes, 64u);
  EXPECT_EQ(buf[63], 0xAB);
  EXPECT_EQ(c.entries[1].result, kIOReturnAborted);
  EXPECT_EQ(c.entries[1].bytes, 0u);
  EXPECT_TRUE(raw->received().empty());
}

TEST_F(UsbSim, AStallShowsUntilClearedOnBothEnds) {
  Ref<IOUSBInterfaceInterface300> intf(openRaw());
  Ref<IOUSBDeviceInterface320> dev(deviceAt(kRawLoc));
  ASSERT_TRUE(intf && dev);
  const UInt8 out = pipeOf(intf, 0x01);
  raw->stallNextOut();
  Completions c;
  char msg[4] = "xyz";
  // Both writes fail: the halt stays set after the first stall until it is cleared.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ((*intf)->WritePipeAsync(intf, out, msg, 3, Completions::callback, &c), kIOReturnSuccess);
  c.runUntil(2);
  EXPECT_EQ(c.entries[0].result, kIOUSBPipeStalled);
  EXPECT_EQ(c.entries[1].result, kIOUSBPipeStalled);  // still halted
  std::vector<uint8_t> st;
  // GET_STATUS to endpoint 0x01 (type 0x82, request 0); {1, 0} means the halt bit is set.
  ASSERT_EQ(controlIn(dev, 0x82, 0, 0, 0x01, st, 2), kIOReturnSuccess);
  EXPECT_EQ(st, (std::vector<uint8_t>{1, 0}));
  ASSERT_EQ((*intf)->ClearPipeStallBothEnds(intf, out), kIOReturnSuccess);
  ASSERT_EQ(controlIn(dev, 0x82, 0, 0, 0x01, st, 2), kIOReturnSuccess);
  EXPECT_EQ(st, (std::vector<uint8_t>{0, 0}));
  auto log = raw->controlLog();
  bool clearSent = false;
  // ClearPipeStallBothEnds must also send CLEAR_FEATURE (request 1, endpoint recipient 0x02) for
  // endpoint 0x01 to the device.
  for (auto &s : log) clearSent |= s.bmRequestType == 0x02 && s.bRequest == 1 && s.wIndex == 0x01;
  EXPECT_TRUE(clearSent);
  ASSERT_EQ((*intf)->WritePipeAsync(intf, out, msg, 3, Completions::callback, &c), kIOReturnSuccess);
  c.runUntil(3);
  // The third write, after the clear, goes through.
  EXPECT_EQ(c.entries[2].result, kIOReturnSuccess);
}

TEST_F(UsbSim, UnplugCompletesWithNoDeviceAndReplugIsANewService) {
  Ref<IOUSBInterfaceInterface300> intf(openRaw());
  const UInt8 in = pipeOf(intf, 0x81);
  char buf[64];
  Completions c;
  ASSERT_EQ((*intf)->ReadPipeAsync(intf, in, buf, sizeof buf, Completions::callback, &c), kIOReturnSuccess);
  // Unplugging completes the pending read with NoDevice; later transfers on the old interface are
  // refused with NoDevice.
  bus.unplug(kRawLoc);
  c.runUntil(1);
  ASSERT_EQ(c.count(), 1u);
  EXPECT_EQ(c.entries[0].result, kIOReturnNoDevice);
  EXPECT_EQ((*intf)->ReadPipeAsync(intf, in, buf, sizeof buf, Completions::callback, &c), kIOReturnNoDevice);
  EXPECT_EQ(locations(), (std::vector<uint32_t>{kTmcLoc, kZeroLoc}));
  bus.replug(kRawLoc);
  // openRaw adds a second source to sources, and TearDown releases both.
  Ref<IOUSBInterfaceInterface300> fresh(openRaw());
  ASSERT_TRUE(fresh);  // the stale claim went with the old instance
}

TEST_F(UsbSim, AlternateSettingsRenumberPipesAndPacketsEndTransfers) {
  Ref<IOUSBInterfaceInterface300> intf(openRaw());
  Ref<IOUSBDeviceInterface320> dev(deviceAt(kRawLoc));
  UInt8 n = 0;
  (*intf)->GetNumEndpoints(intf, &n);
  // The default alternate setting of RAW has five endpoints.
  EXPECT_EQ(n, 5);
  EXPECT_EQ((*intf)->SetAlternateInterface(intf, 3), kIOReturnBadArgument);
  // Alternate 2 exists and 3 does not; after the switch the pipe refs are renumbered, so ref 3 is
  // now an interrupt IN with 64-byte packets.
  ASSERT_EQ((*intf)->SetAlternateInterface(intf, 2), kIOReturnSuccess);
  (*intf)->GetNumEndpoints(intf, &n);
  EXPECT_EQ(n, 3);
  UInt8 dir, num, type, interval;
  UInt16 mps;
  ASSERT_EQ((*intf)->GetPipeProperties(intf, 3, &dir, &num, &type, &mps, &interval), kIOReturnSuccess);
  EXPECT_EQ(dir, kUSBIn);
  EXPECT_EQ(type, kUSBInterrupt);
  EXPECT_EQ(mps, 64);
  EXPECT_EQ(raw->currentAlternate(), 2);
  std::vector<uint8_t> alt;
  // GET_INTERFACE (type 0x81, request 10) reads the alternate back from the device as 2.
  ASSERT_EQ(controlIn(dev, 0x81, 10, 0, 0, alt, 1), kIOReturnSuccess);
  EXPECT_EQ(alt, (std::vector<uint8_t>{2}));

  // Packetisation: a zero-length packet ends a read after full packets; a
  // packet larger than the room left is an overrun.
  Completions c;
  std::vector<uint8_t> big(2048), small(10);
  const UInt8 in = pipeOf(intf, 0x81);
  raw->queueBulkIn(std::vector<uint8_t>(1024, 1), Packets::Short);
  // The 1024 bytes queued with Packets::Short end with a terminating packet, so the 2048-byte read
  // completes with 1024 bytes instead of waiting to fill.
  ASSERT_EQ((*intf)->ReadPipeAsync(intf, in, big.data(), 2048, Completions::callback, &c), kIOReturnSuccess);
  // Queued with the default packetisation; a 20-byte packet does not fit the 10-byte read, which
  // completes with Overrun after copying 10 bytes.
  raw->queueBulkIn(std::vector<uint8_t>(20, 2));
  ASSERT_EQ((*intf)->ReadPipeAsync(intf, in, small.data(), 10, Completions::callback, &c), kIOReturnSuccess);
  c.runUntil(2);
  EXPECT_EQ(c.entries[0].result, kIOReturnSuccess);
  EXPECT_EQ(c.entries[0].bytes, 1024u);
  EXPECT_EQ(c.entries[1].result, kIOReturnOverrun);
  EXPECT_EQ(c.entries[1].bytes, 10u);
}

TEST_F(UsbSim, ConfigurationNeedsTheDeviceOpenAndQuirksRefuseUnopenedRequests) {
  DeviceSpec s = specs::raw(0x1111, 0x2222, "U1");
  s.startUnconfigured = true;
  s.requestsNeedOpen = true;
  s.stallGetInterface = true;
  // Unconfigured, refusing requests until opened, and stalling GET_INTERFACE.
  bus.plug(std::make_shared<RawDevice>(s), 0x15100000);
  Ref<IOUSBDeviceInterface320> dev(deviceAt(0x15100000));
  ASSERT_TRUE(dev);
  // An unconfigured device offers no interfaces.
  EXPECT_EQ(interfaceOf(dev, 0), nullptr);  // unconfigured: no interfaces
  std::vector<uint8_t> d;
  // requestsNeedOpen refuses this standard request while unopened, although the configuration
  // descriptor can still be read.
  EXPECT_EQ(controlIn(dev, 0x80, 6, 0x0100, 0, d, 18), kIOReturnNotOpen);
  IOUSBConfigurationDescriptorPtr cd;
  ASSERT_EQ((*dev)->GetConfigurationDescriptorPtr(dev, 0, &cd), kIOReturnSuccess);
  EXPECT_EQ((*dev)->SetConfiguration(dev, cd->bConfigurationValue), kIOReturnNotOpen);
  ASSERT_EQ((*dev)->USBDeviceOpenSeize(dev), kIOReturnSuccess);
  // SetConfiguration is refused until the device is opened, then succeeds.
  EXPECT_EQ((*dev)->SetConfiguration(dev, cd->bConfigurationValue), kIOReturnSuccess);
  EXPECT_EQ(controlIn(dev, 0x80, 6, 0x0100, 0, d, 18), kIOReturnSuccess);
  // stallGetInterface makes GET_INTERFACE stall even on an opened, configured device.
  EXPECT_EQ(controlIn(dev, 0x81, 10, 0, 0, d, 1), kIOUSBPipeStalled);
  (*dev)->USBDeviceClose(dev);
  // The interface appears only after SetConfiguration, and can be opened once the device has been
  // closed.
  Ref<IOUSBInterfaceInterface300> intf(interfaceOf(dev, 0));
  ASSERT_TRUE(intf);
  EXPECT_EQ((*intf)->USBInterfaceOpen(intf), kIOReturnSuccess);
}

TEST_F(UsbSim, ControlEndpointOfAnInterfaceAndInterruptPacketsOfAnySize) {
  Ref<IOUSBInterfaceInterface300> intf(openRaw());
  // type starts as a value that is not kUSBControl, so ref stays 0 unless a control pipe is found.
  UInt8 dir = 0, num, type = 9, interval;
  UInt16 mps;
  // A control pipe has no direction; find it by type.
  UInt8 ref = 0, n = 0;
  (*intf)->GetNumEndpoints(intf, &n);
  // Pipe refs run from 1 to the endpoint count.
  for (UInt8 r = 1; r <= n; ++r) {
    (*intf)->GetPipeProperties(intf, r, &dir, &num, &type, &mps, &interval);
    if (type == kUSBControl) ref = r;
  }
  ASSERT_NE(ref, 0);
  uint8_t data[3] = {7, 8, 9};
  // Fields in order: vendor OUT to interface (0x41), request 1, wValue, wIndex, wLength 3, data,
  // wLenDone, and data and completion time-outs of 1000 ms.
  IOUSBDevRequestTO out{0x41, 1, 0, 0, 3, data, 0, 1000, 1000};
  ASSERT_EQ((*intf)->ControlRequestTO(intf, ref, &out), kIOReturnSuccess);
  EXPECT_EQ(out.wLenDone, 3u);
  uint8_t back[8] = {};
  // A vendor IN (0xC1) asking for 8 bytes gets back the 3 sent above, so wLenDone is 3 and back[2]
  // is 9.
  IOUSBDevRequestTO in{0xC1, 2, 0, 0, 8, back, 0, 1000, 1000};
  ASSERT_EQ((*intf)->ControlRequestTO(intf, ref, &in), kIOReturnSuccess);
  EXPECT_EQ(in.wLenDone, 3u);
  EXPECT_EQ(back[2], 9);
  // Interrupt-IN of 8-byte packets: 20 bytes arrive as 8 + 8 + 4.
  raw->notify(std::vector<uint8_t>(20, 5));
  Completions c;
  std::vector<uint8_t> p1(8), p2(8), p3(8);
  const UInt8 intr = pipeOf(intf, 0x82);
  for (auto *p : {&p1, &p2, &p3})
    ASSERT_EQ((*intf)->ReadPipeAsync(intf, intr, p->data(), 8, Completions::callback, &c), kIOReturnSuccess);
  c.runUntil(3);
  EXPECT_EQ(c.entries[0].bytes, 8u);
  EXPECT_EQ(c.entries[1].bytes, 8u);
  EXPECT_EQ(c.entries[2].bytes, 4u);
}

TEST_F(UsbSim, RawResponderAnswersStatusAndCountsTriggers) {
  Ref<IOUSBInterfaceInterface300> intf(openRaw());
  // In Responder4882 mode RAW answers the commands written to it and counts *TRG.
  raw->setMode(RawDevice::Mode::Responder4882);
  Completions c;
  char cmd[] = "*TRG\n*STB?\n";
  char buf[64] = {};
  // 11 is the length of the command text without its terminating NUL.
  ASSERT_EQ((*intf)->WritePipeAsync(intf, pipeOf(intf, 0x01), cmd, 11, Completions::callback, &c), kIOReturnSuccess);
  ASSERT_EQ((*intf)->ReadPipeAsync(intf, pipeOf(intf, 0x81), buf, 64, Completions::callback, &c), kIOReturnSuccess);
  c.runUntil(2);
  EXPECT_STREQ(buf, "23\n");
  EXPECT_EQ(raw->triggers(), 1u);
}

// The bus as its own process, devices from JSON; it takes its devices along
// when it ends.
TEST(UsbSimDaemon, ServesDevicesFromJson) {
  // Vendor and product may be hex strings or decimal; "4660" is 0x1234, which GetDeviceVendor
  // reports below.
  writeFile("/tmp/usbsim-devices.json", R"({"devices": [
      {"kind": "usb488", "vendor": "0x1234", "product": "0x5678", "serial": "D1",
       "location": "0x14100000", "responses": {"MEAS?": "1.5\n"}},
      {"kind": "raw", "vendor": "4660", "product": "0x9abc", "location": "0x14200000"}]})");
  pid_t pid;
  // USBSIMD prints "ready" once it serves the devices from the file.
  ASSERT_EQ(spawnAndReadLine({USBSIMD, "/tmp/usbsim-devices.json"}, pid), "ready");
  EXPECT_EQ(locations(), (std::vector<uint32_t>{kTmcLoc, kRawLoc}));
  Ref<IOUSBDeviceInterface320> dev(deviceAt(kRawLoc));
  ASSERT_TRUE(dev);
  UInt16 vid = 0;
  (*dev)->GetDeviceVendor(dev, &vid);
  EXPECT_EQ(vid, 0x1234);
  // SIGTERM lets the daemon exit with status 0, and its devices leave the bus with it.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<uint8_t> d;
  // The device object fetched earlier now answers NoDevice.
  EXPECT_EQ(controlIn(dev, 0x80, 6, 0x0100, 0, d, 18), kIOReturnNoDevice);
  EXPECT_TRUE(locations().empty());
  // A file it cannot use is refused with a message.
  writeFile("/tmp/bad.json", R"({"devices": [{"kind": "floppy"}]})");
  // An unknown kind makes the daemon print no line and exit with status 1.
  ASSERT_EQ(spawnAndReadLine({USBSIMD, "/tmp/bad.json"}, pid), "");
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
