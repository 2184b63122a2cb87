// BenchLink: the cheapest carriol that still moves the bytes, so the VISA
// benchmarks measure the library around the slots. One resource,
// BENCH0::1::INSTR. Read copies from a fixed reply, Write copies into a sink
// (as a carriol copies to and from its transport), AssertTrigger and Flush
// return at once. The slots keep no per-session state, so a benchmark can
// also call them directly through the session's table as the baseline.
#include <strings.h>

#include <cstring>

#include "visacarriol.h"

namespace {

constexpr ViUInt16 kIntfType = 102;
constexpr ViUInt32 kMaxTransfer = 1u << 20;
visaVtbl *gRsrcTable = nullptr;
visaVtbl *gSessionTable = nullptr;
ViByte gReply[kMaxTransfer];
ViByte gSink[kMaxTransfer];

bool ours(const char *name) { return name && strcasecmp(name, "BENCH0::1::INSTR") == 0; }

ViStatus parseRsrc(ViSession, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num) {
  if (!ours(name)) return VI_ERROR_RSRC_NFOUND;
  *type = kIntfType;
  *num = 0;
  return VI_SUCCESS;
}

ViStatus parseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num, ViChar cls[], ViChar expanded[],
                     ViChar[]) {
  const ViStatus st = parseRsrc(rm, name, type, num);
  if (st != VI_SUCCESS) return st;
  if (cls) std::strcpy(cls, "INSTR");
  if (expanded) std::strcpy(expanded, "BENCH0::1::INSTR");
  return VI_SUCCESS;
}

ViStatus open(ViSession, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi) {
  if (!ours(name)) return VI_ERROR_RSRC_NFOUND;
  return visaSetSessionInfo(*vi, gSessionTable, 0, 1, 0);
}

ViStatus close(ViObject) { return VI_SUCCESS; }

// The whole reply fits every read of up to 1 MiB: END with the last byte.
ViStatus read(ViSession, ViPBuf buf, ViUInt32 cnt, ViPUInt32 ret) {
  const ViUInt32 n = cnt < kMaxTransfer ? cnt : kMaxTransfer;
  std::memcpy(buf, gReply, n);
  *ret = n;
  return n == cnt ? VI_SUCCESS : VI_SUCCESS_MAX_CNT;
}

ViStatus write(ViSession, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 ret) {
  const ViUInt32 n = cnt < kMaxTransfer ? cnt : kMaxTransfer;
  std::memcpy(gSink, buf, n);
  *ret = n;
  return VI_SUCCESS;
}

ViStatus assertTrigger(ViSession, ViUInt16) { return VI_SUCCESS; }

ViStatus flush(ViSession, ViUInt16) { return VI_SUCCESS; }

template <class F>
void reg(visaVtbl *t, const char *name, F *fn) {
  visaRegisterOper(t, name, reinterpret_cast<visaProc>(fn));
}

struct Registrar {
  Registrar() {
    std::memset(gReply, 'A', sizeof gReply);
    visaRegisterTable("QV-VISA Carriol for BENCH INSTR", VISA_CARRIOL_SPEC_VERSION, 0, &gRsrcTable);
    reg(gRsrcTable, "viParseRsrc", &parseRsrc);
    reg(gRsrcTable, "viParseRsrcEx", &parseRsrcEx);
    reg(gRsrcTable, "viOpen", &open);
    reg(gRsrcTable, "viClose", &close);
    visaRegisterTable("QV-VISA Carriol for BENCH Session", VISA_CARRIOL_SPEC_VERSION, 0, &gSessionTable);
    reg(gSessionTable, "viClose", &close);
    reg(gSessionTable, "viRead", &read);
    reg(gSessionTable, "viWrite", &write);
    reg(gSessionTable, "viAssertTrigger", &assertTrigger);
    reg(gSessionTable, "viFlush", &flush);
  }
  ~Registrar() { visaLibIsUnloading(nullptr); }
} gRegistrar;

}  // namespace

extern "C" QV_EXPORT void bundleLoad(void) {}
