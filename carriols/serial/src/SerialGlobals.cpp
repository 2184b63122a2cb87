/*
 * Maps the shared port table, resetting its records to not listed when this process created the
 * block, then allocates the carriol, I/O and resource semaphores; the first failing step's status
 * is returned, with earlier steps left in place.
 */
#include "SerialGlobals.h"

#include "SerialIni.h"

#include <qv/carriols/framework/CarriolImage.h>

namespace nSerialLink {

tGlobals g;

ViStatus AttachSharedState() {
    void* block = nullptr;
    ViUInt16 created = 0;
    ViStatus st = visaAllocShared(kSharedBlockName, kSharedBlockSize, &block, &created);
    if (st < VI_SUCCESS) return st;
    g.portTable = static_cast<tPortRecord*>(block);
    if (created) CSerialIni::LoadSerialConfigInfo(0);
    if ((st = qv::carriol::AllocCarriolSemaphore("QV-VISA Serial C++ Carriol Semaphore")) < VI_SUCCESS) return st;
    if ((st = visaSemAlloc("QV-VISA Serial C++ I/O Semaphore", 0, 1, &g.ioSem)) < VI_SUCCESS) return st;
    return visaSemAlloc("QV-VISA Serial C++ Resource Semaphore", 0, 1, &g.rsrcSem);
}

}  // namespace nSerialLink
