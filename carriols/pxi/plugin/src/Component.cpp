// The support library's component name in this plug-in.
#include <qv/carriols/pxi/qvapal/Status.h>

namespace nQVAPAL000 {
extern const char kComponentName[] = "QvViPpiP";
}
