// Message queues from the kernel to this process: the reading end of a ring
// that the kernel writes (iMsgQRead), and the process's kernel-to-user
// channel, one queue and one reader thread that dispatches the kernel's
// messages.
//
// Queue block (little-endian u32 words, in the client arena so the kernel
// writes it live): {read offset, write offset, event flags, state flags,
// data size S} and S data bytes. A record is a u32 length L and L bytes,
// the next one 4 + L rounded up to 4 later (modulo S); four bytes always
// stay free.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"
#include "qv/pal/user/palGate.h"
#include "qv/pal/palMsgQWire.h"

// Read result bits.
enum : uint32_t {
  kMsgQEndOfData = 0x1,
  kMsgQEmpty = 0x4,
  kMsgQTooLong = 0x8,
};

class QV_EXPORT iMsgQRead {
 public:
  // timeout in ms (0: do not wait, 0xFFFFFFFF: no limit); setting 0 records
  // an empty read in the block's event flags.
  virtual uint32_t read(void *buffer, uint32_t size, uint32_t timeout, tMsgQStatusSetting setting, uint32_t *bytesRead,
                        int32_t *status) = 0;
  virtual tMsgQBoundaryHandle getBoundaryHandle(int32_t *status) = 0;
  virtual void getSpaceInfo(uint32_t *used, uint32_t *free, uint32_t *percentUsed, uint32_t *percentFree,
                            int32_t *status) = 0;
  virtual ~iMsgQRead();
};

class QV_EXPORT tMsgQReadFactory {
 public:
  struct tParam {
    uint32_t version = 1;
    uint32_t capacity = 0;
    uint32_t boundary = 0;
    uint32_t reserved0 = 0;  // must be 0
    uint32_t reserved1 = 0;  // must be 0
    uint32_t kind = 0;       // not examined
  };
  static iMsgQRead *create(const tParam &param, int32_t *status);
  static void destroy(iMsgQRead *reader, int32_t *status);
};

extern "C" {
QV_EXPORT iMsgQRead *tMsgQReadFactory_create(uint32_t capacity, uint32_t boundary, uint32_t kind, uint32_t reserved0,
                                             uint32_t reserved1, int32_t *status);
QV_EXPORT void tMsgQReadFactory_destroy(iMsgQRead *reader, int32_t *status);
QV_EXPORT uint32_t iMsgQRead_read(iMsgQRead *reader, void *buffer, uint32_t size, uint32_t timeout,
                                  tMsgQStatusSetting setting, uint32_t *bytesRead, int32_t *status);
QV_EXPORT void iMsgQRead_getBoundaryHandle(iMsgQRead *reader, tMsgQBoundaryHandle *handle, int32_t *status);
QV_EXPORT void iMsgQRead_getSpaceInfo(iMsgQRead *reader, uint32_t *used, uint32_t *free, uint32_t *percentUsed,
                                      uint32_t *percentFree, int32_t *status);
QV_EXPORT void printQRead(iMsgQRead *reader);
}

// The kernel-to-user channel: started once by the device model before it
// registers observers with the kernel; stopped by the "k2uCall" row.
QV_EXPORT int32_t initKernelToUserCallU(void *context);
QV_EXPORT int32_t cleanupKernelToUserCallU(void *context);
// Dispatches one message (a 24-byte gate header and its arguments).
QV_EXPORT int32_t k2uDispatchHelper(const void *message, uint32_t length);

// A handler of the channel's table reads its arguments from the reader
// (positioned after the 24-byte header) and reports through the status.
typedef void (*tK2uHandler)(tGrowableBufferReader &reader, int32_t &status);
// The device model's observer notification (interface 0, method 0): until
// the device model installs its own, the notification finds no device and
// reports -50101. Null restores that.
QV_EXPORT void k2uSetDeviceObserverHandler(tK2uHandler handler);
