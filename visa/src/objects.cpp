// Object tables behind VISA handles, lookups, find-list reports and the
// shared resource records that tie sessions of all processes together.
#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace {

constexpr ViUInt32 kMaxObjects = 4095;  // handle bits 0-11, 0 never used

// The slots never move, so a session is looked up without the table's
// semaphore (see qvvisaValidateIoSession); creating and freeing records
// and walking the list still take it.
struct ObjTable {
  visaObjHeader *head = nullptr;
  visaSemHandle *listSem = nullptr;
  std::atomic<void *> slots[kMaxObjects] = {};
  ViUInt32 slotCount = 0;  // slots ever used
};

ObjTable gTables[4];
const char *const kListNames[4] = {"ViSessionIO List", "ViRsrcManager List", "ViFindList List", "ViEventTable List"};

// Freed session records stay session records: a lookup racing with a close
// may still read one, so their memory is reused for sessions only and given
// back when the lists are.
visaObjHeader *gSessionPool = nullptr;
ViUInt64 gSessionSerial = 0;  // under the session table's semaphore

class TableLock : public QvSemLock {
 public:
  explicit TableLock(ObjTable &t, ViUInt32 timeout = visaSvcLocalTmo) : QvSemLock(t.listSem, timeout) {}
};

// The slot index of a handle's low 12 bits; kMaxObjects when there is none.
ViUInt32 indexOf(ViUInt32 handle) {
  const ViUInt32 low = handle & 0xFFFu;
  return low == 0 ? kMaxObjects : low - 1;
}

void *slotOf(ObjTable &t, ViUInt32 handle) {
  const ViUInt32 index = indexOf(handle);
  return index < t.slotCount ? t.slots[index].load(std::memory_order_acquire) : nullptr;
}

// Only event handles carry bits above 15 (their record index): any other
// handle with them set names nothing, rather than the object of its low half.
void *lookup(ViUInt16 type, ViUInt32 handle) {
  if (type > 3 || qvvisaObjectType(handle) != type || (handle >> 16) != 0) return nullptr;
  ObjTable &t = gTables[type];
  TableLock lock(t);
  return lock.ok() ? slotOf(t, handle) : nullptr;
}

void resetTable(ObjTable &t) {
  for (auto &slot : t.slots) slot.store(nullptr, std::memory_order_relaxed);
  t.head = nullptr;
  t.listSem = nullptr;
  t.slotCount = 0;
}

}  // namespace

std::atomic<ViUInt64> qvvisaSessionUse[kMaxObjects];

namespace {

// The slot's word has just dropped to no use: a retired session in the slot
// is freed now, once.
void freeIfRetired(ViUInt32 index) {
  auto *s = static_cast<ViSessionIO *>(gTables[kObjSession].slots[index].load(std::memory_order_acquire));
  if (!s) return;
  std::atomic_ref<ViUInt16> retired(s->retired);
  ViUInt16 expected = 1;
  if (retired.load() != 1 || !retired.compare_exchange_strong(expected, 2)) return;
  if (s->eventSem) visaSemFree(s->eventSem);
  s->eventSem = nullptr;
  qvvisaFreeObject(kObjSession, s, s->handle);
}

void dropUse(ViUInt32 index, ViUInt64 amount) {
  const ViUInt64 before = qvvisaSessionUse[index].fetch_sub(amount);
  if ((before & 0xFFFFFFFFu) == (amount & 0xFFFFFFFFu)) freeIfRetired(index);
}

ViUInt32 slotOf(const ViSessionIO *session) { return (session->handle & 0xFFFu) - 1; }

}  // namespace

int visaInitObjectLists() {
  for (int i = 0; i < 4; ++i) {
    resetTable(gTables[i]);
    if (visaSemAlloc(kListNames[i], 0, 1, &gTables[i].listSem) != VI_SUCCESS) return 0;
  }
  return 1;
}

void visaFreeObjectLists() {
  for (auto &t : gTables) resetTable(t);  // the semaphores go with the process's list
  while (visaObjHeader *rec = gSessionPool) {
    gSessionPool = rec->next;
    free(rec);
  }
}

void *qvvisaCreateObject(ViUInt16 type, size_t size, ViUInt32 *handle) {
  if (type > 3 || !handle || size < sizeof(visaObjHeader)) return nullptr;
  const bool session = type == kObjSession;
  if (session && size != sizeof(ViSessionIO)) return nullptr;
  ObjTable &t = gTables[type];
  TableLock lock(t);
  if (!lock.ok()) return nullptr;
  ViUInt32 index = 0;
  while (index < t.slotCount && t.slots[index].load(std::memory_order_relaxed)) ++index;
  if (index >= kMaxObjects) return nullptr;
  visaObjHeader *rec;
  if (session && gSessionPool) {
    rec = gSessionPool;
    gSessionPool = rec->next;
    memset(static_cast<void *>(rec), 0, size);
  } else {
    rec = static_cast<visaObjHeader *>(calloc(1, size));
    if (!rec) return nullptr;
  }
  if (index == t.slotCount) t.slotCount++;
  *handle = (index + 1) | (ViUInt32(type) << 12);
  rec->next = t.head;
  rec->prev = nullptr;
  if (t.head) t.head->prev = rec;
  t.head = rec;
  rec->magic = VISA_OBJ_MAGIC;
  rec->objectType = type;
  // A session's handle is in place before a lookup can find it.
  if (session) {
    reinterpret_cast<ViSessionIO *>(rec)->handle = *handle;
    reinterpret_cast<ViSessionIO *>(rec)->serial = ++gSessionSerial;
  }
  t.slots[index].store(rec, std::memory_order_release);
  return rec;
}

ViStatus qvvisaFreeObject(ViUInt16 type, void *record, ViUInt32 handle) {
  if (type > 3) return VI_ERROR_INV_OBJECT;
  if (!record) return VI_WARN_NULL_OBJECT;
  auto *rec = static_cast<visaObjHeader *>(record);
  rec->magic = 0;
  rec->objectType = 0;
  ObjTable &t = gTables[type];
  TableLock lock(t, kVisaWaitForever);
  const ViUInt32 index = indexOf(handle);
  if (index < t.slotCount && t.slots[index].load(std::memory_order_relaxed) == record)
    t.slots[index].store(nullptr, std::memory_order_release);
  if (rec->next) rec->next->prev = rec->prev;
  if (rec->prev) rec->prev->next = rec->next;
  if (t.head == rec) t.head = rec->next;
  if (type == kObjSession) {
    rec->next = gSessionPool;
    gSessionPool = rec;
  } else {
    free(record);
  }
  return VI_SUCCESS;
}

ViSessionIO *qvvisaValidateIoSession(ViUInt32 handle, ViUInt16 flags) {
  // Also with flags 0 (visaGetSesnImpl): a value with high bits set never aliases a session.
  if (handle > 0xFFFF || qvvisaObjectType(handle) != kObjSession) return nullptr;
  const ViUInt32 index = indexOf(handle);
  if (index >= kMaxObjects) return nullptr;
  // No table semaphore: the use is counted first, then the slot read. A
  // close marks the session closing before it looks at the count and a free
  // clears the slot first, so either this call sees the session going or the
  // close sees this use; a record read on the way stays a session record.
  const ViUInt64 use = (flags & kValidateOper) ? kVisaUseOne + kVisaOperOne : (flags & kValidateUse) ? kVisaUseOne : 0;
  std::atomic<ViUInt64> &word = qvvisaSessionUse[index];
  if (use) word.fetch_add(use);
  auto *s = static_cast<ViSessionIO *>(gTables[kObjSession].slots[index].load(std::memory_order_acquire));
  if (flags == 0) return s;
  if (!s || s->magic != VISA_OBJ_MAGIC || s->objectType != kObjSession || s->handle != handle ||
      ((flags & kValidateNotClosing) && std::atomic_ref<ViUInt16>(s->closing).load())) {
    if (use) dropUse(index, use);
    return nullptr;
  }
  if (flags & kValidateSetClosing) std::atomic_ref<ViUInt16>(s->closing).store(1);
  return s;
}

void qvvisaReleaseIoSession(ViSessionIO *session) {
  // The count is only ever changed atomically, so giving a use back needs no
  // table semaphore: it is the call's last touch of the record, and closing
  // waits for the count to drop.
  if (session) dropUse(slotOf(session), kVisaUseOne);
}

void qvvisaDropUse(ViSessionIO *session, ViUInt64 amount) {
  if (session) dropUse(slotOf(session), amount);
}

void qvvisaFreeIfRetired(ViSessionIO *session) {
  if (session) freeIfRetired(slotOf(session));
}

void qvvisaRetireSession(ViSessionIO *session) {
  std::atomic_ref<ViUInt16>(session->retired).store(1);
  dropUse(slotOf(session), kVisaUseOne);  // the closing call's use
}

ViUInt16 qvvisaMarkClosing(ViSessionIO *session) {
  return std::atomic_ref<ViUInt16>(session->closing).exchange(1);
}

ViInt32 qvvisaGetUseCount(ViSessionIO *session) {
  return static_cast<ViInt32>(qvvisaUseWord(session).load() & 0xFFFFFFFFu);
}

ViInt32 qvvisaGetOperDepth(ViSessionIO *session) { return static_cast<ViInt32>(qvvisaUseWord(session).load() >> 32); }

ViRsrcManager *qvvisaValidateRM(ViUInt32 handle) {
  return static_cast<ViRsrcManager *>(lookup(kObjRsrcMgr, handle));
}

ViFindListRec *qvvisaValidateFindList(ViUInt32 handle) {
  return static_cast<ViFindListRec *>(lookup(kObjFindList, handle));
}

implViEventPublic *qvvisaValidateEvent(ViUInt32 handle) {
  auto *table = static_cast<ViEventTableRec *>(lookup(kObjEventTable, handle & 0xFFFFu));
  ViUInt16 index = static_cast<ViUInt16>(handle >> 16);
  if (!table || index == 0 || index > table->capacity) return nullptr;
  return &table->records[index];
}

visaSemHandle *qvvisaGetObjectListMutex(ViUInt16 type) { return type > 3 ? nullptr : gTables[type].listSem; }

void *qvvisaGetFirstObject(ViUInt16 type) { return type > 3 ? nullptr : gTables[type].head; }

// ---------------------------------------------------------------- exported

extern "C" QV_EXPORT visaSessionPublic *visaGetSesnImpl(ViSession vi) {
  if (((vi & 0xFFFFu) >> 12) != 0) return nullptr;
  // A plain read of the slot, without the table's semaphore: a session
  // record stays one, and the semaphore would not keep it valid past the
  // return either (carriols call this on every read and write).
  return qvvisaValidateIoSession(vi, 0);
}

extern "C" QV_EXPORT implViEventPublic *visaGetEventImpl(ViEvent event) { return qvvisaValidateEvent(event); }

extern "C" QV_EXPORT ViFindListRec *visaGetFindImpl(ViFindList findList) { return qvvisaValidateFindList(findList); }

extern "C" QV_EXPORT ViStatus visaEnumSessions(visaEnumSessionsCallback callback, visaVtbl *table, void *userData) {
  if (!callback) return VI_ERROR_INV_HNDLR_REF;
  ObjTable &t = gTables[kObjSession];
  TableLock lock(t);
  if (!lock.ok()) return VI_ERROR_SYSTEM_ERROR;
  ViStatus result = VI_SUCCESS;
  for (visaObjHeader *h = t.head; h; h = h->next) {
    auto *s = reinterpret_cast<ViSessionIO *>(h);
    if (s->closing || (table && s->vtable != table)) continue;
    result = callback(s->handle, userData);
    if (result < VI_SUCCESS || result == VI_SUCCESS_NCHAIN) break;
  }
  return result;
}

extern "C" QV_EXPORT ViStatus visaRsrcFound(ViFindList findList, const char *name, visaVtbl *table) {
  ViFindListRec *list = qvvisaValidateFindList(findList);
  if (!list || list->hdr.magic != VISA_OBJ_MAGIC || !name) return VI_ERROR_USER_BUF;
  size_t len = strnlen(name, 256);
  if (len > 255) return VI_ERROR_INV_RSRC_NAME;
  char stored[256];
  if (list->remote && !qvvisaStartsWithNoCase(name, "visa:/")) {
    if (len + 6 > 255) return VI_ERROR_INV_RSRC_NAME;
    memcpy(stored, "visa:/", 6);
    memcpy(stored + 6, name, len + 1);
  } else {
    memcpy(stored, name, len + 1);
  }
  for (ViUInt32 i = 0; i < list->nameCount; ++i)
    if (visaStricmp(list->names[i], stored)) return VI_ERROR_INV_SETUP;
  if (list->nameCount == list->nameCapacity) {
    auto *grown = static_cast<char(*)[256]>(realloc(list->names, (list->nameCapacity + 16) * sizeof(*list->names)));
    if (!grown) return VI_ERROR_ALLOC;
    list->names = grown;
    list->nameCapacity += 16;
  }
  if (table) {
    bool known = false;
    for (ViUInt16 i = 0; i < list->tableCount; ++i) known = known || list->tables[i] == table;
    if (!known) {
      auto *grown = static_cast<visaVtbl **>(realloc(list->tables, (list->tableCount + 1) * sizeof(visaVtbl *)));
      if (!grown) return VI_ERROR_ALLOC;
      list->tables = grown;
      list->tables[list->tableCount++] = table;
    }
  }
  memcpy(list->names[list->nameCount++], stored, strlen(stored) + 1);
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaSetFindInfo(void) { return VI_SUCCESS; }

// ---------------------------------------------------------------- resource records

ViStatus qvvisaRsrcCreateResource(ViSessionIO *s) {
  if (!visaRsrcRecords) return VI_ERROR_SYSTEM_ERROR;
  visaRsrcRecord *free = nullptr;
  for (ViUInt32 i = 0; i < visaMaxResources; ++i) {
    visaRsrcRecord &r = visaRsrcRecords[i];
    if (!r.inUse) {
      if (!free) free = &r;
      continue;
    }
    if (r.intfType == s->intfType && r.intfNum == s->intfNum && r.rsrcIdent1 == s->rsrcIdent1 &&
        r.rsrcIdent2 == s->rsrcIdent2) {
      s->rsrcRecord = &r;
      return VI_SUCCESS;
    }
  }
  if (!free) return VI_ERROR_ALLOC;
  memset(free, 0, sizeof *free);
  free->index = static_cast<ViInt32>(free - visaRsrcRecords);
  free->intfType = s->intfType;
  free->intfNum = s->intfNum;
  free->rsrcIdent1 = s->rsrcIdent1;
  free->rsrcIdent2 = s->rsrcIdent2;
  free->inUse = 1;
  s->rsrcRecord = free;
  return VI_SUCCESS;
}

ViStatus qvvisaRsrcCreateSession(ViSessionIO *s) {
  // One named semaphore guards every record, so the process's handle on it
  // (allocated at library start) serves every record index.
  if (!s->rsrcRecord || !visaSemAllRsrc) return VI_ERROR_ALLOC;
  s->rsrcRecord->sessionCount++;
  return VI_SUCCESS;
}

ViInt32 qvvisaRsrcFreeSession(ViSessionIO *s) {
  visaRsrcRecord *r = s->rsrcRecord;
  if (!r || !r->inUse) return 0;
  if (r->sessionCount > 0) r->sessionCount--;
  return r->sessionCount;
}

void qvvisaRsrcFreeResource(ViSessionIO *s) {
  if (s->rsrcRecord && s->rsrcRecord->inUse) memset(s->rsrcRecord, 0, sizeof(visaRsrcRecord));
}

ViInt32 qvvisaRsrcGetSessionCount(visaRsrcRecord *record) {
  return record && record->inUse ? record->sessionCount : -1;
}
