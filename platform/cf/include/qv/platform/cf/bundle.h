/*
 * Stand-in for the CoreFoundation bundle subset (CFBundleCreate,
 * CFBundleGetFunctionPointerForName, CFBundleIsExecutableLoaded, CFRetain,
 * CFRelease) and the CoreServices folder lookup (FSFindFolder).
 *
 * On Linux a bundle path names a directory or a file.  A file is the shared
 * object itself; in a directory the stand-in looks for the shared object
 * where a framework or bundle keeps its executable (Versions/Current/<name>,
 * <name>, Contents/MacOS/<name>) and for <name>.so / lib<name>.so; a path
 * that does not exist is tried with ".so" in place of its extension.  The
 * executable is loaded with dlopen (RTLD_NOW | RTLD_LOCAL) on the first
 * function lookup, which runs its static initialisers, and closed with
 * dlclose when the last reference goes.
 *
 * What it cannot do: Info.plist, resources, localisations, architectures,
 * the main bundle, and the per-URL bundle cache of CoreFoundation (every
 * create gives a bundle object of its own; the dynamic loader still shares
 * one copy of the code).  Folder lookup knows the user, local and system
 * domains and a few folder types, mapped to $HOME/Library, /Library and
 * /System/Library.
 */
#ifndef QV_CF_BUNDLE_H
#define QV_CF_BUNDLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qvcfBundle *qvcfBundleRef;

/* A bundle for a POSIX path, or null when nothing exists there. One reference. */
qvcfBundleRef qvcfBundleCreate(const char *posixPath);
qvcfBundleRef qvcfBundleRetain(qvcfBundleRef bundle);
/* Drops a reference; the last one closes the executable. Null is ignored. */
void qvcfBundleRelease(qvcfBundleRef bundle);
/* Loads the executable when needed; 1 when it is loaded. */
int qvcfBundleLoadExecutable(qvcfBundleRef bundle);
int qvcfBundleIsExecutableLoaded(qvcfBundleRef bundle);
/* The exported function of that name, or null (also when nothing loads). */
void *qvcfBundleGetFunctionPointerForName(qvcfBundleRef bundle, const char *name);
/* Path of the shared object found in the bundle ("" when none). */
const char *qvcfBundleGetExecutablePath(qvcfBundleRef bundle);
/* Why the executable did not load: the dynamic loader's message (dlerror)
 * once a load has failed, else "". Valid while the bundle lives. */
const char *qvcfBundleGetLoadError(qvcfBundleRef bundle);
/* 1 when the shared object at that path is still mapped in the process (a
 * library marked not unloadable stays after its last release). */
int qvcfExecutableIsLoaded(const char *path);

/* Folder lookup. */
enum {
  qvcfUserDomain = -32763,
  qvcfLocalDomain = -32765,
  qvcfSystemDomain = -32766
};
#define QVCF_FOLDER(a, b, c, d) ((uint32_t)(a) << 24 | (uint32_t)(b) << 16 | (uint32_t)(c) << 8 | (uint32_t)(d))
#define qvcfFrameworksFolderType QVCF_FOLDER('f', 'r', 'a', 'm')
#define qvcfPrivateFrameworksFolderType QVCF_FOLDER('p', 'f', 'r', 'm')
#define qvcfPreferencesFolderType QVCF_FOLDER('p', 'r', 'e', 'f')
#define qvcfApplicationSupportFolderType QVCF_FOLDER('a', 's', 'u', 'p')
#define qvcfCachesFolderType QVCF_FOLDER('c', 'a', 'c', 'h')
enum { qvcfNoErr = 0, qvcfFileNotFoundErr = -43, qvcfParamErr = -50 };

/* Writes the folder's path (no trailing '/') into buffer. Without create a
 * missing folder gives qvcfFileNotFoundErr; with it the folder is made. */
int qvcfFindFolder(int domain, uint32_t folderType, int create, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
