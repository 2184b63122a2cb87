// Interrupt register programs, the resolver, notifiers and handlers.
#include "pciDeviceK.h"

tPciIntrSequence::~tPciIntrSequence() {}
int32_t tPciIntrSequence::parse(const tPciAddressSpaces&, const char*, tPciIntrSequence** program) {
    *program = nullptr;
    return kPciErrNotHeld;
}
int32_t tPciIntrSequence::execute(tPciIntrSequence*, const tPciAddressSpaces&) { return kPciErrRangeOutside; }

int32_t tPciIntrNotifier::create(uint64_t, uint64_t, const tMsgQBoundaryHandle&, tPciIntrNotifier** notifier) {
    *notifier = nullptr;
    return kPciErrNoMemory;
}
void tPciIntrNotifier::destroy(tPciIntrNotifier*) {}
void tPciIntrNotifier::destroyList(tPciIntrNotifier*) {}
void tPciIntrNotifier::notifyAll(tPciIntrNotifier*, uint64_t, uint64_t) {}

tPciIntrResolver::tPciIntrResolver(tPciAddressSpaces* spaces, tPciIntrNotifier* const* notifiers, uint32_t count)
    : spaces_(spaces), notifiers_(notifiers), count_(count) {}
tPciIntrResolver::~tPciIntrResolver() {}
tBusInterruptStatusCode tPciIntrResolver::resolve() { return 0; }

int32_t tPciIntrHandler::install(tPciIntrHandler*&, iBus*, tPciAddressSpaces*, uint64_t, uint64_t, uint32_t,
                                 const tMsgQBoundaryHandle&, uint16_t* existed) {
    *existed = 0;
    return kPciErrNoMemory;
}
int32_t tPciIntrHandler::addSequences(tPciIntrHandler*&, tPciAddressSpaces*, const char*, const char*, uint32_t) {
    return kPciErrNoHandler;
}
int32_t tPciIntrHandler::remove(tPciIntrHandler*&, uint64_t, uint64_t) { return kPciErrNotHeld; }
void tPciIntrHandler::cleanupProcess(tPciIntrHandler*&, uint64_t, tPciIntrNotifier*&, tPciIntrHandler*&) {}
void tPciIntrHandler::destroy(tPciIntrHandler*) {}
void tPciIntrHandler::destroyList(tPciIntrHandler*) {}
