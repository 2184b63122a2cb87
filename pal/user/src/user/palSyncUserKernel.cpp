// Kernel synchronisation objects are reached over the call gate, which this
// build does not have yet: the builder makes nothing, so syncOpen answers
// -50256 for requests that only a kernel object can honour.
#include "pal/palSyncNative.h"

iSync *syncBuilderFtSyncUserKernel(const iSync::tParam &, int32_t *) { return nullptr; }
