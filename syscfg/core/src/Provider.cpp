/*
 * Gives every provider operation a default result and keeps a process-wide table of provider
 * factories keyed by system type. The base-class methods below answer E_NOTIMPL for each item
 * operation, so a provider overrides only what it supports. AbortCalls and RestartComplete are the
 * exceptions: they report that nothing was aborted and that the restart succeeded.
 * ProviderRegistry::Register fills one slot per system type, as the static initialiser in
 * Providers.cpp does, and ProviderRegistry::Create builds a provider from that slot and a
 * ProviderContext. Both guard the table with one mutex, and both ignore types below kSystemLocal
 * or at or above kSystemInvalid.
 */
#include "qv/syscfg/core/Provider.h"

#include <array>
#include <mutex>

// The slots a provider does not offer.
HRESULT IztSysFrameworkImplBase::SearchForItemsAndProperties(SysUrl&, const Names&, ztSysFilterMode, IztSysPropertyBag*,
                                                             PropertyBagCollection*) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::EnumSystemExperts(SysUrl&, const Names&, std::list<IztSysExpertInfo*>&) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::GetPropertiesOfItem(SysUrl&, const Names&, const Names&, IztSysPropertyBag**) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::RegisterNotificationCallback(SysUrl&, NotifyManagerBase**) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::SearchForItemNames(SysUrl&, const Names&, WideStringList&) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::PopulateOrRefreshProperties(SysUrl&, const Names&, const Names&, IztSysPropertyBag*,
                                                             unsigned, const unsigned*, int) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::PopulateOrRefreshProperties(CachedItemUriData*, IztSysPropertyBag*, unsigned,
                                                             const unsigned*, int) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::PerformDeviceReset(SysUrl&, const Names&, const Names&, ztSysItemResetMode, int*,
                                                    wchar_t**) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::DiagnosticSelfTest(SysUrl&, const Names&, const Names&, ztSysSelfTestMode, wchar_t**) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::DiagnosticSelfCalibrate(SysUrl&, const Names&, const Names&, wchar_t**) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::Login(SysUrl&, const wchar_t*, const wchar_t*) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::RenameAlias(SysUrl&, const Names&, const Names&, const wchar_t*,
                                             ztSysRenameValidationMode, WideString&, int*, WideString&) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::PersistPropertyChanges(SysUrl&, Names&, Names&, IztSysPropertyBag2*, int, int, int*,
                                                        wchar_t**) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::BeginFirmwareChange(SysUrl&, const Names&, const Names&, int, ztSysFirmwareOperation,
                                                     const wchar_t*, unsigned, IztSysBinaryImage*, wchar_t**,
                                                     wchar_t**) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::UpdateFirmwareImageAsync(SysUrl&, const Names&, const Names&, const wchar_t*, int,
                                                          const wchar_t*, IztSysBinaryImage*) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::UpdateFirmwareVersionAsync(SysUrl&, const Names&, const Names&, const wchar_t*, int,
                                                            const wchar_t*) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::EraseFirmwareAsync(SysUrl&, const Names&, const Names&, const wchar_t*) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::CheckFirmwareStatus(SysUrl&, const Names&, const Names&, ztSysFirmwareUpdateStatus*,
                                                     int*, wchar_t**) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::SetPreferredLocale(ztSysLocale) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::CreateNewItem(SysUrl&, const Names&, IztSysPropertyBag*, IztSysEnumPropertyTag*, int,
                                               wchar_t**, IztSysPropertyBag**) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::DeleteItem(SysUrl&, const Names&, const Names&, ztSysDeleteValidationMode, int*,
                                            wchar_t**) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::ExportConfiguration(SysUrl&, const Names&, PropertyBagCollection*) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::ImportConfiguration(SysUrl&, const Names&, IztSysEnumPropertyBag*,
                                                     IztSysEnumPropertyBag*, ztSysImportSystemMode, unsigned,
                                                     const ztSysItemImportOption*, int, int*,
                                                     std::list<IztSysImportResult*>&) {
    return E_NOTIMPL;
}
HRESULT IztSysFrameworkImplBase::AbortCalls(const SysUrl*) {
    // S_FALSE means no call was aborted. SysFramework::AbortRemoteCalls lets only a result other
    // than S_FALSE replace its own S_FALSE, so a provider that keeps this default never changes
    // the combined answer.
    return S_FALSE;
}
HRESULT IztSysFrameworkImplBase::RestartComplete(const SysUrl&) {
    // A provider without restart handling reports success, which matches what
    // SysFramework::RestartComplete returns when no provider exists for the type.
    return S_OK;
}

namespace {

// Holds one factory slot per system type value, indexed directly by the type. The braces
// value-initialise the array, so every slot starts empty until something registers.
struct Registry {
    std::mutex lock;
    std::array<ProviderRegistry::Factory, Lumwick::kSystemInvalid> factories{};
};

// Made on first use, so registrations from static initialisers find it.
Registry& registry() {
    // A function-local static is initialised once, even under concurrent first calls, so the mutex
    // exists before any registration takes it.
    static Registry r;
    return r;
}

}  // namespace

void ProviderRegistry::Register(Lumwick::SystemType type, Factory factory) {
    // An out-of-range type is dropped silently, and the caller gets no error.
    if (type < Lumwick::kSystemLocal || type >= Lumwick::kSystemInvalid) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    // A second registration for the same type replaces the first, and registering an empty factory
    // clears the slot.
    r.factories[type] = factory;
}

std::unique_ptr<IztSysFrameworkImplBase> ProviderRegistry::Create(Lumwick::SystemType type,
                                                                  const ProviderContext& context) {
    if (type < Lumwick::kSystemLocal || type >= Lumwick::kSystemInvalid) return nullptr;
    Factory factory;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> hold(r.lock);
        // Only the copy is taken under the lock. The factory then runs unlocked, so a slow factory
        // does not block registrations, and a factory that touches the registry does not try to
        // lock the mutex twice.
        factory = r.factories[type];
    }
    // An empty slot yields null, which SysFramework::Initialize treats as having no provider for
    // that type.
    return factory ? factory(context) : nullptr;
}
