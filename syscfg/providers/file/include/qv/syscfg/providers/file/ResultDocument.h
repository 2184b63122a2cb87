// Writer of saved result documents, the form the file provider reads: the
// root "SysCfgCore_Results" (hr, version 00010001), the expert descriptions,
// and the bags inside "ItemsByExpert" with their changed marks, so that an
// exported configuration keeps which values an import writes.
#pragma once

#include <list>

#include "qv/foundation/String.h"
#include "qv/syscfg/ComTypes.h"

// The document as UTF-8; failures are raised as integer HRESULTs.
qv::dsc::Utf8String WriteResultDocument(HRESULT hr, const std::list<IztSysExpertInfo*>& experts,
                                        IztSysEnumPropertyBag* bags);

// Writes the document to path through a temporary file in the same folder
// and a rename, so a reader never sees half a file. E_FAIL when it cannot be
// written; the caller's umask decides the mode.
HRESULT SaveResultDocument(const qv::dsc::WideString& path, HRESULT hr, const std::list<IztSysExpertInfo*>& experts,
                           IztSysEnumPropertyBag* bags);
