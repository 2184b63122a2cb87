// Notifications from remote targets.
#pragma once

#include <map>

#include "qv/syscfg/SystemUrl.h"
#include "qv/syscfg/core/NotifyManager.h"

struct SysApiClientContextInfo;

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
  HRESULT InstallNotificationCallback(const RemoteSettings* framework, const wchar_t* uri,
                                      IztSysNotificationHandler* handler, void* context) override;
  HRESULT UninstallNotificationCallback(const RemoteSettings* framework) override;

  // Ends the target's registration (framework may be null) and the worker.
  HRESULT CleanupBindingAndWorker(const RemoteSettings* framework);

  class WorkerThread;

 private:
  // With the instance lock held. Register starts the worker, or removes the
  // framework's client again and returns the failure.
  HRESULT Register(const RemoteSettings* framework);
  HRESULT DropBinding(const RemoteSettings* framework);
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
