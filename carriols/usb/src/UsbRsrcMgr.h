// The USB resource manager (find, parse, open): its table.
#pragma once

#include <qv/visa/visacarriol.h>

namespace usblink {

ViStatus RegisterRsrcMgr();

}  // namespace usblink
