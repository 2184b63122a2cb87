// viGetAttribute and viSetAttribute: the attributes the library answers
// itself, and the hand-over of every other one to the carriol.

#include <cstring>
#include <new>

#include "io.h"

namespace {

// Values are written with memcpy, so the caller's buffer does not need to be aligned for the type.
void PutU16(void *p, ViUInt16 v) { std::memcpy(p, &v, sizeof v); }
void PutU32(void *p, ViUInt32 v) { std::memcpy(p, &v, sizeof v); }
void PutU64(void *p, ViUInt64 v) { std::memcpy(p, &v, sizeof v); }
// Copies with a capacity of 256, the size of a string attribute's buffer.
void PutString(void *p, const char *s) { qvvisaCopyString(static_cast<char *>(p), 256, s); }

// A handle above 0xFFFF is never treated as a session, whatever type the object table reports for
// it.
bool IsSessionHandle(ViObject vi) { return vi <= 0xFFFFu && qvvisaObjectType(vi) == kObjSession; }
bool IsEventHandle(ViObject vi) { return qvvisaObjectType(vi) == kObjEventTable; }

// Library values answered for every object type that has them.
bool LibraryValue(ViAttr attribute, void *value) {
  // Answers only these four constants. Resource managers, find lists and events check here first,
  // while sessions leave these attributes to the carriol through GetSession's default branch.
  switch (attribute) {
    case VI_ATTR_RSRC_IMPL_VERSION: PutU32(value, kVisaImplVersion); return true;
    case VI_ATTR_RSRC_SPEC_VERSION: PutU32(value, kVisaSpecVersion); return true;
    case VI_ATTR_RSRC_MANF_ID: PutU16(value, kVisaManfId); return true;
    case VI_ATTR_RSRC_MANF_NAME: PutString(value, kVisaManfName); return true;
    default: return false;
  }
}

// Holds the same four ids as LibraryValue, so setters can refuse them as read-only. The two lists
// must be kept in step.
bool IsLibraryAttr(ViAttr attribute) {
  return attribute == VI_ATTR_RSRC_IMPL_VERSION || attribute == VI_ATTR_RSRC_SPEC_VERSION ||
         attribute == VI_ATTR_RSRC_MANF_ID || attribute == VI_ATTR_RSRC_MANF_NAME;
}

// An empty slot gives VI_ERROR_NSUP_ATTR, the same status a carriol gives for an attribute it does
// not know, so callers handle both cases alike.
ViStatus CarriolGet(ViSessionIO *s, ViAttr attribute, void *value) {
  auto slot = QV_SLOT(s, GetAttribute);
  return slot ? slot(s->handle, attribute, value) : VI_ERROR_NSUP_ATTR;
}

ViStatus CarriolSet(ViSessionIO *s, ViAttr attribute, ViAttrState value) {
  auto slot = QV_SLOT(s, SetAttribute);
  return slot ? slot(s->handle, attribute, value) : VI_ERROR_NSUP_ATTR;
}

// The buffer and file-append attributes exist for a session only when its carriol fills the Read
// or Write slot.
bool HasSlot(ViSessionIO *s, int slot) { return s->vtable && s->vtable->oper[slot]; }

// The 32-bit twin of a 64-bit window or memory attribute, or 0.
ViAttr Narrow(ViAttr attribute) {
  // Only the four 64-bit ids reach this function, so the 0 result is not used.
  switch (attribute) {
    case VI_ATTR_WIN_BASE_ADDR_64: return VI_ATTR_WIN_BASE_ADDR_32;
    case VI_ATTR_WIN_SIZE_64: return VI_ATTR_WIN_SIZE_32;
    case VI_ATTR_MEM_BASE_64: return VI_ATTR_MEM_BASE_32;
    case VI_ATTR_MEM_SIZE_64: return VI_ATTR_MEM_SIZE_32;
    default: return 0;
  }
}

// The ini file is read only when tracing is on, and it is read again on each call. If the path
// cannot be found, the answer is false.
bool ForcePeekPoke() {
  if (!qvvisaTracing()) return false;
  char ini[1024] = "";
  if (visaConfigIniPath(ini) < VI_SUCCESS) return false;
  ViInt16 force = 0;
  visaGetIniShort(ini, "VISA-CONFIG", "ForceGlintPeekPoke", 0, &force);
  return force != 0;
}

// An empty name is rejected without a lookup.
bool IsConfiguredAlias(const char *name) {
  if (!name[0]) return false;
  char resource[256] = "";
  return qvvisaGetRsrcFromAlias(name, resource) == VI_SUCCESS && resource[0];
}

// First tries the alias configured for the resource name. Otherwise it takes the carriol's own
// answer, unless that answer is itself a configured alias, in which case the result is empty. It
// always returns VI_SUCCESS, and out may be empty.
ViStatus GetAlias(ViSessionIO *s, char *out) {
  out[0] = '\0';
  char name[256] = "";
  if (CarriolGet(s, VI_ATTR_RSRC_NAME, name) >= VI_SUCCESS) {
    // Forces termination in case the carriol filled all 256 bytes.
    name[255] = '\0';
    char alias[256] = "";
    if (qvvisaGetAliasFromRsrc(name, alias) == VI_SUCCESS && alias[0]) {
      qvvisaCopyString(out, 256, alias);
      return VI_SUCCESS;
    }
  }
  char answer[256] = "";
  if (CarriolGet(s, kAttrAlias, answer) >= VI_SUCCESS) {
    answer[255] = '\0';
    if (!IsConfiguredAlias(answer)) qvvisaCopyString(out, 256, answer);
  }
  return VI_SUCCESS;
}

// The loop is bounded by both eventCount and VISA_MAX_EVENT_TYPES.
bool AnyEventTable(ViSessionIO *s) {
  for (int i = 0; i < s->eventCount && i < VISA_MAX_EVENT_TYPES; ++i)
    if (s->queueTable[i] || s->handlerTable[i]) return true;
  return false;
}

// Answers the fields the library keeps in the session record. Every other attribute, the library
// constants included, goes to the carriol.
ViStatus GetSession(ViSessionIO *s, ViAttr attribute, void *value) {
  switch (attribute) {
    case VI_ATTR_RSRC_LOCK_STATE: {
      // Any status other than VI_SUCCESS, warnings included, falls back to the shared record. A
      // negative state from the record reads as VI_NO_LOCK.
      if (CarriolGet(s, attribute, value) != VI_SUCCESS) {
        // Carriols that know nothing of locks: the shared record knows.
        const ViInt32 state = qvvisaRsrcGetLockState(s->rsrcRecord);
        PutU32(value, state < 0 ? VI_NO_LOCK : static_cast<ViUInt32>(state));
      }
      return VI_SUCCESS;
    }
    case VI_ATTR_MAX_QUEUE_LENGTH: PutU32(value, s->maxQueueLength); return VI_SUCCESS;
    // The 32-bit form gives the low 32 bits of the 64-bit user data.
    case VI_ATTR_USER_DATA_32: PutU32(value, static_cast<ViUInt32>(s->userData)); return VI_SUCCESS;
    case VI_ATTR_USER_DATA_64: PutU64(value, s->userData); return VI_SUCCESS;
    case kAttrNoEventLock: PutU16(value, s->noEventLock); return VI_SUCCESS;
    case VI_ATTR_RD_BUF_OPER_MODE:
      if (!HasSlot(s, VISA_SLOT_Read)) return VI_ERROR_NSUP_ATTR;
      PutU16(value, s->rdBufOperMode);
      return VI_SUCCESS;
    case VI_ATTR_RD_BUF_SIZE:
      if (!HasSlot(s, VISA_SLOT_Read)) return VI_ERROR_NSUP_ATTR;
      // Reports 4096 until viSetBuf has set a size.
      PutU32(value, s->rdBufSet ? s->rdBufSize : 4096u);
      return VI_SUCCESS;
    case VI_ATTR_WR_BUF_OPER_MODE:
      if (!HasSlot(s, VISA_SLOT_Write)) return VI_ERROR_NSUP_ATTR;
      PutU16(value, s->wrBufOperMode);
      return VI_SUCCESS;
    case VI_ATTR_WR_BUF_SIZE:
      if (!HasSlot(s, VISA_SLOT_Write)) return VI_ERROR_NSUP_ATTR;
      PutU32(value, s->wrBufSet ? s->wrBufSize : 4096u);
      return VI_SUCCESS;
    case VI_ATTR_WIN_BASE_ADDR_64:
    case VI_ATTR_WIN_SIZE_64:
    case VI_ATTR_MEM_BASE_64:
    case VI_ATTR_MEM_SIZE_64: {
      // The carriol is asked for the 64-bit form first. Only VI_ERROR_NSUP_ATTR leads to the
      // 32-bit twin, which is widened with zeros, so a 32-bit size of 0x1000 reads as 0x1000. Any
      // other error is returned as it stands.
      ViStatus st = CarriolGet(s, attribute, value);
      if (st != VI_ERROR_NSUP_ATTR) return st;
      ViUInt32 narrow = 0;
      st = CarriolGet(s, Narrow(attribute), &narrow);
      if (st >= VI_SUCCESS) PutU64(value, narrow);
      return st;
    }
    case VI_ATTR_WIN_ACCESS: {
      const ViStatus st = CarriolGet(s, attribute, value);
      // The access mode is rewritten only on exact VI_SUCCESS, not on a warning.
      if (st == VI_SUCCESS) {
        ViUInt16 access = 0;
        std::memcpy(&access, value, sizeof access);
        // Direct pointer access bypasses the call trace; when asked, steer
        // it through the traced peek and poke entries.
        if ((access == VI_DEREF_ADDR || access == VI_DEREF_ADDR_BYTE_SWAP) && ForcePeekPoke())
          PutU16(value, VI_USE_OPERS);
      }
      return st;
    }
    case VI_ATTR_RM_SESSION: PutU32(value, s->rm ? s->rm->handle : VI_NULL); return VI_SUCCESS;
    case VI_ATTR_INTF_TYPE: PutU16(value, s->intfType); return VI_SUCCESS;
    case VI_ATTR_INTF_NUM: PutU16(value, s->intfNum); return VI_SUCCESS;
    case kAttrAlias: return GetAlias(s, static_cast<char *>(value));
    case VI_ATTR_FILE_APPEND_EN:
      if (!HasSlot(s, VISA_SLOT_Read)) return VI_ERROR_NSUP_ATTR;
      PutU16(value, s->fileAppend);
      return VI_SUCCESS;
    case kAttrEventCount:
    case kAttrEventList: {
      // Count and list are read under the event lock so they agree with each other. With two event
      // types, the list fills 12 bytes: two 4-byte types and then the end mark.
      if (qvvisaEventLock(s) < VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
      const ViUInt16 n = s->eventCount < VISA_MAX_EVENT_TYPES ? s->eventCount : VISA_MAX_EVENT_TYPES;
      if (attribute == kAttrEventCount) {
        PutU16(value, n);
      } else {
        // Room for 32 entries: up to 31 types and the end mark.
        auto *out = static_cast<ViByte *>(value);
        for (ViUInt16 i = 0; i < n; ++i) PutU32(out + 4 * i, s->eventTypes[i]);
        PutU32(out + 4 * n, 0xFFFFFFFFu);
      }
      qvvisaEventUnlock(s);
      return VI_SUCCESS;
    }
    default: return CarriolGet(s, attribute, value);
  }
}

// Attributes the library keeps are changed here. Every other attribute goes to the carriol, which
// decides what is read-only there.
ViStatus SetSession(ViSessionIO *s, ViAttr attribute, ViAttrState value) {
  switch (attribute) {
    case VI_ATTR_RSRC_LOCK_STATE:
    case VI_ATTR_RM_SESSION:
    case VI_ATTR_INTF_TYPE:
    case VI_ATTR_INTF_NUM:
    case kAttrAlias: return VI_ERROR_ATTR_READONLY;
    case VI_ATTR_MAX_QUEUE_LENGTH: {
      // The table check and the store happen under the same event lock. A value of 0 or above
      // 65535 is refused with VI_ERROR_NSUP_ATTR_STATE and stores nothing. For the carriol, both
      // success and VI_ERROR_NSUP_ATTR count as success.
      if (qvvisaEventLock(s) < VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
      const bool tables = AnyEventTable(s);
      if (!tables && value >= 1 && value <= 65535) s->maxQueueLength = static_cast<ViUInt16>(value);
      qvvisaEventUnlock(s);
      // Tables take their capacity when made, so the length is fixed once one exists.
      if (tables) return VI_ERROR_ATTR_READONLY;
      if (value < 1 || value > 65535) return VI_ERROR_NSUP_ATTR_STATE;
      const ViStatus st = CarriolSet(s, attribute, value);
      return (st == VI_ERROR_NSUP_ATTR || st >= VI_SUCCESS) ? VI_SUCCESS : st;
    }
    case VI_ATTR_USER_DATA_32:
    // Both ids write the same 64-bit field; setting through the 32-bit id stores the whole
    // ViAttrState.
    case VI_ATTR_USER_DATA_64: s->userData = value; return VI_SUCCESS;
    // Stored as 0 or 1 whatever nonzero value is given.
    case kAttrNoEventLock: s->noEventLock = value != 0; return VI_SUCCESS;
    case VI_ATTR_RD_BUF_OPER_MODE:
      if (!HasSlot(s, VISA_SLOT_Read)) return VI_ERROR_NSUP_ATTR;
      // The read buffer accepts only flush-on-access or disabled; the write buffer, below, accepts
      // only flush-on-access or flush-when-full.
      if (value != VI_FLUSH_ON_ACCESS && value != VI_FLUSH_DISABLE) return VI_ERROR_NSUP_ATTR_STATE;
      s->rdBufOperMode = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_ATTR_RD_BUF_SIZE:
      // Sizes are set with viSetBuf.
      return HasSlot(s, VISA_SLOT_Read) ? VI_ERROR_ATTR_READONLY : VI_ERROR_NSUP_ATTR;
    case VI_ATTR_WR_BUF_OPER_MODE:
      if (!HasSlot(s, VISA_SLOT_Write)) return VI_ERROR_NSUP_ATTR;
      if (value != VI_FLUSH_ON_ACCESS && value != VI_FLUSH_WHEN_FULL) return VI_ERROR_NSUP_ATTR_STATE;
      s->wrBufOperMode = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_ATTR_WR_BUF_SIZE:
      return HasSlot(s, VISA_SLOT_Write) ? VI_ERROR_ATTR_READONLY : VI_ERROR_NSUP_ATTR;
    case VI_ATTR_FILE_APPEND_EN:
      if (!HasSlot(s, VISA_SLOT_Read)) return VI_ERROR_NSUP_ATTR;
      s->fileAppend = value != 0;
      return VI_SUCCESS;
    default: return CarriolSet(s, attribute, value);
  }
}

// No carriol is involved: the library constants come first, then the fields held in the manager
// record, and any other id gives VI_ERROR_NSUP_ATTR.
ViStatus GetRM(ViRsrcManager *rm, ViAttr attribute, void *value) {
  if (LibraryValue(attribute, value)) return VI_SUCCESS;
  switch (attribute) {
    case VI_ATTR_RSRC_NAME: PutString(value, ""); return VI_SUCCESS;
    case VI_ATTR_RM_SESSION: PutU32(value, VI_NULL); return VI_SUCCESS;
    case VI_ATTR_USER_DATA_32: PutU32(value, static_cast<ViUInt32>(rm->userData)); return VI_SUCCESS;
    case VI_ATTR_USER_DATA_64: PutU64(value, rm->userData); return VI_SUCCESS;
    case kAttrUnloadOnClose: PutU16(value, rm->unloadOnClose); return VI_SUCCESS;
    case kAttrFrameworkPath: {
      char path[1024] = "";
      const ViStatus st = visaFrameworkPath(path);
      PutString(value, path);
      // The path is copied even when the lookup fails, and the failure status is returned.
      return st < VI_SUCCESS ? st : VI_SUCCESS;
    }
    case kAttrConfigChanged: {
      char ini[1024] = "";
      // A config path that is missing or empty reports the file as changed (1) along with
      // VI_ERROR_FILE_ACCESS.
      if (visaConfigIniPath(ini) < VI_SUCCESS || !ini[0]) {
        PutU16(value, 1);
        return VI_ERROR_FILE_ACCESS;
      }
      PutU16(value, qvvisaConfigFileUpdated(ini, 0, 0, &rm->configTime) ? 1 : 0);
      return VI_SUCCESS;
    }
    case kAttrFindMode: PutU16(value, rm->findMode); return VI_SUCCESS;
    case kAttrCarriolsLoaded: PutU16(value, qvvisaAllCarriolsLoaded ? 1 : 0); return VI_SUCCESS;
    case kAttrLibraryMark: PutU16(value, 1); return VI_SUCCESS;
    // The record stores the inverse: it reports 1 when untracedUserData is 0, and SetRM flips it
    // the same way.
    case kAttrTracedUserData: PutU16(value, rm->untracedUserData ? 0 : 1); return VI_SUCCESS;
    default: return VI_ERROR_NSUP_ATTR;
  }
}

ViStatus SetRM(ViRsrcManager *rm, ViAttr attribute, ViAttrState value) {
  if (IsLibraryAttr(attribute)) return VI_ERROR_ATTR_READONLY;
  switch (attribute) {
    case VI_ATTR_RSRC_NAME:
    case VI_ATTR_RM_SESSION:
    case kAttrFrameworkPath:
    case kAttrConfigChanged:
    case kAttrCarriolsLoaded:
    case kAttrLibraryMark: return VI_ERROR_ATTR_READONLY;
    case VI_ATTR_USER_DATA_32:
    case VI_ATTR_USER_DATA_64: rm->userData = value; return VI_SUCCESS;
    case kAttrUnloadOnClose: rm->unloadOnClose = static_cast<ViUInt16>(value); return VI_SUCCESS;
    case kAttrFindMode: {
      // With bit 15 set, the whole value replaces findMode. Otherwise only the low three bits
      // change. For findMode 0x8019 and value 2 the result is (0x8019 & ~7) | 2 = 0x801A. Bits 3
      // and 4 pass the check but are ignored without bit 15.
      if (value & 0x7FE0u) return VI_ERROR_NSUP_ATTR_STATE;  // bits 5-14 are not defined
      if (value & 0x8000u)
        rm->findMode = static_cast<ViUInt16>(value);
      else
        rm->findMode = static_cast<ViUInt16>((rm->findMode & ~0x7u) | (value & 0x7u));
      return VI_SUCCESS;
    }
    case kAttrTracedUserData: rm->untracedUserData = value == 0 ? 1 : 0; return VI_SUCCESS;
    default: return VI_ERROR_NSUP_ATTR;
  }
}

// After the constants and the manager handle, each carriol table of the list is asked in order.
// The first status other than VI_ERROR_NSUP_ATTR, errors included, is the answer.
ViStatus GetFind(ViFindListRec *list, ViAttr attribute, void *value) {
  if (LibraryValue(attribute, value)) return VI_SUCCESS;
  if (attribute == VI_ATTR_RM_SESSION) {
    PutU32(value, list->rm ? list->rm->handle : VI_NULL);
    return VI_SUCCESS;
  }
  for (ViUInt16 i = 0; i < list->tableCount; ++i) {
    visaVtbl *t = list->tables[i];
    if (!t || !t->oper[VISA_SLOT_GetAttribute]) continue;
    const ViStatus st = VISA_SLOT_FN(t, GetAttribute)(list->handle, attribute, value);
    if (st != VI_ERROR_NSUP_ATTR) return st;
  }
  return VI_ERROR_NSUP_ATTR;
}

// The session an event record belongs to, or null.
ViSessionIO *EventSession(implViEventPublic *ev) {
  // The event's owner is its event table, which points back to its session.
  auto *table = static_cast<ViEventTableRec *>(ev->owner);
  return table ? table->session : nullptr;
}

// The asynchronous slot that ran a job, by the job id's high half; -1 for none.
int AsyncSlotOf(ViJobId jobId) {
  switch (jobId >> 16) {
    case VISA_OP_viReadAsync: return VISA_SLOT_ReadAsync;
    case VISA_OP_viWriteAsync: return VISA_SLOT_WriteAsync;
    case VISA_OP_viMoveAsync: return VISA_SLOT_MoveAsync;
    case VISA_OP_viMoveAsyncEx: return VISA_SLOT_MoveAsyncEx;
    default: return -1;
  }
}

// True when the carriol runs the completed job itself rather than the
// library's simulation.
bool CarriolHandlesIoEvent(ViSessionIO *s, ViJobId jobId) {
  // A slot filled with one of the library's simulating functions means the library ran the job, so
  // the carriol has no record of it.
  const int slot = AsyncSlotOf(jobId);
  if (!s || !s->vtable || slot < 0) return false;
  const visaProc p = s->vtable->oper[slot];
  const bool simulated = p == reinterpret_cast<visaProc>(visaReadAsyncFake) ||
                         p == reinterpret_cast<visaProc>(visaWriteAsyncFake) ||
                         p == reinterpret_cast<visaProc>(visaMoveAsyncFake) ||
                         p == reinterpret_cast<visaProc>(visaMoveAsyncExFake);
  return p && !simulated;
}

// Exception events never go to the carriol. Completion events go to it only when it ran the job,
// and every other event type always goes to it.
bool AskEventCarriol(implViEventPublic *ev, ViSessionIO *s) {
  if (ev->eventType == VI_EVENT_EXCEPTION) return false;
  if (ev->eventType == VI_EVENT_IO_COMPLETION) return CarriolHandlesIoEvent(s, ev->jobId);
  return true;
}

ViStatus GetEvent(implViEventPublic *ev, ViAttr attribute, void *value) {
  ViSessionIO *s = EventSession(ev);
  // The carriol is asked first, and any success from it is final. For other event types, any
  // failure falls through to the library's answers.
  if (s && s->eventVtbl && s->eventVtbl->oper[VISA_SLOT_GetAttribute] && AskEventCarriol(ev, s)) {
    const ViStatus st = VISA_SLOT_FN(s->eventVtbl, GetAttribute)(ev->context, attribute, value);
    if (st >= VI_SUCCESS) return st;
    // The record of a job the carriol runs may hold the carriol's own data:
    // only an attribute it leaves to the library is answered from it.
    if (ev->eventType == VI_EVENT_IO_COMPLETION && st != VI_ERROR_NSUP_ATTR) return st;
  }
  if (LibraryValue(attribute, value)) return VI_SUCCESS;
  const bool exception = ev->eventType == VI_EVENT_EXCEPTION;
  const bool completion = ev->eventType == VI_EVENT_IO_COMPLETION;
  switch (attribute) {
    case VI_ATTR_EVENT_TYPE: PutU32(value, ev->eventType); return VI_SUCCESS;
    case VI_ATTR_STATUS:
      if (!exception && !completion) break;
      PutU32(value, static_cast<ViUInt32>(ev->status));
      return VI_SUCCESS;
    case VI_ATTR_JOB_ID:
      if (!completion) break;
      PutU32(value, ev->jobId);
      return VI_SUCCESS;
    case VI_ATTR_BUFFER:
      if (!completion) break;
      std::memcpy(value, &ev->buffer, sizeof ev->buffer);
      return VI_SUCCESS;
    case VI_ATTR_RET_COUNT_64:
      if (!completion) break;
      PutU64(value, ev->count.retCount);
      return VI_SUCCESS;
    case VI_ATTR_RET_COUNT_32:
      if (!completion) break;
      PutU32(value, static_cast<ViUInt32>(ev->count.retCount));
      // The low 32 bits are written even when the count is larger. A count of 0x100000005 gives 5
      // together with VI_ERROR_NSUP_ATTR_STATE.
      return (ev->count.retCount >> 32) ? VI_ERROR_NSUP_ATTR_STATE : VI_SUCCESS;
    case VI_ATTR_OPER_NAME:
      // For other event types the buffer is emptied before VI_ERROR_NSUP_ATTR is returned.
      if (!exception && !completion) {
        PutString(value, "");
        return VI_ERROR_NSUP_ATTR;
      }
      qvvisaLookupOperName(ev->jobId, static_cast<char *>(value));
      return VI_SUCCESS;
    default: break;
  }
  return VI_ERROR_NSUP_ATTR;
}

ViStatus SetEvent(implViEventPublic *ev, ViAttr attribute, ViAttrState value) {
  const bool exception = ev->eventType == VI_EVENT_EXCEPTION;
  const bool completion = ev->eventType == VI_EVENT_IO_COMPLETION;
  ViSessionIO *s = EventSession(ev);
  // For every type except exceptions the carriol is asked, even for jobs the library simulated.
  // The library stores no event attribute itself, so it can only answer read-only or not
  // supported.
  if (!exception && s && s->eventVtbl && s->eventVtbl->oper[VISA_SLOT_SetAttribute]) {
    const ViStatus st = VISA_SLOT_FN(s->eventVtbl, SetAttribute)(ev->context, attribute, value);
    if (st != VI_ERROR_NSUP_ATTR) return st;
  }
  if (IsLibraryAttr(attribute) || attribute == VI_ATTR_EVENT_TYPE) return VI_ERROR_ATTR_READONLY;
  if ((exception || completion) && (attribute == VI_ATTR_OPER_NAME || attribute == VI_ATTR_STATUS))
    return VI_ERROR_ATTR_READONLY;
  if (completion && (attribute == VI_ATTR_JOB_ID || attribute == VI_ATTR_BUFFER ||
                     attribute == VI_ATTR_RET_COUNT_32 || attribute == VI_ATTR_RET_COUNT_64))
    return VI_ERROR_ATTR_READONLY;
  return VI_ERROR_NSUP_ATTR;
}

// Width of an attribute's value for the call trace; 0 for a string, -1 when
// the trace does not know the id.
int TraceWidth(ViAttr attribute) {
  // Any id with bit 31 set is traced as a string before the switch is reached.
  if (attribute & 0x80000000u) return 0;
  switch (attribute) {
    case VI_ATTR_USER_DATA_64:
    case VI_ATTR_WIN_BASE_ADDR_64:
    case VI_ATTR_WIN_SIZE_64:
    case VI_ATTR_MEM_BASE_64:
    case VI_ATTR_MEM_SIZE_64:
    case VI_ATTR_RET_COUNT_64:
    case VI_ATTR_BUFFER: return 8;
    case VI_ATTR_RSRC_MANF_ID:
    case VI_ATTR_INTF_TYPE:
    case VI_ATTR_INTF_NUM:
    case VI_ATTR_RD_BUF_OPER_MODE:
    case VI_ATTR_WR_BUF_OPER_MODE:
    case VI_ATTR_FILE_APPEND_EN:
    case VI_ATTR_WIN_ACCESS:
    case VI_ATTR_SEND_END_EN:
    case kAttrNoEventLock:
    case kAttrUnloadOnClose:
    case kAttrConfigChanged:
    case kAttrFindMode:
    case kAttrCarriolsLoaded:
    case kAttrEventCount:
    case kAttrLibraryMark:
    case kAttrTracedUserData: return 2;
    case kAttrFrameworkPath:
    case kAttrAlias: return 0;
    case kAttrEventList: return -1;
    default: return 4;
  }
}

void TraceValue(QvTrace &trace, ViAttr attribute, const void *value, ViStatus status) {
  if (!trace.on()) return;
  // After a failure the buffer content is not shown; the trace records <INVALID>.
  if (status < VI_SUCCESS) {
    trace.retString("*ptr", "<INVALID>");
    return;
  }
  // The width picks the trace type: 8 for UInt64, 2 for UInt16, any other positive width for
  // UInt32.
  const int width = TraceWidth(attribute);
  if (width == 0)
    trace.retString("*ptr", static_cast<const char *>(value));
  else if (width < 0)
    trace.retString("*ptr", "<UNKNOWN>");
  else
    trace.ret("*ptr", value, static_cast<ViUInt32>(width), static_cast<ViUInt32>(width),
              width == 8 ? kTrUInt64 : width == 2 ? kTrUInt16 : kTrUInt32);
}

}  // namespace

ViStatus qvvisaGetSessAttr(ViObject vi, ViAttr attribute, void *value) {
  if (!value) return VI_ERROR_USER_BUF;
  // The session is held from validation until release, and closing sessions are refused, so
  // GetSession works on a session that stays live.
  ViSessionIO *s = qvvisaValidateIoSession(vi, kValidateUse | kValidateNotClosing);
  if (!s) return VI_ERROR_INV_OBJECT;
  const ViStatus st = GetSession(s, attribute, value);
  qvvisaReleaseIoSession(s);
  return st;
}

ViStatus qvvisaSetSessAttr(ViObject vi, ViAttr attribute, ViAttrState value) {
  ViSessionIO *s = qvvisaValidateIoSession(vi, kValidateUse | kValidateNotClosing);
  if (!s) return VI_ERROR_INV_OBJECT;
  const ViStatus st = SetSession(s, attribute, value);
  qvvisaReleaseIoSession(s);
  return st;
}

ViStatus qvvisaGetRMAttr(ViObject vi, ViAttr attribute, void *value) {
  if (!value) return VI_ERROR_USER_BUF;
  // Resource managers are validated but not released afterwards.
  ViRsrcManager *rm = qvvisaValidateRM(vi);
  return rm ? GetRM(rm, attribute, value) : VI_ERROR_INV_OBJECT;
}

ViStatus qvvisaSetRMAttr(ViObject vi, ViAttr attribute, ViAttrState value) {
  ViRsrcManager *rm = qvvisaValidateRM(vi);
  return rm ? SetRM(rm, attribute, value) : VI_ERROR_INV_OBJECT;
}

ViStatus qvvisaGetFindAttr(ViObject vi, ViAttr attribute, void *value) {
  if (!value) return VI_ERROR_USER_BUF;
  ViFindListRec *list = qvvisaValidateFindList(vi);
  return list ? GetFind(list, attribute, value) : VI_ERROR_INV_OBJECT;
}

ViStatus qvvisaGetEventAttr(ViObject context, ViAttr attribute, void *value) {
  if (!value) return VI_ERROR_USER_BUF;
  implViEventPublic *ev = qvvisaValidateEvent(context);
  return ev ? GetEvent(ev, attribute, value) : VI_ERROR_INV_OBJECT;
}

ViStatus qvvisaSetEventAttr(ViObject context, ViAttr attribute, ViAttrState value) {
  implViEventPublic *ev = qvvisaValidateEvent(context);
  return ev ? SetEvent(ev, attribute, value) : VI_ERROR_INV_OBJECT;
}

extern "C" VI_API ViStatus viGetAttribute(ViObject vi, ViAttr attribute, void *value) {
  try {
    // Untraced fast path for applications that poll their user data.
    if ((attribute == VI_ATTR_USER_DATA_32 || attribute == VI_ATTR_USER_DATA_64) && value &&
        qvvisaObjectType(vi) == kObjRsrcMgr) {
      ViRsrcManager *rm = qvvisaValidateRM(vi);
      if (rm && rm->untracedUserData) {
        if (attribute == VI_ATTR_USER_DATA_32)
          PutU32(value, static_cast<ViUInt32>(rm->userData));
        else
          PutU64(value, rm->userData);
        return VI_SUCCESS;
      }
    }

    QvTrace trace(VISA_OP_viGetAttribute, "viGetAttribute");
    trace.object(vi, kTrObject);
    trace.value("attributeID", attribute, kTrAttr);
    trace.value("ptr", value, kTrAddr);
    trace.endParams();

    ViStatus st;
    // A null buffer is caught before dispatch, so it is traced with VI_ERROR_USER_BUF whatever the
    // handle.
    if (!value) {
      st = VI_ERROR_USER_BUF;
    } else if (IsSessionHandle(vi)) {
      st = qvvisaGetSessAttr(vi, attribute, value);
    } else if (IsEventHandle(vi) && qvvisaValidateEvent(vi)) {
      st = qvvisaGetEventAttr(vi, attribute, value);
    } else if (qvvisaObjectType(vi) == kObjRsrcMgr && qvvisaValidateRM(vi)) {
      st = qvvisaGetRMAttr(vi, attribute, value);
    } else if (qvvisaObjectType(vi) == kObjFindList && qvvisaValidateFindList(vi)) {
      st = qvvisaGetFindAttr(vi, attribute, value);
    } else {
      st = VI_ERROR_INV_OBJECT;
    }

    TraceValue(trace, attribute, value, st);
    trace.finish(st);
    // The exception is raised only for session handles, and only after the trace has finished.
    if (st < VI_SUCCESS && IsSessionHandle(vi)) qvvisaRaiseExceptionVi(vi, st, VISA_OP_viGetAttribute);
    return st;
  } catch (const std::bad_alloc &) {
    return VI_ERROR_ALLOC;
  } catch (...) {
    return VI_ERROR_SYSTEM_ERROR;
  }
}

extern "C" VI_API ViStatus viSetAttribute(ViObject vi, ViAttr attribute, ViAttrState value) {
  try {
    QvTrace trace(VISA_OP_viSetAttribute, "viSetAttribute");
    trace.object(vi, kTrObject);
    trace.value("attributeID", attribute, kTrAttr);
    trace.value("value", value, kTrUInt64);
    trace.endParams();

    ViStatus st;
    // The resource manager is tested first. A find list matches no branch and gets
    // VI_ERROR_INV_OBJECT.
    if (qvvisaObjectType(vi) == kObjRsrcMgr && qvvisaValidateRM(vi)) {
      st = qvvisaSetRMAttr(vi, attribute, value);
    } else if (IsSessionHandle(vi)) {
      st = qvvisaSetSessAttr(vi, attribute, value);
    } else if (IsEventHandle(vi) && qvvisaValidateEvent(vi)) {
      st = qvvisaSetEventAttr(vi, attribute, value);
    } else {
      st = VI_ERROR_INV_OBJECT;  // find lists included
    }

    trace.finish(st);
    if (st < VI_SUCCESS && IsSessionHandle(vi)) qvvisaRaiseExceptionVi(vi, st, VISA_OP_viSetAttribute);
    return st;
  } catch (const std::bad_alloc &) {
    return VI_ERROR_ALLOC;
  } catch (...) {
    return VI_ERROR_SYSTEM_ERROR;
  }
}
