// Change notifications: the base of the managers that keep clients'
// callback registrations and deliver events to them. A provider hands the
// framework object the manager of a target (the local provider the process's
// local manager, the remote provider one per remote target); the framework
// registers its client with it and removes it again.
#pragma once

#include <list>
#include <vector>

#include "qv/foundation/String.h"
#include "qv/foundation/osdep/CriticalSection.h"
#include "qv/syscfg/Framework.h"
#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/SystemUrl.h"

class RemoteSettings;
using qv::dsc::WideString;

// A client is named by its framework object's settings (one per framework
// object), which remote registrations also read.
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

  // Called by the framework object under its registration lock, on the
  // client's thread; may block on a remote registration. Takes a reference
  // to handler for the registration; the framework later uninstalls it.
  virtual HRESULT InstallNotificationCallback(const RemoteSettings* framework, const wchar_t* uri,
                                              IztSysNotificationHandler* handler, void* context) = 0;
  // Removes the framework's registration and releases its handler; E_FAIL
  // when it has none. Same thread and lock as the install.
  virtual HRESULT UninstallNotificationCallback(const RemoteSettings* framework) = 0;

  struct ClientNotifyRequest {
    const RemoteSettings* framework;
    IztSysNotificationHandler* handler;  // one reference
    void* context;
    WideString uri;
  };

  // With the instance lock held: true when the list was empty before.
  bool AddClient(const RemoteSettings* framework, IztSysNotificationHandler* handler, void* context, const wchar_t* uri);
  // Calls the interested clients, in registration order, with no lock held.
  HRESULT NotifyInterestedClients(ztSysNotifyEventType kind, IztSysEnumStringList* uris, const WideString& expert);
  static HRESULT IsClientInterestedInExpert(const WideString& expert, const ClientNotifyRequest& client);
  static HRESULT NotifySysapiEvent(IztSysNotificationHandler* handler, void* context, ztSysNotifyEventType kind,
                                   const wchar_t* expert, IztSysEnumStringList* uris);

  static qv::dsc::osdep::CriticalSection s_lock;

 protected:
  // Removes the framework's first record, releasing its handler; false when none.
  bool RemoveClient(const RemoteSettings* framework);

  std::list<ClientNotifyRequest> clients_;
  Lumwick::CqvCS lock_;
};
