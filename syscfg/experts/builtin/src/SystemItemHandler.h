// The "system" item: the local machine's identity and operating-system
// facts. Read-only: validation and persistence are the base's no-ops.
#pragma once

#include "qv/syscfg/PropertyBag.h"
#include "qv/syscfg/experts/builtin/ItemManager.h"

class SystemItemHandler : public ItemHandler {
 public:
  SystemItemHandler(const qv::dsc::WideString& name, const qv::dsc::WideString& alias, ItemManagerBase* manager);

  HRESULT GetItemProperties(IztSysPropertyBag2* bag) override;
  HRESULT RefreshProperties(unsigned count, const unsigned* tags, IztSysPropertyBag2* bag) override;

  // Alias (host name to its first "."), full host name, empty comment.
  static HRESULT PopulateProperties(IztSysPropertyBag2* bag);
  static HRESULT PopulateStaticProperties(IztSysPropertyBag2* bag);
  // Reads the operating-system facts once per process.
  static HRESULT ReadOsProperties();
  static qv::dsc::WideString GetSerialNumber();

  // The system-version file's reader: ProductName and ProductVersion of a
  // property list; E_FAIL for malformed XML or any entity declaration.
  static HRESULT ReadSystemVersionFile(const char* path, qv::dsc::WideString& productName,
                                       qv::dsc::WideString& productVersion);

  // Tests only: forget the cached facts and read the version file from path.
  static void ResetForTesting(const char* systemVersionPath);
  static int OsReadCountForTesting();
};

// Tags of this expert and the framework tags the system item writes.
enum : unsigned {
  qvsyscfgTag_FullHostName = 0xd114000,
  qvsyscfgTag_MemoryPhysTotalKB = 0xd150000,
};

// Delayed tags of the system item, in stored order.
extern const unsigned kDelayedSystemTags[13];
