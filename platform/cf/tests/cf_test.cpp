/*
 * Tests the bundle and folder code against the real file system. Each bundle case copies the probe
 * plug-in somewhere under /tmp, opens that path as a bundle and calls its probeValue, which
 * returns 42. The bundle tests cover where the shared object is found, that the first lookup loads
 * it, that a failed load keeps the loader's message, and that references keep the code mapped. The
 * folder test covers the domains, folder creation and bad arguments, and it expects
 * /Library/Preferences not to exist when it starts.
 */
#include "qv/platform/cf/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Lays the probe plug-in out at `where` (creating parent folders).
void place(const fs::path &where) {
  // copy_file does not create folders, so the parent chain is made first.
  fs::create_directories(where.parent_path());
  fs::copy_file(QVCF_PROBE_SO, where, fs::copy_options::overwrite_existing);
}

// -1 marks a failed lookup, since the probe itself returns 42.
int callProbe(qvcfBundleRef b) {
  auto fn = reinterpret_cast<int (*)()>(qvcfBundleGetFunctionPointerForName(b, "probeValue"));
  return fn ? fn() : -1;
}

TEST(CfBundle, FindsTheSharedObjectInEveryLayout) {
  const fs::path root = "/tmp/cfbundles";
  struct Case {
    const char *bundlePath;
    const char *soPath;
  } cases[] = {
      {"/tmp/cfbundles/Plain.so", "/tmp/cfbundles/Plain.so"},
      {"/tmp/cfbundles/A.framework", "/tmp/cfbundles/A.framework/Versions/Current/A"},
      {"/tmp/cfbundles/B.bundle", "/tmp/cfbundles/B.bundle/Contents/MacOS/B"},
      {"/tmp/cfbundles/C.bundle/", "/tmp/cfbundles/C.bundle/C.so"},
      {"/tmp/cfbundles/D.bundle", "/tmp/cfbundles/D.so"},  // Linux form beside the missing bundle
  };
  // Files from earlier cases stay until the end. D.bundle itself is never created, so its case
  // reaches the rule that looks for the sibling .so.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bundlePath);
    place(c.soPath);
    qvcfBundleRef b = qvcfBundleCreate(c.bundlePath);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(qvcfBundleGetExecutablePath(b)), c.soPath);
    // Creating a bundle only locates the file; loading waits for the first lookup.
    EXPECT_FALSE(qvcfBundleIsExecutableLoaded(b));
    EXPECT_EQ(callProbe(b), 42);  // the lookup loaded it and ran the initialiser
    EXPECT_TRUE(qvcfBundleIsExecutableLoaded(b));
    // A name that dlsym cannot find gives null and leaves the code loaded.
    EXPECT_EQ(qvcfBundleGetFunctionPointerForName(b, "noSuchFunction"), nullptr);
    qvcfBundleRelease(b);
  }
  fs::remove_all(root);
}

TEST(CfBundle, MissingOrEmptyPaths) {
  EXPECT_EQ(qvcfBundleCreate(nullptr), nullptr);
  EXPECT_EQ(qvcfBundleCreate(""), nullptr);
  // The path is neither a folder nor a file, and no X.so lies beside it, so no bundle is made.
  EXPECT_EQ(qvcfBundleCreate("/tmp/nowhere/X.bundle"), nullptr);
  // An existing folder without an executable is a bundle whose lookups fail.
  fs::create_directories("/tmp/empty.bundle");
  qvcfBundleRef b = qvcfBundleCreate("/tmp/empty.bundle");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(qvcfBundleGetFunctionPointerForName(b, "probeValue"), nullptr);
  EXPECT_FALSE(qvcfBundleLoadExecutable(b));
  EXPECT_EQ(std::string(qvcfBundleGetLoadError(b)), "/tmp/empty.bundle: no executable in the bundle");
  qvcfBundleRelease(b);
  // Releasing null does nothing.
  qvcfBundleRelease(nullptr);
  EXPECT_STREQ(qvcfBundleGetLoadError(nullptr), "");
}

TEST(CfBundle, AFailedLoadKeepsTheLoadersMessage) {
  place("/tmp/good/G.so");
  fs::create_directories("/tmp/bad");
  // The file is regular and ends in .so, so the bundle is created; only dlopen rejects it.
  std::ofstream("/tmp/bad/Bad.so") << "not a shared object, just text long enough to be read as a header\n";
  qvcfBundleRef good = qvcfBundleCreate("/tmp/good/G.so");
  qvcfBundleRef bad = qvcfBundleCreate("/tmp/bad/Bad.so");
  ASSERT_NE(good, nullptr);
  ASSERT_NE(bad, nullptr);
  // The message stays empty until a load has been tried.
  EXPECT_STREQ(qvcfBundleGetLoadError(bad), "") << "nothing tried yet";
  EXPECT_EQ(qvcfBundleGetFunctionPointerForName(bad, "probeValue"), nullptr);
  const std::string why = qvcfBundleGetLoadError(bad);
  EXPECT_NE(why.find("/tmp/bad/Bad.so"), std::string::npos) << why;
  // This expects the dynamic loader's message about the bad file, not the bundle's own fallback
  // text.
  EXPECT_NE(why.find("ELF"), std::string::npos) << "the dynamic loader's own words: " << why;
  EXPECT_EQ(callProbe(good), 42);
  // A successful load leaves the message empty.
  EXPECT_STREQ(qvcfBundleGetLoadError(good), "");
  qvcfBundleRelease(bad);
  qvcfBundleRelease(good);
}

TEST(CfBundle, ReferencesKeepTheCodeLoaded) {
  place("/tmp/ref/R.so");
  qvcfBundleRef b = qvcfBundleCreate("/tmp/ref/R.so");
  ASSERT_NE(b, nullptr);
  // Retain returns the same pointer and raises the count to two.
  EXPECT_EQ(qvcfBundleRetain(b), b);
  auto fn = reinterpret_cast<int (*)()>(qvcfBundleGetFunctionPointerForName(b, "probeValue"));
  ASSERT_NE(fn, nullptr);
  qvcfBundleRelease(b);
  // The count is back to one, so the handle has not been closed and the pointer still works.
  EXPECT_EQ(fn(), 42);  // one reference left: still mapped
  qvcfBundleRelease(b);
}

TEST(CfFolder, DomainsAndCreation) {
  char buf[1024];
  // The sandbox's /Library starts empty.
  EXPECT_EQ(qvcfFindFolder(qvcfLocalDomain, qvcfPreferencesFolderType, 0, buf, sizeof buf), qvcfFileNotFoundErr);
  ASSERT_EQ(qvcfFindFolder(qvcfLocalDomain, qvcfPreferencesFolderType, 1, buf, sizeof buf), qvcfNoErr);
  EXPECT_STREQ(buf, "/Library/Preferences");
  struct stat st;
  EXPECT_EQ(stat("/Library/Preferences", &st), 0);
  EXPECT_EQ(qvcfFindFolder(qvcfLocalDomain, qvcfFrameworksFolderType, 1, buf, sizeof buf), qvcfNoErr);
  EXPECT_STREQ(buf, "/Library/Frameworks");
  // An unknown type code is refused before any domain root is looked at.
  EXPECT_EQ(qvcfFindFolder(qvcfLocalDomain, QVCF_FOLDER('x', 'x', 'x', 'x'), 1, buf, sizeof buf), qvcfParamErr);
  EXPECT_EQ(qvcfFindFolder(12345, qvcfFrameworksFolderType, 0, buf, sizeof buf), qvcfParamErr);
  // Five bytes cannot hold "/Library/Frameworks" and its terminating zero.
  EXPECT_EQ(qvcfFindFolder(qvcfLocalDomain, qvcfFrameworksFolderType, 0, buf, 5), qvcfParamErr);
  // The user domain roots at $HOME/Library, and create makes the whole
  // /tmp/home/Library/Preferences chain.
  setenv("HOME", "/tmp/home", 1);
  ASSERT_EQ(qvcfFindFolder(qvcfUserDomain, qvcfPreferencesFolderType, 1, buf, sizeof buf), qvcfNoErr);
  EXPECT_STREQ(buf, "/tmp/home/Library/Preferences");
}

}  // namespace
