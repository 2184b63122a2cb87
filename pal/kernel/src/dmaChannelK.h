// The kernel's DMA-channel base: a hookable attribute store, five observer
// lists and the inactive/paused/running state machine whose transitions run
// as atomic operations of the bus. It touches no hardware; the concrete
// channels (the VORN family) program the controller. tDMAChannelShell stands
// in for a channel of a removed device and refuses everything with -50300.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qv/pal/palBus.h"
#include "qv/pal/palDMA.h"

// Access bits of an attribute.
enum : uint32_t {
  kDMAAccessInternalRead = 1,
  kDMAAccessExternalRead = 2,
  kDMAAccessInternalWrite = 4,
  kDMAAccessExternalWrite = 8,
  kDMAAccessFull = 15,
  kDMAAccessReadInternalWrite = 7,
  kDMAAccessReadOnly = 3,
};

// Hooks of an attribute: get hooks return the value that becomes current,
// set hooks see the value being written. Any may be null.
typedef tDMAAttrVal (*tDMAAttrGetHook)(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status);
typedef void (*tDMAAttrSetHook)(iDMAChannel &owner, const tDMAAttrVal &value, int32_t *status);
typedef unsigned int (*tDMAU32GetHook)(iDMAChannel &owner, const unsigned int &value, int32_t *status);
typedef void (*tDMAU32SetHook)(iDMAChannel &owner, const unsigned int &value, int32_t *status);
typedef unsigned long (*tDMAU64GetHook)(iDMAChannel &owner, const unsigned long &value, int32_t *status);
typedef void (*tDMAU64SetHook)(iDMAChannel &owner, const unsigned long &value, int32_t *status);
typedef tPIMMtemplateBlockReference<char> (*tDMABlockRefGetHook)(iDMAChannel &owner,
                                                                 const tPIMMtemplateBlockReference<char> &value,
                                                                 int32_t *status);
typedef void (*tDMABlockRefSetHook)(iDMAChannel &owner, const tPIMMtemplateBlockReference<char> &value,
                                    int32_t *status);
typedef void *(*tDMAPointerGetHook)(iDMAChannel &owner, void *const &value, int32_t *status);
typedef void (*tDMAPointerSetHook)(iDMAChannel &owner, void *const &value, int32_t *status);

// One registered attribute. Values of every kind are kept in 64 bits (the
// block reference as its handle); the hooks are those of the entry's table.
struct tDMAAttributeEntry {
  uint32_t key;
  uint64_t value;
  uint64_t fallback;
  uint8_t changed;
  uint8_t atDefault;
  uint8_t access;
  void (*preGet)();
  void (*postGet)();
  void (*preSet)();
  void (*postSet)();
};

// A growable array; once an allocation fails, failed stays set.
struct tDMAAttributeTable {
  uint8_t failed;
  uint32_t capacity;
  uint32_t count;
  tDMAAttributeEntry *elements;
  uint64_t fallback;
};

struct tDMAObserverList {
  uint8_t failed;
  uint32_t capacity;
  uint32_t count;
  tDMAObserverSpecification *elements;
};

class tDMAChannel : public iDMAChannel {
 public:
  // The three states are stateless; each transition returns the state that
  // becomes current (one of the channel's three).
  class tState {
   public:
    virtual tDMAAttrVal state() const = 0;
    virtual const tState *start(tDMAChannel *channel, int32_t *status) const = 0;
    virtual const tState *pause(tDMAChannel *channel, int32_t *status) const = 0;
    virtual const tState *stop(tDMAChannel *channel, int32_t *status) const = 0;
    virtual const tState *reset(tDMAChannel *channel, int32_t *status) const = 0;
    virtual ~tState();
  };
  class tInactiveState : public tState {
   public:
    tDMAAttrVal state() const override;
    const tState *start(tDMAChannel *channel, int32_t *status) const override;
    const tState *pause(tDMAChannel *channel, int32_t *status) const override;
    const tState *stop(tDMAChannel *channel, int32_t *status) const override;
    const tState *reset(tDMAChannel *channel, int32_t *status) const override;
  };
  class tPauseState : public tState {
   public:
    tDMAAttrVal state() const override;
    const tState *start(tDMAChannel *channel, int32_t *status) const override;
    const tState *pause(tDMAChannel *channel, int32_t *status) const override;
    const tState *stop(tDMAChannel *channel, int32_t *status) const override;
    const tState *reset(tDMAChannel *channel, int32_t *status) const override;
  };
  class tRunningState : public tState {
   public:
    tDMAAttrVal state() const override;
    const tState *start(tDMAChannel *channel, int32_t *status) const override;
    const tState *pause(tDMAChannel *channel, int32_t *status) const override;
    const tState *stop(tDMAChannel *channel, int32_t *status) const override;
    const tState *reset(tDMAChannel *channel, int32_t *status) const override;
  };

  // Runs _control (code, changed) with the device's interrupts held off.
  class tAtomicControl : public iBusAtomicOperation {
   public:
    tAtomicControl(tDMAChannel *channel, uint32_t code, uint32_t *changed);
    int32_t operateAtomically() override;

   private:
    tDMAChannel *channel_;
    uint32_t code_;
    uint32_t *changed_;
  };

  tDMAChannel(iBus *bus, int32_t *status);
  ~tDMAChannel() override;

  // Channels live on the bus heap, so that a shell built in a channel's
  // place is freed the same way as the channel.
  static void *operator new(size_t size) noexcept;
  static void operator delete(void *p) noexcept;

  // iDMAChannel
  void control(tDMAControl code, int32_t *status) override;
  tDMAAttrVal get(tDMAAttr key, int32_t *status) override;
  uint32_t get(tDMAU32Attr key, int32_t *status) override;
  unsigned long get(tDMAU64Attr key, int32_t *status) override;
  tPIMMtemplateBlockReference<char> get(tDMABlockRefAttr key, int32_t *status) override;
  void *get(unsigned int key, int32_t *status) override;
  uint32_t getMasterObject() override;
  void set(tDMAAttr key, const tDMAAttrVal &value, int32_t *status) override;
  void set(tDMAU32Attr key, const unsigned int &value, int32_t *status) override;
  void set(tDMAU64Attr key, const unsigned long &value, int32_t *status) override;
  void set(tDMABlockRefAttr key, const tPIMMtemplateBlockReference<char> &value, int32_t *status) override;
  void set(unsigned int key, void *const &value, int32_t *status) override;
  void addObserver(const tDMAObserverSpecification &registration, int32_t *status) override;
  void removeObserver(const tDMAObserverSpecification &registration, int32_t *status) override;

  // What concrete channels build on. _get, _set and _registerAttribute need
  // a real status.
  virtual tDMAAttrVal _get(tDMAAttr key, int32_t *status);
  virtual uint32_t _get(tDMAU32Attr key, int32_t *status);
  virtual unsigned long _get(tDMAU64Attr key, int32_t *status);
  virtual tPIMMtemplateBlockReference<char> _get(tDMABlockRefAttr key, int32_t *status);
  virtual void *_get(unsigned int key, int32_t *status);
  virtual void _set(tDMAAttr key, const tDMAAttrVal &value, int32_t *status);
  virtual void _set(tDMAU32Attr key, const unsigned int &value, int32_t *status);
  virtual void _set(tDMAU64Attr key, const unsigned long &value, int32_t *status);
  virtual void _set(tDMABlockRefAttr key, const tPIMMtemplateBlockReference<char> &value, int32_t *status);
  virtual void _set(unsigned int key, void *const &value, int32_t *status);
  virtual void _registerAttribute(tDMAAttr key, const tDMAAttrVal &defaultValue, int32_t *status, unsigned int access,
                                  tDMAAttrGetHook preGet, tDMAAttrGetHook postGet, tDMAAttrSetHook preSet,
                                  tDMAAttrSetHook postSet);
  virtual void _registerAttribute(tDMAU32Attr key, const unsigned int &defaultValue, int32_t *status,
                                  unsigned int access, tDMAU32GetHook preGet, tDMAU32GetHook postGet,
                                  tDMAU32SetHook preSet, tDMAU32SetHook postSet);
  virtual void _registerAttribute(tDMAU64Attr key, const unsigned long &defaultValue, int32_t *status,
                                  unsigned int access, tDMAU64GetHook preGet, tDMAU64GetHook postGet,
                                  tDMAU64SetHook preSet, tDMAU64SetHook postSet);
  virtual void _registerAttribute(tDMABlockRefAttr key, const tPIMMtemplateBlockReference<char> &defaultValue,
                                  int32_t *status, unsigned int access, tDMABlockRefGetHook preGet,
                                  tDMABlockRefGetHook postGet, tDMABlockRefSetHook preSet, tDMABlockRefSetHook postSet);
  virtual void _registerAttribute(unsigned int key, void *const &defaultValue, int32_t *status, unsigned int access,
                                  tDMAPointerGetHook preGet, tDMAPointerGetHook postGet, tDMAPointerSetHook preSet,
                                  tDMAPointerSetHook postSet);
  virtual void _acquire(int32_t *status);
  virtual void _release(int32_t *status);
  virtual void _setDefaults(int32_t *status);
  virtual void _program(int32_t *status);
  virtual int _hasAnyAttributesChanged();
  virtual void _clearAllChangedAttributes();
  virtual void _notifyErrorObservers(int32_t status);
  virtual void _notifySampleTransferredObservers(unsigned long sample);
  virtual void _notifyPauseObservers(unsigned long value);
  virtual void _notifyTransferCompleteObservers();
  virtual void _notifyInterruptObservers();
  virtual void _control(tDMAControl code, unsigned int &changed, int32_t *status);
  virtual void _enableInterrupts(int32_t *status);
  virtual void _dmaReserved2();
  virtual void _dmaReserved3();
  virtual void _dmaReserved4();
  virtual void _dmaReserved5();
  virtual void _dmaReserved6();
  virtual void _dmaReserved7();
  virtual void _dmaReserved8();
  virtual void _dmaReserved9();

  iBus *bus() const { return bus_; }
  const tState *currentState() const { return current_; }

 protected:
  // Observer lists by kind: kind k lives at observers_[k - 1]. They change
  // only while the channel is inactive, so the interrupt path may walk them.
  tDMAObserverList &observers(uint32_t kind) { return observers_[kind - 1]; }

  uint32_t masterObject_ = 0;
  tDMAObserverList observers_[5];
  // Enumerated, U32, U64, block reference, pointer: searched in this order.
  tDMAAttributeTable attributes_[5];
  // Set by the concrete channel, which creates and frees the three states.
  const tState *current_ = nullptr;
  const tState *inactive_ = nullptr;
  const tState *paused_ = nullptr;
  const tState *running_ = nullptr;
  iBus *bus_ = nullptr;
  void *subclassPointer0_ = nullptr;
  uint32_t subclassWord0_ = 0;
  uint32_t subclassWord1_ = 0;
  void *subclassPointer1_ = nullptr;
};

// Every interface operation but getMasterObject reports -50300 (unless the
// status already holds an error): reads answer 0, the rest change nothing.
class tDMAChannelShell : public tDMAChannel {
 public:
  tDMAChannelShell(iBus *bus, int32_t *status);
  ~tDMAChannelShell() override;

  void control(tDMAControl code, int32_t *status) override;
  tDMAAttrVal get(tDMAAttr key, int32_t *status) override;
  uint32_t get(tDMAU32Attr key, int32_t *status) override;
  unsigned long get(tDMAU64Attr key, int32_t *status) override;
  tPIMMtemplateBlockReference<char> get(tDMABlockRefAttr key, int32_t *status) override;
  void *get(unsigned int key, int32_t *status) override;
  void set(tDMAAttr key, const tDMAAttrVal &value, int32_t *status) override;
  void set(tDMAU32Attr key, const unsigned int &value, int32_t *status) override;
  void set(tDMAU64Attr key, const unsigned long &value, int32_t *status) override;
  void set(tDMABlockRefAttr key, const tPIMMtemplateBlockReference<char> &value, int32_t *status) override;
  void set(unsigned int key, void *const &value, int32_t *status) override;
  void addObserver(const tDMAObserverSpecification &registration, int32_t *status) override;
  void removeObserver(const tDMAObserverSpecification &registration, int32_t *status) override;

  virtual void _dmaChannelShellReserved0();
  virtual void _dmaChannelShellReserved1();
  virtual void _dmaChannelShellReserved2();
  virtual void _dmaChannelShellReserved3();
  virtual void _dmaChannelShellReserved4();
  virtual void _dmaChannelShellReserved5();
  virtual void _dmaChannelShellReserved6();
  virtual void _dmaChannelShellReserved7();
  virtual void _dmaChannelShellReserved8();
  virtual void _dmaChannelShellReserved9();
};
