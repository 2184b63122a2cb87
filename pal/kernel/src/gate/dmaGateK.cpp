// Stubs of gate interface 8: the DMA channels a process reserved, named by
// the per-process tokens their reservation gave it.
//
// Every request starts with the channel's token. Only a token that the
// calling process holds names a channel; any other (another process's
// included) ends the stub with -50020 and nothing written. The lookup and
// the call run under the bus-manager lock, which every reservation, release
// and demotion of a channel holds too: a channel can neither go nor become
// a shell while a call runs on it. After its device went, a token still
// names the channel's shell, which answers -50300. A block handle (8.8)
// names a block of the calling process; a kernel handle is refused (-50004).
//
// A request cut inside an item is refused with -50000, as a status array
// of more than one element; a count of 0 stands for no status pointer.
#include "dmaChannelK.h"
#include "bus/busCommonPrivK.h"
#include "qv/pal/kernel/gateK.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palMem.h"

namespace {

// Whether the calling process's records hold the token (under the lock).
bool dmaTokenHeld(tBusManager *m, uint32_t token) {
  tSoup *soup = m->_retrieveProcessSoup(0);
  bool held = false;
  if (!soup) return false;
  soup->visit([&](const tSoup::tSoupData &entry) {
    if (entry.key != kSoupBusObject || !entry.item) return true;
    auto *d = static_cast<tBusManager::tBusProcessData *>(entry.item);
    for (uint32_t i = 0; i < d->dmaTokens.count && !held; ++i) held = d->dmaTokens.items[i] == token;
    return !held;
  });
  return held;
}

// The token item and the channel it names, with the bus-manager lock held
// until the stub returns.
class DmaChannelArg {
 public:
  DmaChannelArg() = default;
  DmaChannelArg(const DmaChannelArg &) = delete;
  DmaChannelArg &operator=(const DmaChannelArg &) = delete;
  ~DmaChannelArg() {
    if (m_) m_->unlock();
  }
  bool read(tGateReader &r, int32_t *gs) {
    uint32_t token = 0;
    if (*gs < 0 || !r.u32(token, gs)) return false;
    m_ = kernelBusManager();
    if (!m_) {
      palSetError(gs, kPalErrTokenUnknown);
      return false;
    }
    m_->lock();
    if (dmaTokenHeld(m_, token)) channel_ = m_->retrieveDMAChannel(token, gs);
    if (!channel_) palSetError(gs, kPalErrTokenUnknown);
    return channel_ != nullptr;
  }
  iDMAChannel *operator->() const { return channel_; }

 private:
  tBusManager *m_ = nullptr;
  iDMAChannel *channel_ = nullptr;
};

// Reads the token, then one u32 item per name, then the status array.
template <class... Items>
bool dmaReadArgs(tGateReader &r, int32_t *gs, DmaChannelArg &channel, tGateStatusArg &status, Items &...items) {
  if (*gs < 0 || !channel.read(r, gs)) return false;
  bool ok = true;
  ((ok = ok && r.u32(items, gs)), ...);
  return ok && status.read(r, gs);
}

void dmaStubControl(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DmaChannelArg c;
  tGateStatusArg st;
  uint32_t code = 0;
  if (!dmaReadArgs(r, gs, c, st, code)) return;
  c->control(tDMAControl(code), st.target());
  if (*gs < 0) return;
  st.write(w, gs);
}

template <class Key>
void dmaStubGet32(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DmaChannelArg c;
  tGateStatusArg st;
  uint32_t key = 0;
  if (!dmaReadArgs(r, gs, c, st, key)) return;
  uint32_t value = uint32_t(c->get(Key(key), st.target()));
  if (*gs < 0) return;
  w.u32(value, gs);
  st.write(w, gs);
}

void dmaStubGetU64(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DmaChannelArg c;
  tGateStatusArg st;
  uint32_t key = 0;
  if (!dmaReadArgs(r, gs, c, st, key)) return;
  uint64_t value = c->get(tDMAU64Attr(key), st.target());
  if (*gs < 0) return;
  w.u64(value, gs);
  st.write(w, gs);
}

void dmaStubGetBlock(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DmaChannelArg c;
  tGateStatusArg st;
  uint32_t key = 0;
  if (!dmaReadArgs(r, gs, c, st, key)) return;
  tPIMMtemplateBlockReference<char> block = c->get(tDMABlockRefAttr(key), st.target());
  if (*gs < 0) return;
  w.u32(block.handle, gs);
  st.write(w, gs);
}

template <class Key, class Value>
void dmaStubSet32(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DmaChannelArg c;
  tGateStatusArg st;
  uint32_t key = 0, raw = 0;
  if (!dmaReadArgs(r, gs, c, st, key, raw)) return;
  const Value value = Value(raw);
  c->set(Key(key), value, st.target());
  if (*gs < 0) return;
  st.write(w, gs);
}

void dmaStubSetU64(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DmaChannelArg c;
  tGateStatusArg st;
  uint32_t key = 0;
  uint64_t raw = 0;
  if (*gs < 0 || !c.read(r, gs) || !r.u32(key, gs) || !r.u64(raw, gs) || !st.read(r, gs)) return;
  const unsigned long value = raw;
  c->set(tDMAU64Attr(key), value, st.target());
  if (*gs < 0) return;
  st.write(w, gs);
}

void dmaStubSetBlock(tGateReader &r, tGateWriter &w, int32_t *gs) {
  DmaChannelArg c;
  tGateStatusArg st;
  uint32_t key = 0, handle = 0;
  if (!dmaReadArgs(r, gs, c, st, key, handle)) return;
  // A process names blocks of its own only: a kernel handle never reaches
  // the channel, whose hooks resolve every other handle in the caller's
  // context.
  if (handle & kPimmHandleKernel) {
    palSetError(st.target(), kPalErrNullOrUnregistered);
  } else {
    tPIMMtemplateBlockReference<char> block;
    block.handle = handle;
    c->set(tDMABlockRefAttr(key), block, st.target());
  }
  if (*gs < 0) return;
  st.write(w, gs);
}

}  // namespace

constinit const tGateStubTable<palgate::dma::kMethodCount> dmaStubTable = gateStubTable<palgate::dma::kMethodCount>({
    {palgate::dma::kControl, dmaStubControl},
    {palgate::dma::kGetAttr, dmaStubGet32<tDMAAttr>},
    {palgate::dma::kGetU32, dmaStubGet32<tDMAU32Attr>},
    {palgate::dma::kGetU64, dmaStubGetU64},
    {palgate::dma::kGetBlockRef, dmaStubGetBlock},
    {palgate::dma::kSetAttr, dmaStubSet32<tDMAAttr, tDMAAttrVal>},
    {palgate::dma::kSetU32, dmaStubSet32<tDMAU32Attr, unsigned int>},
    {palgate::dma::kSetU64, dmaStubSetU64},
    {palgate::dma::kSetBlockRef, dmaStubSetBlock},
});
