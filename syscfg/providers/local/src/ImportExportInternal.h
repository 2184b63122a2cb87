// Bag reads and expert-call guards shared by the export and import steps.
#pragma once

#include <deque>
#include <new>

#include "qv/syscfg/ComObject.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/Tracer.h"
#include "qv/syscfg/providers/local/ImportExport.h"

namespace importexport {

inline void check(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

// Typed reads with the defaults the matching uses for a failed read.
inline CqvBStr readString(IztSysPropertyBag* bag, unsigned tag) {
  CqvBStr s;
  if (!bag || FAILED(bag->GetStringProperty(tag, &s))) return CqvBStr();
  return s;
}
inline unsigned readUnsigned(IztSysPropertyBag* bag, unsigned tag, unsigned def = 0) {
  unsigned v = def;
  return bag && SUCCEEDED(bag->GetUnsignedIntegerProperty(tag, &v)) ? v : def;
}
inline int readInt(IztSysPropertyBag* bag, unsigned tag, int def = 0) {
  int v = def;
  return bag && SUCCEEDED(bag->GetIntegerProperty(tag, &v)) ? v : def;
}
inline bool readBool(IztSysPropertyBag* bag, unsigned tag) {
  int v = 0;
  return bag && SUCCEEDED(bag->GetBooleanProperty(tag, &v)) && v != 0;
}
inline bool nonEmpty(const CqvBStr& s) { return s && s.length() > 0; }

template <class I>
I* query(IUnknown* p, const IID& iid) {
  I* out = nullptr;
  if (!p || FAILED(p->QueryInterface(iid, reinterpret_cast<void**>(&out)))) return nullptr;
  return out;
}

// Holds one reference.
template <class I>
struct Held {
  I* p = nullptr;
  Held() = default;
  explicit Held(I* q) : p(q) {}
  ~Held() { QvSafeRelease(p); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  I* operator->() const { return p; }
};

// An expert call as the framework makes it: framed by trace records when
// the mask asks for calls, and no exception leaves it (0x8000FFFF).
template <class F>
HRESULT callExpert(const char* signature, F call) {
  const bool traced = (ztTracer::GetTraceMask() & ztTracer::kCalls) != 0;
  if (traced) ztTracer::TraceOutput('>', signature, false);
  HRESULT hr;
  try {
    hr = call();
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  if (traced) ztTracer::TraceOutput('<', signature, false);
  return hr;
}

// Service list (count 0x1039000, entries 0x103a000 + i) holds the value.
inline bool hasService(IztSysPropertyBag* bag, unsigned service) {
  const int n = readInt(bag, 0x1039000);
  for (int i = 0; i < n && i < 0x1000; ++i) {
    unsigned v;
    if (SUCCEEDED(bag->GetUnsignedIntegerProperty(0x103a000 + static_cast<unsigned>(i), &v)) && v == service)
      return true;
  }
  return false;
}

// Ignoring case, as the import's maps compare URIs.
inline bool containsNoCase(const std::vector<qv::dsc::WideString>& list, const qv::dsc::WideString& s) {
  for (const qv::dsc::WideString& x : list)
    if (x == s) return true;
  return false;
}

// Breadth first: the top-level nodes in list order, each node's children
// after it; visit returns false to end the walk.
template <class F>
void breadthFirst(const ImportExport::NodeList& tops, F visit) {
  std::deque<ImportExport::Node> queue(tops.begin(), tops.end());
  while (!queue.empty()) {
    ImportExport::Node n = queue.front();
    queue.pop_front();
    for (const ImportExport::Node& c : n->GetChildren()) queue.push_back(c);
    if (!visit(n)) return;
  }
}

// An operation's result: raised codes returned, memory exhaustion
// E_OUTOFMEMORY, anything else E_FAIL.
template <class F>
HRESULT resultOf(F body) {
  return QvCatchAll(body);
}

}  // namespace importexport
