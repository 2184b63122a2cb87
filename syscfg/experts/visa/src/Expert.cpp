/*
 * The expert object the system configuration framework calls: each entry point checks its
 * arguments, runs its work inside QvCatchAll and hands it to a CVisaSysExpertDriver. GPIB
 * instruments known to a resource-id cache are merged into the driver's results. Initialize builds
 * the driver first and then the cache, whose change callback feeds ProcessCacheChange; if either
 * step fails the driver is dropped, so later calls that need it return E_FAIL. Change requests are
 * sorted by bus type and checked here before the driver persists them. Driver and cache
 * notifications both reach the registered framework handler through report, under m_cs.
 */
#include "Expert.h"

#include "BagHelpers.h"

#include <qv/carriols/gpib/rsrcstore/GpibParser.h>
#include <qv/syscfg/ComObject.h>
#include <qv/syscfg/ImportResult.h>
#include <qv/syscfg/PropertyBag.h>
#include <qv/syscfg/SysString.h>
#include <qv/visa/visacarriol.h>

#include <new>

namespace visaexpert {

namespace {

const GUID kProductId = {0x298C0BAD, 0x4343, 0x4886, {0x9B, 0x3C, 0x1B, 0x58, 0x16, 0xED, 0x9E, 0xDE}};

// Returns E_POINTER when there is nowhere to write, and E_OUTOFMEMORY when the allocation yields
// null.
HRESULT newString(const wchar_t* text, wchar_t** out) {
    if (!out) return E_POINTER;
    *out = QvSysAllocString(text);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Writes only when the caller passed a slot and there is text, so a slot cleared to null by the
// caller stays null when nothing failed.
void setDetail(wchar_t** detail, const std::wstring& text) {
    if (detail && !text.empty()) *detail = QvSysAllocString(text.c_str());
}

// Any non-failing result, including S_FALSE, is reported as S_OK.
HRESULT tagEnumerator(const std::set<unsigned>& tags, IztSysEnumPropertyTag** out) {
    HRESULT hr = CreateTagEnumerator(tags, out);
    return FAILED(hr) ? hr : S_OK;
}

// True only when the parser succeeds and the result is not an interface resource; parse keeps the
// parser's result for the caller.
bool isGpibInstr(const std::string& name, qvvisa::services::tGpibParseResult& parse) {
    return qvvisa::services::tGpibParser::tryParse(name.c_str(), &parse) == VI_SUCCESS && !parse.intfc;
}

}  // namespace

CVisaSysExpert::CVisaSysExpert() { GetClassFromName(L""); }

// The cache is reset before the driver, the same order Finalize uses.
CVisaSysExpert::~CVisaSysExpert() {
    QvSafeRelease(m_handler);
    m_cache.reset();
    m_driver.reset();
}

HRESULT CVisaSysExpert::GetProductID(GUID* out) {
    if (!out) return E_POINTER;
    *out = kProductId;
    return S_OK;
}

HRESULT CVisaSysExpert::GetProductDisplayName(wchar_t** out) { return newString(L"QV-VISA", out); }
HRESULT CVisaSysExpert::GetProductVersion(wchar_t** out) { return newString(toWide("20.0").c_str(), out); }
HRESULT CVisaSysExpert::GetProgrammaticName(wchar_t** out) { return newString(L"qv-visa", out); }

HRESULT CVisaSysExpert::Initialize() {
    return QvCatchAll([&] {
        HRESULT hr = E_FAIL;
        // A repeated Initialize first drops the old cache, whose callback points at this object.
        m_cache.reset();
        m_driver = std::make_unique<CVisaSysExpertDriver>(this, hr);
        // Only exactly S_OK builds the cache. If the driver reports S_FALSE, FAILED is false, so
        // Initialize returns S_OK with a driver and no cache; later code checks m_cache before
        // using it.
        if (hr == S_OK) {
            try {
                // The callback captures this, so the cache must not outlive the object; the
                // destructor and Finalize reset it.
                m_callback = [this](const NameList& a, const NameList& c, const NameList& r) { ProcessCacheChange(a, c, r); };
                char path[256] = {};
                // Fills the zeroed 256-character buffer with the path the cache reads.
                visaResourceIdPath(path);
                m_cache = std::make_unique<CVisaRsrcIdCache>(path, m_callback);
            } catch (const std::exception&) {
                // A throwing cache constructor lands here, and the driver is then reset below.
                hr = E_FAIL;
            }
        }
        if (FAILED(hr)) {
            m_driver.reset();
            return hr;
        }
        return S_OK;
    });
}

HRESULT CVisaSysExpert::Finalize() {
    m_cache.reset();
    m_driver.reset();
    return S_OK;
}

HRESULT CVisaSysExpert::SearchForItemsAndProperties(IztSysPropertyBagCollection* results) {
    if (!results) return E_POINTER;
    if (!m_driver) return E_FAIL;
    std::vector<IztSysPropertyBag*> bags;
    // The driver gives one reference per bag, and this guard drops all of them on every exit. A
    // bag outlives the call only through references the collection takes in AddPropertyBag.
    struct Release {
        std::vector<IztSysPropertyBag*>& bags;
        ~Release() {
            for (auto* b : bags) b->Release();
        }
    } release{bags};
    HRESULT hr = m_driver->SearchForItemsAndProperties(&bags);  // a bag-creation failure leaves as an integer
    if (FAILED(hr)) return hr;
    try {
        std::vector<IztSysPropertyBag*> extra;
        struct ReleaseExtra {
            std::vector<IztSysPropertyBag*>& bags;
            // New bags are pushed into extra before they are filled, so this guard also frees them
            // if a later step throws.
            ~ReleaseExtra() {
                for (auto* b : bags) b->Release();
            }
        } releaseExtra{extra};
        // GPIB instruments the store knows and VISA did not report.
        for (const std::string& name : m_cache ? m_cache->getItemNames() : NameList()) {
            qvvisa::services::tGpibParseResult parse;
            if (!isGpibInstr(name, parse)) continue;
            IztSysPropertyBag* match = nullptr;
            // Linear scan for a driver bag whose item name matches the cached name under sameName.
            for (IztSysPropertyBag* b : bags) {
                std::wstring item;
                if (tryString(b, ztSysAttrTag_DriverItemName0, item) && sameName(toNarrow(item), name)) {
                    match = b;
                    break;
                }
            }
            if (match) {
                // A name VISA already reported keeps its bag and only gains the GPIB properties.
                GetPropertiesOfGpibItem(name, parse, match);
            } else {
                IztSysPropertyBag4* bag = nullptr;
                HRESULT made = CztDynamicPropertyBag::Create(&bag);
                if (FAILED(made)) throw made;
                extra.push_back(bag);
                PopulateDefaultProperties(bag);
                GetPropertiesOfGpibItem(name, parse, bag);
                GetIdentificationProperties(m_cache->getIdentification(name), bag);
                m_driver->GetCachedItemAdditionalProperties(toWide(name), bag);
            }
            // Any cached GPIB instrument turns the result into S_OK; for example, a driver S_FALSE
            // with one cached instrument returns S_OK.
            hr = S_OK;
        }
        // Driver bags are added first with cache identification, then the GPIB-only bags.
        for (IztSysPropertyBag* b : bags) {
            std::wstring item;
            tryString(b, ztSysAttrTag_DriverItemName0, item);
            if (m_cache) GetIdentificationProperties(m_cache->getIdentification(toNarrow(item)), b);
            results->AddPropertyBag(b);
        }
        for (IztSysPropertyBag* b : extra) results->AddPropertyBag(b);
    } catch (const std::exception&) {
        hr = E_FAIL;
    }
    return hr;
}

HRESULT CVisaSysExpert::SearchForItemNames(IztSysEnumStringList** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!m_driver) return E_FAIL;
    return QvCatchAll([&] {
        std::vector<std::wstring> names;
        HRESULT hr = m_driver->SearchForItemNames(&names);
        if (FAILED(hr)) return hr;
        auto* list = new WideStringList;
        // Driver names come first; cache names are appended only when not already present.
        for (const auto& n : names) list->emplace_back(n.c_str());
        if (m_cache) {
            for (const std::string& name : m_cache->getItemNames()) {
                qv::dsc::WideString w(toWide(name).c_str());
                bool known = false;
                for (const auto& n : *list)
                    if (n == w) known = true;  // letter case ignored
                if (!known) list->push_back(w);
            }
        }
        // An empty result gives S_FALSE with *out left null, and the unused list is freed here.
        if (list->empty()) {
            delete list;
            return S_FALSE;
        }
        HRESULT made = CreateStringListEnumerator(list, out);
        return FAILED(made) ? made : S_OK;
    });
}

HRESULT CVisaSysExpert::GetPropertiesOfItem(const wchar_t* itemName, IztSysPropertyBag** out) {
    if (!out || !itemName) return E_POINTER;
    *out = nullptr;
    if (!m_driver) return E_FAIL;
    IztSysPropertyBag4* bag = nullptr;
    // The bag's creation reference goes to the caller on success and is released on any failure.
    HRESULT hr = CztDynamicPropertyBag::Create(&bag);
    if (FAILED(hr)) return hr;
    hr = QvCatchAll([&] {
        std::wstring item = itemName;
        std::string name = toNarrow(item);
        qvvisa::services::tGpibParseResult parse;
        HRESULT r;
        // The GPIB path needs a cache, a cached name and an instrument-class parse; anything else
        // goes to the driver.
        if (m_cache && m_cache->isItemPresent(name) && isGpibInstr(name, parse)) {
            PopulateDefaultProperties(bag);
            GetPropertiesOfGpibItem(name, parse, bag);
            std::wstring alias = m_driver->GetItemAlias(item);
            // An empty alias adds no alias property.
            if (!alias.empty()) setWide(bag, ztSysAttrTag_DriverUserAlias0, alias);
            m_driver->GetCachedItemAdditionalProperties(item, bag);
            r = S_OK;
        } else {
            r = m_driver->GetPropertiesOfItem(item, bag);
            if (FAILED(r)) return r;
        }
        // Identification from the cache is added on both paths.
        if (m_cache) GetIdentificationProperties(m_cache->getIdentification(name), bag);
        return r;
    });
    if (FAILED(hr)) {
        bag->Release();
        return hr;
    }
    *out = bag;
    return hr;
}

// ---------------------------------------------------------------- changes

HRESULT CVisaSysExpert::RenameAlias(const wchar_t* itemName, const wchar_t* newName, std::int32_t mode,
                                    int* conflictExisted, wchar_t** conflictName) {
    if (!itemName || !newName) return E_POINTER;  // an empty text removes the alias
    if (conflictExisted) *conflictExisted = 0;
    if (conflictName) *conflictName = nullptr;
    // The alias is checked before the driver, so an invalid alias gives kE_InvalidAlias even
    // without a driver.
    if (!IsValidAlias(newName)) return kE_InvalidAlias;
    if (!m_driver) return E_FAIL;
    return QvCatchAll([&] { return m_driver->RenameAlias(itemName, newName, mode, conflictExisted, conflictName); });
}

HRESULT CVisaSysExpert::validateSerial(const std::wstring& item, IztSysPropertyBag* bag, std::set<unsigned>& tags,
                                       std::wstring& detail) {
    // One row per serial setting: the tag read from the bag, its accepted range and the detail
    // text shown on rejection.
    const struct {
        unsigned tag;
        bool (*ok)(unsigned);
        const wchar_t* text;
    } kChecks[] = {
        {qvvisaTag_SerialDataBits, [](unsigned v) { return v >= 5 && v <= 8; }, L"Invalid value for data bits."},
        {qvvisaTag_SerialParity, [](unsigned v) { return v <= 4; }, L"Invalid value for parity."},
        {qvvisaTag_SerialStopBits, [](unsigned v) { return v == 10 || v == 15 || v == 20; },
         L"Invalid value for stop bits."},
        {qvvisaTag_SerialFlowCtrl, [](unsigned v) { return v == 0 || v == 1 || v == 2 || v == 4; },
         L"Invalid value for flow control."},
    };
    for (const auto& c : kChecks) {
        // Checks run in table order and stop at the first bad value. For example, data bits 9 sets
        // the data-bits text and returns kE_InvalidValue; parity, stop bits and flow control are
        // then neither checked nor added to tags.
        if (!c.ok(readUnsigned(bag, c.tag))) {
            detail = c.text;
            return kE_InvalidValue;
        }
        tags.insert(c.tag);
    }
    // Inserting flow control again changes nothing in the set; baud gets no range check here and
    // is passed on to the driver.
    tags.insert(qvvisaTag_SerialFlowCtrl);
    tags.insert(qvvisaTag_SerialBaud);
    return m_driver->ValidateSerialPropertyChanges(item, bag, detail);
}

HRESULT CVisaSysExpert::validateTcpip(const std::wstring& item, IztSysPropertyBag* bag, std::set<unsigned>& tags,
                                      std::wstring& detail) {
    // The host-name tag is recorded before the class switch, so it is in tags even when validation
    // stops early.
    tags.insert(ztSysAttrTag_TcpPrimaryHostname);
    std::wstring name = BuildTcpipResourceName(item, bag);
    switch (GetClassFromName(item)) {
    case kClassInstr:
        tags.insert(qvvisaTag_TcpLanDeviceName);
        break;
    case kClassSocket: {
        unsigned port = readUnsigned(bag, qvvisaTag_TcpSocketPort);
        // Ports must lie in 1 to 65535; port 0 or 70000 sets the port text and returns
        // kE_InvalidValue.
        if (port == 0 || port > 65535) {
            detail = L"Invalid value for port.";
            return kE_InvalidValue;
        }
        tags.insert(qvvisaTag_TcpSocketPort);
        break;
    }
    default:
        // Other resource classes return S_FALSE without asking the driver.
        return S_FALSE;
    }
    return m_driver->ValidateTcpipPropertyChanges(name, detail);
}

HRESULT CVisaSysExpert::ValidatePropertyChanges(const wchar_t* itemName, IztSysPropertyBag2* bag,
                                                IztSysEnumPropertyTag** validated, wchar_t** detail) {
    if (!bag || !validated) return E_POINTER;
    *validated = nullptr;
    if (detail) *detail = nullptr;
    if (!itemName) return E_POINTER;
    if (!m_driver) return E_FAIL;
    return QvCatchAll([&] {
        unsigned bus = 0;
        // The bus type must be readable; its read failure is returned as is.
        HRESULT hr = bag->GetUnsignedIntegerProperty(ztSysAttrTag_ConnectsToBusType, &bus);
        if (FAILED(hr)) return hr;
        std::set<unsigned> tags;
        std::wstring text;
        if (bus == kBusTcpip)
            hr = validateTcpip(itemName, bag, tags, text);
        else if (bus == kBusSerial)
            hr = validateSerial(itemName, bag, tags, text);
        else
            return S_FALSE;
        // Detail text is handed out even when validation failed, so the caller can show why.
        setDetail(detail, text);
        if (FAILED(hr)) return hr;
        HRESULT made = tagEnumerator(tags, validated);
        // A failed enumerator wins; otherwise the validator's result is kept, so a TCPIP item of
        // another class yields S_FALSE with only the host-name tag.
        return FAILED(made) ? made : hr;
    });
}

HRESULT CVisaSysExpert::PersistPropertyChanges(const wchar_t* itemName, IztSysPropertyBag2* bag, int* requiresRestart) {
    if (!bag || !requiresRestart) return E_POINTER;
    *requiresRestart = 0;
    if (!itemName) return E_POINTER;
    if (!m_driver) return E_FAIL;
    return QvCatchAll([&] { return m_driver->PersistPropertyChanges(itemName, bag); });
}

HRESULT CVisaSysExpert::PersistPropertyChanges2(const wchar_t* itemName, IztSysPropertyBag2* bag, int* requiresRestart,
                                                wchar_t** detail) {
    // Detail is only cleared; this path never fills it.
    if (detail) *detail = nullptr;
    return PersistPropertyChanges(itemName, bag, requiresRestart);
}

HRESULT CVisaSysExpert::ValidateCreateNewProperties(IztSysPropertyBag* bag, IztSysEnumPropertyTag** validated,
                                                    wchar_t** detail) {
    // Unlike the other change calls, detail is mandatory here.
    if (!bag || !validated || !detail) return E_POINTER;
    *validated = nullptr;
    *detail = nullptr;
    if (!m_driver) return E_FAIL;
    return QvCatchAll([&] {
        std::set<unsigned> tags;
        HRESULT hr = m_driver->ValidateCreateNewProperties(bag, tags);
        if (FAILED(hr)) return hr;
        return tagEnumerator(tags, validated);
    });
}

HRESULT CVisaSysExpert::CreateNewItem(IztSysPropertyBag* bag, wchar_t** detail, IztSysPropertyBag** results) {
    if (detail) *detail = nullptr;
    if (!bag || !results) return E_POINTER;
    *results = nullptr;
    if (!m_driver) return E_FAIL;
    return QvCatchAll([&] { return m_driver->CreateNewItem(bag, results); });
}

HRESULT CVisaSysExpert::DeleteItem(const wchar_t* itemName, std::int32_t mode, int* dependentItemsDeleted,
                                   wchar_t** detail) {
    if (dependentItemsDeleted) *dependentItemsDeleted = 0;
    if (detail) *detail = nullptr;
    if (!itemName) return E_POINTER;
    if (!m_driver) return E_FAIL;
    return QvCatchAll([&] { return m_driver->DeleteItem(itemName, mode); });
}

// ---------------------------------------------------------------- plug and play, import

HRESULT CVisaSysExpert::RegisterNotificationCallback(IztSysFrameworkNotificationHandler* handler) {
    qv::dsc::osdep::CriticalSectionLock hold(m_cs);
    if (handler) {
        // The new handler is AddRef'd before the old one is released, so registering the same
        // handler again keeps it alive.
        handler->AddRef();
        QvSafeRelease(m_handler);
        m_handler = handler;
        return m_driver ? m_driver->EnableNotification() : S_OK;
    }
    // A null handler turns notification off before the held handler is released.
    HRESULT hr = m_driver ? m_driver->DisableNotification() : S_OK;
    QvSafeRelease(m_handler);
    return hr;
}

HRESULT CVisaSysExpert::GetImportableTags(const wchar_t*, IztSysEnumPropertyTag** tags) {
    if (!tags) return E_POINTER;
    return QvCatchAll([&] {
        // The same fixed set of serial tags is offered for every item.
        return tagEnumerator({qvvisaTag_SerialBaud, qvvisaTag_SerialDataBits, qvvisaTag_SerialParity,
                              qvvisaTag_SerialStopBits, qvvisaTag_SerialFlowCtrl},
                             tags);
    });
}

HRESULT CVisaSysExpert::GetMatchingItems(IztSysPropertyBag2* bag, wchar_t** bestMatch, IztSysEnumStringList** possible,
                                         unsigned* createNewModes) {
    if (bestMatch) *bestMatch = nullptr;
    if (createNewModes) *createNewModes = 0;
    if (!bag) return E_POINTER;
    return QvCatchAll([&] {
        std::wstring expert;
        // Bags belonging to other experts get S_OK with the outputs already cleared.
        if (!tryString(bag, ztSysAttrTag_DriverExpertName0, expert) || !sameName(toNarrow(expert), "qv-visa")) return S_OK;
        if (m_driver) m_driver->GetMatchingItems(bag, possible);
        bool device = false;
        unsigned bus = 0;
        // Creating a new item is offered (mode 1) only for a device on the TCPIP bus.
        if (createNewModes && tryBoolean(bag, ztSysAttrTag_ItemIsDevice, device) && device &&
            tryUnsigned(bag, ztSysAttrTag_ConnectsToBusType, bus) && bus == kBusTcpip)
            *createNewModes = 1;
        return S_OK;
    });
}

// ---------------------------------------------------------------- notifications

void CVisaSysExpert::NotifyAdded(const std::vector<std::string>& names) { report(ztSysNotifyEvent_ItemsAdded, names); }
void CVisaSysExpert::NotifyChanged(const std::vector<std::string>& names) {
    report(ztSysNotifyEvent_ItemsChanged, names);
}
void CVisaSysExpert::NotifyRemoved(const std::vector<std::string>& names) {
    report(ztSysNotifyEvent_ItemsRemoved, names);
}

void CVisaSysExpert::ProcessCacheChange(const NameList& added, const NameList& changed, const NameList& removed) {
    // Removals are reported before additions, and additions before changes.
    NotifyRemoved(removed);
    NotifyAdded(added);
    NotifyChanged(changed);
}

void CVisaSysExpert::report(ztSysNotifyEventType kind, const std::vector<std::string>& names) {
    // Empty lists return before the lock is taken.
    if (names.empty()) return;
    // m_cs is held through delivery, so registration cannot swap the handler mid-call.
    qv::dsc::osdep::CriticalSectionLock hold(m_cs);
    if (!m_handler) return;
    try {
        auto* list = new WideStringList;
        for (const auto& n : names) list->emplace_back(toWide(n).c_str());
        IztSysEnumStringList* items = nullptr;
        if (FAILED(CreateStringListEnumerator(list, &items))) return;
        // Passing the IztSysExpert view of this object identifies the sender to the framework.
        m_handler->NotifyEvent(static_cast<IztSysExpert*>(this), kind, items);
        items->Release();
    } catch (...) {
        // Delivery failures are not reported.
    }
}

}  // namespace visaexpert

extern "C" QV_EXPORT HRESULT createSysApiExpert(IztSysExpert** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        CQVComObject<visaexpert::CVisaSysExpert>* expert = nullptr;
        // The object is created and AddRef'd, giving the caller one reference through its
        // IztSysExpert2 view.
        HRESULT hr = CQVComObject<visaexpert::CVisaSysExpert>::CreateInstance(&expert);
        if (FAILED(hr)) return hr;
        expert->AddRef();
        *out = static_cast<IztSysExpert2*>(expert);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
