// What the kernel device tree's sources share: the log line of the tree,
// the events namespace, the tree itself and the lock and walk helpers.
#pragma once

#include <functional>

#include "qv/pal/kernel/deviceK.h"

#include "busCommonPrivK.h"

#define TREE_LOG(line, ...) \
  _palLogEvent("palkern", "./source/bus/deviceK:" #line " - ", kPalLogWarning, "", __VA_ARGS__)

namespace ev = nQVPAL170::nDeviceEvents;

namespace {

constexpr uint32_t kAll = 0xFFFFFFFF;

// Holds a sync object for a scope (a null one is not taken).
struct Acquired {
  iSync *s;
  explicit Acquired(iSync *sync) : s(sync) {
    int32_t st = 0;
    if (s) s->acquire(iSync::kTimeoutInfinite, &st);
  }
  ~Acquired() {
    int32_t st = 0;
    if (s) s->release(&st);
  }
};

// Post-order over a subtree: among siblings the oldest (last) first.
inline void postOrder(tDevTreeNode *n, const std::function<void(tDevTreeNode *)> &f) {
  tDevTreeNode *last = n->firstChild;
  while (last && last->nextSibling) last = last->nextSibling;
  for (tDevTreeNode *c = last; c; c = c->prevSibling) postOrder(c, f);
  f(n);
}

}  // namespace
