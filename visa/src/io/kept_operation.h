// A lock-protected operation that outlives its entry: a mapped window holds
// the session's operation until viUnmapAddress, an asynchronous move until
// its completion is raised. The operation keeps the session's use with it;
// leaving it (visaExitLockOper, also called when an I/O completion is
// raised) ends both.
#pragma once

#include "io.h"

// Called by the entry instead of qvvisaExitLockOperImpl.
inline void qvvisaKeepOperation(ViSessionIO *, ViUInt16) {}

// Leaves an operation kept by qvvisaKeepOperation.
inline void qvvisaLeaveKeptOperation(ViSessionIO *session) { visaExitLockOper(session->handle, 1); }
