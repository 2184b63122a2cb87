// Gate proxies of the DMA channels: control and the typed attributes are
// one call of gate interface 8 each, with the channel's token first, then
// the key, the value of a set (u64 at 4-byte alignment, a block reference
// as its handle) and the caller's status slot; replies carry the value of
// a get in its own width and the status slot. The operations the kernel
// does not offer user processes answer -50256 here.
#include "palBusUser.h"
#include "palGateCall.h"
#include "qv/pal/gate/palGateDMA.h"

namespace {

namespace dma = palgate::dma;

// One call: fill writes the items between the key and the status slot,
// read takes the result before the slot. True when the call succeeded; the
// result is then the caller's.
template <class Fill, class Read>
bool dmaExchange(uint32_t token, uint32_t method, uint32_t key, int32_t *status, uint32_t capacity, Fill fill,
                 Read read) {
  palgate::tGateCall c(palgate::kInterfaceDMA, status);
  if (!c.entered()) return false;
  c.u32(token);
  c.u32(key);
  fill(c);
  c.st();
  if (c.send(method, capacity)) {
    read(c.r());
    c.readStatus();
  }
  return c.finish();
}

void dmaNoItems(palgate::tGateCall &) {}
void dmaNoResult(tGrowableBufferReader &) {}

uint32_t dmaGetU32(uint32_t token, uint32_t method, uint32_t key, int32_t *status) {
  uint32_t v = 0;
  bool ok = dmaExchange(token, method, key, status, dma::kReplyU32, dmaNoItems,
                        [&](tGrowableBufferReader &r) { v = r.u32(); });
  return ok ? v : 0;
}

void dmaSetU32(uint32_t token, uint32_t method, uint32_t key, uint32_t value, int32_t *status) {
  dmaExchange(
      token, method, key, status, dma::kReplyStatus, [&](palgate::tGateCall &c) { c.u32(value); }, dmaNoResult);
}

void dmaUnsupported(int32_t *status) { palSetError(status, kPalErrNotSupported); }

}  // namespace

// ----------------------------------------------------- the kernel's (methods 0-8)

void tDMAChannel::control(tDMAControl code, int32_t *status) {
  // The code travels where the other methods carry their key.
  dmaExchange(token_, dma::kControl, code, status, dma::kReplyStatus, dmaNoItems, dmaNoResult);
}

tDMAAttrVal tDMAChannel::get(tDMAAttr key, int32_t *status) {
  return tDMAAttrVal(dmaGetU32(token_, dma::kGetAttr, key, status));
}

uint32_t tDMAChannel::get(tDMAU32Attr key, int32_t *status) { return dmaGetU32(token_, dma::kGetU32, key, status); }

unsigned long tDMAChannel::get(tDMAU64Attr key, int32_t *status) {
  uint64_t v = 0;
  bool ok = dmaExchange(token_, dma::kGetU64, key, status, dma::kReplyU64, dmaNoItems,
                        [&](tGrowableBufferReader &r) { v = r.u64(); });
  return ok ? v : 0;
}

// The reference names a block of this process; empty when the call failed.
tPIMMtemplateBlockReference<char> tDMAChannel::get(tDMABlockRefAttr key, int32_t *status) {
  tPIMMtemplateBlockReference<char> reference;
  reference.handle = dmaGetU32(token_, dma::kGetBlockRef, key, status);
  return reference;
}

void tDMAChannel::set(tDMAAttr key, const tDMAAttrVal &value, int32_t *status) {
  dmaSetU32(token_, dma::kSetAttr, key, value, status);
}

void tDMAChannel::set(tDMAU32Attr key, const unsigned int &value, int32_t *status) {
  dmaSetU32(token_, dma::kSetU32, key, value, status);
}

void tDMAChannel::set(tDMAU64Attr key, const unsigned long &value, int32_t *status) {
  dmaExchange(
      token_, dma::kSetU64, key, status, dma::kReplyStatus, [&](palgate::tGateCall &c) { c.u64(value); }, dmaNoResult);
}

void tDMAChannel::set(tDMABlockRefAttr key, const tPIMMtemplateBlockReference<char> &value, int32_t *status) {
  dmaSetU32(token_, dma::kSetBlockRef, key, value.handle, status);
}

// ------------------------------------------------------ not for user processes

void *tDMAChannel::get(unsigned int, int32_t *status) {
  dmaUnsupported(status);
  return nullptr;
}
void tDMAChannel::set(unsigned int, void *const &, int32_t *status) { dmaUnsupported(status); }
void tDMAChannel::addObserver(const tDMAObserverSpecification &, int32_t *status) { dmaUnsupported(status); }
void tDMAChannel::removeObserver(const tDMAObserverSpecification &, int32_t *status) { dmaUnsupported(status); }

void setIntermediate(iDMAChannel *, unsigned int, void *, int32_t *status) { dmaUnsupported(status); }
