// The PXI carriol's image: process set-up (semaphore, tables, plug-ins) and
// tear-down.
#include "PxiRsrcMgr.h"
#include "PxiSesn.h"

#include <qv/carriols/framework/CarriolImage.h>

namespace nQVAPAL000 {
extern const char kComponentName[] = "QvViPxi";
}

namespace qvvisa::pxi {
namespace {

constexpr const char* kSemaphoreName = "PXIinstr C++ Carriol Semaphore";

ViStatus InitializeProcess(visaLibHandle) {
    ViStatus st = qv::carriol::AllocCarriolSemaphore(kSemaphoreName);
    if (st >= VI_SUCCESS) st = CPciInstrSesn::RegisterEventClass();
    if (st >= VI_SUCCESS) st = CPciInstrSesn::RegisterClass();
    if (st >= VI_SUCCESS) st = CPciMemaccSesn::RegisterClass();
    if (st >= VI_SUCCESS) st = RegisterRsrcMgr();
    if (st < VI_SUCCESS) return st;
    CPluginManager::GetInstance();
    return VI_SUCCESS;
}

void FinalizeProcess() { CPluginManager::GetManager().CleanupPlugins(); }

}  // namespace
}  // namespace qvvisa::pxi

QV_CARRIOL_IMAGE(&qvvisa::pxi::InitializeProcess, &qvvisa::pxi::FinalizeProcess)
