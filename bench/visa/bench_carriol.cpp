// BenchLink: the cheapest carriol that still moves the bytes, so the VISA
// benchmarks measure the library around the slots. One resource,
// BENCH0::1::INSTR. Read copies from a fixed reply, Write copies into a sink
// (as a carriol copies to and from its transport), AssertTrigger and Flush
// return at once. The slots keep no per-session state, so a benchmark can
// also call them directly through the session's table as the baseline.

#include <cstring>

#include <qv/testing/fixtures/visa/carriol_slots.h>
#include "qv/visa/visacarriol.h"

namespace {

constexpr char kRsrcName[] = "BENCH0::1::INSTR";
using Rsrc = qvtest::OneResource<kRsrcName, 102>;
constexpr ViUInt32 kMaxTransfer = 1u << 20;
visaVtbl *gRsrcTable = nullptr;
visaVtbl *gSessionTable = nullptr;
ViByte gReply[kMaxTransfer];
ViByte gSink[kMaxTransfer];

ViStatus open(ViSession, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi) {
  if (!Rsrc::ours(name)) return VI_ERROR_RSRC_NFOUND;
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

using qvtest::regRows;

struct Registrar {
  Registrar() {
    std::memset(gReply, 'A', sizeof gReply);
    visaRegisterTable("QV-VISA Carriol for BENCH INSTR", VISA_CARRIOL_SPEC_VERSION, 0, &gRsrcTable);
    regRows(gRsrcTable, {QV_CARRIOL_SLOT(ParseRsrc, &Rsrc::parseRsrc), QV_CARRIOL_SLOT(ParseRsrcEx, &Rsrc::parseRsrcEx),
                         QV_CARRIOL_SLOT(Open, &open), QV_CARRIOL_SLOT(Close, &close)});
    visaRegisterTable("QV-VISA Carriol for BENCH Session", VISA_CARRIOL_SPEC_VERSION, 0, &gSessionTable);
    regRows(gSessionTable, {QV_CARRIOL_SLOT(Close, &close), QV_CARRIOL_SLOT(Read, &read),
                            QV_CARRIOL_SLOT(Write, &write), QV_CARRIOL_SLOT(AssertTrigger, &assertTrigger),
                            QV_CARRIOL_SLOT(Flush, &flush)});
  }
  ~Registrar() { visaLibIsUnloading(nullptr); }
} gRegistrar;

}  // namespace

extern "C" QV_EXPORT void bundleLoad(void) {}
