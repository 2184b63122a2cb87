// Gate proxies of interface 3: kernel libraries, their sockets and kernel
// extensions.
#include "palLibGate.h"

#include "palGateCall.h"
#include "qv/pal/gate/palGateLib.h"

namespace {

using LibraryCall = palgate::tGateCall;
namespace lib = palgate::lib;

// The reply of a method with one result (64 bits when wide) and the status.
uint64_t oneResult(LibraryCall &c, uint32_t method, bool wide, int32_t *status) {
  // Only a send that succeeds and leaves the local status non-negative after the value is read
  // returns that value, with the kernel's status read after it; every other path calls c.fail()
  // and returns 0.
  if (c.send(method, lib::kReplyOneResult)) {
    uint64_t v = wide ? c.r().u64() : c.r().u32();
    if (c.local() >= 0) {
      palGateReadStatus(c.r(), status, c.local());
      return v;
    }
  }
  c.fail();
  return 0;
}

uint32_t u32Reply(LibraryCall &c, uint32_t method, int32_t *status) {
  return uint32_t(oneResult(c, method, false, status));
}

}  // namespace

// Returns the 64-bit dispatcher handle, or 0 when any step fails; tLibTPKernel::getDispatcher
// treats 0 as failure.
uint64_t getKernelDispatcher(const char *name, int32_t *status) {
  LibraryCall c(palgate::kInterfaceLib, status);
  if (c.local() < 0) return 0;
  c.w().text(name);
  c.st();
  return oneResult(c, lib::kGetDispatcher, true, status);
}

uint32_t createSocketInKernel(const char *name, uint32_t token, void *data, uint32_t length, int32_t *status) {
  LibraryCall c(palgate::kInterfaceLib, status);
  if (c.local() < 0) return 0;
  c.w().text(name);
  c.w().u32(token);
  // Each buffer is followed by its length as a separate word; callSocketInKernel writes both of
  // its buffers the same way.
  c.w().buffer(data, length);
  c.w().u32(length);
  c.st();
  return u32Reply(c, lib::kCreateSocket, status);
}

void destroySocketInKernel(uint32_t token, int32_t *status) {
  LibraryCall c(palgate::kInterfaceLib, status);
  if (c.local() < 0) return;
  c.w().u32(token);
  c.st();
  if (c.send(lib::kDestroySocket, lib::kReplyStatus)) {
    palGateReadStatus(c.r(), status, c.local());
    if (c.local() >= 0) return;
  }
  c.fail();
}

void callSocketInKernel(uint32_t token, void *input, uint32_t inputLength, void *output, uint32_t outputLength,
                        uint32_t *used, uint32_t first, uint32_t second, int32_t *status) {
  LibraryCall c(palgate::kInterfaceLib, status);
  if (c.local() < 0) return;
  c.w().u32(token);
  c.w().buffer(input, inputLength);
  c.w().u32(inputLength);
  c.w().buffer(output, outputLength);
  c.w().u32(outputLength);
  // A null used is sent as an empty array, so callers may omit it, and the reply reads it back the
  // same way.
  c.w().u32Array(used, used ? 1 : 0);
  c.w().u32(first);
  c.w().u32(second);
  c.st();
  // The reply size grows with outputLength, so room for it is checked before sending; c.fail()
  // runs only if the local status ends negative.
  uint32_t replySize = lib::replyCallSocket(outputLength);
  if (c.room(replySize) && c.send(lib::kCallSocket, replySize)) {
    c.r().buffer(output, outputLength);
    c.r().array(used, used ? 1 : 0);
    if (c.local() >= 0) palGateReadStatus(c.r(), status, c.local());
  }
  if (c.local() < 0) c.fail();
}

int32_t destroySocketPerProcessFromUserMode() {
  int32_t local = 0;
  LibraryCall c(palgate::kInterfaceLib, &local);
  // Uses its own local status, so it needs none from the caller; a nonzero kernel value wins,
  // otherwise the local status is returned.
  if (c.send(lib::kDestroyPerProcess, lib::kReplyStatus)) {
    int32_t v = int32_t(c.r().u32());
    if (c.local() >= 0) return v ? v : c.local();
  }
  return c.local();
}

uint32_t libOpenKernelExtension(const char *name, uint32_t flag, int32_t *status) {
  LibraryCall c(palgate::kInterfaceLib, status);
  if (c.local() < 0) return kPalNoConnection;
  c.w().text(name);
  c.w().u32(flag);
  c.st();
  uint32_t token = u32Reply(c, lib::kOpenExtension, status);
  // Any local failure, including a failed send where u32Reply yields 0, becomes kPalNoConnection.
  return c.local() < 0 ? kPalNoConnection : token;
}

uint32_t libCloseKernelExtension(uint32_t token, int32_t *status) {
  LibraryCall c(palgate::kInterfaceLib, status);
  if (c.local() < 0) return 0;
  c.w().u32(token);
  c.st();
  // The reply value is returned unchanged; libKernelDriverUnload runs kextunload only when it is
  // 1.
  return u32Reply(c, lib::kCloseExtension, status);
}
