// Threads of the layer: iThread bodies run by iThreadController handles made
// by tThreadControllerFactory, a flat interface for function pointers,
// sleeping and yielding, and process and thread ids.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "qv/pal/palBase.h"

class iThreadController;

class QV_EXPORT iThread {
 public:
  virtual ~iThread();
  virtual intptr_t threadMain(iThreadController *controller) = 0;
};

class QV_EXPORT iThreadController {
 public:
  enum tPriority : uint32_t {};
  enum tMultitask : uint32_t { kMultitaskRefused = 2 };
  virtual bool operator==(const iThreadController &other) const = 0;
  // The thread's result; -50602 for a controller that started no thread,
  // -50202 when the thread cannot be joined (also a second time).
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
    uint32_t stackSize = 0;  // accepted, not used
    iThreadController::tPriority priority = iThreadController::tPriority(0);  // accepted, not used
    iThreadController::tMultitask multitask = iThreadController::tMultitask(0);
  };
  // Returns once the new thread has stored its id.
  static iThreadController *create(const tParam &param, int32_t *status);
  static iThreadController *createCurrent(int32_t *status);
  // Destroying the creator's controller before the thread ends detaches it;
  // the thread frees its record when it returns.
  static void destroy(iThreadController *controller, int32_t *status);
};

class QV_EXPORT tThreadUtility {
 public:
  static void sleep(uint32_t milliseconds, int32_t *status);
  static void yield(iThreadController *ignored, int32_t *status);
  static uint64_t getCurrentThreadId();  // per build: the OS or the kernel thread
};

class QV_EXPORT tProcessUtility {
 public:
  static uint64_t getCurrentProcessId();
};

class QV_EXPORT iProcess {
 public:
  virtual ~iProcess();
};

class QV_EXPORT tThreadFactoryInternal {
 public:
  static int32_t init(void *context);
  static int32_t cleanup(void *context);
  // Records in the process's thread list (for tests and diagnostics).
  static uint32_t recordCount();
};

typedef intptr_t (*tThreadFunctionForC)(void *data);

extern "C" {
QV_EXPORT uint64_t processGetID(int32_t *status);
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
