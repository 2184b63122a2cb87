// A carriol for the formatted I/O API tests: one resource, FMT0::1::INSTR,
// whose Read, Write and VI_ATTR_SEND_END_EN are served by the scripted device
// of the test program that loaded libVISA (found by name in the program), so
// a test scripts replies and sees every write with its END setting.
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "fmt_buffer.h"
#include "visacarriol.h"

namespace {

constexpr ViUInt16 kIntfType = 101;
// Filled by gRegistrar's constructor.
visaVtbl *gRsrcTable = nullptr;
visaVtbl *gSessionTable = nullptr;

// Looks up qvfmtLinkDevice by name in the global symbol scope on the first call only. Without that
// symbol there is no device, and open declines the resource.
qvfmt::FmtDevice *device() {
  using Fn = qvfmt::FmtDevice *(*)();
  static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "qvfmtLinkDevice"));
  return fn ? fn() : nullptr;
}

// Matches the whole name, ignoring case; a null name matches nothing.
bool ours(const char *name) { return name && strcasecmp(name, "FMT0::1::INSTR") == 0; }

ViStatus parseRsrc(ViSession, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num) {
  // Claims the name with interface type 101 and number 0; any other name is declined with
  // VI_ERROR_RSRC_NFOUND.
  if (!ours(name)) return VI_ERROR_RSRC_NFOUND;
  *type = kIntfType;
  *num = 0;
  return VI_SUCCESS;
}

ViStatus parseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num, ViChar cls[], ViChar expanded[],
                     ViChar[]) {
  const ViStatus st = parseRsrc(rm, name, type, num);
  if (st != VI_SUCCESS) return st;
  // The caller's buffers are written with strcpy, so they must be large enough for these strings.
  if (cls) std::strcpy(cls, "INSTR");
  if (expanded) std::strcpy(expanded, "FMT0::1::INSTR");
  return VI_SUCCESS;
}

ViStatus open(ViSession, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi) {
  if (!ours(name) || !device()) return VI_ERROR_RSRC_NFOUND;
  // The arguments are the reserved value 0, then lock identities 1 and 0. Every session gets the
  // same pair, so the library's locks treat all of them as one resource.
  return visaSetSessionInfo(*vi, gSessionTable, 0, 1, 0);
}

// Also serves the half-open session after a failed open; there is no state to free.
ViStatus close(ViObject) { return VI_SUCCESS; }

ViStatus read(ViSession, ViPBuf buf, ViUInt32 cnt, ViPUInt32 ret) { return device()->read(buf, cnt, ret); }

ViStatus write(ViSession, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 ret) { return device()->write(buf, cnt, ret); }

ViStatus clear(ViSession) { return VI_SUCCESS; }

ViStatus getAttribute(ViObject, ViAttr attr, void *value) {
  // Only VI_ATTR_SEND_END_EN is served, through the scripted device.
  if (attr != VI_ATTR_SEND_END_EN) return VI_ERROR_NSUP_ATTR;
  return device()->getSendEnd(static_cast<ViBoolean *>(value));
}

ViStatus setAttribute(ViObject, ViAttr attr, ViAttrState value) {
  if (attr != VI_ATTR_SEND_END_EN) return VI_ERROR_NSUP_ATTR;
  return device()->setSendEnd(static_cast<ViBoolean>(value));
}

template <class F>
void reg(visaVtbl *t, const char *name, F *fn) {
  // Stored as the generic visaProc; the library casts it back to the slot's own type before
  // calling.
  visaRegisterOper(t, name, reinterpret_cast<visaProc>(fn));
}

struct Registrar {
  // Runs while the library loads the carriol. The resource table takes the parse, open and close
  // slots; the session table takes close and the I/O and attribute slots.
  Registrar() {
    visaRegisterTable("QV-VISA Carriol for FMT INSTR", VISA_CARRIOL_SPEC_VERSION, 0, &gRsrcTable);
    reg(gRsrcTable, "viParseRsrc", &parseRsrc);
    reg(gRsrcTable, "viParseRsrcEx", &parseRsrcEx);
    reg(gRsrcTable, "viOpen", &open);
    reg(gRsrcTable, "viClose", &close);
    visaRegisterTable("QV-VISA Carriol for FMT Session", VISA_CARRIOL_SPEC_VERSION, 0, &gSessionTable);
    reg(gSessionTable, "viClose", &close);
    reg(gSessionTable, "viRead", &read);
    reg(gSessionTable, "viWrite", &write);
    reg(gSessionTable, "viClear", &clear);
    reg(gSessionTable, "viGetAttribute", &getAttribute);
    reg(gSessionTable, "viSetAttribute", &setAttribute);
  }
  // The static finaliser calls visaLibIsUnloading, as the carriol contract asks.
  ~Registrar() { visaLibIsUnloading(nullptr); }
} gRegistrar;

}  // namespace

// An exported entry point with an empty body; the tables are registered by gRegistrar's
// constructor.
extern "C" __attribute__((visibility("default"))) void bundleLoad(void) {}
