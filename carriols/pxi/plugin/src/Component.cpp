// The support library's component name in this plug-in. Alone in its
// object, so a test program that names itself keeps its own.
#include <qv/carriols/pxi/qvapal/Status.h>

namespace nQVAPAL000 {
extern const char kComponentName[] = "QvViPpiP";
}
