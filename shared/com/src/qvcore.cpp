// Component-object core; see qv/shared/com/qvcore.h.
#include "qv/shared/com/qvcore.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

// IUnknown, also in the form some compilers emit (C0 in the second byte of
// the first Data4 half).
bool isIUnknown(const IID& iid) {
  std::uint32_t lo, hi;
  std::memcpy(&lo, iid.Data4, 4);
  std::memcpy(&hi, iid.Data4 + 4, 4);
  return iid.Data1 == 0 && iid.Data2 == 0 && iid.Data3 == 0 &&
         (lo == 0x000000C0u || lo == 0x0000C000u) && hi == 0x46000000u;
}

bool sameIID(const IID& a, const IID& b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

void* answer(void* object, std::uintptr_t offset) {
  void* itf = static_cast<char*>(object) + offset;
  static_cast<IUnknown*>(itf)->AddRef();
  return itf;
}

// Reference counts of every object of the process serialise on this one.
// Never destroyed: objects may be released from other exit-time code.
CQVMutex& counterMutex() {
  static CQVMutex* m = new CQVMutex;
  return *m;
}

CQVDebugOutputStream* g_sink = nullptr;

}  // namespace

HRESULT QVComInternalQueryInterface(void* object, const _QVCOM_INTMAP_ENTRY* map,
                                    const IID& iid, void** out) {
  if (!object || !out || !map || map[0].func != _QVCOM_SIMPLEMAPENTRY || !map[0].iid)
    std::abort();
  *out = nullptr;
  if (isIUnknown(iid)) {
    *out = answer(object, map[0].data);
    return S_OK;
  }
  for (const _QVCOM_INTMAP_ENTRY* row = map; row->func; ++row) {
    if (row->iid && !sameIID(*row->iid, iid)) continue;
    if (row->func == _QVCOM_SIMPLEMAPENTRY) {
      if (!row->iid) std::abort();  // an offset row must name its interface
      *out = answer(object, row->data);
      return S_OK;
    }
    const HRESULT hr = row->func(object, iid, out, row->data);
    if (hr == 0) return S_OK;
    if (hr < 0 && row->iid) return hr;
  }
  return E_NOINTERFACE;
}

int QVInterlockedInc(int* value) {
  CQVMutex& m = counterMutex();
  m.Lock();
  const int v = ++*value;
  m.Unlock();
  return v;
}

int QVInterlockedDec(int* value) {
  CQVMutex& m = counterMutex();
  m.Lock();
  const int v = --*value;
  m.Unlock();
  return v;
}

HRESULT HResultFromQVResult(int status) {
  if (status >= 0) return 0;
  return static_cast<HRESULT>(0x800A0000u | (0u - static_cast<std::uint32_t>(status)));
}

pthread_t QVGetThreadId() { return pthread_self(); }

struct CQVMutex::State {
  // Read by any thread in IsNesting, written only by the holder.
  std::atomic<int> held{0};
  std::atomic<pthread_t> owner{};
  pthread_mutex_t mutex;
};

CQVMutex::CQVMutex() : state_(new State) { pthread_mutex_init(&state_->mutex, nullptr); }

CQVMutex::~CQVMutex() {
  pthread_mutex_destroy(&state_->mutex);
  delete state_;
}

void CQVMutex::Lock() {
  if (IsNesting()) std::abort();  // would deadlock: it is not recursive
  pthread_mutex_lock(&state_->mutex);
  state_->owner.store(pthread_self());
  state_->held.store(1);
}

void CQVMutex::Unlock() {
  state_->held.store(0);
  state_->owner.store(pthread_t{});
  pthread_mutex_unlock(&state_->mutex);
}

int CQVMutex::IsNesting() {
  // owner is written only by the holder, so only the holder can see itself.
  return state_->held.load() && pthread_equal(state_->owner.load(), pthread_self()) ? 1 : 0;
}

void QVTraceAddOuputStream(CQVDebugOutputStream* sink) { g_sink = sink; }

void QVTraceRemoveOuputStream(CQVDebugOutputStream*) { g_sink = nullptr; }

void QVTrace(const char* format, ...) {
  static CQVMutex* m = new CQVMutex;
  if (m->IsNesting()) std::abort();  // traced from inside the sink
  m->Lock();
  if (CQVDebugOutputStream* sink = g_sink) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    sink->Output(line);
  }
  m->Unlock();
}

void QVTraceGUID(const GUID& g) {
  QVTrace("%8lx-%4lx-%4lx-%2lx%2lx%2lx%2lx%2lx%2lx%2lx%2lx", static_cast<unsigned long>(g.Data1),
          static_cast<unsigned long>(g.Data2), static_cast<unsigned long>(g.Data3),
          static_cast<unsigned long>(g.Data4[0]), static_cast<unsigned long>(g.Data4[1]),
          static_cast<unsigned long>(g.Data4[2]), static_cast<unsigned long>(g.Data4[3]),
          static_cast<unsigned long>(g.Data4[4]), static_cast<unsigned long>(g.Data4[5]),
          static_cast<unsigned long>(g.Data4[6]), static_cast<unsigned long>(g.Data4[7]));
}
