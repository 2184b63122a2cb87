// Double of the environment's bundle broker: answers GetQuestraBundle with
// the bundle of the host double it was told about (none at first).
#include "qv/platform/cfhost/hostbundle.h"

QVCF_BUNDLE_IDENTIFIER("com.corvane.questra.broker");

extern "C" {

static qvcfBundleRef gAnswer = nullptr;
static long gAsked = 0;

QV_EXPORT void QuestraBroker_SetAnswer(const char *identifier) {
  gAnswer = identifier ? qvcfBundleGetBundleWithIdentifier(identifier) : nullptr;
}
QV_EXPORT long QuestraBroker_Asked() { return gAsked; }
QV_EXPORT qvcfBundleRef GetQuestraBundle() {
  ++gAsked;
  return gAnswer;
}
}
