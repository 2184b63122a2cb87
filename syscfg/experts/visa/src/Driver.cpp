/*
 * Exposes VISA resources and the alias records of the VISA configuration file to the
 * system-configuration framework through CVisaSysExpertDriver. Discovery asks the VISA resource
 * manager, then adds alias-only records from m_table, which refetch loads as config item 7 of the
 * open configuration handle. The read paths that consult the table take a Snapshot and the edits
 * take a Change; both reload the table when the file on disk is newer. Property filling splits by
 * interface: GPIB items are never opened, others are read from live attributes, or from their name
 * and table record when opening fails. Edits end in WriteConfigFile, which saves, retries a busy
 * file and reloads the table.
 */
#include "Driver.h"

#include "BagHelpers.h"
#include "HostAddress.h"

#include <qv/carriols/gpib/rsrcstore/GpibParser.h>
#include <qv/foundation/String.h>
#include <qv/syscfg/PropertyBag.h>
#include <qv/syscfg/SysString.h>
#include <qv/syscfg/experts/iniconf/iniconf_lock.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>
#include <thread>

namespace visaexpert {

namespace {

// Size of every name buffer handed to VISA; names of this length or more are refused before they
// would be copied in.
constexpr std::size_t kNameBuf = 256;

// The buffer starts zeroed and its last byte is forced to 0, so a failed or unterminated read
// still yields a valid, possibly empty, string; the status goes back for the caller to judge.
ViStatus getString(ViSession s, ViAttr attr, std::string& out) {
    char buf[kNameBuf] = {};
    ViStatus st = viGetAttribute(s, attr, buf);
    buf[kNameBuf - 1] = 0;
    out = buf;
    return st;
}

// Clears out first, so a failed read leaves zero rather than stale data.
template <class T>
ViStatus get(ViSession s, ViAttr attr, T& out) {
    out = T{};
    return viGetAttribute(s, attr, &out);
}

// A failed required read ends the filling of an online item.
void required(ViStatus st) {
    if (st < VI_SUCCESS) throw E_FAIL;
}

// Formats one integer; ViInt16 chassis numbers are promoted to long, so 3 with "PXI%ld" gives
// "PXI3".
std::string fmt(const char* format, long value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

// A name counts when parsing succeeded, or failed only because its interface number is not
// configured, and its type lies in the supported range.
bool counts(ViStatus st, ViUInt16 type) {
    return (st >= VI_SUCCESS || st == VI_ERROR_INTF_NUM_NCONFIG) && IsSupportedType(type);
}

// The caller owns the returned reference and must Release it; a failed creation is thrown as its
// HRESULT.
IztSysPropertyBag* newBag() {
    IztSysPropertyBag4* bag = nullptr;
    HRESULT hr = CztDynamicPropertyBag::Create(&bag);
    if (FAILED(hr)) throw hr;
    return bag;
}

}  // namespace

// Orders names by the foundation WideString comparison, which fixes the order NameSet is iterated
// in.
bool NameLess::operator()(const std::wstring& a, const std::wstring& b) const {
    return qv::dsc::WideString(a.c_str()) < qv::dsc::WideString(b.c_str());
}

// Keeps the viOpen status; on failure the session becomes VI_NULL so the destructor closes only a
// session that was opened.
VisaResource::VisaResource(const std::string& name, ViSession rm, ViAccessMode mode)
    : m_status(viOpen(rm, name.c_str(), mode, 0, &m_session)) {
    if (m_status < VI_SUCCESS) m_session = VI_NULL;
}

VisaResource::~VisaResource() {
    if (m_session != VI_NULL) viClose(m_session);
}

// Reads under the reader lock while the file is unchanged; otherwise
// re-reads under the writer lock.
class CVisaSysExpertDriver::Snapshot {
public:
    // Keeps the reader lock when the cached file is current. Otherwise it drops it and takes the
    // writer lock, which is not an atomic upgrade, so another thread may run in between; the table
    // is refetched only when cfgReOpenIniIfNewer returns 0. m_writer tells the destructor which
    // lock to release.
    explicit Snapshot(CVisaSysExpertDriver& d) : m_d(d) {
        m_d.m_lock.readerLock();
        if (cfgIsHandleCacheCurrent(m_d.m_cfg)) return;
        m_d.m_lock.readerUnlock();
        m_d.m_lock.writerLock();
        m_writer = true;
        if (cfgReOpenIniIfNewer(m_d.m_cfg) == 0) m_d.refetch();
    }
    ~Snapshot() {
        if (m_writer)
            m_d.m_lock.writerUnlock();
        else
            m_d.m_lock.readerUnlock();
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

private:
    CVisaSysExpertDriver& m_d;
    bool m_writer = false;
};

// A change: the writer lock, then the machine-wide lock of every writer of
// visaconf.ini, held from the re-read to the end of the save, so no writer
// loses another's update.
class CVisaSysExpertDriver::Change {
public:
    // Members build in declaration order, the in-process writer lock before the file lock, and
    // release in reverse; the table reloads only after both are held, so edits start from the file
    // as it is on disk.
    explicit Change(CVisaSysExpertDriver& d) : m_d(d), m_guard(d.m_lock), m_fileLock() {
        if (cfgReOpenIniIfNewer(m_d.m_cfg) == 0) m_d.refetch();
    }

private:
    CVisaSysExpertDriver& m_d;
    qv::dsc::osdep::WriterLockGuard m_guard;
    CfgWriterLock m_fileLock;
};

// hr stays E_FAIL unless the configuration opened; without a resource manager the constructor
// returns before opening the configuration at all. The find-mode attribute is read, taken as 0 on
// failure, and written back with bits 0x8018 added.
CVisaSysExpertDriver::CVisaSysExpertDriver(INotificationHandler* sink, HRESULT& hr) : m_sink(sink) {
    hr = E_FAIL;
    if (viOpenDefaultRM(&m_rm) < VI_SUCCESS) {
        m_rm = VI_NULL;
        return;
    }
    ViUInt16 mode = 0;
    if (viGetAttribute(m_rm, kAttrFindMode, &mode) < VI_SUCCESS) mode = 0;
    viSetAttribute(m_rm, kAttrFindMode, static_cast<ViUInt16>(mode | 0x8018));
    int st = cfgOpenIni(nullptr, &m_cfg, 1);
    // Runs even when the open failed; with no handle the table stays empty.
    refetch();
    hr = st < 0 ? E_FAIL : S_OK;
}

CVisaSysExpertDriver::~CVisaSysExpertDriver() {
    if (m_cfg) cfgCloseWithOptionalSave(m_cfg, 0, 1);
    if (m_rm != VI_NULL) viClose(m_rm);
}

// Empties the table first, and again when config item 7 cannot be read, so a failed read leaves no
// partial records.
void CVisaSysExpertDriver::refetch() {
    m_table = CfgAliases{};
    if (m_cfg && cfgGetConfigItem(m_cfg, 7, &m_table) != 0) m_table = CfgAliases{};
}

HRESULT CVisaSysExpertDriver::EnableNotification() {
    m_notify = true;
    return S_OK;
}

HRESULT CVisaSysExpertDriver::DisableNotification() {
    m_notify = false;
    return S_OK;
}

// Scans records in table order and returns the first whose alias, or unless aliasesOnly whose
// resource name, matches ignoring case; -1 when none does. With aliasesOnly a record matched only
// by its resource name is not found, which is how alias clashes are told apart from the item
// itself.
int CVisaSysExpertDriver::FindItemWithGivenName(const std::string& name, bool aliasesOnly) const {
    for (std::uint32_t i = 0; i < m_table.count; ++i) {
        const CfgAliasInfo& r = m_table.records[i];
        if (sameName(r.alias, name) || (!aliasesOnly && sameName(r.name, name))) return static_cast<int>(i);
    }
    return -1;
}

// Collects every VISA resource of class BACKPLANE, INSTR, RAW or SOCKET. No match gives S_FALSE
// with the set unchanged, any other failure E_FAIL. The first name comes from viFindRsrc and the
// remaining count - 1 from viFindNext; each buffer is cleared first, empty results are skipped,
// and the set drops duplicates.
HRESULT CVisaSysExpertDriver::GetDriverItems(NameSet* found) {
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char name[kNameBuf] = {};
    ViStatus st = viFindRsrc(m_rm, "/?*::(BACKPLANE|INSTR|RAW|SOCKET)", &list, &count, name);
    if (st == VI_ERROR_RSRC_NFOUND) return S_FALSE;
    if (st < VI_SUCCESS) return E_FAIL;
    found->insert(toWide(name));
    for (ViUInt32 i = 1; i < count; ++i) {
        name[0] = 0;
        viFindNext(list, name);
        name[kNameBuf - 1] = 0;
        if (name[0]) found->insert(toWide(name));
    }
    viClose(list);
    return S_OK;
}

// Appends (resource name, alias) pairs of records flagged alias-only, in table order; out is not
// cleared first.
void CVisaSysExpertDriver::GetAliasOnlyResources(std::vector<std::pair<std::wstring, std::wstring>>* out) const {
    for (std::uint32_t i = 0; i < m_table.count; ++i)
        if (m_table.records[i].aliasOnly) out->emplace_back(toWide(m_table.records[i].name), toWide(m_table.records[i].alias));
}

// *type is cleared before parsing so a failed parse cannot leave a caller's value; expanded and
// alias may be null when not wanted.
bool CVisaSysExpertDriver::IsSupportedResource(const std::string& name, ViUInt16* type, char* expanded, char* alias) {
    ViUInt16 num = 0;
    *type = 0;
    ViStatus st = viParseRsrcEx(m_rm, name.c_str(), type, &num, nullptr, expanded, alias);
    return counts(st, *type);
}

// The VISA search runs before the Snapshot, so no lock is held while VISA enumerates. Each
// supported found name gets a fully filled bag, and a failed fill releases it. Alias-only records
// VISA did not find and whose class is listed then get default and alias-only values plus their
// alias. The result is S_FALSE when no bag was added; an empty VISA search still lets alias-only
// items through.
HRESULT CVisaSysExpertDriver::SearchForItemsAndProperties(std::vector<IztSysPropertyBag*>* bags) {
    NameSet found;
    HRESULT hr = GetDriverItems(&found);
    if (FAILED(hr)) return hr;
    Snapshot snap(*this);
    bool any = false;
    for (const std::wstring& w : found) {
        std::string name = toNarrow(w);
        ViUInt16 type = 0;
        if (!IsSupportedResource(name, &type, nullptr, nullptr)) continue;
        // A throw here leaves the bags already pushed in the caller's vector.
        IztSysPropertyBag* bag = newBag();  // its failure reaches the framework
        if (SUCCEEDED(GetPropertiesOfTheItem(name, bag, false))) {
            bags->push_back(bag);
            any = true;
        } else {
            bag->Release();
        }
    }
    std::vector<std::pair<std::wstring, std::wstring>> aliasOnly;
    GetAliasOnlyResources(&aliasOnly);
    for (const auto& [name, alias] : aliasOnly) {
        if (found.count(name)) continue;
        tResourceType cls = GetClassFromName(name);
        ViUInt16 type = 0;
        // The class bit test drops alias-only names of unlisted classes before VISA parses them.
        if (!(cls & kListedClasses) || !IsSupportedResource(toNarrow(name), &type, nullptr, nullptr)) continue;
        IztSysPropertyBag* bag = newBag();
        try {
            PopulateDefaultProperties(bag);
            PopulateAliasOnlyBag(cls, name, bag);
            setWide(bag, ztSysAttrTag_DriverUserAlias0, alias);
        } catch (HRESULT) {
            bag->Release();
            continue;
        }
        bags->push_back(bag);
        any = true;
    }
    return any ? S_OK : S_FALSE;
}

// Returns the VISA search result, so S_FALSE when VISA found nothing even if alias-only names were
// added. Alias-only names of listed classes join the set, which removes duplicates, and each name
// is kept only if it parses as supported.
HRESULT CVisaSysExpertDriver::SearchForItemNames(std::vector<std::wstring>* names) {
    NameSet found;
    HRESULT hr = GetDriverItems(&found);
    if (FAILED(hr)) return hr;
    Snapshot snap(*this);
    std::vector<std::pair<std::wstring, std::wstring>> aliasOnly;
    GetAliasOnlyResources(&aliasOnly);
    for (const auto& pair : aliasOnly)
        if (GetClassFromName(pair.first) & kListedClasses) found.insert(pair.first);
    for (const std::wstring& w : found) {
        ViUInt16 type = 0;
        if (IsSupportedResource(toNarrow(w), &type, nullptr, nullptr)) names->push_back(w);
    }
    return hr;
}

// On failure, a bag holding a user alias, from the caller or from the failed fill, which writes it
// before opening the item, is treated as alias-only and given bus values; an unknown prefix
// returns ZT_E_NOT_FOUND from its throw.
HRESULT CVisaSysExpertDriver::GetPropertiesOfItem(const std::wstring& item, IztSysPropertyBag* bag) {
    Snapshot snap(*this);
    HRESULT hr = GetPropertiesOfTheItem(toNarrow(item), bag, true);
    if (SUCCEEDED(hr)) return hr;
    if (!hasTag(bag, ztSysAttrTag_DriverUserAlias0)) return hr;
    try {
        PopulateAliasOnlyBag(GetClassFromName(item), item, bag);
    } catch (HRESULT e) {
        return e;
    }
    return S_OK;
}

// Matches the item by resource name or alias; no match gives an empty string.
std::wstring CVisaSysExpertDriver::GetItemAlias(const std::wstring& item) {
    Snapshot snap(*this);
    int i = FindItemWithGivenName(toNarrow(item), false);
    return i < 0 ? std::wstring() : toWide(m_table.records[i].alias);
}

// Fills a bag for one named item. Anything VISA cannot parse into a supported type is not found.
// Defaults go in first, then alias, static flag and deletability from the table. GPIB items end
// with values parsed from the expanded name; others are opened with VI_LOAD_CONFIG, read live when
// that works and described from name and record when it does not. mustExist turns a resource VISA
// cannot find into ZT_E_NOT_FOUND.
HRESULT CVisaSysExpertDriver::GetPropertiesOfTheItem(const std::string& name, IztSysPropertyBag* bag, bool mustExist) {
    ViUInt16 type = 0, num = 0;
    char cls[kNameBuf] = {}, expanded[kNameBuf] = {}, alias[kNameBuf] = {};
    // Refused before parsing so the name fits the 256-byte buffers VISA fills.
    if (name.size() >= kNameBuf) return ZT_E_NOT_FOUND;
    ViStatus st = viParseRsrcEx(m_rm, name.c_str(), &type, &num, cls, expanded, alias);
    if (!counts(st, type)) return ZT_E_NOT_FOUND;
    expanded[kNameBuf - 1] = alias[kNameBuf - 1] = 0;
    // An empty expanded name falls back to the name as given.
    if (!expanded[0]) std::snprintf(expanded, sizeof expanded, "%s", name.c_str());
    PopulateDefaultProperties(bag);
    if (alias[0]) setString(bag, ztSysAttrTag_DriverUserAlias0, alias);
    // When the item was named by its alias, the alias is not recorded as the item name; the online
    // fill writes the real name if the bag still lacks one.
    if (!sameName(alias, name)) setString(bag, ztSysAttrTag_DriverItemName0, name);
    int record = FindItemWithGivenName(name, false);
    bool isStatic = record >= 0 && m_table.records[record].isStatic;
    bag->SetBooleanProperty(qvvisaTag_IsStatic, isStatic);
    // Static records and any TCP/IP item are marked deletable.
    bag->SetBooleanProperty(ztSysAttrTag_CanDelete, isStatic || type == VI_INTF_TCPIP);

    // True when a VISA search for the expanded name finds anything; the first match is discarded.
    auto exists = [&] {
        char first[kNameBuf];
        return viFindRsrc(m_rm, expanded, nullptr, nullptr, first) >= VI_SUCCESS;
    };
    if (type == VI_INTF_GPIB) {  // never opened: the identity comes from the resource-ID store
        if (mustExist && !exists()) return ZT_E_NOT_FOUND;
        qvvisa::services::tGpibParseResult parse;
        // The parse result is not checked; a failed parse leaves parse as constructed.
        qvvisa::services::tGpibParser::tryParse(expanded, &parse);
        GetPropertiesOfGpibItem(expanded, parse, bag);
        return S_OK;
    }
    // The session closes when rsrc leaves scope, after the online fill has read it.
    VisaResource rsrc(name, m_rm, VI_LOAD_CONFIG);
    ViStatus open = rsrc.getOpenStatus();
    if (open >= VI_SUCCESS) {
        try {
            return GetPropertiesOfOnlineItem(rsrc.getSession(), bag);
        } catch (HRESULT e) {
            return e;
        }
    }
    // A busy resource is taken as existing and skips the search; other open failures must be found
    // by the search when mustExist is set.
    if (open != VI_ERROR_RSRC_BUSY && mustExist && !exists()) return ZT_E_NOT_FOUND;
    GetPropertiesOfOfflineItem(expanded, type, open, record, bag);
    return S_OK;
}

// Marks the item present, then needs the interface type and resource name, either failing throws
// E_FAIL. Name and alias are written only when the bag lacks them, and an unreadable alias becomes
// empty. Backplanes and devices then split, each interface type filling its own bus tags; an
// unhandled type returns E_FAIL.
HRESULT CVisaSysExpertDriver::GetPropertiesOfOnlineItem(ViSession s, IztSysPropertyBag* bag) {
    bag->SetIntegerProperty(ztSysAttrTag_IsPresent, 1);
    ViUInt16 type = 0;
    required(get(s, VI_ATTR_INTF_TYPE, type));
    std::string rsrcName;
    required(getString(s, VI_ATTR_RSRC_NAME, rsrcName));
    tResourceType cls = GetClassFromName(toWide(rsrcName));
    if (!hasTag(bag, ztSysAttrTag_DriverItemName0)) setString(bag, ztSysAttrTag_DriverItemName0, rsrcName);
    if (!hasTag(bag, ztSysAttrTag_DriverUserAlias0)) {
        std::string alias;
        if (getString(s, kAttrSessionAlias, alias) < VI_SUCCESS) alias.clear();
        setString(bag, ztSysAttrTag_DriverUserAlias0, alias);
    }
    // Reads vendor and model together: when required either failure throws, otherwise a failed
    // read stores an empty string. The model number is parsed from the model text, and the vendor
    // is returned for the maker check.
    auto vendorAndModel = [&](bool req) {
        std::string vendor, model;
        ViStatus a = getString(s, VI_ATTR_MANF_NAME, vendor), b = getString(s, VI_ATTR_MODEL_NAME, model);
        if (req) {
            required(a);
            required(b);
        } else {
            if (a < VI_SUCCESS) vendor.clear();
            if (b < VI_SUCCESS) model.clear();
        }
        setString(bag, ztSysAttrTag_VendorName, vendor);
        setString(bag, ztSysAttrTag_ModelName, model);
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ModelNameNumber, ParseModelNameNumber(model));
        return vendor;
    };

    if (cls == kClassBackplane) {
        bag->SetBooleanProperty(ztSysAttrTag_IsChassis, 1);
        std::string vendor = vendorAndModel(false);
        // A VXI chassis is named by its resource name and has no chassis number.
        if (type == VI_INTF_VXI || type == VI_INTF_GPIB_VXI) {
            bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusNone);
            bag->SetUnsignedIntegerProperty(ztSysAttrTag_ChassisBusType, kBusVxi);
            setString(bag, ztSysAttrTag_ChassisName, rsrcName);
            bag->SetIntegerProperty(ztSysAttrTag_ChassisNumber, -1);
            bag->SetIntegerProperty(kTag103b, 0);
            return S_OK;
        }
        if (type == VI_INTF_PXI) {
            bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusNone);
            bag->SetUnsignedIntegerProperty(ztSysAttrTag_ChassisBusType, kBusPxi);
            ViInt16 chassis = 0;
            required(get(s, VI_ATTR_PXI_CHASSIS, chassis));
            // A negative chassis number leaves the name empty; 3 gives "PXI3".
            setString(bag, ztSysAttrTag_ChassisName, chassis < 0 ? "" : fmt("PXI%ld", chassis));
            bag->SetIntegerProperty(ztSysAttrTag_ChassisNumber, -1);
            bag->SetBooleanProperty(ztSysAttrTag_IsMakerProduct, sameName(vendor, "Corvane"));
            bag->SetIntegerProperty(kTag103b, 1);
            return S_OK;
        }
        return E_FAIL;
    }

    bag->SetBooleanProperty(ztSysAttrTag_ItemIsDevice, 1);
    switch (type) {
    case VI_INTF_ASRL: {
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusSerial);
        std::string inst;
        required(getString(s, VI_ATTR_INTF_INST_NAME, inst));
        char port[kNameBuf] = {};
        // Takes the port from the instance name: the text after the first '(' up to a space or
        // ')', at most 255 characters, so "Serial (COM3 - USB)" gives "COM3". When that fails or
        // is empty the port is "COM" plus the interface number, e.g. 1 gives "COM1".
        if (std::sscanf(inst.c_str(), "%*[^(](%255[^ )]", port) != 1 || !port[0]) {
            ViUInt16 n = 0;
            required(get(s, VI_ATTR_INTF_NUM, n));
            std::snprintf(port, sizeof port, "COM%d", n);
        }
        setString(bag, ztSysAttrTag_SerialPortBinding, port);
        setWide(bag, qvvisaTag_SerialPortDescription, ExtractSerialPortDescription(toWide(inst)));
        // LPT bindings carry no line settings, so only other ports report them.
        if (!std::strstr(port, "LPT")) {
            // Failures of these reads are not reported; the value is 0 then.
            ViUInt32 baud = 0;
            ViUInt16 bits = 0, parity = 0, stop = 0, flow = 0;
            get(s, VI_ATTR_ASRL_BAUD, baud);
            get(s, VI_ATTR_ASRL_DATA_BITS, bits);
            get(s, VI_ATTR_ASRL_PARITY, parity);
            get(s, VI_ATTR_ASRL_STOP_BITS, stop);
            get(s, VI_ATTR_ASRL_FLOW_CNTRL, flow);
            bag->SetUnsignedIntegerProperty(qvvisaTag_SerialBaud, baud);
            bag->SetUnsignedIntegerProperty(qvvisaTag_SerialDataBits, bits);
            bag->SetUnsignedIntegerProperty(qvvisaTag_SerialParity, parity);
            bag->SetUnsignedIntegerProperty(qvvisaTag_SerialStopBits, stop);
            bag->SetUnsignedIntegerProperty(qvvisaTag_SerialFlowCtrl, flow);
        }
        return S_OK;
    }
    case VI_INTF_PXI: {
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusPxi);
        vendorAndModel(true);
        ViUInt16 manf = 0, model = 0, bus = 0, dev = 0, func = 0, reg = 0;
        ViInt16 slot = 0, chassis = 0, actual = 0, max = 0;
        required(get(s, VI_ATTR_MANF_ID, manf));
        bag->SetBooleanProperty(ztSysAttrTag_IsMakerProduct, manf == kMakerPciVendorId);
        ViStatus st = get(s, VI_ATTR_SLOT, slot);
        // An unsupported slot attribute is stored as -1; any other failure throws.
        if (st == VI_ERROR_NSUP_ATTR) slot = -1;
        else required(st);
        bag->SetIntegerProperty(ztSysAttrTag_SlotNumber, slot);
        st = get(s, VI_ATTR_PXI_CHASSIS, chassis);
        // No chassis attribute leaves the link name empty.
        if (st == VI_ERROR_NSUP_ATTR) {
            setString(bag, ztSysAttrTag_ConnectsToLinkName, "");
        } else {
            required(st);
            setString(bag, ztSysAttrTag_ConnectsToLinkName, chassis < 0 ? "" : fmt("PXI%ld", chassis));
        }
        required(get(s, VI_ATTR_MODEL_CODE, model));
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ModelNumber, model);
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_VendorNumber, manf);
        required(get(s, VI_ATTR_PXI_BUS_NUM, bus));
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_PxiBusNumber, bus);
        required(get(s, VI_ATTR_PXI_DEV_NUM, dev));
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_PxiDeviceNumber, dev);
        required(get(s, VI_ATTR_PXI_FUNC_NUM, func));
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_PxiFunctionNumber, func);
        required(get(s, VI_ATTR_PXI_ACTUAL_LWIDTH, actual));
        bag->SetIntegerProperty(ztSysAttrTag_PxiActualLinkWidth, actual);
        required(get(s, VI_ATTR_PXI_MAX_LWIDTH, max));
        bag->SetIntegerProperty(ztSysAttrTag_PxiMaxLinkWidth, max);
        required(get(s, VI_ATTR_DEV_IS_REGISTERED, reg));
        bag->SetBooleanProperty(qvvisaTag_PxiIsRegistered, reg != 0);
        bag->SetIntegerProperty(kTag1048, -1);
        bag->SetStringProperty(kTag1075, L"");
        bag->SetIntegerProperty(kTag1079, -1);
        bag->SetUnsignedIntegerProperty(kTag107a, 0);
        return S_OK;
    }
    case VI_INTF_TCPIP: {
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusTcpip);
        std::string host, addr;
        required(getString(s, VI_ATTR_TCPIP_HOSTNAME, host));
        setString(bag, ztSysAttrTag_TcpPrimaryHostname, host);
        required(getString(s, VI_ATTR_TCPIP_ADDR, addr));
        int record = FindItemWithGivenName(rsrcName, false);
        // Only a table record that is not static gets the item-class tags; static and unrecorded
        // items get none.
        if (record >= 0 && !m_table.records[record].isStatic) {
            bag->SetBooleanProperty(ztSysAttrTag_HasItemClasses, 1);
            bag->SetIntegerProperty(ztSysAttrTag_NumberOfItemClasses, 1);
            bag->SetUnsignedIntegerProperty(ztSysAttrTag_ItemClass0, 8);
        }
        bag->SetIntegerProperty(ztSysAttrTag_TcpNumberOfAddresses, 1);
        setString(bag, ztSysAttrTag_TcpAddrIP0, addr);
        // INSTR items report their LAN device name; every other TCP/IP class reads a socket port.
        if (cls == kClassInstr) {
            std::string device;
            required(getString(s, VI_ATTR_TCPIP_DEVICE_NAME, device));
            setString(bag, qvvisaTag_TcpLanDeviceName, device);
        } else {
            ViUInt16 port = 0;
            required(get(s, VI_ATTR_TCPIP_PORT, port));
            bag->SetUnsignedIntegerProperty(qvvisaTag_TcpSocketPort, port);
        }
        bag->SetStringProperty(kTag1033, L"");
        bag->SetBooleanProperty(kTag1034, 0);
        return S_OK;
    }
    case VI_INTF_USB: {
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusUsb);
        vendorAndModel(true);
        ViUInt16 manf = 0, model = 0, compliant = 0;
        ViInt16 intf = 0;
        required(get(s, VI_ATTR_MANF_ID, manf));
        bag->SetBooleanProperty(ztSysAttrTag_IsMakerProduct, manf == kMakerUsbVendorId);
        required(get(s, VI_ATTR_USB_INTFC_NUM, intf));
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_UsbInterfaceNumber, static_cast<unsigned>(intf));
        required(get(s, VI_ATTR_MODEL_CODE, model));
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ModelNumber, model);
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_VendorNumber, manf);
        std::string serial;
        required(getString(s, VI_ATTR_USB_SERIAL_NUM, serial));
        // Short hex serials are padded to eight digits by NormalizeSerialNumber.
        setWide(bag, ztSysAttrTag_SerialNumber, NormalizeSerialNumber(toWide(serial)));
        // Only INSTR items report 488.2 compliance.
        if (cls == kClassInstr) {
            required(get(s, VI_ATTR_4882_COMPLIANT, compliant));
            bag->SetBooleanProperty(qvvisaTag_Usb4882Compliant, compliant != 0);
        }
        return S_OK;
    }
    case VI_INTF_VXI:
    case VI_INTF_GPIB_VXI: {
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusVxi);
        vendorAndModel(true);
        ViUInt16 manf = 0, num = 0, model = 0;
        ViInt16 slot = 0, la = 0;
        required(get(s, VI_ATTR_MANF_ID, manf));
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_VendorNumber, manf);
        bag->SetBooleanProperty(ztSysAttrTag_IsMakerProduct, manf == kMakerVxiManufacturerId);
        required(get(s, VI_ATTR_SLOT, slot));
        bag->SetIntegerProperty(ztSysAttrTag_SlotNumber, slot);
        required(get(s, VI_ATTR_MAINFRAME_LA, la));
        required(get(s, VI_ATTR_INTF_NUM, num));
        // The link names the mainframe backplane, e.g. interface 0 and address 0 give
        // "VXI0::0::BACKPLANE"; a negative mainframe address leaves it empty.
        char link[64] = "";
        if (la >= 0)
            std::snprintf(link, sizeof link, "%s%u::%d::BACKPLANE", type == VI_INTF_VXI ? "VXI" : "GPIB-VXI", num, la);
        setString(bag, ztSysAttrTag_ConnectsToLinkName, link);
        required(get(s, VI_ATTR_MODEL_CODE, model));
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ModelNumber, model);
        bag->SetStringProperty(kTag1075, L"");
        bag->SetUnsignedIntegerProperty(kTag107a, 0);
        return S_OK;
    }
    default:
        return E_FAIL;
    }
}

// Describes an item that could not be opened; it counts as present only when the open failed
// because the resource is busy. USB and TCP/IP values come from parsing the name, and a name that
// does not parse leaves only the generic values. Serial values come from the record's stored
// settings, when it has any.
void CVisaSysExpertDriver::GetPropertiesOfOfflineItem(const std::string& name, ViUInt16 type, ViStatus open, int record,
                                                     IztSysPropertyBag* bag) {
    if (!hasTag(bag, ztSysAttrTag_DriverItemName0)) setString(bag, ztSysAttrTag_DriverItemName0, name);
    bag->SetIntegerProperty(ztSysAttrTag_IsPresent, open == VI_ERROR_RSRC_BUSY ? 1 : 0);
    bag->SetBooleanProperty(ztSysAttrTag_ItemIsDevice, 1);
    if (type == VI_INTF_USB) {
        std::uint16_t vendor = 0, product = 0;
        std::uint8_t intf = 0;
        char serial[134] = {};
        // Sized for the 133-character serial limit the parser enforces, plus terminator.
        if (!GetUsbInfoFromRsrcString(name.c_str(), nullptr, &vendor, &product, &intf, serial)) return;
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusUsb);
        bag->SetBooleanProperty(ztSysAttrTag_IsMakerProduct, vendor == kMakerUsbVendorId);
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_VendorNumber, vendor);
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ModelNumber, product);
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_UsbInterfaceNumber, intf);
        // Serials beginning "QV-VISA" are not stored as the item's serial number.
        if (std::strncmp(serial, "QV-VISA", 7) != 0)
            setWide(bag, ztSysAttrTag_SerialNumber, NormalizeSerialNumber(toWide(serial)));
    } else if (type == VI_INTF_TCPIP) {
        char cls[kNameBuf] = {}, host[kNameBuf] = {}, device[kNameBuf] = {};
        std::uint16_t port = 0;
        if (!GetTcpipInfoFromRsrcString(name.c_str(), cls, host, device, &port)) return;
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusTcpip);
        bag->SetIntegerProperty(ztSysAttrTag_TcpNumberOfAddresses, 1);
        setString(bag, ztSysAttrTag_TcpPrimaryHostname, host);
        std::string addr;
        try {
            // 0 and 0xFFFFFFFF count as unresolved, as does any exception, and leave the address
            // empty.
            std::uint32_t v = qv::dsc::osdep::GetRemoteHostAddress(toWide(host).c_str());
            if (v != 0 && v != 0xFFFFFFFFu) {
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &v, text, sizeof text);
                addr = text;
            }
        } catch (...) {
            // Unresolved: an empty address.
        }
        setString(bag, ztSysAttrTag_TcpAddrIP0, addr);
        bag->SetStringProperty(kTag1033, L"");
        bag->SetBooleanProperty(kTag1034, 0);
        // Any class other than INSTR is treated as a socket.
        if (std::strcmp(cls, "INSTR") != 0)
            bag->SetUnsignedIntegerProperty(qvvisaTag_TcpSocketPort, port);
        else
            setString(bag, qvvisaTag_TcpLanDeviceName, device);
    } else if (type == VI_INTF_ASRL) {
        bag->SetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, kBusSerial);
        // Written empty first so a record without settings still carries the tag.
        bag->SetStringProperty(ztSysAttrTag_SerialPortBinding, L"");
        const CfgSerialSettings* st = record >= 0 ? cfgSerialSettingsOf(m_table.records[record]) : nullptr;
        if (!st) return;
        setString(bag, ztSysAttrTag_SerialPortBinding, st->SystemName);
        // LPT bindings stop after the binding, without line settings.
        if (std::strstr(st->SystemName, "LPT")) return;
        bag->SetUnsignedIntegerProperty(qvvisaTag_SerialBaud, st->BaudRate);
        bag->SetUnsignedIntegerProperty(qvvisaTag_SerialDataBits, st->DataBits);
        bag->SetUnsignedIntegerProperty(qvvisaTag_SerialParity, st->Parity);
        bag->SetUnsignedIntegerProperty(qvvisaTag_SerialStopBits, st->StopBits);
        bag->SetUnsignedIntegerProperty(qvvisaTag_SerialFlowCtrl, st->FlowCtrl);
    }
}

// ---------------------------------------------------------------- changes

void CVisaSysExpertDriver::FindUnusedAlias(const std::string& alias, char* out) const {
    // Tries alias-1, alias-2 and so on until no record uses the candidate as an alias: with
    // "scope-1" taken, "scope" gives "scope-2". A result that is not a valid alias is cleared to
    // empty.
    if (out == nullptr) return;
    for (int n = 1;; ++n) {
        std::snprintf(out, kNameBuf, "%s-%d", alias.c_str(), n);
        if (FindItemWithGivenName(out, true) < 0) break;
    }
    if (!IsValidAlias(toWide(out))) out[0] = 0;  // over 80 characters: no alias
}

// Saves only when status is not negative; a negative status becomes the result as is. Pending
// changes are then dropped, the table emptied, and refetched when re-opening returns 0. Result: 0
// gives S_OK, -14 kE_AccessDenied, anything else E_FAIL; a set that failed with -3 returns E_FAIL
// without a save.
HRESULT CVisaSysExpertDriver::WriteConfigFile(int status) {
    int last = status;
    if (status >= 0) {
        last = cfgSave(m_cfg, 1);
        // The file may be held by another writer for a moment: 10 attempts, 5 ms apart.
        for (int attempt = 1; last == -14 && attempt < 10; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            last = cfgSave(m_cfg, 1);
        }
    }
    cfgDiscardChanges(m_cfg);
    m_table = CfgAliases{};
    if (cfgReOpenIniIfNewer(m_cfg) == 0) refetch();
    return last == 0 ? S_OK : last == -14 ? kE_AccessDenied : E_FAIL;
}

// Replaces config item 7 with the whole in-memory table and saves it.
HRESULT CVisaSysExpertDriver::WriteAll() {
    return WriteConfigFile(cfgSetConfigItem(m_cfg, 7, reinterpret_cast<std::uintptr_t>(&m_table)));
}

// Sends the changed name only while notification is enabled and a sink exists.
void CVisaSysExpertDriver::NotifyPropertyChange(const std::string& name) {
    if (m_notify && m_sink) m_sink->NotifyChanged({name});
}

// An empty alias clears the item's alias, or does nothing when the item has no record. An alias
// held by another record is a conflict: without bit 0 of mode it returns kE_InUse, with it that
// record moves to the next free alias-N and its name is returned. The item's record then takes the
// alias, or a new alias-only record is added when the item has none.
HRESULT CVisaSysExpertDriver::RenameAlias(const std::wstring& item, const std::wstring& newAlias, std::int32_t mode,
                                          int* conflictExisted, wchar_t** conflictChangedName) {
    Change change(*this);
    const std::string name = toNarrow(item), alias = toNarrow(newAlias);
    if (alias.size() >= kNameBuf) return kE_InvalidAlias;
    // The item may be named by its resource name or its current alias.
    int j = FindItemWithGivenName(name, false);
    if (alias.empty()) {
        if (j < 0) return S_OK;
        m_table.records[j].alias[0] = 0;
        return WriteAll();
    }
    int i = FindItemWithGivenName(alias, true);
    bool replaced = false;
    // The alias already belongs to this record, perhaps in other letter case; identical text needs
    // no save, a case change is written.
    if (i >= 0 && i == j) {
        if (alias == m_table.records[j].alias) return S_OK;
        std::snprintf(m_table.records[j].alias, kNameBuf, "%s", alias.c_str());
        return WriteAll();
    }
    if (i >= 0) {
        if (conflictExisted) *conflictExisted = 1;
        if (!(mode & 1)) return kE_InUse;
        char replacement[kNameBuf];
        // When alias-N would be too long the replacement is empty and the other record is left
        // with no alias.
        FindUnusedAlias(alias, replacement);
        if (conflictChangedName) {
            *conflictChangedName = QvSysAllocString(toWide(m_table.records[i].name).c_str());
            // No record has been changed yet when this returns.
            if (!*conflictChangedName) return E_OUTOFMEMORY;
        }
        std::snprintf(m_table.records[i].alias, kNameBuf, "%s", replacement);
        replaced = true;
    }
    if (j >= 0) {
        std::snprintf(m_table.records[j].alias, kNameBuf, "%s", alias.c_str());
        return WriteAll();
    }
    // No record: an alias-only one.
    if (!IsValidResourceName(item)) return E_FAIL;
    if (replaced) {
        int st = cfgSetConfigItem(m_cfg, 7, reinterpret_cast<std::uintptr_t>(&m_table));
        // A failed set skips the save: a positive code becomes -1 so WriteConfigFile reports
        // E_FAIL, a negative one passes through.
        if (st != 0) return WriteConfigFile(st < 0 ? st : -1);
    }
    CfgAliasInfo r{};
    r.enabled = 1;
    r.aliasOnly = 1;
    std::snprintf(r.name, kNameBuf, "%s", name.c_str());
    std::snprintf(r.alias, kNameBuf, "%s", alias.c_str());
    // The new record is passed alone as config item 9, then saved.
    return WriteConfigFile(cfgSetConfigItem(m_cfg, 9, reinterpret_cast<std::uintptr_t>(&r)));
}

// Opens the resource and applies the five bag settings to that session in order, stopping at the
// first one rejected: a bad baud rate gives kE_InvalidValue, any later rejection
// kE_InvalidCombination. A missing tag returns the bag's failure, and the session closes on
// return.
HRESULT CVisaSysExpertDriver::ValidateSerialPropertyChanges(const std::wstring& item, IztSysPropertyBag* bag,
                                                            std::wstring& detail) {
    VisaResource rsrc(toNarrow(item), m_rm, 0);
    if (rsrc.getOpenStatus() < VI_SUCCESS) {
        detail = L"Could not access the resource.";
        return ZT_E_NOT_FOUND;
    }
    const struct {
        unsigned tag;
        ViAttr attr;
    } kSettings[] = {{qvvisaTag_SerialBaud, VI_ATTR_ASRL_BAUD},
                     {qvvisaTag_SerialDataBits, VI_ATTR_ASRL_DATA_BITS},
                     {qvvisaTag_SerialParity, VI_ATTR_ASRL_PARITY},
                     {qvvisaTag_SerialStopBits, VI_ATTR_ASRL_STOP_BITS},
                     {qvvisaTag_SerialFlowCtrl, VI_ATTR_ASRL_FLOW_CNTRL}};
    for (const auto& s : kSettings) {
        unsigned v = 0;
        HRESULT hr = bag->GetUnsignedIntegerProperty(s.tag, &v);
        if (FAILED(hr)) return hr;
        if (rsrc.setAttribute(s.attr, v) < VI_SUCCESS) {
            if (s.tag == qvvisaTag_SerialBaud) {
                detail = L"The resource does not support this baud rate.";
                return kE_InvalidValue;
            }
            detail = L"The resource does not support this combination of parameters.";
            return kE_InvalidCombination;
        }
    }
    return S_OK;
}

// Only proves the resource opens; no bag value is checked.
HRESULT CVisaSysExpertDriver::ValidateTcpipPropertyChanges(const std::wstring& name, std::wstring& detail) {
    VisaResource rsrc(toNarrow(name), m_rm, 0);
    if (rsrc.getOpenStatus() < VI_SUCCESS) {
        detail = L"Could not access the resource.";
        return ZT_E_NOT_FOUND;
    }
    return S_OK;
}

// The Change lives in the inner block so both locks are released before subscribers are notified.
// TCP/IP records are renamed from the bag's host and device or port, serial records take new line
// settings, and other buses just rewrite the table. The notice carries the record's name after the
// change.
HRESULT CVisaSysExpertDriver::PersistPropertyChanges(const std::wstring& item, IztSysPropertyBag* bag) {
    std::string changed;
    {
        Change change(*this);
        int j = FindItemWithGivenName(toNarrow(item), false);
        if (j < 0) return ZT_E_NOT_FOUND;
        // A missing tag throws its HRESULT out of the method; the Change destructor still releases
        // the locks.
        unsigned bus = readUnsigned(bag, ztSysAttrTag_ConnectsToBusType);
        CfgAliasInfo& r = m_table.records[j];
        if (bus == kBusTcpip) {
            std::string newName = toNarrow(BuildTcpipResourceName(item, bag));
            if (newName.size() >= kNameBuf) return kE_InvalidValue;
            int k = FindItemWithGivenName(newName, false);
            // The name is unchanged: no save and no notice.
            if (k == j) return S_OK;
            if (k >= 0) return kE_InUse;
            std::snprintf(r.name, kNameBuf, "%s", newName.c_str());
        } else if (bus == kBusSerial) {
            CfgSerialSettings* st = cfgSerialSettingsOf(r);
            if (!st) return ZT_E_NOT_FOUND;  // an alias-only record has no port settings
            // All five are read before any is stored.
            unsigned baud = readUnsigned(bag, qvvisaTag_SerialBaud), bits = readUnsigned(bag, qvvisaTag_SerialDataBits),
                     parity = readUnsigned(bag, qvvisaTag_SerialParity),
                     stop = readUnsigned(bag, qvvisaTag_SerialStopBits), flow = readUnsigned(bag, qvvisaTag_SerialFlowCtrl);
            st->BaudRate = baud;
            st->DataBits = bits;
            st->Parity = parity;
            st->StopBits = stop;
            st->FlowCtrl = flow;
        }
        // Copied before WriteAll, which empties and reloads m_table and with it the record r
        // refers to.
        changed = r.name;
        HRESULT hr = WriteAll();
        if (FAILED(hr)) return hr;
    }
    NotifyPropertyChange(changed);
    return S_OK;
}

// The TCP/IP resource a creation bag describes.
HRESULT CVisaSysExpertDriver::TcpipNameFromBag(IztSysPropertyBag* bag, std::string& name, bool validating) {
    std::wstring hostW;
    if (!tryString(bag, ztSysAttrTag_TcpPrimaryHostname, hostW)) hostW = readString(bag, ztSysAttrTag_TcpAddrIP0);
    std::string host = toNarrow(hostW);
    if (host.empty() || !cfgIsValidTcpipResourcePart(host.c_str())) return kE_InvalidValue;
    std::wstring deviceW;
    unsigned port = 0;
    if (!tryString(bag, qvvisaTag_TcpLanDeviceName, deviceW)) deviceW.clear();
    // A port that cannot be read counts as 0, meaning no socket.
    if (!tryUnsigned(bag, qvvisaTag_TcpSocketPort, port)) port = 0;
    std::string device = toNarrow(deviceW);
    if (port != 0) {
        if (port > 65535) return kE_InvalidValue;
        if (!device.empty()) return kE_InvalidCombination;
        name = "TCPIP0::" + host + "::" + std::to_string(port) + "::SOCKET";
    } else if (!device.empty()) {
        if (!cfgIsValidTcpipResourcePart(device.c_str())) return kE_InvalidValue;
        name = "TCPIP0::" + host + "::" + device + "::INSTR";
    } else {
        name = "TCPIP0::" + host + "::INSTR";
        // Only names that fit the VISA buffer are tried; longer ones fail the final check.
        if (validating && name.size() < kNameBuf) {
            ViSession s = VI_NULL;
            if (viOpen(m_rm, name.c_str(), VI_NULL, 0, &s) < VI_SUCCESS) return ZT_E_NO_TAG;
            viClose(s);
        }
    }
    // Longer names cannot be configured (network names run to ~520 characters).
    return name.size() < kNameBuf ? S_OK : kE_InvalidValue;
}

// Checks a creation bag and adds each tag it accepted to tags. Simulated items, non-devices, a bad
// or taken alias, and any bus but TCP/IP or serial are refused. A TCP/IP name must match no
// record's resource name; a serial item needs a parsable ASRL name and a binding whose directory
// exists and that no ASRL record already uses.
HRESULT CVisaSysExpertDriver::ValidateCreateNewProperties(IztSysPropertyBag* bag, std::set<unsigned>& tags) {
    Snapshot snap(*this);
    bool flag = false;
    if (tryBoolean(bag, ztSysAttrTag_SimulatedVirtual, flag)) {
        if (flag) return kE_InvalidValue;
        tags.insert(ztSysAttrTag_SimulatedVirtual);
    }
    if (hasTag(bag, ztSysAttrTag_VendorName)) tags.insert(ztSysAttrTag_VendorName);
    if (hasTag(bag, ztSysAttrTag_ModelName)) tags.insert(ztSysAttrTag_ModelName);
    // The device flag is required: a missing tag throws its HRESULT.
    if (!readBoolean(bag, ztSysAttrTag_ItemIsDevice)) return kE_InvalidValue;
    tags.insert(ztSysAttrTag_ItemIsDevice);
    std::wstring alias;
    if (tryString(bag, ztSysAttrTag_DriverUserAlias0, alias)) {
        if (!alias.empty()) {
            if (!IsValidAlias(alias)) return kE_InvalidAlias;
            if (FindItemWithGivenName(toNarrow(alias), true) >= 0) return kE_InUse;
        }
        tags.insert(ztSysAttrTag_DriverUserAlias0);
    }
    unsigned bus = readUnsigned(bag, ztSysAttrTag_ConnectsToBusType);
    if (bus == kBusTcpip) {
        std::string name;
        HRESULT hr = TcpipNameFromBag(bag, name, true);
        if (FAILED(hr)) return hr;
        // Compares resource names only; aliases were checked above.
        for (std::uint32_t i = 0; i < m_table.count; ++i)
            if (sameName(m_table.records[i].name, name)) return kE_InUse;
        tags.insert({ztSysAttrTag_TcpPrimaryHostname, ztSysAttrTag_TcpAddrIP0, qvvisaTag_TcpLanDeviceName,
                     qvvisaTag_TcpSocketPort});
    } else if (bus == kBusSerial) {
        std::string name = toNarrow(readString(bag, ztSysAttrTag_DriverItemName0));
        if (!GetSerialInfoFromRsrcString(name.c_str(), nullptr)) return kE_InvalidValue;
        std::string binding = toNarrow(readString(bag, ztSysAttrTag_SerialPortBinding));
        if (!IsValidPortBinding(binding)) return kE_InvalidValue;
        for (std::uint32_t i = 0; i < m_table.count; ++i) {
            const CfgAliasInfo& r = m_table.records[i];
            const CfgSerialSettings* st = cfgSerialSettingsOf(r);
            // Bindings compare exactly, letter case included.
            if (cfgIsValidRsrcName(r.name) == kCfgRsrcAsrl && st && binding == st->SystemName) return kE_InUse;
        }
        tags.insert({ztSysAttrTag_DriverItemName0, ztSysAttrTag_SerialPortBinding});
    } else {
        return kE_InvalidValue;
    }
    tags.insert(ztSysAttrTag_ConnectsToBusType);
    return S_OK;
}

// Adds a static, enabled record under the Change lock, then returns a freshly filled bag for it
// through results, owned by the caller. Serial records take the bag's name and binding with
// default line settings; TCP/IP names come from the bag without the open test.
HRESULT CVisaSysExpertDriver::CreateNewItem(IztSysPropertyBag* bag, IztSysPropertyBag** results) {
    Change change(*this);
    std::wstring alias;
    if (!tryString(bag, ztSysAttrTag_DriverUserAlias0, alias)) alias.clear();
    unsigned bus = readUnsigned(bag, ztSysAttrTag_ConnectsToBusType);
    CfgAliasInfo r{};
    CfgSerialSettings settings{9600, 8, 0, 10, 0, {}};
    std::string name;
    if (bus == kBusSerial) {
        name = toNarrow(readString(bag, ztSysAttrTag_DriverItemName0));
        std::string binding = toNarrow(readString(bag, ztSysAttrTag_SerialPortBinding));
        // The binding must fit SystemName with its terminator.
        if (binding.size() >= sizeof settings.SystemName) return kE_InvalidValue;
        std::snprintf(settings.SystemName, sizeof settings.SystemName, "%s", binding.c_str());
        cfgSetSerialSettings(r, &settings);
    } else if (bus == kBusTcpip) {
        HRESULT hr = TcpipNameFromBag(bag, name, false);
        if (FAILED(hr)) return hr;
    } else {
        return kE_InvalidValue;
    }
    std::string aliasN = toNarrow(alias);
    if (name.size() >= kNameBuf || aliasN.size() >= kNameBuf) return kE_InvalidValue;
    r.enabled = 1;
    r.isStatic = 1;
    std::snprintf(r.name, kNameBuf, "%s", name.c_str());
    std::snprintf(r.alias, kNameBuf, "%s", aliasN.c_str());
    HRESULT hr = WriteConfigFile(cfgSetConfigItem(m_cfg, 9, reinterpret_cast<std::uintptr_t>(&r)));
    if (FAILED(hr)) return hr;
    IztSysPropertyBag* made = newBag();
    // The record is already saved when this fill fails; only the bag is released.
    hr = GetPropertiesOfTheItem(name, made, false);
    if (FAILED(hr)) {
        made->Release();
        return hr;
    }
    *results = made;
    return S_OK;
}

// The item is matched by name or alias. TCP/IP resource names may go whether or not static, others
// only when static; mode -1 stops after these checks and returns S_OK without removing anything.
HRESULT CVisaSysExpertDriver::DeleteItem(const std::wstring& item, std::int32_t mode) {
    Change change(*this);
    if (m_table.count == 0) return ZT_E_NOT_FOUND;
    std::string name = toNarrow(item);
    int j = FindItemWithGivenName(name, false);
    if (j < 0) return ZT_E_NOT_FOUND;
    if (cfgIsValidRsrcName(name.c_str()) != kCfgRsrcTcpip && !m_table.records[j].isStatic) return kE_CannotDelete;
    if (mode == -1) return S_OK;
    // The last record fills the gap, so record order is not kept and one other record's index
    // changes.
    m_table.records[j] = m_table.records[m_table.count - 1];
    --m_table.count;
    return WriteAll();
}

}  // namespace visaexpert
