// The layer's status codes, one name each: 0 success, negative errors,
// positive warnings. A status travels by pointer through every operation;
// palSetError and palMergeStatus (palBase.h) keep the first error.
#pragma once

#include <stdint.h>

enum : int32_t {
  kPalStatusSuccess = 0,

  // Errors.
  kPalErrInvalidArgument = -50000,      // invalid or inconsistent arguments, operation refused
  kPalErrUnknownKey = -50001,           // unknown key, control code or observer kind; a write refused after insertion
  kPalErrNoDevice = -50002,             // no device for a handle
  kPalErrOutOfRange = -50003,           // value, index, type or key out of range
  kPalErrNullOrUnregistered = -50004,   // required argument null, or not handed out here
  kPalErrValueRange = -50005,           // value or size out of range; buffer too small
  kPalErrWrongState = -50006,           // not allowed in the current state
  kPalErrOffsetOutside = -50007,        // offset, or configuration value, outside its range
  kPalErrLengthOutside = -50008,        // length or range past the end; output too small
  kPalErrReadOffset = -50010,           // read offset past the end
  kPalErrReadLength = -50011,           // read past the end; a record longer than the reader's buffer
  kPalErrWriteOffset = -50013,          // write offset past the end
  kPalErrWriteLength = -50014,          // write past the end
  kPalErrWindowType = -50016,           // window type outside 1-4, or the wrong kind of window
  kPalErrObjectNotFound = -50017,       // object not found
  kPalErrMalformedText = -50017,        // also malformed text: a second, unrelated meaning of the same code
  kPalErrBadLibraryUrl = -50018,        // library URL malformed
  kPalErrMultitaskMode = -50019,        // thread asked for in multitask mode 2
  kPalErrTokenUnknown = -50020,         // token or entry not registered; invalid INF text
  kPalErrNotAvailable = -50100,         // key not offered; window not mappable
  kPalErrNotFound = -50101,             // not found or mismatching: id, name, handle, channel, line
  kPalErrMappingBroken = -50102,        // a mapping could not be made or lost its window
  kPalErrSharedHeapExists = -50103,     // exclusive registration of a shared heap that exists
  kPalErrMissing = -50104,              // missing accessor, record or registration; timeout not started
  kPalErrExists = -50105,               // already created, or exists and the exclusive flag was given
  kPalErrStillHeld = -50106,            // a mutex destroyed while still held (destroyed all the same)
  kPalErrAmbiguousParent = -50107,      // more than one parent found
  kPalErrNotPossible = -50150,          // operation not possible here or with this hardware; tokens exhausted
  kPalErrSizeExponent = -50151,         // size exponent out of range in device data
  kPalErrMalformedDescriptor = -50152,  // malformed descriptor or firmware data
  kPalErrTooLarge = -50175,             // size or offset above 32 bits, arithmetic overflow
  kPalErrNotProvided = -50200,          // operation not provided; transaction sequences refused
  kPalErrOsCall = -50202,               // operating-system call failed
  kPalErrNoSpace = -50203,              // no space left
  kPalErrVersionRefused = -50250,       // version refused by the other side
  kPalErrLoaderFailed = -50251,         // loader or unloader reported failure
  kPalErrNewerRequired = -50252,        // the other side requires a newer version
  kPalErrTooOld = -50253,               // the other side is older than the oldest compatible version
  kPalErrUnderscoreForm = -50254,       // the underscore forms of the heap reference
  kPalErrFunctionUnknown = -50255,      // no function of that name
  kPalErrNotSupported = -50256,         // not supported here
  kPalErrDriverMissing = -50258,        // driver, service or root node missing; library not loadable
  kPalErrNoFixedShared = -50265,        // fixed shared memory not available in this process
  kPalErrRemoved = -50300,              // the object is the inert shell of a removed device or channel
  kPalErrNotApplicable = -50303,        // configuration, observer or default space not applicable
  kPalErrHighPhysical = -50350,         // physical address above 4 GB
  kPalErrMisaligned = -50351,           // access not aligned to its width
  kPalErrMemoryFull = -50352,           // memory exhausted
  kPalErrNotLocked = -50353,            // page lock failed or not found
  kPalErrTransferTimeout = -50400,      // transfer timed out
  kPalErrTransferFailed = -50401,       // transfer failed
  kPalErrDMANotInactive = -50403,       // DMA channel not inactive
  kPalErrTransferAborted = -50405,      // transfer aborted
  kPalErrDMAMemoryToDevice = -50408,    // DMA error, memory to device
  kPalErrDMADeviceToMemory = -50409,    // DMA error, device to memory
  kPalErrDMAControllerB = -50412,       // DMA controller error (B)
  kPalErrDMAControllerA = -50413,       // DMA controller error (A)
  kPalErrELC = -50450,                  // link-chain (ELC) error
  kPalErrDispatcherExists = -50500,     // dispatcher name already exported
  kPalErrListenerExists = -50501,       // listener or name already registered
  kPalErrNoListener = -50502,           // no such socket listener
  kPalErrNoSocket = -50503,             // no such socket, or the socket is being destroyed
  kPalErrTimeout = -50550,              // wait timed out, or a non-blocking lock is held elsewhere
  kPalErrThreadStartFailed = -50600,    // kernel thread not started
  kPalErrThreadUnknown = -50601,        // no thread started by the layer has that id
  kPalErrNotStarted = -50602,           // join asked of a controller that started no thread
  kPalErrQueueFull = -50650,            // no room (timeout 0), or the writer has ended
  kPalErrQueueEmpty = -50651,           // queue empty and not allowed to wait
  kPalErrInterrupted = -50700,          // wait aborted
  kPalErrStringMemoryFull = -52000,     // string library: memory exhausted

  // Warnings.
  kPalWarnAttributeMissing = 50001,  // key missing: the not-found value answered
  kPalWarnEntryNotFound = 50004,     // not registered: nothing removed
  kPalWarnHeapTooSmall = 50005,      // fixed block size raised to 16
  kPalWarnInfIgnored = 50020,        // part of an INF file ignored
  kPalWarnAccessRefused = 50100,     // access refused: the fallback value answered
  kPalWarnSharedObjectGone = 50101,  // last reference of a shared object dropped: free the block
  kPalWarnOneOfPair = 50101,         // also only one of a pair reserved: a second, unrelated meaning of the same code
  kPalWarnNoEntries = 50102,         // no lines or entries: nothing released
  kPalWarnSharedObjectMissing = 50104,  // shared object not found: the caller is to create it
  kPalWarnProcessSoupExists = 50105,    // process soup already exists
  kPalWarnExpressCheck = 50150,         // PCI Express check skipped: the device answered otherwise
  kPalWarnExpressFirmware = 50152,      // PCI Express firmware not found or not ready
  kPalWarnSyncExists = 50200,           // an existing synchronisation object opened
  kPalWarnClockBackwards = 50202,       // clock read went backwards
  kPalWarnLinkCode = 50302,             // unknown link code: a fallback answered
  kPalWarnBlocksInUse = 50355,          // a destroyed heap still had blocks in use
  kPalWarnAbandoned = 50551,            // mutex taken after its owner abandoned it
};
