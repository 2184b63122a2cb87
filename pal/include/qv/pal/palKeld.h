// KELD, the multi-bus device-communication classes: streams, transfer and
// isochronous descriptors, their completion observers, the parameter
// classes, the device descriptors with the USB descriptor proxies, and the
// bus-reset event. Classes identify themselves without RTTI: each class of
// the scheme owns a static identity (___classID, only its address is used)
// and casts that walk the chain from the object's class to its root.
#pragma once

#include <stdint.h>

#include "qv/pal/palContainers.h"
#include "qv/pal/palDevice.h"
#include "qv/pal/palObserver.h"
#include "qv/pal/palSync.h"

// Every class here is exported: the casts are inline, so a client's object of any of them binds to their identities.

// A root of the cast scheme.
#define KELD_CAST_ROOT(C)                                                                                \
 public:                                                                                                 \
  static void *___classID;                                                                               \
  static C *___CPPKRLCast(C *o, void *const *id) { return id == &___classID ? o : nullptr; }             \
  static const C *___CPPKRLCast(const C *o, void *const *id) { return id == &___classID ? o : nullptr; } \
  virtual void *___CPPKRLDynamicCast(void *const *id) { return ___CPPKRLCast(this, id); }                \
  virtual const void *___CPPKRLDynamicCast(void *const *id) const { return ___CPPKRLCast(this, id); }

// A class of the scheme derived (singly) from B.
#define KELD_CAST(C, B)                                                                                     \
 public:                                                                                                    \
  static void *___classID;                                                                                  \
  static C *___CPPKRLCast(C *o, void *const *id) {                                                          \
    return id == &___classID ? o : static_cast<C *>(B::___CPPKRLCast(static_cast<B *>(o), id));             \
  }                                                                                                         \
  static const C *___CPPKRLCast(const C *o, void *const *id) {                                              \
    return id == &___classID ? o : static_cast<const C *>(B::___CPPKRLCast(static_cast<const B *>(o), id)); \
  }                                                                                                         \
  void *___CPPKRLDynamicCast(void *const *id) override { return ___CPPKRLCast(this, id); }                  \
  const void *___CPPKRLDynamicCast(void *const *id) const override { return ___CPPKRLCast(this, id); }

namespace nQVKELD100 {

// Forward declarations, because iAsynchronousStream names these classes in its signatures before
// their definitions further down.
class iTransferDescriptor;
class iTransferCompleteObserver;
class tTransferParameter;

// ----------------------------------------------------------------- streams

class QV_EXPORT iStream {
  // iStream is a root of the cast scheme. Asking any stream object for iStream's identity returns
  // the object itself, while an identity no class in its chain owns gives nullptr.
  KELD_CAST_ROOT(iStream)
  virtual ~iStream();
  // Like every operation in this header, the result goes through the return value and the outcome
  // through the status reference.
  virtual void *allocateMemory(uint32_t size, int32_t &status) = 0;
  virtual void freeMemory(void *memory, int32_t &status) = 0;
  virtual iSync *createLock(int32_t &status) = 0;
  virtual void destroyLock(iSync *lock, int32_t &status) = 0;
};

// A cast walks the chain from the object's class to its root. Each class compares the requested
// identity with its own ___classID, then hands the pointer, upcast, to its base. Example: an
// iAsynchronousStream asked for iStream's identity misses its own, matches at iStream, and returns
// the same object as iStream's pointer type.
class QV_EXPORT iAsynchronousStream : public iStream {
  KELD_CAST(iAsynchronousStream, iStream)
  virtual void submitTransfer(iTransferDescriptor *transfer, iTransferCompleteObserver *observer, void *context,
                              int32_t &status) = 0;
  virtual void transfer(const tTransferParameter &parameter, int32_t &status) = 0;
  virtual void abortTransfer(iTransferDescriptor *transfer, int32_t &status) = 0;
  virtual iTransferDescriptor *createTransferDescriptor(const tTransferParameter &parameter, int32_t &status) = 0;
  virtual void resetTransferDescriptor(iTransferDescriptor *transfer, const tTransferParameter &parameter,
                                       int32_t &status) = 0;
  virtual void destroyTransferDescriptor(iTransferDescriptor *transfer, int32_t &status) = 0;
  virtual uint32_t getMaximumTransferSize(int32_t &status) = 0;
  virtual uint32_t getPendingTransferCount(int32_t &status) = 0;
  virtual void flush(int32_t &status) = 0;
  virtual void abortAll(int32_t &status) = 0;
};

// iIsochronousStream and iAsynchronousStream are siblings under iStream. Example: an isochronous
// stream asked for iAsynchronousStream's identity misses its own, then misses at iStream, and the
// cast gives nullptr.
class QV_EXPORT iIsochronousStream : public iStream {
  KELD_CAST(iIsochronousStream, iStream)
  virtual void isochronousOperation0(int32_t &status) = 0;
  virtual void isochronousOperation1(int32_t &status) = 0;
  virtual void isochronousOperation2(int32_t &status) = 0;
  virtual void isochronousOperation3(int32_t &status) = 0;
  virtual void isochronousOperation4(int32_t &status) = 0;
  virtual void isochronousOperation5(int32_t &status) = 0;
  virtual void isochronousOperation6(int32_t &status) = 0;
  virtual void isochronousOperation7(int32_t &status) = 0;
  virtual void isochronousOperation8(int32_t &status) = 0;
  virtual void isochronousOperation9(int32_t &status) = 0;
  virtual void isochronousOperation10(int32_t &status) = 0;
  virtual void isochronousOperation11(int32_t &status) = 0;
};

// Forward declaration, because the factory takes tStreamParameter by reference before
// KELD_PARAMETER_ROOT defines it.
class tStreamParameter;

// The factory is outside the cast scheme: it has no identity, only a virtual destructor so derived
// factories are destroyed through this pointer.
class QV_EXPORT iStreamFactory {
 public:
  virtual ~iStreamFactory();
  // The parameter is a root of its own cast chain, so an implementation can tell the bus from the
  // parameter's class.
  virtual iAsynchronousStream *createAsynchronousStream(const tStreamParameter &parameter, iDevice *device,
                                                        int32_t &status) = 0;
  virtual iIsochronousStream *createIsochronousStream(const tStreamParameter &parameter, iDevice *device,
                                                      int32_t &status) = 0;
  virtual void destroyStream(iStream *stream, int32_t &status) = 0;
};

// The factory of buses without streams.
class QV_EXPORT tStreamFactoryUnsupported : public iStreamFactory {
 public:
  iAsynchronousStream *createAsynchronousStream(const tStreamParameter &, iDevice *, int32_t &status) override;
  iIsochronousStream *createIsochronousStream(const tStreamParameter &, iDevice *, int32_t &status) override;
  // Does nothing for any stream, null included, and never touches status.
  void destroyStream(iStream *, int32_t &) override {}
};

// --------------------------------------------------------------- observers

class QV_EXPORT iObserverContext {
  // A root with no operations beyond the destructor; its use comes only from its identity and the
  // classes derived from it.
  KELD_CAST_ROOT(iObserverContext)
  virtual ~iObserverContext();
};

class QV_EXPORT iConfigurationCompleteObserver {
  // A root of its own: its chain does not reach iStream or iDescriptor, so a cast to those
  // identities gives nullptr.
  KELD_CAST_ROOT(iConfigurationCompleteObserver)
  virtual void observeConfigurationComplete(iDevice *device, int32_t &status) = 0;
  virtual ~iConfigurationCompleteObserver();
};

class QV_EXPORT iTransferCompleteObserver {
  KELD_CAST_ROOT(iTransferCompleteObserver)
  virtual void observeTransferComplete(iTransferDescriptor *transfer, uint32_t bytesTransferred, void *context,
                                       int32_t &status) = 0;
  virtual ~iTransferCompleteObserver();
};

class QV_EXPORT iIsochronousBufferCompleteObserver {
  KELD_CAST_ROOT(iIsochronousBufferCompleteObserver)
  virtual void observeBufferComplete(void *buffer, int32_t &status) = 0;
  virtual ~iIsochronousBufferCompleteObserver();
};

class QV_EXPORT iIsochronousCommandCompleteObserver {
  KELD_CAST_ROOT(iIsochronousCommandCompleteObserver)
  virtual void observeCommandComplete(void *command, int32_t &status) = 0;
  virtual ~iIsochronousCommandCompleteObserver();
};

// Signals its event on every notice, keeping the worst status it was given.
class QV_EXPORT tConfigurationCompleteObserverSimple : public iConfigurationCompleteObserver {
  // Derived from iConfigurationCompleteObserver, so a cast with either class's identity returns
  // this object.
  KELD_CAST(tConfigurationCompleteObserverSimple, iConfigurationCompleteObserver)
  void observeConfigurationComplete(iDevice *device, int32_t &status) override;
  ~tConfigurationCompleteObserverSimple() override;
  // Starts null; whoever creates the observer sets it.
  iSync *event = nullptr;
  // Inside observeConfigurationComplete the parameter named status hides this field, so code there
  // must write this->status to reach it.
  int32_t status = 0;
};

// ------------------------------------------------------------- descriptors

class QV_EXPORT iTransferDescriptor {
  // The transfer descriptor starts its own cast chain, separate from the streams that create it.
  KELD_CAST_ROOT(iTransferDescriptor)
  virtual ~iTransferDescriptor();
  virtual void *getBuffer(int32_t &status) = 0;
  virtual uint32_t getSize(int32_t &status) = 0;
  virtual uint32_t getBytesTransferred(int32_t &status) = 0;
  virtual int32_t getCompletionStatus(int32_t &status) = 0;
  virtual void setParameter(const tTransferParameter &parameter, int32_t &status) = 0;
  virtual void submit(int32_t &status) = 0;
};

// The isochronous buffer descriptor is a separate root, offering only the buffer's address and its
// size.
class QV_EXPORT iIsochronousBufferDescriptor {
  KELD_CAST_ROOT(iIsochronousBufferDescriptor)
  virtual ~iIsochronousBufferDescriptor();
  virtual void *getBuffer(int32_t &status) = 0;
  virtual uint32_t getSize(int32_t &status) = 0;
};

// A root with no operations; only its identity and the destructor.
class QV_EXPORT iIsochronousCommandDescriptor {
  KELD_CAST_ROOT(iIsochronousCommandDescriptor)
  virtual ~iIsochronousCommandDescriptor();
};

// -------------------------------------------------------------- parameters

#define KELD_PARAMETER_ROOT(C) \
  class QV_EXPORT C {          \
    KELD_CAST_ROOT(C)          \
    virtual ~C();              \
  }
// Defines an exported class C derived publicly from B, with a cast identity and an overridden
// destructor and nothing else. The macro leaves off the final semicolon, so the one written after
// each use closes the class definition.
#define KELD_PARAMETER(C, B)     \
  class QV_EXPORT C : public B { \
    KELD_CAST(C, B)              \
    ~C() override;               \
  }

// Each root below starts a separate chain. The empty subclasses carry their meaning in their class
// alone, and a receiver tells them apart by asking ___CPPKRLDynamicCast for each identity in turn.
KELD_PARAMETER_ROOT(tStreamParameter);
KELD_PARAMETER(tAsynchronousStreamParameter1394, tStreamParameter);
KELD_PARAMETER(tIsochronousStreamParameter1394, tStreamParameter);
KELD_PARAMETER(tAsynchronousStreamParameterIPv4UDP, tStreamParameter);
KELD_PARAMETER(tAsynchronousStreamParameterIPv4TCP, tStreamParameter);

// A USB stream: direction 1 host to device, 2 device to host, 3 both (a
// control stream); endpoint address with bit 7 set for device to host.
class QV_EXPORT tStreamParameterUSB : public tStreamParameter {
  // Casts to tStreamParameterUSB also succeed for the bulk, control and interrupt subclasses
  // declared below, since their chains pass through it.
  KELD_CAST(tStreamParameterUSB, tStreamParameter)
  ~tStreamParameterUSB() override;
  // 0, the default, is none of the three listed directions.
  uint32_t direction = 0;
  // Example: 0x81 has bit 7 set and so is endpoint 1 device to host; 0x02 is endpoint 2 host to
  // device.
  uint32_t endpointAddress = 0;
};
// These three add no fields: they inherit direction and endpointAddress and differ only in
// identity.
KELD_PARAMETER(tBulkStreamParameterUSB, tStreamParameterUSB);
KELD_PARAMETER(tControlStreamParameterUSB, tStreamParameterUSB);
KELD_PARAMETER(tInterruptStreamParameterUSB, tStreamParameterUSB);

// Owns one buffer and an array of records, each owning a buffer of its own.
class QV_EXPORT tAsynchronousStreamParameterIPv4UDPMulticast : public tStreamParameter {
  // Every field starts null or zero, so a parameter destroyed before it is filled in has nothing
  // to release.
  KELD_CAST(tAsynchronousStreamParameterIPv4UDPMulticast, tStreamParameter)
  struct tGroup {
    // Each record holds its own buffer pointer plus the two pointers begin and end.
    uint8_t *buffer;
    uint8_t *begin;
    uint8_t *end;
  };
  ~tAsynchronousStreamParameterIPv4UDPMulticast() override;
  uint8_t *buffer = nullptr;
  // Stored apart from groups, which is only a pointer and carries no length of its own.
  uint32_t groupCount = 0;
  tGroup *groups = nullptr;
};

// The transfer parameter root: asynchronous streams and transfer descriptors take it by const
// reference for transfer, createTransferDescriptor, resetTransferDescriptor and setParameter.
KELD_PARAMETER_ROOT(tTransferParameter);
KELD_PARAMETER(tTransferParameter1394, tTransferParameter);
KELD_PARAMETER(tTransferParameterIPv4UDPReceive, tTransferParameter);
KELD_PARAMETER(tTransferParameterIPv4UDPSend, tTransferParameter);
KELD_PARAMETER(tTransferParameterIPv4UDPEventReceive, tTransferParameter);
KELD_PARAMETER(tTransferParameterIPv4TCPReceive, tTransferParameter);
KELD_PARAMETER(tTransferParameterIPv4TCPSend, tTransferParameter);
// Holds a data pointer and a byte length; the subclasses below add to these or only retag them.
class QV_EXPORT tTransferParameterUSB : public tTransferParameter {
  KELD_CAST(tTransferParameterUSB, tTransferParameter)
  ~tTransferParameterUSB() override;
  void *data = nullptr;
  uint32_t length = 0;
};
// The widths of the four added fields (8, 8, 16, 16 bits) match the setup fields of a USB control
// request.
class QV_EXPORT tTransferParameterUSBControl : public tTransferParameterUSB {
  KELD_CAST(tTransferParameterUSBControl, tTransferParameterUSB)
  ~tTransferParameterUSBControl() override;
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
};
KELD_PARAMETER(tTransferParameterUSBBulk, tTransferParameterUSB);
KELD_PARAMETER(tTransferParameterUSBInterrupt, tTransferParameterUSB);

// Four more independent roots follow, each with only identity-bearing subclasses. Example: a
// tReserveParameterChannel1394 asked for tRelinquishParameter's identity walks its own chain to
// tReserveParameter and gives nullptr.
KELD_PARAMETER_ROOT(tIsochronousBufferParameter);
KELD_PARAMETER(tIsochronousBufferParameter1394, tIsochronousBufferParameter);
KELD_PARAMETER_ROOT(tIsochronousCommandParameter);
KELD_PARAMETER(tIsochronousCommandParameterAttachBuffer1394, tIsochronousCommandParameter);
KELD_PARAMETER(tIsochronousCommandParameterDetachBuffer1394, tIsochronousCommandParameter);
KELD_PARAMETER(tIsochronousCommandParameterStart1394, tIsochronousCommandParameter);
KELD_PARAMETER(tIsochronousCommandParameterStop1394, tIsochronousCommandParameter);
// Reserve and relinquish come in matching trios (bandwidth, channel, resources) under separate
// roots.
KELD_PARAMETER_ROOT(tReserveParameter);
KELD_PARAMETER(tReserveParameterBandwidth1394, tReserveParameter);
KELD_PARAMETER(tReserveParameterChannel1394, tReserveParameter);
KELD_PARAMETER(tReserveParameterResources1394, tReserveParameter);
KELD_PARAMETER_ROOT(tRelinquishParameter);
KELD_PARAMETER(tRelinquishParameterBandwidth1394, tRelinquishParameter);
KELD_PARAMETER(tRelinquishParameterChannel1394, tRelinquishParameter);
KELD_PARAMETER(tRelinquishParameterResources1394, tRelinquishParameter);

// -------------------------------------------------------- device descriptors

enum tUSBDeviceAttributes : uint32_t {};
enum tUSBConfigurationAttributes : uint32_t {};
enum tUSBInterfaceAttributes : uint32_t {};
// Value 1 has no name here; the keys given names are 0, 2, 3 and 4.
enum tUSBEndpointAttributes : uint32_t {
  kUSBEndpointAttrAddress = 0,
  kUSBEndpointAttrMaxPacketSize = 2,
  kUSBEndpointAttrMaxTransferSize = 3,
  kUSBEndpointAttrInterval = 4,
};

// The root of every device and USB descriptor; a cast to iDescriptor's identity succeeds for all
// of them.
class QV_EXPORT iDescriptor {
  KELD_CAST_ROOT(iDescriptor)
  virtual ~iDescriptor();
};

// The one concrete descriptor here, keeping a single 64-bit host value.
class QV_EXPORT t1394DeviceDescriptor : public iDescriptor {
  KELD_CAST(t1394DeviceDescriptor, iDescriptor)
  ~t1394DeviceDescriptor() override;
  // Returns the stored value unchanged, 0 until setGUIDHost is called.
  uint64_t getGUIDHost() const { return guidHost_; }
  void setGUIDHost(const uint64_t &guid) { guidHost_ = guid; }

 private:
  uint64_t guidHost_ = 0;
};

// Forward declarations, because iUSBDeviceDescriptor's populate methods name these classes before
// they are defined.
class iUSBConfigurationDescriptor;
class iUSBInterfaceDescriptor;
class iUSBEndpointDescriptor;
class iUSBStringDescriptor;

// The populate methods fill a descriptor object that the caller supplies by reference, rather than
// returning a new one.
class QV_EXPORT iUSBDeviceDescriptor : public iDescriptor {
  KELD_CAST(iUSBDeviceDescriptor, iDescriptor)
  virtual uint32_t get(tUSBDeviceAttributes key, int32_t &status) const = 0;
  virtual void setActiveConfiguration(uint32_t value, int32_t &status) = 0;
  virtual void populateActiveConfigurationDescriptor(iUSBConfigurationDescriptor &out, int32_t &status) const = 0;
  virtual void populateConfigurationDescriptor(uint32_t index, iUSBConfigurationDescriptor &out,
                                               int32_t &status) const = 0;
  virtual void populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                        int32_t &status) const = 0;
  virtual void submitConfiguration(iConfigurationCompleteObserver *observer, int32_t &status) = 0;
};

class QV_EXPORT iUSBConfigurationDescriptor : public iDescriptor {
  KELD_CAST(iUSBConfigurationDescriptor, iDescriptor)
  virtual uint32_t get(tUSBConfigurationAttributes key, int32_t &status) const = 0;
  virtual void setActiveInterfaceSetting(uint32_t interface, uint32_t setting, int32_t &status) = 0;
  virtual uint32_t getAlternateSettingCount(uint32_t interface, int32_t &status) const = 0;
  virtual void populateInterfaceDescriptor(uint32_t interface, uint32_t setting, iUSBInterfaceDescriptor &out,
                                           int32_t &status) const = 0;
  virtual void populateActiveInterfaceDescriptor(uint32_t interface, iUSBInterfaceDescriptor &out,
                                                 int32_t &status) const = 0;
  virtual void populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                        int32_t &status) const = 0;
  // Writes the addresses into the caller's vector.
  virtual void getInterfaceAddresses(tSSVector<uint32_t> &out, int32_t &status) const = 0;
};

class QV_EXPORT iUSBInterfaceDescriptor : public iDescriptor {
  KELD_CAST(iUSBInterfaceDescriptor, iDescriptor)
  virtual uint32_t get(tUSBInterfaceAttributes key, int32_t &status) const = 0;
  virtual void populateEndpointDescriptor(uint32_t address, iUSBEndpointDescriptor &out, int32_t &status) const = 0;
  virtual void populateEndpointAddresses(tSSVector<uint32_t> &out, int32_t &status) const = 0;
  virtual void populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                        int32_t &status) const = 0;
};

class QV_EXPORT iUSBEndpointDescriptor : public iDescriptor {
  KELD_CAST(iUSBEndpointDescriptor, iDescriptor)
  virtual uint32_t get(tUSBEndpointAttributes key, int32_t &status) const = 0;
  virtual uint32_t getType(int32_t &status) const = 0;
};

class QV_EXPORT iUSBStringDescriptor : public iDescriptor {
  KELD_CAST(iUSBStringDescriptor, iDescriptor)
  virtual uint32_t getIndex(int32_t &status) const = 0;
  virtual uint32_t getLanguageID(int32_t &status) const = 0;
  virtual uint32_t getSizeInBytes(int32_t &status) const = 0;
  virtual const char *getText(int32_t &status) const = 0;
};

// Proxies wrap a descriptor they do not own and forward every operation:
// an incoming error passes through, no descriptor gives -50104. Each proxy
// class has an identity of its own, so a populate call can tell a proxy
// from a descriptor of the same interface.
template <class I>
class tUSBDescriptorProxyBase : public I {
 public:
  tUSBDescriptorProxyBase() = default;
  tUSBDescriptorProxyBase(const tUSBDescriptorProxyBase &o) : I(), descriptor_(o.descriptor_) {}
  // With status already an error, the stored pointer stays as it was. A null descriptor is
  // accepted, and later forwarding reports it through target.
  void setDescriptor(I *descriptor, int32_t &status) {
    if (!palIsError(status)) descriptor_ = descriptor;
  }

 protected:
  // Example: status already an error gives nullptr and leaves status alone; status clear with
  // descriptor_ null sets kPalErrMissing and returns nullptr; otherwise it returns descriptor_
  // with status unchanged.
  I *target(int32_t &status) const {
    if (palIsError(status)) return nullptr;
    if (!descriptor_) palSetError(&status, kPalErrMissing);
    return descriptor_;
  }
  // Null until a setDescriptor call made with a clear status.
  I *descriptor_ = nullptr;
};

class QV_EXPORT tUSBDeviceDescriptorProxy : public tUSBDescriptorProxyBase<iUSBDeviceDescriptor> {
  // The base named here is the template, which has no cast function of its own. The chain
  // therefore resolves to iUSBDeviceDescriptor's and then iDescriptor's, after this proxy's own
  // identity.
  KELD_CAST(tUSBDeviceDescriptorProxy, tUSBDescriptorProxyBase<iUSBDeviceDescriptor>)

 public:
  // Each override here matches a pure virtual of iUSBDeviceDescriptor one for one, so a proxy can
  // stand wherever a device descriptor is expected.
  uint32_t get(tUSBDeviceAttributes key, int32_t &status) const override;
  void setActiveConfiguration(uint32_t value, int32_t &status) override;
  void populateActiveConfigurationDescriptor(iUSBConfigurationDescriptor &out, int32_t &status) const override;
  void populateConfigurationDescriptor(uint32_t index, iUSBConfigurationDescriptor &out,
                                       int32_t &status) const override;
  void populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                int32_t &status) const override;
  void submitConfiguration(iConfigurationCompleteObserver *observer, int32_t &status) override;
};

class QV_EXPORT tUSBConfigurationDescriptorProxy : public tUSBDescriptorProxyBase<iUSBConfigurationDescriptor> {
  // As with the device proxy, the identity chain runs proxy, then iUSBConfigurationDescriptor,
  // then iDescriptor.
  KELD_CAST(tUSBConfigurationDescriptorProxy, tUSBDescriptorProxyBase<iUSBConfigurationDescriptor>)

 public:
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
};

class QV_EXPORT tUSBInterfaceDescriptorProxy : public tUSBDescriptorProxyBase<iUSBInterfaceDescriptor> {
  // The chain runs proxy, then iUSBInterfaceDescriptor, then iDescriptor.
  KELD_CAST(tUSBInterfaceDescriptorProxy, tUSBDescriptorProxyBase<iUSBInterfaceDescriptor>)

 public:
  uint32_t get(tUSBInterfaceAttributes key, int32_t &status) const override;
  void populateEndpointDescriptor(uint32_t address, iUSBEndpointDescriptor &out, int32_t &status) const override;
  void populateEndpointAddresses(tSSVector<uint32_t> &out, int32_t &status) const override;
  void populateStringDescriptor(uint32_t index, uint32_t language, iUSBStringDescriptor &out,
                                int32_t &status) const override;
};

class QV_EXPORT tUSBEndpointDescriptorProxy : public tUSBDescriptorProxyBase<iUSBEndpointDescriptor> {
  // The chain runs proxy, then iUSBEndpointDescriptor, then iDescriptor.
  KELD_CAST(tUSBEndpointDescriptorProxy, tUSBDescriptorProxyBase<iUSBEndpointDescriptor>)

 public:
  uint32_t get(tUSBEndpointAttributes key, int32_t &status) const override;
  uint32_t getType(int32_t &status) const override;
};

class QV_EXPORT tUSBStringDescriptorProxy : public tUSBDescriptorProxyBase<iUSBStringDescriptor> {
  // The chain runs proxy, then iUSBStringDescriptor, then iDescriptor.
  KELD_CAST(tUSBStringDescriptorProxy, tUSBDescriptorProxyBase<iUSBStringDescriptor>)

 public:
  uint32_t getIndex(int32_t &status) const override;
  uint32_t getLanguageID(int32_t &status) const override;
  uint32_t getSizeInBytes(int32_t &status) const override;
  const char *getText(int32_t &status) const override;
};

// Outside the cast scheme, with no identity; only a virtual destructor for deletion through this
// pointer.
class QV_EXPORT iUSBData {
 public:
  virtual ~iUSBData();
};

// ---------------------------------------------------------------- bus reset

namespace nDeviceEvents {

// Event 128: serialised as two u32 in host order, the type and the value.
class QV_EXPORT tBusResetMemento : public nQVPAL170::nObserverManager::iMemento {
 public:
  // Unlike the KELD interfaces above, the event classes report through a status pointer rather
  // than a reference.
  tBusResetMemento(iDevice *device, uint32_t value, int32_t *status);
  ~tBusResetMemento() override;
  // The device pointer is not among the eight bytes, so it does not survive serialization.
  void serialize(uint8_t *buffer, uint32_t size, int32_t *status) override;
  void reconstruct(uint8_t *buffer, uint32_t size, int32_t *status) override;
  // Fixed: two 32-bit words, 4 + 4 = 8 bytes.
  uint32_t getSerializedSize() override { return 8; }
  // Ignores the other memento, so combining leaves this one as it was.
  void combineData(nQVPAL170::nObserverManager::iMemento *) override {}
  // Set to 128 for every instance by the default member initializer.
  uint32_t eventType = 128;
  // value and device have no default initializer, so only the constructor gives them values.
  uint32_t value;
  iDevice *device;
};

class QV_EXPORT iObserverBusReset {
 public:
  virtual ~iObserverBusReset();
  // Receives the device and the value a bus-reset memento carries.
  virtual void observeBusReset(iDevice *device, uint32_t value, int32_t *status) = 0;
};

// Visits observers as untyped pointers.
class QV_EXPORT tBusResetVisitor : public nQVPAL170::nObserverManager::iObjectVisitor<void *> {
 public:
  explicit tBusResetVisitor(int32_t *status);
  tBusResetVisitor(const tBusResetVisitor &other, int32_t *status);
  ~tBusResetVisitor() override;
  // Called once for each observer the visitor accepts.
  void visit(void *observer, int32_t *status) override;
  // Has no work to do when the visiting ends, and leaves status untouched.
  void complete(int32_t *) override {}
  // Returns 1 for any pointer, so every observer is accepted and visited.
  uint32_t matches(void *) override { return 1; }
  // Always returns nullptr, so a caller asking for a copy through this call gets none.
  iObjectVisitor *cloneVisitor(int32_t *) const override { return nullptr; }
};

}  // namespace nDeviceEvents
}  // namespace nQVKELD100
