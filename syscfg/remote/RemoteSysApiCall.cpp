/*
 * Provides the framework's remote call object, bound at construction to a CRemotingInfo target
 * that lookUp resolves from the URL. lookUp first checks the host part of the target and throws
 * that check's HRESULT if it fails. Otherwise it throws E_FAIL, so no instance is ever completed.
 * Each framework method returns E_NOTIMPL. The notification pair also resets the out-parameter or
 * client context it was handed, and GetDetailedResult passes the given code back.
 */
#include "RemoteSysApiCall.h"

// Interim: every call fails until the transports land.

CRemotingInfo& RemoteSysApiCall::lookUp(const Lumwick::CqvSystemUrl& target, SysFramework*) {
  // A rejected host throws the validation code rather than E_FAIL, so callers can tell a malformed
  // target apart from the general failure below.
  const HRESULT hr = ValidateRemoteURI(target.StripSystemPrefix(false));
  if (FAILED(hr)) throw hr;
  // A valid host also ends here, so the constructor never returns normally.
  throw static_cast<HRESULT>(E_FAIL);
}

// target_ binds to the reference lookUp would return. Because lookUp throws, the later members are
// never set and this object's destructor does not run.
RemoteSysApiCall::RemoteSysApiCall(const Lumwick::CqvSystemUrl& target, SysFramework* framework, bool pooled,
                                   SysApiClientContextInfo* context, const Names*, const Names*)
    : CztSerializeHelper(form_), target_(lookUp(target, framework)), pooled_(pooled), context_(context),
      framework_(framework) {}

RemoteSysApiCall::~RemoteSysApiCall() = default;

HRESULT RemoteSysApiCall::ValidateRemoteURI(const WideString& host) {
  // The result rests only on IsValidHostnameOrIP. Every rejected host maps to this one fixed code,
  // with no detail on the reason.
  return Lumwick::CqvSystemUrl::IsValidHostnameOrIP(host) ? S_OK : (HRESULT)0x80040372u;
}

void RemoteSysApiCall::SetClock(const Clock*) {}

HRESULT RemoteSysApiCall::SearchForItemsAndPropertiesFiltered(ztSysFilterMode, IztSysPropertyBag*,
                                                              PropertyBagCollection*) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::EnumSystemExperts(std::list<IztSysExpertInfo*>&) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::GetPropertiesOfItem(IztSysPropertyBag**) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::SearchForItemNames(WideStringList&) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::PerformDeviceReset(ztSysItemResetMode, int*, wchar_t**) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::DiagnosticSelfTest(ztSysSelfTestMode, wchar_t**) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::DiagnosticSelfCalibrate(wchar_t**) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::PopulateOrRefreshProperties(unsigned, const unsigned*, int, IztSysPropertyBag**) {
  return E_NOTIMPL;
}
HRESULT RemoteSysApiCall::RenameAlias(const wchar_t*, ztSysRenameValidationMode, int*, WideString&, WideString&) {
  return E_NOTIMPL;
}
HRESULT RemoteSysApiCall::PersistPropertyChanges(IztSysPropertyBag2*, int, int, int*, wchar_t**) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::BeginFirmwareChange(int, ztSysFirmwareOperation, const wchar_t*, unsigned,
                                              IztSysBinaryImage*, WideString&, wchar_t**) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::UpdateFirmwareVersion(const wchar_t*, int, const wchar_t*) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::UpdateFirmwareImage(const wchar_t*, int, const wchar_t*, IztSysBinaryImage*) {
  return E_NOTIMPL;
}
HRESULT RemoteSysApiCall::EraseFirmware(const wchar_t*) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::CheckFirmwareStatus(ztSysFirmwareUpdateStatus*, int*, wchar_t**) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::CreateNewItem(IztSysPropertyBag*, int, wchar_t**, IztSysPropertyBag**) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::DeleteItem(ztSysDeleteValidationMode, int*, wchar_t**) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::ExportConfiguration(PropertyBagCollection*) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::ImportConfiguration(IztSysEnumPropertyBag*, IztSysEnumPropertyBag*, ztSysImportSystemMode,
                                              unsigned, const ztSysItemImportOption*, int, int*,
                                              std::list<IztSysImportResult*>&) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::Login(const wchar_t*, const wchar_t*) { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::RegisterNotifications() { return E_NOTIMPL; }
HRESULT RemoteSysApiCall::WaitForNotification(WideStringList&, ztSysNotifyEventType* kind) {
  // The kind is zeroed so a caller that reads it after the failure sees a defined value. A null
  // pointer is skipped.
  if (kind) *kind = 0;
  return E_NOTIMPL;
}
HRESULT RemoteSysApiCall::UnregisterNotifications() {
  // The context's RPC handle and context field are emptied even though E_NOTIMPL is reported, so a
  // later registration starts from a blank context. A null context is left alone.
  if (context_) {
    context_->rpcContext = nullptr;
    context_->context.clear();
  }
  return E_NOTIMPL;
}
// Returns the given code unchanged and never writes the text out-parameter.
HRESULT RemoteSysApiCall::GetDetailedResult(HRESULT hr, wchar_t**) { return hr; }
