// Identity of an expert whose plug-in is not loaded here (a remote system's
// or a saved file's), and the enumerators the framework hands out over
// expert descriptions and import results.
#pragma once

#include <list>

#include "qv/foundation/String.h"
#include "qv/syscfg/ComObject.h"

class ExpertInfo : public CQVComObjectRootEx<CQVComMultiThreadModelNoCS>, public IztSysExpertInfo {
 public:
  virtual ~ExpertInfo() = default;

  QV_BEGIN_COM_MAP(ExpertInfo)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpertInfo, IztSysExpertInfo)
  QV_END_COM_MAP()

  HRESULT GetProductID(GUID* out) override;
  HRESULT GetProductDisplayName(wchar_t** out) override;
  HRESULT GetProductVersion(wchar_t** out) override;
  HRESULT GetProgrammaticName(wchar_t** out) override;

  HRESULT SetProductID(const GUID& id);
  HRESULT SetProductName(const qv::dsc::WideString& s);
  HRESULT SetProductVersion(const qv::dsc::WideString& s);
  HRESULT SetProgramName(const qv::dsc::WideString& s);
  // E_POINTER for null; else a new system string copy (E_OUTOFMEMORY).
  static HRESULT CheckAllocateString(const qv::dsc::WideString& s, wchar_t** out);

 private:
  GUID productId_{};
  qv::dsc::WideString displayName_, version_, programmaticName_;
};

// Enumerators over lists of interface pointers that own their list and its
// references; Clone copies the list and starts at its beginning.
template <class I, const IID* piid, class P>
class CztSysEnumPtrListSTL : public CQVComOwningEnum<I, piid, P*, QvCopyInterface<P>, std::list<P*>> {
 public:
  HRESULT Clone(I** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::list<P*>* copy;
    try {
      copy = new std::list<P*>(*this->m_pcollection);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    for (P* p : *copy)
      if (p) p->AddRef();
    return Create(copy, out);
  }
  // A new enumerator, one reference for the caller, that owns list.
  static HRESULT Create(std::list<P*>* list, I** out) { return QvCreateOwningEnum<CztSysEnumPtrListSTL>(list, out); }
};

using CztSysEnumExpertInfoSTL =
    CztSysEnumPtrListSTL<IztSysEnumExpertInfo, &IID_IztSysEnumExpertInfo, IztSysExpertInfo>;
using CztSysEnumImportResultsSTL =
    CztSysEnumPtrListSTL<IztSysEnumImportResult, &IID_IztSysEnumImportResult, IztSysImportResult>;
