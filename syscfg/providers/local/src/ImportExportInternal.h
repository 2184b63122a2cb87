// Bag reads and expert-call guards shared by the export and import steps.
#pragma once

#include <deque>
#include <initializer_list>
#include <new>
#include <vector>

#include "qv/syscfg/ComObject.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/Tracer.h"
#include "qv/syscfg/core/TracedCall.h"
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

// The plug-in of an expert call as the trace prints it.
struct PluginArg {
  const ImportExportProvider::Plugin* plugin;
};

// An interface or other pointer printed as its address.
template <class T>
ztTracerArg ptrArg(const char* name, T* const* p) {
  return {name, p, &ztTracerStringContents<void*>};
}
// A wide string, printed as its address as every wide-string argument is.
inline ztTracerArg strArg(const char* name, const wchar_t* const* p) { return ztTraceArg(name, p); }

// An expert call as the framework makes every other one: "plugin" and the
// entry arguments in the '>' record, "hr" and the exit values (read once the
// call returned) in the '<' record, each with its thread and time line; an
// exception leaving the expert is traced and becomes 0x8000FFFF.
template <class F>
HRESULT callExpert(const char* signature, const ImportExportProvider::Plugin& p, std::initializer_list<ztTracerArg> in,
                   std::initializer_list<ztTracerArg> out, F call) {
  return TracedExpertCall(signature, PluginArg{&p}, in, out, call);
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
