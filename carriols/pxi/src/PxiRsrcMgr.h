// The PXI resource manager (find, parse, open): its table.
#pragma once

#include <qv/visa/visacarriol.h>

namespace qvvisa::pxi {

ViStatus RegisterRsrcMgr();

}  // namespace qvvisa::pxi
