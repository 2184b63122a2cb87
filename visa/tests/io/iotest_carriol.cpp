// IoTestLink: a small carriol for the tests of the library's own attribute,
// register and miscellaneous I/O entries. It logs every slot call and
// answers from IoTestState.

#include "iotest_carriol.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "qv/visa/visacarriol.h"

namespace {

// Reached by the tests through IoTestGetState. Its mutex guards every field, including the log.
IoTestState gState;
// Filled by Open and erased by Close. GetAttribute relies on it to learn which resource a handle
// belongs to.
std::map<ViSession, std::string> gNames;  // open sessions: vi -> resource name

const char *const kResources[] = {
    "IOTEST0::FULL::INSTR",
    "IOTEST1::NOEX::INSTR",
    "IOTEST2::EXONLY::INSTR",
    "IOTEST0::BARE::INSTR",
};

// Indexes both gTables and kKindNames. The kind is also the last value passed to
// visaSetSessionInfo.
enum Kind { kFull, kNoEx, kExOnly, kBare, kKinds };
const char *const kKindNames[kKinds] = {"FULL", "NOEX", "EXONLY", "BARE"};
visaVtbl *gTables[kKinds];
visaVtbl *gEventTable;  // attributes of the FULL sessions' events

void Log(const std::string &line) {
  std::lock_guard<std::mutex> g(gState.lock);
  gState.log.push_back(line);
}

// Formats in uppercase hexadecimal, for example 0x2000 becomes "0x2000".
std::string Hex(unsigned long long v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llX", v);
  return b;
}

ViStatus Status() {
  std::lock_guard<std::mutex> g(gState.lock);
  return gState.status;
}

// "IOTEST<n>::<KIND>::INSTR" -> kind and n; -1 when not ours.
int ParseName(const char *name, ViUInt16 *num) {
  // Only one digit is taken for n, so "IOTEST12::..." fails at the "::" check.
  // "IOTEST2::EXONLY::INSTR" gives n=2 and kExOnly. The kind name must be followed by exactly
  // "::INSTR", so a longer or shorter name returns -1.
  if (!name || std::strncmp(name, "IOTEST", 6) != 0) return -1;
  const char *p = name + 6;
  if (*p < '0' || *p > '9') return -1;
  const ViUInt16 n = static_cast<ViUInt16>(*p - '0');
  ++p;
  if (std::strncmp(p, "::", 2) != 0) return -1;
  p += 2;
  for (int k = 0; k < kKinds; ++k) {
    const std::size_t len = std::strlen(kKindNames[k]);
    if (std::strncmp(p, kKindNames[k], len) == 0 && std::strcmp(p + len, "::INSTR") == 0) {
      if (num) *num = n;
      return k;
    }
  }
  return -1;
}

// Returns an empty name for any handle that was not opened here, such as an event context.
std::string NameOf(ViSession vi) {
  std::lock_guard<std::mutex> g(gState.lock);
  auto it = gNames.find(vi);
  return it == gNames.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------- resource slots

ViStatus ParseRsrc(ViSession, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num) {
  ViUInt16 n = 0;
  // Reached only through the FULL table, the only table that registers viParseRsrc.
  if (ParseName(name, &n) < 0) return VI_ERROR_RSRC_NFOUND;
  *type = kIoTestIntfType;
  *num = n;
  return VI_SUCCESS;
}

ViStatus Open(ViSession, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi) {
  ViUInt16 n = 0;
  const int kind = ParseName(name, &n);
  if (kind < 0) return VI_ERROR_RSRC_NFOUND;
  Log(std::string("Open ") + name);
  {
    std::lock_guard<std::mutex> g(gState.lock);
    // The name is recorded before visaSetSessionInfo. This lets attribute calls the library makes
    // during or after setup find the resource.
    gNames[*vi] = name;
  }
  // Only FULL sessions declare events, and they answer event attributes through gEventTable.
  if (kind == kFull) {
    const ViEventType types[] = {VI_EVENT_IO_COMPLETION, VI_EVENT_SERVICE_REQ};
    visaSupportEvents(*vi, 2, types, gEventTable);
  }
  return visaSetSessionInfo(*vi, gTables[kind], 0, n, static_cast<ViUInt32>(kind));
}

ViStatus Close(ViObject vi) {
  // A handle whose bits 12-15 equal 2 is logged as a find list, and gNames is not looked up for
  // it.
  if (((vi >> 12) & 0xF) == 2) {
    Log("Close findlist");
    return VI_SUCCESS;
  }
  Log("Close " + NameOf(vi));
  std::lock_guard<std::mutex> g(gState.lock);
  gNames.erase(vi);
  return VI_SUCCESS;
}

// Resolves an attribute name the library does not know into a type code and an id.
// VI_ATTR_IOTEST_ODD shares the level id but has a type code that its own comment says the library
// cannot hold. An unknown name leaves the outputs untouched and returns VI_ERROR_NSUP_ATTR.
ViStatus AttrNameCallback(ViSession, const char *name, ViUInt16 *found, ViUInt16 *type, ViAttr *id, void *) {
  struct Known {
    const char *name;
    ViUInt16 type;
    ViAttr id;
  } known[] = {
      {"VI_ATTR_IOTEST_LEVEL", 4, kIoTestAttrLevel},
      {"VI_ATTR_IOTEST_SIGNED", 1, kIoTestAttrSigned},
      {"VI_ATTR_IOTEST_KIND", 11, kIoTestAttrKind},
      {"VI_ATTR_IOTEST_ODD", 9, kIoTestAttrLevel},  // a type code the library cannot hold
  };
  for (const Known &k : known) {
    if (std::strcmp(k.name, name) == 0) {
      *found = 1;
      *type = k.type;
      *id = k.id;
      return VI_SUCCESS;
    }
  }
  return VI_ERROR_NSUP_ATTR;
}

ViStatus FindRsrc(ViSession rm, ViConstString expr, ViPFindList list, ViPUInt32, ViChar[]) {
  bool any = false;
  for (const char *name : kResources) {
    ViUInt16 hasAttr = 0;
    // Resources whose name does not match the expression are skipped. hasAttr reports whether the
    // expression has an attribute part.
    if (visaMatchRsrcExpr(rm, expr, name, &hasAttr) != VI_SUCCESS) continue;
    if (hasAttr) {
      const ViStatus st = visaMatchAttrExpr(rm, expr, name, AttrNameCallback, nullptr);
      // A malformed attribute expression ends the whole search at once. Any other failure only
      // drops this resource.
      if (st == VI_ERROR_INV_EXPR) return st;
      if (st != VI_SUCCESS) continue;
    }
    // Every match is added with the FULL table, whatever kind of resource it is.
    if (visaRsrcFound(*list, name, gTables[kFull]) >= VI_SUCCESS) any = true;
  }
  return any ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
}

// ---------------------------------------------------------------- attributes

void PutString(void *p, const std::string &s) {
  // Assumes a 256-byte buffer and truncates longer text.
  std::snprintf(static_cast<char *>(p), 256, "%s", s.c_str());
}

ViStatus GetAttribute(ViObject vi, ViAttr attr, void *value) {
  ViUInt16 n = 0;
  const std::string name = NameOf(vi);
  // For an unknown handle the name is empty, so kind is -1 and n stays 0.
  const int kind = ParseName(name.c_str(), &n);
  switch (attr) {
    case VI_ATTR_RSRC_NAME: PutString(value, name); return VI_SUCCESS;
    case kIoTestAttrLevel: *static_cast<ViUInt16 *>(value) = static_cast<ViUInt16>(n * 10); return VI_SUCCESS;
    case kIoTestAttrSigned: *static_cast<ViInt8 *>(value) = static_cast<ViInt8>(-n); return VI_SUCCESS;
    case kIoTestAttrKind: PutString(value, kind >= 0 ? kKindNames[kind] : ""); return VI_SUCCESS;
    case VI_ATTR_WIN_BASE_ADDR_32: *static_cast<ViUInt32 *>(value) = 0xFFFF1000u; return VI_SUCCESS;
    case VI_ATTR_WIN_BASE_ADDR_64:
      // Only FULL answers the 64-bit base. The other kinds make the library fall back to the
      // 32-bit case above.
      if (kind != kFull) return VI_ERROR_NSUP_ATTR;
      *static_cast<ViUInt64 *>(value) = 0x123456789ull;
      return VI_SUCCESS;
    case VI_ATTR_WIN_ACCESS: *static_cast<ViUInt16 *>(value) = 3; return VI_SUCCESS;  // VI_DEREF_ADDR
    case VI_ATTR_SEND_END_EN: {
      std::lock_guard<std::mutex> g(gState.lock);
      *static_cast<ViBoolean *>(value) = gState.sendEnd;
      return VI_SUCCESS;
    }
    // An empty aliasAnswer answers as unsupported, so the library's own alias result is the one
    // that counts.
    case 0x3FFF018Eu: {
      std::lock_guard<std::mutex> g(gState.lock);
      if (gState.aliasAnswer.empty()) return VI_ERROR_NSUP_ATTR;
      PutString(value, gState.aliasAnswer);
      return VI_SUCCESS;
    }
    default: return VI_ERROR_NSUP_ATTR;
  }
}

ViStatus SetAttribute(ViObject, ViAttr attr, ViAttrState value) {
  if (attr == VI_ATTR_SEND_END_EN) {
    std::lock_guard<std::mutex> g(gState.lock);
    gState.sendEnd = static_cast<ViBoolean>(value);
    return VI_SUCCESS;
  }
  // The length is not stored here. The call is logged, and the status the test set up is returned.
  if (attr == VI_ATTR_MAX_QUEUE_LENGTH) {
    Log("Set MAX_QUEUE_LENGTH " + std::to_string(value));
    std::lock_guard<std::mutex> g(gState.lock);
    return gState.queueLengthStatus;
  }
  return VI_ERROR_NSUP_ATTR;
}

ViStatus StatusDesc(ViObject, ViStatus status, ViChar desc[]) {
  if (status != kIoTestKnownStatus) return VI_WARN_UNKNOWN_STATUS;
  std::snprintf(desc, 256, "carriol text");
  return VI_SUCCESS;
}

// The event table's slots: one attribute of the carriol's own.
ViStatus EventGetAttribute(ViObject, ViAttr attr, void *value) {
  if (attr != kIoTestAttrLevel) return VI_ERROR_NSUP_ATTR;
  *static_cast<ViUInt16 *>(value) = 77;
  return VI_SUCCESS;
}

ViStatus EventSetAttribute(ViObject, ViAttr attr, ViAttrState value) {
  if (attr != kIoTestAttrLevel) return VI_ERROR_NSUP_ATTR;
  Log("Set event level " + std::to_string(value));
  return VI_SUCCESS;
}

// ---------------------------------------------------------------- message I/O

ViStatus Read(ViSession, ViPBuf buf, ViUInt32 cnt, ViPUInt32 ret) {
  // Writes to gState.log directly, because Log() would try to take the lock already held.
  std::lock_guard<std::mutex> g(gState.lock);
  gState.log.push_back("Read " + std::to_string(cnt));
  const std::size_t left = gState.message.size() - gState.readPos;
  if (left == 0) {
    *ret = 0;
    return VI_ERROR_TMO;
  }
  // With message "abc", cnt 8 copies 3 bytes and returns VI_SUCCESS. cnt 2 copies "ab" and returns
  // VI_SUCCESS_MAX_CNT, and the next call gets "c". Once nothing is left, each call times out.
  const std::size_t n = cnt < left ? cnt : left;
  std::memcpy(buf, gState.message.data() + gState.readPos, n);
  gState.readPos += n;
  *ret = static_cast<ViUInt32>(n);
  return gState.readPos == gState.message.size() ? VI_SUCCESS : VI_SUCCESS_MAX_CNT;
}

ViStatus Write(ViSession, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 ret) {
  std::lock_guard<std::mutex> g(gState.lock);
  gState.log.push_back("Write " + std::to_string(cnt) + (gState.sendEnd ? " END" : ""));
  const std::size_t index = static_cast<std::size_t>(gState.writes++);
  // The n-th write takes the n-th entry of writeStatus, or VI_SUCCESS once the list runs out. A
  // negative status discards the data, while a warning still appends it.
  const ViStatus st = index < gState.writeStatus.size() ? gState.writeStatus[index] : VI_SUCCESS;
  if (st < VI_SUCCESS) {
    *ret = 0;
    return st;
  }
  gState.written.append(reinterpret_cast<const char *>(buf), cnt);
  *ret = cnt;
  return st;
}

// ---------------------------------------------------------------- register slots

template <class T>
ViStatus In(const char *op, ViSession, ViUInt16 space, ViUInt64 offset, T *value) {
  Log(std::string(op) + " " + std::to_string(space) + " " + Hex(offset));
  *value = static_cast<T>(0xA5A5A5A5A5A5A5A5ull);
  return Status();
}

template <class T>
ViStatus Out(const char *op, ViSession, ViUInt16 space, ViUInt64 offset, T value) {
  Log(std::string(op) + " " + std::to_string(space) + " " + Hex(offset) + " " + Hex(value));
  return Status();
}

template <class T>
ViStatus MoveBlock(const char *op, bool in, ViSession, ViUInt16 space, ViUInt64 offset, ViBusSize count, T *buf) {
  Log(std::string(op) + " " + std::to_string(space) + " " + Hex(offset) + " " + std::to_string(count));
  // Reads fill 1, 2, ..., count, for example 1, 2, 3 for count 3. Writes leave the buffer alone.
  if (in && buf)
    for (ViBusSize i = 0; i < count; ++i) buf[i] = static_cast<T>(i + 1);
  return Status();
}

// The macros turn each slot name into text, so each log line starts with the slot's own name.
#define IN_SLOT(Name, T) \
  ViStatus Name(ViSession vi, ViUInt16 s, ViUInt64 o, T *v) { return In(#Name, vi, s, o, v); }
#define OUT_SLOT(Name, T) \
  ViStatus Name(ViSession vi, ViUInt16 s, ViUInt64 o, T v) { return Out(#Name, vi, s, o, v); }
#define MOVE_SLOT(Name, T, In)                                          \
  ViStatus Name(ViSession vi, ViUInt16 s, ViUInt64 o, ViBusSize n, T *b) { \
    return MoveBlock(#Name, In, vi, s, o, n, b);                         \
  }

IN_SLOT(In8, ViUInt8) IN_SLOT(In16, ViUInt16) IN_SLOT(In32, ViUInt32) IN_SLOT(In64, ViUInt64)
IN_SLOT(In8Ex, ViUInt8) IN_SLOT(In16Ex, ViUInt16) IN_SLOT(In32Ex, ViUInt32) IN_SLOT(In64Ex, ViUInt64)
OUT_SLOT(Out8, ViUInt8) OUT_SLOT(Out16, ViUInt16) OUT_SLOT(Out32, ViUInt32) OUT_SLOT(Out64, ViUInt64)
OUT_SLOT(Out8Ex, ViUInt8) OUT_SLOT(Out16Ex, ViUInt16) OUT_SLOT(Out32Ex, ViUInt32) OUT_SLOT(Out64Ex, ViUInt64)
MOVE_SLOT(MoveIn8, ViUInt8, true) MOVE_SLOT(MoveIn16, ViUInt16, true) MOVE_SLOT(MoveIn32, ViUInt32, true)
MOVE_SLOT(MoveIn64, ViUInt64, true) MOVE_SLOT(MoveOut8, ViUInt8, false) MOVE_SLOT(MoveOut16, ViUInt16, false)
MOVE_SLOT(MoveOut32, ViUInt32, false) MOVE_SLOT(MoveOut64, ViUInt64, false)
MOVE_SLOT(MoveIn8Ex, ViUInt8, true) MOVE_SLOT(MoveIn16Ex, ViUInt16, true) MOVE_SLOT(MoveIn32Ex, ViUInt32, true)
MOVE_SLOT(MoveIn64Ex, ViUInt64, true) MOVE_SLOT(MoveOut8Ex, ViUInt8, false)
MOVE_SLOT(MoveOut16Ex, ViUInt16, false) MOVE_SLOT(MoveOut32Ex, ViUInt32, false)
MOVE_SLOT(MoveOut64Ex, ViUInt64, false)

template <bool Ex>
ViStatus MoveImpl(ViSession, ViUInt16 ss, ViUInt64 so, ViUInt16 sw, ViUInt16 ds, ViUInt64 dOff, ViUInt16 dw,
                  ViBusSize n) {
  Log(std::string(Ex ? "MoveEx " : "Move ") + std::to_string(ss) + " " + Hex(so) + " " + std::to_string(sw) +
      " " + std::to_string(ds) + " " + Hex(dOff) + " " + std::to_string(dw) + " " + std::to_string(n));
  return Status();
}

ViStatus MoveAsync(ViSession, ViUInt16 ss, ViUInt64 so, ViUInt16, ViUInt16 ds, ViUInt64 dOff, ViUInt16, ViBusSize n,
                   ViPJobId job) {
  // The job id is read from *job, so the library must fill it in before the call. On an error
  // status no job is kept.
  Log("MoveAsync " + std::to_string(ss) + " " + Hex(so) + " " + std::to_string(ds) + " " + Hex(dOff) + " " +
      std::to_string(n) + " job " + Hex(*job));
  std::lock_guard<std::mutex> g(gState.lock);
  if (gState.status < VI_SUCCESS) return gState.status;
  gState.pendingJob = *job;  // completed later by IoTestComplete
  return VI_SUCCESS;
}

template <bool Ex>
ViStatus MapImpl(ViSession, ViUInt16 space, ViUInt64 offset, ViBusSize size, ViUInt16 access, ViAddr,
                 ViPAddr address) {
  Log(std::string(Ex ? "MapAddressEx " : "MapAddress ") + std::to_string(space) + " " + Hex(offset) + " " +
      std::to_string(size) + " " + std::to_string(access));
  const ViStatus st = Status();
  // The fixed address is only set when the call succeeds. It later shows up in the Peek and Poke
  // logs.
  if (st >= VI_SUCCESS) *address = reinterpret_cast<ViAddr>(0x5000);
  return st;
}

ViStatus UnmapAddress(ViSession) {
  Log("UnmapAddress");
  return Status();
}

template <class T>
void Peek(ViSession, ViAddr address, T *value) {
  // Has no status to return, so a peek always yields the pattern truncated to T.
  Log("Peek" + std::to_string(8 * sizeof(T)) + " " + Hex(reinterpret_cast<unsigned long long>(address)));
  *value = static_cast<T>(0x7777777777777777ull);
}

template <class T>
void Poke(ViSession, ViAddr address, T value) {
  Log("Poke" + std::to_string(8 * sizeof(T)) + " " + Hex(reinterpret_cast<unsigned long long>(address)) + " " +
      Hex(value));
}

template <bool Ex>
ViStatus MemAllocImpl(ViSession, ViBusSize size, ViUInt64 *offset) {
  // The offset is set even when Status() reports an error.
  Log(std::string(Ex ? "MemAllocEx " : "MemAlloc ") + std::to_string(size));
  *offset = 0x2000;
  return Status();
}

template <bool Ex>
ViStatus MemFreeImpl(ViSession, ViUInt64 offset) {
  Log(std::string(Ex ? "MemFreeEx " : "MemFree ") + Hex(offset));
  return Status();
}

ViStatus Terminate(ViObject, ViUInt16 degree, ViJobId job) {
  Log("Terminate " + std::to_string(degree) + " " + Hex(job));
  return VI_SUCCESS;
}

// ---------------------------------------------------------------- control slots

ViStatus GpibControlREN(ViSession, ViUInt16 mode) {
  Log("GpibControlREN " + std::to_string(mode));
  return Status();
}
ViStatus GpibCommand(ViSession, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 ret) {
  // The command text is logged only when buf is non-null. *ret is written unconditionally.
  Log("GpibCommand " + std::string(reinterpret_cast<const char *>(buf), buf ? cnt : 0) + " " + std::to_string(cnt));
  *ret = cnt;
  return Status();
}
ViStatus VxiCommandQuery(ViSession, ViUInt16 mode, ViUInt32 cmd, ViPUInt32 response) {
  Log("VxiCommandQuery " + std::to_string(mode) + " " + Hex(cmd) + (response ? " ptr" : " null"));
  if (response) *response = 0xBEEF;
  return Status();
}
ViStatus MapTrigger(ViSession, ViInt16 src, ViInt16 dst, ViUInt16 mode) {
  Log("MapTrigger " + std::to_string(src) + " " + std::to_string(dst) + " " + std::to_string(mode));
  return Status();
}
ViStatus PxiReserveTriggers(ViSession, ViInt16 cnt, ViAInt16 buses, ViAInt16 lines, ViPInt16 failure) {
  // Reads buses[0] and lines[0], so both arrays must hold at least one entry.
  Log("PxiReserveTriggers " + std::to_string(cnt) + " " + std::to_string(buses[0]) + ":" +
      std::to_string(lines[0]) + (failure ? " " + std::to_string(*failure) : " null"));
  return Status();
}
ViStatus UsbControlOut(ViSession, ViInt16 type, ViInt16 req, ViUInt16 value, ViUInt16 index, ViUInt16 length,
                       ViConstBuf buf) {
  Log("UsbControlOut " + std::to_string(type) + " " + std::to_string(req) + " " + std::to_string(value) + " " +
      std::to_string(index) + " " + std::to_string(length) + (buf ? " buf" : " null"));
  return Status();
}
ViStatus UsbControlIn(ViSession, ViInt16 type, ViInt16 req, ViUInt16, ViUInt16, ViUInt16 length, ViPBuf buf,
                      ViPUInt16 ret) {
  Log("UsbControlIn " + std::to_string(type) + " " + std::to_string(req) + " " + std::to_string(length) +
      (buf ? " buf" : " null") + (ret ? " ret" : " noret"));
  // Fills the caller's buffer with 0x5A, up to length bytes.
  if (buf && length) std::memset(buf, 0x5A, length);
  *ret = length;
  return Status();
}

// ---------------------------------------------------------------- registration

template <class Fn>
void Reg(visaVtbl *t, const char *name, Fn fn) {
  // Each slot is registered under its API name as a generic visaProc, whatever its real signature.
  visaRegisterOper(t, name, reinterpret_cast<visaProc>(fn));
}

// All four kind tables get these four slots, which is the whole of BARE's table.
void RegisterCommon(visaVtbl *t) {
  Reg(t, "viOpen", Open);
  Reg(t, "viClose", Close);
  Reg(t, "viGetAttribute", GetAttribute);
  Reg(t, "viSetAttribute", SetAttribute);
}

void RegisterNonEx(visaVtbl *t) {
  Reg(t, "viIn8", In8), Reg(t, "viIn16", In16), Reg(t, "viIn32", In32), Reg(t, "viIn64", In64);
  Reg(t, "viOut8", Out8), Reg(t, "viOut16", Out16), Reg(t, "viOut32", Out32), Reg(t, "viOut64", Out64);
  Reg(t, "viMoveIn8", MoveIn8), Reg(t, "viMoveIn16", MoveIn16), Reg(t, "viMoveIn32", MoveIn32);
  Reg(t, "viMoveIn64", MoveIn64), Reg(t, "viMoveOut8", MoveOut8), Reg(t, "viMoveOut16", MoveOut16);
  Reg(t, "viMoveOut32", MoveOut32), Reg(t, "viMoveOut64", MoveOut64);
  Reg(t, "viMove", MoveImpl<false>);
  Reg(t, "viMapAddress", MapImpl<false>);
  Reg(t, "viMemAlloc", MemAllocImpl<false>);
  Reg(t, "viMemFree", MemFreeImpl<false>);
}

void RegisterEx(visaVtbl *t) {
  Reg(t, "viIn8Ex", In8Ex), Reg(t, "viIn16Ex", In16Ex), Reg(t, "viIn32Ex", In32Ex), Reg(t, "viIn64Ex", In64Ex);
  Reg(t, "viOut8Ex", Out8Ex), Reg(t, "viOut16Ex", Out16Ex), Reg(t, "viOut32Ex", Out32Ex);
  Reg(t, "viOut64Ex", Out64Ex);
  Reg(t, "viMoveIn8Ex", MoveIn8Ex), Reg(t, "viMoveIn16Ex", MoveIn16Ex), Reg(t, "viMoveIn32Ex", MoveIn32Ex);
  Reg(t, "viMoveIn64Ex", MoveIn64Ex), Reg(t, "viMoveOut8Ex", MoveOut8Ex), Reg(t, "viMoveOut16Ex", MoveOut16Ex);
  Reg(t, "viMoveOut32Ex", MoveOut32Ex), Reg(t, "viMoveOut64Ex", MoveOut64Ex);
  Reg(t, "viMoveEx", MoveImpl<true>);
  Reg(t, "viMapAddressEx", MapImpl<true>);
  Reg(t, "viMemAllocEx", MemAllocImpl<true>);
  Reg(t, "viMemFreeEx", MemFreeImpl<true>);
}

void RegisterMapped(visaVtbl *t) {
  Reg(t, "viPeek8", Peek<ViUInt8>), Reg(t, "viPeek16", Peek<ViUInt16>);
  Reg(t, "viPeek32", Peek<ViUInt32>), Reg(t, "viPeek64", Peek<ViUInt64>);
  Reg(t, "viPoke8", Poke<ViUInt8>), Reg(t, "viPoke16", Poke<ViUInt16>);
  Reg(t, "viPoke32", Poke<ViUInt32>), Reg(t, "viPoke64", Poke<ViUInt64>);
}

// A static object, so the tables are built when the carriol is loaded. FULL gets every slot. NOEX
// gets the non-Ex register slots, unmapping and peek/poke. EXONLY gets only the Ex register slots
// and peek/poke.
struct Registrar {
  Registrar() {
    for (int k = 0; k < kKinds; ++k) {
      const std::string name = std::string("IoTest ") + kKindNames[k];
      visaRegisterTable(name.c_str(), VISA_CARRIOL_SPEC_VERSION, 0, &gTables[k]);
      RegisterCommon(gTables[k]);
    }
    visaRegisterTable("IoTest Events", VISA_CARRIOL_SPEC_VERSION, 0, &gEventTable);
    Reg(gEventTable, "viGetAttribute", EventGetAttribute);
    Reg(gEventTable, "viSetAttribute", EventSetAttribute);
    visaVtbl *full = gTables[kFull];
    Reg(full, "viParseRsrc", ParseRsrc);
    Reg(full, "viFindRsrc", FindRsrc);
    Reg(full, "viStatusDesc", StatusDesc);
    Reg(full, "viTerminate", Terminate);
    Reg(full, "viRead", Read);
    Reg(full, "viWrite", Write);
    Reg(full, "viMoveAsync", MoveAsync);
    Reg(full, "viUnmapAddress", UnmapAddress);
    RegisterNonEx(full);
    RegisterEx(full);
    RegisterMapped(full);
    Reg(full, "viGpibControlREN", GpibControlREN);
    Reg(full, "viGpibCommand", GpibCommand);
    Reg(full, "viVxiCommandQuery", VxiCommandQuery);
    Reg(full, "viMapTrigger", MapTrigger);
    Reg(full, "viPxiReserveTriggers", PxiReserveTriggers);
    Reg(full, "viUsbControlOut", UsbControlOut);
    Reg(full, "viUsbControlIn", UsbControlIn);

    RegisterNonEx(gTables[kNoEx]);
    Reg(gTables[kNoEx], "viUnmapAddress", UnmapAddress);
    RegisterMapped(gTables[kNoEx]);
    RegisterEx(gTables[kExOnly]);
    RegisterMapped(gTables[kExOnly]);
  }
} gRegistrar;

}  // namespace

extern "C" QV_EXPORT void bundleLoad() {}

// The fixture finds this by dlsym on the already-loaded carriol, so the tests share this gState.
extern "C" QV_EXPORT IoTestState *IoTestGetState() { return &gState; }

extern "C" QV_EXPORT ViStatus IoTestComplete(ViSession vi, ViStatus status) {
  // Either record may stay null, which the loop below skips.
  implViEventPublic *queue = nullptr, *handler = nullptr;
  const ViStatus st = visaCreateEvent(vi, VI_EVENT_IO_COMPLETION, &queue, &handler);
  if (st < VI_SUCCESS) return st;
  ViJobId job;
  {
    std::lock_guard<std::mutex> g(gState.lock);
    job = gState.pendingJob;
    gState.pendingJob = 0;
  }
  // Both records get the same job, status and count, and the count does not fit in 32 bits.
  for (implViEventPublic *r : {queue, handler}) {
    if (!r) continue;
    r->buffer = nullptr;
    r->count.retCount = 0x100000005ull;  // more than 32 bits
    r->jobId = job;
    r->status = status;
  }
  return visaRaiseEvent(vi, queue, handler);
}

// Raises a plain event of the given type with no job, no count and a success status.
extern "C" QV_EXPORT ViStatus IoTestRaise(ViSession vi, ViEventType type) {
  implViEventPublic *queue = nullptr, *handler = nullptr;
  const ViStatus st = visaCreateEvent(vi, type, &queue, &handler);
  if (st < VI_SUCCESS) return st;
  for (implViEventPublic *r : {queue, handler}) {
    if (!r) continue;
    r->buffer = nullptr;
    r->count.retCount = 0;
    r->jobId = 0;
    r->status = VI_SUCCESS;
  }
  return visaRaiseEvent(vi, queue, handler);
}
