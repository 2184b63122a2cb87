// Every allocation of a browse, a resolve (with its address queries) and
// the making of a pump resolver failing in turn, against the sandbox's
// avahi-daemon: each failure is reported and every DNS-SD operation the
// engine started is released. This program counts the library's operations
// through stand-ins that pass each call on to the real library.
#include <dlfcn.h>
#include <dns_sd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <qv/daemons/lxi/nde.h>
#include <qv/testing/fixtures/lxi/lxi_env.h>

// Allocation failure on demand: the n-th operator new of the armed thread
// throws. Only the test's thread is armed; the engine's data threads and the
// library's own threads allocate as usual.
namespace {
thread_local long t_failIn = -1;
}

void *operator new(std::size_t n) {
  if (t_failIn >= 0 && t_failIn-- == 0) throw std::bad_alloc();
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The sanitizer's own nothrow form would not fail, and its memory must not
// reach the free below.
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Operations started and not yet released; counting allocates nothing.
std::atomic<int> g_live{0};

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

DNSServiceErrorType counted(DNSServiceErrorType e) {
  if (e == kDNSServiceErr_NoError) ++g_live;
  return e;
}

}  // namespace

extern "C" {

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef *ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                               const char *type, const char *domain, DNSServiceBrowseReply callback,
                                               void *context) {
  return counted(real<decltype(&DNSServiceBrowse)>("DNSServiceBrowse")(ref, flags, interfaceIndex, type, domain,
                                                                       callback, context));
}

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef *ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                const char *name, const char *type, const char *domain,
                                                DNSServiceResolveReply callback, void *context) {
  return counted(real<decltype(&DNSServiceResolve)>("DNSServiceResolve")(ref, flags, interfaceIndex, name, type, domain,
                                                                         callback, context));
}

DNSServiceErrorType DNSSD_API DNSServiceQueryRecord(DNSServiceRef *ref, DNSServiceFlags flags, uint32_t interfaceIndex,
                                                    const char *fullname, uint16_t rrtype, uint16_t rrclass,
                                                    DNSServiceQueryRecordReply callback, void *context) {
  return counted(real<decltype(&DNSServiceQueryRecord)>("DNSServiceQueryRecord")(ref, flags, interfaceIndex, fullname,
                                                                                 rrtype, rrclass, callback, context));
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef ref) {
  --g_live;
  real<decltype(&DNSServiceRefDeallocate)>("DNSServiceRefDeallocate")(ref);
}

}  // extern "C"

namespace {

using lxitest::Announcement;
using lxitest::waitFor;

void resolved(const nde::ResolveMap &, const char *, void *) {}

TEST(OutOfMemory, EveryFailureReleasesTheOperations) {
  Announcement a("Memory Meter", "memory-meter", "127.0.0.40");
  nde::mDNSServiceInstance meter;
  ASSERT_TRUE(waitFor([&] {
    nde::InstanceSet set;
    nde::nde_browse("_lxi._tcp", "local", set, 1);
    for (const auto &i : set)
      if (i.name == "Memory Meter") meter = i;
    return !meter.name.empty();
  }));
  // Once without failures: the adapter table is read, the host's address
  // known to the daemon.
  nde::ResolveMap warm;
  ASSERT_EQ(nde::nde_resolve(meter, warm, 5), nde::kOk);
  ASSERT_EQ(warm["IPAddr"], L"127.0.0.40");
  ASSERT_EQ(g_live, 0);

  const std::vector<std::string> names{"Memory Meter", "Nobody Here"};
  nde::ndeResolverStorage *made = nullptr;  // destroyed after each try, even a failed one
  struct Case {
    const char *what;
    std::function<int()> op;
  } cases[] = {
      {"browse",
       [] {
         nde::InstanceSet set;
         return nde::nde_browse("_nobody._tcp", "local", set, 1);
       }},
      {"resolve with address queries",
       [&] {
         nde::ResolveMap m;
         return nde::nde_resolve(meter, m, 5);
       }},
      {"pump resolver made",
       [&] { return nde::nde_build_resolver(names, "_lxi._tcp", "local", resolved, nullptr, &made); }},
  };
  for (const Case &c : cases) {
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 10000) << c.what;
      t_failIn = n;
      const int r = c.op();
      const bool failed = t_failIn < 0;
      t_failIn = -1;
      if (made) nde::nde_destroy_resolver(made);
      made = nullptr;
      EXPECT_EQ(g_live, 0) << c.what << ": allocation " << n << " failing leaves an operation";
      g_live = 0;
      if (!failed) {
        EXPECT_EQ(r, nde::kOk) << c.what;
        break;
      }
      // A failure inside a DNS-SD reply may only lose that reply.
      EXPECT_TRUE(r == nde::kNoMemory || r == nde::kOk) << c.what << ": allocation " << n << " gives " << r;
    }
  }
}

}  // namespace
