// The VISA-facing half of the VISA expert: a resource-manager session, a
// handle on visaconf.ini and its resource table, the item search, the
// property filling and every change of the configuration.
//
// Lock order: the driver's reader-writer lock, then (changes only) the
// machine-wide configuration writer lock. Reads run under the reader lock
// while the file is unchanged; a re-read and every change run under the
// writer lock, so a stream of searches cannot starve a change.
#pragma once

#include "ReaderWriterLock.h"
#include "VisaTags.h"

#include <qv/syscfg/ComTypes.h>
#include <qv/syscfg/experts/iniconf/iniconf.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace visaexpert {

// What the driver reports to the expert object.
class INotificationHandler {
public:
    virtual void NotifyAdded(const std::vector<std::string>& names) = 0;
    virtual void NotifyChanged(const std::vector<std::string>& names) = 0;
    virtual void NotifyRemoved(const std::vector<std::string>& names) = 0;

protected:
    ~INotificationHandler() = default;
};

// Case-insensitive order of resource names.
struct NameLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};
using NameSet = std::set<std::wstring, NameLess>;

// A scoped VISA session.
class VisaResource {
public:
    VisaResource(const std::string& name, ViSession rm, ViAccessMode mode);
    ~VisaResource();
    VisaResource(const VisaResource&) = delete;
    VisaResource& operator=(const VisaResource&) = delete;
    ViStatus getOpenStatus() const { return m_status; }
    ViSession getSession() const { return m_session; }
    ViStatus setAttribute(ViAttr attr, ViAttrState value) { return viSetAttribute(m_session, attr, value); }

private:
    ViSession m_session = VI_NULL;
    ViStatus m_status;
};

class CVisaSysExpertDriver {
public:
    CVisaSysExpertDriver(INotificationHandler* sink, HRESULT& hr);
    ~CVisaSysExpertDriver();
    CVisaSysExpertDriver(const CVisaSysExpertDriver&) = delete;
    CVisaSysExpertDriver& operator=(const CVisaSysExpertDriver&) = delete;

    // Items and properties. Bags are appended with one reference each.
    HRESULT SearchForItemsAndProperties(std::vector<IztSysPropertyBag*>* bags);
    HRESULT SearchForItemNames(std::vector<std::wstring>* names);
    HRESULT GetPropertiesOfItem(const std::wstring& item, IztSysPropertyBag* bag);
    HRESULT GetCachedItemAdditionalProperties(const std::wstring&, IztSysPropertyBag*) { return S_OK; }
    std::wstring GetItemAlias(const std::wstring& item);
    HRESULT GetMatchingItems(IztSysPropertyBag2*, IztSysEnumStringList** list) {
        if (list) *list = nullptr;
        return S_OK;
    }
    HRESULT EnableNotification();
    HRESULT DisableNotification();

    // Changes.
    HRESULT RenameAlias(const std::wstring& item, const std::wstring& alias, std::int32_t mode, int* conflictExisted,
                        wchar_t** conflictChangedName);
    HRESULT ValidateSerialPropertyChanges(const std::wstring& item, IztSysPropertyBag* bag, std::wstring& detail);
    HRESULT ValidateTcpipPropertyChanges(const std::wstring& name, std::wstring& detail);
    HRESULT PersistPropertyChanges(const std::wstring& item, IztSysPropertyBag* bag);
    HRESULT ValidateCreateNewProperties(IztSysPropertyBag* bag, std::set<unsigned>& tags);
    HRESULT CreateNewItem(IztSysPropertyBag* bag, IztSysPropertyBag** results);
    HRESULT DeleteItem(const std::wstring& item, std::int32_t mode);

    // Exposed for the expert object and tests.
    HRESULT GetPropertiesOfTheItem(const std::string& name, IztSysPropertyBag* bag, bool mustExist);

private:
    class Snapshot;
    class Change;

    HRESULT GetDriverItems(NameSet* found);
    void GetAliasOnlyResources(std::vector<std::pair<std::wstring, std::wstring>>* out) const;
    HRESULT GetPropertiesOfOnlineItem(ViSession session, IztSysPropertyBag* bag);
    void GetPropertiesOfOfflineItem(const std::string& name, ViUInt16 type, ViStatus openStatus, int record,
                                    IztSysPropertyBag* bag);
    bool IsSupportedResource(const std::string& name, ViUInt16* type, char* expanded, char* alias);
    int FindItemWithGivenName(const std::string& name, bool aliasesOnly) const;
    void refetch();
    void FindUnusedAlias(const std::string& alias, char* out) const;
    HRESULT WriteConfigFile(int status);
    HRESULT WriteAll();
    void NotifyPropertyChange(const std::string& name);
    HRESULT TcpipNameFromBag(IztSysPropertyBag* bag, std::string& name, bool validating);

    qv::dsc::osdep::ReaderWriterLock m_lock;
    CfgTable* m_cfg = nullptr;
    CfgAliases m_table{};
    ViSession m_rm = VI_NULL;
    INotificationHandler* m_sink;
    bool m_notify = false;
};

}  // namespace visaexpert
