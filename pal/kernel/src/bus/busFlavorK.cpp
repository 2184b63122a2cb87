// Bus flavors: window numbering and mapping, translation, copies and the
// bus attributes; the simulated flavor.
#include "qv/pal/kernel/busFlavorK.h"

#include "qv/pal/kernel/deviceK.h"

tBusFlavor::tBusFlavor(iBus *onBus, iDevice *onDevice)
    : busManager(iBusManager::getBusManager()), bus(onBus), device(onDevice), ingredients(new tSoup()) {}
tBusFlavor::~tBusFlavor() { delete ingredients; }
void tBusFlavor::deactivateBusInterface(iDeviceAccessor *, iDeviceAccessor *, iDeviceAccessor *) {}
void tBusFlavor::getDefaultSpace(tBusWindowType &type, unsigned int &number) {
  type = kBusWindowMemory;
  number = 1;
}
int32_t tBusFlavor::activateBusInterface(iDeviceAccessor *, iDeviceAccessor *, iDeviceAccessor *) { return 0; }
int32_t tBusFlavor::flush() { return 0; }
int32_t tBusFlavor::get(unsigned int, unsigned int, void *) { return -50100; }
int32_t tBusFlavor::getFirmwareData(unsigned int, unsigned char *, unsigned int &) { return -50101; }
int32_t tBusFlavor::set(unsigned int, unsigned int, void *) { return -50100; }
bool tBusFlavor::isDMAChannelShared(unsigned int) { return false; }
iBusAccessor *tBusFlavor::createDeviceAccessor(iBus *, tBusWindowType) { return nullptr; }
tInterruptGroup *tBusFlavor::createInterruptGroup(unsigned int) { return nullptr; }
iDMAChannel *tBusFlavor::createDMAChannel(unsigned int, unsigned int) { return nullptr; }
iDMAChannel *tBusFlavor::createDMAChannel(iDMAChannel *, iDMAChannel *) { return nullptr; }
int32_t tBusFlavor::getBusParameters(unsigned int &, unsigned int, unsigned int) { return -50150; }
int32_t tBusFlavor::setBusParameters(unsigned int, unsigned int, unsigned int) { return -50150; }
unsigned int tBusFlavor::_getWindowCount(tBusWindowType) { return 0; }
int32_t tBusFlavor::_populateWindowDescriptor(iDeviceAccessor *, iDeviceAccessor *, iDeviceAccessor *) { return 0; }
tBusWindowMapping *tBusFlavor::mapWindow(unsigned int, unsigned int, unsigned int, tBusWindowType, unsigned int,
                                         uint64_t, uint64_t, int32_t *) {
  return nullptr;
}
void tBusFlavor::unmapWindow(tBusWindowMapping *&mapping, int32_t *) { mapping = nullptr; }
void tBusFlavor::unmapWindow(unsigned long *&mapping, int32_t *) { mapping = nullptr; }
tBusMemoryReference *tBusFlavor::mapMemory(unsigned int, unsigned int, const tSSVector<tDevAddress> &, int32_t *) {
  return nullptr;
}
void tBusFlavor::unmapMemory(tBusMemoryReference *&reference, int32_t *) { reference = nullptr; }
void tBusFlavor::translateAddress(const tBusMemoryReference *, uint64_t, uint64_t, unsigned int &count,
                                  tBusMemoryTranslation *, int32_t *) {
  count = 0;
}
void tBusFlavor::copyMemory(iBusAccessor *, const tBusMemoryReference *, uint64_t, iBusAccessor *,
                            const tBusMemoryReference *, uint64_t, const unsigned int *, unsigned int, int32_t *) {}
uint32_t tBusFlavor::get(tBusAttribute32Bit, unsigned int, int32_t *) { return 0; }
uint64_t tBusFlavor::get(tBusAttribute64Bit, tBusWindowType, unsigned int, int32_t *) { return 0; }
tBusWindowType tBusFlavor::get(tBusWindowType, unsigned int, int32_t *) { return kBusWindowConfiguration; }
uint32_t tBusFlavor::get(tBusAttributeEnumerated, unsigned int, int32_t *) { return palFourCC("????"); }
void tBusFlavor::destroyDMAChannel(iDMAChannel *) {}
uint32_t tBusFlavor::_getDeviceHandle() { return device ? device->getMasterObject() : 0; }
int32_t tBusFlavor::_addIngredient(uint32_t key, uint32_t subKey, void *item) {
  return ingredients ? ingredients->_addFood(key, subKey, item) : -50352;
}
void *tBusFlavor::_locateIngredient(uint32_t key, uint32_t subKey) {
  return ingredients ? ingredients->locateFood(key, subKey) : nullptr;
}
void *tBusFlavor::_removeIngredient(uint32_t key, uint32_t subKey) {
  return ingredients ? ingredients->removeFood(key, subKey) : nullptr;
}
uint32_t tBusFlavor::_lookupWindow(tBusWindowType, unsigned int, int32_t *) { return 0; }
uint32_t tBusFlavor::_ingredientKey(uint32_t) { return 1; }
uint32_t tBusFlavor::_ingredientSubKey(uint32_t index, uint32_t mode) { return index | mode << 28; }
int32_t tBusFlavor::_mapWindowInMode(uint32_t, uint32_t) { return 0; }
void tBusFlavor::_releaseWindowInMode(uint32_t, uint32_t) {}
tBusManager *tBusFlavor::manager() const { return static_cast<tBusManager *>(busManager); }
bool tBusFlavor::isSimulatedDevice() { return false; }
int32_t tBusFlavor::backSimulatedLists() { return 0; }
void tBusFlavor::releaseSimulatedLists() {}

void tBusFlavorSimulated::getDefaultSpace(tBusWindowType &type, unsigned int &number) {
  tBusFlavor::getDefaultSpace(type, number);
}
iBusAccessor *tBusFlavorSimulated::createDeviceAccessor(iBus *, tBusWindowType) { return nullptr; }
tInterruptGroup *tBusFlavorSimulated::createInterruptGroup(unsigned int) { return nullptr; }
iDMAChannel *tBusFlavorSimulated::createDMAChannel(unsigned int, unsigned int) { return nullptr; }
iDMAChannel *tBusFlavorSimulated::createDMAChannel(iDMAChannel *first, iDMAChannel *) { return first; }
unsigned int tBusFlavorSimulated::_getWindowCount(tBusWindowType) { return 0; }
int32_t tBusFlavorSimulated::_populateWindowDescriptor(iDeviceAccessor *, iDeviceAccessor *, iDeviceAccessor *) {
  return 0;
}
void busSetSimulatedInterruptGroupCreator(tBusSimulatedGroupCreator) {}
tBusFlavor *busNewSimulatedFlavor(iBus *bus, iDevice *device) { return new tBusFlavorSimulated(bus, device); }

tBusWindowDescriptor *tBusWindowDescriptor::create(uint32_t, uint32_t, uint32_t, uint32_t, int32_t *) {
  return nullptr;
}
tBusWindowDescriptor *tBusWindowDescriptor::copy(int32_t *) const { return nullptr; }
void tBusWindowDescriptor::destroy(tBusWindowDescriptor *&descriptor) { descriptor = nullptr; }
uint32_t *tBusWindowDescriptor::list(tBusWindowType) { return nullptr; }
uint32_t tBusWindowDescriptor::listCount(tBusWindowType) { return 0; }
size_t tBusWindowDescriptor::byteSize() const { return 0; }

void tDevice::_setWindowDescriptor(tBusWindowDescriptor *descriptor, int32_t *) {
  tBusWindowDescriptor::destroy(windowDescriptor_);
  windowDescriptor_ = descriptor;
}
