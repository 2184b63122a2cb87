// Kernel libraries: lib sockets of kernel listeners and the registry of the
// kernel extensions that user processes open by name.
#pragma once

#include <stdint.h>

#include "qv/pal/palLib.h"

// Contract of the kernel-library interface:
//  - The socket registry (listeners and sockets) and the extension registry
//    each have one re-entrant mutex. Calls into them come from kernel
//    extensions (registration) and from user processes' gate threads (the
//    kernel sides below, acting for the calling process); any number run at
//    once.
//  - Status rule as for the device model; a status already holding an
//    error returns at once.
//
// Per slot (M: runs with the registry's mutex held):
//  registerSocket-      a listener and a name may each be registered once;
//  Listener             the token names it for unregisterSocketListener.
//  unregisterSocket-    destroys every socket of the listener first, waiting
//  Listener             for calls running on them.
//  createSocket         M (socket registry): called on the creating
//                       process's gate thread; must not block nor wait for
//                       another thread that uses the registry. Also
//                       destroySocket, M, when the registry cannot file the
//                       socket it made.
//  destroySocket        otherwise without the mutex, once every call on the
//                       socket has returned: on the owner's destroy, its
//                       process's clean-up, or the listener's
//                       unregistration.
//  a socket's call      without the mutex; any number at once, only from the
//  (callSocketInKernel) process that created the socket (another's token:
//                       -50503).
//  tLibKernelExtension- the registry keeps the caller's record (not a copy)
//  Info, libRegister-/  until it is unregistered and counts its opens in
//  UnregisterKernel-    openCount. callback, without the mutex (it may wait
//  Extension            on the process): 2 on each open by a user process (a
//                       negative answer refuses it), 3 on each close and, at
//                       a process's clean-up, once for each open it left,
//                       the latest first. Callbacks may run at once, one
//                       process's too. openCount holds an open from
//                       before its 2 till after its 3, so the extension is
//                       not stopped while one runs.
//  libOpen- / libClose- by name (case-insensitive) for the calling process;
//  KernelExtension      mode 1 asks for the extension's unloading when its
//                       last open closes, which close answers (1).
//
class QV_EXPORT iLibSocketListener {
 public:
  virtual iLibSocket *createSocket(void *data, uint32_t size, int32_t *status) = 0;
  virtual void destroySocket(iLibSocket *&socket, int32_t *status) = 0;
  virtual ~iLibSocketListener();
  static uint32_t registerSocketListener(const iLibSocketListener *listener, const char *name, int32_t *status);
  static void unregisterSocketListener(uint32_t token, int32_t *status);
};

struct tLibKernelExtensionInfo {
  const char *name;
  int32_t (*callback)(int32_t event);
  uint32_t openCount;
};

QV_EXPORT void libRegisterKernelExtension(tLibKernelExtensionInfo *info, int32_t *status);
QV_EXPORT void libUnregisterKernelExtension(tLibKernelExtensionInfo *info, int32_t *status);

// Kernel sides of gate interface 3, acting for the current process.
uint64_t getKernelDispatcher(const char *name, int32_t *status);
uint32_t createSocketInKernel(const char *name, uint32_t listenerToken, void *data, uint32_t size, int32_t *status);
void destroySocketInKernel(uint32_t token, int32_t *status);
void callSocketInKernel(uint32_t token, void *input, uint32_t inputSize, void *output, uint32_t outputSize,
                        uint32_t *outputUsed, uint32_t command, uint32_t flags, int32_t *status);
int32_t destroySocketPerProcessFromUserMode();
uint32_t libOpenKernelExtension(const char *name, uint32_t mode, int32_t *status);
uint32_t libCloseKernelExtension(uint32_t token, int32_t *status);

// Init-table rows "socket" and "kernelExtensionLoader".
int32_t libSocketInit(void *);
int32_t libSocketCleanup(void *);
int32_t libSocketProcessInit(void *);
int32_t libSocketProcessCleanup(void *);
int32_t initKernelExtensionLoader(void *);
int32_t cleanupKernelExtensionLoader(void *);
int32_t initKernelExtensionLoaderPackage(void *);
int32_t cleanupKernelExtensionLoaderProcess(void *);

