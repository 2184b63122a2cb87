// Change notifications: the managers that keep clients' callback
// registrations and deliver events to them. The local manager (one per
// process) installs itself with every expert that offers plug-and-play
// notification and turns the experts' item names into item URIs.
#pragma once

#include <list>
#include <vector>

#include "ExpertManager.h"
#include "syscfg/Framework.h"
#include "syscfg/PropertyBag.h"

class SysFramework;

class NotifyManagerBase : public CQVComObjectRootEx<CQVComMultiThreadModelNoCS>,
                          public IztSysFrameworkNotificationHandler {
 public:
  NotifyManagerBase() = default;
  NotifyManagerBase(const NotifyManagerBase&) = delete;
  NotifyManagerBase& operator=(const NotifyManagerBase&) = delete;
  virtual ~NotifyManagerBase();

  QV_BEGIN_COM_MAP(NotifyManagerBase)
  QV_COM_INTERFACE_ENTRY_IID(IID_IztSysFrameworkNotificationHandler, IztSysFrameworkNotificationHandler)
  QV_END_COM_MAP()

  virtual HRESULT InstallNotificationCallback(SysFramework* framework, const wchar_t* uri,
                                              IztSysNotificationHandler* handler, void* context) = 0;
  virtual HRESULT UninstallNotificationCallback(SysFramework* framework) = 0;

  struct ClientNotifyRequest {
    SysFramework* framework;
    IztSysNotificationHandler* handler;  // one reference
    void* context;
    WideString uri;
  };

  // With the instance lock held: true when the list was empty before.
  bool AddClient(SysFramework* framework, IztSysNotificationHandler* handler, void* context, const wchar_t* uri);
  // Calls the interested clients, in registration order, with no lock held.
  HRESULT NotifyInterestedClients(ztSysNotifyEventType kind, IztSysEnumStringList* uris, const WideString& expert);
  static HRESULT IsClientInterestedInExpert(const WideString& expert, const ClientNotifyRequest& client);
  static HRESULT NotifySysapiEvent(IztSysNotificationHandler* handler, void* context, ztSysNotifyEventType kind,
                                   const wchar_t* expert, IztSysEnumStringList* uris);

  static qv::dsc::osdep::CriticalSection s_lock;

 protected:
  // Removes the framework's first record, releasing its handler; false when none.
  bool RemoveClient(SysFramework* framework);

  std::list<ClientNotifyRequest> clients_;
  Lumwick::CqvCS lock_;
};

class NotifyManagerLocal : public NotifyManagerBase {
 public:
  ~NotifyManagerLocal() override;

  // The process's local manager with a reference for the caller.
  static HRESULT Manager(ExpertManager* experts, NotifyManagerBase** out);

  HRESULT NotifyEvent(IztSysExpert* sender, ztSysNotifyEventType kind, IztSysEnumStringList* items) override;
  HRESULT InstallNotificationCallback(SysFramework* framework, const wchar_t* uri,
                                      IztSysNotificationHandler* handler, void* context) override;
  HRESULT UninstallNotificationCallback(SysFramework* framework) override;

  HRESULT InitializeIfNeeded(ExpertManager* experts);
  HRESULT CheckNotificationStatusForURI(const wchar_t* uri);
  HRESULT UninstallNotificationCallbackImpl(SysFramework* framework);

 private:
  struct ExpertNotifyEntry {
    WideString name;
    IztSysExpertPlugPlay* plugPlay;  // one reference, or null
    HRESULT status;
    bool installed;
  };
  std::vector<ExpertNotifyEntry> entries_;
  ExpertManager* experts_ = nullptr;
  AbsTime stamp_;
  bool stampValid_ = false;

  static NotifyManagerLocal* s_singleton;
};
