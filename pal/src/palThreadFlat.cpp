// The flat interface of threads, the same in the user and kernel builds: a
// C function and its data run as an iThread, and C forms of the factory,
// controller and utility operations.
#include <new>

#include "qv/pal/palThread.h"

namespace {

// Adapts a C function and its data pointer to iThread. The wrapper deletes itself after the
// function returns, so it must not be used once the thread's main has ended.
class tThreadWrapperForC : public iThread {
 public:
  tThreadWrapperForC(tThreadFunctionForC f, void *d) : function(f), data(d) {}
  intptr_t threadMain(iThreadController *) override {
    intptr_t r = function(data);
    delete this;
    return r;
  }
  tThreadFunctionForC function;
  void *data;
};

}  // namespace

// Accepts a null status. A null function fails with kPalErrNullOrUnregistered before anything is
// allocated.
extern "C" iThreadController *tThreadControllerFactory_create(tThreadFunctionForC function, void *data,
                                                              uint32_t stackSize, uint32_t priority,
                                                              uint32_t multitask, int32_t *status) {
  int32_t local = 0;
  if (!status) status = &local;
  if (*status < 0) return nullptr;
  if (!function) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  tThreadWrapperForC *w = new (std::nothrow) tThreadWrapperForC(function, data);
  if (!w) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  tThreadControllerFactory::tParam p;
  p.thread = w;
  p.stackSize = stackSize;
  p.priority = iThreadController::tPriority(priority);
  p.multitask = iThreadController::tMultitask(multitask);
  iThreadController *c = tThreadControllerFactory::create(p, status);
  // When create fails, no thread will run threadMain to delete the wrapper, so it is freed here.
  // On success the thread owns it.
  if (!c) delete w;  // no thread ran it
  return c;
}

extern "C" iThreadController *tThreadControllerFactory_createCurrent(int32_t *status) {
  return tThreadControllerFactory::createCurrent(status);
}
extern "C" void tThreadControllerFactory_destroy(iThreadController *c, int32_t *status) {
  tThreadControllerFactory::destroy(c, status);
}
extern "C" intptr_t iThreadController_join(iThreadController *c, int32_t *status) {
  int32_t local = 0;
  if (!c) {
    palSetError(status, kPalErrNullOrUnregistered);
    return 0;
  }
  return c->join(status ? status : &local);
}
extern "C" uint32_t iThreadController_isThreadEqual(iThreadController *c, iThreadController *other) {
  // A null controller compares unequal, even to another null.
  if (!c || !other) return 0;
  return *c == *other ? 1 : 0;
}
extern "C" void *iThreadController_getThreadData(iThreadController *c, int32_t *status) {
  int32_t local = 0;
  if (!c) {
    palSetError(status, kPalErrNullOrUnregistered);
    return nullptr;
  }
  iThread *t = c->getThread(status ? status : &local);
  // dynamic_cast yields null for threads not created by the C factory, and those return null data.
  tThreadWrapperForC *w = dynamic_cast<tThreadWrapperForC *>(t);
  return w ? w->data : nullptr;
}
extern "C" void iThreadController_setPriority(iThreadController *c, uint32_t priority, int32_t *status) {
  int32_t local = 0;
  // A null controller is ignored without setting an error, unlike join.
  if (c) c->setPriority(iThreadController::tPriority(priority), status ? status : &local);
}
extern "C" uint32_t iThreadController_getPriority(iThreadController *c, int32_t *status) {
  int32_t local = 0;
  // A null controller reports priority 0 without setting an error.
  return c ? uint32_t(c->getPriority(status ? status : &local)) : 0;
}
extern "C" void tThreadUtility_sleep(uint32_t milliseconds, int32_t *status) {
  tThreadUtility::sleep(milliseconds, status);
}
extern "C" void tThreadUtility_yield(iThreadController *c, int32_t *status) { tThreadUtility::yield(c, status); }
