// Item URIs: target "/" expert list "/" item list. Builds them from name
// lists or from a bag's per-expert tags, splits them, and replaces the target.
#pragma once

#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"
#include "qv/syscfg/ComTypes.h"
#include "qv/syscfg/SystemUrl.h"

class CztUriManager {
 public:
  using WideString = qv::dsc::WideString;
  using Names = qv::dsc::Vector<WideString>;

  static HRESULT CreateItemURI(const Lumwick::CqvSystemUrl& target, const Names& experts,
                               const Names& items, WideString& out);
  static HRESULT CreateItemURI(const Lumwick::CqvSystemUrl& target, const WideString& expert,
                               const WideString& item, WideString& out);
  // Orders the per-expert tags, builds the URI and stores it in the bag.
  static HRESULT CreateItemURI(const Lumwick::CqvSystemUrl& target, IztSysPropertyBag* bag);
  static HRESULT CreateItemURISegment(const Names& names, WideString& out, bool encode);
  static HRESULT ParseURI(const WideString& text, Lumwick::CqvSystemUrl& target, Names& experts,
                          Names* items, bool acceptUnwantedItems);
  // The target URL of an item URI; fails as ParseURI without an item list
  // and accepting items would, without building the name lists.
  static HRESULT ParseTarget(const WideString& text, Lumwick::CqvSystemUrl& target);
  static HRESULT ChangeTargetInURI(const WideString& newTarget, WideString& uri);

  static void EncodeURI(WideString& s);
  static HRESULT UnencodeURI(WideString& s);
  static HRESULT SplitCommaSeparatedString(const WideString& segment, Names& out);
  static HRESULT ParseHexNibble(wchar_t c, unsigned& value);
  static HRESULT SortDriverRelatedProperties(IztSysPropertyBag* bag);

 private:
  // ParseURI; without an expert list the names are only checked.
  static HRESULT parse(const WideString& text, Lumwick::CqvSystemUrl& target, Names* experts, Names* items,
                       bool acceptUnwantedItems);
  static HRESULT appendNames(const Names& names, WideString& out, bool encode);
  static HRESULT swapExperts(IztSysPropertyBag* bag, unsigned a, unsigned b);
};
