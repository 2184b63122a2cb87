// Test support: a seam under palGateTransact. A test installs a seam that
// sees every request (the whole record, header first, with the reply size
// offered and the user-client selector the size rule chose) and either
// answers it in place of the kernel or lets it go on to the kernel. The
// recorder, reply builder and fake device tree tests install are in
// testing/fixtures/palgate.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"

class iGateSeam {
 public:
  virtual ~iGateSeam() = default;
  // False lets the call go on to the kernel. Otherwise the reply is filled
  // and kr holds the transport result (0 success, anything else a failed
  // user-client call).
  virtual bool transact(const uint8_t *request, uint32_t length, uint8_t *reply, uint32_t replySize, uint32_t selector,
                        int32_t &kr) = 0;
};

// Installs the seam (null removes it). Calls already in flight keep the
// seam they found.
QV_EXPORT void palGateSetSeam(iGateSeam *seam);
