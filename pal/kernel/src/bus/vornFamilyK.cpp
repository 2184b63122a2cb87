// The VORN-family DMA channel: construction, defaults, programming and the
// state objects.
#include "qv/pal/kernel/vornK.h"

#include "qv/pal/kernel/palAllocK.h"

tVORNFamilyChannel::tVORNFamilyChannel(iBus *bus, uint32_t, uint32_t requestLine, uint32_t,
                                       uint32_t darInterruptConfigured, int32_t *status)
    : tDMAChannel(bus, status), darInterruptConfigured(int32_t(darInterruptConfigured)), requestLine(requestLine) {}
tVORNFamilyChannel::~tVORNFamilyChannel() {}

void *tVORNFamilyChannel::operator new(size_t size) noexcept { return palkAlloc(size); }
void tVORNFamilyChannel::operator delete(void *p) noexcept { palkFree(p); }

const tDMAChannel::tState *tVORNFamilyChannel::tVORNInactiveState::start(tDMAChannel *c, int32_t *s) const {
  return tInactiveState::start(c, s);
}
const tDMAChannel::tState *tVORNFamilyChannel::tVORNPauseState::start(tDMAChannel *c, int32_t *s) const {
  return tPauseState::start(c, s);
}
const tDMAChannel::tState *tVORNFamilyChannel::tVORNPauseState::stop(tDMAChannel *c, int32_t *s) const {
  return tPauseState::stop(c, s);
}
const tDMAChannel::tState *tVORNFamilyChannel::tVORNPauseState::reset(tDMAChannel *c, int32_t *s) const {
  return tPauseState::reset(c, s);
}
const tDMAChannel::tState *tVORNFamilyChannel::tVORNRunningState::pause(tDMAChannel *c, int32_t *s) const {
  return tRunningState::pause(c, s);
}
const tDMAChannel::tState *tVORNFamilyChannel::tVORNRunningState::stop(tDMAChannel *c, int32_t *s) const {
  return tRunningState::stop(c, s);
}
const tDMAChannel::tState *tVORNFamilyChannel::tVORNRunningState::reset(tDMAChannel *c, int32_t *s) const {
  return tRunningState::reset(c, s);
}

void tVORNFamilyChannel::control(tDMAControl code, int32_t *status) { tDMAChannel::control(code, status); }
void tVORNFamilyChannel::addObserver(const tDMAObserverSpecification &spec, int32_t *status) {
  tDMAChannel::addObserver(spec, status);
}
void tVORNFamilyChannel::removeObserver(const tDMAObserverSpecification &spec, int32_t *status) {
  tDMAChannel::removeObserver(spec, status);
}
void tVORNFamilyChannel::_setDefaults(int32_t *) {}
void tVORNFamilyChannel::_program(int32_t *) {}
void tVORNFamilyChannel::_notifySampleTransferredObservers(unsigned long) {}
void tVORNFamilyChannel::_enableInterrupts(int32_t *) {}
void tVORNFamilyChannel::_flushFIFO(int32_t *) {}
void tVORNFamilyChannel::_addLinkEvent(uint64_t, int32_t *) {}
void tVORNFamilyChannel::_addLinkEventEveryN(uint32_t, uint32_t, int32_t *) {}
void tVORNFamilyChannel::_buildDMACBits() {}
uint64_t tVORNFamilyChannel::_convertBytesToSamples(uint64_t bytes) { return bytes; }
uint64_t tVORNFamilyChannel::_convertSamplesToBytes(uint64_t samples) { return samples; }
uint32_t tVORNFamilyChannel::_getVornFlavor() { return 0; }
void tVORNFamilyChannel::_makeScatterGatherList(const tPIMMtemplateBlockReference<char> &, int32_t *) {}
void tVORNFamilyChannel::_notifySampleTransferredObservers(uint64_t, uint64_t) {}
void tVORNFamilyChannel::_sendDMACBits() {}
void tVORNFamilyChannel::_registerDump() {}
void tVORNFamilyChannel::_sglDump() {}
void tVORNFamilyChannel::_buildLinkArray(int32_t *) {}
void tVORNFamilyChannel::_VORNFamilyReserved3() {}
void tVORNFamilyChannel::_VORNFamilyReserved4() {}
void tVORNFamilyChannel::_VORNFamilyReserved5() {}
void tVORNFamilyChannel::_VORNFamilyReserved6() {}
void tVORNFamilyChannel::_VORNFamilyReserved7() {}
void tVORNFamilyChannel::_VORNFamilyReserved8() {}
void tVORNFamilyChannel::_VORNFamilyReserved9() {}
void tVORNFamilyChannel::_waitForInterruptsIdle(uint32_t) {}
tDMAAttrVal tVORNFamilyChannel::_translateU32DREQToAttribute(uint32_t, int32_t *) { return tDMAAttrVal(0x10014); }
void tVORNFamilyChannel::_recordAbortTime(int32_t *) {}
uint32_t tVORNFamilyChannel::_read32(uint32_t) { return 0; }
uint16_t tVORNFamilyChannel::_read16(uint32_t) { return 0; }
void tVORNFamilyChannel::_write32(uint32_t, uint32_t) {}
void tVORNFamilyChannel::_write16(uint32_t, uint32_t) {}

void tVORNFamilyChannel::_setBufferSource(iDMAChannel &, const tPIMMtemplateBlockReference<char> &, int32_t *) {}
void tVORNFamilyChannel::_setBufferDestination(iDMAChannel &, const tPIMMtemplateBlockReference<char> &, int32_t *) {}
void tVORNFamilyChannel::_setAppendedBuffer(iDMAChannel &, const tPIMMtemplateBlockReference<char> &, int32_t *) {}
void tVORNFamilyChannel::_setHardwareSource(iDMAChannel &, const unsigned int &, int32_t *) {}
void tVORNFamilyChannel::_setHardwareDestination(iDMAChannel &, const unsigned int &, int32_t *) {}
void tVORNFamilyChannel::_setBytesPerTransfer(iDMAChannel &, const unsigned int &, int32_t *) {}
void tVORNFamilyChannel::_setBytesPerTransferBetweenDeviceAndController(iDMAChannel &, const unsigned int &,
                                                                        int32_t *) {}
void tVORNFamilyChannel::_setBytesPerTransferBetweenMemoryAndController(iDMAChannel &, const unsigned int &,
                                                                        int32_t *) {}
void tVORNFamilyChannel::_preSetBytesPerSample(iDMAChannel &, const unsigned int &, int32_t *) {}
void tVORNFamilyChannel::_preSetBufferSize(iDMAChannel &, const unsigned int &, int32_t *) {}
void tVORNFamilyChannel::_preSetDREQSource(iDMAChannel &, const tDMAAttrVal &, int32_t *) {}
void tVORNFamilyChannel::_preSetSnapshotMethod(iDMAChannel &, const tDMAAttrVal &, int32_t *) {}
void tVORNFamilyChannel::_setSnapshotMethod(iDMAChannel &, const tDMAAttrVal &, int32_t *) {}
void tVORNFamilyChannel::_setLKAR(iDMAChannel &, const unsigned int &, int32_t *) {}
void tVORNFamilyChannel::_setTransferMode(iDMAChannel &, const tDMAAttrVal &, int32_t *) {}
void tVORNFamilyChannel::_setScatterGatherList(iDMAChannel &, void *const &, int32_t *) {}
void *tVORNFamilyChannel::_activateSecondaryISRLock(iDMAChannel &, void *const &value, int32_t *) { return value; }
void tVORNFamilyChannel::_cacheSelfConfigMacros(iDMAChannel &, const tDMAAttrVal &, int32_t *) {}
unsigned int tVORNFamilyChannel::_getBytesLeftInFIFO(iDMAChannel &, const unsigned int &value, int32_t *) {
  return value;
}
void tVORNFamilyChannel::_setPauseAtSample(iDMAChannel &, const unsigned long &, int32_t *) {}
