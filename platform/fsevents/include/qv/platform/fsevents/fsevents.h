// File-system event streams and serial dispatch queues.
//
// Stands in for the CoreServices event streams (FSEventStream) delivered on
// a Grand Central Dispatch serial queue. On Linux a stream is an inotify
// instance with a thread of its own; deliveries run, one at a time and in
// order, on the queue's single worker thread.
//
// What it does: each watched path is a directory watched for entries
// created, removed, renamed, written or changed in their attributes. A
// missing directory is waited for: its nearest existing ancestor is watched
// until it appears. With the watch-root flag, removing, renaming or
// re-creating the watched directory itself is delivered with the
// root-changed flag, and the stream follows the path (not the inode).
// With the no-defer flag the first event after a quiet period is delivered
// at once and later ones are grouped over the latency; without it every
// delivery waits the latency first.
//
// What it cannot do: sub-folders are not watched (inotify is not
// recursive; the single-folder users here need no more), there are no event
// identifiers and no history ("since now" only), and paths are those the
// kernel reports, not canonicalised.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct QvDispatchQueue* QvDispatchQueueRef;
typedef struct QvFSEventStream* QvFSEventStreamRef;

// A serial queue with one worker thread; null when it cannot be made.
QvDispatchQueueRef qvDispatchQueueCreate(const char* label);
// Queues fn(context).
void qvDispatchAsync(QvDispatchQueueRef queue, void* context, void (*fn)(void*));
// Runs fn(context) on the queue after everything queued before it and
// returns once it has run. Never call it from the queue's own thread.
void qvDispatchSync(QvDispatchQueueRef queue, void* context, void (*fn)(void*));
// Runs what is queued, then ends the worker.
void qvDispatchRelease(QvDispatchQueueRef queue);

enum : std::uint32_t {
    kQvFSEventStreamCreateFlagNoDefer = 0x02,
    kQvFSEventStreamCreateFlagWatchRoot = 0x04,
};

// Per-event flags.
enum : std::uint32_t {
    kQvFSEventFlagMustScanSubDirs = 0x00000001,  // events were lost (queue overflow)
    kQvFSEventFlagRootChanged = 0x00000020,      // the watched directory itself changed
    kQvFSEventFlagItemCreated = 0x00000100,
    kQvFSEventFlagItemRemoved = 0x00000200,
    kQvFSEventFlagItemInodeMetaMod = 0x00000400,
    kQvFSEventFlagItemRenamed = 0x00000800,
    kQvFSEventFlagItemModified = 0x00001000,
};

// paths[i] is the changed entry (or the watched directory for root events).
typedef void (*QvFSEventStreamCallback)(QvFSEventStreamRef stream, void* info, std::size_t numEvents,
                                        const char* const* paths, const std::uint32_t* flags);

// Null when the inotify instance cannot be made (errno tells why) or no
// path is given.
QvFSEventStreamRef qvFSEventStreamCreate(QvFSEventStreamCallback callback, void* info, const char* const* paths,
                                         std::size_t count, double latencySeconds, std::uint32_t flags);
void qvFSEventStreamSetDispatchQueue(QvFSEventStreamRef stream, QvDispatchQueueRef queue);
// False (errno set) when the stream has no queue or its thread cannot start.
bool qvFSEventStreamStart(QvFSEventStreamRef stream);
// After Stop returns no new delivery is queued; deliveries already queued
// still run (a qvDispatchSync on the queue waits for them).
void qvFSEventStreamStop(QvFSEventStreamRef stream);
void qvFSEventStreamInvalidate(QvFSEventStreamRef stream);
void qvFSEventStreamRelease(QvFSEventStreamRef stream);
