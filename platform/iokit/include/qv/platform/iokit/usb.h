/*
 * IOKit USB user-side interfaces of the stand-in: requests, descriptors and
 * the device and interface interfaces as tables of function pointers. Every
 * object is reference-counted and passed as a pointer to its table pointer
 * (obj = T **; (*obj)->Method(obj, ...)). Completions of asynchronous pipe
 * transfers run only inside CFRunLoopRun, on the loop that holds the
 * interface's event source.
 */
#ifndef QV_IOKIT_USB_H
#define QV_IOKIT_USB_H

#include "qv/platform/cf/runloop.h"
#include "qv/platform/iokit/iokit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* arg0 of a pipe completion is the number of bytes moved. */
typedef void (*IOAsyncCallback1)(void *refcon, IOReturn result, void *arg0);

/* A control request with timeouts. The first five fields follow the USB setup packet. pData must
   hold at least wLength bytes, and wLenDone receives the number of bytes actually moved. */
typedef struct {
  UInt8 bmRequestType;
  UInt8 bRequest;
  UInt16 wValue;
  UInt16 wIndex;
  UInt16 wLength;
  void *pData;
  UInt32 wLenDone;
  UInt32 noDataTimeout;      /* ms */
  UInt32 completionTimeout;  /* ms */
} IOUSBDevRequestTO;

/* kIOUSBFindInterfaceDontCare in any field matches every value of that field. The fields are 16
   bits wide, so this value lies outside any 8-bit descriptor value. */
enum { kIOUSBFindInterfaceDontCare = 0xFFFF };
typedef struct {
  UInt16 bInterfaceClass;
  UInt16 bInterfaceSubClass;
  UInt16 bInterfaceProtocol;
  UInt16 bAlternateSetting;
} IOUSBFindInterfaceRequest;

/* Packed so the struct overlays the 9-byte configuration descriptor exactly. wTotalLength also
   counts the interface and endpoint descriptors that follow it, and like every multi-byte USB
   field it is little-endian on the wire. */
typedef struct __attribute__((packed)) {
  UInt8 bLength;
  UInt8 bDescriptorType;
  UInt16 wTotalLength;
  UInt8 bNumInterfaces;
  UInt8 bConfigurationValue;
  UInt8 iConfiguration;
  UInt8 bmAttributes;
  UInt8 MaxPower;
} IOUSBConfigurationDescriptor;
typedef IOUSBConfigurationDescriptor *IOUSBConfigurationDescriptorPtr;

/* Pipe directions and transfer types of GetPipeProperties. */
enum { kUSBOut = 0, kUSBIn = 1, kUSBNone = 2, kUSBAnyDirn = 3 };
/* These transfer type values are those of the two low bits of an endpoint's bmAttributes.
   kUSBAnyType is a wildcard outside that range. */
enum { kUSBControl = 0, kUSBIsoc = 1, kUSBBulk = 2, kUSBInterrupt = 3, kUSBAnyType = 0xFF };

/* The common head of every table: a reserved slot, then QueryInterface, AddRef and Release in the
   same order as IOCFPlugInInterface, so any of these objects can be reference-counted through that
   type. self is the T ** object itself. */
#define QV_IUNKNOWN_METHODS                                                                        \
  void *_reserved;                                                                                 \
  HRESULT (*QueryInterface)(void *self, REFIID iid, LPVOID *ppv);                                  \
  ULONG (*AddRef)(void *self);                                                                     \
  ULONG (*Release)(void *self)

/* Device interface; the 187 and 320 versions share this table. */
#define QV_USB_DEVICE_METHODS                                                                      \
  QV_IUNKNOWN_METHODS;                                                                             \
  IOReturn (*GetDeviceClass)(void *self, UInt8 *devClass);                                         \
  IOReturn (*GetDeviceSubClass)(void *self, UInt8 *devSubClass);                                   \
  IOReturn (*GetDeviceProtocol)(void *self, UInt8 *devProtocol);                                   \
  IOReturn (*GetDeviceVendor)(void *self, UInt16 *devVendor);                                      \
  IOReturn (*GetDeviceProduct)(void *self, UInt16 *devProduct);                                    \
  IOReturn (*GetLocationID)(void *self, UInt32 *locationID);                                       \
  IOReturn (*GetNumberOfConfigurations)(void *self, UInt8 *numConfig);                             \
  IOReturn (*GetConfigurationDescriptorPtr)(void *self, UInt8 configIndex,                         \
                                            IOUSBConfigurationDescriptorPtr *desc);                \
  IOReturn (*SetConfiguration)(void *self, UInt8 configNum);                                       \
  IOReturn (*CreateInterfaceIterator)(void *self, IOUSBFindInterfaceRequest *req,                  \
                                      io_iterator_t *iter);                                        \
  IOReturn (*DeviceRequestTO)(void *self, IOUSBDevRequestTO *req);                                 \
  IOReturn (*USBDeviceOpenSeize)(void *self);                                                      \
  IOReturn (*USBDeviceClose)(void *self);                                                          \
  IOReturn (*USBDeviceReEnumerate)(void *self, UInt32 options);                                    \
  IOReturn (*USBGetSerialNumberStringIndex)(void *self, UInt8 *si)

/* Both device structs expand the same macro, so their layouts are identical and either type can be
   used to call the other's methods. */
typedef struct IOUSBDeviceStruct187 {
  QV_USB_DEVICE_METHODS;
} IOUSBDeviceInterface187;
typedef struct IOUSBDeviceStruct320 {
  QV_USB_DEVICE_METHODS;
} IOUSBDeviceInterface320;

/* By IOKit convention, pipeRef 0 is the default control pipe, and 1 through the count from
   GetNumEndpoints name the endpoints of the current alternate setting. */
typedef struct IOUSBInterfaceStruct300 {
  QV_IUNKNOWN_METHODS;
  IOReturn (*USBInterfaceOpen)(void *self);
  IOReturn (*USBInterfaceClose)(void *self);
  /* One reference to the caller (CFRelease it). */
  IOReturn (*CreateInterfaceAsyncEventSource)(void *self, CFRunLoopSourceRef *source);
  IOReturn (*GetNumEndpoints)(void *self, UInt8 *intfNumEndpoints);
  /* direction and transferType take the kUSB values above. maxPacketSize and interval come from
     the endpoint descriptor. */
  IOReturn (*GetPipeProperties)(void *self, UInt8 pipeRef, UInt8 *direction, UInt8 *number,
                                UInt8 *transferType, UInt16 *maxPacketSize, UInt8 *interval);
  /* buf is still in use after this returns, so it must stay allocated until the callback runs. The
     callback runs only once the interface's event source is on a run loop that is running. */
  IOReturn (*ReadPipeAsync)(void *self, UInt8 pipeRef, void *buf, UInt32 size,
                            IOAsyncCallback1 callback, void *refcon);
  IOReturn (*WritePipeAsync)(void *self, UInt8 pipeRef, void *buf, UInt32 size,
                             IOAsyncCallback1 callback, void *refcon);
  /* Like DeviceRequestTO, but sent on one of this interface's pipes; wLenDone again reports the
     bytes done. */
  IOReturn (*ControlRequestTO)(void *self, UInt8 pipeRef, IOUSBDevRequestTO *req);
  IOReturn (*AbortPipe)(void *self, UInt8 pipeRef);
  /* Clears the halt on both the host side and the device endpoint, the usual recovery after a
     transfer fails with kIOUSBPipeStalled. */
  IOReturn (*ClearPipeStallBothEnds)(void *self, UInt8 pipeRef);
  /* Changing the alternate setting changes which endpoints the pipeRefs denote, so pipe properties
     must be read again afterwards. */
  IOReturn (*SetAlternateInterface)(void *self, UInt8 alternateSetting);
} IOUSBInterfaceInterface300;

/* A plug-in type for IOCreatePlugInInterfaceForService, used on device services. The device
   interface IDs below are then passed to the plug-in's QueryInterface to obtain a device table. */
#define kIOUSBDeviceUserClientTypeID                                                               \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x9D, 0xC7, 0xB7, 0x80, 0x9E, 0xC0, 0x11, 0xD4, 0xA5,       \
                                 0x4F, 0x00, 0x0A, 0x27, 0x05, 0x28, 0x61)
/* The plug-in type for interface services, such as those from CreateInterfaceIterator.
   kIOUSBInterfaceInterfaceID300 is then passed to QueryInterface to obtain the interface table. */
#define kIOUSBInterfaceUserClientTypeID                                                            \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x2D, 0x97, 0x86, 0xC6, 0x9E, 0xF3, 0x11, 0xD4, 0xAD,       \
                                 0x51, 0x00, 0x0A, 0x27, 0x05, 0x28, 0x61)
#define kIOUSBDeviceInterfaceID320                                                                 \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x01, 0xA2, 0xD0, 0xE9, 0x42, 0xF6, 0x4A, 0x87, 0x8B,       \
                                 0x8B, 0x77, 0x05, 0x7C, 0x8C, 0xE0, 0xCE)
#define kIOUSBInterfaceInterfaceID300                                                              \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0xBC, 0xEA, 0xAD, 0xDC, 0x88, 0x4D, 0x4F, 0x27, 0x83,       \
                                 0x40, 0x36, 0xD6, 0x9F, 0xAB, 0x90, 0xF6)
/* No value is given for this one; ours is a fixed name-based UUID. */
#define kIOUSBDeviceInterfaceID187                                                                 \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x3C, 0x9E, 0xE1, 0xEB, 0x24, 0x02, 0x4B, 0x4F, 0x9C,       \
                                 0x1A, 0x51, 0x87, 0xE5, 0x86, 0x05, 0x3E)

/* Stand-in extension for tests and tools: the backend this process uses
 * ("sim", "null"). */
const char *qviokitBackendName(void);

#ifdef __cplusplus
}
#endif

#endif
