// The process's local notification manager: installs itself with every
// expert that offers plug-and-play notification and turns the experts' item
// names into item URIs.
#pragma once

#include <vector>

#include "qv/syscfg/core/ExpertManager.h"
#include "qv/syscfg/core/NotifyManager.h"

class NotifyManagerLocal : public NotifyManagerBase {
 public:
  ~NotifyManagerLocal() override;

  // The process's local manager with a reference for the caller.
  static HRESULT Manager(ExpertManager* experts, NotifyManagerBase** out);

  HRESULT NotifyEvent(IztSysExpert* sender, ztSysNotifyEventType kind, IztSysEnumStringList* items) override;
  HRESULT InstallNotificationCallback(const RemoteSettings* framework, const wchar_t* uri,
                                      IztSysNotificationHandler* handler, void* context) override;
  HRESULT UninstallNotificationCallback(const RemoteSettings* framework) override;

  HRESULT InitializeIfNeeded(ExpertManager* experts);
  HRESULT CheckNotificationStatusForURI(const wchar_t* uri);
  HRESULT UninstallNotificationCallbackImpl(const RemoteSettings* framework);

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
