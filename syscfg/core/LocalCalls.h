// Small helpers of the local provider: raising failures, holding one
// reference, and the item-properties call that several operations share.
#pragma once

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

}  // namespace LocalCalls
