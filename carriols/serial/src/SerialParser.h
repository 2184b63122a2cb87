// Serial resource strings. A board the configuration disables is refused, so
// the parse reads the port table.
#pragma once

#include <visa.h>

namespace nSerialLink {

// "ASRL<n>::INSTR": interface type and board into the outputs, class and
// expanded name when given. VI_ERROR_INV_RSRC_NAME for another shape or a
// number of 65536 or more; VI_ERROR_RSRC_NFOUND for board 0 or above 256;
// VI_ERROR_INTF_NUM_NCONFIG for a disabled board.
ViStatus ParseSerialRsrc(const char* name, ViUInt16* intfType, ViUInt16* intfNum, char* rsrcClass,
                         char* expandedName);

}  // namespace nSerialLink
