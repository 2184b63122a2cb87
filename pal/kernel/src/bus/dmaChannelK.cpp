// The kernel's DMA-channel base: the typed attribute store with its hooks
// and access bits, the observer lists and their notifiers, the control codes
// with the state transitions that run as atomic operations of the bus, and
// the shell that stands in for a channel of a removed device.
#include "dmaChannelK.h"

#include <string.h>

#include "palDevMem.h"
#include "qv/pal/kernel/palAllocK.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palDevice.h"

namespace {

// Keeps a DMA channel's attributes in five tables, one per key type, each entry holding its value
// in one 64-bit word with a fallback, access bits, a changed flag and up to four type-erased
// hooks, and the typed get/set/_get/_set overloads route to the shared read, write and register
// templates. Observer registrations sit in per-kind lists that only change while the channel is
// inactive and are walked by the _notify methods. control runs state transitions through
// tAtomicControl on the bus when one is set, while Program and the inactive start step run outside
// it. tDMAChannelShell keeps the base tables but answers every public call with a removed error.
constexpr uint8_t kReadInternal = kDMAAccessInternalRead;
constexpr uint8_t kReadExternal = kDMAAccessExternalRead;
constexpr uint8_t kWriteInternal = kDMAAccessInternalWrite;
constexpr uint8_t kWriteExternal = kDMAAccessExternalWrite;

// The tables in search order, by the key type they hold.
enum : uint32_t { kEnumTable, kU32Table, kU64Table, kBlockRefTable, kPointerTable };

// How each value type is kept in an entry's 64-bit word, and its hooks.
template <class V>
struct tDMAValueOf;
template <>
struct tDMAValueOf<tDMAAttrVal> {
  typedef tDMAAttrGetHook Get;
  typedef tDMAAttrSetHook Set;
  // Enum values are kept as their 32-bit integer; loading truncates the word back to 32 bits.
  static uint64_t store(const tDMAAttrVal &v) { return uint32_t(v); }
  static tDMAAttrVal load(uint64_t w) { return tDMAAttrVal(uint32_t(w)); }
};
template <>
struct tDMAValueOf<unsigned int> {
  typedef tDMAU32GetHook Get;
  typedef tDMAU32SetHook Set;
  static uint64_t store(const unsigned int &v) { return v; }
  static unsigned int load(uint64_t w) { return uint32_t(w); }
};
template <>
struct tDMAValueOf<unsigned long> {
  typedef tDMAU64GetHook Get;
  typedef tDMAU64SetHook Set;
  static uint64_t store(const unsigned long &v) { return v; }
  static unsigned long load(uint64_t w) { return w; }
};
template <>
struct tDMAValueOf<tPIMMtemplateBlockReference<char>> {
  typedef tDMABlockRefGetHook Get;
  typedef tDMABlockRefSetHook Set;
  // Only the 32-bit handle survives a round trip; any other member of the reference comes back
  // default-constructed.
  static uint64_t store(const tPIMMtemplateBlockReference<char> &v) { return v.handle; }
  static tPIMMtemplateBlockReference<char> load(uint64_t w) {
    tPIMMtemplateBlockReference<char> r;
    r.handle = uint32_t(w);
    return r;
  }
};
template <>
struct tDMAValueOf<void *> {
  typedef tDMAPointerGetHook Get;
  typedef tDMAPointerSetHook Set;
  // The pointer goes through uintptr_t so load gives back the same address it was stored with.
  static uint64_t store(void *const &v) { return reinterpret_cast<uintptr_t>(v); }
  static void *load(uint64_t w) { return reinterpret_cast<void *>(static_cast<uintptr_t>(w)); }
};

typedef void (*tDMAAnyHook)();

// Hooks of every table are stored as one function-pointer type; dmaHook casts back, which is
// correct only because each _registerAttribute overload puts hooks of its own value type into its
// own table.
template <class H>
tDMAAnyHook dmaErase(H hook) {
  return reinterpret_cast<tDMAAnyHook>(hook);
}
template <class H>
H dmaHook(tDMAAnyHook hook) {
  return reinterpret_cast<H>(hook);
}

// Lets every entry point accept a null status by writing into a caller-local int instead.
int32_t *dmaStatusOr(int32_t *status, int32_t &local) { return status ? status : &local; }

// A warning goes only into a status of 0.
void dmaWarn(int32_t *status, int32_t code) {
  // status must be non-null; callers pass it through dmaStatusOr first. An error or an earlier
  // warning is never overwritten.
  if (*status == 0) *status = code;
}

// Linear search by key; at most one entry per key, since dmaRegister removes an old entry before
// adding.
tDMAAttributeEntry *dmaFind(tDMAAttributeTable &table, uint32_t key) {
  for (uint32_t i = 0; i < table.count; ++i)
    if (table.elements[i].key == key) return &table.elements[i];
  return nullptr;
}

template <class T>
bool dmaGrow(T *&elements, uint8_t &failed, uint32_t &capacity, uint32_t count) {
  // Once an allocation has failed, the array never grows again and every later call reports false.
  if (failed) return false;
  if (count < capacity) return true;
  // Grows only when full, doubling: count 4 with capacity 4 gives room 8; count 0 gives room 1.
  uint32_t room = count ? count * 2 : 1;
  auto *grown = static_cast<T *>(palkAlloc(sizeof(T) * room));
  if (!grown) {
    failed = 1;
    return false;
  }
  if (count) memcpy(static_cast<void *>(grown), elements, sizeof(T) * count);
  palkFree(elements);
  elements = grown;
  capacity = room;
  return true;
}

// An empty array with room for one (failed when even that is refused).
template <class T>
void dmaStartArray(T *&elements, uint8_t &failed, uint32_t &capacity, uint32_t &count) {
  // If this allocation fails, failed is set and dmaGrow refuses all later growth, so the array
  // stays empty.
  elements = static_cast<T *>(palkAlloc(sizeof(T)));
  failed = elements ? 0 : 1;
  capacity = elements ? 1 : 0;
  count = 0;
}

template <class V>
V dmaRead(iDMAChannel &owner, tDMAAttributeTable &table, uint32_t key, uint8_t bit, int32_t *status) {
  typedef tDMAValueOf<V> K;
  tDMAAttributeEntry *e = dmaFind(table, key);
  // A missing key or missing access bit warns and returns the table's or entry's fallback; neither
  // hook runs.
  if (!e) {
    dmaWarn(status, kPalWarnAttributeMissing);
    return K::load(table.fallback);
  }
  if (!(e->access & bit)) {
    dmaWarn(status, kPalWarnAccessRefused);
    return K::load(e->fallback);
  }
  // A hook may register attributes and so move the table: find the entry
  // again after each call.
  if (e->preGet) {
    V current = K::load(e->value);
    V v = dmaHook<typename K::Get>(e->preGet)(owner, current, status);
    if (!(e = dmaFind(table, key))) return K::load(table.fallback);
    e->value = K::store(v);
  }
  // After a failed status the caller gets the fallback, not the stored value. The result is taken
  // before postGet, so postGet's value only affects later reads.
  V result = *status >= 0 ? K::load(e->value) : K::load(e->fallback);
  if (e->postGet) {
    V current = K::load(e->value);
    V v = dmaHook<typename K::Get>(e->postGet)(owner, current, status);
    // If the postGet hook removed the key, its value is dropped.
    if ((e = dmaFind(table, key))) e->value = K::store(v);
  }
  return result;
}

// Returns whether the key was registered with the access bit.
template <class V>
bool dmaWrite(iDMAChannel &owner, tDMAAttributeTable &table, uint32_t key, const V &value, uint8_t bit,
              int32_t *status) {
  typedef tDMAValueOf<V> K;
  // Returns false only for a missing key or a refused access bit; after that it returns true even
  // when a hook or earlier error left the status negative.
  tDMAAttributeEntry *e = dmaFind(table, key);
  if (!e) {
    dmaWarn(status, kPalWarnAttributeMissing);
    return false;
  }
  if (!(e->access & bit)) {
    dmaWarn(status, kPalWarnAccessRefused);
    return false;
  }
  V v = value;  // the caller's value may live in the table itself
  // Taken before preSet runs, because preSet may re-register attributes and move or replace the
  // entry.
  typename K::Set postSet = dmaHook<typename K::Set>(e->postSet);
  if (e->preSet) {
    dmaHook<typename K::Set>(e->preSet)(owner, v, status);
    e = dmaFind(table, key);
  }
  // The value is stored only when preSet left a non-negative status and the key still exists;
  // postSet runs either way.
  if (e && *status >= 0) {
    e->value = K::store(v);
    e->changed = 1;
    e->atDefault = 0;
  }
  if (postSet) postSet(owner, v, status);
  return true;
}

template <class V, class G, class S>
void dmaRegister(tDMAAttributeTable &table, uint32_t key, const V &defaultValue, int32_t *status, unsigned int access,
                 G preGet, G postGet, S preSet, S postSet) {
  // A null or failed status makes registration a no-op, so the constructor's registrations stop at
  // the first error.
  if (!status || *status < 0) return;
  for (uint32_t i = 0; i < table.count; ++i) {
    // Re-registering a key drops the old entry, value and hooks included, and appends a fresh one
    // at the end.
    if (table.elements[i].key != key) continue;
    memmove(static_cast<void *>(&table.elements[i]), &table.elements[i + 1],
            sizeof(tDMAAttributeEntry) * (table.count - i - 1));
    --table.count;
    break;
  }
  if (dmaGrow(table.elements, table.failed, table.capacity, table.count)) {
    tDMAAttributeEntry &e = table.elements[table.count++];
    e.key = key;
    e.value = tDMAValueOf<V>::store(defaultValue);
    // Each entry starts with the table's fallback, which the constructor sets to 0.
    e.fallback = table.fallback;
    e.changed = 0;
    e.atDefault = 1;
    e.access = uint8_t(access);
    e.preGet = dmaErase(preGet);
    e.postGet = dmaErase(postGet);
    e.preSet = dmaErase(preSet);
    e.postSet = dmaErase(postSet);
  }
  // Reports memory full whenever the table has ever failed to grow, even when this key was stored
  // in existing room.
  if (table.failed) palSetError(status, kPalErrMemoryFull);
}

// The base refuses physical address offsets: its channels add none.
void _preSetPhysicalAddressOffset(iDMAChannel &, const unsigned int &value, int32_t *status) {
  if (value != 0) palSetError(status, kPalErrNotSupported);
}

bool dmaValidKind(uint32_t kind) { return kind >= kDMAObserverError && kind <= kDMAObserverInterrupt; }

bool dmaSameObserver(const tDMAObserverSpecification &a, const tDMAObserverSpecification &b) {
  // Observers match only with the same kind and the same observer pointer.
  if (a.kind != b.kind || a.observer != b.observer) return false;
  // A sample observer is one-shot or periodic: its phase does not name it.
  return a.kind != kDMAObserverSampleTransferred || (a.sampleNumber == b.sampleNumber && a.period == b.period);
}

}  // namespace

// ------------------------------------------------------------------- states

tDMAChannel::tState::~tState() = default;

tDMAAttrVal tDMAChannel::tInactiveState::state() const { return kDMAStateInactive; }
// Inactive to running uses the internal write, so the state is not marked changed; on a failed
// write the channel stays inactive.
const tDMAChannel::tState *tDMAChannel::tInactiveState::start(tDMAChannel *channel, int32_t *status) const {
  const tDMAAttrVal running = kDMAStateRunning;
  // _set takes the value by reference; the named local gives it an object to bind to.
  channel->_set(kDMAAttrState, running, status);
  return *status >= 0 ? channel->running_ : channel->inactive_;
}
const tDMAChannel::tState *tDMAChannel::tInactiveState::pause(tDMAChannel *channel, int32_t *) const {
  return channel->inactive_;
}
const tDMAChannel::tState *tDMAChannel::tInactiveState::stop(tDMAChannel *channel, int32_t *) const {
  return channel->inactive_;
}
const tDMAChannel::tState *tDMAChannel::tInactiveState::reset(tDMAChannel *channel, int32_t *) const {
  return channel->inactive_;
}

tDMAAttrVal tDMAChannel::tPauseState::state() const { return kDMAStatePaused; }
const tDMAChannel::tState *tDMAChannel::tPauseState::start(tDMAChannel *channel, int32_t *status) const {
  // The public write: resuming leaves the state marked changed.
  const tDMAAttrVal running = kDMAStateRunning;
  // The public write needs the external write bit, which kDMAAttrState has from its full-access
  // registration.
  channel->set(kDMAAttrState, running, status);
  return *status >= 0 ? channel->running_ : channel->paused_;
}
const tDMAChannel::tState *tDMAChannel::tPauseState::pause(tDMAChannel *channel, int32_t *) const {
  return channel->paused_;
}
// Pausing and stopping only leave their current state when the state write succeeded.
const tDMAChannel::tState *tDMAChannel::tPauseState::stop(tDMAChannel *channel, int32_t *status) const {
  const tDMAAttrVal inactive = kDMAStateInactive;
  channel->_set(kDMAAttrState, inactive, status);
  return *status >= 0 ? channel->inactive_ : channel->paused_;
}
const tDMAChannel::tState *tDMAChannel::tPauseState::reset(tDMAChannel *channel, int32_t *status) const {
  // A reset always ends inactive; a failed write only reports.
  int32_t local = 0;
  const tDMAAttrVal inactive = kDMAStateInactive;
  channel->_set(kDMAAttrState, inactive, &local);
  palMergeStatus(status, local);
  return channel->inactive_;
}

tDMAAttrVal tDMAChannel::tRunningState::state() const { return kDMAStateRunning; }
const tDMAChannel::tState *tDMAChannel::tRunningState::start(tDMAChannel *channel, int32_t *) const {
  return channel->running_;
}
// Pause from running; pause in any other state is a no-op that returns the same state.
const tDMAChannel::tState *tDMAChannel::tRunningState::pause(tDMAChannel *channel, int32_t *status) const {
  const tDMAAttrVal paused = kDMAStatePaused;
  channel->_set(kDMAAttrState, paused, status);
  return *status >= 0 ? channel->paused_ : channel->running_;
}
const tDMAChannel::tState *tDMAChannel::tRunningState::stop(tDMAChannel *channel, int32_t *status) const {
  const tDMAAttrVal inactive = kDMAStateInactive;
  channel->_set(kDMAAttrState, inactive, status);
  return *status >= 0 ? channel->inactive_ : channel->running_;
}
// Same as the paused reset: the state object always becomes inactive whatever the write reports.
const tDMAChannel::tState *tDMAChannel::tRunningState::reset(tDMAChannel *channel, int32_t *status) const {
  int32_t local = 0;
  const tDMAAttrVal inactive = kDMAStateInactive;
  channel->_set(kDMAAttrState, inactive, &local);
  palMergeStatus(status, local);
  return channel->inactive_;
}

tDMAChannel::tAtomicControl::tAtomicControl(tDMAChannel *channel, uint32_t code, uint32_t *changed)
    : channel_(channel), code_(code), changed_(changed) {}

// Runs _control with its own status and passes the transition flag back through changed_ when the
// caller gave a place for it.
int32_t tDMAChannel::tAtomicControl::operateAtomically() {
  int32_t status = 0;
  unsigned int changed = 0;
  channel_->_control(tDMAControl(code_), changed, &status);
  if (changed_) *changed_ = changed;
  return status;
}

// ------------------------------------------------------ construction, heap

void *tDMAChannel::operator new(size_t size) noexcept {
  // Channels come from the bus heap with page-locked memory.
  return paldev::allocate(busGetHeap(), size, kPimmPageLocked, nullptr);
}
void tDMAChannel::operator delete(void *p) noexcept { paldev::release(p); }

// Every table and observer list is set up before any registration, since dmaRegister and dmaGrow
// read their counts and failed flags.
tDMAChannel::tDMAChannel(iBus *bus, int32_t *status) : bus_(bus) {
  int32_t local = 0;
  status = dmaStatusOr(status, local);
  // Each observer list starts with room for one entry.
  for (tDMAObserverList &list : observers_) dmaStartArray(list.elements, list.failed, list.capacity, list.count);
  for (tDMAAttributeTable &table : attributes_) {
    dmaStartArray(table.elements, table.failed, table.capacity, table.count);
    table.fallback = 0;
  }
  const unsigned int one = 1, zero = 0;
  const tDMAAttrVal none = tDMAAttrVal(0), inactive = kDMAStateInactive;
  const unsigned int full = kDMAAccessFull, readOnly = kDMAAccessReadOnly;
  const unsigned long zero64 = 0;
  const tPIMMtemplateBlockReference<char> noBlock;
  // Registration order matters only for failure: once status goes negative, each later
  // _registerAttribute returns without registering.
  _registerAttribute(kDMAAttrDirection, none, status, full, nullptr, nullptr, nullptr, nullptr);
  _registerAttribute(kDMAU32AttrBytesPerSample, one, status, full, nullptr, nullptr, nullptr, nullptr);
  _registerAttribute(kDMAAttrState, inactive, status, full, nullptr, nullptr, nullptr, nullptr);
  _registerAttribute(kDMAAttrBufferMode, none, status, full, nullptr, nullptr, nullptr, nullptr);
  for (tDMAAttr key : {kDMAAttrReadOnly1, kDMAAttrReadOnly3, kDMAAttrReadOnly4, kDMAAttrReadOnly5})
    _registerAttribute(key, none, status, readOnly, nullptr, nullptr, nullptr, nullptr);
  for (tDMAU32Attr key :
       {kDMAU32AttrBytesPerTransfer, kDMAU32AttrDeviceBytesPerTransfer, kDMAU32AttrMemoryBytesPerTransfer})
    _registerAttribute(key, one, status, full, nullptr, nullptr, nullptr, nullptr);
  _registerAttribute(kDMAU32AttrChannelNumber, zero, status, readOnly, nullptr, nullptr, nullptr, nullptr);
  _registerAttribute(kDMAU32AttrHardwareSource, zero, status, full, nullptr, nullptr, nullptr, nullptr);
  _registerAttribute(kDMAU32AttrHardwareDestination, zero, status, full, nullptr, nullptr, nullptr, nullptr);
  // The only default hook: a preSet that refuses any non-zero offset, so a public set of a
  // non-zero value reports not supported and keeps 0.
  _registerAttribute(kDMAU32AttrPhysicalAddressOffset, zero, status, full, nullptr, nullptr,
                     _preSetPhysicalAddressOffset, nullptr);
  _registerAttribute(kDMAU32AttrBufferSize, zero, status, full, nullptr, nullptr, nullptr, nullptr);
  _registerAttribute(kDMAU64AttrPauseAtSample, zero64, status, full, nullptr, nullptr, nullptr, nullptr);
  // Registered with kDMAAccessReadInternalWrite instead of full access, so its write path is _set,
  // not set.
  _registerAttribute(kDMAU64AttrTotalSamplesTransferred, zero64, status, kDMAAccessReadInternalWrite, nullptr, nullptr,
                     nullptr, nullptr);
  _registerAttribute(kDMABlockRefAttrBufferSource, noBlock, status, full, nullptr, nullptr, nullptr, nullptr);
  _registerAttribute(kDMABlockRefAttrBufferDestination, noBlock, status, full, nullptr, nullptr, nullptr, nullptr);
}

tDMAChannel::~tDMAChannel() {
  // Frees both kinds of arrays and zeroes their counts so nothing in them is read after
  // destruction.
  for (tDMAAttributeTable &table : attributes_) {
    palkFree(table.elements);
    table.elements = nullptr;
    table.count = table.capacity = 0;
  }
  for (tDMAObserverList &list : observers_) {
    palkFree(list.elements);
    list.elements = nullptr;
    list.count = list.capacity = 0;
  }
}

// --------------------------------------------------------------- attributes

tDMAAttrVal tDMAChannel::get(tDMAAttr key, int32_t *status) {
  int32_t local = 0;
  // Public reads need the external read bit; _get uses the internal one.
  return dmaRead<tDMAAttrVal>(*this, attributes_[kEnumTable], key, kReadExternal, dmaStatusOr(status, local));
}
uint32_t tDMAChannel::get(tDMAU32Attr key, int32_t *status) {
  int32_t local = 0;
  return dmaRead<unsigned int>(*this, attributes_[kU32Table], key, kReadExternal, dmaStatusOr(status, local));
}
unsigned long tDMAChannel::get(tDMAU64Attr key, int32_t *status) {
  int32_t local = 0;
  return dmaRead<unsigned long>(*this, attributes_[kU64Table], key, kReadExternal, dmaStatusOr(status, local));
}
tPIMMtemplateBlockReference<char> tDMAChannel::get(tDMABlockRefAttr key, int32_t *status) {
  int32_t local = 0;
  return dmaRead<tPIMMtemplateBlockReference<char>>(*this, attributes_[kBlockRefTable], key, kReadExternal,
                                                    dmaStatusOr(status, local));
}
void *tDMAChannel::get(unsigned int key, int32_t *status) {
  int32_t local = 0;
  return dmaRead<void *>(*this, attributes_[kPointerTable], key, kReadExternal, dmaStatusOr(status, local));
}

tDMAAttrVal tDMAChannel::_get(tDMAAttr key, int32_t *status) {
  int32_t local = 0;
  return dmaRead<tDMAAttrVal>(*this, attributes_[kEnumTable], key, kReadInternal, dmaStatusOr(status, local));
}
uint32_t tDMAChannel::_get(tDMAU32Attr key, int32_t *status) {
  int32_t local = 0;
  return dmaRead<unsigned int>(*this, attributes_[kU32Table], key, kReadInternal, dmaStatusOr(status, local));
}
unsigned long tDMAChannel::_get(tDMAU64Attr key, int32_t *status) {
  int32_t local = 0;
  return dmaRead<unsigned long>(*this, attributes_[kU64Table], key, kReadInternal, dmaStatusOr(status, local));
}
tPIMMtemplateBlockReference<char> tDMAChannel::_get(tDMABlockRefAttr key, int32_t *status) {
  int32_t local = 0;
  return dmaRead<tPIMMtemplateBlockReference<char>>(*this, attributes_[kBlockRefTable], key, kReadInternal,
                                                    dmaStatusOr(status, local));
}
void *tDMAChannel::_get(unsigned int key, int32_t *status) {
  int32_t local = 0;
  return dmaRead<void *>(*this, attributes_[kPointerTable], key, kReadInternal, dmaStatusOr(status, local));
}

void tDMAChannel::set(tDMAAttr key, const tDMAAttrVal &value, int32_t *status) {
  int32_t local = 0;
  dmaWrite(*this, attributes_[kEnumTable], key, value, kWriteExternal, dmaStatusOr(status, local));
}
void tDMAChannel::set(tDMAU32Attr key, const unsigned int &value, int32_t *status) {
  int32_t local = 0;
  dmaWrite(*this, attributes_[kU32Table], key, value, kWriteExternal, dmaStatusOr(status, local));
}
void tDMAChannel::set(tDMAU64Attr key, const unsigned long &value, int32_t *status) {
  int32_t local = 0;
  dmaWrite(*this, attributes_[kU64Table], key, value, kWriteExternal, dmaStatusOr(status, local));
}
void tDMAChannel::set(tDMABlockRefAttr key, const tPIMMtemplateBlockReference<char> &value, int32_t *status) {
  int32_t local = 0;
  dmaWrite(*this, attributes_[kBlockRefTable], key, value, kWriteExternal, dmaStatusOr(status, local));
}
void tDMAChannel::set(unsigned int key, void *const &value, int32_t *status) {
  int32_t local = 0;
  dmaWrite(*this, attributes_[kPointerTable], key, value, kWriteExternal, dmaStatusOr(status, local));
}

namespace {
// An internal write never counts as a change.
template <class V>
void dmaInternalWrite(iDMAChannel &owner, tDMAAttributeTable &table, uint32_t key, const V &value, int32_t *status) {
  // A missing key or refused access returns early and leaves flags alone; otherwise the flag set
  // by dmaWrite is cleared even if the write failed.
  if (!dmaWrite(owner, table, key, value, kWriteInternal, status)) return;
  if (tDMAAttributeEntry *e = dmaFind(table, key))
    e->changed = 0;
  else
    dmaWarn(status, kPalWarnAttributeMissing);
}
}  // namespace

void tDMAChannel::_set(tDMAAttr key, const tDMAAttrVal &value, int32_t *status) {
  int32_t local = 0;
  dmaInternalWrite(*this, attributes_[kEnumTable], key, value, dmaStatusOr(status, local));
}
void tDMAChannel::_set(tDMAU32Attr key, const unsigned int &value, int32_t *status) {
  int32_t local = 0;
  dmaInternalWrite(*this, attributes_[kU32Table], key, value, dmaStatusOr(status, local));
}
void tDMAChannel::_set(tDMAU64Attr key, const unsigned long &value, int32_t *status) {
  int32_t local = 0;
  dmaInternalWrite(*this, attributes_[kU64Table], key, value, dmaStatusOr(status, local));
}
void tDMAChannel::_set(tDMABlockRefAttr key, const tPIMMtemplateBlockReference<char> &value, int32_t *status) {
  int32_t local = 0;
  dmaInternalWrite(*this, attributes_[kBlockRefTable], key, value, dmaStatusOr(status, local));
}
void tDMAChannel::_set(unsigned int key, void *const &value, int32_t *status) {
  int32_t local = 0;
  dmaInternalWrite(*this, attributes_[kPointerTable], key, value, dmaStatusOr(status, local));
}

void tDMAChannel::_registerAttribute(tDMAAttr key, const tDMAAttrVal &defaultValue, int32_t *status,
                                     unsigned int access, tDMAAttrGetHook preGet, tDMAAttrGetHook postGet,
                                     tDMAAttrSetHook preSet, tDMAAttrSetHook postSet) {
  dmaRegister(attributes_[kEnumTable], key, defaultValue, status, access, preGet, postGet, preSet, postSet);
}
void tDMAChannel::_registerAttribute(tDMAU32Attr key, const unsigned int &defaultValue, int32_t *status,
                                     unsigned int access, tDMAU32GetHook preGet, tDMAU32GetHook postGet,
                                     tDMAU32SetHook preSet, tDMAU32SetHook postSet) {
  dmaRegister(attributes_[kU32Table], key, defaultValue, status, access, preGet, postGet, preSet, postSet);
}
void tDMAChannel::_registerAttribute(tDMAU64Attr key, const unsigned long &defaultValue, int32_t *status,
                                     unsigned int access, tDMAU64GetHook preGet, tDMAU64GetHook postGet,
                                     tDMAU64SetHook preSet, tDMAU64SetHook postSet) {
  dmaRegister(attributes_[kU64Table], key, defaultValue, status, access, preGet, postGet, preSet, postSet);
}
void tDMAChannel::_registerAttribute(tDMABlockRefAttr key, const tPIMMtemplateBlockReference<char> &defaultValue,
                                     int32_t *status, unsigned int access, tDMABlockRefGetHook preGet,
                                     tDMABlockRefGetHook postGet, tDMABlockRefSetHook preSet,
                                     tDMABlockRefSetHook postSet) {
  dmaRegister(attributes_[kBlockRefTable], key, defaultValue, status, access, preGet, postGet, preSet, postSet);
}
void tDMAChannel::_registerAttribute(unsigned int key, void *const &defaultValue, int32_t *status, unsigned int access,
                                     tDMAPointerGetHook preGet, tDMAPointerGetHook postGet, tDMAPointerSetHook preSet,
                                     tDMAPointerSetHook postSet) {
  dmaRegister(attributes_[kPointerTable], key, defaultValue, status, access, preGet, postGet, preSet, postSet);
}

// Only public set writes leave changed set, since dmaInternalWrite clears it after every internal
// write.
int tDMAChannel::_hasAnyAttributesChanged() {
  for (tDMAAttributeTable &table : attributes_)
    for (uint32_t i = 0; i < table.count; ++i)
      if (table.elements[i].changed) return 1;
  return 0;
}

// Marks every entry unchanged in all five tables; values and atDefault stay as they are.
void tDMAChannel::_clearAllChangedAttributes() {
  for (tDMAAttributeTable &table : attributes_)
    for (uint32_t i = 0; i < table.count; ++i) table.elements[i].changed = 0;
}

uint32_t tDMAChannel::getMasterObject() { return masterObject_; }

// ------------------------------------------------------------------ control

void tDMAChannel::control(tDMAControl code, int32_t *status) {
  int32_t local = 0;
  status = dmaStatusOr(status, local);
  uint32_t changed = 0;
  tAtomicControl operation(this, code, &changed);
  // With no bus the operation runs inline, and only when the status is not already an error.
  auto runAtomically = [&] {
    if (bus_) {
      bus_->runAtomicOperation(operation, status);
    } else if (*status >= 0) {
      palMergeStatus(status, operation.operateAtomically());
    }
  };
  switch (code) {
    // After the atomic reset, defaults are restored and every observer registration is dropped;
    // each list is reallocated with room for one, which also clears a failed flag.
    case kDMAControlReset:
      runAtomically();
      _setDefaults(status);
      for (tDMAObserverList &list : observers_) {
        palkFree(list.elements);
        dmaStartArray(list.elements, list.failed, list.capacity, list.count);
      }
      return;
    case kDMAControlStart:
      runAtomically();
      // changed stays 0 when _control found the channel inactive or failed before a transition;
      // only then does the start run here.
      if (changed) return;
      // From inactive: the start runs outside the atomic operation, then
      // the channel's interrupts are enabled.
      if (!current_) return palSetError(status, kPalErrNotSupported);
      current_ = current_->start(this, status);
      _enableInterrupts(status);
      return;
    case kDMAControlProgram:
      // Program never enters _control, which rejects that code.
      _program(status);
      return;
    default:
      // Pause, stop, flush and any other code go through _control, which rejects codes above Flush
      // as unknown keys.
      runAtomically();
      return;
  }
}

void tDMAChannel::_control(tDMAControl code, unsigned int &changed, int32_t *status) {
  int32_t local = 0;
  status = dmaStatusOr(status, local);
  changed = 0;
  // Flush makes no state change but counts as done.
  if (code > kDMAControlFlush || code == kDMAControlProgram) return palSetError(status, kPalErrUnknownKey);
  if (code == kDMAControlFlush) {
    changed = 1;
    return;
  }
  // A bare channel has no states.
  if (!current_) return palSetError(status, kPalErrNotSupported);
  switch (code) {
    case kDMAControlStart:
      // Returns with changed left at 0, which is control's cue to do the start itself outside the
      // atomic operation. The state is read through the external read bit.
      if (get(kDMAAttrState, status) == kDMAStateInactive) return;
      current_ = current_->start(this, status);
      break;
    case kDMAControlPause:
      current_ = current_->pause(this, status);
      break;
    case kDMAControlStop:
      current_ = current_->stop(this, status);
      break;
    default:
      // Every remaining code in range (reset, by the switch in control) goes to the state object's
      // reset.
      current_ = current_->reset(this, status);
      break;
  }
  changed = 1;
}

void tDMAChannel::_acquire(int32_t *) {}
void tDMAChannel::_release(int32_t *) {}
void tDMAChannel::_setDefaults(int32_t *) {}
void tDMAChannel::_program(int32_t *) {}
void tDMAChannel::_enableInterrupts(int32_t *) {}
void tDMAChannel::_dmaReserved2() {}
void tDMAChannel::_dmaReserved3() {}
void tDMAChannel::_dmaReserved4() {}
void tDMAChannel::_dmaReserved5() {}
void tDMAChannel::_dmaReserved6() {}
void tDMAChannel::_dmaReserved7() {}
void tDMAChannel::_dmaReserved8() {}
void tDMAChannel::_dmaReserved9() {}

// ---------------------------------------------------------------- observers

void tDMAChannel::addObserver(const tDMAObserverSpecification &registration, int32_t *status) {
  int32_t local = 0;
  status = dmaStatusOr(status, local);
  if (*status < 0) return;
  int32_t s = 0;
  // The state is read with its own status so a read warning never reaches the caller; any state
  // but inactive refuses the change.
  if (_get(kDMAAttrState, &s) != kDMAStateInactive) return palSetError(status, kPalErrDMANotInactive);
  if (!dmaValidKind(registration.kind)) return palSetError(status, kPalErrUnknownKey);
  tDMAObserverList &list = observers(registration.kind);
  if (!dmaGrow(list.elements, list.failed, list.capacity, list.count)) return palSetError(status, kPalErrMemoryFull);
  // No duplicate check: the same registration can be added twice and needs two removals.
  list.elements[list.count++] = registration;
}

void tDMAChannel::removeObserver(const tDMAObserverSpecification &registration, int32_t *status) {
  int32_t local = 0;
  status = dmaStatusOr(status, local);
  int32_t s = 0;
  // Unlike addObserver this runs even when status already holds an error; it too needs the channel
  // inactive.
  if (_get(kDMAAttrState, &s) != kDMAStateInactive) return palSetError(status, kPalErrDMANotInactive);
  if (!dmaValidKind(registration.kind)) return palSetError(status, kPalErrUnknownKey);
  tDMAObserverList &list = observers(registration.kind);
  // Removes only the first match and keeps the order of the rest; no match reports nothing.
  for (uint32_t i = 0; i < list.count; ++i) {
    if (!dmaSameObserver(list.elements[i], registration)) continue;
    memmove(static_cast<void *>(&list.elements[i]), &list.elements[i + 1],
            sizeof(tDMAObserverSpecification) * (list.count - i - 1));
    --list.count;
    return;
  }
}

void tDMAChannel::_notifyErrorObservers(int32_t s) {
  tDMAObserverList &list = observers(kDMAObserverError);
  // n is read once, so entries appended during the calls are not notified in this pass.
  for (uint32_t i = 0, n = list.count; i < n; ++i)
    static_cast<iDMAErrorObserver *>(list.elements[i].observer)->observeDMAError(*this, s);
}

void tDMAChannel::_notifySampleTransferredObservers(unsigned long sample) {
  tDMAObserverList &list = observers(kDMAObserverSampleTransferred);
  for (uint32_t i = 0, n = list.count; i < n; ++i) {
    const tDMAObserverSpecification &e = list.elements[i];
    auto *observer = static_cast<iDMASampleTransferredObserver *>(e.observer);
    // The two tests are independent: with sampleNumber 100, period 50 and phase 0, sample 100
    // calls the observer twice. A period of 4 with phase 1 fires on samples 1, 5, 9 and so on.
    if (e.sampleNumber != 0 && e.sampleNumber == sample) observer->observeDMASampleTransferred(*this, sample);
    if (e.period != 0 && sample % e.period == e.phase) observer->observeDMASampleTransferred(*this, sample);
  }
}

void tDMAChannel::_notifyPauseObservers(unsigned long value) {
  tDMAObserverList &list = observers(kDMAObserverPause);
  for (uint32_t i = 0, n = list.count; i < n; ++i)
    static_cast<iDMAPauseObserver *>(list.elements[i].observer)->observeDMAPause(*this, value);
}

void tDMAChannel::_notifyTransferCompleteObservers() {
  tDMAObserverList &list = observers(kDMAObserverTransferComplete);
  for (uint32_t i = 0, n = list.count; i < n; ++i)
    static_cast<iDMATransferCompleteObserver *>(list.elements[i].observer)->observeDMATransferComplete(*this);
}

void tDMAChannel::_notifyInterruptObservers() {
  tDMAObserverList &list = observers(kDMAObserverInterrupt);
  for (uint32_t i = 0, n = list.count; i < n; ++i)
    static_cast<iDMAInterruptObserver *>(list.elements[i].observer)->observeDMAInterrupt(*this);
}

// -------------------------------------------------------------------- shell

namespace {
// Every public call of the shell ends here: it reports kPalErrRemoved and reads or writes nothing.
void dmaGone(int32_t *status) { palSetError(status, kPalErrRemoved); }
}  // namespace

// The base constructor still builds and fills the attribute tables and observer lists, which the
// base destructor frees.
tDMAChannelShell::tDMAChannelShell(iBus *bus, int32_t *status) : tDMAChannel(bus, status) {}
tDMAChannelShell::~tDMAChannelShell() = default;

void tDMAChannelShell::control(tDMAControl, int32_t *status) { dmaGone(status); }
// Reads give zero, empty or null values instead of anything from the tables.
tDMAAttrVal tDMAChannelShell::get(tDMAAttr, int32_t *status) {
  dmaGone(status);
  return tDMAAttrVal(0);
}
uint32_t tDMAChannelShell::get(tDMAU32Attr, int32_t *status) {
  dmaGone(status);
  return 0;
}
unsigned long tDMAChannelShell::get(tDMAU64Attr, int32_t *status) {
  dmaGone(status);
  return 0;
}
tPIMMtemplateBlockReference<char> tDMAChannelShell::get(tDMABlockRefAttr, int32_t *status) {
  dmaGone(status);
  return tPIMMtemplateBlockReference<char>();
}
void *tDMAChannelShell::get(unsigned int, int32_t *status) {
  dmaGone(status);
  return nullptr;
}
void tDMAChannelShell::set(tDMAAttr, const tDMAAttrVal &, int32_t *status) { dmaGone(status); }
void tDMAChannelShell::set(tDMAU32Attr, const unsigned int &, int32_t *status) { dmaGone(status); }
void tDMAChannelShell::set(tDMAU64Attr, const unsigned long &, int32_t *status) { dmaGone(status); }
void tDMAChannelShell::set(tDMABlockRefAttr, const tPIMMtemplateBlockReference<char> &, int32_t *status) {
  dmaGone(status);
}
void tDMAChannelShell::set(unsigned int, void *const &, int32_t *status) { dmaGone(status); }
void tDMAChannelShell::addObserver(const tDMAObserverSpecification &, int32_t *status) { dmaGone(status); }
void tDMAChannelShell::removeObserver(const tDMAObserverSpecification &, int32_t *status) { dmaGone(status); }
void tDMAChannelShell::_dmaChannelShellReserved0() {}
void tDMAChannelShell::_dmaChannelShellReserved1() {}
void tDMAChannelShell::_dmaChannelShellReserved2() {}
void tDMAChannelShell::_dmaChannelShellReserved3() {}
void tDMAChannelShell::_dmaChannelShellReserved4() {}
void tDMAChannelShell::_dmaChannelShellReserved5() {}
void tDMAChannelShell::_dmaChannelShellReserved6() {}
void tDMAChannelShell::_dmaChannelShellReserved7() {}
void tDMAChannelShell::_dmaChannelShellReserved8() {}
void tDMAChannelShell::_dmaChannelShellReserved9() {}
