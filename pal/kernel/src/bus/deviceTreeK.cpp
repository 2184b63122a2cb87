// The kernel device tree (placeholder hooks until the tree lands).
#include "palDevMem.h"
#include "qv/pal/kernel/busK.h"
#include "qv/pal/user/palObserver.h"

iDevice *paldev::deviceOfHandle(uint32_t) { return nullptr; }
uint32_t paldev::matchesDevicePattern(const tDevObserverSpecification *, iDevice *) { return 1; }
void paldev::deliver(nQVPAL170::nDeviceEvents::iDeviceObserverVisitor *visitor, const tDevObserverSpecification *spec,
                     int32_t *status) {
  if (spec->fromKernel) visitor->_notifyObserver(spec, status);
}
iDeviceTree *palNewDeviceTree(int32_t *) { return nullptr; }
void palDeleteDeviceTree(iDeviceTree *tree) { delete tree; }
void locateAndInsertSSMDevices(iDeviceTree *, int32_t *) {}
