/*
 * IOKit user-client connections to the kernel host (palkernd): service
 * lookup, open, close and external-method calls, plus the process's client
 * arena.
 *
 * On Linux a connection is a set of lanes (SOCK_SEQPACKET sockets to
 * /var/run/palkern/kernel.sock), one per calling thread, each served by a
 * host thread of its own, so a call that blocks in the kernel stalls only
 * its own thread.  A thread's lane closes when the thread ends.  A forked
 * child inherits no connection: its calls answer kIOReturnNotOpen.
 */
#ifndef QV_PLATFORM_KERNEL_CLIENT_IOCONNECT_H
#define QV_PLATFORM_KERNEL_CLIENT_IOCONNECT_H

#include "qv/platform/iokit/iokit.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef io_object_t io_connect_t;

#define kIOReturnNotPrivileged ((IOReturn)0xE00002C1)
#define kIOReturnNotReady ((IOReturn)0xE00002D8)
#define kIOReturnNotFound ((IOReturn)0xE00002F0)

/* The first kernel service matching the dictionary ("IOProviderClass"), or 0
 * when the host is not running or has none; consumes the dictionary. */
io_service_t IOServiceGetMatchingService(mach_port_t master, CFDictionaryRef matching);
kern_return_t IOServiceOpen(io_service_t service, mach_port_t owningTask, uint32_t type, io_connect_t *connect);
kern_return_t IOServiceClose(io_connect_t connect);
/* Generic external method: at most 16 scalars each way; the host refuses
 * inband structures over 4096 bytes. */
kern_return_t IOConnectCallMethod(io_connect_t connection, uint32_t selector, const uint64_t *input,
                                  uint32_t inputCnt, const void *inputStruct, size_t inputStructCnt,
                                  uint64_t *output, uint32_t *outputCnt, void *outputStruct,
                                  size_t *outputStructCnt);
kern_return_t IOConnectCallScalarMethod(io_connect_t connection, uint32_t selector, const uint64_t *input,
                                        uint32_t inputCnt, uint64_t *output, uint32_t *outputCnt);
kern_return_t IOConnectCallStructMethod(io_connect_t connection, uint32_t selector, const void *inputStruct,
                                        size_t inputStructCnt, void *outputStruct, size_t *outputStructCnt);

/* Shared memory of the process that the kernel keeps live (a memfd sealed
 * against shrinking, mapped at base from offset 0): sent after mapping,
 * withdrawn before unmapping.  A memfd made with MFD_ALLOW_SEALING is sealed
 * here; kIOReturnBadArgument for other descriptors.  Calls of other threads
 * that use the region keep it mapped in the kernel until they return. */
kern_return_t qviokitConnectRegion(io_connect_t connect, const void *base, size_t length, int fd);
kern_return_t qviokitConnectUnregion(io_connect_t connect, const void *base);
/* A memfd of bytes for a region, sealed at that size (close-on-exec), or -1. */
int qviokitRegionMemory(const char *name, size_t bytes);

/* Client arena: page-granular memory shared with the host (one memfd per
 * process, sparse).  Freed pages read as zeros again.  Null when the arena
 * cannot be made or is full. */
void *qviokitArenaAllocPages(size_t bytes);
void qviokitArenaFreePages(void *address, size_t bytes);
/* 1 when [address, address + bytes) lies inside the arena. */
int qviokitArenaContains(const void *address, size_t bytes);
/* The arena's descriptor, base and size (made on first use); 0 when none. */
int qviokitArenaDescriptor(int *fd, uint64_t *base, uint64_t *size);

#ifdef __cplusplus
}
#endif

#endif
