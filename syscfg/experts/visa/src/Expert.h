// The VISA expert's component object: identity, the framework's expert
// interfaces, the merge of the driver's items with the GPIB instruments and
// identities of the resource-ID store, and change notifications.
#pragma once

#include "Driver.h"
#include "RsrcIdCache.h"

#include <qv/foundation/osdep/CriticalSection.h>
#include <qv/syscfg/ComObject.h>
#include <qv/syscfg/Expert.h>

#include <memory>
#include <string>

namespace visaexpert {

// The expert's component object: framework calls arrive through the interfaces in the map below,
// the driver's item changes through the INotificationHandler methods, and the resource-ID cache's
// changes through ProcessCacheChange.
class CVisaSysExpert : public CQVComObjectRootEx<CQVComMultiThreadModelNoCS>,
                       public IztSysExpert2,
                       public IztSysExpertCreateDelete,
                       public IztSysExpertPlugPlay,
                       public IztSysExpertImportExport,
                       public INotificationHandler {
public:
    CVisaSysExpert();
    virtual ~CVisaSysExpert();

    // Only the IIDs listed here answer an interface query; INotificationHandler has no entry, so
    // it is reached only through a C++ pointer.
    QV_BEGIN_COM_MAP(CVisaSysExpert)
    QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpert2, IztSysExpert2)
    QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpert, IztSysExpert)
    QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpertInfo, IztSysExpertInfo)
    QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpertCreateDelete, IztSysExpertCreateDelete)
    QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpertImportExport, IztSysExpertImportExport)
    QV_COM_INTERFACE_ENTRY_IID(IID_IztSysExpertPlugPlay, IztSysExpertPlugPlay)
    QV_END_COM_MAP()

    // IztSysExpertInfo
    HRESULT GetProductID(GUID* out) override;
    HRESULT GetProductDisplayName(wchar_t** out) override;
    HRESULT GetProductVersion(wchar_t** out) override;
    HRESULT GetProgrammaticName(wchar_t** out) override;
    // IztSysExpert
    HRESULT Initialize() override;
    HRESULT Finalize() override;
    HRESULT SearchForItemsAndProperties(IztSysPropertyBagCollection* results) override;
    HRESULT SearchForItemNames(IztSysEnumStringList** names) override;
    HRESULT GetPropertiesOfItem(const wchar_t* itemName, IztSysPropertyBag** bag) override;
    // Returns E_NOTIMPL whatever the arguments and writes nothing to the output bag.
    HRESULT PopulateOrRefreshProperties(const wchar_t*, unsigned, const unsigned*, int, IztSysPropertyBag**) override {
        return E_NOTIMPL;
    }
    // IztSysExpert2
    HRESULT SetPreferredLocale(ztSysLocale) override { return E_NOTIMPL; }
    // conflictExisted and conflictName are output parameters, so a rename can report the name it
    // collided with besides its HRESULT.
    HRESULT RenameAlias(const wchar_t* itemName, const wchar_t* newName, std::int32_t mode, int* conflictExisted,
                        wchar_t** conflictName) override;
    HRESULT ValidatePropertyChanges(const wchar_t* itemName, IztSysPropertyBag2* bag, IztSysEnumPropertyTag** validated,
                                    wchar_t** detail) override;
    HRESULT PersistPropertyChanges(const wchar_t* itemName, IztSysPropertyBag2* bag, int* requiresRestart) override;
    // IztSysExpertCreateDelete
    HRESULT ValidateCreateNewProperties(IztSysPropertyBag* bag, IztSysEnumPropertyTag** validated,
                                        wchar_t** detail) override;
    HRESULT CreateNewItem(IztSysPropertyBag* bag, wchar_t** detail, IztSysPropertyBag** results) override;
    HRESULT DeleteItem(const wchar_t* itemName, std::int32_t mode, int* dependentItemsDeleted, wchar_t** detail) override;
    // IztSysExpertPlugPlay
    HRESULT RegisterNotificationCallback(IztSysFrameworkNotificationHandler* handler) override;
    // IztSysExpertImportExport
    HRESULT GetImportableTags(const wchar_t* itemName, IztSysEnumPropertyTag** tags) override;
    HRESULT GetMatchingItems(IztSysPropertyBag2* bag, wchar_t** bestMatch, IztSysEnumStringList** possible,
                             unsigned* createNewModes) override;
    HRESULT PersistPropertyChanges2(const wchar_t* itemName, IztSysPropertyBag2* bag, int* requiresRestart,
                                    wchar_t** detail) override;

    // INotificationHandler (the driver, on the changing thread)
    void NotifyAdded(const std::vector<std::string>& names) override;
    // These run on the driver's thread while ProcessCacheChange runs on the cache's thread, so the
    // two can overlap with each other and with framework calls.
    void NotifyChanged(const std::vector<std::string>& names) override;
    void NotifyRemoved(const std::vector<std::string>& names) override;
    // The resource-ID cache's thread.
    void ProcessCacheChange(const NameList& added, const NameList& changed, const NameList& removed);

private:
    // kind is one of ztSysNotifyEvent_ItemsAdded (1), ztSysNotifyEvent_ItemsRemoved (2) or
    // ztSysNotifyEvent_ItemsChanged (3), and names are the affected items.
    void report(ztSysNotifyEventType kind, const std::vector<std::string>& names);
    // The tag set and detail string are taken by reference, so results come back through them as
    // well as through the HRESULT; being a set, a tag added twice is kept once.
    HRESULT validateSerial(const std::wstring& item, IztSysPropertyBag* bag, std::set<unsigned>& tags,
                           std::wstring& detail);
    HRESULT validateTcpip(const std::wstring& item, IztSysPropertyBag* bag, std::set<unsigned>& tags,
                          std::wstring& detail);

    // Declared before m_cache, so it is built before the cache and destroyed after it, because
    // members are destroyed in reverse order. The cache keeps only a reference to it, so moving
    // this below m_cache would leave the cache's thread holding a destroyed function.
    CacheChangeCallback m_callback;  // outlives the cache, which references it
    // Destroyed after m_cache, whose destructor stops its monitor and thread first.
    std::unique_ptr<CVisaSysExpertDriver> m_driver;
    std::unique_ptr<CVisaRsrcIdCache> m_cache;
    // A raw pointer that starts as null, so any use of it has to cope with no handler being set.
    IztSysFrameworkNotificationHandler* m_handler = nullptr;
    // Available to guard state touched by both notification threads and framework calls.
    qv::dsc::osdep::CriticalSection m_cs;
};

}  // namespace visaexpert
