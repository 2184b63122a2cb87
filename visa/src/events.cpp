// Event machinery: supported events, per-session event tables and records,
// the carriol services that reserve and post events, the handler loop and
// the exception event.  The library has no thread: handlers run on the
// thread that posts, or on the thread already running that row's loop.
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace {

ViSessionIO *sessionOf(ViSession vi) { return static_cast<ViSessionIO *>(visaGetSesnImpl(vi)); }

// The session behind a handle, without touching a record that may be gone.
// The same open: a handler that closed it may have opened another since,
// which can take its handle and record.
bool sessionStillThere(ViSession vi, ViSessionIO *s, ViUInt64 serial) {
  return static_cast<ViSessionIO *>(visaGetSesnImpl(vi)) == s && s->magic == VISA_OBJ_MAGIC && s->serial == serial;
}

void unlinkRecord(ViEventTableRec *t, ViUInt16 index) {
  implViEventPublic &r = t->records[index];
  if (r.previous) t->records[r.previous].next = r.next;
  else t->head = r.next;
  if (r.next) t->records[r.next].previous = r.previous;
  else t->tail = r.previous;
  r.next = r.previous = 0;
}

ViUInt16 indexOf(const ViEventTableRec *t, const implViEventPublic *r) {
  return static_cast<ViUInt16>(r - t->records);
}

implViEventPublic *reserveRecord(ViEventTableRec *t) {
  for (ViUInt16 i = t->head; i; i = t->records[i].next)
    if (t->records[i].state == VISA_EVENT_RESERVED) return &t->records[i];
  if (!t->freeHead) {
    t->overflow = 1;
    return nullptr;
  }
  ViUInt16 i = t->freeHead;
  implViEventPublic &r = t->records[i];
  t->freeHead = r.next;
  r.state = VISA_EVENT_RESERVED;
  r.next = 0;
  r.count.u.retCountHigh = 0;
  r.previous = t->tail;
  if (t->tail) t->records[t->tail].next = i;
  else t->head = i;
  t->tail = i;
  t->used++;
  return &r;
}

// True when the library itself simulates the job that an I/O completion reports.
bool libraryRanJob(ViSessionIO *s, ViJobId job) {
  int slot;
  switch (job >> 16) {
    case VISA_OP_viReadAsync: slot = VISA_SLOT_ReadAsync; break;
    case VISA_OP_viWriteAsync: slot = VISA_SLOT_WriteAsync; break;
    case VISA_OP_viMoveAsync: slot = VISA_SLOT_MoveAsync; break;
    case VISA_OP_viMoveAsyncEx: slot = VISA_SLOT_MoveAsyncEx; break;
    default: return true;  // not a job of an asynchronous slot: not the carriol's record
  }
  return !s->vtable || qvvisaIsAsyncFake(s->vtable->oper[slot]);
}

// The records whose handlers run on this thread, innermost first.
struct HandlerFrame {
  implViEventPublic *rec;
  bool closed;
  HandlerFrame *outer;
};
thread_local HandlerFrame *tHandlerFrames = nullptr;

// Keeps a frame listed while its handlers run, also when one leaves by an exception.
class FrameScope {
 public:
  FrameScope(HandlerFrame &f) : f_(f) { tHandlerFrames = &f_; }
  ~FrameScope() { tHandlerFrames = f_.outer; }
  FrameScope(const FrameScope &) = delete;
  FrameScope &operator=(const FrameScope &) = delete;

 private:
  HandlerFrame &f_;
};

// Runs the handlers of one record, newest first. True when a handler closed
// the record's context: the record is free then and is not touched again (an
// exception's close also ended this turn of the row's loop).
bool invokeHandlers(ViSessionIO *s, int row, implViEventPublic *rec) {
  const ViSession vi = s->handle;
  const ViUInt64 serial = s->serial;
  const ViEventType type = s->eventTypes[row];
  if (type == VI_EVENT_IO_COMPLETION && qvvisaTracing())
    qvGlintLogSession(VISA_OP_HANDLER, {"actualJob", "actualBuf", "actualCount"}, qvvisaReadCompletion(rec->context));
  visaHandlerLoop &loop = s->handlerLoop[row];
  loop.threadId = visaThreadGetID();
  const ViEvent context = rec->context;
  const bool exception = type == VI_EVENT_EXCEPTION;
  HandlerFrame frame{rec, false, tHandlerFrames};
  FrameScope scope(frame);
  int i = s->handlerCount[row] - 1;
  while (i >= 0) {
    if (qvvisaEventLock(s) != VI_SUCCESS) return false;
    if (i >= s->handlerCount[row]) i = s->handlerCount[row] - 1;
    visaHandlerEntry h = i >= 0 ? s->handlers[row][i] : visaHandlerEntry{nullptr, nullptr};
    loop.running = h.handler;
    loop.runningUser = h.userHandle;
    qvvisaEventUnlock(s);
    if (!h.handler) break;
    QvTrace tr(VISA_OP_HANDLER, "Invoking VISA user callback");
    tr.value("eventType", type, kTrEventType);
    tr.value("event", context, kTrEvent);
    tr.value("userHandle", h.userHandle, kTrAddr);
    tr.endParams();
    // An exception handler that closes its context ends this record there.
    if (exception) rec->buffer = tr.detach();
    ViStatus st = h.handler(vi, type, context, h.userHandle);
    if (!sessionStillThere(vi, s, serial)) return false;
    loop.running = nullptr;
    loop.runningUser = nullptr;
    if (frame.closed) {
      if (!exception) tr.finish(st);  // an exception's close ended the trace record too
      return true;
    }
    if (exception) {
      tr.attach(rec->buffer);
      rec->buffer = nullptr;
    }
    tr.finish(st);
    if (rec->state == VISA_EVENT_FREE || st == VI_SUCCESS_NCHAIN) break;
    if (s->handlerCount[row] < i) break;
    --i;
  }
  return false;
}

}  // namespace

bool qvvisaCloseHandledEvent(ViSessionIO *s, implViEventPublic *rec) {
  HandlerFrame *f = tHandlerFrames;
  while (f && (f->rec != rec || f->closed)) f = f->outer;
  if (!f || rec->state != VISA_EVENT_DELIVERED) return false;
  f->closed = true;
  if (rec->eventType != VI_EVENT_EXCEPTION) return true;
  visaHandlerLoop &loop = s->handlerLoop[static_cast<ViEventTableRec *>(rec->owner)->row];
  if (loop.nest > 0) loop.nest--;
  loop.running = nullptr;
  loop.runningUser = nullptr;
  return true;
}

ViStatus qvvisaEventLock(ViSessionIO *s) {
  if (!s) return VI_ERROR_INV_OBJECT;
  if (s->noEventLock || !s->eventSem) return VI_SUCCESS;
  return visaSemAcquire(s->eventSem, visaSvcLocalTmo, nullptr);
}

void qvvisaEventUnlock(ViSessionIO *s) {
  if (s && !s->noEventLock && s->eventSem) visaSemRelease(s->eventSem, nullptr);
}

int qvvisaFindEventRow(ViSessionIO *s, ViEventType type) {
  for (int i = 0; i < s->eventCount; ++i)
    if (s->eventTypes[i] == type) return i;
  return -1;
}

ViEventTableRec *qvvisaCreateQueue(ViSessionIO *s, int row) {
  ViUInt32 handle = 0;
  auto *t = static_cast<ViEventTableRec *>(qvvisaCreateObject(kObjEventTable, sizeof(ViEventTableRec), &handle));
  if (!t) return nullptr;
  ViUInt16 n = s->maxQueueLength ? s->maxQueueLength : 50;
  t->records = static_cast<implViEventPublic *>(calloc(size_t(n) + 1, sizeof(implViEventPublic)));
  if (!t->records) {
    qvvisaFreeObject(kObjEventTable, t, handle);
    return nullptr;
  }
  t->session = s;
  t->eventType = s->eventTypes[row];
  t->row = static_cast<ViUInt16>(row);
  t->capacity = n;
  t->handle = handle;
  t->freeHead = 1;
  for (ViUInt16 i = 1; i <= n; ++i) {
    implViEventPublic &r = t->records[i];
    r.owner = t;
    r.magic = VISA_OBJ_MAGIC;
    r.state = VISA_EVENT_FREE;
    r.eventType = t->eventType;
    r.context = qvvisaCalcEventUser(handle, i);
    r.next = i < n ? static_cast<ViUInt16>(i + 1) : 0;
  }
  return t;
}

void qvvisaFreeQueue(ViEventTableRec *t) {
  if (!t) return;
  // An exception record still in its handlers ends the trace record it holds.
  for (ViUInt16 i = 1; i <= t->capacity; ++i) {
    implViEventPublic &r = t->records[i];
    if (r.eventType == VI_EVENT_EXCEPTION && r.state == VISA_EVENT_DELIVERED) qvvisaEndTraceRecord(r.buffer);
  }
  free(t->records);
  t->records = nullptr;
  t->capacity = 0;
  qvvisaFreeObject(kObjEventTable, t, t->handle);
}

implViEventPublic *qvvisaReadNodeAtStart(ViEventTableRec *t) {
  if (!t) return nullptr;
  for (ViUInt16 i = t->head; i; i = t->records[i].next)
    if (t->records[i].state == VISA_EVENT_RAISED) return &t->records[i];
  return nullptr;
}

ViStatus qvvisaDeleteNode(implViEventPublic *rec) {
  if (!rec || !rec->owner) return VI_ERROR_INV_CONTEXT;
  if (rec->state == VISA_EVENT_FREE) return VI_ERROR_INV_CONTEXT;
  auto *t = static_cast<ViEventTableRec *>(rec->owner);
  ViSessionIO *s = t->session;
  if (s && s->eventVtbl && s->eventVtbl->oper[VISA_SLOT_Close]) {
    bool tell = rec->eventType != VI_EVENT_IO_COMPLETION || !libraryRanJob(s, rec->jobId);
    if (tell) VISA_SLOT_FN(s->eventVtbl, Close)(rec->context);
  }
  if (rec->state == VISA_EVENT_RAISED && t->raised > 0) t->raised--;
  ViUInt16 i = indexOf(t, rec);
  unlinkRecord(t, i);
  rec->state = VISA_EVENT_FREE;
  rec->buffer = nullptr;
  rec->next = t->freeHead;
  t->freeHead = i;
  if (t->used > 0) t->used--;
  return VI_SUCCESS;
}

// Runs the handler loop of a row; called with the event semaphore held.
ViStatus qvvisaInvokeHandlerLoop(ViSessionIO *s, int row) {
  const ViSession vi = s->handle;
  const ViUInt64 serial = s->serial;
  visaHandlerLoop &loop = s->handlerLoop[row];
  if (loop.nest++ != 0) {
    loop.nest--;
    return VI_SUCCESS;
  }
  const bool exceptions = s->eventTypes[row] == VI_EVENT_EXCEPTION;
  while (s->eventMech[row] & VI_HNDLR) {
    implViEventPublic *rec = qvvisaReadNodeAtStart(s->handlerTable[row]);
    if (!rec) break;
    // Delivered before the semaphore goes, not after the completion trace:
    // a discard or a new reservation meanwhile would take a raised record.
    rec->state = VISA_EVENT_DELIVERED;
    qvvisaEventUnlock(s);
    const bool closed = invokeHandlers(s, row, rec);
    if (!sessionStillThere(vi, s, serial)) return VI_ERROR_INV_OBJECT;
    qvvisaEventLock(s);
    if (!closed) {
      if (rec->state != VISA_EVENT_FREE) qvvisaDeleteNode(rec);
      continue;
    }
    // The context's close freed the record, which is not touched again: it
    // may carry a new event already, or be gone with its table. An
    // exception's close also ended this loop's turn: the loop goes on only
    // when no other loop of the row has begun meanwhile.
    if (exceptions && loop.nest++ != 0) {
      loop.nest--;
      return VI_SUCCESS;
    }
  }
  loop.nest--;
  return VI_SUCCESS;
}

void qvvisaFreeSessionEvents(ViSessionIO *s) {
  qvvisaEventLock(s);
  for (int row = 0; row < s->eventCount; ++row) {
    qvvisaFreeQueue(s->queueTable[row]);
    qvvisaFreeQueue(s->handlerTable[row]);
    s->queueTable[row] = s->handlerTable[row] = nullptr;
    free(s->handlers[row]);
    s->handlers[row] = nullptr;
    s->handlerCount[row] = 0;
  }
  qvvisaEventUnlock(s);
}

ViStatus qvvisaSupportEventsImpl(ViSessionIO *s, ViUInt16 count, const ViEventType *types, visaVtbl *table) {
  if (!types) return VI_ERROR_USER_BUF;
  if (s->eventCount + count > VISA_MAX_EVENT_TYPES) return VI_ERROR_ALLOC;
  if (table && s->eventVtbl && s->eventVtbl != table) return VI_ERROR_ALLOC;
  for (ViUInt16 i = 0; i < count; ++i)
    if (qvvisaFindEventRow(s, types[i]) < 0) s->eventTypes[s->eventCount++] = types[i];
  if (table) s->eventVtbl = table;
  return VI_SUCCESS;
}

void qvvisaRaiseException(ViSessionIO *s, ViStatus status, ViUInt16 operation) {
  if (!s || s->eventCount == 0 || s->eventMech[0] == 0) return;
  implViEventPublic *q = nullptr, *h = nullptr;
  if (visaCreateEvent(s->handle, VI_EVENT_EXCEPTION, &q, &h) != VI_SUCCESS) return;
  for (implViEventPublic *r : {q, h}) {
    if (!r) continue;
    r->jobId = ViJobId(operation) << 16;
    r->status = status;
    r->buffer = nullptr;
  }
  visaRaiseEvent(s->handle, q, h);
}

void qvvisaRaiseExceptionVi(ViSession vi, ViStatus status, ViUInt16 operation) {
  ViSessionIO *s = qvvisaValidateIoSession(vi, kValidateNotClosing);
  if (s) qvvisaRaiseException(s, status, operation);
}

// ---------------------------------------------------------------- exported

extern "C" QV_EXPORT ViStatus visaSupportEvents(ViSession vi, ViUInt16 count, const ViEventType *eventTypes,
                                                visaVtbl *eventTable) {
  ViSessionIO *s = sessionOf(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  ViStatus st = qvvisaSupportEventsImpl(s, count, eventTypes, eventTable);
  qvvisaEventUnlock(s);
  return st;
}

extern "C" QV_EXPORT ViStatus visaGetEventMech(ViSession vi, ViEventType eventType, ViUInt16 *mech) {
  ViSessionIO *s = sessionOf(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (!mech) return VI_ERROR_USER_BUF;
  *mech = 0;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  ViStatus st = VI_SUCCESS;
  if (eventType == VI_ALL_ENABLED_EVENTS) {
    for (int i = 0; i < s->eventCount; ++i) *mech |= s->eventMech[i];
  } else if (int row = qvvisaFindEventRow(s, eventType); row >= 0) {
    *mech = s->eventMech[row];
  } else {
    st = VI_ERROR_INV_EVENT;
  }
  qvvisaEventUnlock(s);
  return st;
}

extern "C" QV_EXPORT ViStatus visaGetEventHandlers(ViSession vi, ViEventType eventType, ViUInt16 capacity,
                                                   ViUInt16 *count, ViHndlr *handlers, ViAddr *userHandles) {
  ViSessionIO *s = sessionOf(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (!count || (!handlers != !userHandles)) return VI_ERROR_USER_BUF;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  ViStatus st = VI_SUCCESS;
  int row = qvvisaFindEventRow(s, eventType);
  if (row < 0) {
    st = VI_ERROR_INV_EVENT;
  } else {
    *count = s->handlerCount[row];
    if (handlers) {
      if (capacity < *count) {
        st = VI_ERROR_ALLOC;
      } else {
        for (int i = 0; i < *count; ++i) {
          handlers[i] = s->handlers[row][i].handler;
          userHandles[i] = s->handlers[row][i].userHandle;
        }
      }
    }
  }
  qvvisaEventUnlock(s);
  return st;
}

extern "C" QV_EXPORT ViStatus visaCreateEvent(ViSession vi, ViEventType eventType, implViEventPublic **queueRecord,
                                              implViEventPublic **handlerRecord) {
  if (!queueRecord || !handlerRecord) return VI_ERROR_USER_BUF;
  *queueRecord = *handlerRecord = nullptr;
  ViSessionIO *s = sessionOf(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (s->closing) return VI_ERROR_ALLOC;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  ViStatus st = VI_SUCCESS;
  int row = qvvisaFindEventRow(s, eventType);
  if (row < 0) {
    st = VI_ERROR_INV_EVENT;
  } else if (s->eventMech[row] == 0) {
    st = VI_ERROR_NENABLED;
  } else {
    if ((s->eventMech[row] & VI_QUEUE) && s->queueTable[row]) {
      *queueRecord = reserveRecord(s->queueTable[row]);
      if (!*queueRecord) st = VI_ERROR_ALLOC;
    }
    if (st == VI_SUCCESS && (s->eventMech[row] & (VI_HNDLR | VI_SUSPEND_HNDLR)) && s->handlerTable[row]) {
      *handlerRecord = reserveRecord(s->handlerTable[row]);
      if (!*handlerRecord) st = VI_ERROR_ALLOC;
    }
    if (st == VI_SUCCESS && !*queueRecord && !*handlerRecord) st = VI_ERROR_NENABLED;
    if (st != VI_SUCCESS) *queueRecord = *handlerRecord = nullptr;  // a reservation is handed out again later
  }
  qvvisaEventUnlock(s);
  return st;
}

extern "C" QV_EXPORT ViStatus visaRaiseEvent(ViSession vi, implViEventPublic *queueRecord,
                                             implViEventPublic *handlerRecord) {
  if (!queueRecord && !handlerRecord) return VI_ERROR_INV_PARAMETER;
  ViSessionIO *s = sessionOf(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (s->closing) return VI_ERROR_ALLOC;
  if (qvvisaEventLock(s) != VI_SUCCESS) return VI_ERROR_SYSTEM_ERROR;
  if (queueRecord && queueRecord->state == VISA_EVENT_RESERVED) {
    queueRecord->state = VISA_EVENT_RAISED;
    static_cast<ViEventTableRec *>(queueRecord->owner)->raised++;
  }
  if (handlerRecord && handlerRecord->state == VISA_EVENT_RESERVED) handlerRecord->state = VISA_EVENT_RAISED;
  const ViEventType type = (handlerRecord ? handlerRecord : queueRecord)->eventType;
  if (type == VI_EVENT_IO_COMPLETION && s->asyncJobId != 0) {
    s->asyncJobId = 0;
    qvvisaExitLockOperImpl(s, 1);  // the job's operation began at its start
  }
  ViStatus st = VI_SUCCESS;
  if (handlerRecord) {
    int row = static_cast<ViEventTableRec *>(handlerRecord->owner)->row;
    if (s->eventMech[row] & VI_HNDLR) {
      st = qvvisaInvokeHandlerLoop(s, row);
      if (st == VI_ERROR_INV_OBJECT) return st;  // the session went away in a handler
    }
  }
  qvvisaEventUnlock(s);
  return st;
}
