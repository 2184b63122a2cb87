// Small helpers of the local provider: raising failures, holding one
// reference, and the item-properties call that several operations share.
#pragma once

#include <initializer_list>
#include <vector>

#include "qv/syscfg/core/ExpertManager.h"
#include "qv/syscfg/core/Provider.h"

namespace LocalCalls {

using ProviderCalls::Check;
using ProviderCalls::Ref;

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
  return TracedExpertCall(signature, ExpertName{p}, in, out, call);
}

// A wide string pointer, printed as its address.
inline ztTracerArg StrArg(const char* name, wchar_t* const* p) {
  return ztTraceArg(name, const_cast<const wchar_t* const*>(p));
}

}  // namespace LocalCalls
