// The notification manager of a remote target: one registration at the
// target per manager and one worker thread that long-polls it.
//
// Joins: a worker is always joined with no lock held (its last dispatch
// takes the instance lock, and client handlers may take any framework lock),
// and never by itself: a manager destroyed on its own worker (a handler
// released the last framework) leaves the worker to finish and be reaped
// later.
#include <memory>
#include <new>
#include <vector>

#include "NotifyManagerRemote.h"
#include "RemoteManager.h"
#include "RemoteSysApiCall.h"
#include "qv/foundation/osdep/Thread.h"
#include "qv/syscfg/ImportResult.h"
#include "qv/syscfg/UriManager.h"

using qv::dsc::osdep::CriticalSection;
using qv::dsc::osdep::CriticalSectionLock;

std::map<Lumwick::CqvSystemUrl, NotifyManagerRemote*> NotifyManagerRemote::s_targets;

namespace {

struct CsHold {
  Lumwick::CqvCS& cs;
  explicit CsHold(Lumwick::CqvCS& c) : cs(c) { cs.Lock(); }
  ~CsHold() { cs.Unlock(); }
};

// Workers whose manager was destroyed on the worker itself: joined and
// deleted by the next thread that reaps them.
CriticalSection s_orphanLock;
std::vector<NotifyManagerRemote::WorkerThread*>& orphans() {
  static auto* list = new std::vector<NotifyManagerRemote::WorkerThread*>;
  return *list;
}

bool hasBinding(const SysApiClientContextInfo& c) { return c.rpcContext != nullptr || !c.context.empty(); }

}  // namespace

class NotifyManagerRemote::WorkerThread : public qv::dsc::osdep::Thread {
 public:
  explicit WorkerThread(NotifyManagerRemote* m) : manager_(m) {}
  ~WorkerThread() override { waitForThreadToTerminate(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  int proc() override;

  // Both guarded by the manager's instance lock. Once detached the worker
  // delivers nothing more and leaves the manager's state alone.
  NotifyManagerRemote* manager_;
  bool detached_ = false;

 private:
  // One poll and its dispatch; false ends the loop.
  bool pollOnce(const Lumwick::CqvSystemUrl& target);
};

bool NotifyManagerRemote::WorkerThread::pollOnce(const Lumwick::CqvSystemUrl& target) {
  NotifyManagerRemote* m = manager_;
  // The worker polls with its own copy of the context: an uninstall may
  // clear the manager's meanwhile.
  SysApiClientContextInfo context;
  {
    CsHold hold(m->lock_);
    if (detached_) return false;
    context = *m->registration_;
  }
  auto list = std::make_unique<WideStringList>();
  ztSysNotifyEventType kind = ztSysNotifyEventType(0);
  HRESULT hr = QvCatchAll([&] {
    RemoteSysApiCall call(target, nullptr, false, &context, nullptr, nullptr);
    return call.WaitForNotification(*list, &kind);
  });
  if (FAILED(hr) || kind == 0 || list->empty()) return SUCCEEDED(hr);
  Lumwick::CqvSystemUrl url;
  CztUriManager::Names experts;
  if (FAILED(CztUriManager::ParseURI(list->front(), url, experts, nullptr, true))) return false;
  const WideString expert = experts.empty() ? WideString() : experts[0];
  IztSysEnumStringList* e = nullptr;
  if (FAILED(CreateStringListEnumerator(list.release(), &e))) return false;  // takes the list over
  {
    CsHold hold(m->lock_);
    if (detached_) {
      e->Release();
      return false;
    }
  }
  m->NotifyInterestedClients(kind, e, expert);
  e->Release();
  // A handler may have destroyed the manager on this thread.
  return manager_ != nullptr;
}

int NotifyManagerRemote::WorkerThread::proc() {
  const Lumwick::CqvSystemUrl target = manager_->target_;
  try {
    while (pollOnce(target)) {
    }
  } catch (...) {
  }
  NotifyManagerRemote* m = manager_;
  if (!m) return 0;
  try {
    {
      // Cleared before the dispatch, so a handler's install registers again.
      CsHold hold(m->lock_);
      if (detached_) return 0;
      m->registered_ = false;
    }
    auto list = std::make_unique<WideStringList>(WideStringList{target.GetNormalized()});
    IztSysEnumStringList* e = nullptr;
    if (SUCCEEDED(CreateStringListEnumerator(list.release(), &e))) {
      m->NotifyInterestedClients(ztSysNotifyEventType(4), e, WideString());
      e->Release();
    }
  } catch (...) {
  }
  return 0;
}

NotifyManagerRemote::NotifyManagerRemote() : registration_(new SysApiClientContextInfo()) {}

NotifyManagerRemote::~NotifyManagerRemote() {
  {
    CriticalSectionLock hold(s_lock);
    EraseOwnTarget();
  }
  CleanupBindingAndWorker(nullptr);
  ReapOrphans();
  delete registration_;
}

HRESULT NotifyManagerRemote::Manager(const Lumwick::CqvSystemUrl& target, NotifyManagerBase** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CriticalSectionLock hold(s_lock);
  try {
    auto it = s_targets.find(target);
    if (it != s_targets.end()) {
      it->second->AddRef();
      *out = it->second;
      return S_OK;
    }
    CQVComObject<NotifyManagerRemote>* m = nullptr;
    HRESULT hr = CQVComObject<NotifyManagerRemote>::CreateInstance(&m);
    if (FAILED(hr)) return hr;
    m->AddRef();
    try {
      m->target_ = target;
      s_targets[target] = m;
    } catch (...) {
      m->Release();
      throw;
    }
    *out = m;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

void NotifyManagerRemote::EraseOwnTarget() {
  auto it = s_targets.find(target_);
  if (it != s_targets.end() && it->second == this) s_targets.erase(it);
}

HRESULT NotifyManagerRemote::DropBinding(const RemoteSettings* framework) {
  if (!hasBinding(*registration_)) return S_FALSE;
  const HRESULT hr = QvCatchAll([&] {
    RemoteSysApiCall call(target_, framework, true, registration_, nullptr, nullptr);
    return call.UnregisterNotifications();
  });
  // Cleared also when the call could not be made.
  *registration_ = SysApiClientContextInfo();
  return hr;
}

NotifyManagerRemote::WorkerThread* NotifyManagerRemote::DetachWorker() {
  WorkerThread* w = worker_;
  worker_ = nullptr;
  if (w) w->detached_ = true;
  return w;
}

void NotifyManagerRemote::FinishWorker(WorkerThread* worker) {
  if (!worker) return;
  if (worker->isCurrentThread()) {
    // Detached from a handler on the worker itself (its manager may be
    // going): the worker returns after the dispatch without touching the
    // manager again, and a later reap joins it.
    worker->manager_ = nullptr;
    CriticalSectionLock hold(s_orphanLock);
    try {
      orphans().push_back(worker);
    } catch (...) {
      // Left running; its object is lost rather than freed under it.
    }
    return;
  }
  delete worker;  // joins
  ReapOrphans();
}

void NotifyManagerRemote::ReapOrphans() {
  std::vector<WorkerThread*> done;
  {
    CriticalSectionLock hold(s_orphanLock);
    auto& list = orphans();
    for (auto it = list.begin(); it != list.end();)
      if ((*it)->isCurrentThread()) {
        ++it;
      } else {
        done.push_back(*it);
        it = list.erase(it);
      }
  }
  for (WorkerThread* w : done) delete w;
}

HRESULT NotifyManagerRemote::CleanupBindingAndWorker(const RemoteSettings* framework) {
  WorkerThread* old = nullptr;
  HRESULT hr;
  {
    CsHold hold(lock_);
    hr = DropBinding(framework);
    old = DetachWorker();
    registered_ = false;
  }
  FinishWorker(old);
  return hr;
}

HRESULT NotifyManagerRemote::Register(const RemoteSettings* framework) {
  HRESULT hr = QvCatchAll([&] {
    RemoteSysApiCall call(target_, framework, false, registration_, nullptr, nullptr);
    const HRESULT r = call.RegisterNotifications();
    if (FAILED(r)) return r;
    registered_ = true;
    worker_ = new WorkerThread(this);
    worker_->start("NotifyManagerRemote");
    return r;
  });
  if (FAILED(hr)) {
    RemoveClient(framework);
    DropBinding(framework);
    delete DetachWorker();  // never started
    registered_ = false;
  }
  return hr;
}

HRESULT NotifyManagerRemote::InstallNotificationCallback(const RemoteSettings* framework, const wchar_t* uri,
                                                         IztSysNotificationHandler* handler, void* context) {
  if (!handler) return E_POINTER;
  ReapOrphans();
  const HRESULT hr = QvCatchAll([&] {
    // Every client's framework counts as a user of the target's remote
    // state, which then outlives the worker's polls (they name no framework).
    RemoteManager::GetRemotingInfo(target_, framework);
    {
      CsHold hold(lock_);
      const bool first = AddClient(framework, handler, context, uri);
      if (!first && registered_) return S_OK;
    }
    // An old registration ends first. Its worker is joined outside the lock
    // (its last dispatch needs it); then the state is looked at again, since
    // another install may have registered meanwhile.
    for (;;) {
      WorkerThread* old = nullptr;
      {
        CsHold hold(lock_);
        if (registered_) return S_OK;
        if (!worker_) return Register(framework);
        DropBinding(framework);
        old = DetachWorker();
      }
      FinishWorker(old);
    }
  });
  if (FAILED(hr)) {
    // A manager without clients leaves the registry before its last
    // reference goes, so a lookup never hands out a dying manager.
    CriticalSectionLock outer(s_lock);
    CsHold hold(lock_);
    if (clients_.empty()) EraseOwnTarget();
  }
  return hr;
}

HRESULT NotifyManagerRemote::UninstallNotificationCallback(const RemoteSettings* framework) {
  CriticalSectionLock outer(s_lock);
  CsHold hold(lock_);
  if (worker_ && worker_->isCurrentThread()) return E_FAIL;
  if (!RemoveClient(framework)) return E_FAIL;
  if (!clients_.empty()) return S_OK;
  const HRESULT hr = DropBinding(framework);
  // The worker ends when its next poll fails; it tells nobody.
  if (worker_) worker_->detached_ = true;
  registered_ = false;
  EraseOwnTarget();
  return hr;
}
