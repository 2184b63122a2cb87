/*
 * Tests the path helpers against a real file system. It covers the pure text functions,
 * working-directory changes, creating directories level by level, existence and link queries,
 * forced recursive removal, wildcard listing with FindFiles, copying and renaming files and
 * directories across two file systems, temporary names, fixed system directories, and the shared
 * world-writable directory for files used across users. PathTest gives each fixture test a fresh
 * mkdtemp directory in both narrow and wide form. S and W convert between WideString and
 * std::wstring so that results compare with plain literals.
 */
#include "qv/foundation/osdep/Path.h"

#include "qv/foundation/Exception.h"
#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"
#include "qv/foundation/osdep/OSException.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace qv::dsc;
using namespace qv::dsc::osdep;
namespace p = qv::dsc::osdep::path;

// Uses length() instead of stopping at the first NUL.
std::wstring S(const WideString& s)
{
    return std::wstring(s.c_str(), s.length());
}

// Copies s only up to its first NUL.
WideString W(const std::wstring& s)
{
    return WideString(s.c_str());
}

void writeFile(const std::string& path, const std::string& content)
{
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before the next line runs.
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat does not follow a final link, so a dangling or planted link still counts as existing.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Collecting into a set makes comparisons ignore the order in which FindFiles returns names.
std::set<std::wstring> listing(const wchar_t* pattern, unsigned flags)
{
    std::set<std::wstring> out;
    Vector<WideString> v = FindFiles().getFilenames(W(pattern), flags);
    for (const WideString& s : v)
        out.insert(S(s));
    return out;
}

// A fresh directory on the sandbox's /tmp per test.
class PathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700. If it
        // fails, ASSERT ends SetUp and the test.
        char tmpl[] = "/tmp/pathtestXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        wdir = std::wstring(dir.begin(), dir.end());
    }
    std::string dir;
    std::wstring wdir;
};

TEST(PathText, JoinBaseNameDirName)
{
    struct JoinCase {
        const wchar_t *a, *b, *out;
    };
    // Join returns b as it is when b is absolute or a is empty; otherwise it puts exactly one '/'
    // between the two. An empty b gives a with a trailing slash, so '/a' and '' give '/a/'.
    for (const JoinCase& c : std::vector<JoinCase>{
             {L"", L"x", L"x"}, {L"/a", L"/b", L"/b"}, {L"/a/", L"b", L"/a/b"},
             {L"/a", L"", L"/a/"}, {L"a", L"b", L"a/b"}, {L"", L"", L""}})
        EXPECT_EQ(S(p::Join(W(c.a), W(c.b))), c.out) << c.a << "+" << c.b;
    EXPECT_EQ(std::string(p::Join(NarrowString("/a"), NarrowString("b")).c_str()), "/a/b");

    struct OneCase {
        const wchar_t *in, *out;
    };
    // BaseName is the text after the last '/', so a trailing slash gives an empty name.
    for (const OneCase& c : std::vector<OneCase>{
             {L"/a/b/", L""}, {L"abc", L"abc"}, {L"/a/b", L"b"}, {L"/", L""}})
        EXPECT_EQ(S(p::BaseName(W(c.in))), c.out) << c.in;
    // DirName drops the last component and the run of slashes before it, but keeps a root made
    // only of slashes. So 'a//b' gives 'a', '/a' gives '/', and '//a' gives '//'. With no slash at
    // all the result is empty.
    for (const OneCase& c : std::vector<OneCase>{
             {L"/a/b", L"/a"}, {L"/a/b/", L"/a/b"}, {L"/a", L"/"}, {L"a", L""}, {L"a/", L"a"},
             {L"/", L"/"}, {L"//", L"//"}, {L"", L""}, {L"a//b", L"a"}, {L"//a", L"//"}, {L"/a//b", L"/a"}})
        EXPECT_EQ(S(p::DirName(W(c.in))), c.out) << c.in;
}

TEST(PathText, NormalizePath)
{
    struct Case {
        const wchar_t *in, *out;
    };
    // NormalizePath resolves '.' and '..' only in absolute paths, and it keeps double slashes and
    // a trailing slash. It returns empty for relative input, for a '..' above the root, and for
    // '...' segments. For example, '/a/../b/../c/.' goes to /a, back to /, to /b, back to /, then
    // to /c, giving '/c'.
    for (const Case& c : std::vector<Case>{
             {L"/a/b/../c", L"/a/c"}, {L"/a/./b/", L"/a/b/"}, {L"/.", L"/"}, {L"/..", L""},
             {L"/a//b.c", L"/a//b.c"}, {L"/a/.../b", L""}, {L"/a/../../b", L""}, {L"a/./b", L""},
             {L"relative", L""}, {L"/x//y", L"/x//y"}, {L"/a/b/..", L"/a"}, {L"/a/b/./", L"/a/b/"},
             {L"/a/../b/../c/.", L"/c"}, {L"", L""}})
        EXPECT_EQ(S(p::NormalizePath(W(c.in))), c.out) << c.in;
}

TEST(PathText, SmallHelpers)
{
    // Both absolute checks test for a leading '/', and empty text gives false.
    EXPECT_TRUE(p::IsAbs(W(L"/x")));
    EXPECT_FALSE(p::IsAbs(W(L"x")));
    EXPECT_FALSE(p::IsAbs(WideString()));
    EXPECT_TRUE(p::IsPathAbsolute(L"/"));
    EXPECT_FALSE(p::IsPathAbsolute(L""));
    EXPECT_EQ(p::Separator(), L'/');
    WideString s(L"/a");
    // A slash is appended only when it is missing, so two calls leave one slash. An empty string
    // throws.
    p::MakePathEndInSlash(s);
    p::MakePathEndInSlash(s);
    EXPECT_EQ(S(s), L"/a/");
    WideString empty;
    EXPECT_THROW(p::MakePathEndInSlash(empty), exception::InvalidArgument);
    // On this platform the extended-length form is the path unchanged.
    EXPECT_EQ(S(p::MakePathExtendedLength(W(L"/q"))), L"/q");
}

TEST_F(PathTest, WorkingDirectory)
{
    // SetCWD returns the previous directory, which is restored at the end so other tests keep
    // their working directory. AbsPath resolves against the new directory.
    WideString before = p::GetCWD();
    WideString previous = p::SetCWD(W(wdir));
    EXPECT_EQ(S(previous), S(before));
    EXPECT_EQ(S(p::GetCWD()), wdir);
    EXPECT_EQ(S(p::AbsPath(W(L"."))), wdir);
    EXPECT_EQ(S(p::AbsPath(W(L"x"))), wdir + L"/x");
    EXPECT_THROW(p::SetCWD(W(L"/no/such/dir")), PosixError);
    p::SetCWD(before);
}

TEST_F(PathTest, CreateDirLevelByLevel)
{
    // Without a trailing '/', the last component counts as a file name, so '/t/x/y' creates only
    // /t and /t/x.
    p::CreateDir((wdir + L"/t/x/y").c_str());
    EXPECT_TRUE(p::IsDirectory((wdir + L"/t/x").c_str()));
    EXPECT_FALSE(exists(dir + "/t/x/y"));
    p::CreateDir((wdir + L"/t/x/y/").c_str());
    EXPECT_TRUE(p::IsDirectory((wdir + L"/t/x/y").c_str()));
    struct stat st;
    ASSERT_EQ(::stat((dir + "/t/x/y").c_str(), &st), 0);
    // When no mode is given, new levels get 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    p::CreateDir((wdir + L"/t/x/y/").c_str()); // existing levels are fine

    // With a mode the umask does not apply.
    mode_t old = ::umask(077);
    p::CreateDir((wdir + L"/m/n/").c_str(), 0755);
    ::umask(old);
    ASSERT_EQ(::stat((dir + "/m/n").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    writeFile(dir + "/file", "x");
    // A regular file where a level is needed gives ObjectAlreadyExists, and a relative path gives
    // InvalidArgument.
    EXPECT_THROW(p::CreateDir((wdir + L"/file/sub/").c_str()), exception::ObjectAlreadyExists);
    EXPECT_THROW(p::CreateDir(L"relative/x/"), exception::InvalidArgument);
    ::chmod(dir.c_str(), 0500);
    // Root ignores directory permissions, so the AccessDenied check runs only for other users.
    // Mode 0700 is restored afterwards.
    if (::geteuid() != 0) {
        EXPECT_THROW(p::CreateDir((wdir + L"/denied/").c_str()), exception::AccessDenied);
    }
    ::chmod(dir.c_str(), 0700);
}

TEST_F(PathTest, QueriesAndLinks)
{
    writeFile(dir + "/f", "x");
    ::mkdir((dir + "/d").c_str(), 0700);
    // CreateSymLink takes the link path first and the target second. The target 'd' is stored as
    // relative text, as ResolveSymLink shows.
    p::CreateSymLink(W(wdir + L"/ld"), W(L"d"));
    // DoesFileExist is true for the regular file and false for a directory or a missing name. It
    // throws InvalidArgument for a relative path and PosixError when a parent component is a file.
    EXPECT_TRUE(p::DoesFileExist(W(wdir + L"/f")));
    EXPECT_FALSE(p::DoesFileExist(W(wdir + L"/d")));
    EXPECT_FALSE(p::DoesFileExist(W(wdir + L"/missing")));
    EXPECT_THROW(p::DoesFileExist(W(L"f")), exception::InvalidArgument);
    EXPECT_THROW(p::DoesFileExist(W(wdir + L"/f/under-a-file")), PosixError);
    // IsDirectory follows the link while IsSymLink examines the link itself.
    EXPECT_TRUE(p::IsDirectory((wdir + L"/ld").c_str()));
    EXPECT_TRUE(p::IsSymLink((wdir + L"/ld").c_str()));
    EXPECT_FALSE(p::IsSymLink((wdir + L"/d").c_str()));
    EXPECT_FALSE(p::IsDirectory(L"tmp"));
    EXPECT_EQ(S(p::ResolveSymLink(W(wdir + L"/ld"))), L"d");
    EXPECT_THROW(p::CreateSymLink(W(wdir + L"/ld"), W(L"d")), PosixError);

    // Removing a link to a directory removes the link only.
    p::RemoveDir((wdir + L"/ld").c_str());
    EXPECT_FALSE(exists(dir + "/ld"));
    EXPECT_TRUE(exists(dir + "/d"));
    // RemoveDir on a regular file reports NonexistentException, and on a non-empty directory it
    // reports AccessDenied.
    EXPECT_THROW(p::RemoveDir((wdir + L"/f").c_str()), exception::NonexistentException);
    writeFile(dir + "/d/inside", "x");
    EXPECT_THROW(p::RemoveDir((wdir + L"/d").c_str()), exception::AccessDenied);
    EXPECT_THROW(p::RemoveFile(W(wdir + L"/nothing"), false), PosixError);
    // With true as the second argument, RemoveFile ignores a missing file and a relative path
    // instead of throwing.
    p::RemoveFile(W(wdir + L"/nothing"), true);
    EXPECT_THROW(p::RemoveFile(W(L"rel"), false), exception::InvalidArgument);
    p::RemoveFile(W(L"rel"), true);


    // Modification times count from 1904; a missing file gives the smallest
    // seconds value.
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
    // UTIME_OMIT leaves the access time alone, while the modification time becomes 1700000000 s
    // plus 123 ns.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/f").c_str(), times, 0), 0);
    AbsTime t = GetFileLastWriteTime(W(wdir + L"/f"));
    // 2082844800 is the shift to the origin named in the comment above. The 123 ns are dropped, so
    // the fraction is 0.
    EXPECT_EQ(t.integerWord(), 1700000000LL + 2082844800LL);
    EXPECT_EQ(t.getFractionImpl(), 0.0);
    EXPECT_EQ(GetFileLastWriteTime(W(wdir + L"/missing")).integerWord(), std::numeric_limits<std::int64_t>::min());
}

TEST_F(PathTest, RemoveDirForceNeverFollowsLinks)
{
    std::string outside = dir + "/outside";
    ::mkdir(outside.c_str(), 0700);
    writeFile(outside + "/keep", "k");
    p::CreateDir((wdir + L"/tree/a/b/").c_str());
    writeFile(dir + "/tree/.hidden", "h");
    writeFile(dir + "/tree/a/b/f", "f");
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/tree/a/link").c_str()), 0);
    // RemoveDirForce deletes the whole tree, hidden entries included. It removes tree/a/link as a
    // link instead of descending into it, so outside/keep survives. A second call throws
    // NonexistentException.
    p::RemoveDirForce((wdir + L"/tree").c_str());
    EXPECT_FALSE(exists(dir + "/tree"));
    EXPECT_EQ(readFile(outside + "/keep"), "k");
    EXPECT_THROW(p::RemoveDirForce((wdir + L"/tree").c_str()), exception::NonexistentException);
}

TEST_F(PathTest, FindFiles)
{
    writeFile(dir + "/x.ini", "");
    writeFile(dir + "/Y.INI", "");
    writeFile(dir + "/z.txt", "");
    writeFile(dir + "/.hidden.ini", "");
    ::mkdir((dir + "/sub.ini").c_str(), 0700);
    ASSERT_EQ(::symlink("x.ini", (dir + "/link.ini").c_str()), 0);
    const std::wstring d = wdir;

    // Matching ignores case, so '*.INI' finds x.ini and Y.INI. It includes directories and links,
    // and it skips dot-files unless FindIncludeHidden is given.
    EXPECT_EQ(listing((d + L"/*.INI").c_str(), 0),
              (std::set<std::wstring>{d + L"/x.ini", d + L"/Y.INI", d + L"/sub.ini", d + L"/link.ini"}));
    EXPECT_EQ(listing((d + L"/?.ini").c_str(), 0), (std::set<std::wstring>{d + L"/x.ini", d + L"/Y.INI"}));
    EXPECT_EQ(listing((d + L"/*.ini").c_str(), FindIncludeHidden).count(d + L"/.hidden.ini"), 1u);
    // FindDirectoriesOnly marks directories with a trailing '/', and FindResolveSymLinks returns
    // link targets instead of link paths.
    EXPECT_EQ(listing((d + L"/*").c_str(), FindDirectoriesOnly), (std::set<std::wstring>{d + L"/sub.ini/"}));
    EXPECT_EQ(listing((d + L"/link*").c_str(), FindResolveSymLinks), (std::set<std::wstring>{L"x.ini"}));
    // FindIncludeDotEntries adds '.' and '..' even though they do not match 'z*'.
    EXPECT_EQ(listing((d + L"/z*").c_str(), FindIncludeDotEntries),
              (std::set<std::wstring>{d + L"/z.txt", d + L"/.", d + L"/.."}));
    // A pattern ending in '/' lists nothing. Repeated stars still match, and a trailing '*'
    // matches an empty rest. A pattern without wildcards must match the whole name. A backslash
    // works as a separator and prints as '/'.
    EXPECT_TRUE(listing((d + L"/").c_str(), 0).empty());
    EXPECT_TRUE(listing((d + L"/**x**").c_str(), 0).count(d + L"/x.ini"));
    EXPECT_TRUE(listing((d + L"/x.ini*").c_str(), 0).count(d + L"/x.ini"));
    EXPECT_TRUE(listing((d + L"/x.in").c_str(), 0).empty());
    EXPECT_EQ(listing((d + L"\\z.txt").c_str(), 0), (std::set<std::wstring>{d + L"/z.txt"}));

    // Relative patterns list the working directory as "./name".
    WideString before = p::SetCWD(W(d));
    EXPECT_EQ(listing(L"z.*", 0), (std::set<std::wstring>{L"./z.txt"}));
    EXPECT_TRUE(listing(L"*", FindDirectoriesOnly).empty());
    p::SetCWD(before);

    // With the default flags a missing directory gives an empty list, while an explicit 0 throws
    // PosixError, so the default flags are not 0.
    EXPECT_TRUE(FindFiles().getFilenames(W(L"/no/such/dir/*")).size() == 0);
    EXPECT_THROW(FindFiles().getFilenames(W(L"/no/such/dir/*"), 0), PosixError);

    // A long name against many stars stays fast (no exponential matching).
    std::string longName(200, 'a');
    writeFile(dir + "/" + longName, "");
    // The pattern needs a final 'b' that the all-'a' name lacks, so the star splits cannot lead to
    // a match.
    EXPECT_TRUE(listing((d + L"/*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b").c_str(), 0).empty());
}

TEST_F(PathTest, CopyAndRenameAcrossFileSystems)
{
    // /tmp and /var/tmp are separate file systems in the sandbox.
    struct stat a, b;
    // Asserting different devices makes sure the copies and renames below really cross file
    // systems.
    ASSERT_EQ(::stat("/tmp", &a), 0);
    ASSERT_EQ(::stat("/var/tmp", &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev);

    // The 'tail' at the end shows that the last bytes of a long file were copied.
    std::string payload(10000, 'q');
    payload += "tail";
    writeFile(dir + "/src", payload);
    std::wstring other = L"/var/tmp/cp-" + std::to_wstring(::getpid());
    p::CreateDir((other + L"/").c_str());

    p::CpFile(W(wdir + L"/src"), W(other + L"/copy"), false);
    std::string otherN(other.begin(), other.end());
    EXPECT_EQ(readFile(otherN + "/copy"), payload);
    struct stat st;
    ASSERT_EQ(::stat((otherN + "/copy").c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and restored at once. The copy is
    // created with 0600 less the umask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
    // The third argument allows overwriting. Without it an existing destination throws
    // FileAlreadyExists; with it, a shorter source replaces the old content entirely.
    EXPECT_THROW(p::CpFile(W(wdir + L"/src"), W(other + L"/copy"), false), exception::FileAlreadyExists);
    writeFile(dir + "/short", "s");
    p::CpFile(W(wdir + L"/short"), W(other + L"/copy"), true);
    EXPECT_EQ(readFile(otherN + "/copy"), "s");
    EXPECT_THROW(p::CpFile(W(L"src"), W(other + L"/x"), true), exception::InvalidArgument);
    EXPECT_THROW(p::CpFile(W(wdir + L"/missing"), W(other + L"/x"), true), PosixError);

    // Failed transfers are reported, not passed off as copies.
    EXPECT_THROW(p::CpFile(W(wdir + L"/src"), W(L"/dev/full"), true), exception::FileWriteFailed);
    EXPECT_THROW(p::CpFile(W(wdir), W(other + L"/fromdir"), true), exception::FileReadFailed);

    // Copying a file onto itself leaves it intact.
    p::CpFile(W(wdir + L"/src"), W(wdir + L"/src"), true);
    ::link((dir + "/src").c_str(), (dir + "/hard").c_str());
    // A hard link is the same file under another name, so copying onto it must not truncate the
    // source before reading it.
    p::CpFile(W(wdir + L"/src"), W(wdir + L"/hard"), true);
    EXPECT_EQ(readFile(dir + "/src"), payload);

    // Rename across file systems: copy, then the source goes.
    p::RenameFile(W(wdir + L"/src"), W(other + L"/moved"));
    EXPECT_FALSE(exists(dir + "/src"));
    EXPECT_EQ(readFile(otherN + "/moved"), payload);
    // Over an existing file on the other file system.
    writeFile(dir + "/again", "new");
    // Renaming across file systems onto an existing file replaces that file.
    p::RenameFile(W(wdir + L"/again"), W(other + L"/moved"));
    EXPECT_EQ(readFile(otherN + "/moved"), "new");
    // Within one file system; names differing in case are different files.
    writeFile(dir + "/File", "F");
    p::RenameFile(W(wdir + L"/File"), W(wdir + L"/file"));
    EXPECT_FALSE(exists(dir + "/File"));
    EXPECT_EQ(readFile(dir + "/file"), "F");
    // Renaming a file to its own name leaves it unchanged.
    p::RenameFile(W(wdir + L"/file"), W(wdir + L"/file"));
    EXPECT_EQ(readFile(dir + "/file"), "F");
    EXPECT_THROW(p::RenameFile(W(wdir + L"/nothing"), W(wdir + L"/x")), PosixError);
    EXPECT_THROW(p::RenameFile(W(L"a"), W(wdir + L"/x")), exception::InvalidArgument);
    // The directory under /var/tmp lies outside the fixture's mkdtemp directory, so the test
    // removes it itself.
    p::RemoveDirForce(other.c_str());
}

TEST_F(PathTest, CopyDirectoryTree)
{
    p::CreateDir((wdir + L"/src/a/b/").c_str());
    writeFile(dir + "/src/top", "1");
    writeFile(dir + "/src/a/b/deep", "2");
    writeFile(dir + "/src/.dot", "3");
    // A link back up the tree: copied as a link, never followed.
    ASSERT_EQ(::symlink("..", (dir + "/src/a/loop").c_str()), 0);
    std::wstring dest = L"/var/tmp/cpdir-" + std::to_wstring(::getpid()) + L"/";
    // CpDir copies files and subdirectories but skips dot-files. It recreates links from their
    // stored text instead of following them, so the '..' link causes no recursion.
    p::CpDir(W(wdir + L"/src"), W(dest));
    std::string d(dest.begin(), dest.end());
    EXPECT_EQ(readFile(d + "top"), "1");
    EXPECT_EQ(readFile(d + "a/b/deep"), "2");
    EXPECT_FALSE(exists(d + ".dot"));
    char target[16] = {};
    // readlink does not add a NUL, so the zeroed buffer and the size minus one keep target a C
    // string. The return value 2 is the length of '..'.
    ASSERT_EQ(::readlink((d + "a/loop").c_str(), target, sizeof target - 1), 2);
    EXPECT_STREQ(target, "..");
    EXPECT_THROW(p::CpDir(W(wdir + L"/missing"), W(dest)), exception::NonexistentException);
    EXPECT_THROW(p::CpDir(W(L"rel"), W(dest)), exception::InvalidArgument);
    p::RemoveDirForce(dest.c_str());
}

TEST_F(PathTest, TemporaryNames)
{
    ::setenv("TMPDIR", "/tmp/", 1);
    // TempDirName returns TMPDIR as it is, even when empty, and returns '/var/tmp/' only when the
    // variable is unset.
    EXPECT_EQ(S(p::TempDirName()), L"/tmp/");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(S(p::TempDirName()), L"");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(S(p::TempDirName()), L"/var/tmp/");

    // Each call creates its own empty regular file, ours and private.
    std::set<std::wstring> names;
    for (int i = 0; i < 2; ++i) {
        std::wstring n = S(p::TempFileName(W(L"qv"), W(wdir)));
        EXPECT_EQ(n.rfind(wdir + L"/qv", 0), 0u) << n;
        // The name is the directory, '/', the prefix and six generated characters: 3 + 6 for the
        // prefix 'qv'.
        EXPECT_EQ(n.size(), wdir.size() + 3 + 6) << n;
        struct stat st;
        ASSERT_EQ(::lstat(std::string(n.begin(), n.end()).c_str(), &st), 0) << n;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        names.insert(n);
    }
    // The two calls must give two different names.
    EXPECT_EQ(names.size(), 2u);
    // A trailing '/' on the directory and a prefix starting with one stay
    // inside the directory.
    std::wstring n = S(p::TempFileName(W(L"/x"), W(wdir + L"/")));
    EXPECT_EQ(n.rfind(wdir + L"//x", 0), 0u) << n;
    EXPECT_TRUE(exists(std::string(n.begin(), n.end())));
    // TMPDIR is unset at this point, so an empty directory argument falls back to /var/tmp.
    n = S(p::TempFileName(W(L"qv"), WideString()));
    EXPECT_EQ(n.rfind(L"/var/tmp/qv", 0), 0u);
    EXPECT_TRUE(exists(std::string(n.begin(), n.end())));
    // A directory that takes no files is reported, not answered with a name.
    EXPECT_THROW(p::TempFileName(W(L"qv"), W(L"/proc")), PosixError);
    // An empty prefix, a relative directory and a missing directory each throw a different
    // exception.
    EXPECT_THROW(p::TempFileName(WideString(), W(wdir)), exception::InvalidArgument);
    EXPECT_THROW(p::TempFileName(W(L"qv"), W(L"rel")), exception::InvalidArgument);
    EXPECT_THROW(p::TempFileName(W(L"qv"), W(L"/no/such")), exception::NonexistentException);
    ::setenv("TMPDIR", "/tmp", 1);
}

TEST(SystemDirectories, FixedAndConfigurable)
{
    // These directories are fixed strings. Only the common app-data directory follows
    // QVPUBAPPDATADIR, and only when the value is absolute.
    EXPECT_EQ(S(GetQVSharedDir()), L"/Library/Application Support/Corvane");
    EXPECT_EQ(S(GetQVSharedDir32()), L"/Library/Application Support/Corvane");
    EXPECT_EQ(S(GetSysDirectory()), L"/etc");
    ::unsetenv("QVPUBAPPDATADIR");
    EXPECT_EQ(S(GetCommonAppDataDirectory()), L"/Library/Preferences/Corvane");
    ::mkdir("/Library/Preferences", 0755); // found by the folder lookup now
    EXPECT_EQ(S(GetCommonAppDataDirectory()), L"/Library/Preferences/Corvane");
    ::setenv("QVPUBAPPDATADIR", "/opt/pub", 1);
    EXPECT_EQ(S(GetCommonAppDataDirectory()), L"/opt/pub");
    ::setenv("QVPUBAPPDATADIR", "rel", 1);
    EXPECT_EQ(S(GetCommonAppDataDirectory()), L"/Library/Preferences/Corvane");
    ::unsetenv("QVPUBAPPDATADIR");
}

TEST(SharedDirectory, PreparedForEveryUser)
{
    ::unsetenv("QVDSCTMPSHAREDFILEDIR");
    // Building the path creates every directory level up to the subdirectory with mode 1777, but
    // it does not create the file.
    NarrowString file = BuildSharedUnixFilePath(W(L"events"), W(L"state"));
    EXPECT_STREQ(file.c_str(), "/var/tmp/velcor/shared/events/state");
    struct stat st;
    for (const char* level : {"/var/tmp/velcor", "/var/tmp/velcor/shared", "/var/tmp/velcor/shared/events"}) {
        ASSERT_EQ(::lstat(level, &st), 0) << level;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
        EXPECT_EQ(st.st_mode & 07777, 01777u) << level;
    }
    EXPECT_FALSE(exists("/var/tmp/velcor/shared/events/state"));

    // A restrictive umask does not narrow the file: CreateSharedUnixFile returns a close-on-exec
    // descriptor to a 0666 file.
    mode_t old = ::umask(077);
    int fd = CreateSharedUnixFile(file);
    ::umask(old);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(fd);

    // Links and special files under a shared name are refused.
    writeFile("/tmp/private", "secret");
    ::chmod("/tmp/private", 0600);
    // A link or a FIFO at the file name is refused with PosixError, and the link's target keeps
    // its mode 0600.
    ASSERT_EQ(::symlink("/tmp/private", "/var/tmp/velcor/shared/events/link"), 0);
    EXPECT_THROW(CreateSharedUnixFile(NarrowString("/var/tmp/velcor/shared/events/link")), PosixError);
    ASSERT_EQ(::stat("/tmp/private", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::mkfifo("/var/tmp/velcor/shared/events/fifo", 0666), 0);
    EXPECT_THROW(CreateSharedUnixFile(NarrowString("/var/tmp/velcor/shared/events/fifo")), PosixError);

    // A relative override is ignored; an absolute one moves the base.
    ::setenv("QVDSCTMPSHAREDFILEDIR", "rel", 1);
    EXPECT_STREQ(BuildSharedUnixFilePath(W(L"m"), W(L"n")).c_str(), "/var/tmp/velcor/shared/m/n");
    ::setenv("QVDSCTMPSHAREDFILEDIR", "/tmp/base", 1);
    EXPECT_STREQ(BuildSharedUnixFilePath(W(L"m"), W(L"n")).c_str(), "/tmp/base/m/n");
    ::unsetenv("QVDSCTMPSHAREDFILEDIR");

    // A directory is in the way.
    writeFile("/var/tmp/velcor/shared/blocked", "");
    // blocked is a regular file, so CreateSharedUnixDir cannot use it as a directory level and
    // throws.
    EXPECT_THROW(CreateSharedUnixDir(W(L"/var/tmp/velcor/shared/blocked/")), exception::Exception);
}

TEST(SharedDirectory, ModeChangedOnlyOnWhatTheCallCreated)
{
    // Existing directories and files are opened as they are, even our own.
    ASSERT_EQ(::mkdir("/tmp/kept", 0755), 0);
    ::chmod("/tmp/kept", 0755);
    // The level and the file already exist, so both keep modes 0755 and 0644.
    CreateSharedUnixDir(W(L"/tmp/kept/"));
    writeFile("/tmp/kept/file", "");
    ::chmod("/tmp/kept/file", 0644);
    int fd = CreateSharedUnixFile(NarrowString("/tmp/kept/file"));
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st;
    ASSERT_EQ(::stat("/tmp/kept", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat("/tmp/kept/file", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Levels and files the call creates get the shared modes.
    mode_t old = ::umask(077);
    // Even under umask 077, the new levels a and b end up 1777 and the new file ends up 0666.
    CreateSharedUnixDir(W(L"/tmp/kept/a/b/"));
    fd = CreateSharedUnixFile(NarrowString("/tmp/kept/a/b/new"));
    ::umask(old);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (const char* level : {"/tmp/kept/a", "/tmp/kept/a/b"}) {
        ASSERT_EQ(::stat(level, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 01777u) << level;
    }
    ASSERT_EQ(::stat("/tmp/kept/a/b/new", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    // CreateSharedUnixFile does not create missing parent directories.
    EXPECT_THROW(CreateSharedUnixFile(NarrowString("/tmp/kept/missing/x")), PosixError);
}

TEST(SharedDirectory, ConcurrentCreatorsAllSucceed)
{
    // Callers racing to create the same levels and files all get them.
    for (int round = 0; round < 50; ++round) {
        std::wstring sub = L"race" + std::to_wstring(round) + L"/a/b/c";
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        // Six threads per round, over 50 rounds with fresh names, race to create levels that do
        // not exist yet, and every thread must succeed.
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&] {
                try {
                    ::close(CreateSharedUnixFile(BuildSharedUnixFilePath(W(sub), W(L"f"))));
                } catch (...) {
                    ++failures;
                }
            });
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(failures, 0) << "round " << round;
    }
}

TEST(SharedDirectory, LinkPlantedInAWorldWritableFolderIsRefused)
{
    ::mkdir("/tmp/attacker", 0700);
    ::setenv("QVDSCTMPSHAREDFILEDIR", "/var/tmp/planted/shared", 1);
    // The override runs through /var/tmp/planted, which is a link. Building the path must fail
    // with ELOOP instead of creating 'shared' under the link's target.
    ASSERT_EQ(::symlink("/tmp/attacker", "/var/tmp/planted"), 0);
    try {
        BuildSharedUnixFilePath(W(L"mutex"), W(L"x"));
        ADD_FAILURE() << "followed a planted link";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.whatcode(), static_cast<std::uint32_t>(ELOOP));
    }
    EXPECT_FALSE(exists("/tmp/attacker/shared"));
    ::unsetenv("QVDSCTMPSHAREDFILEDIR");
}

} // namespace
