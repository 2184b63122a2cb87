// The DMA-channel interface both builds share: iDMAChannel with its
// operations in slot order, the key and value types of its attributes, the
// control codes and the observer interfaces. The user build's channel turns
// the operations into gate calls; the kernel's channels run them.
#pragma once

#include <stdint.h>

#include "qv/pal/user/palBase.h"
#include "qv/pal/user/palPIMMBlockRef.h"

class iDMAChannel;
// Attribute keys of the five kinds; distinct types so that the get and set
// overloads stay apart. Concrete channels add keys from 0x10000 up.
enum tDMAAttr : uint32_t {
  kDMAAttrBufferMode = 0,
  kDMAAttrReadOnly1 = 1,
  kDMAAttrState = 2,
  kDMAAttrReadOnly3 = 3,
  kDMAAttrReadOnly4 = 4,
  kDMAAttrReadOnly5 = 5,
  kDMAAttrDirection = 6,
};

enum tDMAU32Attr : uint32_t {
  kDMAU32AttrBytesPerSample = 0,
  kDMAU32AttrBytesPerTransfer = 1,
  kDMAU32AttrDeviceBytesPerTransfer = 2,
  kDMAU32AttrMemoryBytesPerTransfer = 3,
  kDMAU32AttrChannelNumber = 4,
  kDMAU32AttrHardwareSource = 5,
  kDMAU32AttrHardwareDestination = 6,
  kDMAU32AttrPhysicalAddressOffset = 7,
  kDMAU32AttrBufferSize = 8,
};

enum tDMAU64Attr : uint32_t {
  kDMAU64AttrPauseAtSample = 0,
  kDMAU64AttrTotalSamplesTransferred = 1,
};

enum tDMABlockRefAttr : uint32_t {
  kDMABlockRefAttrBufferSource = 0,
  kDMABlockRefAttrBufferDestination = 1,
};

// Values of the enumerated attributes (32-bit); concrete channels add their
// own from 65536 up.
enum tDMAAttrVal : uint32_t {
  kDMAStateInactive = 2,
  kDMAStatePaused = 3,
  kDMAStateRunning = 4,
  kDMADirectionDeviceToMemory = 5,
  kDMADirectionMemoryToDevice = 6,
};

enum tDMAControl : uint32_t {
  kDMAControlProgram = 0,
  kDMAControlStart = 1,
  kDMAControlPause = 2,
  kDMAControlStop = 3,
  kDMAControlReset = 4,
  kDMAControlFlush = 5,
};

enum tDMAObserverKind : uint32_t {
  kDMAObserverError = 1,
  kDMAObserverSampleTransferred = 2,
  kDMAObserverPause = 3,
  kDMAObserverTransferComplete = 4,
  kDMAObserverInterrupt = 5,
};

class QV_EXPORT iDMAErrorObserver {
 public:
  virtual void observeDMAError(iDMAChannel &channel, int32_t status) = 0;
  virtual ~iDMAErrorObserver();
};

class QV_EXPORT iDMASampleTransferredObserver {
 public:
  virtual void observeDMASampleTransferred(iDMAChannel &channel, unsigned long sample) = 0;
  virtual ~iDMASampleTransferredObserver();
};

class QV_EXPORT iDMAPauseObserver {
 public:
  virtual void observeDMAPause(iDMAChannel &channel, unsigned long value) = 0;
  virtual ~iDMAPauseObserver();
};

class QV_EXPORT iDMATransferCompleteObserver {
 public:
  virtual void observeDMATransferComplete(iDMAChannel &channel) = 0;
  virtual ~iDMATransferCompleteObserver();
};

class QV_EXPORT iDMAInterruptObserver {
 public:
  virtual void observeDMAInterrupt(iDMAChannel &channel) = 0;
  virtual ~iDMAInterruptObserver();
};

// What addObserver takes. Kinds 1, 3, 4 and 5 use only the observer; kind 2
// (sample transferred) is one-shot with sampleNumber set (period and phase
// 0), or periodic with period and phase set (sampleNumber 0). observer
// points at the interface of the kind.
struct tDMAObserverSpecification {
  uint32_t kind;
  uint64_t sampleNumber;
  uint32_t period;
  uint32_t phase;
  void *observer;
};

class QV_EXPORT iDMAChannel {
 public:
  iDMAChannel() = default;
  iDMAChannel(const iDMAChannel &) = delete;
  iDMAChannel &operator=(const iDMAChannel &) = delete;
  virtual ~iDMAChannel();

  virtual void control(tDMAControl code, int32_t *status) = 0;
  virtual tDMAAttrVal get(tDMAAttr key, int32_t *status) = 0;
  virtual uint32_t get(tDMAU32Attr key, int32_t *status) = 0;
  virtual unsigned long get(tDMAU64Attr key, int32_t *status) = 0;
  virtual tPIMMtemplateBlockReference<char> get(tDMABlockRefAttr key, int32_t *status) = 0;
  virtual void *get(unsigned int key, int32_t *status) = 0;
  virtual uint32_t getMasterObject() = 0;
  virtual void set(tDMAAttr key, const tDMAAttrVal &value, int32_t *status) = 0;
  virtual void set(tDMAU32Attr key, const unsigned int &value, int32_t *status) = 0;
  virtual void set(tDMAU64Attr key, const unsigned long &value, int32_t *status) = 0;
  virtual void set(tDMABlockRefAttr key, const tPIMMtemplateBlockReference<char> &value, int32_t *status) = 0;
  virtual void set(unsigned int key, void *const &value, int32_t *status) = 0;
  virtual void addObserver(const tDMAObserverSpecification &registration, int32_t *status) = 0;
  virtual void removeObserver(const tDMAObserverSpecification &registration, int32_t *status) = 0;
};
