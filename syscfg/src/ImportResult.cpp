/*
 * Backs an import result: the three URI and detail strings are returned through
 * ExpertInfo::CheckAllocateString, the list of possible destinations is returned as an enumerator
 * built over a private copy, and the create modes, item mode and result code are read through
 * out-pointers. Adding a destination skips one already listed.
 */
#include "qv/syscfg/ImportResult.h"

#include "qv/syscfg/ExpertInfo.h"
#include "qv/syscfg/SysString.h"

HRESULT QvCopySysString::copy(wchar_t** dst, const qv::dsc::WideString* src) {
  *dst = QvSysAllocStringLen(src->c_str(), src->length());
  // A null allocation yields E_OUTOFMEMORY; destroy frees the string and nulls the caller's
  // pointer.
  return *dst ? S_OK : E_OUTOFMEMORY;
}

void QvCopySysString::destroy(wchar_t** p) {
  QvSysFreeString(*p);
  *p = nullptr;
}

HRESULT CreateStringListEnumerator(WideStringList* list, IztSysEnumStringList** out) {
  return QvCreateOwningEnum<CztSysEnumItemNamesSTL>(list, out);
}

HRESULT ImportResult::GetSourceItemURI(wchar_t** out) { return ExpertInfo::CheckAllocateString(source_, out); }
HRESULT ImportResult::GetDestinationItemURI(wchar_t** out) {
  return ExpertInfo::CheckAllocateString(destination_, out);
}
HRESULT ImportResult::GetDetailedResult(wchar_t** out) { return ExpertInfo::CheckAllocateString(detail_, out); }

HRESULT ImportResult::GetPossibleDestinationItemURIs(IztSysEnumStringList** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // An empty list yields S_FALSE with *out left null rather than an empty enumerator.
  if (possible_.empty()) return S_FALSE;
  WideStringList* copy;
  try {
    copy = new WideStringList(possible_);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // The enumerator is built over the heap copy, so later changes to possible_ do not reach an
  // enumerator already handed out.
  return CreateStringListEnumerator(copy, out);
}

HRESULT ImportResult::GetPossibleCreateNewModes(unsigned* out) {
  if (!out) return E_POINTER;
  *out = modes_;
  return S_OK;
}

HRESULT ImportResult::GetResult(ztSysImportItemMode* mode, int* result) {
  // Either pointer may be null; E_POINTER comes only when both are.
  if (!mode && !result) return E_POINTER;
  if (mode) *mode = mode_;
  if (result) *result = result_;
  return S_OK;
}

void ImportResult::SetPossibleDestinationItemURIs(const WideStringList& l) {
  if (&l == &possible_) return;
  // Copy first, then swap: if copying throws, possible_ keeps its old contents.
  WideStringList copy(l);
  possible_.swap(copy);
}

void ImportResult::AddPossibleDestinationItemURI(const qv::dsc::WideString& s) {
  for (const auto& u : possible_)
    if (u == s) return;  // foundation equality ignores case
  possible_.push_back(s);
}
