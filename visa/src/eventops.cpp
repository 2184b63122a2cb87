// The event operations of the API: enabling, disabling and discarding
// events, waiting on the queue, and installing handlers.
#include <stdlib.h>
#include <string.h>


#include "internal.h"

namespace {

constexpr ViUInt16 kCallbacks = VI_HNDLR | VI_SUSPEND_HNDLR;

// A set of event rows (a session has at most 31).
struct Rows {
  int n = 0;
  int r[VISA_MAX_EVENT_TYPES];
  // Rows past VISA_MAX_EVENT_TYPES are silently dropped, so r never overflows.
  void push_back(int row) {
    if (n < VISA_MAX_EVENT_TYPES) r[n++] = row;
  }
  bool empty() const { return n == 0; }
  size_t size() const { return static_cast<size_t>(n); }
  const int *begin() const { return r; }
  const int *end() const { return r + n; }
  int operator[](size_t i) const { return r[i]; }
};

// Rows an operation works on; empty when the type selects nothing.
Rows selectRows(ViSessionIO *s, ViEventType type, ViUInt16 anyOf) {
  Rows rows;
  // For VI_ALL_ENABLED_EVENTS every row whose mechanism shares a bit with anyOf is taken, in row
  // order. For a named type only its own row is taken, whether enabled or not, and nothing if the
  // session lacks that type.
  if (type == VI_ALL_ENABLED_EVENTS) {
    for (int i = 0; i < s->eventCount; ++i)
      if (s->eventMech[i] & anyOf) rows.push_back(i);
  } else if (int row = qvvisaFindEventRow(s, type); row >= 0) {
    rows.push_back(row);
  }
  return rows;
}

// Unlike selectRows this ignores what is enabled, so callers can tell an unsupported type from one
// that is merely disabled.
bool supported(ViSessionIO *s, ViEventType type) {
  return type == VI_ALL_ENABLED_EVENTS || qvvisaFindEventRow(s, type) >= 0;
}

// Frees the raised records of a table; true when any was freed.
bool discardRaised(ViEventTableRec *t) {
  bool any = false;
  // A null table gives false. Index 0 ends the list, and next is read before the delete, because
  // qvvisaDeleteNode unlinks the record and pushes it onto the free list.
  for (ViUInt16 i = t ? t->head : 0; i;) {
    ViUInt16 next = t->records[i].next;
    if (t->records[i].state == VISA_EVENT_RAISED) {
      qvvisaDeleteNode(&t->records[i]);
      any = true;
    }
    i = next;
  }
  // Overflow is cleared even when nothing was raised, so a later wait never reports an overflow of
  // discarded events.
  if (t) t->overflow = 0;
  return any;
}

// Read atomically and without the event lock, so a waiting thread can see a close begun by another
// thread between polls.
bool closingBegun(ViSessionIO *s) { return std::atomic_ref<ViUInt16>(s->closing).load() != 0; }

// Errors of a carriol's wait after which the session delivers no more
// events, so polling on would never end: its session or device is gone, or
// its own machinery failed (a device plug-in's queue whose kernel side died,
// a remote call that failed other than by a lost connection). A time-out, a
// carriol with no wait for the event type (VI_ERROR_NSUP_OPER), a full
// queue, events not enabled, or a lost connection that the next call may
// restore keep the wait going.
bool endsWait(ViStatus st) {
  switch (st) {
    case VI_ERROR_INV_OBJECT:
    case VI_ERROR_SYSTEM_ERROR:
      return true;
    default:
      return false;
  }
}

// Keeps a session validated for one scope, adding kValidateUse to the caller's flags, and releases
// it on every return path. s is null when validation failed. enableEvent clears it when a handler
// closed the session, so the destructor then passes null instead of that record.
class Use {
 public:
  Use(ViSession vi, ViUInt16 flags) : s(qvvisaValidateIoSession(vi, flags | kValidateUse)) {}
  ~Use() { qvvisaReleaseIoSession(s); }
  ViSessionIO *s;
};

// Traces its result (the entry's end) before it runs the handler loops of
// the rows switched from VI_SUSPEND_HNDLR to VI_HNDLR; the exception event
// is the entry's, once the session is released.
ViStatus enableEvent(ViSession vi, ViEventType type, ViUInt16 mech, ViEventFilter context, QvTrace &tr) {
  Use use(vi, kValidateNotClosing);
  ViSessionIO *s = use.s;
  if (!s) return VI_ERROR_INV_OBJECT;
  // Masks of VI_QUEUE (1), VI_HNDLR (2) and VI_SUSPEND_HNDLR (4): values 1 to 5 are taken, so 6
  // and 7, which ask for both handler mechanisms, are refused.
  if (mech < 1 || mech > 5) return VI_ERROR_INV_MECH;
  if (context != VI_NULL) return VI_ERROR_INV_CONTEXT;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  // 0xFFFF matches any bit, so VI_ALL_ENABLED_EVENTS touches only rows that already have some
  // mechanism on.
  Rows rows = selectRows(s, type, 0xFFFF);
  ViStatus result = VI_SUCCESS;
  Rows deliver;
  // An unsupported type, or VI_ALL_ENABLED_EVENTS with no row enabled, fails without changing
  // anything.
  if (rows.empty()) result = VI_ERROR_INV_EVENT;
  // Row 0 takes no mechanism but VI_HNDLR. All rows are checked before any is changed, so this
  // failure leaves every row as it was.
  for (int row : rows)
    if (row == 0 && (mech & ~VI_HNDLR)) result = VI_ERROR_NSUP_MECH;
  // The loop stops at the first error, and rows handled before it keep their new mechanism.
  for (size_t k = 0; k < rows.size() && result >= VI_SUCCESS; ++k) {
    const int row = rows[k];
    const ViUInt16 before = s->eventMech[row];
    const ViUInt16 now = before | mech;
    // Queuing and callbacks on one row are refused unless AllowEnableBothMechanisms is nonzero.
    // With the default 0, adding VI_QUEUE to a row with VI_HNDLR fails here.
    if ((now & VI_QUEUE) && (now & kCallbacks) && qvvisaIniShort("VISA-CONFIG", "AllowEnableBothMechanisms", 0) == 0) {
      result = VI_ERROR_NSUP_MECH;
      break;
    }
    // done marks a row settled by a switch or by already being on. It skips both the carriol call
    // and the final OR of mech.
    bool done = false;
    if (mech & VI_QUEUE) {
      // Queuing already on reports VI_SUCCESS_EVENT_EN. The row is only finished if no handler bit
      // was asked for as well.
      if (before & VI_QUEUE) {
        result = VI_SUCCESS_EVENT_EN;
        done = !(mech & kCallbacks);
      } else if (!s->queueTable[row] && !(s->queueTable[row] = qvvisaCreateQueue(s, row))) {
        result = VI_ERROR_ALLOC;
        break;
      }
    }
    if (!done && (mech & VI_HNDLR)) {
      // Handlers must be installed before VI_HNDLR can be enabled.
      if (s->handlerCount[row] == 0) {
        result = VI_ERROR_HNDLR_NINSTALLED;
        break;
      }
      if (before & VI_HNDLR) {
        result = VI_SUCCESS_EVENT_EN;
        done = true;
      } else if (before & VI_SUSPEND_HNDLR) {
        // Suspended becomes active in place. The row is noted so that records held while suspended
        // are delivered once the lock is released.
        s->eventMech[row] = static_cast<ViUInt16>((before & ~VI_SUSPEND_HNDLR) | VI_HNDLR);
        deliver.push_back(row);
        done = true;
      } else if (!s->handlerTable[row] && !(s->handlerTable[row] = qvvisaCreateQueue(s, row))) {
        result = VI_ERROR_ALLOC;
        break;
      }
    }
    if (!done && (mech & VI_SUSPEND_HNDLR)) {
      if (before & VI_SUSPEND_HNDLR) {
        result = VI_SUCCESS_EVENT_EN;
        done = true;
      } else if (before & VI_HNDLR) {
        // Active becomes suspended without telling the carriol. New records then wait in the
        // handler table until delivered or discarded.
        s->eventMech[row] = static_cast<ViUInt16>((before & ~VI_HNDLR) | VI_SUSPEND_HNDLR);
        done = true;
      } else if (!s->handlerTable[row] && !(s->handlerTable[row] = qvvisaCreateQueue(s, row))) {
        result = VI_ERROR_ALLOC;
        break;
      }
    }
    if (done) continue;
    // The carriol hears only of a row going from fully disabled to enabled. Adding a mechanism to
    // an enabled row just sets bits.
    if (before == 0 && s->vtable && s->vtable->oper[VISA_SLOT_EnableEvent]) {
      ViStatus st = VISA_SLOT_FN(s->vtable, EnableEvent)(vi, s->eventTypes[row], mech, VI_NULL);
      if (st < VI_SUCCESS) {
        result = st;
        break;
      }
      // A carriol warning is kept only while no other success code has been set.
      if (st > VI_SUCCESS && result == VI_SUCCESS) result = st;
    }
    s->eventMech[row] |= mech;
  }
  qvvisaEventUnlock(s);
  // The result is traced before the handler loops run, so this call's trace ends ahead of the
  // callbacks' own traces.
  tr.finish(result);
  for (int row : deliver) {
    // qvvisaInvokeHandlerLoop needs the event lock held on entry. If taking it fails, the
    // remaining rows are not delivered.
    if (qvvisaEventLock(s) != VI_SUCCESS) break;
    ViStatus st = qvvisaInvokeHandlerLoop(s, row);
    // On VI_ERROR_INV_OBJECT the loop returned without the lock, so it is not released here and no
    // further rows are run.
    if (st == VI_ERROR_INV_OBJECT) {
      use.s = nullptr;  // closed by a handler
      break;
    }
    qvvisaEventUnlock(s);
  }
  return result;
}

ViStatus discardEvents(ViSession vi, ViEventType type, ViUInt16 mech) {
  Use use(vi, kValidateNotClosing);
  ViSessionIO *s = use.s;
  if (!s) return VI_ERROR_INV_OBJECT;
  // Accepted: VI_QUEUE, VI_SUSPEND_HNDLR, both together, or VI_ALL_MECH. VI_HNDLR alone is
  // refused.
  if (mech != VI_QUEUE && mech != VI_SUSPEND_HNDLR && mech != (VI_QUEUE | VI_SUSPEND_HNDLR) && mech != VI_ALL_MECH)
    return VI_ERROR_INV_MECH;
  if (!supported(s, type)) return VI_ERROR_INV_EVENT;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  Rows rows = selectRows(s, type, 0xFFFF);
  // A named type that is now disabled still has its row processed, so records left in its tables
  // can be discarded and the tables freed.
  if (type != VI_ALL_ENABLED_EVENTS && rows.empty()) rows.push_back(qvvisaFindEventRow(s, type));
  // Becomes VI_SUCCESS once any raised record is freed. For example, with two rows where only the
  // second queue holds one raised record, the result is VI_SUCCESS.
  ViStatus result = VI_SUCCESS_QUEUE_EMPTY;
  for (int row : rows) {
    if ((mech & VI_SUSPEND_HNDLR) && s->handlerTable[row]) {
      if (discardRaised(s->handlerTable[row])) result = VI_SUCCESS;
      // A handler loop still running on the table keeps it.
      if (!(s->eventMech[row] & kCallbacks) && s->handlerLoop[row].nest == 0) {
        // Freed only when neither callback mechanism remains and no handler loop of the row is
        // active.
        qvvisaFreeQueue(s->handlerTable[row]);
        s->handlerTable[row] = nullptr;
      }
    }
    if ((mech & VI_QUEUE) && s->queueTable[row]) {
      if (discardRaised(s->queueTable[row])) result = VI_SUCCESS;
      // The queue table goes once queuing is off for the row, and an enabled queue keeps its
      // table.
      if (!(s->eventMech[row] & VI_QUEUE)) {
        qvvisaFreeQueue(s->queueTable[row]);
        s->queueTable[row] = nullptr;
      }
    }
    if (s->vtable && s->vtable->oper[VISA_SLOT_DiscardEvents]) {
      ViStatus st = VISA_SLOT_FN(s->vtable, DiscardEvents)(vi, s->eventTypes[row], mech);
      // A carriol error, or its plain VI_SUCCESS, replaces a result that is not already an error.
      // So VI_SUCCESS_QUEUE_EMPTY can become VI_SUCCESS, while positive carriol codes are dropped.
      if (st <= VI_SUCCESS && result >= VI_SUCCESS) result = st;
      // Mirrors visaRaiseEvent: a discarded completion of an outstanding job clears asyncJobId and
      // exits the operation the job began.
      if (s->eventTypes[row] == VI_EVENT_IO_COMPLETION && st == VI_SUCCESS && s->asyncJobId != 0) {
        s->asyncJobId = 0;
        qvvisaExitLockOperImpl(s, 1);  // ends the job's operation and its use
      }
    }
  }
  qvvisaEventUnlock(s);
  return result;
}

// `done`: what a delivered I/O completion reported, read for its trace
// before the record may be gone.
ViStatus waitOnEvent(ViSession vi, ViEventType inType, ViUInt32 timeout, ViPEventType outType, ViPEvent outContext,
                     QvCompletion &done) {
  // Outputs are zeroed first, so every early return leaves them 0.
  if (outType) *outType = 0;
  if (outContext) *outContext = 0;
  Use use(vi, kValidateNotClosing);
  ViSessionIO *s = use.s;
  if (!s) return VI_ERROR_INV_OBJECT;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  // VI_ALL_ENABLED_EVENTS watches only rows with queuing on. A named type with queuing off keeps
  // its row so a table still holding records can be read, and anyTable decides whether there is
  // anything to wait on.
  Rows rows = selectRows(s, inType, inType == VI_ALL_ENABLED_EVENTS ? VI_QUEUE : 0xFFFF);
  if (inType != VI_ALL_ENABLED_EVENTS && rows.empty() && qvvisaFindEventRow(s, inType) >= 0)
    rows.push_back(qvvisaFindEventRow(s, inType));
  bool anyTable = false;
  for (int row : rows) anyTable = anyTable || s->queueTable[row];
  qvvisaEventUnlock(s);
  if (rows.empty()) return VI_ERROR_INV_EVENT;
  if (!anyTable) return VI_ERROR_NENABLED;

  // With a zero timeout, every visaSleepAfterPolls-th consecutive empty poll waits
  // visaSleepAfterPollsTimeoutMsec instead. For example, with the setting 100, the hundredth poll
  // waits. A delivery resets pollCount.
  if (timeout == 0 && visaSleepAfterPolls != 0 && ++s->pollCount % visaSleepAfterPolls == 0)
    timeout = visaSleepAfterPollsTimeoutMsec;

  ViUInt32 start = visaGetTickCount();
  for (;;) {
    // Pass 0 scans the queues and may let the carriol wait. Pass 1 rescans once after a successful
    // carriol wait.
    for (int pass = 0; pass < 2; ++pass) {
      // A close from another thread ends the wait: it stops waiting for this
      // call at some point and frees the session's events.
      if (closingBegun(s)) return VI_ERROR_INV_OBJECT;
      for (int row : rows) {
        if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
        ViEventTableRec *t = s->queueTable[row];
        // The raised counter is checked first, so a table with nothing raised is not walked.
        implViEventPublic *rec = t && t->raised ? qvvisaReadNodeAtStart(t) : nullptr;
        if (!rec) {
          qvvisaEventUnlock(s);
          continue;
        }
        // The record leaves the raised set under the lock. With outContext it stays in the table
        // for the caller's context; without it, it is freed at once.
        rec->state = VISA_EVENT_DELIVERED;
        if (t->raised) t->raised--;
        s->pollCount = 0;
        if (outType) *outType = s->eventTypes[row];
        ViStatus result = VI_SUCCESS;
        // An overflow is reported once, on the next delivered event.
        if (t->overflow) {
          t->overflow = 0;
          result = VI_WARN_QUEUE_OVERFLOW;
        }
        if (rec->eventType == VI_EVENT_IO_COMPLETION && qvvisaTracing()) done = qvvisaReadCompletion(rec->context);
        if (outContext) *outContext = rec->context;
        else qvvisaDeleteNode(rec);
        // An overflow warning takes precedence over VI_SUCCESS_QUEUE_NEMPTY.
        if (result == VI_SUCCESS) {
          for (int r : rows)
            if (s->queueTable[r] && s->queueTable[r]->raised) result = VI_SUCCESS_QUEUE_NEMPTY;
        }
        qvvisaEventUnlock(s);
        return result;
      }
      // Nothing queued: a carriol may wait for its own events; one rescan after it.
      if (pass == 1 || !s->vtable || !s->vtable->oper[VISA_SLOT_WaitOnEvent]) break;
      ViUInt32 elapsed = visaGetTickCount() - start;
      // Remaining time is clamped at 0. For example, a timeout of 100 with 30 elapsed gives 70,
      // with 120 elapsed gives 0, and infinite passes through unchanged.
      ViUInt32 remaining = timeout == VI_TMO_INFINITE ? timeout : (timeout > elapsed ? timeout - elapsed : 0);
      ViEventType t = 0;
      ViEvent c = 0;
      // t and c are not used. Any event reaches the caller through the queue in pass 1.
      const ViStatus st = VISA_SLOT_FN(s->vtable, WaitOnEvent)(vi, inType, remaining, &t, &c);
      // A non-ending error skips the rescan and goes to the timing check and yield below.
      if (st < VI_SUCCESS) {
        if (closingBegun(s)) return VI_ERROR_INV_OBJECT;
        if (endsWait(st)) return st;
        break;
      }
    }
    ViUInt32 now = visaGetTickCount();
    ViUInt32 elapsed = now - start;
    // Unsigned tick subtraction stays correct across wraparound. A timeout of 0 always ends after
    // the first round.
    if (timeout <= elapsed) break;
    // Each round subtracts only its own interval, since start moves to now. For example, 100 minus
    // a 30 ms round leaves 70.
    if (timeout != VI_TMO_INFINITE) timeout -= elapsed;
    // The carriol's yield, when present, replaces the 1 ms sleep between rounds.
    if (s->vtable && s->vtable->oper[VISA_SLOT_Yield])
      reinterpret_cast<visaYieldFn>(s->vtable->oper[VISA_SLOT_Yield])(vi);
    else
      visaSleep(1);
    start = now;
  }
  // Timed out.
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  // If queuing was disabled on every watched row during the wait, the time-out becomes
  // VI_ERROR_NENABLED.
  bool queueOn = false;
  for (int row : rows) queueOn = queueOn || (s->eventMech[row] & VI_QUEUE);
  ViStatus result = queueOn ? VI_ERROR_TMO : VI_ERROR_NENABLED;
  // A single watched queue with no free record is reported as an overflow instead of a time-out.
  if (queueOn && rows.size() == 1 && s->queueTable[rows[0]] && s->queueTable[rows[0]]->freeHead == 0)
    result = VI_ERROR_QUEUE_OVERFLOW;
  qvvisaEventUnlock(s);
  return result;
}

ViStatus installHandler(ViSession vi, ViEventType type, ViHndlr handler, ViAddr userHandle) {
  Use use(vi, kValidateNotClosing);
  ViSessionIO *s = use.s;
  if (!s) return VI_ERROR_INV_OBJECT;
  // A null handler is refused before the lock is taken.
  if (!handler) return VI_ERROR_INV_HNDLR_REF;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  // VI_ALL_ENABLED_EVENTS is not accepted here and gives VI_ERROR_INV_EVENT.
  int row = type == VI_ALL_ENABLED_EVENTS ? -1 : qvvisaFindEventRow(s, type);
  ViStatus st = VI_SUCCESS;
  if (row < 0) {
    st = VI_ERROR_INV_EVENT;
  } else {
    for (int i = 0; i < s->handlerCount[row]; ++i)
      if (s->handlers[row][i].handler == handler && s->handlers[row][i].userHandle == userHandle)
        st = VI_ERROR_HNDLR_NINSTALLED;
    if (st == VI_SUCCESS) {
      // Grows the array by exactly one entry. The 1u makes the size arithmetic unsigned.
      auto *grown = static_cast<visaHandlerEntry *>(
          realloc(s->handlers[row], (s->handlerCount[row] + 1u) * sizeof(visaHandlerEntry)));
      // At 0xFFFF entries the count cannot be incremented without wrapping, so the enlarged block
      // is kept but nothing is added.
      if (!grown || s->handlerCount[row] == 0xFFFF) {
        if (grown) s->handlers[row] = grown;
        st = VI_ERROR_ALLOC;
      } else {
        s->handlers[row] = grown;
        // Appended at the end. invokeHandlers walks from the end, so the newest handler runs
        // first.
        s->handlers[row][s->handlerCount[row]++] = {handler, userHandle};
      }
    }
  }
  qvvisaEventUnlock(s);
  return st;
}

ViStatus uninstallHandler(ViSession vi, ViEventType type, ViHndlr handler, ViAddr userHandle) {
  // Flags 0, so handlers can be removed while the session is closing.
  Use use(vi, 0);
  ViSessionIO *s = use.s;
  if (!s) return VI_ERROR_INV_OBJECT;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  // VI_ALL_ENABLED_EVENTS covers only rows with a callback mechanism on. A named type keeps its
  // row even when disabled.
  Rows rows = selectRows(s, type, kCallbacks);
  if (type != VI_ALL_ENABLED_EVENTS && rows.empty() && qvvisaFindEventRow(s, type) >= 0)
    rows.push_back(qvvisaFindEventRow(s, type));
  // With several rows, the first failing row stops the loop. Earlier rows stay uninstalled.
  ViStatus result = rows.empty() ? VI_ERROR_INV_EVENT : VI_SUCCESS;
  for (int row : rows) {
    if (s->handlerCount[row] == 0) {
      result = VI_ERROR_HNDLR_NINSTALLED;
      break;
    }
    // With both arguments null every handler of the row goes. Otherwise only the first entry whose
    // userHandle matches is removed, and it must also match handler when handler is non-null.
    if (handler || userHandle) {
      int found = -1;
      for (int i = 0; i < s->handlerCount[row] && found < 0; ++i)
        if (s->handlers[row][i].userHandle == userHandle && (!handler || s->handlers[row][i].handler == handler))
          found = i;
      if (found < 0) {
        result = VI_ERROR_INV_HNDLR_REF;
        break;
      }
      // The shift keeps the remaining entries in order, so newest-first calling is unchanged.
      memmove(&s->handlers[row][found], &s->handlers[row][found + 1],
              (s->handlerCount[row] - found - 1) * sizeof(visaHandlerEntry));
      s->handlerCount[row]--;
    } else {
      s->handlerCount[row] = 0;
    }
    // Only removing the last entry disables callbacks, waits for running handlers and frees the
    // array.
    if (s->handlerCount[row] != 0) continue;
    // Because visaDisableEvent widens VI_HNDLR to both callback bits, this also clears
    // VI_SUSPEND_HNDLR.
    if (s->eventMech[row] & VI_HNDLR) {
      ViStatus st = visaDisableEvent(s, s->eventTypes[row], VI_HNDLR);
      if (st < VI_SUCCESS) {
        result = st;
        break;
      }
    }
    // Wait for a handler of this row still running elsewhere (never for ourselves).
    visaHandlerLoop &loop = s->handlerLoop[row];
    const ViUInt64 self = visaThreadGetID();
    // Polls every 10 ms with the lock dropped, so the running handler can finish. It gives up
    // after visaInternalTimeoutMsec, or at once when the service library is unloading.
    for (ViUInt32 waited = 0; !visaSvcDllUnloading && waited < visaInternalTimeoutMsec; waited += 10) {
      // On this thread it waits only when a named handler differs from the one running, so a
      // handler uninstalling itself never waits.
      bool running = loop.nest > 0 && loop.running &&
                     (loop.threadId != self || (handler && loop.running != handler));
      if (!running) break;
      qvvisaEventUnlock(s);
      visaSleep(10);
      if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
    }
    // The array is freed even if the wait ran out.
    free(s->handlers[row]);
    s->handlers[row] = nullptr;
  }
  qvvisaEventUnlock(s);
  return result;
}

// The parameters viEnableEvent, viDisableEvent and viDiscardEvents share.
void traceEventParams(QvTrace &tr, ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  tr.object(vi);
  tr.value("eventType", eventType, kTrEventType);
  tr.value("mech", mechanism, kTrUInt16);
}

// viInstallHandler and viUninstallHandler: one parameter list, one course.
ViStatus handlerEntry(ViUInt16 op, const char *name, ViStatus (*run)(ViSession, ViEventType, ViHndlr, ViAddr),
                      ViSession vi, ViEventType eventType, ViHndlr handler, ViAddr userHandle) {
  QvTrace tr(op, name);
  tr.object(vi);
  tr.value("eventType", eventType, kTrEventType);
  tr.value("handler", handler, kTrHndlr);
  tr.value("userHandle", userHandle, kTrAddr);
  tr.endParams();
  return qvvisaFinishEntry(vi, op, tr, run(vi, eventType, handler, userHandle));
}

}  // namespace

ViStatus visaDisableEvent(ViSessionIO *s, ViEventType type, ViUInt16 mech) {
  // Any mask from 1 to 7, or VI_ALL_MECH.
  if (!((mech >= 1 && mech <= 7) || mech == VI_ALL_MECH)) return VI_ERROR_INV_MECH;
  if (!supported(s, type)) return VI_ERROR_INV_EVENT;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  Rows rows = selectRows(s, type, 0xFFFF);
  ViStatus result = VI_SUCCESS;
  // VI_ALL_ENABLED_EVENTS with nothing enabled is a success code, not an error.
  if (rows.empty()) result = VI_SUCCESS_EVENT_DIS;
  // VI_ALL_MECH becomes all three mechanism bits.
  ViUInt16 req = mech == VI_ALL_MECH ? 7 : mech;
  for (int row : rows) {
    const ViUInt16 enabled = s->eventMech[row];
    if (enabled == 0) {
      result = VI_SUCCESS_EVENT_DIS;
      continue;
    }
    if (req & kCallbacks) req |= kCallbacks;  // callbacks go off together, also for later rows
    // Asking for a bit the row lacks gives VI_SUCCESS_EVENT_DIS, except with VI_ALL_MECH. For
    // example, with enabled 3 and mech 4, req widens to 6, 6 & ~3 & 7 is 4, and the row is left
    // with 1.
    if (mech != VI_ALL_MECH && (req & ~enabled & 7) && result == VI_SUCCESS) result = VI_SUCCESS_EVENT_DIS;
    s->eventMech[row] = static_cast<ViUInt16>(enabled & ~req);
    // The carriol hears only of a row ending fully disabled, and gets the widened mask.
    if (s->eventMech[row] == 0 && s->vtable && s->vtable->oper[VISA_SLOT_DisableEvent]) {
      // s->handle is used because only the session record is at hand.
      ViStatus st = VISA_SLOT_FN(s->vtable, DisableEvent)(s->handle, s->eventTypes[row], req);
      if (st < VI_SUCCESS) {
        result = st;
        break;
      }
      if (st > VI_SUCCESS && result == VI_SUCCESS) result = st;
    }
  }
  qvvisaEventUnlock(s);
  return result;
}

// ---------------------------------------------------------------- API

extern "C" QV_EXPORT ViStatus viEnableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism,
                                            ViEventFilter context) {
  QvTrace tr(VISA_OP_viEnableEvent, "viEnableEvent");
  traceEventParams(tr, vi, eventType, mechanism);
  tr.value("context", context, kTrEventFilter);
  tr.endParams();
  // enableEvent finishes the trace itself before running any handler loop.
  ViStatus st = enableEvent(vi, eventType, mechanism, context, tr);
  return qvvisaFinishEntry(vi, VISA_OP_viEnableEvent, tr, st);
}

extern "C" QV_EXPORT ViStatus viDisableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  QvTrace tr(VISA_OP_viDisableEvent, "viDisableEvent");
  traceEventParams(tr, vi, eventType, mechanism);
  tr.endParams();
  ViStatus st;
  {
    // The session is released before qvvisaFinishEntry. Flags 0 let a disable run while the
    // session is closing.
    Use use(vi, 0);
    st = use.s ? visaDisableEvent(use.s, eventType, mechanism) : VI_ERROR_INV_OBJECT;
  }
  return qvvisaFinishEntry(vi, VISA_OP_viDisableEvent, tr, st);
}

extern "C" QV_EXPORT ViStatus viDiscardEvents(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  QvTrace tr(VISA_OP_viDiscardEvents, "viDiscardEvents");
  traceEventParams(tr, vi, eventType, mechanism);
  tr.endParams();
  ViStatus st = discardEvents(vi, eventType, mechanism);
  return qvvisaFinishEntry(vi, VISA_OP_viDiscardEvents, tr, st);
}

extern "C" QV_EXPORT ViStatus viWaitOnEvent(ViSession vi, ViEventType inEventType, ViUInt32 timeout,
                                            ViPEventType outEventType, ViPEvent outContext) {
  QvTrace tr(VISA_OP_viWaitOnEvent, "viWaitOnEvent");
  tr.object(vi);
  tr.value("inEventType", inEventType, kTrEventType);
  tr.value("timeout", timeout, kTrUInt32);
  tr.value("outEventType", outEventType, kTrPEventType);
  tr.value("outContext", outContext, kTrPEvent);
  tr.endParams();
  QvCompletion done;
  ViStatus st = waitOnEvent(vi, inEventType, timeout, outEventType, outContext, done);
  // Outputs are traced even on failure, when they hold the zeros set at the start.
  if (outEventType) tr.retValue("*outEventType", *outEventType, kTrEventType);
  if (outContext) tr.retValue("*outContext", *outContext, kTrEvent);
  st = qvvisaFinishEntry(vi, VISA_OP_viWaitOnEvent, tr, st);
  // done holds data only when a completion was delivered while tracing.
  if (qvvisaTracing()) qvGlintLogSession(VISA_OP_viWaitOnEvent, {"jobId", "buf", "count"}, done);
  return st;
}

extern "C" QV_EXPORT ViStatus viInstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler,
                                               ViAddr userHandle) {
  return handlerEntry(VISA_OP_viInstallHandler, "viInstallHandler", installHandler, vi, eventType, handler,
                      userHandle);
}

extern "C" QV_EXPORT ViStatus viUninstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler,
                                                 ViAddr userHandle) {
  return handlerEntry(VISA_OP_viUninstallHandler, "viUninstallHandler", uninstallHandler, vi, eventType, handler,
                      userHandle);
}
