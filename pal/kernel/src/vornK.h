// The VORN-family DMA channel: turns the generic DMA attributes into the
// register images of one VORN controller channel, keeps the transfer as a
// chain of VORN link descriptors and drives the channel through its state
// objects. The chip classes (full and reduced chip) complete it with the way
// the images reach the chip; interrupt service, snapshots and rollover sit in
// vornInterruptK.cpp, the attribute hooks in vornHooksK.cpp.
#pragma once

#include <stdint.h>

#include "dmaChannelK.h"
#include "qv/pal/kernel/sglVornK.h"
#include "qv/pal/palBus.h"

class iSync;

// Keys of the family (and of its two chips); smaller keys are base keys the
// family registers again.
constexpr tDMAAttr kVORNAttrFullChipMode = tDMAAttr(0x10000);  // full chip
constexpr tDMAAttr kVORNAttrControlPairA = tDMAAttr(0x10001);
constexpr tDMAAttr kVORNAttrControlPairB = tDMAAttr(0x10002);
constexpr tDMAAttr kVORNAttrControlBit15 = tDMAAttr(0x10003);
constexpr tDMAAttr kVORNAttrFIFONotFullTripPoint = tDMAAttr(0x10004);
constexpr tDMAAttr kVORNAttrFIFOTripPoint = tDMAAttr(0x10005);
constexpr tDMAAttr kVORNAttrDREQSource = tDMAAttr(0x10006);
constexpr tDMAAttr kVORNAttrDeviceModeCode = tDMAAttr(0x10007);
constexpr tDMAAttr kVORNAttrSnapshotMethod = tDMAAttr(0x10009);
constexpr tDMAAttr kVORNAttrVornFlavor = tDMAAttr(0x1000A);
constexpr tDMAAttr kVORNAttrTransferMode = tDMAAttr(0x1000B);
constexpr tDMAAttr kVORNAttrMemoryLimitCode = tDMAAttr(0x1000C);
constexpr tDMAAttr kVORNAttrMemoryModeCode = tDMAAttr(0x1000D);
constexpr tDMAAttr kVORNAttrMemoryRequestSource = tDMAAttr(0x1000E);
constexpr tDMAAttr kVORNAttrMemoryBit15 = tDMAAttr(0x1000F);
constexpr tDMAAttr kVORNAttrMemorySequenceCode = tDMAAttr(0x10010);
constexpr tDMAAttr kVORNAttrMemoryChipFieldA = tDMAAttr(0x10011);
constexpr tDMAAttr kVORNAttrMemoryChipFieldB = tDMAAttr(0x10012);
constexpr tDMAAttr kVORNAttrDeviceLimitCode = tDMAAttr(0x10013);
constexpr tDMAAttr kVORNAttrDeviceBit15 = tDMAAttr(0x10014);
constexpr tDMAAttr kVORNAttrDeviceSequenceCode = tDMAAttr(0x10015);
constexpr tDMAAttr kVORNAttrDeviceChipFieldA = tDMAAttr(0x10016);
constexpr tDMAAttr kVORNAttrDeviceChipFieldB = tDMAAttr(0x10017);
constexpr tDMAAttr kVORNAttrLinkBit31 = tDMAAttr(0x10018);
constexpr tDMAAttr kVORNAttrLinkLimitCode = tDMAAttr(0x10019);
constexpr tDMAAttr kVORNAttrLinkModeCode = tDMAAttr(0x1001A);
constexpr tDMAAttr kVORNAttrLinkRequestSource = tDMAAttr(0x1001B);
constexpr tDMAAttr kVORNAttrLinkBit15 = tDMAAttr(0x1001C);
constexpr tDMAAttr kVORNAttrLinkSequenceCode = tDMAAttr(0x1001D);
constexpr tDMAAttr kVORNAttrLinkChipFieldA = tDMAAttr(0x1001E);
constexpr tDMAAttr kVORNAttrLinkChipFieldB = tDMAAttr(0x1001F);
constexpr tDMAAttr kVORNAttrSplitNodes = tDMAAttr(0x10020);
constexpr tDMAAttr kVORNAttrReserved21 = tDMAAttr(0x10021);
constexpr tDMAAttr kVORNAttrBurst = tDMAAttr(0x10022);
constexpr tDMAAttr kVORNAttrSelfConfigMacros = tDMAAttr(0x10023);
constexpr tDMAAttr kVORNAttrStopAbortTimer = tDMAAttr(0x10024);
constexpr tDMAAttr kVORNAttrMiniSetting4F0 = tDMAAttr(0x10025);  // reduced chip
constexpr tDMAAttr kVORNAttrMiniSetting4F4 = tDMAAttr(0x10026);  // reduced chip

constexpr tDMAU32Attr kVORNAttrBytesLeftInFIFO = tDMAU32Attr(0x10000);
constexpr tDMAU32Attr kVORNAttrInterruptEnables = tDMAU32Attr(0x10001);
constexpr tDMAU32Attr kVORNAttrLKAR = tDMAU32Attr(0x10002);
constexpr tDMAU32Attr kVORNAttrLinkBytesPerTransfer = tDMAU32Attr(0x10003);
constexpr tDMAU32Attr kVORNAttrDeviceLowBits = tDMAU32Attr(0x20001);  // full chip
constexpr tDMAU32Attr kVORNAttrMemoryLowBits = tDMAU32Attr(0x20002);  // full chip

constexpr tDMABlockRefAttr kVORNBlockRefAttrAppendedBuffer = tDMABlockRefAttr(2);

// Pointer keys (the plain unsigned int kind).
constexpr unsigned int kVORNPtrAttrScatterGatherList = 0;
constexpr unsigned int kVORNPtrAttrSecondaryISRLock = 0x10;

// Values of the family's enumerated attributes that the code names.
constexpr tDMAAttrVal kVORNValueFalse = tDMAAttrVal(0);
constexpr tDMAAttrVal kVORNValueTrue = tDMAAttrVal(1);
constexpr tDMAAttrVal kVORNFullChipModeOff = tDMAAttrVal(0x10000);
constexpr tDMAAttrVal kVORNFullChipModeOn = tDMAAttrVal(0x10001);
constexpr tDMAAttrVal kVORNBitClear = tDMAAttrVal(0x1000C);  // also "split nodes" on, burst on
constexpr tDMAAttrVal kVORNBitSet = tDMAAttrVal(0x1000D);    // also "split nodes" off
constexpr tDMAAttrVal kVORNDREQMemory = tDMAAttrVal(0x10018);
constexpr tDMAAttrVal kVORNDREQOther = tDMAAttrVal(0x10019);
constexpr tDMAAttrVal kVORNSnapshotDAR = tDMAAttrVal(0x1001F);
constexpr tDMAAttrVal kVORNSnapshotMAR = tDMAAttrVal(0x10020);
constexpr tDMAAttrVal kVORNFlavorMini = tDMAAttrVal(0x10021);
constexpr tDMAAttrVal kVORNFlavorFull = tDMAAttrVal(0x10022);
constexpr tDMAAttrVal kVORNTransferModeShort = tDMAAttrVal(0x10023);
constexpr tDMAAttrVal kVORNTransferModeLong = tDMAAttrVal(0x10024);

// Bits of kVORNAttrInterruptEnables: bits 0 to 6 are the controller's
// interrupts, ELC and DAR the device's.
enum : uint32_t {
  kVORNEnablePause = 1u << 1,
  kVORNEnableDone = 1u << 2,
  kVORNEnableNodeEnd = 1u << 5,
  kVORNEnableELC = 1u << 7,
  kVORNEnableDAR = 1u << 8,
  kVORNEnableDevice = kVORNEnableELC | kVORNEnableDAR,
};

// The bus record (key 'vorn') that says where the chip's register block lies.
constexpr uint32_t kVORNRecordKey = 0x766F726E;

// Register images: image0, the command register's value at program.
constexpr uint32_t kVORNImage0Program = 0x80000010u;
// image4, the control register: interrupt enable pairs in bits 16 to 31 (the
// higher bit of a pair enables, the lower disables): the channel's interrupt
// in 31/30, then one pair per controller enable bit 0 to 6 from 29/28 down.
enum : uint32_t {
  kVORNControlInterrupt = 1u << 31,  // enabled; written to the chip only by _enableInterrupts
  kVORNControlInterruptOff = 1u << 30,
  kVORNPauseArmMask = 0x0C000000u,  // the pause interrupt's pair
  kVORNPauseArmed = 0x08000000u,
  kVORNPauseDisarmed = 0x04000000u,
  kVORNControlBurst = 1u << 14,
  kVORNControlTripPoint = 0x0700u,  // FIFO trip point, bits 8 to 10
  kVORNControlDeviceToMemory = 1u << 3,
  kVORNControlLinksLong = 5,  // bits 0 to 2: the link form
  kVORNControlLinksShort = 4,
};
// image12 (memory side), image20 (device side), image28 (link side).
enum : uint32_t {
  kVORNPauseGate = 1u << 31,            // image12: the pause position (image48) is in use
  kVORNConfigRequestSource = 0x70000u,  // bits 16 to 18
  kVORNConfigFullChip = 1u << 14,       // image12, image20: full chip mode
  kVORNConfigLowBits = 0x3Fu,           // bits 0 to 5 (chip field B, the low-bits keys)
};
// image48: no pause position.
constexpr uint32_t kVORNNoPausePosition = 0xFFFFFFFFu;

// Bits of the status register.
enum : uint32_t {
  kVORNStatusClaim = 1u << 31,        // interrupt pending (with kVORNControlInterrupt)
  kVORNStatusAcknowledge = 1u << 29,  // needs an acknowledge
  kVORNStatusPause = 1u << 27,        // pause position reached
  kVORNStatusDone = 1u << 25,         // transfer done
  kVORNStatusNodeEnd = 1u << 19,      // end of a data node
  kVORNStatusError = 1u << 15,        // controller error
  kVORNStatusErrorDirection = 1u << 10,
  kVORNStatusErrorA = 0x15,
  kVORNStatusErrorB = 0x2A,
};

// Channel register window (byte offsets in channelSpace).
enum : uint32_t {
  kVORNRegCommand = 0,
  kVORNRegCommandWord = 2,  // the 16-bit command word
  kVORNRegControl = 4,
  kVORNRegControlLow = 6,
  kVORNRegMemoryConfig = 12,
  kVORNRegMemoryConfigLow = 14,
  kVORNRegMAR = 16,
  kVORNRegDeviceConfig = 20,
  kVORNRegDAR = 24,
  kVORNRegLinkConfig = 28,
  kVORNRegLKAR = 32,
  kVORNRegPausePosition = 48,
  kVORNRegStatus = 60,
  kVORNRegFIFOCount = 66,
  kVORNRegFIFOData = 128,
  kVORNRegChipId = 0x460,  // in chipSpace
};

// Command words (16-bit writes at kVORNRegCommandWord).
enum : uint32_t {
  kVORNCommandStart = 0x0001,
  kVORNCommandFlush = 0x0004,
  kVORNCommandAbort = 0x0008,
};

// Transfer modes of register accesses.
constexpr tBusTransferMode kVORNRead = 0xC0000000u;
constexpr tBusTransferMode kVORNWrite = 0x40000000u;

// Sample offsets of the link events in the list.
struct tVORNLinkArray {
  uint32_t failed;
  uint32_t capacity;
  uint32_t count;
  uint32_t *data;
};

class tVORNFamilyChannel : public tDMAChannel {
 public:
  class tVORNInactiveState : public tDMAChannel::tInactiveState {
   public:
    const tState *start(tDMAChannel *channel, int32_t *status) const override;
  };
  class tVORNPauseState : public tDMAChannel::tPauseState {
   public:
    const tState *start(tDMAChannel *channel, int32_t *status) const override;
    const tState *stop(tDMAChannel *channel, int32_t *status) const override;
    const tState *reset(tDMAChannel *channel, int32_t *status) const override;
  };
  class tVORNRunningState : public tDMAChannel::tRunningState {
   public:
    const tState *pause(tDMAChannel *channel, int32_t *status) const override;
    const tState *stop(tDMAChannel *channel, int32_t *status) const override;
    const tState *reset(tDMAChannel *channel, int32_t *status) const override;
  };

  // Runs _adjustForRollover (previous, *current) with the device's
  // interrupts held off; answers 0.
  class tAtomicAdjustForRollover : public iBusAtomicOperation {
   public:
    tAtomicAdjustForRollover(tVORNFamilyChannel *channel, uint64_t previous, uint64_t *current);
    ~tAtomicAdjustForRollover() override;
    int32_t operateAtomically() override;

   private:
    tVORNFamilyChannel *channel_;
    uint64_t previous_;
    uint64_t *current_;
  };

  // constructionFlags: bit 28 ELC caching, bit 30 ELC present.
  tVORNFamilyChannel(iBus *bus, uint32_t channelNumber, uint32_t requestLine, uint32_t constructionFlags,
                     uint32_t darInterruptConfigured, int32_t *status);
  ~tVORNFamilyChannel() override;

  // Overrides of the base.
  void control(tDMAControl code, int32_t *status) override;
  void addObserver(const tDMAObserverSpecification &registration, int32_t *status) override;
  void removeObserver(const tDMAObserverSpecification &registration, int32_t *status) override;
  void _setDefaults(int32_t *status) override;
  void _program(int32_t *status) override;
  // The one-count form is not used by the family (empty).
  void _notifySampleTransferredObservers(unsigned long sample) override;
  void _enableInterrupts(int32_t *status) override;

  // The family's operations, in slot order.
  virtual void _flushFIFO(int32_t *status);
  virtual void _addLinkEvent(uint64_t sample, int32_t *status);
  virtual void _addLinkEventEveryN(uint32_t period, uint32_t offset, int32_t *status);
  virtual void _adjustForRollover(uint64_t previous, uint64_t &current);
  virtual void _buildDMACBits();
  virtual void _clearELCInterrupt();
  virtual uint64_t _convertBytesToSamples(uint64_t bytes);
  virtual uint64_t _convertSamplesToBytes(uint64_t samples);
  virtual void _getAndStoreELCdata(uint32_t requestLine, int32_t *status);
  virtual uint32_t _getVornFlavor();
  virtual void _installISR();
  virtual void _makeScatterGatherList(const tPIMMtemplateBlockReference<char> &block, int32_t *status);
  // Tells sample-transferred observers about the samples in (from, to].
  virtual void _notifySampleTransferredObservers(uint64_t from, uint64_t to);
  virtual uint64_t _performDARsnapshot();
  virtual uint64_t _performMARsnapshot();
  virtual uint32_t _readDAR();
  virtual void _removeISR();
  virtual void _sendDMACBits();
  virtual uint32_t _serviceELCinterrupts();
  virtual void _registerDump();
  virtual void _sglDump();
  virtual void _adjustForDARRollover(uint64_t &current);
  virtual void _adjustForMARRollover(uint64_t previous, uint64_t &current);
  virtual void _buildLinkArray(int32_t *status);
  virtual void _VORNFamilyReserved3();
  virtual void _VORNFamilyReserved4();
  virtual void _VORNFamilyReserved5();
  virtual void _VORNFamilyReserved6();
  virtual void _VORNFamilyReserved7();
  virtual void _VORNFamilyReserved8();
  virtual void _VORNFamilyReserved9();

  // Interrupt entry points (the context is the channel): primaries answer
  // 1 when the interrupt was the channel's, else 0.
  static tBusInterruptStatusCode _staticMiniVORNisr(void *channel);
  static tBusInterruptStatusCode _staticSecondaryMiniVORNisr(void *channel);
  static tBusInterruptStatusCode _staticELCisr(void *channel);
  static tBusInterruptStatusCode _staticSecondaryELCisr(void *channel);
  static tBusInterruptStatusCode _staticDARISR(void *channel);
  tBusInterruptStatusCode _actualMiniVORNisr();
  tBusInterruptStatusCode _actualSecondaryMiniVORNisr();
  tBusInterruptStatusCode _actualELCisr();
  tBusInterruptStatusCode _actualDARISR();
  void _clearDARInterrupt();
  void _getAndStoreDARData(int32_t *status);
  // Yields until running, primaryPending and elcServicePending are clear
  // (0: no deadline; past the deadline only a set running is given up on).
  void _waitForInterruptsIdle(uint32_t milliseconds);
  // The DREQ source value of a request line (0-7); above 7: -50101 and
  // the value of line 0.
  static tDMAAttrVal _translateU32DREQToAttribute(uint32_t requestLine, int32_t *status);
  // Stop and reset: the abort command, then the abort-timer record.
  void _abort(int32_t *status);
  void _recordAbortTime(int32_t *status);
  // The channel's bus accesses (transfer modes kVORNRead / kVORNWrite).
  uint32_t _read32(uint32_t offset);
  uint16_t _read16(uint32_t offset);
  void _write32(uint32_t offset, uint32_t value);
  void _write16(uint32_t offset, uint32_t value);
  bool _elcPresent() const { return (configFlags & (1u << 30)) != 0; }
  // Splits the data nodes of the current list that are larger than limit:
  // with multiples 0 into pieces of at most limit bytes, else a node whose
  // size is no multiple of limit at the largest multiple below its size.
  // For the full chip's split codes (0: limit 0x8000; k: multiples of k).
  void _splitNodesAbove(uint32_t limit, uint32_t multiples, int32_t *status);
  // The physical-address offset in the descriptors: applied to the current
  // list at start (only the difference to what it already carries), taken
  // out again before the list changes.
  void _applyAddressOffset(uint32_t offset);
  void _stripAddressOffset();
  iSGL *_getCurrentList() const { return currentList; }

  // Attribute hooks (owner, value, status); nothing happens when the status
  // is already negative.
  static void _setBufferSource(iDMAChannel &owner, const tPIMMtemplateBlockReference<char> &value, int32_t *status);
  static void _setBufferDestination(iDMAChannel &owner, const tPIMMtemplateBlockReference<char> &value,
                                    int32_t *status);
  static void _setAppendedBuffer(iDMAChannel &owner, const tPIMMtemplateBlockReference<char> &value, int32_t *status);
  static void _setHardwareSource(iDMAChannel &owner, const unsigned int &value, int32_t *status);
  static void _setHardwareDestination(iDMAChannel &owner, const unsigned int &value, int32_t *status);
  static void _setBytesPerTransfer(iDMAChannel &owner, const unsigned int &value, int32_t *status);
  static void _setBytesPerTransferBetweenDeviceAndController(iDMAChannel &owner, const unsigned int &value,
                                                             int32_t *status);
  static void _setBytesPerTransferBetweenMemoryAndController(iDMAChannel &owner, const unsigned int &value,
                                                             int32_t *status);
  // Bytes per sample and buffer size divide sample arithmetic: 0 is refused
  // with -50005 (the buffer size's reset to 0 excepted).
  static void _preSetBytesPerSample(iDMAChannel &owner, const unsigned int &value, int32_t *status);
  static void _preSetBufferSize(iDMAChannel &owner, const unsigned int &value, int32_t *status);
  // Transfer widths are checked before they are stored (-50005): the general
  // one takes 0, 1, 2 or 4, the device and memory ones 1, 2 or 4.
  static void _preSetBytesPerTransfer(iDMAChannel &owner, const unsigned int &value, int32_t *status);
  static void _preSetTransferWidth(iDMAChannel &owner, const unsigned int &value, int32_t *status);
  static void _preSetDREQSource(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status);
  static void _preSetSnapshotMethod(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status);
  static void _setSnapshotMethod(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status);
  static void _setLKAR(iDMAChannel &owner, const unsigned int &value, int32_t *status);
  static void _setTransferMode(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status);
  static void _setScatterGatherList(iDMAChannel &owner, void *const &value, int32_t *status);
  static void *_activateSecondaryISRLock(iDMAChannel &owner, void *const &value, int32_t *status);
  static void _cacheSelfConfigMacros(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status);
  static unsigned int _getBytesLeftInFIFO(iDMAChannel &owner, const unsigned int &value, int32_t *status);
  static void _setPauseAtSample(iDMAChannel &owner, const unsigned long &value, int32_t *status);
  static unsigned long _getTotalSamplesTransferred(iDMAChannel &owner, const unsigned long &value, int32_t *status);

  // Fields (the chip classes, the interrupt routines and tests use them).
  const tState *inactiveState = nullptr;
  const tState *pauseState = nullptr;
  const tState *runningState = nullptr;
  void *elcMacroBlock = nullptr;  // the request line's ELC macro block (kernel address)
  uint32_t elcMacroDefault = 0;
  int32_t secondaryLockActive = 0;
  iSync *secondaryLock = nullptr;
  int32_t stopAbortTimer = 0;
  int32_t fifoNotFullFix = 0;
  int32_t earlyPauseRequested = 0;
  int32_t snapshotForceDAR = 0;
  int32_t snapshotMethodFixed = 0;
  int32_t darCounts = 0;
  volatile int32_t running = 0;
  uint64_t lastTotal = 0;
  uint64_t darRolloverSamples = 0;
  uint64_t marRolloverCount = 0;
  iSGL *currentList = nullptr;
  tSGLVORNShort *shortList = nullptr;
  tSGLVORNLong *longList = nullptr;
  uint32_t chipSpace = 0;
  uint32_t channelSpace = 0;
  uint32_t deviceSpace = 0;
  void *primaryHandle = nullptr;
  uint32_t configFlags = 0;
  uint16_t elcStatusOffset = 0;
  uint16_t elcStatusWidth = 0;
  uint16_t elcClearOffset = 0;
  uint16_t elcClearWidth = 0;
  uint32_t elcSampleMask = 0;
  uint32_t elcErrorMask = 0;
  uint32_t elcClearValueA = 0;
  uint32_t elcClearValueB = 0;
  uint32_t selfConfigAddress = 0;
  uint32_t image0 = 0;
  uint32_t image4 = 0;
  uint32_t image12 = 0;
  uint32_t image20 = 0;
  uint32_t image28 = 0;
  uint32_t image32 = 0;
  uint32_t image48 = 0;
  uint32_t image24 = 0;
  uint32_t lastDAR = 0;
  int32_t darInterruptConfigured = 0;
  int32_t lkarExplicit = 0;
  uint32_t requestLine = 0;
  uint64_t lastPauseCheck = 0;
  uint64_t lastNotified = 0;
  tVORNLinkArray linkArray = {};
  volatile uint32_t elcPending = 0;
  void *elcHandle = nullptr;
  void *darHandle = nullptr;
  uint32_t *darData = nullptr;  // 6 words: status offset, width, clear offset, width, mask, clear value
  iSGL *shortListInUse = nullptr;
  iSGL *longListInUse = nullptr;
  volatile int32_t elcServicePending = 0;
  volatile int32_t primaryPending = 0;
  uint64_t abortTime = 0;
  int32_t abortTimerPending = 0;
  uint64_t abortWait = 0;
  uint32_t abortWaitUnit = 0;

 protected:
  // Set while _setDefaults writes the reset values (the buffer size may
  // then return to 0).
  int32_t settingDefaults_ = 0;
  // The physical-address offset the descriptors of offsetList_ carry: a
  // restart without a new program must not add it again.
  uint32_t appliedAddressOffset_ = 0;
  iSGL *offsetList_ = nullptr;
};
