// The library's plain exported entry points.
#include "ExpertManager.h"
#include "qv/dsc/String.h"

// C linkage and default visibility keep these names unmangled and exported even when the library
// hides symbols by default.
#define QV_EXPORT extern "C" __attribute__((visibility("default")))

QV_EXPORT HRESULT qvsysInitDiagnosticsByValue(const wchar_t* logDir, unsigned lowDisk, unsigned severity,
                                              unsigned target) {
  return ExpertManager::InitDiagnosticsByValue(logDir, lowDisk, severity, target);
}

// A null name is treated as empty, and the narrow name is widened; any exception becomes E_FAIL,
// so none crosses the C boundary.
QV_EXPORT HRESULT qvsysGetExpertStatisticsA(const char* name, std::int32_t* loadTime, std::int32_t* initTime) {
  try {
    return ExpertManager::qvsysGetExpertStatistics(WideString(qv::dsc::NarrowString(name ? name : "")), loadTime,
                                                   initTime);
  } catch (...) {
    return E_FAIL;
  }
}
