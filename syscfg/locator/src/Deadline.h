// Time left of a time-out started at a Millisecs() reading.
#pragma once

#include "qv/syscfg/locator/ServiceLocator.h"

namespace qv::sloc {

// -1 (for ever) stays -1; otherwise the milliseconds left, 0 once spent.
inline int32_t remainingMs(uint32_t start, int32_t timeoutMs) {
    if (timeoutMs < 0) return -1;
    const uint32_t elapsed = SLPlatSocket::Millisecs() - start;
    return elapsed >= uint32_t(timeoutMs) ? 0 : int32_t(uint32_t(timeoutMs) - elapsed);
}

}  // namespace qv::sloc
