// The providers syscfgcore carries, registered by system type when the
// library (or a program linking the framework) starts.
#include "qv/syscfg/providers/file/FileProvider.h"
#include "qv/syscfg/providers/local/LocalProvider.h"
#include "qv/syscfg/providers/remote/RemoteProvider.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    RegisterLocalProvider();
    RegisterRemoteProvider();
    RegisterFileProvider();
    return true;
}();

}  // namespace
