/*
 * Host-side helpers that let tests reach USB devices through IOKit. They enumerate IOUSBDevice
 * services, pick one by location ID, fetch and open an interface by position, map an endpoint
 * address to a pipe reference, and issue control-IN requests with timeouts. forEachDevice
 * underlies both locations and deviceAt; a device reference returned by deviceAt must be released
 * by the caller, and openInterface releases the device itself once it holds the interface.
 * Completions gathers asynchronous pipe callbacks and runs the current run loop until a given
 * number of them have arrived.
 */
#include <qv/testing/sim/usb/usbclient.h>

namespace usbtest {

namespace {

// fn receives a device reference it owns and returns false to stop enumerating. Each service and
// plugin is released as soon as the device interface has been queried from it.
template <typename Fn>
void forEachDevice(CFUUIDRef iid, Fn fn) {
  io_iterator_t it = 0;
  if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOUSBDevice"), &it) !=
      KERN_SUCCESS)
    return;
  while (io_service_t s = IOIteratorNext(it)) {
    IOCFPlugInInterface **plugin = nullptr;
    SInt32 score;
    kern_return_t kr = IOCreatePlugInInterfaceForService(s, kIOUSBDeviceUserClientTypeID,
                                                         kIOCFPlugInInterfaceID, &plugin, &score);
    IOObjectRelease(s);
    if (kr != KERN_SUCCESS) continue;
    DeviceRef dev = nullptr;
    (*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(iid), reinterpret_cast<LPVOID *>(&dev));
    IODestroyPlugInInterface(plugin);
    if (dev && !fn(dev)) break;
  }
  IOObjectRelease(it);
}

}  // namespace

// Every device reference is released after its location is read.
std::vector<uint32_t> locations() {
  std::vector<uint32_t> out;
  forEachDevice(kIOUSBDeviceInterfaceID320, [&](DeviceRef d) {
    UInt32 loc = 0;
    (*d)->GetLocationID(d, &loc);
    out.push_back(loc);
    (*d)->Release(d);
    return true;
  });
  return out;
}

// The matching reference is kept and returned, and the caller must release it; every other
// reference is released. The result is null if no location matches.
DeviceRef deviceAt(uint32_t location, CFUUIDRef iid) {
  DeviceRef found = nullptr;
  forEachDevice(iid, [&](DeviceRef d) {
    UInt32 loc = 0;
    (*d)->GetLocationID(d, &loc);
    if (loc == location) {
      found = d;
      return false;
    }
    (*d)->Release(d);
    return true;
  });
  return found;
}

// Takes n + 1 services from the iterator and releases each earlier one; for n = 1, interface 0 is
// taken and released, then interface 1 is kept. The result is null if fewer than n + 1 interfaces
// exist.
InterfaceRef interfaceOf(DeviceRef dev, uint8_t n) {
  IOUSBFindInterfaceRequest req{kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
  io_iterator_t it = 0;
  if ((*dev)->CreateInterfaceIterator(dev, &req, &it) != kIOReturnSuccess) return nullptr;
  io_service_t s = 0;
  for (int i = 0; i <= n; ++i) {
    if (s) IOObjectRelease(s);
    s = IOIteratorNext(it);
    if (!s) break;
  }
  IOObjectRelease(it);
  if (!s) return nullptr;
  IOCFPlugInInterface **plugin = nullptr;
  SInt32 score;
  kern_return_t kr = IOCreatePlugInInterfaceForService(s, kIOUSBInterfaceUserClientTypeID,
                                                       kIOCFPlugInInterfaceID, &plugin, &score);
  IOObjectRelease(s);
  if (kr != KERN_SUCCESS) return nullptr;
  InterfaceRef intf = nullptr;
  (*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID300),
                            reinterpret_cast<LPVOID *>(&intf));
  IODestroyPlugInInterface(plugin);
  return intf;
}

// status stays kIOReturnNoDevice when the device or interface is missing; otherwise it holds the
// result of USBInterfaceOpen.
InterfaceRef openInterface(uint32_t location, uint8_t n, IOReturn *status) {
  IOReturn dummy;
  IOReturn &r = status ? *status : dummy;
  r = kIOReturnNoDevice;
  DeviceRef dev = deviceAt(location);
  if (!dev) return nullptr;
  InterfaceRef intf = interfaceOf(dev, n);
  (*dev)->Release(dev);
  if (!intf) return nullptr;
  r = (*intf)->USBInterfaceOpen(intf);
  if (r != kIOReturnSuccess) {
    (*intf)->Release(intf);
    return nullptr;
  }
  return intf;
}

// Pipe references start at 1. The endpoint address is rebuilt from the endpoint number and
// direction (number 2, IN → 0x82), and 0 means no match.
UInt8 pipeOf(InterfaceRef intf, uint8_t address) {
  UInt8 n = 0;
  if ((*intf)->GetNumEndpoints(intf, &n) != kIOReturnSuccess) return 0;
  for (UInt8 ref = 1; ref <= n; ++ref) {
    UInt8 dir, num, type, interval;
    UInt16 mps;
    if ((*intf)->GetPipeProperties(intf, ref, &dir, &num, &type, &mps, &interval) != kIOReturnSuccess)
      continue;
    if (((num & 0x7F) | (dir == kUSBIn ? 0x80 : 0)) == address) return ref;
  }
  return 0;
}

// Both timeouts are 2000 ms. data is resized to the bytes actually transferred, so a short answer
// shrinks it.
IOReturn controlIn(DeviceRef dev, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                   std::vector<uint8_t> &data, uint16_t length) {
  data.assign(length, 0);
  IOUSBDevRequestTO req{type, request, value, index, length, data.data(), 0, 2000, 2000};
  IOReturn r = (*dev)->DeviceRequestTO(dev, &req);
  data.resize(req.wLenDone);
  return r;
}

// arg0 carries the byte count as a pointer-sized integer. The run loop of the calling thread is
// stopped once stopAt entries have arrived; a stopAt of 0 never stops it.
void Completions::callback(void *refcon, IOReturn result, void *arg0) {
  auto *c = static_cast<Completions *>(refcon);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->entries.push_back(Entry{result, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg0)),
                             std::this_thread::get_id()});
  if (c->stopAt && c->entries.size() >= c->stopAt) CFRunLoopStop(CFRunLoopGetCurrent());
  c->cv.notify_all();
}

size_t Completions::count() {
  std::lock_guard<std::mutex> lock(mutex);
  return entries.size();
}

// Returns at once if n completions are already recorded. stopAt is set under the lock before the
// run loop starts, and it is reset to 0 afterwards so later callbacks do not stop a different run.
void Completions::runUntil(size_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (entries.size() >= n) return;
    stopAt = n;
  }
  // A guard ends the run if the completions never come, so a fault shows
  // as a failed count rather than a hung test.
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return entries.size() >= n; }))
      CFRunLoopStop(loop);
  });
  CFRunLoopRun();
  guard.join();
  std::lock_guard<std::mutex> lock(mutex);
  stopAt = 0;
}

}  // namespace usbtest
