// Resource reservation of kernel bus objects: windows, interrupt service
// routines and DMA channels, and the user entries that keep windows and DMA
// channels under per-process tokens.
#include "busObjectPrivK.h"
#include "palDevMem.h"

// ------------------------------------------------------------------ windows

unsigned long *tBus::reserveWindowResources(tBusWindowType type, unsigned int window, unsigned long offset,
                                            unsigned long length, int32_t *status) {
  return _reserveWindowResources(1, 1, type, window, offset, length, status);
}

unsigned long *tBus::_reserveWindowResources(unsigned int p1, unsigned int p2, tBusWindowType type, unsigned int window,
                                             unsigned long offset, unsigned long length, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (palIsError(*status)) return nullptr;
  auto *reservation = static_cast<tBusWindowReservation *>(
      paldev::allocate(busGetHeap(), sizeof(tBusWindowReservation), 0x04, nullptr));
  if (!reservation) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  kbus::tManagerHeld held(busManager_);
  uint32_t raw = uint32_t(type);
  unsigned long *mapping = kbus::mapWindow(flavor_, p1, (raw & 0x80000000u) ? 0 : p2, tBusWindowType(raw & 0x3FFFFFFFu),
                                           window, offset, length, status);
  if (!mapping) {
    paldev::release(reservation);
    return nullptr;
  }
  reservation->address = kbus::mappedAddress(mapping);
  reservation->self = reservation;
  reservation->mapping = mapping;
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
  if (!*link || reservation->self != reservation) return palSetError(status, kPalErrNullOrUnregistered);
  *link = reservation->next;
  // The mapping goes whatever the caller's status holds.
  int32_t s = 0;
  kbus::unmapWindow(flavor_, reservation->mapping, &s);
  palMergeStatus(status, s);
  reservation->self = nullptr;
  paldev::release(reservation);
  window = nullptr;
}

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

void tBus::reserveWindowResourcesFromUser(unsigned int p1, unsigned int p2, tBusWindowType type, unsigned int window,
                                          unsigned long offset, unsigned long length, unsigned long &address,
                                          unsigned int &token, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  address = 0;
  token = 0;
  if (palIsError(*status)) return;
  if (!kbus::holdForProcess(busManager_, holder_, status)) return;
  unsigned long *reservation = _reserveWindowResources(p1, p2, type, window, offset, length, status);
  if (!reservation) return;
  uint32_t t = busManager_->registerMappedWindow(holder_, reservation, status);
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
  if (token == 0) return;
  int32_t s = 0;
  kbus::tManagerHeld held(busManager_);
  unsigned long *reservation = busManager_->retrieveProcessMappedWindow(holder_, token, &s);
  if (reservation) {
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
    palSetError(status, kPalErrNotRepresentable);
    return nullptr;
  }
  if (line == 0 || line > interruptLineCount_) {
    palSetError(status, kPalErrBusContext);
    return nullptr;
  }
  kbus::tManagerHeld managerHeld(busManager_);
  kbus::tHeld held(lock_);
  return interruptLines_[line - 1]->attach(priority, line - 1, primary, secondary, owned, status);
}

void *tBus::reserveInterruptResources(unsigned int priority, unsigned int line, iBusInterruptResolver &primary,
                                      int32_t *status) {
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
  if (!primary || !primaryContext) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  if (secondary && !secondaryContext) {
    palSetError(status, kPalErrVersionMalformed);
    return nullptr;
  }
  tBusFunctionResolver *first = new tBusFunctionResolver(primary, primaryContext);
  tBusFunctionResolver *second = nullptr;
  if (first && secondary) {
    second = new tBusFunctionResolver(secondary, secondaryContext);
    if (!second) {
      delete first;
      first = nullptr;
    }
  }
  if (!first) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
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
    if (status && *status == 0) *status = kPalWarnNoLines;
    return;
  }
  kbus::tManagerHeld managerHeld(busManager_);
  kbus::tHeld held(lock_);
  auto *entry = static_cast<tInterruptGroup::tISRData *>(handle);
  uint32_t index = kbus::lineIndex(entry);
  if (index >= interruptLineCount_) return;
  interruptLines_[index]->detach(entry, status);
  handle = entry;
}

// ------------------------------------------------------------- DMA channels

// A bus has no DMA request lines until DMA channels exist: every reservation
// finds no channel (-50101) and a relinquishment finds no line (+50102).
iDMAChannel *tBus::reserveDMAResources(int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  palSetError(status, kPalErrNotRepresentable);
  return nullptr;
}

iDMAChannel *tBus::reserveDMAResources(unsigned int, unsigned int, int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  palSetError(status, kPalErrNotRepresentable);
  return nullptr;
}

iDMAChannel *tBus::reserveDMAResources(unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                                       int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  palSetError(status, kPalErrNotRepresentable);
  return nullptr;
}

void tBus::relinquishDMAResources(iDMAChannel *&channel, int32_t *status) {
  if (!channel) return;
  if (dmaRequestLineCount_ == 0 && status && *status == 0) *status = kPalWarnNoLines;
}

uint32_t tBus::reserveDMAResourcesFromUser(int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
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
  iDMAChannel *channel = busManager_->unregisterDMAChannel(holder_, token, status);
  relinquishDMAResources(channel, status);
}

uint32_t kbus::registerChannel(tBusManager *m, tBus *bus, tBusShell *holder, iDMAChannel *channel, int32_t *status) {
  if (!channel) return 0;
  uint32_t token = 0;
  if (holdForProcess(m, holder, status)) token = m->registerDMAChannel(holder, channel, status);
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
  if (d && d->users) return true;
  // The record of what the process holds keeps the bus object alive until
  // the process lets go of it or ends.
  m->registerBusObject(0xFFFFFFFF, holder, status);
  if (palIsError(*status)) return false;
  ++holder->referenceCount;
  return true;
}
