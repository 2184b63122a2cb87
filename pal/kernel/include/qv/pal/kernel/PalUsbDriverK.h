// PalUsbDriver: the IOKit driver of the USB devices INF files claim. It
// reads the device's descriptors once into plain records, runs one
// configuration (1 at start) with its interfaces open and their pipes in
// two tables by endpoint number, publishes the device and its interfaces in
// the kernel device tree, and carries out transfers through transfer
// descriptors whose completions arrive on the USB completion thread.
#pragma once

#include <qv/platform/kernel/kpi/IOUSB.h>

#include "qv/pal/kernel/PalGenericDriver.h"
#include "qv/pal/kernel/usbDriverK.h"

namespace nQVKELD100 {
class tUSBDeviceDescriptor;
}

// One record per interface of the active configuration, held in interfaces_ and indexed by
// interface number; interfaceDevice returns its child, or null when interfaces_ is unset or the
// index is at or past interfaceCount_.
struct sUsbInterface {
  iDevice *child;
  IOUSBInterface *interface;
  uint8_t alternate;
  uint8_t added;
};

// An entry of the in_ and out_ tables; owner points back to the interface record the pipe belongs
// to, which is the record deleteEndpoints is given.
struct sUsbPipeEntry {
  sUsbInterface *owner;
  IOUSBPipe *pipe;
};

// State of one transfer on one pipe. The residual that transferCompletion receives is the part of
// submitted that was not moved: 512 submitted with a residual of 12 means 500 bytes went through.
struct sUsbTransferDescriptor {
  IOUSBPipe *pipe;
  IOMemoryDescriptor *buffer;
  IOUSBCompletion completion;
  tUsbTransferCallback callback;
  void *userData;
  IOUSBDevRequestDesc request;
  uint32_t submitted;  // bytes asked of the transfer in flight
};

class PalUsbDriver : public PalGenericDriver {
  OSDeclareDefaultStructors(PalUsbDriver)

      public : IOService *getProvider() const override;
  IOReturn setPowerState(unsigned long state, IOService *device) override;
  uint32_t getBusType() override;
  uint32_t getBridgeType() override;
  uint32_t getBusNumber() override;
  uint32_t getSocketNumber() override;
  void deviceSpecificStart(IOService *provider, int32_t *status) override;
  void deviceAddChildren(int32_t *status) override;
  void deviceSpecificStop(int32_t *status) override;
  void deviceRemoveChildren(int32_t *status) override;
  void deviceSpecificAttributesInit(int32_t *status) override;
  void deviceSpecificPowerManagementStart(int32_t *status) override;
  void deviceSpecificPowerManagementStop(int32_t *status) override;
  uint64_t mapDevicePhysicalAddress(uint64_t physicalAddress, int32_t *status) override;
  virtual iDevice *getDeviceObject();
  virtual nQVKELD100::iUSBDeviceDescriptor *getUSBDeviceDescriptor();

  // Descriptors and configuration.
  const uint8_t *getDeviceDesc(int32_t *status);
  // The lookups walk the descriptor records by configuration value, then interface index, then
  // alternate, down to the endpoint records of that alternate.
  sUsbConfigDescriptor *getConfigDesc(uint8_t configValue, int32_t *status);
  uint8_t getNumAlternates(uint8_t configValue, uint8_t interfaceIndex, int32_t *status);
  sUsbAltInterfaceDescriptor *getInterfaceDesc(uint8_t configValue, uint8_t interfaceIndex, uint8_t alternate,
                                               int32_t *status);
  tUsbEndpointRecord *getEndpointDescs(uint8_t configValue, uint8_t interfaceIndex, uint8_t alternate, int32_t *status);
  // A string descriptor returned here is released with freeStringDesc.
  tStandardUSBStringDescriptor *getStringDesc(uint8_t index, uint16_t languageID, int32_t *status);
  void freeStringDesc(tStandardUSBStringDescriptor *descriptor);
  uint8_t getActiveConfiguration() const { return activeConfig_; }
  void setActiveConfiguration(uint8_t configValue, int32_t *status);
  uint8_t getActiveAlternate(uint8_t interfaceIndex, int32_t *status);
  void setActiveAlternate(uint8_t interfaceIndex, uint8_t alternate, int32_t *status);
  IOUSBPipe *findPipe(uint8_t endpointAddress);
  // The device object of interface i of the active configuration, or null.
  iDevice *interfaceDevice(uint8_t i) const {
    return interfaces_ && i < interfaceCount_ ? interfaces_[i].child : nullptr;
  }

  // Transfers.
  sUsbTransferDescriptor *createTransferDescriptor(uint8_t endpointAddress, void *buffer, uint32_t length,
                                                   tUsbTransferCallback callback, void *userData, int32_t *status);
  void resetTransferDescriptor(sUsbTransferDescriptor *descriptor, void *buffer, uint32_t length, int32_t *status);
  void destroyTransferDescriptor(sUsbTransferDescriptor *descriptor, int32_t *status);
  void transfer(sUsbTransferDescriptor *descriptor, uint32_t length, uint32_t timeoutMs, int32_t *status);
  void controlTransfer(sUsbTransferDescriptor *descriptor, uint8_t requestType, uint8_t request, uint16_t value,
                       uint16_t index, uint16_t length, uint32_t timeoutMs, int32_t *status);
  void abortTransfer(sUsbTransferDescriptor *descriptor, int32_t *status);
  // Static so it can serve as the plain action of an IOUSBCompletion; target and parameter come
  // back exactly as the completion in the transfer descriptor holds them.
  static void transferCompletion(void *target, void *parameter, IOReturn platformStatus, uint32_t residual);

  // Pieces of start and stop.
  void loadDeviceDesc(int32_t *status);
  void loadDescriptors(int32_t *status);
  void getConfigDescs(int32_t *status);
  void configureDevice(uint8_t configValue, int32_t *status);
  void deleteInterfaces(int32_t *status);
  void freeDescriptors();
  uint32_t getDeviceSpeed();

 private:
  void getInterfaceDescs(const uint8_t *data, uint32_t totalLength, sUsbConfigDescriptor *config, int32_t *status);
  void getEndpointDescsFrom(const uint8_t *data, uint32_t length, sUsbAltInterfaceDescriptor *alternate,
                            int32_t *status);
  // These release the same record levels the lookups walk: interfaces of a configuration,
  // alternates of an interface, endpoints of an alternate.
  void freeInterfaces(sUsbConfigDescriptor *config);
  void freeAlternates(sUsbInterfaceDescriptor *interface);
  void freeEndpoints(sUsbAltInterfaceDescriptor *alternate);
  void deleteEndpoints(sUsbInterface *owner);
  void setUsbProperties(iDevice *device, int32_t *status);
  void freeConfigurations();

  IOUSBDevice *usbDevice_ = nullptr;
  sUsbInterface *interfaces_ = nullptr;
  uint8_t interfaceCount_ = 0;
  // Stays 0 until a configuration is set, because USB reserves configuration value 0 for the
  // unconfigured state.
  uint8_t activeConfig_ = 0;
  // Sized for the 18-byte standard USB device descriptor.
  uint8_t deviceDesc_[18] = {};
  // Indexed by endpoint number, the low four bits of an endpoint address. in_ serves IN endpoints
  // (address bit 7 set) and out_ serves OUT ones, so address 0x81 lands in in_[1] and 0x02 in
  // out_[2].
  sUsbPipeEntry in_[16] = {};
  sUsbPipeEntry out_[16] = {};
  // An array of configCount_ records, which the configValue lookups resolve against.
  sUsbConfigDescriptor *configs_ = nullptr;
  uint8_t configCount_ = 0;  // records allocated in configs_
  nQVKELD100::tUSBDeviceDescriptor *descriptor_ = nullptr;
};
