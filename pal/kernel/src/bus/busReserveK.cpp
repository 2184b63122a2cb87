// Resource reservation of kernel bus objects: windows, interrupt service
// routines and DMA channels, and the user entries that keep windows and DMA
// channels under per-process tokens.
#include "busObjectPrivK.h"
#include "palDevMem.h"
#include "dmaChannelK.h"

// ------------------------------------------------------------------ windows

unsigned long *tBus::reserveWindowResources(tBusWindowType type, unsigned int window, unsigned long offset,
                                            unsigned long length, int32_t *status) {
  // The public entry always maps for the process and kernel-only; the type's kBusWindowForProcess
  // bit can still clear kernel-only.
  return _reserveWindowResources(1, 1, type, window, offset, length, status);
}

// Returns the reservation record as an opaque handle, and callers read the mapped address by
// dereferencing it, as reserveWindowResourcesFromUser does. A status that already holds an error
// makes this do nothing, the same convention the other reserve methods follow.
unsigned long *tBus::_reserveWindowResources(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                             unsigned int window, unsigned long offset, unsigned long length,
                                             int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  auto *reservation = static_cast<tBusWindowReservation *>(
      paldev::allocate(busGetHeap(), sizeof(tBusWindowReservation), kPimmPageLocked, nullptr));
  if (!reservation) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  // The manager lock covers both the mapping and the list insertion, so relinquishWindowResources
  // never sees a half-linked record.
  kbus::tManagerHeld held(busManager_);
  uint32_t raw = uint32_t(type);
  // The kBusWindowForProcess bit forces kernel-only to 0, and the bit is masked off with
  // kBusWindowTypeMask before the flavor sees the type.
  unsigned long *mapping = kbus::mapWindow(flavor_, toProcess, (raw & kBusWindowForProcess) ? 0 : kernelOnly,
                                           tBusWindowType(raw & kBusWindowTypeMask), window, offset, length, status);
  // The flavor's error is already in status; only the unused record is freed.
  if (!mapping) {
    paldev::release(reservation);
    return nullptr;
  }
  reservation->address = kbus::mappedAddress(mapping);
  // The self-pointer marks the record as live. relinquishWindowResources checks it and clears it,
  // so a stale handle is refused.
  reservation->self = reservation;
  reservation->mapping = mapping;
  // New reservations go to the head of the singly linked list reservations_.
  reservation->next = reservations_;
  reservations_ = reservation;
  return reinterpret_cast<unsigned long *>(reservation);
}

void tBus::relinquishWindowResources(unsigned long *&window, int32_t *status) {
  if (!window) return;
  kbus::tManagerHeld held(busManager_);
  auto *reservation = reinterpret_cast<tBusWindowReservation *>(window);
  // Only a reservation this bus handed out, and only once.
  tBusWindowReservation **link = &reservations_;
  while (*link && *link != reservation) link = &(*link)->next;
  // A handle that is not in this bus's list, or whose self no longer matches, gets
  // kPalErrNullOrUnregistered and the caller's pointer is left as it was.
  if (!*link || reservation->self != reservation) return palSetError(status, kPalErrNullOrUnregistered);
  *link = reservation->next;
  // The mapping goes whatever the caller's status holds.
  int32_t s = 0;
  kbus::unmapWindow(flavor_, reservation->mapping, &s);
  palMergeStatus(status, s);
  reservation->self = nullptr;
  paldev::release(reservation);
  // The caller's handle is nulled, so a repeat call stops at the null check.
  window = nullptr;
}

// Drains the whole list from its head, unmapping each record and discarding the unmap status.
void tBus::releaseReservations() {
  kbus::tManagerHeld held(busManager_);
  while (tBusWindowReservation *reservation = reservations_) {
    reservations_ = reservation->next;
    int32_t s = 0;
    kbus::unmapWindow(flavor_, reservation->mapping, &s);
    reservation->self = nullptr;
    paldev::release(reservation);
  }
}

void tBus::reserveWindowResourcesFromUser(unsigned int toProcess, unsigned int kernelOnly, tBusWindowType type,
                                          unsigned int window, unsigned long offset, unsigned long length,
                                          unsigned long &address, unsigned int &token, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // Both outputs are zeroed first, so every failure path leaves address 0 and token 0.
  address = 0;
  token = 0;
  if (palIsError(*status)) return;
  // The process must hold the bus object before anything is kept under a token.
  if (!kbus::holdForProcess(busManager_, holder_, status)) return;
  unsigned long *reservation = _reserveWindowResources(toProcess, kernelOnly, type, window, offset, length, status);
  if (!reservation) return;
  uint32_t t = busManager_->registerMappedWindow(holder_, reservation, status);
  // A failed registration, or a token of 0, undoes the reservation, and kPalErrMemoryFull is set.
  if (palIsError(*status) || !t) {
    int32_t s = 0;
    relinquishWindowResources(reservation, &s);
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  token = t;
  address = *reservation;
}

void tBus::relinquishWindowResourcesFromUser(unsigned int token, int32_t *status) {
  // Token 0 is never handed out, so it is ignored.
  if (token == 0) return;
  int32_t s = 0;
  kbus::tManagerHeld held(busManager_);
  unsigned long *reservation = busManager_->retrieveProcessMappedWindow(holder_, token, &s);
  if (reservation) {
    // The token is unregistered before the reservation is relinquished. Errors from both steps
    // collect in s and are merged into status once.
    busManager_->unregisterMappedWindow(holder_, token, &s);
    relinquishWindowResources(reservation, &s);
  } else {
    // A process without a record for this bus holds none of its tokens.
    s = kPalErrTokenUnknown;
  }
  palMergeStatus(status, s);
}

// --------------------------------------------------------------- interrupts

void *tBus::reserveInterrupt(unsigned int line, unsigned int priority, iBusInterruptResolver *primary,
                             iBusInterruptResolver *secondary, unsigned int owned, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  if (interruptLineCount_ == 0) {
    palSetError(status, kPalErrNotFound);
    return nullptr;
  }
  if (line == 0 || line > interruptLineCount_) {
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  // Locks are taken with the manager lock first and then the bus lock_, the same order every DMA
  // method here uses.
  kbus::tManagerHeld managerHeld(busManager_);
  kbus::tHeld held(lock_);
  return interruptLines_[line - 1]->attach(priority, line - 1, primary, secondary, owned, status);
}

void *tBus::reserveInterruptResources(unsigned int priority, unsigned int line, iBusInterruptResolver &primary,
                                      int32_t *status) {
  // The reference overloads pass owned 0, and the resolvers are never deleted here.
  return reserveInterrupt(line, priority, &primary, nullptr, 0, status);
}

void *tBus::reserveInterruptResources(unsigned int priority, unsigned int line, iBusInterruptResolver &primary,
                                      iBusInterruptResolver &secondary, int32_t *status) {
  return reserveInterrupt(line, priority, &primary, &secondary, 0, status);
}

void *tBus::reserveInterruptResources(unsigned int priority, unsigned int line,
                                      tBusInterruptStatusCode (*primary)(void *), void *primaryContext,
                                      tBusInterruptStatusCode (*secondary)(void *), void *secondaryContext,
                                      int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  // A primary callback needs both the function and its context. A secondary without a context is
  // refused with a different code.
  if (!primary || !primaryContext) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  if (secondary && !secondaryContext) {
    palSetError(status, kPalErrInvalidArgument);
    return nullptr;
  }
  tBusFunctionResolver *first = new tBusFunctionResolver(primary, primaryContext);
  tBusFunctionResolver *second = nullptr;
  if (first && secondary) {
    second = new tBusFunctionResolver(secondary, secondaryContext);
    // If the second wrapper is not made, the first is deleted, so the call fails with memory full
    // and nothing is kept.
    if (!second) {
      delete first;
      first = nullptr;
    }
  }
  if (!first) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  // The wrappers go in with owned 1. They are deleted here only when attach fails.
  void *entry = reserveInterrupt(line, priority, first, second, 1, status);
  if (!entry) {
    delete second;
    delete first;
  }
  return entry;
}

void tBus::relinquishInterruptResources(void *&handle, int32_t *status) {
  if (!handle) return;
  if (interruptLineCount_ == 0) {
    // A bus without interrupt lines only gets a warning, and only when status is still clean.
    if (status && *status == 0) *status = kPalWarnNoEntries;
    return;
  }
  kbus::tManagerHeld managerHeld(busManager_);
  kbus::tHeld held(lock_);
  auto *entry = static_cast<tInterruptGroup::tISRData *>(handle);
  uint32_t index = kbus::lineIndex(entry);
  // An entry whose line index is out of range is ignored silently.
  if (index >= interruptLineCount_) return;
  interruptLines_[index]->detach(entry, status);
  handle = entry;
}

// ------------------------------------------------------------- DMA channels

namespace {

// kNoRecord marks a request line that has no channel index yet. kUnfiled is the number given to
// owner markers that are not looked up later, whereas shared-channel markers are filed under their
// channel number for _find.
constexpr uint32_t kNoRecord = 0xFFFFFFFF;
constexpr uint32_t kRequestCategory = palFourCC("dmar");
constexpr uint32_t kChannelCategory = palFourCC("dmac");
constexpr uint32_t kUnfiled = 0xFFFFFFFF;

// Resets a channel and takes it back; what that reports stays here.
void resetAndRelease(iDMAChannel *channel) {
  if (!channel) return;
  int32_t s = 0;
  channel->control(kDMAControlReset, &s);
  if (auto *c = dynamic_cast<tDMAChannel *>(channel)) {
    s = 0;
    c->_release(&s);
  }
}

// Counterpart of resetAndRelease. It acquires only tDMAChannel instances and discards the status.
void acquired(iDMAChannel *channel) {
  int32_t s = 0;
  if (auto *c = dynamic_cast<tDMAChannel *>(channel)) c->_acquire(&s);
}

}  // namespace

// Attribute indexes are 1-based: entry i takes the number at index i + 1. The arrays are
// zero-filled, so cached, combined and the owners start null.
bool tBus::makeDMARecords(int32_t *status) {
  uint32_t lines = get(kBusU32AttrDMARequestCount, 0u, nullptr);
  uint32_t channels = get(kBusU32AttrDMAChannelCount, 0u, nullptr);
  if (lines) {
    dmaRequestLines_ = static_cast<tBusDMARequestLine *>(
        paldev::allocate(busGetHeap(), sizeof(tBusDMARequestLine) * size_t(lines), kPimmZeroFill, nullptr));
    dmaShellRoom_ = static_cast<tDMAChannelShell **>(
        paldev::allocate(busGetHeap(), sizeof(tDMAChannelShell *) * size_t(lines), kPimmZeroFill, nullptr));
    if (!dmaRequestLines_ || !dmaShellRoom_) {
      palSetError(status, kPalErrMemoryFull);
      return false;
    }
    for (uint32_t i = 0; i < lines; ++i) {
      tBusDMARequestLine &line = dmaRequestLines_[i];
      line.number = get(kBusU32AttrDMARequestNumber, i + 1, nullptr);
      line.channelIndex = kNoRecord;
      line.owner = new (kRequestCategory, kUnfiled) tBusDMARequestOwner;
      if (!line.owner) {
        palSetError(status, kPalErrMemoryFull);
        return false;
      }
      // The counts grow one entry at a time, so after a partial failure releaseDMARecords walks
      // only the initialized entries. For example, if the third of 3 owners fails,
      // dmaRequestLineCount_ is 2.
      ++dmaRequestLineCount_;
    }
  }
  if (channels) {
    dmaChannels_ = static_cast<tBusDMAChannelRecord *>(
        paldev::allocate(busGetHeap(), sizeof(tBusDMAChannelRecord) * size_t(channels), kPimmZeroFill, nullptr));
    if (!dmaChannels_) {
      palSetError(status, kPalErrMemoryFull);
      return false;
    }
    for (uint32_t i = 0; i < channels; ++i) {
      tBusDMAChannelRecord &record = dmaChannels_[i];
      record.number = get(kBusU32AttrDMAChannelNumber, i + 1, nullptr);
      tBusDMAChannelOwner *owner = nullptr;
      // For a channel the flavor calls shared, an already-registered marker is reused instead of a
      // new one being filed.
      if (flavor_->isDMAChannelShared(record.number)) {
        // Every bus object of the controller shares the channel's marker.
        tBusRegisteredBaseClass *found = tBusRegisteredBaseClass::_find(kChannelCategory, record.number);
        owner = dynamic_cast<tBusDMAChannelOwner *>(found);
        if (found && !owner) tBusRegisteredBaseClass::destroy(found);
        if (!owner && !found) owner = new (kChannelCategory, record.number) tBusDMAChannelOwner;
      } else {
        owner = new (kChannelCategory, kUnfiled) tBusDMAChannelOwner;
      }
      if (!owner) {
        palSetError(status, kPalErrMemoryFull);
        return false;
      }
      record.owner = owner;
      ++dmaChannelCount_;
    }
  }
  return true;
}

void tBus::releaseDMARecords() {
  // Teardown goes in order. Combined channels come first, because relinquishDMAResources finds
  // them through combined. Then come the single reservations this bus holds, then the cached
  // channels with their line markers, and last the channel markers.
  if (!dmaRequestLines_ && !dmaChannels_ && !dmaShellRoom_) return;
  kbus::tManagerHeld managerHeld(busManager_);
  kbus::tHeld held(lock_);
  int32_t s = 0;
  for (uint32_t i = 0; i < dmaRequestLineCount_; ++i) {
    iDMAChannel *combined = dmaRequestLines_[i].combined;
    // Status is reset for each call and discarded, so one failure does not affect the rest.
    if (combined) relinquishDMAResources(combined, &(s = 0));
  }
  for (uint32_t i = 0; i < dmaRequestLineCount_; ++i) {
    tBusDMARequestLine &line = dmaRequestLines_[i];
    if (line.owner->owner == this) relinquishSingle(line);
  }
  for (uint32_t i = 0; i < dmaRequestLineCount_; ++i) {
    tBusDMARequestLine &line = dmaRequestLines_[i];
    // A cached channel outlives its reservations. It is destroyed only here, or in reserveSingle
    // when its line moves to another channel.
    if (line.cached && flavor_) flavor_->destroyDMAChannel(line.cached);
    line.cached = nullptr;
    tBusRegisteredBaseClass::destroy(line.owner);
    line.owner = nullptr;
  }
  for (uint32_t i = 0; i < dmaChannelCount_; ++i) {
    tBusDMAChannelRecord &record = dmaChannels_[i];
    // Ownership is cleared only where this bus holds the marker.
    if (record.owner->owner == this) record.owner->owner = nullptr;
    tBusRegisteredBaseClass::destroy(record.owner);
    record.owner = nullptr;
  }
  dmaRequestLineCount_ = dmaChannelCount_ = 0;
  paldev::release(dmaRequestLines_);
  paldev::release(dmaChannels_);
  paldev::release(dmaShellRoom_);
  dmaRequestLines_ = nullptr;
  dmaChannels_ = nullptr;
  dmaShellRoom_ = nullptr;
}

bool tBus::devicePresent() {
  // A bus with deviceHandle 0 always counts as present. Otherwise the device tree must still find
  // the device object.
  if (deviceHandle == 0) return true;
  iDeviceTree *tree = busManager_->getDeviceTree();
  int32_t s = 0;
  return tree && tree->retrieveDeviceObject(deviceHandle, &s) != nullptr;
}

iDMAChannel *tBus::reserveSingle(unsigned int requestLine, unsigned int channel) {
  if (dmaRequestLineCount_ == 0) return nullptr;
  tBusDMARequestLine *line = nullptr;
  for (uint32_t i = 0; i < dmaRequestLineCount_ && !line; ++i)
    if (dmaRequestLines_[i].number == requestLine) line = &dmaRequestLines_[i];
  uint32_t index = kNoRecord;
  for (uint32_t i = 0; i < dmaChannelCount_ && index == kNoRecord; ++i)
    if (dmaChannels_[i].number == channel) index = i;
  if (!line || index == kNoRecord) return nullptr;
  kbus::tManagerHeld managerHeld(busManager_);
  kbus::tHeld held(lock_);
  if (!devicePresent()) return nullptr;
  tBusDMAChannelOwner *channelOwner = dmaChannels_[index].owner;
  if (line->owner->owner || channelOwner->owner) return nullptr;
  if (line->cached && line->channelIndex != index) {
    flavor_->destroyDMAChannel(line->cached);
    line->cached = nullptr;
  }
  if (!line->cached) {
    line->cached = flavor_->createDMAChannel(requestLine, channel);
    if (!line->cached) return nullptr;
  }
  line->owner->owner = this;
  channelOwner->owner = this;
  line->channelIndex = index;
  acquired(line->cached);
  return line->cached;
}

iDMAChannel *tBus::reserveOnLine(unsigned int requestLine, unsigned int channel) {
  // For any channel, the channels are tried in record order and the first that reserves wins.
  if (channel != kBusDMAAnyChannel) return reserveSingle(requestLine, channel);
  for (uint32_t i = 0; i < dmaChannelCount_; ++i)
    if (iDMAChannel *c = reserveSingle(requestLine, dmaChannels_[i].number)) return c;
  return nullptr;
}

iDMAChannel *tBus::reserveDMAResources(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  kbus::tManagerHeld managerHeld(busManager_);
  kbus::tHeld held(lock_);
  for (uint32_t i = 0; i < dmaRequestLineCount_; ++i)
    if (iDMAChannel *c = reserveOnLine(dmaRequestLines_[i].number, kBusDMAAnyChannel)) return c;
  palSetError(status, kPalErrNotFound);
  return nullptr;
}

iDMAChannel *tBus::reserveDMAResources(unsigned int requestLine, unsigned int channel, int32_t *status) {
  // Only the pair of both wildcards takes the search-everything path.
  if (requestLine == kBusDMAAnyLine && channel == kBusDMAAnyChannel) return reserveDMAResources(status);
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  kbus::tManagerHeld managerHeld(busManager_);
  kbus::tHeld held(lock_);
  iDMAChannel *c = reserveOnLine(requestLine, channel);
  if (!c) palSetError(status, kPalErrNotFound);
  return c;
}

iDMAChannel *tBus::reserveDMAResources(unsigned int requestLine1, unsigned int channel1, unsigned int requestLine2,
                                       unsigned int channel2, unsigned int mode, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  kbus::tManagerHeld managerHeld(busManager_);
  kbus::tHeld held(lock_);
  if (!devicePresent()) {
    palSetError(status, kPalErrNotFound);
    return nullptr;
  }
  // The inner calls get no status, so their failures decide nothing here; the outcome is set
  // below.
  iDMAChannel *first = reserveDMAResources(requestLine1, channel1, nullptr);
  iDMAChannel *second = reserveDMAResources(requestLine2, channel2, nullptr);
  if (first && second) {
    if (iDMAChannel *combined = flavor_->createDMAChannel(first, second)) {
      for (uint32_t i = 0; i < dmaRequestLineCount_; ++i) {
        tBusDMARequestLine &line = dmaRequestLines_[i];
        // Every line whose cached channel is a member points at the combined channel, so
        // relinquishing the combined channel finds both members.
        if (line.cached == first || line.cached == second) line.combined = combined;
      }
      return combined;
    }
    // When the flavor cannot combine the two, the second is given back and the first is handled as
    // a single channel.
    relinquishDMAResources(second, nullptr);
  }
  iDMAChannel *one = first ? first : second;
  // With kBusDMAPairAcceptOne, one reserved channel is returned with kPalWarnOneOfPair if status
  // is clean. Otherwise it is given back and kPalErrNotFound is set.
  if (one && mode == kBusDMAPairAcceptOne) {
    if (*status == 0) *status = kPalWarnOneOfPair;
    return one;
  }
  if (one) relinquishDMAResources(one, nullptr);
  palSetError(status, kPalErrNotFound);
  return nullptr;
}

// The channel is reset and released but stays cached for the line. kNoRecord fails the index
// check, so no channel marker is touched.
void tBus::relinquishSingle(tBusDMARequestLine &line) {
  resetAndRelease(line.cached);
  if (line.owner && line.owner->owner == this) line.owner->owner = nullptr;
  if (line.channelIndex < dmaChannelCount_) {
    tBusDMAChannelOwner *owner = dmaChannels_[line.channelIndex].owner;
    if (owner && owner->owner == this) owner->owner = nullptr;
  }
}

void tBus::relinquishDMAResources(iDMAChannel *&channel, int32_t *status) {
  if (!channel) return;
  if (dmaRequestLineCount_ == 0) {
    if (status && *status == 0) *status = kPalWarnNoEntries;
    return;
  }
  kbus::tManagerHeld managerHeld(busManager_);
  kbus::tHeld held(lock_);
  tBusDMARequestLine *line = nullptr;
  for (uint32_t i = 0; i < dmaRequestLineCount_ && !line; ++i) {
    tBusDMARequestLine &l = dmaRequestLines_[i];
    // A line matches either as a member of the combined channel being returned, or as an
    // uncombined cached channel that this bus owns.
    if (l.combined == channel || (l.cached == channel && !l.combined && l.owner->owner == this)) line = &l;
  }
  // Channels of other bus objects, channels not handed out, and the members
  // of a combined channel (which goes back whole) are not taken here.
  if (!line) return palSetError(status, kPalErrTokenUnknown);
  if (line->combined == channel) {
    iDMAChannel *combined = channel;
    // The combined channel is reset and released once. Each member line is then cleared and its
    // own channel released.
    resetAndRelease(combined);
    bool member = false;
    for (uint32_t i = 0; i < dmaRequestLineCount_; ++i) {
      tBusDMARequestLine &l = dmaRequestLines_[i];
      if (l.combined != combined) continue;
      l.combined = nullptr;
      relinquishSingle(l);
      member = member || l.cached == combined;
    }
    // A flavor may answer a pair with one of its members: that one stays
    // cached for its line and is not destroyed here.
    if (!member) flavor_->destroyDMAChannel(combined);
  } else {
    relinquishSingle(*line);
  }
  channel = nullptr;
}

uint32_t tBus::reserveDMAResourcesFromUser(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  // A failed reservation gives registerChannel a null channel, and registerChannel then answers 0
  // with the reservation's status kept.
  return kbus::registerChannel(busManager_, this, holder_, reserveDMAResources(status), status);
}

uint32_t tBus::reserveDMAResourcesFromUser(unsigned int requestLine, unsigned int channel, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  return kbus::registerChannel(busManager_, this, holder_, reserveDMAResources(requestLine, channel, status), status);
}

uint32_t tBus::reserveDMAResourcesFromUser(unsigned int requestLine1, unsigned int channel1, unsigned int requestLine2,
                                           unsigned int channel2, unsigned int mode, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  return kbus::registerChannel(busManager_, this, holder_,
                               reserveDMAResources(requestLine1, channel1, requestLine2, channel2, mode, status),
                               status);
}

void tBus::relinquishDMAResourcesFromUser(unsigned int token, int32_t *status) {
  // If unregistration yields null, relinquishDMAResources returns at its null check.
  iDMAChannel *channel = busManager_->unregisterDMAChannel(holder_, token, status);
  relinquishDMAResources(channel, status);
}

uint32_t kbus::registerChannel(tBusManager *m, tBus *bus, tBusShell *holder, iDMAChannel *channel, int32_t *status) {
  if (!channel) return 0;
  uint32_t token = 0;
  if (holdForProcess(m, holder, status)) token = m->registerDMAChannel(holder, channel, status);
  // The reservation is given back when the hold or the registration fails, when the token is 0, or
  // when it equals 0xCFFFFFFF, so a failed call leaves nothing reserved.
  if (palIsError(*status) || token == 0 || token == 0xCFFFFFFF) {
    bus->relinquishDMAResources(channel, nullptr);
    return 0;
  }
  return token;
}

// ------------------------------------------------------ per-process holding

bool kbus::holdForProcess(tBusManager *m, tBusShell *holder, int32_t *status) {
  tManagerHeld held(m);
  int32_t s = 0;
  tBusManager::tBusProcessData *d = m->_retrieveProcessData(holder, &s, 0);
  // A record that already has users means the process holds the object, and nothing more is done.
  if (d && d->users) return true;
  // The record of what the process holds keeps the bus object alive until
  // the process lets go of it or ends.
  m->registerBusObject(0xFFFFFFFF, holder, status);
  if (palIsError(*status)) return false;
  // The reference count grows only after the registration succeeds.
  ++holder->referenceCount;
  return true;
}
