// PXI resource strings: parse every form into tPxiParseResult and format
// names back from their fields. Stateless.
#pragma once

#include <visatype.h>

#include <cstddef>
#include <string>

namespace qvvisa::services {

// Values 0 and 1 are the two INSTR forms (see isInstr) and 5 is MEMACC; the resource manager
// refuses every other class when it parses or opens a name.
enum ePxiClass : ViInt32 {
    kInstrDashDot = 0,
    kInstrLegacy = 1,
    kInstrChassisSlot = 2,
    kInstrChassisSlotIndex = 3,
    kInstrSlotPath = 4,
    kMemacc = 5,
    kBackplane = 6,
};

struct tPxiParseResult {
    ViUInt16 intfType = 0;
    ViUInt16 board = 0;
    ViInt32 rsrcClass = 0;
    ViUInt16 bus = 0;
    ViUInt16 device = 0;
    ViUInt16 function = 0;
    // Signed so that -1 stays as the default until a parse sets them; toStringBackplane takes the
    // chassis in the same signed type.
    ViInt16 chassis = -1;
    ViInt16 slot = -1;
    ViUInt16 index = 0;
    std::string slotPath;

    // True only for classes 0 and 1, so the chassis/slot, slot-path, MEMACC and backplane classes
    // all give false.
    bool isInstr() const { return rsrcClass == kInstrDashDot || rsrcClass == kInstrLegacy; }
};

class tPxiParser {
public:
    // The resource manager passes strlen of the name, or 0 for a null name, and reads
    // result.intfType even when the returned status is a failure.
    static ViStatus tryParse(const char* text, size_t length, tPxiParseResult& result);
    static ViStatus tryParse(const std::string& text, tPxiParseResult& result);

    // Each skips a null buffer; names fit 256 bytes.
    static void toStringInstrLegacy(ViUInt16 bus, ViUInt16 device, ViUInt16 function, bool forceFunction,
                                    char* rsrcClass, char* name);
    static void toStringInstrDashDot(ViUInt16 board, ViUInt16 bus, ViUInt16 device, ViUInt16 function,
                                     bool forceFunction, char* rsrcClass, char* name);
    static void toStringInstrSlotPath(ViUInt16 board, const char* slotPath, char* rsrcClass, char* name);
    static void toStringMemacc(ViUInt16 board, char* rsrcClass, char* name);
    static void toStringBackplane(ViUInt16 board, ViInt16 chassis, char* rsrcClass, char* name);
    static void toStringInstrClassName(char* rsrcClass);
    static void toStringMemaccClassName(char* rsrcClass);
    static void toStringBackplaneClassName(char* rsrcClass);
};

}  // namespace qvvisa::services
