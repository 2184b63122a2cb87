// visaMatchAttrExpr: does a resource satisfy the attribute expression in
// braces of a find expression? The carriols call it from their FindRsrc.

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "attr_expr.h"
#include "io.h"

namespace {

// Bound once by the resource manager; until then the library's own.
qvvisaOpenFn pVisaOpen = qvvisaOpenConst;
qvvisaGetAttrFn pVisaGetAttribute = qvvisaGetSessAttr;
qvvisaCloseFn pVisaClose = viClose;

namespace ae = qvvisa::attrexpr;

// Reads one named attribute of the temporary session; false when the name
// is unknown, its type cannot be held or the read fails.
bool ReadAttribute(ViSession vi, const std::string &name, visaAttrMatchCallback callback, void *userData,
                   ae::AttrValue *out) {
  ViAttr attr = 0;
  ViUInt16 type = 0;
  if (!ae::LookupBuiltin(name, &attr, &type)) {
    if (!callback) return false;
    ViUInt16 found = 0;
    if (callback(vi, name.c_str(), &found, &type, &attr, userData) != VI_SUCCESS || found != 1) return false;
  }
  if (ae::TypeWidth(type) == 0) return false;
  // Room for a string attribute; numbers use the first bytes.
  char raw[257] = {};
  if (pVisaGetAttribute(vi, attr, raw) < VI_SUCCESS) return false;
  out->name = name;
  out->kind = ae::KindOf(type);
  if (out->kind == ae::ValueKind::String) {
    raw[255] = '\0';
    out->text = raw;
  } else {
    out->number = ae::Widen(type, raw);
  }
  return true;
}

struct SemGuard {
  visaSemHandle *sem;
  ViUInt16 acquired = 0;
  ~SemGuard() {
    if (acquired) visaSemRelease(sem, &acquired);
  }
};

struct TempSession {
  ViSession vi = VI_NULL;
  ~TempSession() {
    if (vi != VI_NULL) pVisaClose(vi);
  }
};

}  // namespace

void qvvisaSetLibraryCallbacks(qvvisaOpenFn open, qvvisaGetAttrFn getAttribute, qvvisaCloseFn close) {
  if (open) pVisaOpen = open;
  if (getAttribute) pVisaGetAttribute = getAttribute;
  if (close) pVisaClose = close;
}

extern "C" VI_API ViStatus visaMatchAttrExpr(ViSession rm, const char *expression, const char *rsrcName,
                                             visaAttrMatchCallback callback, void *userData) {
  try {
    if (!expression || !rsrcName) return VI_ERROR_INV_EXPR;
    const char *brace = std::strchr(expression, '{');
    if (!brace) return VI_SUCCESS;
    const std::size_t len = std::strlen(expression);
    if (expression[len - 1] != '}') return VI_ERROR_INV_EXPR;

    // One evaluation at a time in a process.
    SemGuard guard{qvvisaGetObjectListMutex(kObjFindList)};
    if (!guard.sem || visaSemAcquire(guard.sem, visaSvcLocalTmo, &guard.acquired) < VI_SUCCESS || !guard.acquired)
      return VI_ERROR_SYSTEM_ERROR;

    TempSession temp;
    if (pVisaOpen(rm, rsrcName, VI_NULL, 0, &temp.vi) < VI_SUCCESS) {
      temp.vi = VI_NULL;
      return VI_ERROR_RSRC_NFOUND;
    }

    std::vector<ae::AttrValue> table;
    for (const std::string &name : ae::ReferencedNames(expression)) {
      ae::AttrValue v;
      if (ReadAttribute(temp.vi, name, callback, userData, &v)) table.push_back(std::move(v));
    }
    if (table.empty()) return VI_ERROR_RSRC_NFOUND;

    std::string body(brace + 1, expression + len);
    body.back() = '\n';  // the final '}' ends the statement
    const int result = ae::Evaluate(body, table);
    return result > 0 ? VI_SUCCESS : result == 0 ? VI_ERROR_RSRC_NFOUND : VI_ERROR_INV_EXPR;
  } catch (const std::bad_alloc &) {
    return VI_ERROR_ALLOC;
  } catch (...) {
    return VI_ERROR_SYSTEM_ERROR;
  }
}
