// Unix path text operations, file-system queries and changes, wildcard
// listing, and the system's fixed and configurable directories.
//
// Paths are wide strings; every system call gets them in the locale code set.
// '/' is the only separator and a path is absolute when it begins with it.
// Calls interrupted by a signal are repeated.
#pragma once

#include "qv/foundation/AbsTime.h"
#include "qv/foundation/Basics.h"
#include "qv/foundation/String.h"
#include "qv/foundation/Vector.h"

namespace qv::dsc::osdep {
namespace path {

wchar_t Separator();
bool PlatformSupportsSymLinks();

// Text after the last '/' (the whole path without one; empty after a
// trailing '/').
WideString BaseName(const WideString& path);
// /a/b -> /a, /a/b/ -> /a/b, /a -> /, a -> "", a/ -> a; "", "/" and "//"
// unchanged.
WideString DirName(const WideString& path);
WideString GetCWD();
// Changes the working directory and returns the previous one.
WideString SetCWD(const WideString& path);
WideString AbsPath(const WideString& path);
// b when b is absolute or a empty; a + b when a ends in '/'; else a/b.
WideString Join(const WideString& a, const WideString& b);
NarrowString Join(const NarrowString& a, const NarrowString& b);
bool IsAbs(const WideString& path);
bool IsPathAbsolute(const wchar_t* path);
// Resolves "." and ".." of an absolute path; "" for relative paths, "..."
// components and paths that climb above the root.
WideString NormalizePath(const WideString& path);
// Throws InvalidArgument for an empty path.
void MakePathEndInSlash(WideString& path);
WideString MakePathExtendedLength(const WideString& path);

// Queries: false for relative paths and on any failure.
bool IsDirectory(const wchar_t* path);
bool IsSymLink(const wchar_t* path);

void CreateSymLink(const WideString& linkPath, const WideString& target);
// The text stored in the link.
WideString ResolveSymLink(const WideString& path);
// Creates every missing directory up to the last '/' (the text after it is
// not created): mode 0700, or the given mode.
void CreateDir(const wchar_t* path);
void CreateDir(const wchar_t* path, unsigned mode);
void RemoveDir(const wchar_t* path);
void RemoveFile(const wchar_t* path, bool ignoreErrors = false);
void RemoveFile(const WideString& path, bool ignoreErrors = false);
// Removes a tree; symbolic links inside are removed, never followed.
void RemoveDirForce(const wchar_t* path);
// True only for an existing regular file.
bool DoesFileExist(const WideString& path);
void CpFile(const WideString& source, const WideString& destination, bool overwrite);
void CpDir(const WideString& source, const WideString& destination);
// Renames, across file systems by copy and delete.
void RenameFile(const WideString& from, const WideString& to);
// TMPDIR when set (even empty), else "/var/tmp/".
WideString TempDirName();
// Creates a fresh, empty file named prefix + six random characters in
// directory (empty: TempDirName), exclusively and with mode 0600, and returns
// its name; the caller removes it.
WideString TempFileName(const WideString& prefix, const WideString& directory);

} // namespace path

enum FindFlags : unsigned {
    FindIncludeHidden = 1,
    FindDirectoriesOnly = 2,
    FindResolveSymLinks = 4,
    FindIncludeDotEntries = 8,
};

// Wildcard listing: "*" any run, "?" one character, the rest matched
// ignoring case.
class FindFiles {
public:
    FindFiles() {}
    ~FindFiles() {}
    // An unreadable directory gives an empty list.
    Vector<WideString> getFilenames(const WideString& pattern);
    // An unreadable directory throws PosixError.
    Vector<WideString> getFilenames(const WideString& pattern, unsigned flags);
};

WideString GetQVSharedDir();
WideString GetQVSharedDir32();
WideString GetSysDirectory();
// QVPUBAPPDATADIR when set and absolute, else /Library/Preferences/Corvane.
WideString GetCommonAppDataDirectory();
// Path of a shared inter-process file below /var/tmp/velcor/shared (or the
// absolute QVDSCTMPSHAREDFILEDIR); creates its directory.
NarrowString BuildSharedUnixFilePath(const WideString& subDirectory, const WideString& fileName);
// Creates a directory every user can create files in (sticky, so users
// cannot remove or replace each other's files).
void CreateSharedUnixDir(const WideString& directory);
// Opens or creates a file every user can open read-write; the caller owns the
// descriptor. Symbolic links and non-regular files are refused.
int CreateSharedUnixFile(const NarrowString& path);
// The file's modification time; AbsTime's smallest seconds value on failure.
AbsTime GetFileLastWriteTime(const WideString& path);

} // namespace qv::dsc::osdep
