// GPIB resource strings: GPIB[board][::INTFC] and
// GPIB[board]::primary[::secondary][::INSTR], keywords in any case.
#pragma once

#include <visa.h>

namespace qvvisa::services {

struct tGpibParseResult {
    ViUInt16 intfType = 0;
    ViUInt16 board = 0;
    ViUInt16 primary = 0;
    ViUInt16 secondary = 0xFFFF;  // none
    ViUInt32 intfc = 0;
};

struct tGpibParser {
    // VI_SUCCESS, VI_ERROR_INV_RSRC_NAME, or VI_ERROR_RSRC_NFOUND for a board
    // of 100 or more (the fields stay filled).
    static ViStatus tryParse(const char* name, tGpibParseResult* out);
    // Buffers of 256 characters; null writes nothing.
    static void toStringInstr(ViUInt16 board, ViUInt16 primary, ViUInt16 secondary, char* out);
    static void toStringIntfc(ViUInt16 board, char* out);
    static void getClassNameInstr(char* out);
    static void getClassNameIntfc(char* out);
};

}  // namespace qvvisa::services
