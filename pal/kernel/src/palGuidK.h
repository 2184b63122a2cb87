// The kernel GUID generator's state, settable for tests.
#pragma once

#include <stdint.h>

// Last timestamp (100-ns units since 1582-10-15), same-timestamp counter,
// clock sequence (0 = not chosen) and random state (0 = not seeded).
void palGuidKSetState(uint64_t lastTimestamp, uint32_t counter, uint16_t clockSequence, uint32_t randomState);
