// The USB driver's descriptor records and the plain functions through
// which the USB descriptor and stream objects reach a driver (the driver
// class itself is PalUsbDriverK.h).
#pragma once

#include <stdint.h>

#include "qv/pal/palDevice.h"

class PalUsbDriver;
namespace nQVKELD100 {
class iUSBDeviceDescriptor;
}

// Standard USB descriptors as the device sent them (little-endian words).
struct tUsbConfigHeader {
  uint8_t bLength, bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumInterfaces, bConfigurationValue, iConfiguration, bmAttributes, bMaxPower;
} __attribute__((packed));
static_assert(sizeof(tUsbConfigHeader) == 9);

struct tUsbInterfaceHeader {
  uint8_t bLength, bDescriptorType, bInterfaceNumber, bAlternateSetting, bNumEndpoints, bInterfaceClass,
      bInterfaceSubClass, bInterfaceProtocol, iInterface;
};
static_assert(sizeof(tUsbInterfaceHeader) == 9);

struct tUsbEndpointRecord {
  uint8_t bLength, bDescriptorType, bEndpointAddress, bmAttributes;
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
} __attribute__((packed));
static_assert(sizeof(tUsbEndpointRecord) == 7);

struct sUsbAltInterfaceDescriptor {
  tUsbInterfaceHeader header;
  tUsbEndpointRecord *endpoints;  // header.bNumEndpoints records, or null
};

struct sUsbInterfaceDescriptor {
  sUsbAltInterfaceDescriptor *alternates;  // count records, or null
  uint8_t count;
};

struct sUsbConfigDescriptor {
  tUsbConfigHeader header;
  sUsbInterfaceDescriptor *interfaces;  // header.bNumInterfaces records, or null
};

// A string descriptor exactly as the device sent it: bytes[0] is its length.
struct tStandardUSBStringDescriptor {
  uint8_t bytes[2];
  uint8_t bLength() const { return bytes[0]; }
  const char *text() const { return reinterpret_cast<const char *>(bytes + 2); }
};

// Completion of a transfer descriptor's transfer.
typedef void (*tUsbTransferCallback)(void *userData, uint32_t bytesTransferred, int32_t *status);
struct sUsbTransferDescriptor;

// The driver of a device object ('osdo'), or null (the status says why).
PalUsbDriver *usbDriverOfDevice(iDevice *device, int32_t *status);

// Descriptor and configuration operations (PalUsbDriver's, by status rule).
const uint8_t *usbDriverGetDeviceDesc(PalUsbDriver *driver, int32_t *status);
sUsbConfigDescriptor *usbDriverGetConfigDesc(PalUsbDriver *driver, uint8_t configValue, int32_t *status);
uint8_t usbDriverGetNumAlternates(PalUsbDriver *driver, uint8_t configValue, uint8_t interfaceIndex, int32_t *status);
sUsbAltInterfaceDescriptor *usbDriverGetInterfaceDesc(PalUsbDriver *driver, uint8_t configValue, uint8_t interfaceIndex,
                                                      uint8_t alternate, int32_t *status);
tUsbEndpointRecord *usbDriverGetEndpointDescs(PalUsbDriver *driver, uint8_t configValue, uint8_t interfaceIndex,
                                              uint8_t alternate, int32_t *status);
tStandardUSBStringDescriptor *usbDriverGetStringDesc(PalUsbDriver *driver, uint8_t index, uint16_t languageID,
                                                     int32_t *status);
void usbDriverFreeStringDesc(PalUsbDriver *driver, tStandardUSBStringDescriptor *descriptor);
uint8_t usbDriverGetActiveConfiguration(PalUsbDriver *driver);
void usbDriverSetActiveConfiguration(PalUsbDriver *driver, uint8_t configValue, int32_t *status);
uint8_t usbDriverGetActiveAlternate(PalUsbDriver *driver, uint8_t interfaceIndex, int32_t *status);
void usbDriverSetActiveAlternate(PalUsbDriver *driver, uint8_t interfaceIndex, uint8_t alternate, int32_t *status);
iDevice *usbDriverGetDeviceObject(PalUsbDriver *driver);
nQVKELD100::iUSBDeviceDescriptor *usbDriverGetUSBDeviceDescriptor(PalUsbDriver *driver);

// Transfers (PalUsbDriver's, by status rule).
sUsbTransferDescriptor *usbDriverCreateTransferDescriptor(PalUsbDriver *driver, uint8_t endpointAddress, void *buffer,
                                                          uint32_t length, tUsbTransferCallback callback,
                                                          void *userData, int32_t *status);
void usbDriverResetTransferDescriptor(PalUsbDriver *driver, sUsbTransferDescriptor *descriptor, void *buffer,
                                      uint32_t length, int32_t *status);
void usbDriverDestroyTransferDescriptor(PalUsbDriver *driver, sUsbTransferDescriptor *descriptor, int32_t *status);
void usbDriverTransfer(PalUsbDriver *driver, sUsbTransferDescriptor *descriptor, uint32_t length, uint32_t timeoutMs,
                       int32_t *status);
void usbDriverControlTransfer(PalUsbDriver *driver, sUsbTransferDescriptor *descriptor, uint8_t requestType,
                              uint8_t request, uint16_t value, uint16_t index, uint16_t length, uint32_t timeoutMs,
                              int32_t *status);
void usbDriverAbortTransfer(PalUsbDriver *driver, sUsbTransferDescriptor *descriptor, int32_t *status);
