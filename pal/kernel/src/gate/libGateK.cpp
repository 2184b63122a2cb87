// Stubs of gate interface 3 (kernel libraries and sockets). Names must end
// inside their blocks; 3.3's output block must hold the output length.
#include "qv/pal/kernel/gateK.h"
#include "qv/pal/kernel/libK.h"

namespace {

using StatusArg = tGateStatusArg;

// Marks the gate status with kPalErrNullOrUnregistered and returns false, so a stub can refuse and
// leave in one statement through return (void)refuse(gs); nothing is written to the output after
// it.
bool refuse(int32_t *gs) {
  *gs = kPalErrNullOrUnregistered;
  return false;
}

// Each stub returns at once when the gate status is already negative, so an earlier failure stops
// every later read and write. Here the name and status argument are read, the dispatcher is looked
// up with the argument's target as its status, and its 64-bit value goes out before the status.
void stubGetDispatcher(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  const char *name;
  StatusArg st;
  if (!r.string(name, gs) || !st.read(r, gs)) return (void)refuse(gs);
  uint64_t d = getKernelDispatcher(name, st.target());
  w.u64(d, gs);
  st.write(w, gs);
}

void stubCreateSocket(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  const char *name;
  uint32_t token, count, length;
  void *data;
  StatusArg st;
  // The data array has 1-byte elements, and the declared length may not exceed the count read: a
  // 16-byte block with length 20 is refused, so the kernel never reads past the block.
  if (!r.string(name, gs) || !r.u32(token, gs) || !r.array(count, data, 1, gs) || !r.u32(length, gs) ||
      !st.read(r, gs) || length > count)
    return (void)refuse(gs);
  uint32_t socket = createSocketInKernel(name, token, data, length, st.target());
  w.u32(socket, gs);
  st.write(w, gs);
}

void stubDestroySocket(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  uint32_t token;
  StatusArg st;
  if (!r.u32(token, gs) || !st.read(r, gs)) return (void)refuse(gs);
  destroySocketInKernel(token, st.target());
  st.write(w, gs);
}

void stubCallSocket(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  uint32_t token, inCount, inLength, outCount, outLength, usedCount, command, flags;
  void *input, *output, *used;
  StatusArg st;
  // The output length is checked only when an output block came, and the used array of 4-byte
  // elements may hold at most one word.
  if (!r.u32(token, gs) || !r.array(inCount, input, 1, gs) || !r.u32(inLength, gs) ||
      !r.array(outCount, output, 1, gs) || !r.u32(outLength, gs) || !r.array(usedCount, used, 4, gs) ||
      !r.u32(command, gs) || !r.u32(flags, gs) || !st.read(r, gs) || inLength > inCount ||
      (output && outLength > outCount) || usedCount > 1)
    return (void)refuse(gs);
  // The kernel call writes its used count into this local word, passed only when the caller sent
  // an element; the word is copied into that element once the call returns.
  uint32_t usedLocal = 0;
  uint32_t *usedWord = used ? static_cast<uint32_t *>(used) : nullptr;
  callSocketInKernel(token, input, inLength, output, output ? outLength : 0, usedWord ? &usedLocal : nullptr, command,
                     flags, st.target());
  if (usedWord) *usedWord = usedLocal;
  w.block(output, output ? outLength : 0, gs);
  // The used array goes back with the count it came with, 0 or 1.
  w.i32Array(reinterpret_cast<int32_t *>(usedWord), usedCount, gs);
  st.write(w, gs);
}

void stubDestroyPerProcess(tGateReader &, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  int32_t result = destroySocketPerProcessFromUserMode();
  // A zero result is replaced by the gate status, which is not negative at this point.
  w.u32(uint32_t(result ? result : *gs), gs);
}

void stubOpenExtension(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  const char *name;
  uint32_t mode;
  StatusArg st;
  if (!r.string(name, gs) || !r.u32(mode, gs) || !st.read(r, gs)) return (void)refuse(gs);
  uint32_t token = libOpenKernelExtension(name, mode, st.target());
  w.u32(token, gs);
  st.write(w, gs);
}

void stubCloseExtension(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  uint32_t token;
  StatusArg st;
  if (!r.u32(token, gs) || !st.read(r, gs)) return (void)refuse(gs);
  uint32_t last = libCloseKernelExtension(token, st.target());
  w.u32(last, gs);
  st.write(w, gs);
}

}  // namespace

// Binds each palgate::lib method index to its stub; constinit makes the table
// constant-initialized, so no gate call can see it unbuilt.
constinit const tGateStubTable<palgate::lib::kMethodCount> libStubTable = gateStubTable<palgate::lib::kMethodCount>({
    {palgate::lib::kGetDispatcher, stubGetDispatcher},
    {palgate::lib::kCreateSocket, stubCreateSocket},
    {palgate::lib::kDestroySocket, stubDestroySocket},
    {palgate::lib::kCallSocket, stubCallSocket},
    {palgate::lib::kDestroyPerProcess, stubDestroyPerProcess},
    {palgate::lib::kOpenExtension, stubOpenExtension},
    {palgate::lib::kCloseExtension, stubCloseExtension},
});
