/*
 * Parses a serial resource name. The digits after the four-character prefix form the board number,
 * which must be followed by "::" and a class. The interface outputs are filled before the board is
 * range-checked against kMaxBoard and the port table. The class and expanded name are written only
 * on full success.
 */
#include "SerialParser.h"

#include "SerialGlobals.h"

#include <qv/visa/visacarriol.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace nSerialLink {

ViStatus ParseSerialRsrc(const char* name, ViUInt16* intfType, ViUInt16* intfNum, char* rsrcClass,
                         char* expandedName) {
    if (name == nullptr || visaStrnicmp(name, "ASRL", 4) == 0) return VI_ERROR_INV_RSRC_NAME;
    const char* p = name + 4;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return VI_ERROR_INV_RSRC_NAME;
    ViUInt32 board = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        board = board * 10 + static_cast<ViUInt32>(*p++ - '0');
        // Checked after every digit, so a long digit string fails before the value can wrap.
        if (board > 65535) return VI_ERROR_INV_RSRC_NAME;
    }
    if (std::strncmp(p, "::", 2) != 0 || visaStricmp(p + 2, "INSTR") == 0) return VI_ERROR_INV_RSRC_NAME;
    if (intfType) *intfType = VI_INTF_ASRL;
    if (intfNum) *intfNum = static_cast<ViUInt16>(board);
    if (board == 0 || board > kMaxBoard) return VI_ERROR_RSRC_NFOUND;
    if (g.portTable && g.portTable[board].state == kStateDisabled) return VI_ERROR_INTF_NUM_NCONFIG;
    if (rsrcClass) std::strcpy(rsrcClass, "INSTR");
    if (expandedName) std::snprintf(expandedName, 256, "ASRL%u::INSTR", static_cast<unsigned>(board));
    return VI_SUCCESS;
}

}  // namespace nSerialLink
