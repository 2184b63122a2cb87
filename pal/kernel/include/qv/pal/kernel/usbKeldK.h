// The KELD objects of USB devices driven by PalUsbDriver: the descriptor
// objects (views over the driver's descriptor records, with selections of
// their own and a cache of string descriptors), and the stream factory, its
// streams and their transfer objects.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv/pal/kernel/usbDriverK.h"
#include "qv/pal/palKeld.h"
#include "qv/pal/kernel/pimmPackageK.h"

// Objects of this file live in the layer's memory manager, page-locked.
struct tUsbKeldAlloc {
  // Because it takes the caller's status pointer, this is the allocator used by `new (status)
  // T(...)`. It is noexcept, so a null result makes the new-expression yield null without running
  // the constructor, and callers must test the pointer as well as the status.
  static void *operator new(size_t size, int32_t *status) noexcept {
    return _memNewUsingCRT(size, kPimmPageLocked, status);
  }
  static void operator delete(void *block) noexcept { _memDelete(block); }
  // This is the matching placement form. The language calls it only when a constructor run through
  // the status-taking new exits by an exception, so that block also goes back through _memDelete.
  static void operator delete(void *block, int32_t *) noexcept { _memDelete(block); }
};

namespace nQVKELD100 {

// ------------------------------------------------------------ descriptors

class tUSBStringDescriptor : public iUSBStringDescriptor, public tUsbKeldAlloc {
  KELD_CAST(tUSBStringDescriptor, iUSBStringDescriptor)
  // Reads the descriptor from the device at once.
  tUSBStringDescriptor(PalUsbDriver *driver, uint8_t index, uint16_t languageID, int32_t &status);
  ~tUSBStringDescriptor() override;
  uint32_t getIndex(int32_t &status) const override;
  uint32_t getLanguageID(int32_t &status) const override;
  uint32_t getSizeInBytes(int32_t &status) const override;
  const char *getText(int32_t &status) const override;

 private:
  PalUsbDriver *driver_;
  uint8_t index_;
  uint16_t languageID_;
  uint32_t size_ = 0;
  // The record as the driver's string read returned it, with bytes[0] its length and the text from
  // bytes + 2; null when no record is held. The driver functions pair that read with
  // usbDriverFreeStringDesc, which takes this pointer.
  tStandardUSBStringDescriptor *descriptor_ = nullptr;
};

// Holds the string descriptors of one driver for every descriptor object given this cache. Each
// index and language pair is read from the device only the first time, then served from the chains
// below.
class tUSBStringDescriptorCache {
  KELD_CAST_ROOT(tUSBStringDescriptorCache)
  tUSBStringDescriptorCache(PalUsbDriver *driver, int32_t &status);
  virtual ~tUSBStringDescriptorCache();
  // The cached string, read from the device the first time; null on failure.
  tUSBStringDescriptor *get(uint8_t index, uint16_t languageID, int32_t &status);
  void populate(uint8_t index, uint16_t languageID, iUSBStringDescriptor &proxy, int32_t &status);

 private:
  // One chain link: a cached string object and the next link in the same bucket. Links come from
  // the same page-locked allocator as the strings.
  struct tNode : tUsbKeldAlloc {
    tUSBStringDescriptor *string;
    tNode *next;
  };
  PalUsbDriver *driver_;
  // Ten chain heads, all null at first. Each is a singly linked chain of tNode, so a lookup walks
  // one chain.
  tNode *buckets_[10] = {};
  // The sync object of the cache; null until one is made.
  iSync *lock_ = nullptr;
};

// A view over one endpoint record. Only the pointer is kept, so the record it was built on must
// outlive the object; nothing is copied or freed here.
class tUSBEndpointDescriptor : public iUSBEndpointDescriptor, public tUsbKeldAlloc {
  KELD_CAST(tUSBEndpointDescriptor, iUSBEndpointDescriptor)
  explicit tUSBEndpointDescriptor(const tUsbEndpointRecord *record) : record_(record) {}
  uint32_t get(tUSBEndpointAttributes key, int32_t &status) const override;
  uint32_t getType(int32_t &status) const override;

 private:
  const tUsbEndpointRecord *record_;
};

// Endpoint 0: every attribute 0, type control.
class tUSBDefaultEndpointDescriptor : public iUSBEndpointDescriptor {
  KELD_CAST(tUSBDefaultEndpointDescriptor, iUSBEndpointDescriptor)
  uint32_t get(tUSBEndpointAttributes key, int32_t &status) const override;
  uint32_t getType(int32_t &status) const override;
};

// One alternate setting of one interface, fixed at construction by configuration value, interface
// index and alternate; record_ holds the driver's record for that triple.
class tUSBInterfaceDescriptor : public iUSBInterfaceDescriptor, public tUsbKeldAlloc {
  KELD_CAST(tUSBInterfaceDescriptor, iUSBInterfaceDescriptor)
  tUSBInterfaceDescriptor(PalUsbDriver *driver, uint8_t configValue, uint8_t interfaceIndex, uint8_t alternate,
                          tUSBStringDescriptorCache *cache, int32_t &status);
  ~tUSBInterfaceDescriptor() override;
  uint32_t get(tUSBInterfaceAttributes key, int32_t &status) const override;
  void populateEndpointDescriptor(uint32_t address, iUSBEndpointDescriptor &out, int32_t &status) const override;
  void populateEndpointAddresses(tSSVector<uint32_t> &out, int32_t &status) const override;
  void populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                int32_t &status) const override;

 private:
  PalUsbDriver *driver_;
  const sUsbAltInterfaceDescriptor *record_ = nullptr;
  uint8_t configValue_, interfaceIndex_, alternate_;
  // Mutable, so the const methods can use it as a non-const iUSBEndpointDescriptor.
  mutable tUSBDefaultEndpointDescriptor default_;
  // Fifteen slots per direction, one for each USB endpoint number 1 to 15, since endpoint 0 is
  // served by default_. All slots start null.
  tUSBEndpointDescriptor *in_[15] = {};
  tUSBEndpointDescriptor *out_[15] = {};
  tUSBStringDescriptorCache *cache_;
};

// One configuration: for each interface, an array of alternate-setting objects plus the alternate
// currently selected. setActiveInterfaceSetting changes that selection and selectedAlternate reads
// it.
class tUSBConfigurationDescriptor : public iUSBConfigurationDescriptor, public tUsbKeldAlloc {
  KELD_CAST(tUSBConfigurationDescriptor, iUSBConfigurationDescriptor)
  tUSBConfigurationDescriptor(PalUsbDriver *driver, uint8_t configValue, tUSBStringDescriptorCache *cache,
                              int32_t &status);
  ~tUSBConfigurationDescriptor() override;
  uint32_t get(tUSBConfigurationAttributes key, int32_t &status) const override;
  void setActiveInterfaceSetting(uint32_t interface, uint32_t setting, int32_t &status) override;
  uint32_t getAlternateSettingCount(uint32_t interface, int32_t &status) const override;
  void populateInterfaceDescriptor(uint32_t interface, uint32_t setting, iUSBInterfaceDescriptor &out,
                                   int32_t &status) const override;
  void populateActiveInterfaceDescriptor(uint32_t interface, iUSBInterfaceDescriptor &out,
                                         int32_t &status) const override;
  void populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                int32_t &status) const override;
  void getInterfaceAddresses(tSSVector<uint32_t> &out, int32_t &status) const override;
  uint8_t selectedAlternate(uint8_t interface) const;
  uint8_t interfaceCount() const { return count_; }

 private:
  // Per interface, count alternate objects and selected, the index into alternates of the chosen
  // one.
  struct tEntry {
    tUSBInterfaceDescriptor **alternates;
    uint8_t count;
    uint8_t selected;
  };
  PalUsbDriver *driver_;
  const sUsbConfigDescriptor *record_ = nullptr;
  // count_ entries, one per interface of the configuration.
  tEntry *interfaces_ = nullptr;
  uint8_t count_ = 0;
  tUSBStringDescriptorCache *cache_;
};

// The device-level object: the raw device descriptor bytes, one configuration object per
// configuration, the selected configuration value, and the string cache it holds as a member.
class tUSBDeviceDescriptor : public iUSBDeviceDescriptor, public tUsbKeldAlloc {
  KELD_CAST(tUSBDeviceDescriptor, iUSBDeviceDescriptor)
  tUSBDeviceDescriptor(PalUsbDriver *driver, int32_t &status);
  ~tUSBDeviceDescriptor() override;
  uint32_t get(tUSBDeviceAttributes key, int32_t &status) const override;
  void setActiveConfiguration(uint32_t value, int32_t &status) override;
  void populateActiveConfigurationDescriptor(iUSBConfigurationDescriptor &out, int32_t &status) const override;
  void populateConfigurationDescriptor(uint32_t value, iUSBConfigurationDescriptor &out,
                                       int32_t &status) const override;
  void populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                int32_t &status) const override;
  void submitConfiguration(iConfigurationCompleteObserver *observer, int32_t &status) override;
  // String attribute 5 of the driver's device object, once it has one.
  void setSerialIdentifier(int32_t &status);

 private:
  PalUsbDriver *driver_;
  const uint8_t *device_ = nullptr;
  tUSBConfigurationDescriptor **configurations_ = nullptr;
  uint8_t count_ = 0;
  uint8_t selected_ = 0;
  // Mutable, so the const populate methods can fill the cache on a string's first read.
  mutable tUSBStringDescriptorCache cache_;
};

// ---------------------------------------------------------------- streams

class tUSBTransferDescriptor : public iTransferDescriptor, public tUsbKeldAlloc {
  KELD_CAST(tUSBTransferDescriptor, iTransferDescriptor)
  tUSBTransferDescriptor(const tTransferParameter &parameter, int32_t &status);
  void *getBuffer(int32_t &status) override;
  uint32_t getSize(int32_t &status) override;
  uint32_t getBytesTransferred(int32_t &) override { return 0; }
  int32_t getCompletionStatus(int32_t &) override { return 0; }
  // Aborts every transfer outstanding on the object's endpoint.
  virtual void abort(int32_t &status) = 0;

  // Observer and context for the transfer's completion; null until set.
  iTransferCompleteObserver *observer_ = nullptr;
  void *context_ = nullptr;
  void *buffer_ = nullptr;
  uint32_t size_ = 0;
  uint32_t ready_ = 0;

 protected:
  void takeParameter(const tTransferParameter &parameter, int32_t &status);
};

// A bulk transfer bound to one endpoint address of one driver: transfer_ is the driver's transfer
// record. The outcome of the last completion is read back through lastBytes and lastStatus, and
// wait blocks on event_.
class tUSBBulkTransferDescriptor : public tUSBTransferDescriptor {
  KELD_CAST(tUSBBulkTransferDescriptor, tUSBTransferDescriptor)
  tUSBBulkTransferDescriptor(PalUsbDriver *driver, uint32_t address, const tTransferParameter &parameter,
                             int32_t &status);
  ~tUSBBulkTransferDescriptor() override;
  void setParameter(const tTransferParameter &parameter, int32_t &status) override;
  void submit(int32_t &status) override;
  void abort(int32_t &status) override;
  // Blocks until the completion event is signalled; answers the completion's status.
  int32_t wait();
  uint32_t lastBytes() const { return bytes_; }
  int32_t lastStatus() const { return lastStatus_; }

 protected:
  void bind(const tTransferParameter &parameter, int32_t &status);
  PalUsbDriver *driver_;
  sUsbTransferDescriptor *transfer_ = nullptr;
  uint32_t address_;
  uint32_t bytes_ = 0;
  int32_t lastStatus_ = 0;
  iSync *event_ = nullptr;

 private:
  // Its signature matches tUsbTransferCallback, so it can serve as the driver's plain callback,
  // with the object passed as self.
  static void completed(void *self, uint32_t bytes, int32_t *status);
};

// A control transfer whose request fields, taken from the parameter by takeRequest, match the
// setup arguments of usbDriverControlTransfer. Everything else is the bulk object's.
class tUSBControlTransferDescriptor : public tUSBBulkTransferDescriptor {
  KELD_CAST(tUSBControlTransferDescriptor, tUSBBulkTransferDescriptor)
  tUSBControlTransferDescriptor(PalUsbDriver *driver, uint32_t address, const tTransferParameter &parameter,
                                int32_t &status);
  void setParameter(const tTransferParameter &parameter, int32_t &status) override;
  void submit(int32_t &status) override;

 private:
  void takeRequest(const tTransferParameter &parameter);
  uint8_t requestType_ = 0, request_ = 0;
  uint16_t value_ = 0, index_ = 0, length_ = 0;
};

// Stream operations common to the USB streams; subclasses supply _submit, the step specific to
// their endpoint kind.
class tUSBAsynchronousStream : public iAsynchronousStream, public tUsbKeldAlloc {
  KELD_CAST(tUSBAsynchronousStream, iAsynchronousStream)
  void *allocateMemory(uint32_t size, int32_t &status) override;
  void freeMemory(void *memory, int32_t &status) override;
  iSync *createLock(int32_t &status) override;
  void destroyLock(iSync *lock, int32_t &status) override;
  void submitTransfer(iTransferDescriptor *transfer, iTransferCompleteObserver *observer, void *context,
                      int32_t &status) override;
  void transfer(const tTransferParameter &parameter, int32_t &status) override;
  void abortTransfer(iTransferDescriptor *transfer, int32_t &status) override;
  void resetTransferDescriptor(iTransferDescriptor *transfer, const tTransferParameter &parameter,
                               int32_t &status) override;
  void destroyTransferDescriptor(iTransferDescriptor *transfer, int32_t &status) override;
  uint32_t getMaximumTransferSize(int32_t &status) override;
  uint32_t getPendingTransferCount(int32_t &status) override;
  void flush(int32_t &status) override;
  void abortAll(int32_t &status) override;

 protected:
  virtual void _submit(iTransferDescriptor *transfer, int32_t &status) = 0;
};

class tUSBBulkStream : public tUSBAsynchronousStream {
  KELD_CAST(tUSBBulkStream, tUSBAsynchronousStream)
  tUSBBulkStream(PalUsbDriver *driver, uint32_t address) : driver_(driver), address_(address) {}
  iTransferDescriptor *createTransferDescriptor(const tTransferParameter &parameter, int32_t &status) override;

 protected:
  void _submit(iTransferDescriptor *transfer, int32_t &status) override;
  // The driver and endpoint address given at construction.
  PalUsbDriver *driver_;
  uint32_t address_;
};

// Differs from the bulk stream only in the transfer objects it creates, since
// createTransferDescriptor is its sole override.
class tUSBControlStream : public tUSBBulkStream {
  KELD_CAST(tUSBControlStream, tUSBBulkStream)
  tUSBControlStream(PalUsbDriver *driver, uint32_t address) : tUSBBulkStream(driver, address) {}
  iTransferDescriptor *createTransferDescriptor(const tTransferParameter &parameter, int32_t &status) override;
};

// Makes and destroys a device's USB streams; createStreamFactoryForBus hands this kind out for the
// ' usb' bus type.
class tUSBStreamFactory : public iStreamFactory {
 public:
  iAsynchronousStream *createAsynchronousStream(const tStreamParameter &parameter, iDevice *device,
                                                int32_t &status) override;
  iIsochronousStream *createIsochronousStream(const tStreamParameter &parameter, iDevice *device,
                                              int32_t &status) override;
  void destroyStream(iStream *stream, int32_t &status) override;
};

}  // namespace nQVKELD100

// Device-tree hooks of USB devices: the stream factory of a bus type (USB
// streams for ' usb', the unsupported factory otherwise; null on failure),
// and a device-descriptor proxy pointed at the device's USB descriptor.
nQVKELD100::iStreamFactory *createStreamFactoryForBus(iDevice *device, uint32_t busType, int32_t *status);
void fillUSBDeviceDescriptorProxy(iDevice *device, nQVKELD100::iUSBDeviceDescriptor *descriptor, int32_t *status);
