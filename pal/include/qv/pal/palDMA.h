// The DMA-channel interface both builds share: iDMAChannel with its
// operations in slot order, the key and value types of its attributes, the
// control codes and the observer interfaces. The user build's channel turns
// the operations into gate calls; the kernel's channels run them.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"
#include "qv/pal/palPIMMBlockRef.h"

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

// Contract common to every slot of iDMAChannel:
//  - A channel is handed out by its bus object's reserveDMAResources and
//    given back with relinquishDMAResources; its holder never deletes it.
//    The bus object owns it. A user process holds the channel as a
//    per-process token: the user build's channel turns each slot into one
//    gate call on the DMA interface and waits for palkernd's reply; the
//    kernel runs the call under the bus-manager lock, so a process's calls
//    on its channels are serialised, and no channel goes or becomes a shell
//    while one runs. The pointer-valued attributes and the observers are for
//    kernel holders only (the user build answers -50256).
//  - The kernel channel has no lock of its own: the state transitions run
//    as the bus's atomic operation (the device's interrupts held off); a
//    kernel holder calls one channel from one thread at a time.
//  - Status rule as for iBus. After the device went, the channel is a
//    shell: every slot answers -50300.
//
// Per slot:
//  control       program runs directly; start, pause, stop, reset and flush
//                run as the bus's atomic operation (start may then finish
//                outside it and enable the channel's interrupts); reset then
//                restores the defaults and empties every observer list.
//                -50001 for an unknown code. Never waits for a transfer.
//  get           an unknown key gives warning +50001 (only into a status of
//                0) and the fallback value; a key that may not be read gives
//                warning +50100 and the fallback. Concrete channels' hooks
//                may read the device.
//  set           an unknown key gives +50001, a key that may not be written
//                +50100, and nothing is stored; a hook that fails keeps the
//                stored value. Hooks may program the device.
//  addObserver / only while the channel is inactive (-50403 otherwise), so
//  remove-       the interrupt side reads the lists unlocked. -50001 for an
//  Observer      unknown kind. Observers are called from the channel's
//                interrupt service and must not block nor call control.
//  getMasterObject  no lock.
//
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
