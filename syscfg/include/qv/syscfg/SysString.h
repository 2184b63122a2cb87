// System strings (length-prefixed wide strings that the receiver frees),
// task memory, the owning holder CqvBStr and class-id text.
#pragma once

#include <cstddef>
#include <memory>

#include "qv/foundation/StringFwd.h"
#include "qv/syscfg/ComTypes.h"

void* QvTaskMemAlloc(std::size_t size);
// A non-null block resized to 0 is freed and null returned.
void* QvTaskMemRealloc(void* block, std::size_t size);
void QvTaskMemFree(void* block);

wchar_t* QvSysAllocString(const wchar_t* text);
// Null for a count above 0xFFFFFFFE; a null text leaves the characters and
// the terminator to the caller.
wchar_t* QvSysAllocStringLen(const wchar_t* text, unsigned count);
unsigned QvSysStringLen(const wchar_t* s);
// Frees; the caller's pointer keeps the freed address.
void QvSysFreeString(wchar_t*& s);

// S_OK and the GUID for the braced 38-character form, else S_FALSE and the
// zero GUID; never a failure.
HRESULT QvCLSIDFromString(const wchar_t* text, GUID* out);

// Owns one system string (null when empty).
class CqvBStr {
 public:
  CqvBStr() = default;
  CqvBStr(const CqvBStr& o);
  CqvBStr(CqvBStr&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  // attach: take the given system string over; else keep a copy.
  CqvBStr(const wchar_t* s, bool attach);
  explicit CqvBStr(const char* narrow);
  explicit CqvBStr(const qv::dsc::WideString& s);
  ~CqvBStr() { clear(); }

  CqvBStr& operator=(const CqvBStr& o);
  CqvBStr& operator=(CqvBStr&& o) noexcept {
    if (this != std::addressof(o)) {
      clear();
      s_ = o.s_;
      o.s_ = nullptr;
    }
    return *this;
  }
  CqvBStr& operator=(const qv::dsc::WideString& s);
  CqvBStr& operator=(const char* narrow);

  void clear();
  wchar_t* Detach();
  qv::dsc::WideString ToDSCString() const;
  qv::dsc::NarrowString ToDSCAnsiString() const;
  operator qv::dsc::WideString() const;

  // Exact comparison; two nulls are equal; < is false when either is null.
  bool operator==(const CqvBStr& o) const;
  bool operator!=(const CqvBStr& o) const { return !(*this == o); }
  bool operator<(const CqvBStr& o) const;

  operator wchar_t*() const { return s_; }
  // For out-parameters: the holder must be empty (nothing is freed).
  wchar_t** operator&() { return &s_; }
  explicit operator bool() const { return s_ != nullptr; }
  unsigned length() const { return QvSysStringLen(s_); }

 private:
  wchar_t* s_ = nullptr;
};
