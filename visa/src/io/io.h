// Internal interface of the VISA library's own attribute, status and I/O
// entries (visa/src/io), for the core (visa/src) and formatted I/O (visa/src/fmt).
#pragma once

#include <new>

#include "../core.h"

// Private attributes answered by the library.
enum : ViAttr {
  kAttrNoEventLock = 0x3FFF0009u,      // session, 16-bit, read-write
  kAttrUnloadOnClose = 0x3FFF018Cu,    // resource manager, 16-bit, read-write
  kAttrFrameworkPath = 0x3FFF018Du,    // resource manager, string, read-only
  kAttrAlias = 0x3FFF018Eu,            // session, string, read-only
  kAttrConfigChanged = 0x3FFF018Fu,    // resource manager, 16-bit, read-only
  kAttrFindMode = 0x3FFF0190u,         // resource manager, 16-bit, read-write
  kAttrCarriolsLoaded = 0x3FFF0191u,   // resource manager, 16-bit, read-only
  kAttrEventCount = 0x3FFF019Cu,       // session, 16-bit, read-only
  kAttrEventList = 0x3FFF019Du,        // session, 32-bit array + 0xFFFFFFFF, read-only
  kAttrLibraryMark = 0x3FFF8ABCu,      // resource manager, always 1
  kAttrTracedUserData = 0x3FFF8ACEu,   // resource manager, 16-bit, read-write
};

// Values the library reports for itself.
inline constexpr ViVersion kVisaImplVersion = 0x01400000u;  // 20.0.0
inline constexpr ViVersion kVisaSpecVersion = 0x00500800u;  // 5.8
inline constexpr ViUInt16 kVisaManfId = 0x0FF6;             // the maker's VXI id
inline constexpr const char *kVisaManfName = "Corvane";

// Attribute getters and setters per object type. The session forms take a
// handle (the attribute-expression matcher reads a temporary session with
// qvvisaGetSessAttr); they validate it and count the call as running.
ViStatus qvvisaGetSessAttr(ViObject vi, ViAttr attribute, void *value);
ViStatus qvvisaSetSessAttr(ViObject vi, ViAttr attribute, ViAttrState value);
ViStatus qvvisaGetRMAttr(ViObject vi, ViAttr attribute, void *value);
ViStatus qvvisaSetRMAttr(ViObject vi, ViAttr attribute, ViAttrState value);
ViStatus qvvisaGetFindAttr(ViObject vi, ViAttr attribute, void *value);
// Event contexts: the handle of the record (what the handler loop and
// viWaitOnEvent hand to the application); the getter is the core's hook.
ViStatus qvvisaSetEventAttr(ViObject context, ViAttr attribute, ViAttrState value);

// The library's termination for a job whose asynchronous slot is empty.
ViStatus visaTerminateFake(ViSession vi, ViUInt16 degree, ViJobId jobId);

// Runs an entry's body; an exception never crosses the C boundary: it becomes
// VI_ERROR_ALLOC (out of memory) or VI_ERROR_SYSTEM_ERROR.
template <class Body>
ViStatus qvvisaGuarded(Body &&body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return VI_ERROR_ALLOC;
  } catch (...) {
    return VI_ERROR_SYSTEM_ERROR;
  }
}
