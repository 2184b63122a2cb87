// Run-time core of the component objects: GUIDs, the table-driven
// QueryInterface, interlocked reference counts, a plain mutex, the mapping of
// the system's negative statuses to HRESULTs, and a one-sink trace channel.
#pragma once

#include <pthread.h>

#include <cstdint>

typedef std::int32_t HRESULT;

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#endif

struct _GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
typedef _GUID GUID;
typedef _GUID IID;

// {00000000-0000-0000-C000-000000000046}
extern const IID IID_IUnknown;

struct IUnknown {
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// A helper row's function: helper(object, requested IID, out, row data).
typedef HRESULT(_QVCOM_CREATORARGFUNC)(void* object, const IID& iid, void** out,
                                       std::uintptr_t data);

// One row of a class's interface map; the map ends with a null function.
struct _QVCOM_INTMAP_ENTRY {
  const IID* iid;               // null: a blind row, asked about every IID
  std::uintptr_t data;          // offset row: the interface's byte offset
  _QVCOM_CREATORARGFUNC* func;  // _QVCOM_SIMPLEMAPENTRY marks an offset row
};

#define _QVCOM_SIMPLEMAPENTRY (reinterpret_cast<_QVCOM_CREATORARGFUNC*>(1))

// The first row must be an offset row with an interface; it also answers
// IUnknown. S_OK with the pointer AddRef'ed, E_NOINTERFACE with null, or a
// helper's failure. A null object or out pointer, or a malformed map, is a
// programming error and aborts.
HRESULT QVComInternalQueryInterface(void* object, const _QVCOM_INTMAP_ENTRY* map,
                                    const IID& iid, void** out);

// +1 / -1 under one process-wide mutex; the new value.
int QVInterlockedInc(int* value);
int QVInterlockedDec(int* value);

// 0 for a status of 0 or more, else 0x800A0000 | -status.
HRESULT HResultFromQVResult(int status);

pthread_t QVGetThreadId();

// Non-recursive: locking it again from its holder aborts.
class CQVMutex {
 public:
  CQVMutex();
  virtual ~CQVMutex();
  CQVMutex(const CQVMutex&) = delete;
  CQVMutex& operator=(const CQVMutex&) = delete;

  void Lock();
  void Unlock();
  // 1 when the calling thread holds it, else 0.
  int IsNesting();

 private:
  struct State;
  State* state_;
};

class CQVDebugOutputStream {
 public:
  // Receives one NUL-terminated trace line.
  virtual void Output(const char* line) = 0;

 protected:
  ~CQVDebugOutputStream() = default;
};

// One sink at most; registration is not locked: set it up before tracing.
void QVTraceAddOuputStream(CQVDebugOutputStream* sink);
void QVTraceRemoveOuputStream(CQVDebugOutputStream* sink);
// At most 1023 characters per line; nothing without a sink. Tracing from
// inside the sink aborts.
void QVTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void QVTraceGUID(const GUID& guid);
