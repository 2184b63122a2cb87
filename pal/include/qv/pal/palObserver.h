// The observer framework both builds share: an observer manager keyed by
// event type, object groups and their visitors, mementos (an event's state
// in serialisable form), and the device-event groups, mementos, visitors
// and observer interfaces built on them.
#pragma once

#include <stdint.h>

#include <new>

#include "qv/pal/palBase.h"
#include "qv/pal/palDevice.h"
#include "qv/pal/palSync.h"

namespace nQVPAL170 {
namespace nObserverManager {

class QV_EXPORT iMemento {
 public:
  virtual ~iMemento();
  virtual void serialize(uint8_t *buffer, uint32_t size, int32_t *status) = 0;
  virtual void reconstruct(uint8_t *buffer, uint32_t size, int32_t *status) = 0;
  virtual uint32_t getSerializedSize() = 0;
  virtual void combineData(iMemento *) {}
};

// Visits the members of a group; memento is the event being delivered.
template <class T>
class iObjectVisitor {
 public:
  virtual ~iObjectVisitor() = default;
  virtual void visit(T object, int32_t *status) = 0;
  virtual void complete(int32_t *status) = 0;
  virtual uint32_t matches(T object) = 0;
  virtual iObjectVisitor *cloneVisitor(int32_t *status) const = 0;
  iMemento *memento = nullptr;
};

class QV_EXPORT iObjectGroup {
 public:
  virtual ~iObjectGroup();
  virtual void notify(iMemento *memento, int32_t *status) = 0;
  virtual void complete(iMemento *memento, int32_t *status) = 0;
};

// Members in a circular list; the group owns its visitor. With the clone
// flag each delivery works on a clone of the visitor.
template <class T>
class tObjectGroup : public iObjectGroup {
 public:
  struct tNode {
    tNode *next;
    tNode *prev;
    T object;
  };
  tObjectGroup(iObjectVisitor<T> *visitor, uint32_t cloneFlag, iSync *lock, iSync *event)
      : visitor_(visitor), clone_(cloneFlag), lock_(lock), event_(event) {
    head_.next = head_.prev = &head_;
  }
  ~tObjectGroup() override {
    while (head_.next != &head_) {
      tNode *n = head_.next;
      unlink(n);
      delete n;
    }
    delete visitor_;
  }
  void notify(iMemento *memento, int32_t *status) override {
    if (status && palIsError(*status)) return;
    if (!clone_) return visitEachMember(visitor_, memento, status);
    iObjectVisitor<T> *v = visitor_ ? visitor_->cloneVisitor(status) : nullptr;
    if (!v) return;
    visitEachMember(v, memento, status);
    delete v;
  }
  void complete(iMemento *memento, int32_t *status) override {
    if (!visitor_ || (status && palIsError(*status))) return;
    visitor_->memento = memento;
    visitor_->complete(status);
    if (!status || !palIsError(*status)) visitor_->memento = nullptr;
  }
  virtual void insert(tNode *node, int32_t *status) {
    if (status && palIsError(*status)) return;
    node->prev = head_.prev;
    node->next = &head_;
    head_.prev->next = node;
    head_.prev = node;
    ++count_;
  }
  // Unlinks the node of the object and answers it (-50003 when absent).
  virtual tNode *remove(T object, int32_t *status) {
    tNode *n = _findObject(object, status);
    if (!n) {
      palSetError(status, kPalErrOutOfRange);
      return nullptr;
    }
    unlink(n);
    return n;
  }
  virtual void visitEachMember(iObjectVisitor<T> *visitor, iMemento *memento, int32_t *status) {
    visitor->memento = memento;
    for (tNode *n = head_.next; n != &head_; n = n->next) {
      if (!visitor->matches(n->object)) continue;
      int32_t local = 0;
      visitor->visit(n->object, &local);
      palMergeStatus(status, local);
    }
  }
  virtual tNode *_findObject(T object, int32_t *) {
    for (tNode *n = head_.next; n != &head_; n = n->next)
      if (n->object == object) return n;
    return nullptr;
  }
  uint32_t count() const { return count_; }

 protected:
  void unlink(tNode *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = n;
    --count_;
  }
  iObjectVisitor<T> *visitor_;
  tNode head_;
  uint32_t count_ = 0;
  uint32_t clone_;
  iSync *lock_;
  iSync *event_;
};

class QV_EXPORT tObserverManager {
 public:
  tObserverManager(uint32_t allocationFlags, int32_t *status);
  virtual ~tObserverManager();
  virtual void notifyGroup(uint32_t key, iMemento *memento, int32_t *status);
  // A key present already: -50003.
  virtual void insertGroup(uint32_t key, iObjectGroup *group, int32_t *status);
  // The key's group, which the caller deletes; a missing key: -50003.
  virtual iObjectGroup *removeGroup(uint32_t key, int32_t *status);
  virtual uint32_t isValidGroupKey(uint32_t key, int32_t *status);
  virtual iObjectGroup *getGroup(uint32_t key, int32_t *status);

 private:
  struct tNode {
    tNode *next;
    uint32_t key;
    iObjectGroup *group;
  };
  tNode *first_ = nullptr;
  uint32_t count_ = 0;
  uint32_t flags_;
};

}  // namespace nObserverManager

namespace nDeviceEvents {

using nObserverManager::iMemento;

enum tEventType : uint32_t {
  kDeviceRemoved = 1,
  kDeviceInserted = 2,
  kDeviceStarted = 32,
  kConfirmDeviceStop = 33,
  kDeviceStopped = 34,
  kDeviceCancelStop = 35,
  kConfirmPowerSuspend = 36,
  kPowerSuspend = 37,
  kPowerCancelSuspend = 38,
  kPowerRestored = 39,
  kAttributeChangedFirst = 40,
  kAttributeChangedLast = 44,
};

class QV_EXPORT tDeviceObserverMemento : public iMemento {
 public:
  tDeviceObserverMemento(uint32_t type, iDevice *device) : type(type), device(device) {}
  ~tDeviceObserverMemento() override;
  void serialize(uint8_t *buffer, uint32_t size, int32_t *status) override;
  void reconstruct(uint8_t *buffer, uint32_t size, int32_t *status) override;
  uint32_t getSerializedSize() override { return 8; }
  uint32_t type;
  iDevice *device;

 protected:
  virtual void putOwn(uint32_t *) {}
  virtual void getOwn(const uint32_t *) {}
  virtual bool keepsNullDevice() const { return false; }
};

class QV_EXPORT tObserverDeviceAttributeChangedMemento : public tDeviceObserverMemento {
 public:
  tObserverDeviceAttributeChangedMemento(uint32_t type, iDevice *device, uint32_t key)
      : tDeviceObserverMemento(type, device), attributeEventType(type), attributeKey(key) {}
  uint32_t getSerializedSize() override { return 16; }
  uint32_t attributeEventType;
  uint32_t attributeKey;

 protected:
  void putOwn(uint32_t *w) override { w[0] = attributeEventType, w[1] = attributeKey; }
  void getOwn(const uint32_t *w) override { attributeEventType = w[0], attributeKey = w[1]; }
  bool keepsNullDevice() const override { return true; }
};

// Started and confirm-stop events: observers may clear the allowed flag.
class QV_EXPORT tDeviceStartedMemento : public tDeviceObserverMemento {
 public:
  explicit tDeviceStartedMemento(iDevice *device, uint32_t type = kDeviceStarted)
      : tDeviceObserverMemento(type, device) {}
  uint32_t getSerializedSize() override { return 12; }
  virtual uint32_t getSize() { return 32; }
  uint32_t allowed = 1;

 protected:
  void putOwn(uint32_t *w) override { w[0] = allowed; }
  void getOwn(const uint32_t *w) override { allowed = w[0]; }
};
class QV_EXPORT tDeviceConfirmStopMemento : public tDeviceStartedMemento {
 public:
  explicit tDeviceConfirmStopMemento(iDevice *device) : tDeviceStartedMemento(device, kConfirmDeviceStop) {}
};

class QV_EXPORT tDevicePowerSuspendMemento : public tDeviceObserverMemento {
 public:
  tDevicePowerSuspendMemento(iDevice *device, uint32_t state, uint32_t type = kPowerSuspend)
      : tDeviceObserverMemento(type, device), powerState(state) {}
  uint32_t getSerializedSize() override { return 12; }
  uint32_t powerState;

 protected:
  void putOwn(uint32_t *w) override { w[0] = powerState; }
  void getOwn(const uint32_t *w) override { powerState = w[0]; }
};
class QV_EXPORT tDevicePowerConfirmSuspendMemento : public tDevicePowerSuspendMemento {
 public:
  tDevicePowerConfirmSuspendMemento(iDevice *device, uint32_t state)
      : tDevicePowerSuspendMemento(device, state, kConfirmPowerSuspend) {}
  uint32_t getSerializedSize() override { return 16; }
  void vetoSuspend() { suspendAllowed = 0; }
  uint32_t isSuspendAllowed() const { return suspendAllowed; }
  uint32_t suspendAllowed = 1;

 protected:
  void putOwn(uint32_t *w) override { w[0] = powerState, w[1] = suspendAllowed; }
  void getOwn(const uint32_t *w) override { powerState = w[0], suspendAllowed = w[1]; }
};

// Observer interfaces (clients derive from them). Observers of kinds 1
// and 2 have their notification in the first slot.
class QV_EXPORT iObserverDeviceRemoved {
 public:
  virtual void notify(iDevice *device, int32_t *status) = 0;
  virtual ~iObserverDeviceRemoved();
};
class QV_EXPORT iObserverDeviceInserted {
 public:
  virtual void notify(iDevice *device, int32_t *status) = 0;
  virtual ~iObserverDeviceInserted();
};
#define PAL_OBSERVER_INTERFACE(Name, Result, ...)      \
  class QV_EXPORT Name {                               \
   public:                                             \
    virtual ~Name();                                   \
    virtual Result notify(__VA_ARGS__, int32_t *) = 0; \
  }
PAL_OBSERVER_INTERFACE(iObserverDeviceStarted, int32_t, iDevice *);
PAL_OBSERVER_INTERFACE(iObserverConfirmDeviceStop, int32_t, iDevice *);
PAL_OBSERVER_INTERFACE(iObserverDeviceStopped, void, iDevice *);
PAL_OBSERVER_INTERFACE(iObserverCancelDeviceStop, void, iDevice *);
PAL_OBSERVER_INTERFACE(iObserverConfirmPowerSuspend, int32_t, iDevice *, uint32_t);
PAL_OBSERVER_INTERFACE(iObserverPowerSuspend, void, iDevice *, uint32_t);
PAL_OBSERVER_INTERFACE(iObserverCancelPowerSuspend, void, iDevice *);
PAL_OBSERVER_INTERFACE(iObserverPowerRestore, void, iDevice *);
#undef PAL_OBSERVER_INTERFACE
class QV_EXPORT iObserverDeviceAttributeChanged {
 public:
  virtual void notify(iDevice *device, uint64_t context, int32_t *status) = 0;
  virtual ~iObserverDeviceAttributeChanged();
};

// One member of a device-event group: a copy of the specification and the
// number of deliveries using it.
struct QV_EXPORT tDevObserverSpecificationRefCountWrapper {
  tDevObserverSpecificationRefCountWrapper *next = this;
  tDevObserverSpecificationRefCountWrapper *prev = this;
  tDevObserverSpecification *spec = nullptr;
  volatile tSyncAtomicU32 refCount;
  tDevObserverSpecificationRefCountWrapper *child = nullptr;
  // Removed by its own observer during a delivery: the delivery frees it.
  uint32_t orphaned = 0;
};
typedef tDevObserverSpecificationRefCountWrapper tWrapper;

class QV_EXPORT iDeviceObserverVisitor : public nObserverManager::iObjectVisitor<tWrapper *> {
 public:
  explicit iDeviceObserverVisitor(uint32_t visitorType) : visitorType(visitorType) {}
  void visit(tWrapper *wrapper, int32_t *status) override;
  void complete(int32_t *) override {}
  uint32_t matches(tWrapper *wrapper) override;
  virtual void _notifyObserver(const tDevObserverSpecification *spec, int32_t *status) = 0;
  iDevice *eventDevice() const;
  uint32_t visitorType;
};

template <uint32_t Type>
class tDeviceEventVisitor : public iDeviceObserverVisitor {
 public:
  tDeviceEventVisitor() : iDeviceObserverVisitor(Type) {}
  iObjectVisitor *cloneVisitor(int32_t *status) const override {
    if (status && palIsError(*status)) return nullptr;
    auto *v = new (std::nothrow) tDeviceEventVisitor<Type>();
    if (!v) palSetError(status, kPalErrMemoryFull);
    return v;
  }
  void _notifyObserver(const tDevObserverSpecification *spec, int32_t *status) override;
};
typedef tDeviceEventVisitor<kDeviceRemoved> tDeviceRemovedVisitor;
typedef tDeviceEventVisitor<kDeviceInserted> tDeviceInsertedVisitor;
typedef tDeviceEventVisitor<kDeviceStarted> tDeviceStartedVisitor;
typedef tDeviceEventVisitor<kConfirmDeviceStop> tDeviceConfirmStopVisitor;
typedef tDeviceEventVisitor<kDeviceStopped> tDeviceStoppedVisitor;
typedef tDeviceEventVisitor<kDeviceCancelStop> tDeviceCancelStopVisitor;
typedef tDeviceEventVisitor<kConfirmPowerSuspend> tDevicePowerConfirmSuspendVisitor;
typedef tDeviceEventVisitor<kPowerSuspend> tDevicePowerSuspendedVisitor;
typedef tDeviceEventVisitor<kPowerCancelSuspend> tDevicePowerCancelSuspendVisitor;
typedef tDeviceEventVisitor<kPowerRestored> tDevicePowerRestoredVisitor;
typedef tDeviceEventVisitor<palFourCC("????")> tDeviceAttributeChangedVisitor;

class QV_EXPORT tObserverGroup : public nObserverManager::tObjectGroup<tWrapper *> {
 public:
  tObserverGroup(iDeviceObserverVisitor *visitor, iSync *lock, iSync *event) : tObjectGroup(visitor, 1, lock, event) {}
  void visitEachMember(nObserverManager::iObjectVisitor<tWrapper *> *visitor, iMemento *memento,
                       int32_t *status) override;
  // A copy of the specification in a new member: kernel specifications go
  // before the first user one, others last. Null when memory is short.
  virtual tWrapper *allocateAndInsert(const tDevObserverSpecification *spec, int32_t *status);
  // The member equal in every field (null: -50004; absent: -50003), unlinked.
  virtual tWrapper *removeSpecification(const tDevObserverSpecification *spec, int32_t *status);
  virtual uint32_t objectExists(const tDevObserverSpecification *spec, int32_t *status);
  tNode *_findObject(const tDevObserverSpecification *spec, int32_t *status);
  using tObjectGroup::_findObject;
};

// The fifteen device-event groups of a tree; the visitors and groups go
// into the manager under 2, 1, 32, 34, 37, 39, 36, 38, 33, 35, 40-44.
QV_EXPORT void registerDeviceEvents(nObserverManager::tObserverManager *manager, iSync *lock, iSync *event,
                                    int32_t *status);
QV_EXPORT void unregisterDeviceEvents(nObserverManager::tObserverManager *manager);
// Files a specification (under the observer lock); kinds 41-44 and kind 40
// with an attribute key other than 9 or 10: -50003.
QV_EXPORT void addObserver(nObserverManager::tObserverManager *manager, const tDevObserverSpecification &spec,
                           int32_t *status);
// Takes it out again; the caller destroys the wrapper.
QV_EXPORT tWrapper *removeObserver(nObserverManager::tObserverManager *manager, const tDevObserverSpecification &spec,
                                   int32_t *status);
// Waits (observer lock held) until no delivery uses the wrapper, then frees
// it. A wrapper the calling thread is delivering to (an observer removing
// itself) is not waited for: that delivery frees it when it ends.
QV_EXPORT void destroyWrapper(tWrapper *wrapper, iSync *lock, iSync *event);

}  // namespace nDeviceEvents
}  // namespace nQVPAL170
