// Kernel build of the layer's threads (this header stands in for the user
// build's pal/palThread.h): the same interface over kernel threads. Thread
// and process ids are the kernel thread and task pointers; priorities are not
// supported.
#pragma once

#include <stdint.h>

#include "pal/palBase.h"

class iThreadController;

class QV_EXPORT iThread {
 public:
  virtual ~iThread();
  virtual intptr_t threadMain(iThreadController *controller) = 0;
};

class QV_EXPORT iThreadController {
 public:
  enum tPriority : uint32_t {};
  virtual bool operator==(const iThreadController &other) const = 0;
  virtual intptr_t join(int32_t *status) = 0;
  virtual iThread *getThread(int32_t *status) = 0;
  virtual void setPriority(tPriority priority, int32_t *status) = 0;
  virtual tPriority getPriority(int32_t *status) = 0;
  virtual uint64_t getThreadId(int32_t *status) = 0;
  virtual ~iThreadController();
};

class QV_EXPORT tThreadControllerFactory {
 public:
  struct tParam {
    uint32_t version = 1;
    iThread *thread = nullptr;
    uint32_t stackSize = 0, priority = 0, multitask = 0;  // not used by the kernel
  };
  // Returns once the new thread has recorded its identity.
  static iThreadController *create(const tParam &param, int32_t *status);
  static iThreadController *createCurrent(int32_t *status);
  static void destroy(iThreadController *controller, int32_t *status);
};

class QV_EXPORT tThreadUtility {
 public:
  static void sleep(uint32_t milliseconds, int32_t *status);
  static void yield(iThreadController *ignored, int32_t *status);
  static uint64_t getCurrentThreadId();
};

class QV_EXPORT tProcessUtility {
 public:
  static uint64_t getCurrentProcessId();
};

class QV_EXPORT tThreadFactoryInternal {
 public:
  static int32_t init(void *context);
  static int32_t cleanup(void *context);
  static uint32_t recordCount();  // threads in the list (tests)
};

typedef intptr_t (*tThreadFunctionForC)(void *data);

extern "C" {
QV_EXPORT iThreadController *tThreadControllerFactory_create(tThreadFunctionForC function, void *data,
                                                             uint32_t stackSize, uint32_t priority,
                                                             uint32_t multitask, int32_t *status);
QV_EXPORT iThreadController *tThreadControllerFactory_createCurrent(int32_t *status);
QV_EXPORT void tThreadControllerFactory_destroy(iThreadController *controller, int32_t *status);
QV_EXPORT intptr_t iThreadController_join(iThreadController *controller, int32_t *status);
QV_EXPORT uint32_t iThreadController_isThreadEqual(iThreadController *controller, iThreadController *other);
QV_EXPORT void *iThreadController_getThreadData(iThreadController *controller, int32_t *status);
QV_EXPORT void iThreadController_setPriority(iThreadController *controller, uint32_t priority, int32_t *status);
QV_EXPORT uint32_t iThreadController_getPriority(iThreadController *controller, int32_t *status);
QV_EXPORT void tThreadUtility_sleep(uint32_t milliseconds, int32_t *status);
QV_EXPORT void tThreadUtility_yield(iThreadController *controller, int32_t *status);
}
