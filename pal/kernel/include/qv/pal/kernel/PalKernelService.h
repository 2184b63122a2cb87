// The provider service that stands for the whole layer: it brings the
// package stage up and down (at module load on new kernels, at service start
// on old ones), runs the first-process and every-process stages on each open
// and close, and tears the registered device drivers down when it stops.
#pragma once

#include <qv/platform/kernel/kpi/IOService.h>

#include "qv/pal/kernel/palAllocK.h"

// Embedded in each registered driver; an unlinked node points to itself.
struct tPersonalityNode {
  tPersonalityNode *next;
  tPersonalityNode *prev;
  IOService *driver;  // its teardown unregisters the node
};

class PalKernelService : public IOService {
  OSDeclareDefaultStructors(PalKernelService)
 public:
  static PalKernelService *getPalProvider();

  bool init(OSDictionary *dictionary = nullptr) override;
  void free() override;
  IOService *probe(IOService *provider, int32_t *score) override;
  bool start(IOService *provider) override;
  void stop(IOService *provider) override;
  // Runs the every-process cleanup, then IOService::close (handleClose).
  void close(IOService *client, IOOptionBits options = 0) override;
  bool handleOpen(IOService *client, IOOptionBits options, void *argument) override;
  void handleClose(IOService *client, IOOptionBits options) override;
  bool handleIsOpen(const IOService *client) const override;

  virtual void registerDependentPersonality(tPersonalityNode *node);
  virtual tPersonalityNode *unregisterDependentPersonality(tPersonalityNode *node);

  uint32_t openCount() const { return openCount_; }
  uint32_t dependentCount() const { return dependentCount_; }

 private:
  struct ClientRecord : tKernelObject {
    IOService *client;
    ClientRecord *prev, *next;
  };
  uint32_t clientListFailed_ = 0;
  uint32_t openCount_ = 0;
  ClientRecord clients_{{}, nullptr, &clients_, &clients_};
  tPersonalityNode dependents_{&dependents_, &dependents_, nullptr};
  IOLock *dependentsLock_ = nullptr;  // the list's links; drivers tear down on other threads too
  uint32_t dependentCount_ = 0;
};

// A driver's teardown (the device-driver base supplies the real one).
void palDriverTeardown(IOService *driver);
