// Libraries of the layer: dispatchers exported under names, so that a
// caller (a user process through the call gate, or code of this process)
// reaches them by name; lib sockets of kernel listeners.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"

// A socket of a kernel listener (kernel) or the user side's handle of one.
class QV_EXPORT iLibSocket {
 public:
  virtual void operator()(void *input, uint32_t inputSize, void *output, uint32_t outputSize, uint32_t *outputUsed,
                          uint32_t command, uint32_t flags, int32_t *status) = 0;
  virtual ~iLibSocket();
};

class QV_EXPORT iLib {
 public:
  struct tParamLoad {
    uint32_t version = 1;
    const char *url = nullptr;
    uint32_t flags = 0;
  };

  // A dispatcher of a library as its caller holds it.
  class QV_EXPORT iDispatcherReference {
   public:
    virtual ~iDispatcherReference();
    virtual void operator()(void *data, uint32_t length, uint32_t second, int32_t *status) = 0;
    virtual void flush(int32_t *status) = 0;
    virtual void set(uint32_t attribute, uint32_t value, int32_t *status) = 0;
    virtual uint32_t get(uint32_t attribute, int32_t *status) = 0;
  };

  // A named entry point; libDispatch receives the caller's data block.
  class QV_EXPORT iDispatcher {
   public:
    // Copies the name (none when the status holds an error; -50352 when the
    // copy cannot be made).
    iDispatcher(const char *name, int32_t *status);
    virtual ~iDispatcher();
    virtual void libDispatch(void *data) = 0;
    const char *name() const { return name_; }

   private:
    char *name_ = nullptr;
  };

  virtual ~iLib();
  virtual void flush(int32_t *status) = 0;
  virtual iDispatcherReference *getDispatcher(const char *name, int32_t *status) = 0;
  virtual void *getFunction(const char *name, int32_t *status) = 0;
  virtual uint32_t get(uint32_t attribute, int32_t *status) = 0;
  virtual void set(uint32_t attribute, uint32_t value, int32_t *status) = 0;
  virtual iLibSocket *createSocketByHandle(uint32_t listener, void *data, uint32_t length, int32_t *status) = 0;
  virtual iLibSocket *createSocketByName(const char *listener, void *data, uint32_t length, int32_t *status) = 0;
  virtual void destroySocket(iLibSocket *&socket, int32_t *status) = 0;
  virtual void _callDispatcher(uint64_t dispatcher, void *data, uint32_t length, uint32_t second,
                               int32_t *status) = 0;

  static void exportDispatcher(iDispatcher *dispatcher, int32_t *status);
  static void unexportDispatcher(iDispatcher *dispatcher, int32_t *status);
  // True only for an exported dispatcher; false with -50004 otherwise, and
  // false with the error when the list's lock cannot be taken.
  static bool isValidDispatcher(iDispatcher *dispatcher, int32_t &status);
};

class QV_EXPORT tLib {
 public:
  static iLib::iDispatcher *getExportedDispatcher(const char *name, int32_t *status);
  static int32_t init(void *context);
  static int32_t cleanup(void *context);
};

// Libraries by URL ("palktp://localhost/<kernel extension>",
// "palltp://localhost/<path or framework>"), shared within the process and
// counted. The kernel has none: there libLoad and libQueryLoad answer -50256.
QV_EXPORT iLib *libLoad(const iLib::tParamLoad &param, int32_t *status);
QV_EXPORT uint32_t libQueryLoad(const iLib::tParamLoad &param, int32_t *status);
QV_EXPORT void libUnload(iLib *library, int32_t *status);
// User library only: a library being loaded reports its own start-up
// result (merged by the status rule; an error fails its load). An error
// reported while no load is in progress ends the process.
QV_EXPORT void libSetSSPackageClientLoadStatus(int32_t status);
