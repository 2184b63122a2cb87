/*
 * Tests the system path helpers: the standard folder lookups, creating private folders together
 * with their parents, the error details attached on failure, reading a path from a file, exclusive
 * temporary files, and trimming. The Paths fixture makes a fresh temporary folder and points HOME
 * at it, so per-user folders end up inside it. modeOf returns a path's permission bits, and member
 * returns one JSON member of a status's details as text. Every call reports through a
 * qverr::Status, and the tests also check its first-error rule.
 */
#include "qv/pal/user/qvsysq.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qv/pal/user/jsonz.h"

namespace {

// A fresh home folder in the sandbox's temporary folder.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvsysq-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root = tmpl;
    // HOME is overwritten for the whole process, so every per-user path in these tests resolves
    // under root.
    setenv("HOME", root.c_str(), 1);
  }
  static mode_t modeOf(const std::string &p) {
    struct stat sb;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits. 0 also stands for a
    // missing path, which the tests rely on.
    return stat(p.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0;
  }
  static std::string member(const qverr::Status &st, const char *object, const char *key) {
    // A null object means the key is looked up at the top level of the details.
    const char *o = object ? jsonz_objectItem(st.json, object) : st.json;
    const char *v = o ? jsonz_objectItem(o, key) : nullptr;
    if (!v) return "(missing)";
    jsonz_ValueDesc d;
    jsonz_getValue(v, &d);
    // For a string, the value's own start and length give the text without its quotes. Any other
    // value is taken from the raw item at the described length, so the number 17 reads as "17".
    return std::string(d.type == jsonz_typeString ? d.start : v, d.length);
  }
  std::string root;
};

}  // namespace

TEST_F(Paths, StandardFolders) {
  qverr::Status st;
  qvsysq::String s;
  qvsysq::getQVSharedDir(s, st);
  EXPECT_STREQ("/Library/Application Support/Corvane", s.c_str());
  qvsysq::getCommonAppDataDir(s, st);
  EXPECT_STREQ("/Library/Application Support/Corvane", s.c_str());
  qvsysq::getAdminSessionDir(s, st);
  EXPECT_STREQ("/var/run", s.c_str());
  setenv("TMPDIR", "/tmp/t", 1);
  qvsysq::getTempDir(s, st);
  EXPECT_STREQ("/tmp/t", s.c_str());
  unsetenv("TMPDIR");
  qvsysq::getTempDir(s, st);
  // With TMPDIR unset, the fallback ends in a slash; a set TMPDIR is returned exactly as given.
  EXPECT_STREQ("/var/tmp/", s.c_str());
  EXPECT_EQ(0, st.code);
  qvsysq::getUserAppDataDir(s, false, st);
  EXPECT_EQ(root + "/Library/Application Support/Corvane", s.c_str());
  EXPECT_EQ(0u, modeOf(s.c_str()));  // not created without the flag

  qverr::Status failed;
  qverr_Status_setCode(&failed, -1);
  qvsysq::String untouched;
  untouched.assign("keep");
  // A status that already holds an error makes these calls leave the output string unchanged.
  qvsysq::getTempDir(untouched, failed);
  qvsysq::getQVSharedDir(untouched, failed);
  EXPECT_STREQ("keep", untouched.c_str());
}

TEST_F(Paths, UserFolderIsCreatedPrivateWithItsParents) {
  qverr::Status st;
  qvsysq::String s;
  qvsysq::getUserAppDataDir(s, true, st);
  ASSERT_EQ(0, st.code) << (st.json ? st.json : "");
  EXPECT_EQ(0700u, modeOf(s.c_str()));
  // Each parent that was missing is also created with mode 0700, not only the final folder.
  EXPECT_EQ(0700u, modeOf(root + "/Library/Application Support"));
  EXPECT_EQ(0700u, modeOf(root + "/Library"));
  qvsysq::getUserAppDataDir(s, true, st);  // again: already there
  EXPECT_EQ(0, st.code);
}

TEST_F(Paths, CreateDirWithParents) {
  std::string a = root + "/a";
  ASSERT_EQ(0, mkdir(a.c_str(), 0755));
  qverr::Status st;
  bool existed = true;
  // existed comes back false because the last component had to be created. The second call on the
  // same path sets it to true.
  qvsysq::createDirWithParents((a + "/b/c").c_str(), qvsysq::createPrivateDir, st, &existed);
  EXPECT_EQ(0, st.code);
  EXPECT_FALSE(existed);
  EXPECT_EQ(0700u, modeOf(a + "/b"));
  EXPECT_EQ(0700u, modeOf(a + "/b/c"));
  qvsysq::createDirWithParents((a + "/b/c").c_str(), qvsysq::createPrivateDir, st, &existed);
  EXPECT_TRUE(existed);
  // A relative path whose every part is missing: made from the outermost in.
  ASSERT_EQ(0, chdir(root.c_str()));
  qvsysq::createDirWithParents("x/y/z", qvsysq::createPrivateDir, st, nullptr);
  EXPECT_EQ(0, st.code);
  EXPECT_EQ(0700u, modeOf(root + "/x/y/z"));
}

TEST_F(Paths, PrivateFolderFailuresCarryDetails) {
  std::string file = root + "/plain";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  qverr::Status st;
  qvsysq::createPrivateDir(file.c_str(), st);
  // An existing non-folder is a name collision. The details record the errno value under
  // internal_error with the api name, along with a description and the failing path.
  EXPECT_EQ(-52013, st.code);
  EXPECT_EQ("qvapalerr_objectNameCollision", member(st, nullptr, "error_constant"));
  EXPECT_EQ("paluser", member(st, nullptr, "component"));
  EXPECT_EQ("errno", member(st, "internal_error", "api"));
  EXPECT_EQ("17", member(st, "internal_error", "code"));
  EXPECT_EQ("path exist but not a dir", member(st, "qvsysq_debug", "desc"));
  EXPECT_EQ(file, member(st, "qvsysq_debug", "path"));

  qverr::Status missing;
  qvsysq::createPrivateDir((root + "/no/such").c_str(), missing);
  // A missing parent gives the not-found code, errno 2, and a description that names the parent.
  EXPECT_EQ(-52006, missing.code);
  EXPECT_EQ("qvapalerr_resourceNotFound", member(missing, nullptr, "error_constant"));
  EXPECT_EQ("2", member(missing, "internal_error", "code"));
  EXPECT_EQ("parent not found", member(missing, "qvsysq_debug", "desc"));
  // The first error wins: a later failure leaves the details alone.
  qvsysq::createPrivateDir(file.c_str(), missing);
  EXPECT_EQ(-52006, missing.code);

  qverr::Status through;  // a file in the way of a parent: the collision is merged up
  // The path runs through a regular file, so creating a parent fails; the test requires only a
  // negative code and details that parse as JSON.
  qvsysq::createDirWithParents((file + "/sub/dir").c_str(), qvsysq::createPrivateDir, through, nullptr);
  EXPECT_LT(through.code, 0);
  EXPECT_TRUE(jsonz_valid(through.json, nullptr));
}

TEST_F(Paths, ReadPathFromFile) {
  std::string empty = root + "/empty", text = root + "/text";
  close(open(empty.c_str(), O_CREAT | O_WRONLY, 0600));
  int fd = open(text.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(5, write(fd, "/a/b\n", 5));
  close(fd);
  qverr::Status st;
  qvsysq::ByteVector v;
  qvsysq::readPathFromFile(empty.c_str(), v, st);
  // An empty file still yields one zero byte, and the 5-byte file yields 6, so the result always
  // ends in a terminator and keeps a trailing newline.
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(0, v[0]);
  qvsysq::readPathFromFile(text.c_str(), v, st);
  ASSERT_EQ(6u, v.size());
  EXPECT_STREQ("/a/b\n", v.data());
  EXPECT_EQ(0, st.code);
  qvsysq::readPathFromFile((root + "/none").c_str(), v, st);
  // A file that cannot be opened gives the not-found code, and the details name the file.
  EXPECT_EQ(-52006, st.code);
  EXPECT_EQ("error opening file", member(st, "qvsysq_debug", "desc"));
  EXPECT_EQ(root + "/none", member(st, "qvsysq_debug", "filename"));
}

// Temporary names are files created exclusively, never names handed out unopened.
TEST_F(Paths, TemporaryNamesAreCreatedExclusively) {
  setenv("TMPDIR", root.c_str(), 1);  // without a trailing '/'
  qverr::Status st;
  qvsysq::String a, b;
  qvsysq::tmpnam(a, st);
  qvsysq::tmpnam(b, st);
  ASSERT_EQ(0, st.code);
  EXPECT_NE(std::string(a.c_str()), std::string(b.c_str()));
  // The name lies directly under TMPDIR, with a slash added because TMPDIR here has none.
  EXPECT_EQ(0u, std::string(a.c_str()).find(root + "/"));
  struct stat sb;
  ASSERT_EQ(0, lstat(a.c_str(), &sb));
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  // Created as a regular file that only its owner can read and write.
  EXPECT_EQ(0600u, sb.st_mode & 0777);
  setenv("TMPDIR", (root + "/missing").c_str(), 1);
  qvsysq::String c;
  c.assign("before");
  qvsysq::tmpnam(c, st);
  // A TMPDIR that does not exist makes the call fail with -52008 and leaves the output string as
  // it was.
  EXPECT_EQ(-52008, st.code);
  EXPECT_STREQ("before", c.c_str());  // never filled from a missing name
  unsetenv("TMPDIR");
}

// Trimming removes surrounding whitespace and trailing slashes. A path made only of slashes
// becomes empty, and inner spaces are kept.
TEST(PathsTrim, TrimDir) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"  /x/y// \t", "/x/y"}, {"/x", "/x"}, {"///", ""}, {"", ""}, {" a b ", "a b"}};
  for (const Case &c : cases) {
    qvsysq::String s;
    s.assign(c.in);
    qvsysq::trimDir(s);
    EXPECT_STREQ(c.out, s.c_str()) << c.in;
    // size() must match the new length, so trimming updates the stored length as well as the
    // terminator.
    EXPECT_EQ(strlen(c.out), s.size());
  }
}
