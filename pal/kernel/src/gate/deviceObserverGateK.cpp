// Gate methods 6.6-6.11: completions of device-event notifications and the
// observers user processes add to and remove from the kernel device tree.
#include <string.h>

#include <optional>
#include <vector>

#include "deviceGateK.h"
#include "bus/busCommonPrivK.h"
#include "qv/pal/kernel/deviceK.h"

namespace {


using StatusArg = tGateStatusArg;

uint32_t recordSize(uint32_t kind) {
  if (kind == 1 || kind == 2 || (kind >= 32 && kind <= 39)) return 32;
  if (kind >= 40 && kind <= 44) return 48;
  return 0;
}

const tDevObserverSpecification *readSpec(tGateReader &r, tDevObserverSpecification &holder, bool mark, int32_t *gs);

tDeviceTree *tree(int32_t *gs) {
  auto *t = kernelTree();
  if (!t) palSetError(gs, kPalErrMissing);
  return t;
}

// A list of specifications: u32 count, then each in its gate form. The
// copies live in holders; specs points at them.
bool readList(tGateReader &r, std::vector<tDevObserverSpecification> &holders,
              tSSVector<tDevObserverSpecification *> &specs, int32_t *gs) {
  uint32_t count;
  if (!r.u32(count, gs)) return false;
  if (count > r.remaining() / 8) {  // each takes at least its kind and count
    palSetError(gs, kPalErrInvalidArgument);
    return false;
  }
  try {
    holders.resize(count);
  } catch (...) {
    palSetError(gs, kPalErrMemoryFull);
    return false;
  }
  // All are checked before any is marked, so a refused list leaves the
  // request as it came.
  tGateReader check = r;
  for (uint32_t i = 0; i < count; ++i)
    if (!readSpec(check, holders[i], false, gs)) return false;
  for (uint32_t i = 0; i < count; ++i) readSpec(r, holders[i], true, gs);
  for (uint32_t i = 0; i < count; ++i)
    if (!specs.append(&holders[i])) {
      palSetError(gs, kPalErrMemoryFull);
      return false;
    }
  return true;
}

const tDevObserverSpecification *readSpec(tGateReader &r, tDevObserverSpecification &holder, bool mark, int32_t *gs) {
  if (*gs < 0) return nullptr;
  uint32_t kind, count;
  void *records;
  if (!r.u32(kind, gs)) return nullptr;
  uint32_t size = recordSize(kind);
  if (!size) {
    palSetError(gs, kPalErrInvalidArgument);
    return nullptr;
  }
  // The records must lie inside the request: count x size of what remains.
  if (!r.array(count, records, size, gs)) return nullptr;
  uint32_t inner;
  if (count) memcpy(&inner, records, 4);
  if (count == 0 || inner != kind) {
    palSetError(gs, kPalErrInvalidArgument);
    return nullptr;
  }
  auto *bytes = static_cast<uint8_t *>(records);
  if (mark) {
    uint32_t fromKernel = 0;
    auto *m = kernelBusManager();
    uint64_t process = m ? m->getProcessNumber() : 0;
    memcpy(bytes + 4, &fromKernel, 4);
    memcpy(bytes + 8, &process, 8);
  }
  memset(&holder, 0, sizeof holder);
  memcpy(&holder, bytes, size);
  return &holder;
}

}  // namespace

const tDevObserverSpecification *_unMarshalltDevObserverSpecificationPointerNoNeedToDelete(
    tGateReader &r, tDevObserverSpecification &holder, int32_t *gs) {
  return readSpec(r, holder, true, gs);
}

// 6.6: u32 device handle (0xFFFFFFFF: every one), u32 count, status.
void stubNotifyTreeOfObserversCompletion(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  uint32_t handle, count;
  StatusArg st;
  if (!r.u32(handle, gs) || !r.u32(count, gs) || !st.read(r, gs)) return;
  tDeviceTree *t = tree(gs);
  if (*gs < 0) return;
  t->notifyTreeOfObserversCompletion(handle, count, st.element);
  if (*gs < 0) return;
  st.write(w, gs);
}

namespace {

// A specification and a status; operation answers the u32 result the
// reply carries before the status, if any.
template <class Operation>
void stubSpecification(tGateReader &r, tGateWriter &w, int32_t *gs, Operation operation) {
  if (*gs < 0) return;
  tDevObserverSpecification holder;
  StatusArg st;
  const tDevObserverSpecification *spec = _unMarshalltDevObserverSpecificationPointerNoNeedToDelete(r, holder, gs);
  if (!spec || !st.read(r, gs)) return;
  tDeviceTree *t = tree(gs);
  if (*gs < 0) return;
  std::optional<uint32_t> result = operation(t, *spec, st.element);
  if (*gs < 0) return;
  if (result) w.u32(*result, gs);
  st.write(w, gs);
}

template <void (tDeviceTree::*Operation)(const tDevObserverSpecification &, int32_t *)>
void stubOne(tGateReader &r, tGateWriter &w, int32_t *gs) {
  stubSpecification(r, w, gs, [](tDeviceTree *t, const tDevObserverSpecification &spec, int32_t *status) {
    (t->*Operation)(spec, status);
    return std::optional<uint32_t>();
  });
}

template <void (tDeviceTree::*Operation)(const tSSVector<tDevObserverSpecification *> &, int32_t *)>
void stubList(tGateReader &r, tGateWriter &w, int32_t *gs) {
  if (*gs < 0) return;
  std::vector<tDevObserverSpecification> holders;
  tSSVector<tDevObserverSpecification *> specs;
  StatusArg st;
  if (!readList(r, holders, specs, gs) || !st.read(r, gs)) return;
  tDeviceTree *t = tree(gs);
  if (*gs < 0) return;
  (t->*Operation)(specs, st.element);
  if (*gs < 0) return;
  st.write(w, gs);
}

}  // namespace

// 6.7: a specification, status.
void stubAddObserverToKernel(tGateReader &r, tGateWriter &w, int32_t *gs) {
  stubOne<&tDeviceTree::_addObserverToKernel>(r, w, gs);
}

// 6.8: a list of specifications, status.
void stubAddObserversToKernel(tGateReader &r, tGateWriter &w, int32_t *gs) {
  stubList<&tDeviceTree::_addObserversToKernel>(r, w, gs);
}

// 6.9: a specification, status; u32 1 when it is filed, else 0.
void stubSpecificationExistsInKernel(tGateReader &r, tGateWriter &w, int32_t *gs) {
  stubSpecification(r, w, gs, [](tDeviceTree *t, const tDevObserverSpecification &spec, int32_t *status) {
    return std::optional<uint32_t>(t->specificationExistsInKernel(spec, status));
  });
}

// 6.10: a specification, status.
void stubRemoveObserverFromKernel(tGateReader &r, tGateWriter &w, int32_t *gs) {
  stubOne<&tDeviceTree::_removeObserverFromKernel>(r, w, gs);
}

// 6.11: a list of specifications, status.
void stubRemoveObserversFromKernel(tGateReader &r, tGateWriter &w, int32_t *gs) {
  stubList<&tDeviceTree::_removeObserversFromKernel>(r, w, gs);
}
