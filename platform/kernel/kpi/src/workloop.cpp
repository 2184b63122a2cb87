// Work loops and interrupt event sources.
#include "qv/platform/kernel/kpi/IOWorkLoop.h"

#include "internal.h"

// The metaclass records tie each class to its superclass, so OSDynamicCast(IOInterruptEventSource,
// ...) in the interrupt loops below matches both interrupt source classes but no plain
// IOEventSource.
OSDefineMetaClassAndStructors(IOEventSource, OSObject)
OSDefineMetaClassAndStructors(IOWorkLoop, OSObject)
OSDefineMetaClassAndStructors(IOInterruptEventSource, IOEventSource)
OSDefineMetaClassAndStructors(IOFilterInterruptEventSource, IOInterruptEventSource)

// ------------------------------------------------------------- event source

bool IOEventSource::init(OSObject *owner, Action action) {
  // A source starts enabled, so a work loop polls it as soon as it is added; owner_ and action_
  // are handed back unchanged when checkForWork runs the action.
  if (!OSObject::init()) return false;
  owner_ = owner;
  action_ = action;
  enabled_ = true;
  return true;
}
void IOEventSource::enable() {
  // The flag is set before the signal, so the woken loop thread polls this source for anything
  // that built up while it was off.
  enabled_ = true;
  signalWorkAvailable();
}
// Disabling sends no signal: the loop thread just skips this source's checkForWork on later
// passes.
void IOEventSource::disable() { enabled_ = false; }
void IOEventSource::signalWorkAvailable() {
  // A source not yet in a loop has nobody to wake, so the signal is dropped; addEventSource
  // signals the loop when the source joins.
  if (IOWorkLoop *wl = workLoop_) wl->signalWork();
}

// ---------------------------------------------------------------- work loop

IOWorkLoop *IOWorkLoop::workLoop() {
  // The gate (recursive) is held around every polling pass and gated call; workLock_ guards
  // workToDo_, stopping_, stopped_ and the sleep/wakeup handshake; the thread starts last so it
  // finds both ready.
  auto *wl = new IOWorkLoop;
  wl->gate_ = IORecursiveLockAlloc();
  wl->workLock_ = IOLockAlloc();
  wl->sources_ = OSArray::withCapacity(2);
  // The owner's last release stops the thread and waits for it.
  if (!wl->gate_ || !wl->workLock_ || kernel_thread_start(threadMain, wl, &wl->thread_) != KERN_SUCCESS) {
    // With no thread, free() must skip its stop handshake, which would otherwise wait for a thread
    // that never ran.
    wl->thread_ = nullptr;
    wl->release();
    return nullptr;
  }
  return wl;
}

void IOWorkLoop::threadMain(void *self, wait_result_t) {
  auto *wl = static_cast<IOWorkLoop *>(self);
  IOLockLock(wl->workLock_);
  while (!wl->stopping_) {
    // workToDo_ is rechecked after each wakeup under the same lock that signalWork takes, so a
    // signal sent during a pass is never lost.
    if (!wl->workToDo_) {
      IOLockSleep(wl->workLock_, wl, THREAD_UNINT);
      continue;
    }
    // Clearing the flag before dropping the lock means any signal during the coming pass sets it
    // again and forces one more pass.
    wl->workToDo_ = false;
    IOLockUnlock(wl->workLock_);
    bool more;
    do {  // a source that did work may have more
      more = false;
      // The gate is taken per pass, so runAction and closeGate callers never see a pass half done;
      // being recursive, an action may call runAction on this loop from the loop thread.
      IORecursiveLockLock(wl->gate_);
      for (unsigned i = 0; i < wl->sources_->getCount(); ++i) {
        auto *s = static_cast<IOEventSource *>(wl->sources_->getObject(i));
        if (s->enabled_ && s->checkForWork()) more = true;
      }
      IORecursiveLockUnlock(wl->gate_);
    } while (more);
    // The lock is retaken before stopping_ and workToDo_ are read again.
    IOLockLock(wl->workLock_);
  }
  // stopped_ is set and woken under workLock_, so free() sleeping on &stopped_ cannot miss it.
  wl->stopped_ = true;
  IOLockWakeup(wl->workLock_, &wl->stopped_, false);
  IOLockUnlock(wl->workLock_);
}

void IOWorkLoop::signalWork() {
  IOLockLock(workLock_);
  workToDo_ = true;
  IOLockWakeup(workLock_, this, true);
  IOLockUnlock(workLock_);
}

IOReturn IOWorkLoop::addEventSource(IOEventSource *source) {
  // A source already bound to any loop, this one included, is refused, so it is in sources_ at
  // most once.
  if (!source || source->workLoop_) return kIOReturnBadArgument;
  IORecursiveLockLock(gate_);
  sources_->setObject(source);
  source->workLoop_ = this;
  IORecursiveLockUnlock(gate_);
  // Signalled after the add so work pending on the new source is polled at once.
  signalWork();
  return kIOReturnSuccess;
}

IOReturn IOWorkLoop::removeEventSource(IOEventSource *source) {
  // Returns kIOReturnBadArgument when the source is not in the list. Holding the gate makes
  // removal wait for a running pass.
  IOReturn r = kIOReturnBadArgument;
  IORecursiveLockLock(gate_);
  for (unsigned i = 0; i < sources_->getCount(); ++i) {
    if (sources_->getObject(i) == source) {
      source->workLoop_ = nullptr;
      sources_->removeObject(i);
      r = kIOReturnSuccess;
      break;
    }
  }
  IORecursiveLockUnlock(gate_);
  return r;
}

IOReturn IOWorkLoop::runAction(GateAction action, OSObject *target, void *a0, void *a1, void *a2, void *a3) {
  // The action runs on the caller's thread under the gate, serialised with polling passes and
  // other gated calls; its result is returned unchanged.
  if (!action) return kIOReturnBadArgument;
  IORecursiveLockLock(gate_);
  IOReturn r = action(target, a0, a1, a2, a3);
  IORecursiveLockUnlock(gate_);
  return r;
}

void IOWorkLoop::disableAllInterrupts() {
  IORecursiveLockLock(gate_);
  for (unsigned i = 0; i < sources_->getCount(); ++i)
    if (auto *s = OSDynamicCast(IOInterruptEventSource, sources_->getObject(i))) s->disable();
  IORecursiveLockUnlock(gate_);
}

void IOWorkLoop::enableAllInterrupts() {
  IORecursiveLockLock(gate_);
  for (unsigned i = 0; i < sources_->getCount(); ++i)
    if (auto *s = OSDynamicCast(IOInterruptEventSource, sources_->getObject(i))) s->enable();
  IORecursiveLockUnlock(gate_);
}

// closeGate and openGate must pair on one thread; while closed, the loop's next pass waits.
void IOWorkLoop::closeGate() { IORecursiveLockLock(gate_); }
void IOWorkLoop::openGate() { IORecursiveLockUnlock(gate_); }

// The owner's last release: stop the thread (unless it is the caller) and
// free the sources' links.
void IOWorkLoop::free() {
  if (thread_ && workLock_) {
    IOLockLock(workLock_);
    stopping_ = true;
    IOLockWakeup(workLock_, this, false);
    while (!stopped_ && !onThread()) IOLockSleep(workLock_, &stopped_, THREAD_UNINT);
    IOLockUnlock(workLock_);
    thread_deallocate(thread_);
    thread_ = nullptr;
  }
  if (sources_) {
    for (unsigned i = 0; i < sources_->getCount(); ++i)
      static_cast<IOEventSource *>(sources_->getObject(i))->workLoop_ = nullptr;
    sources_->release();
    sources_ = nullptr;
  }
  // The locks go last, once the thread no longer uses them.
  if (gate_) IORecursiveLockFree(gate_);
  if (workLock_) IOLockFree(workLock_);
  gate_ = nullptr;
  workLock_ = nullptr;
  OSObject::free();
}

// ------------------------------------------------------- interrupt sources

IOInterruptEventSource *IOInterruptEventSource::interruptEventSource(OSObject *owner, Action action,
                                                                     IOService *provider, int intIndex) {
  auto *s = new IOInterruptEventSource;
  // The interrupt action is stored as the base Action type; checkForWork casts it back before
  // calling it with the count.
  s->IOEventSource::init(owner, reinterpret_cast<IOEventSource::Action>(action));
  s->provider_ = provider;
  s->intIndex_ = intIndex;
  // Needs provider_ and intIndex_ set first, since registration uses them.
  s->hookProvider();
  return s;
}

// A nub with interrupts delivers to the source; others leave delivery to
// whoever calls interruptOccurred.
void IOInterruptEventSource::hookProvider() {
  // hooked_ is set only when registration succeeds; enable, disable and free touch the provider
  // only then.
  if (provider_ && provider_->registerInterrupt(intIndex_, this, deliver, nullptr) == kIOReturnSuccess) {
    hooked_ = true;
    provider_->enableInterrupt(intIndex_);
  }
}

void IOInterruptEventSource::deliver(OSObject *target, void *refCon, IOService *nub, int source) {
  // target is the source that hookProvider registered.
  static_cast<IOInterruptEventSource *>(target)->interruptOccurred(refCon, nub, source);
}

void IOInterruptEventSource::enable() {
  IOEventSource::enable();
  if (hooked_) provider_->enableInterrupt(intIndex_);
}

void IOInterruptEventSource::disable() {
  IOEventSource::disable();
  if (hooked_) provider_->disableInterrupt(intIndex_);
}

void IOInterruptEventSource::free() {
  // Unregistered before the base free, so the provider stops delivering to this source.
  if (hooked_) provider_->unregisterInterrupt(intIndex_);
  hooked_ = false;
  IOEventSource::free();
}

void IOInterruptEventSource::interruptOccurred(void *, IOService *, int) {
  kpi::interruptClaimed();  // work taken on: the line was this device's
  // One count per interrupt; this side only increments, the loop thread consumes in checkForWork.
  __atomic_add_fetch(&produced_, 1, __ATOMIC_SEQ_CST);
  signalWorkAvailable();
}

bool IOInterruptEventSource::checkForWork() {
  uint32_t produced = __atomic_load_n(&produced_, __ATOMIC_SEQ_CST);
  // Unsigned subtraction survives wraparound: produced 2 after wrapping with consumed 0xFFFFFFFF
  // gives 3.
  int count = int(produced - consumed_);
  if (count <= 0 || !action_) return false;
  // Advancing to the snapshot leaves interrupts that arrive during the action for the next pass.
  consumed_ = produced;
  reinterpret_cast<Action>(action_)(owner_, this, count);
  return true;
}

IOFilterInterruptEventSource *IOFilterInterruptEventSource::filterInterruptEventSource(
    OSObject *owner, Action action, Filter filter, IOService *provider, int intIndex) {
  if (!filter) return nullptr;
  auto *s = new IOFilterInterruptEventSource;
  s->IOEventSource::init(owner, reinterpret_cast<IOEventSource::Action>(action));
  s->provider_ = provider;
  s->intIndex_ = intIndex;
  s->filter_ = filter;
  s->hookProvider();
  return s;
}

void IOFilterInterruptEventSource::interruptOccurred(void *, IOService *, int) {
  // A disabled filter source drops the interrupt: no filter call, no count, no claim.
  if (!enabled_) return;
  // Interrupt level: nothing may sleep here.
  int was = ml_set_interrupts_enabled(0);
  // Only a filter returning true leads to the base path, which claims the line and counts the
  // interrupt.
  bool claimed = filter_(owner_, this);
  ml_set_interrupts_enabled(was);
  if (claimed) signalInterrupt();
}

void IOFilterInterruptEventSource::signalInterrupt() { IOInterruptEventSource::interruptOccurred(nullptr, nullptr, 0); }
