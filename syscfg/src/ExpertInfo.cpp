/*
 * Holds an expert's product GUID and three names: getters hand back freshly allocated copies,
 * setters copy in, and allocation failures become E_OUTOFMEMORY.
 */
#include "qv/syscfg/ExpertInfo.h"

#include "qv/syscfg/SysString.h"

// The caller owns the returned copy; a null out gives E_POINTER and allocates nothing.
HRESULT ExpertInfo::CheckAllocateString(const qv::dsc::WideString& s, wchar_t** out) {
  if (!out) return E_POINTER;
  *out = QvSysAllocStringLen(s.c_str(), s.length());
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ExpertInfo::GetProductID(GUID* out) {
  if (!out) return E_POINTER;
  *out = productId_;
  return S_OK;
}

HRESULT ExpertInfo::GetProductDisplayName(wchar_t** out) { return CheckAllocateString(displayName_, out); }
HRESULT ExpertInfo::GetProductVersion(wchar_t** out) { return CheckAllocateString(version_, out); }
HRESULT ExpertInfo::GetProgrammaticName(wchar_t** out) { return CheckAllocateString(programmaticName_, out); }

HRESULT ExpertInfo::SetProductID(const GUID& id) {
  productId_ = id;
  return S_OK;
}

namespace {
// Copy exceptions become E_OUTOFMEMORY instead of leaving the COM method.
HRESULT assign(qv::dsc::WideString& field, const qv::dsc::WideString& s) {
  try {
    field = s;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
}  // namespace

HRESULT ExpertInfo::SetProductName(const qv::dsc::WideString& s) { return assign(displayName_, s); }
HRESULT ExpertInfo::SetProductVersion(const qv::dsc::WideString& s) { return assign(version_, s); }
HRESULT ExpertInfo::SetProgramName(const qv::dsc::WideString& s) { return assign(programmaticName_, s); }
