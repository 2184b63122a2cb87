// Weak stand-ins for the VORN family's interrupt, snapshot and rollover
// operations, so that the family links before vornInterruptK.cpp provides
// them; its definitions replace these.
#include "vornK.h"

// Uses the weak attribute, so when a strong definition of the same member is also linked, the
// strong one is used and this one is dropped.
#define QV_VORN_WEAK __attribute__((weak))

// This rollover operation still calls _adjustForRollover, whose weak definition below does
// nothing.
QV_VORN_WEAK tVORNFamilyChannel::tAtomicAdjustForRollover::tAtomicAdjustForRollover(tVORNFamilyChannel *channel,
                                                                                    uint64_t previous,
                                                                                    uint64_t *current)
    : channel_(channel), previous_(previous), current_(current) {}
QV_VORN_WEAK tVORNFamilyChannel::tAtomicAdjustForRollover::~tAtomicAdjustForRollover() {}
QV_VORN_WEAK int32_t tVORNFamilyChannel::tAtomicAdjustForRollover::operateAtomically() {
  channel_->_adjustForRollover(previous_, *current_);
  return 0;
}

QV_VORN_WEAK void tVORNFamilyChannel::_adjustForRollover(uint64_t, uint64_t &) {}
QV_VORN_WEAK void tVORNFamilyChannel::_clearELCInterrupt() {}
QV_VORN_WEAK void tVORNFamilyChannel::_getAndStoreELCdata(uint32_t, int32_t *) {}
QV_VORN_WEAK void tVORNFamilyChannel::_installISR() {}
// The weak snapshot definitions return lastTotal, so counts stay where they were.
QV_VORN_WEAK uint64_t tVORNFamilyChannel::_performDARsnapshot() { return lastTotal; }
QV_VORN_WEAK uint64_t tVORNFamilyChannel::_performMARsnapshot() { return lastTotal; }
// Unlike the other weak definitions, _readDAR still reads the register.
QV_VORN_WEAK uint32_t tVORNFamilyChannel::_readDAR() { return _read32(kVORNRegDAR); }
QV_VORN_WEAK void tVORNFamilyChannel::_removeISR() {}
QV_VORN_WEAK uint32_t tVORNFamilyChannel::_serviceELCinterrupts() { return 1; }
QV_VORN_WEAK void tVORNFamilyChannel::_adjustForDARRollover(uint64_t &) {}
QV_VORN_WEAK void tVORNFamilyChannel::_adjustForMARRollover(uint64_t, uint64_t &) {}
// The weak primary handlers return 0 and never claim an interrupt, while the secondary ones return
// 1.
QV_VORN_WEAK tBusInterruptStatusCode tVORNFamilyChannel::_staticMiniVORNisr(void *) { return 0; }
QV_VORN_WEAK tBusInterruptStatusCode tVORNFamilyChannel::_staticSecondaryMiniVORNisr(void *) { return 1; }
QV_VORN_WEAK tBusInterruptStatusCode tVORNFamilyChannel::_staticELCisr(void *) { return 0; }
QV_VORN_WEAK tBusInterruptStatusCode tVORNFamilyChannel::_staticSecondaryELCisr(void *) { return 1; }
QV_VORN_WEAK tBusInterruptStatusCode tVORNFamilyChannel::_staticDARISR(void *) { return 0; }
QV_VORN_WEAK tBusInterruptStatusCode tVORNFamilyChannel::_actualMiniVORNisr() { return 0; }
QV_VORN_WEAK tBusInterruptStatusCode tVORNFamilyChannel::_actualSecondaryMiniVORNisr() { return 1; }
QV_VORN_WEAK tBusInterruptStatusCode tVORNFamilyChannel::_actualELCisr() { return 0; }
QV_VORN_WEAK tBusInterruptStatusCode tVORNFamilyChannel::_actualDARISR() { return 0; }
QV_VORN_WEAK void tVORNFamilyChannel::_clearDARInterrupt() {}
QV_VORN_WEAK void tVORNFamilyChannel::_getAndStoreDARData(int32_t *) {}
// Reports the last total without reading hardware or checking the status.
QV_VORN_WEAK unsigned long tVORNFamilyChannel::_getTotalSamplesTransferred(iDMAChannel &owner, const unsigned long &,
                                                                           int32_t *) {
  return static_cast<tVORNFamilyChannel &>(owner).lastTotal;
}
