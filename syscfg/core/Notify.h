// Change notifications: the managers that keep clients' callback
// registrations and deliver events to them. The local manager (one per
// process) installs itself with every expert that offers plug-and-play
// notification and turns the experts' item names into item URIs.
#pragma once

#include <list>
#include <map>
#include <vector>

#include "ExpertManager.h"
#include "syscfg/Framework.h"
#include "syscfg/PropertyBag.h"
#include "syscfg/SystemUrl.h"

class SysFramework;
struct SysApiClientContextInfo;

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

// One per remote target with registered clients: registers with the target
// and runs a worker thread that long-polls it for events. When a poll fails
// every client hears kind 4 with the target's URL; the next install
// registers again.
class NotifyManagerRemote : public NotifyManagerBase {
 public:
  NotifyManagerRemote();
  ~NotifyManagerRemote() override;

  // The target's manager with a reference for the caller, created and
  // registered when there is none.
  static HRESULT Manager(const Lumwick::CqvSystemUrl& target, NotifyManagerBase** out);

  HRESULT NotifyEvent(IztSysExpert*, ztSysNotifyEventType, IztSysEnumStringList*) override { return E_NOTIMPL; }
  HRESULT InstallNotificationCallback(SysFramework* framework, const wchar_t* uri,
                                      IztSysNotificationHandler* handler, void* context) override;
  HRESULT UninstallNotificationCallback(SysFramework* framework) override;

  // Ends the target's registration (framework may be null) and the worker.
  HRESULT CleanupBindingAndWorker(SysFramework* framework);

  class WorkerThread;

 private:
  // With the instance lock held. Register starts the worker, or removes the
  // framework's client again and returns the failure.
  HRESULT Register(SysFramework* framework);
  HRESULT DropBinding(SysFramework* framework);
  WorkerThread* DetachWorker();
  void EraseOwnTarget();
  // Joins a detached worker with no lock held; a worker never joins itself.
  static void FinishWorker(WorkerThread* worker);
  static void ReapOrphans();

  bool registered_ = false;
  WorkerThread* worker_ = nullptr;
  SysApiClientContextInfo* registration_;  // owned
  Lumwick::CqvSystemUrl target_;

  static std::map<Lumwick::CqvSystemUrl, NotifyManagerRemote*> s_targets;
};
