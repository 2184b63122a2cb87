// Throw sites of the operating-system layer: each records its unit's name.
#pragma once

#include "qv/foundation/Exception.h"
#include "qv/foundation/osdep/OSException.h"

namespace qv::dsc::osdep {

template <class E>
[[noreturn]] void Raise(const char* file, int line, E e)
{
    e.setThrowSite(file, line);
    throw e;
}

} // namespace qv::dsc::osdep
