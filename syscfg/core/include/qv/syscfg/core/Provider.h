// The seam between the framework object and the providers behind it. A
// provider answers every request whose target has one system type (the
// local computer, remote systems, saved result files); the framework object
// parses the request, maps target aliases, picks its provider for the
// target's system type and passes the parsed request on. Providers register
// by system type in the registry below; each framework object creates its
// own provider of every registered type it was asked for.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <vector>

#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"
#include "qv/syscfg/Collection.h"
#include "qv/syscfg/Framework.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/SystemUrl.h"

class NotifyManagerBase;
struct PluginData;
using SysUrl = Lumwick::CqvSystemUrl;
using WideString = qv::dsc::WideString;
using Names = qv::dsc::Vector<WideString>;

// The parsed item URI of one bag, kept while a client caches it.
struct CachedItemUriData {
    std::atomic<int> refs{1};
    SysUrl url;
    Names experts, items;
    std::vector<PluginData*> plugins;  // filled by the local provider on first use
    void AddRef() { refs.fetch_add(1); }
    void Release() {
        if (refs.fetch_sub(1) == 1) delete this;
    }
};

// What remote calls read of their framework object: the time-out of one
// remote call and whether a call may go over RPC. Written by the framework
// object's client, read by remote calls on any thread. There is one per
// framework object, so its address also names the framework object to the
// remote targets (their users, the calls an abort ends) and to notification
// managers (their clients).
class RemoteSettings {
public:
    unsigned RemoteTimeout() const { return timeoutMs_.load(); }
    bool RemoteRpcAllowed() const { return rpcAllowed_.load() != 0; }
    void SetRemoteTimeout(unsigned ms) { timeoutMs_ = ms; }
    void AllowRemoteRpcCalls(int allow) { rpcAllowed_ = allow; }

private:
    std::atomic<unsigned> timeoutMs_{300000};
    std::atomic<int> rpcAllowed_{1};
};

// What a provider is made from: its framework object's settings.
struct ProviderContext {
    IUnknown* framework;             // the framework object, for collections that keep it alive; no reference
    ztSysFilterMode mode;            // the framework's expert filter mode (1-3)
    const Names& experts;            // the expert names given with it, as given
    const RemoteSettings& settings;  // lives as long as the framework object
};

// The provider interface. A slot a provider does not offer answers
// E_NOTIMPL (AbortCalls S_FALSE, RestartComplete S_OK). For every slot:
// - Thread: the client's thread that called the framework object; a
//   provider's slots run concurrently on as many threads as the client
//   uses, and the provider guards its own state.
// - Locks: the framework object holds none of its locks during the call,
//   except where a slot says otherwise.
// - Failures: returned as a failing HRESULT, or raised as an integer HRESULT
//   (or std::bad_alloc); the framework object returns either to its client.
// - Strings and names in: borrowed for the call. target: the parsed target,
//   aliases already mapped; the provider may normalise it in place. experts
//   and items: parallel lists from the item URI (items empty for a target);
//   an empty expert list of a search names the framework's default experts.
// - Out-values: a returned interface carries one reference for the
//   receiver; a wchar_t* out-value is a new system string the client frees
//   (QvSysFreeString), null for none.
// Lifetime: made by the registry's factory on the thread that initialises
// the framework object; destroyed with the framework object, after its
// notification registration is gone and no slot runs any more.
class IztSysFrameworkImplBase {
public:
    virtual ~IztSysFrameworkImplBase() = default;

    // Searches may block: the local provider on its experts (and the expert
    // manager's lock), the remote provider for one exchange up to the remote
    // time-out, the file provider while it reads its file once.

    // Appends each matching bag to results (the collection keeps the
    // reference). S_OK: the framework hands the collection to the client;
    // S_FALSE (nothing found) or a failure: it releases it.
    virtual HRESULT SearchForItemsAndProperties(SysUrl& target, const Names& experts, ztSysFilterMode filterMode,
                                                IztSysPropertyBag* filter, PropertyBagCollection* results);
    // Appends one referenced description per expert to list; the framework
    // owns them, also those appended before a failure.
    virtual HRESULT EnumSystemExperts(SysUrl& target, const Names& experts, std::list<IztSysExpertInfo*>& list);
    // *bag is null on entry. A success with *bag still null: the framework
    // answers 0x80040375 (item not found).
    virtual HRESULT GetPropertiesOfItem(SysUrl& target, const Names& experts, const Names& items,
                                        IztSysPropertyBag** bag);
    // Called under the framework object's registration lock. *manager: the
    // target's notification manager with one reference, which the framework
    // releases when its client unregisters or it goes. May block while a
    // remote target registers.
    virtual HRESULT RegisterNotificationCallback(SysUrl& target, NotifyManagerBase** manager);
    // Appends item names to list, which the framework owns.
    virtual HRESULT SearchForItemNames(SysUrl& target, const Names& experts, WideStringList& list);
    // Fills or refreshes the tags of the client's bag in place. allowAsync is
    // 0 unless the framework has a notification registration.
    virtual HRESULT PopulateOrRefreshProperties(SysUrl& target, const Names& experts, const Names& items,
                                                IztSysPropertyBag* bag, unsigned count, const unsigned* tags,
                                                int allowAsync);
    // The same for a bag whose parsed item URI the client cached (local
    // targets only). The framework holds a reference on cached for the call;
    // the provider may fill cached->plugins.
    virtual HRESULT PopulateOrRefreshProperties(CachedItemUriData* cached, IztSysPropertyBag* bag, unsigned count,
                                                const unsigned* tags, int allowAsync);

    // Changes, diagnostics and firmware block until the item's expert or the
    // remote system has answered. detail: a string for the client, may be
    // null; *dependents (may be null) tells whether dependent items went too.
    virtual HRESULT PerformDeviceReset(SysUrl& target, const Names& experts, const Names& items,
                                       ztSysItemResetMode mode, int* dependents, wchar_t** detail);
    virtual HRESULT DiagnosticSelfTest(SysUrl& target, const Names& experts, const Names& items, ztSysSelfTestMode mode,
                                       wchar_t** detail);
    virtual HRESULT DiagnosticSelfCalibrate(SysUrl& target, const Names& experts, const Names& items, wchar_t** detail);
    virtual HRESULT Login(SysUrl& target, const wchar_t* user, const wchar_t* password);
    // newUri and conflictUri: the renamed item's URI and the conflicting
    // item's, as text the framework copies out; *conflictExisted is set.
    virtual HRESULT RenameAlias(SysUrl& target, const Names& experts, const Names& items, const wchar_t* newName,
                                ztSysRenameValidationMode mode, WideString& newUri, int* conflictExisted,
                                WideString& conflictUri);
    // bag: the client's, with changed tags; the framework clears them after a
    // success unless validateOnly. *requiresRestart is 0 on entry.
    virtual HRESULT PersistPropertyChanges(SysUrl& target, Names& experts, Names& items, IztSysPropertyBag2* bag,
                                           int validateOnly, int secondFlag, int* requiresRestart, wchar_t** detail);
    // acceptingItemUri and token: strings for the client (either may be null).
    virtual HRESULT BeginFirmwareChange(SysUrl& target, const Names& experts, const Names& items, int stopTasks,
                                        ztSysFirmwareOperation operation, const wchar_t* extension,
                                        unsigned totalLength, IztSysBinaryImage* header, wchar_t** acceptingItemUri,
                                        wchar_t** token);
    virtual HRESULT UpdateFirmwareImageAsync(SysUrl& target, const Names& experts, const Names& items,
                                             const wchar_t* token, int alwaysOverwrite, const wchar_t* imageName,
                                             IztSysBinaryImage* image);
    virtual HRESULT UpdateFirmwareVersionAsync(SysUrl& target, const Names& experts, const Names& items,
                                               const wchar_t* token, int alwaysOverwrite, const wchar_t* version);
    virtual HRESULT EraseFirmwareAsync(SysUrl& target, const Names& experts, const Names& items, const wchar_t* token);
    virtual HRESULT CheckFirmwareStatus(SysUrl& target, const Names& experts, const Names& items,
                                        ztSysFirmwareUpdateStatus* state, int* percent, wchar_t** detail);
    // Called on the provider of the local computer's target.
    virtual HRESULT SetPreferredLocale(ztSysLocale locale);
    // changed: the changed tags of input, borrowed (the framework releases
    // it). *result: the created item's bag, unless validateOnly.
    virtual HRESULT CreateNewItem(SysUrl& target, const Names& experts, IztSysPropertyBag* input,
                                  IztSysEnumPropertyTag* changed, int validateOnly, wchar_t** detail,
                                  IztSysPropertyBag** result);
    virtual HRESULT DeleteItem(SysUrl& target, const Names& experts, const Names& items, ztSysDeleteValidationMode mode,
                               int* dependents, wchar_t** detail);
    // As SearchForItemsAndProperties, with the bags an import takes.
    virtual HRESULT ExportConfiguration(SysUrl& target, const Names& experts, PropertyBagCollection* results);
    // importBags and systemBags: the client's, borrowed. Appends one
    // referenced result per imported item to results; the framework owns
    // them, also after a failure. *requiresRestart is 0 on entry.
    virtual HRESULT ImportConfiguration(SysUrl& target, const Names& experts, IztSysEnumPropertyBag* importBags,
                                        IztSysEnumPropertyBag* systemBags, ztSysImportSystemMode mode,
                                        unsigned optionCount, const ztSysItemImportOption* options, int validateOnly,
                                        int* requiresRestart, std::list<IztSysImportResult*>& results);

    // Ends the framework's calls that are running or waiting: on target, or on
    // every target when null (target aliases not mapped). Called on any
    // client thread, concurrently with the calls it ends; never blocks on
    // them. S_OK when a call was ended, S_FALSE when there was none.
    virtual HRESULT AbortCalls(const SysUrl* target);
    // The target (not alias-mapped) has restarted: the provider forgets what
    // it kept of the target's previous run. S_OK when there is nothing to
    // forget.
    virtual HRESULT RestartComplete(const SysUrl& target);
};

// Providers by the system type of the targets they answer for. Each
// provider library registers its provider (Register<Kind>Provider()); a
// deliverable registers the providers it carries before its first framework
// object is initialised.
class ProviderRegistry {
public:
    // Makes a provider for one framework object; raises what its
    // construction fails with.
    using Factory = std::unique_ptr<IztSysFrameworkImplBase> (*)(const ProviderContext& context);

    // Replaces an earlier registration of the type.
    static void Register(Lumwick::SystemType type, Factory factory);
    // A new provider of the type; null when none is registered.
    static std::unique_ptr<IztSysFrameworkImplBase> Create(Lumwick::SystemType type, const ProviderContext& context);
};

// Helpers of framework and provider code: raising a failing HRESULT, and
// holding one reference for a scope.
namespace ProviderCalls {

inline void Check(HRESULT hr) {
    if (FAILED(hr)) throw hr;
}

// Holds one reference; released at the end of the scope.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : p_(p) {}
    ~Ref() { QvSafeReleaseAny(p_); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T* p) {
        QvSafeReleaseAny(p_);
        p_ = p;
    }

private:
    static void QvSafeReleaseAny(T*& p) {
        if (p) p->Release();
        p = nullptr;
    }
    T* p_ = nullptr;
};

}  // namespace ProviderCalls
