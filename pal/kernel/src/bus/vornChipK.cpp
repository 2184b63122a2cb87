// The full and the reduced VORN chip channels.
#include "qv/pal/kernel/vornChipK.h"

tVORNChannel::tVORNChannel(iBus *bus, uint32_t channelNumber, uint32_t requestLine, uint32_t constructionFlags,
                           uint32_t darInterruptConfigured, int32_t *status)
    : tVORNFamilyChannel(bus, channelNumber, requestLine, constructionFlags, darInterruptConfigured, status) {}
tVORNChannel::~tVORNChannel() {}
void tVORNChannel::_setDefaults(int32_t *status) { tVORNFamilyChannel::_setDefaults(status); }
void tVORNChannel::_buildDMACBits() { tVORNFamilyChannel::_buildDMACBits(); }
void tVORNChannel::_makeScatterGatherList(const tPIMMtemplateBlockReference<char> &block, int32_t *status) {
  tVORNFamilyChannel::_makeScatterGatherList(block, status);
}
uint32_t tVORNChannel::_readDAR() { return tVORNFamilyChannel::_readDAR(); }
void tVORNChannel::_sendDMACBits() {}
void tVORNChannel::_VORNReserved2() {}
void tVORNChannel::_VORNReserved3() {}
void tVORNChannel::_VORNReserved4() {}
void tVORNChannel::_VORNReserved5() {}
void tVORNChannel::_VORNReserved6() {}
void tVORNChannel::_VORNReserved7() {}
void tVORNChannel::_VORNReserved8() {}
void tVORNChannel::_VORNReserved9() {}
void tVORNChannel::writeHalves(uint32_t, uint32_t) {}
void tVORNChannel::splitLargeNodes(int32_t *) {}

tMiniVORNChannel::tMiniVORNChannel(iBus *bus, uint32_t channelNumber, uint32_t requestLine, uint32_t constructionFlags,
                                   uint32_t darInterruptConfigured, int32_t *status)
    : tVORNFamilyChannel(bus, channelNumber, requestLine, constructionFlags, darInterruptConfigured, status) {}
tMiniVORNChannel::~tMiniVORNChannel() {}
void tMiniVORNChannel::_setDefaults(int32_t *status) { tVORNFamilyChannel::_setDefaults(status); }
void tMiniVORNChannel::_buildDMACBits() { tVORNFamilyChannel::_buildDMACBits(); }
void tMiniVORNChannel::_sendDMACBits() {}
void tMiniVORNChannel::_miniVORNReserved1() {}
void tMiniVORNChannel::_miniVORNReserved2() {}
void tMiniVORNChannel::_miniVORNReserved3() {}
void tMiniVORNChannel::_miniVORNReserved4() {}
void tMiniVORNChannel::_miniVORNReserved5() {}
void tMiniVORNChannel::_miniVORNReserved6() {}
void tMiniVORNChannel::_miniVORNReserved7() {}
void tMiniVORNChannel::_miniVORNReserved8() {}
void tMiniVORNChannel::_miniVORNReserved9() {}
void tMiniVORNChannel::_setMiniSetting4F0(iDMAChannel &, const tDMAAttrVal &, int32_t *) {}
void tMiniVORNChannel::_setMiniSetting4F4(iDMAChannel &, const tDMAAttrVal &, int32_t *) {}
