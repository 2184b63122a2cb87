// What an INF file describes: its devices (hardware ID, description,
// manufacturer) and the registry values that its AddReg sections give each
// of them. Only values under the root "hkr" are understood; the registry is
// a private in-memory store.
//
// Status rule as in devInfFile.h. Codes: -50352 memory full, -50020 invalid
// INF structure, +50020 (a warning, stored only on a status of 0) an ignored
// part of the file, -50004 name too long or value missing, -50003 value
// missing or of the wrong type, -50005 buffer too small.
#pragma once

#include <stdint.h>

#include "qv/pal/inf/devInfFile.h"
#include "qv/pal/palBase.h"
#include "qv/pal/palContainers.h"

class tRegistryKey;

class iRegistryKey {
 public:
  virtual ~iRegistryKey() = default;
  virtual void setValue(const char *name, const void *data, uint32_t size, int32_t *status) = 0;
  virtual void setValue(const char *name, const char *text, int32_t *status) = 0;
  virtual void setValue(const char *name, uint32_t value, int32_t *status) = 0;
  virtual uint32_t getValueSize(const char *name, int32_t *status) const = 0;
  virtual void *getValueAsBinary(const char *name, void *buffer, uint32_t size, uint32_t *outSize,
                                 int32_t *status) const = 0;
  virtual void getValueAsString(const char *name, tSSBasicString<char> *text, int32_t *status) const = 0;
  virtual uint32_t getValueAsU32(const char *name, int32_t *status) const = 0;
  virtual void *getAndAllocate(const char *name, uint32_t *outSize, int32_t *status) const = 0;
  virtual void freeValueData(void *data) const = 0;
};

class tRegistryKey : public iRegistryKey {
 public:
  struct tRegistryValue {
    enum tType : int32_t { kString = 0, kBinary = 1, kU32 = 2 };
    char *name;
    void *data;
    uint32_t size;
    tType type;
  };

  tRegistryKey() = default;
  ~tRegistryKey() override;
  tRegistryKey(const tRegistryKey &) = delete;
  tRegistryKey &operator=(const tRegistryKey &) = delete;

  void setValue(const char *name, const void *data, uint32_t size, int32_t *status) override {
    _setValue(name, data, size, tRegistryValue::kBinary, status);
  }
  void setValue(const char *name, const char *text, int32_t *status) override {
    _setValue(name, text, palStrLen(text) + 1, tRegistryValue::kString, status);
  }
  void setValue(const char *name, uint32_t value, int32_t *status) override {
    _setValue(name, &value, 4, tRegistryValue::kU32, status);
  }
  uint32_t getValueSize(const char *name, int32_t *status) const override;
  void *getValueAsBinary(const char *name, void *buffer, uint32_t size, uint32_t *outSize,
                         int32_t *status) const override {
    return _getValueAsBinary(name, buffer, size, tRegistryValue::kBinary, outSize, status);
  }
  void getValueAsString(const char *name, tSSBasicString<char> *text, int32_t *status) const override;
  uint32_t getValueAsU32(const char *name, int32_t *status) const override;
  void *getAndAllocate(const char *name, uint32_t *outSize, int32_t *status) const override;
  void freeValueData(void *data) const override;

  virtual void _setValue(const char *name, const void *data, uint32_t size, tRegistryValue::tType type,
                         int32_t *status);
  virtual void *_getValueAsBinary(const char *name, void *buffer, uint32_t size, tRegistryValue::tType type,
                                  uint32_t *outSize, int32_t *status) const;
  // The values in order of setting.
  uint32_t valueCount() const;
  const tRegistryValue *value(uint32_t i) const;
  void debugDump(int32_t) const {}

 protected:
  const tRegistryValue *_find(const char *name) const;

 private:
  struct tIndex;
  tSSBasicString<char> keyName_;  // always empty
  // Values in order of setting; a replaced value leaves a null behind until
  // the next compaction, so that setting a name again costs no shift.
  tSSVector<tRegistryValue *> values_;
  uint32_t live_ = 0;
  tIndex *index_ = nullptr;
};

// A key that also searches other keys (not owned), in order of adding.
class tRegistryKeyCollection : public tRegistryKey {
 public:
  void addRegistryKeyToCollection(tRegistryKey *key, int32_t *status);
  uint32_t getValueSize(const char *name, int32_t *status) const override;
  void *_getValueAsBinary(const char *name, void *buffer, uint32_t size, tRegistryValue::tType type, uint32_t *outSize,
                          int32_t *status) const override;

 private:
  tSSVector<tRegistryKey *> members_;
};

class iDevInfDevice {
 public:
  virtual ~iDevInfDevice() = default;
  virtual iRegistryKey *openRegistryKey(int32_t *status) const = 0;
  virtual void closeRegistryKey(const iRegistryKey *key) const = 0;
  virtual const char *getDeviceID(int32_t *status) const = 0;
  virtual const char *getDeviceName(int32_t *status) const = 0;
  virtual const char *getManufacturer(int32_t *status) const = 0;
};

class tDevInfDevice : public iDevInfDevice {
 public:
  // Null and -50352 when it cannot be allocated.
  static tDevInfDevice *create(const char *id, const char *name, const char *manufacturer, int32_t *status);
  static void destroy(tDevInfDevice *device);

  iRegistryKey *openRegistryKey(int32_t *status) const override;
  void closeRegistryKey(const iRegistryKey *) const override {}
  const char *getDeviceID(int32_t *) const override { return id_; }
  const char *getDeviceName(int32_t *) const override { return name_; }
  const char *getManufacturer(int32_t *) const override { return manufacturer_; }
  tRegistryKeyCollection &registryKey() { return key_; }
  void debugDump(int32_t) const {}

 private:
  tDevInfDevice() = default;
  char *id_ = nullptr;
  char *name_ = nullptr;
  char *manufacturer_ = nullptr;
  mutable tRegistryKeyCollection key_;
};

class tDevInfInfo {
 public:
  static constexpr uint32_t kNameSize = 64;

  struct tAddRegSection {
    const char *name;
    tRegistryKey key;
    static tAddRegSection *create(tDevInfFile *file, const char *name, int32_t *status);
    static void destroy(tAddRegSection *section);
    void _parseInfSectionAddReg(tDevInfFile *file, const char *name, int32_t *status);
  };

  // Builds the device list of a parsed (and substituted) file; the result
  // keeps copies of every text and does not refer to the file. The kernel's
  // database passes sectionWarnings: an ignored AddReg line (another root, a
  // subkey, an unknown type) then also warns (+50020) in the caller's
  // status; for the tools such a line stays the AddReg section's own matter.
  tDevInfInfo(const char *name, tDevInfFile *file, int32_t *status, bool sectionWarnings = false);
  ~tDevInfInfo();
  tDevInfInfo(const tDevInfInfo &) = delete;
  tDevInfInfo &operator=(const tDevInfInfo &) = delete;

  const char *name() const { return name_; }
  uint32_t deviceCount() const { return devices_.size(); }
  tDevInfDevice *device(uint32_t i) const { return i < devices_.size() ? devices_[i] : nullptr; }
  // Length of the longest agreement between id and a device's ID (the
  // shorter of the two, compared case-insensitively); the device in found.
  uint32_t findBestDeviceMatch(const char *id, tDevInfDevice **found, int32_t *status) const;
  uint64_t getPrivateData(const void *key) const;
  void setPrivateData(uint64_t value, const void *key, int32_t *status);
  void debugDump(int32_t) const {}

  tAddRegSection *_getAddRegSection(tDevInfFile *file, const char *name, int32_t *status);
  tDevInfDevice *_constructDevice(tDevInfFile *file, const char *installSection, const char *hardwareId,
                                  const char *description, const char *manufacturer, int32_t *status);

 private:
  struct tPrivate {
    uint64_t value;
    const void *key;
  };
  struct tIndex;
  char name_[kNameSize] = {};
  tSSVector<tDevInfDevice *> devices_;
  tSSVector<tPrivate> private_;
  tSSVector<tAddRegSection *> addReg_;
  tIndex *index_ = nullptr;
  bool sectionWarnings_ = false;
};
