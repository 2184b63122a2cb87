// One framework operation carried to a remote target: written as a form
// request, sent to the target's web service over HTTP or to its RPC server,
// and its XML result document read back. One object serves one operation:
// construct it for a target, call exactly one operation, destroy it.
#pragma once

#include <list>
#include <string>

#include "qv/foundation/AbsTime.h"
#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"
#include "qv/syscfg/ComTypes.h"
#include "qv/syscfg/Expert.h"
#include "qv/syscfg/Framework.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/Serialize.h"
#include "qv/syscfg/SystemUrl.h"
#include "qv/syscfg/XmlResponse.h"

class CRemotingInfo;
class PropertyBagCollection;
class RemoteSettings;

// The notification registration of one target, kept by its notification
// manager: the RPC context handle (null unless registered over RPC) and the
// web service's context text (empty unless registered over HTTP).
struct SysApiClientContextInfo {
  void* rpcContext = nullptr;  // the RPC runtime's client context handle
  qv::dsc::WideString context;
};

// Holds the form text ahead of the form writer that appends to it.
struct RemoteSysApiCallForm {
  qv::dsc::WideString form_;
};

class RemoteSysApiCall : private RemoteSysApiCallForm, public CztSerializeHelper {
 public:
  using WideString = qv::dsc::WideString;
  using Names = qv::dsc::Vector<WideString>;

  enum FunctionID { kGeneral = 0, kRegisterNotifications = 1, kWaitForNotification = 2, kUnregisterNotifications = 3 };

  // Throws the HRESULT: 0x80040372 for a bad host or expert name,
  // 0x80040373 for the all-zero address, E_FAIL without target state.
  // Expert and item lists may be null.
  RemoteSysApiCall(const Lumwick::CqvSystemUrl& target, const RemoteSettings* framework, bool pooled,
                   SysApiClientContextInfo* context, const Names* experts, const Names* items);
  virtual ~RemoteSysApiCall();
  RemoteSysApiCall(const RemoteSysApiCall&) = delete;
  RemoteSysApiCall& operator=(const RemoteSysApiCall&) = delete;

  HRESULT SearchForItemsAndPropertiesFiltered(ztSysFilterMode mode, IztSysPropertyBag* filter,
                                              PropertyBagCollection* results);
  HRESULT EnumSystemExperts(std::list<IztSysExpertInfo*>& experts);
  HRESULT GetPropertiesOfItem(IztSysPropertyBag** bag);
  HRESULT SearchForItemNames(WideStringList& names);
  HRESULT PerformDeviceReset(ztSysItemResetMode mode, int* dependentsDeleted, wchar_t** detail);
  HRESULT DiagnosticSelfTest(ztSysSelfTestMode mode, wchar_t** detail);
  HRESULT DiagnosticSelfCalibrate(wchar_t** detail);
  HRESULT PopulateOrRefreshProperties(unsigned count, const unsigned* tags, int allowAsync, IztSysPropertyBag** bag);
  HRESULT RenameAlias(const wchar_t* newName, ztSysRenameValidationMode mode, int* conflictExisted, WideString& a,
                      WideString& b);
  HRESULT PersistPropertyChanges(IztSysPropertyBag2* bag, int validateOnly, int secureChange, int* requiresRestart,
                                 wchar_t** detail);
  HRESULT BeginFirmwareChange(int stopTasks, ztSysFirmwareOperation operation, const wchar_t* extension,
                              unsigned imageLength, IztSysBinaryImage* image, WideString& token, wchar_t** detail);
  HRESULT UpdateFirmwareVersion(const wchar_t* token, int overwrite, const wchar_t* version);
  HRESULT UpdateFirmwareImage(const wchar_t* token, int overwrite, const wchar_t* fileName, IztSysBinaryImage* image);
  HRESULT EraseFirmware(const wchar_t* token);
  HRESULT CheckFirmwareStatus(ztSysFirmwareUpdateStatus* state, int* percent, wchar_t** detail);
  HRESULT CreateNewItem(IztSysPropertyBag* bag, int validateOnly, wchar_t** detail, IztSysPropertyBag** result);
  HRESULT DeleteItem(ztSysDeleteValidationMode mode, int* dependentsDeleted, wchar_t** detail);
  HRESULT ExportConfiguration(PropertyBagCollection* results);
  HRESULT ImportConfiguration(IztSysEnumPropertyBag* importBags, IztSysEnumPropertyBag* systemBags,
                              ztSysImportSystemMode mode, unsigned optionCount, const ztSysItemImportOption* options,
                              int validateOnly, int* requiresRestart, std::list<IztSysImportResult*>& results);
  HRESULT Login(const wchar_t* user, const wchar_t* password);
  HRESULT RegisterNotifications();
  HRESULT WaitForNotification(WideStringList& uris, ztSysNotifyEventType* kind);
  HRESULT UnregisterNotifications();

  // 0x80040372 unless a host name or IP address; 0x80040373 for a text
  // inet_addr reads as 0.0.0.0; else S_OK.
  static HRESULT ValidateRemoteURI(const WideString& host);
  // The parsed detailed result as a new system string in out (when given).
  HRESULT GetDetailedResult(HRESULT callResult, wchar_t** out);

  // The restart window's clock: the time now, and a sleep. Tests replace it
  // so that the window passes without waiting; null restores the real one.
  struct Clock {
    qv::dsc::AbsTime (*now)();
    void (*sleepMs)(unsigned ms);
  };
  static void SetClock(const Clock* clock);

 protected:
  // Picks the transport, switches on unreachable targets, retries within
  // the restart window. path null means "server".
  HRESULT CallSysAPIServer(FunctionID id, const char* path, bool* usedWeb, bool forceWeb);
  HRESULT CallWebService(const char* path, bool forceWeb);
  HRESULT CallWebServiceHelper(const char* path, bool reloginAllowed, const std::string& text,
                               void* form);
  HRESULT CallRpcServer(FunctionID id);

  void AddTagsFormContent(unsigned count, const unsigned* tags);
  void AddTagsFormContent(IztSysEnumPropertyTag* tags);

 private:
  CRemotingInfo& target_;
  bool pooled_;
  SysApiClientContextInfo* context_;
  const RemoteSettings* framework_;
  IztSysBinaryImage* attachment_ = nullptr;
  qv::dsc::NarrowString attachmentName_;
  XmlResponseParser parser_{WideString(L"00010000")};
  WideString targetUrl_;
  Lumwick::CqvSystemUrl url_;

  static CRemotingInfo& lookUp(const Lumwick::CqvSystemUrl& target, const RemoteSettings* framework);
  void collectInto(PropertyBagCollection* results);
  // An authenticated call of `function` with one mode field that reports how
  // many other items went with it (reset, delete).
  HRESULT callCountingDependents(const wchar_t* function, const char* modeField, int mode, int* dependentsDeleted,
                                 wchar_t** detail);
  template <class F>
  HRESULT guarded(F f);
};
