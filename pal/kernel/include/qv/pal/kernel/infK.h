// The kernel's INF database: every INF file the INF loader hands in, kept
// as its devices (tDevInfInfo) under its base name, a newer file replacing
// a namesake. Listeners learn of files added and removed (the device tree's
// listener publishes IOKit personalities); the device tree looks up the INF
// entry of a device and hands it to a visitor.
//
// Lock order: the listener lock, then the INF lock. Listeners and visitors
// run with a lock held and must not call back into the database.
#pragma once

#include <stdint.h>

#include "qv/pal/inf/devInfFile.h"
#include "qv/pal/inf/devInfInfo.h"
#include "qv/pal/palContainers.h"
#include "qv/pal/palDevice.h"
#include "qv/pal/palSync.h"

class tDevice;

class iInfCollectionListener {
 public:
  virtual ~iInfCollectionListener() = default;
  // The value is kept as this listener's private data of the file.
  virtual uint64_t infAdded(tDevInfInfo *inf, int32_t *status) = 0;
  virtual void infRemoved(tDevInfInfo *inf, uint64_t privateData) = 0;
};

class iInfDeviceVisitor {
 public:
  virtual ~iInfDeviceVisitor() = default;
  virtual void visit(iDevInfDevice *device, int32_t *status) = 0;
};

// One INF file on its way into the database.
struct tDevInfDump {
  tSSBasicString<char> name;
  int32_t status = 0;
  tDevInfFile file;
  tDevInfParser parser;
  explicit tDevInfDump(int32_t *s) : file(s), parser(&file) {}
  void feed(const char *text, uint32_t length, int32_t *status);
};

class QV_EXPORT tInfCollection {
 public:
  // Largest INF text a dump takes (-50352 beyond it).
  static constexpr uint32_t kMaxText = 16u << 20;

  explicit tInfCollection(int32_t *status);
  virtual ~tInfCollection();
  tInfCollection(const tInfCollection &) = delete;
  tInfCollection &operator=(const tInfCollection &) = delete;

  tDevInfDump *newInfDump(const char *name, int32_t *status);
  void addInfToDatabase(tDevInfDump *dump, int32_t *status);
  void deleteInfDump(tDevInfDump *dump);
  void removeInfFromDatabase(const char *name);
  void addListener(iInfCollectionListener *listener, int32_t *status);
  void removeListener(iInfCollectionListener *listener);
  // The longest agreement between the device's hardware ID and an INF entry
  // wins; -50003 when there is none.
  virtual void lookupDevice(iDevice *device, iInfDeviceVisitor *visitor, int32_t *status);

  // The files, in list order, for a reader holding no lock: a snapshot of
  // names ("" beyond the count).
  uint32_t infCount();
  void infName(uint32_t i, tSSBasicString<char> *name);

 private:
  bool _lock(iSync *lock, int32_t *status);
  void _unlock(iSync *lock);
  // Takes the first file of that name out of the list; its place in place.
  tDevInfInfo *_takeOut(const char *name, uint32_t *place);
  iSync *listenerLock_ = nullptr;
  tSSVector<iInfCollectionListener *> listeners_;
  iSync *infLock_ = nullptr;
  tSSVector<tDevInfInfo *> infs_;
};

QV_EXPORT extern tInfCollection *gInfCollection;

// Wires the caller's text [userAddress, +length), parses it as an INF file
// named name and adds it; 0 when a dump was made, else -50352. The outcome
// is in status.
QV_EXPORT int32_t infDumpCopyFromUser(uint64_t userAddress, uint32_t length, const char *name, uint32_t nameSize,
                                      int32_t *status);

// The database's life, tied to the device tree's (its platform hooks), and
// the device tree's listener that publishes IOKit personalities.
QV_EXPORT void infCreateCollection(int32_t *status);
QV_EXPORT void infDestroyCollection();
QV_EXPORT iInfCollectionListener *infPersonalityListener();
// The device tree's configuration reader: the registry values of the INF
// entry that describes the device become its attributes.
QV_EXPORT void infReadConfiguration(tDevice *device, int32_t *status);
// Init row: installs the two hooks before the device tree is built.
int32_t infLoad(void *);
int32_t infUnload(void *);
