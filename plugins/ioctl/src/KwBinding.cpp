// Binding of the environment's run-time functions.
#include "KwBinding.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "qv/platform/cfhost/hostbundle.h"

namespace ioctl {

namespace {

// Identifiers the environment gives its bundles.
constexpr const char *kBrokerBundleId = "com.corvane.questra.broker";
// Together with kQuestraBundleId, these are the two identifiers the fallback search accepts: the
// development environment's bundle and a run-time bundle.
constexpr const char *kQuestraBundleId = "com.corvane.questra";
constexpr const char *kRunTimeBundleId = "com.corvane.questra.rte";

// The bundle that functions are bound from. It is found once and then kept for every later
// binding.
qvcfBundleRef gKWRTBundle = nullptr;

// Slot numbers into gFunctions. kFunctionCount sizes the table and must stay last.
enum {
  kDSNewHandle, kDSNewHClr, kDSSetHandleSize, kDSDisposeHandle, kGetStringAttr, kSetStringAttr,
  kGetUI32Attr, kSetUI32Attr, kTargetURL, kGetOpenSessions, kFunctionCount
};
// Each entry pairs an exported name with its pointer, which is filled on the first successful
// binding.
KwFunction gFunctions[kFunctionCount] = {
    {nullptr, "DSNewHandle"},
    {nullptr, "DSNewHClr"},
    {nullptr, "DSSetHandleSize"},
    {nullptr, "DSDisposeHandle"},
    {nullptr, "KwVariantPStrGetStringAttr"},
    {nullptr, "KwVariantPStrSetStringAttr"},
    {nullptr, "KwVariantPStrGetUI32Attr"},
    {nullptr, "KwVariantPStrSetUI32Attr"},
    {nullptr, "TargetURL"},
    {nullptr, "GetIOControlOpenSessions"},
};

// snprintf cuts messages longer than the buffer.
void alert(const char *reason, const char *function) {
  char message[256];
  snprintf(message, sizeof message, "%s; function= \"%s\"", reason, function);
  qvcfUserNotificationDisplayAlert(0, qvcfAlertStopLevel, "Library Calling a Questra Function", message);
}

qvcfBundleRef lookupQuestraRunTimeBundle(const char *function) {
  // The broker bundle's exported lookup function is asked first. The scan of all bundles runs only
  // when the broker, its function or its answer is missing.
  if (qvcfBundleRef broker = qvcfBundleGetBundleWithIdentifier(kBrokerBundleId)) {
    using GetBundle = qvcfBundleRef (*)();
    if (auto get = reinterpret_cast<GetBundle>(qvcfBundleGetFunctionPointerForName(broker, "GetQuestraBundle")))
      if (qvcfBundleRef b = get()) return b;
  }
  // The first call, with no buffer, returns the count. The second fills the vector, and the resize
  // keeps only the entries it reported.
  std::vector<qvcfBundleRef> all(qvcfBundleGetAllBundles(nullptr, 0));
  all.resize(qvcfBundleGetAllBundles(all.data(), all.size()));
  qvcfBundleRef runTime = nullptr;
  for (qvcfBundleRef b : all) {
    const char *id = qvcfBundleGetIdentifier(b);
    if (!id) continue;
    // The development environment's bundle wins at once. The first run-time bundle is remembered
    // and returned only if no development bundle turns up in the rest of the list.
    if (strcmp(id, kQuestraBundleId) == 0) {
      LogFPrintf("LookupQuestraRunTimeBundle: Fallback found the development environment's bundle 0x%08x for "
                 "function \"%s\"\n  bundle = ",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(b)), function);
      qvcfShowBundle(b);
      return b;
    }
    if (!runTime && strcmp(id, kRunTimeBundleId) == 0) {
      runTime = b;
      LogFPrintf("LookupQuestraRunTimeBundle: Fallback found a runtime bundle 0x%08x for function \"%s\"\n  bundle = ",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(b)), function);
      qvcfShowBundle(b);
    }
  }
  return runTime;
}

// Calls the bound function; an unbound one answers 0 (null).
template <class R, class... A>
R call(int slot, A... args) {
  // A reference, so the pointer that ExtCodeLoadKWFunction stores serves every later call.
  KwFunction &e = gFunctions[slot];
  void *fn = e.fn ? e.fn : ExtCodeLoadKWFunction(&e);
  // An unbound function yields a value-initialised R: 0 for integers, null for handles.
  if (!fn) return R{};
  return reinterpret_cast<R (*)(A...)>(fn)(args...);
}

}  // namespace

void *ExtCodeLoadKWFunction(KwFunction *entry) {
  // The lookup runs only while no bundle is known, so a failed search is retried, and alerted
  // again, on the next unbound call.
  if (!gKWRTBundle) gKWRTBundle = lookupQuestraRunTimeBundle(entry->name);
  if (!gKWRTBundle) {
    alert("Couldn't find Questra bundle", entry->name);
    return nullptr;
  }
  void *fn = qvcfBundleGetFunctionPointerForName(gKWRTBundle, entry->name);
  if (!fn) {
    alert("Had Questra bundle but failed to find function", entry->name);
    return nullptr;
  }
  // Stored only on success, so a name that failed to bind is looked up again on each call.
  entry->fn = fn;
  return fn;
}

void LogFPrintf(const char *format, ...) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  // Folds the nanoseconds into the seconds field, so the stamp shows milliseconds.
  double seconds = local.tm_sec + now.tv_nsec / 1e9 + 0.0005;
  fprintf(stderr, "%04d-%02d-%02d %02d:%02d:%06.3f - pid=%d: ", local.tm_year + 1900, local.tm_mon + 1,
          local.tm_mday, local.tm_hour, local.tm_min, seconds, static_cast<int>(getpid()));
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

// Each wrapper passes its arguments unchanged to the function bound in its slot.
UHandle DSNewHandle(size_t size) { return call<UHandle>(kDSNewHandle, size); }
UHandle DSNewHClr(size_t size) { return call<UHandle>(kDSNewHClr, size); }
int32_t DSSetHandleSize(UHandle h, size_t size) { return call<int32_t>(kDSSetHandleSize, h, size); }
int32_t DSDisposeHandle(UHandle h) { return call<int32_t>(kDSDisposeHandle, h); }
int32_t KwVariantPStrGetStringAttr(void *c, const unsigned char *name, LStrHandle *value) {
  return call<int32_t>(kGetStringAttr, c, name, value);
}
int32_t KwVariantPStrSetStringAttr(void *c, const unsigned char *name, LStrHandle value) {
  return call<int32_t>(kSetStringAttr, c, name, value);
}
int32_t KwVariantPStrGetUI32Attr(void *c, const unsigned char *name, uint32_t *value) {
  return call<int32_t>(kGetUI32Attr, c, name, value);
}
int32_t KwVariantPStrSetUI32Attr(void *c, const unsigned char *name, uint32_t value) {
  return call<int32_t>(kSetUI32Attr, c, name, value);
}
int32_t TargetURL(uint32_t appRef, LStrHandle *url) { return call<int32_t>(kTargetURL, appRef, url); }
int32_t GetIOControlOpenSessions(uint32_t appRef, const unsigned char *kind, int32_t zero, int32_t reason,
                                 UHandle *list) {
  return call<int32_t>(kGetOpenSessions, appRef, kind, zero, reason, list);
}

}  // namespace ioctl
