// HTTP client shim: exports libcurl's interface (the functions in the slot
// table below) and forwards every call to the curl library "qvcurl", loaded
// by name at first use after the TLS bootstrap "sslbootstrap" has initialised
// TLS for the process. Nothing is unloaded once loading has succeeded; a
// failed load leaves nothing behind and is tried again by the next caller.
#pragma once

namespace qvcurl {

// Slots of the function table, in resolution order.
enum Slot {
  kEasyPause, kEasyStrerror, kEasyEscape, kEasyUnescape, kFormadd, kFormfree,
  kFree, kGetdate, kGlobalInitMem, kSlistAppend, kSlistFreeAll, kVersion,
  kVersionInfo, kEasyInit, kEasySetopt, kEasyPerform, kEasyCleanup, kEasyGetinfo,
  kEasyDuphandle, kEasyReset, kEasyRecv, kEasySend, kGlobalInit, kGlobalCleanup,
  kMultiInit, kMultiAddHandle, kMultiRemoveHandle, kMultiFdset, kMultiWait,
  kMultiPerform, kMultiCleanup, kMultiInfoRead, kMultiStrerror, kMultiSocket,
  kMultiSocketAction, kMultiSocketAll, kMultiTimeout, kMultiSetopt, kMultiAssign,
  kShareInit, kShareSetopt, kShareCleanup, kShareStrerror,
  kSlotCount
};

// The symbol each slot is resolved from. The variadic functions come as
// their va_list forms, named "qvcurl_" + libcurl's name.
extern const char* const kSlotSymbols[kSlotCount];

struct QVCURLFuncTable {
  void* slot[kSlotCount];
};

// 0 when the curl library is loaded (now or earlier), 1 when loading failed.
int initQVCURL();
// The loaded function table, or null.
const QVCURLFuncTable* getQVCURLFuncTable();
// Releases whatever a failed load left; used only when loading fails.
void uninitQVCURL();

}  // namespace qvcurl
