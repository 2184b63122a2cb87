/*
 * IOKit registry calls of the USB stand-in: master port, service matching,
 * iterators, object release and plug-in creation (see README.md of this
 * folder for what the stand-in covers and what it cannot do).
 */
#ifndef QV_IOKIT_IOKIT_H
#define QV_IOKIT_IOKIT_H

#include "qv/platform/cf/cftypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t IOReturn;
typedef int32_t HRESULT;
typedef uint32_t mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;
typedef int kern_return_t;
typedef CFUUIDBytes REFIID;
typedef void *LPVOID;
typedef uint32_t ULONG;

#define MACH_PORT_NULL ((mach_port_t)0)
#define IO_OBJECT_NULL ((io_object_t)0)
#define kIOMasterPortDefault ((mach_port_t)0)
#define kIOMainPortDefault ((mach_port_t)0)

/* Return codes. */
#define kIOReturnSuccess 0
#define kIOReturnError ((IOReturn)0xE00002BC)
#define kIOReturnNoMemory ((IOReturn)0xE00002BD)
#define kIOReturnNoResources ((IOReturn)0xE00002BE)
#define kIOReturnBadArgument ((IOReturn)0xE00002C2)
#define kIOReturnNoDevice ((IOReturn)0xE00002C0)
#define kIOReturnExclusiveAccess ((IOReturn)0xE00002C5)
#define kIOReturnUnsupported ((IOReturn)0xE00002C7)
#define kIOReturnNotOpen ((IOReturn)0xE00002CD)
#define kIOReturnOverrun ((IOReturn)0xE00002E8)
#define kIOReturnAborted ((IOReturn)0xE00002EB)
#define kIOUSBPipeStalled ((IOReturn)0xE000404F)
#define kIOUSBTransactionTimeout ((IOReturn)0xE0004051)
#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4

#define S_OK ((HRESULT)0)
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_POINTER ((HRESULT)0x80004003)

/* The task's own port (mach_port_deallocate accepts it). */
mach_port_t mach_task_self(void);
kern_return_t mach_port_deallocate(mach_port_t task, mach_port_t name);

/* The master port (a non-zero token). The bootstrap port is ignored. */
kern_return_t IOMasterPort(mach_port_t bootstrap, mach_port_t *master);

/* A matching dictionary for a class; only "IOUSBDevice" finds anything.
 * "idVendor" and "idProduct" numbers set into it narrow the match. */
CFMutableDictionaryRef IOServiceMatching(const char *name);
/* Consumes one reference of matching (also on failure). The iterator holds
 * the matching services as they were at the call. */
kern_return_t IOServiceGetMatchingServices(mach_port_t master, CFDictionaryRef matching,
                                           io_iterator_t *existing);
/* The next object (one reference, released with IOObjectRelease), or 0. */
io_object_t IOIteratorNext(io_iterator_t iterator);
/* 1 while the iterator's set is current (always, in this stand-in). */
Boolean IOIteratorIsValid(io_iterator_t iterator);
/* Handles from kQvIOKernelServiceBase up belong to the kernel host's client
 * (platform/kernel/client): kernel services below kQvIOKernelConnectBase,
 * connections from it.  IOObjectRelease accepts a kernel service (it holds
 * nothing here) and refuses a connection, which IOServiceClose ends. */
#define kQvIOKernelServiceBase ((io_object_t)0xC0000000u)
#define kQvIOKernelConnectBase ((io_object_t)0xC8000000u)
kern_return_t IOObjectRelease(io_object_t object);

/* Plug-ins. */
typedef struct IOCFPlugInInterfaceStruct {
  void *_reserved;
  HRESULT (*QueryInterface)(void *thisPointer, REFIID iid, LPVOID *ppv);
  ULONG (*AddRef)(void *thisPointer);
  ULONG (*Release)(void *thisPointer);
} IOCFPlugInInterface;

#define kIOCFPlugInInterfaceID                                                                     \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0xC2, 0x44, 0xE8, 0x58, 0x10, 0x9C, 0x11, 0xD4, 0x91,       \
                                 0xD4, 0x00, 0x50, 0xE4, 0xC6, 0x42, 0x6F)

/* Creates the plug-in for a service of the user-client type (USB device or
 * interface); the interface type must be kIOCFPlugInInterfaceID. */
kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                CFUUIDRef interfaceType,
                                                IOCFPlugInInterface ***theInterface,
                                                SInt32 *theScore);
/* Drops the caller's reference of the plug-in (as its Release does). */
kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface **interface);

#ifdef __cplusplus
}
#endif

#endif
