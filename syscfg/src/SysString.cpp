/*
 * Wraps the allocator and system-string routines behind Qv-prefixed functions, and builds CqvBStr
 * on them as a holder of one system string in s_. Every copy goes through copyOrThrow, which turns
 * a null allocation into std::bad_alloc. Each assignment builds its new string before it frees the
 * old one. QvCLSIDFromString parses GUID text through qv::dsc::Guid and copies the fields out.
 */
#include "qv/syscfg/SysString.h"

#include <cwchar>
#include <new>

#include "qv/foundation/Allocator.h"
#include "qv/foundation/Guid.h"
#include "qv/foundation/String.h"
#include "qv/foundation/osdep/SystemString.h"

namespace osdep = qv::dsc::osdep;

void* QvTaskMemAlloc(std::size_t size) { return qv::dsc::DLLMallocNoThrow(size); }
void* QvTaskMemRealloc(void* block, std::size_t size) { return qv::dsc::DLLReallocNoThrow(block, size); }
void QvTaskMemFree(void* block) { qv::dsc::DLLFree(block); }

wchar_t* QvSysAllocString(const wchar_t* text) { return osdep::SystemAllocString(text); }

wchar_t* QvSysAllocStringLen(const wchar_t* text, unsigned count) {
  // Counts above 0xFFFFFFFE are refused with null, which copyOrThrow then reports as bad_alloc.
  if (count > 0xFFFFFFFEu) return nullptr;
  return osdep::SystemAllocStringLen(text, count);
}

unsigned QvSysStringLen(const wchar_t* s) { return osdep::SystemStringLength(s); }

void QvSysFreeString(wchar_t*& s) { osdep::SystemFreeString(s); }

HRESULT QvCLSIDFromString(const wchar_t* text, GUID* out) {
  static_assert(sizeof(GUID) == sizeof(qv::dsc::Guid));
  *out = GUID{};
  // Only 38-character text reaches the parser; null or any other length gives S_FALSE.
  if (!text || std::wcslen(text) != 38) return S_FALSE;
  try {
    qv::dsc::Guid g{qv::dsc::WideString(text)};
    out->Data1 = g.Data1;
    out->Data2 = g.Data2;
    out->Data3 = g.Data3;
    for (int i = 0; i < 8; ++i) out->Data4[i] = g.Data4[i];
    return S_OK;
  } catch (...) {
    *out = GUID{};
    return S_FALSE;
  }
}

namespace {
wchar_t* copyOrThrow(const wchar_t* s, unsigned n) {
  wchar_t* c = QvSysAllocStringLen(s, n);
  if (!c) throw std::bad_alloc();
  return c;
}
}  // namespace

CqvBStr::CqvBStr(const CqvBStr& o) {
  // A null source leaves s_ as its default; otherwise o.length() characters are copied.
  if (o.s_) s_ = copyOrThrow(o.s_, o.length());
}

CqvBStr::CqvBStr(const wchar_t* s, bool attach) {
  if (!s) return;
  // With attach, the pointer is owned without a copy and later freed by clear() through
  // QvSysFreeString, so it must come from the QvSysAlloc functions.
  s_ = attach ? const_cast<wchar_t*>(s) : copyOrThrow(s, static_cast<unsigned>(std::wcslen(s)));
}

CqvBStr::CqvBStr(const char* narrow) {
  if (!narrow) return;
  qv::dsc::WideString w(narrow);
  s_ = copyOrThrow(w.c_str(), w.length());
}

CqvBStr::CqvBStr(const qv::dsc::WideString& s) { s_ = copyOrThrow(s.c_str(), s.length()); }

CqvBStr& CqvBStr::operator=(const CqvBStr& o) {
  if (this == &o) return *this;
  // The copy is made before clear(), so if it throws the object still holds its old string.
  wchar_t* c = o.s_ ? copyOrThrow(o.s_, o.length()) : nullptr;
  clear();
  s_ = c;
  return *this;
}

CqvBStr& CqvBStr::operator=(const qv::dsc::WideString& s) {
  wchar_t* c = copyOrThrow(s.c_str(), s.length());
  clear();
  s_ = c;
  return *this;
}

CqvBStr& CqvBStr::operator=(const char* narrow) {
  CqvBStr tmp(narrow);
  clear();
  // Detach leaves tmp empty, so ownership moves here and the string is not freed twice.
  s_ = tmp.Detach();
  return *this;
}

void CqvBStr::clear() {
  QvSysFreeString(s_);
  s_ = nullptr;
}

wchar_t* CqvBStr::Detach() {
  wchar_t* s = s_;
  s_ = nullptr;
  return s;
}

qv::dsc::WideString CqvBStr::ToDSCString() const {
  return s_ ? qv::dsc::WideString(s_, length()) : qv::dsc::WideString();
}

qv::dsc::NarrowString CqvBStr::ToDSCAnsiString() const { return qv::dsc::NarrowString(ToDSCString()); }

CqvBStr::operator qv::dsc::WideString() const { return ToDSCString(); }

bool CqvBStr::operator==(const CqvBStr& o) const {
  // Two nulls are equal; a null and a non-null string never are.
  if (!s_ || !o.s_) return !s_ && !o.s_;
  // wmemcmp over the stored length also compares past embedded null characters.
  return length() == o.length() && std::wmemcmp(s_, o.s_, length()) == 0;
}

bool CqvBStr::operator<(const CqvBStr& o) const {
  // With a null on either side neither is less, so a null sorts as equivalent to every string.
  if (!s_ || !o.s_) return false;
  return std::wcscmp(s_, o.s_) < 0;
}
