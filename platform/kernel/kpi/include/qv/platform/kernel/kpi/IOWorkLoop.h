/*
 * Stand-in for IOKit work loops and interrupt event sources.  A work loop is
 * one kernel thread and a gate (a recursive lock): event sources signal it,
 * and its thread runs their work under the gate; runAction runs a function
 * under the gate on the caller's thread.  Interrupt event sources count the
 * interrupts delivered to them (interruptOccurred, at "interrupt level" on
 * whatever thread the host delivers from) and run their action on the work
 * loop with the number of new ones; filter sources first ask their filter,
 * at interrupt level, whether to signal.
 */
#ifndef QV_KERN_IOWORKLOOP_H
#define QV_KERN_IOWORKLOOP_H

#include "qv/platform/kernel/kpi/IOService.h"

class IOWorkLoop;

class KPI_EXPORT IOEventSource : public OSObject {
  OSDeclareDefaultStructors(IOEventSource)
public:
  typedef void (*Action)(OSObject *owner, ...);
  virtual bool init(OSObject *owner, Action action);
  virtual void enable();
  virtual void disable();
  bool isEnabled() const { return enabled_; }
  IOWorkLoop *getWorkLoop() const { return workLoop_; }
  OSObject *getOwner() const { return owner_; }

protected:
  friend class IOWorkLoop;
  // Runs on the work loop's thread under its gate; true when it did work.
  virtual bool checkForWork() { return false; }
  void signalWorkAvailable();
  OSObject *owner_ = nullptr;
  Action action_ = nullptr;
  IOWorkLoop *workLoop_ = nullptr;
  volatile bool enabled_ = false;
};

class KPI_EXPORT IOWorkLoop : public OSObject {
  OSDeclareDefaultStructors(IOWorkLoop)
public:
  typedef IOReturn (*GateAction)(OSObject *target, void *arg0, void *arg1, void *arg2, void *arg3);
  static IOWorkLoop *workLoop();  // starts its thread; null when it cannot
  IOReturn addEventSource(IOEventSource *source);
  IOReturn removeEventSource(IOEventSource *source);
  IOReturn runAction(GateAction action, OSObject *target, void *arg0 = nullptr, void *arg1 = nullptr,
                     void *arg2 = nullptr, void *arg3 = nullptr);
  void closeGate();
  void openGate();
  // Interrupt event sources of the loop stop (and start again) running.
  void disableAllInterrupts();
  void enableAllInterrupts();
  bool onThread() const { return current_thread() == thread_; }
  void free() override;

private:
  friend class IOEventSource;
  static void threadMain(void *self, wait_result_t);
  void signalWork();
  IORecursiveLock *gate_ = nullptr;
  IOLock *workLock_ = nullptr;
  OSArray *sources_ = nullptr;
  thread_t thread_ = nullptr;
  bool workToDo_ = false, stopping_ = false, stopped_ = false;
};

class KPI_EXPORT IOInterruptEventSource : public IOEventSource {
  OSDeclareDefaultStructors(IOInterruptEventSource)
public:
  typedef void (*Action)(OSObject *owner, IOInterruptEventSource *sender, int count);
  static IOInterruptEventSource *interruptEventSource(OSObject *owner, Action action, IOService *provider = nullptr,
                                                      int intIndex = 0);
  // Delivery of one interrupt (the host's interrupt thread calls this).
  virtual void interruptOccurred(void *refcon, IOService *nub, int source);
  // A source hooked to a nub's interrupt also masks and unmasks it there.
  void enable() override;
  void disable() override;
  // Unhooks from the provider's interrupt (waits out a running delivery).
  void free() override;
  IOService *getProvider() const { return provider_; }
  int getIntIndex() const { return intIndex_; }

protected:
  bool checkForWork() override;
  void hookProvider();
  static void deliver(OSObject *target, void *refCon, IOService *nub, int source);
  bool hooked_ = false;
  IOService *provider_ = nullptr;
  int intIndex_ = 0;
  volatile uint32_t produced_ = 0;
  uint32_t consumed_ = 0;
};

class KPI_EXPORT IOFilterInterruptEventSource : public IOInterruptEventSource {
  OSDeclareDefaultStructors(IOFilterInterruptEventSource)
public:
  typedef bool (*Filter)(OSObject *owner, IOFilterInterruptEventSource *sender);
  static IOFilterInterruptEventSource *filterInterruptEventSource(OSObject *owner, Action action, Filter filter,
                                                                  IOService *provider, int intIndex = 0);
  void interruptOccurred(void *refcon, IOService *nub, int source) override;
  // From a filter (or elsewhere): count one interrupt for the action.
  virtual void signalInterrupt();

private:
  Filter filter_ = nullptr;
};

#endif
