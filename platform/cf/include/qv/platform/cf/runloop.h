/*
 * Stand-in for CoreFoundation run loops: CFRunLoopGetCurrent, CFRunLoopRun,
 * CFRunLoopStop, CFRunLoopAddSource, CFRunLoopRemoveSource and
 * CFRunLoopContainsSource, in the default mode.
 *
 * On Linux a run loop is a mutex, a condition variable and the list of its
 * sources; each thread gets its own loop the first time it asks for it. A
 * source is a queue of callbacks that its producer (for example the USB
 * stand-in's completion sink, from any thread) posts with qvcfSourcePost;
 * the callbacks run only inside CFRunLoopRun on the thread of the loop that
 * holds the source, in the order they were posted. Callbacks posted while
 * the source is on no loop wait in it until it is added to one.
 *
 * CFRunLoopRun returns when CFRunLoopStop is called or when the loop has no
 * sources. A stop issued while the loop is not running is kept and ends the
 * next run at once.
 *
 * What it cannot do: modes other than the default one (kCFRunLoopCommonModes
 * is taken as the default mode, any other mode is refused), timers,
 * observers, CFRunLoopRunInMode, the main run loop and port or
 * version-0/1 sources of the caller's own.
 */
#ifndef QV_CF_RUNLOOP_H
#define QV_CF_RUNLOOP_H

#include "qv/platform/cf/cftypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __CFRunLoop *CFRunLoopRef;
typedef struct __CFRunLoopSource *CFRunLoopSourceRef;

#define kCFRunLoopDefaultMode CFSTR("kCFRunLoopDefaultMode")
#define kCFRunLoopCommonModes CFSTR("kCFRunLoopCommonModes")

/* The calling thread's loop (not retained; it lives as long as the thread
 * or a retain). */
CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopRun(void);
/* Ends the loop's current run, or its next one when it is not running. */
void CFRunLoopStop(CFRunLoopRef rl);
/* The loop retains the source; a source is on at most one loop (adding it
 * to a second loop moves it). */
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);

/* Stand-in extensions for the producers of events (not CoreFoundation): */
/* A new source with no loop. One reference. */
CFRunLoopSourceRef qvcfSourceCreate(void);
/* Queues fn(arg) to run on the loop that holds the source. Any thread.
 * When the source is freed with the call still queued, discard(arg) runs
 * instead (when given), so arg is never lost. */
void qvcfSourcePost(CFRunLoopSourceRef source, void (*fn)(void *), void (*discard)(void *),
                    void *arg);
/* Callbacks queued and not yet run. */
CFIndex qvcfSourcePendingCount(CFRunLoopSourceRef source);

#ifdef __cplusplus
}
#endif

#endif
