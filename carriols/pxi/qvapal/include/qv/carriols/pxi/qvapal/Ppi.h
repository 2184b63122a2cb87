// The device plug-in interface of the PXI carriol: the plain functions a
// plug-in exports (resolved by name) and the memory-access functions of the
// one plug-in that serves MEMACC sessions. Every function answers a VISA
// status. A session handle is the opaque pointer PpiOpen hands out.
#pragma once

#include <cstdint>

// Plug-in address spaces: 0-5 BAR0-BAR5, 6 configuration space.
using PpiSpace = uint32_t;
constexpr PpiSpace kPpiConfigSpace = 6;

// A device identifier: interface << 48 | bus << 32 | device << 16 | function.
constexpr uint64_t PpiDeviceId(uint16_t intf, uint16_t bus, uint16_t device, uint16_t function) {
    return uint64_t{intf} << 48 | uint64_t{bus} << 32 | uint64_t{device} << 16 | function;
}

// Contract of the plug-in functions:
//  - Every function is optional; the carriol resolves each by name and
//    answers VI_ERROR_NSUP_OPER for one a plug-in does not export.
//    PpiBlockTransferFn is the type of both PpiBlockRead and PpiBlockWrite.
//  - Called on the application's threads (and on a session's interrupt
//    thread, below); a plug-in is thread-safe. Process-wide calls
//    (PpiInitializePlugin, PpiFinalizePlugin, PpiGetDeviceIDs, PpiOpen,
//    PpiClose's lookup and every QvVisaMemacc*) are serialised by the
//    plug-in's own mutex. Per-session calls check the handle under that
//    mutex, count themselves as running on the session and then run
//    without it, so any number run at once, on one session and across
//    sessions.
//  - Each answers a VISA status: a per-session call VI_ERROR_INV_OBJECT for
//    a handle it did not hand out (every handle while not initialised), a
//    process-wide call VI_ERROR_INV_SETUP while not initialised.
//
// Per function (B: may block; its limit):
//  PpiInitializePlugin /  counted: the first loads the kernel library, the
//  PpiFinalizePlugin      last closes every session still open and unloads
//                         it. Called once per load and unload of the
//                         plug-in by the carriol's plug-in manager.
//  PpiGetDeviceIDs        identifiers (PpiDeviceId) of the PCI functions
//                         the kernel serves, at most capacity; one kernel
//                         command.
//  PpiOpen / PpiClose     PpiClose disables interrupts (ending a blocked
//                         wait) and B: waits until the calls running on the
//                         session have returned.
//  PpiGetSpaceInfo,       one kernel command each; no waiting beyond it.
//  PpiGetDeviceAttribute,
//  QvVisaSetDevice-
//  Attribute, PpiMap-
//  Memory, PpiUnmap-
//  Memory
//  PpiBlockRead /         B: one kernel command moving count elements.
//  PpiBlockWrite
//  PpiEnableInterrupts    under the session's mutex; VI_SUCCESS_EVENT_EN when
//                         already enabled.
//  PpiWaitInterrupt       B: timeoutMs (0 polls, 0xFFFFFFFF waits without
//                         limit); runs beside every other call of the
//                         session. VI_ERROR_TMO, VI_ERROR_ABORT once
//                         interrupts were disabled, VI_ERROR_INV_SETUP while
//                         they are not enabled.
//  PpiDisableAnd-         runs on another thread beside a blocked
//  AbortWaitInterrupt     PpiWaitInterrupt: ends the waits and B: waits
//                         until every waiter has left.
//  QvVisaMemacc*          no session; one kernel command each, under the
//                         plug-in mutex.
//
extern "C" {
using PpiInitializePluginFn = int32_t (*)();
using PpiFinalizePluginFn = int32_t (*)();
using PpiGetDeviceIDsFn = int32_t (*)(uint16_t allDevices, int32_t capacity, uint64_t* ids, uint16_t* userFlags,
                                      int32_t* count);
using PpiOpenFn = int32_t (*)(int32_t segment, uint32_t bus, uint32_t device, uint32_t function, void** handle);
using PpiCloseFn = int32_t (*)(void* handle);
using PpiGetSpaceInfoFn = int32_t (*)(void* handle, PpiSpace space, int16_t* type, uint64_t* base, uint64_t* size);
using PpiGetDeviceAttributeFn = int32_t (*)(void* handle, uint32_t attribute, void* value);
using QvVisaSetDeviceAttributeFn = int32_t (*)(void* handle, uint32_t attribute, uint64_t value);
using PpiMapMemoryFn = int32_t (*)(void* handle, PpiSpace space, uint64_t offset, uint64_t size, void** address);
using PpiUnmapMemoryFn = int32_t (*)(void* handle, void* address);
using PpiBlockTransferFn = int32_t (*)(void* handle, int32_t accessFlags, PpiSpace space, uint64_t offset,
                                       uint32_t width, uint16_t increment, void* buffer, uint64_t count,
                                       uint32_t transferFlags);
using PpiEnableInterruptsFn = int32_t (*)(void* handle, uint16_t queueLength);
using PpiWaitInterruptFn = int32_t (*)(void* handle, uint32_t timeoutMs, int16_t* sequenceIndex, uint32_t* data);
using PpiDisableAndAbortWaitInterruptFn = int32_t (*)(void* handle);

using QvVisaMemaccGetPreallocSettingFn = int32_t (*)(uint16_t* setting);
using QvVisaMemaccMemAllocFn = int32_t (*)(uint64_t size, uint32_t below4GB, uint32_t usePreallocated,
                                           uint64_t* busAddress);
using QvVisaMemaccMemFreeFn = int32_t (*)(uint64_t busAddress);
using QvVisaMemaccReadDataFn = int32_t (*)(uint64_t busAddress, uint64_t length, void* buffer);
using QvVisaMemaccWriteDataFn = int32_t (*)(uint64_t busAddress, uint64_t length, const void* buffer);
using QvVisaMemaccMapAddressFn = int32_t (*)(uint64_t busAddress, uint64_t size, void** userAddress);
using QvVisaMemaccUnmapAddressFn = int32_t (*)(void* userAddress);
}

// Attributes the plug-in interface carries that the VISA header lacks.
constexpr uint32_t kAttrPxiAllowWriteCombine = 0x3FFF0246;
constexpr uint32_t kAttrPxiEmergencyDisarmEn = 0x3FFF820F;
constexpr uint32_t kAttrPxiUsePreallocPool = 0x3FFF020F;
constexpr uint32_t kAttrDevIsRegistered = 0x3FFF0200;
