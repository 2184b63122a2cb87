// Bus flavors: what a bus object knows of its kind of device. The base
// numbers the device's address ranges as windows, maps them (physically,
// into the kernel, into a process), translates and copies within them and
// answers the bus attributes; the simulated flavor backs every window with
// kernel memory; the PCI flavor numbers windows from the BARs and reads the
// PCI capability list and link attributes.
#pragma once

#include <stdint.h>

#include "qv/pal/kernel/busAccessorK.h"
#include "qv/pal/palBus.h"
#include "qv/pal/palBusManager.h"
#include "qv/pal/palDevice.h"

class tInterruptGroup;
class iDMAChannel;

// Mapping modes: 0 physical view, 1 (and 2) kernel, 3 (and 4) process.
enum : uint32_t {
  kBusMapPhysical = 0,
  kBusMapKernel = 1,
  kBusMapKernel2 = 2,
  kBusMapProcess = 3,
  kBusMapProcess2 = 4,
};
inline bool busIsProcessMode(uint32_t mode) { return mode == kBusMapProcess || mode == kBusMapProcess2; }

// Window kinds (low byte of a window's flags) and flag bits.
enum : uint32_t {
  kBusWindowKindNone = 0,
  kBusWindowKindConfiguration = 1,
  kBusWindowKindIO = 2,
  kBusWindowKindMemory = 3,
  kBusWindowKindMask = 0xFF,
  kBusWindowFlagNumbered = 0x300,
  kBusWindowFlagNoMap = 0x400,
  kBusWindowFlagOptional = 0x800,
  kBusWindowFlagBacked = 0x1000,
};

// Soup key of window mappings.
constexpr uint32_t kBusMappingKey = 16;

// Numbers a device's windows: n flag words, n range indexes, then the
// configuration, I/O and memory lists (a count, then that many absolute
// window indexes). One bus-heap allocation; unset entries hold n.
struct QV_EXPORT tBusWindowDescriptor {
  uint32_t windowCount;

  // null and -50352 when memory is short.
  static tBusWindowDescriptor *create(uint32_t windows, uint32_t configuration, uint32_t io, uint32_t memory,
                                      int32_t *status);
  tBusWindowDescriptor *copy(int32_t *status) const;
  static void destroy(tBusWindowDescriptor *&descriptor);

  uint32_t *flags() { return words(); }
  uint32_t *rangeIndex() { return words() + windowCount; }
  // The list of a window type (2 configuration, 3 memory, 4 I/O); its
  // count word is list[-1]. Null for another type.
  uint32_t *list(tBusWindowType type);
  uint32_t listCount(tBusWindowType type);
  size_t byteSize() const;

 private:
  uint32_t *words() { return &windowCount + 1; }
  const uint32_t *words() const { return &windowCount + 1; }
};

// A window mapped in one mode: one physical segment.
struct tBusWindowIngredient {
  uint32_t flags;
  uint32_t segmentCount;
  uint32_t processReferences;  // process mappings handed out by mapWindow
  uint64_t mappedAddress;
  uint64_t mappedLength;
  struct {
    uint64_t physical;
    uint64_t length;
  } segment;
};

// What mapWindow hands out.
struct tBusWindowMapping {
  uint64_t address;
  uint64_t length;
  uint32_t mode;
  uint32_t window;
  uint64_t offset;
};

// 'vorn' record of get.
struct tBusVornLocation {
  uint32_t reserved;
  uint32_t window;
  uint64_t offset;
  uint64_t size;
};

class QV_EXPORT tBusFlavor : public tBusUnregisteredBaseClass {
 public:
  tBusFlavor(iBus *bus, iDevice *device);
  ~tBusFlavor() override;

  virtual void deactivateBusInterface(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory);
  virtual void getDefaultSpace(tBusWindowType &type, unsigned int &number);
  virtual int32_t activateBusInterface(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory);
  virtual int32_t flush();
  virtual int32_t get(unsigned int key, unsigned int size, void *record);
  virtual int32_t getFirmwareData(unsigned int offset, unsigned char *data, unsigned int &length);
  virtual int32_t set(unsigned int key, unsigned int size, void *record);
  virtual bool isDMAChannelShared(unsigned int channel);
  virtual iBusAccessor *createDeviceAccessor(iBus *bus, tBusWindowType type);
  virtual tInterruptGroup *createInterruptGroup(unsigned int line);
  virtual iDMAChannel *createDMAChannel(unsigned int requestLine, unsigned int channel);
  virtual iDMAChannel *createDMAChannel(iDMAChannel *first, iDMAChannel *second);
  virtual int32_t getBusParameters(unsigned int &value, unsigned int a, unsigned int b);
  virtual int32_t setBusParameters(unsigned int value, unsigned int a, unsigned int b);
  virtual unsigned int _getWindowCount(tBusWindowType type);
  virtual int32_t _populateWindowDescriptor(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory);

  // What the VORN channels read of their board's firmware; a flavor without
  // it (the simulated one) answers null and zeros. The PCI flavor fills them
  // at activation.
  // Request line r's ELC table (host order) and its length in words.
  virtual const uint32_t *getELCTable(uint32_t requestLine, uint32_t *words = nullptr);
  // Word w of request line r's record: 0 the flag word, 1-9 the values.
  virtual uint32_t getRequestLineWord(uint32_t requestLine, uint32_t word);
  // Word w (0-5) of channel k's entry in the channel table.
  virtual uint32_t getChannelTableWord(uint32_t channel, uint32_t word);

  // A memory window mapped into the kernel (toProcess 0 or kernelOnly 1)
  // or the calling process; offset 0 and length 0 map the whole window.
  tBusWindowMapping *mapWindow(unsigned int checkMappable, unsigned int toProcess, unsigned int kernelOnly,
                               tBusWindowType type, unsigned int number, uint64_t offset, uint64_t length,
                               int32_t *status);
  // Releases a mapping of mapWindow (one not handed out here is left
  // alone) and sets the caller's pointer to null.
  void unmapWindow(tBusWindowMapping *&mapping, int32_t *status);
  void unmapWindow(unsigned long *&mapping, int32_t *status);
  tBusMemoryReference *mapMemory(unsigned int toProcess, unsigned int kernelOnly,
                                 const tSSVector<tDevAddress> &addresses, int32_t *status);
  void unmapMemory(tBusMemoryReference *&reference, int32_t *status);
  // count: the capacity of out's segment array on entry, the segments
  // needed on return (out may be null).
  void translateAddress(const tBusMemoryReference *reference, uint64_t offset, uint64_t length, unsigned int &count,
                        tBusMemoryTranslation *out, int32_t *status);
  void copyMemory(iBusAccessor *sourceAccessor, const tBusMemoryReference *source, uint64_t sourceOffset,
                  iBusAccessor *destinationAccessor, const tBusMemoryReference *destination, uint64_t destinationOffset,
                  const unsigned int *sizes, unsigned int repeat, int32_t *status);

  uint32_t get(tBusAttribute32Bit key, unsigned int index, int32_t *status);
  uint64_t get(tBusAttribute64Bit key, tBusWindowType type, unsigned int number, int32_t *status);
  // The window's type: 2 configuration, 4 I/O, 3 memory.
  tBusWindowType get(tBusWindowType type, unsigned int number, int32_t *status);
  uint32_t get(tBusAttributeEnumerated key, unsigned int index, int32_t *status);

  // Resets the channel (control 4) and deletes it; null does nothing.
  void destroyDMAChannel(iDMAChannel *channel);

  tBusWindowDescriptor *_getWindowDescriptor() { return windowDescriptor; }
  iDevice *_getDeviceObject() { return device; }
  iBus *_getBusObject() { return bus; }
  uint32_t _getDeviceHandle();
  int32_t _addIngredient(uint32_t key, uint32_t subKey, void *item);
  void *_locateIngredient(uint32_t key, uint32_t subKey);
  void *_removeIngredient(uint32_t key, uint32_t subKey);

  // Window (type, number) to its absolute index + 1; 0 on failure.
  uint32_t _lookupWindow(tBusWindowType type, unsigned int number, int32_t *status);
  // Soup key and sub-key of a window's ingredient in a mode.
  uint32_t _ingredientKey(uint32_t mode);
  static uint32_t _ingredientSubKey(uint32_t index, uint32_t mode);
  // Maps (releases) one window in one mode.
  int32_t _mapWindowInMode(uint32_t index, uint32_t mode);
  void _releaseWindowInMode(uint32_t index, uint32_t mode);

  iBusManager *busManager;
  iBus *bus;
  iDevice *device;
  tBusWindowDescriptor *windowDescriptor = nullptr;
  tSoup *ingredients;
  // Set when the bus object is demoted (its device removed): windows mapped
  // into processes are left to them. The removal already turned their pages
  // into all ones; they stay readable until the process unmaps them itself
  // (at its end), whichever thread the demotion completes on.
  bool keepProcessWindows = false;

 protected:
  tBusManager *manager() const;
  bool isSimulatedDevice();
  int32_t backSimulatedLists();
  void releaseSimulatedLists();
};

class QV_EXPORT tBusFlavorSimulated : public tBusFlavor {
 public:
  using tBusFlavor::tBusFlavor;
  void getDefaultSpace(tBusWindowType &type, unsigned int &number) override;
  iBusAccessor *createDeviceAccessor(iBus *bus, tBusWindowType type) override;
  tInterruptGroup *createInterruptGroup(unsigned int line) override;
  iDMAChannel *createDMAChannel(unsigned int requestLine, unsigned int channel) override;
  iDMAChannel *createDMAChannel(iDMAChannel *first, iDMAChannel *second) override;
  unsigned int _getWindowCount(tBusWindowType type) override;
  int32_t _populateWindowDescriptor(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory) override;
};

// The PCI flavor: windows from the configuration space's BARs, the PCI
// capability list (subsystem ids, PCI Express link attributes). The
// platform flavor adds accessors, interrupt groups and flush.
class QV_EXPORT tBusFlavorPCI : public tBusFlavor {
 public:
  static constexpr uint32_t kMaxRequestLines = 8;
  static constexpr uint32_t kMaxChannels = 8;
  // Words 1-4: status offset, status width, clear offset, clear width;
  // 5-8: the sample and error masks and the two clear values; 9: the
  // line's ELC table offset in the firmware data (0xFFFF none).
  struct tRequestLineRecord {
    uint32_t flags;  // bit 30: the line has an ELC table
    uint32_t values[9];
  };
  // A channel's DAR record: status offset, status width, clear offset,
  // clear width, status mask, clear value.
  struct tChannelRecord {
    uint32_t words[6];
  };
  // Chip kinds of the identification register: 1 the full VORN, 2-5 mini.
  enum : uint32_t { kVORNChipNone = 0, kVORNChipFull = 1 };
  struct tFirmwareCapabilities {
    uint32_t loaded = 0;
    uint32_t listOffset = 0;
    uint32_t typeOnePosition = 0;
    uint32_t configurationTail = 4096;
    uint32_t firmwareDataSize = 4096;
    uint64_t serialNumber = 0;
    uint8_t geographicAddress = 0;
  };

  tBusFlavorPCI(iBus *bus, iDevice *device);
  ~tBusFlavorPCI() override;

  void deactivateBusInterface(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory) override;
  void getDefaultSpace(tBusWindowType &type, unsigned int &number) override;
  int32_t activateBusInterface(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory) override;
  unsigned int _getWindowCount(tBusWindowType type) override;
  int32_t _populateWindowDescriptor(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory) override;

  // The PCI rule for the default space of a flavor's numbering: the
  // device's preferred window, else the first memory window, else the
  // first I/O window, else the configuration window.
  static void defaultSpace(tBusFlavor *flavor, tBusWindowType &type, unsigned int &number);
  // The firmware data size (the board's firmware is read with the DMA
  // controller's start-up; until then the default).
  uint32_t getRomSize(int32_t *status);
  // Reads the firmware capability list once per flavor (window 3 re-pointed
  // at the firmware image); later calls return at once.
  void getFirmwareCapabilities(int32_t &status);
  // The VORN configuration tail (reads the capabilities first).
  uint32_t getVORNConfigurationTail(int32_t *status);
  // Bit 31 of length writes; reads otherwise.
  int32_t getFirmwareData(unsigned int offset, unsigned char *data, unsigned int &length) override;
  // A tVORNChannel (chip kind 1) or tMiniVORNChannel (kinds 2-5); null
  // without a VORN chip or when construction fails.
  iDMAChannel *createDMAChannel(unsigned int requestLine, unsigned int channel) override;
  using tBusFlavor::createDMAChannel;
  // The chip kind from the identification register (0 unknown).
  uint32_t getVORNChipKind(int32_t *status);

  const uint32_t *getELCTable(uint32_t requestLine, uint32_t *words = nullptr) override;
  uint32_t getRequestLineWord(uint32_t requestLine, uint32_t word) override;
  uint32_t getChannelTableWord(uint32_t channel, uint32_t word) override;

  // VORN start-up steps of activation (conventional PCI): the window setup
  // (class flag A, retry), the channel and request-line discovery (class
  // flag B), and the PCI Express product 0xC4C4's capability list.
  int32_t _setupVORNWindows(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory);
  int32_t _discoverDMAChannels();
  int32_t _startExpressFirmware();
  // Activation's VORN steps after the capability list; result is the
  // activation's status so far.
  int32_t _startVORN(iDeviceAccessor *config, iDeviceAccessor *io, iDeviceAccessor *memory, int32_t result);
  // Reads the PCI capability list through the configuration accessor:
  // subsystem ids and PCI Express link attributes into the device.
  int32_t _readCapabilityList(iDeviceAccessor *config);
  // Link speed and width of the PCI Express capability at entry.
  int32_t _readLinkAttributes(iDeviceAccessor *config, uint32_t entry);

  uint32_t elcFlags = 0;
  tRequestLineRecord requestLines[8] = {};
  uint32_t *elcTables[8] = {};
  uint32_t elcTableWords[8] = {};
  uint32_t darFlag = 0;
  tChannelRecord *channelTable = nullptr;
  tFirmwareCapabilities firmware;
};

// Creators the bus manager files: ' sim' (and simulated variants), ' pci'.
QV_EXPORT tBusFlavor *busNewSimulatedFlavor(iBus *bus, iDevice *device);
