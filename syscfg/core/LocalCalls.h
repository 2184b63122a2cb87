// Small helpers of the local provider: raising failures, holding one
// reference, and the item-properties call that several operations share.
#pragma once

#include <initializer_list>
#include <vector>

#include "ExpertManager.h"

class SysFramework;

namespace LocalCalls {

inline void Check(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

// Holds one reference; released at the end of the scope.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { QvSafeReleaseAny(p_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T* p) {
    QvSafeReleaseAny(p_);
    p_ = p;
  }

 private:
  static void QvSafeReleaseAny(T*& p) {
    if (p) p->Release();
    p = nullptr;
  }
  T* p_ = nullptr;
};

// The framework object's IUnknown, for collections that keep it alive.
IUnknown* Unknown(SysFramework* framework);

HRESULT GetPropertiesOfItem(PluginData* p, const wchar_t* item, IztSysPropertyBag** bag, wchar_t** itemName,
                            wchar_t** alias);

// Asks the expert for one of its optional interfaces; null when it has none.
template <class I>
I* Query(PluginData* p, const IID& iid) {
  void* out = nullptr;
  try {
    if (FAILED(p->expert->QueryInterface(iid, &out))) out = nullptr;
  } catch (...) {
    out = nullptr;
  }
  return static_cast<I*>(out);
}

// An interface or other pointer printed as its address.
template <class T>
ztTracerArg PtrArg(const char* name, T* const* p) {
  return {name, p, &ztTracerStringContents<void*>};
}

// One guarded, traced call of an expert's slot: entry arguments after
// "plugin", exit values after "hr" (addresses read once the call returned).
template <class F>
HRESULT Expert(const char* signature, PluginData* p, std::initializer_list<ztTracerArg> in,
               std::initializer_list<ztTracerArg> out, F call) {
  ExpertName plugin{p};
  std::vector<ztTracerArg> inArgs{ztTraceArg("plugin", &plugin)};
  inArgs.insert(inArgs.end(), in.begin(), in.end());
  return TracedCall(signature, inArgs.data(), static_cast<unsigned>(inArgs.size()), call, [&](HRESULT& hr) {
    std::vector<ztTracerArg> outArgs{ztTraceArg("hr", &hr)};
    outArgs.insert(outArgs.end(), out.begin(), out.end());
    TraceExit(signature, outArgs.data(), static_cast<unsigned>(outArgs.size()));
  });
}

// A wide string pointer, printed as its address.
inline ztTracerArg StrArg(const char* name, wchar_t* const* p) {
  return ztTraceArg(name, const_cast<const wchar_t* const*>(p));
}

}  // namespace LocalCalls
