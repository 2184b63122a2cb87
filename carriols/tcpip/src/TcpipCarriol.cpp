// Image lifecycle of the TCP/IP carriol: when the VISA library loads the
// image, the carriol semaphore is allocated and the tables registered.
#include "TcpipCarriol.h"

#include "TcpipHislipSesn.h"
#include "TcpipRsrcMgr.h"
#include "TcpipSocketSesn.h"

namespace qvvisa::tcpip {
namespace {

constexpr const char* kCarriolSemName = "QvViTcpip C++ Carriol Semaphore";

ViStatus initializeProcess(visaLibHandle) {
    ViStatus st = qv::carriol::AllocCarriolSemaphore(kCarriolSemName);
    if (st < VI_SUCCESS) return st;
    // Created here so that every process finds the HiSLIP lock table.
    if (CTcpipHislipSesn::lockTable() == nullptr) return VI_ERROR_ALLOC;
    if (st >= VI_SUCCESS) st = CResourceManager::RegisterClass();
    if (st >= VI_SUCCESS) st = RegisterInstrTables();
    if (st >= VI_SUCCESS) st = CTcpipSocketSesn::RegisterClass();
    return st < VI_SUCCESS ? st : VI_SUCCESS;
}

}  // namespace
}  // namespace qvvisa::tcpip

QV_CARRIOL_IMAGE(&qvvisa::tcpip::initializeProcess, nullptr)
