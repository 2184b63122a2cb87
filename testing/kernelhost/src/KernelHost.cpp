// In-process kernel host for tests.
#include "kernelhost/KernelHost.h"

#include <dlfcn.h>

#include <chrono>
#include <utility>

namespace kernelhost {

namespace {
// The host that rowHook forwards to: the last one constructed, cleared when that one is destroyed.
KernelHost *sCurrent = nullptr;
using Hook = int32_t (*)(uint32_t, const char *, bool);
}  // namespace

// A plain function, because the module takes a bare pointer with no context; with no host alive
// every row runs as usual (status 0).
int32_t rowHook(uint32_t event, const char *module, bool init) {
  return sCurrent ? sCurrent->onRow(event, module, init) : 0;
}

KernelHost::KernelHost(const Options &options) : options_(options) {
  kpi::HostOptions o;
  o.versionMajor = options.versionMajor;
  o.cpuCount = options.cpuCount;
  o.bootArgs = options.bootArgs;
  o.logPath = options.logPath;
  kpi::hostConfigure(o);
  // The sink captures this; the destructor detaches it before the object goes away.
  kpi::hostSetLogSink([this](const std::string &line) {
    std::lock_guard<std::mutex> g(mutex_);
    log_.push_back(line);
  });
  sCurrent = this;
}

// The unload comes before the sink is detached, so log lines written during unload still reach
// log_; the calendar and a 1/1 timebase are then reset for the next host. A failed unload leaves
// module_ set.
KernelHost::~KernelHost() {
  if (module_) unload();
  kpi::hostSetLogSink(nullptr);
  kpi::hostResetCalendar();
  kpi::hostSetTimebase(1, 1);
  if (sCurrent == this) sCurrent = nullptr;
}

void KernelHost::hookInitRows(void *dlHandle) {
  // A module without initClnSetTestHook loads with no hook, so its rows are neither recorded nor
  // faulted.
  if (auto set = reinterpret_cast<void (*)(Hook)>(dlsym(dlHandle, "initClnSetTestHook"))) set(rowHook);
}

IOReturn KernelHost::load(const std::string &path) {
  kpi::LoadOptions o;
  o.global = true;
  // A captureless lambda can convert to the option's function type, so the host reaches it through
  // preInitContext.
  o.preInit = [](void *h, void *self) { static_cast<KernelHost *>(self)->hookInitRows(h); };
  o.preInitContext = this;
  return kpi::kextLoad(path.c_str(), o, &module_);
}

IOReturn KernelHost::unload() {
  if (!module_) return kIOReturnSuccess;
  IOReturn r = kpi::kextUnload(module_);
  // On failure module_ stays, so loaded() remains true and the destructor tries again.
  if (r == kIOReturnSuccess) module_ = nullptr;
  return r;
}

void *KernelHost::symbol(const char *name) const { return module_ ? kpi::kextSymbol(module_, name) : nullptr; }

IOService *KernelHost::service(const char *className) const {
  OSDictionary *match = IOService::serviceMatching(className);
  IOService *s = IOService::copyMatchingService(match);
  match->release();
  // The pointer stays usable only while the registry holds the service.
  if (s) s->release();  // the registry keeps it
  return s;
}

std::vector<std::string> KernelHost::log() const {
  std::lock_guard<std::mutex> g(mutex_);
  return log_;
}

std::vector<std::string> KernelHost::takeLog() {
  std::lock_guard<std::mutex> g(mutex_);
  // Copy and clear happen under one lock, so no line is lost or returned twice.
  return std::exchange(log_, {});
}

// Counts lines, not occurrences: a line containing the text twice counts once.
int KernelHost::countLog(const std::string &text) const {
  std::lock_guard<std::mutex> g(mutex_);
  int n = 0;
  for (const std::string &l : log_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

std::vector<std::string> KernelHost::rows() const {
  std::lock_guard<std::mutex> g(mutex_);
  return rows_;
}

void KernelHost::clearRows() {
  std::lock_guard<std::mutex> g(mutex_);
  rows_.clear();
}

// Faults are never removed; onRow takes the first match, so a later fault for the same row does
// not replace an earlier one.
void KernelHost::failRow(int event, const std::string &module, int32_t status, bool init) {
  std::lock_guard<std::mutex> g(mutex_);
  faults_.push_back({event, module, status, init});
}

int32_t KernelHost::onRow(uint32_t event, const char *module, bool init) {
  std::lock_guard<std::mutex> g(mutex_);
  // The row is recorded before faults are looked up, so faulted rows still show in rows().
  // Example: failRow(2, "m", -5) makes init of event 2 for "m" answer -5 while its cleanup answers
  // 0.
  rows_.push_back(std::string(init ? "init " : "cleanup ") + std::to_string(event) + " " + module);
  for (const Fault &f : faults_)
    if (f.event == int(event) && f.module == module && f.init == init) return f.status;
  return 0;
}

// ------------------------------------------------------------------ tasks

SimTask::SimTask(int pid) : task_(kpi::hostTaskCreate(pid)), thread_([this] { worker(); }) {}

// close posts to the worker, so it must run before the worker is stopped and joined; the task is
// released last.
SimTask::~SimTask() {
  if (client_) close();
  {
    std::lock_guard<std::mutex> g(jobMutex_);
    stop_ = true;
  }
  jobCv_.notify_all();
  thread_.join();
  kpi::hostTaskRelease(task_);
}

// The task is current on this thread for its whole life. The worker exits only with stop_ set and
// no job pending.
void SimTask::worker() {
  kpi::hostSetCurrentTask(task_);
  std::unique_lock<std::mutex> g(jobMutex_);
  for (;;) {
    jobCv_.wait(g, [this] { return stop_ || job_; });
    if (!job_) return;
    // The lock is dropped while the job runs so that the destructor and other posters can take it
    // and wait.
    g.unlock();
    (*job_)();
    g.lock();
    // Clearing the slot wakes both the poster waiting for its job to end and any poster waiting
    // for the free slot.
    job_ = nullptr;
    jobCv_.notify_all();
  }
}

// One job at a time: waits for the slot, publishes a pointer to the caller's function and returns
// only after the worker clears it, which keeps that pointer valid. Must not be called from the
// worker thread, which would wait on itself.
void SimTask::post(const std::function<void()> &job) {
  std::unique_lock<std::mutex> g(jobMutex_);
  jobCv_.wait(g, [this] { return job_ == nullptr; });
  job_ = &job;
  jobCv_.notify_all();
  jobCv_.wait(g, [this, &job] { return job_ != &job; });
}

bool SimTask::open(IOService *provider) {
  if (!provider || client_) return false;
  // The client object is made on the caller's thread; only provider->open runs on the task thread.
  // On success the provider is retained until close.
  auto *client = new IOService;
  client->init(nullptr);
  if (!run([&] { return provider->open(client); })) {
    client->release();
    return false;
  }
  provider_ = provider;
  provider_->retain();
  client_ = client;
  return true;
}

void SimTask::close() {
  if (!client_) return;
  run([this] { provider_->close(client_); });
  client_->release();
  client_ = nullptr;
  provider_->release();
  provider_ = nullptr;
}

void SimTask::die() {
  // Blocked waits are ended first, so a job of this task stuck in a wait can finish and free the
  // slot that close posts to.
  kpi::hostTaskAbortWaits(task_);
  close();
}

std::thread SimTask::spawn(std::function<void()> f) {
  // The thread takes a copy of the handle, not this object, so the task must outlive it; the
  // caller joins it.
  task_t t = task_;
  return std::thread([t, f] {
    kpi::hostSetCurrentTask(t);
    f();
    kpi::hostSetCurrentTask(nullptr);
  });
}

bool waitUntil(const std::function<bool()> &cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Yields rather than sleeping, so the wait spins until cond holds or ten seconds pass.
    std::this_thread::yield();
  }
  return true;
}

}  // namespace kernelhost
