// Init and cleanup functions of the kernel table's rows.
#pragma once

#include <stdint.h>

int32_t timerInitK(void *);
int32_t tSSGUIDInit(void *);
int32_t tSSGUIDCleanup(void *);
int32_t syncInitK(void *);
int32_t syncBrokerFree(void *);
int32_t syncProcessInit(void *);
int32_t syncProcessCleanup(void *);

// Rows of modules built later hold their place with functions that do nothing.
int32_t palPendingRowInit(void *);
int32_t palPendingRowCleanup(void *);
