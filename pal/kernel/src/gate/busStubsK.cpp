// Stubs of gate interface 7: the bus objects for user processes.
#include "busStubsK.h"

// Entries not yet served answer -50256.
const tGateStub busStubTable[40] = {};
