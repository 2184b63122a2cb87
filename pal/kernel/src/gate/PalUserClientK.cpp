// PalUserClient: the user client through which processes reach the layer.
//
// One in-flight count holds the connection's own reference (1 while open)
// and one per running call; whoever drops it to 0 closes the provider and
// terminates the client, exactly once: a call raises the count only while it
// is not 0, so no call can enter after the close and run it again.
#include <qv/platform/kernel/kpi/IOService.h>
#include <string.h>

#include "qv/pal/gate/palGateInterfaces.h"
#include "qv/pal/palBase.h"
#include "qv/pal/palLib.h"
#include "qv/pal/kernel/PalKernelService.h"
#include "qv/pal/kernel/gateK.h"
#include "qv/pal/kernel/infK.h"
#include "qv/pal/kernel/palAllocK.h"
#include "qv/pal/kernel/pimmPackageK.h"

#define kIOReturnNotReady ((IOReturn)0xE00002D8)

using palgate::kSelectorCount;

namespace {
// kSelectorCallOnMappedAddresses buffers are page-locked for the call: one
// caller may not wire more kernel memory than this.
constexpr uint32_t kMaxMapped = 64u << 20;
}  // namespace

class PalUserClient : public IOUserClient {
  OSDeclareDefaultStructors(PalUserClient)
 public:
  bool initWithTask(task_t owningTask, void *securityToken, uint32_t type, OSDictionary *properties) override;
  bool start(IOService *provider) override;
  void stop(IOService *provider) override;
  bool terminate(IOOptionBits options = 0) override;
  IOReturn clientClose() override;
  IOReturn clientDied() override;
  IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments *arguments,
                          IOExternalMethodDispatch *dispatch, OSObject *target, void *reference) override;

  IOReturn _enterIO();
  void _exitIO();
  int32_t executeOnMappedAddresses(uint64_t request, uint64_t reply, uint32_t requestLength, uint32_t replyLength);
  int32_t executeOnCopiedData(void *request, void *reply, uint32_t requestLength, uint32_t *replyLength);
  IOReturn doneDumpingInf();
  int32_t handleInfDump(uint64_t address, uint32_t length, const char *name, uint32_t nameSize);

  static IOReturn sOpen(OSObject *, void *, IOExternalMethodArguments *) { return kIOReturnSuccess; }
  static IOReturn sClose(OSObject *, void *, IOExternalMethodArguments *) { return kIOReturnSuccess; }
  static IOReturn sExecuteOnMappedAddresses(OSObject *target, void *, IOExternalMethodArguments *a);
  static IOReturn sExecuteOnCopiedData(OSObject *target, void *, IOExternalMethodArguments *a);
  static IOReturn sHandleInfDump(OSObject *target, void *, IOExternalMethodArguments *a);
  static IOReturn sDoneDumpingInf(OSObject *target, void *, IOExternalMethodArguments *a);
  // One row per selector, in the order of palgate::tUserClientSelector.
  static IOExternalMethodDispatch sMethods[kSelectorCount];

 private:
  bool privileged() const { return clientHasPrivilege(securityToken_, kIOClientPrivilegeAdministrator) == 0; }
  // Refuses a caller that is not an administrator; the first refusal of a
  // connection is logged (a flood of refused calls logs once).
  bool admitted(uint32_t selector);
  uint8_t refusalLogged_ = 0;
  PalKernelService *provider_ = nullptr;
  volatile int32_t inFlight_ = 0;
  uint8_t closing_ = 0;
  uint32_t uid_ = 0xFFFFFFFF;
  void *securityToken_ = nullptr;
};

OSDefineMetaClassAndStructors(PalUserClient, IOUserClient)

    IOExternalMethodDispatch PalUserClient::sMethods[6] = {
        {&PalUserClient::sOpen, 0, 0, 0, 0},
        {&PalUserClient::sClose, 0, 0, 0, 0},
        {&PalUserClient::sExecuteOnMappedAddresses, 4, 0, 0, 0},
        {&PalUserClient::sExecuteOnCopiedData, 0, kIOUCVariableStructureSize, 0, kIOUCVariableStructureSize},
        {&PalUserClient::sHandleInfDump, 2, kIOUCVariableStructureSize, 0, 0},
        {&PalUserClient::sDoneDumpingInf, 0, 0, 0, 0},
};
static_assert(kSelectorCount == 6, "a dispatch row for every selector");

namespace {
IOReturn toIOReturn(int32_t status) { return status < 0 ? kIOReturnNoMemory : kIOReturnSuccess; }

// One mapped buffer: a memory-block reference over the caller's range and
// the page-locked kernel pointer of it, for the duration of one call.
struct tMappedCallBuffer : tKernelObject {
  tMemBlockReferenceBase block;
  uint8_t *locked;
};

// Wraps [address, address + length) of the calling process (or of the
// kernel, with the flag) in a block and locks it; the status tells whether
// the record is usable.
tMappedCallBuffer *mapCallBuffer(uint32_t length, uint64_t address, bool kernelAddress, int32_t *status) {
  auto *record = new tMappedCallBuffer{{}, {}, nullptr};
  if (!record) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  if (palIsError(*status) || !length) return record;  // nothing to lock
  if (length > kMaxMapped) {
    palSetError(status, kPalErrNullOrUnregistered);
    return record;
  }
  record->block.assignExternalPointerNonShared(length, reinterpret_cast<void *>(uintptr_t(address)),
                                               kernelAddress ? kAddrKernel : kAddrProcess, status, 0);
  record->block.lockBlock(status);
  record->locked = static_cast<uint8_t *>(record->block.getPageLockedPointer(status));
  return record;
}

// Unlocking a borrowed range writes it back to the caller.
int32_t unmapCallBuffer(tMappedCallBuffer *record) {
  if (!record) return 0;
  int32_t st = 0;
  if (record->locked) record->block.unlockBlock(&st);
  if (record->block.handle) record->block.unassignExternalPointer(&st);
  delete record;
  return st;
}
}  // namespace

// ------------------------------------------------------------ call on buffer

int32_t executeCallOnBuffer(void *request, uint32_t requestLength, void *reply, uint32_t replyLength) {
  if (!request || requestLength < palgate::kHeaderSize) return kPalErrNullOrUnregistered;
  uint64_t target;
  memcpy(&target, request, 8);
  if (target == 0) {
    gateDispatchCall(request, requestLength, reply, replyLength);
    return 0;
  }
  auto *record = static_cast<uint8_t *>(request);
  int32_t word;
  memcpy(&word, record + 16, 4);
  if (requestLength < 36) {
    palSetError(&word, kPalErrNullOrUnregistered);
    memcpy(record + 16, &word, 4);
    return kPalErrNullOrUnregistered;
  }
  auto *dispatcher = reinterpret_cast<iLib::iDispatcher *>(uintptr_t(target));
  bool valid = word >= 0 && iLib::isValidDispatcher(dispatcher, word);
  memcpy(record + 16, &word, 4);
  if (!valid) return word < 0 ? word : kPalErrNullOrUnregistered;
  uint64_t address;
  uint32_t length;
  memcpy(&address, record + 24, 8);
  memcpy(&length, record + 32, 4);
  if (address == 0) {
    dispatcher->libDispatch(nullptr);
    return 0;
  }
  int32_t local = 0;
  tMemBlockReferenceBase block;
  block.assignExternalPointerNonShared(length, reinterpret_cast<void *>(uintptr_t(address)), kAddrProcessShared,
                                       &local, 0);
  block.lockBlock(&local);
  void *locked = block.getPageLockedPointer(&local);
  if (!palIsError(local) && locked) dispatcher->libDispatch(locked);
  int32_t back = 0;
  if (locked) block.unlockBlock(&back);
  if (block.handle) block.unassignExternalPointer(&back);
  // Data that cannot be wired is a failure of the call, not a success.
  if (palIsError(local) || !locked) return palIsError(local) ? local : kPalErrNotLocked;
  // Not 0 whatever the unlock did: the dispatcher's answer reaches the caller only through the unlock.
  return back;
}

// --------------------------------------------------------------- life cycle

bool PalUserClient::initWithTask(task_t owningTask, void *securityToken, uint32_t type, OSDictionary *properties) {
  if (!owningTask || !IOUserClient::initWithTask(owningTask, securityToken, type, properties)) return false;
  provider_ = nullptr;
  inFlight_ = 0;
  closing_ = 0;
  if (securityToken) memcpy(&uid_, securityToken, 4);
  securityToken_ = &uid_;
  return true;
}

bool PalUserClient::start(IOService *provider) {
  if (!IOUserClient::start(provider)) return false;
  provider_ = OSDynamicCast(PalKernelService, provider);
  if (provider_ && provider_->open(this, 0, nullptr)) {
    inFlight_ = 1;
    return true;
  }
  stop(provider);
  return false;
}

void PalUserClient::stop(IOService *provider) {
  provider_ = nullptr;
  IOUserClient::stop(provider);
}

bool PalUserClient::terminate(IOOptionBits options) { return closing_ ? IOUserClient::terminate(options) : false; }

IOReturn PalUserClient::clientClose() {
  closing_ = 1;
  _exitIO();
  return kIOReturnSuccess;
}

IOReturn PalUserClient::clientDied() { return IOUserClient::clientDied(); }

IOReturn PalUserClient::_enterIO() {
  int32_t seen = __atomic_load_n(&inFlight_, __ATOMIC_SEQ_CST);
  do {
    if (seen == 0) return kIOReturnNotReady;  // closed: never raise it again
  } while (!__atomic_compare_exchange_n(&inFlight_, &seen, seen + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  if (__atomic_load_n(&closing_, __ATOMIC_SEQ_CST)) {
    _exitIO();
    return kIOReturnNotReady;
  }
  return kIOReturnSuccess;
}

void PalUserClient::_exitIO() {
  if (OSDecrementAtomic(&inFlight_) != 1) return;
  if (provider_) provider_->close(this, 0);
  terminate(0);
}

IOReturn PalUserClient::externalMethod(uint32_t selector, IOExternalMethodArguments *arguments,
                                       IOExternalMethodDispatch *dispatch, OSObject *target, void *reference) {
  IOReturn entered = _enterIO();
  if (entered != kIOReturnSuccess) return entered;
  if (selector < palgate::kSelectorCount) {
    dispatch = &sMethods[selector];
    if (!target) target = this;
  }
  IOReturn r = IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
  _exitIO();
  return r;
}

// ------------------------------------------------------------------ methods

int32_t PalUserClient::executeOnMappedAddresses(uint64_t request, uint64_t reply, uint32_t requestLength,
                                                uint32_t replyLength) {
  int32_t status = 0;
  tMappedCallBuffer *in = mapCallBuffer(requestLength, request, false, &status);
  if (status < 0) {
    unmapCallBuffer(in);
    return status;
  }
  tMappedCallBuffer *out = mapCallBuffer(replyLength, reply, false, &status);
  if (status < 0) {
    unmapCallBuffer(in);
    unmapCallBuffer(out);
    return status;
  }
  // The reply lands in the caller's memory through the lock: live memory
  // directly, a borrowed range when it is unlocked.
  int32_t result = executeCallOnBuffer(in->locked, requestLength, out->locked, replyLength);
  int32_t back = unmapCallBuffer(in);
  palMergeStatus(&back, unmapCallBuffer(out));
  // A borrowed reply reaches the caller only when it is unlocked, so a failed unlock fails the call.
  return result < 0 ? result : back;
}

int32_t PalUserClient::executeOnCopiedData(void *request, void *reply, uint32_t requestLength,
                                           uint32_t *replyLength) {
  return executeCallOnBuffer(request, requestLength, reply, replyLength ? *replyLength : 0);
}

IOReturn PalUserClient::sExecuteOnMappedAddresses(OSObject *target, void *, IOExternalMethodArguments *a) {
  auto *self = static_cast<PalUserClient *>(target);
  return toIOReturn(self->executeOnMappedAddresses(a->scalarInput[0], a->scalarInput[1], uint32_t(a->scalarInput[2]),
                                                   uint32_t(a->scalarInput[3])));
}

IOReturn PalUserClient::sExecuteOnCopiedData(OSObject *, void *, IOExternalMethodArguments *a) {
  return toIOReturn(executeCallOnBuffer(const_cast<void *>(a->structureInput), a->structureInputSize,
                                        a->structureOutput, a->structureOutputSize));
}

bool PalUserClient::admitted(uint32_t selector) {
  if (privileged()) return true;
  if (!__atomic_exchange_n(&refusalLogged_, 1, __ATOMIC_SEQ_CST))
    IOLog("PalUserClient: selector %u refused: uid %u is not an administrator\n", selector, uid_);
  return false;
}

// INF text for the kernel INF database: administrators only.
IOReturn PalUserClient::sHandleInfDump(OSObject *target, void *, IOExternalMethodArguments *a) {
  auto *self = static_cast<PalUserClient *>(target);
  if (!self->admitted(palgate::kSelectorInfDump)) return kIOReturnNotPrivileged;
  return toIOReturn(self->handleInfDump(a->scalarInput[0], uint32_t(a->scalarInput[1]),
                                        static_cast<const char *>(a->structureInput), a->structureInputSize));
}

// The name must end within its size.
int32_t PalUserClient::handleInfDump(uint64_t address, uint32_t length, const char *name, uint32_t nameSize) {
  if (!name || !nameSize || !memchr(name, 0, nameSize)) return kPalErrNullOrUnregistered;
  int32_t status = 0;
  infDumpCopyFromUser(address, length, name, nameSize, &status);
  return status;
}

IOReturn PalUserClient::sDoneDumpingInf(OSObject *target, void *, IOExternalMethodArguments *) {
  auto *self = static_cast<PalUserClient *>(target);
  if (!self->admitted(palgate::kSelectorDoneDumpingInf)) return kIOReturnNotPrivileged;
  return self->doneDumpingInf();
}

IOReturn PalUserClient::doneDumpingInf() {
  OSDictionary *pci = OSDictionary::withCapacity(1);
  OSString *pciName = OSString::withCString("IOPCIDevice");
  OSDictionary *usb = OSDictionary::withCapacity(1);
  OSString *usbName = OSString::withCString("IOUSBDevice");
  bool ok = false;
  if (pci && pciName) {
    pci->setObject("IOProviderClass", pciName);
    ok = gIOCatalogue->startMatching(pci);
  }
  if (ok) {
    ok = usb && usbName;
    if (ok) {
      usb->setObject("IOProviderClass", usbName);
      ok = gIOCatalogue->startMatching(usb);
    }
  }
  OSSafeReleaseNULL(pciName);
  OSSafeReleaseNULL(pci);
  OSSafeReleaseNULL(usbName);
  OSSafeReleaseNULL(usb);
  return ok ? kIOReturnSuccess : kIOReturnError;
}
