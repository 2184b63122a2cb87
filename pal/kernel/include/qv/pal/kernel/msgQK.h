// Kernel-to-user message queues: the writer on a ring that a user process
// created (the reader is the user runtime's), the per-process table of
// pointer-sized values, and the kernel-to-user channel that keeps one writer
// per process in that table.
//
// Queue block (little-endian u32 words, in the user process's memory):
// {read offset, write offset, reader flags, writer flags, ring size S} and S
// ring bytes. Records are a u32 length and the data padded to 4; four bytes
// always stay free so that a full ring never looks empty.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"
#include "qv/pal/palMsgQWire.h"

class QV_EXPORT iMsgQWrite {
 public:
  virtual uint32_t write(const void *data, uint32_t length, uint32_t timeout, tMsgQStatusSetting setting,
                         uint32_t *written, int32_t *status) = 0;
  virtual void setEof() = 0;
  virtual void getSpaceInfo(uint32_t *used, uint32_t *free, uint32_t *percentUsed, uint32_t *percentFree,
                            int32_t *status) const = 0;
  virtual ~iMsgQWrite();
};

class QV_EXPORT tMsgQWriteFactory {
 public:
  struct tParam {
    uint32_t version;
    tMsgQBoundaryHandle handle;
    uint32_t unused;
    uint32_t kind;  // 1, 2 or 7
  };
  // The block must lie in the calling process; its ring size is fixed here
  // (a multiple of 4, at least 8, at most the block size - 20).
  static iMsgQWrite *create(const tParam &param, int32_t *status);
  static void destroy(iMsgQWrite *writer, int32_t *status);
};

extern "C" {
QV_EXPORT iMsgQWrite *tMsgQWriteFactory_create(uint32_t kind, uint32_t word, int32_t *status,
                                               tMsgQBoundaryHandle handle);
QV_EXPORT void tMsgQWriteFactory_destroy(iMsgQWrite *writer, int32_t *status);
QV_EXPORT uint32_t iMsgQWrite_write(iMsgQWrite *writer, const void *data, uint32_t length, uint32_t timeout,
                                    tMsgQStatusSetting setting, uint32_t *written, int32_t *status);
QV_EXPORT void iMsgQWrite_setEof(iMsgQWrite *writer);
QV_EXPORT void iMsgQWrite_getSpaceInfo(iMsgQWrite *writer, uint32_t *used, uint32_t *free, uint32_t *percentUsed,
                                       uint32_t *percentFree);
QV_EXPORT void printQWrite(iMsgQWrite *writer);
}

// Init rows "msgQ".
int32_t msgQInit(void *);
int32_t msgQCleanup(void *);
int32_t msgQInitProcess(void *);
int32_t msgQCleanupProcess(void *);
// Live writers (tests and clean-up checks).
uint32_t msgQWriterCount();

// ---------------------------------------------------------------- per-process table

// Init rows "perProcTable" (context: the slot count) and "perProcTbl".
int32_t initTableShared(void *slotCount);
int32_t cleanupTableShared(void *);
int32_t initTablePerProcess(void *);
int32_t cleanupTablePerProcess(void *);
// Slot handles are 0xC0000000 | index.
int32_t allocTableSlot(uint32_t *handle);
int32_t freeTableSlot(uint32_t handle);
// processId 0: the calling process.
void *getTableSlotValue(uint32_t handle, uint64_t processId);
int32_t setTableSlotValue(uint32_t handle, void *value);

// ---------------------------------------------------------------- kernel-to-user channel

// Init rows "k2uCall".
int32_t initKernelToUserCallK(void *);
int32_t cleanupKernelToUserCallK(void *);
int32_t initKernelToUserCallPerProcess(void *);
int32_t cleanupKernelToUserCallPerProcess(void *);
// Gate 0.0: opens this process's writer on its queue (a second call ends
// and replaces the first writer).
int32_t k2uInitKernelPerProcess(tMsgQBoundaryHandle handle);
// One message (a 24-byte gate header and its arguments) to the process
// (0: the calling one); a failure goes to the header's status word.
QV_EXPORT void k2uSendToProcess(uint64_t processId, void *message, uint32_t length);
