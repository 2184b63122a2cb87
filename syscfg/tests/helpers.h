// Small helpers shared by the framework core's tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "qv/dsc/String.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"

namespace testing_syscfg {

// A bag with one reference, released on scope exit.
struct Bag {
  // Filled by CztDynamicPropertyBag::Create in the constructor and released by the destructor, so
  // the bag lives exactly as long as the Bag object that holds it.
  IztSysPropertyBag4* p = nullptr;
  Bag() { CztDynamicPropertyBag::Create(&p); }
  ~Bag() { QvSafeRelease(p); }
  IztSysPropertyBag4* operator->() const { return p; }
  // The conversion lets a Bag be passed wherever a raw bag pointer is taken, as the tests do with
  // Str, Int, Uns and MergeBags.
  operator IztSysPropertyBag4*() const { return p; }
};

inline std::wstring Str(IztSysPropertyBag* bag, unsigned tag) {
  CqvBStr s;
  if (FAILED(bag->GetStringProperty(tag, &s)) || !s) return L"<none>";
  return std::wstring(static_cast<wchar_t*>(s));
}

// Copies exactly length() characters rather than stopping at the first null character.
inline std::wstring W(const qv::dsc::WideString& s) { return std::wstring(s.c_str(), s.length()); }

// Goes through c_str() on both sides, so the result ends at the first null character of the input.
inline std::string Narrow(const std::wstring& s) {
  return std::string(qv::dsc::NarrowString(qv::dsc::WideString(s.c_str())).c_str());
}

// A bag that offers only the first interface, as an old expert's might.
struct OldBag : IztSysPropertyBag {
  // Not owned: OldBag never adds or drops a reference to it, so the wrapped bag must outlive the
  // wrapper.
  IztSysPropertyBag4* inner;
  explicit OldBag(IztSysPropertyBag4* b) : inner(b) {}
  // Answers only IUnknown and the first bag interface, handing back this without counting; a
  // request for a later interface such as IztSysPropertyBag4 gets E_NOINTERFACE with *out null,
  // which is what code probing for newer interfaces sees from such an expert.
  HRESULT QueryInterface(const IID& iid, void** out) override {
    *out = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IztSysPropertyBag)) {
      *out = this;
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // Fixed counts with no bookkeeping: Release never frees the object, so it is meant to live on
  // the stack for the length of a test.
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  // Every remaining method forwards unchanged to inner, so data written through either object is
  // the same data.
  HRESULT EnumProperties(IztSysEnumPropertyTag** o) override { return inner->EnumProperties(o); }
  HRESULT HasProperty(unsigned t) override { return inner->HasProperty(t); }
  HRESULT GetPropertyType(unsigned t, ztSysAttributeType* o) override { return inner->GetPropertyType(t, o); }
  HRESULT DeleteProperty(unsigned t) override { return inner->DeleteProperty(t); }
  HRESULT DeleteAllProperties() override { return inner->DeleteAllProperties(); }
  HRESULT SetBooleanProperty(unsigned t, int v) override { return inner->SetBooleanProperty(t, v); }
  HRESULT SetIntegerProperty(unsigned t, int v) override { return inner->SetIntegerProperty(t, v); }
  HRESULT SetUnsignedIntegerProperty(unsigned t, unsigned v) override { return inner->SetUnsignedIntegerProperty(t, v); }
  HRESULT SetDoubleProperty(unsigned t, double v) override { return inner->SetDoubleProperty(t, v); }
  HRESULT SetGuidProperty(unsigned t, GUID v) override { return inner->SetGuidProperty(t, v); }
  HRESULT SetStringProperty(unsigned t, const wchar_t* v) override { return inner->SetStringProperty(t, v); }
  HRESULT _SetTimestampProperty(unsigned t, const ztSysAttrTimestamp* v) override {
    return inner->_SetTimestampProperty(t, v);
  }
  HRESULT GetBooleanProperty(unsigned t, int* o) override { return inner->GetBooleanProperty(t, o); }
  HRESULT GetIntegerProperty(unsigned t, int* o) override { return inner->GetIntegerProperty(t, o); }
  HRESULT GetUnsignedIntegerProperty(unsigned t, unsigned* o) override { return inner->GetUnsignedIntegerProperty(t, o); }
  HRESULT GetDoubleProperty(unsigned t, double* o) override { return inner->GetDoubleProperty(t, o); }
  HRESULT GetGuidProperty(unsigned t, GUID* o) override { return inner->GetGuidProperty(t, o); }
  HRESULT GetStringProperty(unsigned t, wchar_t** o) override { return inner->GetStringProperty(t, o); }
  HRESULT GetTimestampProperty(unsigned t, ztSysAttrTimestamp* o) override { return inner->GetTimestampProperty(t, o); }
  HRESULT Clone(IztSysPropertyBag** o) override { return inner->Clone(o); }
};

// Local time pinned to a zone with daylight saving, written as a POSIX rule
// so no zone database is needed.
struct PinnedTZ {
  PinnedTZ() {
    // POSIX rule: standard time one hour ahead of UTC, daylight saving from the last Sunday of
    // March at the default 02:00 to the last Sunday of October at 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // tzset must follow setenv so the C library re-reads TZ before localtime or mktime is next
    // called.
    tzset();
  }
  ~PinnedTZ() {
    // Unsetting gives the process default zone back, not whatever TZ held before the constructor
    // ran.
    unsetenv("TZ");
    tzset();
  }
};

// Runs a python3 script over input bytes (given as the script's argument, a
// file) and returns what it prints; exit status in status.
inline std::string RunPython(const std::string& script, const std::string& input, int& status) {
  // mkstemp needs a writable array ending in six X's, which it replaces in place; the descriptors
  // are closed at once and the files are reopened by name below.
  char in[] = "/tmp/syscfg-inXXXXXX";
  char py[] = "/tmp/syscfg-pyXXXXXX";
  ::close(::mkstemp(in));
  ::close(::mkstemp(py));
  // Binary mode keeps the input bytes unchanged; each temporary stream is flushed and closed at
  // the end of its statement, before python starts.
  std::ofstream(in, std::ios::binary) << input;
  std::ofstream(py) << script;
  std::string out;
  // The command goes through the shell with the two generated paths appended after the
  // interpreter, script first, then the input file as its argument.
  if (FILE* p = ::popen(("/usr/bin/python3 " + std::string(py) + " " + in).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose yields the wait status, not the bare exit code, so callers compare it with zero or
    // decode it with the wait macros.
    status = ::pclose(p);
  } else {
    status = -1;
  }
  ::unlink(in);
  ::unlink(py);
  return out;
}

// Splits python's output: records end in \x1e, fields in a record are
// separated by \x1f; texts are UTF-8.
inline std::vector<std::vector<std::wstring>> Records(const std::string& out) {
  std::vector<std::vector<std::wstring>> records;
  std::vector<std::wstring> fields;
  std::string field;
  auto wide = [](const std::string& s) {
    qv::dsc::Utf8String u(reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::uint32_t>(s.size()));
    return W(qv::dsc::WideString(nullptr, u));
  };
  // Example: "a\x1fb\x1ec\x1e" gives {{a, b}, {c}}; bytes after the last \x1e are dropped, and an
  // empty field between two separators stays as an empty string.
  for (char c : out) {
    if (c == '\x1f' || c == '\x1e') {
      fields.push_back(wide(field));
      field.clear();
      if (c == '\x1e') {
        records.push_back(fields);
        fields.clear();
      }
    } else {
      field += c;
    }
  }
  return records;
}

}  // namespace testing_syscfg
