/*
 * Holds stateless helpers: narrow/wide conversion, typed property-bag access, classification of
 * resource names by their trailing class word, fillers that put default, alias-only, GPIB and
 * identification values into a bag, and text checks for aliases, resource names and serial
 * bindings. Required reads throw the bag's failing HRESULT itself, so callers catch HRESULT
 * values; the try variants report failure as false instead. Some fillers skip work when the bag
 * already holds a tag, so values written earlier win.
 */
#include "BagHelpers.h"

#include <qv/foundation/String.h>
#include <qv/foundation/osdep/Path.h>
#include <qv/syscfg/SysString.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <strings.h>

namespace visaexpert {

// Goes through the foundation string types and builds the result from their pointer and length.
std::wstring toWide(const std::string& s) {
    qv::dsc::WideString w{qv::dsc::NarrowString(s.c_str())};
    return std::wstring(w.c_str(), w.length());
}

std::string toNarrow(const std::wstring& s) {
    qv::dsc::NarrowString n{qv::dsc::WideString(s.c_str())};
    return std::string(n.c_str(), n.length());
}

// Byte-wise case-insensitive comparison via strcasecmp: "GPIB0::5::INSTR" equals
// "gpib0::5::instr".
bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A successful read that yields a null string gives an empty one.
std::wstring readString(IztSysPropertyBag* bag, unsigned tag) {
    CqvBStr s;
    HRESULT hr = bag->GetStringProperty(tag, &s);
    if (FAILED(hr)) throw hr;
    return s ? std::wstring(static_cast<wchar_t*>(s)) : std::wstring();
}

unsigned readUnsigned(IztSysPropertyBag* bag, unsigned tag) {
    unsigned v = 0;
    HRESULT hr = bag->GetUnsignedIntegerProperty(tag, &v);
    if (FAILED(hr)) throw hr;
    return v;
}

int readInteger(IztSysPropertyBag* bag, unsigned tag) {
    int v = 0;
    HRESULT hr = bag->GetIntegerProperty(tag, &v);
    if (FAILED(hr)) throw hr;
    return v;
}

bool readBoolean(IztSysPropertyBag* bag, unsigned tag) {
    int v = 0;
    HRESULT hr = bag->GetBooleanProperty(tag, &v);
    if (FAILED(hr)) throw hr;
    return v != 0;
}

// On failure out keeps its previous value.
bool tryString(IztSysPropertyBag* bag, unsigned tag, std::wstring& out) {
    CqvBStr s;
    if (FAILED(bag->GetStringProperty(tag, &s))) return false;
    out = s ? std::wstring(static_cast<wchar_t*>(s)) : std::wstring();
    return true;
}

bool tryUnsigned(IztSysPropertyBag* bag, unsigned tag, unsigned& out) {
    return SUCCEEDED(bag->GetUnsignedIntegerProperty(tag, &out));
}

bool tryInteger(IztSysPropertyBag* bag, unsigned tag, int& out) { return SUCCEEDED(bag->GetIntegerProperty(tag, &out)); }

// The bag stores booleans as int; any nonzero value reads as true, and out is untouched on
// failure.
bool tryBoolean(IztSysPropertyBag* bag, unsigned tag, bool& out) {
    int v = 0;
    if (FAILED(bag->GetBooleanProperty(tag, &v))) return false;
    out = v != 0;
    return true;
}

void setString(IztSysPropertyBag* bag, unsigned tag, const std::string& narrow) {
    bag->SetStringProperty(tag, toWide(narrow).c_str());
}

void setWide(IztSysPropertyBag* bag, unsigned tag, const std::wstring& wide) { bag->SetStringProperty(tag, wide.c_str()); }

// Only S_OK counts as present; any other code, success or failure, means absent.
bool hasTag(IztSysPropertyBag* bag, unsigned tag) { return bag->HasProperty(tag) == S_OK; }

tResourceType GetClassFromName(const std::wstring& name) {
    // Filled once, searched exactly (letter case counts).
    static const struct {
        const wchar_t* text;
        tResourceType cls;
    } kClasses[] = {{L"INSTR", kClassInstr},     {L"BACKPLANE", kClassBackplane}, {L"MEMACC", kClassMemacc},
                    {L"INTFC", kClassIntfc},     {L"SERVANT", kClassServant},     {L"SOCKET", kClassSocket},
                    {L"RAW", kClassRaw}};
    // compare from position 0 never throws; a name shorter than seven characters simply compares
    // unequal.
    if (name.compare(0, 7, L"visa://") == 0) return kClassNone;
    auto colon = name.rfind(L':');
    if (colon == std::wstring::npos) return kClassNone;
    std::wstring tail = name.substr(colon + 1);
    for (const auto& c : kClasses)
        if (tail == c.text) return c.cls;
    return kClassNone;
}

// Accepts every type number from VI_INTF_GPIB through VI_INTF_USB inclusive, so it relies on the
// numeric order of those constants.
bool IsSupportedType(int intfType) { return intfType >= VI_INTF_GPIB && intfType <= VI_INTF_USB; }

// Baseline values for any item: one driver, not present, neither device nor chassis, empty
// identity strings; later fillers overwrite what they know, and the setter results are not
// checked.
void PopulateDefaultProperties(IztSysPropertyBag* bag) {
    bag->SetIntegerProperty(ztSysAttrTag_NumberOfDrivers, 1);
    bag->SetUnsignedIntegerProperty(ztSysAttrTag_ExpertInterfaceVersion, 0x140000);
    bag->SetIntegerProperty(ztSysAttrTag_DriverWeight0, 1);
    bag->SetBooleanProperty(kTag1054, 1);
    bag->SetBooleanProperty(ztSysAttrTag_IsChassis, 0);
    bag->SetBooleanProperty(ztSysAttrTag_ItemIsDevice, 0);
    bag->SetIntegerProperty(ztSysAttrTag_IsPresent, 0);
    bag->SetStringProperty(ztSysAttrTag_VendorName, L"");
    bag->SetStringProperty(ztSysAttrTag_ModelName, L"");
    bag->SetUnsignedIntegerProperty(ztSysAttrTag_ModelNameNumber, 0);
    bag->SetStringProperty(ztSysAttrTag_SerialNumber, L"");
    bag->SetBooleanProperty(ztSysAttrTag_IsMakerProduct, 0);
}

// Fills the bus tags of an item known only by its alias record; the item name is written only when
// the bag lacks one. Setter failures and unknown prefixes leave as a thrown HRESULT so the caller
// can release the bag.
void PopulateAliasOnlyBag(tResourceType cls, const std::wstring& name, IztSysPropertyBag* bag) {
    if (!hasTag(bag, ztSysAttrTag_DriverItemName0)) setWide(bag, ztSysAttrTag_DriverItemName0, name);
    // The first three letters, upper-cased, pick the bus: "gpib0::5::INSTR" gives "GPI" and
    // kBusGpib. A name under three characters matches no entry and reaches the throw below.
    std::string prefix = toNarrow(name.substr(0, 3));
    for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto check = [](HRESULT hr) {
        if (FAILED(hr)) throw hr;
    };
    if (cls == kClassBackplane) {
        // A backplane describes a chassis, so only PXI and VXI names qualify; any other prefix is
        // not found.
        unsigned bus = prefix == "PXI" ? unsigned{kBusPxi} : prefix == "VXI" ? unsigned{kBusVxi} : 0u;
        if (!bus) throw ZT_E_NOT_FOUND;
        check(bag->SetUnsignedIntegerProperty(ztSysAttrTag_ChassisBusType, bus));
        check(bag->SetStringProperty(ztSysAttrTag_ChassisName, L""));
        return;
    }
    static const struct {
        const char* prefix;
        unsigned bus;
    } kBuses[] = {{"ASR", kBusSerial}, {"GPI", kBusGpib}, {"PXI", kBusPxi}, {"TCP", kBusTcpip}, {"USB", kBusUsb}, {"VXI", kBusVxi}};
    for (const auto& b : kBuses) {
        if (prefix != b.prefix) continue;
        check(bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, b.bus));
        // A serial item gets an empty port binding, as an alias-only record has no port settings.
        if (b.bus == kBusSerial) check(bag->SetStringProperty(ztSysAttrTag_SerialPortBinding, L""));
        return;
    }
    throw ZT_E_NOT_FOUND;
}

// Returns at once when the bag already has a primary address, so a repeat call changes nothing.
// The link is "GPIB" plus the board, e.g. board 2 gives "GPIB2"; a secondary of 0xFFFF, the
// parser's mark for none, is stored as -1.
void GetPropertiesOfGpibItem(const std::string& name, const qvvisa::services::tGpibParseResult& parse,
                             IztSysPropertyBag* bag) {
    if (hasTag(bag, ztSysAttrTag_GpibPrimaryAddress)) return;
    setString(bag, ztSysAttrTag_DriverItemName0, name);
    bag->SetBooleanProperty(qvvisaTag_IsStatic, 0);
    bag->SetBooleanProperty(ztSysAttrTag_CanDelete, 0);
    bag->SetIntegerProperty(ztSysAttrTag_IsPresent, 1);
    bag->SetBooleanProperty(ztSysAttrTag_ItemIsDevice, 1);
    bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusGpib);
    char link[32];
    std::snprintf(link, sizeof link, "GPIB%d", parse.board);
    setString(bag, ztSysAttrTag_ConnectsToLinkName, link);
    bag->SetIntegerProperty(ztSysAttrTag_GpibPrimaryAddress, parse.primary);
    bag->SetIntegerProperty(ztSysAttrTag_GpibSecondaryAddress, parse.secondary == 0xFFFF ? -1 : parse.secondary);
}

void GetIdentificationProperties(const qvvisa::services::tRsrcId& id, IztSysPropertyBag* bag) {
    int present = 0;
    // Identity is written only when IsPresent reads exactly 1 and the ID differs from a
    // default-constructed one; otherwise the defaults stay.
    if (!tryInteger(bag, ztSysAttrTag_IsPresent, present) || present != 1 || id == qvvisa::services::tRsrcId{}) return;
    setString(bag, ztSysAttrTag_VendorName, id.Manufacturer);
    setString(bag, ztSysAttrTag_ModelName, id.Model);
    bag->SetUnsignedIntegerProperty(ztSysAttrTag_ModelNameNumber, ParseModelNameNumber(id.Model));
    setString(bag, ztSysAttrTag_SerialNumber, id.SerialNum);
    setString(bag, ztSysAttrTag_FirmwareRevision, id.FirmwareRev);
}

// Returns the first number in the model only when no second number follows. "DMM 7510" gives 7510
// and "X12abc" gives 12, as the second %u fails after "abc"; "A12-34" scans two numbers and gives
// 0, as does a model without digits, where sscanf returns EOF.
unsigned ParseModelNameNumber(const std::string& model) {
    const char* p = model.c_str();
    while (*p && !(*p >= '0' && *p <= '9')) ++p;
    unsigned a = 0, b = 0;
    return std::sscanf(p, "%u%*[^0-9]%u", &a, &b) == 1 ? a : 0;
}

// Pads a hex serial of 1 to 7 digits with leading zeros to 8, so "1A2B" becomes "00001A2B"; empty,
// longer or non-hex serials come back unchanged.
std::wstring NormalizeSerialNumber(const std::wstring& serial) {
    if (serial.empty() || serial.size() > 7) return serial;
    for (wchar_t c : serial)
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'))) return serial;
    return std::wstring(8 - serial.size(), L'0') + serial;
}

// Returns the text between the first " - " and the last ")": "Port (COM3 - USB Serial)" gives "USB
// Serial". With no ")", or no " - " before it, the whole name comes back.
std::wstring ExtractSerialPortDescription(const std::wstring& name) {
    auto close = name.rfind(L')');
    if (close == std::wstring::npos) return name;
    auto dash = name.find(L" - ");
    if (dash == std::wstring::npos || dash >= close) return name;
    return name.substr(dash + 3, close - dash - 3);
}

// At most 80 characters, each a letter or digit per iswalnum, '-' or '_'; an empty alias passes.
bool IsValidAlias(const std::wstring& alias) {
    if (alias.size() > 80) return false;
    for (wchar_t c : alias)
        if (!std::iswalnum(static_cast<wint_t>(c)) && c != L'-' && c != L'_') return false;
    return true;
}

// At most 255 characters of letters, digits and the marks - _ : . , [ ].
bool IsValidResourceName(const std::wstring& name) {
    if (name.size() > 255) return false;
    for (wchar_t c : name)
        if (!std::iswalnum(static_cast<wint_t>(c)) && !std::wcschr(L"-_:.,[]", c)) return false;
    return true;
}

// A binding is a path of at least four characters starting with '/' whose parent directory exists:
// "/dev/ttyS0" checks "/dev", and "/abc" checks the root since its only slash leaves an empty
// parent. Any exception from the check counts as invalid.
bool IsValidPortBinding(const std::string& binding) {
    if (binding.size() < 4 || binding[0] != '/') return false;
    std::string parent = binding.substr(0, binding.find_last_of('/'));
    if (parent.empty()) parent.assign(1, '/');
    try {
        return qv::dsc::osdep::path::IsDirectory(toWide(parent).c_str());
    } catch (...) {
        return false;
    }
}

// The class comes from the item name, the host and device or port from the bag; the host is read
// first, so its absence throws even for classes that return empty. Host "h" with device "inst0"
// gives "TCPIP0::h::inst0::INSTR", an empty device "TCPIP0::h::INSTR", and port 5025
// "TCPIP0::h::5025::SOCKET".
std::wstring BuildTcpipResourceName(const std::wstring& item, IztSysPropertyBag* bag) {
    std::wstring host = readString(bag, ztSysAttrTag_TcpPrimaryHostname);
    switch (GetClassFromName(item)) {
    case kClassInstr: {
        std::wstring device = readString(bag, qvvisaTag_TcpLanDeviceName);
        return device.empty() ? L"TCPIP0::" + host + L"::INSTR" : L"TCPIP0::" + host + L"::" + device + L"::INSTR";
    }
    case kClassSocket:
        return L"TCPIP0::" + host + L"::" + std::to_wstring(readUnsigned(bag, qvvisaTag_TcpSocketPort)) + L"::SOCKET";
    default:
        return std::wstring();
    }
}

}  // namespace visaexpert
