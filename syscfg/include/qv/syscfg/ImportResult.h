// The outcome of importing one item, and the enumerator of wide strings that
// hands out item names and URIs.
#pragma once

#include <list>

#include "qv/foundation/String.h"
#include "qv/syscfg/ComObject.h"

// Copy policy: each element goes out as a new system string.
struct QvCopySysString {
  static HRESULT copy(wchar_t** dst, const qv::dsc::WideString* src);
  static void init(wchar_t** p) { *p = nullptr; }
  static void destroy(wchar_t** p);
  template <class C>
  static void releaseAll(C&) {}
};

using WideStringList = std::list<qv::dsc::WideString>;

// Owns its list when it has no owner; clones hold it (see Clone).
using CztSysEnumItemNamesSTL =
    CQVComOwningEnum<IztSysEnumStringList, &IID_IztSysEnumStringList, wchar_t*, QvCopySysString, WideStringList>;

// A new enumerator (one reference for the caller) that takes list over.
HRESULT CreateStringListEnumerator(WideStringList* list, IztSysEnumStringList** out);

class ImportResult : public CQVComObjectRootEx<CQVComMultiThreadModelNoCS>, public IztSysImportResult {
 public:
  virtual ~ImportResult() = default;

  QV_BEGIN_COM_MAP(ImportResult)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysImportResult, IztSysImportResult)
  QV_END_COM_MAP()

  HRESULT GetSourceItemURI(wchar_t** out) override;
  HRESULT GetDestinationItemURI(wchar_t** out) override;
  HRESULT GetPossibleDestinationItemURIs(IztSysEnumStringList** out) override;
  HRESULT GetPossibleCreateNewModes(unsigned* out) override;
  HRESULT GetDetailedResult(wchar_t** out) override;
  HRESULT GetResult(ztSysImportItemMode* mode, int* result) override;

  void SetSourceItemURI(const qv::dsc::WideString& s) { source_ = s; }
  void SetDestinationItemURI(const qv::dsc::WideString& s) { destination_ = s; }
  void SetDetailedResult(const qv::dsc::WideString& s) { detail_ = s; }
  void SetPossibleDestinationItemURIs(const WideStringList& l);
  // Skipped when an equal URI (ignoring case) is listed.
  void AddPossibleDestinationItemURI(const qv::dsc::WideString& s);
  void AddPossibleCreateNewModes(unsigned bits) { modes_ |= bits; }
  void SetResult(int hr) { result_ = hr; }
  void SetImportMode(ztSysImportItemMode m) { mode_ = m; }

 private:
  qv::dsc::WideString source_, destination_, detail_;
  WideStringList possible_;
  unsigned modes_ = 0;
  HRESULT result_ = S_FALSE;
  ztSysImportItemMode mode_ = 3;
};
