// Image lifecycle of the TCP/IP carriol: the bundle entry, and the static
// object whose constructor registers the tables when the VISA library loads
// the image and whose destructor tears the carriol down when it unloads.
#include "TcpipCarriol.h"

#include "ResourceManager.h"
#include "SocketSesn.h"
#include "SocketWrapper.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

QV_CARRIOL_BUNDLE_ENTRY()

namespace qvvisa::tcpip {

visaLibHandle CCarriol::sm_hTcpipCarriol = nullptr;
qv::carriol::tProcessOwner CCarriol::sm_owner;

namespace {

constexpr const char* kCarriolSemName = "QvViTcpip C++ Carriol Semaphore";
constexpr const char* kHislipLockTableName = "QvViTcpip Hislip Lock Num Table";
constexpr ViInt32 kHislipLockTableSize = 4096;

visaSemHandle* s_carriolSem = nullptr;
void* s_hislipLockTable = nullptr;

}  // namespace

bool ConfigIniPath(char (&path)[1024]) {
    path[0] = '\0';
    return visaConfigIniPath(path) >= VI_SUCCESS && path[0] != '\0';
}

tCarriolSemLock::tCarriolSemLock()
    : m_status(s_carriolSem ? visaSemAcquire(s_carriolSem, VI_TMO_INFINITE, &m_acquired) : VI_ERROR_INV_OBJECT) {}

tCarriolSemLock::~tCarriolSemLock() {
    if (m_acquired) visaSemRelease(s_carriolSem, &m_acquired);
}

ViStatus CCarriol::InitializeProcess(visaLibHandle bundle) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    sm_hTcpipCarriol = bundle;
    sm_owner.record();

    ViStatus st = visaSemAlloc(kCarriolSemName, 1, 1, &s_carriolSem);
    if (st < VI_SUCCESS) return st;

    ViUInt16 created = 1;
    st = visaAllocShared(kHislipLockTableName, kHislipLockTableSize, &s_hislipLockTable, &created);
    if (st < VI_SUCCESS) return st;
    if (created) std::memset(s_hislipLockTable, 0, kHislipLockTableSize);

    st = CResourceManager::RegisterClass();
    if (st >= VI_SUCCESS) st = RegisterInstrTables();
    if (st >= VI_SUCCESS) st = CTcpipSocketSesn::RegisterClass();
    return st < VI_SUCCESS ? st : VI_SUCCESS;
}

void CCarriol::DestroyProcess(ViUInt16 checkProcess) {
    if (checkProcess != 0 && !sm_owner.isOwner()) return;
    visaLibIsUnloading(sm_hTcpipCarriol);
    SocketWrapper::CleanupWinsockIfNeeded();
    sm_hTcpipCarriol = nullptr;
}

namespace {

class CInitFiniQvViEnet {
public:
    CInitFiniQvViEnet() { (void)CCarriol::InitializeProcess(nullptr); }
    ~CInitFiniQvViEnet() { CCarriol::DestroyProcess(1); }
};

CInitFiniQvViEnet enetFoo;

}  // namespace
}  // namespace qvvisa::tcpip
