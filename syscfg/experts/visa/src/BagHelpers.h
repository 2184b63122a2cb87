// Bag-filling helpers and name checks of the VISA expert (no object state).
#pragma once

#include "VisaTags.h"

#include <qv/carriols/gpib/rsrcstore/GpibParser.h>
#include <qv/carriols/gpib/rsrcstore/RsrcIdMgr.h>
#include <qv/syscfg/ComTypes.h>

#include <string>

namespace visaexpert {

// Typed bag access. Required reads throw the bag's failure as an HRESULT.
std::wstring readString(IztSysPropertyBag* bag, unsigned tag);
unsigned readUnsigned(IztSysPropertyBag* bag, unsigned tag);
int readInteger(IztSysPropertyBag* bag, unsigned tag);
bool readBoolean(IztSysPropertyBag* bag, unsigned tag);
// Optional reads: false when the tag cannot be read.
bool tryString(IztSysPropertyBag* bag, unsigned tag, std::wstring& out);
bool tryUnsigned(IztSysPropertyBag* bag, unsigned tag, unsigned& out);
bool tryBoolean(IztSysPropertyBag* bag, unsigned tag, bool& out);
bool tryInteger(IztSysPropertyBag* bag, unsigned tag, int& out);
void setString(IztSysPropertyBag* bag, unsigned tag, const std::string& narrow);
void setWide(IztSysPropertyBag* bag, unsigned tag, const std::wstring& wide);
bool hasTag(IztSysPropertyBag* bag, unsigned tag);

std::wstring toWide(const std::string& s);
std::string toNarrow(const std::wstring& s);
bool sameName(const std::string& a, const std::string& b);  // letter case ignored

tResourceType GetClassFromName(const std::wstring& name);
bool IsSupportedType(int intfType);
void PopulateDefaultProperties(IztSysPropertyBag* bag);
// Throws 0x80040375 for a prefix it does not know.
void PopulateAliasOnlyBag(tResourceType cls, const std::wstring& name, IztSysPropertyBag* bag);
void GetPropertiesOfGpibItem(const std::string& name, const qvvisa::services::tGpibParseResult& parse,
                             IztSysPropertyBag* bag);
void GetIdentificationProperties(const qvvisa::services::tRsrcId& id, IztSysPropertyBag* bag);
unsigned ParseModelNameNumber(const std::string& model);
std::wstring NormalizeSerialNumber(const std::wstring& serial);
std::wstring ExtractSerialPortDescription(const std::wstring& instanceName);

bool IsValidAlias(const std::wstring& alias);
bool IsValidResourceName(const std::wstring& name);
bool IsValidPortBinding(const std::string& binding);
// From the bag's host and device name or port, by the item's class; empty
// for other classes.
std::wstring BuildTcpipResourceName(const std::wstring& item, IztSysPropertyBag* bag);

}  // namespace visaexpert
