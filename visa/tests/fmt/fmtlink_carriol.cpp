// A carriol for the formatted I/O API tests: one resource, FMT0::1::INSTR,
// whose Read, Write and VI_ATTR_SEND_END_EN are served by the scripted device
// of the test program that loaded libVISA (found by name in the program), so
// a test scripts replies and sees every write with its END setting.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "qv/visa/fmt/fmt_buffer.h"
#include <qv/testing/fixtures/visa/carriol_slots.h>
#include "qv/visa/visacarriol.h"

namespace {

constexpr char kRsrcName[] = "FMT0::1::INSTR";
using Rsrc = qvtest::OneResource<kRsrcName, 101>;
visaVtbl *gRsrcTable = nullptr;
visaVtbl *gSessionTable = nullptr;

qvfmt::FmtDevice *device() {
  using Fn = qvfmt::FmtDevice *(*)();
  static Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "qvfmtLinkDevice"));
  return fn ? fn() : nullptr;
}

ViStatus open(ViSession, ViConstRsrc name, ViAccessMode, ViUInt32, ViPSession vi) {
  if (!Rsrc::ours(name) || !device()) return VI_ERROR_RSRC_NFOUND;
  return visaSetSessionInfo(*vi, gSessionTable, 0, 1, 0);
}

ViStatus close(ViObject) { return VI_SUCCESS; }

ViStatus read(ViSession, ViPBuf buf, ViUInt32 cnt, ViPUInt32 ret) { return device()->read(buf, cnt, ret); }

ViStatus write(ViSession, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 ret) { return device()->write(buf, cnt, ret); }

ViStatus clear(ViSession) { return VI_SUCCESS; }

ViStatus getAttribute(ViObject, ViAttr attr, void *value) {
  if (attr != VI_ATTR_SEND_END_EN) return VI_ERROR_NSUP_ATTR;
  return device()->getSendEnd(static_cast<ViBoolean *>(value));
}

ViStatus setAttribute(ViObject, ViAttr attr, ViAttrState value) {
  if (attr != VI_ATTR_SEND_END_EN) return VI_ERROR_NSUP_ATTR;
  return device()->setSendEnd(static_cast<ViBoolean>(value));
}

using qvtest::reg;

struct Registrar {
  Registrar() {
    visaRegisterTable("QV-VISA Carriol for FMT INSTR", VISA_CARRIOL_SPEC_VERSION, 0, &gRsrcTable);
    reg(gRsrcTable, "viParseRsrc", &Rsrc::parseRsrc);
    reg(gRsrcTable, "viParseRsrcEx", &Rsrc::parseRsrcEx);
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
  ~Registrar() { visaLibIsUnloading(nullptr); }
} gRegistrar;

}  // namespace

extern "C" __attribute__((visibility("default"))) void bundleLoad(void) {}
