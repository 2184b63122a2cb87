// The image lifecycle every carriol shares: the static object that runs the
// carriol's process set-up when the VISA library loads the image and its
// teardown when the image unloads (skipped in a forked child), the carriol's
// machine-wide semaphore and the path of the configuration file.
//
// A carriol's source holds, at namespace scope:
//     QV_CARRIOL_IMAGE(&MyInitialize, &MyTeardown)
// MyInitialize(bundle) allocates the carriol semaphore (AllocCarriolSemaphore)
// and registers the tables; it runs once per process, from the image's static
// initialisers, and its status is kept (CCarriolImage::status). MyTeardown
// (may be null) runs from the image's static finalisers in the process that
// initialised it, before the library is told the image is unloading.
//
// Every piece of state here exists once per carriol image: carriols link this
// library statically and export only their entry points.
#pragma once

#include <qv/carriols/framework/CarriolTable.h>

#include <qv/visa/visacarriol.h>

namespace qv::carriol {

// Process set-up and teardown of one carriol image.
class CCarriolImage {
public:
    using InitializeFn = ViStatus (*)(visaLibHandle bundle);
    using TeardownFn = void (*)();

    // Records the initialising process and runs `initialize`; an exception
    // from it is kept as VI_ERROR_ALLOC / VI_ERROR_SYSTEM_ERROR.
    CCarriolImage(InitializeFn initialize, TeardownFn teardown) noexcept;
    // In the initialising process only: runs the teardown, then
    // visaLibIsUnloading. In a forked child it does nothing, so the parent's
    // shared state stays as it is.
    ~CCarriolImage();
    CCarriolImage(const CCarriolImage&) = delete;
    CCarriolImage& operator=(const CCarriolImage&) = delete;

    // What the set-up returned.
    ViStatus status() const { return m_status; }

    // The image's bundle handle, as the image was set up with (null: the
    // library loads carriols by path and hands none to static initialisers);
    // given to threads the carriol starts.
    static visaLibHandle bundle();
    // True in the process that set the image up (false in a forked child).
    static bool isOwner();

private:
    TeardownFn m_teardown;
    ViStatus m_status;
};

// Allocates the carriol's machine-wide, re-entrant semaphore under `name`
// (one name per carriol, shared by every process). Called by the set-up; a
// semaphore already held is kept.
ViStatus AllocCarriolSemaphore(const char* name);
// Gives the carriol semaphore back (visaSemFree), for a carriol that sets
// itself up again each time the library initialises it.
void FreeCarriolSemaphore();

// Holds the carriol semaphore for its scope. It serialises find, open, close
// and what else spans sessions or processes; it is always taken before a
// session's own I/O lock. status(): VI_ERROR_INV_OBJECT when no semaphore was
// allocated, else what the acquisition returned.
class tCarriolSemLock {
public:
    tCarriolSemLock();
    // Waits at most `tmo` ms; status() tells whether it was taken.
    explicit tCarriolSemLock(ViUInt32 tmo);
    ~tCarriolSemLock();
    tCarriolSemLock(const tCarriolSemLock&) = delete;
    tCarriolSemLock& operator=(const tCarriolSemLock&) = delete;
    ViStatus status() const { return m_status; }

private:
    ViUInt16 m_acquired = 0;
    ViStatus m_status;
};

// Path of visaconf.ini; false when the configuration folder is unknown.
bool ConfigIniPath(char (&path)[1024]);

}  // namespace qv::carriol

// The image's one exported symbol and its lifecycle object.
#define QV_CARRIOL_IMAGE(initialize, teardown)                          \
    QV_CARRIOL_BUNDLE_ENTRY()                                           \
    namespace {                                                         \
    ::qv::carriol::CCarriolImage qvCarriolImage_(initialize, teardown); \
    }
