/*
 * Drives USB devices through the IOKit device and interface plug-in interfaces: listing resources,
 * opening and claiming interfaces, control requests, asynchronous pipe transfers, aborts and stall
 * recovery. A process-wide tLayer holds the IOKit master port, a named block from visaAllocShared
 * listing the interfaces this carriol has claimed, and a monitor thread whose run loop hosts the
 * asynchronous event source of each claimed interface. DevInitializeProcess must run before any
 * open; claimInterface then waits for the thread's run loop, and DevCleanupProcess stops the
 * thread. A transfer goes through submit, which uses a buffer owned by the shared tXferState,
 * while asyncCompletion records the result and wakes waiters. DevWaitOnIo then copies IN data out,
 * aborts the pipe on a time-out or abort, and returns the record to idle.
 */
#include "UsbDev.h"

#include "UsbParser.h"

#include <qv/platform/iokit/usbdesc.h>

#include <qv/visa/visacarriol.h>

#include <pthread.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace usblink {
namespace {

// Name of the shared open list; it holds kOpenListEntries entries of 12 bytes, 192 bytes in all.
constexpr const char* kOpenListName = "Usb Carriol Opened Resources";
constexpr int kOpenListEntries = 16;
// Milliseconds for descriptor requests on the default pipe.
constexpr ViUInt32 kStringTmo = 2000;
// After aborting a pipe, how long DevWaitOnIo waits for the stack's completion before giving the
// transfer up.
constexpr ViUInt32 kAbortCollectTmo = 20000;

#pragma pack(push, 1)
// Packed so the layout is exactly 4+2+2+1+3 = 12 bytes, which the static_assert holds.
struct tOpenEntry {
    ViUInt32 location;  // 0: free
    ViUInt16 vendor;
    ViUInt16 product;
    ViUInt8 interfaceNum;
    ViUInt8 pad[3];
};
#pragma pack(pop)
static_assert(sizeof(tOpenEntry) == 12);

struct tLayer {
    mach_port_t master = 0;
    tOpenEntry* openList = nullptr;
    std::mutex monitorMutex;
    std::condition_variable wake;
    // Number of claimed interfaces whose event source is on the run loop; the monitor thread runs
    // the loop only while this is above 0.
    int sources = 0;
    CFRunLoopRef runLoop = nullptr;
    bool mustStop = false;
    bool started = false;
    bool stopped = false;  // the thread has left its loop
    std::thread thread;
};
tLayer& layer() {
    static tLayer l;  // made by the image's set-up, so it outlives the teardown
    return l;
}

// Publishes its run loop, then alternates between sleeping until a source exists or a stop is
// asked for, and running the loop; CFRunLoopRun returns when releaseInterface or DevCleanupProcess
// calls CFRunLoopStop.
void monitorThread() {
    tLayer& l = layer();
    {
        std::lock_guard<std::mutex> g(l.monitorMutex);
        // claimInterface waits for this pointer before it adds a source.
        l.runLoop = CFRunLoopGetCurrent();
    }
    l.wake.notify_all();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(l.monitorMutex);
            l.wake.wait(g, [&] { return l.mustStop || l.sources > 0; });
            if (l.mustStop) {
                l.stopped = true;
                l.wake.notify_all();
                return;
            }
        }
        // Run without the mutex held, so claims and releases on other threads can add and remove
        // sources meanwhile.
        CFRunLoopRun();
    }
}

template <class T>
void release(T** obj) {
    // COM-style release through the object's own vtable; a null outer pointer is skipped.
    if (obj) (*obj)->Release(obj);
}

// Null when the plug-in or the query fails; the plug-in is destroyed in either case once queried.
IOUSBDeviceInterface320** deviceOf(io_service_t svc) {
    IOCFPlugInInterface** plugin = nullptr;
    SInt32 score = 0;
    IOUSBDeviceInterface320** dev = nullptr;
    const kern_return_t kr =
        IOCreatePlugInInterfaceForService(svc, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plugin, &score);
    if (kr == KERN_SUCCESS && plugin != nullptr) {
        (*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID320),
                                  reinterpret_cast<LPVOID*>(&dev));
        IODestroyPlugInInterface(plugin);
    }
    return dev;
}

// Standard GET_DESCRIPTOR on the device's default pipe.
ViStatus getDescriptor(IOUSBDeviceInterface320** dev, ViUInt16 value, ViUInt16 index, void* buf, ViUInt16 len,
                       ViUInt32* done) {
    // Device-to-host request with the same value as both time-outs; on kIOReturnNotOpen the device
    // is seized, the request repeated and the device closed again, and wLenDone is reported even
    // on failure.
    IOUSBDevRequestTO req{0x80, 6, value, index, len, buf, 0, kStringTmo, kStringTmo};
    IOReturn r = (*dev)->DeviceRequestTO(dev, &req);
    if (r == kIOReturnNotOpen && (*dev)->USBDeviceOpenSeize(dev) == kIOReturnSuccess) {
        r = (*dev)->DeviceRequestTO(dev, &req);
        (*dev)->USBDeviceClose(dev);
    }
    *done = req.wLenDone;
    return MapIOReturn(r);
}

// A string descriptor as Latin-1 text; VI_ERROR_INV_FMT for other
// characters, VI_ERROR_INV_SIZE for more than `max` of them.
ViStatus getString(IOUSBDeviceInterface320** dev, ViUInt8 index, ViUInt16 lang, std::string& out, size_t max) {
    ViUInt8 buf[255] = {};
    ViUInt32 n = 0;
    // String descriptor type in the high byte of wValue, the index in the low byte.
    const ViStatus st = getDescriptor(dev, static_cast<ViUInt16>(0x0300 | index), lang, buf, sizeof buf, &n);
    if (st < VI_SUCCESS) return st;
    // At least the length and type bytes must arrive, and the type must be 3, the standard string
    // descriptor.
    if (n < 2 || buf[1] != 3) return VI_ERROR_SYSTEM_ERROR;
    // bLength bounds the characters: with n 255 and buf[0] 10, the loop takes bytes 2, 4, 6 and 8,
    // four characters.
    const size_t len = std::min<size_t>(n, buf[0]);
    out.clear();
    for (size_t i = 2; i + 1 < len; i += 2) {
        // UTF-16LE code units: a non-zero high byte is outside Latin-1.
        if (buf[i + 1] != 0) return VI_ERROR_INV_FMT;
        out.push_back(static_cast<char>(buf[i]));
    }
    return out.size() > max ? VI_ERROR_INV_SIZE : VI_SUCCESS;
}

ViUInt16 langIdOf(IOUSBDeviceInterface320** dev) {
    ViUInt8 buf[4] = {};
    ViUInt32 n = 0;
    // Descriptor 0 lists the language IDs; the first one is taken from bytes 2 and 3,
    // little-endian, with a fixed fallback when it cannot be read.
    if (getDescriptor(dev, 0x0300, 0, buf, 4, &n) < VI_SUCCESS || n < 4) return 0x0409;
    return static_cast<ViUInt16>(buf[2] | (buf[3] << 8));
}

// The serial text a name carries: the serial string, or "QV-VISA-<location>"
// when the device has none or it holds a ':'.
ViStatus serialText(IOUSBDeviceInterface320** dev, ViUInt8 serialIndex, ViUInt32 location, ViUInt16 lang,
                    std::string& out) {
    char fallback[32];
    // The location is printed in decimal.
    std::snprintf(fallback, sizeof fallback, "QV-VISA-%u", location);
    if (serialIndex == 0) {
        out = fallback;
        return VI_SUCCESS;
    }
    // More than 114 characters fails with VI_ERROR_INV_SIZE rather than being cut.
    const ViStatus st = getString(dev, serialIndex, lang, out, 114);
    if (st < VI_SUCCESS) return st;
    // A ':' would split the name's serial field and an empty one could not be
    // parsed back from the name: both take the fallback.
    if (out.find(':') != std::string::npos || out.empty()) out = fallback;
    return VI_SUCCESS;
}

struct tDeviceFacts {
    ViUInt16 vendor = 0, product = 0;
    ViUInt8 cls = 0, subclass = 0, protocol = 0, serialIndex = 0;
    ViUInt32 location = 0;
    qv::usbdesc::Config config;
    const ViUInt8* configBytes = nullptr;  // the device's first configuration descriptor
};

// Fails when any query fails, when vendor and product are both 0, or when the first configuration
// does not parse; configBytes points into memory held by the device interface, so it is used only
// while `dev` is.
bool readFacts(IOUSBDeviceInterface320** dev, tDeviceFacts& f) {
    if ((*dev)->GetDeviceVendor(dev, &f.vendor) != kIOReturnSuccess ||
        (*dev)->GetDeviceProduct(dev, &f.product) != kIOReturnSuccess || (f.vendor == 0 && f.product == 0))
        return false;
    if ((*dev)->GetDeviceClass(dev, &f.cls) != kIOReturnSuccess ||
        (*dev)->GetDeviceSubClass(dev, &f.subclass) != kIOReturnSuccess ||
        (*dev)->GetDeviceProtocol(dev, &f.protocol) != kIOReturnSuccess ||
        (*dev)->USBGetSerialNumberStringIndex(dev, &f.serialIndex) != kIOReturnSuccess ||
        (*dev)->GetLocationID(dev, &f.location) != kIOReturnSuccess)
        return false;
    IOUSBConfigurationDescriptorPtr cd = nullptr;
    if ((*dev)->GetConfigurationDescriptorPtr(dev, 0, &cd) != kIOReturnSuccess || cd == nullptr) return false;
    f.configBytes = reinterpret_cast<const ViUInt8*>(cd);
    // At least 9 bytes, the configuration header, are handed to the parser even when wTotalLength
    // claims fewer.
    f.config = qv::usbdesc::parseConfig(f.configBytes, std::max<size_t>(9, cd->wTotalLength));
    return f.config.valid;
}

// The lengths of the configuration descriptor around interface n, setting
// alt: VI_ERROR_INV_LENGTH when a descriptor is cut short, of length 0, runs
// past wTotalLength or is an endpoint of more than 8 bytes;
// VI_ERROR_SYSTEM_ERROR when the interface is missing.
ViStatus checkInterfaceDescs(const ViUInt8* b, ViUInt8 n, ViUInt8 alt) {
    if (b == nullptr) return VI_ERROR_SYSTEM_ERROR;
    // wTotalLength, little-endian in bytes 2 and 3; b[0] is the header's own length.
    const ViUInt32 total = static_cast<ViUInt32>(b[2] | b[3] << 8);
    if (total < b[0] || b[0] == 0) return VI_ERROR_INV_LENGTH;
    ViUInt32 off = b[0];
    ViUInt32 endpoints = 0;
    bool found = false;
    while (off < total) {
        // Each descriptor needs its length and type bytes, and a length of 0 would never advance.
        if (total - off < 2 || b[off] == 0) return VI_ERROR_INV_LENGTH;
        const ViUInt8 len = b[off], type = b[off + 1];
        // Running past wTotalLength is malformed like the cases around it, not a missing interface.
        if (off + len > total) return VI_ERROR_INV_LENGTH;
        // Type 4 is an interface descriptor and type 5 an endpoint, per the USB standard; other
        // types, such as class-specific ones, are stepped over by their length.
        if (type == 4) {
            if (len < 9) return VI_ERROR_INV_LENGTH;
            if (found) break;  // the next interface: every endpoint is read
            if (b[off + 2] == n && b[off + 3] == alt) {
                found = true;
                endpoints = b[off + 4];
                if (endpoints == 0) return VI_SUCCESS;
            }
        } else if (type == 5 && found) {
            if (len > 8) return VI_ERROR_INV_LENGTH;
            // For example, bNumEndpoints 2 succeeds at the second endpoint descriptor after the
            // matching interface.
            if (--endpoints == 0) return VI_SUCCESS;
        }
        off += len;
    }
    // An interface found whose endpoints run out before the end is accepted.
    return found ? VI_SUCCESS : VI_ERROR_SYSTEM_ERROR;
}

// USBTMC: a serial-number string and class 0xFE/3 (the device's when its
// class is not 0, else the interface's).
bool isTmc(const tDeviceFacts& f, const qv::usbdesc::AltSetting& alt) {
    if (f.serialIndex == 0) return false;
    if (f.cls != 0) return f.cls == 0xFE && f.subclass == 3;
    return alt.cls == 0xFE && alt.subclass == 3;
}

// The current class information for an interface setting (the device's
// when it has a class) and the setting's own protocol.
void setClass(const tDeviceFacts& f, const qv::usbdesc::AltSetting& alt, tInterfaceDesc& d) {
    const bool device = f.cls != 0;
    d.cls = device ? f.cls : alt.cls;
    d.subclass = device ? f.subclass : alt.subclass;
    d.protocol = device ? f.protocol : alt.protocol;
    d.intfProtocol = alt.protocol;
}

// Interface n of the device as an interface object (not opened).
ViStatus findInterface(tUsbHandle& h, ViUInt8 n) {
    // All fields DontCare, so the iterator yields every interface of the current configuration;
    // the loop takes n+1 of them and keeps the last, so n is counted by position.
    IOUSBFindInterfaceRequest req{kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                  kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
    io_iterator_t it = 0;
    const IOReturn r = (*h.dev)->CreateInterfaceIterator(h.dev, &req, &it);
    if (r != kIOReturnSuccess) return MapIOReturn(r);
    io_service_t svc = 0;
    for (int i = 0; i <= n; ++i) {
        if (svc) IOObjectRelease(svc);
        svc = IOIteratorNext(it);
        if (!svc) break;
    }
    IOObjectRelease(it);
    // Fewer than n+1 interfaces, including none on an unconfigured device.
    if (!svc) return VI_ERROR_RSRC_NFOUND;
    IOCFPlugInInterface** plugin = nullptr;
    SInt32 score = 0;
    const kern_return_t kr = IOCreatePlugInInterfaceForService(svc, kIOUSBInterfaceUserClientTypeID,
                                                               kIOCFPlugInInterfaceID, &plugin, &score);
    IOObjectRelease(svc);
    if (kr != KERN_SUCCESS || plugin == nullptr) return VI_ERROR_SYSTEM_ERROR;
    (*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID300),
                              reinterpret_cast<LPVOID*>(&h.intf));
    IODestroyPlugInInterface(plugin);
    // A failed QueryInterface leaves intf null and answers VI_ERROR_NPERMISSION.
    return h.intf ? VI_SUCCESS : VI_ERROR_NPERMISSION;
}

ViStatus claimInterface(tUsbHandle& h, ViUInt8 n, const tDeviceFacts& f) {
    ViStatus st = findInterface(h, n);
    if (st < VI_SUCCESS) {
        // Unconfigured: set the first configuration (seizing the device when asked).
        IOReturn r = (*h.dev)->SetConfiguration(h.dev, f.config.value);
        if (r == kIOReturnNotOpen) {
            if ((*h.dev)->USBDeviceOpenSeize(h.dev) != kIOReturnSuccess) return VI_ERROR_RSRC_BUSY;
            r = (*h.dev)->SetConfiguration(h.dev, f.config.value);
            (*h.dev)->USBDeviceClose(h.dev);
        }
        if (r != kIOReturnSuccess) return MapIOReturn(r);
        st = findInterface(h, n);
        if (st < VI_SUCCESS) return st;
    }
    // Opened before the event source is made; if the source fails, the interface is closed again.
    IOReturn r = (*h.intf)->USBInterfaceOpen(h.intf);
    if (r == kIOReturnSuccess) {
        r = (*h.intf)->CreateInterfaceAsyncEventSource(h.intf, &h.source);
        if (r != kIOReturnSuccess) (*h.intf)->USBInterfaceClose(h.intf);
    }
    if (r != kIOReturnSuccess) {
        release(h.intf);
        h.intf = nullptr;
        return MapIOReturn(r);
    }
    tLayer& l = layer();
    std::unique_lock<std::mutex> g(l.monitorMutex);
    // A claim may follow DevInitializeProcess before the thread has published its loop; a thread
    // that has already stopped ends the wait as well.
    l.wake.wait(g, [&] { return l.runLoop != nullptr || l.stopped; });
    if (l.runLoop == nullptr) {
        g.unlock();
        CFRelease(h.source);
        h.source = nullptr;
        (*h.intf)->USBInterfaceClose(h.intf);
        release(h.intf);
        h.intf = nullptr;
        return VI_ERROR_SYSTEM_ERROR;
    }
    CFRunLoopAddSource(l.runLoop, h.source, kCFRunLoopDefaultMode);
    // A positive count wakes the monitor thread to run the loop.
    ++l.sources;
    l.wake.notify_all();
    return VI_SUCCESS;
}

void releaseInterface(tUsbHandle& h) {
    if (!h.intf) return;
    tLayer& l = layer();
    {
        std::lock_guard<std::mutex> g(l.monitorMutex);
        CFRunLoopRemoveSource(l.runLoop, h.source, kCFRunLoopDefaultMode);
        // Stopping the loop when the last source goes sends the thread back to its wait.
        if (--l.sources == 0) CFRunLoopStop(l.runLoop);
    }
    CFRelease(h.source);
    h.source = nullptr;
    (*h.intf)->USBInterfaceClose(h.intf);
    release(h.intf);
    h.intf = nullptr;
}

bool openListContains(ViUInt32 loc, ViUInt8 n, ViUInt16 vendor, ViUInt16 product) {
    tOpenEntry* list = layer().openList;
    if (!list) return false;
    for (int i = 0; i < kOpenListEntries; ++i)
        if (list[i].location == loc && list[i].interfaceNum == n && list[i].vendor == vendor &&
            list[i].product == product)
            return true;
    return false;
}

// An entry for the same place and interface with another vendor or product is cleared, and the
// first free slot found is filled.
void addToOpenList(ViUInt32 loc, ViUInt8 n, ViUInt16 vendor, ViUInt16 product) {
    tOpenEntry* list = layer().openList;
    if (!list) return;
    tOpenEntry* freeEntry = nullptr;
    for (int i = 0; i < kOpenListEntries; ++i) {
        tOpenEntry& e = list[i];
        if (e.location == loc && e.interfaceNum == n) {
            if (e.vendor == vendor && e.product == product) return;
            e.location = 0;  // another device at that place before
        }
        if (e.location == 0 && freeEntry == nullptr) freeEntry = &e;
    }
    if (freeEntry) *freeEntry = {loc, vendor, product, n, {}};  // full: the open is not recorded
}

void removeFromOpenList(ViUInt32 loc, ViUInt8 n) {
    tOpenEntry* list = layer().openList;
    // Location 0 marks a free slot, so a handle without a location removes nothing.
    if (!list || loc == 0) return;
    for (int i = 0; i < kOpenListEntries; ++i)
        if (list[i].location == loc && list[i].interfaceNum == n) {
            list[i].location = 0;
            return;
        }
}

// What fn answers for a device: look at the next one; keep this device
// (the caller then owns it) and stop; or stop without it.
enum tScan { kScanNext = 0, kScanKeep = 1, kScanStop = 2 };

// Calls fn(dev) for every USB device until it answers other than kScanNext.
template <class Fn>
ViStatus forEachDevice(Fn&& fn) {
    // IOServiceGetMatchingServices consumes the matching dictionary, so it is not released here.
    CFMutableDictionaryRef matching = IOServiceMatching("IOUSBDevice");
    if (!matching) return VI_ERROR_SYSTEM_ERROR;
    io_iterator_t it = 0;
    const kern_return_t kr = IOServiceGetMatchingServices(layer().master, matching, &it);
    if (kr != KERN_SUCCESS) return MapIOReturn(kr);
    while (IOIteratorIsValid(it)) {
        const io_service_t svc = IOIteratorNext(it);
        if (!svc) break;
        IOUSBDeviceInterface320** dev = deviceOf(svc);
        IOObjectRelease(svc);
        if (!dev) continue;
        // The callers' lambdas may return bool: false is kScanNext and true is kScanKeep.
        const int what = fn(dev);
        // A kept device is not released: the caller has taken ownership through its handle.
        if (what == kScanKeep) break;
        release(dev);
        if (what == kScanStop) break;
    }
    IOObjectRelease(it);
    return VI_SUCCESS;
}

// The address is built from the pipe's number, with 0x80 added for IN, so an IN pipe numbered 2
// matches ep 0x82; pipe references start at 1.
ViStatus pipeOf(const tUsbHandle& h, ViUInt8 ep, ViUInt8* ref, ViUInt16* maxPacket = nullptr) {
    *ref = 0;
    if (h.isNull()) return VI_ERROR_CONN_LOST;
    UInt8 count = 0;
    IOReturn r = (*h.intf)->GetNumEndpoints(h.intf, &count);
    if (r != kIOReturnSuccess) return MapIOReturn(r);
    for (UInt8 i = 1; i <= count; ++i) {
        UInt8 dir = 0, num = 0, type = 0, interval = 0;
        UInt16 mps = 0;
        r = (*h.intf)->GetPipeProperties(h.intf, i, &dir, &num, &type, &mps, &interval);
        if (r != kIOReturnSuccess) return MapIOReturn(r);
        if (((num & 0x7F) | (dir == kUSBIn ? 0x80 : 0)) == ep) {
            *ref = i;
            if (maxPacket) *maxPacket = mps;
            return VI_SUCCESS;
        }
    }
    return VI_ERROR_INV_SETUP;
}

// The completion holds the transfer's state, so it never writes into a
// record or a buffer that is gone.
void asyncCompletion(void* refcon, IOReturn result, void* arg0) {
    // refcon is a heap copy of the shared pointer made by submit, so the state outlives its
    // tAsyncInfo until this completion deletes the copy.
    auto* held = static_cast<std::shared_ptr<tXferState>*>(refcon);
    {
        tXferState& x = **held;
        std::lock_guard<std::mutex> g(x.mutex);
        // The stack passes the byte count in arg0.
        x.bytes = static_cast<ViUInt32>(reinterpret_cast<uintptr_t>(arg0));
        x.ioStatus = result;
        x.state = tXferState::kCompleted;
        x.cond.notify_all();
    }
    delete held;
}

ViStatus submit(const tUsbHandle& h, ViUInt8 ep, void* buf, ViUInt32 len, tAsyncInfo& info, bool in) {
    tXferState& x = *info.xfer;
    {
        std::lock_guard<std::mutex> g(x.mutex);
        // A transfer given up on that has completed since is dropped.
        if (info.abandoned && x.state == tXferState::kCompleted) {
            x.state = tXferState::kIdle;
            info.abandoned = false;
        }
        // A pending transfer, or a completed one not yet collected by DevWaitOnIo, blocks a new
        // submission.
        if (x.state != tXferState::kIdle) return VI_ERROR_RSRC_BUSY;
    }
    if (len > 0 && buf == nullptr) return VI_ERROR_USER_BUF;
    ViUInt8 ref = 0;
    const ViStatus st = pipeOf(h, ep, &ref);
    if (st < VI_SUCCESS) return st;
    std::lock_guard<std::mutex> g(x.mutex);
    // The buffer only grows, to at least one byte so a zero-length transfer still has a non-null
    // pointer; the stack writes into this buffer, never into the caller's.
    if (x.capacity < len || !x.data) {
        x.data.reset(new (std::nothrow) ViUInt8[std::max<ViUInt32>(len, 1)]);
        x.capacity = x.data ? std::max<ViUInt32>(len, 1) : 0;
        if (!x.data) return VI_ERROR_ALLOC;
    }
    // OUT data is copied now, so the caller's buffer may change once submit returns.
    if (!in && len > 0) std::memcpy(x.data.get(), buf, len);
    info.pipeRef = ref;
    info.in = in;
    // IN data reaches `dest` only when DevWaitOnIo copies it out.
    info.dest = in ? buf : nullptr;
    info.length = len;
    x.bytes = 0;
    x.ioStatus = 0;
    x.state = tXferState::kPending;
    auto* held = new (std::nothrow) std::shared_ptr<tXferState>(info.xfer);
    if (held == nullptr) {
        x.state = tXferState::kIdle;
        return VI_ERROR_ALLOC;
    }
    // The completion receives `held`; on a failed submission it is deleted here and the record
    // goes back to idle.
    const IOReturn r = in ? (*h.intf)->ReadPipeAsync(h.intf, ref, x.data.get(), len, asyncCompletion, held)
                          : (*h.intf)->WritePipeAsync(h.intf, ref, x.data.get(), len, asyncCompletion, held);
    if (r != kIOReturnSuccess) {
        delete held;
        x.state = tXferState::kIdle;
        return MapIOReturn(r);
    }
    return VI_SUCCESS;
}

// Waits for completion: VI_ERROR_ABORT on an honoured abort request,
// VI_ERROR_TMO when tmo passed (monotonic clock). The waiter sleeps until
// the completion or DevSetAbort wakes it, or the time-out ends.
ViStatus checkOnIo(tAsyncInfo& info, bool honourAbort, ViUInt32 tmo) {
    // Deadline fixed on the monotonic clock before the lock is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tmo);
    tXferState& x = *info.xfer;
    std::unique_lock<std::mutex> g(x.mutex);
    const auto woken = [&] { return x.state == tXferState::kCompleted || (honourAbort && info.abortRequest); };
    if (tmo == VI_TMO_INFINITE)
        x.cond.wait(g, woken);
    else
        x.cond.wait_until(g, deadline, woken);
    // A completion wins when it and an abort request or the deadline coincide.
    if (x.state == tXferState::kCompleted) return VI_SUCCESS;
    return honourAbort && info.abortRequest ? VI_ERROR_ABORT : VI_ERROR_TMO;
}

}  // namespace

// IOKit codes to VISA statuses: a vanished device is VI_ERROR_CONN_LOST, exclusive or not-open
// access is VI_ERROR_RSRC_BUSY, the two codes listed next are VI_ERROR_IO, and anything else is
// VI_ERROR_SYSTEM_ERROR.
ViStatus MapIOReturn(IOReturn r) {
    switch (r) {
        case kIOReturnSuccess:
            return VI_SUCCESS;
        case kIOReturnNoDevice:
            return VI_ERROR_CONN_LOST;
        case kIOReturnExclusiveAccess:
        case kIOReturnNotOpen:
            return VI_ERROR_RSRC_BUSY;
        case kIOUSBPipeStalled:
        case static_cast<IOReturn>(0xE000405F):
            return VI_ERROR_IO;
        default:
            return VI_ERROR_SYSTEM_ERROR;
    }
}

ViStatus DevInitializeProcess() {
    tLayer& l = layer();
    // Each step is skipped when already done, so a second call only starts a thread that is not
    // running.
    if (l.master == 0 && (IOMasterPort(MACH_PORT_NULL, &l.master) != KERN_SUCCESS || l.master == 0))
        return VI_ERROR_SYSTEM_ERROR;
    if (l.openList == nullptr) {
        void* data = nullptr;
        ViUInt16 created = 0;
        // 16 entries of 12 bytes, allocated under kOpenListName.
        if (visaAllocShared(kOpenListName, sizeof(tOpenEntry) * kOpenListEntries, &data, &created) < VI_SUCCESS ||
            data == nullptr)
            return VI_ERROR_ALLOC;
        l.openList = static_cast<tOpenEntry*>(data);
    }
    if (l.started) return VI_SUCCESS;
    try {
        l.mustStop = false;
        l.thread = std::thread(monitorThread);
    } catch (...) {
        return VI_ERROR_ALLOC;
    }
    l.started = true;
    // Not waited for here: this runs inside the image's static initialisers,
    // where the thread cannot set up its thread-local loop yet. A claim
    // waits for the loop instead.
    return VI_SUCCESS;
}

ViStatus DevCleanupProcess() {
    tLayer& l = layer();
    if (l.started) {
        {
            std::lock_guard<std::mutex> g(l.monitorMutex);
            l.mustStop = true;
            if (l.runLoop) CFRunLoopStop(l.runLoop);
        }
        l.wake.notify_all();
        // A thread that does not leave its loop within 2 s is left behind.
        std::unique_lock<std::mutex> g(l.monitorMutex);
        // Waits up to 2 s for the thread to report that it left its loop.
        if (l.wake.wait_for(g, std::chrono::seconds(2), [&] { return l.stopped; })) {
            g.unlock();
            l.thread.join();
        } else {
            g.unlock();
            l.thread.detach();
        }
        l.started = false;
        l.runLoop = nullptr;
    }
    // The open list is kept; only the master port is given back.
    if (l.master) mach_port_deallocate(mach_task_self(), l.master);
    l.master = 0;
    return VI_SUCCESS;
}

ViStatus DevFindRsrc(std::vector<std::string>& names) {
    names.clear();
    // The lambda returns false, kScanNext, for every device, so each device is visited and
    // released.
    const ViStatus st = forEachDevice([&](IOUSBDeviceInterface320** dev) {
        tDeviceFacts f;
        if (!readFacts(dev, f)) return false;
        ViUInt16 lang = 0;
        for (ViUInt8 n = 0; n < f.config.numInterfaces; ++n) {
            const qv::usbdesc::AltSetting* alt = qv::usbdesc::findAlt(f.config, n, 0);
            // Only setting 0 is listed, and an interface with malformed descriptors is left out.
            if (!alt || checkInterfaceDescs(f.configBytes, n, 0) < VI_SUCCESS) continue;
            tUsbHandle h;
            h.dev = dev;
            // A claim that succeeds shows the interface is free; one that fails is still listed
            // when the open list shows this carriol holding it.
            if (claimInterface(h, n, f) >= VI_SUCCESS) {
                releaseInterface(h);
            } else if (!openListContains(f.location, n, f.vendor, f.product)) {
                continue;  // held by another driver
            }
            // Read once per device, and only when an interface is about to be named.
            if (lang == 0) lang = langIdOf(dev);
            std::string serial;
            if (serialText(dev, f.serialIndex, f.location, lang, serial) < VI_SUCCESS) continue;
            std::string name = FoundName(f.vendor, f.product, serial, n, f.config.numInterfaces, isTmc(f, *alt));
            // Two devices with one serial give one name: list it once.
            bool seen = false;
            // Case-insensitive comparison against every name already listed.
            for (const std::string& have : names) seen = seen || strcasecmp(have.c_str(), name.c_str()) == 0;
            if (!seen) names.push_back(std::move(name));
        }
        return false;
    });
    if (st < VI_SUCCESS) return st;
    return names.empty() ? VI_ERROR_RSRC_NFOUND : VI_SUCCESS;
}

ViStatus DevOpen(ViUInt16 vendor, ViUInt16 product, const char* serial, ViUInt8 interfaceNum, bool usbtmc,
                 tUsbHandle* out, tDeviceInfo* info, tInterfaceDesc* desc) {
    // Stays VI_ERROR_RSRC_NFOUND when no device matches vendor, product, interface and serial.
    ViStatus status = VI_ERROR_RSRC_NFOUND;
    const ViStatus st = forEachDevice([&](IOUSBDeviceInterface320** dev) -> int {
        tDeviceFacts f;
        if (!readFacts(dev, f) || f.vendor != vendor || f.product != product) return false;
        if (interfaceNum >= f.config.numInterfaces) return false;
        const qv::usbdesc::AltSetting* alt = qv::usbdesc::findAlt(f.config, interfaceNum, 0);
        if (!alt) return false;
        const ViUInt16 lang = langIdOf(dev);
        std::string text;
        if (serialText(dev, f.serialIndex, f.location, lang, text) < VI_SUCCESS) return false;
        // An empty serial matches the first device with that vendor and product.
        if (serial[0] != '\0' && strcasecmp(text.c_str(), serial) != 0) return false;
        // Recognised: whatever follows ends the search.
        if (usbtmc && !isTmc(f, *alt)) {
            status = VI_ERROR_INV_SETUP;
            return kScanStop;
        }
        tUsbHandle h;
        h.dev = dev;
        h.location = f.location;
        h.interfaceNum = interfaceNum;
        // A failed claim ends the search with VI_ERROR_RSRC_BUSY, and kScanStop makes
        // forEachDevice release the device.
        if (claimInterface(h, interfaceNum, f) < VI_SUCCESS) {
            status = VI_ERROR_RSRC_BUSY;
            return kScanStop;
        }
        std::vector<tEndpoint> eps;
        status = checkInterfaceDescs(f.configBytes, interfaceNum, 0);
        if (status >= VI_SUCCESS) status = DevReadEndpoints(h, eps);
        if (status < VI_SUCCESS) {
            releaseInterface(h);
            return kScanStop;
        }
        // Recorded so DevFindRsrc still lists this interface while its claim makes claimInterface
        // fail.
        addToOpenList(f.location, interfaceNum, vendor, product);
        *out = h;
        if (info) *info = {vendor, product, f.location, text, lang};
        if (desc) {
            *desc = {};
            setClass(f, *alt, *desc);
            desc->numInterfaces = f.config.numInterfaces;
            desc->endpoints = std::move(eps);
        }
        // true is kScanKeep: the device interface now belongs to *out and is not released.
        return true;
    });
    return st < VI_SUCCESS ? st : status;
}

// Releases the interface, then the device, then the open-list entry; after this the handle is null
// and a second call removes the entry again only if the location is still set.
void DevClose(tUsbHandle* h) {
    releaseInterface(*h);
    if (h->dev) release(h->dev);
    h->dev = nullptr;
    removeFromOpenList(h->location, h->interfaceNum);
}

ViStatus DevReadEndpoints(const tUsbHandle& h, std::vector<tEndpoint>& eps) {
    eps.clear();
    if (h.isNull()) return VI_ERROR_CONN_LOST;
    UInt8 count = 0;
    IOReturn r = (*h.intf)->GetNumEndpoints(h.intf, &count);
    if (r != kIOReturnSuccess) return MapIOReturn(r);
    if (count > kMaxEndpoints) return VI_ERROR_INV_SETUP;
    for (UInt8 i = 1; i <= count; ++i) {
        UInt8 dir = 0, num = 0, type = 0, interval = 0;
        UInt16 mps = 0;
        r = (*h.intf)->GetPipeProperties(h.intf, i, &dir, &num, &type, &mps, &interval);
        if (r != kIOReturnSuccess) return MapIOReturn(r);
        if (mps == 0) return VI_ERROR_INV_SETUP;  // no transfer could ever move a byte
        // The address is built as in pipeOf, and the pipe type comes straight from the pipe
        // properties.
        eps.push_back({static_cast<ViUInt8>((num & 0x7F) | (dir == kUSBIn ? 0x80 : 0)), type, mps, interval});
    }
    return VI_SUCCESS;
}

ViStatus DevSetAlternate(const tUsbHandle& h, ViUInt8 alt) {
    if (h.isNull()) return VI_ERROR_CONN_LOST;
    return MapIOReturn((*h.intf)->SetAlternateInterface(h.intf, alt));
}

ViStatus DevReadClass(const tUsbHandle& h, ViUInt8 alt, tInterfaceDesc& desc) {
    if (h.isNull()) return VI_ERROR_CONN_LOST;
    tDeviceFacts f;
    if (!readFacts(h.dev, f)) return VI_ERROR_SYSTEM_ERROR;
    const ViStatus st = checkInterfaceDescs(f.configBytes, h.interfaceNum, alt);
    if (st < VI_SUCCESS) return st;
    const qv::usbdesc::AltSetting* a = qv::usbdesc::findAlt(f.config, h.interfaceNum, alt);
    if (a == nullptr) return VI_ERROR_SYSTEM_ERROR;
    setClass(f, *a, desc);
    return VI_SUCCESS;
}

ViStatus DevGetCurrentAlternate(const tUsbHandle& h, ViUInt8* alt, ViUInt32 tmo) {
    *alt = 0;
    ViUInt8 value = 0;
    ViUInt32 n = 0;
    // Request type 0x81 is device-to-host, standard, interface recipient; one byte is asked for.
    const ViStatus st = DevControl(h, 0, 0x81, 10 /* GET_INTERFACE */, 0, h.interfaceNum, 1, &value, &n, tmo);
    // A stalled request counts as setting 0 rather than an error.
    if (st == VI_ERROR_IO) return VI_SUCCESS;
    if (st < VI_SUCCESS) return st;
    // An empty reply leaves *alt at 0.
    if (n == 1) *alt = value;
    return VI_SUCCESS;
}

ViStatus DevControl(const tUsbHandle& h, ViUInt8 endpoint, ViUInt8 type, ViUInt8 request, ViUInt16 value,
                    ViUInt16 index, ViUInt16 length, void* data, ViUInt32* done, ViUInt32 tmo) {
    if (done) *done = 0;
    if (h.dev == nullptr) return VI_ERROR_CONN_LOST;
    IOUSBDevRequestTO req{type, request, value, index, length, data, 0, tmo, tmo};
    IOReturn r;
    // Endpoint 0 uses the device's default pipe, seizing the device when it is not open and
    // answering VI_ERROR_RSRC_LOCKED when that fails; other endpoints go through the interface's
    // pipe reference.
    if (endpoint == 0) {
        r = (*h.dev)->DeviceRequestTO(h.dev, &req);
        if (r == kIOReturnNotOpen) {
            if ((*h.dev)->USBDeviceOpenSeize(h.dev) != kIOReturnSuccess) return VI_ERROR_RSRC_LOCKED;
            r = (*h.dev)->DeviceRequestTO(h.dev, &req);
            (*h.dev)->USBDeviceClose(h.dev);
        }
    } else {
        ViUInt8 ref = 0;
        const ViStatus st = pipeOf(h, endpoint, &ref);
        if (st < VI_SUCCESS) return st;
        r = (*h.intf)->ControlRequestTO(h.intf, ref, &req);
    }
    if (done) *done = req.wLenDone;
    return MapIOReturn(r);
}

ViStatus DevInAsync(const tUsbHandle& h, ViUInt8 ep, void* buf, ViUInt32 len, tAsyncInfo& info) {
    return submit(h, ep, buf, len, info, true);
}

ViStatus DevOutAsync(const tUsbHandle& h, ViUInt8 ep, const void* buf, ViUInt32 len, tAsyncInfo& info) {
    // The const_cast only passes the pointer on: an OUT buffer is read by submit's copy, never
    // written.
    return submit(h, ep, const_cast<void*>(buf), len, info, false);
}

ViStatus DevWaitOnIo(const tUsbHandle& h, ViUInt32* done, bool honourAbort, tAsyncInfo& info, ViUInt32 tmo) {
    if (done) *done = 0;
    tXferState& x = *info.xfer;
    ViStatus result = checkOnIo(info, honourAbort, tmo);
    if (result == VI_ERROR_TMO || result == VI_ERROR_ABORT) {
        if (!h.isNull()) {
            // The pipe is aborted so the stack completes the transfer; a vanished device is
            // accepted, since the completion is still collected below.
            const IOReturn r = (*h.intf)->AbortPipe(h.intf, info.pipeRef);
            if (r != kIOReturnSuccess && r != kIOReturnNoDevice) return MapIOReturn(r);
        }
        if (checkOnIo(info, false, kAbortCollectTmo) < VI_SUCCESS) {
            // The stack never completed it: it stays pending on the record.
            std::lock_guard<std::mutex> g(x.mutex);
            // Left pending on the record; the next submit drops it once the stack completes it.
            info.abandoned = true;
            return VI_ERROR_SYSTEM_ERROR;
        }
        // An aborted transfer also clears the stall on both ends before the pipe is used again.
        if (x.ioStatus == kIOReturnAborted && !h.isNull()) (*h.intf)->ClearPipeStallBothEnds(h.intf, info.pipeRef);
        // A transfer that finished by itself meanwhile counts as done.
        if (x.ioStatus == kIOReturnSuccess) result = VI_SUCCESS;
    }
    std::lock_guard<std::mutex> g(x.mutex);
    // The byte count is capped at the requested length, so data beyond it is never copied to
    // `dest`.
    const ViUInt32 n = info.abandoned ? 0 : std::min(x.bytes, info.length);
    if (info.in && n > 0) std::memcpy(info.dest, x.data.get(), n);
    if (done) *done = n;
    // A wait that succeeded still fails when the transfer itself did: aborted, vanished device, or
    // any other code as VI_ERROR_IO.
    if (result >= VI_SUCCESS && x.ioStatus != kIOReturnSuccess)
        result = x.ioStatus == kIOReturnAborted ? VI_ERROR_ABORT
                 : x.ioStatus == kIOReturnNoDevice ? VI_ERROR_CONN_LOST
                                                   : VI_ERROR_IO;
    // Back to idle, so the record takes the next submission.
    x.state = tXferState::kIdle;
    info.abandoned = false;
    return result;
}

ViStatus DevCheckOnIo(tAsyncInfo& info, bool honourAbort, ViUInt32 tmo) { return checkOnIo(info, honourAbort, tmo); }

bool DevIsPending(tAsyncInfo& info) {
    std::lock_guard<std::mutex> g(info.xfer->mutex);
    return info.xfer->state != tXferState::kIdle;
}

void DevSetAbort(tAsyncInfo& info, ViUInt16 value) {
    // A zero value only clears the request and wakes nobody.
    info.abortRequest = value;
    if (value == 0) return;
    // Under the mutex, so a waiter is either still to look at the request
    // or already asleep and woken here.
    std::lock_guard<std::mutex> g(info.xfer->mutex);
    info.xfer->cond.notify_all();
}

ViStatus DevResetPipe(const tUsbHandle& h, ViUInt8 ep) {
    ViUInt8 ref = 0;
    const ViStatus st = pipeOf(h, ep, &ref);
    if (st < VI_SUCCESS) return st;
    return MapIOReturn((*h.intf)->ClearPipeStallBothEnds(h.intf, ref));
}

ViStatus DevGetPipeStatus(const tUsbHandle& h, ViUInt8 ep, ViUInt16* status, ViUInt32 tmo) {
    ViUInt8 word[2] = {};
    ViUInt32 done = 0;
    // Request type 0x82 is device-to-host, standard, endpoint recipient, with the endpoint address
    // as wIndex; bit 0 of the reply is the halt bit.
    const ViStatus st = DevControl(h, 0, 0x82, 0 /* GET_STATUS */, 0, ep, 2, word, &done, tmo);
    if (st < VI_SUCCESS) return st;
    if (done != 2) return VI_ERROR_IO;
    *status = static_cast<ViUInt16>(word[0] | (word[1] << 8));
    return VI_SUCCESS;
}

ViStatus DevGetString(const tUsbHandle& h, tDeviceString which, ViUInt16 lang, std::string& out) {
    out.clear();
    if (h.dev == nullptr) return VI_ERROR_CONN_LOST;
    ViUInt8 desc[18] = {};
    ViUInt32 n = 0;
    // The 18-byte device descriptor: bytes 14, 15 and 16 hold the manufacturer, product and serial
    // string indices.
    const ViStatus st = getDescriptor(h.dev, 0x0100, 0, desc, sizeof desc, &n);
    if (st < VI_SUCCESS) return st;
    if (n < sizeof desc || desc[1] != 1) return VI_ERROR_IO;
    const ViUInt8 index = which == tDeviceString::kManufacturer ? desc[14]
                          : which == tDeviceString::kProduct    ? desc[15]
                                                                : desc[16];
    // Index 0 means the device has no such string.
    if (index == 0) return VI_ERROR_RSRC_NFOUND;
    return getString(h.dev, index, lang, out, 255);
}

ViStatus DevAbortPipe(const tUsbHandle& h, ViUInt8 ep) {
    ViUInt8 ref = 0;
    const ViStatus st = pipeOf(h, ep, &ref);
    if (st < VI_SUCCESS) return st;
    return MapIOReturn((*h.intf)->AbortPipe(h.intf, ref));
}

ViStatus DevIsEPStalled(const tUsbHandle& h, ViUInt8 ep, tEPState* state, ViUInt32 tmo) {
    *state = tEPState::kUnknown;
    ViUInt16 word = 0;
    const ViStatus st = DevGetPipeStatus(h, ep, &word, tmo);
    if (st < VI_SUCCESS) return st;
    *state = (word & 1) ? tEPState::kHalted : tEPState::kNotHalted;
    return VI_SUCCESS;
}

ViStatus DevResetPipeIfStalled(const tUsbHandle& h, ViUInt8 ep, ViUInt32 tmo, tEPState* state) {
    tEPState s = tEPState::kUnknown;
    ViStatus st = DevIsEPStalled(h, ep, &s, tmo);
    if (state) *state = s;
    // The pipe is reset only when the endpoint reports halted; *state carries what was read even
    // when the reset fails.
    if (st >= VI_SUCCESS && s == tEPState::kHalted) st = DevResetPipe(h, ep);
    return st;
}

ViStatus DevAbortPipeIfPending(const tUsbHandle& h, ViUInt8 ep, tAsyncInfo& info) {
    // Nothing is aborted when no transfer is outstanding on this record.
    if (!DevIsPending(info)) return VI_SUCCESS;
    ViUInt8 ref = 0;
    const ViStatus st = pipeOf(h, ep, &ref);
    if (st < VI_SUCCESS) return st;
    const IOReturn r = (*h.intf)->AbortPipe(h.intf, ref);
    if (r != kIOReturnSuccess) return MapIOReturn(r);
    // The stall is cleared after the abort so the pipe takes new transfers.
    return MapIOReturn((*h.intf)->ClearPipeStallBothEnds(h.intf, ref));
}

ViStatus DevDrainPipeUntilShort(const tUsbHandle& h, ViUInt8 ep, tAsyncInfo& info, ViUInt8* scratch, ViUInt32 tmo,
                                ViUInt32* total) {
    ViUInt32 sum = 0;
    ViStatus st;
    for (;;) {
        ViUInt32 n = 0;
        // Each round reads one kDrainPiece; the loop ends on an error or on any read shorter than
        // a full piece, zero bytes included.
        st = DevInAsync(h, ep, scratch, kDrainPiece, info);
        if (st >= VI_SUCCESS) st = DevWaitOnIo(h, &n, false, info, tmo);
        // Bytes of a failed round still count toward the total.
        sum += n;
        if (st < VI_SUCCESS || n != kDrainPiece) break;
    }
    if (total) *total = sum;
    return st;
}

}  // namespace usblink
