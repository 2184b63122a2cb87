/*
 * Stand-in for the IOKit driver model as kernel code sees it: the registry
 * (properties, a service plane and a device-tree plane, iterators,
 * fromPath), IOService's life cycle (init, probe, start, stop, terminate),
 * open/close/isOpen through the handle* operations under an open lock,
 * registerService, newUserClient, message; IOResources; the catalogue of
 * personalities with matching on the provider class, IOResources and plain
 * property values; IOUserClient with task binding and external methods.
 *
 * Thin: matching runs synchronously on the caller's thread and the first
 * matching personality wins; there is no probe scoring and there are no
 * notifications. Power management is synchronous: a change of power state
 * calls the power driver's setPowerState on the caller's thread.
 */
#ifndef QV_KERN_IOSERVICE_H
#define QV_KERN_IOSERVICE_H

#include "qv/platform/kernel/kpi/libkern.h"

class IORegistryEntry;
class IOService;

// One power state of a power-managed service (version 1).
struct IOPMPowerState {
  unsigned long version;
  unsigned long capabilityFlags;
  unsigned long outputPowerCharacter;
  unsigned long inputPowerRequirement;
  unsigned long staticPower;
  unsigned long stateOrder;
  unsigned long powerToAttain;
  unsigned long timeToAttain;
  unsigned long settleUpTime;
  unsigned long timeToLower;
  unsigned long settleDownTime;
  unsigned long powerDomainBudget;
};
enum : unsigned long { kIOPMPowerStateVersion1 = 1, kIOPMPowerOn = 0x2, kIOPMDoze = 0x400 };
enum : IOReturn { kIOPMAckImplied = 0 };

// Interrupt delivery from a nub: the host's interrupt thread calls the
// handler at interrupt level.
typedef void (*IOInterruptAction)(OSObject *target, void *refCon, IOService *nub, int source);

struct IORegistryPlane { const char *name; };
KPI_EXPORT extern const IORegistryPlane *gIOServicePlane;
KPI_EXPORT extern const IORegistryPlane *gIODTPlane;

class KPI_EXPORT IORegistryEntry : public OSObject {
  OSDeclareDefaultStructors(IORegistryEntry)
public:
  bool init() override;
  virtual bool init(OSDictionary *dictionary);
  void free() override;

  bool setProperty(const char *key, OSObject *value);
  bool setProperty(const char *key, const char *text);
  bool setProperty(const char *key, unsigned long long number, unsigned bits);
  OSObject *getProperty(const char *key) const;
  void removeProperty(const char *key);
  const char *getName(const IORegistryPlane *plane = nullptr) const;
  void setName(const char *name);

  bool attachToParent(IORegistryEntry *parent, const IORegistryPlane *plane);
  void detachFromParent(IORegistryEntry *parent, const IORegistryPlane *plane);
  IORegistryEntry *getParentEntry(const IORegistryPlane *plane) const;
  // A snapshot of the children; the caller releases it.
  OSIterator *getChildIterator(const IORegistryPlane *plane) const;
  unsigned getChildCount(const IORegistryPlane *plane) const;
  IORegistryEntry *childFromPath(const char *name, const IORegistryPlane *plane) const;

  // "IODeviceTree:/cpus" or "IOService:/IOResources"; one reference, or null.
  static IORegistryEntry *fromPath(const char *path, const IORegistryPlane *plane = nullptr);
  static IORegistryEntry *getRegistryRoot();

private:
  OSDictionary *properties_ = nullptr;
  struct Links;
  Links *links_ = nullptr;
};

class KPI_EXPORT IOService : public IORegistryEntry {
  OSDeclareDefaultStructors(IOService)
public:
  bool init(OSDictionary *dictionary = nullptr) override;
  void free() override;
  virtual IOService *probe(IOService *provider, int32_t *score);
  virtual bool start(IOService *provider);
  virtual void stop(IOService *provider);
  virtual bool open(IOService *forClient, IOOptionBits options = 0, void *arg = nullptr);
  virtual void close(IOService *forClient, IOOptionBits options = 0);
  virtual bool isOpen(const IOService *forClient = nullptr) const;
  virtual bool handleOpen(IOService *forClient, IOOptionBits options, void *arg);
  virtual void handleClose(IOService *forClient, IOOptionBits options);
  virtual bool handleIsOpen(const IOService *forClient) const;
  virtual IOReturn newUserClient(task_t owningTask, void *securityID, uint32_t type,
                                 OSDictionary *properties, IOService **handler);
  virtual IOReturn message(uint32_t type, IOService *provider, void *argument = nullptr);
  virtual bool terminate(IOOptionBits options = 0);
  // Family matching of the keys the catalogue leaves to the provider (PCI
  // ids); the base accepts.
  virtual bool matchPropertyTable(OSDictionary *table);

  // Power management: PMinit, then registerPowerDriver, then the provider's
  // joinPMtree; changePowerStateTo runs the power driver's setPowerState at
  // once on the calling thread; PMstop ends it (later changes are refused).
  virtual IOReturn setPowerState(unsigned long powerStateOrdinal, IOService *whatDevice);
  void PMinit();
  void PMstop();
  IOReturn registerPowerDriver(IOService *controllingDriver, IOPMPowerState *powerStates, unsigned long numberOfStates);
  IOReturn joinPMtree(IOService *driver);
  IOReturn changePowerStateTo(unsigned long ordinal);
  // The last state set (the highest one before any change); -1 when not
  // power managed.
  long getPowerState() const;

  // Interrupt sources of a nub (a service without interrupts answers
  // kIOReturnUnsupported). unregisterInterrupt returns once no delivery to
  // the handler is running.
  virtual IOReturn registerInterrupt(int source, OSObject *target, IOInterruptAction handler, void *refCon = nullptr);
  virtual IOReturn unregisterInterrupt(int source);
  virtual IOReturn enableInterrupt(int source);
  virtual IOReturn disableInterrupt(int source);

  bool attach(IOService *provider);
  void detach(IOService *provider);
  virtual IOService *getProvider() const;
  void registerService(IOOptionBits options = 0);
  bool isRegistered() const { return registered_; }
  bool isStarted() const { return started_; }

  static IOService *getResourceService();
  static OSDictionary *serviceMatching(const char *className);
  static OSDictionary *nameMatching(const char *name);
  // The first registered service the dictionary matches; one reference.
  static IOService *copyMatchingService(OSDictionary *matching);

private:
  IOLock *openLock_ = nullptr;
  const IOService *exclusiveClient_ = nullptr;
  bool registered_ = false, started_ = false, terminated_ = false;
  struct PowerManagement;
  PowerManagement *pm_ = nullptr;
  void PMrelease();
  friend class IOCatalogue;
};

// Personalities are dictionaries with "IOClass", "IOProviderClass", and
// optional "IOResourceMatch", "IOMatchCategory", "CFBundleIdentifier" and
// plain values every one of which the provider must carry as a property.
class KPI_EXPORT IOCatalogue : public OSObject {
  OSDeclareDefaultStructors(IOCatalogue)
public:
  bool addDrivers(OSArray *personalities, bool doNubMatching = true);
  // Removes the personalities matching the dictionary's values; with
  // doNubMatching, terminates the services made from them.
  bool removeDrivers(OSDictionary *matching, bool doNubMatching = true);
  bool startMatching(OSDictionary *matching);
  // Services started from personalities of the bundle; one reference each.
  OSArray *copyServicesOfBundle(const char *bundleIdentifier);
  void free() override;
  static IOCatalogue *shared();
  // Runs matching of all personalities against one provider.
  void matchProvider(IOService *provider);
private:
  OSArray *personalities_ = nullptr;
  OSArray *started_ = nullptr;
};
#define gIOCatalogue (IOCatalogue::shared())

class KPI_EXPORT IOResources : public IOService {
  OSDeclareDefaultStructors(IOResources)
};

struct IOExternalMethodArguments {
  uint32_t selector;
  const uint64_t *scalarInput;
  uint32_t scalarInputCount;
  const void *structureInput;
  uint32_t structureInputSize;
  uint64_t *scalarOutput;
  uint32_t scalarOutputCount;
  void *structureOutput;
  uint32_t structureOutputSize;
};
class IOUserClient;
typedef IOReturn (*IOExternalMethodAction)(OSObject *target, void *reference,
                                            IOExternalMethodArguments *arguments);
struct IOExternalMethodDispatch {
  IOExternalMethodAction function;
  uint32_t checkScalarInputCount;
  uint32_t checkStructureInputSize;
  uint32_t checkScalarOutputCount;
  uint32_t checkStructureOutputSize;
};
#define kIOUCVariableStructureSize 0xffffffff
#define kIOClientPrivilegeAdministrator "root"

class KPI_EXPORT IOUserClient : public IOService {
  OSDeclareDefaultStructors(IOUserClient)
public:
  virtual bool initWithTask(task_t owningTask, void *securityToken, uint32_t type,
                            OSDictionary *properties);
  virtual IOReturn clientClose();
  virtual IOReturn clientDied();
  // Checks the counts and sizes against the dispatch entry, then calls it.
  virtual IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments *arguments,
                                  IOExternalMethodDispatch *dispatch, OSObject *target,
                                  void *reference);
  // Administrator: the security token is a uid and it is 0.
  static IOReturn clientHasPrivilege(void *securityToken, const char *privilegeName);
  task_t owningTask() const { return task_; }
protected:
  task_t task_ = nullptr;
};

#endif
