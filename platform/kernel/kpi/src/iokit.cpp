// Registry, IOService life cycle, catalogue matching and IOUserClient.
#include "internal.h"
#include "qv/platform/kernel/kpi/IOService.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

namespace {
const IORegistryPlane kServicePlane{"IOService"};
const IORegistryPlane kDTPlane{"IODeviceTree"};
// Maps the device-tree plane to index 1 and every other plane pointer, null included, to 0, so a
// null plane addresses the service plane's links.
int planeIndex(const IORegistryPlane *p) { return p == &kDTPlane ? 1 : 0; }

// Guards every entry's links and the catalogue's lists; held only briefly,
// never across a call into a service.
std::recursive_mutex &registryMutex() {
  // Allocated with new and never deleted, so the mutex is never destroyed and stays usable even
  // during static destruction.
  static auto *m = new std::recursive_mutex;
  return *m;
}

// Null until kpi::registryConfigure first runs; until then fromPath finds nothing and
// getRegistryRoot answers null.
IORegistryEntry *gRoot, *gDTRoot;
IOResources *gResources;
}  // namespace

const IORegistryPlane *gIOServicePlane = &kServicePlane;
const IORegistryPlane *gIODTPlane = &kDTPlane;

// Indexed by planeIndex. A child link holds a reference taken in attachToParent and dropped in
// detachFromParent or free; a parent link holds none.
struct IORegistryEntry::Links {
  std::vector<IORegistryEntry *> parents[2];
  std::vector<IORegistryEntry *> children[2];  // each holds a reference
};

// ------------------------------------------------------------ registry entry

OSDefineMetaClassAndStructors(IORegistryEntry, OSObject)

bool IORegistryEntry::init() { return init(nullptr); }

// Can run more than once on an entry (IOUserClient::initWithTask reaches it through
// IOService::init): existing properties and links are kept, and the dictionary's entries are added
// key by key on top.
bool IORegistryEntry::init(OSDictionary *dictionary) {
  if (!properties_) properties_ = OSDictionary::withCapacity(8);
  if (!links_) links_ = new Links;
  if (dictionary)
    for (unsigned i = 0; i < dictionary->getCount(); ++i)
      properties_->setObject(dictionary->keyAt(i), dictionary->objectAt(i));
  return true;
}

// Drops the reference each child link holds; parents are not touched, because a parent link never
// held one.
void IORegistryEntry::free() {
  if (links_) {
    for (auto &children : links_->children)
      for (IORegistryEntry *c : children) c->release();
    delete links_;
    links_ = nullptr;
  }
  OSSafeReleaseNULL(properties_);
  OSObject::free();
}

// Fails, returning false, while properties_ is null, that is before init.
bool IORegistryEntry::setProperty(const char *key, OSObject *value) {
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  return properties_ && properties_->setObject(key, value);
}
bool IORegistryEntry::setProperty(const char *key, const char *text) {
  // The created string's own reference is dropped once it is set, so only the dictionary's hold on
  // it remains.
  OSString *s = OSString::withCString(text);
  bool ok = setProperty(key, s);
  s->release();
  return ok;
}
bool IORegistryEntry::setProperty(const char *key, unsigned long long number, unsigned bits) {
  OSNumber *n = OSNumber::withNumber(number, bits);
  bool ok = setProperty(key, n);
  n->release();
  return ok;
}
// The object is returned without a retain, and the lock ends on return, so the caller holds no
// reference of its own.
OSObject *IORegistryEntry::getProperty(const char *key) const {
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  return properties_ ? properties_->getObject(key) : nullptr;
}
void IORegistryEntry::removeProperty(const char *key) {
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  if (properties_) properties_->removeObject(key);
}
// The plane is ignored; without an IOName string property the class name stands as the name.
const char *IORegistryEntry::getName(const IORegistryPlane *) const {
  if (auto *s = OSDynamicCast(OSString, getProperty("IOName"))) return s->getCStringNoCopy();
  return getMetaClass()->getClassName();
}
void IORegistryEntry::setName(const char *name) { setProperty("IOName", name); }

// One link per call: attaching twice to the same parent pushes two entries and takes two
// references.
bool IORegistryEntry::attachToParent(IORegistryEntry *parent, const IORegistryPlane *plane) {
  if (!parent || !links_ || !parent->links_) return false;
  int p = planeIndex(plane);
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  retain();
  parent->links_->children[p].push_back(this);
  links_->parents[p].push_back(parent);
  return true;
}

// Removes only the first matching entry from each list. The release balances attachToParent's
// retain only if the child entry was really there, and it comes after the lock is dropped so any
// free it triggers runs outside the registry lock.
void IORegistryEntry::detachFromParent(IORegistryEntry *parent, const IORegistryPlane *plane) {
  if (!parent || !links_ || !parent->links_) return;
  int p = planeIndex(plane);
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> g(registryMutex());
    auto &pc = parent->links_->children[p];
    for (size_t i = 0; i < pc.size(); ++i)
      if (pc[i] == this) {
        pc.erase(pc.begin() + long(i));
        found = true;
        break;
      }
    auto &mp = links_->parents[p];
    for (size_t i = 0; i < mp.size(); ++i)
      if (mp[i] == parent) {
        mp.erase(mp.begin() + long(i));
        break;
      }
  }
  if (found) release();
}

// The first parent attached in that plane, not retained.
IORegistryEntry *IORegistryEntry::getParentEntry(const IORegistryPlane *plane) const {
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  auto &v = links_->parents[planeIndex(plane)];
  return v.empty() ? nullptr : v.front();
}

// The children are copied into an array under the lock, so the iterator walks a snapshot and later
// attach or detach calls do not disturb it.
OSIterator *IORegistryEntry::getChildIterator(const IORegistryPlane *plane) const {
  OSArray *a = OSArray::withCapacity(4);
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  for (IORegistryEntry *c : links_->children[planeIndex(plane)]) a->setObject(c);
  return OSIterator::withArray(a);
}

unsigned IORegistryEntry::getChildCount(const IORegistryPlane *plane) const {
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  return unsigned(links_->children[planeIndex(plane)].size());
}

// First child whose name equals the component, not retained. fromPath calls it with the lock
// already held, which the recursive mutex allows.
IORegistryEntry *IORegistryEntry::childFromPath(const char *name, const IORegistryPlane *plane) const {
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  for (IORegistryEntry *c : links_->children[planeIndex(plane)])
    if (strcmp(c->getName(plane), name) == 0) return c;
  return nullptr;
}

IORegistryEntry *IORegistryEntry::getRegistryRoot() { return gRoot; }

// A path may start with a plane prefix. For example, "IODeviceTree:/cpus/cpu@1" selects the
// device-tree plane, starts at gDTRoot, and walks to "cpus" and then "cpu@1". An unknown prefix
// gives null, and without a prefix the plane argument must be non-null.
IORegistryEntry *IORegistryEntry::fromPath(const char *path, const IORegistryPlane *plane) {
  if (!path || !gRoot) return nullptr;
  const char *colon = strchr(path, ':');
  if (colon) {
    size_t n = size_t(colon - path);
    if (n == strlen(kDTPlane.name) && strncmp(path, kDTPlane.name, n) == 0) plane = &kDTPlane;
    else if (n == strlen(kServicePlane.name) && strncmp(path, kServicePlane.name, n) == 0) plane = &kServicePlane;
    else return nullptr;
    path = colon + 1;
  }
  if (!plane) return nullptr;
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  IORegistryEntry *e = plane == &kDTPlane ? gDTRoot : gRoot;
  // Runs of slashes are skipped. A component of 128 characters or more fails the whole lookup, and
  // an empty remainder yields the starting root.
  while (e && *path) {
    while (*path == '/') ++path;
    if (!*path) break;
    const char *end = strchrnul(path, '/');
    char name[128];
    size_t len = size_t(end - path);
    if (len >= sizeof name) return nullptr;
    memcpy(name, path, len);
    name[len] = 0;
    e = e->childFromPath(name, plane);
    path = end;
  }
  // Unlike the other lookups, fromPath returns a retained entry, so the caller must release it.
  if (e) e->retain();
  return e;
}

// ------------------------------------------------------------------ services

OSDefineMetaClassAndStructors(IOService, IORegistryEntry)
OSDefineMetaClassAndStructors(IOResources, IOService)

namespace {
// Registration order is kept; copyMatchingService answers with the first match in this order.
std::vector<IOService *> &registeredServices() {  // each holds a reference
  static auto *v = new std::vector<IOService *>;
  return *v;
}
}  // namespace

bool IOService::init(OSDictionary *dictionary) {
  if (!IORegistryEntry::init(dictionary)) return false;
  // The lock is allocated only once across repeated inits; init fails if the allocation fails.
  if (!openLock_) openLock_ = IOLockAlloc();
  return openLock_ != nullptr;
}

void IOService::free() {
  PMrelease();
  if (openLock_) IOLockFree(openLock_);
  openLock_ = nullptr;
  IORegistryEntry::free();
}

// The default accepts unchanged. matchProvider treats any return other than the service itself as
// a refusal.
IOService *IOService::probe(IOService *, int32_t *) { return this; }
bool IOService::start(IOService *) {
  started_ = true;
  return true;
}
void IOService::stop(IOService *) { started_ = false; }

bool IOService::open(IOService *forClient, IOOptionBits options, void *arg) {
  IOLockLock(openLock_);
  // Opens are refused once terminate has begun. The open policy runs under openLock_.
  bool ok = !terminated_ && handleOpen(forClient, options, arg);
  IOLockUnlock(openLock_);
  return ok;
}

void IOService::close(IOService *forClient, IOOptionBits options) {
  IOLockLock(openLock_);
  handleClose(forClient, options);
  IOLockUnlock(openLock_);
}

bool IOService::isOpen(const IOService *forClient) const {
  IOLockLock(openLock_);
  bool open = handleIsOpen(forClient);
  IOLockUnlock(openLock_);
  return open;
}

// A single exclusive client: the holder may open again, anyone else is refused until it closes. A
// close from a non-holder changes nothing.
bool IOService::handleOpen(IOService *forClient, IOOptionBits, void *) {
  if (exclusiveClient_ && exclusiveClient_ != forClient) return false;
  exclusiveClient_ = forClient;
  return true;
}
void IOService::handleClose(IOService *forClient, IOOptionBits) {
  if (exclusiveClient_ == forClient) exclusiveClient_ = nullptr;
}
bool IOService::handleIsOpen(const IOService *forClient) const {
  // With a null client this asks whether anyone holds the service open.
  return forClient ? exclusiveClient_ == forClient : exclusiveClient_ != nullptr;
}

// The client class comes from the IOUserClientClass property. Unsupported means there is no name
// or handler, or the class is not an IOUserClient. Bad argument means init or attach failed. Error
// means start failed, after which the client is detached. On success *handler receives the
// creation reference, and the provider link holds another.
IOReturn IOService::newUserClient(task_t owningTask, void *securityID, uint32_t type,
                                  OSDictionary *properties, IOService **handler) {
  auto *name = OSDynamicCast(OSString, getProperty("IOUserClientClass"));
  if (!name || !handler) return kIOReturnUnsupported;
  OSObject *o = OSMetaClass::allocClassWithName(name->getCStringNoCopy());
  IOUserClient *client = OSDynamicCast(IOUserClient, o);
  if (!client) {
    OSSafeReleaseNULL(o);
    return kIOReturnUnsupported;
  }
  if (!client->initWithTask(owningTask, securityID, type, properties) || !client->attach(this)) {
    client->release();
    return kIOReturnBadArgument;
  }
  if (!client->start(this)) {
    client->detach(this);
    client->release();
    return kIOReturnError;
  }
  *handler = client;
  return kIOReturnSuccess;
}

IOReturn IOService::message(uint32_t, IOService *, void *) { return kIOReturnUnsupported; }
bool IOService::matchPropertyTable(OSDictionary *) { return true; }
IOReturn IOService::registerInterrupt(int, OSObject *, IOInterruptAction, void *) { return kIOReturnUnsupported; }
IOReturn IOService::unregisterInterrupt(int) { return kIOReturnUnsupported; }
IOReturn IOService::enableInterrupt(int) { return kIOReturnUnsupported; }
IOReturn IOService::disableInterrupt(int) { return kIOReturnUnsupported; }

bool IOService::attach(IOService *provider) { return attachToParent(provider, gIOServicePlane); }
void IOService::detach(IOService *provider) { detachFromParent(provider, gIOServicePlane); }
// The registry's first service-plane parent, not retained.
IOService *IOService::getProvider() const {
  return static_cast<IOService *>(getParentEntry(gIOServicePlane));
}

// Registering is done once; a repeat call returns before matching. The list takes a reference.
// Matching runs after the lock is dropped because it instantiates and starts drivers.
void IOService::registerService(IOOptionBits) {
  {
    std::lock_guard<std::recursive_mutex> g(registryMutex());
    if (registered_) return;
    registered_ = true;
    retain();
    registeredServices().push_back(this);
  }
  gIOCatalogue->matchProvider(this);
}

// Only the first call proceeds; later or concurrent ones return false. The retain keeps the object
// alive while the list release and the detach below drop their references, either of which could
// otherwise be the last.
bool IOService::terminate(IOOptionBits options) {
  {
    std::lock_guard<std::recursive_mutex> g(registryMutex());
    if (terminated_) return false;
    terminated_ = true;
  }
  retain();
  // Clients first, newest first.
  OSIterator *it = getChildIterator(gIOServicePlane);
  std::vector<IOService *> clients;
  while (auto *c = OSDynamicCast(IOService, it->getNextObject())) clients.push_back(c);
  // Children are terminated in reverse attach order, each recursively tearing down its own clients
  // before this service stops.
  for (size_t i = clients.size(); i-- > 0;) clients[i]->terminate(options);
  it->release();
  IOService *provider = IOService::getProvider();  // the registry's, whatever a driver answers
  // The provider was read before the detach below removes the link. stop runs only if start
  // succeeded.
  if (started_) stop(provider);
  bool wasRegistered = false;
  {
    std::lock_guard<std::recursive_mutex> g(registryMutex());
    auto &v = registeredServices();
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == this) {
        v.erase(v.begin() + long(i));
        wasRegistered = true;
        break;
      }
  }
  // Drops the reference registerService took, then the provider link's reference, then the hold
  // taken at the top.
  if (wasRegistered) release();
  if (provider) detach(provider);
  release();
  return true;
}

IOService *IOService::getResourceService() { return gResources; }

OSDictionary *IOService::serviceMatching(const char *className) {
  OSDictionary *d = OSDictionary::withCapacity(1);
  OSString *s = OSString::withCString(className);
  d->setObject("IOProviderClass", s);
  s->release();
  return d;
}

OSDictionary *IOService::nameMatching(const char *name) {
  OSDictionary *d = OSDictionary::withCapacity(1);
  OSString *s = OSString::withCString(name);
  d->setObject("IONameMatch", s);
  s->release();
  return d;
}

namespace {
// These keys carry matching meaning and are skipped by the property-equality loop in
// serviceMatches.
const char *const kMatchKeys[] = {
    "IOClass",           "IOProviderClass",     "IOMatchCategory",       "CFBundleIdentifier",
    "IOResourceMatch",   "IOProbeScore",        "IONameMatch",           "IOUserClientClass",
    "IOPCIPrimaryMatch", "IOPCISecondaryMatch", "IOPCITunnelCompatible", "Name"};

bool isMatchKey(const char *key) {
  for (const char *k : kMatchKeys)
    if (strcmp(k, key) == 0) return true;
  return false;
}

// The service satisfies every requirement of the matching dictionary.
bool serviceMatches(IOService *service, OSDictionary *matching) {
  // Checks run in order: the provider class by metaclass cast (so subclasses match), IONameMatch
  // against the service name, the IOResourceMatch key as a property of IOResources, the service's
  // own matchPropertyTable hook, and finally each remaining key must equal the service's property.
  // A value under a class, name or resource key that is not a string is not checked.
  if (auto *cls = OSDynamicCast(OSString, matching->getObject("IOProviderClass"))) {
    const OSMetaClass *m = OSMetaClass::getMetaClassWithName(cls->getCStringNoCopy());
    if (!m || !service->metaCast(m)) return false;
  }
  if (auto *name = OSDynamicCast(OSString, matching->getObject("IONameMatch")))
    if (!name->isEqualTo(service->getName())) return false;
  if (auto *res = OSDynamicCast(OSString, matching->getObject("IOResourceMatch")))
    if (!gResources || !gResources->getProperty(res->getCStringNoCopy())) return false;
  if (!service->matchPropertyTable(matching)) return false;
  for (unsigned i = 0; i < matching->getCount(); ++i) {
    const char *key = matching->keyAt(i);
    if (isMatchKey(key) || strcmp(key, "Name") == 0) continue;  // a personality's name is its own
    OSObject *have = service->getProperty(key);
    if (!have || !have->isEqualTo(matching->objectAt(i))) return false;
  }
  return true;
}
}  // namespace

// Returns the first match, retained; the caller releases it.
IOService *IOService::copyMatchingService(OSDictionary *matching) {
  if (!matching) return nullptr;
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  for (IOService *s : registeredServices()) {
    if (serviceMatches(s, matching)) {
      s->retain();
      return s;
    }
  }
  return nullptr;
}

// ----------------------------------------------------------------- catalogue

OSDefineMetaClassAndStructors(IOCatalogue, OSObject)

IOCatalogue *IOCatalogue::shared() {
  // A function-local static, so it is built once even with concurrent first callers, and never
  // freed.
  static IOCatalogue *c = [] {
    auto *cat = new IOCatalogue;
    cat->personalities_ = OSArray::withCapacity(8);
    cat->started_ = OSArray::withCapacity(8);
    return cat;
  }();
  return c;
}

void IOCatalogue::free() {
  OSSafeReleaseNULL(personalities_);
  OSSafeReleaseNULL(started_);
  OSObject::free();
}

bool IOCatalogue::addDrivers(OSArray *personalities, bool doNubMatching) {
  if (!personalities) return false;
  {
    std::lock_guard<std::recursive_mutex> g(registryMutex());
    // Appended without removing duplicates; an identical personality added twice is matched twice.
    for (unsigned i = 0; i < personalities->getCount(); ++i) personalities_->setObject(personalities->getObject(i));
  }
  if (doNubMatching) startMatching(nullptr);
  return true;
}

// Matching personalities are collected and retained under the lock, then each driver is
// instantiated outside it, because init, probe and start call into driver code.
void IOCatalogue::matchProvider(IOService *provider) {
  std::vector<OSDictionary *> candidates;
  {
    std::lock_guard<std::recursive_mutex> g(registryMutex());
    for (unsigned i = 0; i < personalities_->getCount(); ++i) {
      auto *d = OSDynamicCast(OSDictionary, personalities_->getObject(i));
      if (d && serviceMatches(provider, d)) {
        d->retain();
        candidates.push_back(d);
      }
    }
  }
  for (OSDictionary *p : candidates) {
    auto *cls = OSDynamicCast(OSString, p->getObject("IOClass"));
    // One service per provider, class and match category: the first wins.
    bool taken = false;
    {
      std::lock_guard<std::recursive_mutex> g(registryMutex());
      // A personality is skipped if a started service on this provider has the same category: both
      // absent, or both equal. Two personalities with IOMatchCategory "A" start only the first,
      // while one without a category and one with "A" both start.
      for (unsigned i = 0; cls && i < started_->getCount(); ++i) {
        auto *s = static_cast<IOService *>(started_->getObject(i));
        OSObject *cat = p->getObject("IOMatchCategory");
        OSObject *scat = s->getProperty("IOMatchCategory");
        bool sameCategory = (!cat && !scat) || (cat && scat && cat->isEqualTo(scat));
        if (s->getProvider() == provider && sameCategory) taken = true;
      }
    }
    OSObject *o = !taken && cls ? OSMetaClass::allocClassWithName(cls->getCStringNoCopy()) : nullptr;
    IOService *service = OSDynamicCast(IOService, o);
    if (!service) {
      OSSafeReleaseNULL(o);
      p->release();
      continue;
    }
    int32_t score = 0;
    // The service is initialised with the personality, so its properties include the personality's
    // keys (CFBundleIdentifier, for instance). It must then attach, probe to itself, and start.
    bool ok = service->init(p) && service->attach(provider);
    if (ok && service->probe(provider, &score) != service) {
      service->detach(provider);
      ok = false;
    }
    if (ok && !service->start(provider)) {
      service->detach(provider);
      ok = false;
    }
    if (ok) {
      std::lock_guard<std::recursive_mutex> g(registryMutex());
      started_->setObject(service);
    }
    // Drops the creation reference. On success started_ keeps the service and the provider link
    // holds it; on failure the detach has already dropped the link's reference.
    service->release();
    p->release();
  }
}

bool IOCatalogue::removeDrivers(OSDictionary *matching, bool doNubMatching) {
  if (!matching) return false;
  // Every key of matching must be present and equal, in a personality's dictionary or in a started
  // service's properties. An empty dictionary therefore matches everything.
  auto matchesAll = [&](OSObject *o) {
    auto *d = OSDynamicCast(OSDictionary, o);
    auto *s = OSDynamicCast(IOService, o);
    for (unsigned i = 0; i < matching->getCount(); ++i) {
      OSObject *have = d ? d->getObject(matching->keyAt(i)) : s->getProperty(matching->keyAt(i));
      if (!have || !have->isEqualTo(matching->objectAt(i))) return false;
    }
    return true;
  };
  std::vector<IOService *> victims;
  {
    std::lock_guard<std::recursive_mutex> g(registryMutex());
    // Reverse iteration, so removing index i does not shift the entries still to be visited.
    for (unsigned i = personalities_->getCount(); i-- > 0;)
      if (matchesAll(personalities_->getObject(i))) personalities_->removeObject(i);
    // Started services are removed and terminated only when doNubMatching is set. They are
    // retained under the lock and terminated after it is released.
    if (doNubMatching) {
      for (unsigned i = started_->getCount(); i-- > 0;) {
        auto *s = static_cast<IOService *>(started_->getObject(i));
        if (matchesAll(s)) {
          s->retain();
          victims.push_back(s);
          started_->removeObject(i);
        }
      }
    }
  }
  for (IOService *s : victims) {
    s->terminate();
    s->release();
  }
  return true;
}

// Matches the personalities against every registered service the dictionary
// matches (all of them for null).
bool IOCatalogue::startMatching(OSDictionary *matching) {
  // Providers are retained in a snapshot so they stay alive while matchProvider runs unlocked,
  // even if one is terminated meanwhile.
  std::vector<IOService *> providers;
  {
    std::lock_guard<std::recursive_mutex> g(registryMutex());
    for (IOService *s : registeredServices())
      if (!matching || serviceMatches(s, matching)) {
        s->retain();
        providers.push_back(s);
      }
  }
  for (IOService *p : providers) {
    matchProvider(p);
    p->release();
  }
  return true;
}

// Returns a new array the caller owns, holding the started services whose CFBundleIdentifier
// equals the identifier.
OSArray *IOCatalogue::copyServicesOfBundle(const char *bundleIdentifier) {
  OSArray *a = OSArray::withCapacity(2);
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  for (unsigned i = 0; i < started_->getCount(); ++i) {
    auto *s = static_cast<IOService *>(started_->getObject(i));
    auto *id = OSDynamicCast(OSString, s->getProperty("CFBundleIdentifier"));
    if (id && id->isEqualTo(bundleIdentifier)) a->setObject(s);
  }
  return a;
}

// --------------------------------------------------------------- user client

OSDefineMetaClassAndStructors(IOUserClient, IOService)

bool IOUserClient::initWithTask(task_t owningTask, void *, uint32_t, OSDictionary *properties) {
  // The securityID and type are ignored; properties becomes the client's property table.
  if (!IOService::init(properties)) return false;
  task_ = owningTask;
  return true;
}

IOReturn IOUserClient::clientClose() {
  // Closing terminates the client, which stops it and detaches it from its provider; clientDied
  // takes the same path.
  terminate();
  return kIOReturnSuccess;
}

IOReturn IOUserClient::clientDied() { return clientClose(); }

IOReturn IOUserClient::externalMethod(uint32_t, IOExternalMethodArguments *args,
                                      IOExternalMethodDispatch *dispatch, OSObject *target, void *reference) {
  if (!dispatch) return kIOReturnUnsupported;
  // A check value of kIOUCVariableStructureSize skips that check; any other value must equal the
  // actual count or size. For example, checkScalarInputCount 2 against 3 scalars gives
  // kIOReturnBadArgument.
  auto differs = [](uint32_t check, uint32_t have) {
    return check != kIOUCVariableStructureSize && check != have;
  };
  if (differs(dispatch->checkScalarInputCount, args->scalarInputCount) ||
      differs(dispatch->checkStructureInputSize, args->structureInputSize) ||
      differs(dispatch->checkScalarOutputCount, args->scalarOutputCount) ||
      differs(dispatch->checkStructureOutputSize, args->structureOutputSize))
    return kIOReturnBadArgument;
  if (!dispatch->function) return kIOReturnBadArgument;
  // The function runs on target when one is given, else on the client.
  return dispatch->function(target ? target : this, reference, args);
}

IOReturn IOUserClient::clientHasPrivilege(void *securityToken, const char *privilegeName) {
  // Only the administrator privilege is answered. It is granted when the 32-bit value the token
  // points to is zero.
  if (!securityToken || !privilegeName || strcmp(privilegeName, kIOClientPrivilegeAdministrator) != 0)
    return kIOReturnUnsupported;
  return *static_cast<const uint32_t *>(securityToken) == 0 ? kIOReturnSuccess : kIOReturnNotPrivileged;
}

// ---------------------------------------------------------------- host set-up

void kpi::registryConfigure(unsigned cpuCount) {
  // The first call builds both roots and IOResources, and registering IOResources runs catalogue
  // matching on it. Later calls only rebuild the cpus node.
  std::lock_guard<std::recursive_mutex> g(registryMutex());
  if (!gRoot) {
    gRoot = new IORegistryEntry;
    gRoot->init(nullptr);
    gRoot->setName("Root");
    gDTRoot = new IORegistryEntry;
    gDTRoot->init(nullptr);
    gDTRoot->setName("device-tree");
    gResources = new IOResources;
    gResources->init(nullptr);
    gResources->setName("IOResources");
    gResources->attachToParent(gRoot, gIOServicePlane);
    gResources->start(nullptr);
    gResources->registerService();
  }
  // Rebuild /cpus with the configured count.
  if (IORegistryEntry *old = gDTRoot->childFromPath("cpus", gIODTPlane)) old->detachFromParent(gDTRoot, gIODTPlane);
  if (cpuCount == 0) return;
  auto *cpus = new IORegistryEntry;
  cpus->init(nullptr);
  cpus->setName("cpus");
  cpus->attachToParent(gDTRoot, gIODTPlane);
  // For a count of 2 this builds cpus/cpu@0 and cpus/cpu@1. Each entry's creation reference is
  // released after attaching, so only its parent's link keeps it.
  for (unsigned i = 0; i < cpuCount; ++i) {
    auto *cpu = new IORegistryEntry;
    cpu->init(nullptr);
    char name[32];
    snprintf(name, sizeof name, "cpu@%u", i);
    cpu->setName(name);
    cpu->attachToParent(cpus, gIODTPlane);
    cpu->release();
  }
  cpus->release();
}
