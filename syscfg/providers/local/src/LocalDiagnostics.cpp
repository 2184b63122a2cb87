// The local provider's device reset, self-test, self-calibration and
// firmware operations, passed to the experts that offer the optional
// diagnostic and firmware interfaces.
#include "LocalCalls.h"
#include "SysFrameworkLocal.h"
#include "qv/syscfg/SysString.h"
#include "qv/syscfg/UriManager.h"

using LocalCalls::Expert;
using LocalCalls::PtrArg;
using LocalCalls::Query;
using LocalCalls::Ref;
using LocalCalls::StrArg;

namespace {

// Signature texts handed to Expert, one for each diagnostic or firmware call this file makes.
const char kResetSig[] =
    "HRESULT SysFrameworkLocal::PerformDeviceReset(PluginData *, IztSysExpertDiagnostic *, LPCWSTR, ULONG)";
const char kSelfTestSig[] =
    "HRESULT SysFrameworkLocal::DiagnosticSelfTest(PluginData *, IztSysExpertDiagnostic *, LPCWSTR, "
    "ztSysSelfTestMode, BSTR *)";
const char kCalibrateSig[] =
    "HRESULT SysFrameworkLocal::DiagnosticSelfCalibrate(PluginData *, IztSysExpertDiagnostic *, LPCWSTR, BSTR *)";
const char kReset2Sig[] =
    "HRESULT SysFrameworkLocal::PerformDeviceReset2(PluginData *, IztSysExpertDiagnostic2 *, LPCWSTR, "
    "ztSysItemResetMode, BOOL *, BSTR *)";
const char kBeginSig[] =
    "HRESULT SysFrameworkLocal::BeginFirmwareChange(PluginData *, IztSysExpertFirmware *, LPCWSTR, BOOL, ULONG, "
    "BSTR *)";
const char kImageSig[] =
    "HRESULT SysFrameworkLocal::UpdateFirmwareImageAsync(PluginData *, IztSysExpertFirmware *, LPCWSTR, "
    "ztSysConstStr, BOOL, ztSysConstStr, IztSysBinaryImage *)";
const char kVersionSig[] =
    "HRESULT SysFrameworkLocal::UpdateFirmwareVersionAsync(PluginData *, IztSysExpertFirmware *, LPCWSTR, "
    "ztSysConstStr, BOOL, ztSysConstStr)";
const char kEraseSig[] =
    "HRESULT SysFrameworkLocal::EraseFirmwareAsync(PluginData *, IztSysExpertFirmware *, LPCWSTR, ztSysConstStr)";
const char kStatusSig[] =
    "HRESULT SysFrameworkLocal::CheckFirmwareStatus(PluginData *, IztSysExpertFirmware *, LPCWSTR, "
    "ztSysFirmwareUpdateStatus *, LONG *, BSTR *)";
const char kBegin2Sig[] =
    "HRESULT SysFrameworkLocal::BeginFirmwareChange2(PluginData *, IztSysExpertFirmware2 *, LPCWSTR, BOOL, "
    "ztSysFirmwareOperation, ztSysConstStr, ULONG, IztSysBinaryImage *, BSTR *)";

// E_NOTIMPL and ZT_E_NOT_FOUND both count as an expert passing the request on.
bool declined(HRESULT hr) { return hr == E_NOTIMPL || hr == ZT_E_NOT_FOUND; }

// The first expert whose answer is not a decline decides.
template <class I, class F>
HRESULT firstAnswer(const Names& experts, const Names& items, const IID& iid, F call) {
  // With no experts the result stays ZT_E_NOT_FOUND. A missing interface counts as E_NOTIMPL. When
  // every expert declines, the last decline is returned.
  HRESULT result = ZT_E_NOT_FOUND;
  const std::vector<PluginData*> plugins = ExpertManager::GetAllExpertPlugins(experts);
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    // items[i] is the item inside plugins[i], so the two must line up.
    Ref<I> itf(Query<I>(plugins[i], iid));
    result = itf.get() ? call(plugins[i], itf.get(), items[i].c_str()) : E_NOTIMPL;
    // The first non-decline answer ends the search, whether it succeeded or failed.
    if (!declined(result)) break;
  }
  return result;
}

}  // namespace

HRESULT SysFrameworkLocal::DiagnosticSelfTest(SysUrl&, const Names& experts, const Names& items,
                                              ztSysSelfTestMode mode, wchar_t** detail) {
  // Modes outside 0..2 are thrown before any expert is asked.
  if (mode < 0 || mode > 2) throw ZT_E_BAD_MODE;
  // The same detail pointer is handed to each expert that is asked.
  return firstAnswer<IztSysExpertDiagnostic>(
      experts, items, IID_IztSysExpertDiagnostic, [&](PluginData* p, IztSysExpertDiagnostic* d, const wchar_t* item) {
        return Expert(kSelfTestSig, p, {ztTraceArg("itemName", &item), ztTraceArg("mode", &mode)},
                      {StrArg("*detailedResult", detail)}, [&] { return d->DiagnosticSelfTest(item, mode, detail); });
      });
}

HRESULT SysFrameworkLocal::DiagnosticSelfCalibrate(SysUrl&, const Names& experts, const Names& items,
                                                   wchar_t** detail) {
  return firstAnswer<IztSysExpertDiagnostic>(
      experts, items, IID_IztSysExpertDiagnostic, [&](PluginData* p, IztSysExpertDiagnostic* d, const wchar_t* item) {
        return Expert(kCalibrateSig, p, {ztTraceArg("itemName", &item)}, {StrArg("*detailedResult", detail)},
                      [&] { return d->DiagnosticSelfCalibrate(item, detail); });
      });
}

HRESULT SysFrameworkLocal::UpdateFirmwareImageAsync(SysUrl&, const Names& experts, const Names& items,
                                                    const wchar_t* token, int alwaysOverwrite, const wchar_t* imageName,
                                                    IztSysBinaryImage* image) {
  // Only the deciding expert keeps the image. The token, overwrite flag and image name pass
  // through unchanged.
  return firstAnswer<IztSysExpertFirmware>(
      experts, items, IID_IztSysExpertFirmware, [&](PluginData* p, IztSysExpertFirmware* f, const wchar_t* item) {
        return Expert(kImageSig, p,
                      {ztTraceArg("itemName", &item), ztTraceArg("requestTokenID", &token),
                       ztTraceArg("alwaysOverwrite", &alwaysOverwrite), ztTraceArg("imageName", &imageName),
                       PtrArg("imageContent", &image)},
                      {}, [&] { return f->UpdateFirmwareImageAsync(item, token, alwaysOverwrite, imageName, image); });
      });
}

HRESULT SysFrameworkLocal::UpdateFirmwareVersionAsync(SysUrl&, const Names& experts, const Names& items,
                                                      const wchar_t* token, int alwaysOverwrite,
                                                      const wchar_t* version) {
  return firstAnswer<IztSysExpertFirmware>(
      experts, items, IID_IztSysExpertFirmware, [&](PluginData* p, IztSysExpertFirmware* f, const wchar_t* item) {
        return Expert(kVersionSig, p,
                      {ztTraceArg("itemName", &item), ztTraceArg("requestTokenID", &token),
                       ztTraceArg("alwaysOverwrite", &alwaysOverwrite), ztTraceArg("firmwareVersion", &version)},
                      {}, [&] { return f->UpdateFirmwareVersionAsync(item, token, alwaysOverwrite, version); });
      });
}

HRESULT SysFrameworkLocal::EraseFirmwareAsync(SysUrl&, const Names& experts, const Names& items,
                                              const wchar_t* token) {
  return firstAnswer<IztSysExpertFirmware>(
      experts, items, IID_IztSysExpertFirmware, [&](PluginData* p, IztSysExpertFirmware* f, const wchar_t* item) {
        // Erasing follows the same first-answer rule as the updates.
        return Expert(kEraseSig, p, {ztTraceArg("itemName", &item), ztTraceArg("requestTokenID", &token)}, {},
                      [&] { return f->EraseFirmwareAsync(item, token); });
      });
}

HRESULT SysFrameworkLocal::PerformDeviceReset(SysUrl&, const Names& experts, const Names& items,
                                              ztSysItemResetMode mode, int* dependents, wchar_t** detail) {
  // Only modes 0 and 1 are accepted. The outputs are cleared so that callers see 0 and null unless
  // an expert sets them.
  if (mode < 0 || mode > 1) throw ZT_E_BAD_MODE;
  if (dependents) *dependents = 0;
  if (detail) *detail = nullptr;
  HRESULT result = ZT_E_NOT_FOUND;
  bool succeeded = false;
  const std::vector<PluginData*> plugins = ExpertManager::GetAllExpertPlugins(experts);
  // Unlike firstAnswer, every expert is asked. The first non-decline answer decides, and a failure
  // before any success is returned at once. After a success, later experts still run but can only
  // add dependents.
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    const wchar_t* item = items[i].c_str();
    int deps = 0;
    HRESULT rc;
    Ref<IztSysExpertDiagnostic2> d2(Query<IztSysExpertDiagnostic2>(plugins[i], IID_IztSysExpertDiagnostic2));
    // IztSysExpertDiagnostic2 is preferred. The older interface gets the mode as an unsigned and
    // reports neither dependents nor detail.
    if (d2.get()) {
      rc = Expert(kReset2Sig, plugins[i], {ztTraceArg("itemName", &item), ztTraceArg("mode", &mode)},
                  {ztTraceArg("*dependentItemsDeleted", &deps), StrArg("*detailedResult", detail)},
                  [&] { return d2->PerformDeviceReset2(item, mode, &deps, detail); });
    } else {
      Ref<IztSysExpertDiagnostic> d(Query<IztSysExpertDiagnostic>(plugins[i], IID_IztSysExpertDiagnostic));
      if (!d.get()) {
        // Having neither interface counts as E_NOTIMPL until some expert succeeds.
        if (!succeeded) result = E_NOTIMPL;
        continue;
      }
      unsigned m = static_cast<unsigned>(mode);
      rc = Expert(kResetSig, plugins[i], {ztTraceArg("itemName", &item), ztTraceArg("mode", &m)}, {},
                  [&] { return d->PerformDeviceReset(item, m); });
    }
    if (declined(rc)) {
      if (!succeeded) result = rc;
      continue;
    }
    // Dependents reported by any non-declining expert are passed on, even from one that does not
    // decide.
    if (deps && dependents) *dependents = 1;
    if (succeeded) continue;
    if (FAILED(rc)) return rc;
    result = rc;
    succeeded = true;
  }
  return result;
}

HRESULT SysFrameworkLocal::BeginFirmwareChange(SysUrl& url, const Names& experts, const Names& items, int stopTasks,
                                               ztSysFirmwareOperation operation, const wchar_t* extension,
                                               unsigned totalLength, IztSysBinaryImage* header, wchar_t** itemUri,
                                               wchar_t** token) {
  // Only operations 0..3 are accepted.
  if (operation < 0 || operation > 3) throw ZT_E_BAD_MODE;
  if (itemUri) *itemUri = nullptr;
  HRESULT result = E_NOTIMPL;
  bool failed = false;
  const std::vector<PluginData*> plugins = ExpertManager::GetAllExpertPlugins(experts);
  std::vector<bool> passOver(plugins.size(), false);
  // True when the answer ends the operation.
  auto take = [&](std::size_t i, HRESULT rc, bool firstPass) {
    // S_OK ends the whole call. When itemUri is wanted, the URI is built for the answering
    // expert's item, and a failure to build it becomes the returned code.
    if (rc == S_OK) {
      result = S_OK;
      if (itemUri) {
        WideString uri;
        result = CztUriManager::CreateItemURI(url, plugins[i]->cache.name, items[i], uri);
        if (SUCCEEDED(result)) *itemUri = QvSysAllocString(uri.c_str());
      }
      return true;
    }
    if (declined(rc)) {
      // A decline replaces result only while it is still E_NOTIMPL. Once ZT_E_NOT_FOUND is seen it
      // stays, and a decline never overrides a failure.
      if (result == E_NOTIMPL) result = rc;
      return false;
    }
    // Any other answer is a failure, and the first one is kept. A failure from the newer interface
    // also keeps that expert out of the second pass.
    if (firstPass) passOver[i] = true;
    if (!failed) {
      result = rc;
      failed = true;
    }
    return false;
  };
  // The first pass uses IztSysExpertFirmware2 with all arguments. The second pass retries every
  // expert that did not fail in the first, using IztSysExpertFirmware, which takes no operation,
  // extension or header.
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    Ref<IztSysExpertFirmware2> f2(Query<IztSysExpertFirmware2>(plugins[i], IID_IztSysExpertFirmware2));
    if (!f2.get()) continue;
    const wchar_t* item = items[i].c_str();
    const HRESULT rc =
        Expert(kBegin2Sig, plugins[i],
               {ztTraceArg("itemName", &item), ztTraceArg("stopTasksAutomatically", &stopTasks),
                ztTraceArg("operationMode", &operation), ztTraceArg("imageFileExtension", &extension),
                ztTraceArg("imageTotalLengthInBytes", &totalLength), PtrArg("imageHeader", &header)},
               {StrArg("*requestTokenID", token)},
               [&] { return f2->BeginFirmwareChange2(item, stopTasks, operation, extension, totalLength, header, token); });
    if (take(i, rc, true)) return result;
  }
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    if (passOver[i]) continue;
    Ref<IztSysExpertFirmware> f(Query<IztSysExpertFirmware>(plugins[i], IID_IztSysExpertFirmware));
    if (!f.get()) continue;
    const wchar_t* item = items[i].c_str();
    const HRESULT rc = Expert(kBeginSig, plugins[i],
                              {ztTraceArg("itemName", &item), ztTraceArg("stopTasksAutomatically", &stopTasks),
                               ztTraceArg("imageLengthInBytes", &totalLength)},
                              {StrArg("*requestTokenID", token)},
                              [&] { return f->BeginFirmwareChange(item, stopTasks, totalLength, token); });
    if (take(i, rc, false)) return result;
  }
  // With no S_OK, the first failure is returned if there was one, else the decline code, else
  // E_NOTIMPL.
  return result;
}

HRESULT SysFrameworkLocal::CheckFirmwareStatus(SysUrl&, const Names& experts, const Names& items,
                                               ztSysFirmwareUpdateStatus* stateOut, int* percentOut,
                                               wchar_t** detailOut) {
  // Answers from all experts are combined. state and percent start at 1 and -1, and details from
  // each answering expert are joined with blank lines.
  ztSysFirmwareUpdateStatus state = 1;
  int percent = -1;
  WideString text;
  HRESULT result = ZT_E_NOT_FOUND;
  const std::vector<PluginData*> plugins = ExpertManager::GetAllExpertPlugins(experts);
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    ztSysFirmwareUpdateStatus s = 1;
    std::int32_t pc = -1;
    CqvBStr detail;
    HRESULT rc = E_NOTIMPL;
    Ref<IztSysExpertFirmware> f(Query<IztSysExpertFirmware>(plugins[i], IID_IztSysExpertFirmware));
    if (f.get()) {
      const wchar_t* item = items[i].c_str();
      rc = Expert(kStatusSig, plugins[i], {ztTraceArg("itemName", &item)},
                  {ztTraceArg("*state", &s), ztTraceArg("*percentComplete", &pc), StrArg("*detailedResult", &detail)},
                  [&] { return f->CheckFirmwareStatus(item, &s, &pc, &detail); });
    }
    if (declined(rc)) {
      // Among declines, only the first one replaces the initial ZT_E_NOT_FOUND.
      if (result == ZT_E_NOT_FOUND) result = rc;
      continue;
    }
    // A success replaces result. A failure replaces it only while result is itself a failure, so a
    // later failure never undoes a success.
    if (SUCCEEDED(rc) || FAILED(result)) result = rc;
    // A kept state of 1 is replaced by any answer. A kept 2 is replaced only by a value other than
    // 1 or 2, and any other value is final. Example: answers 2, 1, 3 give 3 with the third
    // expert's percent.
    if ((state == 2 && s != 1 && s != 2) || state == 1) {
      state = s;
      percent = pc;
    }
    if (detail && *static_cast<wchar_t*>(detail)) {
      if (!text.empty()) text += WideString(L"\n\n");
      text += detail.ToDSCString();
    }
  }
  if (stateOut) *stateOut = state;
  if (percentOut) *percentOut = percent;
  // When detailOut is given, a string is always allocated, even when the text is empty.
  if (detailOut) *detailOut = QvSysAllocString(text.c_str());
  return result;
}
