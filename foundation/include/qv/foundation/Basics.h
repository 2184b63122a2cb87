// Base declarations every foundation header pulls in.
#pragma once

#include <cstddef>
#include <cstdint>

// Build marker: a unit compiled against these headers links only with a
// library that defines it.
extern "C" void qv_dsc_basics_ReleaseDefinedTo1();

namespace {
[[maybe_unused]] void qv_dsc_basics_IncludeReleaseDefinedTo1()
{
    qv_dsc_basics_ReleaseDefinedTo1();
}
} // namespace
