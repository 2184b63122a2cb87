// Calls of the outside call-trace logger.  libVISA binds them weakly: when
// the logger is not linked every address is null and nothing is traced.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#ifdef QV_GLINT_DEFINE
// With QV_GLINT_DEFINE set, these are exported definitions for the unit that provides the logger
// itself.
#define QV_GLINT_DECL QV_EXPORT
#else
// Otherwise each entry is a weak reference, which resolves to a null address when no definition is
// linked, so every call must test the address first.
#define QV_GLINT_DECL __attribute__((weak))
#endif

QV_GLINT_DECL int *QvGlintModeLocation(void);
QV_GLINT_DECL void *QvGlintGetCookie(int kind, int traceId, int flags, const char *name);
// The generic setters take an element size and a byte length separately; the attribute trace
// passes the same width for both.
QV_GLINT_DECL void QvGlintSetParamElementSize_generic(void *cookie, int index, const void *value,
                                                      unsigned elemSize, unsigned byteLen, const char *name,
                                                      int typeCode);
QV_GLINT_DECL void QvGlintEndParams(void *cookie, int count);
QV_GLINT_DECL void QvGlintSetReturnElementSize_generic(void *cookie, int index, const void *value,
                                                       unsigned elemSize, unsigned byteLen, const char *name,
                                                       int typeCode);
QV_GLINT_DECL void QvGlintSetFuncReturnElementSize_generic(void *cookie, int index, const void *value,
                                                           unsigned elemSize, unsigned byteLen, const char *name,
                                                           int typeCode, int success);
// Unlike the other calls, this one takes the address of the cookie rather than the cookie itself.
QV_GLINT_DECL void QvGlintEndReturns(void **cookie, int count);
QV_GLINT_DECL void QvGlintSetFuncSuccess(void *cookie, int done);
QV_GLINT_DECL void QvGlintGetVersion(int *major, int *minor);
QV_GLINT_DECL void QvGlintDebugMessage(int kind, int level, const char *format, ...);
QV_GLINT_DECL void QvGlintProcessLogEnable(int enable);

#ifdef __cplusplus
}
#endif
