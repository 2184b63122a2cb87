// USB resource strings: the parse of USB[board]::vendor::product::serial
// [::interface]::INSTR|RAW and the names the carriol reports.
#pragma once

#include <visatype.h>

#include <string>

namespace usblink {

enum eUsbClass : ViUInt32 { kClassInstr = 0, kClassRaw = 1 };

// A parsed resource string; the key of the shared connections.
struct tParseArgs {
    ViUInt32 cls = kClassInstr;
    ViUInt16 vendor = 0;
    ViUInt16 product = 0;
    ViUInt8 interfaceNum = 0;
    char serial[128] = {};
    bool operator==(const tParseArgs& o) const;
};

// VI_ERROR_RSRC_NFOUND: not a USB resource; VI_ERROR_INV_RSRC_NAME: a
// malformed one. `board` may be null.
ViStatus ParseUsbRsrc(const char* name, ViUInt16* board, tParseArgs* args);
// "USB<board>::0x%04X::0x%04X::<serial>::<intf>::<class>".
std::string ExpandedName(ViUInt16 board, const tParseArgs& args);
// The name a find reports; the interface field only when the configuration
// has more than one interface or the number is not 0.
std::string FoundName(ViUInt16 vendor, ViUInt16 product, const std::string& serial, ViUInt8 interfaceNum,
                      ViUInt8 numInterfaces, bool instr);

}  // namespace usblink
