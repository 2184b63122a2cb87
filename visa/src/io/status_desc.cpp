// viStatusDesc: a status code as a line of text, from the session's carriol,
// else from the installed error-message files, else a fixed line.

#include <new>

#include "io.h"
#include "status_text.h"

extern "C" VI_API ViStatus viStatusDesc(ViObject vi, ViStatus status, ViChar desc[]) {
  try {
    // May be the first call of a process: bind the call-trace logger first.
    qvvisaDetermineGlintLinkage();
    QvTrace trace(VISA_OP_viStatusDesc, "viStatusDesc");
    trace.object(vi, kTrObject);
    trace.value("status", status, kTrStatus);
    trace.value("desc", desc, kTrAddr);
    trace.endParams();

    if (!desc) {
      trace.finish(VI_ERROR_USER_BUF);
      return VI_ERROR_USER_BUF;
    }

    ViStatus result = VI_WARN_UNKNOWN_STATUS;
    if (vi <= 0xFFFFu && qvvisaObjectType(vi) == kObjSession) {
      if (ViSessionIO *s = qvvisaValidateIoSession(vi, kValidateUse | kValidateNotClosing)) {
        if (auto slot = QV_SLOT(s, StatusDesc)) result = slot(vi, status, desc);
        qvvisaReleaseIoSession(s);
      }
    }
    if (result == VI_WARN_UNKNOWN_STATUS) {
      if (qvvisa::statustext::LookupInFiles(qvvisa::statustext::kErrorsDir, status, desc)) {
        result = VI_SUCCESS;
      } else {
        qvvisa::statustext::FormatUnknown(status, desc);
      }
    }
    trace.retString("desc", desc);
    trace.finish(result);
    return result;
  } catch (const std::bad_alloc &) {
    return VI_ERROR_ALLOC;
  } catch (...) {
    return VI_ERROR_SYSTEM_ERROR;
  }
}
