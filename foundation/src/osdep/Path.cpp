/*
 * Implements POSIX path handling in three groups. Text helpers join paths, split off directory and
 * base names, and normalize. File and directory operations are built on stat, mkdir, unlink,
 * rename and readlink, alongside wildcard directory listing, temporary files, and directories and
 * files shared by every user. Calls that can be interrupted go through retryEintr, and errno is
 * read right after the failing call to pick the exception. Failures are thrown through Raise with
 * one of the unit names below in place of __FILE__. Many operations accept only absolute paths,
 * and directory creation builds only the levels that end in '/'.
 */
#include "qv/foundation/osdep/Path.h"

#include "OsdepText.h"
#include "OsdepThrow.h"
#include "qv/foundation/osdep/BinaryFile.h"
#include "qv/foundation/osdep/Thread.h"
#include "qv/platform/cf/bundle.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv::dsc::osdep {

namespace {

// These unit names stand in for __FILE__ as the recorded throw site; each group of operations
// reports under one of them.
constexpr const char* kPathFile = "qv/dsc/osdep/path";
constexpr const char* kFindFile = "qv/dsc/osdep/FindFiles";
constexpr const char* kDirFile = "qv/dsc/osdep/CreateSharedUnixDir";
constexpr const char* kSharedFile = "qv/dsc/osdep/CreateSharedUnixFile";

// Repeats f while it returns -1 with errno EINTR. Any other result is returned, and errno is left
// as the last call set it for the caller to inspect.
template <class F>
int retryEintr(F f)
{
    int rc;
    do {
        rc = f();
    } while (rc == -1 && errno == EINTR);
    return rc;
}

bool statPath(const std::string& p, struct stat& st)
{
    return retryEintr([&] { return ::stat(p.c_str(), &st); }) == 0;
}

bool lstatPath(const std::string& p, struct stat& st)
{
    return retryEintr([&] { return ::lstat(p.c_str(), &st); }) == 0;
}

// An empty a or an absolute b returns b unchanged. A slash is inserted only when a lacks one:
// ("/a","b") and ("/a/","b") both give "/a/b", while ("/a","/b") gives "/b".
template <class S>
S joinText(const S& a, const S& b)
{
    if (a.empty() || (!b.empty() && b[0] == '/'))
        return b;
    if (a.back() == '/')
        return a + b;
    S r = a;
    r += '/';
    r += b;
    return r;
}

// A path made only of slashes, or an empty one, comes back unchanged, and a path without a slash
// gives empty. Otherwise the result is the text before the last slash, with repeated slashes
// trimmed but the root kept: "/a//b" gives "/a", "/a" gives "/", and "/a/b/" gives "/a/b".
std::wstring dirNameText(const std::wstring& p)
{
    std::size_t lead = 0;
    while (lead < p.size() && p[lead] == L'/')
        ++lead;
    if (lead == p.size())
        return p;
    std::size_t last = p.rfind(L'/');
    if (last == std::wstring::npos)
        return std::wstring();
    std::size_t end = last;
    while (end > lead && p[end - 1] == L'/')
        --end;
    if (end < lead)
        end = lead;
    return p.substr(0, end);
}

// Whole-name wildcard match: '*' any run (also empty), '?' one character,
// the rest equal ignoring case. Iterative with one backtrack point, so long
// names cannot blow up.
bool wildcardMatch(const std::string& wild, const std::string& name)
{
    std::size_t w = 0, n = 0;
    std::size_t starW = std::string::npos, starN = 0;
    // On a mismatch after a '*', the star is retried one name character later, so each name
    // character is consumed or skipped at most once per star position.
    while (n < name.size()) {
        if (w < wild.size() && wild[w] == '*') {
            while (w < wild.size() && wild[w] == '*')
                ++w;
            starW = w;
            starN = n;
        } else if (w < wild.size()
                   && (wild[w] == '?'
                       || StringCaseCompare(&wild[w], &wild[w] + 1, &name[n], &name[n] + 1) == 0)) {
            ++w;
            ++n;
        } else if (starW != std::string::npos) {
            // Example: "a*c" against "abcc". The star first matches empty; b fails, so n moves
            // past b and c matches. The second c then fails, so the star takes "bc" and the last c
            // matches.
            w = starW;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty remainder, so "abc*" matches "abc".
    while (w < wild.size() && wild[w] == '*')
        ++w;
    return w == wild.size();
}

// Names differing only in case are different files here, so "the same file"
// means the same path or the same inode; copying a file onto itself would
// truncate it.
bool sameFile(const WideString& a, const WideString& b)
{
    // Identical text counts as the same file even when it does not exist; otherwise both must
    // stat, so a missing destination is never the same file.
    if (Std(a) == Std(b))
        return true;
    struct stat sa, sb;
    return statPath(ToOs(a), sa) && statPath(ToOs(b), sb) && sa.st_dev == sb.st_dev
           && sa.st_ino == sb.st_ino;
}

[[noreturn]] void throwPosix(const char* file, int line, int err)
{
    Raise(file, line, PosixError(err));
}

// A symbolic link inside a world-writable directory may have been planted by
// another user; shared directories are never reached through one.
bool hasPlantedLink(const std::string& dir)
{
    // Checks every prefix in turn; "/tmp/x/y" gives "/tmp", then "/tmp/x", then "/tmp/x/y".
    // Prefixes that do not exist or are not links are skipped.
    std::size_t pos = 0;
    while (pos < dir.size()) {
        std::size_t next = dir.find('/', pos + 1);
        std::string level = dir.substr(0, next == std::string::npos ? dir.size() : next);
        pos = next == std::string::npos ? dir.size() : next;
        if (level.empty() || level == "/")
            continue;
        struct stat st;
        if (!lstatPath(level, st) || !S_ISLNK(st.st_mode))
            continue;
        std::size_t slash = level.rfind('/');
        // The parent of a top-level link such as "/tmp" is "/". stat follows links, so the write
        // bit is read from the parent's final target.
        std::string parent = slash == 0 ? std::string(1, '/') : level.substr(0, slash);
        struct stat pst;
        if (statPath(parent, pst) && (pst.st_mode & S_IWOTH))
            return true;
    }
    return false;
}

} // namespace

namespace path {

wchar_t Separator()
{
    return L'/';
}

bool PlatformSupportsSymLinks()
{
    return true;
}

// Returns the text after the last slash, so a trailing slash gives an empty name and a path
// without a slash comes back unchanged.
WideString BaseName(const WideString& path)
{
    std::wstring p = Std(path);
    std::size_t last = p.rfind(L'/');
    if (last == std::wstring::npos)
        return path;
    return Wide(p.substr(last + 1));
}

WideString DirName(const WideString& path)
{
    return Wide(dirNameText(Std(path)));
}

// The buffer starts at 256 and doubles on ERANGE; the largest size tried is 2 MiB. Any other
// error, or running past that size, returns an empty string instead of throwing.
WideString GetCWD()
{
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr)
            return FromOs(buf.c_str());
        if (errno != ERANGE || buf.size() > (1u << 20))
            return WideString();
        buf.resize(buf.size() * 2);
    }
}

// The previous directory is read before chdir so the caller can restore it. If chdir fails the
// directory is unchanged and a PosixError is thrown.
WideString SetCWD(const WideString& path)
{
    WideString previous = GetCWD();
    if (::chdir(ToOs(path).c_str()) != 0)
        throwPosix(kPathFile, __LINE__, errno);
    return previous;
}

// The path is not normalized, and an absolute path comes back as given because Join keeps an
// absolute second part.
WideString AbsPath(const WideString& path)
{
    if (Std(path) == L".")
        return GetCWD();
    return Join(GetCWD(), path);
}

WideString Join(const WideString& a, const WideString& b)
{
    return Wide(joinText(Std(a), Std(b)));
}

NarrowString Join(const NarrowString& a, const NarrowString& b)
{
    return Narrow(joinText(Std(a), Std(b)));
}

bool IsAbs(const WideString& path)
{
    return path.length() > 0 && path.c_str()[0] == L'/';
}

bool IsPathAbsolute(const wchar_t* path)
{
    return path != nullptr && path[0] == L'/';
}

// Only absolute paths are accepted; empty or relative input gives an empty string. Input without
// any '.' is returned as is, so doubled slashes survive.
WideString NormalizePath(const WideString& path)
{
    std::wstring p = Std(path);
    if (p.empty() || p[0] != L'/')
        return WideString();
    if (p.find(L'.') == std::wstring::npos)
        return path;
    // A slash is appended so that the last component is also closed by '/'; it is removed again at
    // the end.
    bool appended = false;
    if (p.back() != L'/') {
        p += L'/';
        appended = true;
    }
    // Components end at each '/'; the first is the empty one before the root.
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == L'/') {
            parts.push_back(p.substr(start, i - start));
            start = i + 1;
        }
    }
    std::wstring result;
    unsigned pending = 0;
    // Components are walked from last to first, and each ".." cancels the next real component met.
    // Example: "/a/b/../c/" gives parts "", a, b, .., c and builds "c/", skips b, then "a/c/",
    // then "/a/c/".
    for (std::size_t k = parts.size(); k-- > 0;) {
        const std::wstring& c = parts[k];
        // Any "..." component rejects the whole path.
        if (c == L"...")
            return WideString();
        if (c == L"..") {
            ++pending;
        } else if (c == L".") {
            continue;
        } else if (pending > 0) {
            --pending;
            if (k == 0)
                return WideString(); // climbed above the root
        } else {
            result = c + L"/" + result;
        }
    }
    // Undoes the appended slash: dirNameText turns "/a/c/" into "/a/c". Input that already ended
    // in '/' keeps it.
    if (appended)
        result = dirNameText(result);
    return Wide(result);
}

void MakePathEndInSlash(WideString& path)
{
    // An empty path is rejected rather than turned into the root "/".
    if (path.length() == 0)
        Raise(kPathFile, __LINE__, exception::InvalidArgument());
    if (path.c_str()[path.length() - 1] != L'/')
        path += L'/';
}

WideString MakePathExtendedLength(const WideString& path)
{
    return path;
}

// Null and relative paths answer false without touching the file system. stat follows links, so a
// link to a directory counts.
bool IsDirectory(const wchar_t* path)
{
    if (!IsPathAbsolute(path))
        return false;
    struct stat st;
    return statPath(ToOs(path), st) && S_ISDIR(st.st_mode);
}

// lstat examines the link itself, not its target.
bool IsSymLink(const wchar_t* path)
{
    if (!IsPathAbsolute(path))
        return false;
    struct stat st;
    return lstatPath(ToOs(path), st) && S_ISLNK(st.st_mode);
}

void CreateSymLink(const WideString& linkPath, const WideString& target)
{
    // The target text is stored as given, so a relative target is resolved against the link's own
    // directory when used.
    if (::symlink(ToOs(target).c_str(), ToOs(linkPath).c_str()) != 0)
        throwPosix(kPathFile, __LINE__, errno);
}

// Returns the link's stored text, which may be relative, and follows only one level.
WideString ResolveSymLink(const WideString& path)
{
    std::string os = ToOs(path);
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(os.c_str(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwPosix(kPathFile, __LINE__, errno);
        }
        // readlink neither terminates nor reports truncation, so a result that fills the buffer is
        // treated as possibly cut and retried with double the size.
        if (static_cast<std::size_t>(n) < buf.size())
            return FromOs(std::string(buf.data(), static_cast<std::size_t>(n)).c_str());
        buf.resize(buf.size() * 2);
    }
}

namespace {

// Text after the last slash is dropped, so "/a/b/c" creates only "/a" and "/a/b", and a trailing
// slash is needed for the last level. Each prefix is tried in turn and levels that are already
// directories are skipped. Example: "/a/b/" tries "/a", "/a/b" and finally "/a/b/".
void createDirImpl(const wchar_t* path, bool withMode, unsigned mode)
{
    if (!IsPathAbsolute(path))
        Raise(kPathFile, __LINE__, exception::InvalidArgument());
    std::wstring p(path);
    p.erase(p.rfind(L'/') + 1);
    for (std::size_t slash = 0; slash != std::wstring::npos; slash = p.find(L'/', slash + 1)) {
        std::size_t next = p.find(L'/', slash + 1);
        std::wstring prefix = next == std::wstring::npos ? p : p.substr(0, next);
        if (IsDirectory(prefix.c_str()))
            continue;
        std::string os = ToOs(prefix.c_str());
        // mkdir applies the umask, so an explicit mode is set again with chmod, which also keeps
        // bits such as sticky. Without a mode the new level gets 0700 less the umask.
        mode_t m = withMode ? static_cast<mode_t>(mode & 0xFFFF) : 0700;
        int rc = retryEintr([&] { return ::mkdir(os.c_str(), m); });
        if (rc == 0 && withMode) {
            rc = retryEintr([&] { return ::chmod(os.c_str(), m); });
            // If chmod fails, the level just made is removed, and errno is restored so the choice
            // below reflects chmod's error.
            if (rc != 0) {
                int err = errno;
                ::rmdir(os.c_str());
                errno = err;
            }
        }
        if (rc != 0) {
            // EEXIST covers a level that exists but is not a directory, or that another process
            // made in the meantime; every other failure becomes AccessDenied naming the prefix.
            if (errno == EEXIST)
                Raise(kPathFile, __LINE__, exception::ObjectAlreadyExists());
            Raise(kPathFile, __LINE__, exception::AccessDenied(Wide(prefix)));
        }
    }
}

} // namespace

void CreateDir(const wchar_t* path)
{
    createDirImpl(path, false, 0);
}

void CreateDir(const wchar_t* path, unsigned mode)
{
    createDirImpl(path, true, mode);
}

void RemoveDir(const wchar_t* path)
{
    // IsDirectory follows links, so a link to a directory passes this check; only the link is then
    // removed, never its target. A non-empty directory makes rmdir fail with AccessDenied.
    if (!IsDirectory(path))
        Raise(kPathFile, __LINE__, exception::NonexistentException());
    if (IsSymLink(path)) {
        RemoveFile(path, false);
        return;
    }
    if (retryEintr([&] { return ::rmdir(ToOs(path).c_str()); }) != 0)
        Raise(kPathFile, __LINE__, exception::AccessDenied(WideString(path)));
}

void RemoveFile(const wchar_t* path, bool ignoreErrors)
{
    // A relative path is an InvalidArgument unless errors are ignored, in which case nothing
    // happens.
    if (!IsPathAbsolute(path)) {
        if (ignoreErrors)
            return;
        Raise(kPathFile, __LINE__, exception::InvalidArgument());
    }
    if (retryEintr([&] { return ::unlink(ToOs(path).c_str()); }) != 0 && !ignoreErrors)
        throwPosix(kPathFile, __LINE__, errno);
}

void RemoveFile(const WideString& path, bool ignoreErrors)
{
    RemoveFile(path.c_str(), ignoreErrors);
}

// Removes depth first. A link to a directory is unlinked and never followed, at the top level and
// for entries inside. Hidden entries are listed too, so nothing keeps the final rmdir from
// succeeding.
void RemoveDirForce(const wchar_t* path)
{
    if (!IsDirectory(path))
        Raise(kPathFile, __LINE__, exception::NonexistentException());
    if (IsSymLink(path)) {
        RemoveFile(path, false);
        return;
    }
    WideString dir(path);
    Vector<WideString> entries = FindFiles().getFilenames(Join(dir, WideString(L"*")), FindIncludeHidden);
    for (const WideString& e : entries) {
        if (IsDirectory(e.c_str()))
            RemoveDirForce(e.c_str());
        else
            RemoveFile(e.c_str(), false);
    }
    RemoveDir(path);
}

bool DoesFileExist(const WideString& path)
{
    // Only regular files give true, following links; a directory gives false. ENOENT gives false,
    // and any other stat error, such as EACCES, throws.
    if (!IsAbs(path))
        Raise(kPathFile, __LINE__, exception::InvalidArgument());
    struct stat st;
    if (statPath(ToOs(path), st))
        return S_ISREG(st.st_mode);
    if (errno == ENOENT)
        return false;
    throwPosix(kPathFile, __LINE__, errno);
}

void CpFile(const WideString& source, const WideString& destination, bool overwrite)
{
    if (!IsAbs(source) || !IsAbs(destination))
        Raise(kPathFile, __LINE__, exception::InvalidArgument());
    // The existence check comes before the same-file test, so copying a file onto itself without
    // overwrite throws FileAlreadyExists. With overwrite it returns quietly, because truncating
    // the destination would empty the source.
    if (!overwrite && DoesFileExist(destination))
        Raise(kPathFile, __LINE__, exception::FileAlreadyExists());
    if (sameFile(source, destination))
        return;
    BinaryFile in(source, BinaryFile::ModeRead, false);
    BinaryFile::Mode mode = BinaryFile::ModeReadWrite | BinaryFile::ModeCreate;
    if (overwrite)
        mode = mode | BinaryFile::ModeTruncate;
    BinaryFile out(destination, mode, false);
    // Copies in 4096-byte chunks until read returns 0. Any read error or short write throws,
    // leaving the partly written destination in place.
    char chunk[4096];
    for (;;) {
        ssize_t n = in.read(chunk, sizeof chunk);
        if (n < 0)
            Raise(kPathFile, __LINE__, exception::FileReadFailed());
        if (n == 0)
            break;
        if (out.writeExactSize(chunk, static_cast<std::size_t>(n)) != n)
            Raise(kPathFile, __LINE__, exception::FileWriteFailed());
    }
}

void CpDir(const WideString& source, const WideString& destination)
{
    if (!IsAbs(source) || !IsAbs(destination))
        Raise(kPathFile, __LINE__, exception::InvalidArgument());
    if (!IsDirectory(source.c_str()))
        Raise(kPathFile, __LINE__, exception::NonexistentException());
    // A missing destination is created. Subdirectory targets are given a trailing slash below so
    // that CreateDir builds their last level.
    if (!IsDirectory(destination.c_str()))
        CreateDir(destination.c_str());
    // Flags 0 leave out hidden entries, and a source that cannot be opened yields an empty list
    // rather than an error.
    Vector<WideString> entries = FindFiles().getFilenames(Join(source, WideString(L"*")));
    for (const WideString& e : entries) {
        WideString name = BaseName(e);
        if (Std(name) == L"." || Std(name) == L"..")
            continue;
        WideString target = Join(destination, name);
        if (IsDirectory(e.c_str())) {
            if (IsSymLink(e.c_str())) {
                // Linked directories are copied as links: following them could
                // loop forever or copy trees from outside the source.
                CreateSymLink(target, ResolveSymLink(e));
                continue;
            }
            MakePathEndInSlash(target);
            CpDir(e, target);
        } else {
            // Files are always copied with overwrite, so existing files in the destination are
            // replaced.
            CpFile(e, target, true);
        }
    }
}

void RenameFile(const WideString& from, const WideString& to)
{
    if (!IsAbs(from) || !IsAbs(to))
        Raise(kPathFile, __LINE__, exception::InvalidArgument());
    // Identical text is a no-op. rename itself replaces an existing destination within one file
    // system.
    if (Std(from) == Std(to))
        return;
    std::string a = ToOs(from), b = ToOs(to);
    if (retryEintr([&] { return ::rename(a.c_str(), b.c_str()); }) == 0)
        return;
    // Only EXDEV, a move across file systems, falls back to copy and delete. The destination is
    // removed first because CpFile without overwrite would refuse it.
    if (errno != EXDEV)
        throwPosix(kPathFile, __LINE__, errno);
    if (DoesFileExist(to))
        RemoveFile(to, false);
    CpFile(from, to, false);
    // If the source cannot be removed, the copy is deleted and the error rethrown, so the file is
    // not left in both places.
    try {
        RemoveFile(from, false);
    } catch (...) {
        RemoveFile(to, true);
        throw;
    }
}

WideString TempDirName()
{
    // TMPDIR is used as given, absolute or not and with or without a trailing slash; the fallback
    // ends in '/'.
    if (const char* t = std::getenv("TMPDIR"))
        return FromOs(t);
    return WideString(L"/var/tmp/");
}

// Creates the file rather than only naming it and returns its name. Six unique characters replace
// the X run after prefix; the empty file stays on disk for the caller to use and remove.
WideString TempFileName(const WideString& prefix, const WideString& directory)
{
    if (prefix.length() == 0)
        Raise(kPathFile, __LINE__, exception::InvalidArgument());
    WideString dir = directory.length() == 0 ? TempDirName() : directory;
    if (!IsAbs(dir))
        Raise(kPathFile, __LINE__, exception::InvalidArgument());
    if (!IsDirectory(dir.c_str()))
        Raise(kPathFile, __LINE__, exception::NonexistentException());
    // Created exclusively (mode 0600) rather than only named, so another user
    // cannot plant a file or link under the name before the caller uses it.
    MakePathEndInSlash(dir);
    const std::string base = ToOs(dir + prefix) + "XXXXXX";
    std::string tmpl;
    // Each attempt restores the template, because an interrupted mkostemp may have left the X run
    // changed.
    int fd = retryEintr([&] {
        tmpl = base; // a failed attempt may leave the template changed
        return ::mkostemp(tmpl.data(), O_CLOEXEC);
    });
    if (fd < 0)
        throwPosix(kPathFile, __LINE__, errno);
    ::close(fd);
    return FromOs(tmpl.c_str());
}

} // namespace path

// A PosixError, such as a directory that cannot be opened, becomes an empty list; other exceptions
// propagate.
Vector<WideString> FindFiles::getFilenames(const WideString& pattern)
{
    Vector<WideString> out;
    try {
        out = getFilenames(pattern, 0);
    } catch (const PosixError&) {
        return Vector<WideString>();
    }
    return out;
}

// The pattern is split at the last '/' or '\\' into a directory and a wildcard. Without a
// separator "." is searched and results look like "./name". A pattern ending in a separator gives
// nothing, and "/x" searches "/" and yields "/name".
Vector<WideString> FindFiles::getFilenames(const WideString& pattern, unsigned flags)
{
    Vector<WideString> result;
    std::wstring p = Std(pattern);
    std::size_t sep = p.find_last_of(L"/\\");
    std::wstring dir, wild;
    if (sep == std::wstring::npos) {
        dir = L".";
        wild = p;
    } else {
        if (sep + 1 == p.size())
            return result;
        dir = p.substr(0, sep);
        wild = p.substr(sep + 1);
    }
    std::string osDir = ToOs(dir.empty() ? std::wstring(L"/") : dir);
    std::string osWild = ToOs(wild);
    DIR* d = ::opendir(osDir.c_str());
    if (d == nullptr)
        Raise(kFindFile, __LINE__, PosixError(errno));
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};

    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr)
            break;
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // The wildcard must match the whole name. Hidden names are dropped after matching, so even
        // ".*" lists nothing without FindIncludeHidden.
        if (!wildcardMatch(osWild, name))
            continue;
        if (name[0] == '.' && !(flags & FindIncludeHidden))
            continue;
        std::wstring full = dir + L"/" + Std(FromOs(name.c_str()));
        // Links are only checked, and so only resolved, when FindResolveSymLinks is set.
        bool link = (flags & FindResolveSymLinks) && path::IsSymLink(full.c_str());
        if (flags & FindDirectoriesOnly) {
            if (!path::IsDirectory(full.c_str()))
                continue;
            // A trailing slash marks directory results, except links about to be replaced by their
            // target.
            if (!link)
                full += L'/';
        }
        // The result becomes the link's stored text, which may be relative to the link's
        // directory, not the listing's.
        if (link)
            full = Std(path::ResolveSymLink(Wide(full)));
        result.push_back(Wide(full));
    }
    // "." and ".." are appended last, whatever the wildcard and the hidden flag say.
    if (flags & FindIncludeDotEntries) {
        result.push_back(Wide(dir + L"/."));
        result.push_back(Wide(dir + L"/.."));
    }
    return result;
}

WideString GetQVSharedDir()
{
    return WideString(L"/Library/Application Support/Corvane");
}

WideString GetQVSharedDir32()
{
    return GetQVSharedDir();
}

WideString GetSysDirectory()
{
    return WideString(L"/etc");
}

WideString GetCommonAppDataDirectory()
{
    // The environment override is used only when it is absolute. Otherwise the system's local
    // preferences folder is used, falling back to the fixed path when the lookup fails.
    if (const char* v = std::getenv("QVPUBAPPDATADIR")) {
        if (v[0] == '/')
            return FromOs(v);
    }
    char folder[4096];
    WideString preferences(L"/Library/Preferences/");
    if (qvcfFindFolder(qvcfLocalDomain, qvcfPreferencesFolderType, 0, folder, sizeof folder) == qvcfNoErr)
        preferences = FromOs(folder);
    return path::Join(preferences, WideString(L"Corvane"));
}

// The base is overridden only by an absolute environment value. The directory, with a trailing
// slash, is created as a side effect, but the file itself is not.
NarrowString BuildSharedUnixFilePath(const WideString& subDirectory, const WideString& fileName)
{
    WideString base(L"/var/tmp/velcor/shared");
    if (const char* v = std::getenv("QVDSCTMPSHAREDFILEDIR")) {
        if (v[0] == '/')
            base = FromOs(v);
    }
    WideString dir = path::Join(base, subDirectory);
    path::MakePathEndInSlash(dir);
    CreateSharedUnixDir(dir);
    return NarrowString(path::Join(dir, fileName));
}

void CreateSharedUnixDir(const WideString& directory)
{
    // Sticky as well as world-writable (like /tmp): every user may create
    // files, none may remove or replace another user's. Only the levels this
    // call creates get that mode; an existing directory is left as it is.
    constexpr unsigned kMode = 01777;
    // The link check runs before anything is created, and a planted link is reported as ELOOP.
    if (hasPlantedLink(ToOs(directory)))
        Raise(kDirFile, __LINE__, PosixError(ELOOP));
    // Another process creating the same levels at the same moment makes
    // mkdir report EEXIST; what it created serves as well. Each such failure
    // leaves one more level in place, so one attempt per level suffices.
    const std::wstring text = Std(directory);
    // Example: "/var/tmp/a/b/" contains five slashes, so up to six attempts are made. Exceptions
    // other than ObjectAlreadyExists, such as AccessDenied, end the loop at once.
    const auto levels = std::count(text.begin(), text.end(), L'/');
    for (long attempt = 0; attempt <= levels && !path::IsDirectory(directory.c_str()); ++attempt) {
        try {
            // Without a trailing '/' the last level is never created, and the call ends in
            // ENOTDIR.
            path::CreateDir(directory.c_str(), kMode);
        } catch (const exception::ObjectAlreadyExists&) {
        }
    }
    // Also fails when the path ends in a non-directory that was already there.
    if (!path::IsDirectory(directory.c_str()))
        Raise(kDirFile, __LINE__, PosixError(ENOTDIR));
}

// Returns an open, read-write descriptor that the caller owns and must close.
int CreateSharedUnixFile(const NarrowString& path)
{
    // Never through a link: a link planted under a shared name would
    // otherwise open another file for every user. Only a file this call
    // creates (O_EXCL) gets its mode changed; an existing one is opened as it
    // is.
    constexpr int kOpen = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    std::string os = Std(path);
    int fd = -1;
    bool created = false;
    // attempt counts refusals (EACCES) and vanished counts how often the file disappeared between
    // the two opens; EINTR retries count against neither. The file may disappear up to 99 times
    // before the error is thrown.
    for (int attempt = 1, vanished = 0;;) {
        fd = ::open(os.c_str(), kOpen | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
        // The file already exists, so it is opened without O_CREAT, and its mode is left as it is.
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(os.c_str(), kOpen);
            // Removed between the two opens: create it after all.
            if (fd < 0 && errno == ENOENT && ++vanished < 100)
                continue;
        }
        if (fd >= 0)
            break;
        if (errno == EINTR)
            continue;
        // Another process may have just created the file and not yet set its
        // mode: access is refused for that moment, so the open is tried up to
        // three times, 1 ms apart, before the refusal counts.
        if (errno == EACCES && attempt < 3) {
            ++attempt;
            Sleep(1);
            continue;
        }
        // A link at the path fails here, because O_NOFOLLOW makes open refuse it.
        Raise(kSharedFile, __LINE__, PosixError(errno));
    }
    struct stat st;
    // Anything but a regular file, such as a FIFO or a device, is closed and rejected as EINVAL.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        Raise(kSharedFile, __LINE__, PosixError(EINVAL));
    }
    // The creation mode 0666 was reduced by the umask, e.g. to 0644 under 022, so it is set back
    // to 0666. EPERM from fchmod is tolerated and the descriptor is still returned.
    if (created && (st.st_mode & 07777) != 0666 && ::fchmod(fd, 0666) != 0 && errno != EPERM) {
        int err = errno;
        ::close(fd);
        Raise(kSharedFile, __LINE__, PosixError(err));
    }
    return fd;
}

} // namespace qv::dsc::osdep
