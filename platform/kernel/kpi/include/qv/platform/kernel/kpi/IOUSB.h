/*
 * Stand-in for the IOKit USB family as kernel code sees it: the device nub
 * (IOUSBDevice: identity, default pipe, device requests, configuration
 * descriptors, SetConfiguration, interface search), the interface nubs of
 * the running configuration (IOUSBInterface: open, alternate settings, pipe
 * search) and pipes (IOUSBPipe: asynchronous reads, writes and control
 * requests, abort, stall clearing).
 *
 * Behind the nubs sits the simulated hardware of usbsim.h.  Every
 * asynchronous request completes on one USB thread, never on the caller's:
 * an accepted request's completion always runs later, and a refused one
 * (the call's result is not success) never runs.
 */
#ifndef QV_KERN_IOUSB_H
#define QV_KERN_IOUSB_H

#include "qv/platform/kernel/kpi/IOMemoryDescriptor.h"
#include "qv/platform/kernel/kpi/IOService.h"

#define kIOReturnNoDevice ((IOReturn)0xE00002C0)
#define kIOReturnNotResponding ((IOReturn)0xE00002ED)
#define kIOReturnOverrun ((IOReturn)0xE00002E8)
#define kIOUSBPipeStalled ((IOReturn)0xE000404F)
#define kIOUSBTransactionTimeout ((IOReturn)0xE0004051)

enum : uint8_t { kUSBControl = 0, kUSBIsoc = 1, kUSBBulk = 2, kUSBInterrupt = 3, kUSBAnyType = 0xFF };
enum : uint8_t { kUSBOut = 0, kUSBIn = 1, kUSBNone = 2, kUSBAnyDirn = 3 };
enum : uint8_t { kUSBDeviceSpeedLow = 0, kUSBDeviceSpeedFull = 1, kUSBDeviceSpeedHigh = 2 };
#define kIOUSBFindInterfaceDontCare 0xFFFF

typedef void (*IOUSBCompletionAction)(void *target, void *parameter, IOReturn status, uint32_t bufferSizeRemaining);
struct IOUSBCompletion {
  void *target;
  IOUSBCompletionAction action;
  void *parameter;
};

// A device request with its data in kernel memory (pData) or described
// (IOUSBDevRequestDesc).  wLenDone: bytes moved.
struct IOUSBDevRequest {
  uint8_t bmRequestType, bRequest;
  uint16_t wValue, wIndex, wLength;
  void *pData;
  uint32_t wLenDone;
};
struct IOUSBDevRequestDesc {
  uint8_t bmRequestType, bRequest;
  uint16_t wValue, wIndex, wLength;
  IOMemoryDescriptor *pData;
  uint32_t wLenDone;
};

struct IOUSBFindInterfaceRequest {
  uint16_t bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol, bAlternateSetting;
};
struct IOUSBFindEndpointRequest {
  uint8_t type;       // kUSBAnyType or a transfer type
  uint8_t direction;  // kUSBAnyDirn or a direction
  uint16_t maxPacketSize;
  uint8_t interval;
};

// The 9-byte header of a configuration descriptor; the whole descriptor
// follows it in the same block (wTotalLength bytes, at least 9).
struct IOUSBConfigurationDescriptor {
  uint8_t bLength, bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, MaxPower;
} __attribute__((packed));

namespace kpi {
struct UsbPort;
struct UsbEndpointState;
}  // namespace kpi

class KPI_EXPORT IOUSBPipe : public OSObject {
  OSDeclareDefaultStructors(IOUSBPipe) public : uint8_t GetEndpointNumber() const { return address_ & 0x0F; }
  uint8_t GetEndpointAddress() const { return address_; }
  // kUSBIn, kUSBOut, or kUSBAnyDirn for a control pipe.
  uint8_t GetDirection() const { return direction_; }
  uint8_t GetType() const { return type_; }
  uint16_t GetMaxPacketSize() const { return maxPacket_; }
  // Bulk and interrupt transfers of reqCount bytes of a prepared buffer.
  // noDataTimeout (ms, 0 none) ends a transfer that moved nothing with
  // kIOUSBTransactionTimeout; completionTimeout is not modelled.
  IOReturn Read(IOMemoryDescriptor *buffer, uint32_t noDataTimeout, uint32_t completionTimeout, IOByteCount reqCount,
                IOUSBCompletion *completion);
  IOReturn Write(IOMemoryDescriptor *buffer, uint32_t noDataTimeout, uint32_t completionTimeout, IOByteCount reqCount,
                 IOUSBCompletion *completion);
  // A control request on a control pipe; null completion: synchronous.
  IOReturn ControlRequest(IOUSBDevRequestDesc *request, uint32_t noDataTimeout, uint32_t completionTimeout,
                          IOUSBCompletion *completion);
  IOReturn ControlRequest(IOUSBDevRequest *request, uint32_t noDataTimeout, uint32_t completionTimeout,
                          IOUSBCompletion *completion);
  // Completes every transfer pending on the endpoint with kIOReturnAborted.
  IOReturn Abort();
  // Aborts, clears the host's halt and, when asked, sends
  // CLEAR_FEATURE(ENDPOINT_HALT) to the device.
  IOReturn ClearPipeStall(bool withDeviceRequest);
  void free() override;

 private:
  friend struct kpi::UsbPort;
  kpi::UsbPort *port_ = nullptr;
  uint8_t address_ = 0, direction_ = kUSBOut, type_ = kUSBBulk;
  uint16_t maxPacket_ = 0;
  uint32_t generation_ = 0;  // the alternate setting it belongs to
};

class KPI_EXPORT IOUSBInterface : public IOService {
  OSDeclareDefaultStructors(IOUSBInterface) public : uint8_t GetInterfaceNumber() const { return number_; }
  uint8_t GetAlternateSetting() const { return alternate_; }
  // Needs the interface open for forClient.
  IOReturn SetAlternateInterface(IOService *forClient, uint16_t alternateSetting);
  // The pipe after current (null: the first) of the current alternate
  // setting that fits the request; not retained.
  IOUSBPipe *FindNextPipe(IOUSBPipe *current, IOUSBFindEndpointRequest *request);
  void free() override;

 private:
  friend struct kpi::UsbPort;
  friend class IOUSBDevice;
  kpi::UsbPort *port_ = nullptr;
  uint8_t number_ = 0, alternate_ = 0;
  OSArray *pipes_ = nullptr;
};

class KPI_EXPORT IOUSBDevice : public IOService {
  OSDeclareDefaultStructors(IOUSBDevice) public : uint16_t GetVendorID() const;
  uint16_t GetProductID() const;
  uint8_t GetSpeed() const;
  uint16_t GetAddress() const;
  uint8_t GetNumConfigurations() const;
  IOUSBPipe *GetPipeZero() const { return pipeZero_; }
  // Synchronous with a null completion (noDataTimeout bounds an unanswered
  // request); else completes on the USB thread.
  IOReturn DeviceRequest(IOUSBDevRequest *request, uint32_t noDataTimeout = 5000, uint32_t completionTimeout = 0,
                         IOUSBCompletion *completion = nullptr);
  // The configuration descriptor of that index as the device sent it,
  // padded with zeros to its wTotalLength; valid while the device lives.
  const IOUSBConfigurationDescriptor *GetFullConfigurationDescriptor(uint8_t configIndex);
  // Needs the device open for forClient; makes the interface nubs.
  IOReturn SetConfiguration(IOService *forClient, uint8_t configValue, bool startInterfaceMatching = true);
  // Interface nubs of the running configuration after current (null: the
  // first) that fit the request (0xFFFF: any); not retained.
  IOUSBInterface *FindNextInterface(IOUSBInterface *current, IOUSBFindInterfaceRequest *request);
  bool terminate(IOOptionBits options = 0) override;
  void free() override;

 private:
  friend struct kpi::UsbPort;
  kpi::UsbPort *port_ = nullptr;
  IOUSBPipe *pipeZero_ = nullptr;
};

#endif
