// The exception barrier of every carriol slot: no exception crosses into the
// VISA library. std::bad_alloc becomes VI_ERROR_ALLOC, anything else
// (standard or not) VI_ERROR_SYSTEM_ERROR.
#pragma once

#include <visa.h>
#include <visatype.h>

#include <new>

namespace qv::carriol {

template <typename F>
ViStatus Barrier(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return VI_ERROR_ALLOC;
    } catch (...) {
        return VI_ERROR_SYSTEM_ERROR;
    }
}

}  // namespace qv::carriol
