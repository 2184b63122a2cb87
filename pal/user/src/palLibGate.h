// The user half's proxies of gate interface 3 (palLibGate.cpp): kernel
// libraries by name, their sockets and kernel extensions.
#pragma once

#include <stdint.h>

uint64_t getKernelDispatcher(const char *name, int32_t *status);
uint32_t createSocketInKernel(const char *name, uint32_t token, void *data, uint32_t length, int32_t *status);
void destroySocketInKernel(uint32_t token, int32_t *status);
void callSocketInKernel(uint32_t token, void *input, uint32_t inputLength, void *output, uint32_t outputLength,
                        uint32_t *used, uint32_t first, uint32_t second, int32_t *status);
// The calling process's sockets all go (package cleanup).
int32_t destroySocketPerProcessFromUserMode();
// A kernel extension's token (kPalNoConnection on failure).
uint32_t libOpenKernelExtension(const char *name, uint32_t flag, int32_t *status);
uint32_t libCloseKernelExtension(uint32_t token, int32_t *status);
