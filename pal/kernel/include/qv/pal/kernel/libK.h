// Kernel libraries: lib sockets of kernel listeners and the registry of the
// kernel extensions that user processes open by name.
#pragma once

#include <stdint.h>

#include "qv/pal/palLib.h"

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

