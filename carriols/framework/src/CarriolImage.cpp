#include <qv/carriols/framework/Barrier.h>
#include <qv/carriols/framework/CarriolImage.h>

#include <atomic>

namespace qv::carriol {

namespace {

// Per image (this library is linked into each carriol and kept local).
std::atomic<visaLibHandle> s_bundle{nullptr};
tProcessOwner s_owner;
visaSemHandle* s_carriolSem = nullptr;

}  // namespace

CCarriolImage::CCarriolImage(InitializeFn initialize, TeardownFn teardown) noexcept
    : m_teardown(teardown), m_status(VI_SUCCESS) {
    // The library loads carriols by path and runs their static initialisers
    // before it could hand over a handle: the image starts without one.
    s_bundle = nullptr;
    s_owner.record();
    if (initialize != nullptr) m_status = Barrier([&] { return initialize(s_bundle.load()); });
}

CCarriolImage::~CCarriolImage() {
    if (!s_owner.isOwner()) return;
    if (m_teardown != nullptr) {
        try {
            m_teardown();
        } catch (...) {
        }
    }
    visaLibIsUnloading(s_bundle.load());
    s_bundle = nullptr;
}

visaLibHandle CCarriolImage::bundle() {
    return s_bundle.load();
}

bool CCarriolImage::isOwner() {
    return s_owner.isOwner();
}

ViStatus AllocCarriolSemaphore(const char* name) {
    if (s_carriolSem != nullptr) return VI_SUCCESS;
    return visaSemAlloc(name, 1, 1, &s_carriolSem);
}

void FreeCarriolSemaphore() {
    // The library refuses to free a machine-wide semaphore: the handle is
    // then kept for the next set-up, rather than dropped and allocated again
    // (each allocation adds a use to its shared slot).
    if (s_carriolSem != nullptr && visaSemFree(s_carriolSem) >= VI_SUCCESS) s_carriolSem = nullptr;
}

tCarriolSemLock::tCarriolSemLock()
    : m_status(s_carriolSem ? visaSemAcquire(s_carriolSem, VI_TMO_INFINITE, &m_acquired) : VI_ERROR_INV_OBJECT) {}

tCarriolSemLock::tCarriolSemLock(ViUInt32 tmo)
    : m_status(s_carriolSem ? visaSemAcquire(s_carriolSem, tmo, &m_acquired) : VI_ERROR_INV_OBJECT) {}

tCarriolSemLock::~tCarriolSemLock() {
    if (m_acquired) visaSemRelease(s_carriolSem, &m_acquired);
}

bool ConfigIniPath(char (&path)[1024]) {
    path[0] = '\0';
    return visaConfigIniPath(path) >= VI_SUCCESS && path[0] != '\0';
}

}  // namespace qv::carriol
