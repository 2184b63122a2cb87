// The PCI flavor: BAR windows, the PCI capability list and link attributes.
#include "qv/pal/kernel/busFlavorK.h"

#include "qv/pal/kernel/deviceK.h"

tBusFlavorPCI::tBusFlavorPCI(iBus *onBus, iDevice *onDevice) : tBusFlavor(onBus, onDevice) {}
tBusFlavorPCI::~tBusFlavorPCI() {}
void tBusFlavorPCI::deactivateBusInterface(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory) {
  tBusFlavor::deactivateBusInterface(config, io, memory);
}
void tBusFlavorPCI::getDefaultSpace(tBusWindowType &type, unsigned int &number) {
  tBusFlavor::getDefaultSpace(type, number);
}
int32_t tBusFlavorPCI::activateBusInterface(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory) {
  return tBusFlavor::activateBusInterface(config, io, memory);
}
unsigned int tBusFlavorPCI::_getWindowCount(tBusWindowType type) { return tBusFlavor::_getWindowCount(type); }
int32_t tBusFlavorPCI::_populateWindowDescriptor(iDeviceAccessor *, iDeviceAccessor *, iDeviceAccessor *) { return 0; }
uint32_t tBusFlavorPCI::getRomSize(int32_t *) { return firmware.firmwareDataSize; }
int32_t tBusFlavorPCI::_readCapabilityList(iDeviceAccessor *) { return 0; }
