// The call gate: the process's connection to the kernel extension palkern
// and the record format every kernel-bound operation uses.
//
// Request: a 24-byte header {u64 target (0: the built-in gate), u32
// interface, u32 method, i32 status 0, u32 reserved} and the marshalled
// arguments. Reply: {i32 status, u32 length needed} and the result and
// out-parameters. Items are little-endian at the smaller of their alignment
// and 4; texts and buffers are a u32 byte count and the bytes (texts with
// their NUL); arrays a u32 element count and the elements; null is count 0.
//
// The connection opens on the first gate call of the process (starting the
// kernel host through the loader when it is not running) and closes at
// package cleanup. A request or reply of 4097 bytes or more travels by
// user-client selector kSelectorCallOnMappedAddresses (addresses), anything
// smaller inband by kSelectorCallOnCopiedData. The numbers of selectors,
// interfaces and methods are in gate/palGateInterfaces.h and the contract
// header of each interface beside it.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"

constexpr uint32_t kPalNoConnection = 0xCFFFFFFF;
constexpr uint32_t kPalGateInband = 4096;

class QV_EXPORT tGrowableBufferWriter {
 public:
  // A writer on the caller's buffer, writing from start; errors go to status
  // (a writer does nothing while it holds one).
  tGrowableBufferWriter(uint8_t *buffer, uint32_t capacity, uint32_t start, int32_t *status);
  ~tGrowableBufferWriter();
  tGrowableBufferWriter(const tGrowableBufferWriter &) = delete;
  tGrowableBufferWriter &operator=(const tGrowableBufferWriter &) = delete;

  void u16(uint16_t v) { put(&v, 2, 2); }
  void u32(uint32_t v) { put(&v, 4, 4); }
  void i32(int32_t v) { put(&v, 4, 4); }
  void u64(uint64_t v) { put(&v, 4, 8); }
  void raw(const void *bytes, uint32_t size) { put(bytes, 4, size); }
  // u32 count (length + 1), then the bytes and the NUL; null: count 0.
  void text(const char *s);
  // u32 count, then the bytes; null: count 0.
  void buffer(const void *bytes, uint32_t size);
  // u32 element count, then the elements; null: count 0.
  void u32Array(const uint32_t *elements, uint32_t count);
  void i32Array(const int32_t *elements, uint32_t count);

  uint8_t *data() const { return buffer_; }
  uint32_t length() const { return start_ + written_; }

 private:
  bool grow(uint64_t need);
  void put(const void *bytes, uint32_t align, uint32_t size);
  uint8_t *buffer_;
  uint32_t capacity_, start_, written_ = 0;
  bool owned_ = false;
  int32_t *status_;
};

class QV_EXPORT tGrowableBufferReader {
 public:
  // Reads from offset 8 of a reply of size bytes.
  tGrowableBufferReader(const uint8_t *reply, uint32_t size, int32_t *status);
  uint32_t u32();
  uint64_t u64();
  // A counted buffer copied into out (at most capacity bytes).
  void buffer(void *out, uint32_t capacity);
  // A counted array of u32/i32 copied into out (at most capacity elements);
  // the count read.
  uint32_t array(void *out, uint32_t capacity);
  uint8_t u8();
  uint16_t u16();
  // size bytes at the given alignment, in place (null past the end).
  const uint8_t *bytes(uint32_t align, uint32_t size) { return take(align, size); }

 private:
  const uint8_t *take(uint32_t align, uint32_t size);
  const uint8_t *reply_;
  uint32_t size_, pos_ = 8;
  int32_t *status_;
};

// The process's user-client connection (kPalNoConnection while closed);
// opens it on first use. The status of the failed open goes to status.
QV_EXPORT uint32_t palGateConnection(int32_t *status);
// Whether the process has opened its connection (never opens it).
QV_EXPORT bool palGateIsOpen();

// Steps of one proxy call after marshalling: fills the header, sends by the
// size rule, and merges the transport result (-50202) and the reply's
// status word into *local. True when *local holds no error afterwards.
QV_EXPORT bool palGateTransact(uint32_t iface, uint32_t method, tGrowableBufferWriter &request, uint8_t *reply,
                               uint32_t replySize, int32_t *local);
// The status array of a reply, last out-parameter: the caller's status
// becomes the returned element, a returned 0 being replaced by local.
QV_EXPORT void palGateReadStatus(tGrowableBufferReader &reader, int32_t *callerStatus, int32_t local);

// The init row "kernelDriver".
QV_EXPORT int32_t libKernelDriverInit(void *context);
QV_EXPORT int32_t libKernelDriverCleanup(void *context);
// Runs the kernel-extension loader tool on /Library/Extensions/<name>.kext.
QV_EXPORT void invokeKExtCommand(const char *tool, const char *name, int32_t *status);

// Gate methods 1.0 and 2.0-2.2.
QV_EXPORT int32_t _checkVersion(uint32_t version, int32_t *status);
QV_EXPORT void sysInfoGetTimeMacOSX(uint64_t &seconds, uint64_t &fraction, int32_t *status);
QV_EXPORT uint32_t sysInfoGetActiveProcessorsMacOSX(int32_t *status);
QV_EXPORT uint32_t sysInfoGetPlatformPointerSizeInBytes(int32_t *status);
