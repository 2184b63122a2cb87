// The user/kernel synchronisation broker: kernel sync objects that user
// processes create (named ones shared across processes), acquire, release,
// set and destroy by handle, and what a process leaves behind at its close.
//
// A handle is the address of the caller's broker entry. It works only for
// the process that created it and only with the species it was created as;
// anything else is -50004, as for a handle never given out.
#pragma once

#include <stdint.h>

#include "qv/pal/palSync.h"

uint64_t syncUserCreateUKMutex(uint32_t mask, const char *name, int32_t *status);
uint64_t syncUserCreateUKSemaphore(uint32_t mask, const char *name, uint32_t initial, uint32_t maximum,
                                   int32_t *status);
uint64_t syncUserCreateUKEventAuto(uint32_t mask, const char *name, uint32_t initialState, int32_t *status);
uint64_t syncUserCreateUKEventGate(uint32_t mask, const char *name, uint32_t initialState, int32_t *status);
uint64_t syncUserCreateUKObject(const char *name, const iSync::tParam &param, uint32_t species, int32_t *status);
int32_t syncUserAcquireUKObject(uint64_t handle, uint32_t species, uint32_t timeout, int32_t *status);
void syncUserSetUKObject(uint64_t handle, uint32_t species, uint32_t attribute, uint32_t value, int32_t *status);
void syncUserReleaseUKObject(uint64_t handle, uint32_t species, int32_t *status);
void syncUserDestroyUKObject(uint64_t handle, uint32_t species, int32_t *status);

// The calling process's own object of that species by its token, opened
// (syncClose gives it back); -50020 for a token of another process, another
// species or none.
iSync *syncBrokerOpenOwn(uint64_t token, uint32_t species, int32_t *status);

// Entries in the broker (tests and diagnostics).
uint32_t syncBrokerEntryCount();
