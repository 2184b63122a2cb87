// Pieces shared by the plain test carriols (TestLink, FmtLink, BenchLink):
// registering typed slots, and the parse slots of a carriol that claims one
// resource name.
#pragma once

#include <strings.h>

#include <cstring>
#include <initializer_list>

#include <qv/carriols/framework/CarriolTable.h>

#include "visacarriol.h"

namespace qvtest {

// Registers rows made with QV_CARRIOL_SLOT(Name, &fn): a function whose type
// differs from its VISA entry's does not compile.
inline void regRows(visaVtbl *t, std::initializer_list<qv::carriol::tOperRow> rows) {
  for (const qv::carriol::tOperRow &row : rows) visaRegisterOper(t, row.name, row.function);
}

// Untyped registration by name (FmtLink still uses it).
template <class F>
void reg(visaVtbl *t, const char *name, F *fn) {
  visaRegisterOper(t, name, reinterpret_cast<visaProc>(fn));
}

// Parse slots for the single resource `Name` (class INSTR, board 0) on the
// interface type `IntfType`.
template <const char *Name, ViUInt16 IntfType>
struct OneResource {
  static bool ours(const char *name) { return name && strcasecmp(name, Name) == 0; }

  static ViStatus parseRsrc(ViSession, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num) {
    if (!ours(name)) return VI_ERROR_RSRC_NFOUND;
    *type = IntfType;
    *num = 0;
    return VI_SUCCESS;
  }

  static ViStatus parseRsrcEx(ViSession rm, ViConstRsrc name, ViPUInt16 type, ViPUInt16 num, ViChar cls[],
                              ViChar expanded[], ViChar[]) {
    const ViStatus st = parseRsrc(rm, name, type, num);
    if (st != VI_SUCCESS) return st;
    if (cls) std::strcpy(cls, "INSTR");
    if (expanded) std::strcpy(expanded, Name);
    return VI_SUCCESS;
  }
};

}  // namespace qvtest
