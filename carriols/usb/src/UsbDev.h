// The device layer: the carriol's only contact with the USB stack (the IOKit
// USB interfaces). Enumerates devices for finds, claims an interface for an
// open (recording it in the list shared by every process), and moves data
// on bulk and interrupt pipes asynchronously; completions run on one
// run-loop thread per process and waiters give up on time-out or abort.
#pragma once

#include <qv/platform/iokit/usb.h>

#include <visatype.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usblink {

// An endpoint of the claimed interface's current alternate setting.
struct tEndpoint {
    ViUInt8 address = 0;  // bit 7: IN
    ViUInt8 type = 0;     // kUSBBulk, kUSBInterrupt, kUSBControl
    ViUInt16 maxPacket = 0;
    ViUInt8 interval = 0;
};

// An interface has at most this many endpoints; more is a hostile device.
constexpr size_t kMaxEndpoints = 30;

// An opened interface: the device, the claimed interface and its source on
// the run-loop thread.
struct tUsbHandle {
    IOUSBDeviceInterface320** dev = nullptr;
    IOUSBInterfaceInterface300** intf = nullptr;
    CFRunLoopSourceRef source = nullptr;
    ViUInt32 location = 0;
    ViUInt8 interfaceNum = 0;
    bool isNull() const { return dev == nullptr || intf == nullptr; }
};

// One asynchronous transfer at a time on one pipe user. The transfer moves
// its data through a buffer of its own, shared with the completion: a
// transfer the stack never completes (see DevWaitOnIo) can outlive both
// its record and the caller's buffer without writing into either.
struct tXferState {
    std::mutex mutex;
    std::condition_variable cond;
    ViUInt32 bytes = 0;
    IOReturn ioStatus = 0;
    enum : ViUInt32 { kIdle = 0, kPending = 1, kCompleted = 2 } state = kIdle;
    std::unique_ptr<ViUInt8[]> data;
    ViUInt32 capacity = 0;
};
struct tAsyncInfo {
    std::shared_ptr<tXferState> xfer = std::make_shared<tXferState>();
    std::atomic<ViUInt16> abortRequest{0};
    ViUInt8 pipeRef = 0;
    bool in = false;
    void* dest = nullptr;  // where IN data goes when the transfer is collected
    ViUInt32 length = 0;
    bool abandoned = false;  // its wait gave up on it: its data goes nowhere
};

// What an interface looks like: descriptor fields the sessions need.
struct tInterfaceDesc {
    // The current class information: the device's when it has a class,
    // else the interface's in its current alternate setting.
    ViUInt8 cls = 0, subclass = 0, protocol = 0;
    ViUInt8 intfProtocol = 0;  // bInterfaceProtocol of the current setting (1: USB488)
    ViUInt8 alternate = 0;
    ViUInt8 numInterfaces = 0;
    std::vector<tEndpoint> endpoints;  // of the current alternate setting
};

// What a find or an open learns of a device.
struct tDeviceInfo {
    ViUInt16 vendor = 0, product = 0;
    ViUInt32 location = 0;
    std::string serial;   // as named (the fallback without a usable string)
    ViUInt16 langId = 0x0409;
};

ViStatus MapIOReturn(IOReturn r);

// Layer start and stop (once per process).
ViStatus DevInitializeProcess();
ViStatus DevCleanupProcess();

// Names of every claimable (or VISA-held) interface, in bus order; a name
// appears once. VI_ERROR_RSRC_NFOUND when none.
ViStatus DevFindRsrc(std::vector<std::string>& names);

// Finds, claims and records the interface a resource names. `usbtmc`
// asks for the USBTMC test (an INSTR open).
ViStatus DevOpen(ViUInt16 vendor, ViUInt16 product, const char* serial, ViUInt8 interfaceNum, bool usbtmc,
                 tUsbHandle* h, tDeviceInfo* info, tInterfaceDesc* desc);
void DevClose(tUsbHandle* h);

// Endpoints of the current alternate setting; refused (VI_ERROR_INV_SETUP)
// when there are more than kMaxEndpoints or one has a packet size of 0.
ViStatus DevReadEndpoints(const tUsbHandle& h, std::vector<tEndpoint>& eps);
ViStatus DevSetAlternate(const tUsbHandle& h, ViUInt8 alt);
// The class information of the claimed interface in setting `alt`
// (VI_ERROR_SYSTEM_ERROR when the setting does not exist,
// VI_ERROR_INV_LENGTH when its descriptors do not add up).
ViStatus DevReadClass(const tUsbHandle& h, ViUInt8 alt, tInterfaceDesc& desc);
// GET_INTERFACE: the interface's current alternate setting; 0 when the
// device stalls the request or answers other than one byte.
ViStatus DevGetCurrentAlternate(const tUsbHandle& h, ViUInt8* alt, ViUInt32 tmo);

ViStatus DevControl(const tUsbHandle& h, ViUInt8 endpoint, ViUInt8 type, ViUInt8 request, ViUInt16 value,
                    ViUInt16 index, ViUInt16 length, void* data, ViUInt32* done, ViUInt32 tmo);
ViStatus DevInAsync(const tUsbHandle& h, ViUInt8 ep, void* buf, ViUInt32 len, tAsyncInfo& info);
ViStatus DevOutAsync(const tUsbHandle& h, ViUInt8 ep, const void* buf, ViUInt32 len, tAsyncInfo& info);
// Waits for the transfer; on time-out or abort (when honoured) the pipe is
// aborted and the transfer collected. Bytes moved go to *done either way
// (IN data into the buffer given at submission). A transfer the stack does
// not complete within 20 s of the abort gives VI_ERROR_SYSTEM_ERROR and
// stays pending: submissions on the record answer VI_ERROR_RSRC_BUSY until
// it completes (its data is then dropped), and nothing is written to the
// caller's buffer any more.
ViStatus DevWaitOnIo(const tUsbHandle& h, ViUInt32* done, bool honourAbort, tAsyncInfo& info, ViUInt32 tmo);
void DevSetAbort(tAsyncInfo& info, ViUInt16 value);
// Waits for completion without cancelling: VI_ERROR_TMO leaves the transfer
// pending (collect it later with DevWaitOnIo).
ViStatus DevCheckOnIo(tAsyncInfo& info, bool honourAbort, ViUInt32 tmo);
bool DevIsPending(tAsyncInfo& info);
ViStatus DevResetPipe(const tUsbHandle& h, ViUInt8 ep);
// GET_STATUS of an endpoint: bit 0 is its halt.
ViStatus DevGetPipeStatus(const tUsbHandle& h, ViUInt8 ep, ViUInt16* status, ViUInt32 tmo);
// The device's manufacturer, product or serial-number string in `lang`;
// VI_ERROR_RSRC_NFOUND when the device descriptor names none.
enum class tDeviceString { kManufacturer, kProduct, kSerial };
ViStatus DevGetString(const tUsbHandle& h, tDeviceString which, ViUInt16 lang, std::string& out);
ViStatus DevAbortPipe(const tUsbHandle& h, ViUInt8 ep);

// What GET_STATUS says of an endpoint's halt.
enum class tEPState : ViUInt32 { kUnknown = 0, kHalted = 1, kNotHalted = 2 };
ViStatus DevIsEPStalled(const tUsbHandle& h, ViUInt8 ep, tEPState* state, ViUInt32 tmo);
// Clears the endpoint's halt only when GET_STATUS reports one.
ViStatus DevResetPipeIfStalled(const tUsbHandle& h, ViUInt8 ep, ViUInt32 tmo, tEPState* state = nullptr);
// Aborts the pipe and clears its stall when `info` has a transfer pending
// (it stays to be collected by its owner).
ViStatus DevAbortPipeIfPending(const tUsbHandle& h, ViUInt8 ep, tAsyncInfo& info);
// Reads 4096-byte pieces into `scratch` until one comes back short (or
// fails); the bytes are dropped and counted into *total.
ViStatus DevDrainPipeUntilShort(const tUsbHandle& h, ViUInt8 ep, tAsyncInfo& info, ViUInt8* scratch, ViUInt32 tmo,
                                ViUInt32* total = nullptr);
constexpr ViUInt32 kDrainPiece = 4096;

}  // namespace usblink
