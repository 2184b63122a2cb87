// The library's plain exported entry points.
#include <new>

#include "qv/foundation/String.h"
#include "qv/syscfg/core/SysFramework.h"

// C linkage and default visibility export these functions under their plain, unmangled names.
#define QV_SYSCFG_EXPORT extern "C" __attribute__((visibility("default")))

QV_SYSCFG_EXPORT HRESULT qvsysInstantiateFramework3(int local, int remote, ztSysFilterMode mode,
                                                    const wchar_t* experts, IztSysFramework** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CQVComObject<SysFramework>* f = nullptr;
  // A reference is taken before Initialize. On failure it is dropped again, and *out stays null.
  HRESULT hr = CQVComObject<SysFramework>::CreateInstance(&f);
  if (FAILED(hr)) return hr;
  f->AddRef();
  hr = QvCatchAll([&] {
    f->Initialize(local, remote, mode, experts);
    return S_OK;
  });
  if (FAILED(hr)) {
    f->Release();
    return hr;
  }
  *out = static_cast<IztSysFramework9*>(f);
  return S_OK;
}

QV_SYSCFG_EXPORT HRESULT qvsysInstantiateFramework2(int local, int remote, IztSysFramework** out) {
  // No expert list means every expert is of interest.
  return qvsysInstantiateFramework3(local, remote, ztSysFilterMode_MatchAny, nullptr, out);
}

QV_SYSCFG_EXPORT HRESULT qvsysInstantiateFramework(IztSysFramework** out) {
  // Same as the version above, with local and remote both set to 1.
  return qvsysInstantiateFramework3(1, 1, ztSysFilterMode_MatchAny, nullptr, out);
}

QV_SYSCFG_EXPORT HRESULT qvsysCreatePropertyBag(IztSysPropertyBag** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IztSysPropertyBag4* bag = nullptr;
  const HRESULT hr = CztDynamicPropertyBag::Create(&bag);
  *out = bag;
  return hr;
}

QV_SYSCFG_EXPORT HRESULT qvsysCreatePropertyBagCollection(IztSysPropertyBagCollection** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CQVComObject<PropertyBagCollection>* c = nullptr;
  const HRESULT hr = PropertyBagCollection::Create(nullptr, &c);
  // Unlike the bag above, *out is set only on success.
  if (SUCCEEDED(hr)) *out = c;
  return hr;
}

QV_SYSCFG_EXPORT HRESULT qvsysInitDiagnosticsByValue(const wchar_t* logDir, unsigned lowDisk, unsigned severity,
                                                     unsigned target) {
  return ExpertManager::InitDiagnosticsByValue(logDir, lowDisk, severity, target);
}

QV_SYSCFG_EXPORT HRESULT qvsysGetExpertStatisticsA(const char* name, std::int32_t* loadTime, std::int32_t* initTime) {
  return QvCatchAll([&] {
    // A null name becomes the empty string. That matches only a plug-in that has no cached name.
    return ExpertManager::qvsysGetExpertStatistics(WideString(qv::dsc::NarrowString(name ? name : "")), loadTime,
                                                   initTime);
  });
}
