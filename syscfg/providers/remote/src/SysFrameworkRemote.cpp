/*
 * Each operation builds a temporary Call for the target URL and its expert and item lists, makes
 * one remote operation on it, and the temporary is destroyed at the end of that statement. Some
 * operations check their result with frameworkCheck, which throws the failing HRESULT instead of
 * returning it. Others return the call's HRESULT unchanged, and only a failed construction throws
 * from them. Out-parameters that may be null are filled through locals and copied afterwards.
 */
#include "SysFrameworkRemote.h"

#include "NotifyManagerRemote.h"
#include "RemoteManager.h"
#include "RemoteSysApiCall.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/UriManager.h"

using WideString = qv::dsc::WideString;

namespace {

// FAILED is true only for negative codes, so S_OK and S_FALSE return normally and any error code
// leaves as a thrown HRESULT value.
void frameworkCheck(HRESULT hr) {
  if (FAILED(hr)) throw hr;
}

// An ordinary (pooled) call for the target; throws what construction fails with.
struct Call : RemoteSysApiCall {
  // pooled is true and the notification context is null, so the call carries no notification
  // registration. Leaving items null makes the call address the experts or the target rather than
  // particular items.
  Call(const RemoteSettings* f, const SysUrl& url, const Names* experts, const Names* items = nullptr)
      : RemoteSysApiCall(url, f, true, nullptr, experts, items) {}
};

// A failure is thrown before the collection is looked at. A successful call that adds no bags (a
// search matching nothing, for example) becomes S_FALSE, and one that adds any becomes S_OK,
// whatever success code the call gave.
HRESULT emptyIsFalse(HRESULT hr, PropertyBagCollection* c) {
  frameworkCheck(hr);
  return static_cast<BagList&>(*c).empty() ? S_FALSE : S_OK;
}

}  // namespace

// A null target aborts every remote call of this framework's settings, and a given target aborts
// only that target's calls.
HRESULT SysFrameworkRemote::AbortCalls(const SysUrl* target) {
  return target ? RemoteManager::AbortRemoteCalls(framework_, *target) : RemoteManager::AbortRemoteCalls(framework_);
}

// The target's restart is marked complete in the remoting info RemoteManager keeps for it, which
// this framework's settings share. The method always reports S_OK if the lookup returns.
HRESULT SysFrameworkRemote::RestartComplete(const SysUrl& target) {
  RemoteManager::GetRemotingInfo(target, framework_).RestartComplete();
  return S_OK;
}

// The call fills results directly, and emptyIsFalse then turns an empty result into S_FALSE.
HRESULT SysFrameworkRemote::SearchForItemsAndProperties(SysUrl& url, const Names& experts, ztSysFilterMode mode,
                                                        IztSysPropertyBag* filter, PropertyBagCollection* results) {
  return emptyIsFalse(Call(framework_, url, &experts).SearchForItemsAndPropertiesFiltered(mode, filter, results),
                      results);
}

HRESULT SysFrameworkRemote::ExportConfiguration(SysUrl& url, const Names& experts, PropertyBagCollection* c) {
  return emptyIsFalse(Call(framework_, url, &experts).ExportConfiguration(c), c);
}

// Unlike the searches, an empty expert list is not turned into S_FALSE; the call's own success
// code is returned.
HRESULT SysFrameworkRemote::EnumSystemExperts(SysUrl& url, const Names& experts, std::list<IztSysExpertInfo*>& out) {
  const HRESULT hr = Call(framework_, url, &experts).EnumSystemExperts(out);
  frameworkCheck(hr);
  return hr;
}

// Failures here come back as the HRESULT, not thrown.
HRESULT SysFrameworkRemote::GetPropertiesOfItem(SysUrl& url, const Names& experts, const Names& items,
                                                IztSysPropertyBag** out) {
  return Call(framework_, url, &experts, &items).GetPropertiesOfItem(out);
}

// No remote call is made here; the target's notification manager is obtained or created by
// NotifyManagerRemote.
HRESULT SysFrameworkRemote::RegisterNotificationCallback(SysUrl& url, NotifyManagerBase** out) {
  return NotifyManagerRemote::Manager(url, out);
}

// An empty name list is thrown as S_FALSE, so callers that catch HRESULTs receive a success code
// through the exception path.
HRESULT SysFrameworkRemote::SearchForItemNames(SysUrl& url, const Names& experts, WideStringList& out) {
  const HRESULT hr = Call(framework_, url, &experts).SearchForItemNames(out);
  frameworkCheck(hr);
  if (out.empty()) throw static_cast<HRESULT>(S_FALSE);
  return hr;
}

// The target answers with a new bag, which is merged into the caller's bag for the requested tags
// with overwrite mode 0.
HRESULT SysFrameworkRemote::PopulateOrRefreshProperties(SysUrl& url, const Names& experts, const Names& items,
                                                        IztSysPropertyBag* bag, unsigned count, const unsigned* tags,
                                                        int allowAsync) {
  IztSysPropertyBag* fresh = nullptr;
  const HRESULT hr = Call(framework_, url, &experts, &items).PopulateOrRefreshProperties(count, tags, allowAsync, &fresh);
  // The merge runs whenever a bag came back, even if hr is a failure. The bag is released before
  // the merge result is checked, so a failed merge throws without leaking it.
  if (fresh) {
    const HRESULT merged = PropertyBagCollection::MergeBags(fresh, bag, static_cast<ztSysMergeOverwriteMode>(0),
                                                            count, tags, false, false);
    fresh->Release();
    frameworkCheck(merged);
  }
  // The call's result is returned, not the merge's; a successful merge does not change it.
  return hr;
}

// Reset, self-test, calibration and the firmware operations below pass their out-parameters and
// result straight through from the call.
HRESULT SysFrameworkRemote::PerformDeviceReset(SysUrl& url, const Names& experts, const Names& items,
                                               ztSysItemResetMode mode, int* dependents, wchar_t** detail) {
  return Call(framework_, url, &experts, &items).PerformDeviceReset(mode, dependents, detail);
}

HRESULT SysFrameworkRemote::DiagnosticSelfTest(SysUrl& url, const Names& experts, const Names& items,
                                               ztSysSelfTestMode mode, wchar_t** detail) {
  return Call(framework_, url, &experts, &items).DiagnosticSelfTest(mode, detail);
}

HRESULT SysFrameworkRemote::DiagnosticSelfCalibrate(SysUrl& url, const Names& experts, const Names& items,
                                                    wchar_t** detail) {
  return Call(framework_, url, &experts, &items).DiagnosticSelfCalibrate(detail);
}

// No expert list is given, so the login addresses the target itself.
HRESULT SysFrameworkRemote::Login(SysUrl& url, const wchar_t* user, const wchar_t* password) {
  return Call(framework_, url, nullptr).Login(user, password);
}

HRESULT SysFrameworkRemote::RenameAlias(SysUrl& url, const Names& experts, const Names& items,
                                        const wchar_t* newName, ztSysRenameValidationMode mode, WideString& newUri,
                                        int* conflictExisted, WideString& conflictUri) {
  // The local lets conflictExisted be null.
  int conflict = 0;
  // The answer lists the conflicting item first, then the renamed one.
  const HRESULT hr =
      Call(framework_, url, &experts, &items).RenameAlias(newName, mode, &conflict, conflictUri, newUri);
  if (conflictExisted) *conflictExisted = conflict;
  return hr;
}

HRESULT SysFrameworkRemote::PersistPropertyChanges(SysUrl& url, Names& experts, Names& items, IztSysPropertyBag2* bag,
                                                   int validateOnly, int secureChange, int* requiresRestart,
                                                   wchar_t** detail) {
  return Call(framework_, url, &experts, &items)
      .PersistPropertyChanges(bag, validateOnly, secureChange, requiresRestart, detail);
}

HRESULT SysFrameworkRemote::BeginFirmwareChange(SysUrl& url, const Names& experts, const Names& items, int stopTasks,
                                                ztSysFirmwareOperation operation, const wchar_t* extension,
                                                unsigned imageLength, IztSysBinaryImage* image, wchar_t** token,
                                                wchar_t** detail) {
  // The token is filled only if the call succeeds, since a failure is thrown first.
  WideString t;
  frameworkCheck(Call(framework_, url, &experts, &items)
                     .BeginFirmwareChange(stopTasks, operation, extension, imageLength, image, t, detail));
  // Without a token out-parameter the server's token is dropped, and the result is S_OK even if
  // the call gave another success code.
  if (!token) return S_OK;
  // A server that names no accepting item means the item itself.
  if (t.empty())
    frameworkCheck(CztUriManager::CreateItemURI(url, experts, items, t));
  else
    frameworkCheck(CztUriManager::ChangeTargetInURI(url.GetNormalized(), t));
  *token = QvSysAllocString(t.c_str());
  // A failed string allocation is reported by throwing E_OUTOFMEMORY, leaving *token null.
  if (!*token) throw static_cast<HRESULT>(E_OUTOFMEMORY);
  return S_OK;
}

HRESULT SysFrameworkRemote::UpdateFirmwareImageAsync(SysUrl& url, const Names& experts, const Names& items,
                                                     const wchar_t* token, int overwrite, const wchar_t* fileName,
                                                     IztSysBinaryImage* image) {
  return Call(framework_, url, &experts, &items).UpdateFirmwareImage(token, overwrite, fileName, image);
}

HRESULT SysFrameworkRemote::UpdateFirmwareVersionAsync(SysUrl& url, const Names& experts, const Names& items,
                                                       const wchar_t* token, int overwrite, const wchar_t* version) {
  return Call(framework_, url, &experts, &items).UpdateFirmwareVersion(token, overwrite, version);
}

HRESULT SysFrameworkRemote::EraseFirmwareAsync(SysUrl& url, const Names& experts, const Names& items,
                                               const wchar_t* token) {
  return Call(framework_, url, &experts, &items).EraseFirmware(token);
}

HRESULT SysFrameworkRemote::CheckFirmwareStatus(SysUrl& url, const Names& experts, const Names& items,
                                                ztSysFirmwareUpdateStatus* state, int* percent, wchar_t** detail) {
  return Call(framework_, url, &experts, &items).CheckFirmwareStatus(state, percent, detail);
}

// The changed-tag enumeration is not passed on; only the bag goes to the target, with no item
// list.
HRESULT SysFrameworkRemote::CreateNewItem(SysUrl& url, const Names& experts, IztSysPropertyBag* bag,
                                          IztSysEnumPropertyTag*, int validateOnly, wchar_t** detail,
                                          IztSysPropertyBag** result) {
  return Call(framework_, url, &experts).CreateNewItem(bag, validateOnly, detail, result);
}

HRESULT SysFrameworkRemote::DeleteItem(SysUrl& url, const Names& experts, const Names& items,
                                       ztSysDeleteValidationMode mode, int* dependents, wchar_t** detail) {
  return Call(framework_, url, &experts, &items).DeleteItem(mode, dependents, detail);
}

HRESULT SysFrameworkRemote::ImportConfiguration(SysUrl& url, const Names& experts, IztSysEnumPropertyBag* importBags,
                                                IztSysEnumPropertyBag* systemBags, ztSysImportSystemMode mode,
                                                unsigned optionCount, const ztSysItemImportOption* options,
                                                int validateOnly, int* requiresRestart,
                                                std::list<IztSysImportResult*>& results) {
  // The local lets requiresRestart be null. It is copied out even when the call returns a failure,
  // and stays 0 unless the call set it.
  int restart = 0;
  const HRESULT hr = Call(framework_, url, &experts)
                         .ImportConfiguration(importBags, systemBags, mode, optionCount, options, validateOnly,
                                              &restart, results);
  if (requiresRestart) *requiresRestart = restart;
  return hr;
}
