// The expert manager against the scripted fake expert plug-in. Every
// scenario runs in a child process: descriptors are scanned once per process.
#include "fakeexperts.h"
#include "qv/syscfg/core/ExpertManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace fakeexperts;

namespace {

// Builds an ExpertNames list from wide literals, for the name filters passed to the manager.
ExpertNames names(std::initializer_list<const wchar_t*> list) {
  ExpertNames v;
  for (const wchar_t* n : list) v.push_back(WideString(n));
  return v;
}

// Every test starts from empty descriptor, cache and script folders, with scripts for the fake
// factories createFakeA and createFakeB whose lines set what each fake reports.
class ExpertManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    freshFolders();
    write(kScripts / "createFakeA.script", "name A\nexpert2\nitem x\n");
    write(kScripts / "createFakeB.script", "name B\nitem x\n");
  }
  // One descriptor: sections a and b, then a section named broken that has an ExpertFactory but no
  // Path, then section c.
  void twoExperts() {
    write(kDescriptors / "fakes.ini", section("a", "createFakeA") + section("b", "createFakeB") +
                                          "[broken]\nExpertFactory = createFakeC\n" + section("c", "createFakeC"));
  }
};

}  // namespace

// With no descriptor at all, the manager refuses to start and leaves the output null.
TEST_F(ExpertManagerTest, NoDescriptorMeansNoExpert) {
  inChild([] {
    ExpertManager* m = nullptr;
    EXPECT_EQ(ExpertManager::SingletonManager(&m, ztSysFilterMode_MatchAny, ExpertNames()), (HRESULT)0x80040374u);
    EXPECT_EQ(m, nullptr);
  });
}

// A child process loads the described experts; the checks after inChild read what that child left
// on disk, namely the fakes' journals and the cache files.
TEST_F(ExpertManagerTest, LoadsDescribedExpertsAddsStubAndWritesCaches) {
  twoExperts();
  inChild([] {
    ExpertManager* m = nullptr;
    ASSERT_EQ(ExpertManager::SingletonManager(&m, ztSysFilterMode_MatchAny, ExpertNames()), S_OK);
    std::vector<std::wstring> seen;
    for (PluginData* p : ExpertManager::GetAllExperts())
      seen.emplace_back(p->cache.name.c_str());
    // The section without "Path" ends its file: C is never described.
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"A", L"B", L"qvsyscfg"}));
    // Lookup by names: b and qvsyscfg give two plug-ins, the second being the built-in entry with
    // its fixed display name and version.
    auto all = ExpertManager::GetAllExpertPlugins(names({L"b", L"qvsyscfg"}));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(std::wstring(all[1]->displayName.c_str()), L"QV System Configuration");
    EXPECT_EQ(std::wstring(all[1]->version.c_str()), L"20.0");
    std::int32_t load = -1, init = -1;
    // The built-in entry is found by an upper-case name, so the lookup ignores case; it reports a
    // load count of 0.
    EXPECT_EQ(ExpertManager::qvsysGetExpertStatistics(WideString(L"QVSYSCFG"), &load, &init), S_OK);
    EXPECT_EQ(load, 0);
    EXPECT_EQ(ExpertManager::qvsysGetExpertStatistics(WideString(L"nobody"), &load, &init), (HRESULT)0x80040374u);
    // A name containing a space is rejected by throwing an HRESULT, not by a return code.
    EXPECT_THROW(ExpertManager::GetAnyExpertPlugins(names({L"a b"})), HRESULT);
    m->Release();
  });
  // A's script has the expert2 line, and its journal shows SetPreferredLocale between the name
  // queries and Finalize.
  EXPECT_EQ(journal("createFakeA"),
            "Factory\nInitialize\nGetProductID\nGetProductDisplayName\nGetProgrammaticName\nGetProductVersion\n"
            "SetPreferredLocale 1033\nFinalize\n");
  EXPECT_EQ(journal("createFakeB").find("SetPreferredLocale"), std::string::npos);  // no second interface
  // C's section follows the one without Path, so its factory is never called and its journal stays
  // empty.
  EXPECT_EQ(journal("createFakeC"), "");
  struct stat st;
  // The cache folder is created with mode 0755 and each cache file with 0644; lstat is used so
  // that a link in place of a file fails S_ISREG.
  ASSERT_EQ(stat(kCache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const fs::path lib = fs::path(QV_FAKEEXPERT).filename();
  // Cache file names join the plug-in's file name, "_64_" and the factory; the built-in entry uses
  // a fixed name in place of both.
  for (const std::string& f : {lib.string() + "_64_createFakeA.cache", lib.string() + "_64_createFakeB.cache",
                              std::string("_64_(built-in enumerator).cache")}) {
    ASSERT_EQ(lstat((kCache / f).c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
  }
  EXPECT_EQ(fs::file_size(kCache / (lib.string() + "_64_createFakeA.cache")), 29u);  // 28 + "A"
}

// Four child runs: the first writes the caches; with filter a, B is then known from its cache; a
// descriptor with a later time forces full loading; and after that the rewritten cache is used
// again.
TEST_F(ExpertManagerTest, CacheLimitsLoadingUntilDescriptorChanges) {
  twoExperts();
  inChild([] {
    ExpertManager* m = nullptr;
    ASSERT_EQ(ExpertManager::SingletonManager(&m, ztSysFilterMode_MatchAny, ExpertNames()), S_OK);
    m->Release();
  });
  // Journals are removed between runs, so each check sees only the next child's calls.
  fs::remove(kScripts / "createFakeA.journal");
  fs::remove(kScripts / "createFakeB.journal");
  inChild([] {
    ExpertManager* m = nullptr;
    ASSERT_EQ(ExpertManager::SingletonManager(&m, ztSysFilterMode_MatchAny, names({L"a"})), S_OK);
    m->Release();
  });
  EXPECT_NE(journal("createFakeA"), "");
  EXPECT_EQ(journal("createFakeB"), "");  // known from its cache, not loaded
  // A touched descriptor makes the cached names untrusted: everything loads.
  const fs::path desc = kDescriptors / "fakes.ini";
  // Both descriptor times are set 100 seconds ahead, making the descriptor newer than any cache
  // written so far.
  struct utimbuf later{time(nullptr) + 100, time(nullptr) + 100};
  ASSERT_EQ(utime(desc.c_str(), &later), 0);
  inChild([] {
    ExpertManager* m = nullptr;
    ASSERT_EQ(ExpertManager::SingletonManager(&m, ztSysFilterMode_MatchAny, names({L"a"})), S_OK);
    m->Release();
  });
  EXPECT_NE(journal("createFakeB"), "");
  // The rewritten cache is trusted again.
  fs::remove(kScripts / "createFakeB.journal");
  inChild([] {
    ExpertManager* m = nullptr;
    ASSERT_EQ(ExpertManager::SingletonManager(&m, ztSysFilterMode_MatchAny, names({L"a"})), S_OK);
    m->Release();
  });
  EXPECT_EQ(journal("createFakeB"), "");
}

// Each script makes C fail in a different place: Initialize fails, Initialize throws, the factory
// throws, or GetProgrammaticName fails. Every time, the MatchAll request for C fails and C's
// record is marked failed.
TEST_F(ExpertManagerTest, FailingExpertsAreFailedForGood) {
  write(kDescriptors / "c.ini", section("c", "createFakeC") + section("b", "createFakeB"));
  for (const char* script : {"name C\nfail Initialize 80004005\n", "name C\nthrow Initialize\n", "throw Factory\n",
                             "fail GetProgrammaticName 8007000E\n"}) {
    SCOPED_TRACE(script);
    write(kScripts / "createFakeC.script", script);
    inChild([] {
      ExpertManager* m = nullptr;
      EXPECT_EQ(ExpertManager::SingletonManager(&m, ztSysFilterMode_MatchAll, names({L"C"})), (HRESULT)0x80040374u);
      for (PluginData* p : ExpertManager::GetAllExperts())
        if (p->cache.factory == WideString(L"createFakeC")) {
          EXPECT_TRUE(p->failed);
        }
      // Other experts are unaffected; the failed one is not tried again.
      ASSERT_EQ(ExpertManager::SingletonManager(&m, ztSysFilterMode_MatchAny, names({L"B"})), S_OK);
      m->Release();
    });
    const std::string j = journal("createFakeC");
    // find equals rfind when Factory appears at most once (both are npos when it is absent), so a
    // second attempt would show as two positions.
    EXPECT_EQ(j.find("Factory"), j.rfind("Factory"));  // one attempt only
    fs::remove(kScripts / "createFakeC.journal");
  }
}

// Broken.so is plain text, so the dynamic loader refuses it; the other section still loads and the
// manager starts.
TEST_F(ExpertManagerTest, APluginThatDoesNotLoadIsTracedWithTheLoadersMessage) {
  write(kScripts / "Broken.so", "not a shared object, just text long enough to be read as a header\n");
  write(kDescriptors / "broken.ini",
        "[broken]\nPath = /var/tmp/fakeexpert/Broken.so\nExpertFactory = createBroken\n" + section("b", "createFakeB"));
  inChild([] {
    ExpertManager* m = nullptr;
    ASSERT_EQ(ExpertManager::SingletonManager(&m, ztSysFilterMode_MatchAny, ExpertNames()), S_OK);
    m->Release();
  });
  // Errors are traced by default, to the log folder.
  std::string logs;
  // Every file in the log folder is read and concatenated, so the test does not depend on the
  // trace file's name.
  for (const auto& f : fs::directory_iterator("/Library/Preferences/Corvane/qvsyslog")) logs += read(f.path());
  const std::string head = "Expert plug-in /var/tmp/fakeexpert/Broken.so did not load: ";
  const size_t at = logs.find(head);
  ASSERT_NE(at, std::string::npos) << logs;
  EXPECT_NE(logs.find("ELF", at), std::string::npos) << "the dynamic loader's own words: " << logs.substr(at);
}

// The first expert's cache record is rewritten under three hazards: a symbolic link at its path, a
// directory at its path, and two processes writing at once.
TEST_F(ExpertManagerTest, CacheWritesAreCheckedWholeAndNeverFollowLinks) {
  twoExperts();
  inChild([] {
    ExpertManager* m = nullptr;
    ASSERT_EQ(ExpertManager::SingletonManager(&m, ztSysFilterMode_MatchAny, ExpertNames()), S_OK);
    // Copy of the first expert's cache data, used as the base for every write below.
    PluginCacheInfo info = (*ExpertManager::GetAllExperts().begin())->cache;
    // GetCachePath takes the folder with a trailing slash plus the cache info, giving the same
    // path the manager writes to.
    const std::string file(qv::dsc::NarrowString(ExpertManager::GetCachePath(
        WideString((kCache.string() + "/").c_str()), info)).c_str());
    // A planted link is replaced, its target left alone.
    fs::remove(file);
    write("/var/tmp/victim", "precious");
    fs::create_symlink("/var/tmp/victim", file);
    // The write succeeds, the link's target keeps its text, and a regular file replaces the link.
    EXPECT_TRUE(m->WritePluginCache(info));
    EXPECT_EQ(read("/var/tmp/victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(file));
    // A write that cannot land is reported.
    fs::remove(file);
    fs::create_directory(file);
    // A directory at the path makes the write fail, and the failure is reported as false.
    EXPECT_FALSE(m->WritePluginCache(info));
    fs::remove(file);
    // Two processes rewriting at once leave a whole record.
    auto writer = [&](const wchar_t* name) {
      return fork() == 0 ? (([&] {
        PluginCacheInfo mine = info;
        mine.name = WideString(name);
        for (int i = 0; i < 200; ++i) m->WritePluginCache(mine);
        _exit(0);
      })(), 0) : 0;
    };
    writer(L"short");
    writer(L"a-much-longer-programmatic-name");
    // Waits until no child remains; wait returns -1 then.
    while (wait(nullptr) > 0) {
    }
    PluginCacheInfo back = info;
    ASSERT_TRUE(m->ReadPluginCache(back));
    const std::wstring got(back.name.c_str());
    EXPECT_TRUE(got == L"short" || got == L"a-much-longer-programmatic-name") << fs::file_size(file);
    // The size is 28 plus the winning name's length, so the file holds one complete record and not
    // a mix of both writers.
    EXPECT_EQ(fs::file_size(file), 28 + got.size());
    // Cut short or with another tag: not used.
    fs::resize_file(file, 26);
    EXPECT_FALSE(m->ReadPluginCache(back));
    m->Release();
  });
}

// 40 sections read 25 times give 1000 records, while a second thread walks GetAllExperts without
// the lock and must never count more than 1000.
TEST_F(ExpertManagerTest, RecordsCanBeWalkedWhileAppended) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += section("s" + std::to_string(i), "createFakeB");
  write(kDescriptors / "many.ini", many);
  inChild([&] {
    std::atomic<bool> done{false};
    std::atomic<unsigned> maxSeen{0};
    std::thread walker([&] {
      while (!done) {
        unsigned n = 0;
        for (PluginData* p : ExpertManager::GetAllExperts()) n += p != nullptr;
        if (n > maxSeen) maxSeen = n;
      }
    });
    const std::string path = (kDescriptors / "many.ini").string();
    for (int round = 0; round < 25; ++round) {
      // Each append runs under ExpertManager::Lock; the walker thread takes no lock.
      qv::dsc::osdep::CriticalSectionLock hold(ExpertManager::Lock());
      EXPECT_EQ(ExpertManager::ReadExpertPlugin(path.c_str()), S_OK);
    }
    done = true;
    walker.join();
    unsigned n = 0;
    for (PluginData* p : ExpertManager::GetAllExperts()) n += p != nullptr;
    // Each read of the same descriptor appends its 40 records again: 40 × 25 = 1000.
    EXPECT_EQ(n, 1000u);
    EXPECT_LE(maxSeen.load(), 1000u);
  });
}
