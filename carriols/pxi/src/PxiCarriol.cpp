// The PXI carriol's entry points: the library's initialise sets the process
// up (semaphore, tables, plug-ins), its finalise releases the plug-ins and
// the semaphore. Both run again for each period in which resource managers
// are open.
#include "PxiRsrcMgr.h"
#include "PxiSesn.h"

#include <qv/carriols/framework/Barrier.h>
#include <qv/carriols/framework/CarriolImage.h>

namespace nQVAPAL000 {
extern const char kComponentName[] = "QvViPxi";
}

namespace qvvisa::pxi {
namespace {

constexpr const char* kSemaphoreName = "PXIinstr C++ Carriol Semaphore";

// The process state the entry points keep.
class CCarriol {
public:
    static ViStatus InitializeProcess(visaLibHandle bundle);
    static void FinalizeProcess();

private:
    static visaLibHandle sm_hCarriol;
    static ViInt32 sm_hProcId;
};

visaLibHandle CCarriol::sm_hCarriol = nullptr;
ViInt32 CCarriol::sm_hProcId = 0;

ViStatus CCarriol::InitializeProcess(visaLibHandle bundle) {
    sm_hCarriol = bundle;
    sm_hProcId = visaProcGetID();
    ViStatus st = qv::carriol::AllocCarriolSemaphore(kSemaphoreName);
    // The library keeps registered tables: a second set-up finds them and
    // registers the same functions again.
    if (st >= VI_SUCCESS) st = CPciInstrSesn::RegisterEventClass();
    if (st >= VI_SUCCESS) st = CPciInstrSesn::RegisterClass();
    if (st >= VI_SUCCESS) st = CPciMemaccSesn::RegisterClass();
    if (st >= VI_SUCCESS) st = RegisterRsrcMgr();
    if (st < VI_SUCCESS) return st;
    CPluginManager::GetInstance();
    return VI_SUCCESS;
}

void CCarriol::FinalizeProcess() {
    // A forked child leaves the parent's plug-ins and semaphore alone.
    if (sm_hProcId == 0 || sm_hProcId != visaProcGetID()) return;
    CPluginManager::GetManager().CleanupPlugins();
    sm_hCarriol = nullptr;
    qv::carriol::FreeCarriolSemaphore();
}

}  // namespace
}  // namespace qvvisa::pxi

// The image sets nothing up itself: the library's initialise does. Plug-ins
// still loaded when it unloads (at process exit the library finalises no
// carriol) are left to the plug-in manager's destructor. Its lifecycle object
// only, without QV_CARRIOL_IMAGE's bundleLoad: the two entry points below are
// all this carriol exports (the library loads the image without it).
namespace {
::qv::carriol::CCarriolImage qvCarriolImage_(nullptr, nullptr);
}

extern "C" QV_EXPORT ViStatus InitializeCarriol(visaLibHandle bundle) {
    return qv::carriol::Barrier([&] { return qvvisa::pxi::CCarriol::InitializeProcess(bundle); });
}

extern "C" QV_EXPORT void FinalizeCarriol(void) {
    qv::carriol::Barrier([] {
        qvvisa::pxi::CCarriol::FinalizeProcess();
        return VI_SUCCESS;
    });
}
