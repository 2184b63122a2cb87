// Operation tables of the carriols, their registration, and the memory,
// string and unloading services of the carriol interface.
#include <ctype.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace {

visaVtbl *gVectorTables = nullptr;  // newest first
qvvisaUnloadCallback gUnloadCallback = nullptr;

// Slot names in table order (the VISA operation without "vi").
const char *const kSlotNames[VISA_NUM_SLOTS] = {
    "FindRsrc", "ParseRsrc", "ParseRsrcEx", "Open", "Close", "SetAttribute", "GetAttribute", "StatusDesc",
    "Terminate", "Lock", "Unlock", "EnableEvent", "DisableEvent", "DiscardEvents", "WaitOnEvent", "Read",
    "ReadAsync", "Write", "WriteAsync", "AssertTrigger", "ReadSTB", "Clear", "Yield", "SetBuf", "Flush", "In8",
    "Out8", "In16", "Out16", "In32", "Out32", "MoveIn8", "MoveOut8", "MoveIn16", "MoveOut16", "MoveIn32",
    "MoveOut32", "Move", "MoveAsync", "MapAddress", "UnmapAddress", "Peek8", "Poke8", "Peek16", "Poke16",
    "Peek32", "Poke32", "MemAlloc", "MemFree", "GpibControlREN", "GpibControlATN", "GpibSendIFC", "GpibCommand",
    "GpibPassControl", "VxiCommandQuery", "AssertUtilSignal", "AssertIntrSignal", "MapTrigger", "UnmapTrigger",
    "VxiServantResponse", "UsbControlOut", "UsbControlIn", "PxiReserveTriggers", "In64", "Out64", "MoveIn64",
    "MoveOut64", "In8Ex", "Out8Ex", "In16Ex", "Out16Ex", "In32Ex", "Out32Ex", "In64Ex", "Out64Ex", "MoveIn8Ex",
    "MoveOut8Ex", "MoveIn16Ex", "MoveOut16Ex", "MoveIn32Ex", "MoveOut32Ex", "MoveIn64Ex", "MoveOut64Ex", "MoveEx",
    "MoveAsyncEx", "MapAddressEx", "Peek64", "Poke64", "MemAllocEx", "MemFreeEx"};

// Operation names by code: groups of consecutive codes.
struct OperGroup {
  ViUInt16 first;
  const char *const *names;
  int count;
};
const char *const kOps01[] = {"viStatusDesc", "viGetAttribute", "viSetAttribute", "viClose"};
const char *const kOps02[] = {"viTerminate",     "viLock",        "viUnlock",         "viEnableEvent",
                              "viDisableEvent",  "viDiscardEvents", "viWaitOnEvent", "viInstallHandler",
                              "viUninstallHandler"};
const char *const kOps03[] = {"viOpenDefaultRM", "viFindRsrc", "viFindNext", "viOpen", "viParseRsrc"};
const char *const kOps04[] = {"viRead",  "viReadAsync", "viWrite",      "viWriteAsync",   "viAssertTrigger",
                              "viReadSTB", "viClear",   "viReadToFile", "viWriteFromFile"};
const char *const kOps05[] = {"viIn8",        "viOut8",        "viIn16",       "viOut16",        "viIn32",
                              "viOut32",      "viMoveIn8",     "viMoveOut8",   "viMoveIn16",     "viMoveOut16",
                              "viMoveIn32",   "viMoveOut32",   "viMove",       "viMoveAsync",    "viIn64",
                              "viOut64",      "viMoveIn64",    "viMoveOut64",  "viIn8Ex",        "viOut8Ex",
                              "viIn16Ex",     "viOut16Ex",     "viIn32Ex",     "viOut32Ex",      "viMoveIn8Ex",
                              "viMoveOut8Ex", "viMoveIn16Ex",  "viMoveOut16Ex", "viMoveIn32Ex",  "viMoveOut32Ex",
                              "viMoveEx",     "viMoveAsyncEx", "viIn64Ex",     "viOut64Ex",      "viMoveIn64Ex",
                              "viMoveOut64Ex"};
const char *const kOps06[] = {"viMapAddress", "viUnmapAddress", "viPeek8",  "viPoke8",  "viPeek16",       "viPoke16",
                              "viPeek32",     "viPoke32",       "viPeek64", "viPoke64", "viMapAddressEx"};
const char *const kOps07[] = {"viMemAlloc", "viMemFree", "viMemAllocEx", "viMemFreeEx"};
const char *const kOps09[] = {"viGpibControlREN", "viGpibControlATN", "viGpibSendIFC", "viGpibCommand",
                              "viGpibPassControl"};
const char *const kOps0A[] = {"viVxiCommandQuery", "viAssertUtilSignal", "viAssertIntrSignal", "viMapTrigger",
                              "viUnmapTrigger",    "viVxiServantResponse", "viPxiReserveTriggers"};
const char *const kOps63[] = {"viSetBuf",  "viFlush",  "viPrintf",   "viScanf",  "viQueryf",
                              "viSPrintf", "viSScanf", "viBufWrite", "viBufRead"};
#define QV_GROUP(first, arr) {first, arr, static_cast<int>(sizeof(arr) / sizeof(arr[0]))}
const OperGroup kOperGroups[] = {QV_GROUP(0x0101, kOps01), QV_GROUP(0x0201, kOps02), QV_GROUP(0x0301, kOps03),
                                 QV_GROUP(0x0401, kOps04), QV_GROUP(0x0501, kOps05), QV_GROUP(0x0601, kOps06),
                                 QV_GROUP(0x0701, kOps07), QV_GROUP(0x0901, kOps09), QV_GROUP(0x0A01, kOps0A),
                                 QV_GROUP(0x6301, kOps63)};

}  // namespace

visaVtbl *qvvisaFirstVectorTable() { return gVectorTables; }

void qvvisaSetUnloadCallback(qvvisaUnloadCallback cb) {
  gUnloadCallback = cb;
  if (cb) {
    visaSvcLocalTmo = kVisaWaitForever;
    visaSvcDllUnloading = 0;
  }
}

ViStatus qvvisaEnumVectorTables(qvvisaVtblCallback callback, void *context) {
  if (!callback) return VI_ERROR_INV_HNDLR_REF;
  if (!gVectorTables) return VI_WARN_NULL_OBJECT;
  ViStatus result = VI_SUCCESS;
  for (visaVtbl *t = gVectorTables; t; t = t->next) {
    result = callback(t, context);
    if (result < VI_SUCCESS || result == VI_SUCCESS_NCHAIN) break;
  }
  return result;
}

ViStatus qvvisaFreeVectorTables() {
  if (!gVectorTables) return VI_WARN_NULL_OBJECT;
  while (gVectorTables) {
    visaVtbl *next = gVectorTables->next;
    free(gVectorTables);
    gVectorTables = next;
  }
  return VI_SUCCESS;
}

void qvvisaFreeUnmappedVectorTables() {
  for (visaVtbl *t = gVectorTables; t;) {
    visaVtbl *next = t->next;
    // Any operation whose code went away makes the whole table stale.
    bool mapped = true;
    for (visaProc fn : t->oper) {
      Dl_info info;
      if (fn && dladdr(reinterpret_cast<void *>(fn), &info) == 0) mapped = false;
    }
    if (!mapped) {
      (t->prev ? t->prev->next : gVectorTables) = next;
      if (next) next->prev = t->prev;
      free(t);
    }
    t = next;
  }
}

ViStatus qvvisaLookupOperName(ViUInt32 operation, char *buffer) {
  if (!buffer) return VI_ERROR_USER_BUF;
  ViUInt16 code = static_cast<ViUInt16>(operation >> 16);
  for (const auto &g : kOperGroups) {
    if (code >= g.first && code < g.first + g.count) {
      qvvisaCopyString(buffer, 256, g.names[code - g.first]);
      return VI_SUCCESS;
    }
  }
  qvvisaCopyString(buffer, 256, "<unknown operation>");
  return VI_WARN_UNKNOWN_STATUS;
}

extern "C" QV_EXPORT ViStatus visaRegisterTable(const char *name, ViUInt32 specVersion, ViUInt32, visaVtbl **table) {
  if (!name || !table) return VI_ERROR_USER_BUF;
  if (specVersion < 0x200001) return VI_ERROR_INV_PARAMETER;
  if (strlen(name) > 255) return VI_ERROR_INV_PARAMETER;
  for (visaVtbl *t = gVectorTables; t; t = t->next) {
    if (strcmp(t->name, name) == 0) {
      *table = t;
      return VI_SUCCESS;
    }
  }
  auto *t = static_cast<visaVtbl *>(calloc(1, sizeof(visaVtbl)));
  if (!t) return VI_ERROR_ALLOC;
  qvvisaCopyString(t->name, sizeof t->name, name);
  t->next = gVectorTables;
  if (gVectorTables) gVectorTables->prev = t;
  gVectorTables = t;
  *table = t;
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaRegisterOper(visaVtbl *table, const char *name, visaProc function) {
  if (!table || !name || !function) return VI_ERROR_INV_PARAMETER;
  if (strncmp(name, "vi", 2) != 0) return VI_ERROR_NSUP_OPER;
  for (int i = 0; i < VISA_NUM_SLOTS; ++i) {
    if (strcmp(name + 2, kSlotNames[i]) != 0) continue;
    if (!table->oper[i]) table->oper[i] = function;
    return table->oper[i] == function ? VI_SUCCESS : VI_ERROR_ALLOC;
  }
  return VI_ERROR_NSUP_OPER;
}

extern "C" QV_EXPORT ViStatus visaSetSessionInfo(ViSession vi, visaVtbl *table, ViUInt32, ViUInt32 ident1,
                                                 ViUInt32 ident2) {
  visaSessionPublic *s = visaGetSesnImpl(vi);
  if (!s || !table) return VI_ERROR_INV_OBJECT;
  s->vtable = table;
  s->rsrcIdent1 = ident1;
  s->rsrcIdent2 = ident2;
  return VI_SUCCESS;
}

extern "C" QV_EXPORT ViStatus visaLibIsUnloading(visaLibHandle) {
  ViStatus answer = gUnloadCallback ? gUnloadCallback() : 0;
  if (answer == 0) {
    visaSvcLocalTmo = 0;
    visaSvcDllUnloading = 1;
  }
  qvvisaTraceOff();
  return VI_SUCCESS;
}

// ---------------------------------------------------------------- memory and strings

extern "C" QV_EXPORT void *visaCalloc(size_t count, size_t size) { return calloc(count, size); }
extern "C" QV_EXPORT void *visaCallocDbg(size_t count, size_t size) { return calloc(count, size); }

extern "C" QV_EXPORT void *visaRealloc(void *pointer, size_t size) {
  return pointer ? realloc(pointer, size) : calloc(1, size);
}
extern "C" QV_EXPORT void *visaReallocDbg(void *pointer, size_t size) { return visaRealloc(pointer, size); }
extern "C" QV_EXPORT void visaFree(void *pointer) { free(pointer); }

extern "C" QV_EXPORT int visaStricmp(const char *a, const char *b) {
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    if (toupper(static_cast<unsigned char>(*a)) != toupper(static_cast<unsigned char>(*b))) return 0;
    if (!*a) return 1;
  }
}

extern "C" QV_EXPORT int visaStrnicmp(const char *a, const char *b, int n) {
  if (n <= 0) return visaStricmp(a, b);
  if (!a || !b) return a == b;
  for (int i = 0; i < n; ++i) {
    if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i]))) return 0;
    if (!a[i]) return 1;
  }
  return 1;
}
