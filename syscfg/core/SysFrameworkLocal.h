// The local provider: experts of this computer, fanned out and merged.
#pragma once

#include "ExpertManager.h"

class SysFrameworkLocal {
 public:
  // 0 when an expert's bag carries the framework tags with their types and
  // the tags its kind requires; fills defaults (also when it fails).
  static HRESULT ValidatePropertyTypes(const PluginData* plugin, IztSysPropertyBag* bag);
  // True when the bag has expert entries; raises failures as HRESULTs.
  static bool ValidateDriverPropertyTypes(const PluginData* plugin, IztSysPropertyBag* bag);
  static void ValidateDevicePropertyTypes(IztSysPropertyBag* bag, int device, unsigned busType, unsigned version);
  static HRESULT ValidateIndexedPropertyTypes(IztSysPropertyBag* bag);
  static void ValidateOptionalPropertyTypes(IztSysPropertyBag* bag);
};
