// Libraries of the layer: dispatchers exported under names, so that a
// caller (a user process through the call gate, or code of this process)
// reaches them by name; lib sockets of kernel listeners.
#pragma once

#include <stdint.h>

#include "pal/palBase.h"

class QV_EXPORT iLib {
 public:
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
