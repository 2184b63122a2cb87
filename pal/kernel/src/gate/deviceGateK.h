// Gate interface 6 (device tree and devices): the stubs of the observer
// methods 6.6-6.11 and the reading of observer specifications they share.
#pragma once

#include <stdint.h>

#include "qv/pal/kernel/gateK.h"
#include "qv/pal/palDevice.h"

// Reads one observer specification (u32 kind, u32 record count, then the
// records: 32 bytes for kinds 1, 2 and 32-39, 48 for 40-44) and marks its
// first record in the request as the calling process's, not the kernel's.
// Answers holder, a copy of that record at the alignment the tree needs.
// An unknown kind, a count of 0, a record of another kind or records cut
// by the request's end set the gate status -50000 and write nothing.
const tDevObserverSpecification *_unMarshalltDevObserverSpecificationPointerNoNeedToDelete(
    tGateReader &reader, tDevObserverSpecification &holder, int32_t *gateStatus);

void stubNotifyTreeOfObserversCompletion(tGateReader &reader, tGateWriter &writer, int32_t *gateStatus);
void stubAddObserverToKernel(tGateReader &reader, tGateWriter &writer, int32_t *gateStatus);
void stubAddObserversToKernel(tGateReader &reader, tGateWriter &writer, int32_t *gateStatus);
void stubSpecificationExistsInKernel(tGateReader &reader, tGateWriter &writer, int32_t *gateStatus);
void stubRemoveObserverFromKernel(tGateReader &reader, tGateWriter &writer, int32_t *gateStatus);
void stubRemoveObserversFromKernel(tGateReader &reader, tGateWriter &writer, int32_t *gateStatus);
