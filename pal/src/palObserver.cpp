// The observer manager, device-event mementos, visitors and groups (both
// builds).
#include "qv/pal/palObserver.h"

#include <string.h>

#include <vector>

#include "palDevMem.h"
#include "qv/pal/palThread.h"

// Logs at warning level under the device log module, with a prefix that carries the source line of
// the call site through PAL_STR(__LINE__).
#define OBS_LOG(...) \
  _palLogEvent(paldev::kLogModule, "./source/bus/observer:" PAL_STR(__LINE__) " - ", kPalLogWarning, "", __VA_ARGS__)

namespace nQVPAL170 {
namespace nObserverManager {

iMemento::~iMemento() = default;
iObjectGroup::~iObjectGroup() = default;

// Stores only the allocation flags; the status argument is ignored.
tObserverManager::tObserverManager(uint32_t allocationFlags, int32_t *) : flags_(allocationFlags) {}

// Frees the list nodes but not the groups they point to, so a group still inserted at destruction
// is not deleted here; unregisterDeviceEvents deletes the groups it removes.
tObserverManager::~tObserverManager() {
  while (first_) {
    tNode *n = first_;
    first_ = n->next;
    delete n;
  }
}

// Does nothing when status already holds an error or no group has the key; otherwise the group
// receives the memento and the same status.
void tObserverManager::notifyGroup(uint32_t key, iMemento *memento, int32_t *status) {
  if (status && palIsError(*status)) return;
  if (iObjectGroup *g = getGroup(key, status)) g->notify(memento, status);
}

void tObserverManager::insertGroup(uint32_t key, iObjectGroup *group, int32_t *status) {
  if (status && palIsError(*status)) return;
  // Keys are unique: inserting a key that is already present fails with kPalErrOutOfRange and
  // leaves the existing group in place.
  if (getGroup(key, status)) return palSetError(status, kPalErrOutOfRange);
  auto *n = new (std::nothrow) tNode{nullptr, key, group};
  if (!n) return palSetError(status, kPalErrMemoryFull);
  // Walking to the tail keeps groups in insertion order, at a cost linear in the number of groups.
  tNode **at = &first_;
  while (*at) at = &(*at)->next;
  *at = n;
  ++count_;
}

// Unlinks the first node with the key and hands its group to the caller, who then owns it. It runs
// even when status already holds an error. An unknown key sets kPalErrOutOfRange and returns null.
iObjectGroup *tObserverManager::removeGroup(uint32_t key, int32_t *status) {
  for (tNode **at = &first_; *at; at = &(*at)->next) {
    if ((*at)->key != key) continue;
    tNode *n = *at;
    *at = n->next;
    iObjectGroup *g = n->group;
    delete n;
    --count_;
    return g;
  }
  palSetError(status, kPalErrOutOfRange);
  return nullptr;
}

uint32_t tObserverManager::isValidGroupKey(uint32_t key, int32_t *status) { return getGroup(key, status) != nullptr; }

// A linear search from the head. Status is ignored, so callers such as groupOf may pass null.
iObjectGroup *tObserverManager::getGroup(uint32_t key, int32_t *) {
  for (tNode *n = first_; n; n = n->next)
    if (n->key == key) return n->group;
  return nullptr;
}

}  // namespace nObserverManager

namespace nDeviceEvents {

iObserverDeviceRemoved::~iObserverDeviceRemoved() = default;
iObserverDeviceInserted::~iObserverDeviceInserted() = default;
iObserverDeviceStarted::~iObserverDeviceStarted() = default;
iObserverConfirmDeviceStop::~iObserverConfirmDeviceStop() = default;
iObserverDeviceStopped::~iObserverDeviceStopped() = default;
iObserverCancelDeviceStop::~iObserverCancelDeviceStop() = default;
iObserverConfirmPowerSuspend::~iObserverConfirmPowerSuspend() = default;
iObserverPowerSuspend::~iObserverPowerSuspend() = default;
iObserverCancelPowerSuspend::~iObserverCancelPowerSuspend() = default;
iObserverPowerRestore::~iObserverPowerRestore() = default;
iObserverDeviceAttributeChanged::~iObserverDeviceAttributeChanged() = default;

tDeviceObserverMemento::~tDeviceObserverMemento() = default;

// Lays out four 32-bit words: the event type, the device's handle or kDevNoHandle when there is no
// device, and two words that putOwn fills for the subclass. Only getSerializedSize bytes of them
// are copied out.
void tDeviceObserverMemento::serialize(uint8_t *buffer, uint32_t size, int32_t *status) {
  if (status && palIsError(*status)) return;
  if (!buffer) return palSetError(status, kPalErrNullOrUnregistered);
  // A buffer shorter than getSerializedSize fails with kPalErrValueRange before anything is
  // written.
  if (size < getSerializedSize()) return palSetError(status, kPalErrValueRange);
  uint32_t w[4] = {type, device ? device->get(kDevU32AttrHandle, nullptr) : kDevNoHandle, 0, 0};
  putOwn(w + 2);
  memcpy(buffer, w, getSerializedSize());
}

void tDeviceObserverMemento::reconstruct(uint8_t *buffer, uint32_t size, int32_t *status) {
  if (status && palIsError(*status)) return;
  if (!buffer) return palSetError(status, kPalErrNullOrUnregistered);
  if (size < getSerializedSize()) return palSetError(status, kPalErrValueRange);
  uint32_t w[4] = {};
  memcpy(w, buffer, getSerializedSize());
  type = w[0];
  // paldev::deviceOfHandle turns the stored handle back into a device pointer.
  device = paldev::deviceOfHandle(w[1]);
  // A null device is an error only when keepsNullDevice returns false. Even then the type is
  // already set and getOwn still runs.
  if (!device && !keepsNullDevice()) palSetError(status, kPalErrNotFound);
  getOwn(w + 2);
}

// Reads the memento as a tDeviceObserverMemento. The result is null until visitEachMember has
// stored a memento.
iDevice *iDeviceObserverVisitor::eventDevice() const {
  return memento ? static_cast<tDeviceObserverMemento *>(memento)->device : nullptr;
}

// visitEachMember calls this while choosing members, before any observer runs.
uint32_t iDeviceObserverVisitor::matches(tWrapper *wrapper) {
  return paldev::matchesDevicePattern(wrapper->spec, eventDevice());
}

// Stops at an earlier error, applies the attribute filter, then hands the specification to
// paldev::deliver.
void iDeviceObserverVisitor::visit(tWrapper *wrapper, int32_t *status) {
  if (status && palIsError(*status)) return;
  const tDevObserverSpecification *spec = wrapper->spec;
  // Attribute changes: the key and kind must match too. The kernel's groups
  // hold every registration of a kind, so this keeps a change from reaching
  // observers of other keys; the user side files only the specification a
  // notification names, which passes it.
  if (visitorType == palFourCC("????")) {
    auto *m = static_cast<tObserverDeviceAttributeChangedMemento *>(memento);
    // A mismatch of the attribute key, or of the event kind against subSelector, returns without
    // touching status.
    if (m->attributeKey != spec->attributeKey || m->attributeEventType != spec->subSelector) return;
  }
  paldev::deliver(this, spec, status);
}

// Type is fixed for each instantiation, so only one branch of the switch applies. The
// specification's observer pointer is cast to that event's interface, and a null observer is
// skipped.
template <uint32_t Type>
void tDeviceEventVisitor<Type>::_notifyObserver(const tDevObserverSpecification *spec, int32_t *status) {
  iDevice *d = eventDevice();
  void *o = spec->observer;
  if (!o) return;
  switch (Type) {
    case kDeviceRemoved:
      static_cast<iObserverDeviceRemoved *>(o)->notify(d, status);
      break;
    case kDeviceInserted:
      static_cast<iObserverDeviceInserted *>(o)->notify(d, status);
      break;
    case kDeviceStarted:
      // addObserver files inserted observers in the started group too, so a started event reaches
      // them through their inserted interface. Only a started observer's false return clears
      // allowed.
      if (spec->type == kDeviceInserted) {
        static_cast<iObserverDeviceInserted *>(o)->notify(d, status);
      } else if (!static_cast<iObserverDeviceStarted *>(o)->notify(d, status)) {
        static_cast<tDeviceStartedMemento *>(memento)->allowed = 0;
      }
      break;
    case kConfirmDeviceStop:
      // Any observer returning false clears allowed on the shared memento. Later observers are
      // still called, and a later true does not set it back.
      if (!static_cast<iObserverConfirmDeviceStop *>(o)->notify(d, status))
        static_cast<tDeviceConfirmStopMemento *>(memento)->allowed = 0;
      break;
    case kDeviceStopped:
      static_cast<iObserverDeviceStopped *>(o)->notify(d, status);
      break;
    case kDeviceCancelStop:
      static_cast<iObserverCancelDeviceStop *>(o)->notify(d, status);
      break;
    case kConfirmPowerSuspend: {
      auto *m = static_cast<tDevicePowerConfirmSuspendMemento *>(memento);
      if (!static_cast<iObserverConfirmPowerSuspend *>(o)->notify(d, m->powerState, status)) m->vetoSuspend();
      break;
    }
    case kPowerSuspend:
      static_cast<iObserverPowerSuspend *>(o)->notify(d, static_cast<tDevicePowerSuspendMemento *>(memento)->powerState,
                                                      status);
      break;
    case kPowerCancelSuspend:
      static_cast<iObserverCancelPowerSuspend *>(o)->notify(d, status);
      break;
    case kPowerRestored:
      static_cast<iObserverPowerRestore *>(o)->notify(d, status);
      break;
    // Covers the attribute-changed instantiation, which also passes the specification's context.
    default:
      static_cast<iObserverDeviceAttributeChanged *>(o)->notify(d, spec->context, status);
      break;
  }
}
// The template body exists only in this file, so each event type used elsewhere needs its
// instantiation listed here.
template class tDeviceEventVisitor<kDeviceRemoved>;
template class tDeviceEventVisitor<kDeviceInserted>;
template class tDeviceEventVisitor<kDeviceStarted>;
template class tDeviceEventVisitor<kConfirmDeviceStop>;
template class tDeviceEventVisitor<kDeviceStopped>;
template class tDeviceEventVisitor<kDeviceCancelStop>;
template class tDeviceEventVisitor<kConfirmPowerSuspend>;
template class tDeviceEventVisitor<kPowerSuspend>;
template class tDeviceEventVisitor<kPowerCancelSuspend>;
template class tDeviceEventVisitor<kPowerRestored>;
template class tDeviceEventVisitor<palFourCC("????")>;

namespace {

// allocateAndInsert copies 48 bytes of an attribute-change specification and 32 bytes of any
// other.
size_t specSize(uint32_t type) { return type >= kAttributeChangedFirst && type <= kAttributeChangedLast ? 48 : 32; }

// The attribute key, sub-selector and context are compared only for the longer form. Two 32-byte
// specifications that differ only there therefore compare equal.
bool equalSpecs(const tDevObserverSpecification &a, const tDevObserverSpecification &b) {
  if (a.type != b.type || a.fromKernel != b.fromKernel || a.process != b.process || a.pattern != b.pattern ||
      a.observer != b.observer)
    return false;
  if (specSize(a.type) == 32) return true;
  return a.attributeKey == b.attributeKey && a.subSelector == b.subSelector && a.context == b.context;
}

// Frees a chain such as the one removeObserver builds, following child links recursively.
void freeWrapper(tWrapper *w) {
  if (!w) return;
  freeWrapper(w->child);
  delete w->spec;
  delete w;
}

// The member lists of the deliveries running on this thread, innermost
// last (a kernel observer may raise another event from its callback). Each
// holds a use of every wrapper it lists until it ends.
constexpr uint32_t kNesting = 16;
// A delivery nested deeper than kNesting is not recorded, but the depth still counts it.
thread_local const std::vector<tWrapper *> *tDelivering[kNesting];
thread_local uint32_t tDeliveringDepth = 0;

// Counts how often w appears in the member lists of this thread's active deliveries. Each
// appearance is one reference this thread holds, and destroyWrapper must not wait for it.
uint32_t deliveringHere(const tWrapper *w) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < tDeliveringDepth && i < kNesting; ++i)
    for (const tWrapper *m : *tDelivering[i]) n += m == w;
  return n;
}

}  // namespace

// Expects lock_ held on entry. Matching members are snapshotted and pinned with a reference under
// the lock. The lock is dropped while observers run, so they can register, remove or raise events,
// and it is retaken before the references are dropped.
void tObserverGroup::visitEachMember(nObserverManager::iObjectVisitor<tWrapper *> *visitor, iMemento *memento,
                                     int32_t *status) {
  visitor->memento = memento;
  std::vector<tWrapper *> members;
  try {
    for (tNode *n = head_.next; n != &head_; n = n->next)
      if (visitor->matches(n->object)) members.push_back(n->object);
  } catch (...) {
    return palSetError(status, kPalErrMemoryFull);
  }
  // These references keep a wrapper alive while another thread removes it mid-delivery.
  for (tWrapper *w : members) ++w->refCount;
  int32_t ls = 0;
  if (lock_) lock_->release(&ls);
  if (tDeliveringDepth < kNesting) tDelivering[tDeliveringDepth] = &members;
  ++tDeliveringDepth;
  for (tWrapper *w : members) {
    if (w->orphaned) continue;  // removed by an earlier observer of this delivery
    // A fresh status for each visit stops one observer's error from skipping the rest. Each result
    // is merged into the caller's status.
    int32_t local = 0;
    visitor->visit(w, &local);
    palMergeStatus(status, local);
  }
  --tDeliveringDepth;
  if (lock_) lock_->acquire(iSync::kTimeoutInfinite, &ls);
  for (tWrapper *w : members)
    if (uint32_t(w->refCount--) == 1 && w->orphaned) {
      delete w->spec;
      delete w;
    }
  // Setting the event wakes destroyWrapper, which polls for reference counts to fall.
  if (event_) event_->set(iSync::kAttributeEventState, 1, &ls);
}

// Stores a copy of the specification, so the caller's may go away. The wrapper stays in the group
// until removeSpecification returns it.
tWrapper *tObserverGroup::allocateAndInsert(const tDevObserverSpecification *spec, int32_t *status) {
  if ((status && palIsError(*status)) || !spec) return nullptr;
  auto *w = new (std::nothrow) tWrapper();
  auto *copy = new (std::nothrow) tDevObserverSpecification();
  auto *node = new (std::nothrow) tNode();
  if (!w || !copy || !node) {
    delete w, delete copy, delete node;
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  memcpy(copy, spec, specSize(spec->type));
  w->spec = copy;
  node->object = w;
  tNode *before = &head_;  // insert before this node (the head: last)
  // Kernel specifications go before the first user one, and each side keeps registration order.
  // For example, K1 U1 U2 plus K2 gives K1 K2 U1 U2.
  if (spec->fromKernel) {
    for (tNode *n = head_.next; n != &head_; n = n->next)
      if (!n->object->spec->fromKernel) {
        before = n;
        break;
      }
  }
  node->next = before;
  node->prev = before->prev;
  before->prev->next = node;
  before->prev = node;
  ++count_;
  return w;
}

// Newest first: a process's clean-up removes its observers newest
// first, so each is found at once and the clean-up stays linear.
tObserverGroup::tNode *tObserverGroup::_findObject(const tDevObserverSpecification *spec, int32_t *) {
  // When equal specifications are registered more than once, the most recent one is found.
  for (tNode *n = head_.prev; n != &head_; n = n->prev)
    if (equalSpecs(*n->object->spec, *spec)) return n;
  return nullptr;
}

// Frees only the list node. The wrapper is returned for destroyWrapper, which waits out deliveries
// still using it.
tWrapper *tObserverGroup::removeSpecification(const tDevObserverSpecification *spec, int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  if (!spec) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  tNode *n = _findObject(spec, status);
  if (!n) {
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  unlink(n);
  tWrapper *w = n->object;
  delete n;
  return w;
}

uint32_t tObserverGroup::objectExists(const tDevObserverSpecification *spec, int32_t *status) {
  // A null specification counts as absent.
  return spec && _findObject(spec, status) != nullptr;
}

namespace {
// The same fifteen keys appear in both tables: kGroupKeys gives the order of creation and
// insertion, kUnregisterKeys the order of removal.
const uint32_t kGroupKeys[15] = {2, 1, 32, 34, 37, 39, 36, 38, 33, 35, 40, 41, 42, 43, 44};
const uint32_t kUnregisterKeys[15] = {2, 1, 32, 33, 34, 35, 39, 36, 37, 38, 40, 41, 42, 43, 44};

// Any key not listed, including those from 40 upward, gets an attribute-changed visitor.
iDeviceObserverVisitor *newVisitor(uint32_t key) {
  switch (key) {
    case 1:
      return new (std::nothrow) tDeviceRemovedVisitor();
    case 2:
      return new (std::nothrow) tDeviceInsertedVisitor();
    case 32:
      return new (std::nothrow) tDeviceStartedVisitor();
    case 33:
      return new (std::nothrow) tDeviceConfirmStopVisitor();
    case 34:
      return new (std::nothrow) tDeviceStoppedVisitor();
    case 35:
      return new (std::nothrow) tDeviceCancelStopVisitor();
    case 36:
      return new (std::nothrow) tDevicePowerConfirmSuspendVisitor();
    case 37:
      return new (std::nothrow) tDevicePowerSuspendedVisitor();
    case 38:
      return new (std::nothrow) tDevicePowerCancelSuspendVisitor();
    case 39:
      return new (std::nothrow) tDevicePowerRestoredVisitor();
    default:
      return new (std::nothrow) tDeviceAttributeChangedVisitor();
  }
}

// Assumes every group under the key is a tObserverGroup, as the groups registerDeviceEvents
// inserts are.
tObserverGroup *groupOf(nObserverManager::tObserverManager *m, uint32_t key) {
  return static_cast<tObserverGroup *>(m->getGroup(key, nullptr));
}
}  // namespace

// All visitors and groups are built before the manager is touched, so an allocation failure leaves
// the manager unchanged.
void registerDeviceEvents(nObserverManager::tObserverManager *manager, iSync *lock, iSync *event, int32_t *status) {
  if (status && palIsError(*status)) return;
  iDeviceObserverVisitor *visitors[15] = {};
  tObserverGroup *groups[15] = {};
  bool failed = false;
  for (int i = 0; i < 15 && !failed; ++i) failed = !(visitors[i] = newVisitor(kGroupKeys[i]));
  for (int i = 0; i < 15 && !failed; ++i) {
    groups[i] = new (std::nothrow) tObserverGroup(visitors[i], lock, event);
    failed = !groups[i];
    // Clearing the slot ensures each visitor is deleted once, either with its group or directly.
    if (!failed) visitors[i] = nullptr;  // the group owns it now
  }
  if (failed) {
    // Deleting null does nothing, so half-filled arrays need no extra checks.
    for (int i = 0; i < 15; ++i) delete groups[i], delete visitors[i];
    palSetError(status, kPalErrMemoryFull);
    OBS_LOG("registerDeviceEvents: Memory full. status=%d\n", status ? *status : kPalErrMemoryFull);
    return;
  }
  int32_t s = 0;
  int inserted = 0;
  for (; inserted < 15; ++inserted) {
    // A local status keeps the failing code available for reporting after the rollback.
    manager->insertGroup(kGroupKeys[inserted], groups[inserted], &s);
    if (palIsError(s)) break;
  }
  if (inserted == 15) return;
  palSetError(status, s);
  OBS_LOG("registerDeviceEvents: Failed to setup device events. status=%d\n", s);
  // Groups already inserted are removed before all fifteen are deleted, so the manager keeps none
  // of them.
  for (int i = 0; i < 15; ++i) {
    if (i < inserted) manager->removeGroup(kGroupKeys[i], nullptr);
    delete groups[i];
  }
}

void unregisterDeviceEvents(nObserverManager::tObserverManager *manager) {
  // Removing an absent key returns null, and deleting null does nothing, so this also works after
  // a failed or repeated registration.
  for (uint32_t key : kUnregisterKeys) delete manager->removeGroup(key, nullptr);
}

void addObserver(nObserverManager::tObserverManager *manager, const tDevObserverSpecification &spec, int32_t *status) {
  if (status && palIsError(*status)) return;
  // Type 40 is accepted only with attribute key 9 or 10, and types 41 to 44 are refused. Every
  // other type goes to the group keyed by its type.
  if ((spec.type == 40 && spec.attributeKey != 9 && spec.attributeKey != 10) || (spec.type > 40 && spec.type <= 44))
    return palSetError(status, kPalErrOutOfRange);
  // An inserted observer is filed in both the started and the inserted groups. If the second
  // insertion fails, the first is removed and freed, so neither group holds it.
  if (spec.type == kDeviceInserted) {
    tObserverGroup *started = groupOf(manager, kDeviceStarted), *inserted = groupOf(manager, kDeviceInserted);
    if (!started || !inserted) return palSetError(status, kPalErrOutOfRange);
    tWrapper *first = started->allocateAndInsert(&spec, status);
    if (!first) return;
    if (!inserted->allocateAndInsert(&spec, status)) freeWrapper(started->removeSpecification(&spec, nullptr));
    return;
  }
  tObserverGroup *g = groupOf(manager, spec.type);
  if (!g) return palSetError(status, kPalErrOutOfRange);
  g->allocateAndInsert(&spec, status);
}

tWrapper *removeObserver(nObserverManager::tObserverManager *manager, const tDevObserverSpecification &spec,
                         int32_t *status) {
  if (status && palIsError(*status)) return nullptr;
  // The inserted group's wrapper is returned with the started group's wrapper as its child, so one
  // destroyWrapper or freeWrapper call handles both.
  if (spec.type == kDeviceInserted) {
    tObserverGroup *started = groupOf(manager, kDeviceStarted), *inserted = groupOf(manager, kDeviceInserted);
    tWrapper *a = started ? started->removeSpecification(&spec, status) : nullptr;
    tWrapper *b = inserted ? inserted->removeSpecification(&spec, status) : nullptr;
    if (b) {
      b->child = a;
      return b;
    }
    return a;
  }
  tObserverGroup *g = groupOf(manager, spec.type);
  if (!g) {
    palSetError(status, kPalErrOutOfRange);
    return nullptr;
  }
  return g->removeSpecification(&spec, status);
}

// Expects the lock held on entry. It waits until each wrapper has no references beyond this
// thread's own deliveries, then deletes it, or orphans it when a delivery on this thread still
// lists it.
void destroyWrapper(tWrapper *wrapper, iSync *lock, iSync *event) {
  if (!wrapper) return;
  for (tWrapper *w = wrapper; w; w = w->child) {
    uint32_t own = deliveringHere(w);
    // Each round clears the event, drops the lock, waits up to 100 for visitEachMember to set the
    // event (or yields when there is none), and retakes the lock. The log message is written once,
    // at round 99.
    for (uint32_t round = 0; w->refCount > own; ++round) {
      if (round == 99)
        _palLogEvent(paldev::kLogModule, "", kPalLogInfo, "observerRefcount", "Observer refcount still non-zero(%d)\n",
                     int32_t(uint32_t(w->refCount)));
      int32_t s = 0;
      if (event) event->set(iSync::kAttributeEventState, 0, &s);
      if (lock) lock->release(&s);
      s = 0;
      if (event)
        event->acquire(100, &s);
      else
        tThreadUtility::yield(nullptr, &s);
      s = 0;
      if (lock) lock->acquire(iSync::kTimeoutInfinite, &s);
    }
  }
  for (tWrapper *w = wrapper; w;) {
    tWrapper *next = w->child;
    // Cutting the child link makes each wrapper's fate independent of the rest of the chain.
    w->child = nullptr;
    if (deliveringHere(w)) {
      w->orphaned = 1;  // the delivery in progress on this thread frees it
    } else {
      delete w->spec;
      delete w;
    }
    w = next;
  }
}

}  // namespace nDeviceEvents
}  // namespace nQVPAL170
