/*
 * Stand-in for the CoreFoundation calls a plug-in makes to find its host
 * application's bundles and to tell the user something: bundle identifiers
 * (CFBundleGetBundleWithIdentifier, CFBundleGetAllBundles,
 * CFBundleGetIdentifier), CFShow of a bundle and
 * CFUserNotificationDisplayAlert.
 *
 * On Linux the loaded bundles are the shared objects of the process, in
 * load order (dl_iterate_phdr). There is no Info.plist: an object declares
 * its identifier with an exported function returning it,
 *     QVCF_BUNDLE_IDENTIFIER("com.example.app")
 * (extern "C" const char *qvcfBundleIdentifier(void)), and objects without
 * one have no identifier. Bundles handed out here are
 * owned by the stand-in (the CoreFoundation "Get" rule) and live as long as
 * the process.
 *
 * Linux has no modal notification service: an alert is written to the
 * standard error stream, and a host application that shows alerts itself
 * exports
 *     extern "C" void qvcfUserNotificationSink(unsigned level,
 *                                              const char *header,
 *                                              const char *message);
 * which receives it as well. What it cannot do: buttons other than the
 * default one, time-outs, icons, localisation.
 */
#ifndef QV_CF_HOSTBUNDLE_H
#define QV_CF_HOSTBUNDLE_H

#include <stddef.h>

#include "qv/platform/cf/bundle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the identifier of the object it is compiled into. */
#define QVCF_BUNDLE_IDENTIFIER(id) \
  extern "C" __attribute__((visibility("default"))) const char *qvcfBundleIdentifier(void) { return id; }

/* The first loaded object declaring that identifier (exact comparison), or null. */
qvcfBundleRef qvcfBundleGetBundleWithIdentifier(const char *identifier);
/* Fills up to capacity bundles of the loaded objects in load order and
 * returns how many there are. */
size_t qvcfBundleGetAllBundles(qvcfBundleRef *bundles, size_t capacity);
/* The identifier the bundle's object declares, or null. */
const char *qvcfBundleGetIdentifier(qvcfBundleRef bundle);
/* CFShow: one line describing the bundle on the standard error stream. */
void qvcfShowBundle(qvcfBundleRef bundle);

enum { qvcfAlertStopLevel = 0, qvcfAlertNoteLevel = 1, qvcfAlertCautionLevel = 2, qvcfAlertPlainLevel = 3 };
/* Shows the alert; returns 0 (the default button). */
int qvcfUserNotificationDisplayAlert(double timeoutSeconds, unsigned level, const char *header,
                                     const char *message);

#ifdef __cplusplus
}
#endif

#endif
