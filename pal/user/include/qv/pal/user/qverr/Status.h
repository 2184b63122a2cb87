// qverr::Status: a status code under the first-error rule plus optional JSON
// details (where it was raised, which constant, and what the raiser adds).
// The details live in a jsonz writer buffer whose growth goes through the
// record's callback (the default uses malloc and free).
//
// First-error rule: the code changes only from 0 to non-zero, or from a
// warning (> 0) to an error (< 0). When it changes, earlier details are
// dropped (the text becomes "{}").
#pragma once

#include <stdint.h>

namespace qverr {
struct Status;
}

extern "C" {

// Buffer policy: size 0 releases the text; a larger size makes room for at
// least that many bytes. Answers false when it cannot.
typedef bool (*qverr_JsonCallback)(qverr::Status *status, uint32_t newSize);

// One static constant per raising site.
struct qverr_Location {
  const char *file;
  int32_t line;
  const char *component;      // or null
  const char *errorConstant;  // symbolic name of the code, or the code in decimal
};

bool qverr_defaultReallocJson(qverr::Status *status, uint32_t newSize);
bool qverr_Status_setCode(qverr::Status *status, int32_t code);
bool qverr_Status_setCodeWithLocation(qverr::Status *status, int32_t code, const qverr_Location *location,
                                      bool *detailsWritten);
bool qverr_Status_setCodeWithLocationAndConstant(qverr::Status *status, int32_t code,
                                                 const qverr_Location *location, bool *detailsWritten);
char *qverr_Status_addLocation(qverr::Status *status, char *position, const qverr_Location *location);
bool qverr_Status_copy(qverr::Status *destination, const qverr::Status *source);
bool qverr_Status_assign(qverr::Status *destination, const qverr::Status *source, bool *detailsWritten);
bool qverr_Status_assignMove(qverr::Status *destination, qverr::Status *source, bool *detailsWritten);
char *qverr_Status_jsonSet(qverr::Status *status, const char *json);
char *qverr_Status_jsonReserve(qverr::Status *status, uint32_t bytes);
char *qverr_Status_jsonGrow(qverr::Status *status, char *position);
}

namespace qverr {

struct Status {
  int32_t code = 0;
  uint32_t jsonCapacity = 0;
  qverr_JsonCallback jsonCallback = qverr_defaultReallocJson;
  char *json = nullptr;

  Status() = default;
  ~Status() {
    if (json && jsonCallback) jsonCallback(this, 0);
  }
  Status(const Status &) = delete;
  Status &operator=(const Status &) = delete;

  bool isError() const { return code < 0; }
  // The grow callback for a jsonz::GrowSpec whose user pointer is the status.
  static char *jsonz_growFunc(char *position, void *status);
};

}  // namespace qverr

// Codes of the platform-abstraction helpers.
enum : int32_t {
  qvapalerr_memoryFull = -52000,
  qvapalerr_resourceNotFound = -52006,
  qvapalerr_osFault = -52008,
  qvapalerr_objectNameCollision = -52013,
};

// A static location record for this line: QVERR_LOCATION(loc, "paluser", "qvapalerr_osFault").
#define QVERR_LOCATION(name, component, constant) \
  static const qverr_Location name = {__FILE__, __LINE__, component, constant}
